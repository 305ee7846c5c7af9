/*
 * Turns exchange-lowering failures into text, maps tile addresses to memory elements and joins
 * pending transfers that continue one another. The element lists rest on the header's
 * `for_each_memory_element`, which asks `memory_element_of` at each step and moves upwards through
 * memory. `coalesce_pending_transfers` asks `continues` about neighbours in the list only, adds up
 * their words, and has `refresh_source_elements` rebuild the elements once a run is complete,
 * because that result depends on the final word count.
 */
#include "zel_codegen/exchange/types.hpp"

#include <algorithm>

#include "zel_platform/arith.hpp"
#include "zel_platform/overloaded.hpp"
#include "zel_platform/sorted.hpp"

namespace zel_codegen::exchange {

// Appends to `out` without clearing it. The visitor has one lambda per alternative and no
// catch-all, so a new alternative does not compile until it gets a text here.
void ExchangeLoweringError::write_display(std::string& out) const {
  std::visit(zel_platform::Overloaded{
                 [&out](const Exchange& alternative) { zel_platform::write_display(out, alternative.error); },
                 [&out](const Storage& alternative) { zel_platform::write_display(out, alternative.error); },
                 [&out](const UnplacedShard&) { out += "exchange refers to an unplaced shard"; },
                 [&out](const InvalidDestination&) { out += "exchange destination is not writable"; },
                 [&out](const UnalignedPayload&) {
                   out += "exchange payload is not a nonempty whole number of words";
                 },
                 [&out](const SizeMismatch&) { out += "exchange source and destination byte counts differ"; },
                 [&out](const Overflow&) { out += "exchange address arithmetic overflowed"; },
                 [&out](const IncompatibleRepeatRows&) {
                   out += "structured-repeat exchange rows have incompatible shapes";
                 },
                 [&out](const DiagnosticTile& alternative) {
                   out += fmt::format("exchange diagnostic refers to missing tile {}", alternative.tile);
                 },
                 [&out](const InvalidSnapshot& alternative) {
                   out += "invalid exchange-schedule snapshot: ";
                   out += alternative.message;
                 },
                 [&out](const Invariant& alternative) {
                   out += "exchange-schedule invariant failed: ";
                   out += alternative.message;
                 },
             },
             value);
}

// Indices restart at 0 at the interleaved base, so an index means nothing without the flag:
// 0x7FFF0 gives ordinary element 31, 0x80000 interleaved element 0 and 0x88000 interleaved element
// 1.
ExchangeMemoryElement memory_element_of(std::uint32_t address) noexcept {
  if (address >= INTERLEAVED_MEMORY_BASE) {
    return {.interleaved = true,
            .index = (address - INTERLEAVED_MEMORY_BASE) / INTERLEAVED_MEMORY_ELEMENT_SIZE};
  }
  return {.interleaved = false, .index = address / TILE_MEMORY_ELEMENT_SIZE};
}

std::vector<ExchangeMemoryElement> byte_range_memory_elements(std::uint32_t start, std::uint64_t bytes) {
  std::vector<ExchangeMemoryElement> elements;
  for_each_memory_element(start, bytes, [&](ExchangeMemoryElement element) { elements.push_back(element); });
  return elements;
}

std::vector<ExchangeMemoryElement> effective_memory_elements(std::uint32_t address, std::uint32_t words) {
  return byte_range_memory_elements(address, word_bytes(words));
}

// Sharing is judged by element, not by byte, so two ranges with no common byte can still share
// one. An empty range has no elements and shares nothing.
bool spans_share_effective_memory_element(std::uint32_t first_address, std::uint32_t first_words,
                                          std::uint32_t second_address, std::uint32_t second_words) {
  // Element lists are in address order, hence sorted.
  return zel_platform::sorted_ranges_intersect(effective_memory_elements(first_address, first_words),
                                               effective_memory_elements(second_address, second_words));
}

void PendingTransfer::refresh_source_elements() {
  source_elements.clear();
  const std::uint32_t bytes = word_bytes(words);
  for (const std::uint32_t address : source_addresses) {
    for_each_memory_element(address, bytes,
                            [this](ExchangeMemoryElement element) { source_elements.push_back(element); });
  }
  // Iterations may come in any address order and touch the same element, and `std::unique` drops
  // only adjacent equals, so the sort has to come first.
  std::sort(source_elements.begin(), source_elements.end());
  source_elements.erase(std::unique(source_elements.begin(), source_elements.end()), source_elements.end());
}

namespace {

// Whether `next` continues `previous` on the sender and on every destination.
bool continues(const PendingTransfer& previous, const PendingTransfer& next) {
  if (previous.source != next.source || previous.width != next.width ||
      previous.source_shard != next.source_shard) {
    return false;
  }
  const std::uint64_t bytes = std::uint64_t{previous.words} * 4;
  // The sum is taken in 64 bits, so a range ending past 0xFFFFFFFF cannot wrap round and match a
  // low address.
  const auto advanced = [bytes](std::uint32_t base, std::uint32_t continued) {
    const std::uint64_t end = std::uint64_t{base} + bytes;
    return end <= 0xFFFFFFFFu && end == continued;
  };
  if (!advanced(previous.source_offset, next.source_offset)) return false;
  // Equal sizes let the loops below index both transfers with one counter.
  if (previous.destinations.size() != next.destinations.size() ||
      previous.source_addresses.size() != next.source_addresses.size()) {
    return false;
  }
  for (std::size_t i = 0; i < previous.source_addresses.size(); ++i) {
    if (!advanced(previous.source_addresses[i], next.source_addresses[i])) return false;
  }
  // Destinations are compared position by position, so the same tiles in another order do not
  // continue.
  for (std::size_t i = 0; i < previous.destinations.size(); ++i) {
    if (previous.destinations[i].first != next.destinations[i].first ||
        !advanced(previous.destinations[i].second, next.destinations[i].second)) {
      return false;
    }
  }
  // The joined message must still fit the hardware limit; a sum that overflows 32 bits counts as
  // too long.
  const auto words = zel_platform::checked_add(previous.words, next.words);
  return words.has_value() && *words <= zel_platform::ZEL21_MAX_MESSAGE_WORDS;
}

}  // namespace

std::vector<PendingTransfer> coalesce_pending_transfers(std::vector<PendingTransfer> transfers) {
  // Compacts in place: a phase can hold over a hundred thousand transfers, and most merge with nothing, so a
  // second list of them would only be a copy.
  std::size_t kept = 0;
  bool merged = false;  // whether the last kept transfer has grown
  // Rebuilding waits until the run ends, so a run of many pieces walks its memory once, with the
  // final `words`.
  const auto close_last = [&] {
    PendingTransfer& last = transfers[kept - 1];
    if (merged && !last.source_elements.empty()) last.refresh_source_elements();
    merged = false;
  };
  for (std::size_t next = 0; next < transfers.size(); ++next) {
    // The comparison is with the grown transfer: after 64 + 64 words from offset 0, the next piece
    // must start at byte 512.
    if (kept != 0 && continues(transfers[kept - 1], transfers[next])) {
      transfers[kept - 1].words += transfers[next].words;
      merged = true;
      continue;
    }
    // Must run before `kept` advances, since `close_last` works on the entry at `kept - 1`.
    if (kept != 0) close_last();
    // Until the first merge both indices are equal, and the test avoids moving an entry onto
    // itself.
    if (kept != next) transfers[kept] = std::move(transfers[next]);
    ++kept;
  }
  if (kept != 0) close_last();
  transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(kept), transfers.end());
  return transfers;
}

}  // namespace zel_codegen::exchange
