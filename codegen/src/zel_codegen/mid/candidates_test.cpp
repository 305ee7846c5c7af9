/*
 * Checks how operator plans, mostly for matrix products (GEMM), are enumerated, rewritten, priced
 * and cut down to a shortlist. Small helpers build synthetic plans that carry an id in their inner
 * block, and a table-driven cost model looks prices up by that same id, so a shortlist test can
 * set the metrics and read back the ids in result order. Rewrite tests start from a catalogue or
 * synthetic plan and alter single fields to reach each refusal. Grid tests that build full plans
 * price them with the Zel21 model and check them against tile bounds, constraints and operand
 * support. The thread-count tests take the single-thread result as the reference for eight
 * threads.
 */
#include "zel_codegen/mid/candidates.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "zel_codegen/mid/catalogue.hpp"
#include "zel_codegen/mid/test_support.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::mid::candidates {

using zel_codegen::estimate::memory::MemoryPeaks;
using zel_codegen::graph::TensorShape;
using zel_codegen::mid::candidates::demand::OutputDemand;
using zel_codegen::mid::layout::ElementOrder;
using zel_codegen::mid::layout::Layout;
using zel_codegen::mid::layout::MemoryClass;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorAxis;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::GemmOrientation;
using zel_codegen::mid::operator_::LocalOperandStaging;
using zel_codegen::mid::operator_::MidOperator;
using zel_codegen::mid::operator_::OperatorPlan;
using zel_codegen::mid::operator_::ReductionStaging;
using zel_codegen::mid::planner::PlanMetrics;
namespace {

using test_support::f16;
using test_support::matrix;

using estimate::cycles::MemoizedCostModel;
using estimate::cycles::Zel21CostModel;
using layout::AxisTiling;
using layout::BlockMajorOrder;
using layout::Padding;
using layout::TensorFormat;
using operator_::GemmDistribution;
using operator_::OperandRequirement;
using operator_::OperatorDispatch;

const ElementOrder kRowMajor{ElementOrder::RowMajor{}};

// Axes are counted from the last one: 1 is the columns and 2 the rows of a matrix, so a leading
// batch axis does not shift them.
AxisTiling tiling(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block = 1) {
  return AxisTiling::simple(
      {.axis = TensorAxis::from_end(from_end), .partitions = partitions, .block_size = block});
}
// Nothing here checks `tiles` against the partitions in `axes`; callers pass the same number for
// both, as in `{tiling(2, 16)}, 16`.
Layout layout_of(ElementOrder order, std::vector<AxisTiling> axes, std::uint16_t tiles,
                 MemoryClass memory = MemoryClass::Zel21Standard) {
  return Layout{std::move(order), layout::TensorTiling{tiles, 1, std::move(axes)}, memory};
}
// Every operand starts with direct staging. Tests that need a plan of another compatibility class
// switch this field to `MatchRemote` on the finished plan.
OperandRequirement requirement(Layout layout) {
  return OperandRequirement{TensorFormat{f16(), std::move(layout)}, 32, 0, LocalOperandStaging::Direct,
                            operator_::OperandMaterialization::Complete};
}
// Serves as the format in which the inputs arrive, not as a plan's requirement: row-major f16 with
// the rows split over `tiles` tiles.
TensorFormat row_split(std::uint16_t tiles) {
  return TensorFormat{f16(), layout_of(kRowMajor, {tiling(2, tiles)}, tiles)};
}

const MidOperator kGemm{
    MidOperator::Gemm{graph::GemmOptions{}, f16(), operator_::AccumulationPrecision::F32}};

// A synthetic output-stationary GEMM plan; `id` is its inner block, by which the table model prices it.
OperatorPlan gemm_plan(std::uint32_t id, MemoryClass left_memory = MemoryClass::Zel21Standard,
                       std::uint16_t output_partitions = 1) {
  // The right operand keeps this single-tile layout in every synthetic plan, so two plans differ
  // only in the inner block, the left operand's memory class and the output's column partitions.
  const Layout plain = layout_of(kRowMajor, {tiling(2, 1)}, 1);
  return OperatorPlan{
      kGemm,
      OperatorDispatch{OperatorDispatch::BlockedGemm{id, 64, GemmOrientation::Normal,
                                                     GemmDistribution{GemmDistribution::OutputStationary{}}}},
      operator_::StorageRequirements{
          {requirement(layout_of(kRowMajor, {tiling(2, 1)}, 1, left_memory)), requirement(plain)},
          requirement(layout_of(kRowMajor, {tiling(1, output_partitions)}, output_partitions)),
          operator_::OutputAliasing{},
          {}},
      std::nullopt};
}

// Prices plans from a table keyed by the blocked GEMM's inner block; plans without an entry cannot be
// implemented.
struct TableCost final : estimate::cycles::CostModelDefaults {
  // Inner block to (estimated cycles, memory peaks). Plans with the same inner block share one
  // price, which the tests on equivalent plans rely on.
  std::map<std::uint32_t, std::pair<std::uint64_t, MemoryPeaks>> prices;

  // Ignores the input and output types. The returned program carries only the two metrics and no
  // real content, which is enough for ranking.
  [[nodiscard]] std::shared_ptr<const MidProgram> implementation(const OperatorPlan& plan,
                                                                 std::span<const TensorType>,
                                                                 const TensorType&) const {
    const auto* blocked = plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
    // A dispatch that is not a blocked GEMM is mapped to `end()` as well, so it takes the same
    // null return as an id missing from the table.
    const auto found = blocked == nullptr ? prices.end() : prices.find(blocked->inner_block);
    if (found == prices.end()) return nullptr;
    auto program = std::make_shared<MidProgram>();
    program->estimated_cycles = found->second.first;
    program->peak_memory = found->second.second;
    return program;
  }
  // A default cost whatever the layouts are, so the conversion of an input cannot separate two
  // plans and the table alone decides.
  [[nodiscard]] estimate::cycles::RearrangementCost rearrangement_cost(const TensorShape&, const Precision&,
                                                                       operator_::ConversionStrategy,
                                                                       const Layout&, const Layout&) const {
    return {};
  }
  [[nodiscard]] std::uint64_t cast_cycles(const TensorType&, const Precision&) const { return 0; }
};

// `total` fills two of the peaks and `largest_standard` the last one, which decides overflow in
// these tests: 424880 still fits, while 425000 does not.
MemoryPeaks memory(std::uint64_t total, std::uint64_t largest_standard = 0) {
  return MemoryPeaks{total, 0, total, 0, largest_standard};
}

// Dereferences the dispatch without a check, so every plan in the list must be a blocked GEMM.
std::vector<std::uint32_t> ids(const std::vector<OperatorPlan>& plans) {
  std::vector<std::uint32_t> result;
  for (const OperatorPlan& plan : plans)
    result.push_back(plan.dispatch.get_if<OperatorDispatch::BlockedGemm>()->inner_block);
  return result;
}

// A 16x64 by 64x64 product, hence the 16x64 output below. Both inputs are on one tile.
const std::vector<TensorType> kInputs{TensorType{{16, 64}, row_split(1)}, TensorType{{64, 64}, row_split(1)}};
const TensorShape kOutput{16, 64};

// Takes the plans by value and moves that copy on, so a test can pass the same named list twice
// with different demands.
std::vector<std::uint32_t> shortlist(const TableCost& cost, std::vector<OperatorPlan> plans,
                                     std::size_t width, std::span<const OutputDemand> demands = {}) {
  return ids(
      retain_operator_candidates_for_demands(std::move(plans), kInputs, kOutput, cost, width, demands));
}

TEST(ShortlistTest, ParetoFilterActsWithinOneClassAndTheResultFollowsRank) {
  // Four plans compete for three places, which forces the costed path; a list within the width
  // would come back as it is. Plans 1 and 4 both survive the filter, since 4 is faster (5 against
  // 10 cycles) but needs more memory (300 against 100).
  TableCost cost;
  cost.prices = {
      {1, {10, memory(100)}}, {2, {20, memory(200)}}, {3, {20, memory(200)}}, {4, {5, memory(300)}}};
  const auto other = MemoryClass::Zel21Interleaved;
  // 2 is dominated by 1 of its class; 3 has the same metrics in another class; 4 was generated last but ranks
  // first.
  EXPECT_EQ(shortlist(cost, {gemm_plan(1), gemm_plan(2), gemm_plan(3, other), gemm_plan(4)}, 3),
            (std::vector<std::uint32_t>{4, 1, 3}));
  // Equal metrics within a class dominate neither way.
  cost.prices[5] = {10, memory(100)};
  // Plans 1 and 5 tie at 10 cycles and 100 of memory, and both dominate plan 2 at 20 and 200. The
  // tie comes out in list order.
  EXPECT_EQ(shortlist(cost, {gemm_plan(1), gemm_plan(5), gemm_plan(2)}, 2),
            (std::vector<std::uint32_t>{1, 5}));
}

TEST(ShortlistTest, ListsWithinTheWidthComeBackUnchangedAndWidthZeroGivesNothing) {
  TableCost cost;  // nothing is priced: a list within the width is never costed
  // The ids are out of numeric order on purpose, to show that the list's own order comes back.
  EXPECT_EQ(shortlist(cost, {gemm_plan(3), gemm_plan(1), gemm_plan(2)}, 3),
            (std::vector<std::uint32_t>{3, 1, 2}));
  EXPECT_EQ(shortlist(cost, {gemm_plan(3), gemm_plan(1)}, 5), (std::vector<std::uint32_t>{3, 1}));
  // Width 0 is the one width below which even a non-empty list gives nothing: no best plan is kept
  // as a fallback.
  EXPECT_TRUE(shortlist(cost, {gemm_plan(3), gemm_plan(1)}, 0).empty());
  EXPECT_TRUE(shortlist(cost, {}, 0).empty());
}

TEST(ShortlistTest, OverflowRanksFirstAndUnimplementedPlansLast) {
  // Overflow is the first sort key and cycles come after it. Each list is longer than the width,
  // so the plans have to be priced.
  TableCost cost;
  const auto a = MemoryClass::Zel21Standard;
  const auto b = MemoryClass::Zel21Interleaved;
  // Some plans fit: the overflowing one is never returned, however cheap.
  cost.prices = {{1, {1, memory(10, 500000)}}, {2, {100, memory(10)}}, {3, {50, memory(10, 424880)}}};
  // Plan 1 costs a single cycle but overflows with 500000. Plans 3 and 2 fit and follow by cycles,
  // 50 before 100.
  EXPECT_EQ(shortlist(cost, {gemm_plan(1, a), gemm_plan(2, b), gemm_plan(3, a, 2)}, 2),
            (std::vector<std::uint32_t>{3, 2}));
  // None fits: smallest overflow first.
  cost.prices = {{1, {1, memory(10, 430000)}}, {2, {100, memory(10, 425000)}}, {3, {50, memory(10, 500000)}}};
  // With 425000, 430000 and 500000 all too large, the order is 2, 1, 3 and the width cuts off 3.
  // Plan 2 leads although it takes 100 cycles against 1 for plan 1.
  EXPECT_EQ(shortlist(cost, {gemm_plan(1, a), gemm_plan(2, b), gemm_plan(3, a, 2)}, 2),
            (std::vector<std::uint32_t>{2, 1}));
  // A plan without implementation costs 2^64 - 1 cycles and claims no memory.
  cost.prices = {{2, {1000, memory(10)}}};
  // Plan 1 has no table entry, so its lack of memory use must not lift it above plan 2, which has
  // a real price of 1000 cycles.
  EXPECT_EQ(shortlist(cost, {gemm_plan(1, a), gemm_plan(2, b)}, 1), (std::vector<std::uint32_t>{2}));
}

TEST(ShortlistTest, DemandPatternsAreRepresentedBeforeRankFillsTheWidth) {
  TableCost cost;
  // Equal memory leaves cycles as the only difference, so the plain rank is 1, 2, 3.
  cost.prices = {{1, {10, memory(10)}}, {2, {20, memory(10)}}, {3, {50, memory(10)}}};
  std::vector<OperatorPlan> plans{gemm_plan(1, MemoryClass::Zel21Standard, 3),
                                  gemm_plan(2, MemoryClass::Zel21Interleaved, 3),
                                  gemm_plan(3, MemoryClass::Zel21Interleaved, 4)};
  // Three compatibility classes (none prunes another), one layout family.
  plans[2].requirements.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
  // Only the third plan's output splits the columns into 4 groups.
  const std::vector<OutputDemand> demands{OutputDemand{kRowMajor, 4, 1}};
  // Plan 3 at 50 cycles takes the second place from plan 2 at 20, because no better-ranked plan
  // meets the demand for 4 column partitions. The places given to demands count towards the width.
  EXPECT_EQ(shortlist(cost, plans, 2, demands), (std::vector<std::uint32_t>{1, 3}));
  // The same list without demands falls back to plain rank, which shows that the demand alone
  // brought plan 3 in.
  EXPECT_EQ(shortlist(cost, plans, 2), (std::vector<std::uint32_t>{1, 2}));
}

TEST(ShortlistTest, EachSelectedPlanMayBringOneEquivalentForOtherInputs) {
  TableCost cost;
  // All three variants of plan 1 look up the same entry, so they tie at 10 cycles and list order
  // decides which is selected. Two ids come back for width 1: an equivalent is added on top of the
  // width.
  cost.prices = {{1, {10, memory(10)}}, {3, {20, memory(10)}}};
  OperatorPlan remote = gemm_plan(1);
  remote.requirements.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
  // Width 1 selects plan 1; the same dispatch from interleaved inputs joins it, the remote-staged one (also
  // equivalent) is not scanned for once the first equivalent is found.
  EXPECT_EQ(
      shortlist(cost, {gemm_plan(1), gemm_plan(1, MemoryClass::Zel21Interleaved), remote, gemm_plan(3)}, 1),
      (std::vector<std::uint32_t>{1, 1}));
}

// Same four plans as in the test before, but with width 2. The result has the same ids for another
// reason: both places are filled by selection and no equivalent is added.
TEST(ShortlistTest, AnEquivalentRankedBeforeTheSelectedPlanCountsAsItsFirst) {
  TableCost cost;
  cost.prices = {{1, {10, memory(10)}}, {3, {20, memory(10)}}};
  OperatorPlan remote = gemm_plan(1);
  remote.requirements.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
  // Width 2 selects the first two (one family, equal prices); each one's first equivalent is the other, so
  // the third equivalent, ranked after both, stays out.
  EXPECT_EQ(
      shortlist(cost, {gemm_plan(1), gemm_plan(1, MemoryClass::Zel21Interleaved), remote, gemm_plan(3)}, 2),
      (std::vector<std::uint32_t>{1, 1}));
}

TEST(CompatibilityTest, KeysSeparateStructureButNotGrids) {
  // The reference key: each variant below differs from it in one property, so a failure points at
  // that property.
  const OperatorCompatibility base = operator_candidate_compatibility(gemm_plan(1));
  EXPECT_EQ(operator_candidate_compatibility(gemm_plan(2)), base);  // inner block: not in the key
  EXPECT_NE(operator_candidate_compatibility(gemm_plan(1, MemoryClass::Zel21Interleaved)), base);
  OperatorPlan grouped = gemm_plan(1);
  // Grouped padding changes how the output is laid out, not just how finely it is split, so it
  // must give a key of its own.
  grouped.requirements.output.format.layout.tiling.axes[0].padding_groups = 2;
  EXPECT_NE(operator_candidate_compatibility(grouped), base);
  OperatorPlan parallel = gemm_plan(1);
  // `gemm_plan` makes only blocked GEMMs, so `get_if` is not null here. All partition counts are
  // 1, which leaves the kind of distribution as the difference.
  parallel.dispatch.get_if<OperatorDispatch::BlockedGemm>()->distribution = GemmDistribution{
      GemmDistribution::ParallelReduction{1, 1, 1, 1, 1, ReductionStaging{ReductionStaging::Complete{}}}};
  EXPECT_NE(operator_candidate_compatibility(parallel), base);
  OperatorPlan pointwise = gemm_plan(1);
  // Only the dispatch is replaced. The key fields that describe a GEMM must then be empty rather
  // than hold defaults that could match a real GEMM.
  pointwise.dispatch = OperatorDispatch{OperatorDispatch::View{}};
  const OperatorCompatibility plain = operator_candidate_compatibility(pointwise);
  EXPECT_FALSE(plain.orientation || plain.reduction_staging || plain.inner_partitions ||
               plain.result_partitions);
  // Keys are ordered as well as compared for equality, and the one without GEMM fields sorts
  // before the GEMM one.
  EXPECT_LT(plain, base);
}

TEST(CompatibilityTest, APlanWithoutImplementationPricesAsUnimplemented) {
  // The price table is empty, so the model returns a null program. Pricing must turn that into the
  // unimplemented metrics instead of reading through the pointer.
  const TableCost cost;
  EXPECT_EQ(PlanPricing(cost)(gemm_plan(0), kInputs, kOutput), PlanMetrics::unimplemented());
}

TEST(RewriteTest, OwnerGridBalancesBlocksThenUsesMostOwners) {
  struct Case {
    std::uint32_t row_blocks, column_blocks;
    std::uint16_t tiles;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> grid;  // (columns, rows)
  };
  // For 8x8 blocks on 16 tiles, the grids 2x8, 4x4 and 8x2 each give an owner 64 / 16 = 4 blocks,
  // so the column count breaks the tie. With no blocks in one direction, or no tiles, there is no
  // grid at all.
  const Case cases[] = {
      {12, 48, 1472, std::pair{48, 12}},  // 576 owners of one block each
      {8, 8, 16, std::pair{2, 8}},        // 2x8, 4x4, 8x2 tie on load and owners: fewest columns
      {8, 8, 1, std::pair{1, 1}},        {0, 8, 16, std::nullopt},
      {8, 0, 16, std::nullopt},          {8, 8, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.row_blocks << "x" << c.column_blocks << " on " << c.tiles);
    EXPECT_EQ(owner_grid(c.row_blocks, c.column_blocks, c.tiles), c.grid);
  }
}

TEST(RewriteTest, IndependentParameterStorageQualifiesOnlyBlockMajorWeights) {
  const PipelineConfig config(1472);
  // The weight operand of this catalogue plan is stored in blocks, which the rewrite needs; the
  // left operand is row-major and serves as a refusal below.
  const OperatorPlan plan = catalogue::amp_gemm_operator_candidate(f16(), 64, 16, 64, 16).plan;
  const std::vector<TensorType> inputs{TensorType{{64, 768}, row_split(16)},
                                       TensorType{{768, 3072}, row_split(16)}};
  const auto rewritten = independent_parameter_storage(plan, inputs, 1, config);
  ASSERT_EQ(rewritten.size(), 1U);
  // Starting from a full copy means that the final comparison also fails if the rewrite touches
  // anything besides the layout of input 1.
  OperatorPlan expected = plan;
  // The 768x3072 weight in 64x64 blocks has 12 row blocks and 48 column blocks. On 1472 tiles that
  // is the 48 by 12 owner grid of the test above, with one block per owner.
  expected.requirements.inputs[1].format.layout =
      Layout::block_major_matrix_storage(64, 64, 48, 12, 1, MemoryClass::Zel21Standard);
  EXPECT_EQ(rewritten[0], expected);

  struct Case {
    const char* name;
    OperatorPlan plan;
    std::size_t input;
  };
  OperatorPlan narrow = catalogue::amp_gemm_operator_candidate(f16(), 64, 16, 32, 16).plan;
  OperatorPlan transposed = plan;
  // The block sizes are valid here; the transposed order alone must be enough to refuse the
  // rewrite.
  transposed.requirements.inputs[1].format.layout.order =
      ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::TransposedMatrix{64, 16}}}};
  OperatorPlan zero_rows = plan;
  // A row block of 0 gives no block count for the 768 rows, so it has to be turned away before any
  // division.
  zero_rows.requirements.inputs[1].format.layout.order = matrix(0);
  OperatorPlan view = plan;
  view.dispatch = OperatorDispatch{OperatorDispatch::View{}};
  // A refusal is an empty list, not an error. The last case asks for input 2 of a plan with two
  // inputs, so the index must be checked before it is used.
  const Case cases[] = {{"column block 32", narrow, 1},   {"transposed weight", transposed, 1},
                        {"zero row block", zero_rows, 1}, {"not a blocked GEMM", view, 1},
                        {"row-major operand", plan, 0},   {"no such input", plan, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(independent_parameter_storage(c.plan, inputs, c.input, config).empty());
  }
}

TEST(RewriteTest, PackedGemmOutput) {
  const OperatorPlan plan = catalogue::amp_gemm_operator_candidate(f16(), 64, 16, 64, 16).plan;
  // The rewrite returns a new plan and leaves `plan` as it was, so the batch checks and the
  // refusals below can reuse it.
  const auto packed = packed_gemm_output(plan, {512, 1024});
  ASSERT_TRUE(packed.has_value());
  const auto& output = packed->requirements.output.format.layout;
  EXPECT_EQ(
      output.order,
      (ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::TransposedMatrix{64, 16}}}}));
  // Padding follows the block, 16 rows by 64 columns, and is matched by axis rather than by
  // position, so the test does not depend on the order of the tiling's axes.
  for (const AxisTiling& axis : output.tiling.axes) {
    const bool rows = axis.axis == TensorAxis::from_end(2);
    EXPECT_EQ(axis.shard_padding_multiple, rows ? 16U : 64U);
    EXPECT_EQ(axis.padding, Padding::Zero);
  }
  // The rows of the product are the rows of the left operand, so that operand must be padded to
  // the same 16 rows as the packed output.
  EXPECT_EQ(packed->requirements.inputs[0].format.layout.tiling.axes[0].shard_padding_multiple, 16U);
  // The AMP `Left` operand folds batches into its rows: a packed output, one matrix per batch, needs one.
  EXPECT_TRUE(packed_gemm_output(plan, {1, 512, 1024}).has_value());
  // A batch axis of 1 still leaves one matrix and is accepted above; with 2 batches the rewrite is
  // refused.
  EXPECT_FALSE(packed_gemm_output(plan, {2, 512, 1024}).has_value());

  struct Case {
    const char* name;
    OperatorPlan plan;
  };
  // Each variant below breaks one condition of a plan that was just accepted: the multiply
  // precision, the distribution of the result, or the weight's tiling by rows and columns.
  OperatorPlan eight_bit = plan;
  eight_bit.operator_ = MidOperator{MidOperator::Gemm{graph::GemmOptions{}, Precision{Precision::F8F143{0}},
                                                      operator_::AccumulationPrecision::F32}};
  OperatorPlan distributed = plan;
  distributed.dispatch.get_if<OperatorDispatch::BlockedGemm>()->distribution = GemmDistribution{
      GemmDistribution::ParallelReduction{1, 1, 2, 2, 1, ReductionStaging{ReductionStaging::Complete{}}}};
  OperatorPlan linear = plan;
  linear.requirements.inputs[1].format.layout.tiling.axes = {
      AxisTiling::simple({.axis = TensorAxis{TensorAxis::Linear{}}, .partitions = 16})};
  const Case cases[] = {
      {"8-bit multiply", eight_bit}, {"result rows 2", distributed}, {"linear weight", linear}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(packed_gemm_output(c.plan, {512, 1024}).has_value());
  }
}

TEST(RewriteTest, OutputAliasingKeepsSameShapeSameFormatInputs) {
  OperatorPlan plan = gemm_plan(1);
  // `gemm_plan` tiles its inputs by rows and its output by columns, so their formats differ.
  // Copying the output format to both inputs leaves shape as the only reason to drop one.
  plan.requirements.inputs[0].format = plan.requirements.output.format;
  plan.requirements.inputs[1].format = plan.requirements.output.format;
  plan.requirements.output_aliasing =
      operator_::OutputAliasing{operator_::OutputAliasing::MayAliasInputs{{0, 1}}};
  // The second input has shape {64} and is broadcast to the 16x64 output, so it cannot share the
  // output's storage although its required format matches.
  const std::vector<TensorType> broadcast{TensorType{{16, 64}, row_split(1)}, TensorType{{64}, row_split(1)}};
  EXPECT_EQ(resolved_output_aliasing(plan, broadcast, kOutput),
            operator_::OutputAliasing{operator_::OutputAliasing::MayAliasInputs{{0}}});
  // No input has the shape 8x8. The result is then an empty list of aliases, which is still
  // `MayAliasInputs` and not the default value.
  EXPECT_EQ(resolved_output_aliasing(plan, broadcast, TensorShape{8, 8}),
            operator_::OutputAliasing{operator_::OutputAliasing::MayAliasInputs{{}}});
  // A plan that allows no aliasing keeps its default, even though the first input has the shape of
  // the output.
  EXPECT_EQ(resolved_output_aliasing(gemm_plan(1), broadcast, kOutput), operator_::OutputAliasing{});
}

TEST(EnumerationTest, FormatFollowingFrontierKeepsUndominatedTileCounts) {
  // An entry is dropped when another is no worse in both numbers: {0, 2} of 32 tiles beats {2, 3}
  // of 16 tiles, while {3, 1} of 64 tiles survives on its second number.
  std::map<std::uint16_t, FrontierEntry> entries;
  entries.emplace(64, FrontierEntry{3, 1, gemm_plan(64)});
  entries.emplace(32, FrontierEntry{0, 2, gemm_plan(32)});
  entries.emplace(16, FrontierEntry{2, 3, gemm_plan(16)});
  const auto kept = format_following_frontier(entries);
  ASSERT_EQ(kept.size(), 2U);
  // The kept pairs start with the second number of their entry: 2 from 32 tiles, then 1 from 64
  // tiles, which is also the order of the map's keys.
  EXPECT_EQ(kept[0].first, 2U);
  EXPECT_EQ(kept[1].first, 1U);
}

// ---------------------------------------------------------------------------------------------------------------
// Parallel-reduction grids

TEST(GridTest, GroupedColumnBlocksPadEveryHead) {
  // Blocks are 16 columns wide in every case built here; only the number of groups varies.
  const auto grouping = [](std::uint16_t groups) { return std::optional{GroupedOutputLayout{16, groups}}; };
  // 3 heads of 72 columns: each padded to 80 = 5 blocks (the total alone would need only 14).
  EXPECT_EQ(grouped_column_blocks(GemmOrientation::Normal, 216, grouping(3)), 15U);
  // 3 does not divide 512: no head split yields such groups.
  EXPECT_EQ(grouped_column_blocks(GemmOrientation::Normal, 512, grouping(3)), std::nullopt);
  // The remaining calls are refusals: the swapped orientation, no grouping at all, a block width
  // of 0 and a group count of 0. The two zeros must be caught before they are used as divisors.
  EXPECT_EQ(grouped_column_blocks(GemmOrientation::Swapped, 216, grouping(3)), std::nullopt);
  EXPECT_EQ(grouped_column_blocks(GemmOrientation::Normal, 216, std::nullopt), std::nullopt);
  EXPECT_EQ(grouped_column_blocks(GemmOrientation::Normal, 216, std::optional<GroupedOutputLayout>({0, 3})),
            std::nullopt);
  EXPECT_EQ(grouped_column_blocks(GemmOrientation::Normal, 216, grouping(0)), std::nullopt);

  // The grouped grids use V = 15 column blocks (usable: at least CB = 14), with a group-multiple column
  // count.
  const MidOperator::Gemm& gemm = *kGemm.get_if<MidOperator::Gemm>();
  const std::vector<TensorType> inputs{TensorType{{64, 256}, row_split(1)},
                                       TensorType{{256, 216}, row_split(1)}};
  // Without this flag the loop would pass even if screening gave no grouped grid.
  bool grouped = false;
  for (const ParallelGridProxy& grid :
       screen_parallel_grids(gemm, 64, inputs, GemmOrientation::Normal, grouping(3))) {
    // Grouped and ungrouped grids come in one list, and the rules below hold for the grouped ones
    // only.
    if (!grid.grouped) continue;
    grouped = true;
    EXPECT_EQ(grid.column_blocks, 15U);
    // With 3 groups, a multiple of 3 gives each group a whole number of grid columns.
    EXPECT_EQ(grid.columns % 3, 0U);
  }
  EXPECT_TRUE(grouped);
}

TEST(GridTest, ScreeningBoundsAndFrontier) {
  const MidOperator::Gemm& gemm = *kGemm.get_if<MidOperator::Gemm>();
  const auto screen = [&](std::uint32_t m, std::uint32_t k, std::uint32_t n, std::uint16_t tiles) {
    const std::vector<TensorType> inputs{TensorType{{m, k}, row_split(1)}, TensorType{{k, n}, row_split(1)}};
    return screen_parallel_grids(gemm, tiles, inputs, GemmOrientation::Normal, std::nullopt);
  };
  EXPECT_TRUE(screen(64, 16, 64, 64).empty());  // K within one inner block: no split
  EXPECT_TRUE(screen(64, 256, 64, 1).empty());  // one tile
  // An inner size of 200 in blocks of 16 gives 12.5, so 13 blocks, a prime number that no split
  // count between 2 and 12 divides evenly.
  const auto grids = screen(40, 200, 130, 48);  // 13 inner blocks, uneven splits
  ASSERT_FALSE(grids.empty());
  for (const ParallelGridProxy& grid : grids) {
    // Blocks per split, rounded up. With 5 splits each takes 3, and the first four hold 12 of 13,
    // so the last still gets one. With 6 splits the first five could hold 15 and the last would be
    // empty, so such a grid must not appear.
    const std::uint32_t per_split = (13 + grid.splits - 1) / grid.splits;
    EXPECT_LT(per_split * (grid.splits - 1), 13U)
        << zel_platform::debug_string(grid);  // the last split is never empty
    EXPECT_LE(grid.rows * grid.columns * grid.splits, 48);
    // A grid must use at least half of the 48 tiles, which keeps grids that leave most of them
    // idle out of the list.
    EXPECT_GE(grid.rows * grid.columns * grid.splits, 24);
  }
  // `b` has the same costs as `a` on another grid, so neither dominates the other and both stay.
  ParallelGridProxy a{10, 10, 10, 0, 1, 1, 2, 1, false};
  ParallelGridProxy b = a;
  b.rows = 2;
  ParallelGridProxy worse = a;
  worse.compute = 11;
  // `other_split` costs exactly as much as `worse`, yet only `worse` is dropped: a grid is
  // compared with grids of the same split count. The survivors keep their input order.
  ParallelGridProxy other_split = worse;
  other_split.splits = 3;
  const std::vector<ParallelGridProxy> frontier =
      parallel_grid_frontier(std::vector{worse, a, b, other_split});
  EXPECT_EQ(frontier, (std::vector{a, b, other_split}));
}

TEST(GridTest, ConstraintKeepsOnlyItsOwnPlans) {
  const std::vector<TensorType> inputs{TensorType{{64, 512}, row_split(64)},
                                       TensorType{{512, 256}, row_split(64)}};
  PipelineConfig config(64);
  const GemmPlanConstraint constraint{0,
                                      GemmOrientation::Normal,
                                      4,
                                      4,
                                      4,
                                      4,
                                      1,
                                      64,
                                      MemoryClass::Zel21Interleaved,
                                      ReductionStaging{ReductionStaging::Complete{}},
                                      LocalOperandStaging::Direct};
  // The constraint is handed over directly here, without going through the configuration, to test
  // the grid path on its own.
  const auto normal = parallel_reduction_candidates_for_orientation(
      kGemm, 64, inputs, TensorShape{64, 256}, config, Zel21CostModel{}, GemmOrientation::Normal, false,
      &constraint, std::nullopt, {});
  // Must stop the test when the list is empty: the loop would check nothing, and `front()` further
  // down would have no element to read.
  ASSERT_FALSE(normal.empty());
  for (const OperatorPlan& plan : normal)
    EXPECT_TRUE(satisfies_gemm_plan_constraint(plan, constraint)) << zel_platform::debug_string(plan);
  // The constraint asks for the normal orientation, so the swapped one has nothing to offer and
  // gives an empty list.
  EXPECT_TRUE(parallel_reduction_candidates_for_orientation(kGemm, 64, inputs, TensorShape{64, 256}, config,
                                                            Zel21CostModel{}, GemmOrientation::Swapped, false,
                                                            &constraint, std::nullopt, {})
                  .empty());
  // Only the staging differs from the constraint that `normal` satisfies, so the refusal shows
  // that staging is part of the comparison.
  GemmPlanConstraint batched = constraint;
  batched.reduction_staging = ReductionStaging{ReductionStaging::Batched{4}};
  OperatorPlan staged = normal.front();
  EXPECT_FALSE(satisfies_gemm_plan_constraint(staged, batched));

  // Through the enumeration: every kept plan matches, and the decision is reported.
  graph::ComputeGraph graph;
  const auto left = *graph.input("left", graph::GraphInputKind::Host, {64, 512});
  const auto right = *graph.input("right", graph::GraphInputKind::Parameter, {512, 256});
  (void)*graph.gemm(left, right, graph::GemmOptions{});
  // From here on the constraint reaches the planner through the configuration, as the whole
  // enumeration reads it.
  config.gemm_plan_constraints = {constraint};
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Info);
  // Has to be in place before `plans` runs, since the event is logged during that call.
  const zel_platform::log::ScopedSubscriber scoped(capture);
  // One flag per input, in order: the left one is a host input and the right one a parameter, as
  // declared in the graph.
  const std::vector<std::uint8_t> parameters{0, 1};
  const auto plans = candidates::plans(graph.operations()[0], inputs, parameters, TensorShape{64, 256},
                                       config, Zel21CostModel{}, false, std::nullopt, {}, {});
  ASSERT_FALSE(plans.empty());
  for (const OperatorPlan& plan : plans)
    EXPECT_TRUE(satisfies_gemm_plan_constraint(plan, constraint)) << zel_platform::debug_string(plan);
  const auto events = capture->events_with_message("applied GEMM plan constraint");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].field("source_operation"), "0");
  // The logged count must equal the length of the returned list, so no plan may be dropped or
  // added after the count is taken.
  EXPECT_EQ(events[0].field("matching_plans"), std::to_string(plans.size()));
}

TEST(GridTest, SwappedGroupedGridsStayWithinBounds) {
  const std::uint32_t m = 96, k = 256, n = 192;
  const std::vector<TensorType> inputs{TensorType{{m, k}, row_split(64)}, TensorType{{k, n}, row_split(64)}};
  PipelineConfig config(64);
  config.packed_output_mode = PipelineConfig::PACKED_OUTPUT_OFF;
  const auto plans = parallel_reduction_candidates_for_orientation(
      kGemm, 64, inputs, TensorShape{m, n}, config, Zel21CostModel{}, GemmOrientation::Swapped, true, nullptr,
      std::optional{GroupedOutputLayout{16, 2}}, {});
  bool grouped = false;
  for (const OperatorPlan& plan : plans) {
    const auto& blocked = *plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
    const auto& parallel = *blocked.distribution.get_if<GemmDistribution::ParallelReduction>();
    // Every combination of row, column and inner partition takes one tile, so the product is the
    // number of tiles in use.
    const std::uint32_t used =
        parallel.row_partitions * parallel.column_partitions * parallel.inner_partitions;
    EXPECT_LE(used, 64U);
    EXPECT_GE(used, 32U);
    // When swapped, the grid's rows run over the N = 192 columns of the product and its columns
    // over the M = 96 rows. More than N row partitions would leave some of them without work.
    EXPECT_LE(parallel.row_partitions, n);
    // The partitions times their block must cover the whole extent, here and for K below; they may
    // exceed it because the last block can be partly filled.
    EXPECT_GE(parallel.column_partitions * blocked.output_column_block, m);
    EXPECT_GE(parallel.inner_partitions * blocked.inner_block, k);
    EXPECT_TRUE(plan.supports(inputs, TensorShape{m, n})) << zel_platform::debug_string(plan);
    if (has_grouped_output(plan)) {
      grouped = true;
      // The groups divide the N axis, which the row partitions split in this orientation, so it is
      // the row count that must be a multiple of the 2 groups.
      EXPECT_EQ(parallel.row_partitions % 2, 0) << zel_platform::debug_string(plan);
    }
  }
  EXPECT_TRUE(grouped);
}

// A plan the operation cannot carry out never takes a place in the grid path's shortlist: a huge width keeps
// every plan the grids build, and each must be one the operands support.
TEST(GridTest, GridPlansAreSupportedBeforeTheyAreShortlisted) {
  struct Case {
    const char* name;
    std::uint32_t m, k, n;
    GemmOrientation orientation;
    bool distributed;
    std::optional<GroupedOutputLayout> grouping;
  };
  const Case cases[] = {
      {"swapped, grouped", 96, 256, 192, GemmOrientation::Swapped, true, GroupedOutputLayout{16, 2}},
      {"normal, grouped", 96, 256, 192, GemmOrientation::Normal, true, GroupedOutputLayout{16, 2}},
      {"normal, distributed result", 128, 256, 192, GemmOrientation::Normal, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TensorType> inputs{TensorType{{c.m, c.k}, row_split(64)},
                                         TensorType{{c.k, c.n}, row_split(64)}};
    PipelineConfig config(64);
    // Far above any number of plans built here, so the shortlist cuts nothing and an unsupported
    // plan could not hide behind better ones.
    config.planning_beam_width = 1U << 30;
    const auto plans = parallel_reduction_candidates_for_orientation(kGemm, 64, inputs, TensorShape{c.m, c.n},
                                                                     config, Zel21CostModel{}, c.orientation,
                                                                     c.distributed, nullptr, c.grouping, {});
    ASSERT_FALSE(plans.empty());
    for (const OperatorPlan& plan : plans)
      EXPECT_TRUE(plan.supports(inputs, TensorShape{c.m, c.n})) << zel_platform::debug_string(plan);
  }
}

// Grids and orientations are built side by side: the plans still come orientation by orientation (`Normal`
// first) and, within one, grid by grid in frontier order, on any thread count.
TEST(GridTest, PlansComeByOrientationAndGridOnAnyThreadCount) {
  struct Case {
    const char* name;
    std::uint32_t m, k, n;
    bool distributed;
    std::optional<GroupedOutputLayout> grouping;
    std::uint64_t width;  // a huge width keeps every plan, in build order
  };
  const Case cases[] = {
      {"shortlisted", 96, 512, 256, false, std::nullopt, 4},
      {"every plan", 96, 512, 256, false, std::nullopt, 1U << 30},
      {"distributed result, every plan", 128, 256, 192, true, std::nullopt, 1U << 30},
      {"grouped, every plan", 96, 256, 192, true, GroupedOutputLayout{16, 2}, 1U << 30},
  };
  // Names the grid of a plan by the same three numbers, in the same order, as the tuples made from
  // the frontier below. It needs a parallel-reduction plan, as both dereferences assume one.
  const auto grid_of = [](const OperatorPlan& plan) {
    const auto& blocked = *plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
    const auto& parallel = *blocked.distribution.get_if<GemmDistribution::ParallelReduction>();
    return std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>(
        parallel.row_partitions, parallel.column_partitions, parallel.inner_partitions);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TensorType> inputs{TensorType{{c.m, c.k}, row_split(64)},
                                         TensorType{{c.k, c.n}, row_split(64)}};
    PipelineConfig config(64);
    config.planning_beam_width = c.width;
    // One cost model serves every run of a case, whatever the thread count, so results that
    // depended on its earlier use would show up as a difference.
    const MemoizedCostModel<Zel21CostModel> cost(Zel21CostModel{}, 64);
    const auto orientation = [&](GemmOrientation which, std::size_t threads) {
      return zel_platform::pool::with_thread_limit(threads, [&] {
        return parallel_reduction_candidates_for_orientation(kGemm, 64, inputs, TensorShape{c.m, c.n}, config,
                                                             cost, which, c.distributed, nullptr, c.grouping,
                                                             {});
      });
    };
    // The single-thread results are the reference; the runs with 8 threads must match them in
    // content and in order.
    std::vector<OperatorPlan> expected = orientation(GemmOrientation::Normal, 1);
    const std::vector<OperatorPlan> swapped = orientation(GemmOrientation::Swapped, 1);
    ASSERT_FALSE(expected.empty());
    ASSERT_FALSE(swapped.empty());
    EXPECT_EQ(orientation(GemmOrientation::Normal, 8), expected);
    EXPECT_EQ(orientation(GemmOrientation::Swapped, 8), swapped);
    // Only a huge width keeps the build order. With width 4 the plans are shortlisted, so their
    // order says nothing about the frontier.
    if (c.width > 1000) {
      for (const GemmOrientation which : {GemmOrientation::Normal, GemmOrientation::Swapped}) {
        std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> order;
        // Screens the grids again with the same inputs to get the frontier order independently of
        // the plans.
        for (const ParallelGridProxy& grid : parallel_grid_frontier(
                 screen_parallel_grids(*kGemm.get_if<MidOperator::Gemm>(), 64, inputs, which, c.grouping))) {
          order.emplace_back(grid.rows, grid.columns, grid.splits);
        }
        // Each grid's plans form one run, and the runs follow the frontier.
        std::size_t position = 0;
        const auto& plans = which == GemmOrientation::Normal ? expected : swapped;
        // Walks plans and frontier together. With frontier A, B, C, the plans A, A, C pass: the
        // second A continues its run, and B is skipped as a grid without plans. The plans A, C, B
        // fail, because the search for B starts after C and reaches the end.
        for (std::size_t i = 0; i < plans.size(); ++i) {
          if (i > 0 && grid_of(plans[i]) == grid_of(plans[i - 1])) continue;
          while (position < order.size() && order[position] != grid_of(plans[i])) ++position;
          ASSERT_LT(position, order.size()) << "plan " << i << " out of frontier order";
          // Moves past the matched grid, so a grid that comes back after another one cannot start
          // a second run.
          ++position;
        }
      }
    }
    // The combined call must equal the two lists joined, `Normal` first. With width 4 this also
    // means that each orientation is shortlisted by itself and the joined list is not cut again.
    expected.insert(expected.end(), swapped.begin(), swapped.end());
    for (const std::size_t threads : {1, 8}) {
      EXPECT_EQ(zel_platform::pool::with_thread_limit(threads,
                                                      [&] {
                                                        return parallel_reduction_candidates(
                                                            kGemm, 64, inputs, TensorShape{c.m, c.n}, config,
                                                            cost, c.distributed, nullptr, c.grouping, {});
                                                      }),
                expected)
          << threads << " threads";
    }
  }
}

TEST(ShortlistTest, PerceptronShortlistDoesNotDependOnTheThreadCount) {
  graph::ComputeGraph graph;
  const auto input = *graph.input("input", graph::GraphInputKind::Host, {1, 729, 1152});
  const auto up = *graph.input("up", graph::GraphInputKind::Parameter, {1, 1152, 4304});
  (void)*graph.gemm(input, up, graph::GemmOptions{});
  const PipelineConfig config(1472);
  // The leading axis of 1 is a batch axis; both inputs are spread over all 1472 tiles of the
  // configuration.
  const std::vector<TensorType> inputs{TensorType{{1, 729, 1152}, row_split(1472)},
                                       TensorType{{1, 1152, 4304}, row_split(1472)}};
  const TensorShape output{1, 729, 4304};
  const std::vector<std::uint8_t> parameters{0, 1};
  const MemoizedCostModel<Zel21CostModel> cost(Zel21CostModel{}, 1472);
  // Both enumeration and shortlisting run under the thread limit, so a dependence on the thread
  // count in either step would show in the result.
  const auto run = [&](std::size_t threads) {
    return zel_platform::pool::with_thread_limit(threads, [&] {
      auto plans = candidates::plans(graph.operations()[0], inputs, parameters, output, config, cost, true,
                                     std::nullopt, {}, {});
      return retain_operator_candidates_for_demands(std::move(plans), inputs, output, cost, 16, {});
    });
  };
  const std::vector<OperatorPlan> single = run(1);
  // At least 16 rather than exactly 16, because a selected plan may bring an equivalent one along
  // beyond the width.
  EXPECT_GE(single.size(), 16U);
  EXPECT_EQ(run(8), single);
}

}  // namespace
}  // namespace zel_codegen::mid::candidates
