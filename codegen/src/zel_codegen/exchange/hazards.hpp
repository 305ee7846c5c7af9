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

// The busy histories of one kind of access (reads or writes) on every tile of a phase. A tile touches few
// memory elements, each many times: a tile keeps one run of intervals per element touched, the runs sorted by
// element and each sorted by start (an interval goes after those whose start is not greater), with `max_end`
// running within the run. A run also keeps the start of its last interval and the largest end of all, so the
// queries that placement mostly asks (is everything over by this cycle, or could this span meet anything at
// all) never read the intervals.
//
// A placer makes hundreds of thousands of records in a phase, on thousands of tiles: the runs and intervals
// of every tile share three lists, each list of one tile or run a block in them that moves to the end of its
// list at twice the room when it fills (the room it leaves stays unused). So the histories take a handful of
// heap blocks however many tiles and elements they see, and a query reads a tile's entry and its runs, which
// lie together, instead of following a list and a run of its own to wherever the heap put them.
class MemoryHistories {
 public:
  MemoryHistories() = default;
  explicit MemoryHistories(std::size_t tiles) : tiles_(tiles) {}

  // Room for about `records` intervals, so that the list of intervals seldom grows while placing (a run's
  // blocks take up to twice what it holds).
  void reserve(std::size_t records) { intervals_.reserve(2 * records); }

  // Adds [start, end) on `tile` to every element, after the intervals whose start is not greater.
  void record(std::size_t tile, std::span<const ExchangeMemoryElement> elements, std::uint32_t start,
              std::uint32_t end);
  // The latest end among all recorded intervals of the elements on `tile`, 0 without any: a span starting at
  // or after it overlaps none of them.
  [[nodiscard]] std::uint32_t latest_end(std::size_t tile,
                                         std::span<const ExchangeMemoryElement> elements) const;
  // The latest end among recorded intervals of the elements on `tile` that overlap [start, end), or none.
  [[nodiscard]] std::optional<std::uint32_t> conflict_end(std::size_t tile,
                                                          std::span<const ExchangeMemoryElement> elements,
                                                          std::uint32_t start, std::uint32_t end) const;

 private:
  // `count` elements from `offset` in one of the shared lists.
  struct Block {
    std::uint32_t offset = 0;
    std::uint32_t count = 0;
  };
  struct Run {
    std::uint64_t key = 0;  // the element, see `element_key`
    std::uint32_t last_start = 0;
    std::uint32_t latest_end = 0;
    Block intervals;
  };

  // The run of element `key` on `tile`, or null when the element has none there.
  [[nodiscard]] const Run* find_run(std::size_t tile, std::uint64_t key) const;
  // The index in `runs_` of the run of element `key` on `tile`, created empty in its place when missing.
  [[nodiscard]] std::size_t run_for(std::size_t tile, std::uint64_t key);

  std::vector<Block> tiles_;  // per tile, its runs in `runs_`
  std::vector<Run> runs_;
  std::vector<Interval> intervals_;
};

}  // namespace zel_codegen::exchange::hazards
