/*
 * Sizes a tensor by its largest shard and turns layouts and tensor types into hash words. Both
 * size overloads multiply an element count by the element size with saturation; one resolves the
 * layout first, the other takes it resolved. For hashing, hash_type writes precision, rank and
 * extents, then hands over to hash_layout, which merges the helpers' small words with further
 * fields, so a shift changed in a helper must still fit beside the shifts of its caller.
 */
#include "zel_codegen/estimate/tensor.hpp"

#include <limits>

#include "zel_codegen/mid/resolved.hpp"
#include "zel_platform/arith.hpp"

namespace zel_codegen::estimate::tensor {

std::uint64_t maximum_shard_bytes(const ::zel_codegen::mid::layout::TensorType& tensor_type) {
  const auto largest =
      ::zel_codegen::mid::resolved::largest_shard(tensor_type.format.layout, tensor_type.shape);
  if (!largest.has_value()) return std::numeric_limits<std::uint64_t>::max();
  return zel_platform::saturating_mul<std::uint64_t>(largest->elements,
                                                     tensor_type.format.precision.element_size());
}

std::uint64_t maximum_shard_bytes(const ::zel_codegen::mid::resolved::ResolvedLayout& resolved,
                                  const ::zel_codegen::mid::layout::Precision& precision) noexcept {
  return zel_platform::saturating_mul<std::uint64_t>(resolved.maximum_tile_elements(),
                                                     precision.element_size());
}

namespace {

using ::zel_codegen::mid::layout::AxisTiling;
using ::zel_codegen::mid::layout::ElementOrder;
using ::zel_codegen::mid::layout::Precision;
using ::zel_codegen::mid::layout::TensorAxis;

// The alternative's index in the low bits, its fields above.
std::uint64_t axis_word(const TensorAxis& axis) noexcept {
  // With n = 1 this gives 4 and FromEnd gives 5, so the same n counted from either end yields
  // different words. hash_layout places the partitions from bit 20, so n must fit in the 18 bits
  // below.
  if (const auto* start = axis.get_if<TensorAxis::FromStart>()) return std::uint64_t{start->n} << 2;
  if (const auto* end = axis.get_if<TensorAxis::FromEnd>()) return 1 | std::uint64_t{end->n} << 2;
  return 2;
}

std::uint64_t order_word(const ElementOrder& order) noexcept {
  if (const auto* block = order.get_if<ElementOrder::BlockMajor>()) {
    // The word has to stay below bit 48, where hash_layout adds the memory class.
    return 1 | std::uint64_t{block->order.is_transposed()} << 2 |
           std::uint64_t{block->order.row_block()} << 8 | std::uint64_t{block->order.column_block()} << 24;
  }
  if (const auto* amp = order.get_if<ElementOrder::Amp>())
    return 2 | static_cast<std::uint64_t>(amp->order) << 2;
  return 0;
}

std::uint64_t precision_word(const Precision& precision) noexcept {
  // The cast through uint8_t stops sign extension: an exponent of -1 becomes 255, not a run of
  // ones reaching the rank that hash_type stores from bit 32.
  if (const auto* f8 = precision.get_if<Precision::F8F143>())
    return static_cast<std::uint64_t>(static_cast<std::uint8_t>(f8->scale_exponent)) << 2;
  return precision.is<Precision::F16>() ? 1 : 2;
}

}  // namespace

void hash_layout(zel_platform::FastHasher& hasher,
                 const ::zel_codegen::mid::layout::Layout& layout) noexcept {
  const auto& tiling = layout.tiling;
  hasher.write_u64(order_word(layout.order) | static_cast<std::uint64_t>(layout.memory_class) << 48);
  hasher.write_u64(std::uint64_t{tiling.tile_count} | std::uint64_t{tiling.replicas} << 16 |
                   static_cast<std::uint64_t>(tiling.axes.size()) << 32);
  for (const AxisTiling& axis : tiling.axes) {
    // The top flag separates a missing stride from a stride of 0, because value_or(0) below writes
    // the same bits for both.
    hasher.write_u64(axis_word(axis.axis) | std::uint64_t{axis.partitions} << 20 |
                     std::uint64_t{axis.padding_groups} << 36 |
                     static_cast<std::uint64_t>(axis.padding) << 52 |
                     std::uint64_t{axis.tile_stride.has_value()} << 60);
    hasher.write_u64(std::uint64_t{axis.block_size} | std::uint64_t{axis.padding_multiple} << 32);
    hasher.write_u64(std::uint64_t{axis.shard_padding_multiple} | std::uint64_t{axis.tile_stride.value_or(0)}
                                                                      << 32);
  }
}

void hash_type(zel_platform::FastHasher& hasher,
               const ::zel_codegen::mid::layout::TensorType& type) noexcept {
  const auto& dims = type.shape.dims;
  hasher.write_u64(precision_word(type.format.precision) | static_cast<std::uint64_t>(dims.size()) << 32);
  for (const std::uint32_t extent : dims) hasher.write_u64(extent);
  hash_layout(hasher, type.format.layout);
}

}  // namespace zel_codegen::estimate::tensor
