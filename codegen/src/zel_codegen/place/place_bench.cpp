// Placement of a synthetic full-size program (1472 tiles of about 200 shards each) and of the first placeable
// finalist of the full-size perceptron, at 1 and 8 threads. The counters report the fragmentation ratio per
// tile (the occupied span above each region's start over the largest sum of live group bytes at any step):
// its median and its worst tile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/initialization.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/place/mod.hpp"
#include "zel_codegen/place/test_support.hpp"
#include "zel_codegen/tests/perceptron.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::place {

using low::LowProgram;
using low::graph::BlockValueId;
using low::graph::TileGraph;
using mid::layout::MemoryClass;
namespace {

using low::RepeatRun;
using low::graph::RepeatIterated;
using test_support::ProgramBuilder;

constexpr AddressPair kDataRange{zel_platform::ZEL21_DATA_BASE, zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE};

// A seeded program whose live bytes per tile peak near 60 % of the tile's data memory.
LowProgram synthetic_program(std::uint16_t tile_count) {
  constexpr std::uint64_t kMemory =
      (zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE - zel_platform::ZEL21_DATA_BASE) +
      zel_platform::ZEL21_INTERLEAVED_CAPACITY;
  constexpr std::uint64_t kTarget = kMemory * 6 / 10;
  constexpr int kRounds = 5;
  constexpr int kOperationsPerRound = 40;
  zel_platform::CheckRng rng(0x706c616365);
  ProgramBuilder builder(tile_count);
  struct Live {
    std::vector<std::pair<BlockValueId, std::uint32_t>> shards;
    std::uint64_t bytes = 0;
    void add(BlockValueId shard, std::uint32_t size) {
      shards.emplace_back(shard, size);
      bytes += size;
    }
  };
  std::vector<Live> live(tile_count);
  const auto pick = [&rng](const Live& tile) { return tile.shards[rng.below(tile.shards.size())].first; };
  const auto trim = [&rng](Live& tile) {
    while (tile.bytes > kTarget) {
      const std::size_t index = rng.below(tile.shards.size());
      tile.bytes -= tile.shards[index].second;
      tile.shards.erase(tile.shards.begin() + static_cast<std::ptrdiff_t>(index));
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
      Live& state = live[tile];
      for (int operation = 0; operation < kOperationsPerRound; ++operation) {
        const auto size = static_cast<std::uint32_t>(512 + 64 * rng.below(249));
        const MemoryClass memory_class =
            rng.below(3) == 0 ? MemoryClass::Zel21Interleaved : MemoryClass::Zel21Standard;
        const BlockValueId output = builder.shard(tile, size, memory_class);
        if (!state.shards.empty() && rng.below(5) == 0) {
          builder.on(tile, builder.copy(pick(state), output));
        } else {
          std::vector<BlockValueId> inputs;
          for (std::uint64_t n = state.shards.empty() ? 0 : 1 + rng.below(2); n > 0; --n)
            inputs.push_back(pick(state));
          builder.on(tile, builder.kernel(std::move(inputs), output));
        }
        state.add(output, size);
        trim(state);
      }
      if (round == 2) {
        // One repeat over 8 iterated blocks.
        std::vector<BlockValueId> blocks;
        for (int k = 0; k < 8; ++k) blocks.push_back(builder.shard(tile, 2048));
        const BlockValueId argument = builder.shard(tile, 2048);
        const BlockValueId result = builder.shard(tile, 2048);
        RepeatRun run{
            {}, 8, {}, {}, {RepeatIterated{blocks, argument, 2048, 64}}, low::TileWorkList{tile, {}}};
        run.body.work.push_back(builder.kernel({argument, pick(state)}, result));
        builder.on(tile, builder.repeat(std::move(run)));
        state.add(result, 2048);
        trim(state);
      }
    }
    // One phase: every tile sends a live shard to the next tile; every eighth tile also to itself.
    std::vector<std::pair<BlockValueId, std::vector<BlockValueId>>> multicasts;
    std::vector<std::pair<std::uint16_t, std::pair<BlockValueId, std::uint32_t>>> received;
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
      const auto& [source, size] = live[tile].shards[rng.below(live[tile].shards.size())];
      const MemoryClass memory_class =
          builder.graph().shards[source.index()].tensor_type->format.layout.memory_class;
      const auto next = static_cast<std::uint16_t>((tile + 1) % tile_count);
      std::vector<BlockValueId> destinations{builder.shard(next, size, memory_class)};
      received.push_back({next, {destinations.back(), size}});
      if (tile % 8 == 0) {
        destinations.push_back(builder.shard(tile, size, memory_class));
        received.push_back({tile, {destinations.back(), size}});
      }
      multicasts.emplace_back(source, std::move(destinations));
    }
    builder.exchange(multicasts);
    for (const auto& [tile, shard] : received) {
      live[tile].add(shard.first, shard.second);
      trim(live[tile]);
    }
  }
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    for (const auto& [shard, size] : live[tile].shards) builder.output({shard});
  }
  return builder.build();
}

// Per tile: the occupied span above each region's start, summed over the regions, over the peak live bytes.
std::vector<double> fragmentation(const LowProgram& program, const Placement& placement) {
  const auto analysis = PlacementAnalysis::create(program);
  const auto& graph = program.graph();
  std::vector<std::uint64_t> data_end(graph.tile_count, kDataRange.first);
  std::vector<std::uint64_t> interleaved_end(graph.tile_count, zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE);
  std::vector<std::map<std::uint32_t, std::int64_t>> changes(graph.tile_count);
  for (std::uint32_t representative = 0; representative < graph.shards.size(); ++representative) {
    const auto members = analysis->members(representative);
    const auto found = placement.shard_addresses.find(BlockValueId(representative));
    if (members.empty() || !found) continue;
    const auto bytes = allocation_bytes(program, members, analysis->requirements[representative]);
    const std::uint16_t tile = graph.shards[representative].tile;
    const std::uint64_t end = std::uint64_t{*found} + *bytes;
    auto& region_end = *found < zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE ? data_end : interleaved_end;
    region_end[tile] = std::max(region_end[tile], end);
    const Lifetime& lifetime = analysis->lifetimes[representative];
    changes[tile][lifetime.first] += *bytes;
    changes[tile][lifetime.last + 1] -= *bytes;
  }
  std::vector<double> ratios;
  for (std::uint16_t tile = 0; tile < graph.tile_count; ++tile) {
    std::int64_t live = 0;
    std::int64_t peak = 0;
    for (const auto& [step, change] : changes[tile]) peak = std::max(peak, live += change);
    const std::uint64_t span = (data_end[tile] - kDataRange.first) +
                               (interleaved_end[tile] - zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE);
    if (peak > 0) ratios.push_back(static_cast<double>(span) / static_cast<double>(peak));
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios;
}

// Times the placement of `program` at the thread count of the benchmark's argument; reports the shard count
// and the fragmentation ratio of the last placement.
void time_placement(benchmark::State& state, const LowProgram& program) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  std::optional<Placement> last;
  for (auto _ : state) {
    auto placement = zel_platform::pool::with_thread_limit(
        threads, [&] { return place_with_offset(program, kDataRange, 0); });
    if (!placement) {
      state.SkipWithError(zel_platform::display_string(placement.error()).c_str());
      return;
    }
    last = std::move(*placement);
    benchmark::DoNotOptimize(last);
  }
  if (!last) return;
  const std::vector<double> ratios = fragmentation(program, *last);
  state.counters["shards"] = static_cast<double>(program.graph().shards.size());
  state.counters["placed"] = static_cast<double>(last->shard_addresses.size());
  if (ratios.empty()) return;
  state.counters["fragmentation_median"] = ratios[ratios.size() / 2];
  state.counters["fragmentation_worst"] = ratios.back();
}

void BM_PlaceSynthetic(benchmark::State& state) {
  static const LowProgram program = synthetic_program(zel_platform::ZEL21_TILE_COUNT);
  time_placement(state, program);
}
BENCHMARK(BM_PlaceSynthetic)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The full-size perceptron (729 × 1152 by 1152 × 4304, GeLU, by 4304 × 1152) on 1472 tiles: its first
// finalist that places, as finalist selection would take it, planned, resolved, expanded, projected and
// cleared of covered padding once per process. The first finalist alone does not always place: its largest
// standard value (11 whole 32 KiB elements) is too large for standard memory and goes to interleaved memory,
// where first fit puts a small weight shard at the region's start, so the whole element that a separated
// 32 KiB output needs is gone. The planner's memory test, a byte budget, admits it.
struct PlacedFinalist {
  LowProgram program;
  std::size_t finalist = 0;
};

const PlacedFinalist& placed_perceptron() {
  static const PlacedFinalist placed = [] {
    const zel_codegen::tests::perceptron::Problem problem = zel_codegen::tests::perceptron::problem();
    constexpr std::size_t kFinalists = 8;
    auto finalists = mid::planner::plan_finalists(problem.graph, problem.config,
                                                  estimate::cycles::Zel21CostModel{}, kFinalists);
    if (!finalists) std::abort();
    for (std::size_t index = 0; index < finalists->size(); ++index) {
      auto resolved = mid::implementation::resolve(std::move((*finalists)[index]));
      if (!resolved) continue;
      auto expanded = low::expand::expand_tiles(*resolved, true);
      if (!expanded) continue;
      LowProgram lowered =
          low::initialization::project_and_reuse_padding(std::move(*expanded), /*emit_checkpoints=*/false);
      if (place_with_offset(lowered, kDataRange, 0)) return PlacedFinalist{std::move(lowered), index};
    }
    std::abort();
  }();
  return placed;
}

void BM_PlacePerceptron(benchmark::State& state) {
  const PlacedFinalist& placed = placed_perceptron();
  time_placement(state, placed.program);
  state.counters["finalist"] = static_cast<double>(placed.finalist);
}
BENCHMARK(BM_PlacePerceptron)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zel_codegen::place
