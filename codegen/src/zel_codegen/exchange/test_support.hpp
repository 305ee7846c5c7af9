// Builders shared by the exchange tests and benchmarks.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "zel_codegen/exchange/snapshot.hpp"
#include "zel_codegen/exchange/types.hpp"

namespace zel_codegen::exchange::test_support {

// An ordinary 32-bit transfer of `words` words from `source_addresses` on tile `source`, with its memory
// elements filled in.
inline PendingTransfer ordinary_transfer(
    std::uint16_t source, std::vector<std::uint32_t> source_addresses,
    std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations, std::uint32_t words,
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

// The same from the one address `source_address`, in the argument order the scheduling tests use.
inline PendingTransfer transfer(std::uint16_t source,
                                std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations,
                                std::uint32_t source_address, std::uint32_t words) {
  return ordinary_transfer(source, {source_address}, std::move(destinations), words);
}

// A stored transfer of a scheduling problem: `words` words from `source_addresses` on tile `source`, 32-bit
// unless `paired`.
inline ExchangeScheduleTransfer stored_transfer(std::uint16_t source,
                                                std::vector<ExchangeScheduleDestination> destinations,
                                                std::vector<std::uint32_t> source_addresses,
                                                std::uint32_t words, bool paired = false) {
  return {.source = source,
          .source_addresses = std::move(source_addresses),
          .destinations = std::move(destinations),
          .words = words,
          .width = paired ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Ordinary32};
}

}  // namespace zel_codegen::exchange::test_support
