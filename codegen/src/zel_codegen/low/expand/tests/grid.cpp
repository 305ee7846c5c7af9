// Self-check of GEMM grid layouts: the left, right and result layouts of one grid give each tile the rows and
// columns it computes, and neighbouring tiles share one operand payload.
#include <cstdint>
#include <optional>
#include <vector>

#include "zel_codegen/low/test_support.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::low::expand::tests {

using mid::layout::AmpOrder;
using mid::layout::AxisTiling;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Padding;
using mid::layout::TensorAxis;
using mid::layout::TensorTiling;
using zel_platform::CheckRng;
using zel_platform::check::unwrap;
namespace ts = test_support;

// Builds the three layouts of a random grid in both tile orders and compares their shards index by
// index, taking shard `t` as the one of tile `t`.
ZEL_CHECK(low::expand::tests, randomized_gemm_grid_orders_align_operands_and_pair_shared_payloads) {
  CheckRng rng(0x677269645f6f7264);
  for (int c = 0; c < 32; ++c) {
    const auto row_partitions = static_cast<std::uint16_t>(1U << rng.uniform_inclusive(1U, 3U));
    // Both partition counts are 2, 4 or 8. The pairing check at the end relies on their being
    // even, as otherwise tiles 2i and 2i + 1 could fall on different sides of a row or column
    // boundary.
    const auto column_partitions = static_cast<std::uint16_t>(1U << (rng.uniform_inclusive(0U, 2U) + 1));
    const std::uint32_t rows = rng.uniform_inclusive(1U, 8U) * row_partitions;
    const std::uint32_t columns = rng.uniform_inclusive(1U, 3U) * 64 * column_partitions;
    const std::uint32_t inner = 64 * rng.uniform_inclusive(1U, 4U);
    const auto tiles = static_cast<std::uint16_t>(row_partitions * column_partitions);
    for (const bool column_major : {false, true}) {
      const auto tiling = [](std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block,
                             Padding padding, std::optional<std::uint16_t> stride) {
        return AxisTiling{
            TensorAxis{TensorAxis::FromEnd{from_end}}, partitions, 1, block, block, 1, padding, stride};
      };
      // The stride says how many consecutive tiles keep the same row block. In a grid of 2 rows by
      // 4 columns, row-major order puts tile 5 at row 5 / 4 = 1 and column 1; column-major order
      // puts it at row 5 % 2 = 1 and column 5 / 2 = 2.
      const Layout left{ts::amp(AmpOrder::Left),
                        TensorTiling{tiles,
                                     column_partitions,
                                     {tiling(2, row_partitions, 1, Padding::Reject,
                                             column_major ? std::uint16_t{1} : column_partitions),
                                      tiling(1, 1, 64, Padding::Zero, std::nullopt)}},
                        MemoryClass::Zel21Standard};
      // Mirrors the left layout: here the columns are partitioned, and the stride is
      // `row_partitions` exactly when the left one is 1. Swapping only one of the two would pair a
      // tile with rows and columns from different grid cells.
      const Layout right{ts::block_major(64, 16),
                         TensorTiling{tiles,
                                      row_partitions,
                                      {tiling(2, 1, 64, Padding::Zero, std::nullopt),
                                       tiling(1, column_partitions, 64, Padding::Zero,
                                              column_major ? row_partitions : std::uint16_t{1})}},
                         MemoryClass::Zel21Standard};
      const Layout result =
          Layout::amp_output_grid(64, tiles, row_partitions, column_partitions, column_major);
      const auto left_shards = unwrap(left.shard_extents(zel_codegen::graph::TensorShape{rows, inner}));
      const auto right_shards = unwrap(right.shard_extents(zel_codegen::graph::TensorShape{inner, columns}));
      const auto result_shards = unwrap(result.shard_extents(zel_codegen::graph::TensorShape{rows, columns}));
      // The loops below index the shard lists without bounds checks.
      ZEL_ASSERT(left_shards.size() >= tiles && right_shards.size() >= tiles &&
                 result_shards.size() >= tiles);
      for (std::size_t t = 0; t < tiles; ++t) {
        // The left operand must supply the rows a tile computes, and the right operand its
        // columns.
        ZEL_ASSERT(left_shards[t].second.at(0) == result_shards[t].second.at(0), "case {}", c);
        ZEL_ASSERT(right_shards[t].second.at(1) == result_shards[t].second.at(1), "case {}", c);
      }
      // Neighbouring tiles share a column block in column-major order and a row block in row-major
      // order, so both need the same part of one operand.
      for (std::size_t i = 0; i < tiles / 2u; ++i) {
        const std::size_t axis = column_major ? 1 : 0;
        ZEL_ASSERT(result_shards[2 * i].second.at(axis) == result_shards[2 * i + 1].second.at(axis),
                   "case {}", c);
      }
    }
  }
}

}  // namespace zel_codegen::low::expand::tests
