/*
 * Lowers small hand-placed programs and checks the resulting phases, snapshot, recipe cache and
 * log events, then checks the row patch steps on hand-written rows. Most lowering tests build a
 * `PlacedProgram` from `RingShards`, `two_phases` or `Repeat`, add phases, and run it through
 * `lower`, which calls the cached lowering with diagnostics off. `expect_valid` then checks each
 * phase against the snapshot problem at the same index. The cache belongs to the test, so it can
 * be inspected after success or failure, and a test that needs independent results gives each run
 * its own.
 */
#include "zel_codegen/exchange/lower.hpp"
#include "zel_codegen/exchange/lower/detail.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "zel_codegen/exchange/test_support.hpp"
#include "zel_codegen/exchange/test_support/program.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::exchange {
namespace {

using low::graph::BlockValueId;
using low::graph::ExchangePhaseId;
using low::graph::LogicalExchange;
using test_support::logical_exchange;
using test_support::PlacedProgram;
using zel_platform::testing::IsErrDebug;
using zel_platform::testing::IsOk;
using V = PlacedProgram;

place::Placement placement_of(const PlacedProgram& p) {
  return place::Placement{.shard_addresses = p.addresses, .tile_auxiliary_ranges = {}};
}

// Passes the caller's cache through, so recipes remain visible to the test after the call, also
// when it fails. The topology is cut to the program's own tile count.
std::expected<LoweredExchanges, ExchangeLoweringError> lower(const PlacedProgram& p,
                                                             reuse::ExchangeScheduleCache& cache) {
  return lower_exchanges_cached(p.program(), placement_of(p), test_support::q500_prefix(p.graph.tile_count),
                                false, cache);
}

// Every lowered phase is a valid schedule of its snapshot problem.
void expect_valid(const PlacedProgram& p, const LoweredExchanges& lowered) {
  // Both sizes are settled before the loop, which uses one index for phases and problems.
  ASSERT_EQ(lowered.phases.size(), p.graph.exchange_phases.size());
  ASSERT_EQ(lowered.snapshot.problems.size(), lowered.phases.size());
  EXPECT_EQ(lowered.snapshot.version, 3u);
  EXPECT_EQ(lowered.snapshot.tile_count, p.graph.tile_count);
  for (std::size_t i = 0; i < lowered.phases.size(); ++i) {
    // Ids follow the order in which phases were added, whichever phase was finished first.
    EXPECT_EQ(lowered.phases[i].id, ExchangePhaseId(static_cast<std::uint32_t>(i)));
    EXPECT_EQ(lowered.snapshot.problems[i].phase, lowered.phases[i].id);
    // The validator gets the snapshot problem and not the graph, so this also shows that the
    // snapshot describes the phase well enough to check it.
    EXPECT_THAT(
        validate_exchange_schedule(p.graph.tile_count, lowered.snapshot.problems[i], lowered.phases[i]),
        IsOk());
  }
}

// A source shard at 0x10000 and a target shard at 0x40000 of `elements` values on each of four tiles.
struct RingShards {
  // Index t of either list is the shard on tile t. Addresses repeat from tile to tile, which is
  // fine because each tile has its own memory.
  std::vector<BlockValueId> sources;
  std::vector<BlockValueId> targets;

  RingShards(PlacedProgram& p, std::uint32_t elements) {
    for (std::uint16_t t = 0; t < 4; ++t) {
      sources.push_back(p.add_shard(t, elements, 0x10000));
      targets.push_back(p.add_shard(t, elements, 0x40000));
    }
  }
  // Elements [start, end) of every tile's source sent to the next tile's target.
  [[nodiscard]] std::vector<low::graph::LogicalExchange> ring(std::uint32_t start, std::uint32_t end) const {
    // One exchange per tile, so each tile sends once and receives once. The range must lie within
    // the element count given to the constructor.
    std::vector<low::graph::LogicalExchange> exchanges;
    for (std::uint16_t t = 0; t < 4; ++t) {
      // The modulo closes the ring: tile 3 sends to tile 0.
      exchanges.push_back(
          logical_exchange(V::view(sources[t], start, end), {V::view(targets[(t + 1) % 4], start, end)}));
    }
    return exchanges;
  }
};

// Four tiles: a ring of 64-word messages, then a multicast from tile 3 (or the multicast first).
PlacedProgram two_phases(bool multicast_first = false) {
  // The two phases use separate element ranges, 0 to 64 and 64 to 164, of shards with 256
  // elements. Tests rely on the counts: four transfers in the ring, one in the multicast, and tile
  // 2 idle in the multicast.
  PlacedProgram p(4);
  const RingShards shards(p, 256);
  const std::vector<BlockValueId>& sources = shards.sources;
  const std::vector<BlockValueId>& targets = shards.targets;
  std::vector<low::graph::LogicalExchange> ring = shards.ring(0, 64);
  std::vector<low::graph::LogicalExchange> multicast{logical_exchange(
      V::view(sources[3], 64, 164), {V::view(targets[0], 64, 164), V::view(targets[1], 64, 164)})};
  // The order of the `add_phase` calls decides the phase ids, so the flag swaps which id the ring
  // gets. Exactly one of the two conditions holds, so the multicast is moved from once.
  if (multicast_first) p.add_phase(std::move(multicast));
  p.add_phase(std::move(ring));
  if (!multicast_first) p.add_phase(std::move(multicast));
  return p;
}

// Covers the plain case without repeats: transfer counts, an idle tile, and one recipe stored per
// phase.
TEST(LowerExchangesTest, EveryPhaseLowersToAValidScheduleOfItsSnapshot) {
  const PlacedProgram p = two_phases();
  reuse::ExchangeScheduleCache cache;
  const auto lowered = lower(p, cache);
  ASSERT_THAT(lowered, IsOk());
  expect_valid(p, *lowered);
  EXPECT_EQ(lowered->snapshot.problems[0].transfers.size(), 4u);
  // A multicast stays one transfer with two destinations and is not split per receiver.
  EXPECT_EQ(lowered->snapshot.problems[1].transfers.size(), 1u);
  for (const PhysicalExchangePhase& phase : lowered->phases) {
    EXPECT_GT(phase.event_cycles, 0u);
    // Patches come from iterated arguments, and this program has no repeat run, so each tile's
    // list must be empty.
    for (const auto& patches : phase.repeat_patches) EXPECT_TRUE(patches.empty());
  }
  // Tile 2 takes no part in the second phase.
  EXPECT_FALSE(lowered->phases[1].active[2]);
  // The idle tile still gets a row that can be run: it returns at once.
  EXPECT_EQ(lowered->phases[1].programs[2], std::vector<std::uint32_t>{zel_exchange::RETURN_INSTRUCTION});
  EXPECT_EQ(cache.recipes.size(), 2u);
}

// Fills the cache with a good run, then fails in the second phase of the next run; neither the
// recipes lent to that run nor an entry for a phase outside the program may be lost.
TEST(LowerExchangesTest, AFailingPhaseLeavesEveryCachedRecipeInTheCache) {
  reuse::ExchangeScheduleCache cache;
  ASSERT_THAT(lower(two_phases(), cache), IsOk());
  // Id 7 belongs to no phase of the program, so lowering has no reason to touch this entry.
  const auto unrelated = std::make_shared<const reuse::ScheduleRecipe>();
  cache.recipes.emplace(ExchangePhaseId(7), unrelated);

  PlacedProgram failing = two_phases();
  // `std::nullopt` gives the shard no address, which is what lowering must trip over.
  const BlockValueId unplaced = failing.add_shard(1, 64, std::nullopt);
  // The bad exchange joins phase 1 behind the valid multicast, so phase 0 still lowers. The source
  // is named by number because `two_phases` does not hand out its shard lists.
  failing.graph.exchange_phases[1].transfers.push_back(
      logical_exchange(V::view(BlockValueId(6), 0, 64), {V::view(unplaced, 0, 64)}));
  EXPECT_THAT(lower(failing, cache), IsErrDebug("UnplacedShard"));
  // Three entries: phases 0 and 1 from the first run, and the unrelated 7.
  EXPECT_EQ(cache.recipes.size(), 3u);
  for (const std::uint32_t id : {0u, 1u, 7u}) EXPECT_TRUE(cache.recipes.contains(ExchangePhaseId(id)));
  // Compares the pointers, so an equal copy put in its place would not pass.
  EXPECT_EQ(cache.recipes.at(ExchangePhaseId(7)), unrelated);
}

// Phases lower side by side. Whatever finished first, the error is the first failing phase's, and the cache
// takes the recipes of the phases up to it only: a later phase may or may not have run.
TEST(LowerExchangesTest, AFailureIsTheFirstFailingPhasesOnEveryThreadCount) {
  // The phases are 0 valid, 1 failing late, 2 to 5 valid, and 6 failing at once. With several
  // threads, phase 6 can report its error while phase 1 is still preparing, yet phase 1's error
  // must win.
  PlacedProgram p(4);
  const RingShards shards(p, 512);
  p.add_phase(shards.ring(0, 64));
  // Fails late: thousands of exchanges are prepared before the one to an unplaced shard.
  std::vector<low::graph::LogicalExchange> slow;
  // 512 steps of a four-message ring give 2048 one-word exchanges.
  for (std::uint32_t i = 0; i < 512; ++i) {
    for (const low::graph::LogicalExchange& exchange : shards.ring(i, i + 1)) slow.push_back(exchange);
  }
  const BlockValueId unplaced = p.add_shard(1, 64, std::nullopt);
  // Placed last, so the work on the exchanges before it comes first.
  slow.push_back(logical_exchange(V::view(shards.sources[0], 0, 64), {V::view(unplaced, 0, 64)}));
  p.add_phase(std::move(slow));
  for (int i = 0; i < 4; ++i) p.add_phase(shards.ring(0, 64));
  // Fails at once: 64 words sent into 32.
  p.add_phase({logical_exchange(V::view(shards.sources[2], 0, 64), {V::view(shards.targets[3], 0, 32)})});

  for (const std::size_t threads : {1u, 8u}) {
    // The order in which threads finish can differ between runs, so each thread count is tried
    // five times.
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, round " << round);
      reuse::ExchangeScheduleCache cache;
      const auto lowered = zel_platform::pool::with_thread_limit(threads, [&] { return lower(p, cache); });
      EXPECT_THAT(lowered, IsErrDebug("UnplacedShard"));
      // Phases 2 to 5 may well have succeeded, but their recipes must not show up, or the cache
      // contents would depend on timing.
      std::set<std::uint32_t> cached;
      for (const auto& [phase, recipe] : cache.recipes) cached.insert(phase.value);
      EXPECT_EQ(cached, std::set<std::uint32_t>{0});
    }
  }
}

// The single-threaded result is the reference; later runs, two per thread count, must equal it in
// phases and snapshot alike.
TEST(LowerExchangesTest, EqualResultsOnEveryThreadCount) {
  const PlacedProgram p = two_phases();
  std::optional<LoweredExchanges> first;
  for (const std::size_t threads : {1u, 2u, 8u}) {
    for (int again = 0; again < 2; ++again) {
      // A new cache per run forces the schedule to be found again; a shared one would let later
      // runs start from the first run's recipes.
      reuse::ExchangeScheduleCache cache;
      auto lowered = zel_platform::pool::with_thread_limit(threads, [&] { return lower(p, cache); });
      ASSERT_THAT(lowered, IsOk());
      // Keeps the first result by copy. The comparison below is trivially true for that run and
      // counts from the second on.
      if (!first) first = *lowered;
      EXPECT_EQ(*lowered, *first) << threads << " threads";
    }
  }
}

// Checks the log events of a phase with many transfers and of a failing one: their fields, how
// often they appear, and that work handed to other threads still reports under the span of the
// calling thread.
TEST(LowerExchangesTest, LargePhaseEventsNestUnderTheCallersSpan) {
  // 1004 one-word transfers that do not continue one another: 251 per tile around a ring.
  PlacedProgram p(4);
  // The last range used is element 500, so 502 elements are enough.
  const RingShards shards(p, 502);
  const std::vector<BlockValueId>& sources = shards.sources;
  std::vector<low::graph::LogicalExchange> ring;
  for (std::uint32_t i = 0; i < 251; ++i) {
    // Taking the even elements leaves a gap of one between neighbours, which keeps the transfers
    // from being merged and the count at 1004.
    for (const low::graph::LogicalExchange& exchange : shards.ring(2 * i, 2 * i + 1))
      ring.push_back(exchange);
  }
  p.add_phase(std::move(ring));
  // Added before the copy below, so both programs know the shard. In `p` no exchange uses it, and
  // its missing address does no harm there.
  const BlockValueId unplaced = p.add_shard(0, 4, std::nullopt);
  PlacedProgram failing = p;
  failing.add_phase({logical_exchange(V::view(sources[1], 0, 4), {V::view(unplaced, 0, 4)})});

  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Info,
                                                                              "zel_codegen::exchange");
  // Both the subscriber and the entered span must stay in scope until the last lowering has
  // returned, or its events would be missed or lose their span.
  const zel_platform::log::ScopedSubscriber scoped(capture);
  const auto span = ZEL_SPAN_INFO("zel_codegen::exchange", "caller");
  const auto in_span = span.enter();
  reuse::ExchangeScheduleCache cache;
  const auto lowered = lower(p, cache);
  ASSERT_THAT(lowered, IsOk());
  expect_valid(p, *lowered);
  for (const char* message :
       {"prepared large physical exchange phase", "optimized physical exchange schedule",
        "finished large physical exchange phase"}) {
    SCOPED_TRACE(message);
    const auto events = capture->events_with_message(message);
    // Exactly one event per message: a second one would mean that a phase was prepared or
    // optimised twice.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("phase"), "0");
    // `ElementsAre` wants the whole list, so an extra span between the caller and the event would
    // fail too.
    EXPECT_THAT(events[0].spans, testing::ElementsAre("caller"));
  }
  EXPECT_EQ(capture->events_with_message("prepared large physical exchange phase")[0].field("transfers"),
            "1004");
  const auto finished = capture->events_with_message("finished large physical exchange phase")[0];
  // The logged horizon is the cycle count of the returned phase, not an estimate made earlier.
  EXPECT_EQ(finished.field("horizon"), std::to_string(lowered->phases[0].event_cycles));

  // Phase 0 is the large ring again and succeeds; the added phase 1 fails in its single transfer,
  // hence phase 1 and transfer 0 in the event.
  EXPECT_THAT(lower(failing, cache), IsErrDebug("UnplacedShard"));
  const auto failed = capture->events_with_message("failed to prepare logical exchange transfer");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, zel_platform::log::Level::Error);
  EXPECT_EQ(failed[0].field("phase"), "1");
  EXPECT_EQ(failed[0].field("transfer"), "0");
  EXPECT_EQ(failed[0].field("error"), "UnplacedShard");
  EXPECT_THAT(failed[0].spans, testing::ElementsAre("caller"));
}

TEST(LowerExchangesTest, IdenticalDestinationsAreReported) {
  // Two 16-word messages land on one address of tile 1. The same address on tile 2, and an 8-word message
  // to that address of tile 1, are other destinations: the count stays two.
  PlacedProgram p(3);
  // `target` and `shorter` deliberately share an address on tile 1; they differ in length, 16
  // words against 8.
  const BlockValueId source = p.add_shard(0, 64, 0x10000);
  const BlockValueId target = p.add_shard(1, 16, 0x40000);
  const BlockValueId elsewhere = p.add_shard(2, 16, 0x40000);
  const BlockValueId shorter = p.add_shard(1, 8, 0x40000);
  // The two messages to `target` read words 0 to 16 and 32 to 48. These ranges do not adjoin, so
  // the messages stay separate and four transfers are counted.
  p.add_phase({logical_exchange(V::view(source, 0, 16), {p.whole(target)}),
               logical_exchange(V::view(source, 32, 48), {p.whole(target)}),
               logical_exchange(V::view(source, 16, 32), {p.whole(elsewhere)}),
               logical_exchange(V::view(source, 48, 56), {p.whole(shorter)})});
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Info,
                                                                              "zel_codegen::exchange");
  const zel_platform::log::ScopedSubscriber scoped(capture);
  reuse::ExchangeScheduleCache cache;
  ASSERT_THAT(lower(p, cache), IsOk());
  const auto events = capture->events_with_message("prepared large physical exchange phase");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("transfers"), "4");
  // Tile, address and length must all match to count as identical, which holds for the first two
  // messages alone.
  EXPECT_EQ(events[0].field("maximum_identical_destinations"), "2");
}

TEST(LowerExchangesTest, ACollidingLoopbackLowersAsTwoPieces) {
  // Tile 0 sends 29 words to tile 1 and to an interleaved element of its own.
  PlacedProgram p(4);
  // 29 words are split into 28 and 1, the smallest possible second piece.
  const BlockValueId source = p.add_shard(0, 29, 0x10000);
  const BlockValueId loopback = p.add_shard(0, 29, 0x98000);
  const BlockValueId other = p.add_shard(1, 29, 0x40000);
  p.add_phase({logical_exchange(p.whole(source), {p.whole(other), p.whole(loopback)})});
  reuse::ExchangeScheduleCache cache;
  const auto lowered = lower(p, cache);
  ASSERT_THAT(lowered, IsOk());
  expect_valid(p, *lowered);
  const ExchangeScheduleProblem& problem = lowered->snapshot.problems[0];
  ASSERT_EQ(problem.transfers.size(), 2u);
  EXPECT_EQ(problem.transfers[0].words, 28u);
  EXPECT_EQ(problem.transfers[1].words, 1u);
  // The second piece starts after 28 words of 4 bytes: 0x10000 + 112 = 0x10070. Without a repeat
  // there is a single source address.
  EXPECT_EQ(problem.transfers[1].source_addresses, std::vector<std::uint32_t>{0x10070});
  // The snapshot problem on its own must be enough to schedule the phase again, with the split
  // already made in it.
  const auto run = schedule_exchange_problem(4, problem);
  ASSERT_THAT(run, IsOk());
  EXPECT_THAT(validate_exchange_schedule(4, problem, run->phase), IsOk());
}

// With three tiles the sender, tile 2, has no tile 3 beside it, while the receivers 0 and 1 take
// the same words at the same address. Lowering must cope with a topology that ends on an odd
// count.
TEST(LowerExchangesTest, AnOddPrefixTopologyLowersAPairableMulticast) {
  PlacedProgram p(3);
  const BlockValueId source = p.add_shard(2, 128, 0x10000);
  const BlockValueId first = p.add_shard(0, 128, 0x40000);
  const BlockValueId second = p.add_shard(1, 128, 0x40000);
  p.add_phase({logical_exchange(p.whole(source), {p.whole(first), p.whole(second)})});
  reuse::ExchangeScheduleCache cache;
  const auto lowered = lower(p, cache);
  ASSERT_THAT(lowered, IsOk());
  EXPECT_GT(lowered->phases[0].event_cycles, 0u);
}

// Tile 0 sends from an iterated argument whose three inputs lie 0x1000 bytes apart.
struct Repeat {
  // Shared setup for the repeat tests: a run of three iterations on tile 0 and a target on tile 1.
  // The caller adds the phases, and may add further shards or change the run first.
  PlacedProgram p{4};
  std::vector<BlockValueId> inputs;
  BlockValueId argument;
  BlockValueId target;

  explicit Repeat(std::uint32_t words) {
    // For i = 0, 1, 2 the inputs lie at 0x10000, 0x11000 and 0x12000.
    for (std::uint32_t i = 0; i < 3; ++i) inputs.push_back(p.add_shard(0, words, 0x10000 + 0x1000 * i));
    // The argument must lie where the first input lies. Lowering encodes the row for iteration 0,
    // and a different address there is refused as `IncompatibleRepeatRows`.
    argument = p.add_shard(0, words, 0x10000);
    target = p.add_shard(1, words, 0x40000);
    p.repeat_runs.push_back(low::RepeatRun{.provenance = {},
                                           .count = 3,
                                           .carried = {},
                                           .invariants = {},
                                           .iterated = {{.inputs = inputs, .argument = argument}},
                                           .body = {}});
  }
};

// Every patch's first value is the encoded word, and each iteration moves the address field by 0x400 units.
void expect_stepping_patches(const PhysicalExchangePhase& phase, std::uint16_t tile) {
  // An empty list passes this loop, so callers must check separately that there are patches.
  for (const ExchangeRowPatch& patch : phase.repeat_patches[tile]) {
    ASSERT_EQ(patch.values.size(), 3u);
    // `word_offset` counts words from the start of the tile's row, and iteration 0 must leave the
    // row as encoded.
    EXPECT_EQ(patch.values[0], phase.programs[tile].at(patch.word_offset));
    // Inputs are 0x1000 bytes apart, which is 0x400 words. The address field starts at bit 3, so
    // the whole instruction word grows by 0x400 * 8 = 0x2000.
    EXPECT_EQ(patch.values[1] - patch.values[0], 0x400u * 8);
    EXPECT_EQ(patch.values[2] - patch.values[1], 0x400u * 8);
  }
}

// One send with three receivers, in a short and a longer message: the snapshot must list an
// address per iteration, and the sender's row must be patched for them.
TEST(LowerExchangesTest, RepeatArgumentsGetPerIterationAddressesAndRowPatches) {
  for (const std::uint32_t words : {16u, 200u}) {
    SCOPED_TRACE(words);
    Repeat r(words);
    const BlockValueId second = r.p.add_shard(2, words, 0x40000);
    const BlockValueId third = r.p.add_shard(3, words, 0x40000);
    r.p.add_phase({logical_exchange(r.p.whole(r.argument),
                                    {r.p.whole(r.target), r.p.whole(second), r.p.whole(third)})});
    reuse::ExchangeScheduleCache cache;
    const auto lowered = lower(r.p, cache);
    ASSERT_THAT(lowered, IsOk());
    const auto& transfers = lowered->snapshot.problems[0].transfers;
    ASSERT_EQ(transfers.size(), 1u);
    // Addresses stand in iteration order, the first being the one the row is encoded with.
    EXPECT_EQ(transfers[0].source_addresses, (std::vector<std::uint32_t>{0x10000, 0x11000, 0x12000}));
    const PhysicalExchangePhase& phase = lowered->phases[0];
    // Guards the check after it, which would accept a row without patches.
    ASSERT_FALSE(phase.repeat_patches[0].empty());
    expect_stepping_patches(phase, 0);
    // Tile 1 just receives, and its target address is the same in each iteration, so there is
    // nothing to patch.
    EXPECT_TRUE(phase.repeat_patches[1].empty());
  }
}

// Combines the loopback split with a repeat: the split must shift the address of each iteration,
// not just the first.
TEST(LowerExchangesTest, ASplitLoopbackFromARepeatArgumentPatchesBothPieces) {
  Repeat r(29);
  const BlockValueId loopback = r.p.add_shard(0, 29, 0x98000);
  r.p.add_phase({logical_exchange(r.p.whole(r.argument), {r.p.whole(r.target), r.p.whole(loopback)})});
  reuse::ExchangeScheduleCache cache;
  const auto lowered = lower(r.p, cache);
  ASSERT_THAT(lowered, IsOk());
  const auto& transfers = lowered->snapshot.problems[0].transfers;
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].source_addresses, (std::vector<std::uint32_t>{0x10000, 0x11000, 0x12000}));
  // Each address is moved on by 28 words, or 0x70 bytes, while the step of 0x1000 between
  // iterations stays.
  EXPECT_EQ(transfers[1].source_addresses, (std::vector<std::uint32_t>{0x10070, 0x11070, 0x12070}));
  const PhysicalExchangePhase& phase = lowered->phases[0];
  // One patched send per piece, each starting at its own source address.
  std::set<std::uint32_t> first_addresses;
  for (const ExchangeRowPatch& patch : phase.repeat_patches[0]) {
    // Undoes the encoding: the shift drops the three bits below the address and the mask keeps 18
    // bits, leaving a word address such as 0x10070 / 4 = 0x401C.
    first_addresses.insert((patch.values[0] >> 3) & 0x3FFFF);
  }
  // Comparing sets also proves that there are patches for both pieces, so the stepping check below
  // does not run on an empty list.
  EXPECT_EQ(first_addresses, (std::set<std::uint32_t>{0x10000 / 4, 0x10070 / 4}));
  expect_stepping_patches(phase, 0);
}

// Lowers one repeat program with diagnostics off and then on. The extra events must appear in the
// second run alone, and the result must be the same in both.
TEST(LowerExchangesTest, DiagnosticsCompareTheRepeatSafeScheduleOnlyWhenAsked) {
  Repeat r(16);
  r.p.add_phase({logical_exchange(r.p.whole(r.argument), {r.p.whole(r.target)})});
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Info,
                                                                              "zel_codegen::exchange");
  const zel_platform::log::ScopedSubscriber scoped(capture);
  const std::string compared = "compared repeat-safe exchange schedule with first-iteration-only baseline";
  reuse::ExchangeScheduleCache cache;
  const auto plain = lower(r.p, cache);
  ASSERT_THAT(plain, IsOk());
  EXPECT_TRUE(capture->events_with_message(compared).empty());
  EXPECT_TRUE(capture->events_with_message("exchange scheduler diagnostics").empty());

  // Starts the diagnosed run from an empty cache like the plain one, so the flag is the one
  // difference between them.
  reuse::ExchangeScheduleCache fresh;
  const auto diagnosed =
      lower_exchanges_cached(r.p.program(), placement_of(r.p), test_support::q500_prefix(4), true, fresh);
  ASSERT_THAT(diagnosed, IsOk());
  // The comparison with the first-iteration baseline is for the log; its schedule must not replace
  // the selected one.
  EXPECT_EQ(*diagnosed, *plain);
  const auto events = capture->events_with_message(compared);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("repeat_iterations"), "3");
  // The event must report the horizon of the schedule that was returned, not that of the baseline.
  EXPECT_EQ(events[0].field("repeat_safe_horizon"), std::to_string(diagnosed->phases[0].event_cycles));
  EXPECT_EQ(capture->events_with_message("exchange scheduler diagnostics").size(), 1u);
}

// Two runs bind the same argument to different inputs. The error must come before any phase takes
// a recipe from the cache or stores one.
TEST(LowerExchangesTest, ConflictingRepeatRowsFailBeforeTheCacheIsTouched) {
  Repeat r(16);
  r.p.add_phase({logical_exchange(r.p.whole(r.argument), {r.p.whole(r.target)})});
  low::RepeatRun other = r.p.repeat_runs[0];
  // Now one run has three inputs for the argument and the other two.
  other.iterated[0].inputs.pop_back();
  r.p.repeat_runs.push_back(other);
  reuse::ExchangeScheduleCache cache;
  const auto recipe = std::make_shared<const reuse::ScheduleRecipe>();
  // Stored under id 0, the id of the program's phase, so a lowering that had started would have
  // been able to replace it.
  cache.recipes.emplace(ExchangePhaseId(0), recipe);
  EXPECT_THAT(lower(r.p, cache), IsErrDebug("IncompatibleRepeatRows"));
  ASSERT_EQ(cache.recipes.size(), 1u);
  EXPECT_EQ(cache.recipes.at(ExchangePhaseId(0)), recipe);

  // The same length with another shard at one position conflicts too.
  r.p.repeat_runs[1].iterated[0].inputs = {r.inputs[0], r.inputs[2], r.inputs[1]};
  // The second run now binds the same three shards in the order 0, 2, 1. The position is the
  // iteration, so order matters; `repeat_rows` is called directly to show where the error arises.
  EXPECT_THAT(repeat_rows(r.p.program()), IsErrDebug("IncompatibleRepeatRows"));
}

TEST(LowerExchangesTest, AmongManyRepeatTransfersTheFirstThatCannotStepGivesTheError) {
  // The iterated sources of a phase get their addresses side by side; of two transfers that cannot, the first
  // in phase order gives the error, on any thread count: one whose first iteration is not where the argument
  // lies (IncompatibleRepeatRows) and one with an iteration never placed (UnplacedShard), thousands apart.
  struct Case {
    const char* name;
    bool misplaced_first;
    const char* error;
  };
  // Both cases contain both faults and differ in which comes first, so neither error can win
  // merely by its kind.
  for (const Case& c : {Case{"misplaced first", true, "IncompatibleRepeatRows"},
                        Case{"unplaced first", false, "UnplacedShard"}}) {
    SCOPED_TRACE(c.name);
    // The last range ends at element 2 * 3999 + 1 = 7999, which fits in 8192.
    Repeat r(8192);
    const BlockValueId misplaced = r.p.add_shard(0, 8, 0x30000);
    const BlockValueId unplaced = r.p.add_shard(0, 8, 0x38000);
    // The argument lies at 0x30000 but its first input at 0x31000; all three inputs are placed, so
    // the address mismatch is the sole fault here.
    r.p.repeat_runs[0].iterated.push_back(
        {.inputs = {r.p.add_shard(0, 8, 0x31000), r.p.add_shard(0, 8, 0x32000), r.p.add_shard(0, 8, 0x33000)},
         .argument = misplaced});
    // The first input matches the argument's address, so the missing address of the second
    // iteration is the sole fault here.
    r.p.repeat_runs[0].iterated.push_back(
        {.inputs = {r.p.add_shard(0, 8, 0x38000), r.p.add_shard(0, 8, std::nullopt),
                    r.p.add_shard(0, 8, 0x3A000)},
         .argument = unplaced});
    std::vector<LogicalExchange> exchanges;
    const auto failing = [&](bool misplaced_one) {
      const BlockValueId source = misplaced_one ? misplaced : unplaced;
      exchanges.push_back(logical_exchange(r.p.view(source, 0, 8), {r.p.view(r.target, 0, 8)}));
    };
    failing(c.misplaced_first);
    // Words apart, so that no two pieces coalesce.
    for (std::uint32_t k = 1; k < 4000; ++k)
      exchanges.push_back(
          logical_exchange(r.p.view(r.argument, 2 * k, 2 * k + 1), {r.p.view(r.target, 2 * k, 2 * k + 1)}));
    // The other failing transfer comes after 3999 good ones, far enough away for another thread to
    // reach it first.
    failing(!c.misplaced_first);
    r.p.add_phase(std::move(exchanges));
    for (const std::size_t threads : {1u, 8u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      reuse::ExchangeScheduleCache cache;
      EXPECT_THAT(zel_platform::pool::with_thread_limit(threads, [&] { return lower(r.p, cache); }),
                  IsErrDebug(c.error));
    }
  }
}

// The phases alone are those of the full lowering, in phase order whichever phase is the largest, on any
// thread count, and both leave the same recipes in the cache.
TEST(LowerExchangesTest, ThePhasesAloneAreThoseOfTheFullLowering) {
  // A repeat program with two phases: the first has a stepped source and a loopback to split, the
  // second plain transfers.
  Repeat repeat(29);
  const BlockValueId loopback = repeat.p.add_shard(0, 29, 0x98000);
  repeat.p.add_phase({logical_exchange(repeat.p.whole(repeat.argument),
                                       {repeat.p.whole(repeat.target), repeat.p.whole(loopback)})});
  // These read input shards directly. Rows are looked up by argument, so being an input of a
  // repeat does not make a source iterated.
  repeat.p.add_phase({logical_exchange(V::view(repeat.inputs[1], 0, 8), {V::view(repeat.target, 0, 8)}),
                      logical_exchange(V::view(repeat.inputs[2], 8, 16), {V::view(repeat.target, 8, 16)})});
  const struct {
    const char* name;
    PlacedProgram program;
  } cases[] = {
      {"largest phase first", two_phases()},
      {"largest phase last", two_phases(/*multicast_first=*/true)},
      {"repeat rows and a split loopback", repeat.p},
  };
  for (const auto& c : cases) {
    for (const std::size_t threads : {1u, 8u}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      // Separate caches keep the second call from replaying what the first one stored, so equal
      // results are reached independently.
      reuse::ExchangeScheduleCache full_cache;
      reuse::ExchangeScheduleCache alone_cache;
      const auto [full, alone] = zel_platform::pool::with_thread_limit(threads, [&] {
        return std::pair(
            lower(c.program, full_cache),
            lower_exchange_phases_cached(c.program.program(), placement_of(c.program),
                                         test_support::q500_prefix(c.program.graph.tile_count), alone_cache));
      });
      ASSERT_THAT(full, IsOk());
      ASSERT_EQ(full->phases.size(), c.program.graph.exchange_phases.size());
      // Without this, two lowerings that returned phases in the same wrong order would still agree
      // with each other.
      for (std::size_t i = 0; i < full->phases.size(); ++i) {
        EXPECT_EQ(full->phases[i].id, ExchangePhaseId(static_cast<std::uint32_t>(i)));
        EXPECT_EQ(full->snapshot.problems[i].phase, full->phases[i].id);
      }
      ASSERT_THAT(alone, IsOk());
      EXPECT_EQ(*alone, full->phases);
      ASSERT_EQ(alone_cache.recipes.size(), full_cache.recipes.size());
      // Equal sizes plus each key being present mean equal key sets. Recipes are compared by
      // content, since each cache owns its own objects.
      for (const auto& [phase, recipe] : full_cache.recipes) {
        ASSERT_TRUE(alone_cache.recipes.contains(phase));
        EXPECT_EQ(*alone_cache.recipes.at(phase), *recipe);
      }
    }
  }
}

TEST(RowPatchesTest, PairTheRowsSendsWithTheirProvenanceInRowOrder) {
  // Two sends of the iterated argument 0 from one tile: the one placed first (offset 0x40) goes out at cycle
  // 30, the one placed second (offset 0) at cycle 10, in a gap before it; between them the tile receives.
  const RepeatRows rows{{BlockValueId(0), {BlockValueId(1), BlockValueId(2)}}};
  // The inputs are 0x2000 bytes apart, or 0x800 words, which is the step expected in the patches
  // below.
  const ShardAddresses addresses{{BlockValueId(1), 0x1000}, {BlockValueId(2), 0x3000}};
  const std::vector<std::pair<BlockValueId, std::uint32_t>> placed{{BlockValueId(0), 0x40},
                                                                   {BlockValueId(0), 0}};
  const auto activity = [](ExchangeActivityKind kind, std::uint32_t start) {
    ExchangeActivity a;
    a.kind = kind;
    a.start_cycle = start;
    return a;
  };
  // Listed in placement order, as the provenance is. The receive has no provenance entry and must
  // be skipped when sends and entries are paired.
  const std::vector<ExchangeActivity> activities{activity(ExchangeActivityKind::Send, 30),
                                                 activity(ExchangeActivityKind::Receive, 5),
                                                 activity(ExchangeActivityKind::Send, 10)};
  const auto in_row_order = provenance_in_row_order(activities, placed);
  // Sorted by start cycle, the send at cycle 10 comes before the one at 30, so the two entries
  // swap.
  EXPECT_EQ(in_row_order, (std::vector<std::pair<BlockValueId, std::uint32_t>>{placed[1], placed[0]}));
  // The row sends from 0x1000 first, then from 0x1040.
  const std::vector<std::uint32_t> row{zel_exchange::SEND_INSTRUCTION | (0x1000 / 4) << 3 | 1,
                                       zel_exchange::SEND_INSTRUCTION | (0x1040 / 4) << 3 | 1,
                                       zel_exchange::RETURN_INSTRUCTION};
  EXPECT_THAT(row_patches(row, in_row_order, rows, addresses),
              zel_platform::testing::IsOkAndHolds(
                  std::vector<ExchangeRowPatch>{{.word_offset = 0, .values = {row[0], row[0] + 0x800 * 8}},
                                                {.word_offset = 1, .values = {row[1], row[1] + 0x800 * 8}}}));
  // In placement order the first word is expected to read 0x1000 + 0x40 but encodes 0x1000. The
  // check against the first iteration catches such a mix-up instead of patching the wrong send.
  EXPECT_THAT(row_patches(row, placed, rows, addresses), IsErrDebug("IncompatibleRepeatRows"));
  // Without one send per entry the order is left as it is.
  EXPECT_EQ(provenance_in_row_order(std::span(activities).first(2), placed), placed);
}

// One send may need several address words. They share a single provenance entry, and each adds its
// own distance from the start of the send.
TEST(RowPatchesTest, EveryAddressWordOfAGroupIsPatchedAtItsOwnByteOffset) {
  const RepeatRows rows{{BlockValueId(0), {BlockValueId(1), BlockValueId(2)}}};
  const ShardAddresses addresses{{BlockValueId(1), 0x1000}, {BlockValueId(2), 0x3000}};
  // A one-word send from 0x1010, then a sending two-word instruction from 0x1014 with its operand.
  const std::vector<std::uint32_t> row{zel_exchange::SEND_INSTRUCTION | (0x1010 / 4) << 3 | 1,
                                       zel_exchange::SENDPICP_INSTRUCTION | (0x1014 / 4) << 3 | 1, 0x60000000,
                                       zel_exchange::RETURN_INSTRUCTION};
  const auto groups = zel_exchange::sender_address_instruction_groups(row);
  ASSERT_THAT(groups, IsOk());
  // Pins down how the row is read before relying on it: one group with two address words, the
  // second 4 bytes further on.
  ASSERT_EQ(groups->size(), 1u);
  ASSERT_EQ((*groups)[0].size(), 2u);
  ASSERT_EQ((*groups)[0][1].byte_offset, 4u);
  // One entry serves the whole group. Word 0 reads 0x1000 + 0x10 and word 1 reads 0x1000 + 0x10 +
  // 4; the operand in word 2 holds no address and gets no patch.
  const std::vector<std::pair<BlockValueId, std::uint32_t>> provenance{{BlockValueId(0), 0x10}};
  EXPECT_THAT(row_patches(row, provenance, rows, addresses),
              zel_platform::testing::IsOkAndHolds(
                  std::vector<ExchangeRowPatch>{{.word_offset = 0, .values = {row[0], row[0] + 0x800 * 8}},
                                                {.word_offset = 1, .values = {row[1], row[1] + 0x800 * 8}}}));
  // Outside repeats, and for sends of other shards, nothing is patched.
  EXPECT_THAT(row_patches(row, provenance, {}, addresses),
              zel_platform::testing::IsOkAndHolds(std::vector<ExchangeRowPatch>{}));
  // Shard 5 has no repeat row, so its send is passed over without an error, and its address is not
  // even looked up.
  const std::vector<std::pair<BlockValueId, std::uint32_t>> other{{BlockValueId(5), 0x10}};
  EXPECT_THAT(row_patches(row, other, rows, addresses),
              zel_platform::testing::IsOkAndHolds(std::vector<ExchangeRowPatch>{}));
}

TEST(RowPatchesTest, MismatchedProvenanceAndUnusableAddresses) {
  RepeatRows rows{{BlockValueId(0), {BlockValueId(1), BlockValueId(2)}}};
  // 0x1002 is 4098, the number in the errors below; it is no multiple of 4 and cannot be written
  // as a word address.
  const ShardAddresses addresses{{BlockValueId(1), 0x1000}, {BlockValueId(2), 0x1002}};
  // One 4-byte-unit send word reading 0x1000, then the return word.
  const std::vector<std::uint32_t> row{zel_exchange::SEND_INSTRUCTION | (0x1000 / 4) << 3 | 1,
                                       zel_exchange::RETURN_INSTRUCTION};
  const std::vector<std::pair<BlockValueId, std::uint32_t>> provenance{{BlockValueId(0), 0}};
  // One send without an entry to go with it is an error and not a row without patches.
  EXPECT_THAT(row_patches(row, {}, rows, addresses), IsErrDebug("IncompatibleRepeatRows"));
  // The second input is not word aligned.
  EXPECT_THAT(row_patches(row, provenance, rows, addresses), IsErrDebug("Exchange(Address(4098))"));
  // With the unaligned input first, its address also differs from the encoded 0x1000, yet the
  // alignment error is the one reported.
  rows[BlockValueId(0)] = {BlockValueId(2), BlockValueId(1)};
  EXPECT_THAT(row_patches(row, provenance, rows, addresses), IsErrDebug("Exchange(Address(4098))"));
  // Shard 3 has a place in the row but no entry in the address map.
  rows[BlockValueId(0)] = {BlockValueId(1), BlockValueId(3)};
  EXPECT_THAT(row_patches(row, provenance, rows, addresses), IsErrDebug("UnplacedShard"));
  // Two iterations may share a shard. The patch is still produced, with the same word twice.
  rows[BlockValueId(0)] = {BlockValueId(1), BlockValueId(1)};
  EXPECT_THAT(row_patches(row, provenance, rows, addresses),
              zel_platform::testing::IsOkAndHolds(
                  std::vector<ExchangeRowPatch>{{.word_offset = 0, .values = {row[0], row[0]}}}));
  // A first iteration other than the encoded word.
  const ShardAddresses moved{{BlockValueId(1), 0x2000}};
  EXPECT_THAT(row_patches(row, provenance, rows, moved), IsErrDebug("IncompatibleRepeatRows"));
}

}  // namespace
}  // namespace zel_codegen::exchange
