/*
 * Checks the programs that the blocked product recipe and `distributed_product` build, by reading
 * the builder's operations and values; no kernel runs. The tests describe operand and output
 * types, seed a `Builder` whose values 0 and 1 are the operands, and look up emitted copies,
 * products and sums by position, so they pin the order of emission as well as the contents. A
 * plan's requirements say how the kernel wants its operands laid out, while the builder's inputs
 * say how they arrive, and a difference between the two is what calls for a copy. A refusal is
 * expected as an empty optional.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <vector>

#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/implementation/test_support.hpp"
#include "zel_codegen/mid/resolved.hpp"

namespace zel_codegen::mid::implementation {

using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::OperatorPlan;
using zel_codegen::mid::operator_::ProductGrid;
using zel_codegen::mid::primitive::ProductAxes;
namespace {

using namespace test_support;
using operator_::AccumulationPrecision;
using operator_::GemmDistribution;
using operator_::GemmKernelMode;
using operator_::GemmOrientation;
using operator_::GemmWeightLoad;
using operator_::MidOperator;
using operator_::ReductionStaging;
using operator_::TileKernelSpec;
using primitive::CoordinateMapping;
using Compute = primitive::Primitive::Compute;
using Copy = primitive::Primitive::Copy;
using Sum = primitive::Primitive::Sum;

// Options and the 32-bit accumulation stay fixed, so the multiply precision is the one thing a
// test can vary here.
MidOperator gemm_operator(Precision multiply = kF16) {
  return MidOperator{
      MidOperator::Gemm{graph::GemmOptions{}, std::move(multiply), AccumulationPrecision::F32}};
}

// `left` and `right` are the required layouts, listed in the operator's input order even when the
// orientation is swapped. They may differ from the types the builder receives.
OperatorPlan gemm_plan(const TensorType& left, const TensorType& right, const TensorType& output,
                       std::uint32_t inner_block, GemmOrientation orientation = GemmOrientation::Normal,
                       GemmDistribution distribution = GemmDistribution{GemmDistribution::OutputStationary{}},
                       Precision multiply = kF16) {
  // The 32 passed next to the inner block comes back as the last field of the kernel spec that the
  // accumulation test expects.
  return plan(
      gemm_operator(std::move(multiply)),
      OperatorDispatch{OperatorDispatch::BlockedGemm{inner_block, 32, orientation, std::move(distribution)}},
      {requirement(left), requirement(right)}, requirement(output));
}

// Indexes the table without a check, so the id must come from this builder. The reference holds
// only until another emission makes the table grow.
const MidValue& value(const Builder& builder, MidValueId id) {
  return builder.program().values[id.index()];
}

// The left operand shares the output's row cut over two tiles, and both tiles hold the whole right
// operand through its two replicas. Nothing has to move, so the single operation reads the
// builder's inputs 0 and 1 themselves.
TEST(Gemm, InputsThatFitTheOutputGridAreMultipliedDirectly) {
  const TensorType output =
      tensor({64, 96}, 2, {cut(start(0), 2)}, layout::ElementOrder::amp(AmpOrder::Output));
  const TensorType left = tensor({64, 128}, 2, {cut(start(0), 2)}, layout::ElementOrder::amp(AmpOrder::Left));
  const TensorType right = tensor({128, 96}, 2, {}, matrix(64, 16), kF16, MemoryClass::Zel21Standard, 2);
  const std::array inputs{left, right};
  Builder builder(inputs);
  const auto result = builder.gemm(gemm_plan(left, right, output, 64), output);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(builder.program().operations.size(), 1U);
  EXPECT_EQ(builder.program().operations[0].inputs, (std::vector{MidValueId{0}, MidValueId{1}}));
}

// An inner extent of 300 in blocks of 128 splits into 128 + 128 + 44. Each block is emitted as
// left copy, right copy, product, which makes the nine operations and the `3 * b` indexing below.
TEST(Gemm, OutputStationaryInnerBlocksAccumulateInPlace) {
  const TensorType output = tensor({64, 96}, 1, {}, layout::ElementOrder::amp(AmpOrder::Output));
  const TensorType left = tensor({64, 300}, 1, {});
  const TensorType right = tensor({300, 96}, 1, {});
  const TensorType left_required = tensor({64, 300}, 1, {}, layout::ElementOrder::amp(AmpOrder::Left));
  const TensorType right_required = tensor({300, 96}, 1, {}, matrix(128, 16));
  const std::array inputs{left, right};
  Builder builder(inputs);
  const auto result = builder.gemm(gemm_plan(left_required, right_required, output, 128), output);
  ASSERT_TRUE(result.has_value());

  // One step along the inner axis: where it starts, how many real elements it covers, and whether
  // its kernel starts the sum or adds to it.
  struct Block {
    std::uint32_t offset;
    std::uint32_t extent;
    GemmKernelMode mode;
  };
  const std::array blocks{Block{0, 128, GemmKernelMode::Initialize},
                          Block{128, 128, GemmKernelMode::Accumulate},
                          Block{256, 44, GemmKernelMode::Accumulate}};
  const auto& operations = builder.program().operations;
  ASSERT_EQ(operations.size(), 9U);
  // The product of the preceding block. It is empty for the first block, which has nothing to add
  // to.
  std::optional<MidValueId> previous;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    SCOPED_TRACE(b);
    const MidOperation& left_copy = operations[3 * b];
    const MidOperation& right_copy = operations[3 * b + 1];
    const MidOperation& product = operations[3 * b + 2];
    // The inner axis is axis 1 of the left operand but axis 0 of the right, so the same offset
    // sits in opposite places of the two mappings. Both copies must read the same inner elements,
    // 128 to 255 in the second step.
    EXPECT_EQ(as<Copy>(left_copy)->mapping, (CoordinateMapping{{0, blocks[b].offset}, std::nullopt}));
    EXPECT_EQ(as<Copy>(right_copy)->mapping, (CoordinateMapping{{blocks[b].offset, 0}, std::nullopt}));
    const TensorType& left_block = value(builder, left_copy.results[0]).tensor_type;
    const TensorType& right_block = value(builder, right_copy.results[0]).tensor_type;
    // The shapes carry the real extent, 44 for the last block; the padding to 128 appears only in
    // the tiling.
    EXPECT_EQ(left_block.shape, (TensorShape{64, blocks[b].extent}));
    EXPECT_EQ(right_block.shape, (TensorShape{blocks[b].extent, 96}));
    // The last block is zero-padded to the whole inner block.
    EXPECT_EQ(left_block.format.layout.tiling.axes, std::vector{cut(start(1), 1, std::nullopt, 128)});
    // Half-precision weights are read from interleaved memory; the kernel still loads standard weights.
    EXPECT_EQ(right_block.format.layout.memory_class, MemoryClass::Zel21Interleaved);
    const auto* compute = as<Compute>(product);
    ASSERT_NE(compute, nullptr);
    // The short last block still names an inner block of 128, so the three kernels differ in their
    // mode alone.
    EXPECT_EQ(compute->kernel,
              (TileKernelSpec{TileKernelSpec::Gemm{kF16, AccumulationPrecision::F32, blocks[b].mode,
                                                   GemmWeightLoad::Standard, 128, 32}}));
    EXPECT_EQ(compute->product, (ProductAxes{start(1), start(0), end(1), std::nullopt, std::nullopt}));
    std::vector<MidValueId> expected_inputs{left_copy.results[0], right_copy.results[0]};
    // The running sum joins as a third input, index 2, and `reuse_input` names it so that the
    // result takes over its storage. This link also fixes the order of the steps, since each
    // accumulating product reads the one before it.
    if (previous) expected_inputs.push_back(*previous);
    EXPECT_EQ(product.inputs, expected_inputs);
    EXPECT_EQ(compute->reuse_input, previous ? std::optional<std::size_t>{2} : std::nullopt);
    previous = product.results[0];
  }
  // The recipe must return the last product, because the earlier ones hold the sum over only some
  // of the blocks.
  EXPECT_EQ(result, previous);
}

// The copies of a block come out in the kernel's order, left before right, so under the swapped
// orientation operation 0 reads value 1 and operation 1 reads value 0.
TEST(Gemm, SwappedProductReadsItsLeftOperandFromTheSecondInput) {
  // Kernel left operand: input 1 [300, 64] (inner axis 0); right: input 0 [96, 300] (inner axis 1).
  const TensorType output = tensor({96, 64}, 1, {}, layout::ElementOrder::amp(AmpOrder::TransposedOutput));
  const TensorType first = tensor({96, 300}, 1, {});
  const TensorType second = tensor({300, 64}, 1, {});
  const TensorType first_required = tensor({96, 300}, 1, {}, matrix(128, 16));
  const TensorType second_required =
      tensor({300, 64}, 1, {}, layout::ElementOrder::amp(AmpOrder::TransposedLeft));
  const std::array inputs{first, second};
  Builder builder(inputs);
  ASSERT_TRUE(builder.gemm(gemm_plan(first_required, second_required, output, 128, GemmOrientation::Swapped),
                           output));
  const auto& operations = builder.program().operations;
  ASSERT_EQ(operations.size(), 9U);
  EXPECT_EQ(operations[0].inputs, std::vector{MidValueId{1}});
  EXPECT_EQ(operations[1].inputs, std::vector{MidValueId{0}});
  // The left operand takes the requirement of its own input (entry 1).
  EXPECT_EQ(value(builder, operations[0].results[0]).tensor_type.format.layout.order,
            layout::ElementOrder::amp(AmpOrder::TransposedLeft));
  // Operation 0 is the left copy of the first block, and operations 3 and 4 are the two copies of
  // the second. The offset 128 falls on axis 0 of the kernel's left operand and axis 1 of its
  // right, the mirror image of the normal orientation.
  EXPECT_EQ(as<Copy>(operations[0])->mapping, (CoordinateMapping{{0, 0}, std::nullopt}));
  EXPECT_EQ(as<Copy>(operations[3])->mapping, (CoordinateMapping{{128, 0}, std::nullopt}));
  EXPECT_EQ(as<Copy>(operations[4])->mapping, (CoordinateMapping{{0, 128}, std::nullopt}));
  EXPECT_EQ(as<Compute>(operations[2])->product,
            (ProductAxes{start(0), start(1), end(2), std::nullopt, std::nullopt}));
}

// Two row parts, three column parts and four inner groups fill 24 tiles. The left operand already
// follows the numbering: rows step by 12 tiles, groups by 3, and its three replicas serve the
// three columns. Only the weights therefore need a copy.
TEST(Gemm, ParallelReductionNumbersPartialTilesByColumnThenGroupThenRow) {
  const TensorType output = tensor({64, 96}, 1, {}, layout::ElementOrder::amp(AmpOrder::Output));
  const TensorType left =
      tensor({64, 256}, 24, {cut(start(0), 2, 12), cut(start(1), 4, 3, 64)},
             layout::ElementOrder::amp(AmpOrder::Left), kF16, MemoryClass::Zel21Standard, 3);
  const TensorType right = tensor({256, 96}, 1, {}, matrix(64, 16));
  const GemmDistribution distribution{
      GemmDistribution::ParallelReduction{2, 3, 4, 1, 1, ReductionStaging{ReductionStaging::Streamed{}}}};
  const std::array inputs{left, right};
  Builder builder(inputs);
  const auto result =
      builder.gemm(gemm_plan(left, right, output, 64, GemmOrientation::Normal, distribution), output);
  ASSERT_TRUE(result.has_value());
  const auto& operations = builder.program().operations;
  ASSERT_EQ(operations.size(), 3U);  // the weight copy, the partial products, their sum
  const TensorType& weight = value(builder, operations[0].results[0]).tensor_type;
  EXPECT_EQ(weight.format.layout.tiling.tile_count, 24U);
  // Three column parts times four groups make 12 different weight blocks. Both row parts need each
  // of them, hence 2 replicas on 24 tiles.
  EXPECT_EQ(weight.format.layout.tiling.replicas, 2U);
  EXPECT_EQ(weight.format.layout.memory_class, MemoryClass::Zel21Interleaved);

  const TensorType& partial = value(builder, operations[1].results[0]).tensor_type;
  // The partial products gain a leading axis with one entry per inner group; the sum over axis 0
  // removes it and leaves [64, 96].
  EXPECT_EQ(partial.shape, (TensorShape{4, 64, 96}));
  ASSERT_EQ(partial.format.layout.tiling.tile_count, 24U);
  const auto& axes = partial.format.layout.tiling.axes;
  ASSERT_EQ(axes.size(), 3U);
  // Neighbouring groups lie three tiles apart because the three columns of a group come between
  // them.
  EXPECT_EQ(axes[2], (AxisTiling::simple({.axis = start(0), .partitions = 4, .tile_stride = 3})));
  const auto shards = partial.format.layout.shard_extents(partial.shape);
  ASSERT_TRUE(shards.has_value()) << zel_platform::debug_string(shards.error());
  // Keying by tile collapses repeated tiles, so a size of 24 shows that 24 different tiles hold a
  // shard.
  std::map<std::uint16_t, std::array<std::uint32_t, 3>> blocks;
  for (const auto& [tile, extents] : *shards)
    blocks[tile] = {extents[0].start, extents[1].start, extents[2].start};
  ASSERT_EQ(blocks.size(), 24U);
  for (std::uint32_t group = 0; group < 4; ++group) {
    for (std::uint32_t row = 0; row < 2; ++row) {
      for (std::uint32_t column = 0; column < 3; ++column) {
        const auto tile = static_cast<std::uint16_t>(column + 3 * group + 12 * row);
        // 64 rows in 2 parts and 96 columns in 3 parts both give steps of 32. Tile 17 = 2 + 3 · 1
        // + 12 · 1 thus holds group 1 from row 32 and column 64.
        EXPECT_EQ(blocks[tile], (std::array<std::uint32_t, 3>{group, 32 * row, 32 * column}))
            << "tile " << tile;
      }
    }
  }
  const auto* sum = as<Sum>(operations[2]);
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(*sum, (Sum{0, ReductionStaging{ReductionStaging::Streamed{}}}));
  EXPECT_EQ(value(builder, *result).tensor_type, output);
}

// The recipe answers these plans with an empty result, which `implement` turns into a null
// program, so a caller can drop the candidate and go on.
TEST(Gemm, RefusedPlans) {
  const TensorType output = tensor({64, 96}, 1, {}, layout::ElementOrder::amp(AmpOrder::Output));
  const TensorType left =
      tensor({64, 256}, 24, {cut(start(0), 2, 12), cut(start(1), 4, 3, 64)},
             layout::ElementOrder::amp(AmpOrder::Left), kF16, MemoryClass::Zel21Standard, 3);
  const TensorType right = tensor({256, 96}, 1, {}, matrix(64, 16));
  const TensorType empty_left = tensor({64, 0}, 1, {}, layout::ElementOrder::amp(AmpOrder::Left));
  const TensorType empty_right = tensor({0, 96}, 1, {}, matrix(64, 16));
  // Each factor fits 16 bits while the product may not: 256 · 16 · 16 = 65536, one more than the
  // largest 16-bit count.
  const auto parallel = [](std::uint16_t rows, std::uint16_t columns, std::uint16_t inner) {
    return GemmDistribution{
        GemmDistribution::ParallelReduction{rows, columns, inner, 1, 1, ReductionStaging{}}};
  };
  // The blocked dispatch stays in place and only the operator changes, so the recipe has to look
  // at the operator too.
  OperatorPlan not_gemm = gemm_plan(left, right, output, 64);
  not_gemm.operator_ = MidOperator{MidOperator::Add{}};
  // `inputs` are the types that arrive, kept apart from the layouts the plan requires. In the last
  // case the builder gets the fully cut `left`, while the plan requires a cut along the rows
  // alone; the requirement is what rules the plan out.
  struct Case {
    const char* name;
    OperatorPlan plan;
    std::array<TensorType, 2> inputs;
  };
  const std::array cases{
      Case{"not a GEMM operator", not_gemm, {left, right}},
      Case{"empty inner dimension",
           gemm_plan(empty_left, empty_right, output, 64),
           {tensor({64, 0}, 1, {}), tensor({0, 96}, 1, {})}},
      Case{"tile product beyond 16 bits",
           gemm_plan(left, right, output, 64, GemmOrientation::Normal, parallel(256, 16, 16)),
           {left, right}},
      Case{"left operand without an inner cut",
           gemm_plan(tensor({64, 256}, 2, {cut(start(0), 2)}, layout::ElementOrder::amp(AmpOrder::Left)),
                     right, output, 64, GemmOrientation::Normal, parallel(2, 3, 4)),
           {left, right}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder builder(c.inputs);
    EXPECT_EQ(builder.gemm(c.plan, output), std::nullopt);
  }
}

TEST(DistributedProduct, SplitsTheInnerAxisIntoSummedPartials) {
  // left [2, 32, 80] × right [2, 80, 48] (inner axis 1) → [2, 32, 48].
  const TensorType left = tensor({2, 32, 80}, 1, {});
  const TensorType right = tensor({2, 80, 48}, 1, {});
  const TensorType output = tensor({2, 32, 48}, 1, {});
  const ProductAxes axes{end(1), end(2), end(1), std::nullopt, std::nullopt};
  const std::array inputs{left, right};

  // The inner block is the share of one part in whole groups of 16. The 80 elements are 5 groups:
  // one part takes all 80, while two parts take up to 3 groups each, so the block is 48 and the
  // second part has 32 real elements.
  struct Case {
    const char* name;
    ProductGrid grid;
    ProductAxes axes;
    std::uint32_t inner_block;
    bool summed;
  };
  // Limits the product to the first 64 of the 80 inner elements, so the block is sized from 64.
  ProductAxes valid_64 = axes;
  valid_64.valid_inner = 64;
  for (const Case& c : {Case{"one inner part", {1, 1, 1}, axes, 80, false},
                        Case{"two inner parts", {1, 2, 2}, axes, 48, true},
                        Case{"first 64 inner elements", {1, 1, 1}, valid_64, 64, false}}) {
    SCOPED_TRACE(c.name);
    Builder builder(inputs);
    const auto result = builder.distributed_product(MidValueId{0}, MidValueId{1}, output, c.axes, c.grid);
    ASSERT_TRUE(result.has_value());
    const auto& operations = builder.program().operations;
    // Two operations come before the product in all three cases, whether or not a sum follows it.
    const MidOperation& product = operations[2];
    const auto* compute = as<Compute>(product);
    ASSERT_NE(compute, nullptr);
    const auto& kernel = compute->kernel.get_if<TileKernelSpec::Gemm>();
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->inner_block, c.inner_block);
    EXPECT_EQ(kernel->weights, GemmWeightLoad::Interleaved);
    const TensorType& partial = value(builder, product.results[0]).tensor_type;
    // Splitting the inner axis adds a leading axis to the partial products, rank 4 instead of 3.
    // Without a split the product already has the output's rank and no sum is emitted.
    EXPECT_EQ(partial.shape.rank(), c.summed ? 4U : 3U);
    const bool has_sum = std::any_of(operations.begin(), operations.end(),
                                     [](const MidOperation& op) { return as<Sum>(op) != nullptr; });
    EXPECT_EQ(has_sum, c.summed);
    if (c.summed) {
      // Two inner parts, 4 tiles apart: each part spans 2 batch elements times 1 row part times 2
      // column parts.
      EXPECT_EQ(partial.format.layout.tiling.axes.back(), cut(start(0), 2, 4));
      EXPECT_EQ(*as<Sum>(operations[3]), (Sum{0, ReductionStaging{ReductionStaging::Complete{}}}));
    }
    EXPECT_EQ(value(builder, *result).tensor_type, output);
  }

  // Differs from the accepted `output` in precision alone, so the precision is what gets it
  // refused.
  TensorType full = output;
  full.format.precision = kF32;
  Builder builder(inputs);
  EXPECT_EQ(builder.distributed_product(MidValueId{0}, MidValueId{1}, full, axes, {1, 1, 1}), std::nullopt);
  // A part count of zero leaves no tile to hold any columns.
  EXPECT_EQ(builder.distributed_product(MidValueId{0}, MidValueId{1}, output, axes, {1, 0, 1}), std::nullopt);
  // 80 inner elements are 5 groups of 16; over 4 parts, groups of 2 leave the last part nothing to multiply
  // beside the left operand's 32 columns of padding.
  EXPECT_EQ(builder.distributed_product(MidValueId{0}, MidValueId{1}, output, axes, {1, 1, 4}), std::nullopt);
  // The three refusals can share one builder because each must come before anything is emitted; a
  // leftover copy would show up here.
  EXPECT_TRUE(builder.program().operations.empty());
}

}  // namespace
}  // namespace zel_codegen::mid::implementation
