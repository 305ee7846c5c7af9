// Distributed packing: which copies are rewritten, the shape of the rewrite, and that a rewritten program is
// offered only when it is cheaper as a whole.
#include "zel_codegen/mid/packing.hpp"

#include <functional>
#include <vector>

#include "zel_codegen/estimate/mid.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_codegen/mid/test_support/rewrite.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::mid::packing {
namespace {

using namespace mid::test_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// [2, 729, 72] half-precision rows over 64 tiles, copied into panels of 16 columns with row block 768 on
// 10 tiles (2 batches × 5 panels).
TensorType row_major_source() {
  // The 729 rows do not divide evenly by 64: a part needs up to 12 rows, since 64 × 11 is only
  // 704.
  return tensor({2, 729, 72}, 64, {cut(end(2), 64)});
}
TensorType packed_destination(std::uint16_t row_block = 768, std::uint16_t column_block = 16) {
  // Only batches and columns are cut, so a tile holds all rows of its panel. 72 columns need five
  // panels of 16, which span 80.
  return tensor({2, 729, 72}, 10, {cut(start(0), 2), cut(end(1), 5, std::nullopt, column_block)},
                matrix(row_block, column_block));
}

// A program whose only operation is the packing copy. The source is value 0 and the destination
// value 1, so a rewrite appends its intermediates as values 2 and 3.
struct PackingCopy {
  ProgramBuilder builder;
  MidValueId source, destination;

  explicit PackingCopy(std::uint16_t tiles = 64, TensorType destination_type = packed_destination())
      : builder(tiles) {
    source = builder.host(row_major_source());
    destination = builder.value(std::move(destination_type));
    builder.copy(source, destination);
    builder.program.outputs = {destination};
  }
  MidProgram& program() { return builder.program; }
};

// Returns null for an order that is not block-major as well as for a block-major order that is not
// a matrix, so callers must check before reading the block sizes.
const layout::BlockMajorOrder::Matrix* panels_of(const layout::Layout& layout) {
  const auto* block_major = layout.order.get_if<ElementOrder::BlockMajor>();
  return block_major == nullptr ? nullptr : block_major->order.get_if<BlockMajorOrder::Matrix>();
}

TEST(DistributeRegion, SpreadsThePackingOverMoreTiles) {
  PackingCopy copy;
  // A separate copy is rewritten, so the fixture keeps the original ids to compare with.
  MidProgram program = copy.program();
  ASSERT_TRUE(distribute_region(program.operations, program.values, program.tile_count));
  ASSERT_EQ(program.operations.size(), 3U);
  ASSERT_EQ(program.values.size(), 4U);
  // These references are taken after the rewrite because appending to `values` may move its
  // elements.
  const MidValue& unpacked = program.values[2];
  const MidValue& packed = program.values[3];

  // A: the copy onto the intermediate; B: the per-tile rearrangement; C: the packed panels into place.
  const MidOperation& spread = program.operations[0];
  EXPECT_THAT(spread.inputs, ElementsAre(copy.source));
  EXPECT_THAT(spread.results, ElementsAre(unpacked.id));
  const auto* rearrange = as<Primitive::Compute>(program.operations[1]);
  ASSERT_NE(rearrange, nullptr);
  // The kernel must name exactly the layouts of the two intermediates, or it would read or write
  // its tile's data in the wrong order.
  EXPECT_EQ(rearrange->kernel, (TileKernelSpec{TileKernelSpec::Rearrange{unpacked.tensor_type.format.layout,
                                                                         packed.tensor_type.format.layout}}));
  EXPECT_THAT(program.operations[1].inputs, ElementsAre(unpacked.id));
  EXPECT_THAT(program.operations[1].results, ElementsAre(packed.id));
  const auto* place = as<Primitive::Copy>(program.operations[2]);
  ASSERT_NE(place, nullptr);
  // The panels already have the destination's shape, so the last copy needs no coordinate change.
  EXPECT_TRUE(place->mapping.is_identity());
  EXPECT_TRUE(place->reuse_local);
  EXPECT_THAT(program.operations[2].inputs, ElementsAre(packed.id));
  EXPECT_THAT(program.operations[2].results, ElementsAre(copy.destination));

  // The intermediates: own storage, the destination's origin and offset, more tiles than it, panels of 16.
  const layout::Layout& layout = packed.tensor_type.format.layout;
  // Strictly more than the destination's 10 tiles, or nothing would be gained in parallel, and no
  // more than the program has.
  EXPECT_GT(layout.tiling.tile_count, 10);
  EXPECT_LE(layout.tiling.tile_count, 64);
  const auto* panels = panels_of(layout);
  ASSERT_NE(panels, nullptr);
  EXPECT_EQ(panels->column_block, 16);
  EXPECT_TRUE(panels->row_block >= 32 && panels->row_block <= 256);
  // Equal tilings keep the rearrangement local: each tile packs the elements it already holds, and
  // only the copies before and after it move data between tiles.
  EXPECT_EQ(unpacked.tensor_type.format.layout.tiling, layout.tiling);
  EXPECT_TRUE(unpacked.tensor_type.format.layout.order.is<ElementOrder::RowMajor>());
  for (const MidValue& value : {unpacked, packed}) {
    // A storage group equal to the value's own id means that neither intermediate shares storage
    // with the source, the destination or the other one.
    EXPECT_EQ(value.storage_group, value.id);
    EXPECT_EQ(value.origin, program.values[copy.destination.index()].origin);
    EXPECT_TRUE(layout.resolve(value.tensor_type.shape).has_value());
  }
  EXPECT_THAT(unproduced_reads(program), IsEmpty());
}

// Each case departs from the accepted copy in one respect, so a failure points to the condition
// that was not applied.
TEST(DistributeRegion, LeavesCopiesThatCannotBeDistributed) {
  struct Case {
    const char* name;
    std::uint16_t program_tiles;
    TensorType destination;
    std::function<void(PackingCopy&)> edit;
  };
  // Two replicas of the 10 parts occupy 20 tiles, so both fields change together to keep the
  // tiling consistent.
  TensorType replicated = packed_destination();
  replicated.format.layout.tiling.replicas = 2;
  replicated.format.layout.tiling.tile_count = 20;
  TensorType f32_source = row_major_source();
  f32_source.format.precision = kF32;
  // A row block of 32 leaves no candidate, as the smallest one tried is 32 and must be below the
  // destination's. A column block of 32 differs from the panel width of 16. With 10 program tiles,
  // no intermediate can use more than the destination does.
  const Case cases[] = {
      {"row block of 32", 64, packed_destination(32), {}},
      {"column block of 32", 64, packed_destination(768, 32), {}},
      {"two replicas", 64, replicated, {}},
      {"one axis", 64, tensor({729}, 1, {}, matrix(768, 16)), {}},
      {"no more tiles than the destination", 10, packed_destination(), {}},
      {"a block-major source", 64, packed_destination(),
       [](PackingCopy& c) { c.program().values[c.source.index()].tensor_type = packed_destination(); }},
      {"an F32 source", 64, packed_destination(),
       [f32_source](PackingCopy& c) { c.program().values[c.source.index()].tensor_type = f32_source; }},
      {"a sum, not a copy", 64, packed_destination(),
       [](PackingCopy& c) {
         // The copy is removed first, so the sum is the only operation, over the same two values.
         c.program().operations.clear();
         c.builder.sum(c.source, c.destination);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackingCopy copy(c.program_tiles, c.destination);
    // Cases without an edit hold an empty function, and calling one would throw.
    if (c.edit) c.edit(copy);
    MidProgram program = copy.program();
    EXPECT_FALSE(distribute_region(program.operations, program.values, program.tile_count));
    // A refusal must leave no trace: neither changed operations nor intermediates appended to
    // `values`.
    EXPECT_EQ(program, copy.program());
    EXPECT_EQ(with_distributed_packing(copy.program()), std::nullopt);
  }
}

TEST(DistributeRegion, RewritesCopiesInsideRepeatBodies) {
  PackingCopy copy;
  MidProgram program = copy.program();
  MidRegion body;
  body.operations = std::move(program.operations);
  // The operations were moved into the body, so the program's list is assigned anew, with the
  // repeat alone.
  program.operations = {MidOperation{
      std::nullopt, {}, {}, MidOperationKind{MidOperationKind::Repeat{MidRepeat{2, 0, 0, {}, body}}}, 0, 0}};
  ASSERT_TRUE(distribute_region(program.operations, program.values, program.tile_count));
  EXPECT_EQ(program.operations.size(), 1U);
  // The three operations replace the copy within the body, and the outer list still holds just the
  // repeat.
  EXPECT_EQ(program.operations[0].kind.get_if<MidOperationKind::Repeat>()->repeat->body.operations.size(),
            3U);
  // The body has no value list of its own: its two intermediates join the program's two values.
  EXPECT_EQ(program.values.size(), 4U);
}

TEST(WithDistributedPacking, OffersTheRewrittenProgramOnlyWhenItIsCheaper) {
  PackingCopy copy;
  const MidProgram given = copy.program();
  const auto distributed = with_distributed_packing(given);
  ASSERT_TRUE(distributed.has_value());
  // The rewrite works on its own copy, so the program passed in must be unchanged.
  EXPECT_EQ(copy.program(), given);
  const auto before = estimate::mid::analyze(given, {});
  const auto after = estimate::mid::analyze(*distributed, {});
  ASSERT_TRUE(before.has_value() && after.has_value());
  // The original is priced here by a fresh analysis, not by the estimate stored in it, and equal
  // cost would not be enough.
  EXPECT_LT(distributed->estimated_cycles, before->first.total);
  // The stored figures must describe the rewritten program, not be carried over from the original,
  // so total, exchange and peak memory are each compared with a new analysis.
  EXPECT_EQ(distributed->estimated_cycles, after->first.total);
  EXPECT_EQ(distributed->estimated_exchange_cycles, after->first.exchange);
  EXPECT_EQ(distributed->peak_memory, after->second);
}

}  // namespace
}  // namespace zel_codegen::mid::packing
