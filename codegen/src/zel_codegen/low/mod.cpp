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

// The items each tile's list of `region` will hold, by tile; a tile number beyond the count stops the
// process. Each list is then allocated once at its size: grown by doubling, the lists of a model-sized graph
// (every exchange phase and checkpoint on every tile) left about their own size again in freed blocks behind
// them, resident in the heap of the thread while the other finalists in flight allocate beside it.
std::vector<std::size_t> work_counts(const graph::BlockRegion& region, std::uint16_t tile_count,
                                     bool emit_checkpoints) {
  std::vector<std::size_t> counts(tile_count, 0);
  std::size_t every_tile = 0;  // exchange phases and checkpoints, listed on every tile
  const auto count_on = [&counts](std::uint16_t tile) {
    ZEL_ENSURE(tile < counts.size(), "projected work names a tile beyond the tile count");
    ++counts[tile];
  };
  for (const graph::BlockOperation& operation : region.operations) {
    std::visit(zel_platform::Overloaded{
                   [&](const graph::BlockOperation::Exchange&) { ++every_tile; },
                   [&](const graph::BlockOperation::Copy& copy) { count_on(copy.tile); },
                   [&](const graph::BlockOperation::Compute& compute) { count_on(compute.tile); },
                   [&](const graph::BlockOperation::Checkpoint&) {
                     if (emit_checkpoints) ++every_tile;
                   },
                   [&](const graph::BlockOperation::Repeat& repeat) {
                     for (const graph::BlockRepeatBinding& binding : repeat.repeat->bindings)
                       count_on(binding.tile);
                   },
               },
               operation.value);
  }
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
  for (const graph::BlockOperation& operation : region.operations) {
    std::visit(
        [&](const auto& item) {
          using O = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<O, graph::BlockOperation::Exchange>) {
            for (TileWorkList& list : lists) list.work.push_back(TileWork{TileWork::Exchange{item.phase}});
          } else if constexpr (std::is_same_v<O, graph::BlockOperation::Copy>) {
            list_of(item.tile).work.push_back(TileWork{TileWork::LocalCopy{item.copy}});
          } else if constexpr (std::is_same_v<O, graph::BlockOperation::Compute>) {
            list_of(item.tile).work.push_back(TileWork{TileWork::Kernel{item.run}});
          } else if constexpr (std::is_same_v<O, graph::BlockOperation::Checkpoint>) {
            if (!emit_checkpoints) return;
            for (TileWorkList& list : lists) {
              list.work.push_back(TileWork{TileWork::Checkpoint{item.parity, item.operation}});
            }
          } else {
            static_assert(std::is_same_v<O, graph::BlockOperation::Repeat>);
            const graph::BlockRepeat& repeat = *item.repeat;
            std::vector<TileWorkList> bodies =
                project(repeat.body, tile_count, runs, /*emit_checkpoints=*/false);
            for (const graph::BlockRepeatBinding& binding : repeat.bindings) {
              ZEL_ENSURE(binding.tile < bodies.size(), "repeat binding names a tile beyond the tile count");
              const auto id = RepeatRunId::from_index(runs.size());
              if (!id) zel_platform::unreachable("too many projected repeat instances");
              runs.push_back(RepeatRun{repeat.provenance, repeat.count, binding.carried, binding.invariants,
                                       binding.iterated, bodies[binding.tile]});
              list_of(binding.tile).work.push_back(TileWork{TileWork::Repeat{*id}});
            }
          }
        },
        operation.value);
  }
  return lists;
}

}  // namespace lower_to_tiles

}  // namespace zel_codegen::low
