#include "zel_codegen/exchange/problem.hpp"
#include "zel_codegen/exchange/test_support.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "zel_platform/arith.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/heap.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::exchange {
namespace {

PendingTransfer transfer(std::uint16_t source, std::uint32_t source_address,
                         std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations,
                         std::uint32_t words) {
  return test_support::ordinary_transfer(source, {source_address}, std::move(destinations), words);
}

using Edges = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(MemoryDependenciesTest, OrdersOnlyOverlappingAccessesOfOneTile) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    Edges edges;
  };
  const Case cases[] = {
      {"read read", {transfer(0, 0x100, {{1, 0}}, 4), transfer(0, 0x100, {{2, 0}}, 4)}, {}},
      {"read then write", {transfer(0, 0x100, {{1, 0}}, 4), transfer(1, 0, {{0, 0x108}}, 4)}, {{0, 1}}},
      {"write then write", {transfer(0, 0, {{2, 0x100}}, 4), transfer(1, 0, {{2, 0x10C}}, 4)}, {{0, 1}}},
      {"write then read", {transfer(0, 0, {{2, 0x100}}, 4), transfer(2, 0x104, {{3, 0}}, 1)}, {{0, 1}}},
      {"touching ranges", {transfer(0, 0, {{2, 0x100}}, 4), transfer(1, 0, {{2, 0x110}}, 4)}, {}},
      {"other tile", {transfer(0, 0, {{2, 0x100}}, 4), transfer(1, 0x100, {{3, 0}}, 4)}, {}},
      {"self loopback", {transfer(0, 0x100, {{0, 0x100}, {1, 0}}, 4)}, {}},
      {"reads where nothing writes",
       {transfer(0, 0x100, {{1, 0}}, 4), transfer(0, 0x104, {{1, 8}}, 4)},
       {{0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_dependencies(c.transfers, 4), c.edges);
  }
}

// Every byte's history, replayed access by access.
Edges brute_force(std::span<const PendingTransfer> transfers) {
  std::set<std::pair<std::size_t, std::size_t>> edges;
  std::map<std::pair<std::uint16_t, std::uint64_t>,
           std::pair<std::optional<std::size_t>, std::vector<std::size_t>>>
      bytes;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const auto& t = transfers[i];
    const auto access = [&](std::uint16_t tile, std::uint32_t address, bool write) {
      for (std::uint64_t b = address; b < std::uint64_t{address} + 4ull * t.words; ++b) {
        auto& [writer, readers] = bytes[{tile, b}];
        if (writer && *writer != i) edges.emplace(*writer, i);
        if (write) {
          for (const auto r : readers) {
            if (r != i) edges.emplace(r, i);
          }
          readers.clear();
          writer = i;
        } else {
          readers.push_back(i);
        }
      }
    };
    for (const auto a : t.source_addresses) access(t.source, a, false);
    for (const auto& [tile, a] : t.destinations) access(tile, a, true);
  }
  return {edges.begin(), edges.end()};
}

TEST(MemoryDependenciesTest, MatchesAByteMapBruteForce) {
  zel_platform::CheckRng rng(0x6465707321);
  for (int c = 0; c < 200; ++c) {
    const auto tiles = rng.uniform_inclusive<std::uint16_t>(1, 4);
    std::vector<PendingTransfer> transfers;
    const auto n = rng.uniform_inclusive<std::size_t>(1, 24);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
      const auto count = rng.uniform_inclusive<std::size_t>(1, 2);
      for (std::size_t d = 0; d < count; ++d) {
        destinations.emplace_back(rng.uniform<std::uint16_t>(0, tiles),
                                  4 * rng.uniform<std::uint32_t>(0, 24));
      }
      auto t = transfer(rng.uniform<std::uint16_t>(0, tiles), 4 * rng.uniform<std::uint32_t>(0, 24),
                        std::move(destinations), rng.uniform_inclusive<std::uint32_t>(1, 6));
      if (rng.coin()) t.source_addresses.push_back(4 * rng.uniform<std::uint32_t>(0, 24));
      transfers.push_back(std::move(t));
    }
    ASSERT_EQ(memory_dependencies(transfers, tiles), brute_force(transfers)) << "case " << c;
  }
}

// Enough accesses for the tiles to be cut into several runs that go side by side, and enough transfers for
// the problem to set up its lists beside the edges: tiles below 32 see disjoint ranges only (no edge, without
// the segment replay), the others crowded ones.
TEST(MemoryDependenciesTest, MatchesTheByteReplayOnManyTilesAtAnyThreadCount) {
  constexpr std::uint16_t tiles = 64;
  zel_platform::CheckRng rng(0x72756e73);
  std::vector<PendingTransfer> transfers;
  for (std::uint32_t i = 0; i < 12000; ++i) {
    const auto address = [&](std::uint16_t tile) {
      return tile < 32 ? 0x40 * i : 4 * rng.uniform<std::uint32_t>(0, 64);
    };
    const auto source = rng.uniform<std::uint16_t>(0, tiles);
    std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
    for (std::size_t d = rng.uniform_inclusive<std::size_t>(1, 2); d > 0; --d) {
      const auto tile = rng.uniform<std::uint16_t>(0, tiles);
      destinations.emplace_back(tile, address(tile));
    }
    transfers.push_back(transfer(source, address(source), std::move(destinations),
                                 rng.uniform_inclusive<std::uint32_t>(1, 6)));
  }
  const Edges expected = brute_force(transfers);
  ASSERT_FALSE(expected.empty());
  std::vector<std::uint64_t> work(tiles, 0);
  for (const PendingTransfer& t : transfers)
    t.for_each_tile([&](std::uint16_t tile) { work[tile] += t.width_adjusted_words(); });
  for (const std::size_t threads : {1, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const auto [edges, problem] = zel_platform::pool::with_thread_limit(threads, [&] {
      return std::pair{memory_dependencies(transfers, tiles), SchedulingProblem(transfers, tiles)};
    });
    EXPECT_EQ(edges, expected);
    std::vector<std::vector<std::size_t>> predecessors(transfers.size());
    std::vector<std::vector<std::size_t>> successors(transfers.size());
    for (const auto& [earlier, later] : expected) {
      predecessors[later].push_back(earlier);
      successors[earlier].push_back(later);
    }
    EXPECT_EQ(problem.predecessors, predecessors);
    EXPECT_EQ(problem.successors, successors);
    EXPECT_EQ(problem.endpoint_work, work);
  }
}

TEST(SchedulingProblemTest, SignatureGroupsNumberEqualEndpointsByFirstAppearance) {
  // Groups compare sender, partner and the set of destination tiles; addresses and destination order do not
  // matter, and numbers follow the first included member.
  std::vector<PendingTransfer> transfers = {
      transfer(3, 0x100, {{1, 0}, {2, 0}}, 4),        // 0: group 0
      transfer(0, 0x100, {{1, 0}}, 4),                // 1: excluded
      transfer(3, 0x200, {{2, 0x40}, {1, 0x40}}, 8),  // 2: group 0 (same tiles, other order)
      transfer(0, 0x200, {{1, 0x80}}, 4),             // 3: group 1 (transfer 1 is not included)
      transfer(3, 0x300, {{1, 0}, {2, 0}}, 4),        // 4: group 2 (with a partner)
      transfer(3, 0x400, {{1, 0}}, 4),                // 5: group 3 (a prefix of group 0's tiles)
  };
  transfers[4].partner = 2;
  const SignatureGroups groups = endpoint_signature_groups(transfers, [](std::size_t i) { return i != 1; });
  EXPECT_EQ(groups.count, 4u);
  const std::vector<std::uint32_t> expected = {0, NO_SIGNATURE_GROUP, 0, 1, 2, 3};
  EXPECT_EQ(groups.group_of, expected);
}

TEST(SchedulingProblemTest, SignatureGroupsTellEqualLeadingEndpointsApartByTheirOtherTiles) {
  // Same sender, first destination tile and destination count: only the later tiles tell the groups apart,
  // and members of one group may lie between those of another.
  const std::vector<PendingTransfer> transfers = {
      transfer(3, 0x100, {{1, 0}, {4, 0}}, 4),                      // 0: group 0
      transfer(3, 0x200, {{1, 0x40}, {2, 0x40}}, 4),                // 1: group 1
      transfer(3, 0x300, {{4, 0x80}, {1, 0x80}}, 4),                // 2: group 0
      transfer(3, 0x400, {{1, 0xC0}, {2, 0xC0}}, 4),                // 3: group 1
      transfer(3, 0x500, {{1, 0x100}, {2, 0x100}, {4, 0x100}}, 4),  // 4: group 2 (one more tile)
  };
  const SignatureGroups groups = endpoint_signature_groups(transfers, [](std::size_t) { return true; });
  EXPECT_EQ(groups.count, 3u);
  EXPECT_EQ(groups.group_of, (std::vector<std::uint32_t>{0, 1, 0, 1, 2}));
}

// Thousands of groups (the lookup grows many times), among them many that share sender, partner, first tile
// and count and differ in a later tile; some transfers left out.
TEST(SchedulingProblemTest, SignatureGroupsMatchAnOrderedMapOfSignatures) {
  zel_platform::CheckRng rng(0x67726f757073);
  std::vector<PendingTransfer> transfers;
  for (std::size_t i = 0; i < 20000; ++i) {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
    for (std::size_t d = rng.uniform_inclusive<std::size_t>(0, 3); d > 0; --d)
      destinations.emplace_back(rng.uniform<std::uint16_t>(0, 40), 0);
    transfers.push_back(transfer(rng.uniform<std::uint16_t>(0, 64), 0, std::move(destinations), 1));
    if (rng.below(8) == 0) transfers.back().partner = rng.uniform<std::uint16_t>(0, 3);
  }
  const auto included = [](std::size_t i) { return i % 7 != 3; };
  std::map<std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>, std::size_t>
      numbers;
  std::vector<std::uint32_t> expected(transfers.size(), NO_SIGNATURE_GROUP);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (!included(i)) continue;
    std::vector<std::uint16_t> tiles;
    for (const auto& destination : transfers[i].destinations) tiles.push_back(destination.first);
    std::sort(tiles.begin(), tiles.end());
    expected[i] = static_cast<std::uint32_t>(
        numbers.try_emplace({transfers[i].source, transfers[i].partner, tiles}, numbers.size())
            .first->second);
  }
  const SignatureGroups groups = endpoint_signature_groups(transfers, included);
  EXPECT_EQ(groups.count, numbers.size());
  EXPECT_EQ(groups.group_of, expected);
}

TEST(SchedulingProblemTest, CountsEndpointWorkPerOccurrence) {
  std::vector<PendingTransfer> transfers{transfer(0, 0, {{1, 0}, {1, 0x100}}, 10),
                                         transfer(2, 0, {{0, 0x200}}, 129)};
  transfers[1].width = ExchangeItemWidth::Paired64;
  transfers[1].partner = 3;
  const SchedulingProblem problem(transfers, 4);
  EXPECT_EQ(problem.endpoint_work, (std::vector<std::uint64_t>{10 + 129, 20, 129, 129}));
  const SchedulingProblem empty({}, 3);
  EXPECT_EQ(empty.endpoint_work, (std::vector<std::uint64_t>{0, 0, 0}));
  TransferScheduler scheduler(empty);
  EXPECT_FALSE(scheduler.next(std::vector<TileFree>(3)).has_value());
  EXPECT_TRUE(scheduler.is_complete());
}

TEST(SchedulingProblemTest, TilePartsJoinTransfersThatShareATileAndBalanceWholeComponents) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    std::size_t max_parts;
    std::vector<std::vector<std::uint32_t>> members;
    std::vector<std::vector<std::uint16_t>> tiles;
    bool multicast;
  };
  PendingTransfer lent = transfer(6, 0x100, {{7, 0}}, 4);
  lent.partner = 3;
  const Case cases[] = {
      {"two chains",
       {transfer(0, 0x100, {{1, 0}}, 4), transfer(2, 0x100, {{3, 0}}, 4), transfer(1, 0x100, {{4, 0}}, 4)},
       8,
       {{0, 2}, {1}},
       {{0, 1, 4}, {2, 3}},
       false},
      {"a multicast and a lent lane join",
       {transfer(0, 0x100, {{1, 0}}, 4), transfer(2, 0x100, {{3, 0}}, 4),
        transfer(5, 0x100, {{1, 0}, {2, 0}}, 4), lent},
       8,
       {{0, 1, 2, 3}},
       {{0, 1, 2, 3, 5, 6, 7}},
       true},
      // Sizes 3, 1, 2 on two parts: the largest alone, the other two together.
      {"balanced",
       {transfer(0, 0x100, {{1, 0}}, 4), transfer(2, 0x100, {{3, 0}}, 4), transfer(4, 0x100, {{5, 0}}, 4),
        transfer(1, 0x100, {{0, 0}}, 4), transfer(4, 0x200, {{5, 4}}, 4), transfer(0, 0x200, {{1, 4}}, 4)},
       2,
       {{0, 3, 5}, {1, 2, 4}},
       {{0, 1}, {2, 3, 4, 5}},
       false},
      {"one part",
       {transfer(0, 0x100, {{1, 0}}, 4), transfer(2, 0x100, {{3, 0}}, 4)},
       1,
       {{0, 1}},
       {{0, 1, 2, 3}},
       false},
      {"no transfers", {}, 4, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TileParts parts = tile_parts(c.transfers, 8, c.max_parts);
    EXPECT_EQ(parts.members, c.members);
    EXPECT_EQ(parts.tiles, c.tiles);
    EXPECT_EQ(parts.multicast, c.multicast);
    ASSERT_EQ(parts.positions.size(), c.transfers.size());
    for (const auto& members : parts.members) {
      for (std::size_t q = 0; q < members.size(); ++q) EXPECT_EQ(parts.positions[members[q]], q);
    }
  }
}

TEST(SchedulingProblemTest, APhaseIsPlacedPartByPartOnlyWhenLargeSplitAndItsLanesAreTheTopologys) {
  // 4,096 point-to-point transfers in pairs of tiles, two pairs of them paired 64-bit transfers.
  const zel_exchange::Topology topology = test_support::q500_prefix(16);
  std::vector<PendingTransfer> phase;
  for (std::uint32_t k = 0; k < 4096; ++k) {
    const auto pair = static_cast<std::uint16_t>(2 * (k % 4));
    phase.push_back(
        transfer(pair, 0x100 + 8 * k, {{static_cast<std::uint16_t>(pair + 9), 0x100 + 8 * k}}, 2));
  }
  for (const std::size_t k : {0u, 1u}) {
    phase[k].width = ExchangeItemWidth::Paired64;
    phase[k].partner = topology.paired_logical(phase[k].source).value();
  }
  EXPECT_TRUE(side_by_side_parts(phase, 16, topology).has_value());
  EXPECT_FALSE(side_by_side_parts(std::span(phase).first(4095), 16, topology).has_value());
  // A paired transfer that names another lane than the one its placement borrows, or none.
  for (const std::optional<std::uint16_t> partner :
       {std::optional<std::uint16_t>(std::nullopt), std::optional<std::uint16_t>(15)}) {
    std::vector<PendingTransfer> named = phase;
    named[1].partner = partner;
    EXPECT_FALSE(side_by_side_parts(named, 16, topology).has_value());
  }
}

TEST(ReadyTransferTest, TieBreaksInTheFixedChain) {
  const ReadyTransfer base{
      .ready_cycle = 5, .endpoint_work = 10, .receivers = 2, .words = 8, .sender = 3, .index = 4};
  auto earlier = base;
  earlier.ready_cycle = 4;
  auto busier = base;
  busier.endpoint_work = 11;
  auto wider = base;
  wider.receivers = 3;
  auto longer = base;
  longer.words = 9;
  auto lower_sender = base;
  lower_sender.sender = 2;
  auto lower_index = base;
  lower_index.index = 3;
  for (const auto& better : {earlier, busier, wider, longer, lower_sender, lower_index}) {
    EXPECT_LT(base, better);
  }
  auto later_but_busier = busier;
  later_but_busier.ready_cycle = 6;
  EXPECT_LT(later_but_busier, base);  // the ready cycle decides before the work
}

TEST(TransferSchedulerTest, DriveReturnsEveryTransferOnceRespectingEdgesWithoutSameRoleOverlap) {
  zel_platform::CheckRng rng(0x6472697665);
  for (int c = 0; c < 40; ++c) {
    const auto tiles = rng.uniform_inclusive<std::uint16_t>(2, 12);
    std::vector<PendingTransfer> transfers;
    const auto n = rng.uniform_inclusive<std::size_t>(1, 200);
    for (std::size_t i = 0; i < n; ++i) {
      const auto s = rng.uniform<std::uint16_t>(0, tiles);
      auto r = rng.uniform<std::uint16_t>(0, tiles);
      if (r == s) r = static_cast<std::uint16_t>((r + 1) % tiles);
      std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations{
          {r, 0x100 * rng.uniform<std::uint32_t>(0, 8)}};
      if (rng.coin()) {
        const auto r2 = static_cast<std::uint16_t>((r + 1) % tiles);
        if (r2 != s) destinations.emplace_back(r2, 0x100 * rng.uniform<std::uint32_t>(0, 8));
      }
      transfers.push_back(transfer(s, 0x100 * rng.uniform<std::uint32_t>(0, 8), std::move(destinations),
                                   rng.uniform_inclusive<std::uint32_t>(1, 100)));
    }
    const SchedulingProblem problem(transfers, tiles);
    TransferScheduler scheduler(problem);
    std::vector<TileFree> clocks(tiles);
    std::vector<int> seen(n, 0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> window(n);
    while (const auto chosen = scheduler.next(clocks)) {
      const auto& t = transfers[chosen->first];
      std::uint32_t start = std::max(chosen->second, clocks[t.source].transmit);
      for (const auto& d : t.destinations) start = std::max(start, clocks[d.first].receive);
      const std::uint32_t end = start + t.words;
      window[chosen->first] = {start, end};
      ++seen[chosen->first];
      clocks[t.source].transmit = end;
      for (const auto& d : t.destinations) clocks[d.first].receive = end;
      scheduler.complete(chosen->first, end);
    }
    ASSERT_TRUE(scheduler.is_complete());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], 1);
    for (const auto& [a, b] : memory_dependencies(transfers, tiles))
      ASSERT_LE(window[a].second, window[b].first);
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> sends;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> receives;
      for (std::size_t i = 0; i < n; ++i) {
        if (transfers[i].source == tile) sends.push_back(window[i]);
        for (const auto& d : transfers[i].destinations) {
          if (d.first == tile) receives.push_back(window[i]);
        }
      }
      for (auto* list : {&sends, &receives}) {
        std::sort(list->begin(), list->end());
        for (std::size_t i = 1; i < list->size(); ++i) ASSERT_LE((*list)[i - 1].second, (*list)[i].first);
      }
    }
  }
}

// The ready queue as a lazily refreshed heap of whole `ReadyTransfer` records, with the scheduler's grouping
// of initially ready transfers and its rebuild rule: every heap operation that the scheduler makes on its
// packed keys, made on the records they stand for.
class RecordHeapQueue {
 public:
  explicit RecordHeapQueue(const SchedulingProblem& problem) : book_(problem) {
    const SignatureGroups signatures =
        endpoint_signature_groups(problem.transfers, [this](std::size_t i) { return book_.ready(i); });
    groups_.resize(signatures.count);
    group_of_.assign(book_.size(), NONE);
    for (std::size_t i = 0; i < book_.size(); ++i) {
      if (signatures.group_of[i] == NO_SIGNATURE_GROUP) continue;
      group_of_[i] = signatures.group_of[i];
      groups_[group_of_[i]].members.push_back(i);
    }
    std::vector<ReadyTransfer> tops;
    for (Group& group : groups_) {
      // Members differ only in words and index: the best record first.
      std::sort(group.members.begin(), group.members.end(),
                [&](std::size_t a, std::size_t b) { return record(0, 0, b) < record(0, 0, a); });
      group.work = book_.work_of(group.members.front());
      tops.push_back(record(0, group.work, group.members.front()));
    }
    heap_ = zel_platform::BinaryHeap<ReadyTransfer>(std::move(tops));
  }

  std::optional<std::pair<std::size_t, std::uint32_t>> next(std::span<const TileFree> clocks) {
    std::size_t refreshes = 0;
    while (!heap_.empty()) {
      const ReadyTransfer top = heap_.top();
      const ReadyTransfer fresh = refreshed(top, clocks);
      if (fresh == top) {
        if (const std::size_t g = group_of_[top.index]; g != NONE) {
          Group& group = groups_[g];
          if (++group.next < group.members.size()) {
            heap_.replace_top(record(fresh.ready_cycle, group.work, group.members[group.next]));
          } else {
            (void)heap_.pop();
          }
        } else {
          (void)heap_.pop();
        }
        return std::pair{top.index, book_.release(top.index)};
      }
      ++refreshes;
      const std::size_t length = heap_.size();
      if (length >= 128 && refreshes * 4 * zel_platform::ilog2(length) >= length) {
        for (ReadyTransfer& entry : heap_.entries_mut()) entry = refreshed(entry, clocks);
        heap_.rebuild();
      } else {
        heap_.replace_top(fresh);
      }
    }
    return std::nullopt;
  }

  void complete(std::size_t index, std::uint32_t end) {
    book_.complete(index, end, [&](std::size_t successor) {
      heap_.push(record(book_.release(successor), book_.work_of(successor), successor));
    });
  }

 private:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  struct Group {
    std::vector<std::size_t> members;
    std::size_t next = 0;
    std::uint64_t work = 0;
  };

  ReadyTransfer record(std::uint32_t ready, std::uint64_t work, std::size_t index) const {
    const PendingTransfer& transfer = book_.problem().transfers[index];
    return ReadyTransfer{.ready_cycle = ready,
                         .endpoint_work = work,
                         .receivers = static_cast<std::uint16_t>(transfer.destinations.size()),
                         .words = static_cast<std::uint32_t>(transfer.width_adjusted_words()),
                         .sender = transfer.source,
                         .index = index};
  }
  ReadyTransfer refreshed(const ReadyTransfer& entry, std::span<const TileFree> clocks) const {
    const PendingTransfer& transfer = book_.problem().transfers[entry.index];
    std::uint32_t ready = std::max(book_.release(entry.index), clocks[transfer.source].transmit);
    if (transfer.partner) ready = std::max(ready, clocks[*transfer.partner].transmit);
    for (const auto& d : transfer.destinations) ready = std::max(ready, clocks[d.first].receive);
    return record(ready, book_.multicast() ? book_.work_of(entry.index) : entry.endpoint_work, entry.index);
  }

  test_support::ReadyBookkeeping book_;
  std::vector<Group> groups_;
  std::vector<std::size_t> group_of_;
  zel_platform::BinaryHeap<ReadyTransfer> heap_;
};

// Case `c` of a phase of `least` to `most` transfers: the scheduler against the record heap, served to the
// end. With `wide`, every multicast case sends each transfer to 3 to 9 tiles (one may repeat), and every
// case has tiles enough for that.
void expect_record_heap_service(zel_platform::CheckRng& rng, int c, std::size_t least, std::size_t most,
                                bool wide = false) {
  const auto tiles = rng.uniform_inclusive<std::uint16_t>(wide ? 12 : 2, wide ? 40 : 24);
  const bool multicasts = c % 3 == 0;
  const bool partners = c % 4 == 1;
  const bool shared_memory = c % 2 == 0;  // dependencies, and transfers released later
  const auto n = rng.uniform_inclusive<std::size_t>(least, most);
  std::vector<PendingTransfer> transfers;
  for (std::size_t i = 0; i < n; ++i) {
    const auto s = rng.uniform<std::uint16_t>(0, tiles);
    const auto r = static_cast<std::uint16_t>((s + rng.uniform<std::uint16_t>(1, tiles)) % tiles);
    const auto address = [&] {
      return shared_memory ? 0x100 * rng.uniform<std::uint32_t>(0, 6)
                           : 0x1000 * static_cast<std::uint32_t>(i);
    };
    std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations{{r, address()}};
    const auto r2 = static_cast<std::uint16_t>((r + 1) % tiles);
    if (wide && multicasts) {
      const auto more = rng.uniform_inclusive<std::uint16_t>(2, 8);
      for (std::uint16_t k = 1; k <= more; ++k) {
        const auto d =
            static_cast<std::uint16_t>((r + k + (k == more && rng.coin() ? tiles - 1 : 0)) % tiles);
        if (d != s) destinations.emplace_back(d, destinations.front().second);
      }
    } else if (multicasts && r2 != s && rng.coin()) {
      destinations.emplace_back(r2, destinations.front().second);
    }
    // Few word counts: many transfers tie on everything but their index.
    transfers.push_back(
        transfer(s, address(), std::move(destinations), 8 * rng.uniform_inclusive<std::uint32_t>(1, 3)));
    if (partners && rng.coin()) transfers.back().partner = static_cast<std::uint16_t>(s ^ 1);
    if (transfers.back().partner && *transfers.back().partner >= tiles) transfers.back().partner.reset();
  }
  const SchedulingProblem problem(transfers, tiles);
  TransferScheduler scheduler(problem);
  RecordHeapQueue reference(problem);
  std::vector<TileFree> clocks(tiles);
  std::uint32_t now = 0;
  std::size_t served = 0;
  while (const auto chosen = scheduler.next(clocks)) {
    ASSERT_EQ(chosen, reference.next(clocks)) << "case " << c << ", transfer " << served;
    ++served;
    // Availability of the transfer's tiles moves on, or back below where it stood.
    const PendingTransfer& placed = transfers[chosen->first];
    now += rng.uniform_inclusive<std::uint32_t>(0, 40);
    const std::uint32_t end = std::max(now, chosen->second) + placed.words;
    const auto moved = [&] { return rng.below(4) == 0 ? rng.uniform_inclusive<std::uint32_t>(0, end) : end; };
    clocks[placed.source].transmit = moved();
    if (placed.partner) clocks[*placed.partner].transmit = moved();
    for (const auto& destination : placed.destinations) clocks[destination.first].receive = moved();
    scheduler.complete(chosen->first, end);
    reference.complete(chosen->first, end);
  }
  EXPECT_FALSE(reference.next(clocks).has_value()) << "case " << c;
  EXPECT_EQ(served, n) << "case " << c;
}

// The scheduler packs its keys (one word without multicasts), but serves exactly what the record heap
// serves, also when availability moves back (a transfer placed in an earlier gap lowers its sender's
// transmit cycle), where stale keys may order above their fresh values and the heap's layout decides.
TEST(TransferSchedulerTest, ServesWhatTheRecordHeapServesUnderAnyAvailability) {
  zel_platform::CheckRng rng(0x7265636f7264);
  for (int c = 0; c < 48; ++c) expect_record_heap_service(rng, c, 1, 600);
}

// Wide multicasts leave most stored keys stale after each step; on a phase large enough the scheduler then
// follows each transfer's fresh work and availability as the tiles change, which must serve the same,
// also when availability moves back.
TEST(TransferSchedulerTest, ServesWhatTheRecordHeapServesOnWideMulticasts) {
  zel_platform::CheckRng rng(0x77696465);
  for (int c = 0; c < 12; ++c) expect_record_heap_service(rng, 3 * c, 500, 1500, /*wide=*/true);
}

// A large phase ranks and groups its transfers side by side.
TEST(TransferSchedulerTest, ServesWhatTheRecordHeapServesOnALargePhaseAtAnyThreadCount) {
  for (const std::size_t threads : {1, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    zel_platform::CheckRng rng(0x6c61726765);
    zel_platform::pool::with_thread_limit(threads, [&] {
      for (int c = 0; c < 4; ++c) expect_record_heap_service(rng, c, 5000, 5000);
    });
  }
}

// The scheduler's ready queue against the platform's binary heap, on the operations a lazily refreshed queue
// makes: built from a list, pushes, pops, top replacements (both moving up and down) and edits of every
// entry. Keys are a cycle above a rank that is in the queue at most once, as the scheduler's are. Few ranks
// crowd each list and few cycles each bucket, so keys often join the open list or come below the top;
// many cycles leave buckets of one key that empty and come back, found by index for early cycles and through
// the hash table for late ones.
TEST(ReadyBucketsTest, AgreesWithTheBinaryHeapOnEveryTop) {
  struct Case {
    std::uint32_t ranks;
    std::uint32_t spread;  // of the cycles
  };
  zel_platform::CheckRng rng(0x71756164);
  for (const Case c :
       {Case{1, 4}, Case{40, 2}, Case{256, 4}, Case{256, 1u << 19}, Case{256, 1u << 30}, Case{5000, 64}}) {
    SCOPED_TRACE(testing::Message() << c.ranks << " ranks, cycles below " << c.spread);
    std::vector<std::uint32_t> free_ranks(c.ranks);
    std::iota(free_ranks.begin(), free_ranks.end(), 0u);
    const auto take_rank = [&] {
      const std::size_t at = rng.below(free_ranks.size());
      const std::uint32_t rank = free_ranks[at];
      free_ranks[at] = free_ranks.back();
      free_ranks.pop_back();
      return rank;
    };
    const auto key_at = [](std::uint64_t cycle, std::uint32_t rank) { return (cycle << 32) | rank; };
    std::vector<std::uint64_t> initial(rng.uniform_inclusive<std::size_t>(0, c.ranks / 2));
    for (auto& key : initial) key = key_at(rng.uniform_inclusive<std::uint32_t>(0, c.spread), take_rank());
    detail::ReadyBuckets ready(initial, c.ranks);
    zel_platform::BinaryHeap<std::uint64_t, std::greater<>> binary(initial);
    for (int step = 0; step < 6000; ++step) {
      ASSERT_EQ(ready.size(), binary.size()) << "step " << step;
      if (!binary.empty()) {
        ASSERT_EQ(ready.top(), binary.top()) << "step " << step;
      }
      const auto action = rng.below(16);
      if (binary.empty() || (action < 5 && !free_ranks.empty())) {
        const std::uint64_t key = key_at(rng.uniform_inclusive<std::uint32_t>(0, c.spread), take_rank());
        ready.push(key);
        binary.push(key);
      } else if (action < 9) {
        const std::uint64_t key = binary.pop();
        ASSERT_EQ(ready.pop(), key) << "step " << step;
        free_ranks.push_back(static_cast<std::uint32_t>(key));
      } else if (action < 15) {
        // A refreshed top: the same rank, later as a rule, now and then earlier (availability that moved
        // back); or the next member of a group at the same cycle.
        const std::uint64_t high = binary.top() >> 32;
        auto rank = static_cast<std::uint32_t>(binary.top());
        if (action == 14 && !free_ranks.empty()) {
          free_ranks.push_back(rank);
          rank = take_rank();
        }
        const std::uint64_t moved = action == 14        ? high
                                    : rng.below(4) == 0 ? rng.uniform_inclusive<std::uint64_t>(0, high)
                                                        : high + rng.uniform_inclusive<std::uint64_t>(0, 3);
        ready.replace_top(key_at(moved, rank));
        binary.replace_top(key_at(moved, rank));
      } else {
        // Every entry refreshed in place, then the order restored; the same edit keyed by the entry.
        const std::uint64_t bump = rng.uniform_inclusive<std::uint64_t>(1, 40);
        const auto edit = [bump](std::uint64_t& key) {
          if ((key & 3) == 0) key += bump << 32;
        };
        ready.edit_all(edit);
        for (auto& key : binary.entries_mut()) edit(key);
        binary.rebuild();
      }
    }
    while (!binary.empty()) ASSERT_EQ(ready.pop(), binary.pop());
    EXPECT_TRUE(ready.empty());
  }
}

TEST(OrderFeedTest, AReaderFollowsTheOrderAndLearnsWhetherItStands) {
  // Long enough for several published batches and a reader that waits between them.
  constexpr std::size_t n = 1000;
  std::vector<std::size_t> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = (k * 7919) % n;
  struct Case {
    const char* name;
    std::size_t pushed;
    std::optional<std::vector<std::size_t>> answer;
    bool complete;
  };
  std::vector<std::size_t> other = order;
  std::swap(other.front(), other.back());
  const Case cases[] = {
      {"the order pushed", n, order, true},
      {"no order", n / 2, std::nullopt, false},
      {"another order", n, other, false},
      {"a prefix answered as the order", n / 2,
       std::vector<std::size_t>(order.begin(), order.begin() + n / 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderFeed feed(n);
    ASSERT_TRUE(feed.claim());
    EXPECT_FALSE(feed.claim());
    std::vector<std::size_t> read;
    std::thread reader([&] {
      while (const auto next = feed.at(read.size())) read.push_back(*next);
    });
    for (std::size_t k = 0; k < c.pushed; ++k) feed.push(order[k]);
    feed.finish(c.answer);
    reader.join();
    // A withdrawn order may stop the reader anywhere in what was pushed; one that stands, only at its end.
    ASSERT_LE(read.size(), c.pushed);
    if (c.complete) {
      EXPECT_EQ(read.size(), c.pushed);
    }
    EXPECT_TRUE(std::equal(read.begin(), read.end(), order.begin()));
    EXPECT_EQ(feed.complete(), c.complete);
    if (!c.complete) {
      EXPECT_EQ(feed.at(0), std::nullopt);
    }
  }
}

TEST(OrderFeedTest, AComputationThatThrowsStopsItsReader) {
  OrderFeed feed(1000);
  std::vector<std::size_t> read;
  std::thread reader([&] {
    while (const auto next = feed.at(read.size())) read.push_back(*next);
  });
  const auto failing = [&] {
    for (std::size_t k = 0; k < 300; ++k) feed.push(k);
    throw std::runtime_error("computation failed");
  };
  EXPECT_THROW((void)feed.compute_if_first(failing), std::runtime_error);
  reader.join();
  EXPECT_LE(read.size(), 300U);
  EXPECT_FALSE(feed.complete());
  // Only the first caller computes.
  EXPECT_FALSE(feed.compute_if_first([] { FAIL() << "a second computation ran"; }));
}

}  // namespace
}  // namespace zel_codegen::exchange
