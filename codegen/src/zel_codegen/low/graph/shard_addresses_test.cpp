#include "zel_codegen/low/graph/shard_addresses.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "zel_platform/hash.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::low::graph {
namespace {

using Map = std::map<BlockValueId, std::uint32_t>;

// The placed shards' addresses, and none for a gap, an erased shard, or an id past the table.
TEST(ShardAddressesTest, FindsOnlyPlacedShards) {
  ShardAddresses addresses(8);
  addresses.assign(BlockValueId(0), 0x40000);
  addresses.assign(BlockValueId(2), 0);  // address 0 is an address, not "unplaced"
  addresses.assign(BlockValueId(5), 0x7FFFC);
  addresses.assign(BlockValueId(6), 0x1000);
  addresses.assign(BlockValueId(5), 0xFFFFFFFF);  // placed again: still one shard
  EXPECT_EQ(addresses.erase(BlockValueId(6)), 1U);
  EXPECT_EQ(addresses.erase(BlockValueId(6)), 0U);
  const std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>> cases{
      {0, 0x40000},      {1, std::nullopt},   {2, 0}, {5, 0xFFFFFFFF}, {6, std::nullopt}, {7, std::nullopt},
      {8, std::nullopt}, {1000, std::nullopt}};
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(addresses.find(BlockValueId(id)), expected);
    EXPECT_EQ(addresses.contains(BlockValueId(id)), expected.has_value());
  }
  EXPECT_EQ(addresses.size(), 3U);
  EXPECT_EQ(ShardAddresses{}.find(BlockValueId(0)), std::nullopt);
}

// Records and logs that held the ordered map read the same: iteration, size, text, hash, equality and
// order agree with the map of the same pairs, whatever room the table has past its last placed shard and
// however it was filled.
TEST(ShardAddressesTest, ReadsAsTheMapOfItsPairs) {
  const std::vector<Map> maps{
      {},
      {{BlockValueId(0), 0}},
      {{BlockValueId(3), 0x60000}},
      {{BlockValueId(1), 0x60000}, {BlockValueId(4), 0x58000}, {BlockValueId(9), 0x80000}},
      {{BlockValueId(1), 0x60000}, {BlockValueId(4), 0x58004}},
  };
  const auto table = [](const Map& map, std::size_t room) {
    ShardAddresses addresses(room);
    // Filled backwards and through a placed-then-erased shard, unlike the map's order.
    addresses.assign(BlockValueId(2), 0x1234);
    for (auto it = map.rbegin(); it != map.rend(); ++it) addresses[it->first] = it->second;
    if (!map.contains(BlockValueId(2))) addresses.erase(BlockValueId(2));
    return addresses;
  };
  const auto hash = [](const auto& value) {
    return zel_platform::FastHash<std::decay_t<decltype(value)>>{}(value);
  };
  for (std::size_t i = 0; i < maps.size(); ++i) {
    SCOPED_TRACE(i);
    const ShardAddresses tight = table(maps[i], 0);
    const ShardAddresses roomy = table(maps[i], 64);
    EXPECT_EQ(std::vector(tight.begin(), tight.end()),
              (std::vector<ShardAddresses::value_type>(maps[i].begin(), maps[i].end())));
    EXPECT_EQ(tight.size(), maps[i].size());
    EXPECT_EQ(zel_platform::debug_string(tight), zel_platform::debug_string(maps[i]));
    EXPECT_EQ(hash(tight), hash(maps[i]));
    EXPECT_EQ(hash(roomy), hash(maps[i]));
    EXPECT_EQ(tight, roomy);
    for (std::size_t j = 0; j < maps.size(); ++j) {
      SCOPED_TRACE(j);
      const ShardAddresses other = table(maps[j], 16);
      EXPECT_EQ(tight == other, maps[i] == maps[j]);
      EXPECT_EQ(tight <=> other, maps[i] <=> maps[j]);
    }
  }
}

}  // namespace
}  // namespace zel_codegen::low::graph
