// The per-tile program (`LowProgram`): the shared tile graph projected onto the tiles. Each tile gets the
// list of its own work in program order (`TileWorkList` of `TileWork`), and each structured repeat one run
// per tile that takes part (`RepeatRun`). `LowProgram::work` resolves a work list into references to the
// records
// (`TileWorkRef`); `lower_to_tiles::project` builds the lists.
#pragma once

#include <cstdint>
#include <memory>
#include <ranges>
#include <utility>
#include <variant>
#include <vector>

#include "zel_codegen/low/graph.hpp"
#include "zel_platform/id.hpp"
#include "zel_platform/record.hpp"
#include "zel_platform/shared_deep.hpp"

namespace zel_codegen::low {

// The position of a run in `LowProgram::repeat_runs`.
ZEL_ID(RepeatRunId);

// One work item of one tile.
struct TileWork {
  struct Exchange {
    graph::ExchangePhaseId phase;
    ZEL_TUPLE(Exchange, phase)
  };
  struct LocalCopy {
    graph::LocalCopyId copy;
    ZEL_TUPLE(LocalCopy, copy)
  };
  struct Kernel {
    graph::KernelRunId run;
    ZEL_TUPLE(Kernel, run)
  };
  struct Repeat {
    RepeatRunId run;
    ZEL_TUPLE(Repeat, run)
  };
  struct Checkpoint {
    std::uint8_t parity = 0;
    zel_codegen::graph::OperationId operation;
    ZEL_TUPLE(Checkpoint, parity, operation)
  };
  std::variant<Exchange, LocalCopy, Kernel, Repeat, Checkpoint> value;
  ZEL_UNION(TileWork, value)
};

// The work of one tile, in execution order.
struct TileWorkList {
  std::uint16_t tile = 0;
  std::vector<TileWork> work;
  ZEL_RECORD(TileWorkList, tile, work)
};

// One repeat as run by one tile: the repeat's provenance and count, the tile's binding, and the body's work
// on the tile.
struct RepeatRun {
  graph::WorkProvenance provenance;
  std::uint32_t count = 0;
  std::vector<graph::RepeatCarried> carried;
  std::vector<graph::RepeatInvariant> invariants;
  std::vector<graph::RepeatIterated> iterated;
  TileWorkList body;
  ZEL_RECORD(RepeatRun, provenance, count, carried, invariants, iterated, body)
};

// A resolved work item, borrowed from a `LowProgram` and its graph.
struct TileWorkRef {
  struct Exchange {
    graph::ExchangePhaseId phase;
  };
  struct LocalCopy {
    const graph::LocalCopy& copy;
  };
  struct Kernel {
    graph::KernelRunRef run;
  };
  struct Repeat {
    const RepeatRun& run;
  };
  struct Checkpoint {
    std::uint8_t parity = 0;
    zel_codegen::graph::OperationId operation;
  };
  std::variant<Exchange, LocalCopy, Kernel, Repeat, Checkpoint> value;

  template <class Alternative>
  [[nodiscard]] const Alternative* get_if() const noexcept {
    return std::get_if<Alternative>(&value);
  }
  template <class Alternative>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<Alternative>(value);
  }
};

// The per-tile program of one tile graph.
struct LowProgram {
  // Shared with the other programs of the same expansion and compared by value; edits go through
  // `graph::edit_tile_graph`, which copies a graph that is still shared.
  zel_platform::SharedDeep<graph::TileGraph> tile_graph;
  std::vector<TileWorkList> tiles;     // one per tile, position = tile number
  std::vector<RepeatRun> repeat_runs;  // position = `RepeatRunId`
  ZEL_RECORD_EQ(LowProgram, tile_graph, tiles, repeat_runs)

  LowProgram() = default;
  LowProgram(std::shared_ptr<const graph::TileGraph> tile_graph, std::vector<TileWorkList> tiles,
             std::vector<RepeatRun> repeat_runs)
      : tile_graph(std::move(tile_graph)), tiles(std::move(tiles)), repeat_runs(std::move(repeat_runs)) {}
  // Projects the whole body of `graph` onto its tiles.
  [[nodiscard]] static LowProgram project(std::shared_ptr<const graph::TileGraph> graph,
                                          bool emit_checkpoints);

  [[nodiscard]] const graph::TileGraph& graph() const noexcept { return *tile_graph; }

  // One work item resolved against the graph's tables and the repeat runs; an id outside its table stops the
  // process.
  [[nodiscard]] TileWorkRef resolve(const TileWork& work) const;
  // A tile's work list as a lazy, allocation-free sequence of references, in list order.
  [[nodiscard]] auto work(const TileWorkList& list) const {
    return list.work | std::views::transform([this](const TileWork& item) { return resolve(item); });
  }
};

// The work items that profiling records (exchanges, repeats and checkpoints) of an optional work list, in
// order. Skipped items are still resolved.
[[nodiscard]] std::vector<TileWorkRef> profiled_work(const LowProgram& program, const TileWorkList* list);

namespace lower_to_tiles {

// One work list per tile (tile t at position t) for the operations of `region`. Repeat runs are appended to
// `runs`, those of nested repeats before their parent's; checkpoints are listed on every tile only with
// `emit_checkpoints` set and never inside repeat bodies.
[[nodiscard]] std::vector<TileWorkList> project(const graph::BlockRegion& region, std::uint16_t tile_count,
                                                std::vector<RepeatRun>& runs, bool emit_checkpoints);

}  // namespace lower_to_tiles

}  // namespace zel_codegen::low
