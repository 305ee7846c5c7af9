/*
 * Relates shard regions to each other: it intersects extents, cuts a source and destination view
 * into matching pieces that stay within 16-element panels, and finds the candidate shards near a
 * target. Intersection works axis by axis and gives no value as soon as one axis has no overlap.
 * The split handles rows and columns separately and then combines their pieces. The candidate
 * index is built in the constructor and only read by queries; it filters along a single axis, so a
 * returned shard may still miss the target on another one.
 */
#include "zel_codegen/low/expand/mapping.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::low::expand::mapping {

using graph::BlockValue;
using graph::BlockValueId;
using mid::layout::ShardExtent;

namespace {

// Compares only as many leading axes as the shorter list has; two empty lists give an empty
// result, not a missing one. The axis tag comes from `a`. Extents [0, 20) and [16, 32) give [16,
// 20).
std::optional<graph::ShardExtents> intersect(std::span<const ShardExtent> a, std::span<const ShardExtent> b,
                                             bool shared_padding) {
  const std::size_t rank = std::min(a.size(), b.size());
  graph::ShardExtents result;
  result.reserve(rank);
  for (std::size_t position = 0; position < rank; ++position) {
    const ShardExtent& left = a[position];
    const ShardExtent& right = b[position];
    const std::uint32_t start = std::max(left.start, right.start);
    const std::uint32_t end = std::min(left.logical_end, right.logical_end);
    if (start >= end) return std::nullopt;
    std::uint32_t physical_end = end;
    // Padding survives only if both logical ends coincide; otherwise the elements after the common
    // end are real data on one side. The smaller padding wins: with both logical ends at 20 and
    // physical ends at 32 and 24, the result ends physically at 24.
    if (shared_padding && left.logical_end == right.logical_end) {
      const auto padding = [end](const ShardExtent& extent) {
        return extent.physical_end > end ? extent.physical_end - end : 0U;
      };
      physical_end = end + std::min(padding(left), padding(right));
    }
    result.push_back(ShardExtent{left.axis, start, end, physical_end});
  }
  return result;
}

// A piece [offset, offset + length) of an extent, measured from its start.
ShardExtent piece_of(const ShardExtent& extent, std::uint32_t offset, std::uint32_t length) {
  const std::uint32_t start = extent.start + offset;
  const std::uint32_t physical_end = start + length;
  // Clamped to the piece on both sides. For an extent with logical end 20 and physical end 32, the
  // piece [16, 32) has logical end 20, while the piece [24, 32) is all padding and gets logical
  // end 24, its own start.
  const std::uint32_t logical_end = std::max(start, std::min(physical_end, extent.logical_end));
  return ShardExtent{extent.axis, start, logical_end, physical_end};
}

// The padding computation below takes remainders of differences that may wrap, so this must stay a
// divisor of 2^32.
constexpr std::uint32_t kPanel = 16;

// The pieces of two equally long extents that cross no 16-element boundary counted from either origin.
std::expected<std::vector<std::pair<ShardExtent, ShardExtent>>, ExpansionError> split_axis(
    const ShardExtent& source, std::uint32_t source_origin, const ShardExtent& destination,
    std::uint32_t destination_origin) {
  // Checked first, since the unsigned subtractions below would wrap on a reversed extent.
  if (source.logical_end < source.start || destination.logical_end < destination.start ||
      source.physical_end < source.start || destination.physical_end < destination.start) {
    return invalid_plan();
  }
  const std::uint32_t length = source.physical_end - source.start;
  // Logical and physical lengths must both match, so that the two halves of each piece pair also
  // agree in data and padding.
  if (source.logical_end - source.start != destination.logical_end - destination.start ||
      length != destination.physical_end - destination.start) {
    return invalid_plan();
  }
  std::vector<std::pair<ShardExtent, ShardExtent>> pieces;
  // An empty extent is not an error; it yields no pieces, and the caller then produces no pairs.
  if (length == 0) return pieces;
  if (source.start < source_origin || destination.start < destination_origin) return invalid_plan();
  const std::uint64_t s = source.start - source_origin;
  const std::uint64_t d = destination.start - destination_origin;
  for (std::uint64_t k = 0; k < length;) {
    if (s + k > std::numeric_limits<std::uint32_t>::max() ||
        d + k > std::numeric_limits<std::uint32_t>::max()) {
      return invalid_plan();
    }
    // Each piece runs to the nearest panel boundary on either side or to the end. With s = 4, d =
    // 10 and length 20 the pieces are 6, 6 and 8 long. The minimum is at least 1, so the loop
    // advances.
    const std::uint64_t piece = std::min(
        {kPanel - (s + k) % kPanel, kPanel - (d + k) % kPanel, static_cast<std::uint64_t>(length) - k});
    pieces.emplace_back(
        piece_of(source, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(piece)),
        piece_of(destination, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(piece)));
    k += piece;
  }
  return pieces;
}

// Whether every extent before the last two covers exactly one element.
bool single_matrix(std::span<const ShardExtent> extents) {
  // A view without leading axes counts as one matrix, while an empty leading axis makes the
  // product 0 and fails. Stopping above 32 bits keeps the next multiplication within 64 bits.
  std::uint64_t product = 1;
  for (std::size_t axis = 0; axis + 2 < extents.size(); ++axis) {
    if (extents[axis].logical_end < extents[axis].start) return false;
    product *= extents[axis].logical_end - extents[axis].start;
    if (product > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  return product == 1;
}

// True when no logical row of the tensor follows the view, so rows past its end can only be
// padding. The axis test guards views with more axes than the tensor shape.
bool ends_at_last_row(const graph::BlockValue& shard, const ShardExtent& rows, std::size_t row_axis) {
  const auto& dims = shard.tensor_type->shape.dims;
  return row_axis < dims.size() && rows.logical_end == dims[row_axis];
}

}  // namespace

// Drops all padding: every resulting extent ends physically where it ends logically.
std::optional<graph::ShardExtents> intersect_extents(std::span<const ShardExtent> a,
                                                     std::span<const ShardExtent> b) {
  return intersect(a, b, /*shared_padding=*/false);
}

// Differs from the plain intersection only on axes where both logical ends coincide and both sides
// are padded.
std::optional<graph::ShardExtents> intersect_extents_with_shared_padding(std::span<const ShardExtent> a,
                                                                         std::span<const ShardExtent> b) {
  return intersect(a, b, /*shared_padding=*/true);
}

// Returns matching source and destination pieces for one matrix, taking the views by value because
// their row extents may be changed. Both views must match their shard's rank, though source and
// destination ranks may differ. Fails with an invalid operator plan if a view covers more or less
// than one matrix or if the row or column lengths disagree.
std::expected<std::vector<std::pair<graph::ShardView, graph::ShardView>>, ExpansionError>
split_mapping_at_panel_boundaries(const graph::BlockValue& source_shard, graph::ShardView source_view,
                                  const graph::BlockValue& destination_shard,
                                  graph::ShardView destination_view) {
  const std::size_t rank = source_view.extents.size();
  if (rank < 2 || destination_view.extents.size() < 2 || rank != source_shard.extents.size() ||
      destination_view.extents.size() != destination_shard.extents.size() ||
      !single_matrix(source_view.extents) || !single_matrix(destination_view.extents)) {
    return invalid_plan();
  }
  const std::size_t source_rows = rank - 2;
  const std::size_t destination_rows = destination_view.extents.size() - 2;
  ShardExtent& source_row = source_view.extents[source_rows];
  ShardExtent& destination_row = destination_view.extents[destination_rows];
  const ShardExtent& source_shard_row = source_shard.extents[source_rows];
  const ShardExtent& destination_shard_row = destination_shard.extents[destination_rows];
  // Both sides must end at the last row. If only one did, the rows after the other's end would be
  // real data, so the physical ends stay as given.
  if (ends_at_last_row(source_shard, source_row, source_rows) &&
      ends_at_last_row(destination_shard, destination_row, destination_rows)) {
    // The padding reaches to the next panel boundary but not past either shard. With shard starts
    // 0 and 8, logical ends 20 and 28, and physical ends 32 and 32, both boundaries are 12 away
    // and the room is 12 and 4, so 4 padding rows are kept.
    const std::uint32_t m = source_row.logical_end;
    const std::uint32_t u = destination_row.logical_end;
    const auto room = [](std::uint32_t physical_end, std::uint32_t end) {
      return physical_end > end ? physical_end - end : 0U;
    };
    // Unsigned wrap-around keeps the residue: 2^32 is a multiple of 16.
    const std::uint32_t padding =
        std::min({(source_shard_row.start - m) % kPanel, (destination_shard_row.start - u) % kPanel,
                  room(source_shard_row.physical_end, m), room(destination_shard_row.physical_end, u)});
    // Exactly the common padding: a view that carries more would make the two lengths differ and would copy
    // rows beyond the panel.
    source_row.physical_end = m + padding;
    destination_row.physical_end = u + padding;
  }
  // Boundaries are counted from the start of the shard, not of the view, so a view that begins
  // inside a panel gets a short first piece.
  ZEL_TRY(const auto row_pieces,
          split_axis(source_row, source_shard_row.start, destination_row, destination_shard_row.start));
  ZEL_TRY(const auto column_pieces,
          split_axis(source_view.extents.back(), source_shard.extents.back().start,
                     destination_view.extents.back(), destination_shard.extents.back().start));
  std::vector<std::pair<graph::ShardView, graph::ShardView>> pairs;
  pairs.reserve(row_pieces.size() * column_pieces.size());
  // Every row piece meets every column piece, rows outermost: 2 row and 3 column pieces give 6
  // pairs. Leading axes are copied unchanged from the views.
  for (const auto& [source_rows_piece, destination_rows_piece] : row_pieces) {
    for (const auto& [source_columns_piece, destination_columns_piece] : column_pieces) {
      graph::ShardView source_piece = source_view;
      graph::ShardView destination_piece = destination_view;
      source_piece.extents[source_rows] = source_rows_piece;
      source_piece.extents.back() = source_columns_piece;
      destination_piece.extents[destination_rows] = destination_rows_piece;
      destination_piece.extents.back() = destination_columns_piece;
      pairs.emplace_back(std::move(source_piece), std::move(destination_piece));
    }
  }
  return pairs;
}

// Builds a list of candidate intervals along one axis, sorted by start, with a running maximum of
// their ends. With no candidates, rank 0 or mixed ranks it returns before the index is marked
// usable, and queries then hand back every candidate.
ShardCandidates::ShardCandidates(std::span<const BlockValue> shards, std::span<const BlockValueId> candidates)
    : candidates_(candidates) {
  const auto record = [shards](BlockValueId id) -> const BlockValue& {
    ZEL_ENSURE(id.index() < shards.size(), "candidate names a shard outside the shard table");
    return shards[id.index()];
  };
  // Positions are stored in 32 bits, so a longer list is left unindexed.
  if (candidates.empty() || candidates.size() > std::numeric_limits<std::uint32_t>::max()) return;
  rank_ = record(candidates.front()).extents.size();
  if (rank_ == 0 ||
      std::ranges::any_of(candidates, [&](BlockValueId id) { return record(id).extents.size() != rank_; })) {
    return;
  }
  // The axis with the most distinct starts narrows a target's candidates most.
  std::size_t most = 0;
  std::vector<std::uint32_t> starts(candidates.size());
  for (std::size_t axis = 0; axis < rank_; ++axis) {
    std::ranges::transform(candidates, starts.begin(),
                           [&](BlockValueId id) { return record(id).extents[axis].start; });
    // Sorting brings equal starts together, as std::unique removes only adjacent duplicates.
    // Starts {0, 0, 8, 8} on one axis and {0, 4, 8, 12} on the next count 2 and 4, so the second
    // is chosen; on a tie the earlier axis stays.
    std::ranges::sort(starts);
    const auto distinct =
        static_cast<std::size_t>(std::distance(starts.begin(), std::unique(starts.begin(), starts.end())));
    if (distinct > most) {
      most = distinct;
      axis_ = axis;
    }
  }
  entries_.reserve(candidates.size());
  for (std::size_t position = 0; position < candidates.size(); ++position) {
    const ShardExtent& extent = record(candidates[position]).extents[axis_];
    // A candidate empty along the axis overlaps nothing.
    if (extent.start < extent.logical_end) {
      entries_.push_back(Entry{extent.start, extent.logical_end, static_cast<std::uint32_t>(position)});
    }
  }
  // Queries binary search on the start, so this order is required; the position settles equal
  // starts.
  std::ranges::sort(entries_, [](const Entry& a, const Entry& b) {
    return std::pair(a.start, a.position) < std::pair(b.start, b.position);
  });
  reach_.reserve(entries_.size());
  std::uint32_t reach = 0;
  for (const Entry& entry : entries_) {
    // Ends are not sorted, but their running maximum never falls, which allows a binary search on
    // it. Entries [0, 10), [2, 4) and [6, 8) all have reach 10.
    reach = std::max(reach, entry.end);
    reach_.push_back(reach);
  }
  indexed_ = true;
}

// Replaces the contents of `out` with the candidates that overlap the target along the indexed
// axis, in their original order.
void ShardCandidates::overlapping(std::span<const ShardExtent> target, std::vector<BlockValueId>& out) const {
  out.clear();
  if (!indexed_) {
    out.assign(candidates_.begin(), candidates_.end());
    return;
  }
  // A target of another rank, or empty along the axis, overlaps no candidate.
  if (target.size() != rank_) return;
  const ShardExtent& along = target[axis_];
  if (along.start >= along.logical_end) return;
  // The entries that start before the target ends, from the first whose reach passes the target's start.
  const auto last = std::ranges::partition_point(
      entries_, [&](const Entry& entry) { return entry.start < along.logical_end; });
  // For entries [0, 4), [2, 10), [5, 6) and [12, 16) and target [7, 12), the first three start
  // early enough. Their reaches are 4, 10 and 10, so the scan begins at the second entry.
  const auto count = static_cast<std::size_t>(std::distance(entries_.begin(), last));
  const auto first = std::partition_point(reach_.begin(), reach_.begin() + static_cast<std::ptrdiff_t>(count),
                                          [&](std::uint32_t reach) { return reach <= along.start; });
  std::vector<std::uint32_t> positions;
  for (auto i = static_cast<std::size_t>(std::distance(reach_.begin(), first)); i < count; ++i) {
    // The reach may come from an earlier entry, so each entry's own end is tested too; in that
    // example [5, 6) is dropped here.
    if (entries_[i].end > along.start) positions.push_back(entries_[i].position);
  }
  // Restores the order in which the candidates were given, so the result does not depend on the
  // axis chosen for the index.
  std::ranges::sort(positions);
  out.reserve(positions.size());
  for (const std::uint32_t position : positions) out.push_back(candidates_[position]);
}

}  // namespace zel_codegen::low::expand::mapping
