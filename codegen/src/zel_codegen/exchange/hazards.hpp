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

// A tile touches few memory elements, each many times: the histories keep one run of intervals per element
// touched, the runs sorted by element and each sorted by start (an interval goes after those whose start is
// not greater), with `max_end` running within the run. A query finds the element among the few runs, then
// the interval among its own; a transfer placed later than every interval of its element (the common case,
// as placement mostly moves forward in time) appends to the run without moving any other.
struct MemoryHistory {
  struct Run {
    ExchangeMemoryElement element;
    std::vector<Interval> intervals;
    ZEL_RECORD(Run, element, intervals)
  };
  std::vector<Run> runs;
  ZEL_RECORD(MemoryHistory, runs)

  // Adds [start, end) to every element, after the intervals whose start is not greater.
  void record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start, std::uint32_t end);
  // The latest end among all recorded intervals of the elements, 0 without any: a span starting at or after
  // it overlaps none of them.
  [[nodiscard]] std::uint32_t latest_end(std::span<const ExchangeMemoryElement> elements) const;
  // The latest end among recorded intervals of the elements that overlap [start, end), or none.
  [[nodiscard]] std::optional<std::uint32_t> conflict_end(std::span<const ExchangeMemoryElement> elements,
                                                          std::uint32_t start, std::uint32_t end) const;

 private:
  // The run of `element`, created empty in its place when missing.
  [[nodiscard]] std::vector<Interval>& run_for(ExchangeMemoryElement element);
  // The intervals of `element`, or null when it has none.
  [[nodiscard]] const std::vector<Interval>* find_run(ExchangeMemoryElement element) const;
};

}  // namespace zel_codegen::exchange::hazards
