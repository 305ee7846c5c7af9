// Every plan the catalogue offers for the operations of a small transformer layer on 16 tiles, and the
// hand-built plans the candidate search derives (parallel reductions, split layer normalisation, attention in
// key blocks), is implemented and priced.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zel_codegen/mid/catalogue.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/implementation/test_support.hpp"

namespace zel_codegen::mid::implementation {

using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::OperatorPlan;
using zel_codegen::mid::operator_::ProductGrid;
namespace {

using namespace test_support;
using catalogue::OperatorCandidate;
using operator_::AccumulationPrecision;
using operator_::GemmDistribution;
using operator_::GemmOrientation;
using operator_::MidOperator;
using operator_::ReductionStaging;

// Shared by the layer's attention operation and the hand-built attention plans. same_computation
// compares these options, so a catalogue attention plan is tried only if it carries equal ones.
const graph::AttentionOptions kAttentionOptions{
    false, graph::AttentionScale{graph::AttentionScale::InverseSqrtQueryWidth{}}};

// One operation of the layer: what it computes and its operand shapes.
struct LayerOperation {
  // Appears in the trace and in the failure message, the only hints to which operation of the loop
  // went wrong.
  std::string name;
  MidOperator operator_;
  std::vector<TensorShape> inputs;
  TensorShape output;
};

// The shapes fit together as in a real layer: 4 heads of width 64 make the model width of 256, the
// up projection widens it to 512, GeLU keeps that, and the down projection returns to 256 so that
// the residual addition sees equal shapes.
std::vector<LayerOperation> layer() {
  // Both projections share this operator. Its F16 precisions do not narrow the choice of plans,
  // since only the options are compared.
  const MidOperator gemm{MidOperator::Gemm{graph::GemmOptions{}, kF16, AccumulationPrecision::F16}};
  return {
      {"attention",
       MidOperator{MidOperator::FlashAttention{kAttentionOptions, AccumulationPrecision::F32}},
       {{4, 64, 64}, {4, 64, 64}, {4, 64, 64}},
       {4, 64, 64}},
      {"layer normalisation",
       MidOperator{MidOperator::LayerNorm{}},
       {{64, 256}, {64, 256}, {64, 256}},
       {64, 256}},
      {"up projection", gemm, {{64, 256}, {256, 512}}, {64, 512}},
      {"GeLU", MidOperator{MidOperator::Gelu{}}, {{64, 512}}, {64, 512}},
      {"down projection", gemm, {{64, 512}, {512, 256}}, {64, 256}},
      {"residual addition", MidOperator{MidOperator::Add{}}, {{64, 256}, {64, 256}}, {64, 256}},
  };
}

// The same computation; precisions and accumulation are the plan's business.
bool same_computation(const MidOperator& a, const MidOperator& b) {
  // Comparing the variant index first guarantees that the get_if calls on `b` below are not null.
  if (a.value.index() != b.value.index()) return false;
  if (const auto* gemm = a.get_if<MidOperator::Gemm>())
    return gemm->options == b.get_if<MidOperator::Gemm>()->options;
  if (const auto* attention = a.get_if<MidOperator::FlashAttention>()) {
    return attention->options == b.get_if<MidOperator::FlashAttention>()->options;
  }
  // Operators without compared options, here layer normalisation, GeLU and addition, match by kind
  // alone.
  return true;
}

// The single tile, row-major F16 format is only a carrier for the shape: the tests hand these
// types to tensor_types and go on with the types it returns.
std::vector<TensorType> shaped(const std::vector<TensorShape>& shapes) {
  std::vector<TensorType> types;
  for (const TensorShape& shape : shapes) types.push_back(tensor(shape, 1, {}));
  return types;
}

TEST(TransformerLayer, EveryCataloguePlanThatSupportsItsOperandsIsImplemented) {
  const auto catalogue = catalogue::default_operator_candidates(16);
  for (const LayerOperation& operation : layer()) {
    // Counts the plans that got through the filters, so that an operation whose candidates are all
    // skipped fails instead of passing unnoticed.
    std::size_t implemented = 0;
    for (const OperatorCandidate& candidate : catalogue) {
      // Candidates of other kinds hold no finished plan to implement, so they are passed over.
      const auto* concrete = candidate.get_if<OperatorCandidate::Concrete>();
      if (concrete == nullptr || !same_computation(concrete->candidate.plan.operator_, operation.operator_))
        continue;
      const OperatorPlan& plan = concrete->candidate.plan;
      const auto [inputs, output] = plan.tensor_types(shaped(operation.inputs), operation.output);
      // A plan that does not take these operands is no failure; it is left out before anything is
      // implemented or counted.
      if (!plan.supports(inputs, operation.output)) continue;
      SCOPED_TRACE(operation.name + ": " + zel_platform::debug_string(plan));
      const auto program = implement(plan, inputs, output);
      // ASSERT rather than EXPECT, because the next lines dereference the program; a null one ends
      // the whole test, including the remaining candidates.
      ASSERT_NE(program, nullptr);
      // outputs[0] is an index into the program's values. The value found there must have exactly
      // the type the plan promised, layout and precision included.
      EXPECT_EQ(program->values[program->outputs[0].index()].tensor_type, output);
      EXPECT_GT(program->estimated_cycles, 0U);
      ++implemented;
    }
    EXPECT_GT(implemented, 0U) << operation.name;
  }
}

// The up projection [64, 256] × [256, 512] as a parallel reduction over 16 tiles: 2 row parts, 2 column
// parts, 4 inner parts.
OperatorPlan parallel_projection(GemmOrientation orientation) {
  // Swapping uses the transposed product: [512, 256] × [256, 64] yields the transposed result. The
  // kernel's left operand is then the graph's second input, stored as [256, 512], so its rows are
  // the last axis and the inner axis comes first.
  const bool swapped = orientation == GemmOrientation::Swapped;
  // The kernel's left operand: rows cut at stride C·I, the inner axis in 4 blocks of 64 at stride C.
  const TensorAxis rows = swapped ? end(1) : end(2);
  const TensorAxis inner = swapped ? end(2) : end(1);
  // The two replicas stand for the two column parts, which gives 2 × 4 × 2 = 16 tiles. With
  // strides 8 and 2, row part 1, inner part 3 and column part 1 meet on tile 8 + 6 + 1 = 15.
  const TensorType left = tensor(
      swapped ? TensorShape{256, 512} : TensorShape{64, 256}, 16, {cut(rows, 2, 8), cut(inner, 4, 2, 64)},
      layout::ElementOrder::amp(swapped ? AmpOrder::TransposedLeft : AmpOrder::Left), kF16,
      MemoryClass::Zel21Standard, 2);
  // The right operand and the output are declared whole on one tile, so the left operand alone
  // carries the grid in its layout.
  const TensorType right =
      tensor(swapped ? TensorShape{64, 256} : TensorShape{256, 512}, 1, {}, matrix(64, 16));
  const TensorType output =
      tensor({64, 512}, 1, {},
             layout::ElementOrder::amp(swapped ? AmpOrder::TransposedOutput : AmpOrder::Output), kF16);
  // The row, column and inner parts must agree with the cuts and replicas of `left` above: 2 × 2 ×
  // 4 uses all 16 tiles.
  const GemmDistribution distribution{
      GemmDistribution::ParallelReduction{2, 2, 4, 1, 1, ReductionStaging{ReductionStaging::Complete{}}}};
  // Requirements are listed by graph input: for a swapped product the kernel's left operand is input 1.
  std::vector<OperandRequirement> inputs = swapped ? std::vector{requirement(right), requirement(left)}
                                                   : std::vector{requirement(left), requirement(right)};
  return plan(MidOperator{MidOperator::Gemm{graph::GemmOptions{}, kF16, AccumulationPrecision::F32}},
              OperatorDispatch{OperatorDispatch::BlockedGemm{64, 128, orientation, distribution}},
              std::move(inputs), requirement(output));
}

TEST(TransformerLayer, DerivedPlansAreImplemented) {
  // Inputs are kept apart from the plan, because a case may supply operands in a layout other than
  // the one its plan requires.
  struct Case {
    std::string name;
    OperatorPlan plan;
    std::vector<TensorType> inputs;
    TensorType output;
  };
  std::vector<Case> cases;
  for (GemmOrientation orientation : {GemmOrientation::Normal, GemmOrientation::Swapped}) {
    const OperatorPlan p = parallel_projection(orientation);
    // Here the operands already have the formats the plan asks for, unlike the layer normalisation
    // case below.
    const auto [inputs, output] = p.tensor_types(shaped({{64, 256}, {256, 512}}), TensorShape{64, 512});
    cases.push_back({"parallel reduction " + zel_platform::debug_string(orientation), p, inputs, output});
  }

  // 8 row parts times 2 width parts fill the 16 tiles, so each holds 8 rows of 128 columns. No
  // single tile sees a full row, which is what makes the normalisation split.
  const TensorType normalised = tensor({64, 256}, 16, {cut(end(2), 8), cut(end(1), 2, std::nullopt, 16)});
  // The data arrives cut 16 ways by rows, 4 full rows per tile, and the two [256] vectors lie
  // whole on one tile. None of this matches the required layout, so the implementation has to
  // rearrange its operands too.
  cases.push_back(
      {"split layer normalisation",
       plan(MidOperator{MidOperator::LayerNorm{}}, OperatorDispatch{OperatorDispatch::LayerNorm{2}},
            {requirement(normalised), requirement(normalised), requirement(normalised)},
            requirement(normalised)),
       {tensor({64, 256}, 16, {cut(end(2), 16)}), tensor({256}, 1, {}), tensor({256}, 1, {})},
       normalised});

  const TensorType heads = tensor({4, 64, 64}, 4, {cut(start(0), 4)});
  // The inputs sit on 4 tiles, one head each, while the output covers 4 heads × 4 sequence parts =
  // 16 tiles with 16 rows of one head on each.
  const TensorType attended{TensorShape{4, 64, 64}, TensorFormat{kF16, Layout::attention_output(4, 4)}};
  // Both product grids of the dispatch get the same value, so a case sets them together. The 64
  // key rows that each case passes equal the sequence length.
  const auto attention = [&](bool materialized, std::uint32_t key_block_rows,
                             std::optional<ProductGrid> grid) {
    return plan(
        MidOperator{MidOperator::FlashAttention{kAttentionOptions, AccumulationPrecision::F32}},
        OperatorDispatch{OperatorDispatch::Attention{grid, grid, materialized, key_block_rows, 64, 64}},
        {requirement(heads), requirement(heads), requirement(heads)}, requirement(attended));
  };
  cases.push_back(
      {"streaming attention", attention(false, 64, std::nullopt), {heads, heads, heads}, attended});
  cases.push_back(
      {"materialised attention", attention(true, 64, std::nullopt), {heads, heads, heads}, attended});
  cases.push_back({"materialised attention on product grids",
                   attention(true, 64, ProductGrid{2, 1, 1}),
                   {heads, heads, heads},
                   attended});

  // Cases are run only after all of them are built, and the trace names the one that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = implement(c.plan, c.inputs, c.output);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->values[program->outputs[0].index()].tensor_type, c.output);
    EXPECT_GT(program->estimated_cycles, 0U);
    // An upper bound, not an equality: a plan may leave tiles unused but must not go beyond the 16
    // it was made for.
    EXPECT_LE(program->tile_count, 16U);
  }
}

}  // namespace
}  // namespace zel_codegen::mid::implementation
