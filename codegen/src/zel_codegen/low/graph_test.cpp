#include "zel_codegen/low/graph.hpp"

#include <gtest/gtest.h>

#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::low::graph {
namespace {

using expand::ExpansionError;
using mid::operator_::TileKernelSpec;
using zel_platform::testing::HasDebug;
using zel_platform::testing::HasDisplay;
namespace ts = test_support;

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
  EXPECT_THAT(KernelRunId{5}, HasDebug("KernelRunId(5)"));
  EXPECT_THAT(LocalCopyId{6}, HasDebug("LocalCopyId(6)"));
  EXPECT_THAT(
      (ShardView{BlockValueId{1}, {{0, 2, 4, 4}}}),
      HasDebug(
          "ShardView { shard: BlockValueId(1), extents: [ShardExtent { axis: 0, start: 2, logical_end: 4, "
          "physical_end: 4 }] }"));

  EXPECT_THAT(BlockRegion{}, HasDebug("BlockRegion { operations: [] }"));
  BlockRegion body;
  body.operations.push_back(BlockOperation{BlockOperation::Copy{1, LocalCopyId{0}}});
  BlockRegion region;
  region.operations.push_back(BlockOperation{BlockOperation::Exchange{ExchangePhaseId{2}}});
  region.operations.push_back(BlockOperation{BlockOperation::Compute{3, KernelRunId{4}}});
  region.operations.push_back(BlockOperation{
      BlockOperation::Repeat{BlockRepeat{WorkProvenance{std::nullopt, std::nullopt, WorkReason::Repeat},
                                         2,
                                         {BlockRepeatBinding{1, {}, {}, {}}},
                                         body}}});
  region.operations.push_back(
      BlockOperation{BlockOperation::Checkpoint{1, zel_codegen::graph::OperationId{7}}});
  EXPECT_THAT(
      region,
      HasDebug("BlockRegion { operations: [Exchange(ExchangePhaseId(2)), Compute { tile: 3, run: "
               "KernelRunId(4) }, Repeat(BlockRepeat { provenance: WorkProvenance { operation: None, value: "
               "None, reason: Repeat }, count: 2, bindings: [BlockRepeatBinding { tile: 1, carried: [], "
               "invariants: [], iterated: [] }], body: BlockRegion { operations: [Copy { tile: 1, copy: "
               "LocalCopyId(0) }] } }), Checkpoint(1, OperationId(7))] }"));
}

TEST(TileGraphRecords, ExpansionErrorForms) {
  struct Case {
    ExpansionError error;
    const char* debug;
    const char* display;
  };
  const Case cases[] = {
      {{ExpansionError::EmptyTileGroup{}}, "EmptyTileGroup", "tile expansion requires a nonzero tile count"},
      {{ExpansionError::UnknownValue{mid::MidValueId{7}}},
       "UnknownValue(MidValueId(7))",
       "value MidValueId(7) does not exist"},
      {{ExpansionError::ResultArity{}}, "ResultArity", "operation must have exactly one result"},
      {{ExpansionError::InvalidOperatorPlan{}},
       "InvalidOperatorPlan",
       "operator plan is incompatible with its values or block dimensions"},
      {{ExpansionError::InvalidConversionPlan{}},
       "InvalidConversionPlan",
       "conversion plan is incompatible with its input or output"},
      {{ExpansionError::InvalidRepeat{}},
       "InvalidRepeat",
       "repeat structure is inconsistent with its inputs, arguments, yields, or results"},
      {{ExpansionError::RepeatRequiresInPlace{3}},
       "RepeatRequiresInPlace(3)",
       "repeat carried value 3 cannot alias its body argument"},
      {{ExpansionError::InvalidIteratedBlocks{1}},
       "InvalidIteratedBlocks(1)",
       "repeat iterated input 1 cannot be represented as equal contiguous blocks"},
      {{ExpansionError::IdOverflow{}}, "IdOverflow", "too many logical shards or exchange phases"},
      {{ExpansionError::Storage{storage::StorageError{storage::StorageError::Overflow{}}}},
       "Storage(Overflow)",
       "invalid tensor storage view: tensor storage size overflowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_THAT(c.error, HasDebug(c.debug));
    EXPECT_THAT(c.error, HasDisplay(c.display));
  }
  const ExpansionError layout{
      ExpansionError::Layout{mid::layout::LayoutError{mid::layout::LayoutError::EmptyTileGroup{}}}};
  EXPECT_THAT(layout, HasDebug("Layout(EmptyTileGroup)"));
  EXPECT_EQ(zel_platform::display_string(layout),
            "invalid tensor layout: " + zel_platform::display_string(mid::layout::LayoutError{
                                            mid::layout::LayoutError::EmptyTileGroup{}}));
}

TEST(TileGraphRecords, Ordering) {
  EXPECT_LT(WorkReason::OperatorKernel, WorkReason::Repeat);
  EXPECT_LT(ShardDefinition{ShardDefinition::Value{mid::MidValueId{9}}},
            ShardDefinition{ShardDefinition::ExchangeStaging{}});
  EXPECT_LT((ShardDefinition{ShardDefinition::Alias{BlockValueId{1}}}),
            (ShardDefinition{ShardDefinition::Alias{BlockValueId{2}}}));
}

TEST(TileGraphRecords, KernelRunsShareMetadataAndCompareItByValue) {
  const auto view = ShardView{BlockValueId{0}, ts::whole({4})};
  const KernelRun run(
      WorkProvenance{}, TileKernelSpec{TileKernelSpec::Add{}}, {KernelOperand{{view}}}, view,
      call::KernelRequirements({}, call::KernelAccess{ts::format(ts::kF16, ts::row_major()), 8, 0}, {}));
  EXPECT_FALSE(run.product_flops.has_value());
  EXPECT_TRUE(run.kernel().is<TileKernelSpec::Add>());
  const KernelRun twin(
      WorkProvenance{}, TileKernelSpec{TileKernelSpec::Add{}}, {KernelOperand{{view}}}, view,
      call::KernelRequirements({}, call::KernelAccess{ts::format(ts::kF16, ts::row_major()), 8, 0}, {}));
  EXPECT_NE(run.metadata, twin.metadata);
  EXPECT_EQ(run, twin);
  const KernelRun other(
      WorkProvenance{}, TileKernelSpec{TileKernelSpec::Gelu{}}, {KernelOperand{{view}}}, view,
      call::KernelRequirements({}, call::KernelAccess{ts::format(ts::kF16, ts::row_major()), 8, 0}, {}));
  EXPECT_NE(run, other);

  TileGraph graph;
  graph.kernel_runs.push_back(run);
  BlockRegion body;
  body.operations.push_back(BlockOperation{BlockOperation::Repeat{BlockRepeat{{}, 3, {}, {}}}});
  graph.body = body;
  const TileGraph clone = graph;
  EXPECT_EQ(clone, graph);
  EXPECT_EQ(clone.kernel_runs[0].metadata, graph.kernel_runs[0].metadata);
  const auto* original_repeat = graph.body.operations[0].get_if<BlockOperation::Repeat>();
  const auto* cloned_repeat = clone.body.operations[0].get_if<BlockOperation::Repeat>();
  EXPECT_NE(original_repeat->repeat.get(), cloned_repeat->repeat.get());
  TileGraph changed = graph;
  changed.body.operations[0].get_if<BlockOperation::Repeat>()->repeat->count = 4;
  EXPECT_NE(changed, graph);
}

TEST(TileGraphRecords, SpanOrderPairsPhysicallyOnlyBetweenEqualElementOrders) {
  const std::vector<BlockValue> shards = {
      ts::shard(0, 0, ts::tensor(ts::kF16, ts::row_major(), {16, 16}), ts::whole({16, 16})),
      ts::shard(1, 1, ts::tensor(ts::kF16, ts::block_major(16, 16), {16, 16}), ts::whole({16, 16})),
      ts::shard(2, 2, ts::tensor(ts::kF16, ts::block_major(16, 8), {16, 16}), ts::whole({16, 16})),
      ts::shard(3, 3, ts::tensor(ts::kF16, ts::row_major(), {16, 16}), ts::whole({16, 16})),
  };
  struct Case {
    std::uint32_t source;
    std::vector<std::uint32_t> destinations;
    copy::CopyOrder order;
    bool expected;
  };
  const Case cases[] = {
      {0, {1}, copy::CopyOrder::Semantic, false},    {0, {1}, copy::CopyOrder::Physical, true},
      {1, {2}, copy::CopyOrder::Semantic, false},  // differ only in column block
      {1, {1}, copy::CopyOrder::Semantic, true},     {0, {3}, copy::CopyOrder::Semantic, true},
      {0, {3, 1}, copy::CopyOrder::Semantic, false}, {0, {}, copy::CopyOrder::Semantic, true},
  };
  for (const Case& c : cases) {
    LogicalExchange exchange{ts::full_view(shards[c.source]), {}, c.order};
    for (std::uint32_t destination : c.destinations)
      exchange.destinations.push_back(ts::full_view(shards[destination]));
    EXPECT_EQ(exchange.span_order(shards), c.expected) << zel_platform::debug_string(exchange);
  }
}

TEST(TileGraphRecords, StorageRootsFollowAliasesAndEndOnCycles) {
  const auto type = ts::tensor(ts::kF16, ts::row_major(), {4});
  std::vector<BlockValue> shards;
  for (std::uint32_t id = 0; id < 8; ++id) shards.push_back(ts::shard(id, 0, type, ts::whole({4})));
  shards[7].definition = ShardDefinition{ShardDefinition::Alias{BlockValueId{5}}};
  shards[5].definition = ShardDefinition{ShardDefinition::WritableAlias{BlockValueId{2}}};
  shards[3].definition = ShardDefinition{ShardDefinition::Alias{BlockValueId{4}}};
  shards[4].definition = ShardDefinition{ShardDefinition::Alias{BlockValueId{3}}};
  shards[6].definition = ShardDefinition{ShardDefinition::LocalCopy{BlockValueId{0}}};
  EXPECT_EQ(storage_root(shards, BlockValueId{7}), BlockValueId{2});
  EXPECT_EQ(storage_root(shards, BlockValueId{5}), BlockValueId{2});
  EXPECT_EQ(storage_root(shards, BlockValueId{6}), BlockValueId{6});
  // A cycle of two ends after shards + 1 = 9 links: from 3 that is shard 4.
  EXPECT_EQ(storage_root(shards, BlockValueId{3}), BlockValueId{4});
  const std::vector<BlockValueId> roots = storage_roots(shards);
  ASSERT_EQ(roots.size(), shards.size());
  EXPECT_EQ(roots[7], BlockValueId{2});
  EXPECT_EQ(roots[0], BlockValueId{0});
}

}  // namespace
}  // namespace zel_codegen::low::graph
