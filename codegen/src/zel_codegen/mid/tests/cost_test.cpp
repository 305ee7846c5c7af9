/*
 * Runs the parity cost model on small hand-built programs. A helper makes a program with one value
 * that is also its output, and the test pairs it with plans of either precision to compare prices.
 */
#include "zel_codegen/mid/tests/cost.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zel_codegen/mid/catalogue.hpp"

namespace zel_codegen::mid::tests {
namespace {

using layout::Precision;

MidProgram program_with_output(graph::TensorShape shape) {
  MidProgram program;
  // The plan only lends its output format; the cost model reads nothing but the shape, so the F16
  // here does not influence the price.
  const operator_::OperatorPlan plan =
      catalogue::amp_gemm_operator_candidate(Precision{Precision::F16{}}, 64, 16, 64, 1).plan;
  program.values.push_back(MidValue{MidValueId{0}, 0,
                                    layout::TensorType{std::move(shape), plan.requirements.output.format},
                                    graph::ValueId{0}, MidValueId{0}});
  program.outputs.push_back(MidValueId{0});
  return program;
}

TEST(ColumnParityCostTest, OnlyAGemmOfTheWrongParityCostsACycle) {
  const ColumnParityCost cost;
  const Precision f16{Precision::F16{}};
  const Precision f32{Precision::F32{}};
  struct Case {
    Precision multiply;
    std::uint32_t columns;
    std::uint64_t cycles;
  };
  // All four pairings of precision and parity.
  const Case cases[] = {{f16, 30, 0}, {f32, 30, 1}, {f16, 31, 1}, {f32, 31, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.columns << " columns");
    const operator_::OperatorPlan plan =
        catalogue::amp_gemm_operator_candidate(c.multiply, 64, 16, 64, 1).plan;
    EXPECT_EQ(cost.plan_cycles(plan, program_with_output({8, c.columns})), c.cycles);
  }
  // An F32 GEMM with 30 columns would cost a cycle, so the 0 expected below can only come from the
  // replaced operator.
  operator_::OperatorPlan view = catalogue::amp_gemm_operator_candidate(f32, 64, 16, 64, 1).plan;
  view.operator_ = operator_::MidOperator{operator_::MidOperator::Add{}};
  EXPECT_EQ(cost.plan_cycles(view, program_with_output({8, 30})), 0U);
  EXPECT_EQ(cost.rearrangement_cost({8, 30}, f16, operator_::ConversionStrategy::DirectRetile, {}, {}),
            (estimate::cycles::RearrangementCost{0, 0}));
}

}  // namespace
}  // namespace zel_codegen::mid::tests
