// Prices as planning asks for them: memoised hits (the common case), and the computations behind a miss.
#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/mid/catalogue.hpp"
#include "zel_platform/pool.hpp"

namespace {

using namespace zel_codegen;
using estimate::cycles::MemoizedCostModel;
using estimate::cycles::Zel21CostModel;
using mid::layout::Layout;
using mid::layout::TensorType;
using mid::operator_::ConversionStrategy;
using mid::operator_::OperatorPlan;

// One set of arguments for an implementation request, kept together so that the benchmarks can
// repeat the same request or replay a whole list of them.
struct GemmCase {
  OperatorPlan plan;
  std::vector<TensorType> inputs;
  TensorType output;
};

// The GEMM templates of the catalogue for `tile_count` that support [m, k] × [k, n], in their own formats.
std::vector<GemmCase> gemm_cases(std::uint16_t tile_count, std::uint32_t m, std::uint32_t k,
                                 std::uint32_t n) {
  using namespace mid::layout;
  // Only a starting point for the shapes passed to tensor_types below. The types that a case
  // stores are the ones the plan returns from there.
  const TensorFormat format{
      Precision{Precision::F16{}},
      Layout{ElementOrder{ElementOrder::RowMajor{}}, TensorTiling{1, 1, {}}, MemoryClass::Zel21Standard}};
  const std::vector<TensorType> shapes{TensorType{graph::TensorShape{m, k}, format},
                                       TensorType{graph::TensorShape{k, n}, format}};
  std::vector<GemmCase> cases;
  for (const auto& candidate : mid::catalogue::operator_candidates_for_tile_count(tile_count)) {
    const auto* concrete = candidate.get_if<mid::catalogue::OperatorCandidate::Concrete>();
    // The null check has to come first, because the second operand dereferences the pointer.
    // Candidates that are not Concrete are skipped along with the other operators.
    if (concrete == nullptr || !concrete->candidate.plan.operator_.is<mid::operator_::MidOperator::Gemm>())
      continue;
    const OperatorPlan& plan = concrete->candidate.plan;
    auto [inputs, output] = plan.tensor_types(shapes, graph::TensorShape{m, n});
    // Support is judged on the types the plan derived, so this has to follow tensor_types. Both
    // values are moved from only once the check has passed.
    if (plan.supports(inputs, output.shape))
      cases.push_back(GemmCase{plan, std::move(inputs), std::move(output)});
  }
  return cases;
}

// An output-stationary GEMM template of the 64-tile catalogue for [256, 768] × [768, 768].
GemmCase gemm_case() {
  std::vector<GemmCase> cases = gemm_cases(64, 256, 768, 768);
  // Calling front() on an empty vector is undefined, so a catalogue without a matching template
  // stops the run here.
  if (cases.empty()) std::abort();
  return std::move(cases.front());
}

// Calls implement directly, with no cache in between, so each iteration pays for a full build. The
// case is prepared before the loop and stays out of the timing.
void BM_ImplementGemm(benchmark::State& state) {
  const GemmCase c = gemm_case();
  for (auto _ : state) benchmark::DoNotOptimize(mid::implementation::implement(c.plan, c.inputs, c.output));
}
BENCHMARK(BM_ImplementGemm);

// The statics are initialised once and shared by the benchmark's threads, so with eight threads
// the lookups meet in a single cache. The first request fills the entry and later ones find it.
void BM_MemoizedImplementationHit(benchmark::State& state) {
  static const GemmCase c = gemm_case();
  static const MemoizedCostModel<Zel21CostModel> model(Zel21CostModel{}, 64);
  for (auto _ : state) benchmark::DoNotOptimize(model.implementation(c.plan, c.inputs, c.output));
}
BENCHMARK(BM_MemoizedImplementationHit)->Threads(1)->Threads(8)->UseRealTime();

// Prices the move from the first operand's layout to the output's layout, for the output's shape
// and precision, computing it anew in each iteration.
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

// Makes the same kind of request as BM_Zel21Rearrangement, but through one shared memoised model,
// so after the first computation the loop measures the lookup.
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

// Dropping a model filled by the pool's threads, as a planning run fills it, with the implementations of
// every GEMM template of several catalogues over several shapes. Only the drop is timed.
void BM_DropMemoizedImplementations(benchmark::State& state) {
  std::vector<GemmCase> cases;
  for (const std::uint16_t tiles : {16, 32, 64, 128, 256, 512, 1024, 1472}) {
    for (const std::uint32_t rows : {729U, 1024U}) {
      for (const std::uint32_t size : {256U, 768U, 1152U, 3072U, 4304U}) {
        // The varying size serves first as the inner dimension and then as the column count. At
        // 1152 both calls ask for the same product, so their cases repeat the same keys and the
        // cache ends up smaller than the list.
        for (GemmCase& c : gemm_cases(tiles, rows, size, 1152)) cases.push_back(std::move(c));
        for (GemmCase& c : gemm_cases(tiles, rows, 1152, size)) cases.push_back(std::move(c));
      }
    }
  }
  std::size_t cached = 0;
  zel_platform::pool::with_thread_limit(static_cast<std::size_t>(state.range(0)), [&] {
    for (auto _ : state) {
      // A fresh model on the heap for each iteration lets reset() below run the destructor at a
      // chosen moment.
      auto model = std::make_unique<MemoizedCostModel<Zel21CostModel>>(Zel21CostModel{}, 1472);
      (void)zel_platform::pool::map(cases, [&](const GemmCase& c) {
        // Returning a bool lets go of the program at once. Returning the pointer would keep
        // programs alive past the drop, and freeing them would escape the timing.
        return model->implementation(c.plan, c.inputs, c.output) != nullptr;
      });
      // Read before the reset, which leaves the pointer null.
      cached = model->cached_implementations();
      const auto start = std::chrono::steady_clock::now();
      model.reset();
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  });
  state.counters["cached"] = static_cast<double>(cached);
}
// Manual time counts the drop alone, so the library would pick its iteration count from that short
// time and repeat the slow fill often. Five fixed iterations bound the run.
BENCHMARK(BM_DropMemoizedImplementations)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
