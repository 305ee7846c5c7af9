/*
 * Builds small attention programs and inspects their operations; no kernel is run. A fixture
 * supplies the tensor types and turns a choice of key block rows, materialisation and product
 * grids into a plan. The plan goes either through implement, for a whole program, or straight into
 * a Builder, where a refusal shows as an empty optional. Kernels are then picked out by type in
 * program order, so the tests can follow how one key block hands its result to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/implementation/test_support.hpp"

namespace zel_codegen::mid::implementation {

using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::OperatorPlan;
using zel_codegen::mid::operator_::ProductGrid;
namespace {

using namespace test_support;
using operator_::MidOperator;
using operator_::TileKernelSpec;
using Compute = primitive::Primitive::Compute;

const MidOperator kAttention{MidOperator::FlashAttention{graph::AttentionOptions{}}};

// Two heads of 64 queries; `keys` keys and values of width 64.
struct Fixture {
  TensorType output;
  std::array<TensorType, 3> inputs;

  // The output precision decides whether a closing cast is needed; the three inputs are the same
  // for either precision.
  explicit Fixture(std::uint32_t keys, Precision precision = kF16)
      : output{TensorShape{2, 64, 64}, TensorFormat{precision, Layout::attention_output(2, 4)}},
        inputs{tensor({2, 64, 64}, 1, {}), tensor({2, keys, 64}, 1, {}), tensor({2, keys, 64}, 1, {})} {}

  // Both grids are absent by default. The key block rows are passed on unchecked, so that tests
  // can ask for values such as 0 that the builder must refuse.
  [[nodiscard]] OperatorPlan attention(std::uint32_t key_block_rows, bool materialized,
                                       std::optional<ProductGrid> query_key = std::nullopt,
                                       std::optional<ProductGrid> probability_value = std::nullopt) const {
    return plan(kAttention,
                OperatorDispatch{OperatorDispatch::Attention{query_key, probability_value, materialized,
                                                             key_block_rows, 64, 64}},
                {requirement(inputs[0]), requirement(inputs[1]), requirement(inputs[2])},
                requirement(output));
  }
};

// Keeps program order, so index n is the n-th key block where a kernel runs once per block. The
// pointers lead into the program, which must outlive the result and must not grow meanwhile.
template <class Kernel>
std::vector<std::pair<const MidOperation*, const Kernel*>> kernels(const MidProgram& program) {
  std::vector<std::pair<const MidOperation*, const Kernel*>> found;
  for (const MidOperation& operation : program.operations) {
    if (const auto* compute = as<Compute>(operation)) {
      if (const auto* kernel = compute->kernel.template get_if<Kernel>())
        found.emplace_back(&operation, kernel);
    }
  }
  return found;
}

// The operation must be a compute, as those returned by kernels are.
std::optional<std::size_t> reuse_of(const MidOperation& operation) {
  return as<Compute>(operation)->reuse_input;
}

TEST(Attention, StreamingRunsOneKeyBlockAfterAnotherInPlace) {
  const Fixture fixture(200);
  const auto program = implement(fixture.attention(64, false), fixture.inputs, fixture.output);
  ASSERT_NE(program, nullptr);

  const auto softmaxes = kernels<TileKernelSpec::AttentionSoftmax>(*program);
  const auto merges = kernels<TileKernelSpec::AttentionMerge>(*program);
  ASSERT_EQ(softmaxes.size(), 4U);
  ASSERT_EQ(merges.size(), 4U);
  // 200 keys in blocks of 64 give three full blocks and a last one of 200 − 192 = 8 keys.
  const std::array<std::uint32_t, 4> extents{64, 64, 64, 8};
  for (std::size_t block = 0; block < 4; ++block) {
    SCOPED_TRACE(block);
    EXPECT_EQ(*softmaxes[block].second, (TileKernelSpec::AttentionSoftmax{64, extents[block], 64}));
    // The two flags mark the first and the last block, so with four blocks only merge 0 is initial
    // and only merge 3 is final.
    EXPECT_EQ(*merges[block].second, (TileKernelSpec::AttentionMerge{64, 64, 64, block == 0, block == 3}));
    if (block == 0) {
      // The first block has no earlier result whose storage it could take over.
      EXPECT_EQ(reuse_of(*softmaxes[0].first), std::nullopt);
      EXPECT_EQ(reuse_of(*merges[0].first), std::nullopt);
    } else {
      // Each block writes into the storage of the block before it.
      EXPECT_EQ(softmaxes[block].first->inputs.back(), softmaxes[block - 1].first->results[0]);
      EXPECT_EQ(reuse_of(*softmaxes[block].first), std::optional<std::size_t>{1});
      EXPECT_EQ(merges[block].first->inputs.back(), merges[block - 1].first->results[0]);
      EXPECT_EQ(reuse_of(*merges[block].first), std::optional<std::size_t>{2});
    }
  }
  // The 32-bit accumulator is cast to the 16-bit output last.
  const auto casts = kernels<TileKernelSpec::Cast>(*program);
  ASSERT_EQ(casts.size(), 1U);
  // A cast anywhere earlier would narrow the accumulator before all blocks were merged.
  EXPECT_EQ(casts[0].first, &program->operations.back());
  EXPECT_EQ(program->values[program->outputs[0].index()].tensor_type, fixture.output);
}

TEST(Attention, FullPrecisionOutputIsTheAccumulator) {
  // 64 keys in blocks of 64 make a single block, and its merge must already deliver the 32-bit
  // output as the last operation.
  const Fixture fixture(64, kF32);
  const auto program = implement(fixture.attention(64, false), fixture.inputs, fixture.output);
  ASSERT_NE(program, nullptr);
  EXPECT_TRUE(kernels<TileKernelSpec::Cast>(*program).empty());
  ASSERT_NE(as<Compute>(program->operations.back()), nullptr);
  EXPECT_TRUE(as<Compute>(program->operations.back())->kernel.is<TileKernelSpec::AttentionMerge>());
}

TEST(Attention, MaterialisedAttentionRunsOnlyAsOneKeyBlock) {
  const Fixture fixture(200);
  const ProductGrid grid{1, 1, 1};
  struct Case {
    const char* name;
    OperatorPlan plan;
    bool implementable;
  };
  // With 200 keys, 64 rows per block means four blocks, while 256 rows cover all keys in one.
  // Product grids are accepted only together with materialised attention.
  const std::array cases{
      // Several blocks would all be merged as final, and a grid would read every block from key 0.
      Case{"four blocks", fixture.attention(64, true), false},
      Case{"four blocks on product grids", fixture.attention(64, true, grid, grid), false},
      Case{"one block", fixture.attention(256, true), true},
      Case{"one block on product grids", fixture.attention(256, true, grid, grid), true},
      Case{"streaming with a product grid", fixture.attention(64, false, grid), false},
      Case{"no key block rows", fixture.attention(0, false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh builder, because operations of an earlier case would otherwise be
    // counted among its merges.
    Builder builder(fixture.inputs);
    const auto result = builder.attention(c.plan, fixture.output);
    EXPECT_EQ(result.has_value(), c.implementable);
    if (!result) continue;
    const auto merges = kernels<TileKernelSpec::AttentionMerge>(builder.program());
    ASSERT_EQ(merges.size(), 1U);
    // A lone block is both first and last, so its merge carries both flags.
    EXPECT_TRUE(merges[0].second->initial);
    EXPECT_TRUE(merges[0].second->final_block);
  }
}

TEST(Attention, MaterialisedKeysAreCutIntoBlocksOf64Rows) {
  // 128 key block rows hold all 100 keys, so this is one key block; its layout is still cut at 64
  // rows, giving two parts of 64 and 36 keys.
  const Fixture fixture(100);
  Builder builder(fixture.inputs);
  ASSERT_TRUE(builder.attention(fixture.attention(128, true), fixture.output));
  // The first copy of the keys is their preparation.
  const auto& operations = builder.program().operations;
  // Inputs are numbered by position, so value 1 is the keys. Comparing the whole input list skips
  // operations that read the keys along with something else.
  const auto prepared = std::find_if(operations.begin(), operations.end(), [](const MidOperation& operation) {
    return operation.inputs == std::vector{MidValueId{1}};
  });
  ASSERT_NE(prepared, operations.end());
  const TensorType& key = builder.type_of(prepared->results[0]);
  EXPECT_EQ(key.format.layout.order, layout::ElementOrder::amp(AmpOrder::TransposedRight));
  const auto& axes = key.format.layout.tiling.axes;
  const auto rows =
      std::find_if(axes.begin(), axes.end(), [](const AxisTiling& axis) { return axis.axis == start(1); });
  ASSERT_NE(rows, axes.end());
  EXPECT_EQ(rows->partitions, 2U);
  EXPECT_EQ(rows->block_size, 64U);
}

TEST(Attention, PreparationNeedsBatchElements) {
  const std::array inputs{tensor({2, 64, 64}, 1, {})};
  Builder builder(inputs);
  // A batch extent of 0 leaves nothing to distribute, although each axis is named by a cut.
  TensorType empty = tensor({0, 64, 64}, 1, {cut(start(0), 1), cut(start(1), 1), cut(start(2), 1)});
  EXPECT_EQ(builder.prepare_attention_operand(MidValueId{0}, empty, 64), std::nullopt);
  // Axis 3 lies past the last axis of a tensor of rank 3, so this cut names none of its axes.
  TensorType unnamed = tensor({2, 64, 64}, 1, {cut(start(3), 1)});
  EXPECT_EQ(builder.prepare_attention_operand(MidValueId{0}, unnamed, 64), std::nullopt);
  // Both refusals must come before anything is emitted.
  EXPECT_TRUE(builder.program().operations.empty());
}

}  // namespace
}  // namespace zel_codegen::mid::implementation
