#include "zel_exchange/builder.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zel_exchange/diagnostic.hpp"
#include "zel_exchange/test_support.hpp"
#include "zel_exchange/test_support/phase.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/testing.hpp"

namespace zel_exchange {

using zel_exchange::diagnostic::validate_tile_program;
using zel_exchange::encoding::TileProgramSchedule;
namespace {

using ::testing::ElementsAre;
using zel_platform::CheckRng;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsErrDebug;
using zel_platform::testing::IsOk;
using zel_platform::testing::IsOkAndHolds;

using test_support::assemble;
using test_support::borrowed_of;
using test_support::expect_incremental_equals_scratch;
using test_support::ordinary;
using test_support::q500;
using test_support::random_phase;
using test_support::RandomPhase;
using test_support::Transfer;

// Places transfers one by one like schedule materialisation, keeping the plans alive.
class Phase {
 public:
  explicit Phase(std::uint16_t tiles, std::optional<std::uint64_t> budget = std::nullopt)
      : builder_(budget ? PhaseProgramBuilder(tiles).with_validation_budget(*budget)
                        : PhaseProgramBuilder(tiles)) {}

  // Searches, checks the search's properties and commits. Returns the offset.
  ExchangeResult<std::uint32_t> place(const Transfer& transfer, std::uint32_t lower_bound, bool validate) {
    ZEL_TRY(MulticastPlan assembled, assemble(transfer));
    plans_.push_back(std::make_unique<MulticastPlan>(std::move(assembled)));
    ZEL_TRY(const PreparedTransfer prepared, plans_.back()->prepare());
    const auto borrowed = borrowed_of(transfer);
    ZEL_TRY(const std::uint32_t offset,
            validate
                ? builder_.earliest_transfer_offset(transfer.sender, borrowed, transfer.receivers, prepared,
                                                    transfer.words, lower_bound)
                : builder_.earliest_transfer_offset_deferred(transfer.sender, borrowed, transfer.receivers,
                                                             prepared, transfer.words, lower_bound));
    EXPECT_GE(offset, lower_bound);
    // Idempotent: searching from the result finds the result again, without charging the budget twice.
    const auto budget_before = builder_.remaining_budget();
    EXPECT_THAT(validate
                    ? builder_.earliest_transfer_offset(transfer.sender, borrowed, transfer.receivers,
                                                        prepared, transfer.words, offset)
                    : builder_.earliest_transfer_offset_deferred(
                          transfer.sender, borrowed, transfer.receivers, prepared, transfer.words, offset),
                IsOkAndHolds(offset));
    EXPECT_EQ(builder_.remaining_budget(), budget_before);
    EXPECT_EQ(builder_.has_staged_transfer(), validate);
    ZEL_TRY(const PhaseTransferTiming timing, builder_.transfer_timing_at(transfer.sender, transfer.receivers,
                                                                          prepared, offset, transfer.words));
    EXPECT_THAT(builder_.append_transfer_at(transfer.sender, borrowed, transfer.receivers, prepared, offset,
                                            transfer.words),
                IsOkAndHolds(timing));
    EXPECT_FALSE(builder_.has_staged_transfer());
    return offset;
  }

  PhaseProgramBuilder& builder() { return builder_; }

 private:
  PhaseProgramBuilder builder_;
  std::vector<std::unique_ptr<MulticastPlan>> plans_;
};

// Every row decodes, validates against its schedule, ends with the return word, holds no sync word, and is as
// long as its tile's horizon.
void expect_valid_programs(const PhaseProgramBuilder& builder, const PhasePrograms& programs) {
  ASSERT_EQ(programs.programs.size(), builder.tile_count());
  ASSERT_EQ(programs.event_cycles, builder.event_cycles());
  for (std::size_t tile = 0; tile < programs.programs.size(); ++tile) {
    const auto& program = programs.programs[tile];
    const std::uint32_t horizon = builder.schedules()[tile].horizon;
    ASSERT_EQ(programs.tile_event_cycles[tile], horizon);
    ASSERT_EQ(program.has_value(), horizon != 0);
    if (!program) continue;
    ASSERT_FALSE(program->empty());
    ASSERT_EQ(program->back(), RETURN_INSTRUCTION);
    ASSERT_EQ(std::count(program->begin(), program->end(), SYNC_SUPERVISOR_INSTRUCTION), 0);
    ASSERT_THAT(plan_event_cycles(*program), IsOkAndHolds(horizon));
    ASSERT_THAT(validate_tile_program(tile, builder.schedules()[tile], *program), IsOk());
    // Repeat patches find one address group per outgoing message.
    const auto groups = sender_address_instruction_groups(*program);
    ASSERT_THAT(groups, IsOk());
    ASSERT_EQ(groups->size(), builder.schedules()[tile].senders.size());
  }
}

TEST(PhaseBuilderTest, EmptyAndIdleTiles) {
  const PhaseProgramBuilder none(0);
  EXPECT_THAT(none.finish(), IsOkAndHolds(PhasePrograms{}));
  EXPECT_EQ(PhaseProgramBuilder(1472).tile_count(), 1472);

  Phase phase(4);
  ASSERT_THAT(phase.place(ordinary(0, {2}, 10), 0, true), IsOkAndHolds(0u));
  const auto programs = phase.builder().finish();
  ASSERT_THAT(programs, IsOk());
  EXPECT_FALSE(programs->programs[1].has_value());
  EXPECT_EQ(programs->tile_event_cycles[1], 0u);
  EXPECT_EQ(phase.builder().active_tile_count(), 2u);
  EXPECT_EQ(phase.builder().tile_event_horizon(1), 0u);
  EXPECT_EQ(phase.builder().tile_event_horizon(2), programs->tile_event_cycles[2]);
  EXPECT_EQ(phase.builder().tile_event_horizon(9), 0u);
  expect_valid_programs(phase.builder(), *programs);
  // finish is repeatable and gives the same words.
  EXPECT_THAT(phase.builder().finish(), IsOkAndHolds(*programs));
}

TEST(PhaseBuilderTest, SenderMessagesQueueBehindEachOther) {
  Phase phase(8);
  ASSERT_THAT(phase.place(ordinary(0, {2}, 100), 0, true), IsOkAndHolds(0u));
  const std::uint32_t first_end = phase.builder().schedules()[0].senders[0].end;
  const auto second = phase.place(ordinary(0, {4}, 10), 0, true);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(phase.builder().schedules()[0].senders[1].start, first_end);  // starts exactly at the end
  expect_incremental_equals_scratch(phase.builder());
  ASSERT_THAT(phase.builder().finish(), IsOk());
}

// A sender with runs of back-to-back messages and gaps between them: the search walks each run to the first
// gap that the new message fits, the one that trying every offset from the lower bound finds (every receiver
// is a fresh tile, so only the sender's messages can refuse an offset).
TEST(PhaseBuilderTest, SenderSearchFindsTheFirstGapThatFits) {
  CheckRng rng(0x67617073);
  for (int c = 0; c < 12; ++c) {
    Phase phase(200);
    std::uint16_t receiver = 1;
    for (int m = 0; m < 40; ++m) {
      // Several messages from one lower bound queue behind each other; a new bound may open a gap.
      const std::uint32_t bound = rng.below(3) == 0 ? rng.uniform_inclusive<std::uint32_t>(0, 4000) : 0;
      ASSERT_THAT(phase.place(ordinary(0, {receiver++}, rng.uniform_inclusive<std::uint32_t>(1, 60)), bound,
                              /*validate=*/false),
                  IsOk());
    }
    const PhaseProgramBuilder& builder = phase.builder();
    const auto& senders = builder.schedules()[0].senders;
    for (int probe = 0; probe < 20; ++probe) {
      const Transfer transfer = ordinary(0, {receiver}, rng.uniform_inclusive<std::uint32_t>(1, 120));
      const auto plan = assemble(transfer);
      ASSERT_THAT(plan, IsOk());
      const auto prepared = plan->prepare();
      ASSERT_THAT(prepared, IsOk());
      const std::uint32_t bound = rng.uniform_inclusive<std::uint32_t>(0, 3000);
      std::uint32_t expected = bound;
      const auto overlaps = [&](std::uint32_t offset) {
        const std::uint32_t start = offset + prepared->sender_start;
        const std::uint32_t end = offset + prepared->sender_end;
        return std::any_of(senders.begin(), senders.end(),
                           [&](const auto& row) { return row.start < end && start < row.end; });
      };
      while (overlaps(expected)) ++expected;
      EXPECT_THAT(builder.earliest_transfer_offset_deferred(0, {}, transfer.receivers, *prepared,
                                                            transfer.words, bound),
                  IsOkAndHolds(expected))
          << "case " << c << ", probe " << probe;
    }
  }
}

TEST(PhaseBuilderTest, ErrorsLeaveTheSchedulesUnchanged) {
  Phase phase(4);
  ASSERT_THAT(phase.place(ordinary(0, {2}, 100), 0, true), IsOk());
  PhaseProgramBuilder& builder = phase.builder();
  const std::vector<TileProgramSchedule> before = builder.schedules();
  const auto plan = assemble(ordinary(0, {1}, 10));
  ASSERT_THAT(plan, IsOk());
  const auto prepared = plan->prepare();
  ASSERT_THAT(prepared, IsOk());
  const std::uint16_t one[] = {1};
  const std::uint16_t twice[] = {1, 1};
  const std::uint16_t outside[] = {9};
  const std::uint16_t self[] = {0};
  // Overlapping the first message by one cycle.
  const std::uint32_t overlap = builder.schedules()[0].senders[0].end - prepared->sender_start - 1;
  EXPECT_THAT(builder.prepare_transfer_at(0, one, *prepared, overlap, 10, false),
              IsErr("exchange schedule is not encodable: overlapping outgoing messages"));
  EXPECT_THAT(builder.prepare_transfer_at(0, twice, *prepared, 1000, 10, false),
              IsErr("exchange schedule is not encodable: receiver row count"));
  EXPECT_THAT(builder.prepare_transfer_at(9, one, *prepared, 1000, 10, false), IsErrDebug("Tile(9)"));
  EXPECT_THAT(builder.prepare_transfer_at(0, outside, *prepared, 1000, 10, false), IsErrDebug("Tile(9)"));
  EXPECT_THAT(builder.append_transfer_at(0, self, one, *prepared, 1000, 10), IsErrDebug("DuplicateTile"));
  EXPECT_THAT(builder.append_transfer_at(0, one, one, *prepared, 1000, 10), IsErrDebug("DuplicateTile"));
  const std::uint16_t lenders[] = {3, 3};
  EXPECT_THAT(builder.append_transfer_at(0, lenders, one, *prepared, 1000, 10), IsErrDebug("DuplicateTile"));
  const auto two_receivers = assemble(ordinary(0, {1, 3}, 10));
  const auto two_prepared = two_receivers->prepare();
  EXPECT_THAT(builder.prepare_transfer_at(0, twice, *two_prepared, 1000, 10, false),
              IsErrDebug("DuplicateTile"));
  for (std::size_t tile = 0; tile < before.size(); ++tile) {
    EXPECT_EQ(builder.schedules()[tile].senders, before[tile].senders);
    EXPECT_EQ(builder.schedules()[tile].receive_events, before[tile].receive_events);
    EXPECT_EQ(builder.schedules()[tile].horizon, before[tile].horizon);
  }
}

TEST(PhaseBuilderTest, ReceivesOnOneTileFollowEachOther) {
  Phase phase(8);
  ASSERT_THAT(phase.place(ordinary(0, {2}, 60), 0, true), IsOk());
  const auto state = phase.builder().schedules()[2].receive_state;
  ASSERT_TRUE(state.has_value());
  // A second receive into the same tile, continuing the same buffer: its pointer event drops out, and its
  // source may start where the first source ended, replacing the first teardown.
  Transfer next = ordinary(4, {2}, 30, 0x40000 + 60 * 4);
  ASSERT_THAT(phase.place(next, 0, true), IsOk());
  const auto& events = phase.builder().schedules()[2].receive_events;
  std::size_t pointers = 0;
  for (const ReceiveEvent& event : events) pointers += event.kind == ReceiveEventKind::Pointer ? 1 : 0;
  EXPECT_EQ(pointers, 1u);
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_LE(events[i - 1].cycle, events[i].cycle);
    // the second source replaced the first teardown where they met: never two XPIC controls at one cycle
    EXPECT_FALSE(events[i - 1].cycle == events[i].cycle && is_xpic_kind(events[i - 1].kind) &&
                 is_xpic_kind(events[i].kind));
  }
  EXPECT_GE(phase.builder().schedules()[2].receive_state->pointer_end, state->pointer_end + 30);
  expect_incremental_equals_scratch(phase.builder());
  const auto programs = phase.builder().finish();
  ASSERT_THAT(programs, IsOk());
  expect_valid_programs(phase.builder(), *programs);
}

TEST(PhaseBuilderTest, BorrowedLaneGetsASendFloorAndARow) {
  Phase phase(8);
  Transfer paired{0, {2, 3}, 64, true, 0x10000, {0x40000, 0x40000}};
  ASSERT_THAT(phase.place(paired, 0, true), IsOk());
  const TileProgramSchedule& lender = phase.builder().schedules()[1];
  EXPECT_GT(lender.send_floor, 0u);
  EXPECT_EQ(lender.horizon, lender.send_floor);
  const auto programs = phase.builder().finish();
  ASSERT_THAT(programs, IsOk());
  ASSERT_TRUE(programs->programs[1].has_value());
  EXPECT_THAT(*programs->programs[1],
              ::testing::Each(::testing::AnyOf(::testing::Ge(0x40A00000u), RETURN_INSTRUCTION)));
  // The lender's own send waits for the loan to end.
  const auto offset = phase.place(ordinary(1, {4}, 10), 0, true);
  ASSERT_THAT(offset, IsOk());
  EXPECT_GE(phase.builder().schedules()[1].senders[0].start, lender.send_floor);
}

TEST(PhaseBuilderTest, SearchRespectsBorrowedLanesAndEarlierReceives) {
  Phase phase(8);
  ASSERT_THAT(phase.place(ordinary(3, {4}, 400), 0, true), IsOk());
  const std::uint32_t lender_end = phase.builder().schedules()[3].senders[0].end;
  // Sender 2 borrows the lane of 3 (its partner): the offset waits for 3's message to end.
  Transfer paired{2, {4, 5}, 64, true, 0x10000, {0x48000, 0x48000}};
  const auto offset = phase.place(paired, 0, true);
  ASSERT_THAT(offset, IsOk());
  EXPECT_GE(*offset, lender_end);
  // A receive on tile 4 starts its pointer no earlier than the previous pointer end.
  const std::uint32_t pointer_end = phase.builder().schedules()[4].receive_state->pointer_end;
  const auto plan = assemble(ordinary(6, {4}, 20, 0x4C000));
  const auto prepared = plan->prepare();
  const std::uint16_t receivers[] = {4};
  const auto next = phase.builder().earliest_transfer_offset_deferred(6, {}, receivers, *prepared, 20, 0);
  ASSERT_THAT(next, IsOk());
  EXPECT_GE(*next + *prepared->receive_rows[0].pointer, pointer_end);
  EXPECT_GE(*next + *prepared->receive_rows[0].source,
            phase.builder().schedules()[4].receive_state->source_end);
}

TEST(PhaseBuilderTest, StagedTrialIsUsedOnlyForTheSameTransfer) {
  Phase phase(8);
  const auto plan = assemble(ordinary(0, {2}, 10));
  const auto prepared = plan->prepare();
  const std::uint16_t receivers[] = {2};
  PhaseProgramBuilder& builder = phase.builder();
  ASSERT_THAT(builder.earliest_transfer_offset(0, {}, receivers, *prepared, 10, 5), IsOkAndHolds(5u));
  EXPECT_TRUE(builder.has_staged_transfer());
  // A different offset: a fresh trial, and no staged trial afterwards.
  ASSERT_THAT(builder.append_transfer_at(0, {}, receivers, *prepared, 7, 10), IsOk());
  EXPECT_FALSE(builder.has_staged_transfer());
  EXPECT_EQ(builder.schedules()[0].senders[0].start, 7 + prepared->sender_start);
}

TEST(PhaseBuilderTest, BudgetIsChargedOnceAndNeverWraps) {
  const auto plan = assemble(ordinary(0, {2}, 10));
  const auto prepared = plan->prepare();
  const std::uint16_t receivers[] = {2};
  PhaseProgramBuilder small = PhaseProgramBuilder(4).with_validation_budget(1);
  EXPECT_THAT(small.earliest_transfer_offset(0, {}, receivers, *prepared, 10, 0),
              IsErr("exchange incremental-encoding work budget exhausted"));
  EXPECT_EQ(small.remaining_budget(), 1u);
  EXPECT_THAT(small.earliest_transfer_offset_deferred(0, {}, receivers, *prepared, 10, 0), IsOkAndHolds(0u));
  EXPECT_EQ(small.remaining_budget(), 1u);

  PhaseProgramBuilder builder = PhaseProgramBuilder(4).with_validation_budget(10);
  ASSERT_THAT(builder.earliest_transfer_offset(0, {}, receivers, *prepared, 10, 0), IsOk());
  EXPECT_EQ(builder.remaining_budget(), 8u);  // (0 + 0 + 1) for the sender and for the receiver
  ASSERT_THAT(builder.earliest_transfer_offset(0, {}, receivers, *prepared, 10, 0), IsOk());
  EXPECT_EQ(builder.remaining_budget(), 8u);
}

TEST(PhaseBuilderTest, TrialCopiesShareOneBudgetAcrossThreads) {
  const auto plan = assemble(ordinary(0, {2}, 10));
  const auto prepared = plan->prepare();
  const std::uint16_t receivers[] = {2};
  const PhaseProgramBuilder builder = PhaseProgramBuilder(4).with_validation_budget(1000);
  std::vector<std::thread> threads;
  std::vector<int> successes(8, 0);
  for (std::size_t t = 0; t < successes.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 100; ++round) {
        PhaseProgramBuilder copy = builder;  // each trial starts from the shared budget
        if (copy.earliest_transfer_offset(0, {}, receivers, *prepared, 10,
                                          static_cast<std::uint32_t>(round))) {
          ++successes[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int total = 0;
  for (const int s : successes) total += s;
  // Each trial costs 2: exactly 500 of the 800 trials fit, and the counter ends at 0 without wrapping.
  EXPECT_EQ(total, 500);
  EXPECT_EQ(builder.remaining_budget(), 0u);
}

// A multicast that includes its own sender: its teardown on the sender tile lands at source + n, one cycle
// after its own send starts when n = -time_to_mux(s, s). That transfer cannot be encoded at any offset.
TEST(PhaseBuilderTest, LoopbackMulticastIsUnencodableOnlyAtOneWordCount) {
  const std::uint32_t fatal_count = static_cast<std::uint32_t>(-time_to_mux(0, 0));
  ASSERT_EQ(fatal_count, 29u);
  for (std::uint32_t count = 1; count <= 64; ++count) {
    SCOPED_TRACE(count);
    const Transfer loop = ordinary(0, {0, 1}, count, 0x60000);
    Phase validating(4);
    const auto offset = validating.place(loop, 0, true);
    Phase deferred(4);
    const auto deferred_offset = deferred.place(loop, 0, false);
    ASSERT_THAT(deferred_offset, IsOk());
    if (count == fatal_count) {
      EXPECT_THAT(offset, IsErr("exchange schedule is not encodable: unencodable initial send control"));
      EXPECT_THAT(deferred.builder().finish(),
                  IsErr("exchange schedule is not encodable: unencodable initial send control"));
      // Later offsets do not help: the collision moves with the transfer.
      for (const std::uint32_t lower : {1u, 100u, 5000u}) {
        Phase later(4);
        EXPECT_THAT(later.place(loop, lower, true),
                    IsErr("exchange schedule is not encodable: unencodable initial send control"));
      }
    } else {
      ASSERT_THAT(offset, IsOkAndHolds(0u));
      const auto programs = validating.builder().finish();
      ASSERT_THAT(programs, IsOk());
      expect_valid_programs(validating.builder(), *programs);
      EXPECT_THAT(deferred.builder().finish(), IsOkAndHolds(*programs));
    }
  }
}

// Where several tiles fail to encode, `finish` names the lowest one's reason at any thread count, although
// it encodes the tiles side by side: a loopback multicast that cannot encode on its sender, below or above
// the tile of an alignment failure.
TEST(PhaseBuilderTest, FinishReportsTheLowestFailingTile) {
  const auto failing_loopback = [](std::uint16_t tile, std::uint16_t other) {
    return ordinary(tile, {tile, other}, static_cast<std::uint32_t>(-time_to_mux(tile, tile)), 0x60000);
  };
  const std::string alignment = "exchange schedule is not encodable: SENDPICP instruction alignment";
  const std::string loopback = "exchange schedule is not encodable: unencodable initial send control";
  for (const auto& [loop_tile, other, expected] :
       {std::tuple<std::uint16_t, std::uint16_t, std::string>{0, 5, loopback}, {12, 13, alignment}}) {
    SCOPED_TRACE(loop_tile);
    Phase phase(16);
    ASSERT_THAT(phase.place(Transfer{1, {2, 3}, 1115, true, 0x10000, {0x44000, 0x44000}}, 0, true), IsOk());
    ASSERT_THAT(phase.place(ordinary(4, {2}, 54, 0x44000), 809, false), IsOk());
    ASSERT_THAT(phase.place(failing_loopback(loop_tile, other), 0, false), IsOk());
    for (const std::size_t threads : {1u, 8u}) {
      EXPECT_THAT(zel_platform::pool::with_thread_limit(threads, [&] { return phase.builder().finish(); }),
                  IsErr(expected));
    }
  }
}

// A commit without a validating search may leave a tile whose schedule does not encode (finish reports it).
// A later transfer onto that tile fails its trial at every offset that leaves the broken part in front of
// it, so the search must stop there with the encoder's reason instead of stepping towards 2^32 (or, with a
// budget, running the budget dry and hiding the reason).
TEST(PhaseBuilderTest, SearchStopsWhereATileAlreadyFailsToEncode) {
  for (const std::optional<std::uint64_t> budget :
       {std::optional<std::uint64_t>(1u << 14), std::optional<std::uint64_t>()}) {
    SCOPED_TRACE(budget.has_value());
    Phase phase(16, budget);
    Transfer paired{1, {2, 3}, 1115, true, 0x10000, {0x44000, 0x44000}};
    ASSERT_THAT(phase.place(paired, 0, true), IsOk());
    ASSERT_THAT(phase.place(ordinary(4, {2}, 54, 0x44000), 809, false), IsOk());
    ASSERT_THAT(phase.builder().finish(),
                IsErr("exchange schedule is not encodable: SENDPICP instruction alignment"));
    const auto plan = assemble([] {
      Transfer third = ordinary(8, {3, 2}, 1713, 0x44000);
      third.destinations[1] = 0x440D8;
      return third;
    }());
    ASSERT_THAT(plan, IsOk());
    const auto prepared = plan->prepare();
    ASSERT_THAT(prepared, IsOk());
    const std::uint16_t receivers[] = {3, 2};
    EXPECT_THAT(phase.builder().earliest_transfer_offset(8, {}, receivers, *prepared, 1713, 0),
                IsErr("exchange schedule is not encodable: SENDPICP instruction alignment"));
    if (budget) {
      EXPECT_GT(*phase.builder().remaining_budget(), 0u);
    }
    EXPECT_FALSE(phase.builder().has_staged_transfer());
  }
}

// Random phases: properties of every search, commit and finished program.
// The failures a random transfer may legitimately meet.
bool expected_failure(const Transfer& transfer, const ExchangeError& error) {
  if (transfer.paired && error.has_reason("paired receive coincident controls")) return true;
  const bool loopback = std::find(transfer.receivers.begin(), transfer.receivers.end(), transfer.sender) !=
                        transfer.receivers.end();
  return loopback && error.has_reason("unencodable initial send control") &&
         transfer.words == static_cast<std::uint32_t>(-time_to_mux(q500().physical(transfer.sender),
                                                                   q500().physical(transfer.sender)));
}

// Places the transfers (validating each offset, or deferring the proof to finish) and finishes the phase.
ExchangeResult<PhasePrograms> run_random_phase(const RandomPhase& random, bool validate,
                                               std::size_t& placed) {
  Phase phase(random.tiles, std::uint64_t{1} << 40);
  for (const auto& [transfer, ready] : random.transfers) {
    const auto offset = phase.place(transfer, ready, validate);
    if (!offset) {
      EXPECT_TRUE(expected_failure(transfer, offset.error()))
          << zel_platform::debug_string(offset.error()) << " for sender " << transfer.sender << " words "
          << transfer.words << " receivers " << zel_platform::debug_string(transfer.receivers);
      continue;
    }
    ++placed;
    expect_incremental_equals_scratch(phase.builder());
    if (::testing::Test::HasFatalFailure()) return PhasePrograms{};
  }
  const auto programs = phase.builder().finish();
  if (programs) expect_valid_programs(phase.builder(), *programs);
  return programs;
}

TEST(PhaseBuilderTest, RandomPhasesEncodeValidateAndRepeat) {
  CheckRng rng(0x706861736573);
  std::size_t placed = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const RandomPhase random = random_phase(rng);
    const auto first = run_random_phase(random, true, placed);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_THAT(first, IsOk());
    EXPECT_EQ(run_random_phase(random, true, placed), first);
    // Without the trial encodings, finish proves the programs or reports why not; scheduling then retries
    // with validation only for an alignment failure.
    std::size_t deferred_placed = 0;
    const auto deferred = run_random_phase(random, false, deferred_placed);
    if (!deferred) {
      EXPECT_TRUE(deferred.error().has_reason("SENDPICP instruction alignment") ||
                  deferred.error().has_reason("unencodable initial send control"))
          << zel_platform::debug_string(deferred.error());
    }
  }
  EXPECT_GT(placed, 500u);
}

// A commit without a staged trial changes the schedules themselves: it must leave every touched tile exactly
// as the trial copies of `prepare_transfer_at` would, and fail alike without changing anything.
TEST(PhaseBuilderTest, CommitInPlaceMatchesTheTrialCopies) {
  CheckRng rng(0x696e706c616365);
  std::size_t compared = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const RandomPhase random = random_phase(rng);
    PhaseProgramBuilder builder(random.tiles);
    for (const auto& [transfer, ready] : random.transfers) {
      const auto plan = assemble(transfer);
      if (!plan) continue;
      const auto prepared = plan->prepare();
      ASSERT_THAT(prepared, IsOk());
      const auto borrowed = borrowed_of(transfer);
      const auto offset = builder.earliest_transfer_offset_deferred(
          transfer.sender, borrowed, transfer.receivers, *prepared, transfer.words, ready);
      if (!offset) continue;
      const auto trial = builder.prepare_transfer_at(transfer.sender, transfer.receivers, *prepared, *offset,
                                                     transfer.words, false);
      const std::vector<TileProgramSchedule> before = builder.schedules();
      const auto committed = builder.append_transfer_at(transfer.sender, borrowed, transfer.receivers,
                                                        *prepared, *offset, transfer.words);
      ASSERT_EQ(committed.has_value(), trial.has_value());
      if (!trial) {
        EXPECT_EQ(committed.error(), trial.error());
        for (std::size_t tile = 0; tile < before.size(); ++tile) {
          EXPECT_EQ(builder.schedules()[tile].senders, before[tile].senders);
          EXPECT_EQ(builder.schedules()[tile].receive_events, before[tile].receive_events);
          EXPECT_EQ(builder.schedules()[tile].receive_state, before[tile].receive_state);
        }
        continue;
      }
      for (const auto& [tile, copy] : *trial) {
        const TileProgramSchedule& schedule = builder.schedules()[tile];
        EXPECT_EQ(schedule.senders, copy.senders) << "tile " << tile;
        EXPECT_EQ(schedule.receive_events, copy.receive_events) << "tile " << tile;
        EXPECT_EQ(schedule.receive_state, copy.receive_state) << "tile " << tile;
        EXPECT_EQ(schedule.horizon, copy.horizon) << "tile " << tile;
        EXPECT_EQ(schedule.send_floor, copy.send_floor) << "tile " << tile;
        EXPECT_EQ(schedule.base, copy.base) << "tile " << tile;
        EXPECT_EQ(schedule.base_senders, copy.base_senders) << "tile " << tile;
        EXPECT_EQ(schedule.base_receives, copy.base_receives) << "tile " << tile;
      }
      ++compared;
      // Encoding now and then lets later commits resume from a cached encoding.
      if (compared % 3 == 0) (void)builder.schedules()[transfer.sender].encoded();
    }
  }
  EXPECT_GT(compared, 300u);
}

// The validating search tries each candidate on the tile schedules themselves: whatever it finds, failed
// trials included, it must leave every tile as it was, and the encodings it proves, which the commit
// installs, must be those of the committed schedules. The commit takes the trial's windows and checks over:
// it must give the timing and schedules of a commit that has no trial, made on a builder that never
// searches.
TEST(PhaseBuilderTest, ValidatingSearchTakesItsTrialsBackAndTheCommitKeepsTheirEncodings) {
  CheckRng rng(0x7472795f696e706c);
  std::size_t committed = 0;
  std::size_t stepped = 0;  // searches past a candidate whose trial failed
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const RandomPhase random = random_phase(rng);
    PhaseProgramBuilder builder =
        PhaseProgramBuilder(random.tiles).with_validation_budget(std::uint64_t{1} << 40);
    PhaseProgramBuilder plain(random.tiles);
    for (const auto& [transfer, ready] : random.transfers) {
      const auto plan = assemble(transfer);
      if (!plan) continue;
      const auto prepared = plan->prepare();
      ASSERT_THAT(prepared, IsOk());
      const auto borrowed = borrowed_of(transfer);
      const std::vector<TileProgramSchedule> before = builder.schedules();
      const auto candidate = builder.earliest_transfer_offset_deferred(
          transfer.sender, borrowed, transfer.receivers, *prepared, transfer.words, ready);
      const auto offset = builder.earliest_transfer_offset(transfer.sender, borrowed, transfer.receivers,
                                                           *prepared, transfer.words, ready);
      for (std::size_t tile = 0; tile < before.size(); ++tile) {
        const TileProgramSchedule& schedule = builder.schedules()[tile];
        ASSERT_EQ(schedule.senders, before[tile].senders) << "tile " << tile;
        ASSERT_EQ(schedule.receive_events, before[tile].receive_events) << "tile " << tile;
        ASSERT_EQ(schedule.horizon, before[tile].horizon) << "tile " << tile;
        ASSERT_EQ(schedule.receive_state, before[tile].receive_state) << "tile " << tile;
      }
      if (candidate && (!offset || *offset != *candidate)) ++stepped;
      if (!offset) continue;
      // The trial copies prove the same offset.
      EXPECT_THAT(builder.prepare_transfer_at(transfer.sender, transfer.receivers, *prepared, *offset,
                                              transfer.words, true),
                  IsOk());
      const auto timing = builder.append_transfer_at(transfer.sender, borrowed, transfer.receivers, *prepared,
                                                     *offset, transfer.words);
      ASSERT_THAT(timing, IsOk());
      ASSERT_EQ(plain.append_transfer_at(transfer.sender, borrowed, transfer.receivers, *prepared, *offset,
                                         transfer.words),
                timing);
      ++committed;
      for (std::size_t tile = 0; tile < before.size(); ++tile) {
        const TileProgramSchedule& schedule = builder.schedules()[tile];
        const TileProgramSchedule& expected = plain.schedules()[tile];
        ASSERT_EQ(schedule.senders, expected.senders) << "tile " << tile;
        ASSERT_EQ(schedule.receive_events, expected.receive_events) << "tile " << tile;
        ASSERT_EQ(schedule.receive_state, expected.receive_state) << "tile " << tile;
        ASSERT_EQ(schedule.horizon, expected.horizon) << "tile " << tile;
        ASSERT_EQ(schedule.send_floor, expected.send_floor) << "tile " << tile;
      }
      std::vector<std::uint16_t> touched(transfer.receivers.begin(), transfer.receivers.end());
      touched.push_back(transfer.sender);
      for (const std::uint16_t tile : touched) {
        const TileProgramSchedule& schedule = builder.schedules()[tile];
        const auto* installed = schedule.encoding.get();
        ASSERT_NE(installed, nullptr) << "tile " << tile;
        const auto scratch = encoding::build_scheduled_program(schedule.senders, schedule.receive_events,
                                                               schedule.horizon, encoding::EncodingBase{});
        ASSERT_THAT(scratch, IsOk());
        EXPECT_EQ((*installed)->words.to_vector(), scratch->words.to_vector()) << "tile " << tile;
      }
    }
  }
  EXPECT_GT(committed, 300u);
  EXPECT_GT(stepped, 0u);
}

}  // namespace
}  // namespace zel_exchange
