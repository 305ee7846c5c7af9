/*
 * Checks how shard extents are intersected, how a matrix copy is cut into 16-element panels, and
 * how an index narrows the shards worth intersecting. Extents are written as start, logical end
 * and physical end, both ends exclusive; what lies between the two ends is padding. The
 * intersection and panel tests compare with ranges worked out by hand. The index test instead
 * derives its expected list from `intersect_extents`, so a fault there would also shift what the
 * last test demands.
 */
#include "zel_codegen/low/expand/mapping.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "zel_codegen/low/test_support.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::low::expand::mapping {
namespace {

using graph::BlockValue;
using graph::ShardView;
using mid::layout::ShardExtent;
using zel_platform::testing::IsErrDebug;
namespace ts = test_support;

TEST(IntersectExtents, KeepsOnlyTheCommonLogicalPart) {
  // The ranges touch at 10 but share no element, because the ends are exclusive.
  EXPECT_EQ(intersect_extents(ts::extents({{0, 10, 10}}), ts::extents({{10, 20, 20}})), std::nullopt);
  // Axis 0 gives max(0, 4) to min(10, 12), so 4 to 10, and the physical end drops from 16 to the
  // logical 10. The third axis of the longer list has no partner and is left out.
  EXPECT_EQ(intersect_extents(ts::extents({{0, 10, 16}, {0, 4, 4}}),
                              ts::extents({{4, 12, 12}, {2, 8, 8}, {0, 1, 1}})),
            ts::extents({{4, 10, 10}, {2, 4, 4}}));
  // Both logical ends are 10, so the padding survives up to the smaller physical end, min(16, 12)
  // = 12.
  EXPECT_EQ(intersect_extents_with_shared_padding(ts::extents({{0, 10, 16}}), ts::extents({{4, 10, 12}})),
            ts::extents({{4, 10, 12}}));
  // The logical ends 10 and 9 differ: element 9 is data in the first list and padding in the
  // second, so no padding is shared.
  EXPECT_EQ(intersect_extents_with_shared_padding(ts::extents({{0, 10, 16}}), ts::extents({{4, 9, 12}})),
            ts::extents({{4, 9, 9}}));
  // A physical end below the common logical end counts as no padding.
  EXPECT_EQ(intersect_extents_with_shared_padding(ts::extents({{0, 10, 16}}), ts::extents({{4, 10, 8}})),
            ts::extents({{4, 10, 10}}));
}

// `rows` is both the tensor's row count and the shard's logical end, so the shard reaches the
// tensor's last row and `row_end - rows` is its row padding. Columns carry no padding.
BlockValue matrix_shard(std::uint32_t id, std::uint32_t rows, std::uint32_t row_end, std::uint32_t columns,
                        std::uint32_t start_row = 0) {
  return ts::shard(id, 0, ts::tensor(ts::kF16, ts::row_major(), {rows, columns}),
                   ts::extents({{start_row, rows, row_end}, {0, columns, columns}}));
}

// Reduces the pieces to their source row ranges, padding included. Only neighbours with the same
// start row are merged, so pieces ordered with columns outermost would repeat ranges and fail the
// comparison.
std::vector<std::pair<std::uint32_t, std::uint32_t>> row_pieces(
    const std::vector<std::pair<ShardView, ShardView>>& pieces) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
  for (const auto& [source, destination] : pieces) {
    // The two views may start at different rows, so lengths are compared rather than coordinates.
    EXPECT_EQ(source.extents[0].physical_end - source.extents[0].start,
              destination.extents[0].physical_end - destination.extents[0].start);
    if (rows.empty() || rows.back().first != source.extents[0].start) {
      rows.emplace_back(source.extents[0].start, source.extents[0].physical_end);
    }
  }
  return rows;
}

TEST(SplitMappingAtPanelBoundaries, CutsAtBothShardsPanels) {
  const BlockValue source = matrix_shard(0, 40, 40, 20);
  const BlockValue destination = matrix_shard(1, 40, 40, 20);
  const auto pieces = split_mapping_at_panel_boundaries(source, ts::full_view(source), destination,
                                                        ts::full_view(destination));
  ASSERT_TRUE(pieces.has_value());
  // 40 rows are cut at 16 and 32, and 20 columns at 16: 3 x 2 pieces.
  ASSERT_EQ(pieces->size(), 6U);
  EXPECT_EQ(row_pieces(*pieces),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 16}, {16, 32}, {32, 40}}));
  // Rows are outermost, so the second piece is still in the first row band and holds the narrow
  // column remainder, 16 to 20.
  EXPECT_EQ((*pieces)[1].first.extents[1], (mid::layout::ShardExtent{1, 16, 20, 20}));

  // A source view from row 8 of its shard against a destination from row 0: pieces of 8 rows.
  const BlockValue tall = matrix_shard(2, 64, 64, 16);
  // Source row r pairs with destination row r - 8. The source's own boundaries are rows 16 and 32,
  // while the destination's boundary at 16 falls on source row 24, hence cuts at 16, 24 and 32.
  const ShardView from_eight{tall.id, ts::extents({{8, 40, 40}, {0, 16, 16}})};
  const BlockValue short_destination = matrix_shard(3, 32, 32, 16);
  const auto offset = split_mapping_at_panel_boundaries(tall, from_eight, short_destination,
                                                        ts::full_view(short_destination));
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(row_pieces(*offset),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{8, 16}, {16, 24}, {24, 32}, {32, 40}}));
}

TEST(SplitMappingAtPanelBoundaries, RefusesWhatIsNotOneMatrixOfEqualShape) {
  const BlockValue source = matrix_shard(0, 16, 16, 16);
  const BlockValue destination = matrix_shard(1, 16, 16, 16);
  const auto refused = [&](ShardView source_view, ShardView destination_view) {
    return split_mapping_at_panel_boundaries(source, std::move(source_view), destination,
                                             std::move(destination_view));
  };
  // A view of rank 1 lacks the two matrix axes.
  EXPECT_THAT(refused(ShardView{source.id, ts::extents({{0, 16, 16}})}, ts::full_view(destination)),
              IsErrDebug("InvalidOperatorPlan"));
  // 8 source rows cannot pair with 16 destination rows.
  EXPECT_THAT(
      refused(ShardView{source.id, ts::extents({{0, 8, 8}, {0, 16, 16}})}, ts::full_view(destination)),
      IsErrDebug("InvalidOperatorPlan"));
  // The shapes agree here, but the leading axis has length 2. `micro_panel_mappings` splits such
  // pairs into single matrices before it calls the splitter.
  const BlockValue batched = ts::shard(2, 0, ts::tensor(ts::kF16, ts::row_major(), {2, 16, 16}),
                                       ts::extents({{0, 2, 2}, {0, 16, 16}, {0, 16, 16}}));
  const BlockValue batched_destination = ts::shard(3, 0, ts::tensor(ts::kF16, ts::row_major(), {2, 16, 16}),
                                                   ts::extents({{0, 2, 2}, {0, 16, 16}, {0, 16, 16}}));
  EXPECT_THAT(split_mapping_at_panel_boundaries(batched, ts::full_view(batched), batched_destination,
                                                ts::full_view(batched_destination)),
              IsErrDebug("InvalidOperatorPlan"));
}

// Both views end at their tensors' last row (20 of 20) and the shards carry different row padding: both
// take in exactly the 12 rows up to the next 16-row boundary, in two pieces of 16 rows, and nothing beyond.
TEST(SplitMappingAtPanelBoundaries, CarriesExactlyTheCommonRowPaddingUpToThePanel) {
  struct Case {
    std::uint32_t source_end;
    std::uint32_t destination_end;
  };
  // The cases are unequal padding, equal padding that runs past the panel, and padding that ends
  // at the panel. All must stop at 32, the next multiple of 16 after 20.
  for (const Case c : {Case{32, 64}, Case{64, 64}, Case{32, 32}}) {
    SCOPED_TRACE(testing::Message() << c.source_end << ", " << c.destination_end);
    const BlockValue source = matrix_shard(0, 20, c.source_end, 16);
    const BlockValue destination = matrix_shard(1, 20, c.destination_end, 16);
    const auto pieces = split_mapping_at_panel_boundaries(source, ts::full_view(source), destination,
                                                          ts::full_view(destination));
    ASSERT_TRUE(pieces.has_value()) << zel_platform::debug_string(pieces.error());
    EXPECT_EQ(row_pieces(*pieces), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 16}, {16, 32}}));
    // `row_pieces` sees only physical ends, so this also pins the logical end: 4 rows of data, 16
    // to 20, then 12 of padding. With 16 columns there is one piece per row band, so the last
    // piece is the second band.
    EXPECT_EQ(pieces->back().first.extents[0], (mid::layout::ShardExtent{0, 16, 20, 32}));
    EXPECT_EQ(pieces->back().second.extents[0], (mid::layout::ShardExtent{0, 16, 20, 32}));
  }
  // A view that does not end at the last row gets no padding.
  const BlockValue source = matrix_shard(0, 20, 32, 16);
  const BlockValue destination = matrix_shard(1, 20, 32, 16);
  // Rows 10 to 20 are data outside the views, so extending either view to row 16 would copy
  // elements nobody asked for.
  const auto inner = split_mapping_at_panel_boundaries(
      source, ShardView{source.id, ts::extents({{0, 10, 10}, {0, 16, 16}})}, destination,
      ShardView{destination.id, ts::extents({{0, 10, 10}, {0, 16, 16}})});
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(row_pieces(*inner), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 10}}));
}

// The narrowed list keeps, in candidate order, every candidate that overlaps the target: shards of a 3 x 2
// grid listed out of id order, a replica, a shard straddling two rows of the grid, one empty along an axis
// and one of another rank, against targets inside, across, beyond and empty.
TEST(ShardCandidates, KeepEveryOverlappingCandidateInCandidateOrder) {
  const auto type = ts::tensor(ts::kF16, ts::row_major(), {48, 32});
  std::vector<BlockValue> shards;
  for (std::uint32_t row = 0; row < 3; ++row) {
    for (std::uint32_t column = 0; column < 2; ++column) {
      // The id is the shard's position in the table, which lookups by `id.index()` rely on: grid
      // cell (row, column) gets id 2 * row + column.
      shards.push_back(ts::shard(static_cast<std::uint32_t>(shards.size()), 0, type,
                                 ts::extents({{16 * row, 16 * row + 16, 16 * row + 16},
                                              {16 * column, 16 * column + 16, 16 * column + 16}})));
    }
  }
  shards.push_back(ts::shard(6, 1, type, ts::extents({{16, 32, 32}, {0, 16, 16}})));  // replica of 2
  shards.push_back(ts::shard(7, 2, type, ts::extents({{8, 24, 24}, {16, 32, 32}})));  // straddles
  shards.push_back(ts::shard(8, 3, type, ts::extents({{20, 20, 24}, {0, 32, 32}})));  // empty rows
  shards.push_back(ts::shard(9, 4, type, ts::extents({{0, 48, 48}})));                // rank 1
  const std::vector<graph::BlockValueId> candidates = {
      graph::BlockValueId{5}, graph::BlockValueId{7}, graph::BlockValueId{0},
      graph::BlockValueId{3}, graph::BlockValueId{8}, graph::BlockValueId{6},
      graph::BlockValueId{1}, graph::BlockValueId{4}, graph::BlockValueId{2}};
  // The third target straddles the grid corner at (16, 16). It meets shards 0 to 3, replica 6 and
  // straddler 7, so in candidate order the expected list is 7, 0, 3, 6, 1, 2.
  const std::vector<std::vector<ShardExtent>> targets = {
      ts::extents({{0, 48, 48}, {0, 32, 32}}),   ts::extents({{16, 32, 32}, {0, 16, 16}}),
      ts::extents({{15, 17, 17}, {15, 17, 17}}), ts::extents({{23, 24, 24}, {31, 32, 32}}),
      ts::extents({{40, 48, 48}, {0, 32, 32}}),  ts::extents({{48, 56, 56}, {0, 32, 32}}),
      ts::extents({{10, 10, 16}, {0, 32, 32}}),  ts::extents({{0, 48, 48}})};
  // Indexed; empty; and of mixed ranks, which lists every candidate.
  std::vector<graph::BlockValueId> mixed = candidates;
  // The rank 1 shard goes between the others, so its place in the order is tested too.
  mixed.insert(mixed.begin() + 2, graph::BlockValueId{9});
  for (const auto& build : {candidates, std::vector<graph::BlockValueId>{}, mixed}) {
    const ShardCandidates index(shards, build);
    for (const auto& target : targets) {
      SCOPED_TRACE(zel_platform::debug_string(target));
      // Starts with a stale id to prove that `overlapping` replaces the list: a leftover 9 is
      // either no candidate of `build` or, in the mixed list, comes ahead of its place.
      std::vector<graph::BlockValueId> near = {graph::BlockValueId{9}};
      index.overlapping(target, near);
      std::vector<graph::BlockValueId> expected;
      for (const graph::BlockValueId id : build) {
        // `intersect_extents` compares only up to the shorter list, so without the rank test a
        // rank 1 shard could count as overlapping a rank 2 target.
        if (shards[id.index()].extents.size() == target.size() &&
            intersect_extents(shards[id.index()].extents, target)) {
          expected.push_back(id);
        }
      }
      // Every overlapping candidate is kept, and the kept ones follow the candidates' order.
      auto kept = near.begin();
      for (const graph::BlockValueId id : expected) {
        // The search resumes at the previous match, so an id that is present but out of order is
        // not found.
        kept = std::find(kept, near.end(), id);
        ASSERT_NE(kept, near.end()) << id.value;
      }
      // `near` may hold more than the overlapping shards, so its order is checked through
      // positions in `build`. An id that is not in `build` gets position `build.size()`, which the
      // last check rejects.
      std::vector<std::size_t> positions;
      for (const graph::BlockValueId id : near) {
        positions.push_back(static_cast<std::size_t>(std::ranges::find(build, id) - build.begin()));
      }
      EXPECT_TRUE(std::ranges::is_sorted(positions));
      // In a sorted list equal positions are neighbours, so this finds any candidate listed twice.
      EXPECT_TRUE(std::ranges::adjacent_find(positions) == positions.end());
      EXPECT_TRUE(std::ranges::all_of(positions, [&](std::size_t p) { return p < build.size(); }));
    }
  }
}

}  // namespace
}  // namespace zel_codegen::low::expand::mapping
