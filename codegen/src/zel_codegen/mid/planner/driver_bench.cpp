// Timing of a whole planning run: the full-size perceptron ([1,729,1152] × [1,1152,4304], GeLU,
// × [1,4304,1152]) on 1472 tiles, every input automatic in F16, the bare target model, 8 finalists. The
// argument is the planning parallelism; run one parallelism per process to read its peak resident memory.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <fstream>
#include <string>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/mid/planner/test_support.hpp"

namespace zel_codegen::mid::planner {
namespace {

std::uint64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

void BM_PlanFinalistsPerceptron(benchmark::State& state) {
  graph::ComputeGraph graph;
  const auto input = *graph.input("input", graph::GraphInputKind::Host, {1, 729, 1152});
  const auto up = *graph.input("up", graph::GraphInputKind::Parameter, {1, 1152, 4304});
  const auto down = *graph.input("down", graph::GraphInputKind::Parameter, {1, 4304, 1152});
  const auto hidden = *graph.gemm(input, up, graph::GemmOptions{});
  const auto activated = *graph.gelu(hidden);
  (void)graph.set_outputs(*graph.gemm(activated, down, graph::GemmOptions{}));
  PipelineConfig config(1472);
  for (const auto value : {input, up, down})
    config.set_automatic_input(value, layout::Precision{layout::Precision::F16{}});
  // The pool takes its worker slots when it is created, so it must exist before the limit is set.
  if (!zel_platform::planning_pool().has_value()) {
    state.SkipWithError("no planning pool");
    return;
  }
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                                  static_cast<std::size_t>(state.range(0)));
  const test_support::CountingCostModel cost;
  std::size_t finalists = 0;
  for (auto _ : state) {
    auto programs = plan_finalists(graph, config, cost, 8);
    finalists = programs.has_value() ? programs->size() : 0;
    benchmark::DoNotOptimize(programs);
  }
  state.counters["finalists"] = static_cast<double>(finalists);
  state.counters["implementations_built"] = benchmark::Counter(
      static_cast<double>(cost.counts->implementations_asked.load()), benchmark::Counter::kAvgIterations);
  state.counters["rearrangements_priced"] = benchmark::Counter(
      static_cast<double>(cost.counts->rearrangements_priced.load()), benchmark::Counter::kAvgIterations);
  state.counters["peak_rss_kib"] = static_cast<double>(peak_resident_kib());
}
BENCHMARK(BM_PlanFinalistsPerceptron)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace zel_codegen::mid::planner
