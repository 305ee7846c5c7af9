// Self-checks of the storage orders and byte spans.
#include "zel_codegen/storage/tests.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "zel_codegen/mid/test_support.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::storage::tests {

using zel_codegen::mid::layout::AmpOrder;
using zel_codegen::mid::layout::BlockMajorOrder;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::ShardExtent;
using zel_codegen::mid::layout::TensorFormat;

using low::graph::BlockValue;
using low::graph::BlockValueId;
using low::graph::ShardDefinition;
using mid::MidValueId;
using mid::layout::AxisTiling;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Padding;
using mid::layout::TensorAxis;
using mid::layout::TensorTiling;
using mid::layout::TensorType;
using zel_platform::CheckRng;
using zel_platform::check::unwrap;

namespace {

using mid::test_support::matrix;

Layout layout_without_axes(ElementOrder order) {
  return Layout{order, TensorTiling{1, 1, {}}, MemoryClass::Zel21Standard};
}

ElementOrder transposed_matrix(std::uint16_t row_block, std::uint16_t column_block) {
  return ElementOrder{
      ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::TransposedMatrix{row_block, column_block}}}};
}
const Precision kF16{Precision::F16{}};
const Precision kF32{Precision::F32{}};
Precision f8(std::int8_t exponent) {
  return Precision{Precision::F8F143{exponent}};
}

// The axis is counted back from the last one, which is 1: for a {batch, rows, columns} shard, 1
// tiles the columns and 2 the rows. One helper thus serves shards of any rank that has those axes.
AxisTiling tiling(std::uint16_t from_end, std::uint32_t block, Padding padding,
                  std::optional<std::uint16_t> stride) {
  return AxisTiling::simple({.axis = TensorAxis::from_end(from_end),
                             .block_size = block,
                             .padding = padding,
                             .tile_stride = stride});
}

// A whole-tensor shard with its own extents (start 0 unless given).
BlockValue make_shard(Layout layout, Precision precision, std::vector<std::uint32_t> shape,
                      std::uint32_t start = 0) {
  // Each axis gets the same `start`, and its logical and physical ends coincide, so a shard from
  // here has no padding; a check that wants some moves `physical_end` itself. With start 7, a
  // length of 3 becomes the extent [7, 10). The loop reads `shape` before the return statement
  // moves it into the tensor type.
  std::vector<ShardExtent> extents;
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    const std::uint32_t end = start + shape[axis];
    extents.push_back(ShardExtent{static_cast<std::uint16_t>(axis), start, end, end});
  }
  return BlockValue{BlockValueId{0}, 0,
                    std::make_shared<const TensorType>(TensorType{
                        graph::TensorShape{std::move(shape)}, TensorFormat{precision, std::move(layout)}}),
                    std::move(extents), ShardDefinition{ShardDefinition::Value{MidValueId{0}}}};
}

ShardStorage storage_of(const BlockValue& shard) {
  return ShardStorage{shard.tensor_type->format, shard.extents};
}

// The byte offsets of every element the spans cover, one per element of `element_size` bytes.
std::vector<std::uint32_t> element_offsets(const std::vector<ByteSpan>& spans, std::uint32_t element_size) {
  // The order of the spans is kept, so position i in the result is the i-th element the walk
  // visits. Span lengths must be multiples of `element_size`: the span at offset 4 of 6 bytes
  // gives 4, 6, 8 for two-byte elements.
  std::vector<std::uint32_t> offsets;
  for (const auto& span : spans) {
    for (std::uint32_t offset = span.offset; offset < span.offset + span.bytes; offset += element_size) {
      offsets.push_back(offset);
    }
  }
  return offsets;
}

// Comparing byte by byte makes two span lists equal whenever they visit the same bytes in the same
// order, however the runs are cut into spans.
std::vector<std::uint32_t> bytes_of(const std::vector<ByteSpan>& spans) {
  return element_offsets(spans, 1);
}

// The sum is kept in 64 bits, although each span counts its bytes in 32.
std::uint64_t total_bytes(const std::vector<ByteSpan>& spans) {
  std::uint64_t total = 0;
  for (const auto& span : spans) total += span.bytes;
  return total;
}

}  // namespace

// This stands outside the unnamed namespace, so other translation units can link to it; the
// precision is fixed to F16 and the extents start at 0.
BlockValue shard(Layout layout, std::vector<std::uint32_t> shape) {
  return make_shard(std::move(layout), kF16, std::move(shape));
}

// Checks the FP8 order against the F16 one through a formula: for each FP8 element index it
// computes the F16 index that should hold the same logical element, then compares the coordinates
// the two indices decode to.
ZEL_CHECK(storage::tests, fp8_panel_regrouping_preserves_logical_coordinates) {
  const std::array<std::pair<std::uint32_t, std::uint32_t>, 3> sizes{{{32, 64}, {96, 128}, {128, 32}}};
  const std::array<ElementOrder, 5> orders{
      ElementOrder::amp(AmpOrder::Left), ElementOrder::amp(AmpOrder::TransposedLeft),
      ElementOrder::amp(AmpOrder::TransposedRight), matrix(32, 16), transposed_matrix(32, 16)};
  const Precision narrow = f8(-4);
  for (const auto& [rows, columns] : sizes) {
    for (const auto& order : orders) {
      // The regrouping stays inside periods of this many elements. The Left order's period spans
      // 32 columns of full height and TransposedLeft's 32 rows of full width, so they grow with
      // the shard: at 96x128 they are 3072 and 4096. The other orders here repeat every 512
      // elements.
      std::uint64_t period = 512;
      if (order.is_amp(AmpOrder::Left)) period = 32ULL * rows;
      if (order.is_amp(AmpOrder::TransposedLeft)) period = 32ULL * columns;
      const std::uint64_t half = period / 2;
      // Block-major and AMP orders decode through different functions, so the lambda picks one by
      // the kind of `order`. The largest index is below 128 * 96 = 12288, so the cast to 32 bits
      // loses nothing.
      const auto coordinates = [&](const Precision& precision, std::uint64_t index) {
        const auto i = static_cast<std::uint32_t>(index);
        if (const auto* block_major = order.get_if<ElementOrder::BlockMajor>()) {
          return unwrap(block_major_matrix_coordinates(block_major->order, precision, rows, columns, i));
        }
        return unwrap(amp_matrix_coordinates(*order.amp(), precision, rows, columns, i));
      };
      for (std::uint64_t i = 0; i < std::uint64_t{rows} * columns; ++i) {
        // `h` is the place inside the period, and `i - h` below is the period's first element,
        // which both precisions share.
        const std::uint64_t h = i % period;
        // FP8 alternates runs of 16 elements between the two halves of the F16 period: even runs
        // come from the first half, odd runs from the second. With a period of 512, i = 40 gives 8
        // + 16 = 24, and i = 56 gives 8 + 16 + 256 = 280. The first two terms after the base stay
        // below `half`, so the halves never overlap.
        const std::uint64_t wide = (i - h) + (h % 16) + 16 * (h / 32) + (h % 32 >= 16 ? half : 0);
        const auto expected = coordinates(kF16, wide);
        const auto actual = coordinates(narrow, i);
        ZEL_ASSERT(expected == actual, "{} {}x{} element {}", order, rows, columns, i);
      }
    }
  }
}

// Takes one 64-row panel across all batches and a random run of whole column tiles, then checks
// the size and the starting offset of its spans in storage order.
ZEL_CHECK(storage::tests, randomized_block_major_panels_are_single_contiguous_spans) {
  CheckRng rng(0x6B363472);
  const std::array<std::uint32_t, 3> blocks{32, 64, 128};
  for (int trial = 0; trial < 128; ++trial) {
    // `uniform` leaves out its upper bound, unlike `uniform_inclusive`, so this indexes the three
    // blocks within range.
    const std::uint32_t m = blocks[rng.uniform(0, 3)];
    const std::uint32_t r = rng.uniform_inclusive(1U, 8U);
    const std::uint32_t c = rng.uniform_inclusive(1U, 4U);
    const std::uint32_t b = rng.uniform_inclusive(1U, 4U);
    Layout layout{
        matrix(64, 16),
        TensorTiling{1, 1, {tiling(1, m, Padding::Zero, 1), tiling(2, 64, Padding::Zero, std::nullopt)}},
        MemoryClass::Zel21Interleaved};
    const BlockValue block = make_shard(std::move(layout), kF16, {b, 64 * r, c * m});
    const std::uint32_t row = rng.uniform(0U, r);
    const std::uint32_t first = rng.uniform(0U, c);
    // `first` is below `c`, so at least one tile remains and the view is never empty or past the
    // last column.
    const std::uint32_t width = rng.uniform_inclusive(1U, c - first);
    const std::vector<ShardExtent> view{{0, 0, b, b},
                                        {1, 64 * row, 64 * row + 64, 64 * row + 64},
                                        {2, first * m, (first + width) * m, (first + width) * m}};
    const auto spans = unwrap(physical_byte_spans(storage_of(block), view));
    // 64 rows of two-byte elements make 128 bytes per column: b = 2, width = 3 and m = 32 give 128
    // * 2 * 3 * 32 = 24576.
    ZEL_ASSERT_EQ(total_bytes(spans), 128ULL * b * width * m);
    // A tile of 64 rows by `m` columns takes 128 * m bytes, and each earlier row panel holds `c`
    // of them. With m = 32, c = 4, row = 1 and first = 2, six tiles come first, so the offset is
    // 24576.
    ZEL_ASSERT_EQ(spans.front().offset, 128U * m * (c * row + first));
  }
}

// Walks a 64x16 panel and the k-th such panel of a wider shard, both in storage order. If the i-th
// elements always agree up to the column shift, the bytes can be copied in sequence with no
// reordering.
ZEL_CHECK(storage::tests, randomized_attention_micro_panels_are_directly_transferable) {
  CheckRng rng(0x6D6963726F21);
  for (int trial = 0; trial < 128; ++trial) {
    const std::uint32_t panels = rng.uniform_inclusive(1U, 8U);
    const std::uint32_t k = rng.uniform(0U, panels);
    for (const auto& order : {ElementOrder::amp(AmpOrder::TransposedRight), matrix(64, 16)}) {
      const BlockValue source = make_shard(layout_without_axes(order), kF16, {64, 16});
      const BlockValue destination = make_shard(layout_without_axes(order), kF16, {64, 16 * panels});
      const std::vector<ShardExtent> destination_view{{0, 0, 64, 64}, {1, 16 * k, 16 * k + 16, 16 * k + 16}};
      const auto a = unwrap(physical_byte_spans(storage_of(source), source.extents));
      const auto b = unwrap(physical_byte_spans(storage_of(destination), destination_view));
      // Equal totals mean equal element counts, since both sides hold F16; the pairwise loop below
      // then reaches every element of both lists.
      ZEL_ASSERT_EQ(total_bytes(a), total_bytes(b));
      const auto a_offsets = element_offsets(a, 2);
      const auto b_offsets = element_offsets(b, 2);
      const std::vector<std::uint32_t> source_dimensions{64, 16};
      const std::vector<std::uint32_t> destination_dimensions{64, 16 * panels};
      for (std::size_t i = 0; i < std::min(a_offsets.size(), b_offsets.size()); ++i) {
        // Offsets count bytes while `physical_coordinates` takes an element index, hence the
        // division by the two bytes of an F16.
        const auto cs = unwrap(physical_coordinates(storage_of(source), source_dimensions, a_offsets[i] / 2));
        const auto cd =
            unwrap(physical_coordinates(storage_of(destination), destination_dimensions, b_offsets[i] / 2));
        ZEL_ASSERT_EQ(cd[0], cs[0]);
        // Source columns run from 0 to 15, and the destination panel begins at column 16 * k of
        // its shard.
        ZEL_ASSERT_EQ(cd[1], cs[1] + 16 * k);
      }
    }
  }
}

// Compares two different orders: a 16-column panel of `x` and the first 16 columns of `y` must
// list the same logical elements in the same sequence. The offsets themselves may differ or have
// gaps; just their positions in the two lists are matched.
ZEL_CHECK(storage::tests, randomized_compatible_micro_panel_orders_preserve_coordinates) {
  CheckRng rng(0x70616E656C21);
  const std::array<std::pair<ElementOrder, ElementOrder>, 2> pairs{
      {{ElementOrder::amp(AmpOrder::Left), ElementOrder::amp(AmpOrder::TransposedRight)},
       {ElementOrder::amp(AmpOrder::TransposedLeft), matrix(64, 16)}}};
  for (int trial = 0; trial < 128; ++trial) {
    // Even trials use F16 and odd ones FP8, whose runs are regrouped, so the element size `e` has
    // to be carried through each offset computation.
    const Precision precision = trial % 2 == 0 ? kF16 : f8(-4);
    const std::uint32_t e = precision.element_size();
    const std::uint32_t q = rng.uniform(0U, 8U);
    // An even count from 2 to 16 keeps the width of `x` a multiple of 32 columns, the width over
    // which FP8 regroups the Left order.
    const std::uint32_t n = 2 * (q + 1);
    const std::uint32_t k = rng.uniform(0U, n);
    for (const auto& [order_x, order_y] : pairs) {
      const BlockValue x = make_shard(layout_without_axes(order_x), precision, {64, 16 * n});
      const BlockValue y = make_shard(layout_without_axes(order_y), precision, {64, 32});
      const std::vector<ShardExtent> x_view{{0, 0, 64, 64}, {1, 16 * k, 16 * k + 16, 16 * k + 16}};
      const std::vector<ShardExtent> y_view{{0, 0, 64, 64}, {1, 0, 16, 16}};
      const auto x_offsets = element_offsets(unwrap(physical_byte_spans(storage_of(x), x_view)), e);
      const auto y_offsets = element_offsets(unwrap(physical_byte_spans(storage_of(y), y_view)), e);
      const std::size_t pairs_count = std::min(x_offsets.size(), y_offsets.size());
      // A panel holds 64 * 16 = 1024 elements in either precision. Pinning the count stops the
      // loop below from passing on short or empty lists.
      ZEL_ASSERT(pairs_count == 1024, "case {}", trial);
      const std::vector<std::uint32_t> x_dimensions{64, 16 * n};
      const std::vector<std::uint32_t> y_dimensions{64, 32};
      for (std::size_t i = 0; i < pairs_count; ++i) {
        const auto cx = unwrap(physical_coordinates(storage_of(x), x_dimensions, x_offsets[i] / e));
        const auto cy = unwrap(physical_coordinates(storage_of(y), y_dimensions, y_offsets[i] / e));
        ZEL_ASSERT_EQ(cx[0], cy[0]);
        ZEL_ASSERT_EQ(cx[1], cy[1] + 16 * k);
      }
    }
  }
}

// Simulates a transfer from a row-major shard into padded AMP storage, using both span lists in
// logical order, then reads the elements back and expects the original sequence.
ZEL_CHECK(storage::tests, randomized_word_aligned_logical_transfers_populate_packed_storage) {
  CheckRng rng(0x776F72645F706163);
  for (int trial = 0; trial < 128; ++trial) {
    const std::uint32_t b = rng.uniform_inclusive(1U, 3U);
    const std::uint32_t u = rng.uniform(0U, 47U);
    // Column counts are even, from 4 to 96, so a row of two-byte elements fills whole four-byte
    // words.
    const std::uint32_t c = 4 + 2 * u;
    // Rounds up to whole groups of 16 columns: 18 becomes 33 / 16 * 16 = 32, and 16 stays 16.
    const std::uint32_t c16 = (c + 15) / 16 * 16;
    const BlockValue logical =
        make_shard(layout_without_axes(ElementOrder{ElementOrder::RowMajor{}}), kF16, {b, 64, c});
    for (const AmpOrder order : {AmpOrder::Left, AmpOrder::TransposedRight}) {
      BlockValue packed = make_shard(layout_without_axes(ElementOrder::amp(order)), kF16, {b, 64, c});
      low::graph::ShardExtents padded = packed.extents;
      // Only the physical end moves; the logical end stays at `c`, so the columns between them are
      // padding that takes up storage.
      padded[2].physical_end = c16;
      packed.extents = padded;
      low::graph::ShardExtents packed_view = packed.extents;
      // The view ends physically at `c` as well, which keeps the padding columns out of the
      // transfer while the storage still has its padded width.
      packed_view[2].physical_end = c;
      const auto a = unwrap(byte_spans(storage_of(logical), logical.extents, false));
      const auto spans = unwrap(byte_spans(storage_of(packed), packed_view, false));
      for (const auto* list : {&a, &spans}) {
        for (const auto& span : *list) {
          ZEL_ASSERT(span.offset % 4 == 0 && span.bytes % 4 == 0, "case {}, order {}", trial, order);
        }
      }
      const std::uint32_t elements = b * 64 * c;
      std::vector<std::uint16_t> source(elements);
      // There are at most 3 * 64 * 96 = 18432 elements, which fits 16 bits, so every element has
      // its own value and a misplaced one shows.
      for (std::uint32_t i = 0; i < elements; ++i) source[i] = static_cast<std::uint16_t>(i);
      // Sized by the padded width `c16`, since the packed offsets count the padding columns too.
      std::vector<std::uint16_t> storage(std::size_t{b} * 64 * c16, 0);
      // Copy: walk both span lists in step, a piece at a time.
      std::size_t ia = 0;
      std::size_t ib = 0;
      std::uint32_t used_a = 0;
      std::uint32_t used_b = 0;
      while (ia < a.size() && ib < spans.size()) {
        // The piece is what remains of the shorter current span, so each pass finishes a span on
        // at least one side and the loop ends. Spans of 12 bytes against 8 and 4 are copied as
        // pieces of 8 and 4. Pieces are multiples of four bytes, so halving them is exact.
        const std::uint32_t piece = std::min(a[ia].bytes - used_a, spans[ib].bytes - used_b);
        const std::uint32_t from = (a[ia].offset + used_a) / 2;
        const std::uint32_t to = (spans[ib].offset + used_b) / 2;
        for (std::uint32_t i = 0; i < piece / 2; ++i) storage[to + i] = source[from + i];
        used_a += piece;
        used_b += piece;
        // The comma keeps both steps under the `if`: the next span must start with nothing used.
        if (used_a == a[ia].bytes) ++ia, used_a = 0;
        if (used_b == spans[ib].bytes) ++ib, used_b = 0;
      }
      std::vector<std::uint16_t> gathered;
      for (const auto& span : spans) {
        for (std::uint32_t i = span.offset / 2; i < (span.offset + span.bytes) / 2; ++i)
          gathered.push_back(storage[i]);
      }
      // The packed spans are in logical order, as is the row-major source, so reading them back
      // must give the same values and the same count.
      ZEL_ASSERT(gathered == source, "case {}, order {}", trial, order);
    }
  }
}

// Checks the span walks against a direct computation that maps each element of a random view
// through `physical_index`, for partial views that need not line up with any block.
ZEL_CHECK(storage::tests, partial_span_traversals_preserve_coordinates_in_every_storage_order) {
  CheckRng rng(0x7370616E);
  const std::array<Precision, 3> precisions{f8(0), kF16, kF32};
  const std::array<ElementOrder, 8> orders{ElementOrder{ElementOrder::RowMajor{}},
                                           ElementOrder::amp(AmpOrder::Left),
                                           ElementOrder::amp(AmpOrder::Output),
                                           ElementOrder::amp(AmpOrder::TransposedLeft),
                                           ElementOrder::amp(AmpOrder::TransposedRight),
                                           ElementOrder::amp(AmpOrder::TransposedOutput),
                                           matrix(64, 64),
                                           transposed_matrix(64, 64)};
  const std::vector<std::uint32_t> dimensions{3, 64, 128};
  for (const auto& precision : precisions) {
    for (const auto& order : orders) {
      // The shard starts at 7 on each axis, so a walk that confused tensor coordinates with shard
      // coordinates would give other offsets.
      const BlockValue block = make_shard(layout_without_axes(order), precision, dimensions, 7);
      const ShardStorage storage = storage_of(block);
      const std::uint32_t size = precision.element_size();
      for (int trial = 0; trial < 16; ++trial) {
        std::vector<ShardExtent> view;
        for (const auto& extent : block.extents) {
          const std::uint32_t t = rng.uniform(extent.start, extent.logical_end);
          // The end is drawn above `t`, so no axis is empty; on the extent [7, 10), t = 9 leaves
          // just u = 10.
          const std::uint32_t u = rng.uniform_inclusive(t + 1, extent.logical_end);
          view.push_back(ShardExtent{extent.axis, t, u, u});
        }
        std::vector<std::uint32_t> expected;
        for (std::uint32_t i = view[0].start; i < view[0].logical_end; ++i) {
          for (std::uint32_t j = view[1].start; j < view[1].logical_end; ++j) {
            for (std::uint32_t k = view[2].start; k < view[2].logical_end; ++k) {
              // View extents are in tensor coordinates, while `physical_index` counts from the
              // shard's own start: 9 on an axis becomes 2.
              const std::array<std::uint32_t, 3> coordinates{i - 7, j - 7, k - 7};
              const auto x =
                  static_cast<std::uint32_t>(unwrap(physical_index(storage, dimensions, coordinates)));
              // Each element expands to its bytes, so one comparison serves all three precisions:
              // index 5 at four bytes gives 20 to 23.
              for (std::uint32_t byte = 0; byte < size; ++byte) expected.push_back(x * size + byte);
            }
          }
        }
        // This comparison must come before the sort: the nested loops produced `expected` in
        // logical order, the order asked of `byte_spans` here.
        ZEL_ASSERT(bytes_of(unwrap(byte_spans(storage, view, false))) == expected, "{} {}", precision, order);
        // Storage order visits the same bytes by rising offset, so the sorted list is what
        // `physical_byte_spans` must cover, each byte once.
        std::sort(expected.begin(), expected.end());
        ZEL_ASSERT(bytes_of(unwrap(physical_byte_spans(storage, view))) == expected, "{} {}", precision,
                   order);
      }
    }
  }
}

ZEL_CHECK(storage::tests, randomized_amp_mappings_are_bijections_and_views_preserve_element_count) {
  std::uint32_t state = 0x9E3779B9;
  for (int trial = 0; trial < 128; ++trial) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on each run. A trial
    // takes two steps and hands the second on as the next state.
    const std::uint32_t s1 = 1664525U * state + 1013904223U;
    const std::uint32_t s2 = 1664525U * s1 + 1013904223U;
    const std::uint32_t rows_r = s1 % 19 + 1;
    const std::uint32_t batch = s2 % 4 + 1;
    state = s2;
    const std::vector<AxisTiling> amp_tilings{tiling(2, 1, Padding::Reject, std::nullopt),
                                              tiling(1, 64, Padding::Zero, std::nullopt)};
    const std::vector<AxisTiling> block_tilings{tiling(1, 64, Padding::Zero, 1),
                                                tiling(2, 64, Padding::Zero, std::nullopt)};
    // The AMP cases take the random row count, as their rows are tiled by 1; the block-major ones
    // need 64 rows to fill their 64-row blocks.
    const std::array<std::tuple<ElementOrder, MemoryClass, std::vector<AxisTiling>, std::uint32_t>, 4> cases{{
        {ElementOrder::amp(AmpOrder::Left), MemoryClass::Zel21Standard, amp_tilings, rows_r},
        {matrix(64, 16), MemoryClass::Zel21Standard, block_tilings, 64},
        {matrix(64, 16), MemoryClass::Zel21Interleaved, block_tilings, 64},
        {ElementOrder::amp(AmpOrder::Output), MemoryClass::Zel21Interleaved, amp_tilings, rows_r},
    }};
    for (const auto& [order, memory, tilings, rows] : cases) {
      const std::uint32_t columns = 64;
      const BlockValue block =
          make_shard(Layout{order, TensorTiling{1, 1, tilings}, memory}, kF16, {batch, rows, columns});
      const ShardStorage storage = storage_of(block);
      const std::vector<std::uint32_t> dimensions{batch, rows, columns};
      const auto whole = unwrap(physical_byte_spans(storage, block.extents));
      // With 64 columns nothing is padded, so the whole shard is one span from 0: 2 batches of 5
      // rows take 2 * 5 * 64 * 2 = 1280 bytes. The parentheses keep the preprocessor from
      // splitting the braced list at its comma.
      ZEL_ASSERT_EQ(whole, (std::vector<ByteSpan>{ByteSpan{0, batch * rows * columns * 2}}));

      std::uint64_t k = 0;
      for (const std::uint32_t offset :
           element_offsets(unwrap(byte_spans(storage, block.extents, false)), 2)) {
        // The k-th element of the logical walk must decode to the row-major coordinates of k. With
        // 5 rows of 64 columns, k = 400 gives batch 1, row 6 % 5 = 1 and column 16.
        const std::vector<std::uint32_t> expected{static_cast<std::uint32_t>(k / (rows * columns)),
                                                  static_cast<std::uint32_t>(k / columns % rows),
                                                  static_cast<std::uint32_t>(k % columns)};
        ZEL_ASSERT_EQ(unwrap(physical_coordinates(storage, dimensions, offset / 2)), expected);
        ++k;
      }
      // The coordinates above differ for each k, so reaching the full count shows that every
      // element has an offset of its own.
      ZEL_ASSERT_EQ(k, std::uint64_t{batch} * rows * columns);

      low::graph::ShardExtents partial = block.extents;
      // Cuts rows from both ends: 5 rows leave [1, 4) and 64 leave [21, 48), inside a block. The
      // cuts take at most 7/12 of the rows, so even a single row leaves a view that is not empty.
      partial[1].start = rows / 3;
      partial[1].logical_end = partial[1].physical_end = rows - rows / 4;
      ZEL_ASSERT_EQ(total_bytes(unwrap(physical_byte_spans(storage, partial))),
                    std::uint64_t{columns} * 2 * batch * (rows - rows / 4 - rows / 3));
    }
  }
}

}  // namespace zel_codegen::storage::tests
