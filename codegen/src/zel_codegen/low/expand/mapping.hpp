// Extent intersections and the micro-panel split of copy mappings: pure functions over shard records.
#pragma once

#include <cstdint>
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

// Candidate shards of `intersecting_shard_set`, indexed once for many targets: `overlapping` narrows them to
// the ones whose extents meet a target's along one axis (the one whose starts tell most of them apart), in
// candidate order. Every candidate that overlaps the target is among them, so the intersections found from
// the narrowed list are those found from all. The candidates must outlive the index.
class ShardCandidates {
 public:
  ShardCandidates(std::span<const graph::BlockValue> shards, std::span<const graph::BlockValueId> candidates);
  // Replaces `out` with the candidates that may overlap `target`.
  void overlapping(std::span<const mid::layout::ShardExtent> target,
                   std::vector<graph::BlockValueId>& out) const;

 private:
  struct Entry {
    std::uint32_t start = 0;
    std::uint32_t end = 0;  // logical
    std::uint32_t position = 0;
  };
  std::span<const graph::BlockValueId> candidates_;
  bool indexed_ = false;  // otherwise every candidate is listed
  std::size_t rank_ = 0;
  std::size_t axis_ = 0;
  std::vector<Entry> entries_;        // the candidates not empty along the axis, by start
  std::vector<std::uint32_t> reach_;  // the greatest end among the entries up to each
};

}  // namespace zel_codegen::low::expand::mapping
