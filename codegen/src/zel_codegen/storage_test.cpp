/*
 * Checks how the storage module maps tensor elements to memory: the element orders, the byte spans
 * of views, view validation, error messages and span sorting. Small builders make formats, shards
 * and shapes, a `ShardStorage` joins a format with extents, and each such test asks the module for
 * indices or spans. Expected answers come either from hand-computed numbers or from
 * `expected_physical_spans`, which asks `physical_index` for one element at a time. That second
 * source is only as good as the index formulas, so the known answers and the bijection test carry
 * the rest. Refusals are mostly compared by their displayed text, which makes the message wording
 * part of what is pinned here.
 */
#include "zel_codegen/storage.hpp"

#include <algorithm>
#include <numeric>

#include <gtest/gtest.h>

#include "zel_platform/check_rng.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::storage {

using zel_codegen::mid::layout::AmpOrder;
using zel_codegen::mid::layout::BlockMajorOrder;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::ShardExtent;
using zel_codegen::mid::layout::TensorFormat;
namespace {

using mid::layout::AxisTiling;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Padding;
using mid::layout::TensorAxis;
using mid::layout::TensorTiling;
using zel_platform::testing::HasDisplay;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsOk;
using zel_platform::testing::IsOkAndHolds;

// One, two and four bytes per element. The size scales indices to byte offsets and also sets group
// widths: a `Left` group is 32 elements wide for `kF8` and 16 for `kF16`, so a shape that fits one
// precision may be refused for another.
const Precision kF8{Precision::F8F143{0}};
const Precision kF16{Precision::F16{}};
const Precision kF32{Precision::F32{}};

BlockMajorOrder matrix(std::uint16_t rows, std::uint16_t columns) {
  return BlockMajorOrder{BlockMajorOrder::Matrix{rows, columns}};
}
// The block shape is given for the swapped axes: `transposed(32, 16)` fits a [16, 32] matrix,
// which reads as 32 rows by 16 columns once swapped, and does not fit [32, 16].
BlockMajorOrder transposed(std::uint16_t rows, std::uint16_t columns) {
  return BlockMajorOrder{BlockMajorOrder::TransposedMatrix{rows, columns}};
}
ElementOrder block_major(BlockMajorOrder order) {
  return ElementOrder{ElementOrder::BlockMajor{order}};
}
const ElementOrder kRowMajor{ElementOrder::RowMajor{}};

// Without `axes` no axis is tiled. Tests that need padded rows or the block-major panel path pass
// an `AxisTiling` here.
TensorFormat format(ElementOrder order, Precision precision, std::vector<AxisTiling> axes = {}) {
  return TensorFormat{precision,
                      Layout{order, TensorTiling{1, 1, std::move(axes)}, MemoryClass::Zel21Standard}};
}

// Logical and physical ends coincide, so the shard has no padding; tests that want some lower
// `logical_end` afterwards. `start + shape[i]` is 32-bit arithmetic: an extent of 4294967295 works
// only with `start` 0, as a start of 1 would wrap the end to 0.
std::vector<ShardExtent> whole(const std::vector<std::uint32_t>& shape, std::uint32_t start = 0) {
  std::vector<ShardExtent> extents;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    extents.push_back(ShardExtent{static_cast<std::uint16_t>(i), start, start + shape[i], start + shape[i]});
  }
  return extents;
}

// Gives a braced list a type. Matchers cannot deduce one from bare braces, and the preprocessor
// would split a macro argument at commas that only braces enclose.
std::vector<std::uint32_t> dims(std::initializer_list<std::uint32_t> values) {
  return values;
}

// The other tests recognise a refusal by these texts, so a changed wording has to be followed
// through the whole file.
TEST(StorageError, Messages) {
  EXPECT_THAT(StorageError{StorageError::WrongShard{}},
              HasDisplay("view does not refer to the supplied shard"));
  EXPECT_THAT(StorageError{StorageError::InvalidView{}},
              HasDisplay("view extents are not a valid subset of the shard"));
  EXPECT_THAT(StorageError{StorageError::MatrixRank{}},
              HasDisplay("matrix storage requires a tensor of rank at least two"));
  // The block errors carry the order they refuse, and the block-major one its block shape too, so
  // the text depends on the value and not only on the kind of error.
  EXPECT_THAT(StorageError{StorageError::AmpBlock{AmpOrder::Left}},
              HasDisplay("AMP Left storage dimensions are incompatible with its block shape"));
  EXPECT_THAT(
      StorageError{StorageError::BlockMajorBlock{matrix(32, 16)}},
      HasDisplay("block-major Matrix { row_block: 32, column_block: 16 } storage dimensions are incompatible "
                 "with its block shape"));
  EXPECT_THAT(StorageError{StorageError::Overflow{}}, HasDisplay("tensor storage size overflowed"));
}

// Known answers computed by hand from the storage contract, one row per order; they pin the formulas
// themselves, which the round-trip checks cannot (a consistently wrong formula and its inverse agree with
// each other).
TEST(StorageOrders, KnownAnswers) {
  // `Left` on F16 stores groups of 16 columns, each group running through all rows. For [3, 32] at
  // (2, 17) that is group 1, row 2, lane 1: 1 × 3 × 16 + 2 × 16 + 1 = 81. With a batch axis the
  // rows fold: [2, 3, 32] at (1, 2, 17) has 6 rows and row 1 × 3 + 2 = 5, giving 96 + 80 + 1 =
  // 177.
  const struct {
    const char* name;
    // `TransposedRight` stores panels of 16 rows, cut into column groups whose width depends on
    // the precision. F16 at (17, 18) of [32, 32] is panel 1, group 1, row 1, column 2: 512 + 256 +
    // 16 + 2 = 786. F32 groups are 8 wide, so (1, 9) of [16, 16] is 128 + 8 + 1 = 137.
    TensorFormat format;
    // Block-major 32 × 16 blocks hold 512 elements. In [64, 32], (33, 17) lies in the last of four
    // blocks at row 1, column 1: 3 × 512 + 16 + 1 = 1553. A second batch adds 64 × 32 = 2048,
    // giving 3601.
    std::vector<std::uint32_t> dimensions;
    // The transposed cases swap both dimensions and coordinates of an untransposed one and must
    // reach the same index: (17, 33) in [32, 64] gives 1553 just as (33, 17) in [64, 32] does.
    std::vector<std::uint32_t> coordinates;
    // An element index, not a byte offset. It needs 64 bits: the last element of [65536, 65536, 2]
    // is 2^33 - 1, and a 32-bit product would have wrapped.
    std::uint64_t index;
  } cases[] = {
      {"row-major", format(kRowMajor, kF16), dims({2, 3}), dims({1, 2}), 5},
      {"left f16", format(ElementOrder::amp(AmpOrder::Left), kF16), dims({3, 32}), dims({2, 17}), 81},
      {"left f8", format(ElementOrder::amp(AmpOrder::Left), kF8), dims({2, 64}), dims({1, 33}), 97},
      {"left folds the batch into rows", format(ElementOrder::amp(AmpOrder::Left), kF16), dims({2, 3, 32}),
       dims({1, 2, 17}), 177},
      {"transposed left", format(ElementOrder::amp(AmpOrder::TransposedLeft), kF16), dims({32, 3}),
       dims({17, 2}), 81},
      {"transposed right", format(ElementOrder::amp(AmpOrder::TransposedRight), kF16), dims({32, 32}),
       dims({17, 18}), 786},
      {"transposed right f32", format(ElementOrder::amp(AmpOrder::TransposedRight), kF32), dims({16, 16}),
       dims({1, 9}), 137},
      {"output second column group", format(ElementOrder::amp(AmpOrder::Output), kF16), dims({2, 32}),
       dims({1, 16}), 48},
      {"output lane of column 8", format(ElementOrder::amp(AmpOrder::Output), kF32), dims({2, 16}),
       dims({1, 8}), 18},
      {"transposed output", format(ElementOrder::amp(AmpOrder::TransposedOutput), kF16), dims({16, 2}),
       dims({3, 1}), 21},
      {"block-major", format(block_major(matrix(32, 16)), kF16), dims({64, 32}), dims({33, 17}), 1553},
      {"block-major batch", format(block_major(matrix(32, 16)), kF16), dims({2, 64, 32}), dims({1, 33, 17}),
       3601},
      {"block-major f8", format(block_major(matrix(32, 16)), kF8), dims({32, 32}), dims({5, 17}), 549},
      {"transposed block-major", format(block_major(transposed(32, 16)), kF16), dims({32, 64}),
       dims({17, 33}), 1553},
      {"64-bit row-major index", format(kRowMajor, kF8), dims({65536, 65536, 2}), dims({65535, 65535, 1}),
       (std::uint64_t{1} << 33) - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ShardExtent> extents = whole(c.dimensions);
    const ShardStorage storage{c.format, extents};
    EXPECT_THAT(physical_index(storage, c.dimensions, c.coordinates), IsOkAndHolds(c.index));
    // The inverse is held to the same hand-computed pair, so neither direction is judged by the
    // other.
    EXPECT_THAT(physical_coordinates(storage, c.dimensions, c.index), IsOkAndHolds(c.coordinates));
  }
}

// Columns 0 to 7 of a group go to the lanes whose remainder by 4 is 0 or 1, columns 8 to 15 to
// those with remainder 2 or 3. Column 3 is in pair 1, so its lane is 1 × 4 + 1 = 5; column 10 is
// in pair 1 of the upper half, so its lane is 1 × 4 + 2 = 6.
TEST(StorageOrders, OutputLanePermutation) {
  const TensorFormat output = format(ElementOrder::amp(AmpOrder::Output), kF16);
  const auto extents = whole({1, 16});
  const ShardStorage storage{output, extents};
  std::vector<std::uint64_t> lanes;
  for (std::uint32_t c = 0; c < 16; ++c)
    lanes.push_back(physical_index(storage, dims({1, 16}), dims({0, c})).value());
  // The permutation is spelled out in full because the span tests take their expected lanes from
  // `physical_index` and would follow a wrong one.
  EXPECT_EQ(lanes, (std::vector<std::uint64_t>{0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15}));
  // Logical spans pair up adjacent columns (adjacent lanes); physical spans of eight columns are four runs.
  EXPECT_THAT(byte_spans(storage, extents, false),
              IsOkAndHolds(std::vector<ByteSpan>{
                  {0, 4}, {8, 4}, {16, 4}, {24, 4}, {4, 4}, {12, 4}, {20, 4}, {28, 4}}));
  // Columns 0 to 7 fill lanes 0, 1, 4, 5, 8, 9, 12 and 13. At two bytes each that is four bytes
  // used and four skipped, and the gaps belong to columns 8 to 15.
  const std::vector<ShardExtent> half{{0, 0, 1, 1}, {1, 0, 8, 8}};
  EXPECT_THAT(physical_byte_spans(storage, half),
              IsOkAndHolds(std::vector<ByteSpan>{{0, 4}, {8, 4}, {16, 4}, {24, 4}}));
}

TEST(StorageOrders, IndexErrors) {
  // Row 64 is one past the last of 64 rows while the blocks fit. The block-major helpers report
  // this as a block error; the AMP helpers report a row out of range as an invalid view, as
  // checked below.
  EXPECT_THAT(block_major_matrix_index(matrix(32, 16), kF16, 64, 32, 64, 0),
              IsErr("block-major Matrix { row_block: 32, column_block: 16 } storage dimensions are "
                    "incompatible with its "
                    "block shape"));
  // A transposed order is computed on swapped axes, but its refusal names the order that was asked for.
  EXPECT_THAT(block_major_matrix_index(transposed(24, 16), kF16, 32, 48, 0, 0),
              IsErr("block-major TransposedMatrix { row_block: 24, column_block: 16 } storage dimensions are "
                    "incompatible with its block shape"));
  // Decoding names the requested order as well. Once swapped the matrix is 48 × 32, which 24 × 16
  // blocks divide evenly, so it is the block height of 24 itself that is refused.
  EXPECT_THAT(block_major_matrix_coordinates(transposed(24, 16), kF16, 32, 48, 0),
              IsErr("block-major TransposedMatrix { row_block: 24, column_block: 16 } storage dimensions are "
                    "incompatible with its block shape"));
  // The same 16 × 16 block is accepted for F16 in `DecodingRefusesMissingElements`, so whether a
  // block shape is allowed depends on the precision and not only on the matrix.
  EXPECT_THAT(block_major_matrix_index(matrix(16, 16), kF8, 32, 32, 0, 0),
              IsErr("block-major Matrix { row_block: 16, column_block: 16 } storage dimensions are "
                    "incompatible with its "
                    "block shape"));
  // A zero block has to be caught before it is used as a divisor.
  EXPECT_THAT(block_major_matrix_index(matrix(0, 16), kF16, 32, 32, 0, 0),
              IsErr("block-major Matrix { row_block: 0, column_block: 16 } storage dimensions are "
                    "incompatible with its "
                    "block shape"));
  // 24 rows are not whole panels of 16. This order reports that as an invalid view, where the
  // others below report an AMP block error.
  EXPECT_THAT(amp_matrix_index(AmpOrder::TransposedRight, kF16, 24, 16, 0, 0),
              IsErr("view extents are not a valid subset of the shard"));
  // Swapped, the matrix has 24 columns, which are not whole groups of 16. Unlike block-major, the
  // AMP orders name the untransposed order that did the computation, here `Left`.
  EXPECT_THAT(amp_matrix_index(AmpOrder::TransposedLeft, kF16, 24, 16, 0, 0),
              IsErr("AMP Left storage dimensions are incompatible with its block shape"));
  // 16 columns make a whole group for F16 but only half a group of 32 for F8.
  EXPECT_THAT(amp_matrix_index(AmpOrder::Left, kF8, 4, 16, 0, 0),
              IsErr("AMP Left storage dimensions are incompatible with its block shape"));
  EXPECT_THAT(amp_matrix_index(AmpOrder::Output, kF16, 4, 24, 0, 0),
              IsErr("AMP Output storage dimensions are incompatible with its block shape"));
  // After the swap, 8 rows become 8 columns, half a lane group, and the message names `Output`.
  EXPECT_THAT(amp_matrix_index(AmpOrder::TransposedOutput, kF16, 8, 16, 0, 0),
              IsErr("AMP Output storage dimensions are incompatible with its block shape"));
  EXPECT_THAT(amp_matrix_index(AmpOrder::Left, kF16, 4, 16, 4, 0),
              IsErr("view extents are not a valid subset of the shard"));
  // Column 16 opens the second group, which starts after 2^28 rows × 16 lanes = 2^32 elements, one
  // more than a 32-bit index can hold.
  EXPECT_THAT(amp_matrix_index(AmpOrder::Output, kF16, 268435456, 32, 0, 16),
              IsErr("tensor storage size overflowed"));
  // Index 0 would be representable, but the matrix holds 2^28 × 16 = 2^32 elements, and decoding
  // refuses the size before looking at the index.
  EXPECT_THAT(amp_matrix_coordinates(AmpOrder::Output, kF16, 268435456, 16, 0),
              IsErr("tensor storage size overflowed"));
  EXPECT_THAT(amp_matrix_coordinates(AmpOrder::Left, kF16, 268435456, 16, 0),
              IsErr("tensor storage size overflowed"));

  // `Left` needs a row axis and a column axis, so a single axis is refused by rank even though its
  // 16 elements would fill a whole group.
  const TensorFormat left = format(ElementOrder::amp(AmpOrder::Left), kF16);
  const auto flat = whole({16});
  EXPECT_THAT(physical_index(ShardStorage{left, flat}, dims({16}), dims({0})),
              IsErr("matrix storage requires a tensor of rank at least two"));
  // Row-major accepts rank 1, so here only the coordinate is at fault: 16 is one past the last
  // element.
  const TensorFormat row_major = format(kRowMajor, kF16);
  EXPECT_THAT(physical_index(ShardStorage{row_major, flat}, dims({16}), dims({16})),
              IsErr("view extents are not a valid subset of the shard"));
  // A row beyond the matrix of a folded order must not spill into the next batch.
  const auto batched = whole({2, 3, 16});
  // Folded, row 3 of batch 0 would be 0 × 3 + 3 = 3, the same row as row 0 of batch 1, so the
  // check must come before the folding.
  EXPECT_THAT(physical_index(ShardStorage{left, batched}, dims({2, 3, 16}), dims({0, 3, 0})),
              IsErr("view extents are not a valid subset of the shard"));
  // Folded rows and 64-bit element counts that leave their ranges.
  const auto huge = whole({65536, 65536, 16});
  // The two leading axes fold to 65536 × 65536 = 2^32 rows, past 32 bits, so even element 0 is
  // refused.
  EXPECT_THAT(physical_index(ShardStorage{left, huge}, dims({65536, 65536, 16}), dims({0, 0, 0})),
              IsErr("tensor storage size overflowed"));
  // Row-major folds nothing into 32-bit rows, so it takes three axes near 2^32 for the product to
  // pass 64 bits.
  const auto wide = whole({4294967295U, 4294967295U, 4294967295U});
  EXPECT_THAT(physical_index(ShardStorage{row_major, wide}, dims({4294967295U, 4294967295U, 4294967295U}),
                             dims({4294967294U, 4294967294U, 4294967294U})),
              IsErr("tensor storage size overflowed"));
}

// Decoding needs an element to decode: zero dimensions and indices past the end are refused before any
// division.
TEST(StorageOrders, DecodingRefusesMissingElements) {
  const char* invalid = "view extents are not a valid subset of the shard";
  EXPECT_THAT(block_major_matrix_coordinates(matrix(32, 16), kF16, 64, 0, 0), IsErr(invalid));
  EXPECT_THAT(block_major_matrix_coordinates(matrix(32, 16), kF16, 0, 32, 0), IsErr(invalid));
  // A 32 × 32 matrix has indices 0 to 1023. Trying 1024 and 1023 pins the boundary from both
  // sides.
  EXPECT_THAT(block_major_matrix_coordinates(matrix(32, 16), kF16, 32, 32, 1024), IsErr(invalid));
  EXPECT_THAT(block_major_matrix_coordinates(transposed(32, 16), kF16, 32, 32, 1024), IsErr(invalid));
  EXPECT_THAT(block_major_matrix_coordinates(matrix(32, 16), kF16, 32, 32, 1023), IsOk());
  // 32 × 32 suits all five orders at F16, so the refusals can only come from the zero dimension or
  // the index and not from the block shape.
  for (const AmpOrder order : {AmpOrder::Left, AmpOrder::TransposedLeft, AmpOrder::TransposedRight,
                               AmpOrder::Output, AmpOrder::TransposedOutput}) {
    SCOPED_TRACE(zel_platform::debug_string(order));
    EXPECT_THAT(amp_matrix_coordinates(order, kF16, 0, 32, 0), IsErr(invalid));
    EXPECT_THAT(amp_matrix_coordinates(order, kF16, 32, 0, 0), IsErr(invalid));
    EXPECT_THAT(amp_matrix_coordinates(order, kF16, 32, 32, 1024), IsErr(invalid));
    EXPECT_THAT(amp_matrix_coordinates(order, kF16, 32, 32, 1023), IsOk());
  }
  for (const ElementOrder& order :
       {kRowMajor, ElementOrder::amp(AmpOrder::Left), ElementOrder::amp(AmpOrder::TransposedRight),
        block_major(matrix(16, 16))}) {
    SCOPED_TRACE(zel_platform::debug_string(order));
    const TensorFormat f = format(order, kF16);
    const auto extents = whole({2, 16, 16});
    const ShardStorage storage{f, extents};
    // The storage has 16 rows, but the dimensions handed over say 0. Decoding must check the
    // dimensions it is given, since those are what it would divide by.
    EXPECT_THAT(physical_coordinates(storage, dims({2, 0, 16}), 0), IsErr(invalid));
    // [2, 16, 16] holds 512 elements, so 512 is the first index past the end and 511 the last
    // valid one.
    EXPECT_THAT(physical_coordinates(storage, dims({2, 16, 16}), 512), IsErr(invalid));
    EXPECT_THAT(physical_coordinates(storage, dims({2, 16, 16}), 511), IsOk());
  }
}

// One combination for the sweeps below; the two belong together because the precision decides
// group widths and allowed block shapes.
struct OrderCase {
  ElementOrder order;
  Precision precision;
};

// Every order and precision whose blocks fit a [2, 64, 64] shard.
std::vector<OrderCase> all_orders() {
  // Three precisions times ten orders make 30 combinations. A new order belongs here only if its
  // blocks divide 64 on both matrix axes, since the sweeps expect every case to be accepted.
  std::vector<OrderCase> cases;
  for (const Precision& precision : {kF8, kF16, kF32}) {
    for (const ElementOrder& order :
         {kRowMajor, ElementOrder::amp(AmpOrder::Left), ElementOrder::amp(AmpOrder::TransposedLeft),
          ElementOrder::amp(AmpOrder::TransposedRight), ElementOrder::amp(AmpOrder::Output),
          ElementOrder::amp(AmpOrder::TransposedOutput), block_major(matrix(32, 16)),
          block_major(transposed(32, 16)), block_major(matrix(64, 64)), block_major(transposed(64, 32))}) {
      cases.push_back({order, precision});
    }
  }
  return cases;
}

TEST(StorageOrders, IndexIsABijectionWithItsInverse) {
  const auto shape = dims({2, 64, 64});
  for (const auto& c : all_orders()) {
    SCOPED_TRACE(zel_platform::debug_string(c.order) + " " + zel_platform::debug_string(c.precision));
    const TensorFormat f = format(c.order, c.precision);
    const auto extents = whole(shape);
    const ShardStorage storage{f, extents};
    // One flag per element. The 2 × 64 × 64 = 8192 indices must be in range and distinct, which
    // leaves no slot unused, so the mapping is one to one without a final count.
    std::vector<bool> seen(2 * 64 * 64, false);
    for (std::uint32_t b = 0; b < 2; ++b) {
      for (std::uint32_t r = 0; r < 64; ++r) {
        for (std::uint32_t col = 0; col < 64; ++col) {
          const auto index = physical_index(storage, shape, dims({b, r, col}));
          ASSERT_THAT(index, IsOk());
          // Has to stop the test rather than merely record a failure, because the next lines use
          // the index as a subscript into `seen`.
          ASSERT_LT(*index, seen.size());
          ASSERT_FALSE(seen[*index]);
          seen[*index] = true;
          ASSERT_THAT(physical_coordinates(storage, shape, *index), IsOkAndHolds(dims({b, r, col})));
        }
      }
    }
  }
}

TEST(ByteSpans, WholeShardIsOneSpanInEveryOrder) {
  for (const auto& c : all_orders()) {
    const TensorFormat f = format(c.order, c.precision);
    // The shard starts away from 0 and carries padding; the view covers it all, padding included.
    auto extents = whole({2, 64, 64}, 5);
    // The last axis now runs from 5 to logical end 60 and physical end 69. The expected span still
    // counts all 8192 elements, 16384 bytes for F16, because storage includes padding.
    extents[2].logical_end -= 9;
    const ShardStorage storage{f, extents};
    EXPECT_THAT(physical_byte_spans(storage, extents),
                IsOkAndHolds(std::vector<ByteSpan>{{0, 2 * 64 * 64 * c.precision.element_size()}}));
  }
  const TensorFormat f = format(ElementOrder::amp(AmpOrder::Left), kF16);
  // The two functions differ on an empty shard: the whole-shard answer in physical order is one
  // span of 0 bytes, while the logical walk returns no spans at all.
  auto empty = whole({2, 0, 64});
  EXPECT_THAT(physical_byte_spans(ShardStorage{f, empty}, empty),
              IsOkAndHolds(std::vector<ByteSpan>{{0, 0}}));
  EXPECT_THAT(byte_spans(ShardStorage{f, empty}, empty, false), IsOkAndHolds(std::vector<ByteSpan>{}));
}

// The whole-shard shortcut needs the order to hold the shard, as every part of the shard does.
TEST(ByteSpans, WholeShardRefusesWhatItsPartsRefuse) {
  // The byte count of each shape is easy to compute, so a shortcut that only multiplied extents
  // would accept them all. 48 rows, for example, are one and a half blocks of 32.
  const struct {
    const char* name;
    TensorFormat format;
    std::vector<std::uint32_t> shape;
    const char* error;
  } cases[] = {
      {"matrix order on rank 1", format(ElementOrder::amp(AmpOrder::Left), kF16), dims({64}),
       "matrix storage requires a tensor of rank at least two"},
      {"columns not whole groups", format(ElementOrder::amp(AmpOrder::Left), kF16), dims({4, 24}),
       "AMP Left storage dimensions are incompatible with its block shape"},
      {"rows not whole blocks", format(block_major(matrix(32, 16)), kF16), dims({48, 32}),
       "block-major Matrix { row_block: 32, column_block: 16 } storage dimensions are incompatible with its "
       "block shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto extents = whole(c.shape);
    const ShardStorage storage{c.format, extents};
    EXPECT_THAT(physical_byte_spans(storage, extents), IsErr(c.error));
    // `byte_spans` is held to the same refusal, so both entry points agree on which shards an
    // order can hold.
    EXPECT_THAT(byte_spans(storage, extents, true), IsErr(c.error));
  }
}

// A part of a shard is refused exactly as `physical_index` refuses its first element, or walked when that is
// accepted: block shapes that fit only one way round, folded batches, and every kind of refusal.
TEST(ByteSpans, PartsAreRefusedAsTheirFirstElementIs) {
  const struct {
    const char* name;
    TensorFormat format;
    std::vector<std::uint32_t> shape;
    // Written out by hand because the span calls are compared with `physical_index`; without it,
    // both could wrongly accept or refuse together unnoticed.
    bool accepted;
  } cases[] = {
      {"matrix order on rank 1", format(ElementOrder::amp(AmpOrder::Output), kF16), dims({64}), false},
      {"row-major", format(kRowMajor, kF8), dims({3, 5, 7}), true},
      {"left, columns not whole groups", format(ElementOrder::amp(AmpOrder::Left), kF16), dims({2, 4, 24}),
       false},
      {"left, folded batches", format(ElementOrder::amp(AmpOrder::Left), kF16), dims({3, 5, 32}), true},
      {"transposed left, rows not whole groups", format(ElementOrder::amp(AmpOrder::TransposedLeft), kF16),
       dims({24, 16}), false},
      {"transposed right, rows not whole panels", format(ElementOrder::amp(AmpOrder::TransposedRight), kF16),
       dims({24, 32}), false},
      {"output, columns not whole lane groups", format(ElementOrder::amp(AmpOrder::Output), kF16),
       dims({2, 3, 24}), false},
      {"output, folded batches", format(ElementOrder::amp(AmpOrder::Output), kF32), dims({3, 5, 32}), true},
      {"transposed output, rows not whole lane groups",
       format(ElementOrder::amp(AmpOrder::TransposedOutput), kF16), dims({2, 8, 16}), false},
      {"block-major, rows not whole blocks", format(block_major(matrix(32, 16)), kF16), dims({48, 32}),
       false},
      {"block-major, blocks fit", format(block_major(matrix(32, 16)), kF16), dims({2, 64, 32}), true},
      {"transposed block-major, blocks fit the swapped axes", format(block_major(transposed(32, 16)), kF16),
       dims({16, 32}), true},
      {"transposed block-major, blocks fit the axes unswapped", format(block_major(transposed(32, 16)), kF16),
       dims({32, 16}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto extents = whole(c.shape);
    const ShardStorage storage{c.format, extents};
    // The part leaves out the first and the last element of every axis longer than two.
    auto part = extents;
    // Coordinates of the part's first element. They are relative to the shard, and equal
    // `extent.start` only because `whole` starts these shards at 0.
    std::vector<std::uint32_t> first;
    for (ShardExtent& extent : part) {
      // Trimming both ends of an axis of two would empty it, and an empty view has no first
      // element to compare with. So [2, 4, 24] becomes 0..2, 1..3 and 1..23, which also avoids the
      // whole-shard case.
      if (extent.physical_size() > 2) {
        ++extent.start;
        --extent.logical_end;
        --extent.physical_end;
      }
      first.push_back(extent.start);
    }
    const auto index = physical_index(storage, c.shape, first);
    // Stops the case here if the outcome is not the expected one, since the loop below reads
    // `index.error()` for every refused case.
    ASSERT_EQ(index.has_value(), c.accepted);
    for (const auto& spans : {physical_byte_spans(storage, part), byte_spans(storage, part, false),
                              byte_spans(storage, part, true)}) {
      if (c.accepted) {
        EXPECT_THAT(spans, IsOk());
      } else {
        // The expected text is taken from the index refusal, so the spans must fail for the same
        // reason and not just fail.
        EXPECT_THAT(spans, IsErr(zel_platform::display_string(index.error())));
      }
    }
  }
}

// Sizes beyond 32-bit byte offsets are refused before anything is walked or allocated for them.
TEST(ByteSpans, ViewsBeyondThirtyTwoBitOffsetsOverflow) {
  const TensorFormat f = format(kRowMajor, kF32);
  const char* overflow = "tensor storage size overflowed";
  // (2^32 - 1)² elements still fit 64 bits, but times four bytes they do not, so the byte size has
  // to be checked apart from the element count.
  const auto huge = whole({4294967295U, 4294967295U, 1});
  EXPECT_THAT(byte_spans(ShardStorage{f, huge}, huge, false), IsErr(overflow));
  EXPECT_THAT(byte_spans(ShardStorage{f, huge}, huge, true), IsErr(overflow));
  EXPECT_THAT(physical_byte_spans(ShardStorage{f, huge}, huge), IsErr(overflow));
  const auto tall = whole({4294967295U, 8});
  // Half the columns, so the view is not the whole shard and must be refused on its own size:
  // (2^32 - 1) × 4 elements × 4 bytes, close to 2^36.
  const std::vector<ShardExtent> half{{0, 0, 4294967295U, 4294967295U}, {1, 0, 4, 4}};
  EXPECT_THAT(physical_byte_spans(ShardStorage{f, tall}, half), IsErr(overflow));
  // Only the elements the view holds count: the first rows of the same shard are fine.
  const std::vector<ShardExtent> rows{{0, 0, 2, 2}, {1, 0, 8, 8}};
  EXPECT_THAT(physical_byte_spans(ShardStorage{f, tall}, rows), IsOkAndHolds(std::vector<ByteSpan>{{0, 64}}));
}

// A view of 8-bit rows of 64 bytes, 1.48 * 10^9 rows of 2 bytes: its bytes would fit 32-bit offsets, but
// from row 2^26 on its rows lie beyond them. The far corner says so before the walk, which took seconds to
// reach that row and left tens of millions of spans behind. Of 2^32 - 1 rows, even the bytes do not fit.
TEST(ByteSpans, ViewsReachingBeyondThirtyTwoBitOffsetsAreRefusedBeforeTheWalk) {
  // The last axis is tiled by 64 and the elements are one byte, so row r starts at byte 64 × r,
  // and 2^26 rows reach exactly 2^32.
  const TensorFormat f =
      format(kRowMajor, kF8, {AxisTiling::simple({.axis = TensorAxis::from_end(1), .block_size = 64})});
  const auto shard = whole({4294967295U, 64});
  // The first count holds 2.96 × 10^9 bytes, which fit 32 bits, so only the position of its last
  // row is at fault. The second holds almost 2^33 bytes and fails on size as well.
  for (const std::uint32_t rows : {1480000000U, 4294967295U}) {
    SCOPED_TRACE(rows);
    const std::vector<ShardExtent> view{{0, 0, rows, rows}, {1, 0, 2, 2}};
    // Shared by all calls for this row count and not cleared in between, so a refused call that
    // left spans behind would show in the checks that follow it.
    std::vector<ByteSpan> spans;
    for (const bool physical_order : {false, true}) {
      EXPECT_THAT(byte_spans_into(ShardStorage{f, shard}, view, physical_order, spans),
                  IsErr("tensor storage size overflowed"));
      EXPECT_TRUE(spans.empty());
    }
    EXPECT_THAT(physical_byte_spans_into(ShardStorage{f, shard}, view, spans),
                IsErr("tensor storage size overflowed"));
    EXPECT_TRUE(spans.empty());
  }
  // The last row below 2^26 lies within them.
  const std::vector<ShardExtent> reachable{{0, 67108863, 67108864, 67108864}, {1, 0, 2, 2}};
  // Row 67108863 starts at 67108863 × 64 = 4294967232, that is 2^32 - 64, and its two bytes end
  // well below the limit.
  EXPECT_THAT(physical_byte_spans(ShardStorage{f, shard}, reachable),
              IsOkAndHolds(std::vector<ByteSpan>{{4294967232U, 2}}));
}

// A run may end exactly at 2^32 but not past it, where its end would wrap.
TEST(ByteSpans, RunsEndAtOrBelowThirtyTwoBitOffsets) {
  const TensorFormat f = format(kRowMajor, kF8);
  // Rows are 2^32 - 1 bytes long, so row 1 starts at the largest offset that 32 bits can hold.
  const auto shard = whole({2, 4294967295U});
  const std::vector<ShardExtent> last_byte{{0, 1, 2, 2}, {1, 0, 1, 1}};
  EXPECT_THAT(physical_byte_spans(ShardStorage{f, shard}, last_byte),
              IsOkAndHolds(std::vector<ByteSpan>{{4294967295U, 1}}));
  // Seven bytes from offset 2^32 - 1 would end at 2^32 + 6. The start is still representable, so
  // the refusal has to come from the end of the run.
  const std::vector<ShardExtent> past{{0, 1, 2, 2}, {1, 0, 7, 7}};
  EXPECT_THAT(byte_spans(ShardStorage{f, shard}, past, false), IsErr("tensor storage size overflowed"));
  EXPECT_THAT(physical_byte_spans(ShardStorage{f, shard}, past), IsErr("tensor storage size overflowed"));
}

// An empty view of a block-major shard has no bytes: no zero-length span per leading position.
TEST(ByteSpans, EmptyBlockMajorPanelHasNoSpans) {
  const TensorFormat f = format(
      block_major(matrix(32, 16)), kF16,
      {AxisTiling::simple({.axis = TensorAxis::from_end(1), .block_size = 16, .padding = Padding::Zero})});
  const auto shard = whole({3, 64, 32});
  // Columns 16 to 16 are empty while three batches and one full row block remain. A panel path
  // that emitted a run per batch would return three spans of 0 bytes.
  const std::vector<ShardExtent> view{{0, 0, 3, 3}, {1, 32, 64, 64}, {2, 16, 16, 16}};
  EXPECT_THAT(physical_byte_spans(ShardStorage{f, shard}, view), IsOkAndHolds(std::vector<ByteSpan>{}));
}

TEST(ByteSpans, RefusedViewLogsOneError) {
  namespace log = zel_platform::log;
  const auto capture = std::make_shared<log::CaptureSubscriber>();
  // A named local, so that it lives until the test ends; a temporary would be gone at the end of
  // this statement, before the calls whose events are to be captured.
  const log::ScopedSubscriber installed(capture);
  const TensorFormat f = format(kRowMajor, kF16);
  const std::vector<ShardExtent> shard{{0, 0, 4, 4}};
  const std::vector<ShardExtent> view{{0, 2, 6, 6}};
  EXPECT_THAT(physical_byte_spans(ShardStorage{f, shard}, view),
              IsErr("view extents are not a valid subset of the shard"));
  const auto events = capture->events_with_message("tensor view falls outside its storage shard");
  // Stops the test if nothing was logged, as the checks below read `events[0]`.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].target, "zel_codegen::storage");
  EXPECT_EQ(events[0].field("layout"), zel_platform::debug_string(f.layout));
  EXPECT_EQ(events[0].field("shard_extents"),
            "[ShardExtent { axis: 0, start: 0, logical_end: 4, physical_end: 4 }]");
  EXPECT_EQ(events[0].field("view_extents"),
            "[ShardExtent { axis: 0, start: 2, logical_end: 6, physical_end: 6 }]");
  EXPECT_THAT(physical_byte_spans(ShardStorage{f, shard}, shard), IsOk());
  // Counts events of any message, so neither the refusal nor the accepted view before this line
  // may have logged anything more.
  EXPECT_EQ(capture->events().size(), 1U);
}

TEST(ByteSpans, ViewsMustLieInsideTheShard) {
  const TensorFormat f = format(kRowMajor, kF16);
  // Fields are axis, start, logical end and physical end: axis 0 stores 4 to 12, of which 8 to 12
  // is padding.
  const auto shard = std::vector<ShardExtent>{{0, 4, 8, 12}, {1, 0, 16, 16}};
  const ShardStorage storage{f, shard};
  const char* invalid = "view extents are not a valid subset of the shard";
  // The view may reach into the shard's padding.
  EXPECT_THAT(validate_view(storage, std::vector<ShardExtent>{{0, 8, 10, 12}, {1, 0, 16, 16}}), IsOk());
  // Each refused view breaks one rule: a start before the shard's, a physical end past it, a
  // logical end before the start, a different axis, and a missing axis.
  EXPECT_THAT(validate_view(storage, std::vector<ShardExtent>{{0, 3, 8, 8}, {1, 0, 16, 16}}), IsErr(invalid));
  EXPECT_THAT(validate_view(storage, std::vector<ShardExtent>{{0, 4, 8, 13}, {1, 0, 16, 16}}),
              IsErr(invalid));
  EXPECT_THAT(validate_view(storage, std::vector<ShardExtent>{{0, 6, 5, 8}, {1, 0, 16, 16}}), IsErr(invalid));
  EXPECT_THAT(validate_view(storage, std::vector<ShardExtent>{{0, 4, 8, 12}, {2, 0, 16, 16}}),
              IsErr(invalid));
  EXPECT_THAT(validate_view(storage, std::vector<ShardExtent>{{0, 4, 8, 12}}), IsErr(invalid));
  // The span functions must apply the same check themselves, since callers may not have called
  // `validate_view` first.
  EXPECT_THAT(byte_spans(storage, std::vector<ShardExtent>{{0, 4, 8, 12}}, false), IsErr(invalid));
  EXPECT_THAT(physical_byte_spans(storage, std::vector<ShardExtent>{{0, 3, 8, 12}, {1, 0, 16, 16}}),
              IsErr(invalid));
}

// The expected physical spans of a view from first principles: every element's bytes, sorted and merged.
std::vector<ByteSpan> expected_physical_spans(const ShardStorage& storage,
                                              const std::vector<ShardExtent>& view) {
  // Physical sizes, because padding takes up storage and moves the elements after it; logical
  // sizes would give other indices.
  std::vector<std::uint32_t> shape;
  for (const auto& extent : storage.extents) shape.push_back(extent.physical_size());
  std::vector<std::uint64_t> elements;
  std::vector<std::uint32_t> position(view.size());
  std::vector<std::uint32_t> relative(view.size());
  for (std::size_t i = 0; i < view.size(); ++i) position[i] = view[i].start;
  // An element is recorded before any end is tested, so the view needs at least one element on
  // every axis. An empty axis would contribute an element it does not have.
  while (true) {
    for (std::size_t i = 0; i < view.size(); ++i) relative[i] = position[i] - storage.extents[i].start;
    // `value()` throws if the index is refused, so a refusal cannot silently drop an element from
    // the expected bytes.
    elements.push_back(physical_index(storage, shape, relative).value());
    std::size_t axis = view.size();
    // Counts up like an odometer, last axis first: an axis that reaches its end returns to its
    // start and carries into the one before. When the first axis carries too, the final `axis--`
    // wraps 0 to the largest `size_t`, which the check after the loop takes as the end.
    while (axis-- > 0) {
      if (++position[axis] < view[axis].physical_end) break;
      position[axis] = view[axis].start;
    }
    if (axis == static_cast<std::size_t>(-1)) break;
  }
  std::sort(elements.begin(), elements.end());
  const std::uint32_t size = storage.format.precision.element_size();
  std::vector<ByteSpan> spans;
  for (const std::uint64_t element : elements) {
    // The narrowing needs small shards. The largest one passed in has 2 × 192 × 288 elements of
    // four bytes, 442368 bytes.
    const auto offset = static_cast<std::uint32_t>(element * size);
    // Merges only exact neighbours. If two elements shared an offset, the second would open a new,
    // overlapping span and the comparison would fail.
    if (!spans.empty() && spans.back().offset + spans.back().bytes == offset) {
      spans.back().bytes += size;
    } else {
      spans.push_back(ByteSpan{offset, size});
    }
  }
  return spans;
}

TEST(ByteSpans, WholePanelsAreSingleSpans) {
  // Sixteen rows of a right-operand shard, all columns: one run of 16 × C elements.
  const TensorFormat right = format(ElementOrder::amp(AmpOrder::TransposedRight), kF16);
  const auto right_shard = whole({64, 48});
  // Rows 32 to 47 are the third panel of 16. Two panels of 16 × 48 elements come before it, so it
  // starts at byte 3072 and is 1536 bytes long.
  const std::vector<ShardExtent> rows{{0, 32, 48, 48}, {1, 0, 48, 48}};
  EXPECT_THAT(physical_byte_spans(ShardStorage{right, right_shard}, rows),
              IsOkAndHolds(std::vector<ByteSpan>{{32 * 48 * 2, 16 * 48 * 2}}));
  // Sixteen columns of an output shard, all rows: one run of 16 × R elements.
  const TensorFormat output = format(ElementOrder::amp(AmpOrder::Output), kF32);
  const auto output_shard = whole({24, 64});
  // Columns 16 to 31 are the whole second lane group. With every lane taken the permutation leaves
  // no gaps, so 16 × 24 elements of four bytes form one run starting at byte 1536.
  const std::vector<ShardExtent> columns{{0, 0, 24, 24}, {1, 16, 32, 32}};
  EXPECT_THAT(physical_byte_spans(ShardStorage{output, output_shard}, columns),
              IsOkAndHolds(std::vector<ByteSpan>{{16 * 24 * 4, 16 * 24 * 4}}));
}

TEST(ByteSpans, BlockMajorPanelNeedsSixteenColumnBlocks) {
  // Column blocks of 64 with a 16-wide column tiling: the view of columns 16..31 is four separate runs, not
  // the single range a 16-column block would give.
  const TensorFormat f = format(
      block_major(matrix(64, 64)), kF16,
      {AxisTiling::simple({.axis = TensorAxis::from_end(1), .block_size = 16, .padding = Padding::Zero})});
  const auto shard = whole({64, 64});
  // Inside the 64 × 64 block the elements lie in 16 × 16 tiles of 512 bytes, four tiles to a band
  // of 16 rows. The view takes tile 1 of each band, so runs start at 512 and repeat every 2048
  // bytes.
  const std::vector<ShardExtent> view{{0, 0, 64, 64}, {1, 16, 32, 32}};
  EXPECT_THAT(physical_byte_spans(ShardStorage{f, shard}, view),
              IsOkAndHolds(std::vector<ByteSpan>{{512, 512}, {2560, 512}, {4608, 512}, {6656, 512}}));
  // A zero row block is refused by the walk instead of dividing by zero.
  const TensorFormat zero = format(
      block_major(matrix(0, 16)), kF16,
      {AxisTiling::simple({.axis = TensorAxis::from_end(1), .block_size = 16, .padding = Padding::Zero})});
  EXPECT_THAT(
      physical_byte_spans(ShardStorage{zero, shard}, view),
      IsErr("block-major Matrix { row_block: 0, column_block: 16 } storage dimensions are incompatible with "
            "its block shape"));
}

TEST(ByteSpans, RandomBlockMajorPanelsMatchTheElementWalk) {
  // A fixed seed, so the trial number in a failure's trace identifies the same case on every run.
  zel_platform::CheckRng rng(0x70616E73);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const Precision precision = rng.pick({kF8, kF16, kF32});
    const std::uint16_t row_block = rng.pick({std::uint16_t{32}, std::uint16_t{64}});
    // 16 is listed twice so that about two trials in three draw it: the single-range panel needs
    // 16-wide column blocks, while 32 covers the other path.
    const std::uint16_t column_block = rng.pick({std::uint16_t{16}, std::uint16_t{16}, std::uint16_t{32}});
    const std::uint32_t tiling_block = rng.pick({16U, 32U, 48U, 64U});
    const bool is_transposed = rng.coin();
    const BlockMajorOrder order =
        is_transposed ? transposed(row_block, column_block) : matrix(row_block, column_block);
    // Counted from the end, unlike `row_axis` and `col_axis` below, which count from the front.
    // For three axes, 2 from the end and index 1 are the same axis.
    const std::uint16_t column_axis = is_transposed ? 2 : 1;
    const TensorFormat f = format(block_major(order), precision,
                                  {AxisTiling::simple({.axis = TensorAxis::from_end(column_axis),
                                                       .block_size = tiling_block,
                                                       .padding = Padding::Zero})});
    // Storage rows are whole row blocks, storage columns whole tiling blocks (and column blocks).
    const std::uint32_t storage_rows = row_block * rng.uniform_inclusive(1U, 3U);
    // The least common multiple satisfies both block sizes: tiling 48 with column blocks of 32
    // gives 96, so the storage has 96, 192 or 288 columns.
    const std::uint32_t storage_columns =
        std::lcm(tiling_block, std::uint32_t{column_block}) * rng.uniform_inclusive(1U, 3U);
    const std::uint32_t batch = rng.uniform_inclusive(1U, 2U);
    std::vector<std::uint32_t> shape = is_transposed ? dims({batch, storage_columns, storage_rows})
                                                     : dims({batch, storage_rows, storage_columns});
    // Starting at 3 makes view positions differ from storage coordinates, so a forgotten
    // subtraction of the shard start shows up.
    const auto shard = whole(shape, 3);
    const ShardStorage storage{f, shard};
    // Mostly panel views (one row block, whole tiling blocks), sometimes arbitrary ones.
    std::vector<ShardExtent> view = shard;
    const std::size_t row_axis = is_transposed ? 2 : 1;
    const std::size_t col_axis = is_transposed ? 1 : 2;
    if (rng.coin()) {
      // The upper bound is exclusive, so `panel` is a valid row block; with two row blocks it is 0
      // or 1.
      const std::uint32_t panel = rng.uniform(0U, storage_rows / row_block);
      view[row_axis].start = 3 + panel * row_block;
      view[row_axis].logical_end = view[row_axis].physical_end = view[row_axis].start + row_block;
      const std::uint32_t blocks = storage_columns / tiling_block;
      const std::uint32_t first = rng.uniform(0U, blocks);
      // At least one tiling block and no more than remain after `first`: with 6 blocks and `first`
      // 4, `count` is 1 or 2, so the view stays inside the shard.
      const std::uint32_t count = rng.uniform_inclusive(1U, blocks - first);
      view[col_axis].start = 3 + first * tiling_block;
      view[col_axis].logical_end = view[col_axis].physical_end = view[col_axis].start + count * tiling_block;
    } else {
      for (std::size_t axis = 1; axis < 3; ++axis) {
        const std::uint32_t start = rng.uniform(shard[axis].start, shard[axis].physical_end);
        // Ends at least one past the start, because `expected_physical_spans` cannot take an empty
        // view.
        const std::uint32_t end = rng.uniform_inclusive(start + 1, shard[axis].physical_end);
        view[axis] = ShardExtent{static_cast<std::uint16_t>(axis), start, end, end};
      }
    }
    EXPECT_THAT(physical_byte_spans(storage, view), IsOkAndHolds(expected_physical_spans(storage, view)));
  }
}

// Views of every order, cut on and off the orders' group and block boundaries (16, the group width, the row
// blocks) and over one or both batches: the storage-order spans are the elements' bytes sorted and merged.
TEST(ByteSpans, ViewsOfEveryOrderMatchTheElementWalk) {
  zel_platform::CheckRng rng(0x6F726465);
  // Positions relative to the shard. Values such as 7 and 8, or 31 and 32, place a cut just before
  // a boundary and right on it.
  const std::vector<std::uint32_t> cuts = {0, 1, 2, 7, 8, 16, 24, 31, 32, 48, 63, 64};
  for (const auto& c : all_orders()) {
    SCOPED_TRACE(zel_platform::debug_string(c.order) + " " + zel_platform::debug_string(c.precision));
    const TensorFormat f = format(c.order, c.precision);
    const auto shard = whole({2, 64, 64}, 3);
    const ShardStorage storage{f, shard};
    for (int trial = 0; trial < 60; ++trial) {
      std::vector<ShardExtent> view = shard;
      const std::uint32_t batch = rng.uniform(0U, 2U);
      // Half the trials keep both batches, where runs may join or separate across the batch
      // boundary; the others take batch 0 or 1 alone.
      if (rng.coin()) view[0] = ShardExtent{0, 3 + batch, 4 + batch, 4 + batch};
      for (std::size_t axis = 1; axis < 3; ++axis) {
        std::uint32_t start = rng.pick(cuts);
        std::uint32_t end = rng.pick(cuts);
        // Keeps the view from being empty. Two draws of 16 become 16..64, and two draws of 64
        // become 0..64 after the swap below.
        if (start == end) end = start == 64 ? 0 : 64;
        if (start > end) std::swap(start, end);
        view[axis] = ShardExtent{static_cast<std::uint16_t>(axis), 3 + start, 3 + end, 3 + end};
      }
      SCOPED_TRACE(zel_platform::debug_string(view));
      const std::vector<ByteSpan> expected = expected_physical_spans(storage, view);
      EXPECT_THAT(physical_byte_spans(storage, view), IsOkAndHolds(expected));
    }
  }
}

// The output orders place a group's 16 offsets at permuted lanes: every range of offsets over the first two
// groups of the lane axis, against a few ranges of the other axes (whole, one element, cut), in and out of
// padding, gives the elements' bytes sorted and merged.
TEST(ByteSpans, OutputViewsCuttingLaneGroupsMatchTheElementWalk) {
  const struct {
    AmpOrder order;
    std::size_t lane_axis;
  } orders[] = {{AmpOrder::Output, 2}, {AmpOrder::TransposedOutput, 1}};
  // Ranges on the matrix axis without lanes. The first also covers the 5 padding elements at its
  // end, the other two stop short of them.
  const std::pair<std::uint32_t, std::uint32_t> others[] = {{0, 48}, {5, 6}, {3, 37}};
  for (const auto& [order, lane_axis] : orders) {
    for (const Precision& precision : {kF8, kF16, kF32}) {
      SCOPED_TRACE(zel_platform::debug_string(order) + " " + zel_platform::debug_string(precision));
      const TensorFormat f = format(ElementOrder::amp(order), precision);
      auto shard = whole({2, 48, 48}, 3);
      shard[3 - lane_axis].logical_end -= 5;  // the other matrix axis carries padding
      const ShardStorage storage{f, shard};
      // The matrix axes are 1 and 2, so subtracting either from 3 gives the other.
      const std::size_t other_axis = 3 - lane_axis;
      for (std::uint32_t start = 0; start < 32; ++start) {
        // All 32 × 33 / 2 = 528 non-empty ranges within two groups, including those that start in
        // one group and end in the next.
        for (std::uint32_t end = start + 1; end <= 32; ++end) {
          for (const auto& [other_start, other_end] : others) {
            std::vector<ShardExtent> view = shard;
            // The whole range keeps both batches; the other two look at batch 1 alone, whose
            // position is 4 because the shard starts at 3.
            if (other_end != 48) view[0] = ShardExtent{0, 4, 5, 5};
            view[lane_axis] = ShardExtent{static_cast<std::uint16_t>(lane_axis), 3 + start, 3 + end, 3 + end};
            view[other_axis] = ShardExtent{static_cast<std::uint16_t>(other_axis), 3 + other_start,
                                           3 + other_end, 3 + other_end};
            SCOPED_TRACE(zel_platform::debug_string(view));
            // Ends the test at the first mismatch, as one wrong lane would otherwise fail in
            // thousands of the 9504 views.
            ASSERT_THAT(physical_byte_spans(storage, view),
                        IsOkAndHolds(expected_physical_spans(storage, view)));
          }
        }
      }
    }
  }
}

TEST(SortByteSpans, SortsByOffset) {
  zel_platform::CheckRng rng(0x736F7274);
  for (const std::size_t count : {0, 1, 5, 20, 21, 100, 255, 256, 300, 5000}) {
    SCOPED_TRACE(count);
    std::vector<ByteSpan> spans;
    for (std::size_t i = 0; i < count; ++i) {
      // `bytes` holds the insertion number, which ties each offset to its span: a sort that moved
      // offsets without their sizes would be noticed. The spans may overlap or run past 2^32,
      // since only offsets are ordered.
      spans.push_back(ByteSpan{rng.uniform_inclusive(0U, 4294967295U), static_cast<std::uint32_t>(i)});
    }
    // Copied before the first sort, so that all three sorts start from the same unsorted input.
    std::vector<ByteSpan> by_radix = spans;
    std::vector<ByteSpan> by_comparison = spans;
    sort_byte_spans(spans);
    radix_sort_byte_spans(by_radix);
    comparison_sort_byte_spans(by_comparison);
    const auto by_offset = [](const ByteSpan& a, const ByteSpan& b) { return a.offset < b.offset; };
    // Only this result is tested for order; the equalities that follow carry it over to the other
    // two sorts.
    EXPECT_TRUE(std::is_sorted(spans.begin(), spans.end(), by_offset));
    EXPECT_EQ(by_radix, by_comparison);  // distinct offsets (almost surely): one sorted order
    EXPECT_EQ(spans, by_radix);
  }
}

TEST(SortByteSpans, OrderedInputIsLeftAlone) {
  std::vector<ByteSpan> ordered(300);
  // Each span ends where the next begins. Sorting must still return all 300, as merging neighbours
  // is not its task.
  for (std::uint32_t i = 0; i < ordered.size(); ++i) ordered[i] = ByteSpan{4 * i, 4};
  std::vector<ByteSpan> spans = ordered;
  sort_byte_spans(spans);
  EXPECT_EQ(spans, ordered);
  // Fully descending input must come back to the same result, so returning ordered input unchanged
  // cannot be mistaken for sorting.
  std::reverse(spans.begin(), spans.end());
  sort_byte_spans(spans);
  EXPECT_EQ(spans, ordered);
}

}  // namespace
}  // namespace zel_codegen::storage
