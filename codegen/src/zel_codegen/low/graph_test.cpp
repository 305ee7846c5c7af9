#include "zel_codegen/low/graph.hpp"

#include <gtest/gtest.h>

#include "zel_platform/testing.hpp"

namespace zel_codegen::low::graph {
namespace {

using zel_platform::testing::HasDebug;

TEST(TileGraphRecords, DebugForms) {
  EXPECT_THAT(
      (WorkProvenance{zel_codegen::graph::OperationId{4}, mid::MidValueId{9},
                      WorkReason::LayoutRearrangement}),
      HasDebug("WorkProvenance { operation: Some(OperationId(4)), value: Some(MidValueId(9)), reason: "
               "LayoutRearrangement }"));
  EXPECT_THAT((WorkProvenance{std::nullopt, std::nullopt, WorkReason::Repeat}),
              HasDebug("WorkProvenance { operation: None, value: None, reason: Repeat }"));
  EXPECT_THAT(ShardDefinition{ShardDefinition::Alias{BlockValueId{2}}}, HasDebug("Alias(BlockValueId(2))"));
  EXPECT_THAT(ShardDefinition{ShardDefinition::Value{mid::MidValueId{7}}}, HasDebug("Value(MidValueId(7))"));
  EXPECT_THAT(ShardDefinition{ShardDefinition::Unmaterialized{}}, HasDebug("Unmaterialized"));
  EXPECT_THAT(ExchangePhaseId{3}, HasDebug("ExchangePhaseId(3)"));
  EXPECT_THAT(
      (ShardView{BlockValueId{1}, {{0, 2, 4, 4}}}),
      HasDebug(
          "ShardView { shard: BlockValueId(1), extents: [ShardExtent { axis: 0, start: 2, logical_end: 4, "
          "physical_end: 4 }] }"));
}

TEST(TileGraphRecords, Ordering) {
  EXPECT_LT(WorkReason::OperatorKernel, WorkReason::Repeat);
  EXPECT_LT(ShardDefinition{ShardDefinition::Value{mid::MidValueId{9}}},
            ShardDefinition{ShardDefinition::ExchangeStaging{}});
  EXPECT_LT((ShardDefinition{ShardDefinition::Alias{BlockValueId{1}}}),
            (ShardDefinition{ShardDefinition::Alias{BlockValueId{2}}}));
}

}  // namespace
}  // namespace zel_codegen::low::graph
