/*
 * Tests the structure fingerprint against fixed values and follows recipes through recording,
 * replay and refusal. Most replay tests first let `select_cached` fill a cache, then call `replay`
 * directly with its recipe, which bypasses the fingerprint gate and reaches the checks inside
 * `replay`. They also hold it to its ownership rule: transfers are taken on success and given back
 * unchanged when the recipe does not fit.
 */
#include "zel_codegen/exchange/reuse/detail.hpp"
#include "zel_codegen/exchange/test_support.hpp"

#include <gtest/gtest.h>

#include "zel_platform/testing.hpp"

namespace zel_codegen::exchange::reuse {

using zel_codegen::low::graph::ExchangePhaseId;
namespace {

using zel_platform::testing::IsOk;

// Takes the destinations before the source addresses, the reverse of `ordinary_transfer`, so a
// case reads as sender, receivers, sources, words.
PendingTransfer transfer(std::uint16_t source,
                         std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations,
                         std::vector<std::uint32_t> sources, std::uint32_t words) {
  return test_support::ordinary_transfer(source, std::move(sources), std::move(destinations), words);
}

// Fixed values catch a change in field order, field width or hash key, which a comparison of two
// fresh fingerprints would miss. The empty case covers the tile and transfer counts alone; the
// multicasts cover address and destination counts above one.
TEST(StructureFingerprintTest, GoldenValuesOfTheByteStream) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    std::uint16_t tiles;
    std::uint64_t fingerprint;
  };
  const Case cases[] = {
      {"empty", {}, 4, 0x3e628e6dea8d2383},
      {"two point-to-point",
       {transfer(0, {{2, 0x64000}}, {0x60000}, 64), transfer(1, {{3, 0x64000}}, {0x60000}, 64)},
       4,
       0xc4979c8c0b516bfe},
      {"multicasts",
       {transfer(3, {{5, 0}, {6, 0}}, {0, 8}, 10), transfer(0, {{4, 0}, {5, 0}, {6, 0}, {7, 0}}, {0}, 4148)},
       8,
       0xb51fafe97f7d2fd0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(structure_fingerprint(c.transfers, c.tiles), c.fingerprint);
  }
  // Addresses, widths and partners do not enter it.
  auto moved = cases[1].transfers;
  moved[0].source_addresses[0] += 0x4000;
  moved[1].destinations[0].second += 8;
  moved[1].width = ExchangeItemWidth::Paired64;
  moved[1].partner = 0;
  // Uses the same four tiles as the second case, because the tile count is part of the hash.
  EXPECT_EQ(structure_fingerprint(moved, 4), cases[1].fingerprint);
}

TEST(ScheduleRecipeTest, ReplaysPairedWidthsBetweenOrdinaryTransfers) {
  // Only the middle transfer has a paired alternative; the replay must pair it and nothing else.
  const auto topology = zel_exchange::Topology::q500();
  // The ordinary neighbours exercise the cursor in `replay`: the alternative for index 1 must be
  // passed over at 0, used at 1 and be exhausted at 2.
  const std::vector<PendingTransfer> pending{transfer(4, {{5, 0x40000}}, {0x10000}, 8),
                                             transfer(0, {{2, 0x88000}, {3, 0x88000}}, {0x80000}, 4096),
                                             transfer(6, {{7, 0x40000}}, {0x10000}, 8)};
  ExchangeScheduleCache cache;
  const auto first = select_cached(cache, ExchangePhaseId(0), topology, pending, 8);
  ASSERT_THAT(first, IsOk());
  // Without a paired choice in the fresh schedule, the replay below would have nothing to pair.
  ASSERT_EQ(first->pending[1].width, ExchangeItemWidth::Paired64);
  auto taken = pending;
  const auto replayed = replay(*cache.recipes.at(ExchangePhaseId(0)), topology, taken, 8);
  ASSERT_THAT(replayed, IsOk());
  ASSERT_TRUE(replayed->has_value());
  // The paired transfer is rebuilt from the alternatives, not stored in the recipe, so equality
  // shows that the rebuilt one is what the optimisation chose.
  EXPECT_EQ((*replayed)->pending, first->pending);
  EXPECT_EQ((*replayed)->optimized.schedule.horizon(), first->optimized.schedule.horizon());
}

TEST(ScheduleRecipeTest, DoesNotApplyWhenAPairedWidthOrTheCountNoLongerFits) {
  const auto topology = zel_exchange::Topology::q500();
  std::vector<PendingTransfer> pending{transfer(0, {{2, 0x88000}, {3, 0x88000}}, {0x80000}, 4096)};
  ExchangeScheduleCache cache;
  const auto first = select_cached(cache, ExchangePhaseId(0), topology, pending, 8);
  ASSERT_THAT(first, IsOk());
  ASSERT_EQ(first->pending[0].width, ExchangeItemWidth::Paired64);
  // Refers into the recipe owned by the cache, which stays unchanged for the rest of the test.
  const ScheduleRecipe& recipe = *cache.recipes.at(ExchangePhaseId(0));
  auto taken = pending;
  // The baseline: the recipe fits the unchanged transfers, so each refusal below is due to its
  // edit.
  EXPECT_THAT(replay(recipe, topology, taken, 8),
              zel_platform::testing::IsOkAndHolds(testing::Ne(std::nullopt)));

  // A replay that does not fit leaves the transfers as given, for the fresh optimisation.
  auto unaligned = pending;
  // Addresses do not enter the fingerprint, so it would still match here; the width check in
  // `replay` is what has to refuse.
  unaligned[0].source_addresses[0] = 0x80004;  // no longer 8-byte aligned: no paired alternative
  unaligned[0].refresh_source_elements();
  const auto given = unaligned;
  const auto replayed = replay(recipe, topology, unaligned, 8);
  ASSERT_THAT(replayed, IsOk());
  EXPECT_FALSE(replayed->has_value());
  // The refusal comes from the checking pass, before any transfer is moved.
  EXPECT_EQ(unaligned, given);

  // Two transfers against one recorded width: the count check refuses before alternatives are even
  // computed.
  pending.push_back(transfer(4, {{5, 0x40000}}, {0x10000}, 8));
  const auto longer = replay(recipe, topology, pending, 8);
  ASSERT_THAT(longer, IsOk());
  EXPECT_FALSE(longer->has_value());
}

// The replay takes the transfers over to materialise them; when its rows then differ from the recipe's, it
// gives them back as they were, and the selection optimises them afresh, as it would without the recipe.
TEST(ScheduleRecipeTest, GivesTheTransfersBackWhenItsRowsDoNotMatch) {
  const auto topology = zel_exchange::Topology::q500();
  // Ordinary entries are moved out and have to come back, while a paired one never leaves its
  // place, so the mix covers both halves of the restoring step.
  const std::vector<PendingTransfer> pending{transfer(4, {{5, 0x40000}}, {0x10000}, 8),
                                             transfer(0, {{2, 0x88000}, {3, 0x88000}}, {0x80000}, 4096),
                                             transfer(6, {{7, 0x40000}, {5, 0x40400}}, {0x10000}, 16)};
  ExchangeScheduleCache cache;
  const auto fresh = select_cached(cache, ExchangePhaseId(0), topology, pending, 8);
  ASSERT_THAT(fresh, IsOk());
  ScheduleRecipe recipe = *cache.recipes.at(ExchangePhaseId(0));
  ASSERT_FALSE(recipe.rows.empty());
  // Only the rows change. Count, widths and order still fit, so the replay goes through
  // materialising and is refused at the final comparison, after the transfers were taken.
  recipe.rows.front().push_back(0);  // no longer what the order gives
  auto given = pending;
  const auto replayed = replay(recipe, topology, given, 8);
  ASSERT_THAT(replayed, IsOk());
  EXPECT_FALSE(replayed->has_value());
  EXPECT_EQ(given, pending);

  // The copied recipe keeps its matching fingerprint, so the selection does try the replay, and
  // must then reach the same transfers and order as the run that had no recipe.
  const auto selected = select_schedule(ExchangePhaseId(0), &recipe, topology, pending, 8);
  ASSERT_THAT(selected, IsOk());
  EXPECT_NE(selected->scheduled.optimized.selected_kind, "reused");
  EXPECT_EQ(selected->scheduled.pending, fresh->pending);
  EXPECT_EQ(selected->scheduled.optimized.schedule.order(), fresh->optimized.schedule.order());
}

// An empty cache gives no recipe to try, so the phase is optimised afresh and recorded under its
// own id, 3.
TEST(ExchangeScheduleCacheTest, AFreshCacheKeepsOneRecipeForThePhase) {
  const auto topology = zel_exchange::Topology::q500();
  ExchangeScheduleCache cache;
  const auto selected =
      select_cached(cache, ExchangePhaseId(3), topology, {transfer(0, {{1, 0x40000}}, {0x10000}, 32)}, 2);
  ASSERT_THAT(selected, IsOk());
  EXPECT_NE(selected->optimized.selected_kind, "reused");
  ASSERT_EQ(cache.recipes.size(), 1u);
  const auto& recipe = *cache.recipes.at(ExchangePhaseId(3));
  EXPECT_EQ(recipe.widths, std::vector<ExchangeItemWidth>{ExchangeItemWidth::Ordinary32});
  EXPECT_EQ(recipe.order, std::vector<std::size_t>{0});
  // One row per tile, for two tiles, although there is only one transfer.
  EXPECT_EQ(recipe.rows.size(), 2u);
}

}  // namespace
}  // namespace zel_codegen::exchange::reuse
