#include "zel_codegen/exchange/hazards.hpp"

#include <algorithm>
#include <bit>

#include "zel_platform/fatal.hpp"

namespace zel_codegen::exchange::hazards {

namespace {

// Room a tile's runs start with: a tile mostly touches one or two elements.
constexpr std::uint32_t FIRST_RUNS = 2;
// Room a run's intervals start with: an element is mostly touched some tens of times.
constexpr std::uint32_t FIRST_INTERVALS = 32;

// The element order as one integer, so the run search compares words instead of records.
constexpr std::uint64_t element_key(const ExchangeMemoryElement& element) noexcept {
  return (std::uint64_t{element.interleaved} << 32) | element.index;
}

// The room of a block of `count` elements: a block is made with room for FIRST and moves to twice its room
// when it fills, so its room follows from its count.
template <std::uint32_t FIRST>
constexpr std::uint32_t room(std::uint32_t count) noexcept {
  return count == 0 ? 0 : count <= FIRST ? FIRST : std::bit_ceil(count);
}

// Makes room for one more element in `block` (an offset and count in `list`): a full block moves to the end
// of the list with twice its room.
template <std::uint32_t FIRST, class T, class Block>
void make_room(std::vector<T>& list, Block& block) {
  const std::uint32_t held = room<FIRST>(block.count);
  if (block.count < held) return;
  const std::size_t offset = list.size();
  const std::size_t grown = held == 0 ? FIRST : std::size_t{held} * 2;
  ZEL_ENSURE(offset + grown <= 0xFFFFFFFFu, "memory histories fit 32-bit offsets");
  list.resize(offset + grown);
  std::copy_n(list.begin() + block.offset, block.count, list.begin() + static_cast<std::ptrdiff_t>(offset));
  block.offset = static_cast<std::uint32_t>(offset);
}

// Inserts `value` at `position` of `block`.
template <std::uint32_t FIRST, class T, class Block>
void insert(std::vector<T>& list, Block& block, std::uint32_t position, const T& value) {
  make_room<FIRST>(list, block);
  const auto first = list.begin() + block.offset;
  std::copy_backward(first + position, first + block.count, first + block.count + 1);
  first[position] = value;
  ++block.count;
}

}  // namespace

const MemoryHistories::Run* MemoryHistories::find_run(std::size_t tile, std::uint64_t key) const {
  const Block& runs = tiles_[tile];
  const auto first = runs_.begin() + runs.offset;
  const auto last = first + runs.count;
  const auto run = std::partition_point(first, last, [key](const Run& r) { return r.key < key; });
  if (run == last || run->key != key) return nullptr;
  return &*run;
}

std::size_t MemoryHistories::run_for(std::size_t tile, std::uint64_t key) {
  Block& runs = tiles_[tile];
  const auto first = runs_.begin() + runs.offset;
  const auto run =
      std::partition_point(first, first + runs.count, [key](const Run& r) { return r.key < key; });
  const auto at = static_cast<std::uint32_t>(run - first);
  if (at == runs.count || run->key != key)
    insert<FIRST_RUNS>(runs_, runs, at, Run{.key = key, .intervals = {}});
  return std::size_t{runs.offset} + at;
}

void MemoryHistories::record(std::size_t tile, std::span<const ExchangeMemoryElement> elements,
                             std::uint32_t start, std::uint32_t end) {
  for (const ExchangeMemoryElement& element : elements) {
    Run& run = runs_[run_for(tile, element_key(element))];
    Block& block = run.intervals;
    if (block.count == 0 || run.last_start <= start) {
      run.last_start = start;
      run.latest_end = std::max(run.latest_end, end);
      make_room<FIRST_INTERVALS>(intervals_, block);
      intervals_[std::size_t{block.offset} + block.count++] =
          Interval{.start = start, .end = end, .max_end = run.latest_end};
      continue;
    }
    // Before the last interval: the ends running from the new one on change, the last start does not.
    auto first = intervals_.begin() + block.offset;
    const auto position =
        std::upper_bound(first, first + block.count, start,
                         [](std::uint32_t value, const Interval& i) { return value < i.start; });
    std::uint32_t at = static_cast<std::uint32_t>(position - first);
    insert<FIRST_INTERVALS>(intervals_, block, at, Interval{.start = start, .end = end, .max_end = end});
    first = intervals_.begin() + block.offset;
    std::uint32_t running = at == 0 ? 0 : first[at - 1].max_end;
    for (; at < block.count; ++at) {
      running = std::max(running, first[at].end);
      first[at].max_end = running;
    }
    run.latest_end = running;
  }
}

std::uint32_t MemoryHistories::latest_end(std::size_t tile,
                                          std::span<const ExchangeMemoryElement> elements) const {
  std::uint32_t latest = 0;
  for (const ExchangeMemoryElement& element : elements) {
    if (const Run* run = find_run(tile, element_key(element))) latest = std::max(latest, run->latest_end);
  }
  return latest;
}

std::optional<std::uint32_t> MemoryHistories::conflict_end(std::size_t tile,
                                                           std::span<const ExchangeMemoryElement> elements,
                                                           std::uint32_t start, std::uint32_t end) const {
  std::optional<std::uint32_t> latest;
  for (const ExchangeMemoryElement& element : elements) {
    const Run* run = find_run(tile, element_key(element));
    if (run == nullptr) continue;
    // The last interval starting before `end` carries the largest end of every interval that could overlap.
    std::uint32_t max_end = run->latest_end;
    if (run->last_start >= end) {
      const auto first = intervals_.begin() + run->intervals.offset;
      const auto after =
          std::lower_bound(first, first + run->intervals.count, end,
                           [](const Interval& i, std::uint32_t value) { return i.start < value; });
      if (after == first) continue;
      max_end = std::prev(after)->max_end;
    }
    if (max_end > start) latest = std::max(latest.value_or(0), max_end);
  }
  return latest;
}

}  // namespace zel_codegen::exchange::hazards
