// Self-checks of local copy construction: span pairing into the fewest copies, and the bytes of a destination
// that no copy writes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zel_codegen/low/copy.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_codegen/tile/mod.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::low::copy::tests {

using storage::ByteSpan;

using mid::layout::ShardExtent;
using mid::layout::TensorFormat;
using storage::ShardStorage;
using zel_platform::CheckRng;
using zel_platform::check::unwrap;
namespace ts = test_support;

namespace {

// Built on the first call and kept until the program ends, so a reference to it stays valid in
// every storage and mapping the checks make from it.
const TensorFormat& row_major_f16() {
  static const TensorFormat format = ts::format(ts::kF16, ts::row_major());
  return format;
}

// Every (source byte, destination byte) pair a copy moves, sorted.
std::vector<std::pair<std::uint32_t, std::uint32_t>> byte_pairs(
    const std::vector<CopyOperation<std::int32_t>>& copies) {
  // Expands each copy through `CopyPattern::rows`, which gives a contiguous copy as one row with
  // strides of 0, so one loop serves both patterns. The pairs are sorted because `from_spans` may
  // list its copies in destination order. Duplicates are kept, so a byte moved twice shows up in a
  // comparison.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (const auto& copy : copies) {
    const CopyPattern::Strided rows = copy.pattern.rows(copy.bytes);
    for (std::uint32_t row = 0; row < rows.rows; ++row) {
      for (std::uint32_t i = 0; i < rows.row_bytes; ++i) {
        pairs.emplace_back(copy.source_offset + row * rows.source_stride + i,
                           copy.destination_offset + row * rows.destination_stride + i);
      }
    }
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// Ascending, disjoint spans whose lengths add up to exactly `bytes`, so two lists drawn for the
// same total can always be paired. Lengths run from 1 to 64 and gaps from 0 to 15 with no
// alignment, so some rows can fold and others cannot. A gap of 0 leaves two spans touching.
std::vector<ByteSpan> random_spans(CheckRng& rng, std::uint32_t bytes) {
  std::vector<ByteSpan> spans;
  std::uint32_t offset = rng.uniform_inclusive(0U, 31U);
  while (bytes > 0) {
    // The upper bound is capped at what is left, so the unsigned `bytes` ends on 0 and cannot wrap
    // below it.
    const std::uint32_t length = rng.uniform_inclusive(1U, std::min(64U, bytes));
    spans.push_back(ByteSpan{offset, length});
    bytes -= length;
    offset += length + rng.uniform_inclusive(0U, 15U);
  }
  return spans;
}

}  // namespace

// Checks `uncovered_copy_bytes` against a map with one flag per byte. Each random case marks the
// bytes its views write, asks for the uncovered ranges, and then requires that exactly the 8-byte
// words with an unwritten byte are returned.
ZEL_CHECK(low::copy::tests, randomized_copy_holes_match_byte_coverage) {
  CheckRng rng(0x686F6C65);
  // Shared by every case: the answers through it must equal the walks of each case's own views.
  storage::span_cache::SpanCache cache;
  for (int c = 0; c < 256; ++c) {
    const std::uint32_t rows = rng.uniform_inclusive(1U, 8U);
    // A multiple of 4 columns of 2 bytes makes each row a multiple of 8 bytes. The storage then
    // ends on a word boundary, so no range is clamped at the end and the word loop below stays
    // inside `written`.
    const std::uint32_t columns = 4 * rng.uniform_inclusive(1U, 8U);
    // Zero views is a case of its own: every word must then be uncovered. With several views the
    // rectangles may overlap, and a byte written twice still counts once.
    const std::uint32_t views = rng.uniform_inclusive(0U, 12U);
    const std::vector<ShardExtent> extents = ts::extents({{0, rows, rows}, {0, columns, columns}});
    const ShardStorage storage{row_major_f16(), extents};
    const std::uint32_t total = 2 * rows * columns;
    std::vector<std::vector<ShardExtent>> view_extents;
    std::vector<bool> written(total, false);
    for (std::uint32_t v = 0; v < views; ++v) {
      const std::uint32_t r0 = rng.uniform_inclusive(0U, rows - 1);
      const std::uint32_t c0 = rng.uniform_inclusive(0U, columns - 1);
      // Ends are drawn from start + 1 upwards, so every view holds at least one element.
      const std::uint32_t r1 = rng.uniform_inclusive(r0 + 1, rows);
      const std::uint32_t c1 = rng.uniform_inclusive(c0 + 1, columns);
      view_extents.push_back(ts::extents({{r0, r1, r1}, {c0, c1, c1}}));
      for (std::uint32_t r = r0; r < r1; ++r) {
        for (std::uint32_t col = c0; col < c1; ++col) {
          // Element (r, col) sits at index r × columns + col and takes 2 bytes. With 8 columns,
          // element (1, 3) is index 11, bytes 22 and 23.
          written[2 * (r * columns + col)] = true;
          written[2 * (r * columns + col) + 1] = true;
        }
      }
    }
    std::vector<CopyMapping> mappings;
    for (const auto& view : view_extents) mappings.push_back(CopyMapping{storage, view, view});
    // The views have equal logical and physical ends, so there is no padding to tell the two
    // orders apart and both must match the same byte map.
    for (const CopyOrder order : {CopyOrder::Physical, CopyOrder::Semantic}) {
      const std::vector<ByteSpan> uncovered = unwrap(uncovered_copy_bytes(storage, mappings, order));
      ZEL_ASSERT_EQ(unwrap(uncovered_copy_bytes(storage, mappings, order, &cache)), uncovered);
      std::vector<bool> initialised(total, false);
      for (const ByteSpan& span : uncovered) {
        ZEL_ASSERT(span.offset % 8 == 0);
        ZEL_ASSERT(span.bytes % 8 == 0);
        ZEL_ASSERT(span.offset + span.bytes <= total);
        for (std::uint32_t byte = span.offset; byte < span.offset + span.bytes; ++byte)
          initialised[byte] = true;
      }
      for (std::uint32_t word = 0; word < total; word += 8) {
        // One unwritten byte makes the whole word a hole. With 4 columns of which 3 are written,
        // bytes 0 to 5 are covered and 6 and 7 are not, so bytes 0 to 7 must all be cleared.
        // Clearing covered bytes does no harm because the clears run before the copies.
        const bool hole =
            std::any_of(written.begin() + word, written.begin() + word + 8, [](bool w) { return !w; });
        for (std::uint32_t byte = word; byte < word + 8; ++byte)
          ZEL_ASSERT_EQ(static_cast<bool>(initialised[byte]), hole);
      }
    }
  }
}

// The row counts sit on both sides of the 513-byte limit in `coalesce_copies`: 64 rows of 8 bytes
// are 512 bytes and 65 rows are 520. Beyond the limit the run still folds, because only runs of at
// most 5 rows are kept apart.
ZEL_CHECK(low::copy::tests, long_strided_copies_keep_all_rows_in_one_launch) {
  for (const std::uint32_t rows : {2U, 64U, 65U, 164U}) {
    std::vector<ByteSpan> source;
    std::vector<ByteSpan> destination;
    for (std::uint32_t k = 0; k < rows; ++k) {
      source.push_back(ByteSpan{16 * k, 8});
      destination.push_back(ByteSpan{24 * k, 8});
    }
    const auto copies = unwrap(CopyOperation<std::int32_t>::from_spans(0, 1, source, destination));
    ZEL_ASSERT_EQ(copies.size(), 1U);
    ZEL_ASSERT_EQ(copies[0].pattern, (CopyPattern{CopyPattern::Strided{rows, 8, 16, 24}}));
  }
  // Two 8-aligned rows of 1024 bytes make 2048 bytes, at least 513 in no more than 5 rows, so they
  // stay two contiguous copies.
  const std::vector<ByteSpan> source = {{0, 1024}, {2048, 1024}};
  const std::vector<ByteSpan> destination = {{0, 1024}, {4096, 1024}};
  const auto copies = unwrap(CopyOperation<std::int32_t>::from_spans(0, 1, source, destination));
  ZEL_ASSERT_EQ(copies.size(), 2U);
  for (const auto& copy : copies) ZEL_ASSERT(copy.pattern.is<CopyPattern::Contiguous>());
}

ZEL_CHECK(low::copy::tests, copies_initialize_uncovered_padding_and_view_tails) {
  // Each destination row holds 64 physical columns, 128 bytes, of which the mapping writes 50
  // columns, 100 bytes. The hole from 100 to 128 starts inside the word at 96, which gives {96,
  // 32}, and the second row gives the same range 128 bytes later.
  const mid::layout::TensorType tensor = ts::tensor(ts::kF16, ts::row_major(), {2, 50});
  const std::vector<ShardExtent> full = ts::extents({{0, 2, 2}, {0, 50, 50}});
  const CopyMapping mapping{ShardStorage{row_major_f16(), full}, full, full};
  const std::vector<ByteSpan> expected = {{96, 32}, {224, 32}};
  // Only the logical end of the destination changes here. Storage size follows the physical end of
  // 64, so the clears must be the same for both values.
  for (const std::uint32_t logical_columns : {50U, 64U}) {
    const std::vector<ShardExtent> view = ts::extents({{0, 2, 2}, {0, logical_columns, 64}});
    const ShardStorage storage{row_major_f16(), view};
    for (const bool physical : {true, false}) {
      const CopyOrder order = physical ? CopyOrder::Physical : CopyOrder::Semantic;
      const CopyPlan plan = unwrap(CopyPlan::for_destination(tensor, view, std::span(&mapping, 1), order));
      ZEL_ASSERT_EQ(plan.clears, expected);
      storage::span_cache::SpanCache cache;
      ZEL_ASSERT_EQ(unwrap(CopyPlan::for_destination(tensor, view, std::span(&mapping, 1), order, &cache)),
                    plan);
      // Mapping the same view twice covers no new bytes, so the holes must not change.
      const std::vector<CopyMapping> twice = {mapping, mapping};
      ZEL_ASSERT_EQ(unwrap(uncovered_copy_bytes(storage, twice, order)), expected);
    }
  }
}

// Pairing is defined by position: byte i of the concatenated source spans goes to byte i of the
// concatenated destination spans. The check lists both sides byte by byte and compares the pairs
// with those the copies move, whatever order or pattern the copies use.
ZEL_CHECK(low::copy::tests, copy_runs_preserve_byte_mapping_across_span_boundaries) {
  CheckRng rng(0x636F7079);
  for (int c = 0; c < 1000; ++c) {
    const std::uint32_t bytes = rng.uniform_inclusive(1U, 1024U);
    const std::vector<ByteSpan> source = random_spans(rng, bytes);
    const std::vector<ByteSpan> destination = random_spans(rng, bytes);
    const auto copies = unwrap(CopyOperation<std::int32_t>::from_spans(0, 1, source, destination));
    std::vector<std::uint32_t> source_bytes;
    std::vector<std::uint32_t> destination_bytes;
    for (const ByteSpan& span : source) {
      for (std::uint32_t i = 0; i < span.bytes; ++i) source_bytes.push_back(span.offset + i);
    }
    for (const ByteSpan& span : destination) {
      for (std::uint32_t i = 0; i < span.bytes; ++i) destination_bytes.push_back(span.offset + i);
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    for (std::size_t i = 0; i < bytes; ++i) expected.emplace_back(source_bytes[i], destination_bytes[i]);
    std::sort(expected.begin(), expected.end());
    ZEL_ASSERT_EQ(byte_pairs(copies), expected);
  }
  // Four source bytes with nowhere to go are an error, not a shorter copy.
  const std::vector<ByteSpan> four = {{0, 4}};
  ZEL_ASSERT(!CopyOperation<std::int32_t>::from_spans(0, 1, four, {}).has_value());
}

ZEL_CHECK(low::copy::tests, semantic_staging_coverage_ignores_original_physical_padding) {
  const std::vector<ShardExtent> full = ts::extents({{0, 2, 2}, {0, 50, 50}});
  const std::vector<ShardExtent> padded_view = ts::extents({{0, 2, 2}, {0, 50, 64}});
  const ShardStorage storage{row_major_f16(), full};
  // The destination view has a physical end of 64 in a storage of only 50 columns. Semantic order
  // goes by the logical end of 50, so the view covers all 200 bytes and nothing is left to clear.
  const CopyMapping mapping{storage, full, padded_view};
  ZEL_ASSERT(unwrap(uncovered_copy_bytes(storage, std::span(&mapping, 1), CopyOrder::Semantic)).empty());
}

ZEL_CHECK(low::copy::tests, packed_block_transpose_uses_long_rows_instead_of_tiny_launches) {
  // One source run of 164 × 6 × 32 = 31488 bytes is spread over 6 destination blocks of 164 × 32 =
  // 5248 bytes. In walk order a run ends after 6 pieces, when the destination jumps back to the
  // first block, which makes 164 copies. Sorted by destination, each block is one run of 164 rows
  // with a source step of 6 × 32 = 192.
  const std::vector<ByteSpan> source = {{0, 31488}};
  std::vector<ByteSpan> destination;
  for (std::uint32_t r = 0; r < 164; ++r) {
    for (std::uint32_t b = 0; b < 6; ++b) destination.push_back(ByteSpan{32 * (164 * b + r), 32});
  }
  const auto copies = unwrap(CopyOperation<std::int32_t>::from_spans(0, 1, source, destination));
  ZEL_ASSERT_EQ(copies.size(), 6U);
  for (std::uint32_t k = 0; k < 6; ++k) {
    ZEL_ASSERT_EQ(copies[k].source_offset, 32 * k);
    ZEL_ASSERT_EQ(copies[k].destination_offset, 5248 * k);
    ZEL_ASSERT_EQ(copies[k].pattern, (CopyPattern{CopyPattern::Strided{164, 32, 192, 32}}));
  }
  // With one shard on both sides `from_spans` does not try the destination order, so the 164
  // copies of the walk remain.
  ZEL_ASSERT_EQ(unwrap(CopyOperation<std::int32_t>::from_spans(0, 0, source, destination)).size(), 164U);
}

// The rows of a strided copy reach the 4-byte strided routine in one call, and the routine's arguments,
// spread over the tile's six workers, move every row and leave the gaps between rows untouched.
ZEL_CHECK(low::copy::tests, four_byte_strided_copies_batch_rows_and_preserve_gaps) {
  struct StridedLayout {
    std::uint32_t offset, row_bytes, source_stride, destination_stride;
  };
  // Everything here is a multiple of 4, but no layout is fully 8-aligned. That decides the first
  // layout at 5 rows: 600 bytes would be kept as separate wide rows if 108 and 228 were multiples
  // of 8.
  constexpr StridedLayout layouts[] = {{108, 120, 228, 160}, {4, 12, 20, 28}, {0, 4, 12, 8}};
  // Counts below, at and above six, so that some workers get no row, each gets one, or some get
  // more than others.
  for (const std::uint32_t rows : {2U, 5U, 6U, 8U, 19U}) {
    for (const auto& [a, b, s, d] : layouts) {
      std::vector<ByteSpan> source;
      std::vector<ByteSpan> destination;
      for (std::uint32_t k = 0; k < rows; ++k) {
        source.push_back(ByteSpan{a + s * k, b});
        destination.push_back(ByteSpan{d * k, b});
      }
      using graph::BlockValueId;
      const auto copies = unwrap(
          CopyOperation<BlockValueId>::from_spans(BlockValueId{0}, BlockValueId{1}, source, destination));
      ZEL_ASSERT_EQ(copies.size(), 1U);
      const auto call = tile::local_copy_call(copies[0]);
      ZEL_ASSERT(call.has_value(), "no copy routine for {} rows of layout ({}, {}, {}, {})", rows, a, b, s,
                 d);
      ZEL_ASSERT_EQ(std::string(call->symbol), "copy_strided_u32");
      // Row length is passed in 4-byte words, so 120 bytes become 30, while the strides stay in
      // bytes.
      ZEL_ASSERT_EQ(call->arguments, (std::vector<std::uint32_t>{b / 4, rows, s, d}));

      std::vector<std::uint8_t> input(a + s * rows);
      // Values repeat every 251 bytes. As 251 is prime and divides none of the source strides, no
      // two of the at most 19 rows start on the same value, so a row read from the wrong place is
      // noticed.
      for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i % 251);
      // Input values stop at 250, so 0xFF can only mean a byte that was not written. A write into
      // a gap between rows therefore breaks the comparison.
      std::vector<std::uint8_t> expected(d * rows, 0xFF);
      std::vector<std::uint8_t> simulated(d * rows, 0xFF);
      for (std::uint32_t k = 0; k < rows; ++k) {
        std::copy_n(input.begin() + a + s * k, b, expected.begin() + d * k);
      }
      const std::vector<std::uint32_t>& arguments = call->arguments;
      // Worker w takes rows w, w + 6, w + 12 and so on. With 19 rows worker 0 moves four rows and
      // the others three; with 2 rows the last four workers move none.
      for (std::uint32_t worker = 0; worker < 6; ++worker) {
        for (std::uint32_t row = worker; row < arguments[1]; row += 6) {
          std::copy_n(input.begin() + copies[0].source_offset + row * arguments[2], 4 * arguments[0],
                      simulated.begin() + copies[0].destination_offset + row * arguments[3]);
        }
      }
      ZEL_ASSERT_EQ(simulated, expected);
    }
  }
}

}  // namespace zel_codegen::low::copy::tests
