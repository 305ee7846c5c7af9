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

namespace zel_codegen::low {

using graph::ExchangePhaseId;
using graph::KernelRunId;
using graph::LocalCopyId;

// The position of a run in `LowProgram::repeat_runs`.
ZEL_ID(RepeatRunId);

// One work item of one tile.
struct TileWork {
  struct Exchange {
    ExchangePhaseId phase;
    ZEL_TUPLE(Exchange, phase)
  };
  struct LocalCopy {
    LocalCopyId copy;
    ZEL_TUPLE(LocalCopy, copy)
  };
  struct Kernel {
    KernelRunId run;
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
    ExchangePhaseId phase;
  };
  struct LocalCopy {
    const graph::LocalCopy& copy;
  };
  struct Kernel {
    const graph::KernelRun& run;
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
  std::shared_ptr<const graph::TileGraph> program;  // read only; see `graph_mut`
  std::vector<TileWorkList> tiles;                  // one per tile, position = tile number
  std::vector<RepeatRun> repeat_runs;               // position = `RepeatRunId`

  LowProgram() = default;
  LowProgram(std::shared_ptr<const graph::TileGraph> program, std::vector<TileWorkList> tiles,
             std::vector<RepeatRun> repeat_runs)
      : program(std::move(program)), tiles(std::move(tiles)), repeat_runs(std::move(repeat_runs)) {}
  // Projects the whole body of `graph` onto its tiles.
  [[nodiscard]] static LowProgram project(std::shared_ptr<const graph::TileGraph> graph,
                                          bool emit_checkpoints);

  [[nodiscard]] const graph::TileGraph& graph() const noexcept { return *program; }
  // The graph for editing (tile mapping): a graph still shared with others is copied first, so that no other
  // holder sees the edit.
  [[nodiscard]] graph::TileGraph& graph_mut();

  // One work item resolved against the graph's tables and the repeat runs; an id outside its table stops the
  // process.
  [[nodiscard]] TileWorkRef resolve(const TileWork& work) const;
  // A tile's work list as a lazy, allocation-free sequence of references, in list order.
  [[nodiscard]] auto work(const TileWorkList& list) const {
    return list.work | std::views::transform([this](const TileWork& item) { return resolve(item); });
  }

  [[nodiscard]] auto zel_tie() const noexcept { return std::tie(*program, tiles, repeat_runs); }
  static constexpr ::zel_platform::detail::RecordStyle zel_record_style =
      ::zel_platform::detail::RecordStyle::Named;
  static constexpr std::string_view zel_type_name = "LowProgram";
  static constexpr std::array<std::string_view, 3> zel_field_names{"program", "tiles", "repeat_runs"};
  template <class ZelHasher>
  void zel_hash(ZelHasher& hasher) const {
    std::apply([&hasher](const auto&... fields) { (::zel_platform::hash_append(hasher, fields), ...); },
               zel_tie());
  }
  // Programs are equal when their graphs are equal by value and their lists and runs are equal.
  friend bool operator==(const LowProgram& left, const LowProgram& right) {
    return left.zel_tie() == right.zel_tie();
  }

 private:
  // The graph this program made its own by `graph_mut` (created mutable, so editing it is sound).
  graph::TileGraph* owned_ = nullptr;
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
