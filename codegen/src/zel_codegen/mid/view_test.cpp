/*
 * Checks source_extents on a view that splits a 12-wide axis into 3 blocks of 4, and on its
 * reverse, against literal extents and shifts. The forward view folds the block number into axis
 * 0, so the merge index is batch * 3 + head; the reversed view unfolds it again.
 */
#include "zel_codegen/mid/view.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/graph/view.hpp"
#include "zel_codegen/mid/layout.hpp"

namespace zel_codegen::mid::view {
namespace {

using graph::TensorShape;
using graph::view::AxisFactorView;
using layout::ShardExtent;
using Extents = std::vector<ShardExtent>;
using Result = std::optional<std::pair<Extents, std::uint32_t>>;

TEST(SourceExtents, ForwardViewShiftsTheSplitAxisByTheHeadBlock) {
  const AxisFactorView view(2, 0, 3);
  const TensorShape source{2, 4, 12};
  const TensorShape output{6, 4, 4};
  // The axis fields and physical ends of the shard are not consulted.
  const Extents shard{{9, 4, 5, 8}, {9, 0, 4, 4}, {9, 1, 3, 16}};
  // Merge index 4 = batch 1, head 1, whose block starts at 4 in the source. The shard's 1..3 on
  // axis 2 therefore becomes 5..7, a shift of 5 - 1 = 4.
  EXPECT_EQ(source_extents(view, source, output, shard),
            (Result{{Extents{{0, 1, 2, 2}, {1, 0, 4, 4}, {2, 5, 7, 7}}, 4}}));
  // Merge index 3 = batch 1, head 0: no shift.
  EXPECT_EQ(source_extents(view, source, output, Extents{{0, 3, 4, 4}, {1, 1, 2, 2}, {2, 0, 4, 4}}),
            (Result{{Extents{{0, 1, 2, 2}, {1, 1, 2, 2}, {2, 0, 4, 4}}, 0}}));
}

TEST(SourceExtents, Refusals) {
  const AxisFactorView view(2, 0, 3);
  const TensorShape source{2, 4, 12};
  const TensorShape output{6, 4, 4};
  // Merge range 4..6 covers heads 1 and 2 of batch 1, more than one block.
  EXPECT_EQ(source_extents(view, source, output, Extents{{0, 4, 6, 6}, {1, 0, 4, 4}, {2, 0, 4, 4}}),
            std::nullopt);
  // The range 2..2 on axis 1 is empty.
  EXPECT_EQ(source_extents(view, source, output, Extents{{0, 4, 5, 5}, {1, 2, 2, 4}, {2, 0, 4, 4}}),
            std::nullopt);
  // Two extents do not match the rank of 3.
  EXPECT_EQ(source_extents(view, source, output, Extents{{0, 4, 5, 5}, {1, 0, 4, 4}}), std::nullopt);
  // The last output axis has to be 12 / 3 = 4, not 5.
  EXPECT_EQ(
      source_extents(view, source, TensorShape{6, 4, 5}, Extents{{0, 4, 5, 5}, {1, 0, 4, 4}, {2, 0, 4, 4}}),
      std::nullopt);
}

TEST(SourceExtents, ReversedViewMapsOnlyShardsInTheFirstBlock) {
  const AxisFactorView view(2, 0, 3, true);
  const TensorShape source{6, 4, 4};
  const TensorShape output{2, 4, 12};
  // Split range 1..3 lies in head 0, so the source merge index is 1 * 3 + 0 = 3 and the split
  // range is unchanged.
  EXPECT_EQ(source_extents(view, source, output, Extents{{0, 1, 2, 2}, {1, 0, 4, 4}, {2, 1, 3, 3}}),
            (Result{{Extents{{0, 3, 4, 4}, {1, 0, 4, 4}, {2, 1, 3, 3}}, 0}}));
  // Past the first block the source range would start before the shard's: a negative shift.
  EXPECT_EQ(source_extents(view, source, output, Extents{{0, 1, 2, 2}, {1, 0, 4, 4}, {2, 5, 7, 7}}),
            std::nullopt);
}

}  // namespace
}  // namespace zel_codegen::mid::view
