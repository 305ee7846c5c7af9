/*
 * Checks the tile-graph builder on small hand-made programs whose expected tiles, extents and byte
 * counts can be worked out by hand. Most tests turn a program into a builder, take shard ids from
 * `value_shards()` and look the records up with `shard()`. Later tests push further shards and
 * then ask for views, lookups or strides of them. A pushed shard belongs to no value until
 * `file_value_shard` files it, so tests that look shards up by value file them first. Rejections
 * are compared by their message text.
 */
#include "zel_codegen/low/expand/mod.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "zel_codegen/low/expand/test_support.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::low::expand {
namespace {

using namespace zel_codegen::low::test_support;
using namespace zel_codegen::low::expand::test_support;
using graph::BlockOperation;
using graph::KernelOperand;
using graph::KernelRun;
using graph::LogicalExchange;
using graph::WorkProvenance;
using graph::WorkReason;
using mid::MidOperation;
using mid::MidOperationKind;
using mid::MidProgram;
using mid::MidValue;
using mid::MidValueId;
using mid::layout::AxisTiling;
using mid::layout::TensorAxis;
using mid::operator_::GemmKernelMode;
using mid::operator_::TileKernelSpec;
using mid::primitive::OperandWindow;
using mid::primitive::Primitive;
using mid::primitive::ProductAxes;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsOk;
using zel_platform::testing::IsOkAndHolds;

// For programs that `create` accepts: the result is dereferenced even when the expectation has
// failed, so tests of rejected layouts call `create` directly.
TileGraphBuilder builder_of(const MidProgram& program) {
  auto builder = TileGraphBuilder::create(program);
  EXPECT_THAT(builder, IsOk());
  return std::move(*builder);
}

// A value gets shards when an output or an operation mentions it; the storage groups still cover
// every value, used or not.
TEST(TileGraphBuilderCreate, GivesShardsOnlyToUsedValuesAtTheirTileOffset) {
  MidProgram program;
  program.tile_count = 4;
  // Value 0 is split in two and starts at tile 3 of 4: shard i lies on tile (3 + i) mod 4, so the
  // second wraps round to tile 0.
  program.values = {value(0, typed({32, 8}, grid(2)), 3), value(1, typed({4}, grid(1))),
                    value(2, typed({4}, grid(1)))};
  program.outputs = {MidValueId{0}};
  // Value 2 is no output; being the input of this operation is what earns it a shard.
  program.operations.push_back(compute_operation({2}, 0, gelu()));
  const TileGraphBuilder builder = builder_of(program);
  ASSERT_EQ(builder.value_shards()[0].size(), 2u);
  EXPECT_EQ(builder.shard(builder.value_shards()[0][0]).tile, 3);
  EXPECT_EQ(builder.shard(builder.value_shards()[0][1]).tile, 0);
  EXPECT_TRUE(builder.value_shards()[1].empty());  // mentioned nowhere
  EXPECT_EQ(builder.value_shards()[2].size(), 1u);
  // Ids double as positions in the shard table, which lets `shard()` find a record by index.
  for (std::size_t i = 0; i < builder.shards.size(); ++i) EXPECT_EQ(builder.shards[i].id.index(), i);
  EXPECT_EQ(builder.storage_groups, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(builder.tile_count, 4);
}

// Shards hold their tensor type by a shared record: equal types are one record, whatever pushed them, and
// a shard of another type never shares it.
// Value 1 lies on other tiles, with the same blocks as value 0; value 2 splits the rows in four.
MidProgram alike_blocks() {
  MidProgram program;
  program.tile_count = 4;
  program.values = {value(0, typed({32, 8}, grid(2))), value(1, typed({32, 8}, grid(2)), 2),
                    value(2, typed({32, 8}, grid(4)))};
  // All three values are outputs because nothing else mentions them, and unused values would get
  // no shards to compare.
  program.outputs = {MidValueId{0}, MidValueId{1}, MidValueId{2}};
  return program;
}

// Compares addresses, not contents: two equal but separate type records would fail here.
TEST(TileGraphBuilderCreate, ShardsOfEqualTypesShareOneTypeRecord) {
  TileGraphBuilder builder = builder_of(alike_blocks());
  const auto record = [&](std::uint32_t value, std::size_t shard) {
    return builder.shard(builder.value_shards()[value][shard]).tensor_type.get();
  };
  ASSERT_EQ(builder.value_shards()[0].size(), 2u);
  ASSERT_EQ(builder.value_shards()[2].size(), 4u);
  EXPECT_EQ(record(0, 0), record(0, 1));
  // Value 1 starts at tile 2, so this shows that neither the value nor the tile takes part in the
  // sharing.
  EXPECT_EQ(record(0, 0), record(1, 1));
  EXPECT_NE(record(0, 0), record(2, 0));
  EXPECT_EQ(record(2, 0), record(2, 3));
  // Asking for an equal type afterwards must find the record filed during `create` instead of
  // adding a second one.
  EXPECT_EQ(builder.share_type(typed({32, 8}, grid(2))).get(), record(0, 0));
  EXPECT_EQ(*record(2, 0), typed({32, 8}, grid(4)));

  // Packed buffers build their own tensor type, yet go through the same sharing: 6 elements on
  // tiles 0 and 3 give one record, 8 elements another.
  const auto staging = graph::ShardDefinition{graph::ShardDefinition::Staging{}};
  const BlockValueId first = *builder.push_packed_buffer(0, 6, staging);
  const BlockValueId second = *builder.push_packed_buffer(3, 6, staging);
  const BlockValueId longer = *builder.push_packed_buffer(3, 8, staging);
  EXPECT_EQ(builder.shard(first).tensor_type.get(), builder.shard(second).tensor_type.get());
  EXPECT_NE(builder.shard(first).tensor_type.get(), builder.shard(longer).tensor_type.get());
}

// `shares` asks whether two handles hold the very same set, while `==` compares the extents
// themselves; both are needed to tell sharing from mere equality.
TEST(TileGraphBuilderCreate, ShardsOfEqualExtentsShareOneSet) {
  TileGraphBuilder builder = builder_of(alike_blocks());
  const auto extents = [&](std::uint32_t value, std::size_t shard) -> const graph::SharedExtents& {
    return builder.shard(builder.value_shards()[value][shard]).extents;
  };
  ASSERT_EQ(builder.value_shards()[0].size(), 2u);
  ASSERT_EQ(builder.value_shards()[2].size(), 4u);
  EXPECT_TRUE(extents(0, 0).shares(extents(1, 0)));
  EXPECT_TRUE(extents(0, 1).shares(extents(1, 1)));
  EXPECT_NE(extents(0, 0), extents(0, 1));
  // Value 2 cuts the 32 rows in four, so its first block is rows 0 to 8 where that of value 0 is
  // rows 0 to 16.
  EXPECT_FALSE(extents(0, 0).shares(extents(2, 0)));
  // Each entry is axis, start, logical end and padded end: the second of two blocks holds rows 16
  // to 32 and all 8 columns.
  EXPECT_EQ(*extents(0, 1), (graph::ShardExtents{{0, 16, 32, 32}, {1, 0, 8, 8}}));

  // A record that brings a set of its own is filed with the graph's equal set; equal sets of their own
  // compare and hash as the extents.
  graph::BlockValue record = builder.shard(builder.value_shards()[0][1]);
  // Wrapping a copy of the extents gives the record a separate set; the assertion that follows
  // makes sure of it, or the sharing check at the end would prove nothing.
  record.extents = graph::SharedExtents(*record.extents);
  ASSERT_FALSE(record.extents.shares(extents(0, 1)));
  EXPECT_EQ(record.extents, extents(0, 1));
  // Equal keys must hash alike, whether the extents are hashed directly or through their shared
  // handle.
  EXPECT_EQ(zel_platform::FastHash<graph::SharedExtents>{}(record.extents),
            zel_platform::FastHash<graph::ShardExtents>{}(*extents(0, 1)));
  const auto pushed = builder.push_shard(std::move(record));
  ASSERT_THAT(pushed, IsOk());
  EXPECT_TRUE(builder.shard(*pushed).extents.shares(extents(0, 1)));
  EXPECT_TRUE(graph::SharedExtents{}.empty());
}

// Both failures come from `create` itself, before any shard can be used: a group of zero tiles,
// and a split into 8 on a graph of 4 tiles.
TEST(TileGraphBuilderCreate, RejectsLayoutsThatDoNotFitTheTiles) {
  Layout empty = grid(1);
  empty.tiling.tile_count = 0;
  EXPECT_THAT(TileGraphBuilder::create(program_of(4, {value(0, typed({4}, empty))})),
              IsErr("invalid tensor layout: layout has an empty tile group"));
  EXPECT_THAT(TileGraphBuilder::create(program_of(4, {value(0, typed({16}, grid(8)))})),
              IsErr("invalid tensor layout: layout requires 8 tiles but the graph has 4"));
}

TEST(TileGraphBuilderCreate, GivesRepeatArgumentsAndYieldsShardsEvenWhenNoBodyOperationNamesThem) {
  // Body arguments 1 (carried, yielded unchanged) and 2 (an unused invariant); the repeat's results are 3.
  MidProgram program;
  // The body has no operations, so values 1 and 2 can only be found through the repeat's arguments
  // and yields.
  program.tile_count = 2;
  program.values = {value(0, typed({4}, grid(1))), value(1, typed({4}, grid(1))),
                    value(2, typed({4}, grid(1))), value(3, typed({4}, grid(1))),
                    value(4, typed({4}, grid(1)))};
  mid::MidRepeat repeat;
  repeat.count = 3;
  repeat.carried_inputs = 1;
  repeat.invariant_inputs = 1;
  repeat.body.arguments = {MidValueId{1}, MidValueId{2}};
  repeat.body.yields = {MidValueId{1}};
  // Inputs 0 and 4 line up with body arguments 1 and 2, the carried one first; value 3 is the
  // result.
  program.operations.push_back(
      operation_of(MidOperationKind{MidOperationKind::Repeat{std::move(repeat)}}, {0, 4}, {3}));
  const TileGraphBuilder builder = builder_of(program);
  for (std::uint32_t id = 0; id < 5; ++id) EXPECT_EQ(builder.value_shards()[id].size(), 1u) << "value " << id;
}

TEST(TileGraphBuilderCreate, GivesDeferredInputValuesShards) {
  MidProgram program;
  program.tile_count = 1;
  for (std::uint32_t id = 0; id < 4; ++id) program.values.push_back(value(id, typed({4}, grid(1))));
  // The operation itself lists only values 0 and 1; values 2 and 3 appear solely inside the
  // deferred plan of its second input slot, so they get shards only if that plan is followed.
  program.operations.push_back(
      operation_of(MidOperationKind{MidOperationKind::Operator{
                       gelu_plan(),
                       {std::nullopt, mid::operator_::DeferredInputPlan{MidValueId{2}, MidValueId{3}, {}}},
                       nullptr}},
                   {0}, {1}));
  const TileGraphBuilder builder = builder_of(program);
  for (std::uint32_t id = 0; id < 4; ++id) EXPECT_EQ(builder.value_shards()[id].size(), 1u) << "value " << id;
}

// Every logical element of every value is held by exactly `replicas` shards, on tiles (offset + i) mod T.
TEST(TileGraphBuilderCreate, CoversEveryElementReplicasTimes) {
  zel_platform::CheckRng rng(18);
  for (int round = 0; round < 40; ++round) {
    const auto rows = static_cast<std::uint16_t>(rng.below(3) + 1);
    const auto columns = static_cast<std::uint16_t>(rng.below(3) + 1);
    const auto replicas = static_cast<std::uint16_t>(rng.below(2) + 1);
    // At most 3 * 3 * 2 = 18 shards. The tile count is never below this, which the layout check
    // demands, and may exceed it so that some tiles stay idle.
    const std::uint16_t needed = rows * columns * replicas;
    const auto tiles = static_cast<std::uint16_t>(needed + rng.below(3));
    const auto offset = static_cast<std::uint16_t>(rng.below(tiles));
    // A multiple of the row count, so every block has the same height; the width is chosen
    // likewise.
    const std::uint32_t height = rows * (rng.below(3) + 1);
    const std::uint32_t width = columns * (rng.below(3) + 1);
    const TileGraphBuilder builder = builder_of(
        program_of(tiles, {value(0, typed({height, width}, grid(rows, columns, replicas)), offset)}));
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> held;
    for (const auto id : builder.value_shards()[0]) {
      const BlockValue& s = builder.shard(id);
      // Undoes the offset with wrap-around; adding `tiles` first keeps the difference from going
      // negative. With 7 tiles and offset 5, tile 1 is shard position (1 + 7 - 5) mod 7 = 3.
      const std::uint32_t relative = (s.tile + tiles - offset) % tiles;
      EXPECT_LT(relative, needed);
      // Counts up to the logical end, so padding is not taken for held elements.
      for (auto r = s.extents[0].start; r < s.extents[0].logical_end; ++r) {
        for (auto c = s.extents[1].start; c < s.extents[1].logical_end; ++c) ++held[{r, c}];
      }
    }
    // The map only knows elements that some shard holds, so its size has to be checked too: the
    // loop below would not notice an element held by none.
    ASSERT_EQ(held.size(), std::size_t{height} * width);
    for (const auto& [element, count] : held) EXPECT_EQ(count, replicas);
  }
}

TEST(OperationProvenance, NamesSourceFirstResultAndReasonByKind) {
  // Builds the operation with source operation 5 and sets its results afterwards, so each case
  // varies only in kind and result list.
  auto with = [](MidOperationKind kind, std::vector<MidValueId> results) {
    MidOperation operation = operation_of(std::move(kind), {}, {}, 5);
    operation.results = std::move(results);
    return operation_provenance(operation);
  };
  auto convert = [](Precision from, Precision to) {
    return MidOperationKind{MidOperationKind::Convert{
        mid::operator_::ConversionPlan{requirement(std::move(from)), requirement(std::move(to))}}};
  };
  const std::vector<MidValueId> results{MidValueId{2}, MidValueId{3}};
  struct Case {
    const char* name;
    MidOperationKind kind;
    WorkReason reason;
  };
  // The two fp8 precisions share a format and differ only in scale, yet count as a cast: a
  // conversion is a mere rearrangement only when the whole precision is equal on both sides.
  const std::vector<Case> cases{
      {"copy", MidOperationKind{MidOperationKind::Primitive{Primitive{Primitive::Copy{}}}},
       WorkReason::OperatorInputs},
      {"compute", MidOperationKind{MidOperationKind::Primitive{Primitive{gelu()}}},
       WorkReason::OperatorKernel},
      {"sum", MidOperationKind{MidOperationKind::Primitive{Primitive{Primitive::Sum{0, {}}}}},
       WorkReason::OperatorKernel},
      {"operator", MidOperationKind{MidOperationKind::Operator{gelu_plan(), {}, nullptr}},
       WorkReason::OperatorKernel},
      {"same precision", convert(kF16, kF16), WorkReason::LayoutRearrangement},
      {"cast", convert(kF16, kF32), WorkReason::PrecisionCast},
      {"fp8 scale", convert(Precision{Precision::F8F143{0}}, Precision{Precision::F8F143{2}}),
       WorkReason::PrecisionCast},
      {"repeat", MidOperationKind{MidOperationKind::Repeat{mid::MidRepeat{}}}, WorkReason::Repeat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Value 2 is expected, the first of the two results; value 3 must not show up.
    EXPECT_EQ(with(c.kind, results),
              (WorkProvenance{zel_codegen::graph::OperationId{5}, MidValueId{2}, c.reason}));
  }
  // An operation without results is allowed and leaves the provenance value empty.
  EXPECT_EQ(with(MidOperationKind{MidOperationKind::Repeat{mid::MidRepeat{}}}, {}).value, std::nullopt);
}

// Shards and views.

class Views : public ::testing::Test {
 protected:
  // Value 0: a [10] vector (logical 8, padded to 10) on tile 0; value 1: two shards of equal extents, tiles
  // 1, 0.
  Views()
      : builder(builder_of(program_of(2, {value(0, typed({4}, grid(1))), value(1, typed({4}, grid(1)))}))) {
    // Changes the extents alone and leaves the type at 4 elements; the view tests on this shard
    // therefore depend on its extents, not on its type's shape.
    builder.shards[0].extents = extents({{0, 8, 10}});
    const BlockValueId extra = *builder.push_shard(shard(99, 1, typed({4}, grid(1)), whole({4})));
    // Pushing only adds to the shard table; without this step the lookups by value would not find
    // the new shard.
    builder.file_value_shard(MidValueId{1}, extra);
  }
  TileGraphBuilder builder;
};

TEST_F(Views, PushedShardsGetTheirPositionAsId) {
  const auto before = builder.shards.size();
  // The id in the record (1234) is ignored and replaced by the next free position.
  EXPECT_THAT(builder.push_shard(shard(1234, 0, typed({4}, grid(1)), whole({4}))),
              IsOkAndHolds(BlockValueId(before)));
  const auto packed =
      builder.push_packed_buffer(1, 6, graph::ShardDefinition{graph::ShardDefinition::Staging{}});
  ASSERT_THAT(packed, IsOkAndHolds(BlockValueId(before + 1)));
  const BlockValue& record = builder.shard(*packed);
  EXPECT_EQ(record.tile, 1);
  EXPECT_EQ(*record.tensor_type, tensor(kF16, row_major(), {6}));
  EXPECT_EQ(record.extents, whole({6}));
  EXPECT_TRUE(record.definition.is<graph::ShardDefinition::Staging>());
}

TEST_F(Views, NarrowingIntoThePaddingKeepsNoLogicalElementAndFailuresChangeNothing) {
  // The shard is logical up to 8 and padded to 10. The range 9 to 10 is all padding, so the
  // logical end is raised to the start, giving {9, 9, 10} and not an end before its start.
  const Narrowing tail[] = {{0, 9, 10}};
  EXPECT_THAT(builder.narrow_view(BlockValueId{0}, tail),
              IsOkAndHolds(ShardView{BlockValueId{0}, extents({{9, 9, 10}})}));
  // Ranges are absolute positions, not offsets into the previous result: 2 to 9 and then 3 to 5 on
  // the same axis leaves 3 to 5, where relative ranges would give 5 to 7.
  const Narrowing twice[] = {{0, 2, 9}, {0, 3, 5}};
  EXPECT_THAT(builder.narrow_view(BlockValueId{0}, twice),
              IsOkAndHolds(ShardView{BlockValueId{0}, extents({{3, 5, 5}})}));
  const auto before = builder.shards;
  // In turn: an end past the padded end 10, an axis the vector does not have, and an empty range.
  for (const Narrowing bad : {Narrowing{0, 4, 12}, Narrowing{1, 0, 1}, Narrowing{0, 5, 5}}) {
    const Narrowing list[] = {bad};
    EXPECT_THAT(builder.narrow_view(BlockValueId{0}, list),
                IsErr("operator plan is incompatible with its values or block dimensions"));
  }
  EXPECT_EQ(builder.shards, before);
  // An operand window restricts a view by the same rule as a narrowing: 1 to 4 on axis 0.
  const OperandWindow window{{{0, 1, 4}}};
  EXPECT_THAT(builder.window(BlockValueId{0}, window),
              IsOkAndHolds(ShardView{BlockValueId{0}, extents({{1, 4, 4}})}));
}

TEST_F(Views, SubstitutedShardsAreReadThroughTheirSubstitute) {
  // Substituted as expansion substitutes: the shard has no storage of its own.
  builder.shards[1].definition = graph::ShardDefinition{graph::ShardDefinition::Unmaterialized{}};
  // Shard 1 covers 0 to 4 by its own extents; the full view must return the substitute's 2 to 6 on
  // shard 0 instead.
  builder.shard_substitutions[BlockValueId{1}] = ShardView{BlockValueId{0}, extents({{2, 6, 6}})};
  EXPECT_EQ(builder.full_view(BlockValueId{1}), (ShardView{BlockValueId{0}, extents({{2, 6, 6}})}));
  // The range counts in the coordinates of the substitute: 3 to 4 lies within 2 to 6 and stays 3
  // to 4 on shard 0.
  const Narrowing narrowing[] = {{0, 3, 4}};
  EXPECT_THAT(builder.narrow_view(BlockValueId{1}, narrowing),
              IsOkAndHolds(ShardView{BlockValueId{0}, extents({{3, 4, 4}})}));
}

// The pushed shards each break or meet one rule against the same output, and a source that does
// not fit gives no view rather than an error.
TEST(BroadcastView, FollowsTheShapeOneAndContainmentRules) {
  TileGraphBuilder builder = builder_of(program_of(1, {}));
  const auto push = [&](std::vector<std::uint32_t> shape, std::vector<mid::layout::ShardExtent> e) {
    return *builder.push_shard(shard(0, 0, typed(std::move(shape), grid(1)), std::move(e)));
  };
  // Columns 2 to 6 are logical and 6 to 8 padding; matching views below end at 6, so the padding
  // is not asked of the source.
  const BlockValueId output = push({4, 8}, extents({{0, 4, 4}, {2, 6, 8}}));
  const BlockValueId bias = push({1, 8}, extents({{0, 1, 1}, {0, 8, 8}}));
  // Has one axis fewer than the output; axes are matched from the last one, so its elements line
  // up with the output's columns.
  const BlockValueId row = push({8}, extents({{0, 8, 8}}));
  const BlockValueId same = push({2, 2}, extents({{0, 4, 4}, {2, 6, 8}}));
  const BlockValueId wide = push({1, 4, 8}, extents({{0, 1, 1}, {0, 4, 4}, {0, 8, 8}}));
  const BlockValueId shifted = push({1, 8}, extents({{1, 1, 1}, {0, 8, 8}}));
  // Starts at column 3 while the output needs column 2, so one missing element is enough to refuse
  // the view.
  const BlockValueId narrow = push({8}, extents({{3, 8, 8}}));
  EXPECT_EQ(builder.broadcast_view(bias, output), (ShardView{bias, extents({{0, 1, 1}, {2, 6, 6}})}));
  EXPECT_EQ(builder.broadcast_view(row, output), (ShardView{row, extents({{2, 6, 6}})}));
  EXPECT_EQ(builder.broadcast_view(same, output), builder.full_view(same));  // equal extents, other shape
  EXPECT_EQ(builder.broadcast_view(wide, output), std::nullopt);             // more axes than the output
  EXPECT_EQ(builder.broadcast_view(shifted, output), std::nullopt);          // shape-1 axis starting at 1
  EXPECT_EQ(builder.broadcast_view(narrow, output), std::nullopt);           // does not cover the output
}

TEST_F(Views, LookupsPreferTheSameTileAndReportUnknownValues) {
  // Value 1: its first shard lies on tile 0, the one pushed by the fixture on tile 1.
  const auto& shards = builder.value_shards()[1];
  ASSERT_EQ(shards.size(), 2u);
  EXPECT_THAT(builder.find_local_shard(MidValueId{1}, 1), IsOkAndHolds(std::optional{shards[1]}));
  // A known value without a shard on the tile is an empty answer, not a failure; only an unknown
  // value is an error.
  EXPECT_THAT(builder.find_local_shard(MidValueId{0}, 1), IsOkAndHolds(std::optional<BlockValueId>{}));
  EXPECT_THAT(builder.find_local_shard(MidValueId{9}, 0), IsErr("value MidValueId(9) does not exist"));
  // The reference lies on tile 1: the later shard of value 1 on tile 1 wins over the earlier one on tile 0.
  const BlockValueId reference = *builder.push_shard(shard(0, 1, typed({4}, grid(1)), whole({4})));
  EXPECT_THAT(builder.corresponding_shard(MidValueId{1}, reference), IsOkAndHolds(shards[1]));
  // No shard of value 1 lies on tile 2, so the first one with equal extents is taken.
  const BlockValueId elsewhere = *builder.push_shard(shard(0, 2, typed({4}, grid(1)), whole({4})));
  EXPECT_THAT(builder.corresponding_shard(MidValueId{1}, elsewhere), IsOkAndHolds(shards[0]));
  // Value 0 does exist, but its only shard spans 0 to 8, padded to 10, and the reference 0 to 4;
  // having no shard of matching extents is reported like a missing value.
  EXPECT_THAT(builder.corresponding_shard(MidValueId{0}, reference),
              IsErr("value MidValueId(0) does not exist"));
}

TEST(ShardStride, RoundsTheByteSizeUpAndReportsOverflow) {
  TileGraphBuilder builder = builder_of(program_of(1, {}));
  // The padded length counts: 50 elements of 2 bytes are 100 bytes, although only 48 are logical.
  const BlockValueId hundred = *builder.push_shard(shard(0, 0, typed({50}, grid(1)), extents({{0, 48, 50}})));
  // 100 rounds up to 128, the next multiple of 64; below, alignment 0 means no rounding and the 3
  // tail bytes are simply added.
  EXPECT_THAT(builder.shard_stride(hundred, 64, 0), IsOkAndHolds(128u));
  EXPECT_THAT(builder.shard_stride(hundred, 0, 3), IsOkAndHolds(103u));
  EXPECT_THAT(builder.shard_stride(hundred, 1, 0), IsOkAndHolds(100u));
  // 65536 * 32768 elements of 2 bytes are exactly 2^32 bytes, one more than 32 bits can hold.
  const BlockValueId huge =
      *builder.push_shard(shard(0, 0, typed({65536, 32768}, grid(1)), whole({65536, 32768})));
  EXPECT_THAT(builder.shard_stride(huge, 1, 0), IsErr("too many logical shards or exchange phases"));
  // 0x7fffffff elements take 0xfffffffe bytes, which still fits; rounding that up to a multiple of
  // 4 reaches 2^32, so the overflow check must cover the rounding as well as the product.
  const BlockValueId edge =
      *builder.push_shard(shard(0, 0, typed({0x7fffffff}, grid(1)), whole({0x7fffffff})));
  EXPECT_THAT(builder.shard_stride(edge, 1, 0), IsOkAndHolds(0xfffffffeu));
  EXPECT_THAT(builder.shard_stride(edge, 4, 0), IsErr("too many logical shards or exchange phases"));
}

}  // namespace
}  // namespace zel_codegen::low::expand
