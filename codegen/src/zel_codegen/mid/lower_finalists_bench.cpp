// `lower_finalists` split into its stages: planning the configuration variants, merging and resolving their
// finalists, and the post-selection rewrites, with the time of each rewrite per program and what the fused
// and packed variants save.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "zel_codegen/estimate/mid.hpp"
#include "zel_codegen/mid/elementwise.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_codegen/mid/ownership.hpp"
#include "zel_codegen/mid/packing.hpp"

namespace zel_codegen::mid {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not move backwards, so a stage time is not negative; the double-based
// duration keeps fractions of a second.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its samples by value because it sorts them. An even count yields the upper of the two
// middle values: four samples give index 2. No samples give 0 instead of an out-of-range read.
double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// A failed analysis comes back as UINT64_MAX, so a printed 18446744073709551615 means that no
// estimate exists, not that the program is that slow.
std::uint64_t analyzed_cycles(const MidProgram& program) {
  const auto estimate = estimate::mid::analyze(program, {});
  return estimate.has_value() ? estimate->first.total : UINT64_MAX;
}

// The full-size perceptron on 1472 tiles: no view and no attention, so one configuration.
graph::ComputeGraph perceptron() {
  graph::ComputeGraph graph;
  const auto input = *graph.input("input", graph::GraphInputKind::Host, {1, 729, 1152});
  const auto up = *graph.input("up", graph::GraphInputKind::Parameter, {1, 1152, 4304});
  const auto down = *graph.input("down", graph::GraphInputKind::Parameter, {1, 4304, 1152});
  // The first product widens 1152 channels to 4304 and the second brings them back to 1152, so the
  // output has the input's shape [1, 729, 1152].
  const auto activated = *graph.gelu(*graph.gemm(input, up, graph::GemmOptions{}));
  (void)graph.set_outputs(*graph.gemm(activated, down, graph::GemmOptions{}));
  return graph;
}

// A small attention layer with a head split on 64 tiles: a view and an attention, so four configurations.
graph::ComputeGraph attention_layer() {
  graph::ComputeGraph graph;
  const auto x = *graph.input("x", graph::GraphInputKind::Host, {1, 64, 256});
  const auto w = *graph.input("w", graph::GraphInputKind::Parameter, {1, 256, 256});
  // 256 channels over 4 heads leave 64 per head. The same split value then serves as all three
  // attention inputs.
  const auto heads = *graph.split_heads(*graph.gemm(x, w, graph::GemmOptions{}), 4);
  (void)graph.set_outputs(*graph.attention(heads, heads, heads, graph::AttentionOptions{}));
  return graph;
}

// Runs the stages by hand in their required order, each consuming the result of the one before:
// plan, merge, resolve, rewrite. `limit` is handed to the planning of the variants.
void lower_finalists_stages(benchmark::State& state, const graph::ComputeGraph& graph, std::uint16_t tiles,
                            std::size_t limit) {
  PipelineConfig config(tiles);
  for (const graph::GraphInput& input : graph.inputs())
    config.set_automatic_input(input.value, layout::Precision{layout::Precision::F16{}});
  const estimate::cycles::Zel21CostModel model;
  // These sums run over all iterations and are divided by the iteration count after the loop,
  // whereas the counts below hold the values of the last iteration.
  double planning = 0, resolution = 0, rewrites = 0;
  std::size_t configurations = 0, kept = 0, returned = 0;
  // Outlives the loop so that the single rewrites can be timed on the programs of the last
  // iteration.
  std::vector<MidProgram> resolved;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::vector<PipelineConfig> variants = detail::planning_variants(graph, config);
    auto planned = detail::plan_variants(graph, variants, model, limit);
    planning += seconds_since(start);
    const auto resolving = Clock::now();
    // Merging falls after the second clock start, so its time counts as resolution, not planning.
    auto merged = detail::merge_planned(std::move(planned));
    // Leaving here skips the counters and the rewrite timings below, which would otherwise
    // describe a run that did not finish.
    if (!merged.has_value()) {
      state.SkipWithError("planning failed");
      return;
    }
    auto done = detail::resolve_all(*merged);
    if (!done.has_value()) {
      state.SkipWithError("resolution failed");
      return;
    }
    resolution += seconds_since(resolving);
    const auto rewriting = Clock::now();
    // `done` is passed as an lvalue and stays intact, since its programs are still to be moved
    // into `resolved`.
    auto output = detail::with_rewrites(*done, config);
    rewrites += seconds_since(rewriting);
    configurations = variants.size();
    kept = merged->size();
    returned = output.size();
    // Moved after the rewrite clock was read, so this is not charged to `rewrites`.
    resolved = std::move(*done);
    // Uses the output visibly, so the compiler cannot drop the rewrites as dead work.
    benchmark::DoNotOptimize(output);
  }
  const auto runs = static_cast<double>(state.iterations());
  // Seconds summed over the runs become mean milliseconds: 0.5 s over 2 runs gives 250.
  state.counters["planning_ms"] = planning / runs * 1e3;
  state.counters["resolution_ms"] = resolution / runs * 1e3;
  state.counters["rewrites_ms"] = rewrites / runs * 1e3;
  state.counters["configurations"] = static_cast<double>(configurations);
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["returned"] = static_cast<double>(returned);

  // Each rewrite on each resolved program, outside the timed runs.
  const auto timed = [&](const char* name,
                         const std::function<std::optional<MidProgram>(const MidProgram&)>& f,
                         bool report_savings) {
    std::vector<double> samples;
    for (const MidProgram& program : resolved) {
      const auto start = Clock::now();
      const auto variant = f(program);
      // The clock is read before any reporting, so the two analyses and the printing stay out of
      // the sample. A rewrite that returns nothing is still sampled.
      samples.push_back(seconds_since(start));
      if (report_savings && variant.has_value()) {
        std::fprintf(stderr, "%s variant: %llu cycles, from %llu\n", name,
                     static_cast<unsigned long long>(analyzed_cycles(*variant)),
                     static_cast<unsigned long long>(analyzed_cycles(program)));
      }
    }
    // Seconds become microseconds here, while the stage counters above are in milliseconds.
    state.counters[std::string(name) + "_median_us"] = median(std::move(samples)) * 1e6;
  };
  timed(
      "fusion", [](const MidProgram& p) { return elementwise::with_elementwise_fusions(p); }, true);
  timed(
      "packing", [](const MidProgram& p) { return packing::with_distributed_packing(p); }, true);
  // Overlap starts at depth 2; a configured depth of 0 or 1 leaves this loop empty and adds no
  // overlap counter.
  for (std::uint64_t depth = 2; depth <= config.overlapped_reduction_depth; ++depth) {
    timed(
        depth == 2 ? "overlap_depth2" : "overlap_depth3",
        [depth](const MidProgram& p) { return ownership::with_overlapped_reductions(p, depth); }, false);
  }
  // The false argument is the diagnostic-checkpoints flag, so this times the rewrite as it runs
  // without checkpoints.
  timed(
      "disjoint", [](const MidProgram& p) { return ownership::with_disjoint_copy_sources(p, false); }, false);
}

void BM_LowerFinalists(benchmark::State& state) {
  // The graph is a temporary bound to a const reference, which lives until the call returns. Both
  // cases plan with a limit of 8.
  if (state.range(0) == 0) {
    lower_finalists_stages(state, perceptron(), 1472, 8);
  } else {
    lower_finalists_stages(state, attention_layer(), 64, 8);
  }
}
// 0: the full-size perceptron; 1: the attention layer.
BENCHMARK(BM_LowerFinalists)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace zel_codegen::mid
