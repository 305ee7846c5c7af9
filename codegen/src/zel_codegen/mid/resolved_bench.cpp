// Layout resolution and plan support run for every plan the planner prices; these time the common cases.
#include <vector>

#include <benchmark/benchmark.h>

#include "zel_codegen/mid/operator.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_platform/target.hpp"

namespace {

using namespace zel_codegen;
using mid::layout::Layout;
using mid::layout::MemoryClass;

// Layout and shape are built before the loop, so only `resolve` is timed. `DoNotOptimize` keeps
// the compiler from dropping the otherwise unused result.
void BM_ResolveOutputGrid(benchmark::State& state) {
  const Layout layout = Layout::amp_output_grid(64, zel_platform::ZEL21_TILE_COUNT, 46, 32, false);
  // The last two extents are whole multiples of the layout's arguments: 2944 = 46 × 64 and 2048 =
  // 32 × 64.
  const graph::TensorShape shape{4, 2944, 2048};
  for (auto _ : state) benchmark::DoNotOptimize(layout.resolve(shape));
}
BENCHMARK(BM_ResolveOutputGrid);

void BM_SupportsParallelGemm(benchmark::State& state) {
  using namespace mid::operator_;
  // Gives each operand and the result the same staging, materialization and numeric settings, so
  // the requirements differ only in layout.
  const auto requirement = [](Layout layout, mid::layout::Precision precision) {
    return OperandRequirement{mid::layout::TensorFormat{precision, std::move(layout)}, 32, 16,
                              LocalOperandStaging::Direct, OperandMaterialization::Complete};
  };
  const mid::layout::Precision f16{mid::layout::Precision::F16{}};
  // The grid factors recur across the plan and have to change together: 8 × 16 × 4 = 512 for the
  // left operand's layout, 8 × 16 = 128 for the result's.
  const OperatorPlan plan{
      MidOperator{MidOperator::Gemm{graph::GemmOptions{}, f16, AccumulationPrecision::F32}},
      OperatorDispatch{OperatorDispatch::BlockedGemm{
          64, 64, GemmOrientation::Normal,
          GemmDistribution{GemmDistribution::ParallelReduction{
              8, 16, 4, 1, 1, ReductionStaging{ReductionStaging::Streamed{}}}}}},
      StorageRequirements{
          {requirement(Layout::amp_left_parallel_grid(64, 512, 8, 16, 4), f16),
           requirement(Layout::block_major_matrix_storage(64, 64, 16, 4, 8, MemoryClass::Zel21Standard),
                       f16)},
          requirement(Layout::amp_left_result_grid(64, 128, 8, 16, false), f16),
          OutputAliasing{OutputAliasing::Fresh{}},
          {}},
      std::nullopt};
  // The shapes must fit the product: 512×1024 times 1024×1024 share the inner extent 1024 and give
  // the 512×1024 output below.
  const std::vector<mid::layout::TensorType> inputs{
      mid::layout::TensorType{graph::TensorShape{512, 1024}, {f16, Layout::attention_output(1, 1)}},
      mid::layout::TensorType{graph::TensorShape{1024, 1024}, {f16, Layout::attention_output(1, 1)}}};
  const graph::TensorShape output{512, 1024};
  // A refused plan could return early and report a misleadingly short time. Skipping with an error
  // before the loop keeps its body from running.
  if (!plan.supports(inputs, output)) state.SkipWithError("benchmark plan is not supported");
  for (auto _ : state) benchmark::DoNotOptimize(plan.supports(inputs, output));
}
BENCHMARK(BM_SupportsParallelGemm);

// The `ShardStorage` is constructed inside the loop, so its cost is part of the measured time.
void BM_PhysicalByteSpansAmpOutputColumns(benchmark::State& state) {
  const mid::layout::TensorFormat format{
      mid::layout::Precision{mid::layout::Precision::F16{}},
      Layout{mid::layout::ElementOrder::amp(mid::layout::AmpOrder::Output),
             mid::layout::TensorTiling{1, 1, {}}, MemoryClass::Zel21Interleaved}};
  const std::vector<mid::layout::ShardExtent> shard{{0, 0, 256, 256}, {1, 0, 256, 256}};
  // Covers all 256 rows but only the first 128 of 256 columns, so 32768 of the shard's 65536
  // elements are asked for.
  const std::vector<mid::layout::ShardExtent> view{{0, 0, 256, 256}, {1, 0, 128, 128}};
  for (auto _ : state)
    benchmark::DoNotOptimize(storage::physical_byte_spans(storage::ShardStorage{format, shard}, view));
}
BENCHMARK(BM_PhysicalByteSpansAmpOutputColumns);

}  // namespace
