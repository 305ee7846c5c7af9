// Conversion traffic: local versus remote pieces, replicas, multicasts and layouts that do not resolve.
#include "zel_codegen/estimate/traffic.hpp"

#include "zel_codegen/estimate/cycles.hpp"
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
