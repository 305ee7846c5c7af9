#include "zel_codegen/exchange/materialize.hpp"
#include "zel_codegen/exchange/optimize.hpp"
#include "zel_codegen/exchange/snapshot.hpp"
#include "zel_codegen/exchange/test_support.hpp"

#include <algorithm>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "zel_platform/check_rng.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"

#include "zel_platform/testing.hpp"

namespace zel_codegen::exchange {
namespace {

using test_support::transfer;

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize(
    std::span<const PendingTransfer> transfers, std::uint16_t tiles, std::vector<std::size_t> order) {
  std::vector<std::uint64_t> counts(tiles, 0);
  std::vector<std::uint32_t> bases(tiles, 0);
  for (const auto& t : transfers) {
    for (const auto& d : t.destinations) ++counts[d.first];
  }
  for (const auto& t : transfers) {
    if (t.destinations.size() == 1 && counts[t.destinations[0].first] == 1)
      bases[t.destinations[0].first] = t.destinations[0].second;
  }
  const SchedulingProblem problem(transfers, tiles);
  const ReceiveConfiguration receive{.counts = std::move(counts), .bases = std::move(bases)};
  return materialize_schedule_order({zel_exchange::Topology::q500(), problem, receive}, order, false);
}

// A random topological order of the problem's transfers.
std::vector<std::size_t> random_topological_order(zel_platform::CheckRng& rng,
                                                  const SchedulingProblem& problem) {
  std::vector<std::size_t> order;
  std::vector<std::size_t> waits(problem.transfers.size());
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    waits[i] = problem.predecessors[i].size();
    if (waits[i] == 0) ready.push_back(i);
  }
  while (!ready.empty()) {
    const auto pick = rng.uniform<std::size_t>(0, ready.size());
    const std::size_t next = ready[pick];
    ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(pick));
    order.push_back(next);
    for (const std::size_t successor : problem.successors[next]) {
      if (--waits[successor] == 0) ready.push_back(successor);
    }
  }
  return order;
}

// A random phase of `tiles` tiles (every fourth round the phase whose deferred schedules sometimes fail
// instruction alignment), its receive configuration, its problem and a random topological order of its
// transfers. The problem borrows `pending`, whose block a move keeps in place.
struct RandomPhase {
  std::vector<PendingTransfer> pending;
  ReceiveConfiguration configuration;
  SchedulingProblem problem;
  std::vector<std::size_t> order;

  RandomPhase(zel_platform::CheckRng& rng, int round, std::uint16_t tiles)
      : pending(pending_from_problem(round % 4 == 3 ? test_support::alignment_retry_problem()
                                                    : test_support::random_schedule_problem(
                                                          rng, low::graph::ExchangePhaseId(0), tiles),
                                     tiles)
                    .value()),
        configuration(receive_configuration(pending, tiles).value()),
        problem(pending, tiles),
        order(random_topological_order(rng, problem)) {}
};

TEST(MaterializeTest, LoopbackWhoseTeardownMeetsItsOwnSendIsReportedAsAnInvariant) {
  // The loopback receive row's teardown lands one cycle after the initial send exactly when the word count is
  // -time_to_mux(sender, sender): 29 on physical tile 0, 28 on physical tile 2 (logical tile 1).
  for (const std::uint16_t sender : {std::uint16_t{0}, std::uint16_t{1}}) {
    const std::uint32_t colliding = sender == 0 ? 29 : 28;
    for (std::uint32_t words = 1; words <= 64; ++words) {
      SCOPED_TRACE(testing::Message() << "sender " << sender << " words " << words);
      const std::vector<PendingTransfer> t{transfer(
          sender, {{sender, 0x98000}, {static_cast<std::uint16_t>(sender ^ 1), 0x98000}}, 0x65000, words)};
      const auto result = materialize(t, 4, {0});
      if (words == colliding) {
        EXPECT_THAT(result,
                    zel_platform::testing::IsErr("exchange-schedule invariant failed: multicast loopback "
                                                 "receive control collides with its own send"));
      } else {
        EXPECT_THAT(result, zel_platform::testing::IsOk());
      }
    }
  }
}

TEST(MaterializeTest, GivenOrdersOfIndependentTransfersAndBadOrders) {
  const std::vector<PendingTransfer> t{transfer(0, {{2, 0x40000}}, 0x10000, 32),
                                       transfer(1, {{3, 0x40000}}, 0x10000, 32)};
  EXPECT_THAT(materialize(t, 4, {0, 1}), zel_platform::testing::IsOk());
  EXPECT_THAT(materialize(t, 4, {1, 0}), zel_platform::testing::IsOk());
  EXPECT_THAT(materialize(t, 4, {0}), zel_platform::testing::IsErr("exchange address arithmetic overflowed"));
  const auto empty = materialize({}, 4, {});
  ASSERT_THAT(empty, zel_platform::testing::IsOk());
  EXPECT_EQ(empty->horizon(), 0u);
}

TEST(MaterializeTest, AnOrderIsKeptBelowAnIncumbentOnlyWhenItEndsStrictlyEarlier) {
  // Two sends from tile 0 in a row: the second starts only once the first has left.
  const std::vector<PendingTransfer> t{transfer(0, {{2, 0x40000}}, 0x10000, 64),
                                       transfer(0, {{3, 0x44000}}, 0x20000, 64),
                                       transfer(1, {{2, 0x48000}}, 0x10000, 16)};
  const std::vector<std::size_t> order{0, 1, 2};
  const auto full = materialize(t, 4, order);
  ASSERT_THAT(full, zel_platform::testing::IsOk());
  const ReceiveConfiguration receive{.counts = {0, 0, 2, 1}, .bases = {0, 0, 0, 0x44000}};
  const SchedulingProblem problem(t, 4);
  const auto topology = zel_exchange::Topology::q500();
  const auto below = [&](std::uint32_t incumbent) {
    return materialize_order_below({topology, problem, receive}, order, incumbent);
  };
  // A tie loses, and so does anything the partial horizon already reaches.
  for (const std::uint32_t incumbent : {full->horizon(), full->horizon() - 1, std::uint32_t{1}}) {
    const auto stopped = below(incumbent);
    ASSERT_THAT(stopped, zel_platform::testing::IsOk());
    EXPECT_FALSE(stopped->has_value()) << incumbent;
  }
  const auto kept = below(full->horizon() + 1);
  ASSERT_THAT(kept, zel_platform::testing::IsOk());
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ((*kept)->horizon(), full->horizon());
  EXPECT_EQ((*kept)->order(), full->order());
  EXPECT_EQ((*kept)->builder().finish()->programs, full->builder().finish()->programs);
}

TEST(MaterializeTest, ReceiveChainsNeverStopAnOrderThatWouldWin) {
  // Busy receivers with unequal streams, so that the bound from each receiver's remaining words is tight.
  zel_platform::CheckRng rng(0x636861696e);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    constexpr std::uint16_t tiles = 8;
    std::vector<PendingTransfer> t;
    for (std::uint32_t i = 0; i < 40; ++i) {
      const auto sender = rng.uniform<std::uint16_t>(0, tiles);
      std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
      const auto receiver =
          static_cast<std::uint16_t>((sender + 1 + rng.uniform<std::uint16_t>(0, 3)) % tiles);
      destinations.emplace_back(receiver, 0x40000 + 0x800 * i);
      if (rng.coin())
        destinations.emplace_back(static_cast<std::uint16_t>((receiver + 1) % tiles), 0x40000 + 0x800 * i);
      if (destinations.back().first == sender) destinations.pop_back();
      t.push_back(transfer(sender, std::move(destinations), 0x10000 + 0x400 * i,
                           rng.uniform_inclusive<std::uint32_t>(1, 300)));
    }
    std::vector<std::size_t> order(t.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto full = materialize(t, tiles, order);
    ASSERT_THAT(full, zel_platform::testing::IsOk());
    ReceiveConfiguration receive{.counts = std::vector<std::uint64_t>(tiles, 0),
                                 .bases = std::vector<std::uint32_t>(tiles, 0)};
    for (const auto& transfer : t) {
      for (const auto& d : transfer.destinations) ++receive.counts[d.first];
    }
    const SchedulingProblem problem(t, tiles);
    const auto topology = zel_exchange::Topology::q500();
    const PhaseInputs phase{topology, problem, receive};
    const auto kept = materialize_order_below(phase, order, full->horizon() + 1);
    ASSERT_THAT(kept, zel_platform::testing::IsOk());
    ASSERT_TRUE(kept->has_value());
    EXPECT_EQ((*kept)->horizon(), full->horizon());
    const auto tie = materialize_order_below(phase, order, full->horizon());
    ASSERT_THAT(tie, zel_platform::testing::IsOk());
    EXPECT_FALSE(tie->has_value());
  }
}

TEST(MaterializeTest, AnOrderBelowAnIncumbentEndsAsItsFullScheduleOrFails) {
  // Random orders of every transfer shape (loopbacks and lent transmit lanes among them), and of a phase
  // whose deferred schedules sometimes fail instruction alignment. Stopping a losing order early must neither
  // stop an order that would win nor keep one whose full schedule fails validation. The first seed gives a
  // tile whose encoding fails while a transfer placed later still lands on it, and succeeds once it has.
  constexpr std::uint16_t tiles = 8;
  const zel_exchange::Topology topology = test_support::q500_prefix(tiles);
  std::size_t failed = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    zel_platform::CheckRng rng(0x62656c7a16 + static_cast<std::uint64_t>(round));
    const RandomPhase phase(rng, round, tiles);
    const auto& [pending, configuration, problem, order] = phase;
    ASSERT_EQ(order.size(), pending.size());
    const PhaseInputs inputs{topology, problem, configuration};
    const auto full = materialize_schedule_order(inputs, order, /*incremental=*/false);
    const auto below = [&](std::uint32_t incumbent) {
      return materialize_order_below(inputs, order, incumbent);
    };
    if (!full.has_value()) {
      ++failed;
      const auto stopped = below(0xFFFFFFFFu);
      EXPECT_TRUE(!stopped.has_value() || !stopped->has_value());
      continue;
    }
    const auto kept = below(full->horizon() + 1);
    ASSERT_THAT(kept, zel_platform::testing::IsOk());
    ASSERT_TRUE(kept->has_value());
    EXPECT_EQ((*kept)->order(), full->order());
    EXPECT_EQ((*kept)->programs(), full->programs());
  }
  // The failing side was exercised.
  EXPECT_GT(failed, 0u);
}

TEST(MaterializeTest, AWriteWaitsForAnOverlappingReadOfItsElement) {
  // Transfer 0 reads element 4 of tile 1 (0x10000); transfer 1 writes other bytes of that element.
  const std::vector<PendingTransfer> t{transfer(1, {{2, 0x40000}}, 0x10000, 512),
                                       transfer(0, {{1, 0x11000}}, 0x20000, 16)};
  const auto schedule = materialize(t, 4, {0, 1});
  ASSERT_THAT(schedule, zel_platform::testing::IsOk());
  const auto& send = schedule->activities()[1][0];
  const auto& receive = schedule->activities()[1][1];
  ASSERT_EQ(send.kind, ExchangeActivityKind::Send);
  ASSERT_EQ(receive.kind, ExchangeActivityKind::Receive);
  EXPECT_GE(receive.start_cycle, send.memory_end_cycle);
}

TEST(MaterializeTest, GreedyRetriesWithIncrementalAlignmentValidation) {
  const std::vector<PendingTransfer> pending =
      test_support::ordinary_transfers(test_support::alignment_retry_problem());
  ReceiveConfiguration receive{.counts = std::vector<std::uint64_t>(8, 0),
                               .bases = std::vector<std::uint32_t>(8, 0)};
  for (const auto& p : pending) {
    for (const auto& d : p.destinations) ++receive.counts[d.first];
  }
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Info,
                                                                              "zel_codegen::exchange");
  const zel_platform::log::ScopedSubscriber scoped(capture);
  const SchedulingProblem problem(pending, 8);
  ASSERT_THAT(materialize_greedy_schedule({zel_exchange::Topology::q500(), problem, receive}),
              zel_platform::testing::IsOk());
  const auto retry = capture->events_with_message(
      "retrying exchange schedule with incremental instruction-alignment validation");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].field("transfers"), "8");
  const auto finished = capture->events_with_message("finished incremental instruction-alignment validation");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].field("success"), "true");
}

TEST(MaterializeTest, EveryTileListsItsActivitiesAndSendsInPlacementOrder) {
  // Fanouts of 2, 1 and 3 side by side, so that each transfer's receive windows follow those of the
  // transfers placed before it; tile 1 both sends and receives.
  std::vector<PendingTransfer> t{transfer(0, {{1, 0x40000}, {2, 0x40000}}, 0x10000, 32),
                                 transfer(3, {{1, 0x48000}}, 0x10000, 16),
                                 transfer(1, {{0, 0x50000}, {2, 0x50000}, {3, 0x50000}}, 0x20000, 8),
                                 transfer(0, {{3, 0x58000}}, 0x24000, 4)};
  for (std::size_t i = 0; i < t.size(); ++i) {
    t[i].source_shard = low::graph::BlockValueId(static_cast<std::uint32_t>(10 + i));
    t[i].source_offset = static_cast<std::uint32_t>(4 * i);
  }
  for (const auto& order : {std::vector<std::size_t>{0, 1, 2, 3}, std::vector<std::size_t>{3, 2, 1, 0}}) {
    const auto schedule = materialize(t, 4, order);
    ASSERT_THAT(schedule, zel_platform::testing::IsOk());
    std::vector<std::vector<ExchangeActivity>> activities(4);
    std::vector<std::vector<std::pair<low::graph::BlockValueId, std::uint32_t>>> provenance(4);
    for (const std::size_t index : order) {
      const PendingTransfer& transfer = t[index];
      const TransferPlacement& placement = schedule->placements()[index].value();
      provenance[transfer.source].emplace_back(transfer.source_shard, transfer.source_offset);
      const auto& sends = schedule->activities()[transfer.source];
      const auto send = std::find_if(sends.begin(), sends.end(), [&](const ExchangeActivity& a) {
        return a.transfer == index && a.kind == ExchangeActivityKind::Send;
      });
      ASSERT_NE(send, sends.end());
      EXPECT_EQ(send->start_cycle, placement.start_cycle);
      EXPECT_EQ(send->address, transfer.source_addresses.front());
      activities[transfer.source].push_back(*send);
      // The placement's end, taken from the timing as the transfer was placed, is the latest activity end.
      std::uint32_t latest_end = send->end_cycle;
      for (const auto& [tile, address] : transfer.destinations) {
        const auto& list = schedule->activities()[tile];
        const auto receive = std::find_if(list.begin(), list.end(), [&](const ExchangeActivity& a) {
          return a.transfer == index && a.kind == ExchangeActivityKind::Receive;
        });
        ASSERT_NE(receive, list.end());
        EXPECT_EQ(receive->address, address);
        EXPECT_EQ(receive->fanout, transfer.destinations.size());
        EXPECT_LE(receive->start_cycle, receive->end_cycle);
        EXPECT_LE(receive->end_cycle, receive->memory_end_cycle);
        latest_end = std::max(latest_end, receive->end_cycle);
        activities[tile].push_back(*receive);
      }
      EXPECT_EQ(latest_end, placement.end_cycle);
    }
    EXPECT_EQ(schedule->activities(), activities);
    EXPECT_EQ(schedule->source_provenance(), provenance);
  }
}

// A phase of independent blocks of 8 to 12 tiles. A block runs rounds in which each of its tiles sends to
// another (to two in a multicast round) words of the block's size, each received into a slot of its own.
// Independent rounds, like a model's exchanges, never fill an earlier gap of a lane; dependent ones and
// random blocks of every shape (some of which fail) often do.
struct BlockShapes {
  bool multicast = false;
  bool dependent = false;  // rounds that send on what an earlier round received
  bool random = false;     // random blocks beside the regular ones
};

std::vector<PendingTransfer> blocked_phase(zel_platform::CheckRng& rng, std::uint16_t blocks,
                                           BlockShapes shapes) {
  std::vector<PendingTransfer> phase;
  std::uint16_t first = 0;
  for (std::uint16_t block = 0; block < blocks; ++block) {
    const auto size = rng.uniform_inclusive<std::uint16_t>(8, 12);
    std::vector<std::uint32_t> slot(size, 0x40000);
    std::vector<std::uint32_t> received(size, 0);
    const std::uint32_t words = 8 * rng.uniform_inclusive<std::uint32_t>(1, 32);
    const bool multicast = shapes.multicast && rng.coin();  // some parts of a phase have none
    for (int round = 0; round < 16; ++round) {
      const auto shift = rng.uniform_inclusive<std::uint16_t>(1, static_cast<std::uint16_t>(size - 1));
      const bool forward = shapes.dependent && round > 0 && rng.coin();
      const bool fanout = multicast && rng.coin();
      std::vector<std::uint32_t> now(size);
      for (std::uint16_t t = 0; t < size; ++t) {
        std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
        for (std::uint16_t k = 1; k <= (fanout ? 2 : 1); ++k) {
          const auto to = static_cast<std::uint16_t>((t + k * shift) % size);
          if (to == t || (k == 2 && to == (t + shift) % size)) continue;
          destinations.emplace_back(static_cast<std::uint16_t>(first + to), slot[to]);
          now[to] = slot[to];
          slot[to] += 0x400;
        }
        const std::uint32_t source =
            forward ? received[t] : 0x10000 + 0x400 * static_cast<std::uint32_t>(round);
        phase.push_back(test_support::ordinary_transfer(static_cast<std::uint16_t>(first + t), {source},
                                                        std::move(destinations), words));
      }
      received = now;
    }
    if (shapes.random && rng.coin()) {
      auto pending = pending_from_problem(
          test_support::random_schedule_problem(rng, low::graph::ExchangePhaseId(0), 8), 8);
      for (PendingTransfer& transfer : pending.value_or(std::vector<PendingTransfer>{})) {
        const auto shift = static_cast<std::uint16_t>(first + size);
        transfer.source = static_cast<std::uint16_t>(transfer.source + shift);
        if (transfer.partner) transfer.partner = static_cast<std::uint16_t>(*transfer.partner + shift);
        for (auto& destination : transfer.destinations)
          destination.first = static_cast<std::uint16_t>(destination.first + shift);
        phase.push_back(std::move(transfer));
      }
      first = static_cast<std::uint16_t>(first + 8);
    }
    first = static_cast<std::uint16_t>(first + size);
  }
  return phase;
}

// The greedy schedule placed as one pass, deferred, then incremental on an alignment failure: what the
// greedy schedule must equal, however it is placed.
std::expected<MaterializedSchedule, ExchangeLoweringError> one_pass_greedy(const PhaseInputs& phase,
                                                                           bool& availability_fell) {
  for (const bool incremental : {false, true}) {
    SchedulePlacer placer(phase);
    TransferScheduler scheduler(phase.problem);
    while (const auto next = scheduler.next(placer.tile_free())) {
      ZEL_TRY(const std::uint32_t end, placer.place(next->first, next->second, incremental));
      scheduler.complete(next->first, end);
    }
    availability_fell = placer.availability_fell();
    MaterializedSchedule schedule = std::move(placer).end();
    auto kept = schedule.keep_programs();
    if (kept.has_value()) return schedule;
    if (incremental || !kept.error().has_reason("SENDPICP instruction alignment"))
      return std::unexpected(std::move(kept).error());
  }
  zel_platform::unreachable("the incremental pass returns");
}

TEST(MaterializeTest, APhaseInTileBlocksGetsTheGreedyScheduleOfOnePassAtAnyThreadCount) {
  // Large phases of independent blocks are placed part by part; the schedule is the one pass's whether
  // availability only grows or sometimes moves back (where the parts give way to the one pass).
  zel_platform::CheckRng rng(0x7061727473);
  int fell = 0;
  int grew = 0;
  int failed = 0;
  const BlockShapes rounds[] = {{.multicast = false, .dependent = false, .random = false},
                                {.multicast = true, .dependent = false, .random = false},
                                {.multicast = false, .dependent = true, .random = false},
                                {.multicast = true, .dependent = true, .random = false},
                                {.multicast = true, .dependent = false, .random = true}};
  for (int round = 0; round < 5; ++round) {
    const std::vector<PendingTransfer> pending = blocked_phase(rng, 40, rounds[round]);
    std::uint16_t tiles = 0;
    for (const PendingTransfer& transfer : pending)
      transfer.for_each_tile([&](std::uint16_t tile) { tiles = std::max<std::uint16_t>(tiles, tile + 1); });
    tiles = static_cast<std::uint16_t>(tiles + tiles % 2);
    SCOPED_TRACE(testing::Message() << "round " << round << ", " << pending.size() << " transfers");
    ASSERT_GE(pending.size(), 4096u);
    ASSERT_GE(tile_parts(pending, tiles, 32).members.size(), 2u);
    const zel_exchange::Topology topology = test_support::q500_prefix(tiles);
    const ReceiveConfiguration configuration = receive_configuration(pending, tiles).value();
    const SchedulingProblem problem(pending, tiles);
    bool availability_fell = false;
    const PhaseInputs phase{topology, problem, configuration};
    const auto expected = one_pass_greedy(phase, availability_fell);
    ++(!expected.has_value() ? failed : availability_fell ? fell : grew);
    for (const std::size_t threads : {1u, 8u}) {
      const auto schedule =
          zel_platform::pool::with_thread_limit(threads, [&] { return materialize_greedy_schedule(phase); });
      ASSERT_EQ(schedule.has_value(), expected.has_value());
      if (!expected.has_value()) {
        EXPECT_EQ(schedule.error(), expected.error());
        continue;
      }
      EXPECT_EQ(schedule->order(), expected->order());
      EXPECT_EQ(schedule->placements(), expected->placements());
      EXPECT_EQ(schedule->horizon(), expected->horizon());
      EXPECT_EQ(schedule->tile_free(), expected->tile_free());
      EXPECT_EQ(schedule->activities(), expected->activities());
      EXPECT_EQ(schedule->source_provenance(), expected->source_provenance());
      EXPECT_EQ(schedule->builder().finish().value(), expected->programs().value());
      EXPECT_EQ(schedule->builder().remaining_budget(), expected->builder().remaining_budget());
    }
  }
  EXPECT_GE(grew, 2);
  EXPECT_GT(fell, 0);
  EXPECT_GT(failed, 0);
}

TEST(MaterializeTest, AnOrderPlacedPartByPartEndsAsWhenPlacedAsOne) {
  // Random orders of phases in tile blocks, below incumbents that keep them, drop them at their end or stop
  // them early, and orders that break off: placed part by part, each ends as the order placed as one, with
  // the same schedule, the same stop or the same error (a tile that fails to encode, an order that is not
  // topological).
  zel_platform::CheckRng rng(0x706172746f72);
  int kept = 0;
  int dropped = 0;
  int failed = 0;
  for (int round = 0; round < 12; ++round) {
    const BlockShapes shapes{
        .multicast = round % 2 == 1, .dependent = round % 3 == 1, .random = round % 3 == 2};
    const std::vector<PendingTransfer> pending = blocked_phase(rng, 6, shapes);
    std::uint16_t tiles = 0;
    for (const PendingTransfer& transfer : pending)
      transfer.for_each_tile([&](std::uint16_t tile) { tiles = std::max<std::uint16_t>(tiles, tile + 1); });
    tiles = static_cast<std::uint16_t>(tiles + tiles % 2);
    const zel_exchange::Topology topology = test_support::q500_prefix(tiles);
    const ReceiveConfiguration configuration = receive_configuration(pending, tiles).value();
    const SchedulingProblem problem(pending, tiles);
    const TileParts parts = tile_parts(pending, tiles, rng.uniform_inclusive<std::size_t>(2, 6));
    ASSERT_GE(parts.members.size(), 2u);
    std::vector<std::size_t> order = random_topological_order(rng, problem);
    if (round % 4 == 3) {
      // A transfer named twice, and one never, from a random position on.
      order[rng.uniform<std::size_t>(1, order.size())] = order.front();
    }
    const PhaseInputs phase{topology, problem, configuration};
    const auto whole = materialize_schedule_order(phase, order, /*incremental=*/false);
    std::vector<std::uint32_t> incumbents{0xFFFFFFFFu};
    if (whole.has_value()) incumbents = {whole->horizon() + 1, whole->horizon(), whole->horizon() / 2};
    for (const std::uint32_t incumbent : incumbents) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", incumbent " << incumbent);
      const auto expected = materialize_order_below(phase, order, incumbent);
      const auto in_parts = zel_platform::pool::with_thread_limit(
          8, [&] { return materialize_order_below(phase, order, incumbent, &parts); });
      ASSERT_EQ(in_parts.has_value(), expected.has_value());
      if (!expected.has_value()) {
        ++failed;
        EXPECT_EQ(in_parts.error(), expected.error());
        continue;
      }
      ASSERT_EQ(in_parts->has_value(), expected->has_value());
      if (!expected->has_value()) {
        ++dropped;
        continue;
      }
      ++kept;
      const MaterializedSchedule& schedule = **in_parts;
      EXPECT_EQ(schedule.order(), (*expected)->order());
      EXPECT_EQ(schedule.placements(), (*expected)->placements());
      EXPECT_EQ(schedule.horizon(), (*expected)->horizon());
      EXPECT_EQ(schedule.tile_free(), (*expected)->tile_free());
      EXPECT_EQ(schedule.activities(), (*expected)->activities());
      EXPECT_EQ(schedule.source_provenance(), (*expected)->source_provenance());
      EXPECT_EQ(schedule.programs(), (*expected)->programs());
    }
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(dropped, 0);
  EXPECT_GT(failed, 0);
}

TEST(MaterializeTest, AFedOrderGivesTheCandidateOfTheWholeOrderOnlyWhenItStands) {
  // Random orders, some of whose deferred schedules fail alignment, fed from another thread or computed
  // before reading: the reader's candidate is that of the order read in full, and a withdrawn order gives
  // none.
  constexpr std::uint16_t tiles = 8;
  const zel_exchange::Topology topology = test_support::q500_prefix(tiles);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    zel_platform::CheckRng rng(0x66656564 + static_cast<std::uint64_t>(round));
    const RandomPhase phase(rng, round, tiles);
    const auto& [pending, configuration, problem, order] = phase;
    const PhaseInputs inputs{topology, problem, configuration};
    const auto whole = materialize_schedule_order(inputs, order, /*incremental=*/false);
    const std::uint32_t incumbent =
        whole.has_value() ? whole->horizon() + rng.uniform_inclusive(0u, 1u) : 0xFFFFFFFFu;
    const auto expected = materialize_order_below(inputs, order, incumbent);
    const bool kept = expected.has_value() && expected->has_value();
    const auto feed_order = [&](OrderFeed& feed, std::size_t pushed, bool stands) {
      for (std::size_t k = 0; k < pushed; ++k) feed.push(order[k]);
      feed.finish(stands ? std::optional(order) : std::nullopt);
    };
    for (const bool concurrent : {true, false}) {
      for (const bool stands : {true, false}) {
        SCOPED_TRACE(testing::Message() << "concurrent " << concurrent << " stands " << stands);
        OrderFeed feed(order.size());
        const std::size_t pushed = stands ? order.size() : order.size() / 2;
        std::thread producer;
        if (concurrent) {
          ASSERT_TRUE(feed.claim());
          producer = std::thread([&] { feed_order(feed, pushed, stands); });
        } else {
          feed_order(feed, pushed, stands);
        }
        const auto fed = materialize_feed_below(inputs, feed, incumbent);
        if (producer.joinable()) producer.join();
        EXPECT_EQ(feed.complete(), stands);
        if (!stands) {
          EXPECT_TRUE(!fed.has_value() || !fed->has_value());
          continue;
        }
        ASSERT_EQ(fed.has_value() && fed->has_value(), kept);
        if (!kept) continue;
        EXPECT_EQ((*fed)->order(), (*expected)->order());
        EXPECT_EQ((*fed)->horizon(), (*expected)->horizon());
        EXPECT_EQ((*fed)->programs(), (*expected)->programs());
      }
    }
  }
}

}  // namespace
}  // namespace zel_codegen::exchange
