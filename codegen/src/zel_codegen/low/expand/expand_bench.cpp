// Timing of tile expansion of the first finalist of the full-size perceptron (729 × 1152 by 1152 × 4304,
// GeLU, by 4304 × 1152) on 1472 tiles, planned and resolved once outside the timed region; then projection
// with the padding pass, and the program timeline of the expanded graph.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "zel_codegen/estimate/program/timeline.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/initialization.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/tests/perceptron.hpp"

namespace {

namespace low = zel_codegen::low;
namespace mid = zel_codegen::mid;

// Gives the other two benchmarks a finished graph. They call it before their timing loop, so the
// expansion is not measured. It has no benchmark state to report a failure through, so it aborts.
std::shared_ptr<const low::graph::TileGraph> expanded() {
  auto graph = low::expand::expand_tiles(zel_codegen::tests::perceptron::first_finalist(), true);
  if (!graph) std::abort();
  return *graph;
}

// Sums over the phases because the transfers are stored per phase; the phase count is reported
// separately.
std::size_t count_transfers(const low::graph::TileGraph& graph) {
  std::size_t transfers = 0;
  for (const auto& phase : graph.exchange_phases) transfers += phase.transfers.size();
  return transfers;
}

void BM_ExpandPerceptron(benchmark::State& state) {
  const mid::MidProgram& program = zel_codegen::tests::perceptron::first_finalist();
  // Declared outside the loop so that the last iteration's graph is still there for the counters.
  std::shared_ptr<const low::graph::TileGraph> graph;
  for (auto _ : state) {
    auto result = low::expand::expand_tiles(program, true);
    if (!result) state.SkipWithError("expansion failed");
    graph = std::move(*result);
    benchmark::DoNotOptimize(graph.get());
  }
  if (!graph) return;
  // Set once after the loop, so the counters describe a single graph, however many iterations ran.
  state.counters["shards"] = static_cast<double>(graph->shards.size());
  state.counters["kernel_runs"] = static_cast<double>(graph->kernel_runs.size());
  state.counters["local_copies"] = static_cast<double>(graph->local_copies.size());
  state.counters["phases"] = static_cast<double>(graph->exchange_phases.size());
  state.counters["transfers"] = static_cast<double>(count_transfers(*graph));
  state.counters["estimated_cycles"] = static_cast<double>(graph->estimated_cycles);
}
BENCHMARK(BM_ExpandPerceptron)->Unit(benchmark::kMillisecond);

void BM_ProjectPerceptron(benchmark::State& state) {
  const auto graph = expanded();
  for (auto _ : state) {
    // The runs, the tiles and the program are made anew in each iteration: they are moved into the
    // program, and the padding pass must not start from a program it has already handled. Building
    // them is therefore part of the measured time.
    std::vector<low::RepeatRun> runs;
    auto tiles = low::lower_to_tiles::project(graph->body, graph->tile_count, runs, false);
    low::LowProgram program(graph, std::move(tiles), std::move(runs));
    low::initialization::reuse_finite_padding(program);
    benchmark::DoNotOptimize(program.tiles.data());
  }
}
BENCHMARK(BM_ProjectPerceptron)->Unit(benchmark::kMillisecond);

void BM_PerceptronProgramCycles(benchmark::State& state) {
  const auto graph = expanded();
  for (auto _ : state) {
    auto cycles = zel_codegen::estimate::program::program_cycles(*graph, std::nullopt);
    // Nothing else uses the result, so this keeps the compiler from dropping the computation.
    benchmark::DoNotOptimize(cycles);
  }
}
BENCHMARK(BM_PerceptronProgramCycles)->Unit(benchmark::kMillisecond);

}  // namespace
