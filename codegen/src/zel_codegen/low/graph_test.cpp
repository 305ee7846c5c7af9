/*
 * Tests the records of the tile graph: how they print, order, compare and copy, how a graph gives
 * up spare capacity, and what two queries over a shard table answer. The queries are `span_order`,
 * which tells whether an exchange may pair the byte spans of its views in physical order, and
 * `storage_root`, which follows aliases to the shard that holds the storage. Each test builds its
 * own small records, so none depends on another having run. Shard tables are filled so that a
 * shard's id equals its position, because views and aliases name shards by id. `physical_walk`
 * recomputes element order from storage, as a second answer to hold against `span_order`.
 */
#include "zel_codegen/low/graph.hpp"

#include <gtest/gtest.h>

#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/graph/compact.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::low::graph {
namespace {

using expand::ExpansionError;
using mid::layout::AmpOrder;
using mid::layout::ElementOrder;
using mid::layout::ShardExtent;
using mid::operator_::TileKernelSpec;
using zel_platform::testing::HasDebug;
using zel_platform::testing::HasDisplay;
namespace ts = test_support;

// Expected texts are written out in full, so a renamed field, a reordered field or a changed id
// wrapper fails here. Records print with field names, while ids and one-value alternatives print
// their payload in parentheses, and a `ShardDefinition` prints as its active alternative without
// naming the union.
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
  // The four numbers of an extent are axis, start, logical end and physical end, in that order:
  // {0, 2, 4, 4} covers positions 2 and 3 of axis 0 with no padding after them.
  EXPECT_THAT(
      (ShardView{BlockValueId{1}, {{0, 2, 4, 4}}}),
      HasDebug(
          "ShardView { shard: BlockValueId(1), extents: [ShardExtent { axis: 0, start: 2, logical_end: 4, "
          "physical_end: 4 }] }"));

  EXPECT_THAT(BlockRegion{}, HasDebug("BlockRegion { operations: [] }"));
  // The inner region is filled before the repeat is built, since the repeat takes its body by
  // value: an operation pushed to `body` afterwards would not appear in the printed text.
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
  // Covers both print styles of an operation: `Compute` and `Copy` name their fields, while
  // `Exchange`, `Repeat` and `Checkpoint` print bare payloads. The repeat is held through a
  // handle, which must not show: the text goes straight from `Repeat(` to the record.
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
  // Each row pairs an error with its debug form, which is the alternative's name and payload, and
  // its display form, which is a sentence for the user. `OddByteMove` has two rows because its
  // operation is optional: with one, the sentence names operation 4; with none, it must still read
  // as a whole sentence. `Storage` shows nesting, where the inner error's own text follows a
  // prefix.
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
      {{ExpansionError::OddByteMove{zel_codegen::graph::OperationId{4}}},
       "OddByteMove(Some(OperationId(4)))",
       "operation OperationId(4) moves 8-bit data from or to an odd byte, which no copy moves"},
      {{ExpansionError::OddByteMove{std::nullopt}},
       "OddByteMove(None)",
       "8-bit data is moved from or to an odd byte, which no copy moves"},
      {{ExpansionError::Storage{storage::StorageError{storage::StorageError::Overflow{}}}},
       "Storage(Overflow)",
       "invalid tensor storage view: tensor storage size overflowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_THAT(c.error, HasDebug(c.debug));
    EXPECT_THAT(c.error, HasDisplay(c.display));
  }
  // Kept out of the table because its display text is put together at run time: a fixed prefix
  // plus whatever the layout error itself displays. Rewording the layout error therefore doesn't
  // break this check, but changing the prefix does.
  const ExpansionError layout{
      ExpansionError::Layout{mid::layout::LayoutError{mid::layout::LayoutError::EmptyTileGroup{}}}};
  EXPECT_THAT(layout, HasDebug("Layout(EmptyTileGroup)"));
  EXPECT_EQ(zel_platform::display_string(layout),
            "invalid tensor layout: " + zel_platform::display_string(mid::layout::LayoutError{
                                            mid::layout::LayoutError::EmptyTileGroup{}}));
}

TEST(TileGraphRecords, Ordering) {
  EXPECT_LT(WorkReason::OperatorKernel, WorkReason::Repeat);
  // The alternative's position in the variant decides before any payload is looked at: `Value` is
  // declared first, so it sorts before `ExchangeStaging` even with id 9. Payloads count only
  // within one alternative, as with aliases of shards 1 and 2 below. Reordering the alternatives
  // or the enumerators changes these orders.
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
  // Built from the same arguments as `run` but separately, so it gets a metadata block of its own.
  // The two checks below belong together: the metadata handles differ, since they compare by
  // identity, yet the runs are equal, since a run compares what the metadata holds.
  const KernelRun twin(
      WorkProvenance{}, TileKernelSpec{TileKernelSpec::Add{}}, {KernelOperand{{view}}}, view,
      call::KernelRequirements({}, call::KernelAccess{ts::format(ts::kF16, ts::row_major()), 8, 0}, {}));
  EXPECT_NE(run.metadata, twin.metadata);
  EXPECT_EQ(run, twin);
  // Differs from `run` in the kernel alone, `Gelu` instead of `Add`, so the inequality shows that
  // the comparison really reads the kernel.
  const KernelRun other(
      WorkProvenance{}, TileKernelSpec{TileKernelSpec::Gelu{}}, {KernelOperand{{view}}}, view,
      call::KernelRequirements({}, call::KernelAccess{ts::format(ts::kF16, ts::row_major()), 8, 0}, {}));
  EXPECT_NE(run, other);

  TileGraph graph;
  graph.kernel_runs.push_back(run);
  BlockRegion body;
  body.operations.push_back(BlockOperation{BlockOperation::Repeat{BlockRepeat{{}, 3, {}, {}}}});
  graph.body = body;
  // Copying a graph treats its two kinds of handle differently. Kernel metadata stays shared, so
  // both copies of the run hold the same handle, while each repeat gets a new object with equal
  // content.
  const TileGraph clone = graph;
  EXPECT_EQ(clone, graph);
  EXPECT_EQ(clone.kernel_runs[0].metadata, graph.kernel_runs[0].metadata);
  const auto* original_repeat = graph.body.operations[0].get_if<BlockOperation::Repeat>();
  const auto* cloned_repeat = clone.body.operations[0].get_if<BlockOperation::Repeat>();
  EXPECT_NE(original_repeat->repeat.get(), cloned_repeat->repeat.get());
  TileGraph changed = graph;
  // Writes through the repeat handle of the copy, raising its count from 3 to 4. Were the repeat
  // shared between copies, `graph` would change as well and the two would still be equal, so this
  // check fails if the copy ever becomes shallow.
  changed.body.operations[0].get_if<BlockOperation::Repeat>()->repeat->count = 4;
  EXPECT_NE(changed, graph);
}

// Every table, and the lists inside records and inside repeat bodies, ends at its size; nothing else moves.
TEST(TileGraphRecords, ReleasingSpareCapacityKeepsTheGraph) {
  const BlockValue shard = ts::shard(0, 0, ts::tensor(ts::kF16, ts::row_major(), {4}), ts::whole({4}));
  const ShardView view = ts::full_view(shard);
  TileGraph graph;
  graph.tile_count = 2;
  graph.shards = {shard, shard};
  graph.kernel_runs.emplace_back(
      WorkProvenance{}, TileKernelSpec{TileKernelSpec::Add{}},
      std::vector<KernelOperand>{KernelOperand{{view}}}, view,
      call::KernelRequirements({}, call::KernelAccess{ts::format(ts::kF16, ts::row_major()), 8, 0}, {}));
  graph.exchange_phases.push_back({ExchangePhaseId{0}, WorkProvenance{}, {{view, {view, view}}}});
  BlockRepeat repeat{{}, 3, {{1, {}, {}, {}}}, {}};
  repeat.body.operations.push_back({BlockOperation::Compute{1, KernelRunId{0}}});
  graph.body.operations = {{BlockOperation::Exchange{ExchangePhaseId{0}}}, {BlockOperation::Repeat{repeat}}};
  graph.values.push_back({mid::MidValueId{0}, {BlockValueId{0}}});
  // Taken before any capacity is reserved, as the reference for content. Graph equality looks at
  // elements and not at capacity, so the later comparison shows only whether releasing changed a
  // value.
  const TileGraph before = graph;
  // Inner lists before the lists that hold them, whose growth moves them.
  const auto lists = [&graph] {
    // The addresses are collected anew on each call. Some of these lists live inside heap blocks
    // of others, such as `values[0].shards` inside `values`, so pointers taken before a reserve or
    // a release may dangle after it.
    BlockRepeat& body = *graph.body.operations[1].get_if<BlockOperation::Repeat>()->repeat;
    return std::make_tuple(&graph.kernel_runs, &graph.exchange_phases, &body.bindings, &body.body.operations,
                           &graph.body.operations, &graph.values[0].shards, &graph.values, &graph.shards);
  };
  // The comma fold runs left to right, which makes the tuple's order the order of growth.
  // `values[0].shards` is reserved while its address still holds, and only then does `values` grow
  // from 1 element to room for at least 6 and move it. Every list now has at least 5 unused slots,
  // so none can pass the final check by chance.
  std::apply([](auto*... list) { (list->reserve(list->size() + 5), ...); }, lists());

  release_spare_capacity(graph);

  EXPECT_EQ(graph, before);
  std::size_t position = 0;  // of the list in `lists`, for the failure message
  // Counts along in tuple order, so a failure that reports list 5 means `values[0].shards`.
  const auto exact = [&position](const auto* list) {
    const std::size_t at = position++;
    EXPECT_EQ(list->capacity(), list->size()) << "list " << at;
  };
  std::apply([&exact](auto*... list) { (exact(list), ...); }, lists());
}

// A shard table in a mapping of its own stays where it is: a copy of exact size would hold it twice.
TEST(TileGraphRecords, ReleasingSpareCapacityLeavesAMappedShardTableInPlace) {
  const BlockValue shard = ts::shard(0, 0, ts::tensor(ts::kF16, ts::row_major(), {4}), ts::whole({4}));
  TileGraph graph;
  // The smallest number of shards whose bytes exceed the threshold: the division rounds down, so
  // one more shard always goes past it, whatever the record's size.
  const std::size_t mapped = zel_platform::kMappedBlockBytes / sizeof(BlockValue) + 1;
  // Reserving twice the need leaves about half of the block unused, so a release that trimmed this
  // table would change its capacity. The `assign` that follows fits in the reserved room and
  // doesn't reallocate.
  graph.shards.reserve(2 * mapped);
  graph.shards.assign(mapped, shard);
  const BlockValue* block = graph.shards.data();
  const std::size_t capacity = graph.shards.capacity();

  release_spare_capacity(graph);

  EXPECT_EQ(graph.shards.data(), block);
  EXPECT_EQ(graph.shards.capacity(), capacity);
  EXPECT_EQ(graph.shards.size(), mapped);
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
  // Shard 0 is row-major, shards 1 and 2 are block-major with different column blocks, and shard 3
  // matches shard 0. A physical copy order gives true even across element orders, as from 0 to 1.
  // A semantic one needs every destination to match: {3, 1} fails on shard 1 alone, and an empty
  // list passes because nothing disagrees.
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

// The tensor coordinates of a view's elements in the order its physical byte spans list them.
std::vector<std::vector<std::uint32_t>> physical_walk(const BlockValue& shard, ShardViewRef view) {
  const storage::ShardStorage storage{shard.tensor_type->format, shard.extents};
  std::vector<std::uint32_t> dimensions;
  for (const mid::layout::ShardExtent& extent : shard.extents) dimensions.push_back(extent.physical_size());
  // Failures are recorded with `EXPECT_TRUE` and followed by an early return, because the `ASSERT`
  // macros work only in functions that return void. Without the return, the empty optional would
  // be dereferenced. Two failed walks may compare equal, but the test has already failed by then.
  const auto spans = storage::physical_byte_spans(storage, view.extents);
  EXPECT_TRUE(spans.has_value());
  std::vector<std::vector<std::uint32_t>> walk;
  if (!spans) return walk;
  const std::uint32_t size = shard.tensor_type->format.precision.element_size();
  for (const storage::ByteSpan& span : *spans) {
    // Steps through a span one element at a time and turns each byte offset into an element index.
    // With 2-byte elements, a span of 8 bytes at offset 32 gives indexes 16, 17, 18 and 19.
    for (std::uint32_t byte = span.offset; byte < span.offset + span.bytes; byte += size) {
      auto coordinates = storage::physical_coordinates(storage, dimensions, byte / size);
      EXPECT_TRUE(coordinates.has_value());
      if (!coordinates) return walk;
      // Storage coordinates count from the shard's own corner. Adding the shard's start makes them
      // tensor coordinates, so walks through shards with different starts can be compared: local
      // column 0 of a shard starting at column 8 and local column 8 of one starting at 0 are both
      // column 8.
      for (std::size_t axis = 0; axis < coordinates->size(); ++axis)
        (*coordinates)[axis] += shard.extents[axis].start;
      walk.push_back(std::move(*coordinates));
    }
  }
  return walk;
}

TEST(TileGraphRecords, SpanOrderPairsPhysicallyOnlyViewsAlignedInTheirShards) {
  // One [32, 32] tensor region held by a source shard and a destination shard of the same element order but
  // other extents. Physical pairing is sound only when both walks visit the same tensor elements in order.
  struct Case {
    const char* name;
    ElementOrder order;
    std::vector<ShardExtent> source;       // shard extents
    std::vector<ShardExtent> destination;  // shard extents
    std::vector<ShardExtent> view;         // the region both views cover
    bool expected;
  };
  const auto e = [](std::uint32_t rows_start, std::uint32_t rows_end, std::uint32_t columns_start,
                    std::uint32_t columns_end) {
    return ts::extents({{rows_start, rows_end, rows_end}, {columns_start, columns_end, columns_end}});
  };
  // What matters is where the view begins inside each shard. In the first case it begins at local
  // column 0 of the source but at local column 8 of the destination, and the walks differ. In the
  // second it begins at 0 and 16, both on a group boundary, and they agree. Row-major order has no
  // groups, so the same shift by 8 does no harm there.
  const Case cases[] = {
      {"AMP output shard shifted by 8 columns", ts::amp(AmpOrder::Output), e(0, 16, 8, 24), e(0, 16, 0, 32),
       e(0, 16, 8, 24), false},
      {"AMP output shards on lane-group boundaries", ts::amp(AmpOrder::Output), e(0, 16, 16, 32),
       e(0, 16, 0, 32), e(0, 16, 16, 32), true},
      {"AMP output shards of other row counts", ts::amp(AmpOrder::Output), e(0, 16, 0, 16), e(0, 32, 0, 16),
       e(0, 16, 0, 16), true},
      {"transposed AMP output shard shifted by 8 rows", ts::amp(AmpOrder::TransposedOutput), e(8, 24, 0, 16),
       e(0, 32, 0, 16), e(8, 24, 0, 16), false},
      {"AMP left shard shifted by 8 columns", ts::amp(AmpOrder::Left), e(0, 16, 8, 24), e(0, 16, 0, 32),
       e(0, 16, 8, 24), false},
      {"block-major shard shifted by 8 rows", ts::block_major(16, 16), e(8, 24, 0, 16), e(0, 32, 0, 16),
       e(8, 24, 0, 16), false},
      {"row-major shard shifted by 8 columns", ts::row_major(), e(0, 16, 8, 24), e(0, 16, 0, 32),
       e(0, 16, 8, 24), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto type = ts::tensor(ts::kF16, c.order, {32, 32});
    const std::vector<BlockValue> shards{ts::shard(0, 0, type, c.source),
                                         ts::shard(1, 1, type, c.destination)};
    const LogicalExchange exchange{
        ShardView{BlockValueId{0}, c.view}, {ShardView{BlockValueId{1}, c.view}}, copy::CopyOrder::Semantic};
    // The expected value is checked twice: against the two walks, which proves the table entry
    // itself, and against `span_order`. The exchange is semantic, since a physical one gives true
    // without the element orders matching.
    const bool sound =
        physical_walk(shards[0], exchange.source) == physical_walk(shards[1], exchange.destinations[0]);
    EXPECT_EQ(sound, c.expected);
    EXPECT_EQ(exchange.span_order(shards), c.expected);
  }
}

TEST(TileGraphRecords, StorageRootsFollowAliasesAndEndOnCycles) {
  const auto type = ts::tensor(ts::kF16, ts::row_major(), {4});
  std::vector<BlockValue> shards;
  for (std::uint32_t id = 0; id < 8; ++id) shards.push_back(ts::shard(id, 0, type, ts::whole({4})));
  // Shard 7 reaches shard 2 through 5, so the chain crosses both kinds of alias. Shards 3 and 4
  // name each other and have no true root. Shard 6 is a local copy of 0 with storage of its own,
  // so following must stop at 6.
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
  // The table-wide form must give one root per shard, at the shard's own position, and finish
  // despite the cycle between 3 and 4. An aliased shard and one that is its own root are compared.
  const std::vector<BlockValueId> roots = storage_roots(shards);
  ASSERT_EQ(roots.size(), shards.size());
  EXPECT_EQ(roots[7], BlockValueId{2});
  EXPECT_EQ(roots[0], BlockValueId{0});
}

}  // namespace
}  // namespace zel_codegen::low::graph
