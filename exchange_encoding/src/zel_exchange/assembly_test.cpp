/*
 * Checks how exchange transfers become instruction rows for tiles, and how those rows are read
 * back as event cycles. Plans come from the topology that q500() returns; literal rows and error
 * texts pin small cases, while seeded random transfers compare two routes to the same result. A
 * point-to-point receiver row leaves its source word open, so the tests run
 * finalize_point_receiver on it before receive_row_timing. The random loops skip transfers that
 * cannot be assembled, and their closing counters stop them from passing with too little checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zel_exchange/diagnostic.hpp"
#include "zel_exchange/rows.hpp"
#include "zel_exchange/test_support.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/testing.hpp"

namespace zel_exchange {

using zel_exchange::diagnostic::diagnose_plan_program;
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsErrDebug;
using zel_platform::testing::IsOk;
using zel_platform::testing::IsOkAndHolds;

using test_support::q500;

// Keeps the error and discards the value, so that results of different plan types fit the single
// ExchangeResult<void> column of the error table.
template <class T>
ExchangeResult<void> drop(ExchangeResult<T> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return {};
}

using test_support::row_of;

// Golden point-to-point rows and their cycle lengths.
TEST(PointToPointTest, GoldenRows) {
  const struct {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    // A send word holds its count less one from bit 21 up: 52 words give 0x33 in 0x7E600001. The
    // 100-word row needs two sends, 64 words (field 63) and then 36 (field 35).
    Row sender_row;
    std::array<std::uint32_t, 8> receiver_words;
    std::uint32_t sender_cycles, receiver_cycles;
  } cases[] = {
      {0,
       1,
       1,
       row_of({0x41800003, 0x40A0008B, 0x78000001, 0x43A00000}),
       {0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000, 0, 0},
       141,
       171},
      {0,
       2,
       1,
       row_of({0x41800003, 0x40A0008E, 0x78000001, 0x43A00000}),
       {0x41800003, 0x641C0000, 0x64000640, 0x61A00000, 0x40A00005, 0x43A00000, 0, 0},
       144,
       173},
      {0,
       2,
       100,
       row_of({0x41800003, 0x40A0008E, 0x7FE00001, 0x74600001, 0x43A00000}),
       {0x41800003, 0x641C0000, 0x61A80000, 0x640BC640, 0x40A00038, 0x43A00000, 0, 0},
       243,
       272},
      // n = 52: the teardown takes one cycle
      {0,
       2,
       52,
       row_of({0x41800003, 0x40A0008E, 0x7E600001, 0x43A00000}),
       {0x41800003, 0x641C0000, 0x61A80000, 0x64000640, 0x40A00038, 0x43A00000, 0, 0},
       195,
       225},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const auto rows = q500().point_to_point(c.sender, c.receiver, c.count);
    ASSERT_THAT(rows, IsOk());
    EXPECT_EQ(rows->sender, c.sender_row);
    // Word 1 is the receive source, left for finalize_point_receiver to complete with the sender's
    // physical number. That is why all the expected arrays carry the same 0x641C0000 there.
    EXPECT_EQ(rows->receiver.patch_index, 1u);
    EXPECT_EQ(rows->receiver.words, c.receiver_words);
    // A delay word takes its field plus one cycle and each sent word takes one more. For receiver
    // 2 the delay is 0x8E = 142, so 100 words end at 143 + 100 = 243 and 52 words at 195.
    EXPECT_THAT(plan_event_cycles(rows->sender), IsOkAndHolds(c.sender_cycles));
    // Traced for 52 words: source at 113, pointer 54 cycles later at 167, teardown at 168, and the
    // closing delay of 0x38 = 56 adds 57, which gives 225.
    EXPECT_THAT(plan_event_cycles(rows->receiver.words), IsOkAndHolds(c.receiver_cycles));
  }
}

// Some cases break two rules at once to fix which check wins. Sending from 1500 to 1500 reports
// DuplicateTile although 1500 is also out of range, so the equality check must stay ahead of the
// range check.
TEST(AssemblyTest, ErrorsInOrder) {
  const std::uint16_t one[] = {1};
  const std::uint16_t self[] = {0};
  const std::uint16_t twice[] = {1, 1};
  const std::uint16_t outside[] = {1, 1472};
  const std::uint16_t pair[] = {2, 3};
  const std::uint16_t odd[] = {2};
  const std::uint16_t unpaired[] = {2, 4};
  const std::uint16_t with_partner[] = {1, 0};
  // Tile 1 is the partner of sender 0, and 5 comes without 4; either one makes the set unusable
  // for a paired transfer.
  const std::uint16_t with_sender_partner[] = {1, 2, 3, 5};
  const struct {
    const char* name;
    ExchangeResult<void> result;
    const char* debug;
  } cases[] = {
      {"p2p count 0", drop(q500().point_to_point(0, 1, 0)), "Count(0)"},
      {"p2p count 4149", drop(q500().point_to_point(0, 1, 4149)), "Count(4149)"},
      {"p2p same tile", drop(q500().point_to_point(5, 5, 1)), "DuplicateTile"},
      {"p2p same tile beyond", drop(q500().point_to_point(1500, 1500, 1)), "DuplicateTile"},
      {"p2p sender beyond", drop(q500().point_to_point(1500, 1501, 1)), "Tile(1500)"},
      {"p2p receiver beyond", drop(q500().point_to_point(3, 1501, 1)), "Tile(1501)"},
      {"mc count", drop(q500().multicast(0, one, 4149, 0)), "Count(4149)"},
      {"mc sender beyond", drop(q500().multicast(1472, one, 1, 0)), "Tile(1472)"},
      {"mc self only", drop(q500().multicast(0, self, 1, 0)), "ReceiverSet"},
      {"mc empty", drop(q500().multicast(0, {}, 1, 0)), "ReceiverSet"},
      {"mc repeated", drop(q500().multicast(0, twice, 1, 0)), "ReceiverSet"},
      {"mc receiver beyond", drop(q500().multicast(0, outside, 1, 0)), "ReceiverSet"},
      {"mc start", drop(q500().multicast(0, one, 1, 4095)), "Schedule(\"multicast start cycle\")"},
      {"paired count", drop(q500().paired_multicast(0, pair, 63)), "Count(63)"},
      {"paired odd", drop(q500().paired_multicast(0, odd, 64)), "ReceiverSet"},
      {"paired unpaired", drop(q500().paired_multicast(0, unpaired, 64)), "ReceiverSet"},
      {"paired sender among", drop(q500().paired_multicast(0, with_partner, 64)), "ReceiverSet"},
      {"paired sender partner", drop(q500().paired_multicast(0, with_sender_partner, 64)), "ReceiverSet"},
      {"paired sender beyond", drop(q500().paired_multicast(1472, pair, 64)), "Tile(1472)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.result, IsErrDebug(c.debug));
  }
}

TEST(MulticastTest, LoopbackAndControls) {
  // The sender may receive its own message when another tile receives it too; the table above
  // shows that the sender alone is refused with ReceiverSet.
  const std::uint16_t loop[] = {0, 1};
  const auto plan = q500().multicast(0, loop, 1, 0);
  ASSERT_THAT(plan, IsOk());
  // Latencies -29 (to itself) and -28: the send starts at 29 with both directions.
  EXPECT_EQ(plan->sender, row_of({0x41800003, 0x40A0001C, 0x78000003, 0x43A00000}));
  ASSERT_EQ(plan->receivers.size(), 2u);
  // The two receiver rows differ only in the source delay, held from bit 14 up: 0 puts the source
  // at cycle 1 and 1 puts it at cycle 2. That one-cycle gap is the gap between latencies -29 and
  // -28.
  EXPECT_EQ(plan->receivers[0],
            row_of({0x41800003, 0x64000000, 0x64000640, 0x61914000, 0x40A00005, 0x43A00000}));
  EXPECT_EQ(plan->receivers[1],
            row_of({0x41800003, 0x64004000, 0x64000640, 0x61914000, 0x40A00005, 0x43A00000}));
  // One receiver: the direction towards it; the receive pointer placeholder is 0x14000.
  const std::uint16_t single[] = {2};
  // Offset 7 moves both sides equally. The sender delay 0x25 = 37 starts the send at 38, which is
  // 31 + 7, and the receiver's source delay of 7 puts its source at cycle 8 instead of 1.
  const auto one = q500().multicast(0, single, 60, 7);
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(one->sender, row_of({0x41800003, 0x40A00025, 0x7F600001, 0x43A00000}));
  EXPECT_EQ(one->receivers[0],
            row_of({0x41800003, 0x6401C000, 0x61A94000, 0x6401C640, 0x40A00038, 0x43A00000}));
}

TEST(MulticastTest, CycleLimits) {
  const std::uint16_t single[] = {2};
  // Start 31 + offset: 4064 is the last offset that keeps the start at 4095.
  EXPECT_THAT(q500().multicast(0, single, 1, 4064), IsOk());
  EXPECT_THAT(q500().multicast(0, single, 1, 4065),
              IsErr("exchange schedule is not encodable: multicast start cycle"));
  // A receiver with a positive latency pushes its source past 4095 before the start does.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> late;
  // Latency depends on where the tiles sit physically, so a suitable pair is searched for rather
  // than written down. Both loop conditions test `late`, which keeps the first pair found.
  for (std::uint16_t s = 0; s < 64 && !late; ++s) {
    for (std::uint16_t r = 0; r < 64 && !late; ++r) {
      if (s != r && time_to_mux(q500().physical(s), q500().physical(r)) > 0) late = {s, r};
    }
  }
  // Must stay fatal: reading the empty optional below would be undefined behaviour.
  ASSERT_TRUE(late.has_value());
  const std::uint16_t receivers[] = {late->second};
  EXPECT_THAT(q500().multicast(late->first, receivers, 1, 4095),
              IsErr("exchange schedule is not encodable: multicast receive cycle"));
}

TEST(PairedMulticastTest, RowsTimeAsPairedReceives) {
  const std::uint16_t pair[] = {2, 3};
  const auto plan = q500().paired_multicast(0, pair, 64);
  ASSERT_THAT(plan, IsOk());
  // Word 2 is the send instruction. Its low two bits select directions and bit 2 marks a paired
  // send, so a single pair gives 4 plus one direction.
  EXPECT_EQ(plan->sender[2] & 7, 4u | direction(0, 64));
  const auto prepared = plan->prepare();
  ASSERT_THAT(prepared, IsOk());
  ASSERT_EQ(prepared->receive_rows.size(), 2u);
  for (const ReceiveRowTiming& timing : prepared->receive_rows) {
    EXPECT_TRUE(timing.paired);
    // Fatal because the next two checks dereference these optionals.
    ASSERT_TRUE(timing.format_start && timing.format_end && timing.pointer);
    EXPECT_EQ(*timing.pointer, *timing.format_start + 2);
    // A paired receive takes one cycle per count and stores 8 bytes in each, as the builder's end
    // address calculation assumes. A count of 64 therefore keeps the format open for 64 cycles and
    // fills 512 bytes.
    EXPECT_EQ(*timing.format_end, *timing.format_start + 64);
  }
  // Four receivers: both directions plus the paired bit.
  const std::uint16_t two_pairs[] = {2, 3, 4, 5};
  const auto wide = q500().paired_multicast(0, two_pairs, 100);
  ASSERT_THAT(wide, IsOk());
  EXPECT_EQ(wide->sender[2] & 7, 7u);
}

TEST(PairedMulticastTest, CoincidentControlsAtTheTwoKnownCounts) {
  // For a receiver r whose own latency is below its partner's, the teardown coincides with a paired format
  // control when n = 2 row(r) + 51 or 2 row(r) + 53.
  const Topology& topology = q500();
  int checked = 0;
  // Starts at 2 because tile 0 sends and tile 1 is its partner, which a paired transfer refuses as
  // a receiver. Four qualifying tiles are enough to stop.
  for (std::uint16_t r = 2; r < 64 && checked < 4; ++r) {
    const std::uint16_t pr = topology.physical(r);
    // The partner's physical number differs in bit 1, whereas its logical number, used for the
    // receiver list below, differs in bit 0.
    if (time_to_mux(0, pr) >= time_to_mux(0, pr ^ 2)) continue;
    const std::uint16_t receivers[] = {r, static_cast<std::uint16_t>(r ^ 1)};
    // Row 10 gives w = 20, so counts 71 and 73 must fail. Row 1 gives 53 and 55, both below the
    // smallest count of 64, so there every count must succeed.
    const std::uint32_t w = 2 * ((pr >> 6) & 31);
    for (std::uint32_t n = 64; n <= 200; ++n) {
      const auto plan = topology.paired_multicast(0, receivers, n);
      if (n == w + 51 || n == w + 53) {
        EXPECT_THAT(plan, IsErr("exchange schedule is not encodable: paired receive coincident controls"))
            << n;
      } else {
        EXPECT_THAT(plan, IsOk()) << n;
      }
    }
    ++checked;
  }
  // Without this the test would pass even if the latency condition skipped every tile.
  EXPECT_GT(checked, 0);
}

TEST(RowTimingTest, PointReceiverAndSenderTimings) {
  const auto rows = q500().point_to_point(0, 2, 1);
  ASSERT_THAT(rows, IsOk());
  const Row receiver = finalize_point_receiver(rows->receiver, 0).value();
  const auto timing = receive_row_timing(receiver, 0);
  ASSERT_THAT(timing, IsOk());
  EXPECT_FALSE(timing->paired);
  // From the row's delay fields: the source waits 112 and lands at 113, the teardown follows at
  // 114, the pointer waits 52 and lands at 167, and the last delay of 5 ends the row at 173.
  EXPECT_EQ(timing->source, 113u);
  EXPECT_EQ(timing->teardown, 114u);
  EXPECT_EQ(timing->pointer, 167u);
  EXPECT_EQ(timing->pointer_address, 0u);
  EXPECT_EQ(timing->horizon, 173u);
  EXPECT_THAT(timing->events, ElementsAre(ReceiveEvent{113, 0x641C0000, ReceiveEventKind::Source},
                                          ReceiveEvent{114, 0x64000640, ReceiveEventKind::Teardown},
                                          ReceiveEvent{167, 0x61A00000, ReceiveEventKind::Pointer}));
  // The offset shifts all three cycles alike: start 143, end 144 and horizon 144 become 153, 154
  // and 154.
  EXPECT_THAT(sender_row_timing(rows->sender, 10), IsOkAndHolds(SenderRowTiming{153, 154, 154}));
  EXPECT_THAT(sender_row_timing(receiver, 0), IsErr("exchange schedule is not encodable: sender payload"));
  Row bad = rows->sender;
  // Clears the entry word, which both the sender and the receive decoder check.
  bad[0] = 0;
  EXPECT_THAT(sender_row_timing(bad, 0), IsErr("exchange schedule is not encodable: sender row entry"));
  EXPECT_THAT(receive_row_timing(bad, 0), IsErr("exchange schedule is not encodable: receive row entry"));
}

TEST(RowTimingTest, ReceiveRowErrors) {
  const struct {
    Row row;
    const char* reason;
  } cases[] = {
      {row_of({0x41800003, 0x64000001, 0x64000002, 0x64000640, 0x61A00000, 0x43A00000}),
       "multiple receive sources"},
      {row_of({0x41800003, 0x64000001, 0x64000640, 0x64000640, 0x61A00000, 0x43A00000}),
       "multiple receive teardowns"},
      {row_of({0x41800003, 0x64000001, 0x64000640, 0x61A00000, 0x61A00000, 0x43A00000}),
       "multiple receive pointers"},
      {row_of({0x41800003, 0x64000001, 0x64000640, 0x61A00000, 0x60040003, 0x43A00000}),
       "paired receive format value"},
      {row_of({0x41800003, 0x60040001, 0x60000000, 0x43A00000}), "incomplete paired receive format"},
      {row_of({0x41800003, 0x64002001, 0x64000640, 0x60000000, 0x43A00000}),
       "incomplete paired receive format"},
      {row_of({0x41800003, 0x64000001, 0x61A00000, 0x43A00000}), "incomplete ordinary receive mux"},
      {row_of({0x41800003, 0x64000001, 0x64000640, 0x61A00000, 0x40A00005}), "receive row return"},
      {row_of({0x41800003, 0x40A7FFFF, 0x40A7FFFF, 0x40A7FFFF, 0x40A7FFFF, 0x40A7FFFF, 0x40A7FFFF, 0x40A7FFFF,
               0x43A00000}),
       "incomplete ordinary receive mux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_THAT(receive_row_timing(c.row, 0),
                IsErr(fmt::format("exchange schedule is not encodable: {}", c.reason)));
  }
  // This row has a source, a teardown and a pointer, so only the offset can make it fail: even its
  // first event, at cycle 1, would pass the 32-bit limit.
  const Row source_only = row_of({0x41800003, 0x64000001, 0x64000640, 0x61A00000, 0x43A00000});
  EXPECT_THAT(receive_row_timing(source_only, 0xFFFFFFFF),
              IsErr("exchange schedule is not encodable: receive event horizon overflow"));
  // A row whose word 1 is the return has no events; it is incomplete, not unterminated.
  EXPECT_THAT(receive_row_timing(row_of({0x41800003, 0x43A00000}), 0),
              IsErr("exchange schedule is not encodable: incomplete ordinary receive mux"));
}

TEST(RowTimingTest, SendpicpOperandsBecomeTwoEventsOneCycleIn) {
  // A SENDPICP at cycle 10 (bit 27: paired format operand) carries a paired source and a format start, both
  // effective at 11; the pointer inside the paired receive becomes a paired pointer.
  const Row row = row_of({0x41800003, 0x40A00009, 0xF8200000, (0x2005u << 18) | 0x00001, 0x60000000,
                          0x60040000 | (9u << 19), 0x64002640, 0x43A00000});
  // The word after 0xF8200000 is its operand, not an instruction. The send covers two cycles, so
  // the pointer lands at 13; the closing format waits 9 and lands at 23, and the teardown follows
  // at 24.
  const auto timing = receive_row_timing(row, 0);
  ASSERT_THAT(timing, IsOk());
  EXPECT_THAT(timing->events,
              ElementsAre(ReceiveEvent{11, 0x64002005, ReceiveEventKind::PairedSource},
                          ReceiveEvent{11, 0x60040001, ReceiveEventKind::PairedFormat},
                          ReceiveEvent{13, 0x60000000, ReceiveEventKind::PairedPointer},
                          ReceiveEvent{23, 0x60040000 | (9u << 19), ReceiveEventKind::PairedFormat},
                          ReceiveEvent{24, 0x64002640, ReceiveEventKind::PairedTeardown}));
  EXPECT_TRUE(timing->paired);
  EXPECT_EQ(timing->format_start, 11u);
  EXPECT_EQ(timing->format_end, 23u);
  EXPECT_EQ(timing->source, 11u);
  EXPECT_EQ(timing->teardown, 24u);
  EXPECT_EQ(timing->horizon, 24u);
}

// Over random transfers of every shape: the decoder's cycle count of every assembled row equals
// plan_event_cycles, and the row timing ends at the same cycle.
TEST(AssemblyTest, DecodedCyclesEqualPlanEventCyclesOnEveryRow) {
  zel_platform::CheckRng rng(0x726f7773);
  int rows = 0;
  // An ASSERT in here leaves only the lambda, so after a failure the caller's loop carries on with
  // the next row.
  const auto check = [&rows](const Row& row) {
    const auto cycles = plan_event_cycles(row);
    ASSERT_THAT(cycles, IsOk());
    const auto decoded = diagnose_plan_program(row, std::nullopt);
    ASSERT_THAT(decoded, IsOk());
    ASSERT_EQ(decoded->horizon, *cycles);
    ++rows;
  };
  for (int round = 0; round < 300; ++round) {
    const std::uint16_t sender = rng.uniform<std::uint16_t>(0, zel_platform::ZEL21_TILE_COUNT);
    std::vector<std::uint16_t> receivers;
    const std::size_t count = rng.uniform_inclusive<std::size_t>(1, 4);
    while (receivers.size() < count) {
      const auto tile = rng.uniform<std::uint16_t>(0, zel_platform::ZEL21_TILE_COUNT);
      if (tile != sender && std::find(receivers.begin(), receivers.end(), tile) == receivers.end()) {
        receivers.push_back(tile);
      }
    }
    const std::uint32_t words =
        rng.uniform_inclusive<std::uint32_t>(1, zel_platform::ZEL21_MAX_MESSAGE_WORDS);
    if (const auto rows_p2p = q500().point_to_point(sender, receivers[0], words)) {
      check(rows_p2p->sender);
      check(finalize_point_receiver(rows_p2p->receiver, q500().physical(sender)).value());
      // Uses an arbitrary source tile, 5, and compares with the unpatched words: the choice of
      // source must not change the row's length.
      const auto timing = receive_row_timing(finalize_point_receiver(rows_p2p->receiver, 5).value(), 0);
      ASSERT_THAT(timing, IsOk());
      EXPECT_EQ(timing->horizon, plan_event_cycles(rows_p2p->receiver.words).value());
    }
    if (const auto plan =
            q500().multicast(sender, receivers, words, rng.uniform_inclusive<std::uint32_t>(0, 100))) {
      check(plan->sender);
      for (const Row& row : plan->receivers) check(row);
    }
    // Complete pairs for a paired transfer.
    std::vector<std::uint16_t> pairs;
    for (const std::uint16_t tile : receivers) {
      // Rounds each tile down to the even member of its pair and adds the pair once. With sender 7
      // and receivers 6, 12 and 13, tile 6 is dropped as the sender's partner, 12 adds 12 and 13,
      // and 13 adds nothing.
      const std::uint16_t even = tile & ~1u;
      if (even / 2 == sender / 2 || std::find(pairs.begin(), pairs.end(), even) != pairs.end()) continue;
      pairs.push_back(even);
      pairs.push_back(static_cast<std::uint16_t>(even + 1));
    }
    // Happens when the sender's partner was the only receiver drawn.
    if (pairs.empty()) continue;
    // Raises short messages to 64, the smallest count used for paired transfers here, so that
    // coincident controls remain the one failure accepted below.
    const auto paired = q500().paired_multicast(sender, pairs, std::max<std::uint32_t>(64, words));
    if (!paired) {
      EXPECT_THAT(paired, IsErr("exchange schedule is not encodable: paired receive coincident controls"));
      continue;
    }
    check(paired->sender);
    for (const Row& row : paired->receivers) check(row);
  }
  // A round whose point-to-point and multicast plans both assemble checks at least four rows, so
  // 300 rounds give 1200 or more. A much lower total means that transfers are being skipped
  // silently.
  EXPECT_GT(rows, 1000);
}

// Assembling into one plan transfer after transfer, with receiver counts going up and down and failures in
// between, gives every time the rows (or the error) of a plan assembled afresh.
TEST(MulticastTest, ReusedPlanMatchesAFreshOne) {
  zel_platform::CheckRng rng(0x7265757365);
  // Never reset between rounds, so each assembly starts from whatever the last one left behind,
  // including a failed one.
  MulticastPlan reused;
  int assembled = 0;
  for (int round = 0; round < 2000; ++round) {
    const std::uint16_t sender = rng.uniform<std::uint16_t>(0, zel_platform::ZEL21_TILE_COUNT);
    std::vector<std::uint16_t> receivers;
    const std::size_t count = rng.below(8) == 0 ? 0 : rng.uniform_inclusive<std::size_t>(1, 5);
    while (receivers.size() < count) {
      // Now and then the sender itself or a repeated tile, which fail or loop back.
      receivers.push_back(rng.below(16) == 0 ? sender
                          : rng.below(16) == 0 && !receivers.empty()
                              ? receivers.front()
                              : rng.uniform<std::uint16_t>(0, zel_platform::ZEL21_TILE_COUNT));
    }
    const std::uint32_t words =
        rng.uniform_inclusive<std::uint32_t>(0, zel_platform::ZEL21_MAX_MESSAGE_WORDS);
    // Reaches past 4095, the last encodable start cycle, so that some rounds fail on the schedule
    // and not just on the receiver set or a count of 0.
    const std::uint32_t offset = rng.uniform_inclusive<std::uint32_t>(0, 4200);
    const ExchangeResult<MulticastPlan> fresh = q500().multicast(sender, receivers, words, offset);
    const ExchangeResult<void> into = q500().multicast_into(sender, receivers, words, offset, reused);
    // Comes first and is fatal because error() may only be read when both results failed.
    ASSERT_EQ(into.has_value(), fresh.has_value());
    if (!fresh) {
      EXPECT_EQ(into.error(), fresh.error());
      continue;
    }
    // Compares the whole plan, so a receiver row left over from an earlier, longer receiver list
    // would show up here.
    ASSERT_EQ(reused, *fresh);
    ++assembled;
  }
  // Guards against a run in which nearly every random transfer fails and the plans are hardly ever
  // compared.
  EXPECT_GT(assembled, 500);
}

}  // namespace
}  // namespace zel_exchange
