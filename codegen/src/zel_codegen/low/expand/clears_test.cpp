// Zero fills, copy clears and the choice of intersecting source shards of the tile-graph builder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <tuple>

#include "zel_codegen/low/expand/mapping.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/expand/test_support.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::low::expand {
namespace {

using namespace zel_codegen::low::test_support;
using namespace zel_codegen::low::expand::test_support;
using graph::BlockOperation;
using graph::WorkProvenance;
using graph::WorkReason;
using zel_platform::testing::IsOk;

using Range = std::pair<std::uint32_t, std::uint32_t>;

// The three clear tests hand this to the builder. Only the bridging test reads it back, to check
// that a run carries the provenance it was asked for.
const WorkProvenance kClearProvenance{zel_codegen::graph::OperationId{5}, MidValueId{2},
                                      WorkReason::OperatorInputs};

// The (offset, bytes, padding_only) of every fill the operations run, in order.
std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> fills(
    const TileGraphBuilder& builder, const std::vector<BlockOperation>& operations) {
  std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> result;
  for (const BlockOperation& operation : operations) {
    // The operation holds only an index into the builder's kernel runs, so the fill is read from
    // there. An operation that is no compute, an index out of range or a kernel other than a zero
    // fill throws here and fails the test instead of being skipped.
    const auto& run = builder.kernel_runs.at(std::get<BlockOperation::Compute>(operation.value).run.index());
    const auto& fill = std::get<TileKernelSpec::FillZero>(run.kernel().value);
    result.emplace_back(fill.offset, fill.bytes, fill.padding_only);
  }
  return result;
}

TEST(CopyClears, BridgesGapsOfUpTo528Bytes) {
  struct Case {
    std::vector<Range> ranges;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> expected;
  };
  // The gap is counted from the end of one range to the start of the next. 592 - 64 = 528 is still
  // bridged, giving one fill of 592 + 16 = 608 bytes, while 593 - 64 = 529 splits. In the third
  // case the gap of 8 merges into [0, 24) and the gap of 1000 - 24 = 976 does not. Offset 593
  // comes back as given, not rounded to a word. No ranges give no operations.
  const std::vector<Case> cases{
      {{{0, 64}, {592, 16}}, {{0, 608, false}}},
      {{{0, 64}, {593, 16}}, {{0, 64, false}, {593, 16, false}}},
      {{{0, 8}, {16, 8}, {1000, 8}}, {{0, 24, false}, {1000, 8, false}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    TileGraphBuilder builder = empty_builder(4);
    const BlockValueId id =
        *builder.push_shard(shard(0, 2, tensor(kF16, row_major(), {1024}), whole({1024})));
    std::vector<BlockOperation> operations;
    ASSERT_THAT(builder.append_copy_clears(operations, id, c.ranges, kClearProvenance), IsOk());
    EXPECT_EQ(fills(builder, operations), c.expected);
    // For the case without ranges this loop has nothing to visit, and the comparison above is the
    // whole check.
    for (const BlockOperation& operation : operations) {
      const auto& compute = std::get<BlockOperation::Compute>(operation.value);
      // The fill runs on the tile that holds the shard, which was pushed on tile 2.
      EXPECT_EQ(compute.tile, 2);
      const auto& run = builder.kernel_runs[compute.run.index()];
      EXPECT_EQ(run.provenance(), kClearProvenance);
      EXPECT_TRUE(run.inputs.empty());
      // The run names the full view of the shard as its output even when it clears a part of it;
      // which bytes are cleared stands only in the kernel's offset and size.
      EXPECT_EQ(run.output, builder.full_view(id));
    }
  }
}

TEST(CopyClears, MarksExactlyThePaddingRanges) {
  // Rows of 50 logical and 64 stored F16 elements: the padding of each row is bytes [100, 128), widened to
  // the 8-byte words [96, 128).
  struct Case {
    const char* name;
    std::vector<Range> ranges;
    bool padding_only;
  };
  // A row takes 64 * 2 = 128 bytes, so the second row's padding words start at 128 + 96 = 224 and
  // end at 256. The flag needs the complete list: leaving out a row, adding bytes of logical data,
  // or starting the second range at 232 instead of 224 each turns it off.
  const std::vector<Case> cases{
      {"the padding", {{96, 32}, {224, 32}}, true},
      {"a subset", {{96, 32}}, false},
      {"extra ranges", {{0, 8}, {96, 32}, {224, 32}}, false},
      {"other offsets", {{96, 32}, {232, 24}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileGraphBuilder builder = empty_builder(4);
    const BlockValueId id = *builder.push_shard(
        shard(0, 0, tensor(kF16, row_major(), {2, 50}), extents({{0, 2, 2}, {0, 50, 64}})));
    std::vector<BlockOperation> operations;
    ASSERT_THAT(builder.append_copy_clears(operations, id, c.ranges, kClearProvenance), IsOk());
    const auto runs = fills(builder, operations);
    // Without a fill the loop below would pass without checking anything.
    ASSERT_FALSE(runs.empty());
    // Only the flag is compared, so the test does not fix how many fills the ranges are merged
    // into.
    for (const auto& run : runs) EXPECT_EQ(std::get<2>(run), c.padding_only);
  }
  // A shard without padding has no padding ranges: nothing is padding only.
  TileGraphBuilder builder = empty_builder(4);
  const BlockValueId id = *builder.push_shard(shard(0, 0, tensor(kF16, row_major(), {64}), whole({64})));
  std::vector<BlockOperation> operations;
  ASSERT_THAT(builder.append_copy_clears(operations, id, std::vector<Range>{{0, 8}}, kClearProvenance),
              IsOk());
  // The outer parentheses keep the commas of the braced list from splitting the macro's arguments.
  // The decltype only names the tuple vector; its call is not evaluated.
  EXPECT_EQ(fills(builder, operations), (decltype(fills(builder, operations)){{0, 8, false}}));

  // One builder keeps its walks between calls: shards stored alike but padded differently each answer for
  // their own padding, in either order.
  TileGraphBuilder shared = empty_builder(4);
  const BlockValueId wide =
      *shared.push_shard(shard(0, 0, tensor(kF16, row_major(), {2, 50}), extents({{0, 2, 2}, {0, 50, 64}})));
  // Stored like the wide shard, as two rows of 64 elements, so that only the logical column count,
  // 40 against 50, tells the two apart.
  const BlockValueId narrow =
      *shared.push_shard(shard(0, 1, tensor(kF16, row_major(), {2, 40}), extents({{0, 2, 2}, {0, 40, 64}})));
  const std::vector<Range> wide_padding{{96, 32}, {224, 32}};
  // 40 * 2 = 80 is already a multiple of 8, so nothing is widened: the padding is [80, 128) in the
  // first row and [208, 256) in the second.
  const std::vector<Range> narrow_padding{{80, 48}, {208, 48}};
  // The second question follows a walk of the wide shard and would come out true if that walk were
  // reused for the narrow one. The last question tests the same mix-up the other way round.
  const std::vector<std::tuple<BlockValueId, std::vector<Range>, bool>> asked{
      {wide, wide_padding, true},
      {narrow, wide_padding, false},
      {narrow, narrow_padding, true},
      {wide, narrow_padding, false},
  };
  for (const auto& [id, ranges, padding_only] : asked) {
    // The operation list is new for each question while the builder stays, so the fills read below
    // belong to this question alone although the kernel runs pile up.
    std::vector<BlockOperation> shared_operations;
    ASSERT_THAT(shared.append_copy_clears(shared_operations, id, ranges, kClearProvenance), IsOk());
    const auto runs = fills(shared, shared_operations);
    ASSERT_FALSE(runs.empty());
    for (const auto& run : runs) EXPECT_EQ(std::get<2>(run), padding_only);
  }
}

TEST(CopyClears, ClearsASubstitutedShardThroughItsView) {
  TileGraphBuilder builder = empty_builder(4);
  const BlockValueId source =
      *builder.push_shard(shard(0, 1, tensor(kF16, row_major(), {8, 16}), whole({8, 16})));
  const BlockValueId target =
      *builder.push_shard(shard(0, 1, tensor(kF16, row_major(), {8, 16}), extents({{2, 4, 4}, {0, 16, 16}}),
                                ShardDefinition{ShardDefinition::Unmaterialized{}}));
  const ShardView substitute{source, extents({{2, 4, 4}, {0, 16, 16}})};
  // The substitution has to be in place before the clear is appended, since the output view is
  // chosen during that call.
  builder.shard_substitutions[target] = substitute;
  std::vector<BlockOperation> operations;
  ASSERT_THAT(builder.append_zero_range(operations, target, 8, 16, false, kClearProvenance), IsOk());
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_EQ(std::get<BlockOperation::Compute>(operations[0].value).tile, 1);
  const auto& run = builder.kernel_runs[0];
  EXPECT_EQ(run.output, substitute);
  // The view starts at row 2 of the source, 2 * 16 * 2 = 64 bytes in, yet the fill keeps offset 8.
  // Offsets count within the view, and the output view carries the position in the source.
  EXPECT_EQ(run.kernel(), (TileKernelSpec{TileKernelSpec::FillZero{8, 16, false}}));
}

TEST(IntersectingShardSet, KeepsOneCandidatePerIntersectionPreferringTheTile) {
  TileGraphBuilder builder = empty_builder(4);
  const auto type = tensor(kF16, row_major(), {8, 8});
  // Two replicas of rows [0, 4) on tiles 0 and 2, rows [4, 8) on tile 1 with padding up to 12, a candidate
  // that touches the target only in its padding, and one of another rank.
  const BlockValueId top0 = *builder.push_shard(shard(0, 0, type, extents({{0, 4, 4}, {0, 8, 8}})));
  const BlockValueId top2 = *builder.push_shard(shard(0, 2, type, extents({{0, 4, 4}, {0, 8, 8}})));
  const BlockValueId bottom = *builder.push_shard(shard(0, 1, type, extents({{4, 8, 12}, {0, 8, 8}})));
  const BlockValueId padding = *builder.push_shard(shard(0, 3, type, extents({{0, 2, 6}, {0, 8, 8}})));
  // This shard sits on tile 2, the tile preferred first below, so the preference must not bring in
  // a candidate of the wrong rank.
  const BlockValueId flat = *builder.push_shard(shard(0, 2, tensor(kF16, row_major(), {64}), whole({64})));
  const std::vector<BlockValueId> candidates{top0, top2, bottom, padding, flat};
  const auto target = extents({{2, 6, 6}, {0, 8, 8}});

  const auto on_two = builder.intersecting_shard_set(candidates, target, 2);
  ASSERT_THAT(on_two, IsOk());
  // The entries come in ascending order of their extents. Tile 2 wins rows [2, 4) although the
  // replica on tile 0 is listed first. Rows [4, 6) have a single candidate, which is taken from
  // tile 1, and its padding up to 12 is cut to the target's end of 6.
  const std::vector<std::pair<graph::ShardExtents, BlockValueId>> expected_on_two{
      {extents({{2, 4, 4}, {0, 8, 8}}), top2},
      {extents({{4, 6, 6}, {0, 8, 8}}), bottom},
  };
  EXPECT_EQ(*on_two, expected_on_two);
  // Without a candidate on the preferred tile, the first one.
  const auto on_three = builder.intersecting_shard_set(candidates, target, 3);
  ASSERT_THAT(on_three, IsOk());
  // Stops the test before the indexing below if an entry is missing. Tile 3 does hold a candidate,
  // but that one meets the target only in padding and so adds no entry.
  ASSERT_EQ(on_three->size(), 2u);
  EXPECT_EQ((*on_three)[0].second, top0);
  EXPECT_EQ((*on_three)[1].second, bottom);
}

// Against one ordered tree of intersections, which keeps the first candidate of each and the first on the
// preferred tile: candidates listed in an order whose intersections come unsorted, boxes that differ but meet
// the target alike, replicas on several tiles, and rank-three boxes (whose extent lists spill past three).
TEST(IntersectingShardSet, ChoosesAsOneTreeOfIntersections) {
  TileGraphBuilder builder = empty_builder(4);
  const auto type = tensor(kF16, row_major(), {16, 16});
  // (rows, columns, tile): a 4 x 4 grid of 4 x 4 boxes on tile (row + column) % 4, each again on the next
  // tile; two boxes that meet every target of rows [0, 8) alike; a padded box.
  std::vector<BlockValueId> grid;
  for (std::uint32_t row = 0; row < 16; row += 4) {
    for (std::uint32_t column = 0; column < 16; column += 4) {
      for (std::uint16_t copy = 0; copy < 2; ++copy) {
        // The two copies of a box land on neighbouring tiles: row 4, column 8 gives (1 + 2 + 0) %
        // 4 = 3 and (1 + 2 + 1) % 4 = 0. A preferred tile therefore finds a replica for some boxes
        // and falls back to the first listed for others.
        const auto tile = static_cast<std::uint16_t>((row / 4 + column / 4 + copy) % 4);
        grid.push_back(*builder.push_shard(
            shard(0, tile, type, extents({{row, row + 4, row + 4}, {column, column + 4, column + 4}}))));
      }
    }
  }
  const BlockValueId tall = *builder.push_shard(shard(0, 1, type, extents({{0, 8, 8}, {0, 16, 16}})));
  const BlockValueId taller = *builder.push_shard(shard(0, 3, type, extents({{0, 12, 12}, {0, 16, 16}})));
  const BlockValueId padded = *builder.push_shard(shard(0, 2, type, extents({{12, 14, 16}, {0, 16, 16}})));
  const auto cube = tensor(kF16, row_major(), {4, 8, 8});
  std::vector<BlockValueId> cubes;
  for (std::uint32_t depth = 0; depth < 4; ++depth) {
    for (std::uint32_t row = 0; row < 8; row += 4) {
      // Row is 0 or 4, so the tile equals the depth. The cubes have no replicas, and the preferred
      // tile cannot change their result.
      cubes.push_back(*builder.push_shard(
          shard(0, static_cast<std::uint16_t>((depth + row) % 4), cube,
                extents({{depth, depth + 1, depth + 1}, {row, row + 4, row + 4}, {0, 8, 8}}))));
    }
  }

  // Reversing brings the intersections in descending order and also puts the second copy of each
  // box first, which changes the fallback choice.
  std::vector<BlockValueId> reversed(grid.rbegin(), grid.rend());
  std::vector<BlockValueId> mixed{tall, padded};
  mixed.insert(mixed.end(), reversed.begin(), reversed.end());
  // Listed last, while the box on tile 1 that meets rows [0, 8) alike is listed first. For the
  // target of rows [0, 8) and columns [4, 12), this one is chosen for that shared intersection
  // only when tile 3 is preferred.
  mixed.push_back(taller);
  std::vector<BlockValueId> reversed_cubes(cubes.rbegin(), cubes.rend());
  // The first target cuts rows into [2, 4), [4, 8), [8, 10) and columns into [3, 4), [4, 8), [8,
  // 12), [12, 13), so 12 entries are expected. The target of rows [14, 16) touches the padded box
  // only in its padding and leaves one entry, from the grid box at row 12, column 4. An empty
  // candidate list must give an empty result, not an error.
  const struct {
    std::vector<BlockValueId> candidates;
    std::vector<ShardExtent> target;
  } cases[] = {
      {grid, extents({{2, 10, 10}, {3, 13, 13}})},
      {reversed, extents({{2, 10, 10}, {3, 13, 13}})},
      {mixed, extents({{0, 8, 8}, {4, 12, 12}})},
      {mixed, extents({{6, 16, 16}, {0, 16, 16}})},
      {mixed, extents({{14, 16, 16}, {5, 6, 6}})},
      {reversed_cubes, extents({{1, 3, 3}, {2, 6, 6}, {1, 7, 7}})},
      {cubes, extents({{0, 4, 4}, {0, 8, 8}, {0, 8, 8}})},
      {{}, extents({{0, 16, 16}, {0, 16, 16}})},
  };
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    // Tiles 0 to 3 are those the shards were placed on.
    for (std::uint16_t preferred = 0; preferred < 4; ++preferred) {
      SCOPED_TRACE(testing::Message() << "case " << index << ", preferred tile " << preferred);
      // The map is ordered by extents, which gives the expected list its order. Each value holds
      // the first candidate seen and, once found, the first one on the preferred tile.
      std::map<graph::ShardExtents, std::pair<BlockValueId, std::optional<BlockValueId>>> tree;
      for (const BlockValueId candidate : cases[index].candidates) {
        const graph::BlockValue& record = builder.shard(candidate);
        if (record.extents.size() != cases[index].target.size()) continue;
        const auto common = mapping::intersect_extents(record.extents, cases[index].target);
        if (!common) continue;
        // An intersection met before keeps its entry, so the first candidate stays. The reference
        // then points at the old or new entry alike, and the next line may fill its preferred
        // slot, also for the candidate just inserted.
        auto& chosen = tree.try_emplace(*common, candidate, std::nullopt).first->second;
        if (record.tile == preferred && !chosen.second) chosen.second = candidate;
      }
      std::vector<std::pair<graph::ShardExtents, BlockValueId>> expected;
      for (const auto& [extents, chosen] : tree)
        expected.emplace_back(extents, chosen.second.value_or(chosen.first));
      const auto found =
          builder.intersecting_shard_set(cases[index].candidates, cases[index].target, preferred);
      ASSERT_THAT(found, IsOk());
      // The vectors are compared whole, so the order of the entries counts as well as the shard
      // chosen for each.
      EXPECT_EQ(*found, expected);
    }
  }
}

}  // namespace
}  // namespace zel_codegen::low::expand
