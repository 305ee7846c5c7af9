// Finalist choice and the tile-memory test, on peaks alone.
#include <gtest/gtest.h>

#include "zel_codegen/estimate/mid_region.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_codegen/mid/planner/test_support.hpp"
#include "zel_codegen/mid/test_support/rewrite.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::mid::planner {
namespace {

using test_support::peaks;

// Checks finalist choice on sets of indices, so the order in which finalists are found stays
// untested; only membership at each limit counts.
TEST(FinalistIndicesTest, BestThenExtremesThenLowestIndices) {
  const std::vector<MemoryPeaks> five = test_support::five_peaks();
  struct Case {
    std::size_t limit;
    std::set<std::size_t> expected;
  };
  // Index 0 is kept even at limit 0, so a nonempty list never ends up without a finalist. Limits 2
  // and 3 add the extremes at 3 and 4, limit 4 fills with index 1, and a limit beyond the list
  // returns every index.
  for (const Case& c : {Case{0, {0}}, Case{1, {0}}, Case{2, {0, 3}}, Case{3, {0, 3, 4}},
                        Case{4, {0, 1, 3, 4}}, Case{20, {0, 1, 2, 3, 4}}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(finalist_indices(five, c.limit), c.expected);
  }
  // The minimum of one finalist does not apply when there is nothing to choose from.
  EXPECT_TRUE(finalist_indices({}, 3).empty());
  // Both extremes at one index: the fill takes the lowest free index.
  const std::vector<MemoryPeaks> same{peaks(9, 9), peaks(8, 8), peaks(7, 7), peaks(1, 1), peaks(5, 5)};
  EXPECT_EQ(finalist_indices(same, 3), (std::set<std::size_t>{0, 1, 3}));
  // The smallest second number is at index 0, which is already in, and the smallest first number
  // is at index 4. That leaves one place of three for the fill, which takes index 1.
  const std::vector<MemoryPeaks> apart{peaks(9, 1), peaks(8, 8), peaks(7, 7), peaks(6, 6), peaks(1, 5)};
  EXPECT_EQ(finalist_indices(apart, 3), (std::set<std::size_t>{0, 1, 4}));
  // Ties go to the smaller index.
  const std::vector<MemoryPeaks> ties{peaks(9, 9), peaks(8, 8), peaks(7, 2), peaks(6, 6), peaks(5, 2)};
  // Indices 2 and 4 tie on the second number, and 2 wins. Index 4 also has the smallest first
  // number, 5, so the single free place shows that the second number is served before the first.
  EXPECT_EQ(finalist_indices(ties, 2), (std::set<std::size_t>{0, 2}));
}

TEST(BranchMemoryTest, LimitsAndTheirBoundaries) {
  PipelineConfig config(4);
  config.standard_reservation = 1000;
  config.tile_memory = TILE_BUDGET_CAP;
  // The reservation is added to a branch's total before the comparison, so a total of exactly this
  // much lands on the cap and one byte more exceeds it.
  const std::uint64_t room = TILE_BUDGET_CAP - 1000;
  struct Case {
    const char* name;
    MemoryPeaks peaks;
    bool fits;
  };
  // Each peak lists standard, interleaved, total, exchange tables and largest standard allocation.
  // Exchange tables are subtracted from the total before the budget test, and that subtraction
  // stops at zero: 10 less 5000 counts as 0, not as a huge wrapped number.
  const Case cases[] = {
      {"exactly at every limit",
       {0, zel_platform::ZEL21_INTERLEAVED_CAPACITY, room, 0, zel_platform::ZEL21_INTERLEAVED_CAPACITY},
       true},
      {"one interleaved byte over", {0, zel_platform::ZEL21_INTERLEAVED_CAPACITY + 1, 0, 0, 0}, false},
      {"one total byte over", {0, 0, room + 1, 0, 0}, false},
      {"one contiguous byte over", {0, 0, 0, 0, zel_platform::ZEL21_INTERLEAVED_CAPACITY + 1}, false},
      {"over only through exchange tables", {0, 0, room + 5000, 5000, 0}, true},
      {"exchange tables above total", {0, 0, 10, 5000, 0}, true},
      {"no estimate", no_estimate_peaks(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(branch_fits_memory(c.peaks, config), c.fits);
  }
  // A budget above the cap is capped; one below it is used as is.
  config.tile_memory = TILE_BUDGET_CAP + 100;
  // With the reservation this comes to one byte over the cap: within the configured budget, but
  // still refused.
  EXPECT_FALSE(branch_fits_memory(MemoryPeaks{0, 0, room + 1, 0, 0}, config));
  config.tile_memory = 5000;
  // 4000 plus the reservation of 1000 meets the budget of 5000 exactly; the next case needs 5001.
  EXPECT_TRUE(branch_fits_memory(MemoryPeaks{0, 0, 4000, 0, 0}, config));
  EXPECT_FALSE(branch_fits_memory(MemoryPeaks{0, 0, 4001, 0, 0}, config));
}

// The match is by source operation id alone, so a repeat with id 3 serves as well as a gemm would.
// The memory filter and the final pass keep a branch that matches even when its peaks do not fit.
TEST(BranchMemoryTest, PinnedGemmsAreExempt) {
  PipelineConfig config(4);
  BeamBranch branch;
  branch.operations.push_back(
      MidOperation{graph::OperationId(3), {}, {}, MidOperationKind{MidOperationKind::Repeat{}}, 0, 0});
  EXPECT_FALSE(holds_pinned_gemm(branch, config));
  GemmPlanConstraint pin;
  pin.source_operation = 3;
  config.gemm_plan_constraints.push_back(pin);
  EXPECT_TRUE(holds_pinned_gemm(branch, config));
}

TEST(InsufficientMemoryTest, ReportsTheSmallestRejectedPeak) {
  PipelineConfig config(4);
  config.standard_reservation = 7;
  // Peaks compare by total, then interleaved, then standard. Index 0 loses on total, 2 on
  // interleaved and 1 on standard; 3 and 4 tie at 90, 8 and 1, and the earlier one stays because
  // only a strictly smaller key replaces it.
  const std::vector<MemoryPeaks> peaks{
      MemoryPeaks{5, 9, 100, 3, 0}, MemoryPeaks{4, 8, 90, 2, zel_platform::ZEL21_INTERLEAVED_CAPACITY + 10},
      MemoryPeaks{3, 9, 90, 1, 0}, MemoryPeaks{1, 8, 90, 1, 0}, MemoryPeaks{1, 8, 90, 0, 0}};
  // Each branch tagged by its position; the breakdown is asked of the selected peak's branch alone, and its
  // largest allocations travel with the error, beside its message.
  std::vector<RejectedPeak> rejected;
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    BeamBranch branch;
    // The tag cannot sway the choice, which reads the peaks stored beside the branch and not the
    // branch's own memory.
    branch.memory.exchange_rows = i;
    rejected.push_back(RejectedPeak{peaks[i], std::move(branch)});
  }
  std::vector<std::uint64_t> asked;
  const PeakBreakdown breakdown = [&](const BeamBranch& branch) {
    asked.push_back(branch.memory.exchange_rows);
    return std::vector<PeakValue>{PeakValue{graph::ValueId(5), MidValueId(9),
                                            60 + branch.memory.exchange_rows, 3,
                                            default_automatic_layout(4, 2)}};
  };
  const LoweringError error = insufficient_memory(graph::OperationId(2), rejected, config, breakdown);
  // 63 is 60 plus the tag of the selected branch, 3.
  const std::vector<PeakValue> largest{
      PeakValue{graph::ValueId(5), MidValueId(9), 63, 3, default_automatic_layout(4, 2)}};
  EXPECT_EQ(
      error,
      (LoweringError{LoweringError::InsufficientMemory{graph::OperationId(2), 1, 7, 1, 8, 90, 0, largest}}));
  // Must come before the second call below, which asks for a breakdown again and would add another
  // entry.
  EXPECT_EQ(asked, std::vector<std::uint64_t>{3});
  EXPECT_EQ(
      zel_platform::display_string(error),
      "operation OperationId(2) has no candidate within tile SRAM (smallest rejected peak: standard 1 bytes "
      "plus "
      "7 bytes package support, interleaved 8 bytes, total 90 bytes including 1 bytes estimated exchange "
      "tables, contiguous-standard overflow 0 bytes)");
  // Passing index 1 alone makes it the smallest. Its largest standard allocation is 10 bytes above
  // the interleaved capacity, and that excess is what gets reported.
  const LoweringError overflow =
      insufficient_memory(graph::OperationId(2), std::span(rejected).subspan(1, 1), config, breakdown);
  EXPECT_EQ(std::get<LoweringError::InsufficientMemory>(overflow.value).standard_contiguous_overflow, 10u);
}

// Two parameters of 1024 bytes a tile, each on two of four tiles, beside a copy of a host value: counted
// where they lie, they add up only on a tile that holds both (a run past the last tile wraps to the first).
TEST(TileResidentEstimateTest, AParameterCountsOnlyOnTheTilesItLiesOn) {
  using mid::test_support::cut;
  using mid::test_support::end;
  using mid::test_support::tensor;
  struct Case {
    std::uint16_t first;
    std::uint16_t second;
    bool shared_tile;
  };
  // Each parameter covers two tiles from its offset: 0 and 2 give tiles 0, 1 and 2, 3, while 3 and
  // 0 give tiles 3, 0 and 0, 1, which meet on tile 0.
  for (const Case& c : {Case{0, 2, false}, Case{1, 1, true}, Case{3, 1, false}, Case{3, 0, true}}) {
    SCOPED_TRACE(testing::Message() << c.first << ", " << c.second);
    mid::test_support::ProgramBuilder builder(4);
    const auto half = tensor({64, 16}, 2, {cut(end(2), 2)});
    const MidValueId first = builder.input(graph::GraphInputKind::Parameter, half);
    const MidValueId second = builder.input(graph::GraphInputKind::Parameter, half);
    const MidValueId x = builder.host(tensor({64, 16}, 4, {cut(end(2), 4)}));
    const MidValueId y = builder.value(tensor({64, 16}, 4, {cut(end(2), 4)}));
    builder.copy(x, y);
    // The offsets must be set before either estimate runs, since both read this value table.
    builder.program.values[first.index()].tile_offset = c.first;
    builder.program.values[second.index()].tile_offset = c.second;
    const std::vector<MidValueId> inputs{first, second, x};
    const std::vector<MidValueId> outputs{y};
    const auto& program = builder.program;
    const auto everywhere =
        estimate::mid::region_estimate(inputs, program.operations, outputs, program.values, {});
    std::uint64_t demand = 0;
    const auto resident = tile_resident_estimate(inputs, program.operations, outputs, program.values, {},
                                                 {first, second}, 4, &demand);
    ASSERT_TRUE(everywhere.has_value());
    ASSERT_TRUE(resident.has_value());
    // Where a parameter lies changes the memory counted, not the cycles.
    EXPECT_EQ(resident->first, everywhere->first);
    // The plain estimate charges both parameters to one tile. When they share no tile, the fullest
    // tile holds one fewer, hence 1024 bytes less.
    EXPECT_EQ(everywhere->second.total - resident->second.total, c.shared_tile ? 0u : 1024u);
    // With no group to spread, or no tile count, every value counts on every tile.
    EXPECT_EQ(tile_resident_estimate(inputs, program.operations, outputs, program.values, {}, {}, 4),
              everywhere);
    EXPECT_EQ(tile_resident_estimate(inputs, program.operations, outputs, program.values, {}, {first}, 0),
              everywhere);
  }
}

}  // namespace
}  // namespace zel_codegen::mid::planner
