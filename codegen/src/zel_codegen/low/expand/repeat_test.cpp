// Structured repeats: in-place rules, block layouts and the repeat step on hand-built resolved programs.
#include "zel_codegen/low/expand/repeat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/expand/test_support/region.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::low::expand {
namespace {

using namespace zel_codegen::low::test_support;
using namespace zel_codegen::low::expand::test_support;
using graph::BlockOperation;
using graph::BlockRepeat;
using graph::ShardDefinition;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsOk;

// Expands the program's operations as one region and hands back a copy of its only operation,
// which must be a repeat. Errors from creating the builder and from building the region come back
// the same way, so a caller can match either by message.
std::expected<BlockRepeat, ExpansionError> expand_repeat(const MidProgram& program,
                                                         TileGraphBuilder* keep = nullptr) {
  auto builder = TileGraphBuilder::create(program);
  if (!builder) return std::unexpected(builder.error());
  auto region = builder->build_region(program.operations, false);
  // Copied after the build, so the shards named by ids in the returned repeat can be looked up in
  // `keep`. This happens before the region is checked, so a failed build still replaces the
  // caller's builder; a failed create leaves it as it was.
  if (keep != nullptr) *keep = *builder;
  if (!region) return std::unexpected(region.error());
  EXPECT_EQ(region->operations.size(), 1u);
  // The copy outlives the region, which is local to this function. The expectation above does not
  // stop the function, so an empty region throws from `at(0)`.
  return *region->operations.at(0).get_if<BlockOperation::Repeat>()->repeat;
}

// `reuse` is a position in `inputs`, not a value id: `producing({0, 2}, 3, 1)` makes value 3 in
// the storage of value 2. Without it the kernel writes fresh storage.
MidOperation producing(std::vector<std::uint32_t> inputs, std::uint32_t result,
                       std::optional<std::size_t> reuse = std::nullopt) {
  Primitive::Compute compute = gelu();
  compute.reuse_input = reuse;
  return compute_operation(std::move(inputs), result, std::move(compute));
}

// `positions` are also positions in `inputs`, each naming an input whose storage the output may
// take.
MidOperation aliasing_operator(std::vector<std::uint32_t> inputs, std::uint32_t result,
                               std::vector<std::uint16_t> positions) {
  auto plan = gelu_plan();
  plan.requirements.output_aliasing =
      mid::operator_::OutputAliasing{mid::operator_::OutputAliasing::MayAliasInputs{std::move(positions)}};
  return operation_of(MidOperationKind{MidOperationKind::Operator{std::move(plan), {}, {}}},
                      std::move(inputs), {result});
}

TEST(RepeatValueCanAlias, FollowsInPlaceProducersBackToTheArgument) {
  // Each body is asked whether value 4 ends up in the storage of value 1; the ids in the cases
  // below only make sense against these two.
  const MidValueId argument{1}, yielded{4};
  struct Case {
    const char* name;
    std::vector<MidOperation> body;
    bool expected;
  };
  // In the first case the walk goes from 4 to 3 through input 0, from 3 to 2 through input 1 and
  // from 2 to 1 through input 0: three steps for three operations, which is just within the limit.
  // In the operator case with positions {7, 1}, position 7 names no input of a two-input operator
  // and must be passed over, while position 1 is the argument.
  const std::vector<Case> cases{
      {"a reuse chain", {producing({1}, 2, 0), producing({0, 2}, 3, 1), producing({3}, 4, 0)}, true},
      {"a fresh kernel in the chain", {producing({1}, 2, 0), producing({2}, 4)}, false},
      {"no producer", {}, false},
      {"an operator that may alias its second input", {aliasing_operator({0, 1}, 4, {7, 1})}, true},
      {"an operator that may alias another input", {aliasing_operator({0, 1}, 4, {0})}, false},
      // Malformed: 2 and 4 produce each other; the walk stops after one step per body operation.
      {"a producer cycle", {producing({4}, 2, 0), producing({2}, 4, 0)}, false},
      {"a cycle through operators", {aliasing_operator({2}, 4, {0}), aliasing_operator({4}, 2, {0})}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repeat::value_can_alias(yielded, argument, c.body), c.expected);
  }
  // A value aliases itself even with no body operation to walk through, which is what a
  // pass-through yield relies on.
  EXPECT_TRUE(repeat::value_can_alias(argument, argument, {}));
}

TEST(RepeatBodyStorageRequirement, RaisesAlignmentAndTailByEveryReader) {
  using mid::operator_::GemmKernelMode;
  // Value 0 is the one measured below, so the order of `inputs` decides whether it is the left or
  // the right operand. Result 9 is read by nobody.
  const auto gemm = [](Precision multiply, std::vector<std::uint32_t> inputs) {
    return compute_operation(std::move(inputs), 9,
                             Primitive::Compute{TileKernelSpec{TileKernelSpec::Gemm{multiply}}, {}, {}, {}});
  };
  auto convert_plan = mid::operator_::ConversionPlan{requirement(kF16), requirement(kF16),
                                                     mid::operator_::ConversionStrategy::LocalKernel};
  // Differs from the (8, 0) of an unread value in both parts, so the expected (64, 4) can only
  // come from the plan's input requirement.
  convert_plan.input.alignment = 64;
  convert_plan.input.access_tail_bytes = 4;
  auto reading_operator =
      operation_of(MidOperationKind{MidOperationKind::Operator{gelu_plan(), {}, {}}}, {0}, {9});
  // Raises the alignment alone and leaves the tail at its default, so the case expects (128, 0).
  std::get<MidOperationKind::Operator>(reading_operator.kind.value)
      .plan.mutate()
      .requirements.inputs[0]
      .alignment = 128;

  struct Case {
    const char* name;
    std::vector<MidOperation> body;
    std::pair<std::uint32_t, std::uint32_t> expected;
  };
  // The tail of a left GEMM operand grows with the element width, 8, 16 and 32 bytes for F8, F16
  // and F32, while the right operand has the same alignment and no tail. In the last case value 0
  // is the second input, but the plan states a requirement for one input only, so the answer falls
  // back to (8, 0).
  const std::vector<Case> cases{
      {"no reader", {producing({1}, 2)}, {8, 0}},
      {"F16 GEMM left operand", {gemm(kF16, {0, 1})}, {32, 16}},
      {"F8 GEMM left operand", {gemm(kF8, {0, 1})}, {32, 8}},
      {"F32 GEMM left operand", {gemm(kF32, {0, 1})}, {32, 32}},
      {"GEMM right operand", {gemm(kF16, {1, 0})}, {32, 0}},
      {"conversion",
       {operation_of(MidOperationKind{MidOperationKind::Convert{convert_plan}}, {0}, {9})},
       {64, 4}},
      {"operator", {reading_operator}, {128, 0}},
      {"an operator input without a requirement",
       {operation_of(MidOperationKind{MidOperationKind::Operator{gelu_plan(), {}, {}}}, {1, 0}, {9})},
       {8, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repeat::body_storage_requirement(MidValueId{0}, c.body), c.expected);
  }
}

TEST(RepeatStep, BindsCarriedValuesInPlaceOnEveryTile) {
  RepeatShape shape;
  shape.tiles = 4;
  shape.invariant = true;
  shape.sequence = 3;
  // Only a placeholder to assign to: `expand_repeat` overwrites it with the builder that holds the
  // expanded program.
  TileGraphBuilder builder = *TileGraphBuilder::create(program_of(1, {}));
  const MidProgram program = repeat_program(shape);
  const auto repeat = expand_repeat(program, &builder);
  ASSERT_THAT(repeat, IsOk());
  EXPECT_EQ(repeat->count, 3u);
  EXPECT_EQ(repeat->provenance,
            (graph::WorkProvenance{program.operations[0].source, MidValueId{3}, graph::WorkReason::Repeat}));
  ASSERT_EQ(repeat->bindings.size(), 4u);  // also for the tiles that hold nothing
  for (std::uint16_t tile = 0; tile < 4; ++tile) EXPECT_EQ(repeat->bindings[tile].tile, tile);
  for (std::uint16_t tile = 1; tile < 4; ++tile) {
    EXPECT_TRUE(repeat->bindings[tile].carried.empty());
    EXPECT_TRUE(repeat->bindings[tile].invariants.empty());
    EXPECT_TRUE(repeat->bindings[tile].iterated.empty());
  }
  const auto& binding = repeat->bindings[0];
  // Looks up a value's first shard by value number. In this program 0 to 3 are the carried initial
  // value, argument, yield and result, 4 and 5 the invariant input and its argument, 6 the
  // iterated argument and 7 to 9 its inputs.
  const auto first = [&](std::uint32_t value) { return builder.value_shards()[value][0]; };
  ASSERT_EQ(binding.carried.size(), 1u);
  const graph::RepeatCarried& carried = binding.carried[0];
  EXPECT_EQ(carried, (graph::RepeatCarried{first(0), first(1), first(2), first(3)}));
  // Together the three definitions put the whole carried chain into the storage of value 0: the
  // argument and the result alias it directly, and the yield is a writable alias of the argument.
  // That is what lets each iteration update the value in place.
  EXPECT_EQ(builder.shard(first(1)).definition, (ShardDefinition{ShardDefinition::Alias{first(0)}}));
  EXPECT_EQ(builder.shard(first(2)).definition, (ShardDefinition{ShardDefinition::WritableAlias{first(1)}}));
  EXPECT_EQ(builder.shard(first(3)).definition, (ShardDefinition{ShardDefinition::Alias{first(0)}}));
  EXPECT_EQ(binding.invariants, (std::vector{graph::RepeatInvariant{first(4), first(5)}}));
  ASSERT_EQ(binding.iterated.size(), 1u);
  // One input per iteration, in iteration order, which is why their number matches the count of 3.
  EXPECT_EQ(binding.iterated[0].inputs, (std::vector{first(7), first(8), first(9)}));
  EXPECT_EQ(binding.iterated[0].argument, first(6));
  EXPECT_EQ(binding.iterated[0].stride_bytes, 8u);  // four F16 elements, aligned to 8
  EXPECT_EQ(binding.iterated[0].alignment, 8u);
  // The body was expanded once, with its kernel run on tile 0.
  ASSERT_EQ(repeat->body.operations.size(), 1u);
  EXPECT_TRUE(repeat->body.operations[0].is<BlockOperation::Compute>());
}

TEST(RepeatStep, APassThroughYieldIsTheArgumentShardAndWritesNoWritableAlias) {
  RepeatShape shape;
  shape.yield = RepeatYield::PassThrough;
  TileGraphBuilder builder = *TileGraphBuilder::create(program_of(1, {}));
  const auto repeat = expand_repeat(repeat_program(shape), &builder);
  ASSERT_THAT(repeat, IsOk());
  const graph::RepeatCarried& carried = repeat->bindings[0].carried.at(0);
  // With nothing produced in the body, the yield resolves to the argument's own shard instead of a
  // second shard aliasing it.
  EXPECT_EQ(carried.yielded, carried.argument);
  EXPECT_EQ(builder.shard(carried.argument).definition,
            (ShardDefinition{ShardDefinition::Alias{carried.initial}}));
  // The unused yield value keeps its own definition.
  EXPECT_TRUE(builder.shard(builder.value_shards()[2][0]).definition.is<ShardDefinition::Value>());
  // The yield needs no kernel, so the expanded body is empty, and that is accepted.
  EXPECT_TRUE(repeat->body.operations.empty());
}

TEST(RepeatStep, MalformedRepeatsFailWithTheirError) {
  // Each case starts from the default shape, which expands without error, and changes only what
  // the case is about.
  const auto shaped = [](auto edit) {
    RepeatShape shape;
    edit(shape);
    return repeat_program(shape);
  };
  struct Case {
    const char* name;
    MidProgram program;
    const char* error;
  };
  std::vector<Case> cases{
      {"a fresh kernel reads the argument", shaped([](RepeatShape& s) { s.yield = RepeatYield::Fresh; }),
       "repeat carried value 0 cannot alias its body argument"},
      {"a short sequence", shaped([](RepeatShape& s) {
         // Two blocks for three iterations: the last iteration would have no input to read.
         s.sequence = 2;
         s.count = 3;
       }),
       "repeat structure is inconsistent with its inputs, arguments, yields, or results"},
      {"unequal blocks", shaped([](RepeatShape& s) {
         s.sequence = 3;
         s.unequal_blocks = true;
       }),
       "repeat iterated input 0 cannot be represented as equal contiguous blocks"},
      // The initial value lies on tile 1 while the argument lies on tile 0: binding them would make the loop
      // read and write storage that holds none of the data.
      {"an initial value on another tile", shaped([](RepeatShape& s) { s.initial_offset = 1; }),
       "repeat structure is inconsistent with its inputs, arguments, yields, or results"},
      {"a yield on another tile", shaped([](RepeatShape& s) {
         // The yield is computed from the invariant and does not read the argument, so the
         // aliasing rule of the first case is not what rejects it. Only the different tile is left
         // as the cause.
         s.yield = RepeatYield::FreshFromInvariant;
         s.invariant = true;
         s.yield_offset = 1;
       }),
       "repeat structure is inconsistent with its inputs, arguments, yields, or results"},
  };
  {
    // These three edit a finished program directly. `push_back` copies it, so `program` can be
    // rebuilt and broken in another way for the next case.
    MidProgram program = repeat_program(RepeatShape{});
    repeat_of(program).body.yields.clear();
    cases.push_back({"no yield", program,
                     "repeat structure is inconsistent with its inputs, arguments, yields, or results"});
    program = repeat_program(RepeatShape{});
    program.operations[0].results.push_back(MidValueId{4});
    cases.push_back({"two results", program,
                     "repeat structure is inconsistent with its inputs, arguments, yields, or results"});
    program = repeat_program(RepeatShape{});
    // Claims one invariant input although the default shape supplies none, so the declared count
    // no longer fits the inputs.
    repeat_of(program).invariant_inputs = 1;
    cases.push_back({"a missing invariant", program,
                     "repeat structure is inconsistent with its inputs, arguments, yields, or results"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(expand_repeat(c.program), IsErr(c.error));
  }
  // Well-formed with the fresh yield on another tile when nothing ties it to the argument's tile: the same
  // program with both values at offset 0 is accepted.
  RepeatShape fine;
  // The control for the case of a yield on another tile: it differs from that case only in
  // `yield_offset`, which shows that the offset caused the error.
  fine.yield = RepeatYield::FreshFromInvariant;
  fine.invariant = true;
  EXPECT_THAT(expand_repeat(repeat_program(fine)), IsOk());
}

}  // namespace
}  // namespace zel_codegen::low::expand
