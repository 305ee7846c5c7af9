// Named checks of the graph builders and shape inference: slices, batched products, attention and head
// splits.
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "zel_codegen/graph.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::graph::tests {
namespace {

using zel_platform::CheckRng;
using zel_platform::check::unwrap;

using Extents = std::vector<std::uint32_t>;

// Every randomized check below runs this many cases from one generator with a constant seed. A
// case's draws follow those of the cases before it, so adding or reordering a draw changes all
// later cases.
constexpr int kCases = 256;

// Batch axes that broadcast: (left, right, expected), all of one length from 0 to 4; on each axis either
// both sides carry the extent or one side carries 1.
std::tuple<Extents, Extents, Extents> broadcast_batch(CheckRng& rng) {
  // Zero axes is a wanted case: all three lists stay empty and the operands become plain matrices
  // without batch axes.
  const auto axes = rng.uniform_inclusive(0, 4);
  Extents left, right, expected;
  for (int axis = 0; axis < axes; ++axis) {
    const auto extent = rng.uniform_inclusive(1U, 128U);
    // With extent 7, the three arms give (left, right) = (7, 7), (1, 7) and (7, 1). The drawn
    // extent may itself be 1, and then the arms coincide.
    switch (rng.uniform_inclusive(0, 2)) {
      case 0:
        left.push_back(extent);
        right.push_back(extent);
        break;
      case 1:
        left.push_back(1);
        right.push_back(extent);
        break;
      default:
        left.push_back(extent);
        right.push_back(1);
        break;
    }
    // Holds for all three arms, because a side that carries 1 takes the other side's extent.
    expected.push_back(extent);
  }
  return {left, right, expected};
}

// Appends the matrix axes to its own copy of the batch list, so a caller can pass the same list
// for several operands. Batch [5, 7] with 3 rows and 4 columns gives [5, 7, 3, 4].
TensorShape with_matrix(Extents batch, std::uint32_t rows, std::uint32_t columns) {
  batch.push_back(rows);
  batch.push_back(columns);
  return TensorShape(std::move(batch));
}

// The shape the graph recorded for `value`, none when it has no entry.
std::optional<TensorShape> recorded(const ComputeGraph& graph, ValueId value) {
  const TensorShape* shape = graph.find_shape(value);
  // A missing entry becomes an empty optional, so comparing it with an expected shape fails the
  // assertion instead of dereferencing null.
  return shape == nullptr ? std::nullopt : std::optional<TensorShape>(*shape);
}

}  // namespace

ZEL_CHECK(graph::tests, slices_validate_bounds_and_preserve_other_axes) {
  ComputeGraph graph;
  const ValueId qkv = unwrap(graph.input("qkv", GraphInputKind::Host, {2, 17, 144}));
  // Keeps elements 48 to 95 of the last axis, the middle third of 144. The operation is built by
  // hand here, while the refusals below go through the `slice` builder.
  const ValueId key =
      unwrap(graph.inferred_result(OperationKind{OperationKind::Slice{AxisSlice{2, 48, 48}}}, qkv));
  ZEL_ASSERT_EQ(recorded(graph, key), std::optional<TensorShape>(TensorShape{2, 17, 48}));

  // Each entry breaks one rule. In the last, 4294967295 + 2 would wrap to 1 in 32 bits and seem to
  // lie within 144, so the sum must not be trusted in that width.
  const AxisSlice refused[] = {
      {3, 0, 1},           // the axis lies outside the rank
      {2, 140, 8},         // the end 148 lies beyond the extent 144
      {2, 0, 0},           // an empty slice
      {2, 4294967295, 2},  // start plus length overflows 32 bits
  };
  for (const AxisSlice& slice : refused) {
    ZEL_ASSERT(!graph.slice(qkv, slice.axis, slice.start, slice.length).has_value(), "{:?} was accepted",
               slice);
  }
}

ZEL_CHECK(graph::tests, randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch) {
  CheckRng rng(0x6A656D6D);
  for (int i = 0; i < kCases; ++i) {
    const auto [left_batch, right_batch, expected_batch] = broadcast_batch(rng);
    const auto m = rng.uniform_inclusive(1U, 128U);
    const auto k = rng.uniform_inclusive(1U, 128U);
    const auto n = rng.uniform_inclusive(1U, 128U);
    const bool transpose_left = rng.coin();
    const bool transpose_right = rng.coin();

    ComputeGraph graph;
    // The product is m by n with inner extent k. A transposed operand is stored with its matrix
    // axes swapped: for m = 3 and k = 4, left is [..., 4, 3] when transposed and [..., 3, 4]
    // otherwise.
    const ValueId left =
        unwrap(graph.input("left", GraphInputKind::Host,
                           transpose_left ? with_matrix(left_batch, k, m) : with_matrix(left_batch, m, k)));
    const ValueId right = unwrap(
        graph.input("right", GraphInputKind::Parameter,
                    transpose_right ? with_matrix(right_batch, n, k) : with_matrix(right_batch, k, n)));
    const ValueId product = unwrap(graph.inferred_result(
        OperationKind{OperationKind::Gemm{GemmOptions{transpose_left, transpose_right}}}, left, right));
    // The inner extent k drops out, and neither transpose flag may change the result shape.
    ZEL_ASSERT(recorded(graph, product) == std::optional<TensorShape>(with_matrix(expected_batch, m, n)),
               "random case {}", i);
  }
}

ZEL_CHECK(graph::tests, randomized_attention_preserves_query_and_value_axes) {
  CheckRng rng(0x6174746E);
  for (int i = 0; i < kCases; ++i) {
    const auto [left_batch, right_batch, expected_batch] = broadcast_batch(rng);
    const auto query_rows = rng.uniform_inclusive(1U, 128U);
    const auto key_rows = rng.uniform_inclusive(1U, 128U);
    const auto width = rng.uniform_inclusive(1U, 128U);
    const auto value_width = rng.uniform_inclusive(1U, 128U);

    ComputeGraph graph;
    const ValueId q =
        unwrap(graph.input("q", GraphInputKind::Host, with_matrix(left_batch, query_rows, width)));
    const ValueId k =
        unwrap(graph.input("k", GraphInputKind::Host, with_matrix(right_batch, key_rows, width)));
    // Value shares batch axes and rows with key, since each key row selects one value row; only
    // its width is free.
    const ValueId v =
        unwrap(graph.input("v", GraphInputKind::Host, with_matrix(right_batch, key_rows, value_width)));
    const bool causal = rng.coin();
    // A default scale holds the first variant alternative, `InverseSqrtQueryWidth`, so the coin
    // covers both forms. The added 0.01 keeps an explicit scale above zero even if the draw is
    // zero.
    AttentionScale scale;
    if (rng.coin()) scale = AttentionScale::of(rng.unit_f32() + 0.01f);
    const ValueId output = unwrap(graph.inferred_result(
        OperationKind{OperationKind::FlashAttention{AttentionOptions{causal, scale}}}, q, k, v));
    // Rows come from the query and columns from the value. Causal attention must be accepted even
    // when query and key row counts differ.
    ZEL_ASSERT(recorded(graph, output) ==
                   std::optional<TensorShape>(with_matrix(expected_batch, query_rows, value_width)),
               "random case {}", i);
  }
}

ZEL_CHECK(graph::tests, randomized_attention_rejects_nonpositive_or_nonfinite_scales) {
  CheckRng rng(0x7363616C);
  for (int i = 0; i < kCases; ++i) {
    float scale = 0.0f;
    switch (rng.uniform_inclusive(0, 3)) {
      case 0:
        scale = 0.0f;
        break;
      case 1:
        // A draw of zero gives -0.0, which is not greater than zero either.
        scale = -rng.unit_f32();
        break;
      case 2:
        scale = std::numeric_limits<float>::infinity();
        break;
      default:
        // A NaN: all exponent bits set and a nonzero fraction. It compares false with everything,
        // so a test such as `scale <= 0` alone would let it through.
        scale = std::bit_cast<float>(0x7FC00000u);
        break;
    }
    ComputeGraph graph;
    // The three shapes fit together, leaving the scale as the only reason for a refusal.
    const ValueId q = unwrap(graph.input("q", GraphInputKind::Host, {4, 8}));
    const ValueId k = unwrap(graph.input("k", GraphInputKind::Host, {4, 8}));
    const ValueId v = unwrap(graph.input("v", GraphInputKind::Host, {4, 8}));
    const bool causal = rng.coin();
    const auto result = graph.inferred_result(
        OperationKind{OperationKind::FlashAttention{AttentionOptions{causal, AttentionScale::of(scale)}}}, q,
        k, v);
    ZEL_ASSERT(!result.has_value(), "random case {}, scale {}", i, scale);
  }
}

ZEL_CHECK(graph::tests, randomized_split_heads_preserves_every_projection_element) {
  CheckRng rng(0x73706C69745F6864);
  for (int i = 0; i < kCases; ++i) {
    const auto batch = rng.uniform_inclusive(1U, 8U);
    const auto rows = rng.uniform_inclusive(1U, 256U);
    const auto heads = rng.uniform_inclusive(1U, 32U);
    const auto width = rng.uniform_inclusive(1U, 128U);

    ComputeGraph graph;
    // Building the last extent as a product guarantees that it divides evenly by the head count.
    const ValueId projection =
        unwrap(graph.input("projection", GraphInputKind::Host, {batch, rows, heads * width}));
    const ValueId split = unwrap(graph.split_heads(projection, heads));
    const TensorShape shape = unwrap(recorded(graph, split));
    // For batch 2, 5 rows, 3 heads and width 4, [2, 5, 12] becomes [6, 5, 4], with 120 elements on
    // both sides.
    ZEL_ASSERT_EQ(shape, (TensorShape{batch * heads, rows, width}));
    // The largest case has 8 * 256 * 4096 = 8388608 elements, so both counts exist and the
    // comparison is never between two empty optionals.
    ZEL_ASSERT_EQ(shape.element_count(), unwrap(recorded(graph, projection)).element_count());
  }
}

}  // namespace zel_codegen::graph::tests
