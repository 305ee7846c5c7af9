// The mid-level entry points on hand-built programs.
#include "zel_codegen/mid/mod.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/expand/test_support/region.hpp"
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

}  // namespace
}  // namespace zel_codegen::mid
