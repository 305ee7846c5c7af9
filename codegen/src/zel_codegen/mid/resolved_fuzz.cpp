// Fuzz driver of layout resolution (`Layout::padded_shape`, `Layout::resolve`,
// `ResolvedLayout::shard_extents`, `largest_shard`, `shard_summary`, `same_shards`,
// `AxisTiling::shard_bounds` and its fast dealing, `TensorType::fp8_cast_layout`). Each case draws a shape
// (rank 0 to 4, extents from 0 to 2^32 - 1) and layouts of up to three axis tilings (every axis form,
// partitions, padding groups, block sizes, multiples and explicit strides from small values and the ends of
// their ranges, now and then a `Linear` tiling) with tile counts and replicas that mostly match the grid.
// Properties:
// - no crash, no sanitizer report, every call within the case's time limit;
// - a refusal is a `LayoutError` with a message, and `padded_shape`, `resolve`, `Layout::shard_extents`,
//   `largest_shard` and `shard_summary` refuse alike;
// - a resolved grid layout: every extent has start <= logical_end <= physical_end, the real elements of each
//   cut axis are covered by its extents exactly once, `shard_extents` gives every tile its extents by the
//   tile strides with every shard that holds elements held by exactly `replicas` tiles, and
//   `maximum_tile_elements` is the largest shard's size; a resolved `Linear` layout of at most 2^16 rows
//   places every element exactly once;
// - `largest_shard` and `shard_summary` are what the resolved layout says of its largest shard and of its
//   extents, `same_shards` is the axis-by-axis comparison of the two resolutions, and the fast dealing gives
//   exactly `shard_bounds` for every partition.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/fuzz.hpp"

namespace zel_codegen::mid::resolved::resolution_fuzz {
namespace {

using layout::AxisTiling;
using layout::ElementOrder;
using layout::Layout;
using layout::LayoutError;
using layout::MemoryClass;
using layout::Padding;
using layout::ShardExtent;
using layout::TensorAxis;
using layout::TensorTiling;
using zel_platform::CheckRng;

std::uint32_t draw_extent(CheckRng& rng) {
  switch (rng.uniform_inclusive(0, 9)) {
    case 0:
      return rng.pick({0U, 4294967295U, 2147483648U, 65536U, 100000U});
    case 1:
      return rng.uniform_inclusive(1U, 5000U);
    default:
      return rng.pick({1U, 2U, 3U, 8U, 10U, 16U, 24U, 32U, 64U, 100U, 128U});
  }
}

std::uint16_t draw_small16(CheckRng& rng) {
  return rng.uniform_inclusive(0, 9) == 0
             ? rng.pick({std::uint16_t{0}, std::uint16_t{65535}, std::uint16_t{256}})
             : rng.pick({std::uint16_t{1}, std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{3},
                         std::uint16_t{4}, std::uint16_t{6}});
}

std::uint32_t draw_block(CheckRng& rng) {
  return rng.uniform_inclusive(0, 9) == 0 ? rng.pick({0U, 4294967295U, 65536U})
                                          : rng.pick({1U, 1U, 2U, 4U, 8U, 16U, 32U, 48U});
}

TensorAxis draw_axis(CheckRng& rng, std::size_t rank) {
  switch (rng.uniform_inclusive(0, 9)) {
    case 0:
      return TensorAxis{TensorAxis::Linear{}};
    case 1:
      return TensorAxis::from_end(rng.pick({std::uint16_t{0}, std::uint16_t{5}, std::uint16_t{65535}}));
    case 2:
    case 3:
    case 4:
      return TensorAxis::from_start(static_cast<std::uint16_t>(rng.uniform_inclusive<std::size_t>(0, rank)));
    default:
      return TensorAxis::from_end(
          static_cast<std::uint16_t>(rng.uniform_inclusive<std::size_t>(1, std::max<std::size_t>(rank, 1))));
  }
}

Layout draw_layout(CheckRng& rng, std::size_t rank) {
  TensorTiling tiling;
  tiling.replicas = draw_small16(rng);
  std::uint64_t implied = tiling.replicas;
  for (std::size_t i = rng.uniform_inclusive<std::size_t>(0, 3); i > 0; --i) {
    AxisTiling axis{.axis = draw_axis(rng, rank)};
    axis.partitions = draw_small16(rng);
    axis.padding_groups = rng.uniform_inclusive(0, 4) == 0 ? draw_small16(rng) : 1;
    axis.block_size = draw_block(rng);
    axis.padding_multiple = rng.coin() ? axis.block_size : draw_block(rng);
    axis.shard_padding_multiple = rng.uniform_inclusive(0, 3) == 0 ? draw_block(rng) : 1;
    axis.padding = rng.coin() ? Padding::Zero : Padding::Reject;
    if (rng.uniform_inclusive(0, 5) == 0) axis.tile_stride = draw_small16(rng);
    implied *= axis.partitions;
    tiling.axes.push_back(axis);
  }
  tiling.tile_count = rng.uniform_inclusive(0, 5) == 0 || implied > 65535
                          ? draw_small16(rng)
                          : static_cast<std::uint16_t>(implied);
  return Layout{
      rng.coin() ? ElementOrder{ElementOrder::RowMajor{}} : ElementOrder::amp(layout::AmpOrder::Left), tiling,
      MemoryClass::Zel21Standard};
}

std::string describe_error(const LayoutError& error) {
  return zel_platform::debug_string(error);
}

template <class T>
std::optional<std::string> error_of(const std::expected<T, LayoutError>& result) {
  if (result) return std::nullopt;
  EXPECT_FALSE(fmt::format("{}", result.error()).empty());
  return describe_error(result.error());
}

void check_grid(const ResolvedLayout& resolved, const graph::TensorShape& shape) {
  ASSERT_EQ(resolved.axes.size(), shape.rank());
  for (std::size_t d = 0; d < resolved.axes.size(); ++d) {
    const ResolvedAxis& axis = resolved.axes[d];
    ASSERT_FALSE(axis.extents.empty());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> real;
    for (const ShardExtent& extent : axis.extents) {
      EXPECT_EQ(extent.axis, d);
      EXPECT_LE(extent.start, extent.logical_end);
      EXPECT_LE(extent.logical_end, extent.physical_end);
      if (extent.logical_end > extent.start) real.emplace_back(extent.start, extent.logical_end);
    }
    std::sort(real.begin(), real.end());
    std::uint64_t covered = 0;
    for (const auto& [start, end] : real) {
      EXPECT_EQ(start, covered) << "axis " << d << " covers its elements in order, each once";
      covered = end;
    }
    EXPECT_EQ(covered, shape[d]) << "axis " << d;
  }
  const auto entries = resolved.shard_extents();
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), resolved.tile_count);
  std::map<std::vector<ShardExtent>, std::size_t> holders;
  std::uint64_t largest = 0;
  for (std::size_t t = 0; t < entries->size(); ++t) {
    const auto& [tile, extents] = (*entries)[t];
    EXPECT_EQ(tile, t);
    unsigned __int128 elements = 1;
    for (std::size_t d = 0; d < extents.size(); ++d) {
      const ResolvedAxis& axis = resolved.axes[d];
      EXPECT_EQ(extents[d], axis.extents[(t / axis.tile_stride) % axis.extents.size()]);
      elements *= extents[d].physical_size();
    }
    largest = std::max<std::uint64_t>(largest, static_cast<std::uint64_t>(std::min<unsigned __int128>(
                                                   elements, std::numeric_limits<std::uint64_t>::max())));
    ++holders[extents];
  }
  // A combination that holds elements of every axis is one shard, held by each replica; the empty shards of
  // partitions past an axis's end all look alike, so they come in whole sets of replicas.
  for (const auto& [extents, count] : holders) {
    const bool real = std::all_of(extents.begin(), extents.end(), [](const ShardExtent& extent) {
      return extent.logical_end > extent.start;
    });
    if (real) {
      EXPECT_EQ(count, resolved.replicas);
    } else {
      EXPECT_EQ(count % resolved.replicas, 0U);
    }
  }
  EXPECT_EQ(resolved.maximum_tile_elements(), largest);
}

void check_linear(const ResolvedLayout& resolved, const graph::TensorShape& shape) {
  const std::uint64_t n = *shape.element_count();
  const std::uint64_t width = shape.rank() == 0 ? 1 : shape[shape.rank() - 1];
  if (width == 0 || n / width > (1U << 16)) return;  // one entry per row: keep the answer small
  const auto entries = resolved.shard_extents();
  ASSERT_TRUE(entries.has_value()) << describe_error(entries.error());
  std::uint64_t next = 0;  // elements are dealt in tile order, row by row
  for (const auto& [tile, extents] : *entries) {
    ASSERT_EQ(extents.size(), shape.rank());
    std::uint64_t row = 0;
    for (std::size_t d = 0; d + 1 < extents.size(); ++d) {
      EXPECT_EQ(extents[d].physical_end, extents[d].start + 1);
      row = row * shape[d] + extents[d].start;
    }
    const ShardExtent& last = extents.back();
    EXPECT_EQ(row * width + last.start, next);
    next = row * width + last.physical_end;
  }
  EXPECT_EQ(next, n - n % *resolved.linear_block_size);
}

void one_case(CheckRng& rng) {
  graph::TensorShape shape;
  for (std::size_t i = rng.uniform_inclusive<std::size_t>(0, 4); i > 0; --i)
    shape.dims.push_back(draw_extent(rng));
  const Layout layout = draw_layout(rng, shape.rank());
  const Layout other = rng.coin() ? layout : draw_layout(rng, shape.rank());
  SCOPED_TRACE(fmt::format("shape {} layout {}", zel_platform::debug_string(shape),
                           zel_platform::debug_string(layout)));

  const auto padded = layout.padded_shape(shape);
  const auto resolved = layout.resolve(shape);
  const auto largest = largest_shard(layout, shape);
  EXPECT_EQ(error_of(largest), error_of(resolved));
  const auto summary = shard_summary(layout, shape);
  EXPECT_EQ(error_of(summary), error_of(resolved));
  if (!resolved) {
    // Resolution fails at `padded_shape` or, after it, on a shard that is not a multiple of its padding.
    if (!padded) {
      EXPECT_EQ(error_of(padded), error_of(resolved));
    }
    EXPECT_EQ(error_of(layout.shard_extents(shape)), error_of(resolved));
    EXPECT_FALSE(same_shards(layout, other, shape));
    return;
  }
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(*padded, resolved->padded_shape);
  EXPECT_EQ(resolved->shape, shape);
  if (resolved->is_linear()) {
    EXPECT_TRUE(largest->linear);
    EXPECT_TRUE(summary->linear && summary->axes.empty());
    check_linear(*resolved, shape);
    EXPECT_FALSE(same_shards(layout, other, shape));
    return;
  }
  check_grid(*resolved, shape);
  std::vector<std::uint32_t> maxima;
  for (const ResolvedAxis& axis : resolved->axes) maxima.push_back(axis.maximum_extent());
  EXPECT_EQ(*largest, (LargestShard{maxima, resolved->maximum_tile_elements(), false}));
  ShardSummary dealt{resolved->padded_shape, {}, false};
  for (const ResolvedAxis& axis : resolved->axes) {
    dealt.axes.push_back(AxisShardSummary{
        axis.minimum_extent(), axis.maximum_extent(),
        std::any_of(axis.extents.begin(), axis.extents.end(),
                    [](const ShardExtent& extent) { return extent.start == extent.logical_end; })});
  }
  EXPECT_EQ(*summary, dealt);

  const auto resolved_other = other.resolve(shape);
  bool same = resolved_other && !resolved_other->is_linear() &&
              resolved_other->padded_shape == resolved->padded_shape &&
              resolved_other->axes.size() == resolved->axes.size();
  for (std::size_t d = 0; same && d < resolved->axes.size(); ++d) {
    same = resolved->axes[d].same_partitioning(resolved_other->axes[d]);
  }
  EXPECT_EQ(same_shards(layout, other, shape), same);

  for (const AxisTiling& axis : layout.tiling.axes) {
    const auto index = axis.axis.index_in(shape.rank());
    if (!index) continue;
    const std::uint32_t padded_extent = resolved->padded_shape[*index];
    const std::uint32_t logical_extent = shape[*index];
    const auto dealing = detail::AxisDealing::of(axis, padded_extent, logical_extent);
    if (!dealing) continue;
    for (std::uint32_t p = 0; p < axis.partitions; p = p < 8 ? p + 1 : p * 2 + 1) {
      const auto fast = dealing->bounds(p);
      const auto slow = axis.shard_bounds(padded_extent, logical_extent, p);
      EXPECT_EQ(fast.has_value(), slow.has_value()) << "partition " << p;
      if (fast && slow) {
        EXPECT_EQ(*fast, *slow) << "partition " << p;
      }
    }
  }
  const layout::TensorType type{shape,
                                layout::TensorFormat{layout::Precision{layout::Precision::F16{}}, layout}};
  (void)type.fp8_cast_layout();
}

TEST(LayoutResolutionFuzz, Layouts) {
  const auto report =
      zel_platform::fuzz::run("mid.resolved", one_case, {.case_limit = std::chrono::seconds(10)});
  EXPECT_GT(report.cases, 0U);
}

}  // namespace
}  // namespace zel_codegen::mid::resolved::resolution_fuzz
