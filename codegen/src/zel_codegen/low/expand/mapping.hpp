// Extent intersections and the micro-panel split of copy mappings: pure functions over shard records.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/mid/layout.hpp"

namespace zel_codegen::low::expand::mapping {

// The common logical part of two extent lists, position by position up to the shorter list, without padding;
// none when an axis is empty. The axes are the first list's.
[[nodiscard]] std::optional<graph::ShardExtents> intersect_extents(
    std::span<const mid::layout::ShardExtent> a, std::span<const mid::layout::ShardExtent> b);
// The same, keeping on each axis where both logical ends coincide the padding both lists have.
[[nodiscard]] std::optional<graph::ShardExtents> intersect_extents_with_shared_padding(
    std::span<const mid::layout::ShardExtent> a, std::span<const mid::layout::ShardExtent> b);

// Cuts a copy between two views of equal matrix shape (the last two axes; every earlier axis of logical size
// 1) into pieces that never cross a 16-element boundary of either shard on either matrix axis, rows
// outermost. When both views end at their tensors' last row, both take in exactly the rows of padding up to
// the next 16-row boundary that both shards have (and no more). Any violation is `InvalidOperatorPlan`.
[[nodiscard]] std::expected<std::vector<std::pair<graph::ShardView, graph::ShardView>>, ExpansionError>
split_mapping_at_panel_boundaries(const graph::BlockValue& source_shard, graph::ShardView source_view,
                                  const graph::BlockValue& destination_shard,
                                  graph::ShardView destination_view);

}  // namespace zel_codegen::low::expand::mapping
