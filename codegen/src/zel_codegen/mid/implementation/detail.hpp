// Small layout helpers shared by the implementation recipes (not part of the module's interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "zel_codegen/mid/layout.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::mid::implementation::detail {

inline layout::TensorAxis from_start(std::size_t index) {
  ZEL_ENSURE(index <= std::numeric_limits<std::uint16_t>::max(), "tensor axis index beyond 16 bits");
  return layout::TensorAxis::from_start(static_cast<std::uint16_t>(index));
}

// The value when it fits 16 bits.
inline std::optional<std::uint16_t> fit16(std::uint64_t value) {
  if (value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The first axis tiling that names `index` in a tensor of `rank` axes.
template <class Tilings>
auto* first_naming(Tilings& tilings, std::size_t rank, std::size_t index) {
  for (auto& tiling : tilings) {
    if (tiling.axis.index_in(rank) == index) return &tiling;
  }
  return static_cast<decltype(&*tilings.begin())>(nullptr);
}

inline layout::TensorType with_extent(layout::TensorType type, std::size_t axis, std::uint32_t extent) {
  ZEL_ENSURE(axis < type.shape.dims.size(), "extent of an axis beyond the tensor's rank");
  type.shape.dims[axis] = extent;
  return type;
}

}  // namespace zel_codegen::mid::implementation::detail
