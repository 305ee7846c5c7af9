// Conversions on demand, plan application and deferred-aware scoring on hand-built branches, priced by a
// model with fixed prices.
#include <gtest/gtest.h>

#include "zel_codegen/mid/implementation/test_support.hpp"
#include "zel_codegen/mid/planner/detail.hpp"

namespace zel_codegen::mid::planner {
namespace {

using namespace implementation::test_support;  // NOLINT: builders of types and plans
using operator_::ConversionStrategy;
using operator_::MidOperator;
using operator_::OperandMaterialization;

// The prices differ so that a total shows what went into it: 107 is one cast and one
// rearrangement, 150 an operator that also carries a re-layout. The exchange shares, 10 and 5, can
// be told apart in the same way, as 15 when both land on one operation.
constexpr std::uint64_t kRearrange = 100;
constexpr std::uint64_t kRearrangeExchange = 10;
constexpr std::uint64_t kCast = 7;
constexpr std::uint64_t kOperator = 50;
constexpr std::uint64_t kOperatorExchange = 5;

// Every rearrangement costs 100 (10 of it exchange), every cast 7, every implementable plan 50 (5 exchange).
struct FixedCost {
  // Set to false, it makes implementation() return null, which is how the tests reach the maximum
  // price given to a plan that nothing can implement.
  bool implementable = true;
  std::uint64_t rearrangement = kRearrange;
  // The plan and the types are ignored, so prices in these tests never depend on shapes or
  // layouts. A null result is how the model says that a plan has no implementation.
  [[nodiscard]] std::shared_ptr<const MidProgram> implementation(const OperatorPlan&,
                                                                 std::span<const TensorType>,
                                                                 const TensorType&) const {
    if (!implementable) return nullptr;
    auto program = std::make_shared<MidProgram>();
    program->estimated_cycles = kOperator;
    program->estimated_exchange_cycles = kOperatorExchange;
    return program;
  }
  // Reads the price back out of the program, so the 50 set in implementation() is the one source
  // of an operator's price.
  [[nodiscard]] std::uint64_t plan_cycles(const OperatorPlan&, const MidProgram& program) const {
    return program.estimated_cycles;
  }
  // The second number is the exchange part contained in the first, not a cost on top of it.
  [[nodiscard]] estimate::cycles::RearrangementCost rearrangement_cost(const TensorShape&, const Precision&,
                                                                       ConversionStrategy, const Layout&,
                                                                       const Layout&) const {
    return {rearrangement, kRearrangeExchange};
  }
  [[nodiscard]] std::uint64_t cast_cycles(const TensorType&, const Precision&) const { return kCast; }
};

// Row-major on 4 tiles, cut along the axis `from_end` counted from the end.
TensorFormat rows(Precision precision, std::uint16_t from_end = 2, ElementOrder order = row_major()) {
  // With the default, end(2) is the axis of 64, so each of the 4 tiles holds 16 rows of 128; with
  // from_end = 1 it is the axis of 128, and a tile holds 64 rows of 32. Both hold 2048 elements a
  // tile, so the two formats differ in layout but not in size.
  return tensor({64, 128}, 4, {cut(end(from_end), 4)}, std::move(order), std::move(precision)).format;
}

// A branch with one value per format (graph values 0, 1, …).
BeamBranch branch_with(std::vector<TensorFormat> formats) {
  BeamBranch branch;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    // The same index serves as mid value, graph value and storage group, so tests can write ids as
    // literals. The next value made in the branch is expected to take the id formats.size(), for
    // example 2 after two formats.
    const MidValueId id(static_cast<std::uint32_t>(i));
    const graph::ValueId origin(static_cast<std::uint32_t>(i));
    branch.state.values.push_back(MidValue{id, 0, TensorType{{64, 128}, std::move(formats[i])}, origin, id});
    branch.values.emplace(origin, id);
  }
  return branch;
}

// Passed as the source of conversions and used as the id of the graph operations built here, so a
// test can check that an inserted conversion is attributed to the operation that asked for it.
const graph::OperationId kSource(9);

const operator_::ConversionPlan& conversion(const MidOperation& operation) {
  const auto* plan = operation.conversion_plan();
  EXPECT_NE(plan, nullptr);
  return *plan;
}

// Follows two values of one format through ensure_format: value 0 is fixed and already fits, while
// value 1 is automatic and may still take a layout. The steps build on each other, because the
// last requests need value 1 to have lost its freedom in the second.
TEST(EnsureFormatTest, NothingToDoOrAnAdoptedLayout) {
  const FixedCost model;
  const PlanningCost cost(model);
  BeamBranch branch = branch_with({rows(kF16), rows(kF16)});
  branch.state.automatic_inputs.insert(MidValueId(1));
  EXPECT_EQ(ensure_format(MidValueId(0), rows(kF16), OperandMaterialization::Complete, kSource, cost,
                          branch.state, branch.operations),
            MidValueId(0));
  EXPECT_TRUE(branch.operations.empty());
  // An automatic input adopts the layout once; a second layout then needs a rearrangement.
  EXPECT_EQ(ensure_format(MidValueId(1), rows(kF16, 1), OperandMaterialization::Complete, kSource, cost,
                          branch.state, branch.operations),
            MidValueId(1));
  EXPECT_TRUE(branch.operations.empty());
  // Adoption rewrites the format of the value itself, which is why the id stays 1 and no operation
  // appears. Removing it from automatic_inputs is what turns the next differing request into a
  // conversion.
  EXPECT_EQ(branch.state.get(MidValueId(1)).tensor_type.format, rows(kF16, 1));
  EXPECT_FALSE(branch.state.automatic_inputs.contains(MidValueId(1)));
  // This asks for the layout value 1 had at the start. Since it has adopted the column cut by now,
  // going back is a real move and no longer free.
  const MidValueId moved = ensure_format(MidValueId(1), rows(kF16), OperandMaterialization::DispatchSlices,
                                         kSource, cost, branch.state, branch.operations);
  ASSERT_EQ(branch.operations.size(), 1u);
  EXPECT_EQ(moved, MidValueId(2));
  // Precision and element order agree and only the cut differs, so one direct re-tile is enough.
  EXPECT_EQ(conversion(branch.operations[0]).strategy, ConversionStrategy::DirectRetile);
  // The materialization the caller asked for must arrive on the output of the conversion, since
  // applying a plan relies on it to decide whether the operator absorbs the cost.
  EXPECT_EQ(conversion(branch.operations[0]).output.materialization, OperandMaterialization::DispatchSlices);
  EXPECT_EQ(branch.operations[0].estimated_cycles, kRearrange);
  EXPECT_EQ(branch.operations[0].estimated_exchange_cycles, kRearrangeExchange);
  EXPECT_EQ(branch.operations[0].source, kSource);
  // Nothing is reused: the same request appends a second chain.
  (void)ensure_format(MidValueId(1), rows(kF16), OperandMaterialization::Complete, kSource, cost,
                      branch.state, branch.operations);
  EXPECT_EQ(branch.operations.size(), 2u);
}

// A value already in the required format is read as it is, but an automatic input is still fixed in it: a
// later reader that asks for another layout gets a conversion, not a second adoption.
TEST(EnsureFormatTest, AnAutomaticInputAlreadyInTheFormatIsFixed) {
  const FixedCost model;
  const PlanningCost cost(model);
  // Both kinds of value must behave alike here: once read in a format, an automatic input is as
  // fixed as a value that never was automatic.
  for (const bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "automatic input" : "fixed value");
    BeamBranch branch = branch_with({rows(kF16)});
    if (automatic) branch.state.automatic_inputs.insert(MidValueId(0));
    EXPECT_EQ(ensure_format(MidValueId(0), rows(kF16), OperandMaterialization::Complete, kSource, cost,
                            branch.state, branch.operations),
              MidValueId(0));
    EXPECT_TRUE(branch.operations.empty());
    EXPECT_FALSE(branch.state.automatic_inputs.contains(MidValueId(0)));
    EXPECT_EQ(ensure_format(MidValueId(0), rows(kF16, 1), OperandMaterialization::Complete, kSource, cost,
                            branch.state, branch.operations),
              MidValueId(1));
    EXPECT_EQ(branch.operations.size(), 1u);
    // A conversion writes to a new value, here 1, and leaves its source alone, so a reader that
    // was already given value 0 still finds the format it asked for.
    EXPECT_EQ(branch.state.get(MidValueId(0)).tensor_type.format, rows(kF16));
  }
}

// Checks the order of the steps, the format after each and their prices. The request is for
// DispatchSlices throughout, yet casts are expected to be Complete while rearrangements carry the
// request, even where a cast follows them.
TEST(EnsureFormatTest, ChainsOfCastsAndRearrangements) {
  const FixedCost model;
  const PlanningCost cost(model);
  // One expected operation of a chain; result is the format after this step, not the final one.
  struct Step {
    ConversionStrategy strategy;
    TensorFormat result;
    OperandMaterialization materialization;
  };
  struct Case {
    const char* name;
    TensorFormat from;
    bool automatic;
    TensorFormat required;
    std::vector<Step> steps;
  };
  // The same row cut as the default of rows(), but in 16 by 16 blocks, so going from row-major to
  // it changes the element order and not the cut.
  const TensorFormat blocked = rows(f8(0), 2, matrix(16, 16));
  // In the second case the automatic input first adopts the row cut of the target, so the cast
  // already writes rows and no re-tile is needed: 7 + 100 cycles. In the third the value is fixed
  // and blocked on both ends, so it is unblocked, cast and blocked again: 100 + 7 + 100 = 207
  // cycles.
  const Case cases[] = {
      {"cast in place, then re-tile at the new precision",
       rows(kF32),
       false,
       rows(kF16, 1),
       {{ConversionStrategy::LocalKernel, rows(kF16), OperandMaterialization::Complete},
        {ConversionStrategy::DirectRetile, rows(kF16, 1), OperandMaterialization::DispatchSlices}}},
      {"32-bit automatic input to 8-bit block-major goes through row-major",
       rows(kF32, 1),
       true,
       blocked,
       {{ConversionStrategy::LocalKernel, rows(f8(0)), OperandMaterialization::Complete},
        {ConversionStrategy::StageLogicalThenTransform, blocked, OperandMaterialization::DispatchSlices}}},
      {"8-bit scale change goes through row-major",
       rows(f8(1), 2, matrix(16, 16)),
       false,
       blocked,
       {{ConversionStrategy::StageLogicalThenTransform, rows(f8(1)), OperandMaterialization::DispatchSlices},
        {ConversionStrategy::LocalKernel, rows(f8(0)), OperandMaterialization::Complete},
        {ConversionStrategy::StageLogicalThenTransform, blocked, OperandMaterialization::DispatchSlices}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeamBranch branch = branch_with({c.from});
    if (c.automatic) branch.state.automatic_inputs.insert(MidValueId(0));
    const MidValueId result = ensure_format(MidValueId(0), c.required, OperandMaterialization::DispatchSlices,
                                            kSource, cost, branch.state, branch.operations);
    // Must be an ASSERT, as the loop below indexes the operations by the number of expected steps.
    ASSERT_EQ(branch.operations.size(), c.steps.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const MidOperation& op = branch.operations[i];
      EXPECT_EQ(conversion(op).strategy, c.steps[i].strategy);
      // The format is stored twice, in the type of the result value and in the output of the
      // conversion plan; this line and the next hold the two together.
      EXPECT_EQ(branch.state.get(op.results.at(0)).tensor_type.format, c.steps[i].result);
      EXPECT_EQ(conversion(op).output.format, c.steps[i].result);
      EXPECT_EQ(conversion(op).output.materialization, c.steps[i].materialization);
      EXPECT_EQ(op.estimated_cycles,
                c.steps[i].strategy == ConversionStrategy::LocalKernel ? kCast : kRearrange);
    }
    // The returned id has to name the end of the chain, since the operator will read that value
    // and not one of the intermediate ones.
    EXPECT_EQ(branch.state.get(result).tensor_type.format, c.required);
  }
}

// 8-bit columns cut into odd widths (128 over 3 tiles: 43, 43, 42) cannot be re-tiled byte by byte, since
// copies move 16-bit units: the data is widened where it lies, then re-tiled. Even widths re-tile first.
TEST(EnsureFormatTest, EightBitDataCutAtAnOddByteIsWidenedWhereItLies) {
  const FixedCost model;
  const PlanningCost cost(model);
  // With 3 tiles a part is 43 bytes wide, which is 21.5 units of 16 bits; with 4 tiles each part
  // is 32 bytes, or 16 units, and can be copied as it is.
  for (const std::uint16_t columns : {3, 4}) {
    SCOPED_TRACE(columns);
    const TensorFormat from = tensor({64, 128}, columns, {cut(end(1), columns)}, row_major(), f8(0)).format;
    BeamBranch branch = branch_with({from});
    const MidValueId result = ensure_format(MidValueId(0), rows(kF16), OperandMaterialization::Complete,
                                            kSource, cost, branch.state, branch.operations);
    EXPECT_EQ(branch.state.get(result).tensor_type.format, rows(kF16));
    // Both orders take one cast and one re-tile and cost 107 here, so the total could not tell
    // them apart; the checks below look at the first operation instead. Re-tiling at 8 bits moves
    // 8192 bytes, against 16384 after widening.
    ASSERT_EQ(branch.operations.size(), 2u);
    // The parity of the tile count stands for the parity of the widths, which holds for 3 and 4.
    // Another count added to the loop needs its widths worked out first.
    const TensorFormat first = columns % 2 != 0 ? TensorFormat{kF16, from.layout} : rows(f8(0));
    EXPECT_EQ(conversion(branch.operations[0]).output.format, first);
    EXPECT_EQ(conversion(branch.operations[0]).strategy,
              columns % 2 != 0 ? ConversionStrategy::LocalKernel : ConversionStrategy::DirectRetile);
  }
}

// Derived values inherit some properties and not others. Being a parameter passes on, also over
// two steps (0 to a to b), whereas being automatic does not: c is the result of an operation, so
// its format is settled by what produced it.
TEST(LoweringStateTest, DerivedValuesAndRetargeting) {
  BeamBranch branch = branch_with({rows(kF16), rows(kF16)});
  branch.state.parameters.insert(MidValueId(0));
  branch.state.automatic_inputs.insert(MidValueId(1));
  const MidValueId a = branch.state.derived_value(MidValueId(0), TensorType{{64, 128}, rows(kF32)});
  const MidValueId b = branch.state.derived_value(a, TensorType{{64, 128}, rows(kF32)});
  const MidValueId c = branch.state.derived_value(MidValueId(1), TensorType{{64, 128}, rows(kF32)});
  EXPECT_TRUE(branch.state.parameters.contains(a));
  EXPECT_TRUE(branch.state.parameters.contains(b));
  EXPECT_FALSE(branch.state.parameters.contains(c));
  EXPECT_FALSE(branch.state.automatic_inputs.contains(c));
  // Equal types do not make equal values: each call yields a value of its own.
  EXPECT_NE(a, b);
  // After two derivations the group and the origin still lead back to value 0, not to the
  // intermediate a.
  EXPECT_EQ(branch.state.get(b).storage_group, MidValueId(0));
  EXPECT_EQ(branch.state.get(b).origin, graph::ValueId(0));
  // The result tells whether the layout was taken. Value 0 is refused because it was never
  // automatic; value 1 accepts once and then refuses, even though the second request is for the
  // layout it started with.
  EXPECT_FALSE(branch.state.retarget_automatic_input(MidValueId(0), rows(kF16, 1).layout));
  EXPECT_TRUE(branch.state.retarget_automatic_input(MidValueId(1), rows(kF16, 1).layout));
  EXPECT_FALSE(branch.state.retarget_automatic_input(MidValueId(1), rows(kF16).layout));
  EXPECT_EQ(branch.state.get(MidValueId(1)).tensor_type.format, rows(kF16, 1));
  // A copy keeps a filled estimate without recomputing it.
  (void)branch.estimate.set(BranchEstimate{{3, 1}, {}, true, 0, {}, 0});
  // Copied after the estimate was filled, so the copy has to bring the filled slot with it; the
  // total of 3 shows that it is the same estimate.
  const BeamBranch copy = branch;
  ASSERT_NE(copy.cached_estimate(), nullptr);
  EXPECT_EQ(copy.cached_estimate()->cycles.total, 3u);
}

// Builds a one-input plan whose output is always 16-bit and cut by rows, whatever the input
// format. The materialization decides whether a conversion of the input may be fused into the
// operator, and alias lists the input positions whose storage the output may take over.
OperatorPlan gelu_plan(TensorFormat input, OperandMaterialization materialization,
                       std::vector<std::uint16_t> alias) {
  OperandRequirement in{std::move(input), 8, 0};
  in.materialization = materialization;
  return plan(MidOperator{MidOperator::Gelu{}},
              OperatorDispatch{
                  OperatorDispatch::Pointwise{operator_::TileKernelSpec{operator_::TileKernelSpec::Gelu{}}}},
              {in}, OperandRequirement{rows(kF16), 8, 0},
              OutputAliasing{OutputAliasing::MayAliasInputs{std::move(alias)}});
}

graph::Operation unary(graph::ValueId input, graph::ValueId result) {
  return graph::Operation{kSource, graph::OperationKind{graph::OperationKind::Gelu{}}, {input}, {result}};
}

std::vector<std::uint64_t> cycles_of(std::span<const MidOperation> operations) {
  std::vector<std::uint64_t> cycles;
  for (const MidOperation& operation : operations) cycles.push_back(operation.estimated_cycles);
  return cycles;
}

// A list may be spread over several blocks and a tail, while the overload above needs contiguous
// operations, so they are copied first.
std::vector<std::uint64_t> cycles_of(const OperationList& operations) {
  const std::vector<MidOperation> copied(operations.begin(), operations.end());
  return cycles_of(copied);
}

// An operation with nothing but a price, which serves as its label: the tests below recognise
// operations by their cycles.
MidOperation priced(std::uint64_t cycles) {
  return MidOperation{std::nullopt, {}, {}, MidOperationKind{MidOperationKind::Repeat{}}, cycles, 0};
}

// Branches made from one share its operations: a write to one of them must never show in another.
TEST(OperationListTest, CopiesShareOperationsUntilOneIsWritten) {
  OperationList parent;
  parent.push_back(priced(1));
  parent.push_back(priced(2));
  // Freezing turns the tail into a block that copies can share. The lists made from parent below
  // therefore start from the same two operations.
  parent.freeze();
  OperationList child = parent;
  child.push_back(priced(3));
  // Index 0 lies in the block shared with parent, so the list has to get its own copy before the
  // write. Parent must still read 1, 2 while child reads 10, 2, 3.
  child.mutable_at(0).estimated_cycles = 10;
  EXPECT_EQ(cycles_of(parent), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(cycles_of(child), (std::vector<std::uint64_t>{10, 2, 3}));

  OperationList sibling = parent;
  sibling.push_back(priced(4));
  sibling.freeze();  // the prefix is still the parent's: the tail becomes a block behind it
  OperationList cousin = sibling;
  // The last operation of parent sits in the block that sibling and cousin still use as their
  // prefix, so writing in place would turn their 2 into 20.
  parent.mutable_back().estimated_cycles = 20;
  EXPECT_EQ(cycles_of(parent), (std::vector<std::uint64_t>{1, 20}));
  EXPECT_EQ(cycles_of(sibling), (std::vector<std::uint64_t>{1, 2, 4}));
  EXPECT_EQ(cycles_of(child), (std::vector<std::uint64_t>{10, 2, 3}));
  // Writing to a list whose blocks another list shares leaves that list as it was.
  sibling.mutable_at(0).estimated_cycles = 30;
  EXPECT_EQ(cycles_of(sibling), (std::vector<std::uint64_t>{30, 2, 4}));
  EXPECT_EQ(cycles_of(cousin), (std::vector<std::uint64_t>{1, 2, 4}));
  // Brings sibling back to 1, 2, 4 in two blocks, the form that the checks on joining and on
  // addresses below depend on.
  sibling = cousin;

  // A list in one block is viewed in place; one in several blocks, or with a tail, is joined in the scratch
  // vector. Addresses are read in place once the list is frozen.
  std::vector<MidOperation> scratch;
  // The write at index 0 has left child in one block, so the view points straight into the list
  // and the scratch vector stays empty.
  EXPECT_EQ(cycles_of(child.view(scratch)), (std::vector<std::uint64_t>{10, 2, 3}));
  EXPECT_TRUE(scratch.empty());
  EXPECT_EQ(cycles_of(sibling.view(scratch)), (std::vector<std::uint64_t>{1, 2, 4}));
  EXPECT_EQ(scratch.size(), 3u);
  std::vector<const MidOperation*> addresses;
  // Returns the addresses the frozen list already keeps, so the vector offered as scratch space is
  // not filled.
  const auto in_place = sibling.addresses(addresses);
  EXPECT_TRUE(addresses.empty());
  ASSERT_EQ(in_place.size(), 3u);
  EXPECT_EQ(in_place[2]->estimated_cycles, 4u);
  OperationList grandchild = sibling;
  grandchild.push_back(priced(5));
  // The scratch vector is refilled and not appended to: it still holds 3 operations from the view
  // of sibling, yet ends with 4 and not 7.
  EXPECT_EQ(cycles_of(grandchild.view(scratch)), (std::vector<std::uint64_t>{1, 2, 4, 5}));
  EXPECT_EQ(scratch.size(), 4u);
  const auto joined = grandchild.addresses(addresses);
  ASSERT_EQ(joined.size(), 4u);
  // The addresses are those of the operations themselves, not of copies: the last is the element
  // in the tail of grandchild, and the first is the very object that sibling shares.
  EXPECT_EQ(joined.back(), &grandchild.back());
  EXPECT_EQ(joined.front(), in_place.front());
  // Taking empties grandchild, but its first three operations belong to blocks sibling still uses,
  // so they have to be copied out and not moved. The next line checks that sibling kept them.
  EXPECT_EQ(cycles_of(std::move(grandchild).take()), (std::vector<std::uint64_t>{1, 2, 4, 5}));
  EXPECT_EQ(cycles_of(sibling), (std::vector<std::uint64_t>{1, 2, 4}));
  EXPECT_EQ(grandchild.size(), 0u);  // NOLINT(bugprone-use-after-move): taking empties the list
}

TEST(ApplySelectedPlanTest, PricesFusesAndRaisesMemory) {
  const FixedCost model;
  const PlanningCost cost(model);
  // The input is cut by columns, so a plan that asks for rows(kF16, 1) reads it directly and one
  // that asks for rows(kF16) needs a re-layout.
  BeamBranch branch = branch_with({rows(kF16, 1)});
  // The peaks start far above what this 16 KB tensor can cause, so a figure that was overwritten
  // instead of raised would drop visibly. The 77 is a marker that must come through unchanged.
  branch.memory = MemoryPeaks{1u << 30, 0, 1u << 30, 77, 0};
  (void)branch.estimate.set(std::nullopt);
  const graph::Operation op = unary(graph::ValueId(0), graph::ValueId(5));
  // The counts include the read by this operation, so 1 means that the value dies here.
  const UseCounts once{{graph::ValueId(0), 1}};

  // Same format: no conversion, the existing value is read.
  const BeamBranch same = apply_selected_plan(
      branch, op, {64, 128}, once, cost, gelu_plan(rows(kF16, 1), OperandMaterialization::Complete, {}), {});
  ASSERT_EQ(same.operations.size(), 1u);
  EXPECT_EQ(same.operations[0].inputs, std::vector<MidValueId>{MidValueId(0)});
  EXPECT_EQ(same.operations[0].estimated_cycles, kOperator);
  EXPECT_EQ(same.values.at(graph::ValueId(5)), MidValueId(1));
  // A copied branch keeps its estimate, but applying a plan adds operations that the estimate does
  // not cover, so the new branch must start with an empty slot.
  EXPECT_EQ(same.estimate.get(), nullptr);
  // Memory is only ever raised; exchange rows stay.
  EXPECT_EQ(same.memory.standard, 1u << 30);
  EXPECT_EQ(same.memory.exchange_rows, 77u);
  EXPECT_GT(same.memory.maximum_standard_allocation, 0u);

  // A sliced re-layout is fused: the conversion costs nothing and the operator pays for it.
  const BeamBranch fused =
      apply_selected_plan(branch, op, {64, 128}, once, cost,
                          gelu_plan(rows(kF16), OperandMaterialization::DispatchSlices, {}), {});
  ASSERT_EQ(fused.operations.size(), 2u);
  EXPECT_EQ(fused.operations[0].estimated_cycles, 0u);
  EXPECT_EQ(fused.operations[0].estimated_exchange_cycles, 0u);
  // 50 + 100 = 150 cycles, of which 5 + 10 = 15 are exchange. The branch costs as much as with a
  // separate conversion; the charge has merely moved to the operator that does the work.
  EXPECT_EQ(fused.operations[1].estimated_cycles, kOperator + kRearrange);
  EXPECT_EQ(fused.operations[1].estimated_exchange_cycles, kOperatorExchange + kRearrangeExchange);

  // Without implementation the price is the maximum, and the fused charge saturates.
  const FixedCost broken{false};
  const BeamBranch unpriced =
      apply_selected_plan(branch, op, {64, 128}, once, PlanningCost(broken),
                          gelu_plan(rows(kF16), OperandMaterialization::DispatchSlices, {}), {});
  // A wrapping addition of the 100 would give 99 and make the plan that cannot be implemented look
  // cheaper than the rearrangement alone.
  EXPECT_EQ(unpriced.operations[1].estimated_cycles, UINT64_MAX);
  EXPECT_EQ(unpriced.operations[1].estimated_exchange_cycles, kRearrangeExchange);

  // A deferred output moves its price into the plan.
  OperatorPlan deferring = gelu_plan(rows(kF16, 1), OperandMaterialization::Complete, {});
  // The last two fields are the unfused cycles and exchange cycles. They start at 0 here and are
  // filled in when the plan is applied.
  deferring.deferred_output =
      operator_::DeferredOutputPlan{0, graph::view::AxisFactorView{2, 0, 2, false}, 0, 0};
  const BeamBranch deferred = apply_selected_plan(branch, op, {64, 128}, once, cost, deferring, {});
  // The operator itself is free for now. Its 50 cycles wait in the plan and are charged if no
  // consumer claims the output, which is what the deferred-aware score works with.
  EXPECT_EQ(deferred.operations[0].estimated_cycles, 0u);
  EXPECT_EQ(deferred.operations[0].operator_plan()->deferred_output->unfused_cycles, kOperator);
  EXPECT_EQ(deferred.operations[0].operator_plan()->deferred_output->unfused_exchange_cycles,
            kOperatorExchange);

  // The consumer claims it only at a last use with sliced dispatch.
  const graph::Operation consumer = unary(graph::ValueId(5), graph::ValueId(6));
  struct Claim {
    const char* name;
    std::uint64_t uses;
    OperandMaterialization materialization;
    bool claimed;
  };
  // The first row meets both conditions and each of the others breaks one. With a second reader
  // the output has to exist in full anyway, and a consumer that wants its operand complete cannot
  // take it slice by slice.
  for (const Claim& c : {Claim{"last use, sliced", 1, OperandMaterialization::DispatchSlices, true},
                         Claim{"read twice", 2, OperandMaterialization::DispatchSlices, false},
                         Claim{"complete", 1, OperandMaterialization::Complete, false}}) {
    SCOPED_TRACE(c.name);
    const BeamBranch next =
        apply_selected_plan(deferred, consumer, {64, 128}, UseCounts{{graph::ValueId(5), c.uses}}, cost,
                            gelu_plan(rows(kF16), c.materialization, {}), {});
    const auto& kind = std::get<MidOperationKind::Operator>(next.operations.back().kind.value);
    // There is one entry per operand even when nothing is claimed, so positions in this list match
    // those of the inputs.
    ASSERT_EQ(kind.deferred_inputs.size(), 1u);
    EXPECT_EQ(kind.deferred_inputs[0].has_value(), c.claimed);
    if (c.claimed) {
      // The producer is named by its deferred output, value 1, and the source is value 0, which
      // that operator read. The consumer thus reaches past the output that was never written.
      EXPECT_EQ(kind.deferred_inputs[0]->producer, MidValueId(1));
      EXPECT_EQ(kind.deferred_inputs[0]->source, MidValueId(0));
    }
  }
}

// The planning run's memo sizes the operands of every plan it applies: the branch's memory figures are those
// it has without, for a plan that reads its input as it is and one that converts it first.
TEST(ApplySelectedPlanTest, RaisesMemoryAlikeWithThePlanningRunsMemo) {
  const FixedCost model;
  const PlanningCost cost(model);
  const BeamBranch branch = branch_with({rows(kF16, 1)});
  const graph::Operation op = unary(graph::ValueId(0), graph::ValueId(5));
  const UseCounts once{{graph::ValueId(0), 1}};
  // Declared outside both loops, so entries made for one materialization are still there for the
  // next. An entry looked up under too coarse a key would show as a difference in memory.
  estimate::mid::FactsMemos memos;
  for (const OperandMaterialization materialization :
       {OperandMaterialization::Complete, OperandMaterialization::DispatchSlices}) {
    const OperatorPlan plan = gelu_plan(rows(kF16), materialization, {});
    const BeamBranch alone = apply_selected_plan(branch, op, {64, 128}, once, cost, plan, {});
    // Keeps the comparison below from passing merely because both sides are zero.
    EXPECT_GT(alone.memory.total, 0u);
    // The first round can fill the memo and the second can be answered from it; both must agree
    // with the run that has none.
    for (int round = 0; round < 2; ++round)
      EXPECT_EQ(apply_selected_plan(branch, op, {64, 128}, once, cost, plan, {}, {}, &memos).memory,
                alone.memory);
  }
}

// An automatic parameter that a plan reads in a layout larger than its compact one may be stored compactly:
// it then keeps the compact layout and the plan reads a conversion of it; otherwise it adopts the plan's.
TEST(CompactStorageTest, AnAutomaticParameterReadLargerIsStoredCompactlyAndConverted) {
  const FixedCost model;
  const PlanningCost cost(model);
  constexpr std::uint16_t kTiles = 16;
  // 0: an automatic parameter, 1: an automatic host input, 2: a parameter of fixed format.
  BeamBranch branch = branch_with({rows(kF16, 1), rows(kF16, 1), rows(kF16, 1)});
  // Together with the next line this gives three combinations: value 0 is automatic and a
  // parameter, value 1 only automatic, value 2 only a parameter. Storing compactly requires both.
  branch.state.automatic_inputs = {MidValueId(0), MidValueId(1)};
  branch.state.parameters = {MidValueId(0), MidValueId(2)};
  const layout::Layout compact = *compact_layout(branch.state.get(MidValueId(0)).tensor_type, kTiles);
  // 4 KB a tile against the compact 1 KB; and 1 KB a tile, no larger.
  const TensorFormat larger = rows(kF16);
  // 64 rows over 16 tiles leave 4 rows of 128 elements at 2 bytes, 1024 bytes a tile. The larger
  // format keeps 16 rows on each of its 4 tiles, 4096 bytes.
  const TensorFormat as_small = tensor({64, 128}, kTiles, {cut(end(2), kTiles)}).format;
  struct Case {
    const char* name;
    std::uint32_t input;
    TensorFormat required;
    bool stored;
  };
  // After the first row, each one drops a single condition: the larger read, being a parameter, or
  // being automatic.
  for (const Case& c : {Case{"automatic parameter read larger", 0, larger, true},
                        Case{"automatic parameter read no larger", 0, as_small, false},
                        Case{"automatic input that is no parameter", 1, larger, false},
                        Case{"parameter of fixed format", 2, larger, false}}) {
    SCOPED_TRACE(c.name);
    const graph::Operation op = unary(graph::ValueId(c.input), graph::ValueId(5));
    // This call only proposes layouts. They take effect when they are handed to
    // apply_selected_plan, as further down.
    const StoredLayouts stored = compactly_stored_inputs(
        branch, op, gelu_plan(c.required, OperandMaterialization::Complete, {}), kTiles);
    const StoredLayouts expected = c.stored ? StoredLayouts{{MidValueId(c.input), compact}} : StoredLayouts{};
    EXPECT_EQ(stored, expected);
    // Only the values given are considered.
    const std::set<MidValueId> none;
    EXPECT_TRUE(compactly_stored_inputs(
                    branch, op, gelu_plan(c.required, OperandMaterialization::Complete, {}), kTiles, &none)
                    .empty());
  }

  const graph::Operation op = unary(graph::ValueId(0), graph::ValueId(5));
  const UseCounts once{{graph::ValueId(0), 1}};
  const OperatorPlan reads_larger = gelu_plan(larger, OperandMaterialization::Complete, {});
  // Without stored layouts the parameter takes the layout of the plan: one operation, no
  // conversion, but 4 KB a tile for the parameter.
  const BeamBranch adopted = apply_selected_plan(branch, op, {64, 128}, once, cost, reads_larger, {});
  ASSERT_EQ(adopted.operations.size(), 1u);
  EXPECT_EQ(adopted.operations[0].inputs, std::vector<MidValueId>{MidValueId(0)});
  EXPECT_EQ(adopted.state.get(MidValueId(0)).tensor_type.format, larger);

  // The same plan with the proposal costs 100 + 50 cycles instead of 50, in return for 1 KB a tile
  // where the parameter is stored. The request is Complete, so the conversion is charged on its
  // own and not fused.
  const BeamBranch kept_compact = apply_selected_plan(branch, op, {64, 128}, once, cost, reads_larger, {},
                                                      StoredLayouts{{MidValueId(0), compact}});
  EXPECT_EQ(kept_compact.state.get(MidValueId(0)).tensor_type.format.layout, compact);
  // The mark has to go, or a later reader could move the parameter away from the compact layout
  // that the conversion already reads.
  EXPECT_FALSE(kept_compact.state.automatic_inputs.contains(MidValueId(0)));
  ASSERT_EQ(kept_compact.operations.size(), 2u);
  const MidOperation& conversion = kept_compact.operations[0];
  ASSERT_NE(conversion.conversion_plan(), nullptr);
  EXPECT_EQ(conversion.inputs, std::vector<MidValueId>{MidValueId(0)});
  EXPECT_EQ(conversion.estimated_cycles, kRearrange);
  EXPECT_EQ(kept_compact.state.get(conversion.results.front()).tensor_type.format, larger);
  EXPECT_EQ(kept_compact.operations[1].inputs, conversion.results);
  EXPECT_EQ(kept_compact.operations[1].estimated_cycles, kOperator);
}

// An in-place position survives only where its effective input dies at this operation.
TEST(ApplySelectedPlanTest, InPlaceOnlyOverDyingInputs) {
  const FixedCost model;
  const PlanningCost cost(model);
  const graph::Operation op = unary(graph::ValueId(0), graph::ValueId(5));
  struct Case {
    const char* name;
    bool parameter;
    std::uint64_t uses;
    bool is_protected;
    TensorFormat required;
    bool kept;
  };
  // Asking for rows(kF32, 1) forces a cast, so the operator reads a new value that nothing else
  // uses and may overwrite it, even though its source is read again. A converted parameter is
  // still refused, because derived values inherit the parameter mark.
  const Case cases[] = {
      {"host input at its last use", false, 1, false, rows(kF16, 1), true},
      {"read again later", false, 2, false, rows(kF16, 1), false},
      {"parameter", true, 1, false, rows(kF16, 1), false},
      {"protected body argument", false, 1, true, rows(kF16, 1), false},
      {"fresh conversion of a live value", false, 2, false, rows(kF32, 1), true},
      {"conversion of a parameter", true, 1, false, rows(kF32, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeamBranch branch = branch_with({rows(kF16, 1)});
    if (c.parameter) branch.state.parameters.insert(MidValueId(0));
    std::set<MidValueId> protected_values;
    if (c.is_protected) protected_values.insert(MidValueId(0));
    // The plan offers position 0 in all cases; what is compared below is what applying it leaves
    // of that offer.
    const BeamBranch next =
        apply_selected_plan(branch, op, {64, 128}, UseCounts{{graph::ValueId(0), c.uses}}, cost,
                            gelu_plan(c.required, OperandMaterialization::Complete, {0}), protected_values);
    EXPECT_EQ(aliasing_of(next.operations.back()),
              c.kept ? std::vector<std::uint16_t>{0} : std::vector<std::uint16_t>{});
  }
}

// An operator whose price is still held back: its own cycles are 0, while the plan carries the
// given unfused cycles and 3 of exchange. The single empty entry says that it claims nothing
// itself.
MidOperation deferring_operator(MidValueId input, MidValueId result, std::uint64_t unfused) {
  OperatorPlan p = gelu_plan(rows(kF16), OperandMaterialization::Complete, {});
  p.deferred_output =
      operator_::DeferredOutputPlan{0, graph::view::AxisFactorView{2, 0, 2, false}, unfused, 3};
  return MidOperation{kSource,  {input},
                      {result}, MidOperationKind{MidOperationKind::Operator{p, {std::nullopt}, nullptr}},
                      0,        0};
}

TEST(DeferredScoringTest, UnclaimedOffersCountOnceTheyAreDead) {
  BeamBranch branch = branch_with({rows(kF16), rows(kF16)});
  branch.operations.push_back(deferring_operator(MidValueId(0), MidValueId(1), 40));
  // An own price of 2 beside the 40 held back keeps the two parts apart in the scores below.
  branch.operations.mutable_back().estimated_cycles = 2;
  const std::set<graph::ValueId> live{graph::ValueId(1)};
  // While graph value 1 is live a later consumer may still claim the offer, so only the 2 cycles
  // count. Once it is dead nobody can, and the score becomes 2 + 40 = 42.
  EXPECT_EQ(deferred_aware_branch_score(branch, live), 2u);
  EXPECT_EQ(deferred_aware_branch_score(branch, {}), 42u);
  // Saturation.
  branch.operations.mutable_back().estimated_cycles = UINT64_MAX - 1;
  // A wrapped sum would be 38 and would rank the most expensive branch among the cheapest.
  EXPECT_EQ(deferred_aware_branch_score(branch, {}), UINT64_MAX);
  branch.operations.mutable_back().estimated_cycles = 2;
  // A claim removes the extra, live or not.
  BeamBranch claimed = branch;
  claimed.operations.push_back(
      MidOperation{kSource,
                   {MidValueId(1)},
                   {MidValueId(1)},
                   MidOperationKind{MidOperationKind::Operator{
                       gelu_plan(rows(kF16), OperandMaterialization::DispatchSlices, {}),
                       {operator_::DeferredInputPlan{MidValueId(1), MidValueId(0), {}}},
                       nullptr}},
                   1,
                   0});
  // The claim names value 1 as its producer, so the 40 are dropped although the value is dead: 2 +
  // 1 = 3.
  EXPECT_EQ(deferred_aware_branch_score(claimed, {}), 3u);
  // A usable estimate wins over the sum.
  (void)branch.estimate.set(BranchEstimate{{1000, 0}, {}, true, 0, {}, 0});
  EXPECT_EQ(deferred_aware_branch_score(branch, {}), 1000u);
  // Restoring prices the unclaimed offer once.
  std::vector<MidOperation> operations(branch.operations.begin(), branch.operations.end());
  // The result says whether anything changed. The price held back replaces the own price, giving
  // 40 and not 42, and the offer is removed from the plan, which is why the second call finds
  // nothing and returns false.
  EXPECT_TRUE(restore_unclaimed_deferred_costs(operations));
  EXPECT_EQ(operations[0].estimated_cycles, 40u);
  EXPECT_EQ(operations[0].estimated_exchange_cycles, 3u);
  EXPECT_FALSE(operations[0].operator_plan()->deferred_output.has_value());
  EXPECT_FALSE(restore_unclaimed_deferred_costs(operations));
  // Here the offer is claimed, so restoring its price would charge for an output that the consumer
  // has already taken over.
  std::vector<MidOperation> kept(claimed.operations.begin(), claimed.operations.end());
  EXPECT_FALSE(restore_unclaimed_deferred_costs(kept));
}

TEST(DeferredScoringTest, PendingConversionsOfEqualFormatPairs) {
  const FixedCost model;
  const PlanningCost cost(model);
  // Values 0 and 1 agree fully, value 2 differs from them in precision, and value 3 differs from
  // value 2 in both scale and cut.
  const BeamBranch branch = branch_with({rows(kF16), rows(kF16), rows(f8(1)), rows(f8(2), 1)});
  const auto pending = [&](std::uint32_t a, std::uint32_t b) {
    RegionPlanningConstraints constraints;
    constraints.equal_formats.emplace_back(graph::ValueId(a), graph::ValueId(b));
    return pending_conversion_cost(branch, constraints, cost);
  };
  EXPECT_EQ(pending(0, 1), 0u);
  // The branch has no graph value 9, so the pair cannot be compared yet and adds nothing.
  EXPECT_EQ(pending(0, 9), 0u);
  EXPECT_EQ(pending(2, 0), kCast);
  // The scale needs a cast and the cut a rearrangement: 7 + 100 = 107.
  EXPECT_EQ(pending(2, 3), kCast + kRearrange);
  const BeamBranch scale_only = branch_with({rows(f8(1)), rows(f8(2))});
  RegionPlanningConstraints constraints;
  constraints.equal_formats.emplace_back(graph::ValueId(0), graph::ValueId(1));
  // Two 8-bit formats of equal layout still count as different when their scales differ, at the
  // price of one cast.
  EXPECT_EQ(pending_conversion_cost(scale_only, constraints, cost), kCast);
  // The branch has no operations, so its own score is 0 and the rank consists of the pending 7
  // alone.
  EXPECT_EQ(rank_score(scale_only, {}, constraints, cost), kCast);
}

}  // namespace
}  // namespace zel_codegen::mid::planner
