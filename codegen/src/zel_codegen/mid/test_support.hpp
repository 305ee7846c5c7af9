// Builders of the layout vocabulary shared by the mid-level, estimate and storage tests (test code only).
#pragma once

#include <cstdint>

#include "zel_codegen/mid/layout.hpp"

namespace zel_codegen::mid::test_support {

// The block-major matrix order with row blocks of `rows` and column blocks of `columns`.
inline layout::ElementOrder matrix(std::uint16_t rows, std::uint16_t columns = 16) {
  return layout::ElementOrder{layout::ElementOrder::BlockMajor{
      layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{rows, columns}}}};
}

}  // namespace zel_codegen::mid::test_support
