/*
 * Checks two ways of ordering the pending transfers of an exchange phase: matching waves, and the
 * repair of an incumbent order around its critical chain. Small helpers build transfers by hand or
 * from seeded random draws, a SchedulingProblem is made from the list, and the order function gets
 * that problem with an incumbent permutation and, for repairs, one optional placement per
 * transfer. Answers are held against hand-worked orders, against a second, plainly written repair
 * walk, and against the same call made without tile parts. Visit counts are read from captured log
 * events, so a test installs its subscriber before it calls the walk.
 */
#include "zel_codegen/exchange/order.hpp"
#include "zel_codegen/exchange/test_support.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "zel_platform/arith.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::exchange::order {
namespace {

// Builds a transfer with one source address and one destination; tests that need a multicast, a
// partner or another width edit the result afterwards.
PendingTransfer transfer(std::uint16_t source, std::uint32_t source_address, std::uint16_t receiver,
                         std::uint32_t address, std::uint32_t words) {
  return test_support::ordinary_transfer(source, {source_address}, {{receiver, address}}, words);
}

// The order that leaves transfers as listed, so that a transfer's incumbent rank equals its index.
std::vector<std::size_t> identity(std::size_t n) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  return order;
}

// Each case breaks one condition of the wave order, which must then answer with no order at all
// instead of some fallback permutation.
TEST(MatchingWaveOrderTest, DeclinesPhasesUnsuitedToWaves) {
  auto multicast = transfer(0, 0, 1, 0x100, 4);
  multicast.destinations.emplace_back(2, 0x100);
  auto odd_paired = transfer(0, 0, 1, 0x100, 129);
  // 129 words is an odd count, which does not divide into pairs.
  odd_paired.width = ExchangeItemWidth::Paired64;
  // Tile 0 sends 7 of 13 transfers while 7 tiles send and 7 receive: more than twice the even share of 2.
  std::vector<PendingTransfer> unbalanced;
  // Tiles 1 to 6 send to tiles 9 to 14, and tile 0 then sends to 8 to 14. The second loop writes
  // at 0x200 instead of 0x100, so the two 16-byte writes on a receiving tile do not overlap.
  for (std::uint16_t t = 1; t <= 6; ++t)
    unbalanced.push_back(transfer(t, 0, static_cast<std::uint16_t>(t + 8), 0x100, 4));
  for (std::uint16_t r = 8; r <= 14; ++r) unbalanced.push_back(transfer(0, 0, r, 0x200, 4));
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
  };
  // The multicast, zero-word and odd cases put a plain transfer on other sending tiles beside or
  // before the unfit one, so the list has two entries and cannot be declined merely for being a
  // single transfer.
  const Case cases[] = {
      {"single transfer", {transfer(0, 0, 1, 0x100, 4)}},
      {"multicast", {transfer(1, 0, 2, 0x100, 4), multicast}},
      {"unbalanced sender", unbalanced},
      {"zero words", {transfer(0, 0, 1, 0x100, 4), transfer(2, 0, 3, 0x100, 0)}},
      {"odd paired", {transfer(2, 0, 3, 0x100, 4), odd_paired}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SchedulingProblem problem(c.transfers, 16);
    EXPECT_FALSE(point_to_point_matching_wave_order(problem, identity(c.transfers.size())).has_value());
  }
}

// A wave is made up from the transfers that were ready when it began. Transfers 2 and 0 are ready
// at once and go in rank order; placing 0 releases 1, which has the best rank but opens the second
// wave, giving 2, 0, 1.
TEST(MatchingWaveOrderTest, ATransferReleasedDuringAWaveWaitsForTheNextWave) {
  // Transfer 1 reads on tile 1 what transfer 0 writes there; transfer 2 is independent. Transfer 1 ranks
  // first in the incumbent, so it would lead any wave it joined.
  const std::vector<PendingTransfer> transfers{transfer(0, 0x10000, 1, 0x40000, 8),
                                               transfer(1, 0x40000, 2, 0x40000, 8),
                                               transfer(3, 0x10000, 0, 0x40000, 8)};
  const SchedulingProblem problem(transfers, 4);
  const std::vector<std::size_t> incumbent{1, 2, 0};
  EXPECT_EQ(point_to_point_matching_wave_order(problem, incumbent), (std::vector<std::size_t>{2, 0, 1}));
}

// Transfers 0 and 1 both go from tile 0 to tile 1, so one wave can hold just one of them. Transfer
// 1 has rank 0 and takes the first wave, transfer 2 joins it in the opposite direction, and
// transfer 0 is left for the second wave: 1, 2, 0.
TEST(MatchingWaveOrderTest, SameEndpointsFollowIncumbentRankAcrossWaves) {
  const std::vector<PendingTransfer> transfers{transfer(0, 0x10000, 1, 0x40000, 8),
                                               transfer(0, 0x10100, 1, 0x40100, 8),
                                               transfer(1, 0x10000, 0, 0x40000, 8)};
  const SchedulingProblem problem(transfers, 2);
  EXPECT_EQ(point_to_point_matching_wave_order(problem, std::vector<std::size_t>{1, 0, 2}),
            (std::vector<std::size_t>{1, 2, 0}));
}

TEST(MatchingWaveOrderTest, TilePartsOrderedSideBySideGiveTheWholePhaseWaves) {
  // Blocks of tiles of their own, each running rounds in which every tile sends to another (some rounds
  // sending on what an earlier one received), interleaved in the phase's list: the waves found part by part
  // are the whole phase's, and a feed gets them all.
  zel_platform::CheckRng rng(0x7761766573);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::vector<PendingTransfer>> blocks;
    std::uint16_t tiles = 0;
    for (auto count = rng.uniform_inclusive<int>(2, 6); count > 0; --count) {
      // At least two tiles are needed, because the shift below is drawn from 1 to size - 1 so that
      // no tile sends to itself.
      const auto size = rng.uniform_inclusive<std::uint16_t>(2, 8);
      // The address at which each tile got its data in the preceding round. Before the first round
      // it is 0x10000, which no transfer of the block writes.
      std::vector<std::uint32_t> received(size, 0x10000);
      std::vector<PendingTransfer> block;
      for (auto rounds = rng.uniform_inclusive<int>(1, 8); rounds > 0; --rounds) {
        const auto shift = rng.uniform_inclusive<std::uint16_t>(1, static_cast<std::uint16_t>(size - 1));
        const bool forward = rng.coin();
        std::vector<std::uint32_t> now(size);
        for (std::uint16_t t = 0; t < size; ++t) {
          const auto to = static_cast<std::uint16_t>((t + shift) % size);
          // Destinations lie 0x100 bytes apart by position in the block. The largest transfer is
          // 16 words, or 64 bytes, so two writes do not overlap and the dependencies come from
          // forwarding alone.
          now[to] = 0x40000 + 0x100 * static_cast<std::uint32_t>(block.size());
          // A forwarding round reads what the sender received one round earlier and so depends on
          // that transfer. Otherwise the source lies at 0x20000 and up, below the written
          // addresses, and adds no dependency.
          block.push_back(transfer(static_cast<std::uint16_t>(tiles + t),
                                   forward ? received[t] : 0x20000 + 0x100 * static_cast<std::uint32_t>(t),
                                   static_cast<std::uint16_t>(tiles + to), now[to],
                                   rng.uniform_inclusive<std::uint32_t>(1, 16)));
        }
        // Replaced after the whole round, so that a tile cannot forward data received in the same
        // round. The shift is a permutation of the tiles, so every entry of the new list has been
        // filled.
        received = now;
      }
      blocks.push_back(std::move(block));
      // Moves the next block past this one's tiles; blocks that shared a tile could not be ordered
      // independently.
      tiles = static_cast<std::uint16_t>(tiles + size);
    }
    std::vector<PendingTransfer> list;
    std::vector<std::size_t> next(blocks.size(), 0);
    // Takes zero to three transfers from each block per pass, keeping each block's own order. A
    // pass may take nothing, and the loop still goes on until every block is used up.
    for (bool left = true; left;) {
      left = false;
      for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (auto take = rng.uniform_inclusive<int>(0, 3); take > 0 && next[b] < blocks[b].size(); --take)
          list.push_back(blocks[b][next[b]++]);
        left = left || next[b] < blocks[b].size();
      }
    }
    const SchedulingProblem problem(list, tiles);
    std::vector<std::size_t> incumbent = identity(list.size());
    for (std::size_t i = incumbent.size(); i > 1; --i)
      std::swap(incumbent[i - 1], incumbent[rng.uniform<std::size_t>(0, i)]);
    // The last argument is drawn independently of the number of blocks, so the two may differ.
    const TileParts parts = tile_parts(list, tiles, rng.uniform_inclusive<std::size_t>(2, 6));
    // The reference answer comes from the same function without a feed or parts; the run below
    // must match it entry by entry.
    const auto expected = point_to_point_matching_wave_order(problem, incumbent);
    ASSERT_TRUE(expected.has_value());
    // Sized for the whole phase, since the parts together must deliver one entry for each
    // transfer.
    OrderFeed feed(list.size());
    const auto in_parts = zel_platform::pool::with_thread_limit(
        8, [&] { return point_to_point_matching_wave_order(problem, incumbent, &feed, &parts); });
    EXPECT_EQ(in_parts, expected);
    EXPECT_TRUE(feed.complete());
    // The feed must hold the final order by position, not merely the right set of transfers in the
    // sequence in which parts finished.
    for (std::size_t k = 0; k < list.size(); ++k) EXPECT_EQ(feed.at(k), (*expected)[k]);
  }
}

// Placements in which transfer k follows k - 1 and ends at cycle k + 1. Transfer n - 1 ends last,
// and walking back from it reaches every transfer: with n = 3 the ends are 1, 2, 3 and the chain
// is 2, 1, 0. The neighbourhood is then the whole phase.
std::vector<std::optional<TransferPlacement>> chain_placements(std::size_t n) {
  std::vector<std::optional<TransferPlacement>> placements(n);
  for (std::size_t k = 0; k < n; ++k) {
    placements[k] = TransferPlacement{.critical_predecessor = k == 0 ? std::nullopt : std::optional(k - 1),
                                      .start_cycle = static_cast<std::uint32_t>(k),
                                      .end_cycle = static_cast<std::uint32_t>(k + 1),
                                      .bottleneck_tile = 0};
  }
  return placements;
}

TEST(CriticalNeighborhoodOrderTest, ReturnsTheIncumbentWhenNothingCanMove) {
  const std::vector<PendingTransfer> one{transfer(0, 0, 1, 0, 4)};
  EXPECT_EQ(critical_neighborhood_order(SchedulingProblem(one, 2), std::vector<std::size_t>{0},
                                        chain_placements(1), false),
            (std::vector<std::size_t>{0}));
  // No placement at all: no critical chain, no neighbourhood.
  const std::vector<PendingTransfer> two{transfer(0, 0, 1, 0, 4), transfer(2, 0, 3, 0, 4)};
  // The incumbent is 1, 0 and not the index order, so the check tells a returned incumbent apart
  // from a freshly numbered list.
  EXPECT_EQ(critical_neighborhood_order(SchedulingProblem(two, 4), std::vector<std::size_t>{1, 0},
                                        std::vector<std::optional<TransferPlacement>>(2), false),
            (std::vector<std::size_t>{1, 0}));
}

// n senders into one receiving tile: every placement makes every other group's queue entry stale, so the
// broader queue pops about n²/2 times.
std::vector<PendingTransfer> star(std::size_t n) {
  std::vector<PendingTransfer> transfers;
  for (std::size_t i = 0; i < n; ++i) {
    // Spoke i comes from tile i + 1, which gives it a group of its own. Its 16 bytes are 64 bytes
    // from the next spoke's, so the spokes do not depend on one another and are all ready from the
    // start.
    transfers.push_back(transfer(static_cast<std::uint16_t>(i + 1), 0x10000, 0,
                                 static_cast<std::uint32_t>(0x40000 + 64 * i), 4));
  }
  return transfers;
}

TEST(CriticalNeighborhoodOrderTest, BroaderModeGivesUpAtItsBudgetAndLocalModeAnswers) {
  // Far more than max(8n, 65536) pops.
  const std::size_t n = 1000;
  // The first placement takes one pop. With r groups left, each later one takes r pops of stale
  // entries and one that places, n(n + 1)/2 in total: 500500 for 1000 senders.
  const std::vector<PendingTransfer> transfers = star(n);
  const SchedulingProblem problem(transfers, static_cast<std::uint16_t>(n + 1));
  // One capture covers both calls below, so the single finished report expected at the end also
  // shows that the broad run did not report finishing.
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Debug,
                                                                              "zel_codegen::exchange::order");
  const zel_platform::log::ScopedSubscriber scoped(capture);
  EXPECT_FALSE(critical_neighborhood_order(problem, identity(n), chain_placements(n), false).has_value());
  const auto budget = capture->events_with_message("broader exchange repair reached its queue-work budget");
  ASSERT_EQ(budget.size(), 1u);
  EXPECT_EQ(budget[0].field("transfers"), "1000");
  // The budget is 65536, as 8 times 1000 is less; the reported count is the first visit beyond it.
  EXPECT_EQ(budget[0].field("visits"), "65537");

  // The same problem in local mode has no budget to run into, so it must return a complete order.
  const auto local = critical_neighborhood_order(problem, identity(n), chain_placements(n), true);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->size(), n);
  const auto finished = capture->events_with_message("finished exchange repair ordering");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].field("local"), "true");
}

TEST(CriticalNeighborhoodOrderTest, BroaderModeAnswersRightBelowItsBudget) {
  // A star of 361 senders needs 65341 of its 65536 pops, one of 362 needs 65703: giving up as soon as the
  // budget is certain to run out must not give up on the first, nor report anything else for the second.
  struct Case {
    std::size_t senders;
    const char* visits;  // finished ordering, or the report of the exhausted budget
    bool answers;
  };
  // By n(n + 1)/2, 361 senders give 361 * 362 / 2 = 65341 and 362 give 362 * 363 / 2 = 65703. The
  // second case still expects 65537, the visit at which a walk that counts one by one would stop,
  // however early the overrun was foreseen.
  for (const Case& c : {Case{361, "65341", true}, Case{362, "65537", false}}) {
    SCOPED_TRACE(c.senders);
    const std::vector<PendingTransfer> transfers = star(c.senders);
    const SchedulingProblem problem(transfers, static_cast<std::uint16_t>(c.senders + 1));
    const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(
        zel_platform::log::Level::Debug, "zel_codegen::exchange::order");
    const zel_platform::log::ScopedSubscriber scoped(capture);
    const auto order =
        critical_neighborhood_order(problem, identity(c.senders), chain_placements(c.senders), false);
    EXPECT_EQ(order.has_value(), c.answers);
    // The two outcomes are logged under different messages, and the visits field is compared with
    // the one that fits the case.
    const auto events =
        capture->events_with_message(c.answers ? "finished exchange repair ordering"
                                               : "broader exchange repair reached its queue-work budget");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("visits"), c.visits);
  }
}

TEST(CriticalNeighborhoodOrderTest, BroaderModeForeseesNoBudgetOverrunForTransfersThatNeverGetReady) {
  // The 361-sender star (65341 pops) and 400 transfers waiting on a release that never comes: the walk ends
  // with the queue empty and keeps the incumbent, though the unplaced transfers would count as pops left.
  std::vector<PendingTransfer> transfers = star(361);
  // These use tiles 399 to 799, apart from the star's 0 to 361, so they cannot change the number
  // of pops the star needs.
  for (std::size_t i = 0; i < 400; ++i) {
    transfers.push_back(transfer(static_cast<std::uint16_t>(400 + i), 0x10000, 399,
                                 static_cast<std::uint32_t>(0x40000 + 64 * i), 4));
  }
  SchedulingProblem problem(transfers, 800);
  // Only the predecessor side is extended. Transfer 0 does not list these as successors, so
  // placing it does not lower their count and they stay unready. Adding even one pop for each of
  // the 400 to the star's 65341 would give 65741, past the budget of 65536.
  for (std::size_t i = 361; i < transfers.size(); ++i) problem.predecessors[i].push_back(0);
  const std::size_t n = transfers.size();
  EXPECT_EQ(critical_neighborhood_order(problem, identity(n), chain_placements(n), false), identity(n));
}

// The repair walk written plainly: a group's best is the greatest fresh priority of its ready members, and
// the queue is an ordered set of (priority, generation, group) without any early end. The walk must give the
// same answer after the same number of visits.
struct PlainRepair {
  // Empty when the broad walk runs out of budget, which differs from a returned incumbent: that
  // means there was nothing to move, or the walk could not complete an order.
  std::optional<std::vector<std::size_t>> order;
  std::optional<std::size_t> visits;  // when the walk ran
};

// First marks the neighbourhood around the critical chain, then places ready transfers one at a
// time by greatest priority, updating tile times, receive pointers and pressure after each.
// Priorities are recomputed from scratch in each lookup, which is slow but leaves little room for
// error in a reference. The incumbent must be a permutation of the transfers, because it is
// inverted into ranks.
PlainRepair plain_repair(const SchedulingProblem& problem, std::span<const std::size_t> incumbent,
                         std::span<const std::optional<TransferPlacement>> placements, bool local) {
  const auto transfers = problem.transfers;
  const std::size_t n = transfers.size();
  const std::vector<std::size_t> unchanged(incumbent.begin(), incumbent.end());
  if (n <= 1) return {.order = unchanged, .visits = std::nullopt};
  std::vector<bool> neighborhood(n, false);
  std::optional<std::size_t> latest;
  for (std::size_t i = 0; i < n && i < placements.size(); ++i) {
    // The comparison admits equals, so the highest index wins a tie: ends of 5, 7, 7 start the
    // chain at transfer 2.
    if (placements[i] && (!latest || placements[i]->end_cycle >= placements[*latest]->end_cycle)) latest = i;
  }
  // Follows critical predecessors back from the transfer that ends last. Stopping at a marked
  // transfer keeps a cyclic chain from looping forever, and a predecessor without a placement is
  // still marked before the walk breaks off.
  for (std::optional<std::size_t> at = latest; at && !neighborhood[*at];) {
    neighborhood[*at] = true;
    if (*at >= placements.size() || !placements[*at]) break;
    at = placements[*at]->critical_predecessor;
  }
  // Copied before the neighbourhood grows. Testing the growing set instead would let transfers
  // added on one tile become centres on the next, and the neighbourhood would spread far from the
  // chain.
  const std::vector<bool> critical = neighborhood;
  for (std::uint16_t tile = 0; tile < problem.tile_count; ++tile) {
    std::vector<std::size_t> list;
    for (const std::size_t t : incumbent) {
      transfers[t].for_each_tile([&](std::uint16_t visited) {
        if (visited == tile) list.push_back(t);
      });
    }
    // The radius is the integer square root of the tile's list length. With 10 transfers it is 3,
    // so a critical one at position 5 marks 2 to 8, and one at position 1 marks 0 to 4.
    const std::size_t r = zel_platform::isqrt(list.size());
    for (std::size_t p = 0; p < list.size(); ++p) {
      if (!critical[list[p]]) continue;
      // The lower bound is tested before subtracting, because p - r would wrap around for unsigned
      // positions near the start.
      for (std::size_t q = p > r ? p - r : 0; q < list.size() && q <= p + r; ++q)
        neighborhood[list[q]] = true;
    }
  }
  // Fewer than two movable transfers leave nothing to exchange. No walk runs, so no visit count is
  // given and the test expects no finished report.
  if (std::count(neighborhood.begin(), neighborhood.end(), true) < 2)
    return {.order = unchanged, .visits = {}};

  std::vector<std::size_t> rank(n);
  // Inverts the incumbent from position to transfer: the order 2, 0, 1 gives the ranks 1, 2, 0.
  for (std::size_t position = 0; position < n; ++position) rank[incumbent[position]] = position;
  // A copy, because the walk takes each placed transfer's work off it while the problem stays as
  // it was for the next run.
  std::vector<std::uint64_t> pressure = problem.endpoint_work;
  std::vector<TileFree> tile_free(problem.tile_count);
  std::vector<std::optional<std::uint32_t>> next_receive(problem.tile_count);
  // Built once and handed to each priority computation, while the walk goes on changing tile_free,
  // next_receive and pressure. The walk counts on those changes being visible through it.
  const RepairState state{.tile_free = tile_free,
                          .next_receive = next_receive,
                          .pressure = pressure,
                          .rank = rank,
                          .window_size = std::max<std::size_t>(1, zel_platform::isqrt(n)),
                          .neighborhood = &neighborhood};
  std::map<std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>, std::size_t>
      ids;
  // Transfers with the same source, partner and receiving tiles share a group. Tiles are sorted
  // first, so the order of the destinations does not split a group.
  std::vector<std::size_t> group_of(n);
  std::vector<std::vector<std::size_t>> members;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint16_t> tiles;
    for (const auto& destination : transfers[i].destinations) tiles.push_back(destination.first);
    std::sort(tiles.begin(), tiles.end());
    // The number of groups so far is the id offered to a new one, so ids run from 0 without gaps
    // and match the positions in members. A known signature keeps its old id.
    const auto [found, added] =
        ids.try_emplace({transfers[i].source, transfers[i].partner, tiles}, ids.size());
    if (added) members.emplace_back();
    group_of[i] = found->second;
    members[found->second].push_back(i);
  }
  // Counts predecessors not yet placed; a transfer is ready when its count reaches zero.
  std::vector<std::size_t> remaining(n);
  for (std::size_t i = 0; i < n; ++i) remaining[i] = problem.predecessors[i].size();
  std::vector<bool> placed(n, false);
  // The greatest current priority among the group's ready, unplaced members, or nothing if there
  // is none. The broad mode sets the window to zero, so that this leading field cannot decide
  // between candidates.
  const auto best = [&](std::size_t g) {
    std::optional<RepairReady> found;
    for (const std::size_t m : members[g]) {
      if (remaining[m] != 0 || placed[m]) continue;
      RepairReady fresh = repair_ready(transfers, m, state);
      if (!local) fresh.window = 0;
      if (!found || *found < fresh) found = fresh;
    }
    return found;
  };
  std::set<std::tuple<RepairReady, std::uint32_t, std::size_t>> queue;
  std::vector<std::uint32_t> generation(members.size(), 0);
  for (std::size_t g = 0; g < members.size(); ++g) {
    if (const auto key = best(g)) queue.emplace(*key, 0, g);
  }
  const std::size_t budget = std::max<std::size_t>(8 * n, 65536);
  std::size_t visits = 0;
  std::vector<std::size_t> order;
  while (!queue.empty()) {
    // The set sorts by priority first, so its last entry is the best one queued. That priority
    // dates from when it was queued and has to be checked again before use.
    const auto [key, top_generation, g] = *queue.rbegin();
    queue.erase(std::prev(queue.end()));
    // Counted before the staleness checks, so outdated and requeued entries use up budget as well.
    // Local mode counts its visits but does not stop on them.
    if (++visits > budget && !local) return {.order = std::nullopt, .visits = visits};
    // The group has been queued again since this entry was made, so the newer entry stands for it.
    if (top_generation != generation[g]) continue;
    const auto fresh = best(g);
    if (!fresh) continue;
    // A placement in another group changed a shared tile. The entry goes back with its current
    // priority under the same generation, so that the other groups can compete with it before
    // anything is placed.
    if (*fresh != key) {
      queue.emplace(*fresh, top_generation, g);
      continue;
    }
    const PendingTransfer& transfer = transfers[fresh->index];
    placed[fresh->index] = true;
    // Added in 64 bits so that an end beyond the 32-bit cycle range can be seen. The words limit
    // protects the byte count below: 0x3FFFFFFF * 4 still fits in 32 bits, while 0x40000000 * 4
    // would wrap to zero. Either excess gives back the incumbent.
    const std::uint64_t end = std::uint64_t{fresh->earliest_start} + transfer.width_adjusted_words();
    if (end > 0xFFFFFFFFu || transfer.words > 0x3FFFFFFFu) return {.order = unchanged, .visits = {}};
    // Sending and receiving are tracked apart, so a tile may do both at once. A partner's sending
    // side is held for as long as the source's.
    tile_free[transfer.source].transmit = static_cast<std::uint32_t>(end);
    if (transfer.partner) tile_free[*transfer.partner].transmit = static_cast<std::uint32_t>(end);
    for (const auto& [tile, address] : transfer.destinations) {
      tile_free[tile].receive = static_cast<std::uint32_t>(end);
      // The address just behind the words written: 4 words at 0x40000 leave 0x40010. A later
      // transfer starting there continues the receive pointer.
      next_receive[tile] = zel_platform::checked_add(address, transfer.words * 4u);
    }
    transfer.for_each_tile([&](std::uint16_t tile) {
      pressure[tile] =
          zel_platform::saturating_sub<std::uint64_t>(pressure[tile], transfer.width_adjusted_words());
    });
    order.push_back(fresh->index);
    // Collects the placed transfer's own group and the groups of successors that became ready.
    // Being a set, it requeues a group once even if several of its members were released together.
    std::set<std::size_t> touched{g};
    for (const std::size_t successor : problem.successors[fresh->index]) {
      if (--remaining[successor] == 0) touched.insert(group_of[successor]);
    }
    for (const std::size_t changed : touched) {
      // Raising the generation voids whatever the group still has in the queue. Groups that merely
      // share a tile are not touched here; their changed priority is noticed when they are popped.
      ++generation[changed];
      if (const auto added = best(changed)) queue.emplace(*added, generation[changed], changed);
    }
  }
  // A transfer that never became ready leaves the order short, and a partial order is no answer,
  // so the incumbent is returned. The walk did run, so its visits are still reported.
  return {.order = order.size() == n ? order : unchanged, .visits = visits};
}

// `n` random transfers on the tiles from `first` on: few tiles, so that groups of one endpoint signature have
// several members; runs of addresses per receiving tile, so that members continue receive pointers; memory
// dependencies from shared addresses.
std::vector<PendingTransfer> random_repair_block(zel_platform::CheckRng& rng, std::size_t n,
                                                 std::uint16_t first, std::uint16_t tiles) {
  // The next receive address of each tile, moved on as transfers are drawn.
  std::vector<std::uint32_t> cursor(tiles, 0x40000);
  // A few endpoint signatures shared by most transfers, the rest drawn freely.
  std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> signatures;
  for (int k = 0; k < 4; ++k) {
    std::vector<std::uint16_t> receivers;
    for (auto count = rng.uniform<int>(1, 4); count > 0; --count)
      receivers.push_back(rng.uniform<std::uint16_t>(0, tiles));
    signatures.emplace_back(rng.uniform<std::uint16_t>(0, tiles), std::move(receivers));
  }
  std::vector<PendingTransfer> list;
  for (std::size_t i = 0; i < n; ++i) {
    // The binding is a copy, so redrawing the endpoints below leaves the shared signature as it
    // was for later transfers. About one transfer in four is redrawn, with a single receiver.
    auto [sender, receivers] = signatures[rng.uniform<std::size_t>(0, signatures.size())];
    if (rng.uniform<int>(0, 4) == 0) {
      sender = rng.uniform<std::uint16_t>(0, tiles);
      receivers.assign(1, rng.uniform<std::uint16_t>(0, tiles));
    }
    const auto words = rng.uniform<std::uint32_t>(1, 9);
    std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
    for (const std::uint16_t tile : receivers) {
      // One time in four the tile jumps to one of 16 addresses 0x20 bytes apart; otherwise the
      // transfer continues where the last one on that tile ended. The jumps make writes overlap,
      // which creates ordering constraints.
      if (rng.uniform<int>(0, 4) == 0) cursor[tile] = 0x40000 + 0x20 * rng.uniform<std::uint32_t>(0, 16);
      destinations.emplace_back(static_cast<std::uint16_t>(first + tile), cursor[tile]);
      cursor[tile] += 4 * words;
    }
    // Sources come from the same address range that receivers write to, so a transfer can read
    // what another one delivers to its tile.
    PendingTransfer t = test_support::ordinary_transfer(static_cast<std::uint16_t>(first + sender),
                                                        {0x40000 + 0x20 * rng.uniform<std::uint32_t>(0, 24)},
                                                        std::move(destinations), words);
    // The partner is the next tile, wrapped within the block, so a block does not reach into its
    // neighbour's tiles.
    if (rng.uniform<int>(0, 8) == 0) t.partner = static_cast<std::uint16_t>(first + (sender + 1) % tiles);
    list.push_back(std::move(t));
  }
  return list;
}

// A random incumbent order of `n` transfers, and placements whose critical predecessors make random chains.
std::pair<std::vector<std::size_t>, std::vector<std::optional<TransferPlacement>>> random_incumbent(
    zel_platform::CheckRng& rng, std::size_t n) {
  std::vector<std::size_t> incumbent = identity(n);
  for (std::size_t i = n; i > 1; --i) std::swap(incumbent[i - 1], incumbent[rng.uniform<std::size_t>(0, i)]);
  std::vector<std::optional<TransferPlacement>> placements(n);
  for (std::size_t i = 0; i < n; ++i) {
    // About one transfer in eight stays unplaced, which covers chains that run into a missing
    // placement.
    if (rng.uniform<int>(0, 8) == 0) continue;
    // A predecessor has a lower index than its transfer, so these chains cannot loop. End cycles
    // lie between 1 and 63, so larger phases often have ties for the latest end.
    placements[i] = TransferPlacement{
        .critical_predecessor =
            i > 0 && rng.coin() ? std::optional(rng.uniform<std::size_t>(0, i)) : std::nullopt,
        .start_cycle = 0,
        .end_cycle = rng.uniform<std::uint32_t>(1, 64),
        .bottleneck_tile = 0};
  }
  return {std::move(incumbent), std::move(placements)};
}

TEST(CriticalNeighborhoodOrderTest, BothModesFollowThePlainWalk) {
  constexpr std::uint16_t tiles = 6;
  zel_platform::CheckRng rng(0x706c61696e77616b);
  for (int round = 0; round < 48; ++round) {
    SCOPED_TRACE(round);
    const std::size_t n = rng.uniform<std::size_t>(2, 160);
    const std::vector<PendingTransfer> list = random_repair_block(rng, n, 0, tiles);
    const SchedulingProblem problem(list, tiles);
    const auto [incumbent, placements] = random_incumbent(rng, n);
    for (const bool local : {false, true}) {
      SCOPED_TRACE(local);
      const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(
          zel_platform::log::Level::Debug, "zel_codegen::exchange::order");
      const zel_platform::log::ScopedSubscriber scoped(capture);
      // The reference must come to the same order and, where it walked, to the same visit count.
      // Equal visits show that both went through the queue alike and not just that they ended
      // alike.
      const PlainRepair expected = plain_repair(problem, incumbent, placements, local);
      EXPECT_EQ(critical_neighborhood_order(problem, incumbent, placements, local), expected.order);
      const auto finished = capture->events_with_message("finished exchange repair ordering");
      ASSERT_EQ(finished.size(), expected.visits ? 1u : 0u);
      if (expected.visits) {
        EXPECT_EQ(finished[0].field("visits"), std::to_string(*expected.visits));
      }
    }
  }
}

TEST(CriticalNeighborhoodOrderTest, TilePartsWalkedSideBySideMakeTheWholeWalk) {
  // Random blocks on tiles of their own, interleaved in the phase's list, and in some rounds a star that
  // alone takes the broader walk near or past its budget: walked in tile parts side by side, each mode gives
  // the whole walk's answer and reports the same visits.
  zel_platform::CheckRng rng(0x7061727477616c6b);
  int gave_up = 0;
  int answered = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    // The 361-sender star takes 65341 of the broader walk's 65536 visits: small blocks beside it keep the
    // walk just within its budget.
    const std::size_t senders = std::array<std::size_t, 3>{0, 361, 400}[round % 3];
    // Rounds cycle through no star, one that just fits the budget and one of 400 senders, whose
    // 400 * 401 / 2 = 80200 visits go past it.
    std::vector<std::vector<PendingTransfer>> blocks;
    std::uint16_t tiles = 0;
    for (auto count = rng.uniform_inclusive<int>(2, 5); count > 0; --count) {
      // Beside the 361-sender star a block has at most 9 transfers, since the star leaves 65536 -
      // 65341 = 195 visits for all the blocks together. Without that star a block may have up to
      // 119.
      blocks.push_back(
          random_repair_block(rng, rng.uniform<std::size_t>(2, senders == 361 ? 10 : 120), tiles, 6));
      tiles = static_cast<std::uint16_t>(tiles + 6);
    }
    if (senders != 0) {
      std::vector<PendingTransfer> spokes = star(senders);
      for (PendingTransfer& spoke : spokes) {
        // Moves sender and hub behind the tiles used so far; otherwise the star would share tile 0
        // with the first block and the two would form one part.
        spoke.source = static_cast<std::uint16_t>(spoke.source + tiles);
        spoke.destinations.front().first =
            static_cast<std::uint16_t>(spoke.destinations.front().first + tiles);
      }
      tiles = static_cast<std::uint16_t>(tiles + senders + 1);
      blocks.push_back(std::move(spokes));
    }
    // Each block's transfers keep their order; the blocks are interleaved at random.
    std::vector<PendingTransfer> list;
    std::vector<std::size_t> next(blocks.size(), 0);
    for (std::size_t left =
             [&] {
               std::size_t total = 0;
               for (const auto& block : blocks) total += block.size();
               return total;
             }();
         left > 0; --left) {
      // Picks a block at random and steps round to the next one that has transfers left. The outer
      // count makes sure there is such a block, so the search ends.
      std::size_t b = rng.uniform<std::size_t>(0, blocks.size());
      while (next[b] == blocks[b].size()) b = (b + 1) % blocks.size();
      list.push_back(blocks[b][next[b]++]);
    }
    const SchedulingProblem problem(list, tiles);
    const auto [incumbent, placements] = random_incumbent(rng, list.size());
    const TileParts parts = tile_parts(list, tiles, rng.uniform_inclusive<std::size_t>(2, 6));
    for (const bool local : {false, true}) {
      SCOPED_TRACE(local);
      // Runs one walk with its own capture and returns the order together with each logged message
      // and its visits. Comparing the pairs therefore also catches a part that reports separately
      // or a count that was not summed over the parts.
      const auto walked = [&](const TileParts* with) {
        const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(
            zel_platform::log::Level::Debug, "zel_codegen::exchange::order");
        const zel_platform::log::ScopedSubscriber scoped(capture);
        auto order = zel_platform::pool::with_thread_limit(8, [&] {
          return critical_neighborhood_order(problem, incumbent, placements, local, nullptr, with);
        });
        std::vector<std::string> reports;
        for (const auto& event : capture->events())
          reports.push_back(event.message + " " + event.field("visits").value_or(""));
        return std::pair(std::move(order), std::move(reports));
      };
      const auto expected = walked(nullptr);
      EXPECT_EQ(walked(&parts), expected);
      ++(expected.first ? answered : gave_up);
    }
  }
  // Guards the comparison itself: both outcomes must have occurred, or the rounds would have
  // covered just one side of the budget.
  EXPECT_GT(gave_up, 0);
  EXPECT_GT(answered, 0);
}

TEST(RepairGroupTest, BestIsTheExhaustiveBestWhereTheLeaderAndOthersContinueReceivePointers) {
  // One endpoint signature (tile 0 with partner 3, to tiles 1 and 2) over a few receive addresses, so that
  // members share receives; each tile's next address is that of a ready member, often the leader's own, so
  // that the leader's contiguity decides against candidates that continue the other tile.
  constexpr std::size_t n = 24;
  zel_platform::CheckRng rng(0x6c6561646572);
  const std::vector<TileFree> tile_free(4);
  const std::vector<std::uint64_t> pressure{5, 7, 11, 13};
  for (int round = 0; round < 256; ++round) {
    SCOPED_TRACE(round);
    std::vector<PendingTransfer> list;
    for (std::size_t i = 0; i < n; ++i) {
      // Four addresses on each of the two tiles give 16 combinations for 24 members, so some
      // members must share both receives.
      PendingTransfer t = transfer(0, 0x10000, 1, 0x40000 + 4 * rng.uniform<std::uint32_t>(0, 4), 1);
      t.destinations.emplace_back(2, 0x50000 + 4 * rng.uniform<std::uint32_t>(0, 4));
      t.partner = 3;
      list.push_back(std::move(t));
    }
    std::vector<std::size_t> rank(n);
    std::vector<bool> neighborhood(n);
    for (std::size_t i = 0; i < n; ++i) {
      // 7 and 24 have no common factor, so this is a permutation: the ranks begin 0, 7, 14, 21, 4
      // and do not follow the index.
      rank[i] = (i * 7) % n;
      neighborhood[i] = rng.coin();
    }
    std::vector<std::optional<std::uint32_t>> next(4);
    const RepairState state{.tile_free = tile_free,
                            .next_receive = next,
                            .pressure = pressure,
                            .rank = rank,
                            .window_size = 8,
                            .neighborhood = &neighborhood};
    RepairGroup group;
    for (std::size_t i = 0; i < n; ++i) {
      // Each member is entered by its receives, but only about two thirds become ready. A lookup
      // by address can thus find members that are not ready, which must not be chosen.
      for (const auto& destination : list[i].destinations) group.by_receive[destination].push_back(i);
      if (rng.uniform<int>(0, 3) != 0) group.ready_keys.insert(repair_static_key(i, state));
    }
    if (group.ready_keys.empty()) continue;
    for (const std::uint16_t tile : {std::uint16_t{1}, std::uint16_t{2}}) {
      // The leader is the greatest key.
      const std::size_t at =
          rng.coin() ? group.ready_keys.size() - 1 : rng.uniform<std::size_t>(0, group.ready_keys.size());
      // Each tile picks its member separately, so one pointer may continue the leader while the
      // other continues a different member.
      const std::size_t member = std::next(group.ready_keys.begin(), static_cast<std::ptrdiff_t>(at))->index;
      // Destination 0 is on tile 1 and destination 1 on tile 2, hence the index of tile - 1. The
      // state was built earlier and must see this change.
      next[tile] = list[member].destinations[tile - 1].second;
    }
    for (const bool local : {false, true}) {
      SCOPED_TRACE(local);
      // Computes the priority of each ready member in turn and keeps the greatest, with no use of
      // the key order or the receive index.
      std::optional<RepairReady> reference;
      for (const RepairReady& key : group.ready_keys) {
        RepairReady fresh = repair_ready(list, key.index, state);
        if (!local) fresh.window = 0;
        if (!reference || *reference < fresh) reference = fresh;
      }
      EXPECT_EQ(group.best(list, state, local), reference);
    }
  }
}

TEST(RepairEndpointsTest, PriorityEqualsRepairReadyOfTheTransfer) {
  // Senders with and without a partner, one to three destinations, and receive pointers that some
  // destinations continue and others do not.
  constexpr std::uint16_t tiles = 8;
  zel_platform::CheckRng rng(0x656e64706f696e74);
  for (int round = 0; round < 32; ++round) {
    SCOPED_TRACE(round);
    std::vector<PendingTransfer> list;
    for (std::uint32_t i = 0; i < 24; ++i) {
      const auto sender = rng.uniform<std::uint16_t>(0, tiles);
      PendingTransfer t = transfer(sender, 0x10000, static_cast<std::uint16_t>((sender + 1) % tiles),
                                   0x40000 + 0x40 * rng.uniform<std::uint32_t>(0, 4), 4);
      for (auto extra = rng.uniform<int>(0, 3); extra > 0; --extra) {
        t.destinations.emplace_back(rng.uniform<std::uint16_t>(0, tiles),
                                    0x40000 + 0x40 * rng.uniform<std::uint32_t>(0, 4));
      }
      // Flipping the lowest bit pairs tiles 0 and 1, 2 and 3 and so on, which keeps the partner
      // below 8 and different from the sender.
      if (rng.coin()) t.partner = static_cast<std::uint16_t>(sender ^ 1);
      list.push_back(std::move(t));
    }
    std::vector<TileFree> tile_free(tiles);
    std::vector<std::optional<std::uint32_t>> next(tiles);
    std::vector<std::uint64_t> pressure(tiles);
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      tile_free[tile] = TileFree{.transmit = rng.uniform<std::uint32_t>(0, 100),
                                 .receive = rng.uniform<std::uint32_t>(0, 100)};
      if (rng.coin()) next[tile] = 0x40000 + 0x40 * rng.uniform<std::uint32_t>(0, 4);
      // About half the tiles get a pressure within 7 of the 64-bit maximum, where adding two of
      // them overflows. Both computations must come to the same value there too.
      pressure[tile] = rng.coin() ? ~std::uint64_t{0} - rng.uniform<std::uint64_t>(0, 8)
                                  : rng.uniform<std::uint64_t>(0, 1000);
    }
    std::vector<std::size_t> rank(list.size());
    std::vector<bool> neighborhood(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Ranks run against the indices, transfer 0 having rank 23, so mixing up the two would show.
      rank[i] = list.size() - 1 - i;
      neighborhood[i] = rng.coin();
    }
    const RepairState state{.tile_free = tile_free,
                            .next_receive = next,
                            .pressure = pressure,
                            .rank = rank,
                            .window_size = 5,
                            .neighborhood = &neighborhood};
    // Built from the list alone and then asked under the changing parts of the state; its
    // destinations must keep the list's order and any repeated tile.
    const RepairEndpoints endpoints(list);
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(endpoints.priority(i, state), repair_ready(list, i, state)) << i;
      EXPECT_TRUE(std::ranges::equal(endpoints.destinations(i), list[i].destinations)) << i;
    }
  }
}

// A greater value is the better candidate. Each variant improves one field, and most worsen the
// next, so the earlier field has to decide: window 0 with start 99 beats window 1 with start 10.
// More contiguous receivers, neighbourhood membership and higher pressure win; for the other
// fields the smaller value does.
TEST(RepairReadyTest, PriorityOrderFollowsTheFieldChain) {
  const RepairReady base{.window = 1,
                         .earliest_start = 10,
                         .epoch = 1,
                         .contiguous_receivers = 1,
                         .in_neighborhood = false,
                         .endpoint_pressure = 5,
                         .incumbent_rank = 20,
                         .index = 20};
  // Edits a copy of the base, so that fields not named in a variant tie and the comparison passes
  // on to the next one.
  const auto with = [&](auto edit) {
    RepairReady r = base;
    edit(r);
    return r;
  };
  const RepairReady better[] = {
      with([](RepairReady& r) {
        r.window = 0;
        r.earliest_start = 99;
      }),
      with([](RepairReady& r) {
        r.earliest_start = 9;
        r.epoch = 5;
      }),
      with([](RepairReady& r) {
        r.epoch = 0;
        r.contiguous_receivers = 0;
      }),
      with([](RepairReady& r) {
        r.contiguous_receivers = 2;
        r.in_neighborhood = false;
      }),
      with([](RepairReady& r) {
        r.in_neighborhood = true;
        r.endpoint_pressure = 0;
      }),
      with([](RepairReady& r) {
        r.endpoint_pressure = 6;
        r.incumbent_rank = 99;
      }),
      with([](RepairReady& r) {
        r.incumbent_rank = 19;
        r.index = 99;
      }),
      with([](RepairReady& r) { r.index = 19; }),
  };
  for (const RepairReady& r : better) EXPECT_LT(base, r);
}

}  // namespace
}  // namespace zel_codegen::exchange::order
