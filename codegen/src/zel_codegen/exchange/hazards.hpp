// Per-tile busy histories of tile memory elements, so that a transfer never writes an element while another
// transfer reads it (and vice versa). Each element keeps its busy intervals sorted by start with a running
// maximum of ends, so a conflict query is one binary search per element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/exchange/types.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::exchange::hazards {

// A half-open busy interval [start, end) and the largest end of it and every interval before it.
struct Interval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t max_end = 0;
  ZEL_RECORD(Interval, start, end, max_end)
};

// A tile holds few busy intervals, so they live in one sorted list instead of a list per element: element
// first, then start (an interval goes after those whose start is not greater); `max_end` runs within each
// element's run of entries.
struct MemoryHistory {
  struct Entry {
    ExchangeMemoryElement element;
    Interval interval;
    ZEL_RECORD(Entry, element, interval)
  };
  std::vector<Entry> entries;
  ZEL_RECORD(MemoryHistory, entries)

  // Adds [start, end) to every element, after the intervals whose start is not greater.
  void record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start, std::uint32_t end);
  // The latest end among recorded intervals of the elements that overlap [start, end), or none.
  [[nodiscard]] std::optional<std::uint32_t> conflict_end(std::span<const ExchangeMemoryElement> elements,
                                                          std::uint32_t start, std::uint32_t end) const;

 private:
  // The entries of `element`.
  [[nodiscard]] std::pair<std::size_t, std::size_t> run_of(ExchangeMemoryElement element) const;
};

}  // namespace zel_codegen::exchange::hazards
