// The exchange traffic of re-laying a tensor, estimated without building the transfers: the shards of the two
// layouts are intersected, and what each destination tile already holds, must receive, and what each source
// tile must send are condensed into per-endpoint loads and four maxima. Every result is a sum or a maximum,
// so it does not depend on the iteration order of the private hash maps used to build it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::estimate::traffic {

// The load of one exchange endpoint.
struct ExchangeEndpointLoad {
  std::uint64_t bytes = 0;
  std::uint64_t fragments = 0;  // separate pieces of data
  ZEL_RECORD(ExchangeEndpointLoad, bytes, fragments)
};

// Per-endpoint loads, dense lists indexed by tile: as long as the highest loaded index plus one.
struct ExchangeEndpointTraffic {
  std::vector<ExchangeEndpointLoad> outgoing_lanes;  // by sending tile
  std::vector<ExchangeEndpointLoad> incoming_tiles;  // by receiving tile
  ZEL_RECORD(ExchangeEndpointTraffic, outgoing_lanes, incoming_tiles)

  // Adds a load (saturating), growing the list with zero loads; a load of nothing changes nothing.
  void add_incoming(std::uint16_t tile, std::uint64_t bytes, std::uint64_t fragments);
  void add_outgoing(std::uint16_t lane, std::uint64_t bytes, std::uint64_t fragments);

  // A summary with one outgoing load at lane 0 and one incoming load at tile 0 (each only when non-zero).
  [[nodiscard]] static ExchangeEndpointTraffic from_maxima(std::uint64_t outgoing_bytes,
                                                           std::uint64_t incoming_bytes,
                                                           std::uint64_t outgoing_fragments,
                                                           std::uint64_t incoming_fragments);
};

struct ConversionTraffic {
  // Over destination shards: the most bytes one receives from the source shards (its bytes the source
  // covers).
  std::uint64_t maximum_destination_bytes = 0;
  // Over destination tiles: the most bytes one already holds itself.
  std::uint64_t maximum_local_bytes = 0;
  // Over destination shards: the most distinct source shards overlapping one.
  std::uint64_t maximum_intersections = 0;
  // Over destination tiles: the most overlapping source shards one holds itself.
  std::uint64_t maximum_local_intersections = 0;
  ExchangeEndpointTraffic exchange;
  ZEL_RECORD(ConversionTraffic, maximum_destination_bytes, maximum_local_bytes, maximum_intersections,
             maximum_local_intersections, exchange)
};

// Half-open element ranges, one per axis.
using AxisRanges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Every shard of the layout on the shape as (tile, logical range per axis), in the layout's order; none when
// the layout does not resolve or its shards cannot be listed. Padding is never part of a range.
[[nodiscard]] std::optional<std::vector<std::pair<std::uint16_t, AxisRanges>>> layout_extents(
    const graph::TensorShape& shape, const ::zel_codegen::mid::layout::Layout& layout);

// The per-axis intersection (pairing axes up to the shorter list); none when an axis is empty.
[[nodiscard]] std::optional<AxisRanges> intersect_ranges(const AxisRanges& a, const AxisRanges& b);

// The traffic of converting a tensor from one layout into another; none when either does not resolve.
[[nodiscard]] std::optional<ConversionTraffic> conversion_traffic(
    const graph::TensorShape& shape, const ::zel_codegen::mid::layout::Precision& precision,
    const ::zel_codegen::mid::layout::Layout& from, const ::zel_codegen::mid::layout::Layout& to);

namespace detail {

// The traffic of re-laying shards listed as (tile, ranges) into others, counted as `conversion_traffic`
// counts it from its layouts' shards; for tests, which also list shards no layout makes (overlapping ones).
[[nodiscard]] ConversionTraffic shards_traffic(
    std::span<const std::pair<std::uint16_t, AxisRanges>> sources,
    std::span<const std::pair<std::uint16_t, AxisRanges>> destinations, std::uint64_t element_size);

}  // namespace detail

}  // namespace zel_codegen::estimate::traffic
