#include "zel_codegen/exchange/traffic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "zel_codegen/exchange/test_support.hpp"
#include "zel_codegen/exchange/test_support/program.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::exchange::traffic {
namespace {

using low::graph::BlockValueId;
using test_support::logical_exchange;
using test_support::ordinary_transfer;
using test_support::PlacedProgram;
using zel_platform::testing::IsErrDebug;
using zel_platform::testing::IsOk;

void expect_same_phase(const MappingPhase& actual, const MappingPhase& expected) {
  EXPECT_EQ(actual.cycles, expected.cycles);
  EXPECT_TRUE(actual.pressure == expected.pressure);
  EXPECT_EQ(actual.tile_count, expected.tile_count);
  EXPECT_EQ(actual.loads, expected.loads);
  EXPECT_EQ(actual.transfers, expected.transfers);
}

TEST(MappingTrafficCreateTest, EqualsThePhasesOfThePreparedCoalescedAndRefreshedTransfers) {
  PlacedProgram p(4);
  using V = PlacedProgram;
  // Two halves of 0x2000 bytes from 0x2000: the merged transfer reads elements 0 and 1, its first half only
  // 0.
  const BlockValueId source = p.add_shard(0, 4096, 0x2000);
  const BlockValueId near = p.add_shard(2, 4096, 0x10000);
  const BlockValueId far = p.add_shard(1, 4096, 0x18000);
  p.add_phase(
      {logical_exchange(V::view(source, 0, 2048), {V::view(near, 0, 2048), V::view(far, 0, 2048)}),
       logical_exchange(V::view(source, 2048, 4096), {V::view(near, 2048, 4096), V::view(far, 2048, 4096)})});
  const BlockValueId back = p.add_shard(3, 100, 0x4000);
  const BlockValueId home = p.add_shard(0, 100, 0x8000);
  p.add_phase({logical_exchange(p.whole(back), {p.whole(home)})});
  p.add_phase({});

  const auto traffic = MappingTraffic::create(p.program(), p.addresses);
  ASSERT_THAT(traffic, IsOk());
  EXPECT_EQ(traffic->tile_count, 4u);
  ASSERT_EQ(traffic->phases.size(), 3u);

  // Destinations sorted by tile; the source elements cover the whole merged range.
  const PendingTransfer merged = ordinary_transfer(0, {0x2000}, {{1, 0x18000}, {2, 0x10000}}, 4096, source);
  ASSERT_EQ(merged.source_elements.size(), 2u);
  expect_same_phase(traffic->phases[0], MappingPhase({merged}, 4));
  expect_same_phase(traffic->phases[1],
                    MappingPhase({ordinary_transfer(3, {0x4000}, {{0, 0x8000}}, 100, back)}, 4));
  expect_same_phase(traffic->phases[2], MappingPhase({}, 4));

  // The lane of the second source element carries the merged transfer's words.
  PendingTransfer stale = merged;
  stale.source_elements.resize(1);
  EXPECT_NE(MappingPhase({stale}, 4).loads, traffic->phases[0].loads);
}

TEST(MappingTrafficCreateTest, ReturnsTheFirstPreparationFailure) {
  PlacedProgram p(2);
  using V = PlacedProgram;
  const BlockValueId source = p.add_shard(0, 64, 0x1000);
  const BlockValueId unplaced = p.add_shard(1, 64, std::nullopt);
  const BlockValueId alias =
      p.add_shard(1, 64, 0x1000, low::graph::ShardDefinition{low::graph::ShardDefinition::Alias{unplaced}});
  p.add_phase({logical_exchange(V::view(source, 0, 64), {V::view(unplaced, 0, 64)})});
  p.add_phase({logical_exchange(V::view(source, 0, 64), {V::view(alias, 0, 64)})});
  EXPECT_THAT(MappingTraffic::create(p.program(), p.addresses), IsErrDebug("UnplacedShard"));
}
// A transfer is kept for scoring only when some mapping could pair it: pairing matches each destination with
// its partner tile's alike one, so distinct destinations pair only in even counts, while a repeated
// destination can still make an odd list pair. A tile may receive at several addresses: the list pairs only
// when each of them has its partner tile's alike one, wherever the partner's run of destinations starts.
TEST(MappingPhaseTest, KeepsAndPairsTheTransfersSomeMappingCouldPair) {
  constexpr std::uint32_t kAt = 0x50000;
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
    bool kept;
    bool pairs;
  };
  const Case cases[] = {
      {"even, distinct", {{2, kAt}, {3, kAt}}, true, true},
      {"odd, distinct", {{1, kAt}, {2, kAt}, {3, kAt}}, false, false},
      {"odd with a repeated destination", {{2, kAt}, {2, kAt}, {3, kAt}}, true, true},
      {"mirrored addresses", {{2, kAt}, {2, kAt + 0x100}, {3, kAt}, {3, kAt + 0x100}}, true, true},
      {"partner lacks the second address",
       {{2, kAt}, {2, kAt + 0x100}, {3, kAt}, {3, kAt + 0x200}},
       true,
       false},
      {"partner has only a later address", {{2, kAt}, {3, kAt + 0x100}}, true, false},
  };
  const std::vector<std::uint16_t> identity{0, 1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MappingPhase phase({ordinary_transfer(0, {0x40000}, c.destinations, 256)}, 4);
    EXPECT_EQ(phase.transfers.size(), c.kept ? 1u : 0u);
    const PhaseScore unpaired{phase.cycles, phase.pressure};
    EXPECT_EQ(phase.score(identity, identity) < unpaired, c.pairs);
  }
}

// Destination lists that differ only by one shift of every address are decided once, as one group; a list
// whose addresses differ otherwise is decided on its own, whichever transfer comes first.
TEST(MappingPhaseTest, DecidesShiftedDestinationListsAsOneGroup) {
  using Destinations = std::vector<std::pair<std::uint16_t, std::uint32_t>>;
  // Pairs under the identity mapping (tiles 2 and 3 are partners).
  const Destinations pairs{{2, 0x50100}, {2, 0x50200}, {3, 0x50100}, {3, 0x50200}};
  const auto shifted = [](Destinations list, std::uint32_t by) {
    for (auto& destination : list) destination.second += by;
    return list;
  };
  struct Case {
    const char* name;
    Destinations other;
    std::size_t groups;
    bool other_pairs;
  };
  const Case cases[] = {
      {"shifted up", shifted(pairs, 0x4000), 1, true},
      {"shifted down, wrapping", shifted(pairs, 0xFFFF0000u), 1, true},
      {"same tiles, one address moved", {{2, 0x60100}, {2, 0x60200}, {3, 0x60100}, {3, 0x60300}}, 2, false},
      {"same distances, other tiles", {{0, 0x60100}, {0, 0x60200}, {3, 0x60100}, {3, 0x60200}}, 2, false},
  };
  const std::vector<std::uint16_t> identity{0, 1, 2, 3};
  const auto transfer = [](std::uint16_t sender, const Destinations& destinations) {
    return ordinary_transfer(sender, {0x40000}, destinations, 256);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MappingPhase first({transfer(0, pairs), transfer(1, c.other)}, 4);
    const MappingPhase second({transfer(1, c.other), transfer(0, pairs)}, 4);
    EXPECT_EQ(first.destination_groups, c.groups);
    // The same verdicts in either order: the second list of a group takes the first one's.
    EXPECT_TRUE(first.score(identity, identity) == second.score(identity, identity));
    const MappingPhase other_alone({transfer(1, c.other)}, 4);
    const PhaseScore unpaired{other_alone.cycles, other_alone.pressure};
    EXPECT_EQ(other_alone.score(identity, identity) < unpaired, c.other_pairs);
  }
}

// Two transfers into one memory element of one tile load one lane, wherever in tile memory it lies.
TEST(MappingPhaseTest, SharesOneLanePerTileMemoryElement) {
  for (const std::uint32_t address : {0x4000u, 0x90000u, 0x200000u}) {
    SCOPED_TRACE(address);
    const MappingPhase phase({ordinary_transfer(0, {0x40000}, {{1, address}}, 100),
                              ordinary_transfer(2, {0x40000}, {{1, address}}, 100)},
                             4);
    // Eight tile lanes, the two senders' source elements and the one shared destination element.
    ASSERT_EQ(phase.loads.size(), 11u);
    EXPECT_EQ(phase.loads[9], 200u);
    EXPECT_EQ(phase.loads[5], 200u);
  }
}

// A prepared transfer's source elements, walked from its source address, load the lanes that its refreshed
// list loads, wherever the range lies: one element, across two, across the interleaved base, interleaved
// only; and with several source addresses, where the list is made.
TEST(MappingPhaseBuilderTest, PreparedTransfersLoadTheLanesOfTheirRefreshedSourceElements) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> sources;
    std::uint32_t words;
  };
  const Case cases[] = {
      {"one element", {0x40000}, 256},
      {"two elements", {0x43F00}, 256},
      {"across the interleaved base", {0x7FF00}, 256},
      {"interleaved only", {0x90000}, 300},
      {"several addresses", {0x48000, 0x40000, 0x48100}, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PendingTransfer refreshed = ordinary_transfer(0, c.sources, {{2, 0x50000}, {3, 0x50000}}, c.words);
    PendingTransfer prepared = refreshed;
    prepared.source_elements.clear();
    MappingPhaseBuilder builder(4);
    builder.add_prepared(prepared);
    expect_same_phase(std::move(builder).finish(), MappingPhase({refreshed}, 4));
  }
}

// Scoring walks the memory-element lanes only when a paired transfer reaches their peak above the tile
// lanes; under every mapping of four tiles it equals the walk of every lane: with the peak out of the paired
// transfers' reach, reached below the tile lanes' largest load, reached above it, and held by two lanes.
TEST(MappingPhaseTest, ScoresAsTheWalkOfEveryLane) {
  // Pairable: 256 words from element 16 of tile 0 to element 20 of tiles 2 and 3.
  const PendingTransfer paired = ordinary_transfer(0, {0x40000}, {{2, 0x50000}, {3, 0x50000}}, 256);
  const auto single = [](std::uint16_t sender, std::uint32_t source,
                         std::pair<std::uint16_t, std::uint32_t> to,
                         std::uint32_t words) { return ordinary_transfer(sender, {source}, {to}, words); };
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    bool peak_reached;
    bool peak_above_tiles;
  };
  const Case cases[] = {
      {"peak out of reach", {paired, single(1, 0x44000, {2, 0x60000}, 301)}, false, false},
      {"peak reached below the tile lanes",
       {paired, single(1, 0x44000, {2, 0x60000}, 201), single(1, 0x48000, {2, 0x64000}, 201)},
       true,
       false},
      // Tile 0 sends from element 16 and receives into it: that lane carries both.
      {"peak reached above the tile lanes", {paired, single(1, 0x44000, {0, 0x41000}, 101)}, true, true},
      {"peak held by two lanes", {paired, single(1, 0x44000, {2, 0x60000}, 256)}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MappingPhase phase(c.transfers, 4);
    ASSERT_EQ(phase.transfers.size(), 1u);
    EXPECT_EQ(phase.transfers[0].reaches_element_peak, c.peak_reached);
    const std::uint64_t tile_peak = *std::max_element(phase.loads.begin(), phase.loads.begin() + 8);
    EXPECT_EQ(phase.element_peak > tile_peak, c.peak_above_tiles);
    std::vector<std::uint16_t> mapping(4);
    std::iota(mapping.begin(), mapping.end(), std::uint16_t{0});
    bool some_pair = false;
    do {
      std::vector<std::uint16_t> inverse(4);
      for (std::uint16_t tile = 0; tile < 4; ++tile) inverse[mapping[tile]] = tile;
      const PhaseScore score = phase.score(mapping, inverse);
      EXPECT_TRUE(score == phase.score_every_lane(mapping, inverse));
      some_pair = some_pair || score < PhaseScore{phase.cycles, phase.pressure};
    } while (std::next_permutation(mapping.begin(), mapping.end()));
    EXPECT_TRUE(some_pair);
  }
}

}  // namespace
}  // namespace zel_codegen::exchange::traffic
