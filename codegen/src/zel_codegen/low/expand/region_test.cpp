// The region walk over hand-built resolved programs: batching, checkpoints, errors and events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/expand/test_support/region.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::low::expand {
namespace {

using namespace zel_codegen::low::test_support;
using namespace zel_codegen::low::expand::test_support;
using graph::BlockOperation;
using graph::BlockRegion;
using graph::WorkProvenance;
using graph::WorkReason;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsOk;

// Looks at the region's own operations and does not descend into the body of a repeat, so a test
// that cares about a loop has to call it again on the body. The copies keep the region's order,
// which lets callers check them by position.
std::vector<BlockOperation::Checkpoint> checkpoints_of(const BlockRegion& region) {
  std::vector<BlockOperation::Checkpoint> found;
  for (const auto& operation : region.operations)
    if (const auto* checkpoint = operation.get_if<BlockOperation::Checkpoint>()) found.push_back(*checkpoint);
  return found;
}

// Counts top-level computes; a compute inside a repeat body is not included, because the walk sees
// the repeat as one operation.
std::size_t count_computes(const BlockRegion& region) {
  return static_cast<std::size_t>(std::ranges::count_if(
      region.operations,
      [](const BlockOperation& operation) { return operation.is<BlockOperation::Compute>(); }));
}

TEST(BuildRegion, IndependentSumsExpandAsOneBatchWithoutAValue) {
  // Three sums of partials stacked over two tiles; each result lies on tile 0.
  for (const std::size_t count : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(count);
    const MidProgram program = sums_program(count);
    // A fresh builder for each count matters: phases and shards collect in the builder rather than
    // in the returned region, so a shared one would still hold the phase of the previous count.
    auto builder = *TileGraphBuilder::create(program);
    const auto region = builder.build_region(program.operations, false);
    ASSERT_THAT(region, IsOk());
    // The phase count stays at one while the transfers grow with the sums: three sums give one
    // phase with three transfers, one for each partial that has to reach tile 0. The assertion
    // also guards the indexing below.
    ASSERT_EQ(builder.exchange_phases.size(), 1u);
    const WorkProvenance& provenance = builder.exchange_phases[0].provenance;
    EXPECT_EQ(builder.exchange_phases[0].transfers.size(), count);
    if (count == 1) {
      // A lone sum keeps the single-operation provenance: its source and result.
      EXPECT_EQ(provenance.operation, program.operations[0].source);
      EXPECT_EQ(provenance.value, program.operations[0].results[0]);
    } else {
      // A phase that serves several sums belongs to no single one of them, so naming the first
      // sum's source or result would credit it with the work of the others.
      EXPECT_EQ(provenance.operation, std::nullopt);
      EXPECT_EQ(provenance.value, std::nullopt);
    }
    // One reduction kernel per sum, all after the one exchange.
    EXPECT_EQ(count_computes(*region), count);
  }
}

TEST(BuildRegion, CheckpointsFollowEachSourceRunWithAlternatingParity) {
  // Sources 1, 1, 2, none, 3: checkpoints after the second, third and fifth operations.
  MidProgram program = program_of(
      2, {value(0, typed({4}, grid(1))), value(1, typed({4}, grid(1))), value(2, typed({4}, grid(1))),
          value(3, typed({4}, grid(1))), value(4, typed({4}, grid(1))), value(5, typed({4}, grid(1)))});
  // Equal neighbours form one run. The unset fourth entry closes the run of source 2 but earns no
  // checkpoint of its own, so five operations give three checkpoints.
  const std::optional<std::uint32_t> sources[] = {1, 1, 2, std::nullopt, 3};
  // Operation i reads value i and writes value i + 1, so the five computes form a chain that has
  // to stay in order. That is why six values are declared above.
  for (std::uint32_t i = 0; i < 5; ++i)
    program.operations.push_back(compute_operation({i}, i + 1, gelu(), sources[i]));

  auto builder = *TileGraphBuilder::create(program);
  const auto region = builder.build_region(program.operations, true);
  ASSERT_THAT(region, IsOk());
  const auto found = checkpoints_of(*region);
  ASSERT_EQ(found.size(), 3u);
  // The first field alternates with each checkpoint emitted, not with each operation: sources 1, 2
  // and 3 get 0, 1, 0. If the operation without a source also flipped it, the last one would be 1.
  EXPECT_EQ(found[0], (BlockOperation::Checkpoint{0, zel_codegen::graph::OperationId{1}}));
  EXPECT_EQ(found[1], (BlockOperation::Checkpoint{1, zel_codegen::graph::OperationId{2}}));
  EXPECT_EQ(found[2], (BlockOperation::Checkpoint{0, zel_codegen::graph::OperationId{3}}));
  // The checkpoint of source 1 stands after both of its runs.
  EXPECT_TRUE(region->operations[2].is<BlockOperation::Checkpoint>());

  // Expands the same program with checkpoints turned off. The five computes must still be there,
  // so the flag may change the markers but not the work.
  auto quiet = *TileGraphBuilder::create(program);
  const auto without = quiet.build_region(program.operations, false);
  ASSERT_THAT(without, IsOk());
  EXPECT_TRUE(checkpoints_of(*without).empty());
  EXPECT_EQ(count_computes(*without), 5u);
}

// `append_repeat` expands the body with checkpoints off whatever its caller asked for, so passing
// true here affects the outer region alone.
TEST(BuildRegion, RepeatBodiesNeverGetCheckpoints) {
  MidProgram program = repeat_program(RepeatShape{});
  // Gives the body operation a source, since a body without sources would have no checkpoint in
  // any case and the test would prove nothing.
  repeat_of(program).body.operations[0].source = zel_codegen::graph::OperationId{9};
  auto builder = *TileGraphBuilder::create(program);
  const auto region = builder.build_region(program.operations, true);
  ASSERT_THAT(region, IsOk());
  // The repeat comes first and its own checkpoint second; the dereference of the first operation
  // below relies on this order.
  ASSERT_EQ(region->operations.size(), 2u);
  const auto& repeat = *region->operations[0].get_if<BlockOperation::Repeat>();
  EXPECT_TRUE(checkpoints_of(repeat.repeat->body).empty());
  // An empty body would satisfy the previous check trivially, so this makes sure the loop was
  // really expanded.
  EXPECT_FALSE(repeat.repeat->body.operations.empty());
  EXPECT_EQ(checkpoints_of(*region).size(), 1u);
}

TEST(BuildRegion, LocalCastsReadTheSameBoxWhenATileHoldsSeveral) {
  using mid::operator_::ConversionPlan;
  using mid::operator_::ConversionStrategy;
  // [3, 8] cut linearly in two: tile 0 holds row 0 and half of row 1, tile 1 the other half and row 2.
  const Layout linear{
      row_major(),
      TensorTiling{
          2,
          1,
          {AxisTiling::simple({.axis = TensorAxis{TensorAxis::Linear{}}, .partitions = 2, .block_size = 4})}},
      MemoryClass::Zel21Standard};
  // Both values use the same layout and differ in precision alone, so each output box has an input
  // box of the same shape on its own tile and the cast can stay local.
  MidProgram program =
      program_of(2, {value(0, typed({3, 8}, linear, kF16)), value(1, typed({3, 8}, linear, kF32))});
  const ConversionPlan cast{requirement(kF16), requirement(kF32), ConversionStrategy::LocalKernel};
  program.operations = {operation_of(MidOperationKind{MidOperationKind::Convert{cast}}, {0}, {1})};
  auto builder = *TileGraphBuilder::create(program);
  ASSERT_THAT(builder.build_region(program.operations, false), IsOk());
  // The 24 elements split into 12 per tile, and 12 elements starting or ending in the middle of a
  // row need two boxes, one of 8 and one of 4. Two tiles with two boxes each give four runs.
  ASSERT_EQ(builder.kernel_runs.size(), 4u);
  for (const graph::KernelRunRef run : builder.kernel_runs) {
    ASSERT_EQ(run.inputs.size(), 1u);
    ASSERT_EQ(run.inputs[0].views.size(), 1u);
    // Views and outputs carry shard ids, which index the builder's shard list. The two boxes on a
    // tile differ in extents, so a cast that took the tile's first input box for both outputs
    // would fail the extents check below.
    const graph::BlockValue& input = builder.shards[run.inputs[0].views[0].shard.index()];
    const graph::BlockValue& output = builder.shards[run.output.shard.index()];
    EXPECT_EQ(input.tile, output.tile);
    EXPECT_EQ(input.extents, output.extents);
  }
}

TEST(BuildRegion, ABatchOfCopiesThatMovesOddBytesNamesTheOperationThatDoes) {
  // Two independent copies across tiles, batched: 16-bit data of operation 3 and three 8-bit elements of
  // operation 5, which no copy moves.
  const Precision f8{Precision::F8F143{0}};
  MidProgram program =
      program_of(2, {value(0, typed({4, 8}, grid(1))), value(1, typed({4, 8}, grid(1)), 1),
                     value(2, typed({1, 3}, grid(1), f8)), value(3, typed({1, 3}, grid(1), f8), 1)});
  program.operations = {expand::test_support::copy_operation(0, 1, 3),
                        expand::test_support::copy_operation(2, 3, 5)};
  auto builder = *TileGraphBuilder::create(program);
  // The first copy of the batch, operation 3, is valid. The error must still name operation 5, so
  // a failure inside a batch has to be traced back to the copy that caused it and not to the start
  // of the batch.
  EXPECT_THAT(builder.build_region(program.operations, false),
              IsErr("operation OperationId(5) moves 8-bit data from or to an odd byte, which no copy moves"));
}

// Each case puts a valid compute before one malformed operation, which shows that the error and
// the event belong to the second operation and that the first was lowered normally.
TEST(BuildRegion, MalformedOperationsFailWithTheirErrorAndTheFailureEvent) {
  using mid::operator_::ConversionPlan;
  using mid::operator_::ConversionStrategy;
  const ConversionPlan cast{requirement(kF16), requirement(kF32), ConversionStrategy::LocalKernel};
  struct Case {
    const char* name;
    MidOperation operation;
    const char* error;
  };
  const std::vector<Case> cases{
      {"operator", operation_of(MidOperationKind{MidOperationKind::Operator{gelu_plan(), {}, {}}}, {0}, {1}),
       "operator plan is incompatible with its values or block dimensions"},
      {"convert with two inputs",
       operation_of(MidOperationKind{MidOperationKind::Convert{cast}}, {0, 1}, {1}),
       "conversion plan is incompatible with its input or output"},
      {"convert without a result", operation_of(MidOperationKind{MidOperationKind::Convert{cast}}, {0}, {}),
       "operation must have exactly one result"},
      {"sum of a value without its stacked axis",
       operation_of(MidOperationKind{MidOperationKind::Primitive{Primitive{Primitive::Sum{
                        0, mid::operator_::ReductionStaging{mid::operator_::ReductionStaging::Complete{}}}}}},
                    {0}, {1}),
       "operator plan is incompatible with its values or block dimensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MidProgram program = program_of(2, {value(0, typed({4}, grid(1))), value(1, typed({4}, grid(1)))});
    // A compute before the failing operation: its work stays in the builder but no region is returned.
    program.operations = {compute_operation({0}, 1, gelu(), 3), c.operation};
    auto builder = *TileGraphBuilder::create(program);
    const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(
        zel_platform::log::Level::Debug, "zel_codegen::low::expand");
    // Captures events until the end of the iteration. It has to be in place before `build_region`
    // runs, and a new capture per case keeps the counts below from adding up across cases.
    const zel_platform::log::ScopedSubscriber scoped(capture);
    EXPECT_THAT(builder.build_region(program.operations, true), IsErr(c.error));
    const auto failures = capture->events_with_message("failed to lower mid operation to tile work");
    ASSERT_EQ(failures.size(), 1u);
    // The position is counted from zero, so 1 is the malformed operation after the compute. Source
    // 7 is likewise its own, as the compute was given 3.
    EXPECT_EQ(failures[0].field("operation"), "1");
    EXPECT_EQ(failures[0].field("source"), "Some(OperationId(7))");
    const bool is_operator = c.operation.operator_plan() != nullptr;
    const bool is_convert = c.operation.conversion_plan() != nullptr;
    // Comparing against a bool checks both directions: the field must be filled when the operation
    // has such a plan and must read None when it has not.
    EXPECT_EQ(failures[0].field("plan") != "None", is_operator);
    EXPECT_EQ(failures[0].field("conversion") != "None", is_convert);
    // The one success event comes from the leading compute; the failing operation must not add a
    // second.
    EXPECT_EQ(capture->events_with_message("lowered mid operation to tile work").size(), 1u);
  }
}

// A sum that fails alone logs an event, as the malformed sum in the test above shows. Here two
// sums are prepared together, and the same error is returned without one.
TEST(BuildRegion, BatchPreparationFailuresHaveNoFailureEvent) {
  // Two independent sums, the second of a value whose summed axis is not stacked.
  MidProgram program = sums_program(2);
  // Replaces the input of the second sum and leaves the first valid, so the failure arises within
  // a batch of two.
  program.values[2] = value(2, typed({4, 8}, grid(1)));
  auto builder = *TileGraphBuilder::create(program);
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Debug,
                                                                              "zel_codegen::low::expand");
  const zel_platform::log::ScopedSubscriber scoped(capture);
  EXPECT_THAT(builder.build_region(program.operations, false),
              IsErr("operator plan is incompatible with its values or block dimensions"));
  EXPECT_TRUE(capture->events_with_message("failed to lower mid operation to tile work").empty());
}

TEST(BuildRegion, TheSuccessEventCountsShardsAndPhases) {
  const MidProgram program = sums_program(1);
  auto builder = *TileGraphBuilder::create(program);
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Debug,
                                                                              "zel_codegen::low::expand");
  const zel_platform::log::ScopedSubscriber scoped(capture);
  ASSERT_THAT(builder.build_region(program.operations, false), IsOk());
  const auto events = capture->events_with_message("lowered mid operation to tile work");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("operation"), "0");
  // The expected number is read from the builder after the run, so the event must report the
  // builder's total and the test does not depend on how many shards the program needs.
  EXPECT_EQ(events[0].field("shards"), std::to_string(builder.shards.size()));
  EXPECT_EQ(events[0].field("exchange_phases"), "1");
  // The elapsed time differs between runs, so its presence is checked and not its value.
  EXPECT_TRUE(events[0].field("elapsed_ms").has_value());
}

TEST(BuildRegion, IndependentCopiesShareOnePhaseAndOnlyALoneCopyNamesItsValue) {
  struct Case {
    const char* name;
    std::size_t copies;
    std::vector<std::optional<std::uint32_t>> sources;
    WorkProvenance expected;
  };
  // The operation is kept while the copies agree on it, and the value while there is a single
  // copy. Sources 7 and 7 therefore keep 7 but lose the value, and 7 and 8 lose both.
  const std::vector<Case> cases{
      {"a lone copy",
       1,
       {7},
       {zel_codegen::graph::OperationId{7}, MidValueId{1}, WorkReason::OperatorInputs}},
      {"two copies of one source",
       2,
       {7, 7},
       {zel_codegen::graph::OperationId{7}, std::nullopt, WorkReason::OperatorInputs}},
      {"copies of mixed sources", 2, {7, 8}, {std::nullopt, std::nullopt, WorkReason::OperatorInputs}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MidProgram program = copies_program(c.copies);
    for (std::size_t i = 0; i < c.copies; ++i) {
      program.operations[i].source =
          c.sources[i] ? std::optional(zel_codegen::graph::OperationId{*c.sources[i]}) : std::nullopt;
    }
    // A compute after the copies is its own step.
    program.values.push_back(
        value(static_cast<std::uint32_t>(program.values.size()), typed({4, 8}, grid(1))));
    program.outputs.push_back(program.values.back().id);
    // Reads value 1, the result of the first copy, so it depends on the exchange and cannot be
    // placed before it. Its own result takes the id just added at the end of the value list.
    program.operations.push_back(compute_operation({1}, program.values.back().id.value, gelu()));
    auto builder = *TileGraphBuilder::create(program);
    const auto region = builder.build_region(program.operations, false);
    ASSERT_THAT(region, IsOk());
    ASSERT_EQ(builder.exchange_phases.size(), 1u);
    EXPECT_EQ(builder.exchange_phases[0].transfers.size(), c.copies);
    EXPECT_EQ(builder.exchange_phases[0].provenance, c.expected);
    // Two copies still leave two operations, one exchange and one compute, because the copies
    // share a single step. With checkpoints off, no marker adds to the count.
    ASSERT_EQ(region->operations.size(), 2u);
    EXPECT_TRUE(region->operations[0].is<BlockOperation::Exchange>());
    EXPECT_TRUE(region->operations[1].is<BlockOperation::Compute>());
  }
}

}  // namespace
}  // namespace zel_codegen::low::expand
