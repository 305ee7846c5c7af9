#include "zel_codegen/estimate/traffic.hpp"

#include <algorithm>
#include <numeric>
#include <span>

#include "zel_codegen/mid/resolved.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/hash.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::estimate::traffic {
namespace {

using std::uint64_t;

void add_load(std::vector<ExchangeEndpointLoad>& loads, std::uint16_t index, uint64_t bytes,
              uint64_t fragments) {
  if (bytes == 0 && fragments == 0) return;
  if (loads.size() <= index) loads.resize(static_cast<std::size_t>(index) + 1);
  ExchangeEndpointLoad& load = loads[index];
  load.bytes = zel_platform::saturating_add(load.bytes, bytes);
  load.fragments = zel_platform::saturating_add(load.fragments, fragments);
}

using Range = std::pair<std::uint32_t, std::uint32_t>;

// Whether two range lists of equal length overlap on every axis.
bool overlaps(std::span<const Range> a, std::span<const Range> b) {
  for (std::size_t axis = 0; axis < a.size(); ++axis) {
    if (std::max(a[axis].first, b[axis].first) >= std::min(a[axis].second, b[axis].second)) return false;
  }
  return true;
}

bool ranges_less(std::span<const Range> a, std::span<const Range> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Whether the intersections a ∩ a_with and b ∩ b_with (each pair of equal length) are equal, computed axis
// by axis without storing them.
bool equal_intersections(std::span<const Range> a, std::span<const Range> a_with, std::span<const Range> b,
                         std::span<const Range> b_with) {
  if (a.size() != b.size()) return false;
  for (std::size_t axis = 0; axis < a.size(); ++axis) {
    if (std::max(a[axis].first, a_with[axis].first) != std::max(b[axis].first, b_with[axis].first) ||
        std::min(a[axis].second, a_with[axis].second) != std::min(b[axis].second, b_with[axis].second))
      return false;
  }
  return true;
}

// The shards of one layout grouped by identical ranges (the replicas of one shard), in flat lists, the groups
// in lexicographic order of their ranges: group g covers `ranges_of(g)` and is held by `holders(g)` in
// listing order, and by `unique_holders(g)` sorted without repeats.
class ShardGroups {
 public:
  // From shards listed as (tile, list of axis extents), an extent's range given by `range_of`.
  template <class Shards, class RangeOf>
  static ShardGroups of(const Shards& shards, RangeOf range_of) {
    // Flat logical ranges per shard; a stable sort brings replicas together in listing order.
    std::vector<Range> flat;
    std::vector<std::uint32_t> begin;
    begin.reserve(shards.size() + 1);
    for (const auto& [tile, extents] : shards) {
      begin.push_back(static_cast<std::uint32_t>(flat.size()));
      for (const auto& extent : extents) flat.push_back(range_of(extent));
    }
    begin.push_back(static_cast<std::uint32_t>(flat.size()));
    const auto shard_ranges = [&](std::size_t shard) {
      return std::span<const Range>(flat).subspan(begin[shard], begin[shard + 1] - begin[shard]);
    };
    std::vector<std::uint32_t> order(shards.size());
    std::iota(order.begin(), order.end(), 0U);
    const auto less = [&](std::uint32_t a, std::uint32_t b) {
      return ranges_less(shard_ranges(a), shard_ranges(b));
    };
    // Many listings come in order already (replicas fastest, then the later axes): nothing to sort.
    if (!std::is_sorted(order.begin(), order.end(), less)) std::stable_sort(order.begin(), order.end(), less);

    ShardGroups groups;
    groups.range_begin_.push_back(0);
    groups.holder_begin_.push_back(0);
    for (std::size_t position = 0; position < order.size(); ++position) {
      const std::span<const Range> ranges = shard_ranges(order[position]);
      if (position > 0 && !std::ranges::equal(ranges, shard_ranges(order[position - 1]))) groups.close();
      if (groups.range_begin_.back() == groups.ranges_.size())
        groups.ranges_.insert(groups.ranges_.end(), ranges.begin(), ranges.end());
      groups.holders_.push_back(shards[order[position]].first);
    }
    if (!order.empty()) groups.close();
    return groups;
  }

  [[nodiscard]] std::size_t size() const noexcept { return range_begin_.size() - 1; }
  [[nodiscard]] std::span<const Range> ranges_of(std::size_t group) const {
    return std::span<const Range>(ranges_).subspan(range_begin_[group],
                                                   range_begin_[group + 1] - range_begin_[group]);
  }
  [[nodiscard]] std::span<const std::uint16_t> holders(std::size_t group) const {
    return std::span<const std::uint16_t>(holders_).subspan(holder_begin_[group],
                                                            holder_begin_[group + 1] - holder_begin_[group]);
  }
  // One more than the largest tile holding a shard (0 without shards).
  [[nodiscard]] std::size_t tile_bound() const noexcept {
    return unique_holders_.empty()
               ? 0
               : std::size_t{1} + *std::max_element(unique_holders_.begin(), unique_holders_.end());
  }
  [[nodiscard]] std::span<const std::uint16_t> unique_holders(std::size_t group) const {
    return std::span<const std::uint16_t>(unique_holders_)
        .subspan(unique_begin_[group], unique_begin_[group + 1] - unique_begin_[group]);
  }

 private:
  ShardGroups() { unique_begin_.push_back(0); }

  // Ends the group being filled.
  void close() {
    range_begin_.push_back(static_cast<std::uint32_t>(ranges_.size()));
    holder_begin_.push_back(static_cast<std::uint32_t>(holders_.size()));
    const std::size_t first = unique_holders_.size();
    const std::span<const std::uint16_t> group = holders(size() - 1);
    unique_holders_.insert(unique_holders_.end(), group.begin(), group.end());
    std::sort(unique_holders_.begin() + static_cast<std::ptrdiff_t>(first), unique_holders_.end());
    unique_holders_.erase(
        std::unique(unique_holders_.begin() + static_cast<std::ptrdiff_t>(first), unique_holders_.end()),
        unique_holders_.end());
    unique_begin_.push_back(static_cast<std::uint32_t>(unique_holders_.size()));
  }

  std::vector<Range> ranges_;
  std::vector<std::uint32_t> range_begin_;
  std::vector<std::uint16_t> holders_;
  std::vector<std::uint32_t> holder_begin_;
  std::vector<std::uint16_t> unique_holders_;
  std::vector<std::uint32_t> unique_begin_;
};

// Whether no two groups share an element, read off their order by ranges: so it is when each group, on the
// first axis where its ranges differ from the previous group's, starts at or after that group's end. Groups
// agreeing on the axes before one then step along it without overlapping, and groups that differ earlier are
// apart on that earlier axis. Groups with an empty range overlap nothing and are skipped. False only means
// not shown; always so where groups differ in axis count.
bool disjoint_in_order(const ShardGroups& groups) {
  std::span<const Range> previous;
  bool first = true;
  for (std::size_t group = 0; group < groups.size(); ++group) {
    const std::span<const Range> ranges = groups.ranges_of(group);
    if (std::ranges::any_of(ranges, [](const Range& range) { return range.first >= range.second; })) continue;
    if (!first) {
      if (ranges.size() != previous.size()) return false;
      std::size_t axis = 0;
      while (axis < ranges.size() && ranges[axis] == previous[axis]) ++axis;
      if (axis == ranges.size() || ranges[axis].first < previous[axis].second) return false;
    }
    previous = ranges;
    first = false;
  }
  return true;
}

// Finds the source groups that may overlap a range list, without looking at every group. The groups are
// sorted by their start on the axis where they differ most, with the running largest end: that bounds the
// candidates to those that start before the range's end and come after the last group ending at or before its
// start. On the grids of a layout that leaves the groups of a few partitions of that axis, each holding every
// partition of the other axes; so within each run of equal start (a band) the groups are sorted again on the
// axis where they differ next most, with the running largest end within the band, which bounds the
// candidates of each band the same way.
class OverlapIndex {
 public:
  explicit OverlapIndex(const ShardGroups& groups) {
    std::size_t axes = groups.size() == 0 ? 0 : groups.ranges_of(0).size();
    for (std::size_t group = 1; group < groups.size(); ++group)
      axes = std::min(axes, groups.ranges_of(group).size());
    std::vector<std::size_t> distinct_starts(axes, 0);
    for (std::size_t axis = 0; axis < axes; ++axis) {
      std::vector<std::uint32_t> starts;
      starts.reserve(groups.size());
      for (std::size_t group = 0; group < groups.size(); ++group)
        starts.push_back(groups.ranges_of(group)[axis].first);
      // The groups come sorted by their ranges, so the first axis's starts need no sort.
      if (!std::is_sorted(starts.begin(), starts.end())) std::sort(starts.begin(), starts.end());
      distinct_starts[axis] =
          static_cast<std::size_t>(std::unique(starts.begin(), starts.end()) - starts.begin());
    }
    order_.resize(groups.size());
    std::iota(order_.begin(), order_.end(), 0U);
    if (axes == 0) return;
    // The first axis of most distinct starts, then the first other one of most (more than one) distinct
    // starts.
    axis_ = 0;
    for (std::size_t axis = 1; axis < axes; ++axis) {
      if (distinct_starts[axis] > distinct_starts[axis_]) axis_ = axis;
    }
    for (std::size_t axis = 0; axis < axes; ++axis) {
      if (axis == axis_ || distinct_starts[axis] < 2) continue;
      if (second_axis_ == kUnindexed || distinct_starts[axis] > distinct_starts[second_axis_])
        second_axis_ = axis;
    }
    const auto key = [&](std::uint32_t group) {
      const std::span<const Range> ranges = groups.ranges_of(group);
      return std::pair(ranges[axis_].first, second_axis_ == kUnindexed ? 0U : ranges[second_axis_].first);
    };
    const auto less = [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); };
    if (!std::is_sorted(order_.begin(), order_.end(), less))
      std::stable_sort(order_.begin(), order_.end(), less);
    starts_.reserve(order_.size());
    running_end_.reserve(order_.size());
    std::uint32_t largest_end = 0;
    for (const std::uint32_t group : order_) {
      starts_.push_back(groups.ranges_of(group)[axis_].first);
      largest_end = std::max(largest_end, groups.ranges_of(group)[axis_].second);
      running_end_.push_back(largest_end);
    }
    if (second_axis_ == kUnindexed) return;
    band_starts_.reserve(order_.size());
    band_running_end_.reserve(order_.size());
    for (std::size_t position = 0; position < order_.size(); ++position) {
      if (position == 0 || starts_[position] != starts_[position - 1]) {
        band_begin_.push_back(position);
        largest_end = 0;
      }
      const Range range = groups.ranges_of(order_[position])[second_axis_];
      band_starts_.push_back(range.first);
      largest_end = std::max(largest_end, range.second);
      band_running_end_.push_back(largest_end);
    }
    band_begin_.push_back(order_.size());
  }

  // Calls `visit(group)` for a superset of the groups overlapping `ranges` on the indexed axes.
  template <class Visit>
  void for_each_candidate(std::span<const Range> ranges, Visit&& visit) const {
    std::size_t first = 0;
    std::size_t last = order_.size();
    if (axis_ != kUnindexed && axis_ < ranges.size()) {
      const auto [low, high] = ranges[axis_];
      first = static_cast<std::size_t>(std::upper_bound(running_end_.begin(), running_end_.end(), low) -
                                       running_end_.begin());
      last =
          static_cast<std::size_t>(std::lower_bound(starts_.begin(), starts_.end(), high) - starts_.begin());
    }
    if (first >= last) return;
    if (second_axis_ == kUnindexed || second_axis_ >= ranges.size() || axis_ >= ranges.size()) {
      for (std::size_t position = first; position < last; ++position) visit(order_[position]);
      return;
    }
    // Positions before `first` in its band end at or before the range's start on the first axis: visiting
    // them is harmless. `last` is a band boundary, since a band shares its start.
    const auto [low, high] = ranges[second_axis_];
    auto band = std::upper_bound(band_begin_.begin(), band_begin_.end(), first) - 1;
    for (; *band < last; ++band) {
      const std::size_t begin = *band;
      const std::size_t end = *(band + 1);
      std::size_t from = begin;
      std::size_t to = begin;
      if (end - begin <= kScannedBand) {
        // A short band is scanned: cheaper than two binary searches, with the same bounds.
        while (from < end && band_running_end_[from] <= low) ++from;
        to = from;
        while (to < end && band_starts_[to] < high) ++to;
      } else {
        const auto base = static_cast<std::ptrdiff_t>(begin);
        const auto stop = static_cast<std::ptrdiff_t>(end);
        from = static_cast<std::size_t>(
            std::upper_bound(band_running_end_.begin() + base, band_running_end_.begin() + stop, low) -
            band_running_end_.begin());
        to = static_cast<std::size_t>(
            std::lower_bound(band_starts_.begin() + base, band_starts_.begin() + stop, high) -
            band_starts_.begin());
      }
      for (std::size_t position = from; position < to; ++position) visit(order_[position]);
    }
  }

 private:
  static constexpr std::size_t kUnindexed = SIZE_MAX;
  static constexpr std::size_t kScannedBand = 16;
  std::size_t axis_ = kUnindexed;
  std::size_t second_axis_ = kUnindexed;
  std::vector<std::uint32_t> order_;             // groups by start on the axis (then on the second axis)
  std::vector<std::uint32_t> starts_;            // their starts, ascending
  std::vector<std::uint32_t> running_end_;       // the largest end among them so far, ascending
  std::vector<std::size_t> band_begin_;          // the first position of each band, then the end
  std::vector<std::uint32_t> band_starts_;       // starts on the second axis, ascending within each band
  std::vector<std::uint32_t> band_running_end_;  // the largest end on it so far within the band
};

// Marks each group that shares an element with another group of the list (same axis count, overlapping on
// every axis), looking only at the candidates the index gives.
std::vector<std::uint8_t> overlapping_groups(const ShardGroups& groups, const OverlapIndex& index) {
  std::vector<std::uint8_t> overlapping(groups.size(), 0);
  for (std::size_t group = 0; group < groups.size(); ++group) {
    const std::span<const Range> ranges = groups.ranges_of(group);
    index.for_each_candidate(ranges, [&](std::uint32_t other) {
      if (other == group) return;
      const std::span<const Range> other_ranges = groups.ranges_of(other);
      if (other_ranges.size() == ranges.size() && overlaps(other_ranges, ranges)) overlapping[group] = 1;
    });
  }
  return overlapping;
}

// The groups that share an element with another group of the list: none on the grids of most layouts. The
// index is built only when needed, unless given.
std::vector<std::uint8_t> overlapping_groups(const ShardGroups& groups, const OverlapIndex* index) {
  if (disjoint_in_order(groups)) return std::vector<std::uint8_t>(groups.size(), 0);
  if (index != nullptr) return overlapping_groups(groups, *index);
  return overlapping_groups(groups, OverlapIndex(groups));
}

// A piece of data a source shard sends that another piece may equal, with its sender (the source group's
// first holder): the source and destination groups whose intersection it is, and a hash of that
// intersection. The ranges are not kept; they are computed again for the few pieces of equal hash. Sent, and
// counted for its sender, once however many destination shards need it.
struct Transfer {
  std::uint16_t sender = 0;
  uint64_t key = 0;
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  uint64_t bytes = 0;
};

// The hash of the intersection of two range lists of equal length, computed axis by axis without storing it.
uint64_t intersection_hash(std::span<const Range> a, std::span<const Range> b) {
  zel_platform::FastHasher hasher;
  for (std::size_t axis = 0; axis < a.size(); ++axis) {
    const std::uint32_t start = std::max(a[axis].first, b[axis].first);
    const std::uint32_t end = std::min(a[axis].second, b[axis].second);
    hasher.write_u64((uint64_t{start} << 32U) | end);
  }
  hasher.write_u64(a.size());
  return hasher.finish();
}

// Per-tile figures of one destination shard, indexed by tile and reset after each shard.
struct TileTally {
  uint64_t local_bytes = 0;
  uint64_t local_count = 0;
  std::uint32_t holds = 0;  // how often the destination shard lists the tile

  // Counts a piece of `bytes` that the tile holds itself.
  void add_local(uint64_t bytes) noexcept {
    local_bytes = zel_platform::saturating_add(local_bytes, bytes);
    ++local_count;
  }
};

// Per-endpoint loads in lists as long as every tile, trimmed of the trailing unloaded tiles at the end: what
// `add_load` gives, without growing the list on each piece.
void add_to(std::vector<ExchangeEndpointLoad>& loads, std::uint16_t index, uint64_t bytes,
            uint64_t fragments) {
  ExchangeEndpointLoad& load = loads[index];
  load.bytes = zel_platform::saturating_add(load.bytes, bytes);
  load.fragments = zel_platform::saturating_add(load.fragments, fragments);
}

void trim(std::vector<ExchangeEndpointLoad>& loads) {
  while (!loads.empty() && loads.back() == ExchangeEndpointLoad{}) loads.pop_back();
}

}  // namespace

void ExchangeEndpointTraffic::add_incoming(std::uint16_t tile, uint64_t bytes, uint64_t fragments) {
  add_load(incoming_tiles, tile, bytes, fragments);
}

void ExchangeEndpointTraffic::add_outgoing(std::uint16_t lane, uint64_t bytes, uint64_t fragments) {
  add_load(outgoing_lanes, lane, bytes, fragments);
}

ExchangeEndpointTraffic ExchangeEndpointTraffic::from_maxima(uint64_t outgoing_bytes, uint64_t incoming_bytes,
                                                             uint64_t outgoing_fragments,
                                                             uint64_t incoming_fragments) {
  ExchangeEndpointTraffic traffic;
  traffic.add_outgoing(0, outgoing_bytes, outgoing_fragments);
  traffic.add_incoming(0, incoming_bytes, incoming_fragments);
  return traffic;
}

std::optional<std::vector<std::pair<std::uint16_t, AxisRanges>>> layout_extents(
    const graph::TensorShape& shape, const ::zel_codegen::mid::layout::Layout& layout) {
  auto shards = layout.shard_extents(shape);
  if (!shards.has_value()) return std::nullopt;
  std::vector<std::pair<std::uint16_t, AxisRanges>> result;
  result.reserve(shards->size());
  for (const auto& [tile, extents] : *shards) {
    AxisRanges ranges;
    ranges.reserve(extents.size());
    for (const ::zel_codegen::mid::layout::ShardExtent& extent : extents)
      ranges.emplace_back(extent.start, extent.logical_end);
    result.emplace_back(tile, std::move(ranges));
  }
  return result;
}

std::optional<AxisRanges> intersect_ranges(const AxisRanges& a, const AxisRanges& b) {
  const std::size_t axes = std::min(a.size(), b.size());
  AxisRanges result;
  result.reserve(axes);
  for (std::size_t axis = 0; axis < axes; ++axis) {
    const std::uint32_t start = std::max(a[axis].first, b[axis].first);
    const std::uint32_t end = std::min(a[axis].second, b[axis].second);
    if (start >= end) return std::nullopt;
    result.emplace_back(start, end);
  }
  return result;
}

namespace {

// The destination shard's pieces: one per overlapping source shard.
struct Pieces {
  struct Piece {
    std::uint32_t source = 0;  // source group
    uint64_t bytes = 0;
  };
  std::vector<Piece> list;
  uint64_t covered = 0;  // their bytes, summed (saturating)
};

// The pieces of destination range list `target`: its intersections with the overlapping source groups, sized
// as they are found (the intersection itself is not stored).
void collect_pieces(std::span<const Range> target, const ShardGroups& sources, const OverlapIndex& index,
                    uint64_t element_size, Pieces& pieces) {
  pieces.list.clear();
  pieces.covered = 0;
  index.for_each_candidate(target, [&](std::uint32_t source) {
    const std::span<const Range> ranges = sources.ranges_of(source);
    if (ranges.size() != target.size()) return;
    uint64_t elements = 1;
    for (std::size_t axis = 0; axis < target.size(); ++axis) {
      const std::uint32_t start = std::max(ranges[axis].first, target[axis].first);
      const std::uint32_t end = std::min(ranges[axis].second, target[axis].second);
      if (start >= end) return;
      elements = zel_platform::saturating_mul<uint64_t>(elements, end - start);
    }
    const uint64_t bytes = zel_platform::saturating_mul(elements, element_size);
    pieces.covered = zel_platform::saturating_add(pieces.covered, bytes);
    pieces.list.push_back(Pieces::Piece{source, bytes});
  });
}

// The source group each tile holds, where it holds exactly one (most tiles of most layouts): whether it holds
// a piece is then one comparison.
class SoleSources {
 public:
  SoleSources(const ShardGroups& sources, std::size_t tiles) : sole_(tiles, kNone) {
    for (std::uint32_t group = 0; group < sources.size(); ++group) {
      for (const std::uint16_t tile : sources.unique_holders(group))
        sole_[tile] = sole_[tile] == kNone ? group : kSeveral;
    }
  }

  // Whether `tile` holds group `group` of `sources` (the groups this was built from).
  [[nodiscard]] bool holds(std::uint16_t tile, std::uint32_t group, const ShardGroups& sources) const {
    const std::uint32_t sole = sole_[tile];
    if (sole != kSeveral) return sole == group;
    const std::span<const std::uint16_t> holders = sources.unique_holders(group);
    return std::binary_search(holders.begin(), holders.end(), tile);
  }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  static constexpr std::uint32_t kSeveral = UINT32_MAX - 1;
  std::vector<std::uint32_t> sole_;
};

// Counts, for every tile holding the destination shard (`tiles`, each distinct tile once), the pieces it
// holds itself and their bytes, walking whichever side is shorter: the shard's tiles, each looked up among
// the piece's holders, or the piece's holders, each looked up among the shard's. Returns how many of the
// shard's listed tiles (repeats counted) hold the piece.
uint64_t tally_local_piece(const Pieces::Piece& piece, std::span<const std::uint16_t> tiles,
                           std::span<const std::uint16_t> holders, const SoleSources& sole_sources,
                           const ShardGroups& sources, std::span<TileTally> tally) {
  uint64_t holding = 0;
  const auto count = [&](std::uint16_t tile) {
    tally[tile].add_local(piece.bytes);
    holding += tally[tile].holds;
  };
  if (tiles.size() <= holders.size()) {
    for (const std::uint16_t tile : tiles) {
      if (sole_sources.holds(tile, piece.source, sources)) count(tile);
    }
  } else {
    for (const std::uint16_t holder : holders) {
      if (tally[holder].holds != 0) count(holder);
    }
  }
  return holding;
}

// The traffic between two lists of grouped shards.
ConversionTraffic grouped_traffic(const ShardGroups& sources, const ShardGroups& destinations,
                                  uint64_t element_size) {
  const OverlapIndex index(sources);
  // Two pieces can be equal only where a group overlaps another of its side: a piece is the intersection of
  // its groups, so an equal piece from another source (or destination) group lies in both groups. Only the
  // pieces of such groups are compared; every other one is counted as it is found.
  const std::vector<std::uint8_t> repeatable_sources = overlapping_groups(sources, &index);
  const std::vector<std::uint8_t> repeatable_destinations = overlapping_groups(destinations, nullptr);
  const bool any_repeatable = std::ranges::find(repeatable_sources, 1) != repeatable_sources.end() ||
                              std::ranges::find(repeatable_destinations, 1) != repeatable_destinations.end();

  ConversionTraffic traffic;
  std::vector<ExchangeEndpointLoad>& outgoing = traffic.exchange.outgoing_lanes;
  std::vector<ExchangeEndpointLoad>& incoming = traffic.exchange.incoming_tiles;
  outgoing.resize(sources.tile_bound());
  incoming.resize(destinations.tile_bound());
  std::vector<Transfer> repeatable;
  Pieces pieces;
  const std::size_t tiles = std::max(sources.tile_bound(), destinations.tile_bound());
  std::vector<TileTally> tally(tiles);
  const SoleSources sole_sources(sources, tiles);
  for (std::size_t target = 0; target < destinations.size(); ++target) {
    collect_pieces(destinations.ranges_of(target), sources, index, element_size, pieces);
    traffic.maximum_destination_bytes = std::max(traffic.maximum_destination_bytes, pieces.covered);
    traffic.maximum_intersections = std::max<uint64_t>(traffic.maximum_intersections, pieces.list.size());

    const std::span<const std::uint16_t> holders = destinations.holders(target);
    const std::span<const std::uint16_t> distinct = destinations.unique_holders(target);
    for (const std::uint16_t tile : holders) ++tally[tile].holds;
    // A piece that some receiver needs from the source shard is sent, and counted for its sender, once.
    const auto send = [&](const Pieces::Piece& piece) {
      const std::uint16_t sender = sources.holders(piece.source).front();
      if (!any_repeatable ||
          (repeatable_sources[piece.source] == 0 && repeatable_destinations[target] == 0)) {
        add_to(outgoing, sender, piece.bytes, 1);
        return;
      }
      repeatable.push_back(
          Transfer{sender, intersection_hash(sources.ranges_of(piece.source), destinations.ranges_of(target)),
                   piece.source, static_cast<std::uint32_t>(target), piece.bytes});
    };
    if (distinct.size() == 1) {
      // One receiving tile (most destination shards): a piece is local to it or sent.
      const std::uint16_t tile = distinct.front();
      TileTally& figures = tally[tile];
      for (const Pieces::Piece& piece : pieces.list) {
        if (sole_sources.holds(tile, piece.source, sources)) {
          figures.add_local(piece.bytes);
        } else {
          send(piece);
        }
      }
    } else {
      for (const Pieces::Piece& piece : pieces.list) {
        if (tally_local_piece(piece, distinct, sources.unique_holders(piece.source), sole_sources, sources,
                              tally) < holders.size())
          send(piece);
      }
    }
    for (const std::uint16_t tile : holders) {
      const uint64_t local_bytes = tally[tile].local_bytes;
      const uint64_t local_count = tally[tile].local_count;
      // Every piece is either held or received. Only a saturated sum of the pieces needs them summed again.
      uint64_t remote_bytes = pieces.covered - local_bytes;
      if (pieces.covered == UINT64_MAX) {
        remote_bytes = 0;
        for (const Pieces::Piece& piece : pieces.list) {
          const std::span<const std::uint16_t> suppliers = sources.unique_holders(piece.source);
          if (!std::binary_search(suppliers.begin(), suppliers.end(), tile))
            remote_bytes = zel_platform::saturating_add(remote_bytes, piece.bytes);
        }
      }
      add_to(incoming, tile, remote_bytes, pieces.list.size() - local_count);
      traffic.maximum_local_bytes = std::max(traffic.maximum_local_bytes, local_bytes);
      traffic.maximum_local_intersections = std::max(traffic.maximum_local_intersections, local_count);
    }
    for (const std::uint16_t tile : distinct) tally[tile] = TileTally{};
  }

  // Equal transfers (sender and ranges) are counted once: sorted by sender and hash, each run of both equal
  // is searched for repeats. Equal pieces have equal bytes, so which one of them counts does not matter.
  const auto same_piece = [&](const Transfer& a, const Transfer& b) {
    return equal_intersections(sources.ranges_of(a.source), destinations.ranges_of(a.target),
                               sources.ranges_of(b.source), destinations.ranges_of(b.target));
  };
  const auto run_key = [](const Transfer& t) { return std::pair(t.sender, t.key); };
  std::sort(repeatable.begin(), repeatable.end(),
            [&](const Transfer& a, const Transfer& b) { return run_key(a) < run_key(b); });
  for (auto run = repeatable.begin(); run != repeatable.end();) {
    auto end = run + 1;
    while (end != repeatable.end() && run_key(*end) == run_key(*run)) ++end;
    for (auto transfer = run; transfer != end; ++transfer) {
      if (std::none_of(run, transfer,
                       [&](const Transfer& earlier) { return same_piece(earlier, *transfer); }))
        add_to(outgoing, transfer->sender, transfer->bytes, 1);
    }
    run = end;
  }
  trim(outgoing);
  trim(incoming);
  return traffic;
}

}  // namespace

namespace detail {

ConversionTraffic shards_traffic(std::span<const std::pair<std::uint16_t, AxisRanges>> sources,
                                 std::span<const std::pair<std::uint16_t, AxisRanges>> destinations,
                                 uint64_t element_size) {
  const auto range_of = [](const Range& range) { return range; };
  return grouped_traffic(ShardGroups::of(sources, range_of), ShardGroups::of(destinations, range_of),
                         element_size);
}

}  // namespace detail

namespace {

// The layout's shards, grouped; none when they cannot be listed. The listing is freed before the caller
// goes on: kept alive through a large conversion, it pushes the conversion's buffers onto fresh pages.
std::optional<ShardGroups> shard_groups(const graph::TensorShape& shape,
                                        const ::zel_codegen::mid::layout::Layout& layout) {
  const auto shards = layout.shard_extents(shape);
  if (!shards.has_value()) return std::nullopt;
  return ShardGroups::of(*shards, [](const ::zel_codegen::mid::layout::ShardExtent& extent) {
    return Range(extent.start, extent.logical_end);
  });
}

}  // namespace

std::optional<ConversionTraffic> conversion_traffic(const graph::TensorShape& shape,
                                                    const ::zel_codegen::mid::layout::Precision& precision,
                                                    const ::zel_codegen::mid::layout::Layout& from,
                                                    const ::zel_codegen::mid::layout::Layout& to) {
  // Grouping replicas first makes the work proportional to distinct source × distinct destination shards,
  // and the overlap index cuts that down to the pairs that overlap on one axis.
  const std::optional<ShardGroups> sources = shard_groups(shape, from);
  if (!sources.has_value()) return std::nullopt;
  const std::optional<ShardGroups> destinations = shard_groups(shape, to);
  if (!destinations.has_value()) return std::nullopt;
  return grouped_traffic(*sources, *destinations, precision.element_size());
}

}  // namespace zel_codegen::estimate::traffic
