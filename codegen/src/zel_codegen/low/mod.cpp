#include "zel_codegen/low/mod.hpp"

#include <type_traits>

#include "zel_platform/fatal.hpp"
#include "zel_platform/overloaded.hpp"

namespace zel_codegen::low {

TileWorkRef LowProgram::resolve(const TileWork& work) const {
  return std::visit(
      [this](const auto& item) -> TileWorkRef {
        using W = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<W, TileWork::Exchange>) {
          return TileWorkRef{TileWorkRef::Exchange{item.phase}};
        } else if constexpr (std::is_same_v<W, TileWork::LocalCopy>) {
          return TileWorkRef{TileWorkRef::LocalCopy{tile_graph->local_copy(item.copy)}};
        } else if constexpr (std::is_same_v<W, TileWork::Kernel>) {
          return TileWorkRef{TileWorkRef::Kernel{tile_graph->kernel_run(item.run)}};
        } else if constexpr (std::is_same_v<W, TileWork::Repeat>) {
          ZEL_ENSURE(item.run.index() < repeat_runs.size(), "repeat run id outside the repeat-run table");
          return TileWorkRef{TileWorkRef::Repeat{repeat_runs[item.run.index()]}};
        } else {
          static_assert(std::is_same_v<W, TileWork::Checkpoint>);
          return TileWorkRef{TileWorkRef::Checkpoint{item.parity, item.operation}};
        }
      },
      work.value);
}

LowProgram LowProgram::project(std::shared_ptr<const graph::TileGraph> graph, bool emit_checkpoints) {
  std::vector<RepeatRun> runs;
  std::vector<TileWorkList> tiles =
      lower_to_tiles::project(graph->body, graph->tile_count, runs, emit_checkpoints);
  return LowProgram(std::move(graph), std::move(tiles), std::move(runs));
}

std::vector<TileWorkRef> profiled_work(const LowProgram& program, const TileWorkList* list) {
  std::vector<TileWorkRef> kept;
  if (list == nullptr) return kept;
  for (TileWorkRef item : program.work(*list)) {
    if (item.is<TileWorkRef::Exchange>() || item.is<TileWorkRef::Repeat>() ||
        item.is<TileWorkRef::Checkpoint>()) {
      kept.push_back(item);
    }
  }
  return kept;
}

namespace lower_to_tiles {

namespace {

// Walks the operations of `region` in order as work items: `every(item)` for an item listed on every tile
// (exchange phases, and checkpoints with `emit_checkpoints` set), `one(tile, item)` for an item of one tile,
// `repeat(repeat)` for a structured repeat. Counting the lists and filling them walk alike.
template <class Every, class One, class Repeat>
void walk_work(const graph::BlockRegion& region, bool emit_checkpoints, Every&& every, One&& one,
               Repeat&& repeat) {
  for (const graph::BlockOperation& operation : region.operations) {
    std::visit(zel_platform::Overloaded{
                   [&](const graph::BlockOperation::Exchange& item) {
                     every(TileWork{TileWork::Exchange{item.phase}});
                   },
                   [&](const graph::BlockOperation::Copy& item) {
                     one(item.tile, TileWork{TileWork::LocalCopy{item.copy}});
                   },
                   [&](const graph::BlockOperation::Compute& item) {
                     one(item.tile, TileWork{TileWork::Kernel{item.run}});
                   },
                   [&](const graph::BlockOperation::Checkpoint& item) {
                     if (emit_checkpoints) every(TileWork{TileWork::Checkpoint{item.parity, item.operation}});
                   },
                   [&](const graph::BlockOperation::Repeat& item) { repeat(*item.repeat); },
               },
               operation.value);
  }
}

// The items each tile's list of `region` will hold, by tile; a tile number beyond the count stops the
// process. Each list is then allocated once at its size: grown by doubling, the lists of a model-sized graph
// (every exchange phase and checkpoint on every tile) left about their own size again in freed blocks behind
// them, resident in the heap of the thread while the other finalists in flight allocate beside it.
std::vector<std::size_t> work_counts(const graph::BlockRegion& region, std::uint16_t tile_count,
                                     bool emit_checkpoints) {
  std::vector<std::size_t> counts(tile_count, 0);
  std::size_t every_tile = 0;
  const auto count_on = [&counts](std::uint16_t tile) {
    ZEL_ENSURE(tile < counts.size(), "projected work names a tile beyond the tile count");
    ++counts[tile];
  };
  walk_work(
      region, emit_checkpoints, [&](const TileWork&) { ++every_tile; },
      [&](std::uint16_t tile, const TileWork&) { count_on(tile); },
      [&](const graph::BlockRepeat& repeat) {
        for (const graph::BlockRepeatBinding& binding : repeat.bindings) count_on(binding.tile);
      });
  for (std::size_t& count : counts) count += every_tile;
  return counts;
}

}  // namespace

std::vector<TileWorkList> project(const graph::BlockRegion& region, std::uint16_t tile_count,
                                  std::vector<RepeatRun>& runs, bool emit_checkpoints) {
  const std::vector<std::size_t> counts = work_counts(region, tile_count, emit_checkpoints);
  std::vector<TileWorkList> lists(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    lists[tile].tile = tile;
    lists[tile].work.reserve(counts[tile]);
  }
  const auto list_of = [&lists](std::uint16_t tile) -> TileWorkList& {
    ZEL_ENSURE(tile < lists.size(), "projected work names a tile beyond the tile count");
    return lists[tile];
  };
  walk_work(
      region, emit_checkpoints,
      [&](const TileWork& item) {
        for (TileWorkList& list : lists) list.work.push_back(item);
      },
      [&](std::uint16_t tile, const TileWork& item) { list_of(tile).work.push_back(item); },
      [&](const graph::BlockRepeat& repeat) {
        std::vector<TileWorkList> bodies = project(repeat.body, tile_count, runs, /*emit_checkpoints=*/false);
        for (const graph::BlockRepeatBinding& binding : repeat.bindings) {
          ZEL_ENSURE(binding.tile < bodies.size(), "repeat binding names a tile beyond the tile count");
          const auto id = RepeatRunId::from_index(runs.size());
          if (!id) zel_platform::unreachable("too many projected repeat instances");
          runs.push_back(RepeatRun{repeat.provenance, repeat.count, binding.carried, binding.invariants,
                                   binding.iterated, bodies[binding.tile]});
          list_of(binding.tile).work.push_back(TileWork{TileWork::Repeat{*id}});
        }
      });
  return lists;
}

}  // namespace lower_to_tiles

}  // namespace zel_codegen::low
