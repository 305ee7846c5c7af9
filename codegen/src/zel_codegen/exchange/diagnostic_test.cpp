/*
 * Checks two reports on a scheduled exchange phase: what one tile's program row shares memory
 * elements with, and the summary event logged after placement. The first test builds a phase by
 * hand, so each expected element and conflict follows from an address and a length. The others
 * feed `PhaseDiagnostics` through `record`, once from a real schedule and once with made-up spans,
 * then read back the event fields or the per-tile totals and predecessor links.
 */
#include "zel_codegen/exchange/diagnostic.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "zel_codegen/exchange/optimize.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::exchange::diagnostic {

using zel_codegen::low::graph::BlockValueId;
using zel_codegen::low::graph::ExchangePhaseId;
namespace {

using zel_platform::testing::IsErr;
using zel_platform::testing::IsOk;

// An element outside the interleaved range. The expected indices below fit elements of 0x4000
// bytes, so 0x10000 gives 4 and 0x40000 gives 16.
ExchangeMemoryElement standard(std::uint32_t index) {
  return {.interleaved = false, .index = index};
}

// Places the row of one tile at chosen addresses and compares the elements it covers with those of
// the tile's activities, then drives both functions through their failures.
TEST(DiagnoseExchangeTileTest, RowElementsConflictsAndMissingTiles) {
  PhysicalExchangePhase phase;
  phase.id = ExchangePhaseId(9);
  // The lengths are picked to cross an element boundary: 10 words are 40 bytes, and 4097 words are
  // 16388 bytes, one word more than 0x4000.
  phase.programs = {std::vector<std::uint32_t>(10, 0x40A00000), std::vector<std::uint32_t>(4097, 0x40A00000)};
  phase.programs[0].back() = 0x43A00000;
  // The send lies in element 16 (0x40000) and the receive in element 15 (0x3C000), so a row can
  // meet either one or both. Tile 1 has a program but no activities.
  phase.activities = {{ExchangeActivity{.fanout = 1,
                                        .paired = false,
                                        .transfer = 0,
                                        .kind = ExchangeActivityKind::Send,
                                        .start_cycle = 0,
                                        .end_cycle = 4,
                                        .memory_end_cycle = 4,
                                        .address = 0x40000,
                                        .words = 4},
                       ExchangeActivity{.fanout = 1,
                                        .paired = false,
                                        .transfer = 1,
                                        .kind = ExchangeActivityKind::Receive,
                                        .start_cycle = 0,
                                        .end_cycle = 4,
                                        .memory_end_cycle = 4,
                                        .address = 0x3C000,
                                        .words = 4}},
                      {}};
  // The row covers 0x3FFF0 up to 0x40018, so it takes the end of element 15 and the start of
  // element 16, and meets both activities.
  const auto first = diagnose_exchange_tile(phase, 0, 0x3FFF0);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->phase, 9u);
  EXPECT_EQ(first->row_elements, (std::vector{standard(15), standard(16)}));
  EXPECT_TRUE(first->activities[0].conflicts);
  EXPECT_TRUE(first->activities[1].conflicts);
  EXPECT_EQ(first->program.word_count, 10u);
  const auto second = diagnose_exchange_tile(phase, 1, 0x7C000);
  ASSERT_THAT(second, IsOk());
  // From 0x7C000 the row runs to 0x80004: it fills element 31, and its last word falls at 0x80000,
  // where interleaved elements start again from index 0.
  EXPECT_EQ(second->row_elements, (std::vector<ExchangeMemoryElement>{standard(31), {true, 0}}));
  // The first conflict alone: the first activity whose elements the row shares, none when the row lies apart
  // (0x3C010 shares only the receive's element).
  EXPECT_EQ(first_row_conflict(phase, 0, 0x3FFF0), phase.activities[0][0]);
  // This row ends at 0x3C038, still inside element 15, so the send listed first is passed over.
  EXPECT_EQ(first_row_conflict(phase, 0, 0x3C010), phase.activities[0][1]);
  // 0x48000 is in element 18, which neither activity touches.
  EXPECT_EQ(first_row_conflict(phase, 0, 0x48000), std::nullopt);
  // Without activities there is nothing to conflict with, however many elements the row covers.
  EXPECT_EQ(first_row_conflict(phase, 1, 0x7C000), std::nullopt);
  // Both fail alike.
  EXPECT_THAT(diagnose_exchange_tile(phase, 2, 0), IsErr("exchange diagnostic refers to missing tile 2"));
  EXPECT_THAT(first_row_conflict(phase, 2, 0), IsErr("exchange diagnostic refers to missing tile 2"));
  // A program alone does not make the tile exist: the activities still have two entries, so index
  // 2 stays missing until they grow as well.
  phase.programs.push_back({0xF0000000});
  EXPECT_THAT(diagnose_exchange_tile(phase, 2, 0), IsErr("exchange diagnostic refers to missing tile 2"));
  EXPECT_THAT(first_row_conflict(phase, 2, 0), IsErr("exchange diagnostic refers to missing tile 2"));
  // Now both lists reach tile 2, so the lookup succeeds and the failure moves on to decoding its
  // one-word program.
  phase.activities.emplace_back();
  EXPECT_THAT(diagnose_exchange_tile(phase, 2, 0),
              IsErr("exchange schedule is not encodable: truncated SENDPICP payload"));
  EXPECT_THAT(first_row_conflict(phase, 2, 0),
              IsErr("exchange schedule is not encodable: truncated SENDPICP payload"));
  // A row that does not decode fails even where an activity conflicts with it.
  phase.activities[2] = phase.activities[0];
  // The row at 0x40000 shares element 16 with the copied send, so an early return on that match
  // would hide the decoding error.
  EXPECT_THAT(first_row_conflict(phase, 2, 0x40000),
              IsErr("exchange schedule is not encodable: truncated SENDPICP payload"));
}

// Schedules a single transfer of 16 words from tile 0 to tile 1 and checks the one event that
// `emit` logs for it.
TEST(PhaseDiagnosticsTest, EmitsTheSeventeenFieldEvent) {
  const std::vector<PendingTransfer> pending{PendingTransfer{.source = 0,
                                                             .destinations = {{1, 0x40000}},
                                                             .source_addresses = {0x10000},
                                                             .source_elements = {standard(4)},
                                                             .partner = std::nullopt,
                                                             .source_shard = BlockValueId(0),
                                                             .source_offset = 0,
                                                             .words = 16,
                                                             .width = ExchangeItemWidth::Ordinary32}};
  const auto run = optimize_owned_pending(zel_exchange::Topology::q500(), pending, 4);
  ASSERT_THAT(run, IsOk());
  const auto& schedule = run->optimized.schedule;
  PhaseDiagnostics diagnostics(4, pending);
  // Transfers are recorded in the order they were placed, not in their order in `pending`; `index`
  // ties a placement back to its transfer.
  for (const std::size_t index : schedule.order()) {
    const auto& placement = *schedule.placements()[index];
    diagnostics.record(pending[index].source, pending[index].source_addresses[0], pending[index].destinations,
                       pending[index].words, placement.start_cycle, placement.end_cycle,
                       placement.bottleneck_tile);
  }
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(
      zel_platform::log::Level::Info, "zel_codegen::exchange::diagnostic");
  // The subscriber has to be in place before `emit`, and stay in scope through it, for the event
  // to be captured.
  const zel_platform::log::ScopedSubscriber scoped(capture);
  diagnostics.emit(2, low::graph::WorkProvenance{}, schedule.horizon(), schedule.tile_free(),
                   schedule.builder());
  const auto events = capture->events_with_message("exchange scheduler diagnostics");
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  ASSERT_EQ(event.fields.size(), 17u);
  EXPECT_EQ(event.field("phase"), "2");
  EXPECT_EQ(event.field("scheduled_chunks"), "1");
  EXPECT_EQ(event.field("multicast_chunks"), "0");
  EXPECT_EQ(event.field("maximum_fanout"), "1");
  EXPECT_EQ(event.field("critical_chain_length"), "1");
  EXPECT_EQ(event.field("source_words"), "16");
  // With one transfer, the sender has 16 words to send and the receiver 16 to take, so the bound
  // is 16.
  EXPECT_EQ(event.field("role_word_lower_bound_cycles"), "16");
  // Index 16 is the last of the 17 fields, so this also pins down the field order.
  EXPECT_EQ(event.fields[16].first, "busiest_tiles");
}

// Records 20 back-to-back multicasts from tile 0 to tiles 1, 2 and 3, where transfer k spans
// cycles 10k to 10k + 10.
TEST(PhaseDiagnosticsTest, MulticastWordsAndLongChains) {
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> three{{1, 0}, {2, 0}, {3, 0}};
  PhaseDiagnostics diagnostics(4, {});
  for (std::uint32_t k = 0; k < 20; ++k) diagnostics.record(0, 0, three, 10, k * 10, k * 10 + 10, 0);
  // The sender's words count once per multicast, not once per receiver: 20 transfers of 10 words
  // give 200, not 600.
  EXPECT_EQ(diagnostics.tiles()[0].source_words, 200u);
  EXPECT_EQ(diagnostics.tiles()[2].destination_words, 200u);
  // Transfer 5 starts at cycle 50, just when transfer 4 ends, so 4 is the one it waited for.
  EXPECT_EQ(diagnostics.transfers()[5].predecessor, std::optional<std::size_t>(4));
}

}  // namespace
}  // namespace zel_codegen::exchange::diagnostic
