#include "zel_codegen/place/exchange.hpp"

#include <algorithm>
#include <map>

#include "zel_codegen/exchange/types.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::place::exchange {

namespace {

using zel_codegen::exchange::ExchangeMemoryElement;
using zel_platform::u128;

using Footprints = std::map<std::vector<ExchangeMemoryElement>, u128>;

Footprints footprints(const std::vector<ExchangeConflicts::Span>& spans, const Placement& placement) {
  Footprints totals;
  for (const ExchangeConflicts::Span& span : spans) {
    const auto address = placement.shard_addresses.find(span.shard);
    if (!address) zel_platform::unreachable("no entry found for key");
    const std::uint32_t start = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{*address} + span.offset, 0xFFFFFFFF));
    // Whole words: the length rounds up to a multiple of 4, saturating at 0xFFFFFFFF.
    const std::uint32_t length = span.bytes >= 0xFFFFFFFD ? 0xFFFFFFFF : (span.bytes + 3) & ~std::uint32_t{3};
    totals[zel_codegen::exchange::byte_range_memory_elements(start, length)] += span.bytes;
  }
  return totals;
}

// Footprints of one span cover a few elements, so a direct search is enough.
bool share_element(const std::vector<ExchangeMemoryElement>& first,
                   const std::vector<ExchangeMemoryElement>& second) {
  return std::ranges::find_first_of(first, second) != first.end();
}

}  // namespace

u128 ExchangeConflicts::score(const Placement& placement) const {
  u128 total = 0;
  for (const Transfer& transfer : transfers) {
    const Footprints sources = footprints(transfer.sources, placement);
    const Footprints destinations = footprints(transfer.destinations, placement);
    for (const auto& [source_elements, source_bytes] : sources) {
      for (const auto& [destination_elements, destination_bytes] : destinations) {
        // Unsigned 128-bit arithmetic wraps, as the score asks.
        if (share_element(source_elements, destination_elements)) total += source_bytes * destination_bytes;
      }
    }
  }
  return total;
}

}  // namespace zel_codegen::place::exchange
