/*
 * Checks which operator plans are accepted for given operand shapes, and what tensor types,
 * hashes, ordering and debug text plans yield. Small builders assemble a consistent plan for one
 * operator, and fixtures keep such a plan together with input and output shapes that fit it. A
 * typical case builds a new fixture, changes one or two fields and calls `supported`, which passes
 * the fixture's current members to `OperatorPlan::supports`. The change therefore has to come
 * before the call. Since the unchanged plan is accepted, a refusal can be traced to the field that
 * was changed.
 */
#include "zel_codegen/mid/operator.hpp"

#include <gtest/gtest.h>

#include "zel_codegen/mid/resolved.hpp"
#include "zel_codegen/mid/test_support.hpp"
#include "zel_platform/hash.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::mid::operator_ {

using zel_codegen::graph::AttentionOptions;
using zel_codegen::graph::AxisSlice;
using zel_codegen::graph::GemmOptions;
using zel_codegen::graph::TensorShape;
using zel_codegen::graph::view::AxisFactorView;
using zel_codegen::mid::layout::AmpOrder;
using zel_codegen::mid::layout::ElementOrder;
using zel_codegen::mid::layout::Layout;
using zel_codegen::mid::layout::MemoryClass;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorFormat;
using zel_codegen::mid::layout::TensorType;
namespace {

using graph::AttentionScale;
using layout::AxisTiling;
using layout::Padding;
using layout::TensorAxis;
using layout::TensorTiling;
using zel_codegen::mid::test_support::block_major;
using zel_codegen::mid::test_support::from_end;
using zel_platform::testing::HasDebug;

const Precision kF16{Precision::F16{}};
const Precision kF32{Precision::F32{}};
const ElementOrder kRowMajor{ElementOrder::RowMajor{}};

// With no axis tilings given, the layout leaves the tensor unsplit on its one tile, so it does not
// depend on the rank of the shape and serves tensors of different ranks.
Layout single_tile(ElementOrder order, std::vector<AxisTiling> axes = {}) {
  return Layout{order, TensorTiling{1, 1, std::move(axes)}, MemoryClass::Zel21Standard};
}

// The defaults, F16 data aligned to 8 bytes with no access tail, are shared by inputs and output.
// Operand precisions therefore agree unless a test passes or assigns another one.
OperandRequirement requirement(Layout layout, Precision precision = kF16, std::uint32_t alignment = 8) {
  return OperandRequirement{TensorFormat{precision, std::move(layout)}, alignment, 0,
                            LocalOperandStaging::Direct, OperandMaterialization::Complete};
}

// The unrelated format also serves the `tensor_types` test: if a given format leaked into the
// result, it would differ from the requirement's format and be noticed.
TensorType type_of(TensorShape shape) {
  // Only the shape of an input type is used by `supports`; the format is deliberately unrelated.
  return TensorType{std::move(shape), TensorFormat{kF32, single_tile(ElementOrder::amp(AmpOrder::Output))}};
}

// Starts from the least demanding storage rules: a fresh output, no distinct-element groups and no
// deferred output. Tests of those rules overwrite the field afterwards.
OperatorPlan plan(MidOperator op, OperatorDispatch dispatch, std::vector<OperandRequirement> inputs,
                  OperandRequirement output) {
  return OperatorPlan{
      std::move(op), std::move(dispatch),
      StorageRequirements{std::move(inputs), std::move(output), OutputAliasing{OutputAliasing::Fresh{}}, {}},
      std::nullopt};
}

OperatorDispatch pointwise(TileKernelSpec kernel) {
  return OperatorDispatch{OperatorDispatch::Pointwise{std::move(kernel)}};
}

// An element-wise addition of two [4, 64] tensors on one tile.
struct AddFixture {
  // Operator, kernel and all three formats agree, so this plan is accepted as it stands.
  OperatorPlan add = plan(MidOperator{MidOperator::Add{}}, pointwise(TileKernelSpec{TileKernelSpec::Add{}}),
                          {requirement(single_tile(kRowMajor)), requirement(single_tile(kRowMajor))},
                          requirement(single_tile(kRowMajor)));
  std::vector<TensorType> inputs{type_of(TensorShape{4, 64}), type_of(TensorShape{4, 64})};
  TensorShape output{4, 64};
  bool supported() const { return add.supports(inputs, output); }
};

TEST(OperatorPlanSupport, OperandCountAndAlignment) {
  AddFixture f;
  // The untouched plan has to pass first; otherwise the refusals below would prove nothing.
  EXPECT_TRUE(f.supported());
  AddFixture one_requirement;
  // Leaves one requirement for two input shapes. `supports` refuses the mismatch, whereas
  // `tensor_types` pairs the lists up to the shorter one.
  one_requirement.add.requirements.inputs.pop_back();
  EXPECT_FALSE(one_requirement.supported());
  // Neither value is a power of two. Zero needs its own case because the usual bit test `x & (x -
  // 1)` yields 0 for it, as it does for a real power of two; for 6 it yields 6 & 5 = 4.
  for (const std::uint32_t alignment : {0U, 6U}) {
    AddFixture misaligned;
    misaligned.add.requirements.output.alignment = alignment;
    EXPECT_FALSE(misaligned.supported()) << alignment;
  }
  AddFixture input_misaligned;
  // Input alignments are checked as well as the output's, here on an input other than the first.
  input_misaligned.add.requirements.inputs[1].alignment = 3;
  EXPECT_FALSE(input_misaligned.supported());
  // An operand layout that does not resolve against its shape.
  AddFixture unresolvable;
  // Only the tile count is raised. No axis is partitioned and the other tiling number stays 1, so
  // nothing accounts for the second tile.
  unresolvable.add.requirements.inputs[0].format.layout.tiling.tile_count = 2;
  EXPECT_FALSE(unresolvable.supported());
  // Every input must share the output's tile count.
  AddFixture spread;
  // Unlike the case above, both tiling numbers are 2. The refusal is then about two tiles on the
  // input against one on the output.
  spread.add.requirements.inputs[0].format.layout =
      Layout{kRowMajor, TensorTiling{2, 2, {}}, MemoryClass::Zel21Standard};
  EXPECT_FALSE(spread.supported());
}

TEST(OperatorPlanSupport, OutputAliasing) {
  // Input 0 keeps the output's format in each case; `second_is_f32` makes only input 1 unfit for
  // sharing the F16 output's storage.
  const auto with_aliasing = [](std::vector<std::uint16_t> indices, bool second_is_f32) {
    AddFixture f;
    f.add.requirements.output_aliasing = OutputAliasing{OutputAliasing::MayAliasInputs{std::move(indices)}};
    if (second_is_f32) f.add.requirements.inputs[1].format.precision = kF32;
    return f.supported();
  };
  // An empty candidate list is refused; a plan without aliasing says so with `Fresh`.
  EXPECT_FALSE(with_aliasing({}, false));
  // The plan has two inputs, so index 2 is one past the last valid index.
  EXPECT_FALSE(with_aliasing({2}, false));
  EXPECT_FALSE(with_aliasing({1}, true));
  // Input 1 is still F32, but input 0 matches the output. One usable candidate in the list is
  // enough, and the list need not be sorted.
  EXPECT_TRUE(with_aliasing({1, 0}, true));
  EXPECT_TRUE(with_aliasing({1}, false));
  // An input whose shape differs from the output's cannot be aliased.
  AddFixture broadcast;
  // Both formats are still F16 row-major, so only the shapes [64] and [4, 64] differ. Input 1 is
  // the sole candidate, so input 0 cannot make the list acceptable.
  broadcast.inputs[1] = type_of(TensorShape{64});
  broadcast.add.requirements.output_aliasing = OutputAliasing{OutputAliasing::MayAliasInputs{{1}}};
  EXPECT_FALSE(broadcast.supported());
}

TEST(OperatorPlanSupport, DistinctElementGroups) {
  const MemoryOperand output{MemoryOperand::Output{}};
  const auto input = [](std::uint16_t i) { return MemoryOperand{MemoryOperand::Input{i}}; };
  const auto with_groups = [](std::vector<std::vector<MemoryOperand>> groups) {
    AddFixture f;
    f.add.requirements.distinct_elements = std::move(groups);
    return f.supported();
  };
  // Operands have to differ within a group, not across groups, so `input(1)` may appear in both.
  EXPECT_TRUE(with_groups({{output, input(1)}, {input(0), input(1)}}));
  // A single operand forms no pair, so the group would demand nothing and is refused.
  EXPECT_FALSE(with_groups({{output}}));
  // An operand cannot lie in a memory element distinct from its own.
  EXPECT_FALSE(with_groups({{input(0), input(0)}}));
  // The repeated operand is not next to its twin, so comparing neighbours alone would miss it.
  EXPECT_FALSE(with_groups({{output, input(1), output}}));
  // Group members are range-checked against the two inputs, as the aliasing indices are.
  EXPECT_FALSE(with_groups({{output, input(2)}}));
}

TEST(OperatorPlanSupport, EmptyShardsOnlyMatterOutsidePointwise) {
  // 40 columns in four 16-wide shards: the fourth lies wholly in padding.
  const Layout sparse{kRowMajor,
                      TensorTiling{4,
                                   1,
                                   {AxisTiling{.axis = from_end(1),
                                               .partitions = 4,
                                               .block_size = 8,
                                               .padding_multiple = 16,
                                               .padding = Padding::Zero}}},
                      MemoryClass::Zel21Standard};
  // The refusal below depends on this property. The shards start at columns 0, 16, 32 and 48 while
  // the data ends at 40, so the third holds 8 columns and the fourth none.
  ASSERT_TRUE(sparse.resolve(TensorShape{2, 40}).value().has_empty_shards());
  // The partitioned axis is counted from the end, so the same layout fits the [2, 40] input and
  // the two [40] operands.
  const std::vector<TensorType> inputs{type_of(TensorShape{2, 40}), type_of(TensorShape{40}),
                                       type_of(TensorShape{40})};
  const std::vector<OperandRequirement> operands(3, requirement(sparse));
  const auto layer_norm = [&](OperatorDispatch dispatch) {
    return plan(MidOperator{MidOperator::LayerNorm{}}, std::move(dispatch), operands, requirement(sparse))
        .supports(inputs, TensorShape{2, 40});
  };
  // Same operands, two dispatches: the pointwise kernel accepts an empty shard, while the dispatch
  // that combines partial moments refuses it even with a single part.
  EXPECT_TRUE(layer_norm(pointwise(TileKernelSpec{TileKernelSpec::LayerNorm{}})));
  EXPECT_FALSE(layer_norm(OperatorDispatch{OperatorDispatch::LayerNorm{1}}));
  // Dense shards, rank-1 scale and bias: both dispatches are fine.
  const Layout dense = single_tile(kRowMajor);
  const std::vector<OperandRequirement> dense_operands(3, requirement(dense));
  EXPECT_TRUE(plan(MidOperator{MidOperator::LayerNorm{}}, OperatorDispatch{OperatorDispatch::LayerNorm{1}},
                   dense_operands, requirement(dense))
                  .supports(inputs, TensorShape{2, 40}));
  // Shapes and layouts are those accepted just above; only the kernel is wrong for the operator.
  EXPECT_FALSE(plan(MidOperator{MidOperator::LayerNorm{}}, pointwise(TileKernelSpec{TileKernelSpec::Gelu{}}),
                    dense_operands, requirement(dense))
                   .supports(inputs, TensorShape{2, 40}));
  // Pointwise tolerance of empty shards is not special to layer normalisation.
  EXPECT_TRUE(plan(MidOperator{MidOperator::Gelu{}}, pointwise(TileKernelSpec{TileKernelSpec::Gelu{}}),
                   {requirement(sparse)}, requirement(sparse))
                  .supports(std::vector{type_of(TensorShape{2, 40})}, TensorShape{2, 40}));
}

TEST(OperatorPlanSupport, ViewsAndSlices) {
  const Layout layout = single_tile(kRowMajor);
  const auto view_plan = [&](MidOperator op, Precision output_precision) {
    return plan(std::move(op), OperatorDispatch{OperatorDispatch::View{}}, {requirement(layout)},
                requirement(layout, output_precision));
  };
  const std::vector<TensorType> input{type_of(TensorShape{2, 4, 12})};
  // Axis 2 gives up a factor of 3 and axis 0 takes it: 12 / 3 = 4 and 2 × 3 = 6, so [2, 4, 12]
  // becomes [6, 4, 4].
  const MidOperator heads{MidOperator::View{AxisFactorView(2, 0, 3)}};
  EXPECT_TRUE(view_plan(heads, kF16).supports(input, TensorShape{6, 4, 4}));
  EXPECT_FALSE(view_plan(heads, kF16).supports(input, TensorShape{6, 4, 5}));
  // A view only reinterprets data, so it cannot also turn the F16 input into an F32 output.
  EXPECT_FALSE(view_plan(heads, kF32).supports(input, TensorShape{6, 4, 4}));
  // Shape and precision are right here; a view operator is refused because it comes with a kernel
  // dispatch.
  EXPECT_FALSE(plan(heads, pointwise(TileKernelSpec{TileKernelSpec::Gelu{}}), {requirement(layout)},
                    requirement(layout))
                   .supports(input, TensorShape{6, 4, 4}));
  // Takes 8 elements of axis 2 starting at 4, which reaches exactly the end of the 12-element
  // axis. The last number is a length, as the accepted output shape shows.
  const MidOperator slice{MidOperator::Slice{AxisSlice{2, 4, 8}}};
  EXPECT_TRUE(view_plan(slice, kF16).supports(input, TensorShape{2, 4, 8}));
  EXPECT_FALSE(view_plan(slice, kF16).supports(input, TensorShape{2, 4, 12}));
}

AttentionOptions attention_options(bool causal) {
  return AttentionOptions{causal, AttentionScale{AttentionScale::InverseSqrtQueryWidth{}}};
}

// The operand requirements stay fixed, so the outcomes below depend on causality, the dispatch and
// the shapes alone.
OperatorPlan attention_plan(bool causal, OperatorDispatch dispatch) {
  return plan(MidOperator{MidOperator::FlashAttention{attention_options(causal), AccumulationPrecision::F32}},
              std::move(dispatch),
              {requirement(single_tile(ElementOrder::amp(AmpOrder::Left))),
               requirement(single_tile(ElementOrder::amp(AmpOrder::TransposedRight))),
               requirement(single_tile(block_major(false)))},
              requirement(single_tile(kRowMajor)));
}

// Both products run on a one-tile grid, and the padded dimensions of 64 equal the 64 columns of
// the test tensors, so no padding is added.
OperatorDispatch attention_dispatch(std::uint32_t key_block_rows, bool materialized) {
  return OperatorDispatch{OperatorDispatch::Attention{ProductGrid{1, 1, 1}, ProductGrid{1, 1, 1},
                                                      materialized, key_block_rows, 64, 64}};
}

TEST(OperatorPlanSupport, Attention) {
  const std::vector<TensorType> inputs(3, type_of(TensorShape{64, 64}));
  const TensorShape output{64, 64};
  EXPECT_TRUE(attention_plan(false, attention_dispatch(64, false)).supports(inputs, output));
  // The same dispatch that works without causality is refused with it.
  EXPECT_FALSE(attention_plan(true, attention_dispatch(64, false)).supports(inputs, output));
  // A block of 128 rows exceeds the 64 rows present. That is refused when working in key blocks
  // but accepted in the next check, where the full score matrix is materialised.
  EXPECT_FALSE(attention_plan(false, attention_dispatch(128, false)).supports(inputs, output));
  EXPECT_TRUE(attention_plan(false, attention_dispatch(128, true)).supports(inputs, output));
  // Materialising does not lift the demands on the block size itself: 64 and 128 pass, while 96,
  // which is no multiple of 64, and 0 are refused.
  EXPECT_FALSE(attention_plan(false, attention_dispatch(96, true)).supports(inputs, output));
  EXPECT_FALSE(attention_plan(false, attention_dispatch(0, true)).supports(inputs, output));
  // Causal attention goes through the flash kernel, whose options must match the operator's.
  const auto flash = [](bool causal) {
    return pointwise(TileKernelSpec{
        TileKernelSpec::FlashAttention{attention_options(causal), AccumulationPrecision::F32}});
  };
  EXPECT_TRUE(attention_plan(true, flash(true)).supports(inputs, output));
  EXPECT_FALSE(attention_plan(true, flash(false)).supports(inputs, output));
  EXPECT_FALSE(attention_plan(false, OperatorDispatch{OperatorDispatch::View{}}).supports(inputs, output));
}

// A [64, 128] × [128, 64] product on one tile, output stationary.
struct GemmFixture {
  // The inner dimension of 128 takes two kernel steps of 64, and the 64 output columns fit one
  // column block. The left operand is tiled in the same 64-wide inner blocks.
  OperatorPlan gemm =
      plan(MidOperator{MidOperator::Gemm{GemmOptions{}, kF16, AccumulationPrecision::F32}},
           OperatorDispatch{OperatorDispatch::BlockedGemm{
               64, 64, GemmOrientation::Normal, GemmDistribution{GemmDistribution::OutputStationary{}}}},
           {requirement(single_tile(
                ElementOrder::amp(AmpOrder::Left),
                {AxisTiling::simple({.axis = from_end(1), .block_size = 64, .padding = Padding::Zero})})),
            requirement(Layout::block_major_matrix_storage(64, 64, 1, 1, 1, MemoryClass::Zel21Standard))},
           requirement(single_tile(ElementOrder::amp(AmpOrder::Left))));
  std::vector<TensorType> inputs{type_of(TensorShape{64, 128}), type_of(TensorShape{128, 64})};
  TensorShape output{64, 64};
  bool supported() const { return gemm.supports(inputs, output); }
  // Gives tests a reference into the plan so they can edit the dispatch in place. The dispatch
  // must still hold a `BlockedGemm`, because the `get_if` result is dereferenced directly.
  OperatorDispatch::BlockedGemm& blocked() { return *gemm.dispatch.get_if<OperatorDispatch::BlockedGemm>(); }
};

TEST(OperatorPlanSupport, OutputStationaryGemm) {
  EXPECT_TRUE(GemmFixture{}.supported());
  GemmFixture transposed;
  // Read transposed, the right operand is [64, 128], and its 64 rows no longer match the left
  // operand's 128 columns.
  transposed.gemm.operator_.get_if<MidOperator::Gemm>()->options.transpose_right = true;
  EXPECT_FALSE(transposed.supported());
  GemmFixture wrong_operand_order;
  // This is the order the left role takes in the swapped orientation, while the dispatch still
  // says `Normal`.
  wrong_operand_order.gemm.requirements.inputs[0].format.layout.order =
      ElementOrder::amp(AmpOrder::TransposedLeft);
  EXPECT_FALSE(wrong_operand_order.supported());
  // A block-major output needs an F16 product and a GEMM output group in the transposed order.
  GemmFixture grouped;
  grouped.gemm.requirements.output.format.layout.order = block_major(true, 32);
  EXPECT_TRUE(grouped.supported());
  // Only the group size differs from the accepted order above: 32 is a GEMM output group, 24 is
  // not.
  grouped.gemm.requirements.output.format.layout.order = block_major(true, 24);
  EXPECT_FALSE(grouped.supported());
  GemmFixture wide_block;
  // One kernel run would produce 128 columns where the output has 64.
  wide_block.blocked().output_column_block = 128;
  EXPECT_FALSE(wide_block.supported());
  GemmFixture odd_inner;
  // Steps of 96 neither divide the inner dimension of 128 nor line up with the operands' 64-wide
  // blocks.
  odd_inner.blocked().inner_block = 96;
  EXPECT_FALSE(odd_inner.supported());
  GemmFixture zero_inner;
  // A step of zero would make no progress through the inner dimension.
  zero_inner.blocked().inner_block = 0;
  EXPECT_FALSE(zero_inner.supported());
}

// The AMP `Left` operand folds its batches into its rows; a block-major result keeps one matrix per batch and
// is computed one batch at a time, which such an operand can feed only when it holds one matrix.
TEST(OperatorPlanSupport, BlockMajorGemmResultNeedsASingleLeftMatrix) {
  struct Case {
    const char* name;
    TensorShape left;
    bool block_major_result;
    bool supported;
  };
  // Folding turns the [2, 64, 128] operand into one matrix of 2 × 64 = 128 rows. The first two
  // cases differ only in the result's order, the last two only in the batch count.
  const Case cases[] = {{"folded result of two batches", {2, 64, 128}, false, true},
                        {"block-major result of two batches", {2, 64, 128}, true, false},
                        {"block-major result of one batch", {1, 64, 128}, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GemmFixture fixture;
    // Without this the output keeps the fixture's AMP `Left` order, which is the folded case.
    if (c.block_major_result) fixture.gemm.requirements.output.format.layout.order = block_major(true, 32);
    fixture.inputs[0] = type_of(c.left);
    // The result takes its batch count from the left operand; the right one stays a single [128,
    // 64] matrix shared by the batches.
    fixture.output = TensorShape{c.left[0], 64, 64};
    EXPECT_EQ(fixture.supported(), c.supported);
  }
}

TEST(OperatorPlanSupport, GemmOperandsNeedTwoAxes) {
  // Swapped roles with a one-axis right operand: the plan is refused before any axis arithmetic.
  GemmFixture swapped;
  // Swapping exchanges the operand roles, so input 0 becomes block-major and input 1 and the
  // output take the transposed left order. With the formats adjusted, the missing axis is what
  // remains wrong.
  swapped.blocked().orientation = GemmOrientation::Swapped;
  swapped.gemm.requirements.inputs[0].format.layout = single_tile(block_major(true));
  swapped.gemm.requirements.inputs[1].format.layout =
      single_tile(ElementOrder::amp(AmpOrder::TransposedLeft));
  swapped.gemm.requirements.output.format.layout = single_tile(ElementOrder::amp(AmpOrder::TransposedLeft));
  // A one-axis shape has no second-to-last axis, so the rank has to be checked before such an axis
  // is looked up.
  swapped.inputs = {type_of(TensorShape{64, 128}), type_of(TensorShape{128})};
  EXPECT_FALSE(swapped.supported());
  GemmFixture flat_left;
  // Uses an untiled layout for the one-axis operand. This covers the left role in the normal
  // orientation.
  flat_left.gemm.requirements.inputs[0].format.layout = single_tile(ElementOrder::amp(AmpOrder::Left));
  flat_left.inputs = {type_of(TensorShape{128}), type_of(TensorShape{128, 64})};
  EXPECT_FALSE(flat_left.supported());
}

// A [8, 128] × [128, 256] product split into two inner groups over a 1 × 4 result grid.
struct ParallelGemmFixture {
  // The numbers fit exactly: 128 inner elements over 2 groups give one 64-wide step each, and 256
  // columns over 4 partitions give one 64-wide column block each. The grid spans 1 × 4 × 2 = 8
  // tiles.
  OperatorPlan gemm =
      plan(MidOperator{MidOperator::Gemm{GemmOptions{}, kF32, AccumulationPrecision::F32}},
           OperatorDispatch{OperatorDispatch::BlockedGemm{
               64, 64, GemmOrientation::Normal,
               GemmDistribution{GemmDistribution::ParallelReduction{
                   1, 4, 2, 1, 1, ReductionStaging{ReductionStaging::Streamed{}}}}}},
           {requirement(Layout::amp_left_parallel_grid(64, 8, 1, 4, 2)),
            requirement(Layout::block_major_matrix_storage(64, 64, 4, 2, 1, MemoryClass::Zel21Standard))},
           requirement(Layout::amp_output_grid(64, 4, 1, 4, false)));
  std::vector<TensorType> inputs{type_of(TensorShape{8, 128}), type_of(TensorShape{128, 256})};
  TensorShape output{8, 256};
  bool supported() const { return gemm.supports(inputs, output); }
  // Editable access to the grid, valid only while the plan holds a blocked GEMM with a parallel
  // reduction; neither `get_if` result is checked.
  GemmDistribution::ParallelReduction& grid() {
    return *gemm.dispatch.get_if<OperatorDispatch::BlockedGemm>()
                ->distribution.get_if<GemmDistribution::ParallelReduction>();
  }
};

TEST(OperatorPlanSupport, ParallelReductionGemm) {
  EXPECT_TRUE(ParallelGemmFixture{}.supported());
  ParallelGemmFixture single_group;
  // With a single group there are no partial products to sum, and the operands are still laid out
  // for two.
  single_group.grid().inner_partitions = 1;
  EXPECT_FALSE(single_group.supported());
  ParallelGemmFixture too_many_pieces;
  // Asks for 1 × 4 = 4 result pieces where only two inner groups exist.
  too_many_pieces.grid().result_column_partitions = 4;
  EXPECT_FALSE(too_many_pieces.supported());
  ParallelGemmFixture wrong_grid;
  // The operand and output layouts are still built for four column partitions, so the dispatch has
  // to agree with them.
  wrong_grid.grid().column_partitions = 2;
  EXPECT_FALSE(wrong_grid.supported());
  ParallelGemmFixture f16_output;
  // Only the multiply precision changes. The output requirement is F16 already, through the
  // default of `requirement`, and is accepted with an F32 product. With an F16 product the
  // parallel reduction refuses it, although the output-stationary fixture accepts that pairing.
  f16_output.gemm.operator_.get_if<MidOperator::Gemm>()->multiply = kF16;
  EXPECT_FALSE(f16_output.supported());
}

TEST(OperatorPlan, TensorTypesTakeRequirementFormats) {
  AddFixture f;
  // One requirement now faces two input types, so the result covers the first input only.
  f.add.requirements.inputs.pop_back();
  const auto [inputs, output] = f.add.tensor_types(f.inputs, f.output);
  ASSERT_EQ(inputs.size(), 1U);
  EXPECT_EQ(inputs[0].shape, f.inputs[0].shape);
  EXPECT_EQ(inputs[0].format, f.add.requirements.inputs[0].format);
  EXPECT_EQ(output, (TensorType{f.output, f.add.requirements.output.format}));
}

TEST(OperatorPlan, GemmPartialTensor) {
  ParallelGemmFixture parallel;
  // The output's column tiling (16-wide blocks, shard padding 16) carries over to the partial products, so
  // the partial tensor of a [8, 160] output has no shard lying wholly in padding.
  Layout output_layout = Layout::amp_output_grid(16, 4, 1, 4, false);
  // Makes shards round to 16 columns: 160 / 4 = 40 becomes 48, so shards start at 0, 48, 96 and
  // 144 and the last holds 16. Rounding to the dispatch's 64-wide column block would start the
  // fourth at 192, beyond the data.
  output_layout.tiling.axes[0].shard_padding_multiple = 16;
  const TensorType output{TensorShape{8, 160}, TensorFormat{kF32, output_layout}};
  const TensorType partial = parallel.gemm.dispatch.gemm_partial_tensor(output);
  EXPECT_EQ(partial.shape, output.shape);
  EXPECT_EQ(partial.format.precision, kF32);
  const auto resolved = partial.format.layout.resolve(partial.shape);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_FALSE(resolved->has_empty_shards());
  EXPECT_EQ(partial.format.layout.tiling.axes[0].block_size, 16U);
  EXPECT_EQ(partial.format.layout.tiling.axes[0].shard_padding_multiple, 16U);

  // Output-stationary and non-GEMM dispatches return their argument.
  EXPECT_EQ(GemmFixture{}.gemm.dispatch.gemm_partial_tensor(output), output);
  EXPECT_EQ(pointwise(TileKernelSpec{TileKernelSpec::Gelu{}}).gemm_partial_tensor(output), output);

  // A grid beyond 16 bits saturates the tile count.
  ParallelGemmFixture huge;
  // 300 × 300 is already 90000, above the 16-bit limit of 65535. Truncation would turn that into
  // 24464, a believable but wrong count; the saturated value stays at the limit.
  huge.grid().row_partitions = 300;
  huge.grid().column_partitions = 300;
  EXPECT_EQ(huge.gemm.dispatch.gemm_partial_tensor(output).format.layout.tiling.tile_count, 65535);

  // A block-major output with a GEMM output group keeps its order; without one the builder's order is used.
  TensorType grouped = output;
  grouped.format.layout.order = block_major(false, 32);
  EXPECT_EQ(parallel.gemm.dispatch.gemm_partial_tensor(grouped).format.layout.order, block_major(false, 32));
  // 24 is not a GEMM output group, so this order cannot carry over and the result falls back to
  // AMP `Output`.
  grouped.format.layout.order = block_major(false, 24);
  EXPECT_EQ(parallel.gemm.dispatch.gemm_partial_tensor(grouped).format.layout.order,
            ElementOrder::amp(AmpOrder::Output));
  // The fallback does not apply to an AMP `Left` output, whose order is kept.
  TensorType left = output;
  left.format.layout.order = ElementOrder::amp(AmpOrder::Left);
  EXPECT_EQ(parallel.gemm.dispatch.gemm_partial_tensor(left).format.layout.order,
            ElementOrder::amp(AmpOrder::Left));
}

TEST(OperatorPlan, EqualPlansHashEqually) {
  // Plans with their operand types key the implementation cache.
  const zel_platform::FastHash<OperatorPlan> hash;
  const OperatorPlan a = ParallelGemmFixture{}.gemm;
  OperatorPlan b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(hash(a), hash(b));
  // Changes one field deep inside a nested vector, so equality and hashing both have to descend
  // that far to notice it.
  b.requirements.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
  EXPECT_NE(a, b);
  // Unequal values may share a hash in general. For this pair a difference shows that the staging
  // field takes part in the hash.
  EXPECT_NE(hash(a), hash(b));
  EXPECT_NE(a, GemmFixture{}.gemm);
}

TEST(OperatorPlan, DebugForms) {
  // The three textual forms differ: records print named fields, tuples print positional values and
  // units print only their name. A union prints its active alternative without its own name.
  EXPECT_THAT((TileKernelSpec{TileKernelSpec::Cast{kF16, Precision{Precision::F8F143{-3}}}}),
              HasDebug("Cast { from: F16, to: F8F143 { scale_exponent: -3 } }"));
  EXPECT_THAT(ReductionStaging{ReductionStaging::Batched{4}}, HasDebug("Batched(4)"));
  EXPECT_THAT(MemoryOperand{MemoryOperand::Input{2}}, HasDebug("Input(2)"));
  EXPECT_THAT(LocalOperandStaging::MatchRemote, HasDebug("MatchRemote"));
  const std::string plan_form = zel_platform::debug_string(AddFixture{}.add);
  // `rfind` with position 0 can match only at the start, so this is a prefix check. It also pins
  // that the field `operator_` prints as `operator`.
  EXPECT_EQ(
      plan_form.rfind("OperatorPlan { operator: Add, dispatch: Pointwise { kernel: Add }, requirements: ", 0),
      0U)
      << plan_form;
  EXPECT_TRUE(plan_form.ends_with(", deferred_output: None }")) << plan_form;
  // Declaration order is the order of these enumerations and unions.
  EXPECT_LT(GemmOrientation::Normal, GemmOrientation::Swapped);
  // The alternative's position decides before any field is compared, so even the smallest batch
  // count sorts after `Streamed`.
  EXPECT_LT(ReductionStaging{ReductionStaging::Streamed{}}, (ReductionStaging{ReductionStaging::Batched{1}}));
  EXPECT_LT(MemoryOperand{MemoryOperand::Output{}}, (MemoryOperand{MemoryOperand::Input{0}}));
}

}  // namespace
}  // namespace zel_codegen::mid::operator_
