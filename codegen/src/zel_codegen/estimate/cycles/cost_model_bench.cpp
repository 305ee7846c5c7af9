// Prices as planning asks for them: memoised hits (the common case), and the computations behind a miss.
#include <array>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/mid/catalogue.hpp"

namespace {

using namespace zel_codegen;
using estimate::cycles::MemoizedCostModel;
using estimate::cycles::Zel21CostModel;
using mid::layout::Layout;
using mid::layout::TensorType;
using mid::operator_::ConversionStrategy;
using mid::operator_::OperatorPlan;

// An output-stationary GEMM template of the 64-tile catalogue for [256, 768] × [768, 768], in its own
// formats.
struct GemmCase {
  OperatorPlan plan;
  std::vector<TensorType> inputs;
  TensorType output;
};

GemmCase gemm_case() {
  const auto catalogue = mid::catalogue::operator_candidates_for_tile_count(64);
  using namespace mid::layout;
  const TensorFormat format{
      Precision{Precision::F16{}},
      Layout{ElementOrder{ElementOrder::RowMajor{}}, TensorTiling{1, 1, {}}, MemoryClass::Zel21Standard}};
  const std::vector<TensorType> shapes{TensorType{graph::TensorShape{256, 768}, format},
                                       TensorType{graph::TensorShape{768, 768}, format}};
  for (const auto& candidate : catalogue) {
    const auto* concrete = candidate.get_if<mid::catalogue::OperatorCandidate::Concrete>();
    if (concrete == nullptr || !concrete->candidate.plan.operator_.is<mid::operator_::MidOperator::Gemm>())
      continue;
    const OperatorPlan& plan = concrete->candidate.plan;
    auto [inputs, output] = plan.tensor_types(shapes, graph::TensorShape{256, 768});
    if (plan.supports(inputs, output.shape)) return GemmCase{plan, std::move(inputs), std::move(output)};
  }
  std::abort();
}

void BM_ImplementGemm(benchmark::State& state) {
  const GemmCase c = gemm_case();
  for (auto _ : state) benchmark::DoNotOptimize(mid::implementation::implement(c.plan, c.inputs, c.output));
}
BENCHMARK(BM_ImplementGemm);

void BM_MemoizedImplementationHit(benchmark::State& state) {
  static const GemmCase c = gemm_case();
  static const MemoizedCostModel<Zel21CostModel> model(Zel21CostModel{}, 64);
  for (auto _ : state) benchmark::DoNotOptimize(model.implementation(c.plan, c.inputs, c.output));
}
BENCHMARK(BM_MemoizedImplementationHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_Zel21Rearrangement(benchmark::State& state) {
  const GemmCase c = gemm_case();
  const Zel21CostModel model;
  const Layout from = c.inputs[0].format.layout;
  const Layout to = c.output.format.layout;
  for (auto _ : state) {
    benchmark::DoNotOptimize(model.rearrangement_cost(c.output.shape, c.output.format.precision,
                                                      ConversionStrategy::DirectRetile, from, to));
  }
}
BENCHMARK(BM_Zel21Rearrangement);

void BM_MemoizedRearrangementHit(benchmark::State& state) {
  static const GemmCase c = gemm_case();
  static const MemoizedCostModel<Zel21CostModel> model(Zel21CostModel{}, 64);
  const Layout& from = c.inputs[0].format.layout;
  const Layout& to = c.output.format.layout;
  for (auto _ : state) {
    benchmark::DoNotOptimize(model.rearrangement_cost(c.output.shape, c.output.format.precision,
                                                      ConversionStrategy::DirectRetile, from, to));
  }
}
BENCHMARK(BM_MemoizedRearrangementHit)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
