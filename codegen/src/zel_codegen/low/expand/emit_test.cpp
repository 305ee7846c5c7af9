// Kernel runs (requirements, metadata sharing, the batch split), the chunked matrix product and
// exchange-phase emission of the tile-graph builder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "zel_codegen/low/expand/gemm.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/expand/test_support.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/overloaded.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::low::expand {
namespace {

using namespace zel_codegen::low::test_support;
using namespace zel_codegen::low::expand::test_support;
using graph::BlockOperation;
using graph::KernelOperand;
using graph::KernelRun;
using graph::LogicalExchange;
using graph::WorkProvenance;
using graph::WorkReason;
using mid::operator_::AccumulationPrecision;
using mid::operator_::GemmKernelMode;
using mid::operator_::GemmWeightLoad;
using mid::primitive::OperandWindow;
using mid::primitive::ProductAxes;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsOk;

// Starts in the Initialize mode. The chunked product replaces the mode and both block sizes per
// chunk, so these are the upper limits of a chunk rather than the values each run ends up with.
TileKernelSpec gemm_kernel(std::uint32_t inner_block, std::uint32_t output_columns) {
  return TileKernelSpec{TileKernelSpec::Gemm{kF16, AccumulationPrecision::F32, GemmKernelMode::Initialize,
                                             GemmWeightLoad::Standard, inner_block, output_columns}};
}

const WorkProvenance kProvenance{zel_codegen::graph::OperationId{3}, MidValueId{1},
                                 WorkReason::OperatorKernel};

TEST(KernelRun, RequirementsFollowTheKernelKind) {
  TileGraphBuilder builder = empty_builder(2);
  const BlockValueId a = *builder.push_shard(shard(0, 0, tensor(kF16, row_major(), {4, 4}), whole({4, 4})));
  const BlockValueId b = *builder.push_shard(shard(0, 0, tensor(kF32, row_major(), {4, 4}), whole({4, 4})));
  // Both operands view the same shard, so any difference between the two input requirements comes
  // from the operand's position and not from its format. The GEMM case relies on this: only input
  // 0 has an access tail.
  const auto operands = std::vector<KernelOperand>{{{builder.full_view(a)}}, {{builder.full_view(a)}}};
  struct Case {
    const char* name;
    TileKernelSpec kernel;
    std::uint32_t alignment;
    std::uint32_t first_tail;
    std::size_t groups;
  };
  // The columns are the alignment expected of the inputs and the output alike, the access tail of
  // input 0 in bytes, and the number of distinct element groups.
  const std::vector<Case> cases{
      {"gemm", gemm_kernel(16, 16), 32, 16, 1},
      {"rearrange", TileKernelSpec{TileKernelSpec::Rearrange{}}, 2, 0, 0},
      {"add", TileKernelSpec{TileKernelSpec::Add{}}, 8, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = builder.kernel_run(kProvenance, c.kernel, operands, builder.full_view(b));
    ASSERT_THAT(run, IsOk());
    const auto& requirements = run->requirements();
    ASSERT_EQ(requirements.inputs.size(), 2u);
    EXPECT_EQ(requirements.inputs[0].alignment, c.alignment);
    EXPECT_EQ(requirements.inputs[0].access_tail_bytes, c.first_tail);
    EXPECT_EQ(requirements.inputs[1].access_tail_bytes, 0u);
    EXPECT_EQ(requirements.output.alignment, c.alignment);
    // The output requirement takes its format from the output shard, which is F32, while both
    // operands are F16.
    EXPECT_EQ(requirements.output.format, tensor(kF32, row_major(), {4, 4}).format);
    EXPECT_EQ(requirements.distinct_elements.size(), c.groups);
    // Building a run leaves the flop counts unset; in the chunked product tests below, runs that
    // go through append_compute carry them.
    EXPECT_EQ(run->product_flops, std::nullopt);
  }
  // The operand has no views. The format of an operand is read from its first view, so an empty
  // one must be refused before that read.
  EXPECT_THAT(builder.kernel_run(kProvenance, TileKernelSpec{TileKernelSpec::Add{}}, {KernelOperand{}},
                                 builder.full_view(b)),
              IsErr("operator plan is incompatible with its values or block dimensions"));
}

// The first two runs are alike and share one metadata record. The third differs only in its
// provenance and gets a record of its own, so provenance counts in the comparison. Sharing never
// drops a run: three runs stay in the table.
TEST(AppendKernel, EqualMetadataIsSharedAndEveryRunGetsAComputeStep) {
  TileGraphBuilder builder = empty_builder(2);
  const BlockValueId a = *builder.push_shard(shard(0, 1, tensor(kF16, row_major(), {4}), whole({4})));
  std::vector<BlockOperation> operations;
  const auto add = [&](WorkProvenance provenance) {
    // The build step only makes the run; ids, metadata sharing and the compute step come from the
    // append that follows. GeLU is not a GEMM, so the append takes the path without a batch split.
    auto run = builder.kernel_run(std::move(provenance), TileKernelSpec{TileKernelSpec::Gelu{}},
                                  {KernelOperand{{builder.full_view(a)}}}, builder.full_view(a));
    ASSERT_THAT(run, IsOk());
    ASSERT_THAT(builder.append_kernel(operations, 1, std::move(*run)), IsOk());
  };
  add(kProvenance);
  add(kProvenance);
  add(WorkProvenance{std::nullopt, std::nullopt, WorkReason::OperatorKernel});
  ASSERT_EQ(builder.kernel_runs.size(), 3u);
  EXPECT_EQ(builder.kernel_metadata.size(), 2u);
  // Pointers are compared here, because equal contents would not show that the record is shared.
  EXPECT_EQ(builder.kernel_runs[0].metadata.get(), builder.kernel_runs[1].metadata.get());
  EXPECT_NE(builder.kernel_runs[0].metadata.get(), builder.kernel_runs[2].metadata.get());
  EXPECT_EQ(operations,
            (std::vector<BlockOperation>{BlockOperation{BlockOperation::Compute{1, graph::KernelRunId{0}}},
                                         BlockOperation{BlockOperation::Compute{1, graph::KernelRunId{1}}},
                                         BlockOperation{BlockOperation::Compute{1, graph::KernelRunId{2}}}}));
}

// Batched products: [batch, 4, 4] operands.
class BatchSplit : public ::testing::Test {
 protected:
  // The shape of the whole tensor and the extents a shard holds are given apart, so a test can
  // make a shard that holds only some batches of its value.
  BlockValueId push(std::vector<std::uint32_t> shape, std::vector<mid::layout::ShardExtent> e,
                    ElementOrder order = row_major()) {
    return *builder.push_shard(shard(0, 0, tensor(kF16, std::move(order), std::move(shape)), std::move(e)));
  }
  // A failure to build the run is reported here, while the result of the append goes back to the
  // caller, since some tests expect the split itself to fail.
  std::expected<void, ExpansionError> append(BlockValueId left, BlockValueId right, BlockValueId output) {
    auto run = builder.kernel_run(
        kProvenance, gemm_kernel(4, 4),
        {KernelOperand{{builder.full_view(left)}}, KernelOperand{{builder.full_view(right)}}},
        builder.full_view(output));
    EXPECT_THAT(run, IsOk());
    return builder.append_kernel(operations, 0, std::move(*run));
  }
  TileGraphBuilder builder = empty_builder(2);
  std::vector<BlockOperation> operations;
};

// With rank 3 there is one batch axis, and the output's three batches give three runs. The right
// operand has a batch extent of 1, so its view stays at batch 0 to 1 while the other two follow
// the index b.
TEST_F(BatchSplit, OneRunPerBatchMatrixWithBroadcastAxesUnnarrowed) {
  const BlockValueId left = push({3, 4, 4}, extents({{0, 3, 3}, {0, 4, 4}, {0, 4, 4}}));
  const BlockValueId right = push({1, 4, 4}, extents({{0, 1, 1}, {0, 4, 4}, {0, 4, 4}}));
  const BlockValueId output = push({3, 4, 4}, extents({{0, 3, 3}, {0, 4, 4}, {0, 4, 4}}));
  ASSERT_THAT(append(left, right, output), IsOk());
  ASSERT_EQ(builder.kernel_runs.size(), 3u);
  for (std::uint32_t b = 0; b < 3; ++b) {
    const graph::KernelRunRef run = builder.kernel_runs[b];
    EXPECT_EQ(run.output.extents[0], (mid::layout::ShardExtent{0, b, b + 1, b + 1}));
    EXPECT_EQ(run.inputs[0].views[0].extents[0], (mid::layout::ShardExtent{0, b, b + 1, b + 1}));
    EXPECT_EQ(run.inputs[1].views[0].extents[0], (mid::layout::ShardExtent{0, 0, 1, 1}));
  }
  // The three pieces differ only in their extents, which belong to the run and not to the
  // metadata, so a single record serves them all.
  EXPECT_EQ(builder.kernel_metadata.size(), 1u);
  EXPECT_EQ(operations.size(), 3u);
}

// The output holds batch 1 only while the left view holds batches 0 and 1: the single split run reads batch
// 1 of the left operand, where the unsplit run would read batch 0.
TEST_F(BatchSplit, ASingleSplitRunIsAppendedNarrowedToTheOutputsBatch) {
  const BlockValueId left = push({2, 4, 4}, extents({{0, 2, 2}, {0, 4, 4}, {0, 4, 4}}));
  const BlockValueId right = push({2, 4, 4}, extents({{0, 2, 2}, {0, 4, 4}, {0, 4, 4}}));
  const BlockValueId output = push({2, 4, 4}, extents({{1, 2, 2}, {0, 4, 4}, {0, 4, 4}}));
  ASSERT_THAT(append(left, right, output), IsOk());
  ASSERT_EQ(builder.kernel_runs.size(), 1u);
  // Both operand shards hold batches 0 to 2, yet the views start at 1 and end at 2, the range of
  // the output. Treating a single piece as no split at all would lose this narrowing.
  EXPECT_EQ(builder.kernel_runs[0].inputs[0].views[0].extents[0], (mid::layout::ShardExtent{0, 1, 2, 2}));
  EXPECT_EQ(builder.kernel_runs[0].inputs[1].views[0].extents[0], (mid::layout::ShardExtent{0, 1, 2, 2}));
}

// An output in the AMP output order is left whole even though it has two batches: one run is
// stored and its output is still the full view.
TEST_F(BatchSplit, AmpOutputsStayUnsplitAndPaddedBatchesFail) {
  const BlockValueId left = push({2, 4, 4}, extents({{0, 2, 2}, {0, 4, 4}, {0, 4, 4}}));
  const BlockValueId amp_output =
      push({2, 4, 4}, extents({{0, 2, 2}, {0, 4, 4}, {0, 4, 4}}), amp(AmpOrder::Output));
  ASSERT_THAT(append(left, left, amp_output), IsOk());
  ASSERT_EQ(builder.kernel_runs.size(), 1u);
  EXPECT_EQ(builder.kernel_runs[0].output, builder.full_view(amp_output));
  // The batch axis ends at 1 by one end and at 2 by the other. Such an axis cannot be cut into
  // whole matrices, so the append must report an error.
  const BlockValueId padded = push({2, 4, 4}, extents({{0, 1, 2}, {0, 4, 4}, {0, 4, 4}}));
  EXPECT_THAT(append(left, left, padded),
              IsErr("operator plan is incompatible with its values or block dimensions"));
  // Output batches 2 and 3 lie outside the operands' batches 0 and 1.
  const BlockValueId late = push({4, 4, 4}, extents({{2, 4, 4}, {0, 4, 4}, {0, 4, 4}}));
  EXPECT_THAT(append(left, left, late),
              IsErr("operator plan is incompatible with its values or block dimensions"));
}

// The chunked product: left [16, 40], right [40, 48], output [16, 48] on one tile.
class ChunkedGemm : public ::testing::Test {
 protected:
  ChunkedGemm() {
    // With an inner block of 16 and 32 output columns, the 48 columns are cut into 32 and 16 and
    // the inner length of 40 into 16, 16 and 8. That makes 2 x 3 = 6 runs.
    program = program_of(1, {value(0, typed({16, 40}, grid(1))), value(1, typed({40, 48}, grid(1))),
                             value(2, typed({16, 48}, grid(1), kF32))});
  }
  std::expected<void, ExpansionError> run(std::optional<std::uint32_t> valid_columns = std::nullopt,
                                          std::optional<std::size_t> reuse_input = std::nullopt) {
    auto created = TileGraphBuilder::create(program);
    EXPECT_THAT(created, IsOk());
    // A new builder is made on each call, but the list of operations is not cleared, so a test
    // should call this once.
    builder.emplace(std::move(*created));
    // Axes count from the end, starting at 1. The shared length of 40 is the last axis of the left
    // operand and the second to last of the right one, and the 48 columns are a last axis.
    const ProductAxes axes{TensorAxis::from_end(1), TensorAxis::from_end(2), TensorAxis::from_end(1),
                           std::nullopt, valid_columns};
    const Primitive::Compute compute{gemm_kernel(16, 32), {{}, {}}, axes, reuse_input};
    return builder->append_compute(compute_operation({0, 1}, 2, compute), compute, operations);
  }
  MidProgram program;
  std::optional<TileGraphBuilder> builder;
  std::vector<BlockOperation> operations;
};

// The order of the runs is part of the contract. All inner chunks of a column block come before
// the next block, and the first of them must initialize the output that the others add to.
TEST_F(ChunkedGemm, CutsColumnsOutermostAndInnerChunksAccumulate) {
  ASSERT_THAT(run(), IsOk());
  struct Expected {
    std::uint32_t column, width, inner, length;
    GemmKernelMode mode;
  };
  // Each output element is a sum over all 40 inner positions, so within a column block the chunks
  // at 0, 16 and 32 must add up. The mode goes back to Initialize at column 32, where a new part
  // of the output begins.
  const Expected expected[] = {
      {0, 32, 0, 16, GemmKernelMode::Initialize},   {0, 32, 16, 16, GemmKernelMode::Accumulate},
      {0, 32, 32, 8, GemmKernelMode::Accumulate},   {32, 16, 0, 16, GemmKernelMode::Initialize},
      {32, 16, 16, 16, GemmKernelMode::Accumulate}, {32, 16, 32, 8, GemmKernelMode::Accumulate},
  };
  ASSERT_EQ(builder->kernel_runs.size(), 6u);
  EXPECT_EQ(operations.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const graph::KernelRunRef r = builder->kernel_runs[i];
    const Expected& e = expected[i];
    const auto& gemm = *r.kernel().get_if<TileKernelSpec::Gemm>();
    // The kernel carries the real size of its chunk, not the limit: the last inner chunk asks for
    // 8 instead of 16 and the last column block for 16 instead of 32.
    EXPECT_EQ(gemm.inner_block, e.length);
    EXPECT_EQ(gemm.output_columns, e.width);
    EXPECT_EQ(gemm.mode, e.mode);
    EXPECT_EQ(r.inputs[0].views[0].extents[1],
              (mid::layout::ShardExtent{1, e.inner, e.inner + e.length, e.inner + e.length}));
    // The right operand is cut on both axes, by inner chunk and by column block. The left operand
    // is narrowed only on its inner axis and the output only on its columns.
    EXPECT_EQ(r.inputs[1].views[0].extents, extents({{e.inner, e.inner + e.length, e.inner + e.length},
                                                     {e.column, e.column + e.width, e.column + e.width}}));
    EXPECT_EQ(r.output.extents[1],
              (mid::layout::ShardExtent{1, e.column, e.column + e.width, e.column + e.width}));
    // One multiply and one add for each of 16 rows, the width and the length: 2 x 16 x 32 x 16 =
    // 16384 for the first run and 2 x 16 x 16 x 8 = 4096 for the last. Nothing is padded, so both
    // counts are equal.
    const std::uint64_t flops = std::uint64_t{2} * 16 * e.width * e.length;
    EXPECT_EQ(r.product_flops, (std::pair<std::uint64_t, std::uint64_t>{flops, flops}));
    EXPECT_EQ(r.provenance(), (WorkProvenance{zel_codegen::graph::OperationId{7}, MidValueId{2},
                                              WorkReason::OperatorKernel}));
  }
}

// Of the 48 columns 20 are valid, and all of them fall in the first block of 32. Its first run
// counts 2 x 16 x 20 x 16 = 10240 useful flops out of 16384 performed. The limit changes the
// counts only: six runs are still emitted.
TEST_F(ChunkedGemm, ValidColumnsCountOnlyTheValidPartWhilePaddedCountsUseThePhysicalExtents) {
  ASSERT_THAT(run(20), IsOk());
  ASSERT_EQ(builder->kernel_runs.size(), 6u);
  EXPECT_EQ(builder->kernel_runs[0].product_flops,
            (std::pair<std::uint64_t, std::uint64_t>{2 * 16 * 20 * 16, 2 * 16 * 32 * 16}));
  // Run 3 opens the second column block, which starts at column 32, past the 20 valid ones. Its
  // useful count is therefore 0, not a negative or wrapped difference, while the physical count
  // stays at 8192.
  EXPECT_EQ(builder->kernel_runs[3].product_flops,
            (std::pair<std::uint64_t, std::uint64_t>{0, 2 * 16 * 16 * 16}));
}

// Input 0 is [16, 40] and the output [16, 48], so the output cannot take over the storage of the
// input. The request fails instead of falling back to a separate shard.
TEST_F(ChunkedGemm, ReuseOfAShardWithOtherExtentsFails) {
  EXPECT_THAT(run(std::nullopt, 0),
              IsErr("operator plan is incompatible with its values or block dimensions"));
}

TEST(AppendCompute, SkipsEmptyOutputShardsAndReusesEqualInputShardsInPlace) {
  MidProgram program = program_of(2, {value(0, typed({4, 8}, grid(2))), value(1, typed({4, 8}, grid(2)))});
  auto created = TileGraphBuilder::create(program);
  ASSERT_THAT(created, IsOk());
  TileGraphBuilder& builder = *created;
  const BlockValueId first_output = builder.value_shards()[1][0];
  const BlockValueId second_output = builder.value_shards()[1][1];
  // The shard is emptied after the builder has laid out the values, and both ends are set so that
  // neither the logical nor the physical extent has any elements left.
  low::test_support::edit_extents(builder.shards[second_output.index()], [](graph::ShardExtents& extents) {
    extents[1].physical_end = 0;  // an empty shard
    extents[1].logical_end = 0;
  });
  std::vector<BlockOperation> operations;
  Primitive::Compute compute = gelu();
  compute.operands = {OperandWindow{}};
  compute.reuse_input = 0;
  const MidOperation operation = compute_operation({0}, 1, compute);
  ASSERT_THAT(builder.append_compute(operation, compute, operations), IsOk());
  ASSERT_EQ(builder.kernel_runs.size(), 1u);
  // Reuse shows in the definition of the output shard, which becomes a writable alias of the input
  // shard on the same tile. The kernel still reads through the input shard itself.
  EXPECT_EQ(builder.shard(first_output).definition,
            graph::ShardDefinition{graph::ShardDefinition::WritableAlias{builder.value_shards()[0][0]}});
  EXPECT_EQ(builder.kernel_runs[0].inputs[0].views[0].shard, builder.value_shards()[0][0]);
}

// The GeLU kernel works on element pairs: a shard of an odd count runs through a padded pair of buffers, the
// partner element of the last one cleared; an even count runs on the shards themselves.
TEST(AppendCompute, GeluOfAnOddElementCountRunsThroughPaddedBuffers) {
  struct Case {
    std::uint32_t columns;
    // The expected steps in order. A clear gives the shard, the byte offset and the byte count; a
    // copy gives source and destination, each as shard+offset, then the bytes. Shards 0 and 1 are
    // the input and output values, 2 and 3 the added buffers.
    std::vector<std::string> steps;
  };
  // Seven elements take 14 bytes. Bytes 8 to 16 of the buffer are cleared first, then the copy
  // fills 0 to 14 and leaves 14 to 16 zero as the partner element. With the two steps swapped, the
  // clear would wipe elements 4 to 6. Only the 14 real bytes are copied back to the output.
  const Case cases[] = {
      {7, {"clear 2 +8 8", "copy 0+0 -> 2+0 14", "gelu 2 -> 3", "copy 3+0 -> 1+0 14"}},
      {1, {"clear 2 +0 8", "copy 0+0 -> 2+0 2", "gelu 2 -> 3", "copy 3+0 -> 1+0 2"}},
      {8, {"gelu 0 -> 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    const TensorType type = typed({1, c.columns}, layout(row_major()));
    auto builder = TileGraphBuilder::create(program_of(1, {value(0, type), value(1, type)}));
    ASSERT_THAT(builder, IsOk());
    std::vector<BlockOperation> operations;
    Primitive::Compute compute = gelu();
    compute.operands = {OperandWindow{}};
    ASSERT_THAT(builder->append_compute(compute_operation({0}, 1, compute), compute, operations), IsOk());
    std::vector<std::string> steps;
    for (const BlockOperation& operation : operations) {
      // The ids are looked up with bounds checks, so a step that names a missing run or copy fails
      // the test rather than reading past a table. Any other kind of step is a failure as well.
      std::visit(
          zel_platform::Overloaded{
              [&](const BlockOperation::Compute& compute) {
                const graph::KernelRunRef run = builder->kernel_runs.at(compute.run.index());
                // Clearing is a kernel run of its own and arrives as a compute step like GeLU, so
                // the two are told apart by the kernel.
                if (const auto* fill = run.kernel().get_if<TileKernelSpec::FillZero>()) {
                  steps.push_back(
                      fmt::format("clear {} +{} {}", run.output.shard.value, fill->offset, fill->bytes));
                } else {
                  EXPECT_TRUE(run.kernel().is<TileKernelSpec::Gelu>());
                  steps.push_back(fmt::format("gelu {} -> {}", run.inputs.at(0).views.at(0).shard.value,
                                              run.output.shard.value));
                }
              },
              [&](const BlockOperation::Copy& copy) {
                const graph::LocalCopy& made = builder->local_copies.at(copy.copy.index());
                steps.push_back(fmt::format("copy {}+{} -> {}+{} {}", made.source.value, made.source_offset,
                                            made.destination.value, made.destination_offset, made.bytes));
              },
              [&](const auto&) { ADD_FAILURE() << "unexpected step"; },
          },
          operation.value);
    }
    EXPECT_EQ(steps, c.steps);
  }
}

// Exchange phases: values 0..3, each one shard per tile on two tiles.
struct Phases {
  Phases()
      : builder(*TileGraphBuilder::create(
            program_of(2, {value(0, typed({4}, grid(2))), value(1, typed({4}, grid(2))),
                           value(2, typed({4}, grid(2))), value(3, typed({4}, grid(2)))}))) {}
  BlockValueId on(std::uint32_t value_id, std::uint16_t tile) {
    return builder.value_shards()[value_id][tile];
  }
  // A batch touches only the source value on tile 0 and the destination value on tile 1. The other
  // shard of each value stays free, which is what lets a case below place an independent local
  // copy.
  std::vector<LogicalExchange> send(std::uint32_t from, std::uint32_t to) {
    return {LogicalExchange{
        builder.full_view(on(from, 0)), {builder.full_view(on(to, 1))}, copy::CopyOrder::Semantic}};
  }
  // The reason is always OperatorInputs, the one a merged phase falls back to, so calling this
  // without a value gives exactly the provenance expected after merging batches of different
  // values.
  WorkProvenance of(std::optional<std::uint32_t> operation,
                    std::optional<std::uint32_t> value = std::nullopt) {
    WorkProvenance provenance{std::nullopt, std::nullopt, WorkReason::OperatorInputs};
    if (operation) provenance.operation = zel_codegen::graph::OperationId{*operation};
    if (value) provenance.value = MidValueId{*value};
    return provenance;
  }
  // The copy is put into the table and the step list directly. The entry must be pushed first,
  // because the id is the index of the last entry and the merge check looks the copy up by it.
  void local_copy(BlockValueId source, BlockValueId destination) {
    builder.local_copies.push_back(
        graph::LocalCopy{source, 0, destination, 0, 8, copy::CopyPattern{copy::CopyPattern::Contiguous{}}});
    operations.push_back(BlockOperation{BlockOperation::Copy{
        0, graph::LocalCopyId{static_cast<std::uint32_t>(builder.local_copies.size() - 1)}}});
  }
  TileGraphBuilder builder;
  std::vector<BlockOperation> operations;
};

TEST(ExchangePhases, MergeDecisions) {
  struct Case {
    const char* name;
    std::function<void(Phases&)> between;  // after the first batch (operation 1, value 0)
    // A plain function pointer is enough here, as the lambdas passed for it capture nothing.
    std::vector<LogicalExchange> (*second)(Phases&);
    std::optional<std::uint32_t> operation;
    std::optional<std::uint32_t> value;
    bool merges;
  };
  // The first batch touches value 0 on tile 0 and value 1 on tile 1. The disjoint batch touches
  // value 2 on tile 0 and value 3 on tile 1; the overlapping one writes value 1 on tile 1 again.
  const auto disjoint = [](Phases& t) { return t.send(2, 3); };
  const auto overlapping = [](Phases& t) { return t.send(2, 1); };
  const auto nothing = [](Phases&) {};
  // A merge moves the second batch up to the first exchange step. It is allowed only if both name
  // the same operation, nothing but local copies came in between, those copies touch no storage of
  // the second batch, and the batches share no storage. The rows break these conditions one at a
  // time.
  const std::vector<Case> cases{
      {"same operation", nothing, disjoint, 1, 0, true},
      {"another value of the same operation", nothing, disjoint, 1, 5, true},
      {"another operation", nothing, disjoint, 2, 0, false},
      {"no operation", nothing, disjoint, std::nullopt, 0, false},
      {"independent local copy", [](Phases& t) { t.local_copy(t.on(0, 1), t.on(1, 0)); }, disjoint, 1, 0,
       true},
      {"local copy into an alias of a batch root",
       [](Phases& t) {
         // The alias has an id that the second batch never names, but its storage root is value 2
         // on tile 0, the source of that batch. Comparing shard ids alone would miss this, and the
         // exchange would then be moved ahead of the copy that writes its data.
         const BlockValueId alias =
             *t.builder.push_shard(shard(0, 0, typed({4}, grid(1)), whole({2}),
                                         graph::ShardDefinition{graph::ShardDefinition::Alias{t.on(2, 0)}}));
         t.local_copy(t.on(0, 1), alias);
       },
       disjoint, 1, 0, false},
      {"kernel run",
       [](Phases& t) {
         // Run 0 is not in the builder's table. That does no harm, since the backward scan stops
         // at the first step that is neither a copy nor an exchange and never looks the run up.
         t.operations.push_back(BlockOperation{BlockOperation::Compute{0, graph::KernelRunId{0}}});
       },
       disjoint, 1, 0, false},
      {"checkpoint",
       [](Phases& t) {
         t.operations.push_back(
             BlockOperation{BlockOperation::Checkpoint{0, zel_codegen::graph::OperationId{1}}});
       },
       disjoint, 1, 0, false},
      {"overlapping roots", nothing, overlapping, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new builder and step list, so phase ids start at 0 every time.
    Phases t;
    const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(
        zel_platform::log::Level::Debug, "zel_codegen::low::expand");
    // The subscriber has to be in place before the first append, because the log messages counted
    // below come from both calls.
    const zel_platform::log::ScopedSubscriber scoped(capture);
    ASSERT_THAT(t.builder.append_exchange_phase(t.send(0, 1), t.of(1, 0), t.operations), IsOk());
    c.between(t);
    ASSERT_THAT(t.builder.append_exchange_phase(c.second(t), t.of(c.operation, c.value), t.operations),
                IsOk());
    const std::size_t exchanges = std::ranges::count_if(
        t.operations, [](const BlockOperation& op) { return op.is<BlockOperation::Exchange>(); });
    if (c.merges) {
      ASSERT_EQ(t.builder.exchange_phases.size(), 1u);
      EXPECT_EQ(t.builder.exchange_phases[0].transfers.size(), 2u);
      // Merged transfers go behind those already in the phase, so index 1 is the second batch.
      EXPECT_EQ(t.builder.exchange_phases[0].transfers[1].source.shard, t.on(2, 0));
      EXPECT_EQ(exchanges, 1u);
      // Batches of the same value keep the provenance as it was. When the values differ, here 0
      // and 5, the phase can no longer name one value and keeps only the operation.
      EXPECT_EQ(t.builder.exchange_phases[0].provenance, c.value == 0u ? t.of(1, 0) : t.of(1));
      const auto events = capture->events_with_message("consolidated independent exchange transfers");
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].field("phase"), "0");
    } else {
      ASSERT_EQ(t.builder.exchange_phases.size(), 2u);
      EXPECT_EQ(t.builder.exchange_phases[1].id, graph::ExchangePhaseId{1});
      // An unmerged batch keeps its own provenance as given, even when it has no operation.
      EXPECT_EQ(t.builder.exchange_phases[1].provenance, t.of(c.operation, c.value));
      EXPECT_EQ(exchanges, 2u);
      EXPECT_TRUE(t.operations.back().is<BlockOperation::Exchange>());
      EXPECT_EQ(capture->events_with_message("scheduled exchange phase").size(), 2u);
    }
  }
}

// Roots are ordered by sorting when a batch names few of the shards and by a mark per shard when it names
// many: both ways, on a small table and on one with many other shards.
TEST(ExchangePhases, EmptyBatchesDoNothingAndMergedRootsBlockLaterOverlaps) {
  // The four values on two tiles make 8 shards, and sorting is chosen when the roots number less
  // than an eighth of the table. Two roots are not below 8 / 8 = 1, so the first pass marks; with
  // 64 more shards the limit is 72 / 8 = 9 and the second pass sorts.
  for (const std::size_t other_shards : {0, 64}) {
    SCOPED_TRACE(other_shards);
    Phases t;
    auto& builder = t.builder;
    auto& operations = t.operations;
    for (std::size_t index = 0; index < other_shards; ++index) {
      // No transfer names these shards; they only enlarge the table that the limit is worked out
      // from.
      ASSERT_TRUE(builder
                      .push_shard(shard(0, 0, typed({4}, grid(1)), whole({2}),
                                        graph::ShardDefinition{graph::ShardDefinition::Staging{}}))
                      .has_value());
    }
    const auto of = [&](std::uint32_t operation) { return t.of(operation); };
    const auto send = [&](std::uint32_t from, std::uint32_t to) { return t.send(from, to); };
    const auto on = [&](std::uint32_t value_id, std::uint16_t tile) { return t.on(value_id, tile); };
    // An empty batch must leave neither a phase nor a step behind, so callers need not check for
    // one.
    ASSERT_THAT(builder.append_exchange_phase({}, of(1), operations), IsOk());
    EXPECT_TRUE(builder.exchange_phases.empty());
    EXPECT_TRUE(operations.empty());
    ASSERT_THAT(builder.append_exchange_phase(send(0, 1), of(1), operations), IsOk());
    // The first batch opened its phase without collecting any roots, so this call gathers them
    // from the stored transfers before it compares. After the merge the kept set also covers
    // values 2 and 3.
    ASSERT_THAT(builder.append_exchange_phase(send(2, 3), of(1), operations), IsOk());
    EXPECT_EQ(builder.exchange_phases.size(), 1u);
    // Value 3 was touched by the merged batch: a batch reading it opens a new phase.
    const std::vector<LogicalExchange> reads_three{LogicalExchange{
        builder.full_view(on(3, 1)), {builder.full_view(on(3, 0))}, copy::CopyOrder::Semantic}};
    // Value 3 on tile 1 is written by the merged batch and read by this one, so the two may not
    // share a phase. If the merge had not added its roots to the kept set, only values 0 and 1
    // would be compared and this batch would join by mistake.
    ASSERT_THAT(builder.append_exchange_phase(reads_three, of(1), operations), IsOk());
    EXPECT_EQ(builder.exchange_phases.size(), 2u);
  }
}

}  // namespace
}  // namespace zel_codegen::low::expand
