/*
 * Checks the layout value types and the named layout builders by comparing them with hand-written
 * expectations. The first group of tests builds small values directly and pins their ordering,
 * hashing, printed forms, sizes and axis resolution. The second group calls the `Layout` builders
 * and compares the resulting tilings field by field through the local `tiling` helper. In a few
 * places it goes on into `axis_strides`, `shard_extents` or `resolve`, to show which tile a shard
 * lands on or how an impossible grid is refused. The tests share no state, so their order does not
 * matter.
 */
#include "zel_codegen/mid/layout.hpp"

#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

#include "zel_codegen/mid/resolved.hpp"
#include "zel_codegen/mid/test_support.hpp"
#include "zel_platform/hash.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::mid::layout {
namespace {

using zel_codegen::mid::test_support::block_major;
using zel_codegen::mid::test_support::from_end;
using zel_codegen::mid::test_support::from_start;
using zel_platform::debug_string;
using zel_platform::display_string;
using zel_platform::testing::HasDebug;
using zel_platform::testing::HasDisplay;
using zel_platform::testing::IsErr;

// Each pair is chosen so that a comparison in the wrong precedence would fail, because the field
// values often point the other way from the variant index. Maps keyed by these values iterate in
// this order, so reordering variant alternatives or enum constants changes it.
TEST(LayoutVocabulary, OrderingFollowsVariantThenFields) {
  EXPECT_LT(Padding::Reject, Padding::Zero);
  EXPECT_LT(ElementOrder{ElementOrder::RowMajor{}}, block_major(true, 16, 16));
  // The plain matrix has the larger row block (64 against 16) and still orders first, since the
  // alternative is compared before its fields.
  EXPECT_LT(block_major(false, 64, 16), block_major(true, 16, 16));
  EXPECT_LT(block_major(true, 64, 64), ElementOrder::amp(AmpOrder::Left));
  EXPECT_LT(ElementOrder::amp(AmpOrder::Left), ElementOrder::amp(AmpOrder::TransposedOutput));
  // 9 is greater than 0, but `FromStart` precedes `FromEnd` in the variant, so the numbers are
  // never compared.
  EXPECT_LT(from_start(9), from_end(0));
  EXPECT_LT(from_end(7), TensorAxis{TensorAxis::Linear{}});
  EXPECT_LT(Precision{Precision::F8F143{-3}}, Precision{Precision::F8F143{2}});
  EXPECT_LT(Precision{Precision::F8F143{100}}, Precision{Precision::F16{}});
  // An absent tile stride orders before a present one.
  AxisTiling plain{from_end(1), 2, 1, 16, 16, 1, Padding::Zero, std::nullopt};
  AxisTiling strided = plain;
  // Zero is the smallest stride a present value can have, so the comparison below can only hold
  // because an empty optional orders before an engaged one.
  strided.tile_stride = 0;
  EXPECT_LT(plain, strided);
  // Layouts key ordered maps: order, then tiling, then memory class.
  const Layout a = Layout::amp_output_replicated_grid(4, 4, 1);
  Layout b = a;
  b.memory_class = MemoryClass::Zel21Standard;
  // Order and tiling are equal here, so the memory class decides. This also pins that the
  // replicated output grid is built in `Zel21Interleaved`, the later constant.
  EXPECT_LT(b, a);
  // The repeated `a` collapses, leaving one entry per memory class.
  EXPECT_EQ((std::set<Layout>{a, b, a}).size(), 2U);
}

// `TensorType` has equality and hashing but no ordering, hence the unordered set. The copy `c`
// differs from `a` in the precision alone, so the test fails if the hash skips that nested field.
TEST(LayoutVocabulary, EqualValuesHashEqually) {
  const TensorType a{graph::TensorShape{4, 64},
                     TensorFormat{Precision{Precision::F16{}}, Layout::attention_output(2, 2)}};
  const TensorType b = a;
  TensorType c = a;
  c.format.precision = Precision{Precision::F8F143{0}};
  const zel_platform::FastHash<TensorType> hash;
  EXPECT_EQ(hash(a), hash(b));
  EXPECT_NE(hash(a), hash(c));
  EXPECT_EQ((std::unordered_set<TensorType, zel_platform::FastHash<TensorType>>{a, b, c}).size(), 2U);
}

// Pins the debug text: records print their field names, tuples print only their values, unit
// alternatives print a bare name, and the union wrapper around an alternative adds nothing of its
// own.
TEST(LayoutVocabulary, DebugForms) {
  EXPECT_THAT((BlockMajorOrder{BlockMajorOrder::Matrix{32, 16}}),
              HasDebug("Matrix { row_block: 32, column_block: 16 }"));
  EXPECT_THAT(Precision{Precision::F8F143{-2}}, HasDebug("F8F143 { scale_exponent: -2 }"));
  EXPECT_THAT(Precision{Precision::F32{}}, HasDebug("F32"));
  EXPECT_THAT((ShardExtent{0, 0, 100, 128}),
              HasDebug("ShardExtent { axis: 0, start: 0, logical_end: 100, physical_end: 128 }"));
  EXPECT_THAT(ElementOrder::amp(AmpOrder::Left), HasDebug("Amp(Left)"));
  EXPECT_THAT(from_end(3), HasDebug("FromEnd(3)"));
  EXPECT_THAT(MemoryClass::Zel21Standard, HasDebug("Zel21Standard"));
  // Partitions and padding are left out of the initialiser and take the defaults of `Simple`, 1
  // and `Reject`. The padding multiple of 8 is not given either: `simple` copies it from the block
  // size.
  EXPECT_THAT(
      (AxisTiling::simple(
          {.axis = TensorAxis{TensorAxis::Linear{}}, .block_size = 8, .tile_stride = std::uint16_t{3}})),
      HasDebug(
          "AxisTiling { axis: Linear, partitions: 1, padding_groups: 1, block_size: 8, padding_multiple: 8, "
          "shard_padding_multiple: 1, padding: Reject, tile_stride: Some(3) }"));
}

// Element size times group width is 32 bytes for every format: 1 × 32, 2 × 16 and 4 × 8. The scale
// exponent affects neither number, which is why arbitrary exponents are used.
TEST(LayoutVocabulary, PrecisionSizes) {
  EXPECT_EQ(Precision{Precision::F8F143{-32}}.element_size(), 1U);
  EXPECT_EQ(Precision{Precision::F8F143{5}}.group_width(), 32U);
  EXPECT_EQ(Precision{Precision::F16{}}.element_size(), 2U);
  EXPECT_EQ(Precision{Precision::F16{}}.group_width(), 16U);
  EXPECT_EQ(Precision{Precision::F32{}}.element_size(), 4U);
  EXPECT_EQ(Precision{Precision::F32{}}.group_width(), 8U);
}

// The table has at least one row for each alternative of `LayoutError`. Nothing forces a new
// alternative to be added here, so a row has to be written by hand along with it.
TEST(LayoutVocabulary, ErrorMessages) {
  const struct {
    LayoutError error;
    const char* message;
  } cases[] = {
      {{LayoutError::TileCapacity{8, 4}}, "layout requires 8 tiles but the graph has 4"},
      {{LayoutError::EmptyTileGroup{}}, "layout has an empty tile group"},
      {{LayoutError::EmptyAxisTiling{}}, "axis tiling must have nonzero partitions and block size"},
      {{LayoutError::TileCountOverflow{}}, "tile count calculation overflowed"},
      {{LayoutError::AxisOutOfRange{from_end(3), 2}}, "axis FromEnd(3) is outside rank 2"},
      {{LayoutError::AxisOutOfRange{TensorAxis{TensorAxis::Linear{}}, 3}}, "axis Linear is outside rank 3"},
      {{LayoutError::DuplicateAxis{2}}, "axis 2 is tiled more than once"},
      {{LayoutError::IndivisibleAxis{1, 100, 16}}, "axis 1 extent 100 is not divisible by block size 16"},
      {{LayoutError::IndivisibleShard{20, 32}}, "shard extent 20 is not divisible by block size 32"},
      {{LayoutError::InvalidPaddingGroups{4, 6, 10}},
       "axis extent 10 cannot be divided into 4 padding groups and 6 partitions"},
      {{LayoutError::ExtentOverflow{65536}}, "padded extent for axis 65536 overflowed"},
      {{LayoutError::TileCountMismatch{4, 8}}, "layout declares 4 tiles but its tiling implies 8"},
      {{LayoutError::InvalidTileMapping{}},
       "tile strides do not form the declared partition and replica mapping"},
  };
  for (const auto& c : cases) EXPECT_THAT(c.error, HasDisplay(c.message));
  // The debug form names the alternative and its raw value, while the display form above is a
  // sentence for the user.
  EXPECT_THAT(LayoutError{LayoutError::DuplicateAxis{2}}, HasDebug("DuplicateAxis(2)"));
}

// The edges of the valid range are tested on both sides. For rank 3, `FromEnd` accepts 1 to 3,
// giving indices 2 down to 0, and `FromStart` accepts 0 to 2. `FromEnd(4)` must be rejected before
// the subtraction, as 3 − 4 would wrap around in unsigned arithmetic. `Linear` names no single
// axis, so it fails at any rank.
TEST(LayoutVocabulary, TensorAxisResolve) {
  EXPECT_EQ(from_start(0).resolve(1).value(), 0U);
  EXPECT_EQ(from_end(1).resolve(3).value(), 2U);
  EXPECT_EQ(from_end(3).resolve(3).value(), 0U);
  EXPECT_THAT(from_end(0).resolve(3), IsErr("axis FromEnd(0) is outside rank 3"));
  EXPECT_THAT(from_end(4).resolve(3), IsErr("axis FromEnd(4) is outside rank 3"));
  EXPECT_THAT(from_start(3).resolve(3), IsErr("axis FromStart(3) is outside rank 3"));
  EXPECT_THAT(TensorAxis{TensorAxis::Linear{}}.resolve(2), IsErr("axis Linear is outside rank 2"));
}

// The rejected row blocks each break one condition: 24 is not a power of two, 8 is a power of two
// but below 16, and 0 must not slip through a bit-trick power-of-two test. With a 32 × 32 block
// the row block is fine and the column block rules it out.
TEST(LayoutVocabulary, GemmOutputGroup) {
  EXPECT_EQ(block_major(true, 32, 16).gemm_output_group(), std::optional<std::uint16_t>{32});
  EXPECT_EQ(block_major(false, 16, 16).gemm_output_group(), std::optional<std::uint16_t>{16});
  EXPECT_EQ(block_major(false, 24, 16).gemm_output_group(), std::nullopt);
  EXPECT_EQ(block_major(false, 8, 16).gemm_output_group(), std::nullopt);
  EXPECT_EQ(block_major(false, 0, 16).gemm_output_group(), std::nullopt);
  EXPECT_EQ(block_major(true, 32, 32).gemm_output_group(), std::nullopt);
  EXPECT_EQ(ElementOrder{ElementOrder::RowMajor{}}.gemm_output_group(), std::nullopt);
  EXPECT_EQ(ElementOrder::amp(AmpOrder::Output).gemm_output_group(), std::nullopt);
}

// Transposition flips the answer in opposite directions for the two families: the plain
// block-major order runs columns first, whereas among the AMP left orders it is the transposed one
// that does.
TEST(LayoutVocabulary, MicroPanelOrder) {
  EXPECT_EQ(block_major(false, 64, 16).micro_panel_order(), MicroPanelOrder::ColumnsThenRows);
  EXPECT_EQ(ElementOrder::amp(AmpOrder::TransposedLeft).micro_panel_order(),
            MicroPanelOrder::ColumnsThenRows);
  EXPECT_EQ(block_major(true, 64, 16).micro_panel_order(), MicroPanelOrder::RowsThenColumns);
  EXPECT_EQ(ElementOrder::amp(AmpOrder::Left).micro_panel_order(), MicroPanelOrder::RowsThenColumns);
  EXPECT_EQ(ElementOrder::amp(AmpOrder::TransposedRight).micro_panel_order(),
            MicroPanelOrder::RowsThenColumns);
  EXPECT_EQ(ElementOrder{ElementOrder::RowMajor{}}.micro_panel_order(), std::nullopt);
  EXPECT_EQ(ElementOrder::amp(AmpOrder::Output).micro_panel_order(), std::nullopt);
  EXPECT_EQ(ElementOrder::amp(AmpOrder::TransposedOutput).micro_panel_order(), std::nullopt);
}

// `attention_key` gives its second tiling an explicit stride, so clearing it makes a real
// difference in one field. The last check passes a matching prefix of two out of three tilings,
// which must not count as equal.
TEST(LayoutVocabulary, EqualSameLength) {
  const auto tilings = Layout::attention_key(2, 3).tiling.axes;
  auto changed = tilings;
  changed[1].tile_stride = std::nullopt;
  EXPECT_TRUE(AxisTiling::equal_same_length(tilings, tilings));
  EXPECT_FALSE(AxisTiling::equal_same_length(tilings, changed));
  EXPECT_FALSE(AxisTiling::equal_same_length(tilings, std::span(tilings).first(2)));
}

// Positional shorthand for expected values. As it goes through `AxisTiling::simple`, the padding
// multiple equals `block`, with one padding group and no shard padding, so a builder that sets any
// of those otherwise fails the comparison.
AxisTiling tiling(TensorAxis axis, std::uint16_t partitions, std::uint32_t block, Padding padding,
                  std::optional<std::uint16_t> stride) {
  return AxisTiling::simple({.axis = axis,
                             .partitions = partitions,
                             .block_size = block,
                             .padding = padding,
                             .tile_stride = stride});
}

TEST(LayoutBuilders, AttentionLayouts) {
  const Layout key = Layout::attention_key(3, 4);
  EXPECT_EQ(key.order, ElementOrder::amp(AmpOrder::TransposedRight));
  EXPECT_EQ(key.memory_class, MemoryClass::Zel21Standard);
  EXPECT_EQ(key.tiling, (TensorTiling{12,
                                      1,
                                      {tiling(from_end(3), 3, 1, Padding::Reject, 1),
                                       tiling(from_end(2), 4, 64, Padding::Zero, 3),
                                       tiling(from_end(1), 1, 16, Padding::Zero, std::nullopt)}}));
  // The sequence tiling is listed before the heads here, but the explicit strides match those of
  // the key layout (3 for the sequence, 1 for the heads). Both layouts therefore place a given
  // head and sequence shard on the same tile.
  const Layout output = Layout::attention_output(3, 4);
  EXPECT_EQ(output.order, ElementOrder{ElementOrder::RowMajor{}});
  EXPECT_EQ(output.tiling, (TensorTiling{12,
                                         1,
                                         {tiling(from_end(2), 4, 1, Padding::Reject, 3),
                                          tiling(from_end(3), 3, 1, Padding::Reject, 1),
                                          tiling(from_end(1), 1, 16, Padding::Zero, std::nullopt)}}));
  // 300 × 300 is 90000, which does not fit in 16 bits, so the tile count saturates at 65535
  // instead of wrapping to 24464.
  EXPECT_EQ(Layout::attention_key(300, 300).tiling.tile_count, 65535);
  EXPECT_EQ(Layout::attention_output(300, 300).tiling.tile_count, 65535);
  // Tile t holds head shard t mod h and sequence shard t / h.
  const auto shards = key.shard_extents(graph::TensorShape{3, 256, 16}).value();
  // An `ASSERT` stops the test here if the count is wrong, since the next lines index entry 7.
  ASSERT_EQ(shards.size(), 12U);
  EXPECT_EQ(shards[7].second[0].start, 1U);    // head 7 mod 3
  EXPECT_EQ(shards[7].second[1].start, 128U);  // sequence block 7 / 3 = 2
}

TEST(LayoutBuilders, AmpOutputGridSpecialFormIsCanonical) {
  // With a single column partition, row-major and column-major numbering give the same grid. The
  // builder returns one form for both, with rows first and no explicit strides, so equal
  // placements also compare equal as map keys.
  EXPECT_EQ(Layout::amp_output_grid(64, 8, 8, 1, false), Layout::amp_output_grid(64, 8, 8, 1, true));
  EXPECT_EQ(Layout::amp_output_grid(64, 8, 8, 1, false), Layout::amp_output_replicated_grid(8, 8, 1));
  EXPECT_EQ(Layout::amp_output_grid(64, 8, 8, 1, false).tiling.axes,
            (std::vector<AxisTiling>{tiling(from_end(2), 8, 1, Padding::Reject, std::nullopt),
                                     tiling(from_end(1), 1, 64, Padding::Zero, std::nullopt)}));
  const Layout row_major_grid = Layout::amp_output_grid(64, 8, 4, 2, false);
  EXPECT_EQ(row_major_grid.tiling.axes,
            (std::vector<AxisTiling>{tiling(from_end(1), 2, 64, Padding::Zero, 1),
                                     tiling(from_end(2), 4, 1, Padding::Reject, 2)}));
  // A shard at row r and column c sits on tile 2r + c, so tile 5 holds row shard 2 and column
  // shard 1.
  EXPECT_EQ(row_major_grid.tiling.axis_strides().value(), (std::vector<std::uint32_t>{1, 2}));
  const Layout column_major_grid = Layout::amp_output_grid(32, 8, 4, 2, true);
  // Column-major numbering puts the shard on tile r + 4c instead, so tile 5 now holds row shard 1
  // and column shard 1.
  EXPECT_EQ(column_major_grid.tiling.axis_strides().value(), (std::vector<std::uint32_t>{4, 1}));
  EXPECT_EQ(Layout::amp_left_result_grid(32, 8, 4, 2, true).order, ElementOrder::amp(AmpOrder::Left));
  EXPECT_EQ(Layout::amp_left_result_grid(32, 8, 4, 2, true).tiling, column_major_grid.tiling);
}

TEST(LayoutBuilders, TransposedAndParallelGrids) {
  // Unlike the plain output grid, the 8 × 1 transposed grid keeps its general form: the column
  // tiling comes first and both strides are explicit. The logical rows lie on the innermost axis,
  // so `from_end(1)` carries the 8 partitions.
  const Layout transposed = Layout::amp_transposed_output_grid(64, 8, 8, 1, false);
  EXPECT_EQ(transposed.order, ElementOrder::amp(AmpOrder::TransposedOutput));
  EXPECT_EQ(transposed.tiling.axes, (std::vector<AxisTiling>{tiling(from_end(2), 1, 64, Padding::Zero, 1),
                                                             tiling(from_end(1), 8, 1, Padding::Reject, 1)}));
  EXPECT_EQ(Layout::amp_transposed_left_result_grid(64, 8, 8, 1, false).order,
            ElementOrder::amp(AmpOrder::TransposedLeft));

  // The 12 tiles are 3 row partitions × 2 replicas × 2 inner partitions. Strides are left absent,
  // so the order of the tilings, inner axis first, fixes the derived ones.
  const Layout left = Layout::amp_left_parallel_grid(64, 12, 3, 2, 2);
  EXPECT_EQ(left.memory_class, MemoryClass::Zel21Standard);
  EXPECT_EQ(left.tiling, (TensorTiling{12,
                                       2,
                                       {tiling(from_end(1), 2, 64, Padding::Zero, std::nullopt),
                                        tiling(from_end(2), 3, 1, Padding::Reject, std::nullopt)}}));
  const Layout transposed_left = Layout::amp_transposed_left_parallel_grid(64, 12, 3, 2, 2);
  EXPECT_EQ(transposed_left.order, ElementOrder::amp(AmpOrder::TransposedLeft));
  EXPECT_EQ(transposed_left.tiling.axes[0].axis, from_end(2));
  EXPECT_EQ(transposed_left.tiling.axes[1].axis, from_end(1));
}

TEST(LayoutBuilders, BlockMajorStorage) {
  // The tile count is computed from the arguments: 2 column partitions × 3 row partitions × 2
  // replicas = 12. The column tiling deals out blocks of 64 while the element order keeps a column
  // block of 16, so these are two separate sizes.
  const Layout storage = Layout::block_major_matrix_storage(32, 64, 2, 3, 2, MemoryClass::Zel21Interleaved);
  EXPECT_EQ(storage.order, block_major(false, 32, 16));
  EXPECT_EQ(storage.memory_class, MemoryClass::Zel21Interleaved);
  EXPECT_EQ(storage.tiling, (TensorTiling{12,
                                          2,
                                          {tiling(from_end(1), 2, 64, Padding::Zero, 1),
                                           tiling(from_end(2), 3, 32, Padding::Zero, std::nullopt)}}));
  const Layout transposed =
      Layout::transposed_block_major_matrix_storage(32, 64, 2, 3, 2, MemoryClass::Zel21Standard);
  EXPECT_EQ(transposed.order, block_major(true, 32, 16));
  EXPECT_EQ(transposed.tiling.axes[0].axis, from_end(2));
  EXPECT_EQ(transposed.tiling.axes[1].axis, from_end(1));
  // A grid beyond 16-bit tile counts gets tile count 0, which resolution refuses.
  const Layout overflowing =
      Layout::block_major_matrix_storage(32, 64, 300, 300, 1, MemoryClass::Zel21Standard);
  EXPECT_EQ(overflowing.tiling.tile_count, 0);
  EXPECT_THAT(overflowing.resolve(graph::TensorShape{64, 64}), IsErr("layout has an empty tile group"));
  // 255 × 257 is exactly 65535 and still fits; only the factor of 2 replicas overflows. The check
  // must therefore cover the whole product and not just the grid.
  EXPECT_EQ(
      Layout::block_major_matrix_storage(32, 64, 255, 257, 2, MemoryClass::Zel21Standard).tiling.tile_count,
      0);
}

}  // namespace
}  // namespace zel_codegen::mid::layout
