/*
 * Checks the texts of the ABI errors, the memory demands derived from a kernel, and the sizes read
 * from GEMM and attention runs. The shape tests build their runs through `run_with`, which fixes
 * all requirements except the output's element order. Most cases sit in tables or lists whose
 * names are traced, so a failure tells which entry broke. Refused runs are compared by the debug
 * form of their error, which separates a mismatch from an overflow.
 */
#include "zel_codegen/low/call.hpp"

#include <bit>

#include <gtest/gtest.h>

#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::low::call {

using mid::layout::TensorFormat;
using mid::operator_::TileKernelSpec;
namespace {

using graph::BlockValueId;
using graph::KernelOperand;
using graph::KernelRun;
using graph::ShardView;
using graph::WorkProvenance;
using mid::layout::AmpOrder;
using mid::layout::Layout;
using mid::layout::Precision;
using mid::operator_::AccumulationPrecision;
using zel_platform::testing::HasDebug;
using zel_platform::testing::HasDisplay;
using zel_platform::testing::IsErrDebug;
using zel_platform::testing::IsOkAndHolds;
namespace ts = test_support;

// Each alternative of the error variant appears once with both its forms. The debug form follows
// the declared field order, while the display text may reorder the fields: `PointerArity{3, 2}`
// prints the actual 2 before the expected 3.
TEST(KernelAbiError, DisplayAndDebugForms) {
  struct Case {
    KernelAbiError error;
    const char* debug;
    const char* display;
  };
  // The quote inside the last symbol shows that the debug form escapes strings and the display
  // form writes them raw.
  const Case cases[] = {
      {{KernelAbiError::RequirementMismatch{}},
       "RequirementMismatch",
       "kernel requirements do not match the tile-kernel family"},
      {{KernelAbiError::Fp8Scale{-33}}, "Fp8Scale(-33)", "FP8 hardware scale -33 is outside -32..=31"},
      {{KernelAbiError::PointerArity{3, 2}},
       "PointerArity { expected: 3, actual: 2 }",
       "kernel run has 2 pointer operands, ABI requires 3"},
      {{KernelAbiError::FragmentedOperand{1}},
       "FragmentedOperand(1)",
       "kernel operand 1 is fragmented into multiple views"},
      {{KernelAbiError::Unavailable{TileKernelSpec{TileKernelSpec::Gelu{}}}},
       "Unavailable(Gelu)",
       "kernel Gelu has no device implementation"},
      {{KernelAbiError::MissingGemmRows{}},
       "MissingGemmRows",
       "GEMM output view does not have a matrix row axis"},
      {{KernelAbiError::ElementCountOverflow{}}, "ElementCountOverflow", "kernel element count overflowed"},
      {{KernelAbiError::UnsupportedElementCount{"gelu\"f16", 10, 4}},
       "UnsupportedElementCount { symbol: \"gelu\\\"f16\", count: 10, divisor: 4 }",
       "kernel gelu\"f16 requires an element count divisible by 4, got 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_THAT(c.error, HasDebug(c.debug));
    EXPECT_THAT(c.error, HasDisplay(c.display));
  }
}

// Covers the three alignment classes, 32, 2 and 8, and the tail that only the first input of a
// GEMM gets.
TEST(KernelRequirements, AlignmentTailsAndGroupsByKernel) {
  const TensorFormat f16 = ts::format(ts::kF16, ts::row_major());
  const auto gemm = [](Precision multiply) {
    return TileKernelSpec{TileKernelSpec::Gemm{multiply, AccumulationPrecision::F32, {}, {}, 64, 16}};
  };
  // Two inputs of the same format show that position, not format, decides the tail: 8 times 2
  // bytes for input 0 and nothing for input 1.
  const KernelRequirements product(gemm(ts::kF16), {f16, f16}, f16);
  EXPECT_EQ(product.inputs, (std::vector<KernelAccess>{KernelAccess{f16, 32, 16}, KernelAccess{f16, 32, 0}}));
  EXPECT_EQ(product.output, (KernelAccess{f16, 32, 0}));
  EXPECT_THAT(product.distinct_elements, HasDebug("[[Output, Input(0)]]"));
  // The tail follows the multiply precision and not the operand format, which stays F16 here:
  // 1-byte elements give 8 bytes and 4-byte elements give 32.
  EXPECT_EQ(KernelRequirements(gemm(ts::kF8), {f16}, f16).inputs[0].access_tail_bytes, 8U);
  EXPECT_EQ(KernelRequirements(gemm(ts::kF32), {f16}, f16).inputs[0].access_tail_bytes, 32U);
  // A GEMM without inputs gets no tail and no group.
  EXPECT_TRUE(KernelRequirements(gemm(ts::kF16), {}, f16).distinct_elements.empty());

  const Layout row = ts::layout(ts::row_major());
  const KernelRequirements rearrange(TileKernelSpec{TileKernelSpec::Rearrange{row, row}}, {f16}, f16);
  EXPECT_EQ(rearrange.inputs, (std::vector<KernelAccess>{KernelAccess{f16, 2, 0}}));
  EXPECT_TRUE(rearrange.distinct_elements.empty());
  // Add is neither a GEMM nor a rearrangement, so it takes the default alignment of 8 and has no
  // tail.
  const KernelRequirements add(TileKernelSpec{TileKernelSpec::Add{}}, {f16, f16}, f16);
  EXPECT_EQ(add.inputs, (std::vector<KernelAccess>{KernelAccess{f16, 8, 0}, KernelAccess{f16, 8, 0}}));
  EXPECT_EQ(add.output.alignment, 8U);
}

// Builds a run whose requirements carry an output format but no input accesses, even when the run
// has inputs. That is enough here because `gemm_rows` reads only the output order from them and
// `attention_shape` does not read them at all.
KernelRun run_with(TileKernelSpec kernel, std::vector<KernelOperand> inputs, ShardView output,
                   mid::layout::ElementOrder output_order) {
  const KernelRequirements requirements(
      {}, KernelAccess{ts::format(ts::kF16, std::move(output_order)), 32, 0}, {});
  return KernelRun(WorkProvenance{}, std::move(kernel), std::move(inputs), std::move(output), requirements);
}

// Pairs the same extents with different orders, so a changed row count can only come from the
// choice of column axis.
TEST(GemmRows, ColumnAxisFollowsTheOutputOrder) {
  const TileKernelSpec gemm{TileKernelSpec::Gemm{ts::kF16, AccumulationPrecision::F32, {}, {}, 64, 16}};
  struct Case {
    const char* name;
    std::vector<mid::layout::ShardExtent> extents;
    mid::layout::ElementOrder order;
    std::optional<std::uint32_t> rows;
  };
  // The third number of an extent is its physical end, and that is what counts: the batched case
  // has sizes 3, 5 and 8, drops the last as the column axis and gives 3 * 5 = 15. For sizes 4 and
  // 8, the orders with the column second from the end give 8 rows and the others 4. A one-axis
  // view is refused only where the column would be second from the end, and 65536 * 65536 is one
  // past the 32-bit range.
  const Case cases[] = {
      {"row-major", ts::extents({{0, 4, 4}, {0, 6, 8}}), ts::row_major(), 4},
      {"row-major batched", ts::extents({{0, 3, 3}, {0, 4, 5}, {0, 6, 8}}), ts::row_major(), 15},
      {"block-major matrix", ts::extents({{0, 4, 4}, {0, 6, 8}}), ts::block_major(16, 16), 8},
      {"block-major transposed", ts::extents({{0, 4, 4}, {0, 6, 8}}), ts::transposed_block_major(16, 16), 4},
      {"amp transposed left", ts::extents({{0, 4, 4}, {0, 6, 8}}), ts::amp(AmpOrder::TransposedLeft), 8},
      {"amp transposed output", ts::extents({{0, 4, 4}, {0, 6, 8}}), ts::amp(AmpOrder::TransposedOutput), 8},
      {"amp output", ts::extents({{0, 4, 4}, {0, 6, 8}}), ts::amp(AmpOrder::Output), 4},
      {"one-axis block-major", ts::extents({{0, 4, 4}}), ts::block_major(16, 16), std::nullopt},
      {"one-axis row-major", ts::extents({{0, 4, 4}}), ts::row_major(), 1},
      {"zero rows", ts::extents({{0, 0, 0}, {0, 6, 8}}), ts::row_major(), std::nullopt},
      {"rows beyond 32 bits", ts::extents({{0, 65536, 65536}, {0, 65536, 65536}, {0, 6, 8}}), ts::row_major(),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KernelRun run = run_with(gemm, {}, ShardView{BlockValueId{0}, c.extents}, c.order);
    // An empty `rows` marks a case that must fail; a missing axis, zero rows and an overflow share
    // one error in `gemm_rows`.
    if (c.rows) {
      EXPECT_THAT(gemm_rows(run), IsOkAndHolds(*c.rows));
    } else {
      EXPECT_THAT(gemm_rows(run), IsErrDebug("MissingGemmRows"));
    }
  }
}

// Starts from one valid run, then changes the scale, the rank or a single condition at a time.
TEST(AttentionShape, ReadsPhysicalSizesAndTheScale) {
  // Each operand gets exactly one view, as `attention_shape` demands; the fragmented case below
  // adds a second by hand.
  const auto operand =
      [](std::initializer_list<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> bounds) {
        return KernelOperand{{ShardView{BlockValueId{0}, ts::extents(bounds)}}};
      };
  const auto attention = [](bool causal, AccumulationPrecision accumulate,
                            zel_codegen::graph::AttentionScale scale) {
    return TileKernelSpec{
        TileKernelSpec::FlashAttention{zel_codegen::graph::AttentionOptions{causal, scale}, accumulate}};
  };
  const zel_codegen::graph::AttentionScale inverse_sqrt{
      zel_codegen::graph::AttentionScale::InverseSqrtQueryWidth{}};
  // `attention_shape` does not look at the output, so this one view serves all runs, even those of
  // another rank.
  const ShardView output{BlockValueId{0}, ts::extents({{0, 2, 2}, {0, 32, 32}, {0, 64, 64}})};
  // The query has 30 logical but 32 physical rows, so the expected 32 shows that padding is
  // counted. The values' width of 16 differs from the head width of 64, which is allowed.
  const std::vector<KernelOperand> operands = {operand({{0, 2, 2}, {0, 30, 32}, {0, 64, 64}}),
                                               operand({{0, 2, 2}, {0, 48, 48}, {0, 64, 64}}),
                                               operand({{0, 2, 2}, {0, 48, 48}, {0, 16, 16}})};
  const KernelRun run =
      run_with(attention(false, AccumulationPrecision::F32, inverse_sqrt), operands, output, ts::row_major());
  // With a head dimension of 64 the default scale is 1 / sqrt(64) = 0.125.
  EXPECT_THAT(attention_shape(run),
              IsOkAndHolds(AttentionKernelShape{2, 32, 48, 64, 16, std::bit_cast<std::uint32_t>(0.125F)}));

  // The bits 7 are no likely result of the default formula, so finding them unchanged shows that
  // the explicit scale is passed on as it is.
  const KernelRun explicit_scale = run_with(
      attention(false, AccumulationPrecision::F32,
                zel_codegen::graph::AttentionScale{zel_codegen::graph::AttentionScale::ValueBits{7}}),
      operands, output, ts::row_major());
  EXPECT_EQ(attention_shape(explicit_scale)->scale_bits, 7U);

  // Rank 2 leaves no batch axes, so the batch count is 1, and a head width of 0 reaches the
  // infinity branch of the default scale.
  const std::vector<KernelOperand> flat = {operand({{0, 4, 4}, {0, 0, 0}}), operand({{0, 8, 8}, {0, 0, 0}}),
                                           operand({{0, 8, 8}, {0, 2, 2}})};
  const KernelRun zero_width =
      run_with(attention(false, AccumulationPrecision::F32, inverse_sqrt), flat, output, ts::row_major());
  EXPECT_THAT(attention_shape(zero_width),
              IsOkAndHolds(AttentionKernelShape{
                  1, 4, 8, 0, 2, std::bit_cast<std::uint32_t>(std::numeric_limits<float>::infinity())}));

  struct Refused {
    const char* name;
    KernelRun run;
  };
  // The entries below each break one condition of `attention_shape`, and all must end in the same
  // mismatch error.
  std::vector<Refused> refused;
  refused.push_back({"causal", run_with(attention(true, AccumulationPrecision::F32, inverse_sqrt), operands,
                                        output, ts::row_major())});
  refused.push_back({"f16 accumulation", run_with(attention(false, AccumulationPrecision::F16, inverse_sqrt),
                                                  operands, output, ts::row_major())});
  refused.push_back(
      {"not attention", run_with(TileKernelSpec{TileKernelSpec::Add{}}, operands, output, ts::row_major())});
  refused.push_back({"two operands", run_with(attention(false, AccumulationPrecision::F32, inverse_sqrt),
                                              {operands[0], operands[1]}, output, ts::row_major())});
  // The added view is a copy of the first, so the sizes still agree and the view count alone
  // causes the refusal.
  std::vector<KernelOperand> fragmented = operands;
  fragmented[1].views.push_back(fragmented[1].views[0]);
  refused.push_back({"fragmented", run_with(attention(false, AccumulationPrecision::F32, inverse_sqrt),
                                            fragmented, output, ts::row_major())});
  // Only the values' batch size changes, to 3; query and key still agree, so this exercises the
  // second half of the batch comparison.
  std::vector<KernelOperand> batch_mismatch = operands;
  batch_mismatch[2] = operand({{0, 3, 3}, {0, 48, 48}, {0, 16, 16}});
  refused.push_back({"batch mismatch", run_with(attention(false, AccumulationPrecision::F32, inverse_sqrt),
                                                batch_mismatch, output, ts::row_major())});
  // The key's width of 32 no longer equals the query's 64.
  std::vector<KernelOperand> width_mismatch = operands;
  width_mismatch[1] = operand({{0, 2, 2}, {0, 48, 48}, {0, 32, 32}});
  refused.push_back(
      {"head width mismatch", run_with(attention(false, AccumulationPrecision::F32, inverse_sqrt),
                                       width_mismatch, output, ts::row_major())});
  // The values have 40 rows against 48 key rows, while the widths stay valid.
  std::vector<KernelOperand> key_mismatch = operands;
  key_mismatch[2] = operand({{0, 2, 2}, {0, 40, 40}, {0, 16, 16}});
  refused.push_back({"key rows mismatch", run_with(attention(false, AccumulationPrecision::F32, inverse_sqrt),
                                                   key_mismatch, output, ts::row_major())});
  // All three ranks agree here, so the lower bound on the rank is what refuses the run.
  const std::vector<KernelOperand> rank_one = {operand({{0, 4, 4}}), operand({{0, 4, 4}}),
                                               operand({{0, 4, 4}})};
  refused.push_back({"rank one", run_with(attention(false, AccumulationPrecision::F32, inverse_sqrt),
                                          rank_one, output, ts::row_major())});
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_THAT(attention_shape(r.run), IsErrDebug("RequirementMismatch"));
  }

  // The shapes match throughout, so the run passes the mismatch checks and fails in the batch
  // product: 65536 * 65536 = 2^32 does not fit 32 bits.
  const std::vector<KernelOperand> huge_batch = {
      operand({{0, 65536, 65536}, {0, 65536, 65536}, {0, 1, 1}, {0, 1, 1}}),
      operand({{0, 65536, 65536}, {0, 65536, 65536}, {0, 1, 1}, {0, 1, 1}}),
      operand({{0, 65536, 65536}, {0, 65536, 65536}, {0, 1, 1}, {0, 1, 1}})};
  EXPECT_THAT(attention_shape(run_with(attention(false, AccumulationPrecision::F32, inverse_sqrt), huge_batch,
                                       output, ts::row_major())),
              IsErrDebug("ElementCountOverflow"));
}

}  // namespace
}  // namespace zel_codegen::low::call
