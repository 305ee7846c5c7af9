/*
 * Pins two decisions on plans: when one set of measures dominates another, and when an operator's
 * operands fit in tile memory. The memory tests build one-tile operands of one-byte elements, so a
 * shape's element count is its byte count and each limit can be hit exactly or missed by one.
 * Plans come from the catalogue with a chosen memory class per operand, then meet shapes and a
 * budget in the fit test.
 */
#include "zel_codegen/mid/planner/metrics.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zel_codegen/mid/catalogue.hpp"

namespace zel_codegen::mid::planner {
namespace {

using layout::Layout;
using layout::MemoryClass;
using layout::Precision;
using layout::TensorFormat;
using layout::TensorType;

TEST(PlanMetricsTest, DominanceNeedsNoWorseMeasureAndSomeDifference) {
  const PlanMetrics base{100, 10, 20, 30, 5, 400};
  struct Case {
    const char* name;
    PlanMetrics other;
    bool base_dominates;
    bool other_dominates;
  };
  // Each case differs from the base in at most one measure, except the trade-off (99 < 100 cycles
  // but 11 > 10), where neither side dominates, and the unimplemented plan. The 399 against 400
  // case shows that the last measure is compared as it stands, though both lie far below the
  // 424880 where overflow begins.
  const Case cases[] = {
      {"identical", base, false, false},
      {"one cycle more", {101, 10, 20, 30, 5, 400}, true, false},
      {"one exchange byte less", {100, 10, 20, 30, 4, 400}, false, true},
      {"faster but larger", {99, 11, 20, 30, 5, 400}, false, false},
      {"smaller over-limit allocation", {100, 10, 20, 30, 5, 399}, false, true},
      {"unimplemented", PlanMetrics::unimplemented(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base.dominates(c.other), c.base_dominates);
    EXPECT_EQ(c.other.dominates(base), c.other_dominates);
  }
  // An unimplemented plan claims no memory, so only a memory-free plan with fewer cycles dominates it.
  EXPECT_TRUE((PlanMetrics{5, 0, 0, 0, 0, 0}).dominates(PlanMetrics::unimplemented()));
  // Overflow is the excess over 424880: one byte past gives 1, the limit itself 0.
  EXPECT_EQ((PlanMetrics{0, 0, 0, 0, 0, 424881}).standard_contiguous_overflow(), 1U);
  EXPECT_EQ((PlanMetrics{0, 0, 0, 0, 0, 424880}).standard_contiguous_overflow(), 0U);
}

// A one-tile 8-bit operand of `bytes` elements (one byte each) in `memory`.
TensorFormat bytes_format(MemoryClass memory) {
  return TensorFormat{
      Precision{Precision::F8F143{0}},
      Layout{
          layout::ElementOrder{layout::ElementOrder::RowMajor{}},
          layout::TensorTiling{1, 1, {layout::AxisTiling::simple({.axis = layout::TensorAxis::from_end(1)})}},
          memory}};
}

operator_::OperandRequirement requirement(MemoryClass memory) {
  return operator_::OperandRequirement{bytes_format(memory), 8, 0, operator_::LocalOperandStaging::Direct,
                                       operator_::OperandMaterialization::Complete};
}

operator_::OperatorPlan add_plan(MemoryClass left, MemoryClass right, MemoryClass output) {
  const std::vector<operator_::OperandRequirement> inputs{requirement(left), requirement(right)};
  return catalogue::ConcreteOperatorCandidate(operator_::MidOperator{operator_::MidOperator::Add{}}, inputs,
                                              requirement(output))
      .plan;
}

TEST(PlanFitsOperatorMemoryTest, LimitsAreInclusiveAndTheBudgetIsCapped) {
  PipelineConfig config(1);
  // The given formats do not matter: the plan's own formats are applied to the shapes.
  const auto fits = [&](std::uint32_t interleaved, std::uint32_t standard, std::uint32_t output) {
    const std::vector<TensorType> inputs{
        TensorType{{1, interleaved}, bytes_format(MemoryClass::Zel21Standard)},
        TensorType{{1, standard}, bytes_format(MemoryClass::Zel21Standard)}};
    return plan_fits_operator_memory(
        add_plan(MemoryClass::Zel21Interleaved, MemoryClass::Zel21Standard, MemoryClass::Zel21Standard),
        inputs, graph::TensorShape{1, output}, config);
  };
  // 424880 + 112928 + 49152 = 586960.
  EXPECT_TRUE(fits(424880, 112928, 100));
  // The sum, 424881 + 100 + 49152 = 474133, is well within the budget, so the interleaved operand
  // alone breaks its own limit of 424880.
  EXPECT_FALSE(fits(424881, 100, 100));
  EXPECT_FALSE(fits(424880, 112929, 100));
  EXPECT_FALSE(fits(424880, 100, 112929));  // the output counts as a standard operand too
  config.tile_memory = 1'000'000;           // capped at 586960
  EXPECT_FALSE(fits(424880, 112929, 100));
  // A budget below the cap applies as given: 50848 + 49152 = 100000 just fits. The output's 100
  // bytes are not added to the standard input's, or this would fail.
  config.tile_memory = 100'000;
  EXPECT_TRUE(fits(0, 50848, 100));
  EXPECT_FALSE(fits(0, 50849, 100));
}

TEST(PlanFitsOperatorMemoryTest, AnUnresolvableLayoutNeverFits) {
  const PipelineConfig config(1);
  const std::vector<TensorType> inputs{TensorType{{4}, bytes_format(MemoryClass::Zel21Standard)},
                                       TensorType{{1, 4}, bytes_format(MemoryClass::Zel21Standard)}};
  // The row tiling names axis FromEnd(1) of a rank-1 tensor: fine; a partition count of 0 is not.
  operator_::OperatorPlan plan =
      add_plan(MemoryClass::Zel21Standard, MemoryClass::Zel21Standard, MemoryClass::Zel21Standard);
  EXPECT_TRUE(plan_fits_operator_memory(plan, inputs, graph::TensorShape{1, 4}, config));
  // Only this count changes from the plan accepted above, and the operands hold four bytes each,
  // so the refusal comes from the layout and not from size.
  plan.requirements.inputs[0].format.layout.tiling.axes[0].partitions = 0;
  EXPECT_FALSE(plan_fits_operator_memory(plan, inputs, graph::TensorShape{1, 4}, config));
}

}  // namespace
}  // namespace zel_codegen::mid::planner
