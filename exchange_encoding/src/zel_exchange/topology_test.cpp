/*
 * Pins down the tile topology and the error type it reports through. The error tests compare both
 * text forms and check equality and failure codes; the topology tests use small hand-made tables
 * for edge cases and the full Q500 table for exhaustive sweeps. Each test creates its own values,
 * so none depends on the order they run in.
 */
#include "zel_exchange/topology.hpp"

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zel_platform/testing.hpp"

namespace zel_exchange {
namespace {

using zel_platform::testing::HasDebug;
using zel_platform::testing::HasDisplay;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsErrDebug;
using zel_platform::testing::IsOkAndHolds;

// The alignment failure prints exactly like a plain schedule error with the same text, so these
// strings alone cannot tell the two apart. The address is shown in hexadecimal for display but in
// decimal for debugging: 0x1235 is 4661.
TEST(ExchangeErrorTest, DisplaysAndDebugFormsOfEveryVariant) {
  const struct {
    ExchangeError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {ExchangeError::validation_budget_exceeded(), "exchange incremental-encoding work budget exhausted",
       "ValidationBudgetExceeded"},
      {ExchangeError::tile(1472), "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(0), "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule("sender delay"), "exchange schedule is not encodable: sender delay",
       "Schedule(\"sender delay\")"},
      {ExchangeError::instruction_alignment(),
       "exchange schedule is not encodable: SENDPICP instruction alignment",
       "Schedule(\"SENDPICP instruction alignment\")"},
      {ExchangeError{ExchangeError::PlanOffsetRange{70000, 65535}},
       "exchange event offset 70000 cycles from the phase-entry sync exceeds the encodable maximum of 65535 "
       "cycles",
       "PlanOffsetRange { cycles: 70000, maximum: 65535 }"},
      {ExchangeError::address(0x1235), "tile address 0x1235 is not encodable", "Address(4661)"},
      {ExchangeError{ExchangeError::HostPacket{}}, "host exchange address or length is not encodable",
       "HostPacket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_THAT(c.error, HasDisplay(c.display));
    EXPECT_THAT(c.error, HasDebug(c.debug));
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

TEST(ExchangeErrorTest, ScheduleReasonsCompareByContent) {
  // Reasons built at run time (code emission builds its own) must equal literal ones.
  std::string reason = "setzi";
  // Assembling the text here gives it storage other than the literal's, so a comparison of
  // pointers would fail.
  reason += " operand";
  EXPECT_EQ(ExchangeError::schedule(reason), ExchangeError::schedule("setzi operand"));
  EXPECT_NE(ExchangeError::schedule("setzi operand"), ExchangeError::schedule("call operand"));
  EXPECT_TRUE(ExchangeError::schedule(reason).has_reason("setzi operand"));
  EXPECT_FALSE(ExchangeError::receiver_set().has_reason("setzi operand"));
}

TEST(ExchangeErrorTest, OnlyTheAlignmentFailureCarriesItsCode) {
  // The retries test the code: the same text raised as a plain reason is not the failure they retry on.
  const ExchangeError alignment = ExchangeError::instruction_alignment();
  EXPECT_TRUE(alignment.has_failure(ScheduleFailure::InstructionAlignment));
  EXPECT_TRUE(alignment.has_reason("SENDPICP instruction alignment"));
  EXPECT_NE(alignment, ExchangeError::schedule("SENDPICP instruction alignment"));
  EXPECT_TRUE(ExchangeError::schedule("sender delay").has_failure(ScheduleFailure::Other));
  // The second error is not a schedule error at all, and asking it for a failure code must still
  // answer false.
  for (const ExchangeError& other : {ExchangeError::schedule("sender delay"), ExchangeError::receiver_set()})
    EXPECT_FALSE(other.has_failure(ScheduleFailure::InstructionAlignment))
        << zel_platform::debug_string(other);
}

TEST(TopologyTest, CreateRefusesEmptyOrRepeatedIds) {
  EXPECT_THAT(Topology::create({}), IsErrDebug("ReceiverSet"));
  EXPECT_THAT(Topology::create({5, 7, 5}), IsErr("invalid multicast receiver set"));
  const auto topology = Topology::create({3, 1});
  ASSERT_TRUE(topology.has_value());
  EXPECT_EQ(topology->physical(0), 3);
  EXPECT_EQ(topology->size(), 2u);
  // All 65536 ids are a valid topology; its last logical tile still fits 16 bits.
  std::vector<std::uint16_t> all(65536);
  // Descending ids put physical 0 at logical 65535 and physical 2 at 65535 - 2 = 65533.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(65535 - i);
  const auto full = Topology::create(all);
  ASSERT_TRUE(full.has_value());
  EXPECT_THAT(full->paired_logical(65535), IsOkAndHolds(65533));  // physical 0 <-> physical 2
}

TEST(TopologyTest, Q500IsAPermutationWithPartnersAtXorOne) {
  const Topology topology = Topology::q500();
  const auto& ids = topology.physical_ids();
  ASSERT_EQ(ids.size(), zel_platform::ZEL21_TILE_COUNT);
  EXPECT_THAT(std::vector<std::uint16_t>(ids.begin(), ids.begin() + 6),
              ::testing::ElementsAre(0, 2, 64, 66, 128, 130));
  // The ids span 23 rows and the first column takes two tiles per row, so entry 46 is the first
  // one after it; 1409 is row 22, lane 1.
  EXPECT_EQ(ids[46], 1409);  // the second column runs back down the rows
  EXPECT_EQ(std::set<std::uint16_t>(ids.begin(), ids.end()).size(), zel_platform::ZEL21_TILE_COUNT);
  // 1472 distinct ids with a maximum of 1471 must be exactly 0 to 1471.
  EXPECT_EQ(*std::max_element(ids.begin(), ids.end()), 1471);
  for (std::uint16_t g = 0; g < zel_platform::ZEL21_TILE_COUNT; ++g) {
    ASSERT_THAT(topology.paired_logical(g), IsOkAndHolds(g ^ 1)) << g;
  }
  EXPECT_THAT(topology.paired_logical(1472), IsErrDebug("Tile(1472)"));
}

TEST(TopologyTest, TilesWithoutPartnerFail) {
  // The partners would be ids 2 and 6. The search for 2 stops at 4 and the search for 6 runs off
  // the end, so both ways of missing are covered.
  const Topology topology = Topology::create({0, 4}).value();
  EXPECT_THAT(topology.paired_logical(0), IsErrDebug("Tile(0)"));
  EXPECT_THAT(topology.paired_logical(1), IsErrDebug("Tile(1)"));
}

TEST(TopologyTest, TimingRelationsOverQ500) {
  // With equal columns and rows, column term 1 plus direction term 2 less 31 gives -28. For
  // receiver 64, one row further, the row term is -2 and the direction term 1, giving -31.
  EXPECT_EQ(time_to_mux(0, 2), -28);
  EXPECT_EQ(time_to_mux(0, 64), -31);
  EXPECT_EQ(time_to_mux(2, 0), -29);
  EXPECT_EQ(time_to_mux(0, 0), -29);
  std::int32_t low = 0;
  std::int32_t high = 0;
  for (std::uint16_t s = 0; s < zel_platform::ZEL21_TILE_COUNT; ++s) {
    for (std::uint16_t r = 0; r < zel_platform::ZEL21_TILE_COUNT; ++r) {
      const std::uint8_t d = direction(s, r);
      ASSERT_TRUE(d == 1 || d == 2);
      // Sender 0 has lane, side and mirrored column 0, so its direction term is 6 times the
      // receiver's mirrored column plus 1 to 5, which is positive.
      if (s == 0 && r != 0) {
        ASSERT_EQ(d, 1) << r;
      }
      if (s == r) continue;
      low = std::min(low, time_to_mux(s, r));
      high = std::max(high, time_to_mux(s, r));
    }
  }
  EXPECT_EQ(low, -78);
  // One below MAX_POINT_LATENCY, so every pair of distinct Q500 tiles meets that limit.
  EXPECT_EQ(high, 112);
}

}  // namespace
}  // namespace zel_exchange
