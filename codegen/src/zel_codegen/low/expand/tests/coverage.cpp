// Self-checks of shard coverage and padding: linear and multi-axis tilings cover their tensors in whole
// blocks, padding groups stay inside their groups, and padded intersections never claim the next group.
#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "zel_codegen/low/expand/mapping.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_codegen/mid/test_support.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::low::expand::tests {

using mid::layout::AxisTiling;
using mid::layout::Layout;
using mid::layout::Padding;
using mid::layout::ShardExtent;
using mid::layout::TensorAxis;
using mid::layout::TensorTiling;
using ::zel_codegen::mid::test_support::from_end;
using zel_platform::CheckRng;
using zel_platform::check::unwrap;
namespace ts = test_support;

namespace {
// The one `block` argument fills two neighbouring fields of the tiling, so both hold the same
// value in these checks. `groups` stays at one unless a check divides the axis into padding
// groups.
AxisTiling axis_tiling(TensorAxis axis, std::uint16_t partitions, std::uint32_t block, Padding padding,
                       std::uint16_t groups = 1) {
  return AxisTiling{axis, partitions, groups, block, block, 1, padding, std::nullopt};
}
// `tiles` has to agree with the axes: the callers pass the product of all partition counts and
// `replicas`.
Layout row_major_layout(std::uint16_t tiles, std::uint16_t replicas, std::vector<AxisTiling> axes) {
  return Layout{ts::row_major(), TensorTiling{tiles, replicas, std::move(axes)},
                mid::layout::MemoryClass::Zel21Standard};
}
}  // namespace

// Maps each shard back to flat row-major indices and counts the visits per element and per tile.
// The counts then show coverage, whole blocks and balance without assuming which tile gets which
// block.
ZEL_CHECK(low::expand::tests, randomized_linear_shards_cover_flat_storage_once_in_balanced_grains) {
  // The constant seed makes a failing case number point to the same inputs on every run. Adding,
  // removing or reordering draws changes the cases that follow.
  CheckRng rng(0x666c61745f736864);
  for (int c = 0; c < 32; ++c) {
    const std::uint32_t leading = rng.uniform_inclusive(0U, 2U) + 1;
    const std::uint32_t block = 1U << (rng.uniform_inclusive(0U, 4U) + 1);
    std::vector<std::uint32_t> shape;
    for (std::uint32_t axis = 0; axis < leading; ++axis) shape.push_back(rng.uniform_inclusive(1U, 5U));
    // The last extent is a multiple of `block`, so the flat element count divides evenly and
    // `Padding::Reject` has nothing to reject.
    shape.push_back(rng.uniform_inclusive(1U, 8U) * block);
    std::uint64_t elements = 1;
    for (const std::uint32_t extent : shape) elements *= extent;
    const std::uint64_t blocks = elements / block;
    // At most one partition per block, so there is a block for each tile. Shape {3, 8} with block
    // 4 has 24 elements in 6 blocks and allows 1 to 6 partitions.
    const auto partitions = static_cast<std::uint16_t>(
        rng.uniform_inclusive(std::uint64_t{1}, std::min<std::uint64_t>(blocks, 64)));
    const Layout layout = row_major_layout(
        partitions, 1, {axis_tiling(TensorAxis{TensorAxis::Linear{}}, partitions, block, Padding::Reject)});
    const auto shards = unwrap(layout.shard_extents(zel_codegen::graph::TensorShape(shape)));
    std::vector<std::uint32_t> covered(elements, 0);
    std::vector<std::uint64_t> per_tile(partitions, 0);
    // One entry covers a run inside a single row, so a tile whose share spans several rows appears
    // in several entries; `per_tile` adds them up.
    for (const auto& [tile, extents] : shards) {
      ZEL_ASSERT(extents.size() == shape.size(), "case {}", c);
      // Flat index of the row's first element, by Horner's rule over the leading axes. For shape
      // {2, 3, 8} and leading starts (1, 2) it goes 1, then 1 * 3 + 2 = 5, then 5 * 8 = 40.
      std::uint64_t base = 0;
      for (std::size_t axis = 0; axis + 1 < shape.size(); ++axis) {
        ZEL_ASSERT(extents[axis].logical_end == extents[axis].start + 1, "case {}", c);
        base = base * shape[axis] + extents[axis].start;
      }
      base *= shape.back();
      ZEL_ASSERT(tile < partitions);
      for (std::uint64_t index = base + extents.back().start; index < base + extents.back().logical_end;
           ++index) {
        ZEL_ASSERT(index < elements);
        ++covered[index];
        ++per_tile[tile];
      }
    }
    // A count of 0 is a gap between shards and a count of 2 or more an overlap, so this one test
    // rules out both.
    ZEL_ASSERT(std::all_of(covered.begin(), covered.end(), [](std::uint32_t n) { return n == 1; }), "case {}",
               c);
    ZEL_ASSERT(
        std::all_of(per_tile.begin(), per_tile.end(), [block](std::uint64_t n) { return n % block == 0; }),
        "case {}", c);
    if (partitions > 1) {
      // A tile without any shard keeps its 0 and counts as the smallest. Six blocks of 4 on four
      // tiles must split as 8, 8, 4 and 4 elements, a difference of exactly one block.
      const auto [smallest, largest] = std::minmax_element(per_tile.begin(), per_tile.end());
      ZEL_ASSERT(*largest - *smallest <= block, "case {}", c);
    }
  }
}

// Checks each axis on its own by projecting the shards onto it, and compares the end of the last
// range with `padded_shape`, so the two layout queries have to agree.
ZEL_CHECK(low::expand::tests, randomized_multiaxis_shards_cover_padded_extents_in_whole_blocks) {
  CheckRng rng(0x73686172);
  for (int c = 0; c < 32; ++c) {
    const auto row_partitions = rng.uniform_inclusive<std::uint16_t>(1, 4);
    const auto column_partitions = rng.uniform_inclusive<std::uint16_t>(1, 4);
    const auto replicas = rng.uniform_inclusive<std::uint16_t>(1, 3);
    const std::uint32_t row_block = 1U << rng.uniform_inclusive(0U, 3U);
    const std::uint32_t column_block = 1U << rng.uniform_inclusive(0U, 3U);
    const std::uint32_t row_excess = rng.uniform_inclusive(0U, 65U);
    const std::uint32_t column_excess = rng.uniform_inclusive(0U, 65U);
    // Each axis is at least one block per partition long, so no partition has to be empty; the
    // excess then makes most lengths uneven and calls for padding.
    const zel_codegen::graph::TensorShape shape{row_partitions * row_block + row_excess,
                                                column_partitions * column_block + column_excess};
    const auto tiles = static_cast<std::uint16_t>(row_partitions * column_partitions * replicas);
    const Layout layout =
        row_major_layout(tiles, replicas,
                         {axis_tiling(from_end(1), column_partitions, column_block, Padding::Zero),
                          axis_tiling(from_end(2), row_partitions, row_block, Padding::Zero)});
    const zel_codegen::graph::TensorShape padded = unwrap(layout.padded_shape(shape));
    const auto shards = unwrap(layout.shard_extents(shape));
    ZEL_ASSERT(shards.size() == tiles, "case {}", c);
    const std::pair<std::size_t, std::pair<std::uint32_t, std::uint32_t>> axes[] = {
        {0, {row_partitions, row_block}}, {1, {column_partitions, column_block}}};
    for (const auto& [axis, partitions_and_block] : axes) {
      const auto [partitions, block] = partitions_and_block;
      // Shards that differ only in the other axis or in the replica repeat the same range, and the
      // set merges them: 2 row partitions, 3 column partitions and 2 replicas give 12 shards but 2
      // row ranges. Its order by start also lets the loop below check that the ranges join without
      // gaps.
      std::set<std::pair<std::uint32_t, std::uint32_t>> ranges;
      for (const auto& entry : shards)
        ranges.emplace(entry.second[axis].start, entry.second[axis].physical_end);
      ZEL_ASSERT(ranges.size() == partitions, "case {}", c);
      std::uint32_t expected_start = 0;
      for (const auto& [start, end] : ranges) {
        ZEL_ASSERT(start == expected_start, "case {}", c);
        ZEL_ASSERT(start % block == 0 && end % block == 0, "case {}", c);
        expected_start = end;
      }
      ZEL_ASSERT(expected_start == padded.dims[axis], "case {}", c);
    }
  }
}

// Starts and logical ends count logical columns, while padding shows only in `physical_end`. With
// width 10 and block 4 a group stores 3 blocks, 12 columns, yet the next group still starts at
// column 10.
ZEL_CHECK(low::expand::tests, randomized_partition_padding_preserves_logical_groups) {
  CheckRng rng(0x67726f75705f7064);
  for (int c = 0; c < 256; ++c) {
    const std::uint32_t groups = rng.uniform_inclusive(1U, 16U);
    const std::uint32_t width = rng.uniform_inclusive(1U, 127U);
    const std::uint32_t rows = rng.uniform_inclusive(1U, 16U);
    const std::uint32_t block = 1U << (rng.uniform_inclusive(0U, 3U) + 1);
    const std::uint32_t blocks = (width + block - 1) / block;
    // No more partitions than blocks in a group, so each can hold at least one whole block.
    const std::uint32_t per_group = rng.uniform_inclusive(1U, std::min(blocks, 8U));
    const zel_codegen::graph::TensorShape shape{rows, width * groups};
    const auto partitions = static_cast<std::uint16_t>(per_group * groups);
    const Layout layout = row_major_layout(
        partitions, 1,
        {axis_tiling(from_end(1), partitions, block, Padding::Zero, static_cast<std::uint16_t>(groups))});
    const auto shards = unwrap(layout.shard_extents(shape));
    ZEL_ASSERT(shards.size() == partitions, "case {}", c);
    for (std::uint32_t group = 0; group < groups; ++group) {
      std::uint32_t expected_start = group * width;
      std::uint64_t physical_width = 0;
      for (std::uint32_t k = 0; k < per_group; ++k) {
        // Relies on the shards being listed group by group, in column order within a group; the
        // size check above keeps the index in range.
        const auto& extents = shards[group * per_group + k].second;
        const ShardExtent& columns = extents[1];
        ZEL_ASSERT(columns.start == expected_start, "case {}", c);
        expected_start = columns.logical_end;
        ZEL_ASSERT(columns.logical_end <= (group + 1) * width, "case {}", c);
        const mid::layout::TensorFormat format = ts::format(ts::kF16, ts::row_major());
        const std::uint32_t bytes = unwrap(copy::storage_bytes(storage::ShardStorage{format, extents}));
        // Rows are not tiled, so each shard stores all of them; the 2 is the byte size of an F16
        // element. Padding columns take up storage too.
        ZEL_ASSERT(bytes == (columns.physical_end - columns.start) * rows * 2, "case {}", c);
        physical_width += columns.physical_end - columns.start;
      }
      ZEL_ASSERT(expected_start == (group + 1) * width, "case {}", c);
      ZEL_ASSERT(physical_width == std::uint64_t{blocks} * block, "case {}", c);
    }
    // Gets the padded size a second way, as the product over the axes of their summed physical
    // extents. A failed `resolve` yields `UINT64_MAX`, which cannot equal the expected value (at
    // most 128 * 16 * 16), so the assertion reports the case.
    const auto padded_elements = [&]() -> std::uint64_t {
      const auto resolved = layout.resolve(shape);
      if (!resolved) return UINT64_MAX;
      std::uint64_t product = 1;
      for (const auto& axis : resolved->axes) {
        std::uint64_t sum = 0;
        for (const ShardExtent& extent : axis.extents) sum += extent.physical_end - extent.start;
        product *= sum;
      }
      return product;
    }();
    ZEL_ASSERT(padded_elements == std::uint64_t{blocks} * block * groups * rows, "case {}", c);
    const std::uint64_t largest = unwrap(layout.resolve(shape)).maximum_tile_elements();
    // The fullest tile holds the rounded-up share of its group's blocks: 3 blocks of 4 over 2
    // partitions make 2 blocks, so 5 rows give 40 elements or 80 bytes.
    ZEL_ASSERT(zel_platform::saturating_mul<std::uint64_t>(largest, 2) ==
                   std::uint64_t{rows} * ((blocks + per_group - 1) / per_group) * block * 2,
               "case {}", c);
  }
}

ZEL_CHECK(low::expand::tests, randomized_padded_intersections_do_not_claim_adjacent_groups) {
  CheckRng rng(0x70645f696e746572);
  for (int c = 0; c < 256; ++c) {
    const std::uint32_t width = rng.uniform_inclusive(1U, 127U);
    const std::uint32_t padding = 1 + rng.uniform_inclusive(0U, 30U);
    const std::uint32_t group = rng.uniform_inclusive(0U, 30U);
    // The padding reaches numerically into the next group's columns: with width 10, group 0 and
    // padding 3, `own` ends physically at 13 while `next` starts at 10. Intersecting the physical
    // ranges alone would wrongly yield 10 to 13.
    const std::vector<ShardExtent> own = {
        {0, group * width, (group + 1) * width, (group + 1) * width + padding}};
    const std::vector<ShardExtent> next = {
        {0, (group + 1) * width, (group + 2) * width, (group + 2) * width + padding}};
    ZEL_ASSERT(mapping::intersect_extents_with_shared_padding(own, own) == std::optional(own), "case {}", c);
    ZEL_ASSERT(!mapping::intersect_extents_with_shared_padding(own, next).has_value(), "case {}", c);
    // Both extents hold the same logical columns, so they share padding only as far as the shorter
    // one goes. `partner` runs from 0, no shared padding, up to the full `padding`.
    const std::uint32_t partner = rng.uniform_inclusive(0U, padding);
    const std::vector<ShardExtent> less = {
        {0, group * width, (group + 1) * width, (group + 1) * width + partner}};
    const auto shared = unwrap(mapping::intersect_extents_with_shared_padding(own, less));
    ZEL_ASSERT(shared[0].physical_end == (group + 1) * width + partner, "case {}", c);
  }
}

}  // namespace zel_codegen::low::expand::tests
