/*
 * Checks how exchange transfers are rewritten to the paired 64-bit width and how a phase of them
 * is then scheduled. Eligibility is tested one transfer at a time, then over a mixed list, where
 * the dense and indexed results must agree and the selected widths must be consistent with them.
 * Small hand-computed phases pin down the receive configuration and the endpoint lower bound that
 * scheduling relies on. The last tests run the optimiser and the width selection as a whole,
 * checking relations between horizons, equality with an independently built greedy schedule, and
 * the logged decision.
 */
#include "zel_codegen/exchange/optimize.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "zel_codegen/exchange/snapshot.hpp"
#include "zel_codegen/exchange/test_support.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::exchange {
namespace {

using zel_platform::testing::IsOk;

using test_support::transfer;

// Each rejected row changes the accepted first row in one respect, so a failure points at a single
// rule. The 126-word row is even yet rejected, so evenness alone does not qualify a transfer. In
// the last row the receivers 0 and 1 do form a pair, but tile 1 is also the partner that sender 0
// would borrow.
TEST(PairedAlternativesTest, EligibilityRows) {
  // Q500 partners are g and g ^ 1; tile 0's partner is 1.
  auto already_paired = transfer(0, {{2, 0x40000}, {3, 0x40000}}, 0x10000, 128);
  // Everything else equals the eligible first row, so the width alone must cause the rejection.
  already_paired.width = ExchangeItemWidth::Paired64;
  struct Case {
    const char* name;
    PendingTransfer transfer;
    bool eligible;
  };
  const Case cases[] = {
      {"one partner pair", transfer(0, {{2, 0x40000}, {3, 0x40000}}, 0x10000, 128), true},
      {"two pairs", transfer(0, {{5, 0x40000}, {2, 0x48000}, {4, 0x40000}, {3, 0x48000}}, 0x10000, 256),
       true},
      {"126 words", transfer(0, {{2, 0x40000}, {3, 0x40000}}, 0x10000, 126), false},
      {"odd words", transfer(0, {{2, 0x40000}, {3, 0x40000}}, 0x10000, 129), false},
      {"source not 8-aligned", transfer(0, {{2, 0x40000}, {3, 0x40000}}, 0x10004, 128), false},
      {"already paired", already_paired, false},
      {"incomplete pair", transfer(0, {{2, 0x40000}, {4, 0x40000}}, 0x10000, 128), false},
      {"different addresses", transfer(0, {{2, 0x40000}, {3, 0x40008}}, 0x10000, 128), false},
      {"destination not 8-aligned", transfer(0, {{2, 0x40004}, {3, 0x40004}}, 0x10000, 128), false},
      {"sender's partner receives", transfer(0, {{1, 0x40000}, {0, 0x40000}}, 0x10000, 128), false},
  };
  const auto topology = zel_exchange::Topology::q500();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result has one slot per input transfer, and an ineligible transfer is an empty slot, not
    // an error.
    const auto alternatives = paired_transfer_alternatives(std::span(&c.transfer, 1), topology, 1472);
    ASSERT_THAT(alternatives, IsOk());
    ASSERT_EQ(alternatives->size(), 1u);
    EXPECT_EQ((*alternatives)[0].has_value(), c.eligible);
    if (c.eligible) {
      const PendingTransfer& paired = *(*alternatives)[0];
      EXPECT_EQ(paired.width, ExchangeItemWidth::Paired64);
      EXPECT_EQ(paired.partner, std::optional<std::uint16_t>(1));
      // Pairing leaves the payload's word count alone; only the width and the borrowed partner
      // change.
      EXPECT_EQ(paired.words, c.transfer.words);
    }
  }
  // Destinations are regrouped pair by pair in ascending physical order.
  const auto regrouped = paired_transfer_alternatives(std::span(&cases[1].transfer, 1), topology, 1472);
  // The input order 5, 2, 4, 3 becomes 2, 3, 5, 4, with each address still attached to its tile.
  // Tile 5 stays ahead of 4, so sorting by logical number would fail here.
  EXPECT_EQ((*regrouped)[0]->destinations, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{
                                               {2, 0x48000}, {3, 0x48000}, {5, 0x40000}, {4, 0x40000}}));
}

// Slot 0 lacks receiver 7 to complete its pair and slot 2 has 126 words, which leaves slots 1, 3
// and 4 eligible.
TEST(PairedAlternativesTest, IndexedAlternativesAreTheDenseOnesInIndexOrder) {
  // Eligible transfers between ineligible ones, first and last included.
  const std::vector<PendingTransfer> pending{
      transfer(4, {{6, 0x40000}}, 0x10000, 128), transfer(0, {{2, 0x40000}, {3, 0x40000}}, 0x10000, 128),
      transfer(0, {{2, 0x40000}, {3, 0x40000}}, 0x10000, 126),
      transfer(8, {{10, 0x50000}, {11, 0x50000}}, 0x20000, 256),
      transfer(0, {{5, 0x40000}, {2, 0x48000}, {4, 0x40000}, {3, 0x48000}}, 0x10000, 256)};
  const auto topology = zel_exchange::Topology::q500();
  const auto dense = paired_transfer_alternatives(pending, topology, 1472);
  const auto indexed = indexed_paired_alternatives(pending, topology, 1472);
  ASSERT_THAT(dense, IsOk());
  ASSERT_THAT(indexed, IsOk());
  std::vector<std::size_t> indices;
  for (const auto& [index, alternative] : *indexed) {
    indices.push_back(index);
    EXPECT_EQ((*dense)[index], std::optional<PendingTransfer>(alternative));
  }
  // The loop only checks the entries that were returned; this comparison also catches a missing,
  // extra or misordered one.
  EXPECT_EQ(indices, (std::vector<std::size_t>{1, 3, 4}));
  // The chosen variant pairs exactly the eligible transfers, each in its own slot.
  const auto selected = select_transfer_widths(0, topology, pending, 1472);
  ASSERT_THAT(selected, IsOk());
  ASSERT_EQ(selected->pending.size(), pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    SCOPED_TRACE(i);
    // Selection may settle on either variant, so slot 1, known to be eligible, tells which one
    // won. If it is paired, every eligible slot must hold its alternative; otherwise every slot
    // must equal its input.
    const auto& expected =
        (*dense)[i] && selected->pending[1].width == ExchangeItemWidth::Paired64 ? *(*dense)[i] : pending[i];
    EXPECT_EQ(selected->pending[i], expected);
  }
}

// A 3-tile prefix has logical tiles 0 to 2, so sender 3 is an error for the whole call, unlike an
// in-range sender that merely has no partner.
TEST(PairedAlternativesTest, ASenderOutsideTheTopologyFailsTheCall) {
  const auto t = transfer(3, {{0, 0x40000}, {1, 0x40000}}, 0x10000, 128);
  EXPECT_THAT(paired_transfer_alternatives(std::span(&t, 1), test_support::q500_prefix(3), 3),
              zel_platform::testing::IsErr("logical tile 3 is out of range"));
}

TEST(PairedAlternativesTest, TheLastTileOfAnOddPrefixHasNoAlternativeAndItsPhaseSchedules) {
  // Logical tile 2 of a 3-tile prefix has no partner in the topology; its transfer stays ordinary.
  const auto topology = test_support::q500_prefix(3);
  std::vector<PendingTransfer> pending{transfer(2, {{0, 0x40000}, {1, 0x40000}}, 0x10000, 128)};
  const auto alternatives = paired_transfer_alternatives(pending, topology, 3);
  ASSERT_THAT(alternatives, IsOk());
  EXPECT_FALSE((*alternatives)[0].has_value());
  const auto selected = select_transfer_widths(0, topology, pending, 3);
  ASSERT_THAT(selected, IsOk());
  EXPECT_EQ(selected->pending[0].width, ExchangeItemWidth::Ordinary32);
}

TEST(ReceiveConfigurationTest, BasesOnlyForASingleIncomingPointToPointTransfer) {
  const std::vector<PendingTransfer> pending{
      transfer(0, {{1, 0x40000}}, 0x10000, 4), transfer(0, {{2, 0x41000}, {3, 0x42000}}, 0x10000, 4),
      transfer(1, {{4, 0x43000}}, 0x10000, 4), transfer(2, {{4, 0x44000}}, 0x10000, 4)};
  const auto configuration = receive_configuration(pending, 5);
  ASSERT_THAT(configuration, IsOk());
  // Tile 4 receives from tiles 1 and 2, hence the count 2 and no base. Tiles 2 and 3 each receive
  // once, but from a transfer with two destinations, so only tile 1 gets a base.
  EXPECT_EQ(configuration->counts, (std::vector<std::uint64_t>{0, 1, 1, 1, 2}));
  EXPECT_EQ(configuration->bases, (std::vector<std::uint32_t>{0, 0x40000, 0, 0, 0}));
  // With four tiles the valid destinations are 0 to 3, so tile 4 is refused.
  EXPECT_THAT(receive_configuration(pending, 4),
              zel_platform::testing::IsErr("exchange destination is not writable"));
}

TEST(EndpointWorkLowerBoundTest, LargestSendOrReceiveLoad) {
  std::vector<PendingTransfer> pending{transfer(0, {{1, 0}}, 0, 100), transfer(2, {{1, 0x100}}, 0, 50),
                                       transfer(0, {{3, 0}, {2, 0}}, 0, 30)};
  // Tile 1 receives 100 + 50 = 150, while tile 0 sends 100 + 30 = 130. The two-destination
  // transfer counts once for its sender; counted per destination, tile 0 would reach 160.
  EXPECT_EQ(endpoint_work_lower_bound(pending, 4), 150u);
  // At the paired width the 100 words cost 50, charged to both tile 0 and its partner 3. Tile 0
  // then sends 80.
  pending[0].width = ExchangeItemWidth::Paired64;
  pending[0].partner = 3;
  EXPECT_EQ(endpoint_work_lower_bound(pending, 4), 100u);  // tile 1 receives 50 + 50
  EXPECT_EQ(endpoint_work_lower_bound({}, 4), 0u);
}

TEST(OptimizePendingScheduleTest, BoundNeverExceedsTheHorizonAndKindsAreNamed) {
  const auto topology = test_support::q500_prefix(8);
  std::vector<PendingTransfer> pending;
  for (std::uint16_t t = 0; t < 8; ++t) {
    for (std::uint16_t k = 1; k <= 3; ++k) {
      // Every tile sends 600 words and receives 600, a balanced load. The three receives of a tile
      // have different `k`, so their 800-byte payloads start 0x1000 apart and do not overlap.
      pending.push_back(transfer(t, {{static_cast<std::uint16_t>((t + k) % 8), 0x40000 + 0x1000u * k}},
                                 0x10000 + 0x1000u * k, 200));
    }
  }
  const auto scheduled = optimize_owned_pending(topology, pending, 8);
  ASSERT_THAT(scheduled, IsOk());
  const auto& optimized = scheduled->optimized;
  EXPECT_LE(optimized.endpoint_lower_bound, optimized.schedule.horizon());
  EXPECT_LE(optimized.schedule.horizon(), optimized.initial_horizon);
  // Comparing the two conditions checks both directions: improvements are counted exactly when the
  // repaired schedule is the one selected.
  EXPECT_EQ(optimized.neighborhood_improvements > 0, optimized.selected_kind == "critical-neighborhood");
  EXPECT_TRUE(optimized.selected_kind == "full-duplex" || optimized.selected_kind == "matching-waves" ||
              optimized.selected_kind == "critical-neighborhood");
}

TEST(OptimizePendingScheduleTest, AGreedyScheduleThatStaysHasItsRecordsAndPrograms) {
  // The greedy schedule of this phase comes from the pass with incremental alignment validation and stays:
  // the optimisation builds its records and programs beside its candidates.
  const std::vector<PendingTransfer> pending =
      test_support::ordinary_transfers(test_support::alignment_retry_problem());
  const auto configuration = receive_configuration(pending, 8);
  ASSERT_THAT(configuration, IsOk());
  const auto topology = zel_exchange::Topology::q500();
  const auto optimized = optimize_pending_schedule(topology, pending, *configuration, 8);
  ASSERT_THAT(optimized, IsOk());
  // The comparisons below only make sense if the greedy schedule was kept, so any other kind ends
  // the test here.
  ASSERT_EQ(optimized->selected_kind, "full-duplex");
  const auto greedy = materialize_greedy_schedule({topology, SchedulingProblem(pending, 8), *configuration});
  ASSERT_THAT(greedy, IsOk());
  const MaterializedSchedule& schedule = optimized->schedule;
  EXPECT_EQ(schedule.order(), greedy->order());
  EXPECT_EQ(schedule.activities(), greedy->activities());
  EXPECT_EQ(schedule.source_provenance(), greedy->source_provenance());
  EXPECT_TRUE(schedule.has_records());
  ASSERT_TRUE(schedule.programs().has_value());
  // The greedy builder is finished separately to give reference programs for those the optimiser
  // attached.
  const auto finished = greedy->builder().finish();
  ASSERT_THAT(finished, IsOk());
  EXPECT_EQ(*schedule.programs(), *finished);
}

TEST(SelectTransferWidthsTest, LogsTheComparisonOnlyWhenSomeTransferIsEligible) {
  const auto topology = zel_exchange::Topology::q500();
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Debug,
                                                                              "zel_codegen::exchange");
  // Must stay in scope across both selections, since the events of each are checked.
  const zel_platform::log::ScopedSubscriber scoped(capture);
  // Tile 2 receives without its partner 3, so there is no paired candidate and nothing to compare.
  ASSERT_THAT(select_transfer_widths(7, topology, {transfer(0, {{2, 0x40000}}, 0x10000, 128)}, 8), IsOk());
  EXPECT_TRUE(capture->events_with_message("compared ordinary and paired exchange schedules").empty());
  const auto selected =
      select_transfer_widths(7, topology, {transfer(0, {{2, 0x88000}, {3, 0x88000}}, 0x80000, 4096)}, 8);
  ASSERT_THAT(selected, IsOk());
  const auto compared = capture->events_with_message("compared ordinary and paired exchange schedules");
  ASSERT_EQ(compared.size(), 1u);
  EXPECT_EQ(compared[0].field("phase"), "7");
  EXPECT_EQ(compared[0].field("candidates"), "1");
  EXPECT_EQ(compared[0].field("use_paired"), "true");
}

}  // namespace
}  // namespace zel_codegen::exchange
