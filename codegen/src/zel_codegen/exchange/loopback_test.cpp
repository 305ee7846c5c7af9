/*
 * Tests split_colliding_loopbacks, which cuts a transfer in two when the sending tile is also one
 * of its receivers and the word count collides. The first test runs each small multicast through
 * split, schedule selection, phase finishing and validation, then compares the placed sends and
 * receives byte range by byte range. The second pins the exact fields of both pieces, and the
 * third feeds random problems without the colliding counts and expects them back unchanged.
 */
#include "zel_codegen/exchange/loopback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "zel_codegen/exchange/reuse/detail.hpp"
#include "zel_codegen/exchange/snapshot.hpp"
#include "zel_codegen/exchange/test_support.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::exchange {
namespace {

using low::graph::ExchangePhaseId;
using test_support::ordinary_transfer;
using zel_platform::testing::IsOk;

// The three bases lie much further apart than the longest transfer here, 64 words or 256 bytes, so
// the source, the sender's own copy and the other receivers' copies never overlap.
constexpr std::uint32_t SOURCE = 0x10000;
constexpr std::uint32_t LOOPBACK = 0x98000;
constexpr std::uint32_t OTHER = 0x40000;

// (address, words) ranges cover [start, start + 4 · words) exactly, without gaps or overlaps.
::testing::AssertionResult covers(std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges,
                                  std::uint32_t start, std::uint32_t words) {
  // Activities may list the pieces in any order, so they are sorted by address before the walk.
  std::sort(ranges.begin(), ranges.end());
  std::uint32_t next = start;
  for (const auto& [address, count] : ranges) {
    // One comparison catches both faults: a higher address than expected is a gap, a lower one an
    // overlap. With start 0x10000, the pieces (0x10000, 28) and (0x10070, 1) move `next` to
    // 0x10070 and then to 0x10074, the end of 29 words.
    if (address != next)
      return ::testing::AssertionFailure() << "range at " << address << ", expected " << next;
    next = address + 4 * count;
  }
  // Catches a missing tail or surplus words, and also an empty list when words were expected,
  // since the loop then leaves `next` at `start`.
  if (next != start + 4 * words) return ::testing::AssertionFailure() << "ranges end at " << next;
  return ::testing::AssertionSuccess();
}

// Every multicast from senders 0–3 to every receiver set of at least two of tiles 0–3 that holds the sender
// (listed first and listed last), 1 to 64 words: only the one colliding count per sender is split, and every
// list schedules, validates and delivers every byte where its send reads it.
TEST(SplitCollidingLoopbacksTest, EveryLoopbackMulticastOfTheFirstFourTilesSchedules) {
  const std::uint16_t tiles = 4;
  const zel_exchange::Topology topology = test_support::q500_prefix(tiles);
  const ExchangePhaseId id(0);
  std::map<std::uint16_t, std::vector<std::uint32_t>> split_counts;
  std::size_t multicasts = 0;
  for (std::uint16_t sender = 0; sender < tiles; ++sender) {
    // Bit t of `set` stands for receiver t: for sender 1, the value 6 (binary 0110) means tiles 1
    // and 2.
    for (std::uint32_t set = 0; set < 16; ++set) {
      if ((set & (1u << sender)) == 0 || __builtin_popcount(set) < 2) continue;
      std::vector<std::uint16_t> others;
      for (std::uint16_t t = 0; t < tiles; ++t) {
        if (t != sender && (set & (1u << t)) != 0) others.push_back(t);
      }
      for (const bool sender_first : {true, false}) {
        std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
        if (sender_first) destinations.emplace_back(sender, LOOPBACK);
        for (const std::uint16_t t : others) destinations.emplace_back(t, OTHER);
        if (!sender_first) destinations.emplace_back(sender, LOOPBACK);
        for (std::uint32_t words = 1; words <= 64; ++words) {
          ++multicasts;
          SCOPED_TRACE(::testing::Message() << "sender " << sender << " set " << set << " first "
                                            << sender_first << " words " << words);
          const std::vector<PendingTransfer> split =
              split_colliding_loopbacks(topology, {ordinary_transfer(sender, {SOURCE}, destinations, words)});
          if (split.size() == 2) split_counts[sender].push_back(words);
          // Every case uses the same phase id, and recipes are stored by phase id, so a new cache
          // per case keeps an earlier case's recipe out of this one.
          reuse::ExchangeScheduleCache cache;
          auto scheduled = reuse::select_cached(cache, id, topology, split, tiles);
          ASSERT_THAT(scheduled, IsOk());
          // Activities refer to transfers by index, so selection has to return the split list with
          // its content and order intact.
          ASSERT_EQ(scheduled->pending, split);
          auto phase = finish_exchange_phase(id, scheduled->receive.bases, scheduled->optimized.schedule);
          ASSERT_THAT(phase, IsOk());
          EXPECT_THAT(validate_exchange_schedule(tiles, schedule_problem(id, scheduled->pending), *phase),
                      IsOk());

          // The sender's sends read the whole source; every destination receives each piece at its offset.
          std::map<std::uint32_t, std::uint32_t> send_offsets;
          std::vector<std::pair<std::uint32_t, std::uint32_t>> sent;
          for (const ExchangeActivity& a : phase->activities[sender]) {
            if (a.kind != ExchangeActivityKind::Send) continue;
            sent.emplace_back(a.address, a.words);
            // Keyed by transfer, this is how far into the source each piece starts; the receive
            // check below looks it up.
            send_offsets[a.transfer] = a.address - SOURCE;
          }
          EXPECT_TRUE(covers(sent, SOURCE, words));
          for (const auto& [tile, address] : destinations) {
            std::vector<std::pair<std::uint32_t, std::uint32_t>> received;
            for (const ExchangeActivity& a : phase->activities[tile]) {
              // The sender's own tile holds sends and receives side by side, so the kind has to be
              // filtered here too.
              if (a.kind != ExchangeActivityKind::Receive) continue;
              received.emplace_back(a.address, a.words);
              // Covering the range is not enough, as two swapped pieces would cover it as well;
              // each piece must land at the offset it was read from. `at` throws if a received
              // transfer has no send on the sender.
              EXPECT_EQ(a.address - address, send_offsets.at(a.transfer));
            }
            EXPECT_TRUE(covers(received, address, words));
          }
        }
      }
    }
  }
  // Each sender has 7 sets (8 that hold it, less the one with it alone), in 2 orders and 64 word
  // counts: 4 · 7 · 2 · 64 = 3584.
  EXPECT_EQ(multicasts, 3584u);
  // One entry per set and order, 7 · 2 = 14. Comparing whole vectors also proves that no other
  // word count was split and that no set or order escaped the split.
  const std::vector<std::uint32_t> fourteen_times_29(14, 29);
  const std::vector<std::uint32_t> fourteen_times_28(14, 28);
  EXPECT_EQ(split_counts[0], fourteen_times_29);
  EXPECT_EQ(split_counts[1], fourteen_times_28);
  EXPECT_EQ(split_counts[2], fourteen_times_29);
  EXPECT_EQ(split_counts[3], fourteen_times_28);
}

TEST(SplitCollidingLoopbacksTest, PiecesKeepEveryFieldAndAdvanceTheLastWord) {
  PendingTransfer whole =
      ordinary_transfer(0, {0x10000, 0x13F90}, {{1, 0x40000}, {0, 0x98000}}, 29, low::graph::BlockValueId(7));
  // A nonzero offset shows that the tail's source offset advances along with its addresses.
  whole.source_offset = 0x100;
  // The first transfer does not send to its own tile, so it must pass through whole and keep its
  // place ahead of the two pieces.
  const std::vector<PendingTransfer> split = split_colliding_loopbacks(
      zel_exchange::Topology::q500(), {ordinary_transfer(2, {0}, {{3, 0}}, 5), whole});
  ASSERT_EQ(split.size(), 3u);
  PendingTransfer head = whole;
  head.words = 28;
  // The elements copied from `whole` were made for 29 words and must be rebuilt for 28.
  head.refresh_source_elements();
  // The head's 28 words are 112 bytes, 0x70, so each source address, each destination address and
  // the source offset move up by 0x70; 0x13F90 becomes 0x14000.
  PendingTransfer tail =
      ordinary_transfer(0, {0x10070, 0x14000}, {{1, 0x40070}, {0, 0x98070}}, 1, low::graph::BlockValueId(7));
  tail.source_offset = 0x170;
  EXPECT_EQ(split[0], ordinary_transfer(2, {0}, {{3, 0}}, 5));
  EXPECT_EQ(split[1], head);
  EXPECT_EQ(split[2], tail);
  // The second iteration's last word lies in the next element: the pieces' elements are their own.
  EXPECT_NE(split[2].source_elements, split[1].source_elements);
}

TEST(SplitCollidingLoopbacksTest, TransfersWithoutACollidingLoopbackPassUnchanged) {
  zel_platform::CheckRng rng(0x6c6f6f70);
  for (std::uint32_t c = 0; c < 64; ++c) {
    // Gives an even tile count from 4 to 16.
    const auto tiles = static_cast<std::uint16_t>(2 * rng.uniform_inclusive<std::uint16_t>(2, 8));
    const auto problem = test_support::random_schedule_problem(rng, ExchangePhaseId(c), tiles);
    const auto pending = pending_from_problem(problem, tiles);
    ASSERT_THAT(pending, IsOk());
    const zel_exchange::Topology topology = test_support::q500_prefix(tiles);
    // Leave out every loopback of the two counts that can collide on some sender.
    std::vector<PendingTransfer> expected;
    for (const PendingTransfer& transfer : *pending) {
      const bool loopback = std::any_of(transfer.destinations.begin(), transfer.destinations.end(),
                                        [&](const auto& d) { return d.first == transfer.source; });
      // Wider than strictly needed: both counts are dropped for every sender, though tile 0, for
      // one, splits only at 29. Transfers of 28 or 29 words that do not loop back stay in, so the
      // count alone must not cause a split.
      if (!loopback || (transfer.words != 28 && transfer.words != 29)) expected.push_back(transfer);
    }
    EXPECT_EQ(split_colliding_loopbacks(topology, expected), expected);
  }
}

}  // namespace
}  // namespace zel_codegen::exchange
