/*
 * Builds small exchange phases by hand and checks the addresses, stored words and tables that come
 * out of the row layout. Most tests lay out one tile with `layout_exchange_rows`, then compare the
 * placed rows with literal addresses or replay the layout against the phases it came from. Several
 * also run `exchange_rows_end` on the same input, because measuring and laying out must agree on
 * both the end address and the failures. Expected addresses follow from two rules: rows start at
 * multiples of 8, while the tables after them are packed in 4-byte words.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zel_codegen/tile/mod.hpp"
#include "zel_codegen/tile/test_support.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/testing.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::tile {
namespace {

using namespace test_support;
using exchange::ExchangeActivity;
using exchange::ExchangeActivityKind;
using exchange::ExchangeRowPatch;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsErrDebug;
using Row = std::vector<std::uint32_t>;

TEST(ExchangeRowLayout, TestRowsDifferOnlyInAddressFields) {
  const Row a{send(5), delay(3), RETURN};
  const Row b{send(9), delay(3), RETURN};
  EXPECT_EQ(zel_exchange::normalized_exchange_address_words(a),
            zel_exchange::normalized_exchange_address_words(b));
  // Equality of the two results alone would also hold if normalisation dropped too much, so this
  // pins the form: the address field becomes 0 and the other words stay as they are.
  EXPECT_EQ(zel_exchange::normalized_exchange_address_words(a), (Row{send(0), delay(3), RETURN}));
}

// Phases that share a row each write every address word of the row before running it, so every phase runs
// its own words whatever an earlier sharer left in the row.
TEST(ExchangeRowLayout, SharedRowsRunEachPhaseOwnWords) {
  struct Case {
    const char* name;
    std::vector<Row> rows;    // tile 0's row of phases 0, 1, …
    std::vector<bool> setup;  // which phases get a setup patch
    // Number of distinct row addresses expected, which is the number of different rows after
    // normalisation in these cases.
    std::size_t stored_rows;
  };
  const Row idle{RETURN};
  // A setup patch needs a row used by at least two phases and at least one word that differs from
  // its normalised form in one of them. Two equal `send(7)` rows therefore still get patches,
  // since the stored word is `send(0)`. In the disjoint case the words to write are the union {0,
  // 1}, so even the third phase, whose row is already normalised, writes both.
  const std::vector<Case> cases = {
      {"equal rows without address bits", {{send(0), RETURN}, {send(0), RETURN}}, {false, false}, 1},
      {"equal rows with an address", {{send(7), RETURN}, {send(7), RETURN}}, {true, true}, 1},
      {"one field differs", {{send(7), RETURN}, {send(9), RETURN}}, {true, true}, 1},
      {"zero address after a non-zero one", {{send(7), RETURN}, {send(0), RETURN}}, {true, true}, 1},
      {"non-zero address after a zero one", {{send(0), RETURN}, {send(7), RETURN}}, {true, true}, 1},
      {"disjoint address words",
       {{send(7), send(0), RETURN}, {send(0), send(9), RETURN}, {send(0), send(0), RETURN}},
       {true, true, true},
       1},
      {"two keys interleaved",
       {{send(1), RETURN}, {send(2), delay(4), RETURN}, {send(3), RETURN}, {send(0), delay(4), RETURN}},
       {true, true, true, true},
       2},
      {"a row used once is stored as it is",
       {{send(7), RETURN}, {send(8), delay(2), RETURN}},
       {false, false},
       2},
      {"idle rows", {idle, idle, {send(3), RETURN}}, {false, false, false}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PhysicalExchangePhase> phases;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      // Tile 1 gets a bare return row, so both scheduled tiles have a row in every phase. The
      // phase id equals its index, which the lookups by `id.value` below depend on.
      phases.push_back(phase(static_cast<std::uint32_t>(i), {c.rows[i], {RETURN}}));
    }
    // One aligned base and one that must be rounded up: 0x4D003 becomes 0x4D008.
    for (const std::uint32_t base : {0x4D000u, 0x4D003u}) {
      const auto layout = layout_exchange_rows(phases, 0, 2, base, false);
      ASSERT_TRUE(layout.has_value()) << zel_platform::display_string(layout.error());
      EXPECT_EQ(replay_layout(phases, 0, 2, base, *layout), "");
      std::vector<bool> setup;
      std::vector<std::uint32_t> addresses;
      // The map iterates in phase id order, so `setup` lines up with the case's list.
      for (const auto& [id, placed] : layout->phases) {
        setup.push_back(placed.setup_patch.has_value());
        if (std::find(addresses.begin(), addresses.end(), placed.row_address) == addresses.end()) {
          addresses.push_back(placed.row_address);
        }
        EXPECT_EQ(placed.incoming_base, phases[id.value].incoming_bases[0]);
        EXPECT_EQ(placed.active, c.rows[id.value].size() > 1);
      }
      EXPECT_EQ(setup, c.setup);
      EXPECT_EQ(addresses.size(), c.stored_rows);
      EXPECT_EQ(layout->phases.begin()->second.row_address, 0x4D000u + (base % 8 == 0 ? 0 : 8));
      // The measuring pass copies no rows or tables but must advance its cursor exactly as the
      // layout does.
      EXPECT_EQ(exchange_rows_end(phases, 0, 2, base), layout->end);
    }
  }
}

TEST(ExchangeRowLayout, SharedRowTablesFollowTheRow) {
  // The first phase lays out the normalised row, the offsets table and its values; the second only its
  // values, naming the same offsets table.
  const std::vector<PhysicalExchangePhase> phases{phase(0, {{send(7), delay(2), RETURN}}),
                                                  phase(1, {{send(0), delay(2), RETURN}})};
  const auto layout = layout_exchange_rows(phases, 0, 1, 0x4D000, false);
  ASSERT_TRUE(layout.has_value());
  const PlacedExchange& first = layout->phases.at(ExchangePhaseId{0});
  const PlacedExchange& second = layout->phases.at(ExchangePhaseId{1});
  EXPECT_EQ(first.row, (Row{send(0), delay(2), RETURN}));
  // The three-word row fills 0x4D000 to 0x4D00C, the one-entry offsets table follows at 0x4D00C
  // and this phase's value at 0x4D010.
  EXPECT_EQ(first.setup_patch, (ExchangeSetupPatch{{0}, 0x4D00C, {send(7)}, 0x4D010}));
  EXPECT_EQ(second.row_address, 0x4D000u);
  // `send(0)` equals the stored word but is still written, because phase 0 leaves `send(7)` in the
  // row.
  EXPECT_EQ(second.setup_patch, (ExchangeSetupPatch{{0}, 0x4D00C, {send(0)}, 0x4D014}));
  EXPECT_EQ(layout->end, 0x4D018u);
}

// A row with repeat patches carries its phase id in its key, so phase 1 gets its own copy although
// its words equal those of phases 0 and 2, which still share theirs.
TEST(ExchangeRowLayout, RepeatPatchedRowsAreNeverShared) {
  std::vector<PhysicalExchangePhase> phases{phase(0, {{send(7), RETURN}}), phase(1, {{send(7), RETURN}}),
                                            phase(2, {{send(7), RETURN}})};
  phases[1].repeat_patches[0] = {ExchangeRowPatch{0, {send(1), send(2), send(3)}}};
  const auto layout = layout_exchange_rows(phases, 0, 1, 0x4D000, false);
  ASSERT_TRUE(layout.has_value());
  const PlacedExchange& patched = layout->phases.at(ExchangePhaseId{1});
  EXPECT_FALSE(patched.setup_patch.has_value());
  // An unshared row keeps its real address words rather than the normalised ones, so it needs no
  // setup patch.
  EXPECT_EQ(patched.row, (Row{send(7), RETURN}));
  EXPECT_NE(patched.row_address, layout->phases.at(ExchangePhaseId{0}).row_address);
  EXPECT_EQ(layout->phases.at(ExchangePhaseId{0}).row_address,
            layout->phases.at(ExchangePhaseId{2}).row_address);
  ASSERT_EQ(patched.patches.size(), 1u);
  EXPECT_EQ(patched.patches[0].values, (Row{send(1), send(2), send(3)}));
  EXPECT_EQ(patched.patches[0].word_offset, 0u);
  EXPECT_EQ(replay_layout(phases, 0, 1, 0x4D000, *layout), "");
  EXPECT_EQ(exchange_rows_end(phases, 0, 1, 0x4D000), layout->end);
}

// Tile 5 lies beyond the single scheduled tile, so the phases' per-tile vectors, which have no
// entry for it, are not read. Both phases point at the same one-word row: 0x4D004 rounds up to
// 0x4D008 and the row ends at 0x4D00C.
TEST(ExchangeRowLayout, ExtraTileHasOneIdleRow) {
  const std::vector<PhysicalExchangePhase> phases{phase(0, {{send(7), RETURN}}),
                                                  phase(3, {{send(1), RETURN}})};
  const auto layout = layout_exchange_rows(phases, 5, 1, 0x4D004, true);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->end, 0x4D00Cu);
  for (const auto& [id, placed] : layout->phases) {
    EXPECT_EQ(placed, (PlacedExchange{{RETURN}, 0x4D008, {}, std::nullopt, 0, false}));
  }
  EXPECT_EQ(layout->phases.size(), 2u);
}

// Covers a scheduled tile without a row and the upper edge of the 32-bit address range.
TEST(ExchangeRowLayout, Failures) {
  const std::vector<PhysicalExchangePhase> phases{phase(0, {{send(7), RETURN}, {RETURN}})};
  EXPECT_THAT(layout_exchange_rows(phases, 2, 3, 0x4D000, false),
              IsErr("exchange phase has no row for tile 2"));
  EXPECT_THAT(layout_exchange_rows(phases, 0, 1, 0xFFFFFFF9, false), IsErrDebug("Overflow"));
  // The base is aligned before the check for no phases, so an unalignable base fails even with
  // nothing to lay out.
  EXPECT_THAT(layout_exchange_rows({}, 0, 1, 0xFFFFFFF9, false), IsErrDebug("Overflow"));
  // 0xFFFFFFF8 is itself aligned, but the two-word row would end at 2^32, which does not fit the
  // cursor.
  EXPECT_THAT(layout_exchange_rows(phases, 0, 1, 0xFFFFFFF8, false), IsErrDebug("Overflow"));
  const auto empty = layout_exchange_rows({}, 0, 1, 0xFFFFFFF8, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->end, 0xFFFFFFF8u);
  // Highest base that works for this row: 0xFFFFFFF0 plus 8 bytes ends at 0xFFFFFFF8.
  EXPECT_EQ(layout_exchange_rows(phases, 0, 1, 0xFFFFFFF0, false)->end, 0xFFFFFFF8u);
  // Measuring the end fails where the layout does.
  EXPECT_THAT(exchange_rows_end(phases, 2, 3, 0x4D000), IsErr("exchange phase has no row for tile 2"));
  EXPECT_THAT(exchange_rows_end(phases, 0, 1, 0xFFFFFFF8), IsErrDebug("Overflow"));
  EXPECT_EQ(exchange_rows_end({}, 0, 1, 0xFFFFFFF8), 0xFFFFFFF8u);
  EXPECT_EQ(exchange_rows_end(phases, 0, 1, 0xFFFFFFF0), 0xFFFFFFF8u);
}

TEST(ExchangeRowLayout, DiagnosisFindsRowsInTransferElements) {
  std::vector<PhysicalExchangePhase> phases{phase(4, {{send(7), RETURN}, {RETURN}})};
  // Row at 0x4D000 lies in the standard-memory element 0x4C000..0x50000.
  phases[0].activities[0] = {ExchangeActivity{1, false, 3, ExchangeActivityKind::Send, 0, 4, 4, 0x60000, 4},
                             ExchangeActivity{1, false, 5, ExchangeActivityKind::Send, 4, 8, 8, 0x4E000, 4}};
  const auto clean = layout_exchange_rows(phases, 0, 2, 0x5C000, true);
  ASSERT_TRUE(clean.has_value()) << zel_platform::display_string(clean.error());
  EXPECT_THAT(layout_exchange_rows(phases, 0, 2, 0x4D000, true),
              IsErr("tile 0 phase ExchangePhaseId(4) exchange row at 0x4d000 shares an SRAM element with "
                    "transfer 5 Send data at 0x4e000"));
  // The same conflicting base succeeds when diagnosis is off.
  EXPECT_TRUE(layout_exchange_rows(phases, 0, 2, 0x4D000, false).has_value());
  // An inactive tile is never diagnosed.
  phases[0].activities[1] = phases[0].activities[0];
  // Tile 1 now has the same conflicting transfer data, but its row is a bare return and the phase
  // does not mark it active, so the check is skipped.
  EXPECT_TRUE(layout_exchange_rows(phases, 1, 2, 0x4D000, true).has_value());
}

}  // namespace
}  // namespace zel_codegen::tile
