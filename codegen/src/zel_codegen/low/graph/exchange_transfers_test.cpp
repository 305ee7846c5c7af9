#include "zel_codegen/low/graph/exchange_transfers.hpp"

#include <gtest/gtest.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "zel_platform/hash.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::low::graph {
namespace {

using copy::CopyOrder;
using mid::layout::ShardExtent;
using Records = std::vector<LogicalExchange>;

ShardExtents transfer_rows(std::uint32_t start, std::uint32_t end) {
  return {ShardExtent{0, start, end, end}, ShardExtent{1, 0, 64, 64}};
}

ShardView shard_view(std::uint32_t shard, const ShardExtents& extents) {
  return {BlockValueId(shard), extents};
}

// A list read back gives every transfer its own source, destinations and order, however the sets of extents
// of its views repeat and interleave across transfers, and size, text, hash, equality and order are those of
// the vector of records; a list grown again after giving back its spare room finds its earlier sets again.
TEST(ExchangeTransfersTest, ReadsAsTheVectorOfItsRecords) {
  const ShardExtents rank4{ShardExtent{0, 0, 1, 1}, ShardExtent{1, 0, 2, 2}, ShardExtent{2, 0, 8, 8},
                           ShardExtent{3, 0, 16, 16}};
  const std::vector<Records> lists{
      {},
      {{shard_view(1, transfer_rows(0, 8)), {}, CopyOrder::Semantic}},
      {{shard_view(1, transfer_rows(0, 8)),
        {shard_view(2, transfer_rows(0, 8)), shard_view(3, transfer_rows(0, 8))},
        CopyOrder::Physical}},
      // Sources and destinations of other sets, sets that come back after others, a destination list that
      // mixes sets, and a rank-4 set kept on the heap.
      {{shard_view(1, transfer_rows(0, 8)), {shard_view(2, transfer_rows(8, 16))}, CopyOrder::Semantic},
       {shard_view(4, transfer_rows(8, 16)),
        {shard_view(5, transfer_rows(0, 8)), shard_view(6, rank4), shard_view(7, transfer_rows(8, 16))},
        CopyOrder::Physical},
       {shard_view(2, rank4), {}, CopyOrder::Semantic},
       {shard_view(3, transfer_rows(0, 8)), {shard_view(1, transfer_rows(0, 4))}, CopyOrder::Semantic}},
      {{shard_view(1, transfer_rows(0, 8)), {shard_view(2, transfer_rows(0, 8))}, CopyOrder::Semantic},
       {shard_view(1, transfer_rows(0, 8)), {shard_view(2, transfer_rows(0, 8))}, CopyOrder::Physical}},
  };
  const LogicalExchange later{shard_view(9, transfer_rows(8, 16)),
                              {shard_view(8, transfer_rows(0, 8)), shard_view(7, transfer_rows(16, 24))},
                              CopyOrder::Semantic};
  const auto hash = [](const auto& value) {
    return zel_platform::FastHash<std::decay_t<decltype(value)>>{}(value);
  };
  for (std::size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(i);
    const ExchangeTransfers list(lists[i]);
    ExchangeTransfers grown;
    for (const LogicalExchange& transfer : lists[i]) grown.push_back(transfer);
    EXPECT_EQ(list.records(), lists[i]);
    EXPECT_EQ(list.size(), lists[i].size());
    EXPECT_EQ(zel_platform::debug_string(list), zel_platform::debug_string(lists[i]));
    EXPECT_EQ(hash(list), hash(lists[i]));
    EXPECT_EQ(list, grown);
    for (std::size_t index = 0; index < lists[i].size(); ++index) {
      EXPECT_EQ(list[index], LogicalExchangeRef(lists[i][index]));
      EXPECT_EQ(hash(list[index]), hash(lists[i][index]));
      EXPECT_EQ(zel_platform::debug_string(list[index]), zel_platform::debug_string(lists[i][index]));
    }
    grown.shrink_to_fit();
    EXPECT_EQ(grown, list);
    grown.push_back(later);
    Records longer = lists[i];
    longer.push_back(later);
    EXPECT_EQ(grown.records(), longer);
    for (std::size_t j = 0; j < lists.size(); ++j) {
      SCOPED_TRACE(j);
      const ExchangeTransfers other(lists[j]);
      EXPECT_EQ(list == other, lists[i] == lists[j]);
      EXPECT_EQ(list <=> other, lists[i] <=> lists[j]);
    }
  }
}

// A phase whose views share a few sets of extents keeps each set once, and after giving back its spare room
// holds about 16 bytes a transfer and 8 a destination beside them.
TEST(ExchangeTransfersTest, APhaseKeepsEachSetOfExtentsOnce) {
  constexpr std::uint32_t kTransfers = 300;
  ExchangeTransfers list;
  for (std::uint32_t k = 0; k < kTransfers; ++k) {
    const ShardExtents& set = transfer_rows(8 * (k % 3), 8 * (k % 3) + 8);
    list.push_back(LogicalExchange{shard_view(k, set),
                                   {shard_view(k + 1, set), shard_view(k + 2, transfer_rows(0, 8))},
                                   CopyOrder::Semantic});
  }
  EXPECT_EQ(list.extent_sets(), 3U);
  list.shrink_to_fit();
  const auto requested = [](std::size_t bytes) { return bytes; };
  // A set per view would be 900 sets: 50 KB of extents alone.
  EXPECT_LE(list.heap_bytes(requested) + list.extent_table()->heap_bytes(requested),
            kTransfers * (16 + 2 * 8) + 8 * sizeof(ShardExtents));
}

// Lists that share one table keep each set once for all of them and read back their own records, however
// their sets interleave; once the table is sealed, a list (or a copy of one) that adds a set adds it to a
// table of its own, so every other list sharing the sealed table reads it unchanged.
TEST(ExchangeTransfersTest, ListsSharingATableKeepEachSetOnceAndASealedTableUnchanged) {
  const auto table = std::make_shared<ExtentSets>();
  const std::vector<Records> phases{
      {{shard_view(1, transfer_rows(0, 8)), {shard_view(2, transfer_rows(0, 8))}, CopyOrder::Semantic}},
      {{shard_view(3, transfer_rows(8, 16)), {shard_view(4, transfer_rows(0, 8))}, CopyOrder::Physical},
       {shard_view(5, transfer_rows(0, 8)), {}, CopyOrder::Semantic}},
      {{shard_view(6, transfer_rows(16, 24)),
        {shard_view(7, transfer_rows(8, 16)), shard_view(8, transfer_rows(0, 8))},
        CopyOrder::Semantic}},
  };
  std::vector<ExchangeTransfers> lists;
  for (const Records& records : phases) {
    ExchangeTransfers& list = lists.emplace_back(table);
    for (const LogicalExchange& transfer : records) list.push_back(transfer);
  }
  EXPECT_EQ(table->size(), 3U);
  for (std::size_t i = 0; i < phases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lists[i].records(), phases[i]);
    EXPECT_EQ(lists[i].extent_table(), table.get());
  }
  for (ExchangeTransfers& list : lists) list.shrink_to_fit();
  ASSERT_TRUE(table->sealed());

  ExchangeTransfers copy = lists[1];
  const LogicalExchange added{
      shard_view(9, transfer_rows(24, 32)), {shard_view(1, transfer_rows(0, 8))}, CopyOrder::Semantic};
  copy.push_back(added);
  lists[0].push_back(added);
  Records longer = phases[1];
  longer.push_back(added);
  EXPECT_EQ(copy.records(), longer);
  EXPECT_NE(copy.extent_table(), table.get());
  EXPECT_EQ(copy.extent_sets(), 4U);
  EXPECT_EQ(table->size(), 3U);
  EXPECT_EQ(lists[1].records(), phases[1]);
  EXPECT_EQ(lists[2].records(), phases[2]);
}

}  // namespace
}  // namespace zel_codegen::low::graph
