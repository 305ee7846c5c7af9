// How much a placement makes exchange transfers read and write the same memory elements: every pair of a
// source footprint and a destination footprint of one transfer that share an element weighs the product of
// their byte counts. Relocating one side of a transfer to other elements lowers the score. The placement
// checks pin the score; the placement itself does not consult it yet.
#pragma once

#include <cstdint>
#include <vector>

#include "zel_codegen/place/mod.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::place::exchange {

struct ExchangeConflicts {
  // Bytes offset..offset + bytes of one shard's storage.
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t bytes = 0;
    low::graph::BlockValueId shard;
    ZEL_RECORD(Span, offset, bytes, shard)
  };
  struct Transfer {
    std::vector<Span> sources;       // spans read
    std::vector<Span> destinations;  // spans written
    ZEL_RECORD(Transfer, sources, destinations)
  };
  std::vector<Transfer> transfers;
  ZEL_RECORD(ExchangeConflicts, transfers)

  // The sum over transfers of s × d for every source footprint (weight s) and destination footprint
  // (weight d) that share a memory element; footprints are the spans grouped by their exact element list.
  // Wraps modulo 2^128. Every span's shard must have an address in the placement.
  [[nodiscard]] zel_platform::u128 score(const Placement& placement) const;
};

}  // namespace zel_codegen::place::exchange
