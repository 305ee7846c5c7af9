/*
 * Checks how a planned operator becomes primitive work by building small programs and comparing
 * exact value ids, types, mappings and tilings. A Builder gives its inputs the first ids and
 * appends operations and results behind them, so an id expected late in a test depends on the
 * calls made before it. The layout functions are tested alone: from an output's grid they derive
 * the grid an operand needs, or report that none exists. implement() returns a whole program, or
 * null for a dispatch that does not suit the operator, while the Builder's operator steps report
 * refusal with an empty optional.
 */
#include "zel_codegen/mid/implementation/mod.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "zel_codegen/mid/implementation/test_support.hpp"

namespace zel_codegen::mid::implementation {

using zel_codegen::mid::layout::TensorTiling;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::OperatorPlan;
namespace {

using namespace test_support;
using operator_::MidOperator;
using operator_::TileKernelSpec;
using primitive::CoordinateMapping;

const OperatorDispatch kGelu{OperatorDispatch::Pointwise{TileKernelSpec{TileKernelSpec::Gelu{}}}};
const OperatorDispatch kAdd{OperatorDispatch::Pointwise{TileKernelSpec{TileKernelSpec::Add{}}}};

// [rows, columns] in half precision, rows split over `tiles` tiles.
TensorType rows_over(std::uint16_t tiles, std::uint32_t rows = 64, std::uint32_t columns = 64) {
  // end(2) counts axes from the back, so on a rank-2 shape it names the rows. With the default 64
  // rows, 4 tiles hold 16 rows each.
  return tensor({rows, columns}, tiles, {cut(end(2), tiles)});
}

TEST(Builder, StartsWithOneUnnamedHostInputPerType) {
  const std::array inputs{rows_over(4), rows_over(1)};
  const Builder builder(inputs);
  const MidProgram& program = builder.program();
  ASSERT_EQ(program.inputs.size(), 2U);
  ASSERT_EQ(program.values.size(), 2U);
  for (std::uint32_t i = 0; i < 2; ++i) {
    // Input i is bound to value i. The tests below rely on this when they write MidValueId{0} or
    // MidValueId{1} for an input without asking the builder for its id.
    EXPECT_EQ(program.inputs[i], (MidInput{"", graph::GraphInputKind::Host, MidValueId{i}}));
    EXPECT_EQ(program.values[i], (MidValue{MidValueId{i}, 0, inputs[i], graph::ValueId{0}, MidValueId{i}}));
  }
  EXPECT_TRUE(program.operations.empty());
  // The tile count stays zero while building, even though an input already spans 4 tiles; the
  // finished program from implement() is where it is set.
  EXPECT_EQ(program.tile_count, 0U);
}

TEST(Builder, MaterializeCopiesOnlyWhatDoesNotFit) {
  // An explicit stride equal to the derived one places the same shards: the value serves as it is.
  const TensorType derived = rows_over(4);
  // The third argument of cut is the stride. A first cut has a derived stride of 1, so writing 1
  // gives a tiling that is spelled differently but places shards identically. Comparing the two
  // types field by field would cause a needless copy here.
  const TensorType explicit_stride = tensor({64, 64}, 4, {cut(end(2), 4, 1)});
  const std::array inputs{derived};
  Builder builder(inputs);
  EXPECT_EQ(builder.materialize(MidValueId{0}, explicit_stride, {0, 0}, true), MidValueId{0});
  EXPECT_TRUE(builder.program().operations.empty());

  // A non-zero offset always copies, even into the same type.
  const MidValueId window = builder.materialize(MidValueId{0}, derived, {0, 16}, false);
  // Value 0 is the input and the call above added nothing, so the first real copy gets id 1. The
  // next two copies get ids 2 and 3 for the same reason; adding a call in between shifts them.
  ASSERT_EQ(window, MidValueId{1});
  const auto* copy = as<primitive::Primitive::Copy>(builder.program().operations.back());
  ASSERT_NE(copy, nullptr);
  // The mapping carries the offset alone; its second member stays empty because no axis view is
  // involved.
  EXPECT_EQ(copy->mapping, (CoordinateMapping{{0, 16}, std::nullopt}));
  EXPECT_FALSE(copy->reuse_local);

  // Another element order or memory class copies.
  EXPECT_EQ(builder.materialize(
                MidValueId{0},
                tensor({64, 64}, 4, {cut(end(2), 4)}, layout::ElementOrder::amp(AmpOrder::Left)), {}, true),
            MidValueId{2});
  // Tiling, element order and precision agree with value 0, so the memory class alone forces this
  // copy. Its new id also shows that a copy is made from the value asked for, not skipped because
  // similar copies exist.
  EXPECT_EQ(
      builder.materialize(
          MidValueId{0},
          tensor({64, 64}, 4, {cut(end(2), 4)}, row_major(), kF16, MemoryClass::Zel21Interleaved), {}, true),
      MidValueId{3});
}

TEST(Builder, CastAppendsOnlyForAnotherPrecision) {
  const std::array inputs{tensor({64, 64}, 1, {}, row_major(), f8(2))};
  Builder builder(inputs);
  EXPECT_EQ(builder.cast(MidValueId{0}, f8(2)), MidValueId{0});
  EXPECT_TRUE(builder.program().operations.empty());
  // The scale is part of an f8 precision: going from f8(2) to f8(3) changes what the stored
  // numbers mean, so it needs a kernel although the element width is the same.
  const MidValueId other_scale = builder.cast(MidValueId{0}, f8(3));
  EXPECT_EQ(builder.type_of(other_scale).format.precision, f8(3));
  const auto* compute = as<primitive::Primitive::Compute>(builder.program().operations.back());
  ASSERT_NE(compute, nullptr);
  // The kernel records both source and target precision, so the source must be read from the
  // value's type before the result is appended.
  EXPECT_EQ(compute->kernel, (TileKernelSpec{TileKernelSpec::Cast{f8(2), f8(3)}}));
  EXPECT_EQ(compute->operands.size(), 1U);
}

TEST(Builder, ComputeAppendsTheReusedInputWithoutWindow) {
  const std::array inputs{rows_over(1), rows_over(1)};
  Builder builder(inputs);
  const MidValueId result =
      builder.compute({MidValueId{0}, MidValueId{1}}, rows_over(1), TileKernelSpec{TileKernelSpec::Add{}},
                      std::nullopt, MidValueId{0});
  const MidOperation& operation = builder.program().operations.back();
  // The reused value is listed a second time, after the two operands, and reuse_input holds its
  // position, 2. It has no entry in operands, which is why operands stays at 2 while inputs has 3.
  // Region resolution depends on that gap: it stages only the first operands.size() inputs onto
  // the result's tiles, so the reused entry is never redirected to a staging copy.
  EXPECT_EQ(operation.inputs, (std::vector{MidValueId{0}, MidValueId{1}, MidValueId{0}}));
  EXPECT_EQ(operation.results, std::vector{result});
  const auto* compute = as<primitive::Primitive::Compute>(operation);
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->operands.size(), 2U);
  EXPECT_EQ(compute->reuse_input, std::optional<std::size_t>{2});
}

TEST(LayoutFunctions, PointwiseInputTilingAlignsAxesFromTheEnd) {
  // Output [2, 8, 64] cut on its rows (axis 1) into 4 and its features into 2.
  const TensorType output = tensor({2, 8, 64}, 8, {cut(start(1), 4), cut(start(2), 2)});
  // The bias axis 0 lines up with output axis 2. Its cut into 2 keeps the stride 4 it had behind
  // the 4 row parts, so each tile finds the features it computes. The row cut has no counterpart
  // and turns into replicas: 8 tiles / 2 parts = 4.
  const auto bias = pointwise_input_tiling(TensorShape{64}, output);
  ASSERT_TRUE(bias.has_value());
  EXPECT_EQ(*bias, (TensorTiling{8, 4, {cut(start(0), 2, 4)}}));

  // Equal rank but broadcast along the first two axes.
  const auto broadcast = pointwise_input_tiling(TensorShape{1, 1, 64}, output);
  ASSERT_TRUE(broadcast.has_value());
  EXPECT_EQ(*broadcast, (TensorTiling{8, 4, {cut(start(2), 2, 4)}}));

  // With equal shapes nothing is broadcast and the output's tiling comes back as it is. One axis
  // more than the output has no partner to align with, so the next case is refused even though the
  // extra axis has length 1.
  EXPECT_EQ(pointwise_input_tiling(TensorShape{2, 8, 64}, output),
            std::optional{output.format.layout.tiling});
  EXPECT_EQ(pointwise_input_tiling(TensorShape{1, 2, 8, 64}, output), std::nullopt);
  // Replicas beyond 16 bits.
  const TensorType wide =
      tensor({2, 8, 64}, 4096, {cut(start(1), 4096)}, row_major(), kF16, MemoryClass::Zel21Standard, 16);
  EXPECT_EQ(pointwise_input_tiling(TensorShape{64}, wide), std::nullopt);
}

TEST(LayoutFunctions, ProjectGridKeepsTheMatchedAndBatchAxes) {
  // Output [B, M, N] = [2, 8, 16] cut 2 × 4 × 2 on 16 tiles (strides 1, 2, 8).
  const TensorType output = tensor({2, 8, 16}, 16, {cut(start(0), 2), cut(start(1), 4), cut(start(2), 2)});
  // The arguments after the output are the operand's rank, the output axis to match and the
  // operand axis it lands on. The cut of N is dropped, which leaves 16 / (2 × 4) = 2 replicas,
  // while the kept cuts hold on to strides 1 and 2.
  EXPECT_EQ(project_grid(output, 3, 1, 1),
            std::optional(TensorTiling{16, 2, {cut(start(0), 2, 1), cut(start(1), 4, 2)}}));
  // Axis 0 is not a matrix axis: no batch axis is kept.
  EXPECT_EQ(project_grid(output, 3, 0, 0), std::optional(TensorTiling{16, 8, {cut(start(0), 2, 1)}}));
  // A rank-2 operand keeps only the matched axis: the batch axis lies beyond its rank and M is not matched.
  EXPECT_EQ(project_grid(output, 2, 2, 1), std::optional(TensorTiling{16, 8, {cut(start(1), 2, 8)}}));
  // Axis 5 does not exist in a rank-3 output, so the cut cannot be projected and the result is
  // empty, not a grid with the cut left out.
  const TensorType unnamed = tensor({2, 8, 16}, 2, {cut(start(5), 2)});
  EXPECT_EQ(project_grid(unnamed, 3, 1, 1), std::nullopt);
}

TEST(Implement, ProgramHasOneOutputOfTheOutputTypeAndTheWidestTileCount) {
  // The input lies on 4 tiles, the output on 1: the program spans 4 tiles.
  const TensorType wide = rows_over(4);
  const TensorType single = rows_over(1);
  // The requirement asks for the input on one tile while the actual input type lies on four, so
  // the implementation has to move the data before the kernel can run.
  const auto program =
      implement(plan(MidOperator{MidOperator::Gelu{}}, kGelu, {requirement(single)}, requirement(single)),
                std::array{wide}, single);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->tile_count, 4U);
  ASSERT_EQ(program->outputs.size(), 1U);
  EXPECT_EQ(program->values[program->outputs[0].index()].tensor_type, single);
  EXPECT_EQ(program->outputs[0].index(), program->values.size() - 1);
  EXPECT_GT(program->estimated_cycles, 0U);
  EXPECT_GT(program->peak_memory.total, 0U);
}

TEST(Implement, PointwiseReusesAnInputOnlyOfExactlyTheOutputType) {
  const TensorType output = tensor({2, 4, 64}, 4, {cut(start(1), 4)});
  const TensorType bias = tensor({1, 1, 64}, 1, {});
  // The plan only permits reuse and names candidates, here input 1 and then input 0. The builder
  // still has to check that a candidate's type equals the output type before the kernel may write
  // over it.
  const auto aliasing = OutputAliasing{OutputAliasing::MayAliasInputs{{1, 0}}};
  const OperatorPlan add = plan(MidOperator{MidOperator::Add{}}, kAdd,
                                {requirement(output), requirement(bias)}, requirement(output), aliasing);
  std::array inputs{output, bias};
  Builder builder(inputs);
  const MidValueId result = *builder.pointwise(add, output);
  const MidOperation& operation = builder.program().operations.back();
  // The bias is copied into the output's grid first; it never qualifies, input 0 does.
  EXPECT_EQ(operation.inputs, (std::vector{MidValueId{0}, MidValueId{2}, MidValueId{0}}));
  EXPECT_EQ(as<primitive::Primitive::Compute>(operation)->reuse_input, std::optional<std::size_t>{2});
  EXPECT_EQ(builder.type_of(result), output);

  // Laid out like the output, an input keeps its own element order: input 0 in another order never qualifies.
  inputs[0] = tensor({2, 4, 64}, 4, {cut(start(1), 4)}, layout::ElementOrder::amp(AmpOrder::Left));
  // A new builder restarts the numbering, so the copied bias is value 2 again. Input 0 is still
  // read directly, without a copy into the output's order; only its reuse is lost, and with it the
  // third input.
  Builder reordered(inputs);
  (void)reordered.pointwise(add, output);
  const MidOperation& last = reordered.program().operations.back();
  EXPECT_EQ(last.inputs, (std::vector{MidValueId{0}, MidValueId{2}}));
  EXPECT_EQ(as<primitive::Primitive::Compute>(last)->reuse_input, std::nullopt);
}

TEST(Implement, FusedAttentionKernelComputesInFullPrecision) {
  const TensorType output = tensor({4, 64, 64}, 4, {cut(start(0), 4)});
  TensorType full = output;
  // The second case differs from the first in precision alone, so the operation counts below
  // isolate the cost of converting the result.
  full.format.precision = kF32;
  const OperatorDispatch flash{
      OperatorDispatch::Pointwise{TileKernelSpec{TileKernelSpec::FlashAttention{graph::AttentionOptions{}}}}};
  const MidOperator attention{MidOperator::FlashAttention{graph::AttentionOptions{}}};
  for (const TensorType& out : {output, full}) {
    SCOPED_TRACE(zel_platform::debug_string(out.format.precision));
    const std::array inputs{out, out, out};
    Builder builder(inputs);
    const auto result = builder.pointwise(
        plan(attention, flash, {requirement(out), requirement(out), requirement(out)}, requirement(out)),
        out);
    ASSERT_TRUE(result.has_value());
    const auto& operations = builder.program().operations;
    // The inputs already meet their requirements, so no staging copies come first and the front
    // operation is the kernel itself.
    const auto* computed = as<primitive::Primitive::Compute>(operations.front());
    ASSERT_NE(computed, nullptr);
    EXPECT_EQ(builder.program().values[operations.front().results[0].index()].tensor_type.format.precision,
              kF32);
    // An f32 output takes the kernel's result directly. For any other precision a second operation
    // brings that result to the requested type, which is why the returned value is compared with
    // out separately.
    EXPECT_EQ(operations.size(), out.format.precision == kF32 ? 1U : 2U);
    EXPECT_EQ(builder.type_of(*result), out);
  }
}

TEST(Implement, ViewsAndSlicesAreOneCopy) {
  const TensorType input = tensor({2, 128, 64}, 1, {});
  const TensorType sliced = tensor({2, 32, 64}, 1, {});
  const OperatorDispatch view_dispatch{OperatorDispatch::View{}};
  struct Case {
    const char* name;
    MidOperator operator_;
    TensorType output;
    CoordinateMapping mapping;
  };
  // Moves a factor of 2 from the last axis to the first: [2, 128, 64] becomes [4, 128, 32], with
  // 16384 elements before and after. The slice case instead starts at 64 on axis 1 and keeps 32
  // entries, so its mapping is the plain offset {0, 64, 0}.
  const graph::view::AxisFactorView heads{2, 0, 2, false};
  const std::array cases{
      Case{"slice", MidOperator{MidOperator::Slice{graph::AxisSlice{1, 64, 32}}}, sliced,
           CoordinateMapping{{0, 64, 0}, std::nullopt}},
      Case{"factor view", MidOperator{MidOperator::View{heads}}, tensor({4, 128, 32}, 1, {}),
           CoordinateMapping{{}, heads}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array inputs{input};
    Builder builder(inputs);
    const auto result =
        builder.view(plan(c.operator_, view_dispatch, {requirement(input)}, requirement(c.output)), c.output);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(builder.program().operations.size(), 1U);
    const auto* copy = as<primitive::Primitive::Copy>(builder.program().operations[0]);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->mapping, c.mapping);
    EXPECT_FALSE(copy->reuse_local);
  }
  // A GEMM paired with a view dispatch has no implementation. The null result matters to region
  // resolution, which gives up on the whole region when it gets one.
  const MidOperator gemm{
      MidOperator::Gemm{graph::GemmOptions{}, kF16, operator_::AccumulationPrecision::F32}};
  EXPECT_EQ(implement(plan(gemm, view_dispatch, {requirement(input)}, requirement(input)), std::array{input},
                      input),
            nullptr);
}

TEST(Implement, SplitLayerNormalisationGathersPartialMoments) {
  // Output [2, 4, 1152] cut on its rows into 4 and its features into 2 parts of whole 16-column blocks.
  const TensorType output = tensor({2, 4, 1152}, 8, {cut(start(1), 4), cut(start(2), 2, std::nullopt, 16)});
  const TensorType x = tensor({2, 4, 1152}, 1, {});
  const TensorType scale = tensor({1152}, 1, {});
  const auto layer_norm = [&](std::uint16_t parts, const TensorType& out) {
    return plan(MidOperator{MidOperator::LayerNorm{}}, OperatorDispatch{OperatorDispatch::LayerNorm{parts}},
                {requirement(x), requirement(scale), requirement(scale)}, requirement(out));
  };
  const std::array inputs{x, scale, scale};
  const auto program = implement(layer_norm(2, output), inputs, output);
  ASSERT_NE(program, nullptr);
  const auto& operations = program->operations;
  ASSERT_EQ(operations.size(), 6U);
  // The operands sit on one tile while the output spans 8, so the three of them are copied into
  // place before any computing.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(as<primitive::Primitive::Copy>(operations[i]), nullptr);
  const auto* moments = as<primitive::Primitive::Compute>(operations[3]);
  ASSERT_NE(moments, nullptr);
  EXPECT_EQ(moments->kernel, (TileKernelSpec{TileKernelSpec::LayerNormMoments{}}));
  const TensorType& partial = program->values[operations[3].results[0].index()].tensor_type;
  // The feature axis is replaced by two axes of length 2: one entry per feature part, then the
  // moment values of that part. The leading [2, 4] still follows the output's batch and rows.
  EXPECT_EQ(partial.shape, (TensorShape{2, 4, 2, 2}));
  EXPECT_EQ(partial.format.precision, kF32);
  // Each partition holds exactly one part's moments (no padding of the parts).
  EXPECT_EQ(partial.format.layout.tiling, (TensorTiling{8, 1, {cut(start(1), 4), cut(start(2), 2)}}));
  const TensorType& gathered = program->values[operations[4].results[0].index()].tensor_type;
  // Dropping the cut over the parts gives both feature halves of a row group the moments of both
  // parts: 8 tiles / 4 row parts = 2 replicas. The apply kernel needs this, since normalising a
  // row takes moments over all its features.
  EXPECT_EQ(gathered.format.layout.tiling, (TensorTiling{8, 2, {cut(start(1), 4)}}));
  const auto* apply = as<primitive::Primitive::Compute>(operations[5]);
  ASSERT_NE(apply, nullptr);
  EXPECT_EQ(apply->kernel, (TileKernelSpec{TileKernelSpec::LayerNormApply{2}}));
  EXPECT_EQ(operations[5].inputs.size(), 4U);

  struct Refused {
    const char* name;
    std::uint16_t parts;
    TensorType output;
  };
  // 1150 / 8 = 143.75, so the features do not divide into whole groups of 8.
  const TensorType narrow = tensor({2, 4, 1150}, 8, {cut(start(1), 4), cut(start(2), 2)});
  // 8193 × 8 replicas do not fit 16 bits.
  const TensorType crowded = tensor({2, 4, 1152}, 16, {cut(start(1), 4), cut(start(2), 2)}, row_major(), kF16,
                                    MemoryClass::Zel21Standard, 8193);
  // The part count comes from the plan and not from the output's cuts. That is how the last case
  // reaches the limit: 8193 × 8 = 65544 exceeds 65535, whereas 8193 × 2 = 16386 would fit.
  for (const Refused& c : {Refused{"one part", 1, output}, Refused{"features not a multiple of 8", 2, narrow},
                           Refused{"gathered replicas overflow", 8, crowded}}) {
    SCOPED_TRACE(c.name);
    Builder builder(inputs);
    EXPECT_EQ(builder.layernorm(layer_norm(c.parts, c.output), c.output), std::nullopt);
  }
}

}  // namespace
}  // namespace zel_codegen::mid::implementation
