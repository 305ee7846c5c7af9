#include "zel_codegen/low/graph/exchange_destinations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "zel_platform/hash.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::low::graph {
namespace {

using mid::layout::ShardExtent;
using Views = std::vector<ShardView>;

ShardExtents rows(std::uint32_t start, std::uint32_t end) {
  return {ShardExtent{0, start, end, end}, ShardExtent{1, 0, 64, 64}};
}

Views multicast(std::size_t count, const ShardExtents& extents) {
  Views views;
  for (std::size_t shard = 0; shard < count; ++shard)
    views.push_back({BlockValueId(static_cast<std::uint32_t>(shard + 1)), extents});
  return views;
}

std::vector<ShardView> read(const ExchangeDestinations& list) {
  std::vector<ShardView> views;
  for (const ShardViewRef view : list) views.push_back(static_cast<ShardView>(view));
  return views;
}

// Records and logs that held a vector of views read the same: every destination keeps its own extents,
// however the sets of extents interleave, and size, text, hash, equality and order are the vector's.
TEST(ExchangeDestinationsTest, ReadsAsTheVectorOfItsViews) {
  const ShardExtents rank4{ShardExtent{0, 0, 1, 1}, ShardExtent{1, 0, 2, 2}, ShardExtent{2, 0, 8, 8},
                           ShardExtent{3, 0, 16, 16}};
  const std::vector<Views> lists{
      {},
      {{BlockValueId(3), rows(0, 8)}},
      multicast(5, rows(0, 8)),
      multicast(5, rows(8, 16)),
      // Sets that come back after another: each destination must find its own set again.
      {{BlockValueId(1), rows(0, 8)},
       {BlockValueId(2), rows(8, 16)},
       {BlockValueId(3), rows(0, 8)},
       {BlockValueId(4), rank4},
       {BlockValueId(5), rows(8, 16)}},
      {{BlockValueId(1), rows(0, 8)}, {BlockValueId(1), rows(0, 4)}},
      {{BlockValueId(1), rank4}, {BlockValueId(2), rank4}},
  };
  const auto hash = [](const auto& value) {
    return zel_platform::FastHash<std::decay_t<decltype(value)>>{}(value);
  };
  for (std::size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(i);
    const ExchangeDestinations list(lists[i]);
    ExchangeDestinations grown;
    grown.reserve(lists[i].size() + 3);
    for (const ShardView& view : lists[i]) grown.push_back(view);
    EXPECT_EQ(read(list), lists[i]);
    EXPECT_EQ(list.size(), lists[i].size());
    EXPECT_EQ(zel_platform::debug_string(list), zel_platform::debug_string(lists[i]));
    EXPECT_EQ(hash(list), hash(lists[i]));
    EXPECT_EQ(list, grown);
    for (std::size_t index = 0; index < lists[i].size(); ++index)
      EXPECT_EQ(list[index], ShardViewRef(lists[i][index]));
    grown.shrink_to_fit();
    EXPECT_EQ(grown.capacity(), std::max<std::size_t>(grown.size(), 1));
    EXPECT_EQ(grown, list);
    for (std::size_t j = 0; j < lists.size(); ++j) {
      SCOPED_TRACE(j);
      const ExchangeDestinations other(lists[j]);
      EXPECT_EQ(list == other, lists[i] == lists[j]);
      EXPECT_EQ(list <=> other, lists[i] <=> lists[j]);
    }
  }
}

// A multicast whose destinations view one set of extents keeps that set once, inline: its heap holds only
// the destinations' shard ids.
TEST(ExchangeDestinationsTest, AMulticastOfOneSetKeepsItsExtentsOnce) {
  const ExchangeDestinations list(multicast(48, rows(0, 8)));
  const auto requested = [](std::size_t bytes) { return bytes; };
  EXPECT_LE(list.heap_bytes(requested), 48 * 2 * sizeof(std::uint32_t));
  EXPECT_EQ(ExchangeDestinations(multicast(1, rows(0, 8))).heap_bytes(requested), 0U);
}

}  // namespace
}  // namespace zel_codegen::low::graph
