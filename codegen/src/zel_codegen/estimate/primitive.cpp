/*
 * Prices one call of a tile kernel, or one precision conversion, from element counts, shapes and
 * storage orders. kernel_cycles takes the element and row counts from the output, then picks a
 * formula by the kind of kernel. Kernels with several cases go through helpers here, while others
 * use shared per-element or kernel cost functions. Casts and reduction sums end in the two public
 * functions that callers can also use directly, so both routes give the same price. A typical
 * formula multiplies a rounded-up number of groups by a cost per group and adds a fixed overhead.
 */
#include "zel_codegen/estimate/primitive.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>

#include "zel_codegen/estimate/cycles.hpp"
#include "zel_codegen/kernel/cost.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::estimate::primitive {
namespace {

using std::uint64_t;
using ::zel_codegen::mid::layout::AmpOrder;
using ::zel_codegen::mid::layout::BlockMajorOrder;
using ::zel_codegen::mid::layout::ElementOrder;
using ::zel_codegen::mid::layout::MemoryClass;
using ::zel_codegen::mid::layout::Precision;
using ::zel_codegen::mid::layout::TensorType;
using ::zel_codegen::mid::operator_::GemmWeightLoad;
using ::zel_codegen::mid::operator_::TileKernelSpec;
using zel_platform::div_ceil;
using zel_platform::saturating::add;
using zel_platform::saturating::mul;
using zel_platform::saturating::sub;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// Empty work must not divide by zero: a zero divisor counts as 1.
constexpr uint64_t safe_div(uint64_t a, uint64_t b) noexcept {
  return a / std::max<uint64_t>(b, 1);
}

// Work split over workers lasts as long as the busiest worker, so the formulas divide by this
// count and round up.
constexpr uint64_t kWorkers = zel_platform::ZEL21_WORKERS_PER_TILE;

// The empty product is 1, which makes a rank-0 tensor one element; a zero extent makes the result
// 0.
uint64_t product(std::span<const std::uint32_t> extents) noexcept {
  uint64_t result = 1;
  for (const std::uint32_t extent : extents) result = mul(result, extent);
  return result;
}

std::span<const std::uint32_t> extents_of(const TensorType& type) noexcept {
  return type.shape.dims;
}

// All output elements (E) and the rows, all extents but the last (R); both 1 for rank 0.
uint64_t elements_of(const TensorType& type) noexcept {
  return product(extents_of(type));
}
// A zero last extent does not remove the rows: shape {16, 0} has 0 elements but 16 rows.
uint64_t rows_of(const TensorType& type) noexcept {
  const auto extents = extents_of(type);
  return extents.empty() ? 1 : product(extents.first(extents.size() - 1));
}

bool is_row_major(const ElementOrder& order) noexcept {
  return order.is<ElementOrder::RowMajor>();
}

// Chooses between four prices: packed F16, F32, interleaved weights, and the rest. The order of
// the checks matters, since F32 is priced alike for both weight layouts and must return before the
// interleaved case.
uint64_t gemm_cycles(const TileKernelSpec::Gemm& gemm, std::span<const TensorType> inputs,
                     const TensorType& output) {
  const bool f8 = gemm.multiply.is<Precision::F8F143>();
  // F8 halves the inner length, rounding up: a block of 240 counts as 120, so 8 panels of 16
  // instead of 15.
  const uint64_t inner = f8 ? div_ceil<uint64_t>(gemm.inner_block, 2) : gemm.inner_block;
  // Interleaving is read from the memory class of the second input, the weights; with fewer than
  // two inputs the weights count as standard.
  const bool interleaved_weights =
      inputs.size() >= 2 && inputs[1].format.layout.memory_class == MemoryClass::Zel21Interleaved;

  // The vector count: every output extent but the column axis of the output's order.
  const ElementOrder& order = output.format.layout.order;
  // k is the position of the column axis counted from the end: 1 is the last axis, 2 the one
  // before it.
  std::size_t k = 1;
  if (const auto* block = order.get_if<ElementOrder::BlockMajor>();
      block != nullptr && !block->order.is_transposed()) {
    k = 2;
  } else if (order.is_amp(AmpOrder::TransposedLeft) || order.is_amp(AmpOrder::TransposedOutput)) {
    k = 2;
  }
  const auto extents = extents_of(output);
  uint64_t vectors = 1;
  if (!extents.empty()) {
    // With fewer than k axes the first one is skipped, so a rank-1 output with k = 2 has one
    // vector.
    const std::size_t skipped = extents.size() >= k ? extents.size() - k : 0;
    for (std::size_t axis = 0; axis < extents.size(); ++axis) {
      if (axis != skipped) vectors = mul(vectors, extents[axis]);
    }
  }

  const uint64_t columns = gemm.output_columns;
  // All three conditions are needed; an F16 product with another output order falls through to the
  // panel formulas below.
  if (gemm.multiply.is<Precision::F16>() && order.is<ElementOrder::BlockMajor>() &&
      order.gemm_output_group().has_value()) {
    return kernel::cost::f16_packed_gemm_cycles(
        vectors, inner, columns,
        interleaved_weights ? GemmWeightLoad::Interleaved : GemmWeightLoad::Standard);
  }
  const uint64_t inner_panels = div_ceil<uint64_t>(inner, 16);
  const uint64_t column_panels = div_ceil<uint64_t>(columns, 16);
  if (gemm.multiply.is<Precision::F32>()) {
    // For inner 240, 64 columns and 48 vectors: 2126 + 3072 = 5198 per panel, and 15 × 5198 + 294
    // = 78264.
    const uint64_t per_panel = add(div_ceil<uint64_t>(mul(2126, column_panels), 4),
                                   div_ceil<uint64_t>(mul(columns, mul(4, vectors)), 4));
    return add(mul(inner_panels, per_panel), 294);
  }
  if (interleaved_weights) {
    // The same sizes give 15 × 4 × (4 × 48 + 160) + 294 = 21414.
    return add(mul(mul(inner_panels, column_panels), add(mul(4, vectors), 160)), 294);
  }
  // The same sizes give 1063 + 768 = 1831 per panel, and 15 × 1831 + 294 = 27759.
  const uint64_t per_panel =
      add(div_ceil<uint64_t>(mul(1063, column_panels), 4), div_ceil<uint64_t>(mul(columns, vectors), 4));
  return add(mul(inner_panels, per_panel), 294);
}

// Work is the query elements without the last axis, times the key's second-to-last extent, times
// the summed widths of query and value. Only the operand count and the ranks are checked here, and
// a mismatch returns kMax so that the call never looks cheap.
uint64_t flash_attention_cycles(std::span<const TensorType> inputs) {
  if (inputs.size() != 3) return kMax;
  const auto query = extents_of(inputs[0]);
  const auto key = extents_of(inputs[1]);
  const auto value = extents_of(inputs[2]);
  const std::size_t rank = query.size();
  if (rank < 2 || key.size() != rank || value.size() != rank) return kMax;
  const uint64_t work =
      mul(mul(product(query.first(rank - 1)), key[rank - 2]), add(query[rank - 1], value[rank - 1]));
  return add(div_ceil<uint64_t>(mul(4, work), kWorkers), cycles::KERNEL_CALL_CYCLES);
}

// Rows are rounded up to a multiple of the worker count, and no rows cost nothing, not even the
// overhead of 222. For a final, non-initial block with v = 64 a row costs 5 + 34 + 13 + 6 × 32 =
// 244.
uint64_t attention_merge_cycles(const TileKernelSpec::AttentionMerge& merge, uint64_t rows) {
  if (rows == 0) return 0;
  const uint64_t v = merge.value_dimension;
  uint64_t per_row = merge.final_block ? (merge.initial ? 3 : 5) : 0;
  per_row += merge.initial ? 27 : 34;
  per_row += 3 * (v / 16) + (v >= 16 ? 1 : 0);
  per_row += (merge.initial ? 4 : 6) * div_ceil<uint64_t>(v, 2);
  return add(mul(mul(kWorkers, div_ceil(rows, kWorkers)), per_row), 222);
}

// The source order comes from the kernel and the target from the output type. Only F16 going from
// the transposed-left order to row-major with rank 2 or more gets the unpack formula.
uint64_t rearrange_cycles(const TileKernelSpec::Rearrange& rearrange, const TensorType& output) {
  const ElementOrder& target = output.format.layout.order;
  const auto extents = extents_of(output);
  if (rearrange.from->order.is_amp(AmpOrder::TransposedLeft) &&
      output.format.precision.is<Precision::F16>() && is_row_major(target) && extents.size() >= 2) {
    const std::size_t rank = extents.size();
    const uint64_t batches = product(extents.first(rank - 2));
    // Rows are unpacked in groups of 12 and columns in pairs. For {30, 33} that is 3 groups of 90
    // × 17 + 100 = 1630, so 5190 in total.
    const uint64_t row_groups = div_ceil<uint64_t>(extents[rank - 2], 12);
    const uint64_t per_group = add(mul(90, div_ceil<uint64_t>(extents[rank - 1], 2)), 100);
    return add(mul(mul(batches, row_groups), per_group), 300);
  }
  const uint64_t elements = elements_of(output);
  // This must be tested before packing, because the packing price of a row-major output is 0.
  if (is_row_major(target)) return cycles::per_element_cycles(10, elements);
  return cycles::row_major_pack_cycles(output, elements);
}

}  // namespace

uint64_t kernel_cycles(const TileKernelSpec& kernel, std::span<const TensorType> inputs,
                       const TensorType& output) {
  const uint64_t elements = elements_of(output);
  const uint64_t rows = rows_of(output);
  return std::visit(
      [&](const auto& spec) -> uint64_t {
        using K = std::decay_t<decltype(spec)>;
        if constexpr (std::is_same_v<K, TileKernelSpec::FillZero>) {
          // The price follows the kernel's byte count, not the output shape.
          return add(div_ceil<uint64_t>(spec.bytes, 48), cycles::KERNEL_CALL_CYCLES);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::Gemm>) {
          return gemm_cycles(spec, inputs, output);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::Gelu>) {
          if (output.format.precision.is<Precision::F16>()) return kernel::cost::f16_gelu_cycles(elements);
          return cycles::per_element_cycles(10, elements);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::BiasGelu>) {
          // The Gelu price of one row contains its fixed 330, which is taken off here and added
          // once for the whole call below. The subtraction stops at 0.
          const uint64_t row_gelu = sub(kernel::cost::f16_gelu_cycles(safe_div(elements, rows)), 330);
          return add(add(mul(rows, add(row_gelu, 40)), mul(2, elements)), 330);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::AddLayerNorm>) {
          return cycles::per_element_cycles(15, elements);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::LayerNorm>) {
          return cycles::per_element_cycles(14, elements);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::LayerNormMoments>) {
          // Without an input there is nothing to reduce: only the fixed overhead.
          const uint64_t input_elements = inputs.empty() ? 0 : elements_of(inputs[0]);
          return cycles::per_element_cycles(10, input_elements);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::LayerNormApply>) {
          return add(add(mul(7, elements), mul(mul(18, spec.parts), rows)), cycles::KERNEL_CALL_CYCLES);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::ReductionSum>) {
          return reduction_sum_cycles(spec.partials, elements);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::Add>) {
          return cycles::per_element_cycles(3, elements);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::FlashAttention>) {
          return flash_attention_cycles(inputs);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::AttentionSoftmax>) {
          return kernel::cost::f16_softmax_cycles(rows, spec.key_columns, spec.padded_key_columns);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::AttentionMerge>) {
          return attention_merge_cycles(spec, rows);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::Cast>) {
          return cast_cycles(spec.from, spec.to, elements, cycles::conversion_row_width(output));
        } else {
          // A kernel kind added to the variant without a branch above fails to compile here
          // instead of being priced as a rearrange.
          static_assert(std::is_same_v<K, TileKernelSpec::Rearrange>);
          return rearrange_cycles(spec, output);
        }
      },
      kernel.value);
}

// With 4 partials of 100 elements: 6 × 3 groups × (2 × 4 + 9) + 282 = 588.
uint64_t reduction_sum_cycles(uint64_t partials, uint64_t elements) noexcept {
  if (partials < 2 || elements == 0) return 0;
  return add(mul(mul(6, div_ceil<uint64_t>(elements, 48)), add(mul(2, partials), 9)), 282);
}

uint64_t cast_cycles(const Precision& from, const Precision& to, uint64_t elements,
                     uint64_t row_width) noexcept {
  if (from.is<Precision::F16>() && to.is<Precision::F8F143>()) {
    if (row_width == 0) return add(mul(24, div_ceil<uint64_t>(elements, 48)), 330);
    // A group is 32 rows; row_width is not 0 here, so the divisor is at least 32.
    const uint64_t groups = div_ceil(elements, mul(32, row_width));
    // Narrow rows with enough groups give whole groups to workers; otherwise the groups run in
    // turn and each one's width is split. Width 16 takes the second way with 4 groups: 4 × (84 × 3
    // + 120) + 330 = 1818.
    if (row_width <= 32 && groups >= 6) {
      return add(mul(div_ceil(groups, kWorkers), add(mul(84, row_width), 120)), 330);
    }
    return add(mul(groups, add(mul(84, div_ceil(row_width, kWorkers)), 120)), 330);
  }
  if (from.is<Precision::F32>() && to.is<Precision::F16>()) {
    return add(mul(48, div_ceil<uint64_t>(elements, 12)), 330);
  }
  // Remaining pairs are priced by the bytes read and written together, 8 per cycle, and the row
  // width plays no part.
  const uint64_t bytes = from.element_size() + to.element_size();
  return add(div_ceil<uint64_t>(mul(elements, bytes), 8), cycles::KERNEL_CALL_CYCLES);
}

}  // namespace zel_codegen::estimate::primitive
