// Self-checks of the micro-panel split of copy mappings: the pieces move every byte where the unsplit copy
// moves it, and a copy that ends at the last row of both tensors carries the row padding up to the next
// 16-row boundary in whole words, never more.
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "zel_codegen/low/expand/mapping.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::low::expand::tests {

using graph::BlockValue;
using graph::ShardDefinition;
using graph::ShardView;
using mid::layout::AmpOrder;
using mid::layout::AxisTiling;
using mid::layout::Padding;
using mid::layout::TensorAxis;
using storage::ByteSpan;
using zel_platform::CheckRng;
using zel_platform::check::unwrap;
namespace ts = test_support;

namespace {
using Pairing = std::set<std::pair<std::uint32_t, std::uint32_t>>;

// Pairs the k-th source byte with the k-th destination byte, whatever the span boundaries on
// either side. Source spans {0, 2 bytes} and {8, 2 bytes} with a destination span {4, 4 bytes}
// give (0, 4), (1, 5), (8, 6) and (9, 7). Bytes beyond the shorter side are left out.
void pair_bytes(const std::vector<ByteSpan>& source, const std::vector<ByteSpan>& destination,
                Pairing& into) {
  std::vector<std::uint32_t> left;
  for (const ByteSpan& span : source) {
    for (std::uint32_t i = 0; i < span.bytes; ++i) left.push_back(span.offset + i);
  }
  std::size_t k = 0;
  for (const ByteSpan& span : destination) {
    for (std::uint32_t i = 0; i < span.bytes && k < left.size(); ++i)
      into.emplace(left[k++], span.offset + i);
  }
}

storage::ShardStorage storage_of(const BlockValue& shard) {
  return storage::ShardStorage{shard.tensor_type->format, shard.extents};
}

// Adds the byte pairs of one copy to `into`, so calling it for each piece builds up the union of a
// split copy. `physical` chooses between spans in storage and spans of the logical elements.
void pairing(const BlockValue& source, const ShardView& source_view, const BlockValue& destination,
             const ShardView& destination_view, bool physical, Pairing& into) {
  if (physical) {
    pair_bytes(unwrap(storage::physical_byte_spans(storage_of(source), source_view.extents)),
               unwrap(storage::physical_byte_spans(storage_of(destination), destination_view.extents)), into);
  } else {
    pair_bytes(unwrap(storage::byte_spans(storage_of(source), source_view.extents, false)),
               unwrap(storage::byte_spans(storage_of(destination), destination_view.extents, false)), into);
  }
}

// Rounds up to a multiple of 16: 1 and 16 give 16, 17 gives 32.
std::uint32_t ceil16(std::uint32_t value) {
  return (value + 15) / 16 * 16;
}
}  // namespace

// Copies the leading columns of a wide panel into a narrower one and compares three byte pairings:
// the logical one, the unsplit physical one and the union of the split pieces.
ZEL_CHECK(low::expand::tests, physical_micro_panels_preserve_retile_coordinates) {
  CheckRng rng(0x726574696c65);
  for (int c = 0; c < 128; ++c) {
    const std::uint32_t rows = rng.uniform_inclusive(1U, 120U);
    const std::uint32_t k = rng.uniform_inclusive(0U, 18U);
    const std::uint32_t source_columns = 16 * k + 32;
    // At most 16 * (k + 1), which is 16 less than the source. With k = 3 the source has 80 columns
    // and the destination 16, 32, 48 or 64, so the source view is always a true part of its shard.
    const std::uint32_t destination_columns = 16 * (rng.uniform_inclusive(0U, k) + 1);
    const auto panel_type = [rows](std::uint32_t columns) {
      mid::layout::TensorType type = ts::tensor(ts::kF16, ts::amp(AmpOrder::Left), {rows, columns});
      type.format.layout.tiling.axes = {
          AxisTiling{TensorAxis{TensorAxis::FromEnd{2}}, 1, 1, 1, 1, 1, Padding::Reject, std::nullopt},
          AxisTiling{TensorAxis{TensorAxis::FromEnd{1}}, 1, 1, columns, columns, 1, Padding::Zero,
                     std::nullopt}};
      return type;
    };
    const ShardDefinition staging{ShardDefinition::Staging{}};
    const BlockValue source =
        ts::shard(0, 0, panel_type(source_columns),
                  ts::extents({{0, rows, rows}, {0, source_columns, source_columns}}), staging);
    const BlockValue destination =
        ts::shard(1, 1, panel_type(destination_columns),
                  ts::extents({{0, rows, rows}, {0, destination_columns, destination_columns}}), staging);
    // Cut to the destination's width, so both views cover the same rows and columns and their
    // bytes can be paired one to one.
    const ShardView source_view{
        source.id, ts::extents({{0, rows, rows}, {0, destination_columns, destination_columns}})};
    const ShardView destination_view = ts::full_view(destination);
    const auto pieces = unwrap(
        mapping::split_mapping_at_panel_boundaries(source, source_view, destination, destination_view));
    Pairing logical;
    Pairing physical;
    pairing(source, source_view, destination, destination_view, false, logical);
    pairing(source, source_view, destination, destination_view, true, physical);
    // Establishes that the unsplit physical copy is itself correct before the pieces are held to
    // the same result.
    ZEL_ASSERT_EQ(physical, logical);
    Pairing pieced;
    for (const auto& [source_piece, destination_piece] : pieces) {
      pairing(source, source_piece, destination, destination_piece, true, pieced);
    }
    // Sets are compared, so the order of the pieces doesn't matter, but a byte that is missing or
    // lands elsewhere does.
    ZEL_ASSERT_EQ(pieced, logical);
  }
}

ZEL_CHECK(low::expand::tests, randomized_micro_panel_mappings_carry_word_aligned_row_padding) {
  CheckRng rng(0x7061646465645f72);
  for (int c = 0; c < 256; ++c) {
    const std::uint32_t rows = rng.uniform_inclusive(1U, 64U);
    const bool padded_source = rng.coin();
    const ShardDefinition staging{ShardDefinition::ExchangeStaging{}};
    // The source is padded either to 64 rows, like the destination, or only to the next multiple
    // of 16. With 20 rows it ends at 64 or 32.
    const std::uint32_t source_end = padded_source ? 64 : ceil16(rows);
    const BlockValue source =
        ts::shard(0, 0, ts::tensor(ts::kF16, ts::amp(AmpOrder::TransposedLeft), {rows, 16}),
                  ts::extents({{0, rows, source_end}, {0, 16, 16}}), staging);
    const BlockValue destination = ts::shard(1, 1, ts::tensor(ts::kF16, ts::block_major(64, 16), {rows, 16}),
                                             ts::extents({{0, rows, 64}, {0, 16, 16}}), staging);
    // The full views may have different physical ends, 32 against 64 rows in that example, and the
    // split must still succeed.
    const auto split = mapping::split_mapping_at_panel_boundaries(source, ts::full_view(source), destination,
                                                                  ts::full_view(destination));
    if (!split) ZEL_FAIL("case {}, rows {}: {}", c, rows, split.error());
    ShardView trimmed_source = ts::full_view(source);
    ShardView trimmed_destination = ts::full_view(destination);
    // Cuts both views at the next 16-row boundary. Getting the same pieces as before shows that
    // padding past that boundary plays no part in the split.
    trimmed_source.extents[0].physical_end = ceil16(rows);
    trimmed_destination.extents[0].physical_end = ceil16(rows);
    const auto trimmed =
        mapping::split_mapping_at_panel_boundaries(source, trimmed_source, destination, trimmed_destination);
    ZEL_ASSERT(trimmed.has_value() && *trimmed == *split, "case {}, rows {}", c, rows);
    std::uint64_t source_bytes = 0;
    std::uint64_t destination_bytes = 0;
    for (const auto& [source_piece, destination_piece] : *split) {
      for (const ByteSpan& span :
           unwrap(storage::physical_byte_spans(storage_of(source), source_piece.extents))) {
        // Padding fills out odd row counts, so each source span must start and end on a four-byte
        // word.
        ZEL_ASSERT(span.offset % 4 == 0 && span.bytes % 4 == 0, "case {}, rows {}", c, rows);
        source_bytes += span.bytes;
      }
      for (const ByteSpan& span :
           unwrap(storage::physical_byte_spans(storage_of(destination), destination_piece.extents))) {
        destination_bytes += span.bytes;
      }
    }
    // A row is 16 columns of two bytes, or 32 bytes, so 20 rows must carry 32 * 32 = 1024 bytes.
    // Because sizes are summed over the pieces, padding carried too far or bytes carried twice
    // would exceed this total.
    ZEL_ASSERT_EQ(source_bytes, std::uint64_t{32} * ceil16(rows));
    ZEL_ASSERT(destination_bytes == source_bytes, "case {}, rows {}", c, rows);
  }
}

}  // namespace zel_codegen::low::expand::tests
