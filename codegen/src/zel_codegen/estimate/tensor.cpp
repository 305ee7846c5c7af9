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

}  // namespace zel_codegen::estimate::tensor
