/*
 * Renumbers the tiles of a graph by a permutation and searches for a permutation that makes its
 * exchanges cheaper. The search weighs each phase's score by the largest number of times a single
 * tile runs it and adds the products into one total per candidate. Candidates come from block
 * sizes read off the shard layouts, each split into its proper widths, and those that pair the
 * tiles alike share one score. A candidate wins only with fewer cycles than the identity. The
 * search just returns its winner; applying a mapping to a graph is a separate call, `map_tiles`.
 */
#include "zel_codegen/package/placement.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <span>
#include <utility>

#include "zel_codegen/estimate/program/timeline.hpp"
#include "zel_codegen/low/expand/error.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/overloaded.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::package::placement {

namespace {

using exchange::traffic::PhaseScore;
using low::graph::BlockOperation;
using zel_platform::u128;

constexpr std::string_view kTarget = "zel_codegen::package::placement";

// The check covers the graph's side: a permutation of the right length says nothing about the tile
// numbers stored in shards and operations, and one past the end would read outside the mapping.
std::uint16_t mapped(std::span<const std::uint16_t> mapping, std::uint16_t tile) {
  ZEL_ENSURE(tile < mapping.size(), "tile outside the graph's tile count");
  return mapping[tile];
}

// The right length, entries in range and no repeats together leave no tile out, so missing tiles
// need no check of their own. For 4 tiles, {0, 0, 2, 3} stops at the second 0 and {0, 1, 2, 4} at
// the 4. The range test must run before `seen[tile]` is read.
bool is_permutation(std::span<const std::uint16_t> mapping, std::size_t tile_count) {
  if (mapping.size() != tile_count) return false;
  std::vector<bool> seen(tile_count, false);
  for (const std::uint16_t tile : mapping) {
    if (tile >= tile_count || seen[tile]) return false;
    seen[tile] = true;
  }
  return true;
}

// Σ count × cycles (64 bits) and Σ count × pressure (128 bits) over the phases both lists reach; saturating.
PhaseScore total_score(const std::vector<PhaseScore>& scores, const std::vector<std::uint64_t>& counts) {
  PhaseScore total{0, 0};
  const std::size_t phases = std::min(scores.size(), counts.size());
  for (std::size_t phase = 0; phase < phases; ++phase) {
    // Counts {1, 3} with cycles {10, 90} give 10 + 270 = 280. Saturating keeps a huge total at the
    // maximum, where wrapping round would make it look cheap.
    total.first = zel_platform::saturating_add<std::uint64_t>(
        total.first, zel_platform::saturating_mul<std::uint64_t>(counts[phase], scores[phase].first));
    total.second = zel_platform::saturating_add<u128>(
        total.second, zel_platform::saturating_mul<u128>(counts[phase], scores[phase].second));
  }
  return total;
}

// Cannot clash with a real tile: a 16-bit tile count is at most 65535, so the highest tile number
// is 65534.
constexpr std::uint16_t kUnpaired = 0xFFFF;

// The tile at each tile's partner position (its position with the lowest bit flipped) under `mapping`, or
// `kUnpaired` where that position lies past the last tile: all that the traffic model reads of a mapping.
std::vector<std::uint16_t> partners(std::span<const std::uint16_t> mapping) {
  std::vector<std::uint16_t> inverse(mapping.size(), 0);
  for (std::size_t tile = 0; tile < mapping.size(); ++tile)
    inverse[mapping[tile]] = static_cast<std::uint16_t>(tile);
  std::vector<std::uint16_t> partner(mapping.size(), kUnpaired);
  for (std::size_t tile = 0; tile < mapping.size(); ++tile) {
    // Positions 4 and 5 are partners of each other. With 7 tiles, position 6 looks for position 7,
    // which does not exist, so its tile stays unpaired.
    const std::size_t position = std::size_t{mapping[tile]} ^ 1U;
    if (position < mapping.size()) partner[tile] = inverse[position];
  }
  return partner;
}

// Pairings in lexicographic order.
struct PairingLess {
  bool operator()(std::span<const std::uint16_t> left, std::span<const std::uint16_t> right) const {
    return std::ranges::lexicographical_compare(left, right);
  }
};

}  // namespace

void map_region(low::graph::BlockRegion& region, std::span<const std::uint16_t> mapping) {
  for (BlockOperation& operation : region.operations) {
    std::visit(zel_platform::Overloaded{
                   [](BlockOperation::Exchange&) {},
                   [&](BlockOperation::Copy& copy) { copy.tile = mapped(mapping, copy.tile); },
                   [&](BlockOperation::Compute& compute) { compute.tile = mapped(mapping, compute.tile); },
                   [&](BlockOperation::Repeat& repeat) {
                     // A repeat's bindings and its body hold tile numbers of their own, so both
                     // need the mapping. The recursion reaches repeats nested at any depth.
                     for (low::graph::BlockRepeatBinding& binding : repeat.repeat->bindings)
                       binding.tile = mapped(mapping, binding.tile);
                     map_region(repeat.repeat->body, mapping);
                   },
                   [](BlockOperation::Checkpoint&) {},
               },
               operation.value);
  }
}

std::expected<void, PackageBuildError> map_tiles(std::shared_ptr<const low::graph::TileGraph>& graph,
                                                 std::optional<std::span<const std::uint16_t>> mapping) {
  if (!mapping) return {};
  ZEL_ENSURE(graph != nullptr, "tile mapping without a tile graph");
  // This must come before `edit_tile_graph`, which may copy the graph and repoint the caller's
  // pointer; a refused mapping then leaves both pointer and graph as they were.
  if (!is_permutation(*mapping, graph->tile_count))
    return std::unexpected(PackageBuildError::invalid(std::string(MAPPING_NOT_BIJECTION)));
  low::graph::TileGraph& target = low::graph::edit_tile_graph(graph);
  // Shards and body take the same mapping, so an operation stays on the tile of the shards that
  // shared its number before.
  for (low::graph::BlockValue& shard : target.shards) shard.tile = mapped(*mapping, shard.tile);
  map_region(target.body, *mapping);
  return {};
}

void count_exchanges(const low::LowProgram& program, const low::TileWorkList& works, std::uint64_t multiplier,
                     std::vector<std::uint64_t>& counts) {
  for (const low::TileWork& work : works.work) {
    if (const auto* exchange = std::get_if<low::TileWork::Exchange>(&work.value)) {
      ZEL_ENSURE(exchange->phase.index() < counts.size(), "exchange phase outside the count table");
      // Adds to what the table already holds, so a phase met several times in one list
      // accumulates, and a caller that wants fresh counts clears the table first.
      std::uint64_t& count = counts[exchange->phase.index()];
      count = zel_platform::saturating_add<std::uint64_t>(count, multiplier);
    } else if (const auto* repeat = std::get_if<low::TileWork::Repeat>(&work.value)) {
      ZEL_ENSURE(repeat->run.index() < program.repeat_runs.size(), "repeat run outside the program");
      const low::RepeatRun& run = program.repeat_runs[repeat->run.index()];
      // Multipliers build up along the nesting: from 1, a repeat of 3 around a repeat of 5 whose
      // body runs a phase twice adds 15 two times, 30 in all.
      count_exchanges(program, run.body, zel_platform::saturating_mul<std::uint64_t>(multiplier, run.count),
                      counts);
    }
  }
}

std::set<std::uint16_t> block_sizes(const low::graph::TileGraph& graph) {
  const std::uint16_t tiles = graph.tile_count;
  // The tile count goes in without the range test of `add`. For a one-tile graph the set is {1},
  // for which the search finds no width.
  std::set<std::uint16_t> sizes{tiles};
  const auto add = [&](std::uint16_t size) {
    if (size > 1 && size <= tiles) sizes.insert(size);
  };
  // The shards of one tensor share its type and mostly sit side by side: a type is read once per run of
  // them rather than once per shard (a model-sized graph has hundreds of thousands of shards, a few
  // thousand tensors).
  const mid::layout::TensorType* previous = nullptr;
  for (const low::graph::BlockValue& shard : graph.shards) {
    const mid::layout::TensorType* type = shard.tensor_type.get();
    if (type == previous) continue;
    previous = type;
    for (const mid::layout::AxisTiling& axis : type->format.layout.tiling.axes) {
      if (!axis.tile_stride) continue;
      add(*axis.tile_stride);
      // A product too large for 16 bits becomes 0xFFFF, which adds nothing: it is either above the
      // tile count and dropped, or equal to it and already in the set.
      add(zel_platform::checked_mul<std::uint16_t>(*axis.tile_stride, axis.partitions).value_or(0xFFFF));
    }
  }
  return sizes;
}

TileMapping block_transpose(std::uint16_t tile_count, std::uint16_t block, std::uint16_t width) {
  // Without an exact division two positions of a block could land on the same tile, and the result
  // would not be a permutation.
  ZEL_ENSURE(block > 0 && width > 0 && block % width == 0,
             "block transpose needs a width dividing the block");
  TileMapping candidate(tile_count);
  const std::uint32_t rows = block / width;
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    const std::uint32_t start = tile - tile % block;
    const std::uint32_t position = tile % block;
    // With 7 tiles, block 6 and width 2 there are 3 rows: tile 1 goes to 0 + 3 * 1 = 3 and tile 2
    // to 1 + 0 = 1. Tile 6 starts a block that would end at 12, past the last tile, so it keeps
    // its number.
    candidate[tile] = static_cast<std::uint16_t>(
        start + block <= tile_count ? start + position / width + rows * (position % width) : tile);
  }
  return candidate;
}

std::expected<MappingModel, PackageBuildError> model_mapping_with(const low::LowProgram& program,
                                                                  const PhaseScorer& phase_scores,
                                                                  bool search) {
  const low::graph::TileGraph& graph = program.graph();
  const std::size_t phase_count = graph.exchange_phases.size();
  std::vector<std::uint64_t> counts(phase_count, 0);
  std::vector<std::uint64_t> tile_counts(phase_count, 0);
  for (const low::TileWorkList& works : program.tiles) {
    // `count_exchanges` adds to its table, so each tile starts from zero. Keeping the maximum over
    // the tiles afterwards counts a phase that all tiles run together once per run, not once per
    // tile.
    std::fill(tile_counts.begin(), tile_counts.end(), 0);
    count_exchanges(program, works, 1, tile_counts);
    for (std::size_t phase = 0; phase < phase_count; ++phase)
      counts[phase] = std::max(counts[phase], tile_counts[phase]);
  }

  const std::uint16_t tiles = graph.tile_count;
  TileMapping identity(tiles);
  for (std::uint16_t tile = 0; tile < tiles; ++tile) identity[tile] = tile;
  const PhaseScore baseline = total_score(phase_scores(identity), counts);
  PhaseScore best = baseline;
  std::optional<TileMapping> chosen;
  std::uint64_t screened = 0;
  if (search) {
    // (block, width) of every candidate, in screening order.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> shapes;
    for (const std::uint16_t block : block_sizes(graph)) {
      // Widths 1 and `block` are left out because both transposes are the identity. A prime block
      // therefore yields no candidate.
      for (std::uint16_t width = 2; width < block; ++width) {
        if (block % width == 0) shapes.emplace_back(block, width);
      }
    }
    // A block and its multiples pair the tiles alike for most widths: only the first candidate of each
    // pairing is scored, and a later one takes its score (an equal score never wins over an earlier one).
    const std::vector<std::vector<std::uint16_t>> pairings = zel_platform::pool::map(
        shapes,
        [&](const auto& shape) { return partners(block_transpose(tiles, shape.first, shape.second)); });
    std::vector<std::size_t> first_shapes;  // the first shape of every pairing, in screening order
    std::vector<std::size_t> scored_as(shapes.size());  // by shape: its pairing's place in `first_shapes`
    {
      // The keys are spans into `pairings`, which must stay alive and unchanged while the map is
      // in use.
      std::map<std::span<const std::uint16_t>, std::size_t, PairingLess> seen;
      for (std::size_t index = 0; index < shapes.size(); ++index) {
        // The value offered is the place this shape would take in `first_shapes`, so it must be
        // read before the push. Shapes (4, 2), (8, 2), (8, 4) on 8 tiles give `first_shapes` {0,
        // 2} and `scored_as` {0, 0, 1}, as the first two pair the tiles alike.
        const auto [found, fresh] = seen.try_emplace(pairings[index], first_shapes.size());
        if (fresh) first_shapes.push_back(index);
        scored_as[index] = found->second;
      }
    }
    // Candidates are scored side by side and compared in screening order afterwards: the last finalists of
    // selection model their mappings while other threads have nothing left to do.
    const std::vector<PhaseScore> scores = zel_platform::pool::map(first_shapes, [&](std::size_t index) {
      const auto [block, width] = shapes[index];
      return total_score(phase_scores(block_transpose(tiles, block, width)), counts);
    });
    std::optional<std::size_t> best_shape;
    for (std::size_t index = 0; index < shapes.size(); ++index) {
      const auto [block, width] = shapes[index];
      const PhaseScore& score = scores[scored_as[index]];
      ++screened;
      ZEL_LOG_DEBUG(kTarget, "modelled tile mapping", ZEL_FIELD(block, block), ZEL_FIELD(width, width),
                    ZEL_FIELD(cycles, score.first), ZEL_FIELD(pressure, score.second));
      // The first test keeps out a candidate that merely lowers the pressure, which the tie rule
      // would let in while `best` is still the baseline. Against a baseline of (100, 50), (100, 1)
      // is refused and (90, 60) accepted; (90, 59) would then replace it, while another (90, 60)
      // would not.
      if (score.first < baseline.first &&
          (score.first < best.first || (score.first == best.first && score.second < best.second))) {
        best = score;
        best_shape = index;
      }
    }
    if (best_shape) chosen = block_transpose(tiles, shapes[*best_shape].first, shapes[*best_shape].second);
  }
  ZEL_LOG_INFO(kTarget, "screened tile mappings by exchange resource load", ZEL_FIELD(candidates, screened),
               ZEL_FIELD(baseline_cycles, baseline.first), ZEL_FIELD(candidate_cycles, best.first),
               ZEL_FIELD(baseline_pressure, baseline.second), ZEL_FIELD(candidate_pressure, best.second));

  // The totals above have folded the phases together, so the selected mapping is scored once more
  // to get cycles per phase for the program timeline.
  const std::vector<std::uint64_t> phase_cycles =
      exchange::traffic::MappingTraffic::phase_cycles(phase_scores(chosen ? *chosen : identity));
  const auto cycles = estimate::program::program_cycles(graph, std::span<const std::uint64_t>(phase_cycles));
  if (!cycles) return std::unexpected(PackageBuildError{PackageBuildError::Low{cycles.error()}});
  return MappingModel{cycles->total, std::move(chosen)};
}

std::expected<MappingModel, PackageBuildError> model_mapping(const low::LowProgram& program,
                                                             const place::Placement& placement, bool search) {
  auto traffic = exchange::traffic::MappingTraffic::create(program, placement.shard_addresses);
  if (!traffic)
    return std::unexpected(PackageBuildError{PackageBuildError::ExchangeLowering{traffic.error()}});
  // The scorer holds the traffic model by reference, which is enough because `model_mapping_with`
  // has finished scoring when it returns.
  return model_mapping_with(
      program, [&traffic](std::span<const std::uint16_t> mapping) { return traffic->phase_scores(mapping); },
      search);
}

}  // namespace zel_codegen::package::placement
