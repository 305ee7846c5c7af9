// Builders shared by the exchange tests and benchmarks.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "zel_codegen/exchange/types.hpp"

namespace zel_codegen::exchange::test_support {

// An ordinary 32-bit transfer of `words` words from `source_addresses` on tile `source`, with its memory
// elements filled in.
inline PendingTransfer ordinary_transfer(std::uint16_t source, std::vector<std::uint32_t> source_addresses,
                                         std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations,
                                         std::uint32_t words,
                                         low::graph::BlockValueId source_shard = low::graph::BlockValueId(0)) {
  PendingTransfer t{.source = source,
                    .destinations = std::move(destinations),
                    .source_addresses = std::move(source_addresses),
                    .source_elements = {},
                    .partner = std::nullopt,
                    .source_shard = source_shard,
                    .source_offset = 0,
                    .words = words,
                    .width = ExchangeItemWidth::Ordinary32};
  t.refresh_source_elements();
  return t;
}

}  // namespace zel_codegen::exchange::test_support
