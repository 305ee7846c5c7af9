// Formats shared by the end-to-end expansion checks (check code only).
#pragma once

#include <cstdint>
#include <optional>

#include "zel_codegen/mid/layout.hpp"

namespace zel_codegen::low::expand::tests {

inline const mid::layout::Precision kF16{mid::layout::Precision::F16{}};

// {axis counted from the end, partitions, block size (also the padding multiple), padding, tile stride},
// with shard padding multiple 1 and one padding group.
inline mid::layout::AxisTiling tiling(std::uint16_t from_end, std::uint16_t partitions,
                                      std::uint32_t block = 1,
                                      mid::layout::Padding padding = mid::layout::Padding::Reject,
                                      std::optional<std::uint16_t> stride = std::nullopt) {
  return mid::layout::AxisTiling{mid::layout::TensorAxis{mid::layout::TensorAxis::FromEnd{from_end}},
                                 partitions,
                                 1,
                                 block,
                                 block,
                                 1,
                                 padding,
                                 stride};
}

// Row-split format: rows (the axis before the last) cut into `tiles` parts, row-major, standard memory.
inline mid::layout::TensorFormat row_split(std::uint16_t tiles,
                                           mid::layout::Precision precision = mid::layout::Precision{
                                               mid::layout::Precision::F16{}}) {
  return mid::layout::TensorFormat{
      std::move(precision),
      mid::layout::Layout{mid::layout::ElementOrder{mid::layout::ElementOrder::RowMajor{}},
                          mid::layout::TensorTiling{tiles, 1, {tiling(2, tiles)}},
                          mid::layout::MemoryClass::Zel21Standard}};
}

}  // namespace zel_codegen::low::expand::tests
