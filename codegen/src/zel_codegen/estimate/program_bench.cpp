// Timing of the program timeline on a 1472-tile graph of 64 exchange phases: every phase priced from its
// traffic (no table), and with a per-phase table as after exchange scheduling.
#include <benchmark/benchmark.h>

#include "zel_codegen/estimate/program/timeline.hpp"
#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/test_support/bench.hpp"

namespace {

using zel_codegen::estimate::program::program_cycles;
namespace low_test_support = zel_codegen::low::test_support;

void BM_ProgramCycles(benchmark::State& state) {
  const auto graph = low_test_support::timeline_graph(0x74696d65);
  const bool with_table = state.range(0) != 0;
  const std::vector<std::uint64_t> table(graph->exchange_phases.size(), 2000);
  for (auto _ : state) {
    auto cycles = with_table ? program_cycles(*graph, std::span<const std::uint64_t>(table))
                             : program_cycles(*graph, std::nullopt);
    if (!cycles) state.SkipWithError("the graph does not price");
    benchmark::DoNotOptimize(cycles);
  }
  state.counters["operations_walked"] = static_cast<double>(low_test_support::walked_operations(graph->body));
}
BENCHMARK(BM_ProgramCycles)->ArgName("table")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
