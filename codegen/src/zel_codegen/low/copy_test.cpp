/*
 * Checks local copy construction from the record forms up to the fill plan of a shard. Small
 * helpers build span lists and expected copies, and `moved` expands copies back into byte pairs,
 * so results can be compared both as exact records and by the bytes they move. Random cases set
 * `from_spans` and `uncovered_copy_bytes` against plain byte-by-byte models, while fixed cases pin
 * the folding limits, the error kinds and the size arithmetic. The plan tests then check when a
 * destination is filled directly and when through staging. Random generators have fixed seeds, so
 * a failing case number can be reproduced.
 */
#include "zel_codegen/low/copy.hpp"

#include <gtest/gtest.h>

#include "zel_codegen/estimate/cycles.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::low::copy {

using storage::ByteSpan;
using storage::StorageError;
namespace {

using zel_platform::testing::HasDebug;

// The expected strings show that unions print as their active alternative, without a `CopyPattern`
// wrapper around it.
TEST(CopyRecords, DebugForms) {
  EXPECT_THAT(CopyPattern{CopyPattern::Contiguous{}}, HasDebug("Contiguous"));
  EXPECT_THAT((CopyPattern{CopyPattern::Strided{1, 64, 64, 64}}),
              HasDebug("Strided { rows: 1, row_bytes: 64, source_stride: 64, destination_stride: 64 }"));
  EXPECT_THAT(
      (CopyOperation<graph::BlockValueId>{graph::BlockValueId{1}, 8, graph::BlockValueId{2}, 16, 128,
                                          CopyPattern{CopyPattern::Strided{2, 64, 128, 64}}}),
      HasDebug("CopyOperation { source: BlockValueId(1), source_offset: 8, destination: BlockValueId(2), "
               "destination_offset: 16, bytes: 128, pattern: Strided { rows: 2, row_bytes: 64, "
               "source_stride: 128, destination_stride: 64 } }"));
  // The pattern is left as `{}`, which selects the first alternative of the variant. This pins
  // `Contiguous` as the default, and the `contiguous` helper below depends on it.
  EXPECT_THAT(
      (CopyOperation<std::int32_t>{3, 0, 4, 0, 8, {}}),
      HasDebug("CopyOperation { source: 3, source_offset: 0, destination: 4, destination_offset: 0, bytes: "
               "8, pattern: Contiguous }"));
  EXPECT_THAT(CopyOrder::Semantic, HasDebug("Semantic"));
  EXPECT_THAT(CopyOrder::Physical, HasDebug("Physical"));
}

}  // namespace
}  // namespace zel_codegen::low::copy

namespace zel_codegen::low::copy {
namespace {

using mid::layout::ShardExtent;
using storage::ShardStorage;
using zel_platform::testing::IsErrDebug;
namespace ts = test_support;
using Copies = std::vector<CopyOperation<std::int32_t>>;

// Shard 0 to shard 1, the ids most `from_spans` calls here use. The empty pattern is the default,
// `Contiguous`.
CopyOperation<std::int32_t> contiguous(std::uint32_t source_offset, std::uint32_t destination_offset,
                                       std::uint32_t bytes) {
  return CopyOperation<std::int32_t>{0, source_offset, 1, destination_offset, bytes, {}};
}
CopyOperation<std::int32_t> strided(std::uint32_t source_offset, std::uint32_t destination_offset,
                                    CopyPattern::Strided pattern) {
  // `bytes` is rows × row_bytes, the total `coalesce_copies` stores when it folds a run. The
  // records are compared whole, so a wrong total would fail even with the right pattern.
  return CopyOperation<std::int32_t>{
      0, source_offset, 1, destination_offset, pattern.rows * pattern.row_bytes, CopyPattern{pattern}};
}

// n rows of `bytes` at the given strides on both sides.
std::pair<std::vector<ByteSpan>, std::vector<ByteSpan>> rows_of(std::uint32_t rows, std::uint32_t bytes,
                                                                std::uint32_t source_start,
                                                                std::uint32_t source_stride,
                                                                std::uint32_t destination_start,
                                                                std::uint32_t destination_stride) {
  std::pair<std::vector<ByteSpan>, std::vector<ByteSpan>> spans;
  for (std::uint32_t k = 0; k < rows; ++k) {
    // Span k has the same length on both sides, so the pairing walk cuts nothing and yields one
    // piece per row.
    spans.first.push_back(ByteSpan{source_start + k * source_stride, bytes});
    spans.second.push_back(ByteSpan{destination_start + k * destination_stride, bytes});
  }
  return spans;
}

// Each case goes through the pairing walk and then the run rules, and the copies are compared in
// order and in every field. The cases sit close to the limits in `coalesce_copies`: a row size
// that is a multiple of 4, at most 5 rows, and at least 513 bytes in total.
TEST(FromSpans, FoldsRowsAsTheWalkAndTheRunRulesSay) {
  struct Case {
    const char* name;
    std::vector<ByteSpan> source;
    std::vector<ByteSpan> destination;
    Copies expected;
  };
  std::vector<Case> cases;
  // Neither side has a first span, so both end together and the result is an empty list, not an
  // error.
  cases.push_back({"both empty", {}, {}, {}});
  // Empty spans before and after the real one are stepped over on both sides. The trailing ones
  // matter too: if they counted as remaining input, one side would seem longer and the result
  // would be `InvalidView`.
  cases.push_back(
      {"zero-byte spans skipped", {{0, 0}, {0, 8}, {40, 0}}, {{64, 8}, {0, 0}}, {contiguous(0, 64, 8)}});
  // The single destination span is cut where the first source span ends, giving pieces 0 to 0 and
  // 32 to 8 of 8 bytes each. The steps are 32 and 8, and since the source step is not the row size
  // the copy is strided.
  cases.push_back({"gather into one run", {{0, 8}, {32, 8}}, {{0, 16}}, {strided(0, 0, {2, 8, 32, 8})}});
  // Offset 100 is a multiple of 4 but not of 8. Folding needs only the 4; the 8 matters for
  // keeping large rows apart.
  cases.push_back(
      {"4-aligned destination", {{0, 8}, {16, 8}}, {{100, 16}}, {strided(0, 100, {2, 8, 16, 8})}});
  {
    // 3 × 256 = 768 bytes in at most 5 rows, with all offsets and steps multiples of 8, so the
    // rows stay separate copies.
    auto [source, destination] = rows_of(3, 256, 0, 512, 0, 256);
    cases.push_back({"three large rows stay",
                     source,
                     destination,
                     {contiguous(0, 0, 256), contiguous(512, 256, 256), contiguous(1024, 512, 256)}});
  }
  {
    // The same rows as before, but six of them: one more than the limit of 5, so they fold
    // whatever the total is.
    auto [source, destination] = rows_of(6, 256, 0, 512, 0, 256);
    cases.push_back({"six large rows fold", source, destination, {strided(0, 0, {6, 256, 512, 256})}});
  }
  {
    // 3 × 128 = 384 bytes is below 513, so even these 8-aligned rows fold.
    auto [source, destination] = rows_of(3, 128, 0, 256, 0, 128);
    cases.push_back({"three small rows fold", source, destination, {strided(0, 0, {3, 128, 256, 128})}});
  }
  {
    // Both steps equal the row size of 12, so there are no gaps on either side and the run becomes
    // one contiguous copy of 48 bytes.
    auto [source, destination] = rows_of(4, 12, 0, 12, 0, 12);
    cases.push_back({"adjacent rows become contiguous", source, destination, {contiguous(0, 0, 48)}});
  }
  {
    // A run can only start on a row size that is a multiple of 4. Rows of 6 bytes stay single
    // copies although they are adjacent in the destination.
    auto [source, destination] = rows_of(4, 6, 0, 8, 0, 6);
    cases.push_back(
        {"odd sizes never fold",
         source,
         destination,
         {contiguous(0, 0, 6), contiguous(8, 6, 6), contiguous(16, 12, 6), contiguous(24, 18, 6)}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copies = CopyOperation<std::int32_t>::from_spans(0, 1, c.source, c.destination);
    ASSERT_TRUE(copies.has_value()) << zel_platform::debug_string(copies.error());
    EXPECT_EQ(*copies, c.expected);
  }
  const std::vector<ByteSpan> four = {{0, 4}};
  // The leftover may be on either side, and both give the same error.
  EXPECT_THAT(CopyOperation<std::int32_t>::from_spans(0, 1, four, {}), IsErrDebug("InvalidView"));
  EXPECT_THAT(CopyOperation<std::int32_t>::from_spans(0, 1, {}, four), IsErrDebug("InvalidView"));
  // The span ends exactly at 2^32, one past the largest 32-bit offset. Against 4 source bytes the
  // walk stops at 0xFFFFFFF4 with 12 destination bytes left, so the unequal totals are reported
  // and not the overflow.
  const std::vector<ByteSpan> at_end = {{0xFFFFFFF0U, 16}};
  EXPECT_THAT(CopyOperation<std::int32_t>::from_spans(0, 1, four, at_end), IsErrDebug("InvalidView"));
  // With equal totals the cursor reaches 2^32 after the only piece. The range check comes before
  // the cursors move on, so the result is `Overflow` even though no further span follows.
  const std::vector<ByteSpan> sixteen = {{0, 16}};
  EXPECT_THAT(CopyOperation<std::int32_t>::from_spans(0, 1, sixteen, at_end), IsErrDebug("Overflow"));
}

TEST(FromSpans, FourByteStridedRowsBecomeOneCopy) {
  struct Layout {
    std::uint32_t start, row_bytes, source_stride, destination_stride;
  };
  for (const std::uint32_t rows : {2U, 5U, 6U, 8U, 19U}) {
    // The first layout is the one that could go wrong: 5 rows of 120 bytes are 600 bytes, past the
    // 513 limit, and fold only because 108 and 228 are not multiples of 8. The other two stay
    // below 513 bytes even at 19 rows.
    for (const Layout layout : {Layout{108, 120, 228, 160}, Layout{4, 12, 20, 28}, Layout{0, 4, 12, 8}}) {
      auto [source, destination] =
          rows_of(rows, layout.row_bytes, layout.start, layout.source_stride, 0, layout.destination_stride);
      const auto copies = CopyOperation<graph::BlockValueId>::from_spans(
          graph::BlockValueId{0}, graph::BlockValueId{1}, source, destination);
      ASSERT_TRUE(copies.has_value());
      // One copy for the whole run, with `bytes` as the total of the rows: 19 rows of 120 bytes
      // give 2280.
      EXPECT_EQ(*copies,
                (std::vector{CopyOperation<graph::BlockValueId>{
                    graph::BlockValueId{0}, layout.start, graph::BlockValueId{1}, 0, rows * layout.row_bytes,
                    CopyPattern{CopyPattern::Strided{rows, layout.row_bytes, layout.source_stride,
                                                     layout.destination_stride}}}}))
          << rows << " rows of " << layout.row_bytes;
    }
  }
}

// Every (source byte, destination byte) pair the copies move, in the order they are listed.
std::vector<std::pair<std::uint32_t, std::uint32_t>> moved(const Copies& copies) {
  // Reads the pattern itself instead of calling `CopyPattern::rows`, taking a contiguous copy as
  // one row of `copy.bytes`. The pairs stay in list order because one check below depends on the
  // order in which the copies run.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (const auto& copy : copies) {
    const auto* pattern = copy.pattern.get_if<CopyPattern::Strided>();
    const std::uint32_t rows = pattern ? pattern->rows : 1;
    const std::uint32_t row_bytes = pattern ? pattern->row_bytes : copy.bytes;
    for (std::uint32_t row = 0; row < rows; ++row) {
      for (std::uint32_t i = 0; i < row_bytes; ++i) {
        pairs.emplace_back(copy.source_offset + row * (pattern ? pattern->source_stride : 0) + i,
                           copy.destination_offset + row * (pattern ? pattern->destination_stride : 0) + i);
      }
    }
  }
  return pairs;
}

// Builds spans that can fold in walk order, in destination order or in neither, and checks that
// whichever list `from_spans` picks moves exactly the bytes of a plain byte walk.
TEST(FromSpans, MovesEveryByteWhereAByteWalkPutsItInEitherOrder) {
  zel_platform::CheckRng rng(0x7370616e);
  for (int c = 0; c < 300; ++c) {
    // Equal rows cut into pieces, so that runs form in one order or the other.
    const std::uint32_t rows = rng.uniform_inclusive(1U, 12U);
    const std::uint32_t pieces = rng.uniform_inclusive(1U, 6U);
    // Multiples of 4, so that size and alignment allow the pieces to fold and only their order
    // decides whether they do.
    const std::uint32_t piece_bytes = 4 * rng.uniform_inclusive(1U, 8U);
    std::vector<ByteSpan> source;
    std::vector<ByteSpan> destination;
    for (std::uint32_t r = 0; r < rows; ++r) {
      // Source rows are followed by gaps of their own length. The destination instead groups piece
      // p of all rows together: with 2 rows of 3 pieces, row 0 goes to slots 0, 2 and 4 and row 1
      // to slots 1, 3 and 5. The slots fill the destination without overlap.
      source.push_back(ByteSpan{r * pieces * piece_bytes * 2, pieces * piece_bytes});
      for (std::uint32_t p = 0; p < pieces; ++p)
        destination.push_back(ByteSpan{(p * rows + r) * piece_bytes, piece_bytes});
    }
    // Shuffle the destination pieces: the destination order then differs from the walk.
    for (std::size_t k = destination.size(); k > 1; --k) {
      // Shuffling changes only the order of the list. The pieces remain disjoint, so the overlap
      // test in `from_spans` does not turn the destination order away.
      std::swap(destination[k - 1], destination[rng.uniform(std::size_t{0}, k)]);
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    std::vector<std::uint32_t> destination_bytes;
    // Entry k is the destination of the k-th byte of the walk, taken from the shuffled list as it
    // stands.
    for (const ByteSpan& span : destination) {
      for (std::uint32_t i = 0; i < span.bytes; ++i) destination_bytes.push_back(span.offset + i);
    }
    // `k` runs on across the source spans, since the pairing depends on the position in the whole
    // list and not within one span.
    std::size_t k = 0;
    for (const ByteSpan& span : source) {
      for (std::uint32_t i = 0; i < span.bytes; ++i)
        expected.emplace_back(span.offset + i, destination_bytes[k++]);
    }
    // Id 1 allows the destination order. Id 0 makes source and destination the same shard, where a
    // copy may read bytes another one writes, so the order of the walk must be kept.
    for (const std::int32_t destination_id : {1, 0}) {
      auto copies = CopyOperation<std::int32_t>::from_spans(0, destination_id, source, destination);
      ASSERT_TRUE(copies.has_value());
      auto actual = moved(*copies);
      auto sorted_expected = expected;
      // Sorted on both sides because with two shards the copies may come in either order. `actual`
      // and `sorted_expected` are copies, so `expected` keeps its walk order for the check below.
      std::sort(actual.begin(), actual.end());
      std::sort(sorted_expected.begin(), sorted_expected.end());
      EXPECT_EQ(actual, sorted_expected) << "case " << c;
      if (destination_id == 0) {
        // One shard on both sides: the walk order is kept, so the pairs come out in walk order.
        EXPECT_EQ(moved(*copies), expected) << "case " << c;
      }
    }
  }
  // Overlapping destination pieces refuse the destination order and keep the walk.
  const std::vector<ByteSpan> source = {{0, 8}, {64, 8}, {128, 8}};
  // Sorted by destination, the first piece covers bytes 0 to 8 and the next starts at 4, so
  // `from_spans` returns the walk. Where pieces overlap, the last one written decides the result,
  // and another order could leave different bytes. The walk starts with source byte 0 going to
  // destination byte 8.
  const std::vector<ByteSpan> destination = {{8, 8}, {4, 8}, {0, 8}};
  const auto copies = CopyOperation<std::int32_t>::from_spans(0, 1, source, destination);
  ASSERT_TRUE(copies.has_value());
  EXPECT_EQ(moved(*copies).front(), (std::pair<std::uint32_t, std::uint32_t>{0, 8}));
}

// A function-local static, so references to the format outlive every storage built from it.
const mid::layout::TensorFormat& f16_rows() {
  static const mid::layout::TensorFormat format = ts::format(ts::kF16, ts::row_major());
  return format;
}

// Keeps two byte maps for the same views: one of the logical elements and one that also includes
// the padding up to the physical ends. Semantic order must leave padding uncovered, while physical
// order must count it as written.
TEST(UncoveredCopyBytes, PaddedViewsDifferBetweenOrdersAtWordGranularity) {
  zel_platform::CheckRng rng(0x70616464);
  for (int c = 0; c < 200; ++c) {
    const std::uint32_t rows = rng.uniform_inclusive(1U, 6U);
    // Rows of a multiple of 4 two-byte elements are whole 8-byte words, so the word loop below
    // never runs past the end of the maps.
    const std::uint32_t columns = 4 * rng.uniform_inclusive(1U, 6U);
    const std::vector<ShardExtent> shard = ts::extents({{0, rows, rows}, {0, columns, columns}});
    const ShardStorage storage{f16_rows(), shard};
    const std::uint32_t views = rng.uniform_inclusive(0U, 5U);
    std::vector<std::vector<ShardExtent>> extents;
    std::vector<bool> logical(2 * rows * columns, false);
    std::vector<bool> physical(2 * rows * columns, false);
    for (std::uint32_t v = 0; v < views; ++v) {
      const std::uint32_t r0 = rng.uniform_inclusive(0U, rows - 1);
      const std::uint32_t c0 = rng.uniform_inclusive(0U, columns - 1);
      // The draws keep r0 < r1 ≤ r2 ≤ rows, and the same for columns. Views are therefore never
      // empty and their padding stays inside the shard, which physical order needs to be valid.
      const std::uint32_t r1 = rng.uniform_inclusive(r0 + 1, rows);
      const std::uint32_t c1 = rng.uniform_inclusive(c0 + 1, columns);
      const std::uint32_t r2 = rng.uniform_inclusive(r1, rows);  // physical ends, padding inside the shard
      const std::uint32_t c2 = rng.uniform_inclusive(c1, columns);
      extents.push_back(ts::extents({{r0, r1, r2}, {c0, c1, c2}}));
      // Goes up to the physical ends and marks the logical map only below r1 and c1, so each
      // logical byte is also a physical one.
      for (std::uint32_t r = r0; r < r2; ++r) {
        for (std::uint32_t col = c0; col < c2; ++col) {
          for (const std::uint32_t byte : {2 * (r * columns + col), 2 * (r * columns + col) + 1}) {
            physical[byte] = true;
            if (r < r1 && col < c1) logical[byte] = true;
          }
        }
      }
    }
    std::vector<CopyMapping> mappings;
    for (const auto& view : extents) mappings.push_back(CopyMapping{storage, view, view});
    // Takes each order together with the map it has to match. If a view has 3 logical and 4
    // physical columns in a row of 4, bytes 6 and 7 are padding: semantic order clears the whole
    // word, physical order clears nothing.
    for (const auto& [order, written] :
         {std::pair{CopyOrder::Semantic, &logical}, std::pair{CopyOrder::Physical, &physical}}) {
      const auto uncovered = uncovered_copy_bytes(storage, mappings, order);
      ASSERT_TRUE(uncovered.has_value());
      std::vector<bool> cleared(written->size(), false);
      for (const ByteSpan& span : *uncovered) {
        for (std::uint32_t byte = span.offset; byte < span.offset + span.bytes; ++byte) cleared[byte] = true;
      }
      for (std::size_t word = 0; word < cleared.size(); word += 8) {
        // A word counts as a hole if one of its bytes is unwritten, and then all 8 bytes must be
        // in the returned ranges, written ones included.
        const bool hole =
            std::any_of(written->begin() + word, written->begin() + word + 8, [](bool w) { return !w; });
        for (std::size_t byte = word; byte < word + 8; ++byte) ASSERT_EQ(cleared[byte], hole) << "case " << c;
      }
    }
  }
}

TEST(UncoveredCopyBytes, EdgeRows) {
  // Rows of 64 columns are 128 bytes. Writing 50 columns covers 100 of them, and the hole from
  // there is widened down to 96, giving 32 bytes per row.
  const std::vector<ShardExtent> shard = ts::extents({{0, 2, 2}, {0, 64, 64}});
  const ShardStorage storage{f16_rows(), shard};
  const std::vector<ShardExtent> columns_to_50 = ts::extents({{0, 2, 2}, {0, 50, 50}});
  const CopyMapping partial{storage, columns_to_50, columns_to_50};
  EXPECT_EQ(uncovered_copy_bytes(storage, std::span(&partial, 1), CopyOrder::Semantic),
            (std::vector<ByteSpan>{{96, 32}, {224, 32}}));
  // Without mappings the whole storage is one range of 2 × 64 × 2 = 256 bytes.
  EXPECT_EQ(uncovered_copy_bytes(storage, {}, CopyOrder::Semantic), (std::vector<ByteSpan>{{0, 256}}));
  // Two holes a few covered bytes apart round into one range: bytes 6..12 written of 40.
  const std::vector<ShardExtent> twenty_columns = ts::extents({{0, 1, 1}, {0, 20, 20}});
  const ShardStorage small{f16_rows(), twenty_columns};
  // Columns 3 to 6 are bytes 6 to 12. The hole before them widens from 0..6 to 0..8 and the one
  // after from 12..40 to 8..40. The two then touch and must come back as one range, although six
  // bytes between the holes are written.
  const std::vector<ShardExtent> middle = ts::extents({{0, 1, 1}, {3, 6, 6}});
  const CopyMapping few{small, middle, middle};
  EXPECT_EQ(uncovered_copy_bytes(small, std::span(&few, 1), CopyOrder::Semantic),
            (std::vector<ByteSpan>{{0, 40}}));
  // An odd hole at the end is widened down to its word and clamped to the storage size (38 bytes).
  const std::vector<ShardExtent> nineteen_columns = ts::extents({{0, 1, 1}, {0, 19, 19}});
  const ShardStorage odd{f16_rows(), nineteen_columns};
  // 18 columns cover 36 of the 38 bytes. The hole at 36 starts in the word at 32, which would end
  // at 40, so the range is cut to 6 bytes.
  const std::vector<ShardExtent> first_eighteen = ts::extents({{0, 1, 1}, {0, 18, 18}});
  const CopyMapping most{odd, first_eighteen, first_eighteen};
  EXPECT_EQ(uncovered_copy_bytes(odd, std::span(&most, 1), CopyOrder::Semantic),
            (std::vector<ByteSpan>{{32, 6}}));
  // The view has 70 columns in a storage of 64, and a view that reaches outside the storage is
  // refused.
  const std::vector<ShardExtent> outside = ts::extents({{0, 2, 2}, {0, 70, 70}});
  const CopyMapping too_far{storage, outside, outside};
  EXPECT_THAT(uncovered_copy_bytes(storage, std::span(&too_far, 1), CopyOrder::Physical),
              IsErrDebug("InvalidView"));
  // The physical end 4 lies below the start 8, so the storage has no valid size. This is an error
  // even with no mappings to walk.
  const std::vector<ShardExtent> inverted = ts::extents({{0, 2, 2}, {8, 8, 4}});
  EXPECT_THAT(uncovered_copy_bytes(ShardStorage{f16_rows(), inverted}, {}, CopyOrder::Semantic),
              IsErrDebug("Overflow"));
}

TEST(StorageBytes, ProductOfPhysicalSizesInThirtyTwoBits) {
  const auto bytes = [](mid::layout::Precision precision, std::vector<ShardExtent> extents) {
    const mid::layout::TensorFormat format = ts::format(std::move(precision), ts::row_major());
    return storage_bytes(ShardStorage{format, extents});
  };
  // Sizes come from the physical ends: (8 − 4) × 64 elements of 2 bytes are 512. The logical ends
  // 6 and 50 play no part.
  EXPECT_EQ(bytes(ts::kF16, ts::extents({{4, 6, 8}, {0, 50, 64}})), 512U);
  EXPECT_EQ(bytes(ts::kF8, ts::extents({{0, 3, 3}})), 3U);
  EXPECT_EQ(bytes(ts::kF32, ts::extents({{0, 3, 3}})), 12U);
  // With no extents the product is 1, so the storage is a single 4-byte element.
  EXPECT_EQ(bytes(ts::kF32, {}), 4U);
  EXPECT_THAT(bytes(ts::kF16, ts::extents({{8, 8, 4}})), IsErrDebug("Overflow"));
  // 65536 × 65535 is 2^32 − 65536 and still fits in 32 bits. One more column gives exactly 2^32,
  // the first size that is refused.
  EXPECT_EQ(bytes(ts::kF8, ts::extents({{0, 65536, 65536}, {0, 65535, 65535}})), 65536U * 65535U);
  EXPECT_THAT(bytes(ts::kF8, ts::extents({{0, 65536, 65536}, {0, 65536, 65536}})), IsErrDebug("Overflow"));
  // The element count alone is just under 2^64 and the element size of 4 takes the product past
  // it, so `Overflow` has to be reported even when 64 bits are not enough.
  EXPECT_THAT(bytes(ts::kF32, ts::extents({{0, 0xFFFFFFFF, 0xFFFFFFFF}, {0, 0xFFFFFFFF, 0xFFFFFFFF}})),
              IsErrDebug("Overflow"));
}

// An error turns into an empty list, which could match an empty plan by accident. The caller below
// therefore also requires its clears to be non-empty.
std::vector<ByteSpan> unwrap_or_empty(std::expected<std::vector<ByteSpan>, StorageError> spans) {
  return spans.value_or(std::vector<ByteSpan>{});
}

TEST(CopyPlanForDestination, ChoosesBetweenDirectCopiesAndStaging) {
  const auto plan = [](const mid::layout::TensorType& destination, const std::vector<ShardExtent>& extents,
                       const std::vector<CopyMapping>& mappings, CopyOrder order) {
    // A failed plan is recorded as a test failure and replaced by an empty one, so the remaining
    // cases still run.
    auto result = CopyPlan::for_destination(destination, extents, mappings, order);
    EXPECT_TRUE(result.has_value());
    return result.value_or(CopyPlan{});
  };
  const std::vector<ShardExtent> matrix = ts::extents({{0, 16, 16}, {0, 16, 16}});
  const mid::layout::TensorType rows = ts::tensor(ts::kF16, ts::row_major(), {16, 16});

  // No mappings: the whole shard is cleared, nothing staged.
  EXPECT_EQ(plan(rows, matrix, {}, CopyOrder::Semantic), (CopyPlan{{{0, 512}}, std::nullopt}));

  // Equal orders with aligned spans go direct whatever the costs.
  const CopyMapping same{ShardStorage{rows.format, matrix}, matrix, matrix};
  // The view covers all 512 bytes and the layouts are equal, so the plan has neither clears nor
  // staging.
  EXPECT_EQ(plan(rows, matrix, {same}, CopyOrder::Semantic), CopyPlan{});

  // An odd-byte destination span stages even between equal orders: 3 of 4 F16 columns are 6 bytes a row.
  const std::vector<ShardExtent> narrow = ts::extents({{0, 16, 16}, {0, 3, 3}});
  const std::vector<ShardExtent> four_columns = ts::extents({{0, 16, 16}, {0, 4, 4}});
  const mid::layout::TensorType narrow_rows = ts::tensor(ts::kF16, ts::row_major(), {16, 4});
  const CopyMapping odd{ShardStorage{narrow_rows.format, narrow}, narrow, narrow};
  // Source and destination are both row-major, so layout is not the reason to stage here: each row
  // writes 6 of its 8 bytes. With equal layouts there is nothing to convert, hence no
  // rearrangement.
  const CopyPlan odd_plan = plan(narrow_rows, four_columns, {odd}, CopyOrder::Semantic);
  ASSERT_TRUE(odd_plan.staging.has_value());
  EXPECT_FALSE(odd_plan.staging->rearrangement.has_value());
  EXPECT_EQ(odd_plan.staging->tensor_type, ts::tensor(ts::kF16, ts::row_major(), {16, 4}));

  // F16 block-major from row-major: staged with a rearrangement and no clears; the staging drops padding.
  const std::vector<ShardExtent> padded = ts::extents({{0, 16, 16}, {0, 12, 16}});
  const mid::layout::TensorType blocked = ts::tensor(ts::kF16, ts::block_major(16, 16), {16, 12});
  const std::vector<ShardExtent> source_extents = ts::extents({{0, 16, 16}, {0, 12, 12}});
  const mid::layout::TensorType source_rows = ts::tensor(ts::kF16, ts::row_major(), {16, 12});
  const std::vector<ShardExtent> logical = ts::extents({{0, 16, 16}, {0, 12, 12}});
  const CopyMapping into_blocks{ShardStorage{source_rows.format, source_extents}, source_extents, logical};
  const CopyPlan blocked_plan = plan(blocked, padded, {into_blocks}, CopyOrder::Semantic);
  ASSERT_TRUE(blocked_plan.staging.has_value());
  // The destination has 12 logical and 16 physical columns. The staging extents must end at 12 in
  // both, so padding is not staged.
  EXPECT_EQ(blocked_plan.staging->extents, logical);
  EXPECT_EQ(blocked_plan.staging->rearrangement,
            std::optional(std::pair(ts::layout(ts::row_major()), blocked.format.layout)));
  EXPECT_TRUE(blocked_plan.clears.empty());

  // F32 block-major: staged without a rearrangement, with the semantic clears (the padding columns).
  const mid::layout::TensorType blocked32 = ts::tensor(ts::kF32, ts::block_major(16, 16), {16, 12});
  const mid::layout::TensorType source32 = ts::tensor(ts::kF32, ts::row_major(), {16, 12});
  // Same extents and mapping as the F16 case, so the element type is the only input that can
  // account for the missing rearrangement.
  const CopyMapping into_blocks32{ShardStorage{source32.format, source_extents}, source_extents, logical};
  const CopyPlan blocked32_plan = plan(blocked32, padded, {into_blocks32}, CopyOrder::Semantic);
  ASSERT_TRUE(blocked32_plan.staging.has_value());
  EXPECT_FALSE(blocked32_plan.staging->rearrangement.has_value());
  EXPECT_EQ(blocked32_plan.clears,
            unwrap_or_empty(uncovered_copy_bytes(ShardStorage{blocked32.format, padded},
                                                 std::span(&into_blocks32, 1), CopyOrder::Semantic)));
  // Columns 12 to 16 of the destination are padding that semantic order leaves unwritten, so there
  // must be something to clear. This also stops the comparison above from passing on two empty
  // lists.
  EXPECT_FALSE(blocked32_plan.clears.empty());

  // Physical order: only the clears, never staging.
  EXPECT_EQ(plan(blocked, padded, {into_blocks}, CopyOrder::Physical).staging, std::nullopt);
}

// The expected choice is worked out from the two prices and not fixed in the test, so it still
// holds if the price of packing changes.
TEST(CopyPlanForDestination, CostTieStages) {
  // An AMP-Left F16 destination from a row-major source with aligned spans: direct costs 160 per piece; the
  // staged price is the packing price. Compare against the same inputs' prices so the tie is exact.
  const std::vector<ShardExtent> extents = ts::extents({{0, 16, 16}, {0, 16, 16}});
  const mid::layout::TensorType destination =
      ts::tensor(ts::kF16, ts::amp(mid::layout::AmpOrder::Output), {16, 16});
  const mid::layout::TensorType source = ts::tensor(ts::kF16, ts::row_major(), {16, 16});
  const CopyMapping mapping{ShardStorage{source.format, extents}, extents, extents};
  const auto plan =
      CopyPlan::for_destination(destination, extents, std::span(&mapping, 1), CopyOrder::Semantic);
  ASSERT_TRUE(plan.has_value());
  // Count the direct pieces the way the planner does.
  const auto source_spans = storage::byte_spans(ShardStorage{source.format, extents}, extents, false);
  const auto destination_spans =
      storage::byte_spans(ShardStorage{destination.format, extents}, extents, false);
  std::uint64_t pieces = 0;
  // Only the number of pieces matters, so the visitor ignores their offsets. The pieces are
  // counted before any folding into strided copies.
  ASSERT_TRUE(
      for_each_copy_span(*source_spans, *destination_spans, [&pieces](const CopyPiece&) { ++pieces; }));
  const std::uint64_t direct = 160 * pieces;
  // 256 is the element count of the 16 × 16 shard.
  const std::uint64_t staged = estimate::cycles::row_major_pack_cycles(destination, 256);
  // `>=` puts equal prices on the staging side; direct copies are expected only when they are
  // strictly cheaper.
  EXPECT_EQ(plan->staging.has_value(), direct >= staged);
}

}  // namespace
}  // namespace zel_codegen::low::copy
