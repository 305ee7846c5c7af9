#include "zel_codegen/estimate/traffic.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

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

// Whether two range lists of equal length overlap on every axis (no allocation: most pairs do not).
bool overlaps(const AxisRanges& a, const AxisRanges& b) {
  for (std::size_t axis = 0; axis < a.size(); ++axis) {
    if (std::max(a[axis].first, b[axis].first) >= std::min(a[axis].second, b[axis].second)) return false;
  }
  return true;
}

uint64_t range_bytes(const AxisRanges& ranges, uint64_t element_size) {
  uint64_t elements = 1;
  for (const auto& [start, end] : ranges)
    elements = zel_platform::saturating_mul<uint64_t>(elements, end - start);
  return zel_platform::saturating_mul(elements, element_size);
}

// Tiles holding a shard with exactly the same ranges (replicas of one shard), in listing order.
struct ShardGroup {
  AxisRanges ranges;
  std::vector<std::uint16_t> tiles;
};

// Groups keep first-appearance order; the hash index only finds a group again.
std::vector<ShardGroup> group_shards(std::vector<std::pair<std::uint16_t, AxisRanges>> shards) {
  std::vector<ShardGroup> groups;
  std::unordered_map<AxisRanges, std::size_t, zel_platform::FastHash<AxisRanges>> index;
  for (auto& [tile, ranges] : shards) {
    const auto [it, inserted] = index.try_emplace(ranges, groups.size());
    if (inserted) groups.push_back(ShardGroup{std::move(ranges), {}});
    groups[it->second].tiles.push_back(tile);
  }
  return groups;
}

struct Transfer {
  std::uint16_t source_tile;
  AxisRanges ranges;
  ZEL_RECORD_EQ(Transfer, source_tile, ranges)
};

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

std::optional<ConversionTraffic> conversion_traffic(const graph::TensorShape& shape,
                                                    const ::zel_codegen::mid::layout::Precision& precision,
                                                    const ::zel_codegen::mid::layout::Layout& from,
                                                    const ::zel_codegen::mid::layout::Layout& to) {
  auto source = layout_extents(shape, from);
  if (!source.has_value()) return std::nullopt;
  auto destination = layout_extents(shape, to);
  if (!destination.has_value()) return std::nullopt;
  const uint64_t element_size = precision.element_size();

  // Grouping replicas first makes the work proportional to distinct source × distinct destination shards.
  const std::vector<ShardGroup> sources = group_shards(std::move(*source));
  const std::vector<ShardGroup> destinations = group_shards(std::move(*destination));

  // Sorted holder lists answer "does this tile hold the source shard" in logarithmic time.
  std::vector<std::vector<std::uint16_t>> sorted_holders;
  sorted_holders.reserve(sources.size());
  for (const ShardGroup& group : sources) {
    sorted_holders.push_back(group.tiles);
    std::sort(sorted_holders.back().begin(), sorted_holders.back().end());
  }

  ConversionTraffic traffic;
  std::unordered_set<Transfer, zel_platform::FastHash<Transfer>> sent;
  struct Piece {
    std::size_t source;
    AxisRanges ranges;
    uint64_t bytes;
    bool sent;  // already counted for its sender
  };
  std::vector<Piece> pieces;
  for (const ShardGroup& target : destinations) {
    pieces.clear();
    uint64_t covered = 0;
    for (std::size_t s = 0; s < sources.size(); ++s) {
      if (sources[s].ranges.size() != target.ranges.size() || !overlaps(sources[s].ranges, target.ranges))
        continue;
      auto ranges = intersect_ranges(sources[s].ranges, target.ranges);
      if (!ranges.has_value()) continue;
      const uint64_t bytes = range_bytes(*ranges, element_size);
      covered = zel_platform::saturating_add(covered, bytes);
      pieces.push_back(Piece{s, std::move(*ranges), bytes, false});
    }
    traffic.maximum_destination_bytes = std::max(traffic.maximum_destination_bytes, covered);
    traffic.maximum_intersections = std::max<uint64_t>(traffic.maximum_intersections, pieces.size());

    for (const std::uint16_t tile : target.tiles) {
      uint64_t local_bytes = 0;
      uint64_t local_count = 0;
      uint64_t remote_bytes = 0;
      uint64_t remote_count = 0;
      for (Piece& piece : pieces) {
        const std::vector<std::uint16_t>& holders = sorted_holders[piece.source];
        if (std::binary_search(holders.begin(), holders.end(), tile)) {
          local_bytes = zel_platform::saturating_add(local_bytes, piece.bytes);
          ++local_count;
        } else {
          remote_bytes = zel_platform::saturating_add(remote_bytes, piece.bytes);
          ++remote_count;
          // A piece several receivers need from one source shard is sent, and counted for its sender, once.
          if (!piece.sent) {
            piece.sent = true;
            Transfer transfer{sources[piece.source].tiles.front(), piece.ranges};
            if (sent.insert(std::move(transfer)).second) {
              traffic.exchange.add_outgoing(sources[piece.source].tiles.front(), piece.bytes, 1);
            }
          }
        }
      }
      traffic.exchange.add_incoming(tile, remote_bytes, remote_count);
      traffic.maximum_local_bytes = std::max(traffic.maximum_local_bytes, local_bytes);
      traffic.maximum_local_intersections = std::max(traffic.maximum_local_intersections, local_count);
    }
  }
  return traffic;
}

}  // namespace zel_codegen::estimate::traffic
