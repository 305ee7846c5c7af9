// Named checks of exchange scheduling: ready queue, matchings and wave orders, hazards and transmit lanes,
// paired transfers and stand-alone replays. Repair priorities, recipe reuse, the traffic model and memory
// histories have their own check modules (order/, reuse/, traffic/, hazards/).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "zel_codegen/exchange/hazards.hpp"
#include "zel_codegen/exchange/materialize.hpp"
#include "zel_codegen/exchange/optimize.hpp"
#include "zel_codegen/exchange/order.hpp"
#include "zel_codegen/exchange/problem.hpp"
#include "zel_codegen/exchange/reuse.hpp"
#include "zel_codegen/exchange/snapshot.hpp"
#include "zel_codegen/exchange/test_support.hpp"
#include "zel_codegen/exchange/traffic.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::exchange {

using zel_codegen::low::graph::BlockValueId;
using zel_codegen::low::graph::ExchangePhaseId;

namespace {

using test_support::q500_prefix;
using test_support::stored_transfer;
using zel_platform::CheckRng;
using zel_platform::check::unwrap;
using zel_platform::check::unwrap_err;

// The source tile serves as the shard id. Transfers built here skip `pending_from_problem`, so a
// check can pass addresses or loopbacks which that function would refuse.
PendingTransfer make_transfer(std::uint16_t source,
                              std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations,
                              std::uint32_t source_address, std::uint32_t words) {
  return test_support::ordinary_transfer(source, {source_address}, std::move(destinations), words,
                                         BlockValueId(source));
}

// Schedules and validates a problem, and checks that the bound holds.
ExchangeScheduleRun schedule_and_validate(std::uint16_t tiles, const ExchangeScheduleProblem& problem) {
  ExchangeScheduleRun run = unwrap(schedule_exchange_problem(tiles, problem));
  unwrap(validate_exchange_schedule(tiles, problem, run.phase));
  ZEL_ASSERT(run.endpoint_lower_bound <= run.phase.event_cycles, "bound {} above horizon {}",
             run.endpoint_lower_bound, run.phase.event_cycles);
  return run;
}

// The ready queue done eagerly: every ready transfer refreshed against the availability at each choice, the
// best under the `ReadyTransfer` order taken.
class EagerReadyQueue {
 public:
  // `book_` keeps a reference to `problem`, so the problem must outlive the queue. Transfers
  // without predecessors are ready from the start; the rest enter through `complete`.
  explicit EagerReadyQueue(const SchedulingProblem& problem) : book_(problem) {
    for (std::size_t i = 0; i < book_.size(); ++i) {
      if (book_.ready(i)) ready_.push_back(i);
    }
  }

  // The best ready transfer and its release cycle, taken out of the queue.
  std::optional<std::pair<std::size_t, std::uint32_t>> best(std::span<const TileFree> clocks) {
    std::optional<ReadyTransfer> best;
    for (const std::size_t index : ready_) {
      const PendingTransfer& transfer = book_.problem().transfers[index];
      // Built anew at each call, because endpoint work can shrink and tile clocks advance between
      // choices; a stored entry would go stale. This costs a scan of all ready transfers but
      // leaves no caching logic that could be wrong.
      ReadyTransfer fresh{.ready_cycle = book_.release(index),
                          .endpoint_work = book_.work_of(index),
                          .receivers = static_cast<std::uint16_t>(transfer.destinations.size()),
                          .words = transfer.width_adjusted_words(),
                          .sender = transfer.source,
                          .index = index};
      // The earliest possible start is the latest of the release cycle, the sender's and partner's
      // transmit clocks and the receivers' receive clocks: release 10, transmit 25 and receive 18
      // give 25.
      fresh.ready_cycle = std::max(fresh.ready_cycle, clocks[transfer.source].transmit);
      if (transfer.partner)
        fresh.ready_cycle = std::max(fresh.ready_cycle, clocks[*transfer.partner].transmit);
      for (const auto& d : transfer.destinations)
        fresh.ready_cycle = std::max(fresh.ready_cycle, clocks[d.first].receive);
      // A greater `ReadyTransfer` is the better one; on equal values the entry found first stays.
      if (!best || *best < fresh) best = fresh;
    }
    if (!best) return std::nullopt;
    std::erase(ready_, best->index);
    // Returns the release cycle and not the refreshed `ready_cycle`, so the caller still has to
    // take the tile clocks into account when it computes the start.
    return std::pair{best->index, book_.release(best->index)};
  }

  void complete(std::size_t index, std::uint32_t end) {
    // Successors become ready when their last predecessor ends, so this must run after each choice
    // or `best` never offers them.
    book_.complete(index, end, [&](std::size_t successor) { ready_.push_back(successor); });
  }

 private:
  test_support::ReadyBookkeeping book_;
  std::vector<std::size_t> ready_;
};

// Positions of every transfer in `order`; asserts a permutation.
std::vector<std::size_t> positions_of(std::span<const std::size_t> order, std::size_t n) {
  // The largest `size_t` marks a transfer without a position. The range test comes first in the
  // assertion to keep the lookup within bounds, a filled entry shows a repeat, and the second loop
  // finds omissions.
  std::vector<std::size_t> position(n, static_cast<std::size_t>(-1));
  for (std::size_t p = 0; p < order.size(); ++p) {
    ZEL_ASSERT(order[p] < n && position[order[p]] == static_cast<std::size_t>(-1), "transfer {} repeated",
               order[p]);
    position[order[p]] = p;
  }
  for (std::size_t i = 0; i < n; ++i)
    ZEL_ASSERT(position[i] != static_cast<std::size_t>(-1), "transfer {} missing", i);
  return position;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Ready queue, matchings and wave orders

ZEL_CHECK(exchange::tests, grouped_ready_queue_matches_eager_priority) {
  CheckRng rng(0x7061697273);
  // The bits of k choose the variant: 1 for address hazards, 2 for a second receiver, 4 for 32
  // tiles and 16 for partners; 8 merely repeats a variant with other random values. So k = 21 has
  // hazards, 32 tiles and partners, with one receiver.
  for (std::uint32_t k = 0; k < 32; ++k) {
    const std::uint16_t tiles = (k & 4) != 0 ? 32 : 8;
    const bool hazards = (k & 1) != 0;
    const bool second = (k & 2) != 0;
    // Lent transmit lanes: a transfer with a partner waits for it and counts its work.
    const bool partners = (k & 16) != 0;
    std::vector<PendingTransfer> transfers;
    for (std::uint32_t i = 0; i < 1024; ++i) {
      const auto s = rng.uniform<std::uint16_t>(0, tiles);
      const auto o = rng.uniform<std::uint16_t>(1, tiles);
      const auto r = static_cast<std::uint16_t>((s + o) % tiles);
      const auto words = rng.uniform_inclusive<std::uint32_t>(1, 512);
      std::uint32_t source = 0;
      // Without hazards, the destinations lie 0x1000 bytes apart and a transfer has at most 512
      // words, 0x800 bytes, so no two overlap and none reaches the sources at 0.
      std::uint32_t destination = 0x80000 + 0x1000 * i;
      if (hazards) {
        // Sources and destinations now share 16 slots, so transfers on a tile often read or write
        // the same words and gain predecessors.
        source = 0x80000 + 0x1000 * rng.uniform<std::uint32_t>(0, 16);
        destination = 0x80000 + 0x1000 * rng.uniform<std::uint32_t>(0, 16);
      }
      std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations{{r, destination}};
      const auto next = static_cast<std::uint16_t>((r + 1) % tiles);
      // The second receiver is dropped when it would be the sender, as with offset tiles - 1,
      // where r + 1 wraps back to s.
      if (second && next != s) destinations.emplace_back(next, destination);
      transfers.push_back(make_transfer(s, std::move(destinations), source, words));
      // Flipping the lowest bit stays in range because both tile counts are even. Partners are set
      // before the problem is built, as the endpoint work has to include them.
      if (partners && rng.uniform<std::uint32_t>(0, 2) == 0)
        transfers.back().partner = static_cast<std::uint16_t>(s ^ 1);
    }
    const SchedulingProblem problem(transfers, tiles);
    TransferScheduler grouped(problem);
    EagerReadyQueue eager(problem);
    std::vector<TileFree> clocks(tiles);
    // Both queues see the same clocks and must agree on transfer and release cycle at each step,
    // since one different choice would make all later states incomparable.
    while (const auto chosen = grouped.next(clocks)) {
      const auto best = eager.best(clocks);
      ZEL_ASSERT(best.has_value(), "case {}: reference ran dry", k);
      ZEL_ASSERT_EQ(*chosen, *best);
      const std::size_t index = best->first;
      const PendingTransfer& transfer = transfers[index];
      std::uint32_t start = std::max(chosen->second, clocks[transfer.source].transmit);
      if (transfer.partner) start = std::max(start, clocks[*transfer.partner].transmit);
      for (const auto& d : transfer.destinations) start = std::max(start, clocks[d.first].receive);
      // A transfer is modelled as taking one cycle per word with no route delay. The model needs
      // no accuracy, as both queues get the same `end`; it just has to move the clocks.
      const std::uint32_t end = start + transfer.words;
      clocks[transfer.source].transmit = end;
      if (transfer.partner) clocks[*transfer.partner].transmit = end;
      for (const auto& d : transfer.destinations) clocks[d.first].receive = end;
      grouped.complete(index, end);
      eager.complete(index, end);
    }
    ZEL_ASSERT(!eager.best(clocks).has_value(), "case {}: reference has transfers left", k);
    ZEL_ASSERT(grouped.is_complete());
  }
}

ZEL_CHECK(exchange::tests, randomized_ready_matchings_have_maximum_cardinality) {
  CheckRng rng(0x6d61746368696e67);
  for (int c = 0; c < 128; ++c) {
    // At most 8 tiles keeps the exhaustive search below to 256 receiver masks.
    const auto tiles = rng.uniform_inclusive<std::uint16_t>(2, 8);
    ExchangeScheduleProblem problem{.phase = ExchangePhaseId(0), .transfers = {}};
    std::vector<std::vector<std::size_t>> lists(tiles);
    for (std::uint16_t s = 0; s < tiles; ++s) {
      for (std::uint16_t r = 0; r < tiles; ++r) {
        if (r == s || !rng.coin()) continue;
        lists[s].push_back(problem.transfers.size());
        problem.transfers.push_back(stored_transfer(s, {{r, 0x40000}}, {0x10000}, 1));
      }
    }
    const auto pending = unwrap(pending_from_problem(problem, tiles));
    std::vector<std::uint16_t> senders(tiles);
    for (std::uint16_t s = 0; s < tiles; ++s) senders[s] = s;
    const auto matching = order::maximum_ready_matching(pending, lists, senders, tiles);
    std::set<std::uint16_t> sources;
    std::set<std::uint16_t> receivers;
    for (const std::size_t t : matching) {
      ZEL_ASSERT(sources.insert(pending[t].source).second);
      ZEL_ASSERT(receivers.insert(pending[t].destinations.front().first).second);
    }
    // Entry `mask` is true if the senders handled so far can be matched to exactly the receivers
    // in `mask`. Sender 0 offering receivers 1 and 2 turns {000} into {000, 010, 100}.
    std::vector<bool> reachable(std::size_t{1} << tiles, false);
    reachable[0] = true;
    for (std::uint16_t s = 0; s < tiles; ++s) {
      // Copying keeps the masks in which this sender stays unmatched, and reading from `reachable`
      // while writing to `next` stops one sender from taking two receivers.
      auto next = reachable;
      for (std::size_t mask = 0; mask < reachable.size(); ++mask) {
        if (!reachable[mask]) continue;
        for (const std::size_t t : lists[s]) {
          const std::size_t bit = std::size_t{1} << pending[t].destinations.front().first;
          if ((mask & bit) == 0) next[mask | bit] = true;
        }
      }
      reachable = std::move(next);
    }
    std::size_t maximum = 0;
    for (std::size_t mask = 0; mask < reachable.size(); ++mask) {
      // The set bits count matched receivers, so the largest count is the maximum cardinality. Two
      // senders which both offer just receiver 1 reach {000, 010}, so the maximum is 1.
      if (reachable[mask]) maximum = std::max<std::size_t>(maximum, std::popcount(mask));
    }
    ZEL_ASSERT_EQ(matching.size(), maximum);
  }
}

namespace order {

// The wave order built from its definition, sharing nothing with the production order but the matching.
std::optional<std::vector<std::size_t>> reference_matching_wave_order(
    const SchedulingProblem& problem, std::span<const std::size_t> incumbent) {
  const auto transfers = problem.transfers;
  const std::size_t n = transfers.size();
  if (n < 2) return std::nullopt;
  for (const auto& t : transfers) {
    if (t.destinations.size() != 1) return std::nullopt;
  }
  std::map<std::uint16_t, std::size_t> sent;
  std::map<std::uint16_t, std::size_t> received;
  for (const auto& t : transfers) {
    ++sent[t.source];
    ++received[t.destinations[0].first];
  }
  std::size_t most = 0;
  for (const auto& [tile, count] : sent) most = std::max(most, count);
  for (const auto& [tile, count] : received) most = std::max(most, count);
  const std::size_t busy = std::max<std::size_t>(std::min(sent.size(), received.size()), 1);
  // Balance gate: the busiest tile may have at most twice the even share. With 12 transfers over 4
  // senders and 4 receivers the share is 3, so 6 on one tile passes and 7 gives no order.
  const std::size_t even_share = (n + busy - 1) / busy;
  if (2 * even_share < most) return std::nullopt;
  // Transfers missing from the incumbent keep the largest rank, so they come after the listed ones
  // and are ordered by index among themselves.
  std::vector<std::size_t> rank(n, static_cast<std::size_t>(-1));
  for (std::size_t p = 0; p < incumbent.size(); ++p) rank[incumbent[p]] = p;
  for (const auto& t : transfers) {
    if (t.words == 0 || (t.width == ExchangeItemWidth::Paired64 && t.words % 2 == 1)) return std::nullopt;
  }
  std::vector<std::size_t> unordered(n);
  // Counts the predecessors not yet emitted; a transfer enters `ready` when its count reaches 0.
  for (std::size_t i = 0; i < n; ++i) unordered[i] = problem.predecessors[i].size();
  // ready[(sender, receiver)] = {(rank, index)}
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::set<std::pair<std::size_t, std::size_t>>> ready;
  for (std::size_t i = 0; i < n; ++i) {
    if (unordered[i] == 0)
      ready[{transfers[i].source, transfers[i].destinations[0].first}].insert({rank[i], i});
  }
  std::vector<std::size_t> result;
  while (true) {
    // For a sender and receiver pair just the best-ranked ready transfer is offered, as a wave can
    // use the pair once. The others wait in the set for a later wave.
    std::vector<std::vector<std::size_t>> offers(problem.tile_count);
    for (const auto& [pair, set] : ready) {
      if (!set.empty()) offers[pair.first].push_back(set.begin()->second);
    }
    std::vector<std::uint16_t> offering;
    for (std::uint16_t s = 0; s < problem.tile_count; ++s) {
      std::sort(offers[s].begin(), offers[s].end(), [&](std::size_t a, std::size_t b) {
        return std::pair{rank[a], a} < std::pair{rank[b], b};
      });
      if (!offers[s].empty()) offering.push_back(s);
    }
    // Senders go to the matching in order of their best offer, which may decide between matchings
    // of equal size. A stable sort keeps ascending tile order when unlisted transfers tie.
    std::stable_sort(offering.begin(), offering.end(), [&](std::uint16_t a, std::uint16_t b) {
      return rank[offers[a].front()] < rank[offers[b].front()];
    });
    auto wave = maximum_ready_matching(transfers, offers, offering, problem.tile_count);
    if (wave.empty()) break;
    std::sort(wave.begin(), wave.end(), [&](std::size_t a, std::size_t b) {
      return std::pair{rank[a], a} < std::pair{rank[b], b};
    });
    for (const std::size_t t : wave) {
      ready[{transfers[t].source, transfers[t].destinations[0].first}].erase({rank[t], t});
      result.push_back(t);
      // The wave was fixed before this loop, so a successor released here can join the next wave
      // at the earliest.
      for (const std::size_t s : problem.successors[t]) {
        if (--unordered[s] == 0)
          ready[{transfers[s].source, transfers[s].destinations[0].first}].insert({rank[s], s});
      }
    }
  }
  // Falls short if some transfer never became ready, as dependencies in a cycle would cause; a
  // partial order is no use to the caller.
  if (result.size() != n) return std::nullopt;
  return result;
}

}  // namespace order

ZEL_CHECK(exchange::tests, randomized_matching_wave_orders_preserve_memory_dependencies) {
  CheckRng rng(0x776176655f646167);
  for (int c = 0; c < 64; ++c) {
    const auto tiles = static_cast<std::uint16_t>(8 + rng.uniform<std::uint16_t>(0, 17));
    const auto layers = rng.uniform_inclusive<std::uint32_t>(3, 7);
    ExchangeScheduleProblem problem{.phase = ExchangePhaseId(0), .transfers = {}};
    for (std::uint32_t u = 0; u <= layers; ++u) {
      // There are `layers` + 1 rounds of one rotation each, so every tile sends once and receives
      // once per round. The even share therefore equals the busiest tile's count, and the balance
      // gate of the wave order can't decline.
      const auto shift = rng.uniform_inclusive<std::uint16_t>(1, static_cast<std::uint16_t>(tiles - 1));
      for (std::uint16_t i = 0; i < tiles; ++i) {
        // Slots are 0x100 bytes apart, just room for the maximum of 64 words, so different slots
        // never overlap while transfers with equal ones do. Later rounds choose from more slots,
        // and reuse of a destination slot creates the dependencies under test.
        const std::uint32_t source = 0x10000 + 0x100 * rng.uniform_inclusive<std::uint32_t>(0, u);
        const std::uint32_t destination = 0x40000 + 0x100 * rng.uniform_inclusive<std::uint32_t>(0, u);
        const auto words = rng.uniform_inclusive<std::uint32_t>(1, 64);
        problem.transfers.push_back(stored_transfer(
            i, {{static_cast<std::uint16_t>((i + shift) % tiles), destination}}, {source}, words));
      }
    }
    const auto pending = unwrap(pending_from_problem(problem, tiles));
    std::vector<std::size_t> incumbent(pending.size());
    for (std::size_t i = 0; i < incumbent.size(); ++i) incumbent[i] = i;
    const SchedulingProblem graph(pending, tiles);
    const auto waves = order::point_to_point_matching_wave_order(graph, incumbent);
    if (!waves) ZEL_FAIL("balanced point-to-point phases have a matching-wave candidate");
    const SchedulingProblem fresh(pending, tiles);
    ZEL_ASSERT_EQ(waves, order::reference_matching_wave_order(fresh, incumbent));
    const auto position = positions_of(*waves, pending.size());
    // Equality with the reference wouldn't expose a mistake common to both, so the dependencies
    // are also checked directly.
    for (const auto& [before, after] : memory_dependencies(pending, tiles)) {
      ZEL_ASSERT(position[before] < position[after], "edge ({}, {}) reversed", before, after);
    }
    // Ranks apart from the indices (a shuffled incumbent, whole or listing half the transfers) let a
    // transfer released during a wave outrank its sender's offer towards the same receiver.
    CheckRng shuffle(0x72616e6b73ULL + static_cast<std::uint64_t>(c));
    std::vector<std::size_t> shuffled = incumbent;
    for (std::size_t i = shuffled.size(); i > 1; --i) std::swap(shuffled[i - 1], shuffled[shuffle.below(i)]);
    // The second pass lists half the transfers, which gives the rest the common lowest priority
    // and tests ordering by index.
    for (const std::size_t listed : {shuffled.size(), shuffled.size() / 2}) {
      const std::span<const std::size_t> ranked(shuffled.data(), listed);
      ZEL_ASSERT_EQ(order::point_to_point_matching_wave_order(graph, ranked),
                    order::reference_matching_wave_order(fresh, ranked));
    }
  }
}

ZEL_CHECK(exchange::tests, independent_sends_pipeline_before_previous_payload_arrives) {
  ExchangeScheduleProblem problem{.phase = ExchangePhaseId(0), .transfers = {}};
  // Tiles 0 and 4 both send 16 words to tile 2. The destinations are 0x100 bytes apart and a
  // payload is 64 bytes, so there is no overlap in memory, and the receive lane of tile 2 is what
  // the two transfers share.
  for (std::uint32_t i = 0; i < 2; ++i) {
    problem.transfers.push_back(
        stored_transfer(static_cast<std::uint16_t>(4 * i), {{2, 0x40000 + 0x100 * i}}, {0x10000}, 16));
  }
  const auto run = schedule_and_validate(8, problem);
  ZEL_ASSERT(run.phase.activities.size() >= 3);
  std::vector<ExchangeActivity> receives;
  for (const auto& a : run.phase.activities[2]) {
    if (a.kind == ExchangeActivityKind::Receive) receives.push_back(a);
  }
  std::stable_sort(receives.begin(), receives.end(),
                   [](const auto& a, const auto& b) { return a.start_cycle < b.start_cycle; });
  ZEL_ASSERT_EQ(receives.size(), std::size_t{2});
  const ExchangeActivity* send = nullptr;
  for (const auto& tile : run.phase.activities) {
    for (const auto& a : tile) {
      if (send == nullptr && a.kind == ExchangeActivityKind::Send && a.transfer == receives[1].transfer)
        send = &a;
    }
  }
  ZEL_ASSERT(send != nullptr);
  // Words need time to cross the route, so the second sender can start while the first payload is
  // still arriving, as long as the two receives themselves don't overlap.
  ZEL_ASSERT(send->start_cycle < receives[0].end_cycle,
             "independent send should enter the route before the previous receive finishes");
  ZEL_ASSERT(receives[1].start_cycle >= receives[0].end_cycle);
}

// ---------------------------------------------------------------------------------------------------------
// Hazards, borrowed lanes and paired transfers

ZEL_CHECK(exchange::tests, randomized_transfer_schedules_preserve_hazards_without_same_role_overlap) {
  CheckRng rng(0x736c6f74);
  for (int c = 0; c < 64; ++c) {
    const auto tiles = rng.uniform_inclusive<std::uint16_t>(2, 32);
    const auto n = rng.uniform_inclusive<std::size_t>(1, 256);
    std::vector<PendingTransfer> transfers;
    for (std::size_t i = 0; i < n; ++i) {
      const auto s = rng.uniform<std::uint16_t>(0, tiles);
      // At most 7 receivers and never more than there are other tiles, so the redraw loop below
      // can finish; with 2 tiles the count is 1.
      const auto count = rng.uniform_inclusive<std::size_t>(1, std::min<std::size_t>(tiles, 8) - 1);
      std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
      while (destinations.size() < count) {
        const auto r = rng.uniform<std::uint16_t>(0, tiles);
        if (r != s && std::none_of(destinations.begin(), destinations.end(),
                                   [r](const auto& d) { return d.first == r; })) {
          // All sources and destinations sit at address 0, so two transfers conflict wherever one
          // writes a tile that the other reads or writes. This gives dense dependencies.
          destinations.emplace_back(r, 0);
        }
      }
      const auto words = rng.uniform_inclusive<std::uint32_t>(1, 4148);
      transfers.push_back(make_transfer(s, std::move(destinations), 0, words));
    }
    const auto edges = memory_dependencies(transfers, tiles);
    const SchedulingProblem problem(transfers, tiles);
    TransferScheduler scheduler(problem);
    std::vector<TileFree> clocks(tiles);
    std::vector<std::size_t> seen(n, 0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> interval(n);
    while (const auto chosen = scheduler.next(clocks)) {
      const auto [index, cycle] = *chosen;
      ++seen[index];
      const PendingTransfer& t = transfers[index];
      std::uint32_t start = std::max(cycle, clocks[t.source].transmit);
      for (const auto& d : t.destinations) start = std::max(start, clocks[d.first].receive);
      const std::uint32_t end = zel_platform::saturating_add(start, t.words);
      interval[index] = {start, end};
      clocks[t.source].transmit = end;
      for (const auto& d : t.destinations) clocks[d.first].receive = end;
      scheduler.complete(index, end);
    }
    ZEL_ASSERT(scheduler.is_complete());
    for (std::size_t i = 0; i < n; ++i) ZEL_ASSERT_EQ(seen[i], std::size_t{1});
    for (const auto& [before, after] : edges) ZEL_ASSERT(interval[before].second <= interval[after].first);
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      // The two roles are checked apart, as a tile has separate transmit and receive clocks. After
      // sorting, comparing neighbours is enough to find an overlap.
      for (const bool sending : {true, false}) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> used;
        for (std::size_t i = 0; i < n; ++i) {
          const bool involved =
              sending ? transfers[i].source == tile
                      : std::any_of(transfers[i].destinations.begin(), transfers[i].destinations.end(),
                                    [tile](const auto& d) { return d.first == tile; });
          if (involved) used.push_back(interval[i]);
        }
        std::sort(used.begin(), used.end());
        for (std::size_t i = 1; i < used.size(); ++i) ZEL_ASSERT(used[i - 1].second <= used[i].first);
      }
    }

    std::vector<std::size_t> incumbent;
    std::vector<std::optional<TransferPlacement>> placements(n);
    std::vector<std::optional<std::size_t>> last(tiles);
    for (std::size_t i = 0; i < n; ++i) {
      incumbent.push_back(i);
      std::optional<std::size_t> predecessor;
      // The critical predecessor is the latest earlier transfer that shares a tile. `last` is
      // updated afterwards, or the transfer would find itself. With 0 to 1, 2 to 3 and then 1 to
      // 2, tile 1 gives transfer 0, tile 2 gives 1, and 1 is chosen.
      transfers[i].for_each_tile([&](std::uint16_t tile) {
        if (last[tile] && (!predecessor || *last[tile] > *predecessor)) predecessor = last[tile];
      });
      transfers[i].for_each_tile([&](std::uint16_t tile) { last[tile] = i; });
      // A made-up serial schedule, one cycle per transfer in index order, is enough: the repair
      // receives consistent placements, and the result is checked for dependency order and not for
      // length.
      placements[i] = TransferPlacement{.critical_predecessor = predecessor,
                                        .start_cycle = static_cast<std::uint32_t>(i),
                                        .end_cycle = static_cast<std::uint32_t>(i + 1),
                                        .bottleneck_tile = transfers[i].source};
    }
    const SchedulingProblem fresh(transfers, tiles);
    const auto repaired = order::critical_neighborhood_order(fresh, incumbent, placements, false);
    ZEL_ASSERT(repaired.has_value());
    const auto position = positions_of(*repaired, n);
    for (const auto& [before, after] : edges) ZEL_ASSERT(position[before] < position[after]);
  }
}

ZEL_CHECK(exchange::tests, borrowed_transmit_lane_allows_receive_but_excludes_local_send) {
  const zel_exchange::Topology topology = q500_prefix(64);
  // Both tiles of the pair take a turn as sender, so the lane is borrowed once from the higher and
  // once from the lower tile.
  for (const std::uint16_t p : {std::uint16_t{0}, std::uint16_t{1}}) {
    const auto q = static_cast<std::uint16_t>(p ^ 1);
    ExchangeScheduleProblem problem{.phase = ExchangePhaseId(0), .transfers = {}};
    problem.transfers.push_back(stored_transfer(p, {{2, 0x88000}, {3, 0x88000}}, {0x80000}, 4096, true));
    // The paired send from p occupies the transmit lane of q. On q the incoming payload fills
    // 0x88000 to 0x8A000 and the local send reads 0x80000 to 0x80400, so overlapping memory forces
    // no order and the lanes explain the result.
    problem.transfers.push_back(stored_transfer(4, {{q, 0x88000}}, {0x80000}, 2048));
    problem.transfers.push_back(stored_transfer(q, {{5, 0x88000}}, {0x80000}, 256));
    const auto pending = unwrap(pending_from_problem(problem, 64));
    const auto configuration = unwrap(receive_configuration(pending, 64));
    // The paired send and the receive on q are tried in both orders; q's own send comes last,
    // since it has to wait for the borrowed lane.
    for (const auto& order : {std::vector<std::size_t>{0, 1, 2}, std::vector<std::size_t>{1, 0, 2}}) {
      const SchedulingProblem graph(pending, 64);
      const auto schedule =
          unwrap(materialize_schedule_order({topology, graph, configuration}, order, false));
      const auto first = [&](ExchangeActivityKind kind) {
        for (const auto& a : schedule.activities()[q]) {
          if (a.kind == kind) return a;
        }
        ZEL_FAIL("tile {} has no {} activity", q, zel_enum_name(kind));
      };
      const auto borrowed = first(ExchangeActivityKind::PartnerBusy);
      const auto receive = first(ExchangeActivityKind::Receive);
      const auto send = first(ExchangeActivityKind::Send);
      ZEL_ASSERT(receive.start_cycle < borrowed.end_cycle && borrowed.start_cycle < receive.end_cycle);
      ZEL_ASSERT(send.start_cycle >= borrowed.end_cycle);
      ZEL_ASSERT(endpoint_work_lower_bound(pending, 64) <= schedule.horizon());
    }
    // Runs the same problem through the full path, where the scheduler chooses the order itself.
    schedule_and_validate(64, problem);
  }
}

ZEL_CHECK(exchange::tests, randomized_eligible_physical_pairs_use_double_width_transfers) {
  const zel_exchange::Topology topology = zel_exchange::Topology::q500();
  const auto tiles = static_cast<std::uint16_t>(topology.size());
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;
  for (std::uint16_t t = 0; t < tiles; ++t) {
    const auto u = topology.paired_logical(t);
    if (u.has_value() && t < *u) pairs.emplace_back(t, *u);
  }
  CheckRng rng(0x7769646570616972);
  for (int c = 0; c < 128; ++c) {
    const auto s = rng.uniform<std::uint16_t>(0, tiles);
    const std::uint16_t partner = unwrap(topology.paired_logical(s));
    std::vector<std::pair<std::uint16_t, std::uint16_t>> candidates;
    for (const auto& pair : pairs) {
      // Leaves out the sender's own pair, as both of its tiles transmit in a double-width send.
      if (pair.first != s && pair.second != s && pair.first != partner && pair.second != partner) {
        candidates.push_back(pair);
      }
    }
    for (std::size_t i = 1; i < candidates.size(); ++i)
      std::swap(candidates[i], candidates[rng.uniform_inclusive<std::size_t>(0, i)]);
    const auto k = rng.uniform_inclusive<std::size_t>(1, std::min<std::size_t>(candidates.size(), 16));
    // `m` counts 64-bit items, so the transfer has 2 * m words, from 128 to 1024.
    const auto m = rng.uniform_inclusive<std::uint32_t>(64, 512);
    const std::uint32_t source = rng.coin() ? 0x10000 : 0x42000;
    const auto provenance = static_cast<std::uint32_t>(rng.next_u64() >> 60) * 8;
    const std::uint32_t base = c % 2 == 0 ? 0x18000 : 0x44000;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
    for (std::size_t i = 0; i < k; ++i) {
      // Both tiles of a pair share an address, while pairs differ by 0x200 bytes. A payload can be
      // longer than that without overlap, since the pairs are different tiles.
      destinations.emplace_back(candidates[i].first, base + 0x200 * static_cast<std::uint32_t>(i));
      destinations.emplace_back(candidates[i].second, base + 0x200 * static_cast<std::uint32_t>(i));
    }
    PendingTransfer transfer = make_transfer(s, destinations, source, 2 * m);
    transfer.source_offset = provenance;
    std::vector<std::uint16_t> receivers;
    for (const auto& d : destinations) receivers.push_back(d.first);
    // The topology decides what is eligible, so the check covers both answers: an ineligible
    // transfer must get no alternative at all.
    const bool eligible = topology.paired_multicast(s, receivers, m).has_value();
    const auto alternatives = unwrap(paired_transfer_alternatives(std::span(&transfer, 1), topology, tiles));
    if (!eligible) {
      ZEL_ASSERT(!alternatives[0].has_value());
      continue;
    }
    if (!alternatives[0]) ZEL_FAIL("eligible transfer must have a double-width part");
    const PendingTransfer& paired = *alternatives[0];
    ZEL_ASSERT_EQ(paired.source, s);
    ZEL_ASSERT_EQ(paired.partner, std::optional<std::uint16_t>(partner));
    ZEL_ASSERT_EQ(paired.words, 2 * m);
    auto got = paired.destinations;
    auto want = transfer.destinations;
    // Sorted because the order of the destinations isn't part of the requirement; the set of tiles
    // and addresses is.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ZEL_ASSERT_EQ(got, want);
    ZEL_ASSERT_EQ(paired.source_addresses, std::vector<std::uint32_t>{source});
    PendingTransfer inexact = transfer;
    // Spoils the transfer in one of two ways: an odd word count can't fill whole 64-bit items, and
    // a dropped last receiver leaves its pair half served. Either must rule out double width.
    if (rng.coin()) {
      inexact.words = 2 * m - 1;
    } else {
      inexact.destinations.pop_back();
    }
    const auto none = unwrap(paired_transfer_alternatives(std::span(&inexact, 1), topology, tiles));
    ZEL_ASSERT(!none[0].has_value());
  }
}

ZEL_CHECK(exchange::tests, width_selection_compares_complete_paired_schedules) {
  const zel_exchange::Topology topology = zel_exchange::Topology::q500();
  ExchangeScheduleProblem problem{.phase = ExchangePhaseId(0), .transfers = {}};
  for (const std::uint16_t b : {std::uint16_t{0}, std::uint16_t{4}}) {
    problem.transfers.push_back(stored_transfer(
        b, {{static_cast<std::uint16_t>(b + 2), 0x88000}, {static_cast<std::uint16_t>(b + 3), 0x88000}},
        {0x80000}, 4096));
  }
  auto pending = unwrap(pending_from_problem(problem, 8));
  // Must run before the next line moves `pending` away. It gives the horizon with ordinary widths
  // that the selection has to beat.
  const auto ordinary = unwrap(optimize_owned_pending(topology, pending, 8));
  const auto selected = unwrap(select_transfer_widths(0, topology, std::move(pending), 8));
  for (const auto& t : selected.pending) ZEL_ASSERT(t.width == ExchangeItemWidth::Paired64);
  ZEL_ASSERT(selected.optimized.schedule.horizon() < ordinary.optimized.schedule.horizon());
  schedule_and_validate(8, schedule_problem(ExchangePhaseId(0), selected.pending));
}

ZEL_CHECK(exchange::tests, multicast_loopback_schedules_both_roles_and_rejects_bank_aliases) {
  for (const std::uint32_t words : {1u, 52u, 65u, 512u}) {
    ExchangeScheduleProblem problem{.phase = ExchangePhaseId(0), .transfers = {}};
    // The loopback destination is in memory element 38 and the source in 25 (address shifted right
    // by 14), so tile 0 may both send and receive this payload.
    problem.transfers.push_back(
        stored_transfer(0, {{0, 0x98000}, {1, 0x98000}, {2, 0x98000}}, {0x65000}, words));
    const auto run = schedule_and_validate(4, problem);
    const auto& tile0 = run.phase.activities[0];
    const auto has = [&](ExchangeActivityKind kind) {
      return std::any_of(tile0.begin(), tile0.end(), [kind](const auto& a) { return a.kind == kind; });
    };
    ZEL_ASSERT(has(ExchangeActivityKind::Send) && has(ExchangeActivityKind::Receive));

    const std::string rejected =
        "invalid exchange-schedule snapshot: phase 0 transfer 0 has invalid destination tile 0";
    auto aliased = problem;
    aliased.transfers[0].destinations[0].address = 0x65004;
    ZEL_ASSERT_EQ(fmt::format("{}", unwrap_err(schedule_exchange_problem(4, aliased))), rejected);
    aliased.transfers[0].destinations[0].address = 0x98000;
    // The destination is valid again, so the rejection now comes from the second source: 0x98004
    // shares element 38 with the loopback destination. A check of the first source alone would
    // miss it.
    aliased.transfers[0].source_addresses.push_back(0x98004);
    ZEL_ASSERT_EQ(fmt::format("{}", unwrap_err(schedule_exchange_problem(4, aliased))), rejected);

    // The scheduler itself refuses the alias when handed transfers directly.
    const std::vector<PendingTransfer> direct{make_transfer(0, {{0, 0x65004}, {1, 0x98000}}, 0x65000, words)};
    const auto configuration = unwrap(receive_configuration(direct, 4));
    const SchedulingProblem graph(direct, 4);
    const std::size_t order[] = {0};
    ZEL_ASSERT_EQ(
        fmt::format("{}", unwrap_err(materialize_schedule_order({q500_prefix(4), graph, configuration}, order,
                                                                /*incremental=*/false))),
        std::string("exchange-schedule invariant failed: multicast loopback requires separate source and "
                    "destination memory elements"));
  }
}

// ---------------------------------------------------------------------------------------------------------
// Stand-alone replays

ZEL_CHECK(exchange::tests, randomized_captured_schedule_replays_are_deterministic_and_valid) {
  CheckRng rng(0x736e617073686f74);
  for (std::uint32_t c = 0; c < 32; ++c) {
    const auto tiles = rng.uniform_inclusive<std::uint16_t>(2, 16);
    const auto n = rng.uniform_inclusive<std::size_t>(1, 64);
    ExchangeScheduleProblem problem{.phase = ExchangePhaseId(c), .transfers = {}};
    for (std::size_t i = 0; i < n; ++i) {
      const auto sender = rng.uniform<std::uint16_t>(0, tiles);
      const auto count = rng.uniform_inclusive<std::size_t>(1, std::min<std::size_t>(tiles, 4) - 1);
      std::set<std::uint16_t> receivers;
      while (receivers.size() < count) {
        const auto r = rng.uniform<std::uint16_t>(0, tiles);
        if (r != sender) receivers.insert(r);
      }
      std::vector<std::uint32_t> sources{0x10000 + 0x100 * rng.uniform<std::uint32_t>(0, 32)};
      // The second source at 0x42000 or 0x46000 shares a memory element with destination 0x40000
      // or 0x44000, but payloads of at most 64 words, 256 bytes, keep the two ranges from
      // overlapping.
      if (rng.coin()) sources.push_back(rng.coin() ? 0x42000 : 0x46000);
      std::vector<ExchangeScheduleDestination> destinations;
      for (const std::uint16_t r : receivers) destinations.push_back({r, rng.coin() ? 0x40000u : 0x44000u});
      const auto words = rng.uniform_inclusive<std::uint32_t>(1, 64);
      problem.transfers.push_back(
          stored_transfer(sender, std::move(destinations), std::move(sources), words));
    }
    // The same input must give the same phase and the same statistics, so no decision in the
    // scheduler may hang on time, pointer values or leftover state. Both runs are also validated.
    const auto first = schedule_and_validate(tiles, problem);
    const auto second = schedule_and_validate(tiles, problem);
    ZEL_ASSERT_EQ(first.phase, second.phase);
    ZEL_ASSERT_EQ(first.initial_horizon, second.initial_horizon);
    ZEL_ASSERT_EQ(first.endpoint_lower_bound, second.endpoint_lower_bound);
    ZEL_ASSERT_EQ(first.neighborhood_improvements, second.neighborhood_improvements);
  }
}

}  // namespace zel_codegen::exchange
