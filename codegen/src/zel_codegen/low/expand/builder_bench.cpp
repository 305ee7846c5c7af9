// Timing of the builder's copy and reduction steps at full machine size (1472 tiles), on hand-built
// programs: a retile of a 729 × 1152 F16 value from row-major rows to block-major blocks, and a parallel sum
// of four contributors per block under each staging.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <utility>

#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/expand/test_support.hpp"
#include "zel_platform/fatal.hpp"

namespace {

using namespace zel_codegen::low::expand::test_support;
using zel_codegen::low::expand::TileGraphBuilder;
using zel_codegen::low::expand::conversion::MaterializationBatch;
using zel_codegen::low::graph::BlockOperation;
using zel_codegen::mid::layout::Padding;
using zel_codegen::mid::operator_::ReductionStaging;

// Both benchmarks cut their source over this many tiles, so changing it means changing the
// partition counts too: 46 × 32 and 4 × 23 × 16 both equal 1472.
constexpr std::uint16_t kTiles = 1472;

// `block` serves as both block size and padding multiple, so an axis is padded to whole blocks:
// with block 16, 729 rows become 736, which is 46 blocks. A block of 1 needs no padding.
AxisTiling cut(std::uint16_t axis, std::uint16_t partitions, std::uint32_t block, Padding padding) {
  return AxisTiling{.axis = TensorAxis::from_start(axis),
                    .partitions = partitions,
                    .padding_groups = 1,
                    .block_size = block,
                    .padding_multiple = block,
                    .shard_padding_multiple = 1,
                    .padding = padding,
                    .tile_stride = std::nullopt};
}

// The partition counts in `axes` multiply to `tiles` in each use here; keep that when editing a
// layout.
Layout layout_of(ElementOrder order, std::uint16_t tiles, std::vector<AxisTiling> axes) {
  return Layout{std::move(order), TensorTiling{tiles, 1, std::move(axes)}, MemoryClass::Zel21Standard};
}

// Checks that a setup or builder step succeeded before its value is moved out.
template <class T>
T expect(std::expected<T, zel_codegen::low::expand::ExpansionError> result) {
  ZEL_ENSURE(result.has_value(), "benchmark setup is valid");
  return std::move(*result);
}
// Steps without a value need their own overload, since the template's body dereferences a value
// that isn't there. Overload resolution prefers this non-template for them.
void expect(std::expected<void, zel_codegen::low::expand::ExpansionError> result) {
  ZEL_ENSURE(result.has_value(), "benchmark setup is valid");
}

// Reports the size of the built graph next to the time, which shows whether a change in speed
// comes with a change in the amount of output. Exchanges are summed over the transfers of all
// phases. Each call overwrites the counters, so the last iteration's values remain.
void count(benchmark::State& state, const TileGraphBuilder& builder) {
  std::size_t exchanges = 0;
  for (const auto& phase : builder.exchange_phases) exchanges += phase.transfers.size();
  state.counters["shards"] = static_cast<double>(builder.shards.size());
  state.counters["local_copies"] = static_cast<double>(builder.local_copies.size());
  state.counters["exchange_phases"] = static_cast<double>(builder.exchange_phases.size());
  state.counters["logical_exchanges"] = static_cast<double>(exchanges);
}

void BM_BuilderRetile(benchmark::State& state) {
  // Rows over every tile; then 46 × 32 blocks of 16 × 16 panels (rows padded to 736, columns dealt in 16s).
  const auto source =
      typed({729, 1152}, layout_of(row_major(), kTiles, {cut(0, kTiles, 1, Padding::Reject)}));
  // The 1152 columns make 72 blocks of 16, which 32 partitions cannot share equally, so this
  // layout also exercises uneven shards.
  const auto destination =
      typed({729, 1152}, layout_of(zel_codegen::low::test_support::block_major(16, 16), kTiles,
                                   {cut(0, 46, 16, Padding::Zero), cut(1, 32, 16, Padding::Zero)}));
  const MidProgram program = program_of(kTiles, {value(0, source), value(1, destination, 5)});
  const zel_codegen::mid::primitive::CoordinateMapping mapping;
  // The operation reads value 0 and writes value 1, matching the ids given to the source and
  // destination above.
  const MidOperation copy = operation_of(
      MidOperationKind{MidOperationKind::Primitive{Primitive{Primitive::Copy{mapping, false}}}}, {0}, {1});
  for (auto _ : state) {
    // Each iteration starts from a fresh builder because the steps append to its tables. Creating
    // it is part of the measured time, and so is destroying it, since timing has resumed by the
    // end of the loop body.
    TileGraphBuilder builder = expect(TileGraphBuilder::create(program));
    MaterializationBatch batch;
    std::vector<BlockOperation> operations;
    // Preparation fills `batch`, and the append then consumes it by move, so the two calls must
    // stay in this order and the batch cannot outlive the iteration.
    expect(builder.prepare_copy_tensor(copy, mapping, false, batch, operations));
    expect(builder.append_materialization(std::move(batch),
                                          zel_codegen::low::expand::operation_provenance(copy), operations));
    // Keeps the compiler from discarding the operation list, which nothing else reads.
    benchmark::DoNotOptimize(operations.data());
    // Walking the exchange phases for the counters is kept out of the measured time.
    state.PauseTiming();
    count(state, builder);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuilderRetile)->Unit(benchmark::kMillisecond);

// The same `staging` goes into the operation and into prepare_sum, so the two agree on how the
// four partials are combined.
void BM_BuilderParallelSum(benchmark::State& state, ReductionStaging staging) {
  // Four partials stacked on axis 0, each cut into 23 × 16 blocks; the result in the same blocks on other
  // tiles.
  const auto partials =
      typed({4, 729, 1152}, layout_of(row_major(), kTiles,
                                      {cut(0, 4, 1, Padding::Reject), cut(1, 23, 1, Padding::Reject),
                                       cut(2, 16, 8, Padding::Reject)}));
  // The 23 × 16 blocks need 368 tiles, a quarter of the 1472 that hold partials, so each result
  // block has four contributors.
  const auto result =
      typed({729, 1152},
            layout_of(row_major(), 368, {cut(0, 23, 1, Padding::Reject), cut(1, 16, 8, Padding::Reject)}));
  const MidProgram program = program_of(kTiles, {value(0, partials), value(1, result, 100)});
  // Summing over axis 0 removes the dimension of length 4, turning 4 × 729 × 1152 into the 729 ×
  // 1152 result.
  const MidOperation sum = operation_of(
      MidOperationKind{MidOperationKind::Primitive{Primitive{Primitive::Sum{0, staging}}}}, {0}, {1});
  for (auto _ : state) {
    TileGraphBuilder builder = expect(TileGraphBuilder::create(program));
    zel_codegen::low::expand::SumBatch batch;
    std::vector<BlockOperation> operations;
    // As in the retile, the prepared batch is handed over by move, so it is declared anew in each
    // iteration.
    expect(builder.prepare_sum(sum, 0, staging, batch));
    expect(builder.append_sum_batch(std::move(batch), zel_codegen::low::expand::operation_provenance(sum),
                                    operations));
    benchmark::DoNotOptimize(operations.data());
    state.PauseTiming();
    count(state, builder);
    state.ResumeTiming();
  }
}
// The second argument becomes the suffix of the reported name, as in
// BM_BuilderParallelSum/complete, so a single staging can be selected with a filter.
BENCHMARK_CAPTURE(BM_BuilderParallelSum, complete, ReductionStaging{ReductionStaging::Complete{}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuilderParallelSum, streamed, ReductionStaging{ReductionStaging::Streamed{}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuilderParallelSum, batched_2, ReductionStaging{ReductionStaging::Batched{2}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
