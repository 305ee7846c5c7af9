// The mid-level entry points on hand-built programs.
#include "zel_codegen/mid/mod.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/expand/test_support/region.hpp"
#include "zel_codegen/mid/implementation/test_support.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::mid {
namespace {

using namespace zel_codegen::low::expand::test_support;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsOk;

TEST(MidExpandTiles, ResolvesAndExpandsWithCheckpoints) {
  MidProgram program = sums_program(2);
  program.values.push_back(value(4, typed({4, 8}, grid(1))));
  program.operations.push_back(compute_operation({1}, 4, gelu(), 8));
  const auto graph = expand_tiles(program);
  ASSERT_THAT(graph, IsOk());
  const auto direct = low::expand::expand_tiles(program, true);
  ASSERT_THAT(direct, IsOk());
  EXPECT_EQ(**graph, **direct);
  EXPECT_EQ((*graph)->body.operations.back(),
            (low::graph::BlockOperation{low::graph::BlockOperation::Checkpoint{1, graph::OperationId{8}}}));
}

TEST(MidExpandTiles, AnUnresolvablePlanIsAnInvalidOperatorPlan) {
  // An operator without a result cannot be resolved.
  MidProgram program = program_of(2, {value(0, typed({4}, grid(1))), value(1, typed({4}, grid(1)))});
  program.operations.push_back(
      operation_of(MidOperationKind{MidOperationKind::Operator{gelu_plan(), {}, {}}}, {0}, {}));
  EXPECT_THAT(expand_tiles(program),
              IsErr("operator plan is incompatible with its values or block dimensions"));
}

// Planning and expansion agree on the products of materialised attention: the probability-value product
// shares 72 keys (five 16-row panels) out over its inner parts in whole groups of panels. Over 4 parts the
// groups of 2 leave the fourth part 32 columns of zero probabilities and no value rows, which no tile kernel
// multiplies; such a split is not implemented, and every split that is implemented expands.
TEST(MidExpandTiles, EveryImplementedSplitOfAnAttentionProductExpands) {
  namespace ts = implementation::test_support;
  const std::vector<layout::TensorType> inputs{ts::tensor({1, 16, 64}, 1, {}), ts::tensor({1, 72, 64}, 1, {}),
                                               ts::tensor({1, 72, 64}, 1, {})};
  const layout::TensorType output{graph::TensorShape{1, 16, 64},
                                  layout::TensorFormat{ts::kF16, layout::Layout::attention_output(1, 2)}};
  const std::pair<std::uint16_t, bool> splits[] = {{1, true}, {2, true}, {4, false}, {8, false}};
  for (const auto& [inner, implemented] : splits) {
    SCOPED_TRACE(inner);
    const auto plan =
        ts::plan(operator_::MidOperator{operator_::MidOperator::FlashAttention{graph::AttentionOptions{}}},
                 operator_::OperatorDispatch{operator_::OperatorDispatch::Attention{
                     std::nullopt, operator_::ProductGrid{1, 1, inner}, true, 128, 64, 64}},
                 {ts::requirement(inputs[0]), ts::requirement(inputs[1]), ts::requirement(inputs[2])},
                 ts::requirement(output));
    const auto program = implementation::implement(plan, inputs, output);
    ASSERT_EQ(program != nullptr, implemented);
    if (program != nullptr) {
      EXPECT_THAT(low::expand::expand_tiles(*program, false), IsOk());
    }
  }
}

}  // namespace
}  // namespace zel_codegen::mid
