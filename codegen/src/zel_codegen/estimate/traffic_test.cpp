// Conversion traffic: local versus remote pieces, replicas, multicasts and layouts that do not resolve.
#include "zel_codegen/estimate/traffic.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "zel_codegen/estimate/cycles.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::estimate::traffic {
namespace {

using mid::layout::AxisTiling;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Padding;
using mid::layout::Precision;
using mid::layout::TensorAxis;
using mid::layout::TensorTiling;

const Precision kF16{Precision::F16{}};

// Rows of a matrix split over `partitions` tiles, each shard held by `replicas` tiles.
Layout rows(std::uint16_t partitions, std::uint16_t replicas = 1) {
  return Layout{
      ElementOrder{ElementOrder::RowMajor{}},
      TensorTiling{static_cast<std::uint16_t>(partitions * replicas),
                   replicas,
                   {AxisTiling::simple({.axis = TensorAxis::from_end(2), .partitions = partitions})}},
      MemoryClass::Zel21Standard};
}

TEST(IntersectRanges, PairsAxesAndRejectsEmptyOnes) {
  EXPECT_EQ(intersect_ranges({{0, 8}, {4, 16}}, {{2, 10}, {0, 6}}), (AxisRanges{{2, 8}, {4, 6}}));
  EXPECT_EQ(intersect_ranges({{0, 8}, {4, 16}}, {{8, 10}, {0, 6}}), std::nullopt);
  EXPECT_EQ(intersect_ranges({{0, 8}}, {{2, 10}, {0, 6}}), (AxisRanges{{2, 8}}));
  EXPECT_EQ(intersect_ranges({}, {}), AxisRanges{});
}

TEST(ConversionTraffic, UnresolvableLayoutsGiveNoRecord) {
  // 6 rows are not a multiple of a rejecting tiling's 4-row blocks.
  Layout blocked = rows(2);
  blocked.tiling.axes[0].block_size = 4;
  blocked.tiling.axes[0].padding_multiple = 4;
  const graph::TensorShape shape{6, 8};
  EXPECT_EQ(conversion_traffic(shape, kF16, blocked, rows(2)), std::nullopt);
  EXPECT_EQ(conversion_traffic(shape, kF16, rows(2), blocked), std::nullopt);
  EXPECT_EQ(layout_extents(shape, blocked), std::nullopt);
}

TEST(ConversionTraffic, SameLayoutIsAllLocal) {
  const auto traffic = conversion_traffic(graph::TensorShape{8, 16}, kF16, rows(4), rows(4));
  ASSERT_TRUE(traffic.has_value());
  EXPECT_EQ(traffic->maximum_destination_bytes, 2u * 16 * 2);
  EXPECT_EQ(traffic->maximum_local_bytes, traffic->maximum_destination_bytes);
  EXPECT_EQ(traffic->maximum_intersections, 1u);
  EXPECT_EQ(traffic->maximum_local_intersections, 1u);
  EXPECT_EQ(traffic->exchange, ExchangeEndpointTraffic{});
  EXPECT_EQ(cycles::exchange_endpoint_cycles(traffic->exchange, 1), 0u);
}

TEST(ConversionTraffic, ReplicatedDestinationReceivesOnEveryReplicaButIsSentOnce) {
  // Source: the whole matrix on tile 0 of one. Destination: 2 row shards, each on 3 replicas (tiles 0..5,
  // replica fastest): tile 0 holds its piece itself; tiles 1, 2 receive it; tiles 3..5 receive the other
  // shard.
  const auto traffic = conversion_traffic(graph::TensorShape{4, 8}, kF16, rows(1), rows(2, 3));
  ASSERT_TRUE(traffic.has_value());
  const std::uint64_t shard = 2 * 8 * 2;
  EXPECT_EQ(traffic->maximum_destination_bytes, shard);
  EXPECT_EQ(traffic->maximum_local_bytes, shard);
  EXPECT_EQ(traffic->maximum_local_intersections, 1u);
  EXPECT_EQ(traffic->exchange.outgoing_lanes, (std::vector<ExchangeEndpointLoad>{{2 * shard, 2}}));
  EXPECT_EQ(traffic->exchange.incoming_tiles,
            (std::vector<ExchangeEndpointLoad>{
                {0, 0}, {shard, 1}, {shard, 1}, {shard, 1}, {shard, 1}, {shard, 1}}));
}

TEST(ConversionTraffic, ReplicatedSourceHeldLocallyIsNoTraffic) {
  // Every tile of the source holds the whole matrix: any destination shard is local.
  const auto traffic = conversion_traffic(graph::TensorShape{4, 8}, kF16, rows(1, 4), rows(4));
  ASSERT_TRUE(traffic.has_value());
  EXPECT_EQ(traffic->exchange, ExchangeEndpointTraffic{});
  EXPECT_EQ(traffic->maximum_local_bytes, 16u);
}

// A matrix cut into `row_parts` × `column_parts` shards, each held by `replicas` tiles; cuts that do not
// divide the matrix leave shorter last shards.
Layout grid(std::uint16_t row_parts, std::uint16_t column_parts, std::uint16_t replicas = 1) {
  return Layout{
      ElementOrder{ElementOrder::RowMajor{}},
      TensorTiling{
          static_cast<std::uint16_t>(row_parts * column_parts * replicas),
          replicas,
          {AxisTiling::simple(
               {.axis = TensorAxis::from_end(2), .partitions = row_parts, .padding = Padding::Zero}),
           AxisTiling::simple(
               {.axis = TensorAxis::from_end(1), .partitions = column_parts, .padding = Padding::Zero})}},
      MemoryClass::Zel21Standard};
}

// The figures that every overlapping pair of shards makes, counted pair by pair: the most distinct source
// shards and bytes one destination shard meets, and what each destination tile does not hold itself.
ConversionTraffic every_pair(const graph::TensorShape& shape, const Layout& from, const Layout& to) {
  const auto sources = layout_extents(shape, from);
  const auto destinations = layout_extents(shape, to);
  std::map<AxisRanges, std::set<std::uint16_t>> holders;
  for (const auto& [tile, ranges] : *sources) holders[ranges].insert(tile);
  ConversionTraffic expected;
  for (const auto& [tile, target] : *destinations) {
    std::uint64_t pieces = 0, bytes = 0, remote = 0, remote_pieces = 0;
    for (const auto& [ranges, tiles] : holders) {
      const auto piece = intersect_ranges(ranges, target);
      if (!piece.has_value()) continue;
      std::uint64_t piece_bytes = 2;
      for (const auto& [start, end] : *piece) piece_bytes *= end - start;
      ++pieces;
      bytes += piece_bytes;
      if (!tiles.contains(tile)) {
        remote += piece_bytes;
        ++remote_pieces;
      }
    }
    expected.maximum_intersections = std::max(expected.maximum_intersections, pieces);
    expected.maximum_destination_bytes = std::max(expected.maximum_destination_bytes, bytes);
    expected.exchange.add_incoming(tile, remote, remote_pieces);
  }
  return expected;
}

TEST(ConversionTraffic, GridsMeetEveryOverlappingShard) {
  struct Case {
    graph::TensorShape shape;
    Layout from;
    Layout to;
  };
  const Case cases[] = {
      {{24, 40}, grid(4, 5), grid(3, 8)},     // bands of equal rows, several met per destination
      {{24, 40}, grid(2, 10), grid(8, 2)},    // wide sources into tall destinations
      {{26, 38}, grid(4, 5), grid(5, 3)},     // shorter last shards on both axes
      {{24, 40}, grid(2, 2, 2), grid(3, 4)},  // replicated sources
      {{24, 40}, grid(1, 8), grid(6, 1, 2)},  // one band; replicated destinations
      {{24, 40}, rows(6), grid(4, 4)},        // one axis cut at the source
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zel_platform::debug_string(c.from) + " -> " + zel_platform::debug_string(c.to));
    const auto traffic = conversion_traffic(c.shape, kF16, c.from, c.to);
    ASSERT_TRUE(traffic.has_value());
    const ConversionTraffic expected = every_pair(c.shape, c.from, c.to);
    EXPECT_EQ(traffic->maximum_intersections, expected.maximum_intersections);
    EXPECT_EQ(traffic->maximum_destination_bytes, expected.maximum_destination_bytes);
    EXPECT_EQ(traffic->exchange.incoming_tiles, expected.exchange.incoming_tiles);
  }
}

using Shards = std::vector<std::pair<std::uint16_t, AxisRanges>>;

// The traffic counted group by group with ordered containers: shards of equal ranges are one group, sent from
// its first listed tile; each listed destination tile receives every piece whose source group it does not
// hold; a piece that some tile receives is sent once per distinct sender and ranges.
ConversionTraffic grouped_reference(const Shards& sources, const Shards& destinations,
                                    std::uint64_t element_size) {
  std::map<AxisRanges, std::vector<std::uint16_t>> source_groups;
  std::map<AxisRanges, std::vector<std::uint16_t>> destination_groups;
  for (const auto& [tile, ranges] : sources) source_groups[ranges].push_back(tile);
  for (const auto& [tile, ranges] : destinations) destination_groups[ranges].push_back(tile);
  const auto bytes_of = [&](const AxisRanges& piece) {
    std::uint64_t elements = 1;
    for (const auto& [start, end] : piece)
      elements = zel_platform::saturating_mul<std::uint64_t>(elements, end - start);
    return zel_platform::saturating_mul(elements, element_size);
  };
  ConversionTraffic result;
  std::set<std::pair<std::uint16_t, AxisRanges>> sent;
  for (const auto& [target, receivers] : destination_groups) {
    std::vector<std::pair<AxisRanges, const std::vector<std::uint16_t>*>> pieces;
    std::uint64_t covered = 0;
    for (const auto& [ranges, holders] : source_groups) {
      if (ranges.size() != target.size()) continue;
      if (auto piece = intersect_ranges(ranges, target)) {
        covered = zel_platform::saturating_add(covered, bytes_of(*piece));
        pieces.emplace_back(std::move(*piece), &holders);
      }
    }
    result.maximum_destination_bytes = std::max(result.maximum_destination_bytes, covered);
    result.maximum_intersections = std::max<std::uint64_t>(result.maximum_intersections, pieces.size());
    for (const std::uint16_t tile : receivers) {
      std::uint64_t local_bytes = 0, local_count = 0, remote_bytes = 0;
      for (const auto& [piece, holders] : pieces) {
        if (std::ranges::find(*holders, tile) != holders->end()) {
          local_bytes = zel_platform::saturating_add(local_bytes, bytes_of(piece));
          ++local_count;
        } else {
          remote_bytes = zel_platform::saturating_add(remote_bytes, bytes_of(piece));
          sent.emplace(holders->front(), piece);
        }
      }
      result.exchange.add_incoming(tile, remote_bytes, pieces.size() - local_count);
      result.maximum_local_bytes = std::max(result.maximum_local_bytes, local_bytes);
      result.maximum_local_intersections = std::max(result.maximum_local_intersections, local_count);
    }
  }
  for (const auto& [sender, piece] : sent) result.exchange.add_outgoing(sender, bytes_of(piece), 1);
  return result;
}

// Random shards, mostly of kinds no layout lists: overlapping but unequal ranges (so equal pieces come from
// different source or destination shards), replicas listed on the same tile twice, empty ranges. With `rows`,
// disjoint rows whose column cuts differ row by row, as a linear layout lists them. Huge elements saturate
// the byte sums.
Shards random_shards(zel_platform::CheckRng& rng, std::size_t axes, bool rows) {
  Shards shards;
  const auto count = rng.uniform_inclusive<std::size_t>(1, 12);
  for (std::size_t shard = 0; shard < count; ++shard) {
    const auto tile = rng.uniform_inclusive<std::uint16_t>(0, 7);
    if (!shards.empty() && rng.below(4) == 0) {
      shards.emplace_back(tile, shards[rng.below(shards.size())].second);
      continue;
    }
    AxisRanges ranges;
    for (std::size_t axis = 0; axis < axes; ++axis) {
      const auto start = rng.uniform_inclusive<std::uint32_t>(0, 6);
      ranges.emplace_back(start, rng.uniform_inclusive<std::uint32_t>(start, 6));
    }
    if (rows) ranges[0] = {static_cast<std::uint32_t>(shard), static_cast<std::uint32_t>(shard) + 1};
    shards.emplace_back(tile, std::move(ranges));
  }
  return shards;
}

TEST(ConversionTraffic, RandomShardListsMatchTheGroupedReference) {
  zel_platform::CheckRng rng(0x6f7665726c617073ULL);
  for (int index = 0; index < 3000; ++index) {
    const auto axes = rng.uniform_inclusive<std::size_t>(1, 3);
    const Shards sources = random_shards(rng, axes, rng.below(3) == 0);
    const Shards destinations = random_shards(rng, axes, rng.below(3) == 0);
    const std::uint64_t element_size = rng.below(5) == 0 ? std::uint64_t{1} << 62U : 2;
    ASSERT_EQ(detail::shards_traffic(sources, destinations, element_size),
              grouped_reference(sources, destinations, element_size))
        << "case " << index;
  }
}

TEST(ConversionTraffic, DebugFormNamesEveryField) {
  EXPECT_THAT(
      ConversionTraffic{},
      zel_platform::testing::HasDebug(
          "ConversionTraffic { maximum_destination_bytes: 0, maximum_local_bytes: 0, maximum_intersections: "
          "0, maximum_local_intersections: 0, exchange: ExchangeEndpointTraffic { outgoing_lanes: [], "
          "incoming_tiles: [] } }"));
}

}  // namespace
}  // namespace zel_codegen::estimate::traffic
