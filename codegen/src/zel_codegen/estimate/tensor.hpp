// Per-tile size of one tensor.
#pragma once

#include <cstdint>

#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/resolved.hpp"

namespace zel_codegen::estimate::tensor {

// The bytes of one tile's largest shard, padding included (saturating); the 64-bit maximum when the layout
// does not resolve on the shape, so an unusable layout never looks cheap.
[[nodiscard]] std::uint64_t maximum_shard_bytes(const ::zel_codegen::mid::layout::TensorType& tensor_type);

// The same for a layout already resolved on the tensor's shape.
[[nodiscard]] std::uint64_t maximum_shard_bytes(
    const ::zel_codegen::mid::resolved::ResolvedLayout& resolved,
    const ::zel_codegen::mid::layout::Precision& precision) noexcept;

}  // namespace zel_codegen::estimate::tensor
