// The repair orders of the greedy schedule of synthetic 1472-tile phases, broad and local, on one thread:
// the order walk alone, without materialising the candidate.
#include <string>

#include <benchmark/benchmark.h>

#include "zel_codegen/exchange/materialize.hpp"
#include "zel_codegen/exchange/optimize.hpp"
#include "zel_codegen/exchange/order.hpp"
#include "zel_codegen/exchange/test_support/bench.hpp"

namespace zel_codegen::exchange {
namespace {

using test_support::bench_phase;
using test_support::BENCH_PHASE_NAMES;
using test_support::TILES;

// Second argument: 1 for the local mode, 0 for the broad one.
void BM_RepairOrder(benchmark::State& state) {
  const auto topology = zel_exchange::Topology::q500();
  const auto transfers = bench_phase(static_cast<int>(state.range(0)));
  const bool local = state.range(1) == 1;
  const auto configuration = receive_configuration(transfers, TILES);
  if (!configuration) {
    state.SkipWithError("receive configuration failed");
    return;
  }
  const SchedulingProblem problem(transfers, TILES);
  const auto greedy = materialize_greedy_schedule({topology, problem, *configuration});
  if (!greedy) {
    state.SkipWithError("greedy schedule failed");
    return;
  }
  bool answered = false;
  for (auto _ : state) {
    const auto order = order::critical_neighborhood_order(problem, *greedy, local);
    answered = order.has_value();
    benchmark::DoNotOptimize(order);
  }
  state.counters["answered"] = answered ? 1 : 0;
  state.SetLabel(std::string(BENCH_PHASE_NAMES[state.range(0)]) + (local ? " local" : " broad"));
}

BENCHMARK(BM_RepairOrder)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zel_codegen::exchange
