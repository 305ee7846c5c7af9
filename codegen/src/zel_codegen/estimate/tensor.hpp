// Per-tile size of one tensor.
#pragma once

#include <cstdint>

#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_platform/hash.hpp"

namespace zel_codegen::estimate::tensor {

// The bytes of one tile's largest shard, padding included (saturating); the 64-bit maximum when the layout
// does not resolve on the shape, so an unusable layout never looks cheap.
[[nodiscard]] std::uint64_t maximum_shard_bytes(const ::zel_codegen::mid::layout::TensorType& tensor_type);

// The same for a layout already resolved on the tensor's shape.
[[nodiscard]] std::uint64_t maximum_shard_bytes(
    const ::zel_codegen::mid::resolved::ResolvedLayout& resolved,
    const ::zel_codegen::mid::layout::Precision& precision) noexcept;

// Feed `hasher` every field of the layout (or of the type), a few packed into one word: the estimate's memo
// tables hash a type at almost every lookup, and the fields one by one through their variants cost several
// times more. Equal layouts and types feed equal words.
void hash_layout(zel_platform::FastHasher& hasher, const ::zel_codegen::mid::layout::Layout& layout) noexcept;
void hash_type(zel_platform::FastHasher& hasher, const ::zel_codegen::mid::layout::TensorType& type) noexcept;

// `hash_type` as a functor for the standard unordered containers.
struct TypeHash {
  [[nodiscard]] std::size_t operator()(const ::zel_codegen::mid::layout::TensorType& type) const noexcept {
    zel_platform::FastHasher hasher;
    hash_type(hasher, type);
    return static_cast<std::size_t>(hasher.finish());
  }
};

}  // namespace zel_codegen::estimate::tensor
