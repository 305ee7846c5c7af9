/*
 * Checks the way a stored exchange problem travels: `pending_from_problem` decodes and checks its
 * values, `schedule_exchange_problem` turns it into a physical phase, and
 * `validate_exchange_schedule` holds that phase against the problem again. `stored` and `one`
 * build the small inputs for the hand-written cases. Failures are compared with complete error
 * texts, which makes the wording and the order of the checks part of what is tested. A closing
 * randomized test runs generated phases through decoding, loopback splitting, scheduling and
 * validation.
 */
#include "zel_codegen/exchange/snapshot.hpp"

#include <gtest/gtest.h>

#include "zel_codegen/exchange/loopback.hpp"
#include "zel_codegen/exchange/test_support.hpp"

#include "zel_platform/check_rng.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::exchange {

using zel_codegen::low::graph::BlockValueId;
using zel_codegen::low::graph::ExchangePhaseId;
namespace {

using zel_platform::testing::IsErr;
using zel_platform::testing::IsOk;

// Destinations come before source addresses here, the reverse of the field order in the struct, so
// a call reads tile, receivers, sources, words.
ExchangeScheduleTransfer stored(std::uint16_t source, std::vector<ExchangeScheduleDestination> destinations,
                                std::vector<std::uint32_t> sources, std::uint32_t words,
                                bool paired = false) {
  return {.source = source,
          .source_addresses = std::move(sources),
          .destinations = std::move(destinations),
          .words = words,
          .width = paired ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Ordinary32};
}

// Phase 5 is the default because the expected messages below spell out `phase 5 transfer 0`; a new
// default breaks them.
ExchangeScheduleProblem one(ExchangeScheduleTransfer transfer, std::uint32_t phase = 5) {
  return {.phase = ExchangePhaseId(phase), .transfers = {std::move(transfer)}};
}

TEST(PendingFromProblemTest, ChecksEveryStoredValueInOrder) {
  struct Case {
    const char* name;
    ExchangeScheduleTransfer transfer;
    const char* error;
  };
  const std::string prefix = "invalid exchange-schedule snapshot: phase 5 transfer 0 ";
  // Many cases leave the values of later checks broken too, which pins the order: `sender` also
  // has no words, sources or destinations, yet the tile error must win. The word limit is tested
  // at its edge: 4149 fails here and 4148 passes in the next test. In `paired source`, 0x10004 is
  // a multiple of 4 but not of 8. In `aliased loopback`, 0x10010 and 0x10000 both give 4 when
  // shifted right by 14, so the payload would be read from and written to one memory element.
  const Case cases[] = {
      {"sender", stored(4, {}, {}, 0), "has source tile 4 outside 0..4"},
      {"no words", stored(0, {}, {}, 0), "has invalid word count 0"},
      {"too many words", stored(0, {}, {}, 4149), "has invalid word count 4149"},
      {"short paired", stored(0, {}, {}, 126, true), "has invalid 126-word paired payload"},
      {"odd paired", stored(0, {}, {}, 129, true), "has invalid 129-word paired payload"},
      {"no source", stored(0, {}, {}, 4), "has no source addresses"},
      {"unaligned source", stored(0, {}, {0x10002}, 4), "has unaligned source address 0x10002"},
      {"paired source", stored(0, {}, {0x10004}, 130, true), "has unaligned source address 0x10004"},
      {"no destination", stored(0, {}, {0x10000}, 4), "has no destinations"},
      {"destination tile", stored(0, {{4, 0x40000}}, {0x10000}, 4), "has invalid destination tile 4"},
      {"lone loopback", stored(0, {{0, 0x40000}}, {0x10000}, 4), "has invalid destination tile 0"},
      {"aliased loopback", stored(0, {{0, 0x10010}, {1, 0x40000}}, {0x10000}, 4),
       "has invalid destination tile 0"},
      {"repeated destination", stored(0, {{1, 0x40000}, {1, 0x44000}}, {0x10000}, 4),
       "has invalid destination tile 1"},
      {"unaligned destination", stored(0, {{1, 0x40002}}, {0x10000}, 4),
       "has unaligned destination address 0x40002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(pending_from_problem(one(c.transfer), 4), IsErr(prefix + c.error));
  }
  // Eight words are 32 bytes, and 0xFFFFFFF0 + 0x20 passes the 32-bit limit. This error comes
  // without the snapshot prefix, so it can't join the table above.
  EXPECT_THAT(pending_from_problem(one(stored(0, {{1, 0x40000}}, {0xFFFFFFF0}, 8)), 4),
              IsErr("exchange address arithmetic overflowed"));
}

TEST(PendingFromProblemTest, AcceptsValidValuesAndDerivesTheRest) {
  // Transfer 2 is a valid loopback: it has a second receiver, and 0x65000 and 0x98000 shift to the
  // different elements 25 and 38.
  const auto pending =
      pending_from_problem({.phase = ExchangePhaseId(0),
                            .transfers = {stored(0, {{1, 0x40000}}, {0x10000}, 4148),
                                          stored(2, {{0, 0x48000}, {1, 0x48000}}, {0x10000}, 130, true),
                                          stored(0, {{0, 0x98000}, {1, 0x98000}}, {0x65000}, 4)}},
                           4);
  ASSERT_THAT(pending, IsOk());
  EXPECT_EQ((*pending)[1].partner, std::optional<std::uint16_t>(3));
  // The shard number follows the transfer's position in the list, 1, and not its source tile, 2.
  EXPECT_EQ((*pending)[1].source_shard, BlockValueId(1));
  EXPECT_EQ((*pending)[2].source_elements, (std::vector<ExchangeMemoryElement>{{false, 0x65000 >> 14}}));
}

TEST(PendingFromProblemTest, APairPartnerOutsideAnOddPrefixIsAnInvalidSnapshot) {
  // Tile 2 lies inside a 3-tile prefix but its pair partner 3 doesn't, and a paired send needs the
  // transmit lanes of both. Scheduling must return the decoder's error unchanged.
  const auto problem = one(stored(2, {{0, 0x40000}, {1, 0x40000}}, {0x10000}, 128, true), 0);
  const char* error =
      "invalid exchange-schedule snapshot: phase 0 transfer 0 has pair partner tile 3 outside 0..3";
  EXPECT_THAT(pending_from_problem(problem, 3), IsErr(error));
  EXPECT_THAT(schedule_exchange_problem(3, problem), IsErr(error));
}

TEST(ScheduleExchangeProblemTest, TileCountMustLieInQ500) {
  const auto problem = one(stored(0, {{1, 0x40000}}, {0x10000}, 4));
  EXPECT_THAT(schedule_exchange_problem(0, problem),
              IsErr("invalid exchange-schedule snapshot: tile count 0 is outside the Q500 topology"));
  EXPECT_THAT(schedule_exchange_problem(1473, problem),
              IsErr("invalid exchange-schedule snapshot: tile count 1473 is outside the Q500 topology"));
}

TEST(ScheduleExchangeProblemTest, IdleTilesHaveTheReturnRowAndPhasesValidate) {
  const auto problem = one(stored(0, {{2, 0x40000}}, {0x10000}, 16));
  const auto run = schedule_exchange_problem(4, problem);
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(run->phase.active, (std::vector<bool>{true, false, true, false}));
  // An idle tile still gets a program, one word long, and an event cycle count of 0, so the
  // per-tile vectors have an entry for it.
  EXPECT_EQ(run->phase.programs[1], std::vector<std::uint32_t>{0x43A00000});
  EXPECT_EQ(run->phase.tile_event_cycles[1], 0u);
  EXPECT_EQ(run->phase.incoming_bases[2], 0x40000u);
  EXPECT_FALSE(run->reused);
  EXPECT_THAT(validate_exchange_schedule(4, problem, run->phase), IsOk());
}

TEST(ValidateExchangeScheduleTest, RejectsInconsistentPhases) {
  const auto problem = one(stored(0, {{2, 0x40000}}, {0x10000}, 16));
  const auto run = schedule_exchange_problem(4, problem);
  ASSERT_THAT(run, IsOk());
  const PhysicalExchangePhase& good = run->phase;
  const std::string prefix = "exchange-schedule invariant failed: ";
  struct Case {
    const char* name;
    PhysicalExchangePhase phase;
    std::string error;
  };
  std::vector<Case> cases;
  {
    auto p = good;
    p.id = ExchangePhaseId(6);
    cases.push_back({"id", p, "phase id 6 differs from snapshot phase 5"});
  }
  {
    auto p = good;
    p.programs.pop_back();
    cases.push_back({"programs", p, "phase 5 has 3 programs entries for 4 tiles"});
  }
  {
    auto p = good;
    p.repeat_patches[1].push_back({.word_offset = 0, .values = {0}});
    cases.push_back({"patches", p, "standalone phase 5 unexpectedly contains repeat patches"});
  }
  {
    auto p = good;
    p.event_cycles += 1;
    cases.push_back({"horizon", p,
                     fmt::format("phase 5 horizon {} differs from maximum tile horizon {}",
                                 good.event_cycles + 1, good.event_cycles)});
  }
  {
    auto p = good;
    p.active[1] = true;
    cases.push_back({"active", p, "phase 5 tile 1 has inconsistent active state"});
  }
  {
    auto p = good;
    p.activities[0][0].words = 15;
    cases.push_back({"words", p, "phase 5 tile 0 transfer 0 has wrong word count"});
  }
  {
    auto p = good;
    // The copy keeps the real send's interval and changes just its kind. An ordinary 32-bit
    // transfer has no partner whose lane could be busy.
    auto busy = p.activities[0][0];
    busy.kind = ExchangeActivityKind::PartnerBusy;
    p.activities[0].push_back(busy);
    cases.push_back({"partner busy of an ordinary transfer", p,
                     "phase 5 transfer 0 has a mismatched partner-busy activity"});
  }
  {
    auto p = good;
    // The duplicate covers the same interval as the original, so the bus check must report it
    // before the activity count does.
    p.activities[0].push_back(p.activities[0][0]);
    cases.push_back({"overlapping sends", p, "phase 5 tile 0 has overlapping Send bus intervals"});
  }
  {
    auto p = good;
    auto again = p.activities[2][0];
    // Start, end and memory end coincide at the tile's event cycle count, so the extra receive is
    // empty: it overlaps nothing and leaves the horizon alone, and the check that counts
    // activities has to catch it.
    again.start_cycle = again.end_cycle = again.memory_end_cycle = p.tile_event_cycles[2];
    p.activities[2].push_back(again);
    cases.push_back(
        {"second receive", p, "phase 5 transfer 0 does not have exactly one activity per destination"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(validate_exchange_schedule(4, problem, c.phase), IsErr(prefix + c.error));
  }
}

}  // namespace
}  // namespace zel_codegen::exchange

namespace zel_codegen::exchange {
namespace {

// Random phases of every transfer shape (point-to-point, multicast, loopback multicast, double-width, several
// source addresses), with colliding loopbacks split as lowering splits them, each scheduled on a Q500 prefix
// and checked by the validator.
TEST(ScheduleExchangeProblemTest, RandomPhasesOfEveryShapeValidate) {
  zel_platform::CheckRng rng(0x6f7261636c65);
  // Counts the transfers added by splitting; the final check on it proves that the random cases
  // really hit colliding loopbacks.
  std::size_t split = 0;
  for (std::uint32_t c = 0; c < 48; ++c) {
    // Gives an even count from 4 to 16, which leaves a paired sender at least one other pair to
    // send to.
    const auto tiles = static_cast<std::uint16_t>(2 * rng.uniform_inclusive<std::uint16_t>(2, 8));
    SCOPED_TRACE(testing::Message() << "case " << c);
    const ExchangeScheduleProblem generated =
        test_support::random_schedule_problem(rng, ExchangePhaseId(c), tiles);
    const auto pending = pending_from_problem(generated, tiles);
    ASSERT_THAT(pending, IsOk());
    // From here on the split problem replaces the generated one: activities refer to transfers by
    // index, so validating against `generated` would compare the wrong entries once a split has
    // shifted them.
    const ExchangeScheduleProblem problem = schedule_problem(
        generated.phase, split_colliding_loopbacks(test_support::q500_prefix(tiles), *pending));
    split += problem.transfers.size() - generated.transfers.size();
    const auto run = schedule_exchange_problem(tiles, problem);
    ASSERT_THAT(run, IsOk());
    EXPECT_THAT(validate_exchange_schedule(tiles, problem, run->phase), IsOk());
    EXPECT_LE(run->endpoint_lower_bound, run->phase.event_cycles);
  }
  EXPECT_GT(split, 0u);
}

}  // namespace
}  // namespace zel_codegen::exchange
