/*
 * Checks how a layout's axis tilings deal the elements of a tensor out to tiles, and which 8-bit
 * layouts and shard comparisons follow from that. Fixed cases pin exact extents and error
 * messages; their layouts come from two small builders, and fields the builders do not take are
 * set on the result afterwards. The shortcut functions `largest_shard`, `shard_summary` and
 * `same_shards` are held against an answer read from a full `resolve`, so a dealing rule or an
 * error changed in one path must change in the other. Random layouts use fixed seeds, and several
 * of those tests end by checking counters, so that a run in which hardly anything resolved cannot
 * pass.
 */
#include "zel_codegen/mid/resolved.hpp"

#include <algorithm>
#include <expected>
#include <map>

#include <gtest/gtest.h>

#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/test_support.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::mid::resolved {
namespace {

using test_support::from_end;
using test_support::from_start;
using test_support::matrix;

using graph::TensorShape;
using layout::AmpOrder;
using layout::AxisTiling;
using layout::BlockMajorOrder;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Padding;
using layout::Precision;
using layout::TensorAxis;
using layout::TensorFormat;
using layout::TensorTiling;
using layout::TensorType;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsOk;

// Tiles the elements as one row-major sequence instead of cutting a dimension. It has to be the
// only tiling of its layout: beside another one, resolution reports it as outside the rank.
const TensorAxis kLinear{TensorAxis::Linear{}};

// Groups and shard padding keep the values `AxisTiling::simple` gives them, and the padding
// multiple follows the block size: an extent of 20 cut in blocks of 16 is padded to 32. Without a
// stride the layout derives one from its list of tilings.
AxisTiling cut(TensorAxis axis, std::uint16_t partitions, std::uint32_t block,
               Padding padding = Padding::Zero, std::optional<std::uint16_t> stride = std::nullopt) {
  return AxisTiling::simple({.axis = axis,
                             .partitions = partitions,
                             .block_size = block,
                             .padding = padding,
                             .tile_stride = stride});
}

// `tiles` is the total count, replicas included, so a layout that resolves needs `tiles` equal to
// `replicas` times the product of all partitions. Nothing is checked here, which lets the error
// cases build layouts that break this rule.
Layout grid(std::uint16_t tiles, std::uint16_t replicas, std::vector<AxisTiling> axes,
            ElementOrder order = ElementOrder{ElementOrder::RowMajor{}}) {
  return Layout{order, TensorTiling{tiles, replicas, std::move(axes)}, MemoryClass::Zel21Standard};
}

// (start, logical_end, physical_end) of every extent of one axis.
std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> bounds(const ResolvedAxis& axis) {
  // The axis number of each extent is dropped, so a comparison of bounds says nothing about which
  // axis they belong to.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> result;
  for (const auto& e : axis.extents) result.emplace_back(e.start, e.logical_end, e.physical_end);
  return result;
}

// One row of the error table: `layout` is resolved over `shape`, and the outcome must be either
// success or the error text given.
struct ResolutionCase {
  const char* name;
  Layout layout;
  TensorShape shape;
  const char* error;  // nullptr: resolves
};

TEST(LayoutResolution, ErrorTable) {
  // Six partitions cannot be shared evenly by four padding groups, although the extent of 8 used
  // below would split into four.
  AxisTiling groups_mismatch = cut(from_start(0), 6, 1);
  groups_mismatch.padding_groups = 4;
  AxisTiling zero_shard_multiple = cut(from_start(0), 2, 8);
  zero_shard_multiple.shard_padding_multiple = 0;
  AxisTiling zero_groups = cut(from_start(0), 2, 8);
  zero_groups.padding_groups = 0;
  // Some rows depend on arithmetic. FromEnd(2) in rank 2 is axis 0 again, hence the duplicate.
  // 4294967295 rounded up to 16 is 2^32, one past the 32-bit range. Strides 1 and 1 on four tiles
  // reach only the combinations (0, 0) and (1, 1). Strides 1 and 4 on eight tiles give each of the
  // four combinations two tiles, such as 0 and 2 for (0, 0). A linear tiling of 16 elements
  // refuses blocks of 7, and two blocks of 8 cannot serve three tiles.
  const ResolutionCase cases[] = {
      {"zero tiles", grid(0, 1, {}), TensorShape{4}, "layout has an empty tile group"},
      {"zero replicas", grid(1, 0, {}), TensorShape{4}, "layout has an empty tile group"},
      {"zero partitions", grid(1, 1, {cut(from_start(0), 0, 1)}), TensorShape{4},
       "axis tiling must have nonzero partitions and block size"},
      {"zero padding groups", grid(2, 1, {zero_groups}), TensorShape{16},
       "axis tiling must have nonzero partitions and block size"},
      {"zero shard padding multiple", grid(2, 1, {zero_shard_multiple}), TensorShape{16},
       "axis tiling must have nonzero partitions and block size"},
      {"from end zero", grid(1, 1, {cut(from_end(0), 1, 1)}), TensorShape{4, 4},
       "axis FromEnd(0) is outside rank 2"},
      {"from start beyond rank", grid(1, 1, {cut(from_start(2), 1, 1)}), TensorShape{4, 4},
       "axis FromStart(2) is outside rank 2"},
      {"duplicate axis", grid(1, 1, {cut(from_start(0), 1, 1), cut(from_end(2), 1, 1)}), TensorShape{4, 4},
       "axis 0 is tiled more than once"},
      {"linear beside another tiling", grid(1, 1, {cut(from_start(0), 1, 1), cut(kLinear, 1, 1)}),
       TensorShape{4, 4, 4}, "axis Linear is outside rank 3"},
      {"padding groups do not divide partitions", grid(6, 1, {groups_mismatch}), TensorShape{8},
       "axis extent 8 cannot be divided into 4 padding groups and 6 partitions"},
      {"rejected indivisible axis", grid(1, 1, {cut(from_start(0), 1, 16, Padding::Reject)}),
       TensorShape{100}, "axis 0 extent 100 is not divisible by block size 16"},
      {"block size larger than padding multiple",
       grid(1, 1,
            {AxisTiling{
                .axis = from_start(0), .block_size = 32, .padding_multiple = 16, .padding = Padding::Zero}}),
       TensorShape{48}, "axis 0 extent 48 is not divisible by block size 32"},
      {"padding overflows", grid(1, 1, {cut(from_start(0), 1, 16)}), TensorShape{4294967295U},
       "padded extent for axis 0 overflowed"},
      // The tile count is compared before any stride is examined.
      {"tile count mismatch", grid(4, 1, {cut(from_start(0), 2, 1, Padding::Zero, 0)}), TensorShape{8},
       "layout declares 4 tiles but its tiling implies 2"},
      {"zero stride", grid(2, 1, {cut(from_start(0), 2, 1, Padding::Zero, 0)}), TensorShape{8},
       "axis tiling must have nonzero partitions and block size"},
      {"tile mapping repeats a shard",
       grid(4, 1, {cut(from_start(0), 2, 1, Padding::Zero, 1), cut(from_start(1), 2, 1, Padding::Zero, 1)}),
       TensorShape{8, 8}, "tile strides do not form the declared partition and replica mapping"},
      {"tile count overflow",
       grid(65535, 65535, {cut(from_start(0), 65535, 1), cut(from_start(1), 65535, 1)}),
       TensorShape{65535, 65535}, "tile count calculation overflowed"},
      {"linear without whole blocks", grid(2, 1, {cut(kLinear, 1, 7)}), TensorShape{4, 4},
       "axis tiling must have nonzero partitions and block size"},
      {"linear with fewer blocks than tiles", grid(3, 1, {cut(kLinear, 1, 8)}), TensorShape{4, 4},
       "axis tiling must have nonzero partitions and block size"},
      {"linear on a scalar", grid(1, 1, {cut(kLinear, 1, 1)}), TensorShape{},
       "axis tiling must have nonzero partitions and block size"},
      {"linear element count beyond 64 bits", grid(1, 1, {cut(kLinear, 1, 1)}),
       TensorShape{4294967295U, 4294967295U, 4294967295U},
       "axis tiling must have nonzero partitions and block size"},
      {"linear", grid(2, 1, {cut(kLinear, 1, 8)}), TensorShape{4, 4}, nullptr},
      {"irregular strides that still give every shard its replicas",
       grid(8, 2, {cut(from_start(0), 2, 1, Padding::Zero, 1), cut(from_start(1), 2, 1, Padding::Zero, 4)}),
       TensorShape{8, 8}, nullptr},
  };
  for (const auto& c : cases) {
    // All rows share the two expectations below, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    if (c.error == nullptr) {
      EXPECT_THAT(c.layout.resolve(c.shape), IsOk());
    } else {
      EXPECT_THAT(c.layout.resolve(c.shape), IsErr(c.error));
    }
  }
}

TEST(LayoutResolution, PaddingOnlyToThePaddingMultiple) {
  // Extent 100 in 3 partitions of 16-blocks: padded to 112, blocks dealt 3, 2, 2.
  const auto resolved = grid(3, 1, {cut(from_start(0), 3, 16)}).resolve(TensorShape{100}).value();
  EXPECT_EQ(resolved.padded_shape, TensorShape{112});
  // Physical ends follow whole blocks: 3 × 16 = 48, then 80, then 112. Only the last logical end
  // is cut back, to the real extent of 100.
  EXPECT_EQ(bounds(resolved.axes[0]),
            (decltype(bounds(resolved.axes[0])){{0, 48, 48}, {48, 80, 80}, {80, 100, 112}}));
  // A group is padded to its padding multiple (8 here), never up to the block size.
  const auto coarse =
      grid(1, 1,
           {AxisTiling{
               .axis = from_start(0), .block_size = 4, .padding_multiple = 8, .padding = Padding::Zero}})
          .resolve(TensorShape{10});
  // Rounding 10 up to the block size of 4 would give 12, so 16 tells the two rules apart; the
  // result is still four whole blocks.
  EXPECT_EQ(coarse.value().padded_shape, TensorShape{16});
  // Untiled axes keep their extents and stride 1.
  const auto untouched = grid(1, 1, {cut(from_end(1), 1, 16)}).resolve(TensorShape{5, 20}).value();
  // FromEnd(1) is the last axis, so 20 grows to 32 and the leading 5 is left alone.
  EXPECT_EQ(untouched.padded_shape, (TensorShape{5, 32}));
  EXPECT_EQ(bounds(untouched.axes[0]), (decltype(bounds(untouched.axes[0])){{0, 5, 5}}));
  EXPECT_EQ(untouched.axes[0].tile_stride, 1U);
}

TEST(LayoutResolution, PaddingGroupsArePaddedSeparately) {
  // Two partitions in two padding groups, with blocks and padding multiple of 8. Each group takes
  // 5 of the 10 elements and is padded to 8 by itself, which gives 16 in total. One shared group
  // would have dealt 8 and 2 real elements instead of 5 and 5.
  AxisTiling two_groups{from_start(0), 2, 2, 8, 8, 1, Padding::Zero, {}};
  const auto resolved = grid(2, 1, {two_groups}).resolve(TensorShape{10}).value();
  EXPECT_EQ(resolved.padded_shape, TensorShape{16});
  // Starts count real elements when groups are padded apart. The second shard begins at 5 and its
  // physical end is 5 + 8 = 13, not its end of 16 in the padded axis.
  EXPECT_EQ(bounds(resolved.axes[0]), (decltype(bounds(resolved.axes[0])){{0, 5, 8}, {5, 10, 13}}));
  // A partition that lies wholly in padding holds no real element but keeps its physical size.
  const auto sparse = grid(4, 1,
                           {AxisTiling{.axis = from_start(0),
                                       .partitions = 4,
                                       .block_size = 8,
                                       .padding_multiple = 32,
                                       .padding = Padding::Zero}})
                          .resolve(TensorShape{40})
                          .value();
  EXPECT_EQ(sparse.padded_shape, TensorShape{64});
  // 40 is padded to 64, which makes eight blocks of 8, two for each partition. The fourth
  // partition starts at 48, past the last real element, and its logical end is raised to its
  // start, so `start <= logical_end` holds for empty shards too.
  EXPECT_EQ(bounds(sparse.axes[0]),
            (decltype(bounds(sparse.axes[0])){{0, 16, 16}, {16, 32, 32}, {32, 40, 48}, {48, 48, 64}}));
  EXPECT_TRUE(sparse.has_empty_shards());
}

// `shard_bounds` takes the padded extent, the logical extent and a partition number, and works out
// that one shard without resolving a layout.
TEST(LayoutResolution, ShardBounds) {
  AxisTiling tiling = cut(from_start(0), 2, 16);
  tiling.shard_padding_multiple = 64;
  auto first = tiling.shard_bounds(64, 40, 0).value();
  // The padded 64 is four blocks of 16, two for each partition. Shard 0 therefore ends at 32
  // logically, and the shard multiple of 64 doubles its physical size.
  EXPECT_EQ(first, std::tuple(0U, 32U, 64U));
  tiling.padding = Padding::Reject;
  EXPECT_THAT(tiling.shard_bounds(64, 40, 1), IsErr("shard extent 32 is not divisible by block size 64"));
  // Partition numbers run from 0 to 1 here; a number past the end is answered with the division
  // error rather than with an empty shard.
  EXPECT_THAT(tiling.shard_bounds(64, 40, 2),
              IsErr("axis extent 40 cannot be divided into 1 padding groups and 2 partitions"));
  // The first argument must already be padded. 40 is refused even though this tiling pads with
  // zeros, because padding the axis is a step that comes before this call.
  EXPECT_THAT(cut(from_start(0), 2, 16).shard_bounds(40, 40, 0),
              IsErr("axis 0 extent 40 is not divisible by block size 16"));
  // A zero shard padding multiple is refused instead of dividing by it.
  tiling.shard_padding_multiple = 0;
  EXPECT_THAT(tiling.shard_bounds(64, 40, 0),
              IsErr("axis tiling must have nonzero partitions and block size"));
  // Shard padding that passes 32 bits.
  AxisTiling huge = cut(from_start(0), 2, 1);
  huge.shard_padding_multiple = 4294967295U;
  // Shard 0 starts at 0, so its physical end is exactly the largest 32-bit value. Shard 1 starts
  // at 1, and the same padding would end at 2^32.
  EXPECT_EQ(huge.shard_bounds(2, 2, 0).value(), std::tuple(0U, 1U, 4294967295U));
  EXPECT_THAT(huge.shard_bounds(2, 2, 1), IsErr("padded extent for axis 0 overflowed"));
}

TEST(LayoutResolution, RankLimits) {
  // The last axis of this shape has index 65536. The highest index accepted is 65535, which is why
  // the shape with one axis fewer resolves at the end of this test.
  const TensorShape wide(std::vector<std::uint32_t>(65537, 1));
  EXPECT_THAT(grid(1, 1, {}).resolve(wide), IsErr("padded extent for axis 65536 overflowed"));
  // A linear tiling resolves without any per-axis entries, so the rank limit is met only when
  // shard extents, which carry axis numbers, are asked for.
  const auto linear = grid(1, 1, {cut(kLinear, 1, 1)}).resolve(wide);
  ASSERT_THAT(linear, IsOk());
  // This message names the rank, 65537, where the grid path above names the first axis index that
  // is too large.
  EXPECT_THAT(linear->shard_extents(), IsErr("padded extent for axis 65537 overflowed"));
  EXPECT_THAT(grid(1, 1, {}).resolve(TensorShape(std::vector<std::uint32_t>(65536, 1))), IsOk());
}

TEST(LayoutResolution, LayoutWithoutAxisTilings) {
  // Without tilings the implied count is the replica count alone, so two tiles with one replica do
  // not match while three tiles with three replicas do.
  EXPECT_THAT(grid(2, 1, {}).resolve(TensorShape{4}),
              IsErr("layout declares 2 tiles but its tiling implies 1"));
  const auto replicated = grid(3, 3, {}).shard_extents(TensorShape{4, 5}).value();
  ASSERT_EQ(replicated.size(), 3U);
  for (const auto& [tile, extents] : replicated) {
    // The first member of a shard extent is its axis number. Each tile holds the whole 4 × 5
    // tensor, with no padding.
    EXPECT_EQ(extents, (std::vector<layout::ShardExtent>{{0, 0, 4, 4}, {1, 0, 5, 5}}));
  }
}

// Validates the structural promises of a resolved grid layout.
void expect_grid_invariants(const Layout& layout, const ResolvedLayout& resolved) {
  const auto shards = resolved.shard_extents().value();
  // Fatal, because the counts gathered below mean nothing if tiles are missing or listed twice.
  ASSERT_EQ(shards.size(), layout.tiling.tile_count);
  // Every combination of extent numbers is held by exactly `replicas` tiles.
  std::map<std::vector<std::size_t>, std::uint32_t> holders;
  std::uint64_t largest = 0;
  for (const auto& [tile, extents] : shards) {
    std::vector<std::size_t> combination;
    std::uint64_t elements = 1;
    for (std::size_t d = 0; d < extents.size(); ++d) {
      const auto& axis = resolved.axes[d];
      // This is the rule that links a tile to its extent number on an axis. With stride 2 and
      // three extents, tile 5 gives 5 / 2 = 2 and 2 % 3 = 2, the last extent. An uncut axis has
      // one extent, so it yields 0 for every tile.
      combination.push_back((tile / axis.tile_stride) % axis.extents.size());
      EXPECT_EQ(extents[d], axis.extents[combination.back()]);
      EXPECT_LE(extents[d].start, extents[d].logical_end);
      EXPECT_LE(extents[d].logical_end, extents[d].physical_end);
      // Physical sizes are multiplied, so the maximum compared below counts padding as part of
      // what a tile holds.
      elements *= extents[d].physical_size();
    }
    ++holders[combination];
    largest = std::max(largest, elements);
  }
  std::uint64_t combinations = 1;
  for (const auto& axis : resolved.axes) combinations *= axis.extents.size();
  // The map contains only combinations some tile reached. Its size has to be compared with the
  // full product, or a shard held by no tile would go unnoticed.
  EXPECT_EQ(holders.size(), combinations);
  for (const auto& [combination, count] : holders) EXPECT_EQ(count, layout.tiling.replicas);
  EXPECT_EQ(resolved.maximum_tile_elements(), largest);
  // The extents of every axis cover its logical range exactly once.
  for (std::size_t d = 0; d < resolved.axes.size(); ++d) {
    std::uint64_t covered = 0;
    // Logical sizes leave padding out, and an extent lying wholly in padding adds 0, so the sum
    // must come back to the unpadded extent.
    for (const auto& extent : resolved.axes[d].extents) covered += extent.logical_size();
    EXPECT_EQ(covered, resolved.shape[d]);
  }
}

// A random grid of up to three cut axes over a random shape of rank 1 to 3. `varied` also draws rejecting
// paddings, padding multiples and block sizes that divide few extents.
std::pair<Layout, TensorShape> random_grid(zel_platform::CheckRng& rng, bool varied) {
  const std::size_t rank = rng.uniform_inclusive<std::size_t>(1, 3);
  std::vector<std::uint32_t> extents;
  for (std::size_t i = 0; i < rank; ++i) extents.push_back(rng.uniform_inclusive(1U, 150U));
  std::vector<AxisTiling> axes;
  std::uint16_t tiles = rng.uniform_inclusive<std::uint16_t>(1, 2);
  // Taken before the loop multiplies `tiles` by each partition count. The tile count thus starts
  // as the replica count and ends as the number the tiling implies.
  const std::uint16_t replicas = tiles;
  for (std::size_t i = 0; i < rank; ++i) {
    // About half of the axes stay uncut, so grids without any tiling are drawn as well.
    if (rng.coin()) continue;
    AxisTiling axis =
        varied ? cut(from_start(static_cast<std::uint16_t>(i)), rng.uniform_inclusive<std::uint16_t>(1, 5),
                     rng.pick({1U, 3U, 8U, 16U}), rng.coin() ? Padding::Zero : Padding::Reject)
               : cut(from_start(static_cast<std::uint16_t>(i)), rng.uniform_inclusive<std::uint16_t>(1, 4),
                     rng.pick({1U, 8U, 16U, 32U}));
    // One group or one group per partition: both divide the partition count, so a draw never fails
    // because groups and partitions do not match.
    axis.padding_groups = rng.pick({std::uint16_t{1}, axis.partitions});
    // This replaces the multiple that came with the block size. Padding to 1 or 4 can leave an
    // extent that blocks of 3, 8 or 16 do not divide, which is one source of the failures the
    // comparison tests want.
    if (varied) axis.padding_multiple = rng.pick({1U, 4U});
    axis.shard_padding_multiple = varied ? rng.pick({1U, 2U, 16U}) : rng.pick({1U, 16U});
    // At most 2 × 5 × 5 × 5 = 250 tiles, well inside 16 bits.
    tiles = static_cast<std::uint16_t>(tiles * axis.partitions);
    axes.push_back(axis);
  }
  return {grid(tiles, replicas, axes), TensorShape(extents)};
}

TEST(LayoutResolution, RandomGridsKeepTheirInvariants) {
  zel_platform::CheckRng rng(0x72736C76);
  int resolved_count = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const auto [layout, shape] = random_grid(rng, false);
    const auto resolved = layout.resolve(shape);
    // A draw that does not resolve has no structure to check and is skipped; the count after the
    // loop makes sure enough draws remain.
    if (!resolved) continue;
    ++resolved_count;
    SCOPED_TRACE(zel_platform::debug_string(layout));
    expect_grid_invariants(layout, *resolved);
  }
  EXPECT_GT(resolved_count, 100);
}

// The closed forms of `largest_shard` agree with a full resolution: same largest extents and elements, or the
// same error (rejected indivisible shards, overflowing extents and linear tilings included).
TEST(LayoutResolution, LargestShardAgreesWithResolution) {
  using Largest = std::expected<LargestShard, layout::LayoutError>;
  // The slow reference answer: resolve everything, then take the largest extent of each axis. For
  // a linear tiling the resolution has no axes, so the extents stay empty and only the element
  // count speaks.
  const auto from_resolution = [](const Layout& tensor_layout, const TensorShape& shape) -> Largest {
    const auto resolved = tensor_layout.resolve(shape);
    if (!resolved) return std::unexpected(resolved.error());
    LargestShard largest{{}, resolved->maximum_tile_elements(), resolved->is_linear()};
    for (const auto& axis : resolved->axes) largest.extents.push_back(axis.maximum_extent());
    return largest;
  };
  zel_platform::CheckRng rng(0x6C617267);
  int resolved_count = 0;
  int failed_count = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const auto [layout, shape] = random_grid(rng, true);
    SCOPED_TRACE(zel_platform::debug_string(layout) + " over " + zel_platform::debug_string(shape));
    const auto expected = from_resolution(layout, shape);
    (expected ? resolved_count : failed_count) += 1;
    // Comparing two `std::expected` values compares the errors as well, so a layout with several
    // problems must report the same one first in both paths.
    EXPECT_EQ(largest_shard(layout, shape), expected);
  }
  EXPECT_GT(resolved_count, 100);
  // Failures are rarer than successes but must occur, or the agreement on errors would go
  // untested.
  EXPECT_GT(failed_count, 10);
  // Extents near 2^32 take the checked path; a linear tiling has no extents.
  const std::vector<std::pair<Layout, TensorShape>> edges{
      {grid(2, 1, {cut(from_start(0), 2, 16)}), TensorShape{4'294'967'264U}},
      {grid(3, 1, {cut(from_start(1), 3, 1)}), TensorShape{2, 2'000'000'000U}},
      {grid(4, 1, {cut(kLinear, 1, 5)}), TensorShape{3, 10}},
      {grid(4, 1, {cut(kLinear, 1, 7)}), TensorShape{3, 10}},
  };
  // 4294967264 is 2^32 − 32, still a multiple of 16. Blocks of 7 do not divide the 30 elements, so
  // the last pair compares two errors.
  for (const auto& [layout, shape] : edges) {
    SCOPED_TRACE(zel_platform::debug_string(layout) + " over " + zel_platform::debug_string(shape));
    EXPECT_EQ(largest_shard(layout, shape), from_resolution(layout, shape));
  }
}

// The summary read from a full resolution: what `shard_summary` must say without dealing out every partition.
std::expected<ShardSummary, layout::LayoutError> summary_of_resolution(const Layout& tensor_layout,
                                                                       const TensorShape& shape) {
  const auto resolved = tensor_layout.resolve(shape);
  if (!resolved) return std::unexpected(resolved.error());
  ShardSummary summary{resolved->padded_shape, {}, resolved->is_linear()};
  for (const auto& axis : resolved->axes) {
    // Emptiness is judged by the logical range, because an extent lying in padding can still have
    // a physical size. It therefore cannot be derived from the minimum extent.
    const bool empty = std::any_of(axis.extents.begin(), axis.extents.end(),
                                   [](const layout::ShardExtent& e) { return e.start == e.logical_end; });
    summary.axes.push_back(AxisShardSummary{axis.minimum_extent(), axis.maximum_extent(), empty});
  }
  // Checks the summary's own `has_empty_shards` against the resolution's, since comparing the
  // stored members alone would not exercise it.
  EXPECT_EQ(summary.has_empty_shards(), resolved->has_empty_shards());
  return summary;
}

// The closed forms of `shard_summary` agree with a full resolution: same padded shape and per-axis smallest,
// largest and empty extents, or the same error. Random grids deal blocks unevenly, leave tail partitions
// empty and pad groups apart; the edges take the checked path, a linear tiling and shards that no block
// reaches.
TEST(LayoutResolution, ShardSummaryAgreesWithResolution) {
  zel_platform::CheckRng rng(0x73756D6D);
  // These three count the kinds of outcome the random draws must produce: errors, layouts with an
  // empty shard, and axes whose shards differ in size.
  int failed = 0;
  int empty = 0;
  int uneven = 0;
  // Half the trials cut one axis of a short extent into many partitions, so that some are left empty.
  const auto crowded = [&rng]() -> std::pair<Layout, TensorShape> {
    // A short extent leaves few blocks to deal. Extent 5 padded to 24 in blocks of 8 gives three
    // blocks; with eight partitions in one group, the first holds all the real elements, two hold
    // only padding and five get no block.
    const std::uint32_t extent = rng.uniform_inclusive(1U, 40U);
    AxisTiling axis = cut(from_end(1), rng.uniform_inclusive<std::uint16_t>(1, 8), rng.pick({1U, 4U, 8U}),
                          rng.coin() ? Padding::Zero : Padding::Reject);
    axis.padding_groups = rng.pick({std::uint16_t{1}, axis.partitions});
    // A multiple of the block size, so a group that is padded always consists of whole blocks.
    axis.padding_multiple = axis.block_size * rng.pick({1U, 3U});
    axis.shard_padding_multiple = rng.pick({1U, 2U, 16U});
    return {grid(axis.partitions, 1, {axis}), TensorShape{3, extent}};
  };
  for (int trial = 0; trial < 600; ++trial) {
    const auto [layout, shape] = trial % 2 == 0 ? random_grid(rng, true) : crowded();
    SCOPED_TRACE(zel_platform::debug_string(layout) + " over " + zel_platform::debug_string(shape));
    const auto expected = summary_of_resolution(layout, shape);
    // Runs before the error check below, so failing layouts are compared too, error against error.
    EXPECT_EQ(shard_summary(layout, shape), expected);
    if (!expected) {
      ++failed;
      continue;
    }
    empty += expected->has_empty_shards() ? 1 : 0;
    uneven += std::any_of(expected->axes.begin(), expected->axes.end(),
                          [](const AxisShardSummary& a) { return a.minimum_extent != a.maximum_extent; });
  }
  EXPECT_GT(failed, 10);
  EXPECT_GT(empty, 10);
  EXPECT_GT(uneven, 10);
  // A shard of three blocks is 12 elements, no multiple of 8, and `Reject` refuses to pad it.
  // Shards of two or four blocks pass, so the block count decides which shard fails.
  AxisTiling rejecting = cut(from_start(0), 3, 4, Padding::Reject);
  rejecting.shard_padding_multiple = 8;
  const std::vector<std::pair<Layout, TensorShape>> edges{
      {grid(2, 1, {cut(from_start(0), 2, 16)}), TensorShape{4'294'967'264U}},
      {grid(3, 1, {cut(from_start(1), 3, 1)}), TensorShape{2, 2'000'000'000U}},
      {grid(4, 1, {cut(kLinear, 1, 5)}), TensorShape{3, 10}},
      {grid(4, 1, {cut(kLinear, 1, 7)}), TensorShape{3, 10}},
      // Five partitions of two blocks: the last three are empty, the second holds the logical tail.
      {grid(5, 1, {cut(from_start(0), 5, 16)}), TensorShape{20}},
      // Seven blocks over three partitions: 3, 2, 2 blocks; the last one ends past the logical extent.
      {grid(3, 1, {cut(from_start(0), 3, 4)}), TensorShape{26}},
      // Rejected shard padding of 8: shards of 4, 4 and 3 blocks of 4 fail on the third shard; of 3, 2 and 2
      // blocks on the first.
      {grid(3, 1, {rejecting}), TensorShape{44}},
      {grid(3, 1, {rejecting}), TensorShape{28}},
  };
  for (const auto& [layout, shape] : edges) {
    SCOPED_TRACE(zel_platform::debug_string(layout) + " over " + zel_platform::debug_string(shape));
    EXPECT_EQ(shard_summary(layout, shape), summary_of_resolution(layout, shape));
  }
}

// Nested strides are accepted without walking the tiles; every other stride choice still gets the full check.
// The oracle counts the tiles of every partition combination.
TEST(LayoutResolution, ExplicitStridesAgreeWithACountOfEveryTile) {
  // Deals every tile to its combination of partition numbers by brute force. With partitions 2 and
  // 3, strides 1 and 2 give six tiles six combinations; strides 2 and 1 send both tile 1 and tile
  // 4 to (0, 1), and another combination is left out.
  const auto valid = [](const TensorTiling& tiling, const std::vector<std::uint32_t>& strides) {
    std::map<std::vector<std::uint32_t>, std::uint32_t> counts;
    for (std::uint32_t tile = 0; tile < tiling.tile_count; ++tile) {
      std::vector<std::uint32_t> combination;
      for (std::size_t i = 0; i < strides.size(); ++i)
        combination.push_back((tile / strides[i]) % tiling.axes[i].partitions);
      ++counts[combination];
    }
    std::uint64_t combinations = 1;
    for (const auto& axis : tiling.axes) combinations *= axis.partitions;
    // Combinations that no tile reaches are absent from the map, so the counts below cannot reveal
    // them.
    if (counts.size() != combinations) return false;
    return std::all_of(counts.begin(), counts.end(),
                       [&](const auto& entry) { return entry.second == tiling.replicas; });
  };
  zel_platform::CheckRng rng(0x6E657374);
  int accepted = 0;
  int rejected = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const std::uint16_t replicas = rng.pick({std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{3}});
    std::uint16_t tiles = replicas;
    std::vector<AxisTiling> axes;
    for (std::uint16_t i = 0; i < 3; ++i) {
      const auto partitions = rng.uniform_inclusive<std::uint16_t>(1, 4);
      // Each axis gets an explicit stride drawn without regard to the others, so nested, irregular
      // and clashing mappings all turn up.
      axes.push_back(cut(from_start(i), partitions, 1, Padding::Zero,
                         rng.pick({std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{3}, std::uint16_t{4},
                                   std::uint16_t{6}, std::uint16_t{8}, std::uint16_t{12}})));
      tiles = static_cast<std::uint16_t>(tiles * partitions);
    }
    // The declared count matches the partitions and replicas, and blocks of 1 need no padding, so
    // the strides are what decides whether the layout is accepted.
    const Layout layout = grid(tiles, replicas, axes);
    // Reading the strides succeeds even for mappings that are rejected later; the check of the
    // mapping belongs to the call that computes the padded shape.
    const std::vector<std::uint32_t> strides = layout.tiling.axis_strides().value();
    SCOPED_TRACE(zel_platform::debug_string(layout));
    const bool expected = valid(layout.tiling, strides);
    (expected ? accepted : rejected) += 1;
    EXPECT_EQ(layout.padded_shape(TensorShape{96, 96, 96}).has_value(), expected);
  }
  EXPECT_GT(accepted, 20);
  EXPECT_GT(rejected, 20);
}

TEST(LayoutResolution, LinearTilingDealsBlocksRowByRow) {
  // 3 × 10 elements in blocks of 5: six blocks over four tiles (2, 2, 1, 1).
  const auto entries = grid(4, 1, {cut(kLinear, 1, 5)}).shard_extents(TensorShape{3, 10}).value();
  // 99 marks an element no tile has claimed; the tiles here are numbered 0 to 3.
  std::vector<std::uint64_t> owner(30, 99);
  std::vector<std::uint32_t> per_tile(4, 0);
  for (const auto& [tile, extents] : entries) {
    ASSERT_EQ(extents.size(), 2U);
    // A linear shard is listed as pieces of single rows, so every piece is one element thick on
    // the leading axis.
    EXPECT_EQ(extents[0].physical_end, extents[0].start + 1);
    for (std::uint32_t c = extents[1].start; c < extents[1].logical_end; ++c) {
      const std::uint32_t element = extents[0].start * 10 + c;
      // Must still be unclaimed, which catches an element dealt twice. The count after the loop
      // catches one that was never dealt.
      EXPECT_EQ(owner[element], 99U) << element;
      owner[element] = tile;
      ++per_tile[tile];
    }
  }
  EXPECT_EQ(per_tile, (std::vector<std::uint32_t>{10, 10, 5, 5}));
  EXPECT_EQ(std::count(owner.begin(), owner.end(), 99U), 0);
  // Tile 1 takes elements 10..19: exactly row 1.
  EXPECT_EQ(entries[1].second, (std::vector<layout::ShardExtent>{{0, 1, 2, 2}, {1, 0, 10, 10}}));
  const auto resolved = grid(4, 1, {cut(kLinear, 1, 5)}).resolve(TensorShape{3, 10}).value();
  EXPECT_TRUE(resolved.is_linear());
  // Linear shards do not form a grid, so there are no per-axis extents; the tile maximum and the
  // empty-shard query still have to answer.
  EXPECT_TRUE(resolved.axes.empty());
  EXPECT_EQ(resolved.maximum_tile_elements(), 10U);
  EXPECT_FALSE(resolved.has_empty_shards());
}

TEST(LayoutResolution, RandomLinearTilingsCoverEveryElementOnce) {
  zel_platform::CheckRng rng(0x6C696E65);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<std::uint32_t> extents;
    const std::size_t rank = rng.uniform_inclusive<std::size_t>(1, 3);
    std::uint64_t count = 1;
    // The product uses the reference returned by `emplace_back`, so the extent is stored and
    // multiplied in one step.
    for (std::size_t i = 0; i < rank; ++i) count *= extents.emplace_back(rng.uniform_inclusive(1U, 12U));
    const std::uint32_t block = rng.pick({1U, 2U, 3U, 4U, 6U});
    // A block size that does not divide the element count is refused, so `.value()` below would
    // throw for it.
    if (count % block != 0) continue;
    const std::uint64_t blocks = count / block;
    // A linear tiling needs at least one block per tile, so the tile count is capped by the number
    // of blocks as well as by 9.
    const auto tiles = static_cast<std::uint16_t>(
        rng.uniform_inclusive<std::uint64_t>(1, std::min<std::uint64_t>(blocks, 9)));
    const TensorShape shape(extents);
    SCOPED_TRACE(zel_platform::debug_string(std::tuple(shape, block, tiles)));
    const auto entries = grid(tiles, 1, {cut(kLinear, 1, block)}).shard_extents(shape).value();
    std::vector<int> owner(count, -1);
    std::vector<std::uint64_t> held(tiles, 0);
    for (const auto& [tile, shard] : entries) {
      ASSERT_EQ(shard.size(), rank);
      // Folds the leading coordinates into one row number. In shape 2 × 3 × 4, a piece at (1, 2)
      // lies in row 1 × 3 + 2 = 5 and its elements start at 5 × 4 = 20. For rank 1 the loop does
      // not run and the row stays 0.
      std::uint64_t row = 0;
      for (std::size_t i = 0; i + 1 < rank; ++i) {
        ASSERT_EQ(shard[i].logical_end, shard[i].start + 1);
        row = row * extents[i] + shard[i].start;
      }
      for (std::uint32_t c = shard.back().start; c < shard.back().logical_end; ++c) {
        const std::uint64_t element = row * extents.back() + c;
        ASSERT_EQ(owner[element], -1);
        owner[element] = tile;
        ++held[tile];
      }
    }
    EXPECT_EQ(std::count(owner.begin(), owner.end(), -1), 0);
    // Contiguous runs of k / T or k / T + 1 blocks, the larger runs on the lower tiles.
    for (std::uint16_t t = 0; t < tiles; ++t) {
      // Seven blocks on three tiles give 7 / 3 = 2 each and one left over, so tile 0 holds three
      // blocks and the others two.
      EXPECT_EQ(held[t], (blocks / tiles + (t < blocks % tiles ? 1 : 0)) * block);
    }
    // Owners that never decrease along the row-major sequence mean that each tile holds one
    // unbroken run, in tile order.
    EXPECT_TRUE(std::is_sorted(owner.begin(), owner.end()));
  }
}

TensorType type_of(TensorShape shape, Layout layout, Precision precision = Precision{Precision::F16{}}) {
  return TensorType{std::move(shape), TensorFormat{precision, std::move(layout)}};
}

TEST(Fp8CastLayout, KeepsOrRejectsByOrder) {
  // For a row-major order no panel width matters, so even a 3 × 5 tensor keeps its layout.
  const Layout row_major = grid(1, 1, {});
  EXPECT_EQ(type_of(TensorShape{3, 5}, row_major).fp8_cast_layout(), row_major);
  const Layout block64 = grid(1, 1, {}, matrix(64));
  EXPECT_EQ(type_of(TensorShape{64, 64}, block64).fp8_cast_layout(), block64);
  // The same shape was accepted just above with blocks of 64, so the element order alone causes
  // the refusal.
  EXPECT_EQ(type_of(TensorShape{64, 64}, grid(1, 1, {}, matrix(16))).fp8_cast_layout(), std::nullopt);
  const Layout output = grid(1, 1, {}, ElementOrder::amp(AmpOrder::Output));
  EXPECT_EQ(type_of(TensorShape{7, 16}, output).fp8_cast_layout(), output);
  // Right operands need whole 32-column panels on the last axis, transposed left ones on the second-to-last.
  const Layout right = grid(2, 1, {cut(from_end(1), 2, 32)}, ElementOrder::amp(AmpOrder::TransposedRight));
  EXPECT_EQ(type_of(TensorShape{16, 64}, right).fp8_cast_layout(), right);
  // 48 columns are three blocks of 16, dealt as 32 and 16. The second shard is half a panel, and
  // unlike a left operand this order gets no extra padding.
  const Layout narrow_right =
      grid(2, 1, {cut(from_end(1), 2, 16)}, ElementOrder::amp(AmpOrder::TransposedRight));
  EXPECT_EQ(type_of(TensorShape{16, 48}, narrow_right).fp8_cast_layout(), std::nullopt);
  const Layout transposed_left =
      grid(2, 1, {cut(from_end(2), 2, 32)}, ElementOrder::amp(AmpOrder::TransposedLeft));
  EXPECT_EQ(type_of(TensorShape{64, 16}, transposed_left).fp8_cast_layout(), transposed_left);
  // A tensor of rank 1 has no second-to-last axis, so the tiling does not resolve.
  EXPECT_EQ(type_of(TensorShape{16}, transposed_left).fp8_cast_layout(), std::nullopt);
  // A layout that does not resolve has no 8-bit form.
  EXPECT_EQ(type_of(TensorShape{16, 64},
                    grid(3, 1, {cut(from_end(1), 2, 32)}, ElementOrder::amp(AmpOrder::TransposedRight)))
                .fp8_cast_layout(),
            std::nullopt);
}

TEST(Fp8CastLayout, LeftPadsTheTailShardToWholePanels) {
  // Shards 32, 32 and 16 wide: the tail shard is padded to a whole 32-column panel.
  const Layout left = grid(3, 1, {cut(from_end(1), 3, 16)}, ElementOrder::amp(AmpOrder::Left));
  const auto cast = type_of(TensorShape{8, 80}, left).fp8_cast_layout();
  ASSERT_TRUE(cast.has_value());
  Layout expected = left;
  // Raising the multiple to 32 leaves the two full shards as they are and grows only the tail from
  // 16 to 32. Nothing else in the layout may change, hence the comparison with a copy.
  expected.tiling.axes[0].shard_padding_multiple = 32;
  EXPECT_EQ(*cast, expected);
  // Shards 32, 16, 32 and 16 wide (two padding groups): a short shard before the tail cannot be padded.
  const Layout uneven = grid(4, 1,
                             {AxisTiling{.axis = from_end(1),
                                         .partitions = 4,
                                         .padding_groups = 2,
                                         .block_size = 16,
                                         .padding_multiple = 16,
                                         .padding = Padding::Zero}},
                             ElementOrder::amp(AmpOrder::Left));
  EXPECT_EQ(type_of(TensorShape{8, 96}, uneven).fp8_cast_layout(), std::nullopt);
  // No tiling names the last axis.
  EXPECT_EQ(type_of(TensorShape{8, 84}, grid(1, 1, {}, ElementOrder::amp(AmpOrder::Left))).fp8_cast_layout(),
            std::nullopt);
}

TEST(Fp8CastLayout, LeftRoundsTheShardMultipleToWholePanels) {
  // Shards of 64 and 48 columns under a shard padding multiple of 48: physical sizes 96 and 48. Keeping 48
  // would leave a tail that is no whole number of 32-column panels; it is rounded up to 64.
  Layout coarse = grid(2, 1, {cut(from_end(1), 2, 16)}, ElementOrder::amp(AmpOrder::Left));
  coarse.tiling.axes[0].shard_padding_multiple = 48;
  const TensorShape shape{8, 112};
  const auto cast = type_of(shape, coarse).fp8_cast_layout();
  ASSERT_TRUE(cast.has_value());
  EXPECT_EQ(cast->tiling.axes[0].shard_padding_multiple, 64U);
  const auto resolved = cast->resolve(shape).value();
  // With the multiple at 64, the shards of 64 and 48 columns both become 64 wide, two panels each.
  EXPECT_TRUE(resolved.axes[1].extents_are_multiple_of(32));
  // With `Reject` padding the raised multiple does not resolve, so there is no 8-bit layout.
  Layout strict = grid(3, 1, {cut(from_end(1), 3, 16)}, ElementOrder::amp(AmpOrder::Left));
  strict.tiling.axes[0].padding = Padding::Reject;
  // Shows that the layout itself is valid: its shards of 32, 32 and 16 need no padding. The
  // refusal below can then come only from the raised multiple, which the tail of 16 does not meet.
  ASSERT_THAT(strict.resolve(TensorShape{8, 80}), IsOk());
  EXPECT_EQ(type_of(TensorShape{8, 80}, strict).fp8_cast_layout(), std::nullopt);
}

TEST(SameDistribution, ComparesShardsAndTiles) {
  const TensorShape shape{64, 96};
  const Layout a = grid(2, 1, {cut(from_end(1), 2, 16)}, ElementOrder::amp(AmpOrder::Left));
  Layout b = a;
  b.order = ElementOrder{ElementOrder::RowMajor{}};
  b.memory_class = MemoryClass::Zel21Interleaved;
  // Element order, memory class and precision differ on purpose; only which elements sit on which
  // tile may count.
  EXPECT_TRUE(
      implementation::same_distribution(type_of(shape, a), type_of(shape, b, Precision{Precision::F32{}})));
  // Identical shards but a different declared tile count.
  EXPECT_FALSE(
      implementation::same_distribution(type_of(shape, grid(1, 1, {})), type_of(shape, grid(2, 2, {}))));
  // One side fails to resolve.
  EXPECT_FALSE(implementation::same_distribution(type_of(shape, a),
                                                 type_of(shape, grid(2, 1, {cut(from_end(3), 2, 16)}))));
  // Linear tilings never compare equal.
  const Layout linear = grid(2, 1, {cut(kLinear, 1, 16)});
  // Even a layout compared with itself gives false here, so callers cannot take the function for a
  // test of equality.
  EXPECT_FALSE(implementation::same_distribution(type_of(shape, linear), type_of(shape, linear)));
  // Different shapes, or different strides of a cut axis.
  EXPECT_FALSE(implementation::same_distribution(type_of(shape, a), type_of(TensorShape{64, 80}, a)));
  // Tilings without an explicit stride get one that depends on their place in the list. Swapping
  // the two entries keeps every extent but sends shards to other tiles.
  const Layout two_axes = grid(4, 1, {cut(from_end(1), 2, 16), cut(from_end(2), 2, 16)});
  const Layout swapped = grid(4, 1, {cut(from_end(2), 2, 16), cut(from_end(1), 2, 16)});
  EXPECT_FALSE(implementation::same_distribution(type_of(shape, two_axes), type_of(shape, swapped)));
  EXPECT_TRUE(implementation::same_distribution(type_of(shape, two_axes), type_of(shape, two_axes)));
}

// `same_shards` says what comparing the two resolutions says: same padded shape, neither linear, and per axis
// the same extents (and strides where an axis has several). The second layout is a small change of the first,
// so that many pairs deal alike through different tilings.
TEST(SameDistribution, SameShardsAgreesWithComparingResolutions) {
  // The reference answer for a pair of layouts. A layout that fails to resolve counts as
  // different, so two layouts with the same error are not the same either.
  const auto oracle = [](const Layout& a, const Layout& b, const TensorShape& shape) {
    const auto left = a.resolve(shape);
    const auto right = b.resolve(shape);
    if (!left || !right || left->padded_shape != right->padded_shape) return false;
    if (left->is_linear() || right->is_linear()) return false;
    return std::ranges::equal(left->axes, right->axes, [](const ResolvedAxis& x, const ResolvedAxis& y) {
      return x.same_partitioning(y);
    });
  };
  zel_platform::CheckRng rng(0x73686172);
  int same = 0;
  int different = 0;
  for (int trial = 0; trial < 600; ++trial) {
    const auto [a, shape] = random_grid(rng, true);
    Layout b = a;
    auto& axes = b.tiling.axes;
    if (!axes.empty()) {
      AxisTiling& axis = axes[rng.uniform_inclusive<std::size_t>(0, axes.size() - 1)];
      switch (rng.uniform_inclusive(0, 5)) {
        case 0:
          // Only the block size changes; the padding multiple keeps its drawn value, so the new
          // block may no longer divide the padded extent and the second layout may fail to
          // resolve.
          axis.block_size = rng.pick({1U, 2U, 3U, 8U, 16U});
          break;
        case 1:
          // Makes a difference only where something would have to be padded; extents that already
          // fit are dealt alike under both settings.
          axis.padding = axis.padding == Padding::Zero ? Padding::Reject : Padding::Zero;
          break;
        case 2:
          axis.shard_padding_multiple = rng.pick({1U, 2U, 16U});
          break;
        case 3:
          axis.padding_groups = rng.pick({std::uint16_t{1}, axis.partitions});
          break;
        case 4: {
          // The implicit stride made explicit, or another one.
          const auto strides = b.tiling.axis_strides();
          // Index 0 is the stride of the first tiling whichever one was drawn: it restates the
          // implicit value for that tiling and can move the shards of a later one.
          if (strides) axis.tile_stride = static_cast<std::uint16_t>((*strides)[0]);
          break;
        }
        default:
          // An axis cut once deals like an uncut one.
          if (axis.partitions == 1) axes.erase(axes.begin());
          break;
      }
    }
    SCOPED_TRACE(zel_platform::debug_string(a) + " vs " + zel_platform::debug_string(b) + " over " +
                 zel_platform::debug_string(shape));
    const bool expected = oracle(a, b, shape);
    (expected ? same : different) += 1;
    EXPECT_EQ(same_shards(a, b, shape), expected);
    // Asked in both directions, because the answer must not depend on which layout comes first.
    EXPECT_EQ(same_shards(b, a, shape), expected);
  }
  EXPECT_GT(same, 100);
  EXPECT_GT(different, 100);
  // Extents near 2^32 deal without the closed form; a linear tiling never compares equal.
  const TensorShape huge{4'294'967'264U};
  const Layout blocks = grid(2, 1, {cut(from_start(0), 2, 16)});
  Layout padded = blocks;
  // Each half has 2147483632 elements, 16 short of a multiple of 32, so this multiple enlarges
  // both shards physically. The logical ranges stay equal, and the second physical end,
  // 4294967280, still fits 32 bits.
  padded.tiling.axes[0].shard_padding_multiple = 32;
  EXPECT_EQ(same_shards(blocks, blocks, huge), oracle(blocks, blocks, huge));
  EXPECT_EQ(same_shards(blocks, padded, huge), oracle(blocks, padded, huge));
  const Layout linear = grid(4, 1, {cut(kLinear, 1, 5)});
  EXPECT_FALSE(same_shards(linear, linear, TensorShape{3, 10}));
}

TEST(ResolvedAxis, Queries) {
  // The last extent holds 20 real elements in a physical size of 32, so the queries below see
  // three equal extents.
  const ResolvedAxis axis{{{0, 0, 32, 32}, {0, 32, 64, 64}, {0, 64, 84, 96}}, 1};
  EXPECT_EQ(axis.maximum_extent(), 32U);
  EXPECT_EQ(axis.minimum_extent(), 32U);
  EXPECT_TRUE(axis.extents_are_multiple_of(32));
  EXPECT_FALSE(axis.extents_are_multiple_of(64));
  // A multiple of 0 is answered with false instead of being divided by.
  EXPECT_FALSE(axis.extents_are_multiple_of(0));
  EXPECT_TRUE(axis.complete_panels_except_tail(32));
  const ResolvedAxis empty{{}, 1};
  EXPECT_EQ(empty.maximum_extent(), 0U);
  EXPECT_EQ(empty.minimum_extent(), 0U);
  // With no extents there is nothing to violate the condition, so it holds even for 0.
  EXPECT_TRUE(empty.extents_are_multiple_of(0));
  const ResolvedAxis uneven{{{0, 0, 20, 20}, {0, 20, 52, 52}}, 2};
  // Only the last extent may be an incomplete panel; here it is the first that has 20 of 32.
  EXPECT_FALSE(uneven.complete_panels_except_tail(32));
  EXPECT_EQ(uneven.minimum_extent(), 20U);
  ResolvedAxis restrided = uneven;
  restrided.tile_stride = 3;
  // With two extents the stride decides which tile holds which one, so equal extents are not
  // enough.
  EXPECT_FALSE(uneven.same_partitioning(restrided));
  const ResolvedAxis single{{{0, 0, 8, 8}}, 1};
  ResolvedAxis single_restrided = single;
  // With a single extent every tile gets number 0 whatever the stride is, so the stride must be
  // ignored.
  single_restrided.tile_stride = 5;
  EXPECT_TRUE(single.same_partitioning(single_restrided));
}

}  // namespace
}  // namespace zel_codegen::mid::resolved
