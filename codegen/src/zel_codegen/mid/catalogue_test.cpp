// The operator catalogue: active tile counts, the shape of the catalogue and the template builders.
#include "zel_codegen/mid/catalogue.hpp"

#include <vector>

#include "zel_platform/testing.hpp"

namespace zel_codegen::mid::catalogue {

using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorFormat;
namespace {

using layout::AmpOrder;
using layout::ElementOrder;
using layout::MemoryClass;
using layout::TensorAxis;
using operator_::GemmDistribution;
using operator_::GemmOrientation;
using operator_::LocalOperandStaging;
using operator_::MemoryOperand;
using operator_::OperandMaterialization;
using operator_::OutputAliasing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Precision kF16{Precision::F16{}};
const Precision kF32{Precision::F32{}};

// The entry must hold the `Concrete` alternative: `get_if` gives null for the family entry, and
// the pointer is used unchecked. The result refers into `candidate`, so callers keep the catalogue
// alive in a local while they use it.
const ConcreteOperatorCandidate& concrete(const OperatorCandidate& candidate) {
  return candidate.get_if<OperatorCandidate::Concrete>()->candidate;
}

// Drops later duplicates by a plain quadratic scan: the reference for the catalogue's hashed deduplication.
std::vector<OperatorCandidate> first_occurrences(const std::vector<OperatorCandidate>& list) {
  std::vector<OperatorCandidate> unique;
  for (const OperatorCandidate& candidate : list) {
    // Comparing against what was already kept preserves the position of the first occurrence, so
    // a, b, a, c becomes a, b, c. The order matters because the caller compares whole vectors.
    if (std::find(unique.begin(), unique.end(), candidate) == unique.end()) unique.push_back(candidate);
  }
  return unique;
}

TEST(ActiveTileCounts, FullCountThenPowersOfTwo) {
  EXPECT_THAT(candidate_active_tile_counts(1472),
              ElementsAre(1472, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1));
  // A count that is itself a power of two appears once: after 16 the list goes on with 8, the next
  // power strictly below it.
  EXPECT_THAT(candidate_active_tile_counts(16), ElementsAre(16, 8, 4, 2, 1));
  EXPECT_THAT(candidate_active_tile_counts(3), ElementsAre(3, 2, 1));
  EXPECT_THAT(candidate_active_tile_counts(1), ElementsAre(1));
  // Zero gives a list holding 0, not an empty list, so the default catalogue still has one tile
  // count to build for.
  EXPECT_THAT(candidate_active_tile_counts(0), ElementsAre(0));
  // The largest 16-bit count: the powers from 2^15 down to 2^0 are 16 entries, and 65535 itself
  // makes 17.
  const std::vector<std::uint16_t> largest = candidate_active_tile_counts(65535);
  ASSERT_EQ(largest.size(), 17u);
  EXPECT_EQ(largest[0], 65535);
  EXPECT_EQ(largest[1], 32768);
  EXPECT_EQ(largest.back(), 1);
}

TEST(ShapeAwareTileCounts, LargestMultiplesLeavingAtMostHalfIdle) {
  const std::vector<graph::TensorShape> shapes{{3, 1000, 768}};
  // Extent 3 gives 490 × 3 = 1470, while 1000 and 768 fit once because their doubles exceed 1472.
  // All three lie above the lower bound of 736.
  EXPECT_THAT(shape_aware_active_tile_counts(1472, shapes), ElementsAre(1470, 1000, 768));
  struct Case {
    std::uint32_t extent;
    std::vector<std::uint16_t> counts;
  };
  // Extent 2 gives nothing because 736 × 2 is 1472 itself, and the result must stay below the tile
  // count. 700 fits twice, 800 and 900 once. 1473 and 70000 exceed the tile count, and 1 and 0 are
  // below the smallest extent considered.
  for (const Case& c : {Case{2, {}}, Case{700, {1400}}, Case{800, {800}}, Case{900, {900}}, Case{1473, {}},
                        Case{1, {}}, Case{0, {}}, Case{70000, {}}}) {
    SCOPED_TRACE(c.extent);
    const std::vector<graph::TensorShape> single{{c.extent}};
    EXPECT_EQ(shape_aware_active_tile_counts(1472, single), c.counts);
  }
  // The order of the shapes does not matter, and repeated counts appear once.
  const std::vector<graph::TensorShape> forward{{700, 900}, {1400, 3}};
  const std::vector<graph::TensorShape> backward{{1400, 3}, {900, 700}};
  // 700 and 1400 both lead to 1400, which is listed once; 3 leads to 1470 and 900 to itself.
  EXPECT_THAT(shape_aware_active_tile_counts(1472, forward), ElementsAre(1470, 1400, 900));
  EXPECT_EQ(shape_aware_active_tile_counts(1472, forward), shape_aware_active_tile_counts(1472, backward));
  // With one tile or none, no extent satisfies 2 <= e <= T, so the shapes contribute nothing.
  EXPECT_THAT(shape_aware_active_tile_counts(1, shapes), IsEmpty());
  EXPECT_THAT(shape_aware_active_tile_counts(0, shapes), IsEmpty());
}

TEST(Catalogue, EntryCountsForSmallTileCounts) {
  // Grid templates per divisor (8 for q = 1; 15 for q = 2; 17 for an even q above 2), 3 plain GEMMs,
  // 9 element-wise and fixed templates, the family entry.
  struct Case {
    std::uint16_t tiles;
    std::size_t entries;
  };
  // Without tiles there are no divisors, leaving 3 + 9 + 1 = 13. One tile adds the 8 of q = 1 for
  // 21, two tiles add 8 + 15 for 36, and four tiles add 8 + 15 + 17 for 53. A template added to or
  // dropped from the catalogue changes these totals.
  for (const Case& c : {Case{0, 13}, Case{1, 21}, Case{2, 36}, Case{4, 53}}) {
    SCOPED_TRACE(c.tiles);
    EXPECT_EQ(operator_candidates_for_tile_count(c.tiles).size(), c.entries);
  }
  // The active counts of 0 are just 0, so the default catalogue is that single part. Equality also
  // shows that deduplication removes nothing from it.
  EXPECT_EQ(default_operator_candidates(0), operator_candidates_for_tile_count(0));
}

TEST(Catalogue, StandardWeightTemplatesAreFollowedByTheirMatchRemoteCopies) {
  const std::vector<OperatorCandidate> catalogue = operator_candidates_for_tile_count(1);
  // Blocks 64 and 128 with standard weights, each followed by its copy; then interleaved 64, 128, 32; then
  // F32.
  for (const std::size_t index : {0u, 2u}) {
    SCOPED_TRACE(index);
    // Taken by value so that one field can be changed below. Comparing the whole candidate
    // afterwards proves that the neighbour differs in the staging of the weight operand and in
    // nothing else.
    ConcreteOperatorCandidate copy = concrete(catalogue[index]);
    EXPECT_EQ(copy.plan.requirements.inputs[1].local_staging, LocalOperandStaging::Direct);
    copy.plan.requirements.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
    EXPECT_EQ(concrete(catalogue[index + 1]), copy);
  }
  // One tile has the single divisor 1, so these eight positions are exactly its grid templates.
  // Inserting or reordering a template shifts the fixed indices used in this test.
  const std::vector<std::uint32_t> blocks{64, 64, 128, 128, 64, 128, 32, 64};
  for (std::size_t index = 0; index < blocks.size(); ++index) {
    const auto& dispatch =
        *concrete(catalogue[index]).plan.dispatch.get_if<operator_::OperatorDispatch::BlockedGemm>();
    EXPECT_EQ(dispatch.output_column_block, blocks[index]) << index;
  }
  EXPECT_EQ(concrete(catalogue[4]).plan.requirements.inputs[1].format.layout.memory_class,
            MemoryClass::Zel21Interleaved);
  EXPECT_EQ(concrete(catalogue[7]).plan.requirements.output.format.precision, kF32);
}

TEST(Catalogue, EndsWithTheFamilyEntryOfItsTileCount) {
  for (const std::uint16_t tiles : {1, 4, 6}) {
    const std::vector<OperatorCandidate> catalogue = operator_candidates_for_tile_count(tiles);
    // The matcher compares the debug text, so renaming or reordering a field of the entry also
    // breaks this test. The doubled braces are `fmt` escapes for single ones.
    EXPECT_THAT(catalogue.back(),
                zel_platform::testing::HasDebug(fmt::format(
                    "ParallelGemmFamily {{ options: GemmOptions {{ transpose_left: false, "
                    "transpose_right: false }}, multiply: F16, tile_count: {}, accumulate: F16 }}",
                    tiles)));
    // Stops before the last entry. Together with the check above, this shows that the family entry
    // occurs exactly once, at the end.
    for (std::size_t i = 0; i + 1 < catalogue.size(); ++i)
      EXPECT_TRUE(catalogue[i].is<OperatorCandidate::Concrete>());
  }
}

TEST(Catalogue, OnlyTheFullRowGridLeavesTheLeftRowsUnstrided) {
  const std::vector<OperatorCandidate> catalogue = operator_candidates_for_tile_count(4);
  std::size_t unstrided = 0;
  for (const OperatorCandidate& candidate : catalogue) {
    const auto* entry = candidate.get_if<OperatorCandidate::Concrete>();
    // The family entry has no plan to inspect, and the element-wise and fixed templates are not
    // GEMMs; both would distort the count.
    if (entry == nullptr || !entry->candidate.plan.operator_.is<operator_::MidOperator::Gemm>()) continue;
    const layout::Layout& left = entry->candidate.plan.requirements.inputs[0].format.layout;
    if (!left.tiling.axes[0].tile_stride.has_value()) {
      ++unstrided;
      // A missing stride must mean that the rows are split over all four tiles with one replica,
      // so every tile holds its own part of the left operand.
      EXPECT_EQ(left.tiling.axes[0].partitions, 4);
      EXPECT_EQ(left.tiling.replicas, 1);
    }
  }
  // q = T, d = 1: 17 grid templates, plus the 3 plain GEMMs whose rows tiling has no stride either.
  EXPECT_EQ(unstrided, 17u + 3u);
}

TEST(Catalogue, DefaultCatalogueConcatenatesActiveCountsWithoutDuplicates) {
  for (const std::uint16_t tiles : {6, 8}) {
    SCOPED_TRACE(tiles);
    std::vector<OperatorCandidate> all;
    // Largest count first, as in the default catalogue: for 6 the parts are those of 6, 4, 2 and
    // 1. A template shared by several counts therefore keeps its place in the part of the largest
    // one.
    for (const std::uint16_t count : candidate_active_tile_counts(tiles)) {
      const auto part = operator_candidates_for_tile_count(count);
      all.insert(all.end(), part.begin(), part.end());
    }
    EXPECT_EQ(default_operator_candidates(tiles), first_occurrences(all));
  }
  // The full processor gets a lower bound on the size in place of an exact comparison with the
  // quadratic reference scan.
  EXPECT_GT(default_operator_candidates(1472).size(), 1000u);
}

TEST(GridGemm, WeightPlacementDecidesTheRightOperand) {
  // Six tiles in six row partitions and one column partition, walked row-major.
  const GemmGrid grid{6, 6, 1, 0};
  // Inner partitions that do not divide q leave some tiles without weights: 1 × 4 × floor(6 / 4) = 4 tiles.
  const ConcreteOperatorCandidate split =
      amp_grid_gemm_operator_candidate(kF16, 64, 16, 64, grid, {4, false});
  const layout::Layout& weights = split.plan.requirements.inputs[1].format.layout;
  EXPECT_EQ(weights.tiling.tile_count, 4);
  EXPECT_EQ(weights.tiling.replicas, 1);
  EXPECT_EQ(weights.memory_class, MemoryClass::Zel21Standard);
  // A weight grid beyond 16 bits of tiles is marked with tile count 0.
  const ConcreteOperatorCandidate huge =
      amp_grid_gemm_operator_candidate(kF16, 64, 16, 64, GemmGrid{600, 300, 300, 0}, {300, true});
  // By the same product, 300 × 300 × floor(300 / 300) = 90000 tiles, which does not fit in 16
  // bits.
  EXPECT_EQ(huge.plan.requirements.inputs[1].format.layout.tiling.tile_count, 0);
  // Column-major walks stride the left rows by 1 and the weight columns by q.
  const ConcreteOperatorCandidate column_major =
      amp_grid_gemm_operator_candidate(kF32, 64, 32, 64, GemmGrid{8, 4, 2, 1}, {1, false});
  // With q = 4 and d = 2, a column-major walk numbers tiles as row + 4 × column: the next row is
  // one tile further on, the next column four.
  EXPECT_EQ(column_major.plan.requirements.inputs[0].format.layout.tiling.axes[0].tile_stride, 1);
  EXPECT_EQ(column_major.plan.requirements.inputs[1].format.layout.tiling.axes[1].tile_stride, 4);
  EXPECT_TRUE(column_major.plan.requirements.output.format.layout.order.is_amp(AmpOrder::Output));
}

TEST(GridGemmDeathTest, WeightPlacementNeedsAnInnerPartition) {
  // The statement runs in a child process, and the text is matched against its error output. The
  // cast to void discards a `[[nodiscard]]` result.
  EXPECT_DEATH(
      (void)amp_grid_gemm_operator_candidate(kF16, 64, 16, 64, GemmGrid{4, 4, 1, 0}, {0, false}),
      "internal error: entered unreachable code: weight placement needs at least one inner partition");
}

TEST(GemmPlanDeathTest, RejectsNonGemmOperatorsBeforeDispatches) {
  const layout::Layout any = layout::Layout::amp_output_replicated_grid(1, 1, 1);
  const operator_::OperatorDispatch view{operator_::OperatorDispatch::View{}};
  // Both the operator and the dispatch are wrong here, so getting the operator's message proves
  // that the operator is checked first. The case below passes a valid GEMM, which lets the
  // dispatch check be reached.
  EXPECT_DEATH(
      (void)gemm_plan(operator_::MidOperator{operator_::MidOperator::Gelu{}}, any, any, any, 0, view),
      "GEMM operand contract requires a GEMM operator");
  const operator_::MidOperator gemm{
      operator_::MidOperator::Gemm{graph::GemmOptions{}, kF16, operator_::AccumulationPrecision::F16}};
  EXPECT_DEATH((void)gemm_plan(gemm, any, any, any, 0, view),
               "GEMM operand contract requires a GEMM dispatch");
}

TEST(GemmPlan, TheStreamedOperandFollowsTheOrientation) {
  const layout::Layout any = layout::Layout::amp_output_replicated_grid(1, 1, 1);
  const operator_::MidOperator gemm{operator_::MidOperator::Gemm{
      graph::GemmOptions{}, Precision{Precision::F8F143{-4}}, operator_::AccumulationPrecision::F16}};
  const operator_::OperatorDispatch swapped{operator_::OperatorDispatch::BlockedGemm{
      64, 64, GemmOrientation::Swapped, GemmDistribution{GemmDistribution::OutputStationary{}}}};
  // The tail of 24 bytes belongs to the streamed operand. `Swapped` makes that input 1, so input 0
  // must end up with no tail and be materialised completely.
  const ConcreteOperatorCandidate plan = gemm_plan(gemm, any, any, any, 24, swapped);
  const auto& requirements = plan.plan.requirements;
  EXPECT_EQ(requirements.inputs[0].access_tail_bytes, 0u);
  EXPECT_EQ(requirements.inputs[0].materialization, OperandMaterialization::Complete);
  EXPECT_EQ(requirements.inputs[1].access_tail_bytes, 24u);
  EXPECT_EQ(requirements.inputs[1].materialization, OperandMaterialization::DispatchSlices);
  EXPECT_EQ(requirements.inputs[1].format.precision, (Precision{Precision::F8F143{-4}}));
  EXPECT_EQ(requirements.inputs[1].alignment, 32u);
  // The output takes the accumulation precision, while the input checked above takes the multiply
  // precision; using different ones here keeps the two from being confused.
  EXPECT_EQ(requirements.output.format.precision, kF16);
  // The one group pairs the output with the streamed input. Input 0 appears in no group, so the
  // grouping follows the orientation as well.
  EXPECT_EQ(requirements.distinct_elements,
            (std::vector<std::vector<MemoryOperand>>{
                {MemoryOperand{MemoryOperand::Output{}}, MemoryOperand{MemoryOperand::Input{1}}}}));
}

TEST(TemplateBuilders, DispatchAliasingAndExpansion) {
  const TensorFormat format{kF16, layout::Layout::amp_output_replicated_grid(2, 2, 1)};
  const ConcreteOperatorCandidate gelu =
      format_preserving_unary_candidate(operator_::MidOperator{operator_::MidOperator::Gelu{}}, format);
  EXPECT_THAT(gelu.plan.requirements.output_aliasing, zel_platform::testing::HasDebug("MayAliasInputs([0])"));
  EXPECT_THAT(gelu.expansion, zel_platform::testing::HasDebug("FollowInput(0)"));
  EXPECT_THAT(gelu.plan.dispatch, zel_platform::testing::HasDebug("Pointwise { kernel: Gelu }"));

  // The size is spelled out because it cannot be deduced from a braced list.
  const ConcreteOperatorCandidate add = pointwise_operator_candidate<2>(
      operator_::MidOperator{operator_::MidOperator::Add{}}, {format, format}, format);
  ASSERT_EQ(add.plan.requirements.inputs.size(), 2u);
  EXPECT_EQ(add.plan.requirements.inputs[1].alignment, 8u);
  EXPECT_EQ(add.plan.requirements.output.alignment, 8u);
  EXPECT_THAT(add.expansion, zel_platform::testing::HasDebug("Fixed"));

  const operator_::OperandRequirement requirement = add.plan.requirements.output;
  // The constructor takes a span, which does not own its elements, so the requirement is put in an
  // array that outlives the call.
  const std::array<operator_::OperandRequirement, 1> one{requirement};
  const ConcreteOperatorCandidate view(
      operator_::MidOperator{operator_::MidOperator::View{graph::view::AxisFactorView{}}}, one, requirement);
  EXPECT_THAT(view.plan.dispatch, zel_platform::testing::HasDebug("View"));
  // This constructor gives `Fresh` output, unlike the format-preserving builder above, whose
  // output may alias input 0.
  EXPECT_THAT(view.plan.requirements.output_aliasing, zel_platform::testing::HasDebug("Fresh"));
  const ConcreteOperatorCandidate gemm(
      operator_::MidOperator{
          operator_::MidOperator::Gemm{graph::GemmOptions{}, kF16, operator_::AccumulationPrecision::F16}},
      std::array<operator_::OperandRequirement, 2>{requirement, requirement}, requirement);
  // The caller passes no block sizes, orientation or distribution: these are the values derived
  // from the operator alone.
  EXPECT_THAT(gemm.plan.dispatch, zel_platform::testing::HasDebug(
                                      "BlockedGemm { inner_block: 64, output_column_block: 64, orientation: "
                                      "Normal, distribution: OutputStationary }"));
}

}  // namespace
}  // namespace zel_codegen::mid::catalogue
