// Builders of the layout vocabulary shared by the mid-level, estimate and storage tests (test code only).
#pragma once

#include <cstdint>

#include "zel_codegen/mid/layout.hpp"

namespace zel_codegen::mid::test_support {

// The half-precision element type.
inline layout::Precision f16() {
  return layout::Precision{layout::Precision::F16{}};
}

// The block-major matrix order, transposed or not, with blocks of `rows` by `columns`.
inline layout::ElementOrder block_major(bool transposed, std::uint16_t rows = 64,
                                        std::uint16_t columns = 16) {
  using layout::BlockMajorOrder;
  return layout::ElementOrder{layout::ElementOrder::BlockMajor{
      transposed ? BlockMajorOrder{BlockMajorOrder::TransposedMatrix{rows, columns}}
                 : BlockMajorOrder{BlockMajorOrder::Matrix{rows, columns}}}};
}

// Shorthands for the axes that the layout tables name on every line.
inline constexpr layout::TensorAxis from_start(std::uint16_t n) {
  return layout::TensorAxis::from_start(n);
}
inline constexpr layout::TensorAxis from_end(std::uint16_t n) {
  return layout::TensorAxis::from_end(n);
}

// The block-major matrix order with row blocks of `rows` and column blocks of `columns`.
inline layout::ElementOrder matrix(std::uint16_t rows, std::uint16_t columns = 16) {
  return layout::ElementOrder{layout::ElementOrder::BlockMajor{
      layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{rows, columns}}}};
}

}  // namespace zel_codegen::mid::test_support
