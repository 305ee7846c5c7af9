// Timing of candidate generation for the two matrix products of a perceptron on 1472 tiles: a cold call
// (enumeration, grid screening and pricing with empty caches) and a warm one (plan cache and implementation
// cache filled, as for every later beam branch). The second argument limits the threads of the parallel maps,
// so that the scaling of both can be read side by side.
#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/candidates/demand.hpp"
#include "zel_codegen/mid/candidates/search.hpp"
#include "zel_codegen/mid/catalogue.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::mid::candidates::search {
namespace {

using estimate::cycles::MemoizedCostModel;
using estimate::cycles::Zel21CostModel;

// Builds an F16 row-major format whose second axis from the end is cut into one partition per
// tile. Both operands of a product start from it, so a {1, 729, 1152} input is split along its 729
// rows.
layout::TensorFormat row_split(std::uint16_t tiles) {
  return layout::TensorFormat{
      layout::Precision{layout::Precision::F16{}},
      layout::Layout{
          layout::ElementOrder{layout::ElementOrder::RowMajor{}},
          layout::TensorTiling{
              tiles,
              1,
              {layout::AxisTiling::simple({.axis = layout::TensorAxis::from_end(2), .partitions = tiles})}},
          layout::MemoryClass::Zel21Standard}};
}

// The perceptron graph, its planning configuration (shape-aware catalogue) and the per-operation inputs.
struct Perceptron {
  graph::ComputeGraph graph;
  PipelineConfig config{zel_platform::ZEL21_TILE_COUNT};
  std::map<graph::ValueId, std::uint64_t> use_counts;
  demand::OutputDemands demands;

  // Adds the operations in the order that the index arguments below rely on: 0 is the first
  // product, 1 the GeLU and 2 the second product.
  Perceptron() {
    const auto input = *graph.input("input", graph::GraphInputKind::Host, {1, 729, 1152});
    const auto up = *graph.input("up", graph::GraphInputKind::Parameter, {1, 1152, 4304});
    const auto down = *graph.input("down", graph::GraphInputKind::Parameter, {1, 4304, 1152});
    const auto hidden = *graph.gemm(input, up, graph::GemmOptions{});
    const auto activated = *graph.gelu(hidden);
    const auto output = *graph.gemm(activated, down, graph::GemmOptions{});
    (void)graph.set_outputs(output);
    std::vector<graph::TensorShape> shapes;
    for (const auto& [value, shape] : graph.shapes()) shapes.push_back(shape);
    for (const std::uint16_t count :
         catalogue::shape_aware_active_tile_counts(zel_platform::ZEL21_TILE_COUNT, shapes)) {
      for (catalogue::OperatorCandidate& entry : catalogue::operator_candidates_for_tile_count(count)) {
        // Different tile counts can yield equal candidates. The linear search keeps the first of
        // each in catalogue order, and an entry is moved from only once it is known to be new.
        if (std::find(config.operator_candidates.begin(), config.operator_candidates.end(), entry) ==
            config.operator_candidates.end()) {
          config.operator_candidates.push_back(std::move(entry));
        }
      }
    }
    for (const graph::Operation& operation : graph.operations()) {
      for (const graph::ValueId value : operation.inputs) ++use_counts[value];
    }
    // No operation reads the graph's output, so its use is added by hand; without this the final
    // product would have no entry in the map.
    ++use_counts[output];
    // Comes last because the demands are computed from the finished graph and from the catalogue
    // filled in above.
    demands = demand::OutputDemands(graph.operations(), graph.shapes(), config);
  }

  // Passes the operation, the ones that follow it, and true for index 2, whose result is the graph
  // output. The arguments refer to members of this object, so both benchmarks keep the Perceptron
  // alive longer than the search.
  CandidateSearch search(std::size_t index) const {
    const auto operations = std::span(graph.operations());
    return CandidateSearch(operations[index], operations.subspan(index + 1), index == 2, use_counts, config,
                           demands);
  }
  // Index 0 gives {1, 729, 1152} times {1, 1152, 4304}; any other index gives the shapes of the
  // second product, {1, 729, 4304} times {1, 4304, 1152}. The numbers repeat those of the
  // constructor and must change with them.
  std::vector<layout::TensorType> inputs(std::size_t index) const {
    const std::uint32_t k = index == 0 ? 1152 : 4304;
    const std::uint32_t n = index == 0 ? 4304 : 1152;
    return {layout::TensorType{{1, 729, k}, row_split(zel_platform::ZEL21_TILE_COUNT)},
            layout::TensorType{{1, k, n}, row_split(zel_platform::ZEL21_TILE_COUNT)}};
  }
  graph::TensorShape output(std::size_t index) const { return {1, 729, index == 0 ? 4304U : 1152U}; }
};

// The left operand is computed and the right one is a weight, for both products. The flags below
// mark neither input as automatic.
const std::vector<std::uint8_t> kParameters{0, 1};
const std::vector<std::uint8_t> kFixed{0, 0};

void BM_GeneratePerceptronCold(benchmark::State& state) {
  const Perceptron perceptron;
  const auto index = static_cast<std::size_t>(state.range(0));
  const auto inputs = perceptron.inputs(index);
  zel_platform::pool::with_thread_limit(static_cast<std::size_t>(state.range(1)), [&] {
    for (auto _ : state) {
      // The cost model and the search are built anew in each iteration, because either one would
      // carry its cache into the next. Their construction is therefore part of the measured time.
      const MemoizedCostModel<Zel21CostModel> cost(Zel21CostModel{}, zel_platform::ZEL21_TILE_COUNT);
      CandidateSearch search = perceptron.search(index);
      auto plans = search.generate(inputs, kParameters, kFixed, perceptron.output(index), cost);
      benchmark::DoNotOptimize(plans);
    }
  });
}
// Wall time is reported since the work may run on pool threads, which the CPU time of the calling
// thread would leave out.
BENCHMARK(BM_GeneratePerceptronCold)
    ->ArgNames({"operation", "threads"})
    ->Args({0, 8})
    ->Args({2, 8})
    ->Args({0, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_GeneratePerceptronWarm(benchmark::State& state) {
  const Perceptron perceptron;
  const auto index = static_cast<std::size_t>(state.range(0));
  const auto inputs = perceptron.inputs(index);
  const MemoizedCostModel<Zel21CostModel> cost(Zel21CostModel{}, zel_platform::ZEL21_TILE_COUNT);
  // The search and the cost model live outside the timing loop, and the untimed call that follows
  // fills the caches of both.
  CandidateSearch search = perceptron.search(index);
  (void)search.generate(inputs, kParameters, kFixed, perceptron.output(index), cost);
  std::size_t returned = 0;
  zel_platform::pool::with_thread_limit(static_cast<std::size_t>(state.range(1)), [&] {
    for (auto _ : state) {
      auto plans = search.generate(inputs, kParameters, kFixed, perceptron.output(index), cost);
      // A failed generation is reported as zero plans rather than dereferenced.
      returned = plans ? plans->size() : 0;
      benchmark::DoNotOptimize(plans);
    }
  });
  state.counters["plans"] = static_cast<double>(returned);
  // Read after the loop, so it covers the implementations cached by the warming call as well.
  state.counters["priced"] = static_cast<double>(cost.cached_implementations());
}
BENCHMARK(BM_GeneratePerceptronWarm)
    ->ArgNames({"operation", "threads"})
    ->Args({0, 1})
    ->Args({0, 8})
    ->Args({2, 1})
    ->Args({2, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace zel_codegen::mid::candidates::search
