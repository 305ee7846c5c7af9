/*
 * Plans how a set of mappings is copied into a destination shard: straight into place or through a
 * row-major staging buffer, and which destination bytes need clearing because no mapping writes
 * them. `CopyPlan::for_destination` walks the byte spans of both sides, prices the direct way
 * against the staged one and then asks `uncovered_copy_bytes` for the gaps. Spans come from an
 * optional cache or are walked into scratch vectors, so a span list must be used before its
 * scratch vector is filled again. A physical copy skips the pricing and gets only its clears.
 */
#include "zel_codegen/low/copy.hpp"

#include "zel_codegen/estimate/cycles.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::low::copy {

using storage::ByteSpan;
using storage::StorageError;

namespace {
using mid::layout::ElementOrder;
using mid::layout::ShardExtent;
using zel_platform::saturating_add;
using zel_platform::saturating_mul;

// The spans of `view` (storage order when `storage_order`, else logical): from `cache` when there is one,
// else walked into `scratch`.
std::expected<std::span<const ByteSpan>, StorageError> spans_of(storage::span_cache::SpanCache* cache,
                                                                const storage::ShardStorage& storage,
                                                                std::span<const ShardExtent> view,
                                                                bool storage_order,
                                                                std::vector<ByteSpan>& scratch) {
  if (cache != nullptr) {
    // The returned span borrows from the cache's vector here and from `scratch` below; it owns
    // nothing.
    ZEL_TRY(const std::vector<ByteSpan>* spans, cache->spans(storage, view, storage_order));
    return std::span<const ByteSpan>(*spans);
  }
  ZEL_TRY_VOID(storage::span_cache::spans_into(storage, view, storage_order, scratch));
  return std::span<const ByteSpan>(scratch);
}

constexpr std::uint64_t kMessageBytes = zel_platform::ZEL21_MAX_MESSAGE_BYTES;
// The direct copy price per message-sized piece and the zero fill of a padded destination (bytes per cycle
// and start-up cycles).
constexpr std::uint64_t kCyclesPerPiece = 160;
// Filling 100 bytes is priced at 3 cycles, rounded up from 100 / 48, plus the 11 start-up cycles.
constexpr std::uint64_t kFillBytesPerCycle = 48;
constexpr std::uint64_t kFillStartCycles = 11;

std::unexpected<StorageError> overflow() {
  return std::unexpected(StorageError{StorageError::Overflow{}});
}

std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) {
  // Rounding up through the remainder avoids the overflow that adding `divisor - 1` could cause
  // near the top of the range; 9 over 8 gives 2.
  return value / divisor + (value % divisor != 0);
}

bool word_aligned(const ByteSpan& span) {
  // The length matters as well as the offset, since a span that ends inside a word shares that
  // word with its neighbour.
  return span.offset % 4 == 0 && span.bytes % 4 == 0;
}

std::vector<ShardExtent> without_padding(std::span<const ShardExtent> extents) {
  std::vector<ShardExtent> result(extents.begin(), extents.end());
  for (ShardExtent& extent : result) extent.physical_end = extent.logical_end;
  return result;
}

bool has_padding(std::span<const ShardExtent> extents) {
  return std::any_of(extents.begin(), extents.end(),
                     [](const ShardExtent& extent) { return extent.physical_end > extent.logical_end; });
}

// The destination orders whose F16 staging is converted by a rearrangement kernel.
bool rearranged_from_staging(const mid::layout::TensorFormat& format) {
  if (!format.precision.is<mid::layout::Precision::F16>()) return false;
  const ElementOrder& order = format.layout.order;
  // A block-major order is decided here, so a transposed one gets staging without a rearrangement.
  if (const auto* block = order.get_if<ElementOrder::BlockMajor>()) return !block->order.is_transposed();
  return order.is_amp(mid::layout::AmpOrder::Left) || order.is_amp(mid::layout::AmpOrder::TransposedRight);
}

mid::layout::Layout staging_layout() {
  return mid::layout::Layout{ElementOrder{ElementOrder::RowMajor{}}, mid::layout::TensorTiling{1, 1, {}},
                             mid::layout::MemoryClass::Zel21Standard};
}
}  // namespace

// Multiplies the element size by the physical size of each axis, padding included: 2-byte elements
// over 4 by 8 take 64 bytes. Reversed extents and totals beyond 32 bits both report an overflow;
// the 32-bit limit lets offsets and lengths fit the fields of a `ByteSpan`.
std::expected<std::uint32_t, StorageError> storage_bytes(const storage::ShardStorage& storage) {
  std::uint64_t total = storage.format.precision.element_size();
  for (const ShardExtent& extent : storage.extents) {
    if (extent.physical_end < extent.start) return overflow();
    const auto next = zel_platform::checked_mul<std::uint64_t>(total, extent.physical_end - extent.start);
    if (!next) return overflow();
    total = *next;
  }
  if (total > std::numeric_limits<std::uint32_t>::max()) return overflow();
  return static_cast<std::uint32_t>(total);
}

// Collects the spans all mappings write, sorts them and sweeps once from offset 0, recording each
// hole. A semantic copy does not count padding as written, so padding shows up among the gaps; a
// physical copy counts it as covered.
std::expected<std::vector<ByteSpan>, StorageError> uncovered_copy_bytes(
    const storage::ShardStorage& destination, std::span<const CopyMapping> mappings, CopyOrder order,
    storage::span_cache::SpanCache* cache) {
  ZEL_TRY(const std::uint32_t total, storage_bytes(destination));
  std::vector<ByteSpan> coverage;
  // Lists kept across the mappings: a view's spans, and its extents without padding.
  std::vector<ByteSpan> spans;
  std::vector<ShardExtent> logical;
  // Only the bytes written count, not the order a copy writes them in: storage order has the fewest runs.
  for (const CopyMapping& mapping : mappings) {
    if (order == CopyOrder::Semantic) {
      logical.assign(mapping.destination_view.begin(), mapping.destination_view.end());
      for (ShardExtent& extent : logical) extent.physical_end = extent.logical_end;
    }
    ZEL_TRY(const std::span<const ByteSpan> written,
            spans_of(cache, destination,
                     order == CopyOrder::Semantic ? std::span(logical) : mapping.destination_view,
                     /*storage_order=*/true, spans));
    coverage.insert(coverage.end(), written.begin(), written.end());
  }
  storage::sort_byte_spans(coverage);
  // An empty span at the very end makes the sweep see a hole after the last written byte, and with
  // no mappings it turns the whole storage into one gap.
  coverage.push_back(ByteSpan{total, 0});
  std::vector<ByteSpan> gaps;
  std::uint64_t covered_end = 0;
  for (const ByteSpan& span : coverage) {
    const std::uint64_t end = static_cast<std::uint64_t>(span.offset) + span.bytes;
    if (end > total) return std::unexpected(StorageError{StorageError::InvalidView{}});
    if (span.offset > covered_end) {
      // Gaps are widened to 8-byte boundaries, with the end capped at the storage size. With bytes
      // 10 to 20 unwritten the gap becomes 8 to 24, which takes in bytes a mapping writes, so
      // clearing has to come before the copy.
      const std::uint64_t gap_start = covered_end / 8 * 8;
      const std::uint64_t gap_end = std::min<std::uint64_t>(ceil_div(span.offset, 8) * 8, total);
      // Widening can make neighbouring gaps touch or overlap; those are merged by extending the
      // last one, so the result stays sorted and disjoint.
      if (gaps.empty() || static_cast<std::uint64_t>(gaps.back().offset) + gaps.back().bytes < gap_start) {
        gaps.push_back(
            ByteSpan{static_cast<std::uint32_t>(gap_start), static_cast<std::uint32_t>(gap_end - gap_start)});
      } else {
        gaps.back().bytes = static_cast<std::uint32_t>(gap_end - gaps.back().offset);
      }
    }
    // Written spans may overlap or nest, and the maximum keeps a short span inside a longer one
    // from moving the end back.
    covered_end = std::max(covered_end, end);
  }
  return gaps;
}

std::expected<CopyPlan, StorageError> CopyPlan::for_destination(const mid::layout::TensorType& destination,
                                                                std::span<const ShardExtent> extents,
                                                                std::span<const CopyMapping> mappings,
                                                                CopyOrder order,
                                                                storage::span_cache::SpanCache* cache) {
  const storage::ShardStorage storage{destination.format, extents};
  // Physical copies are never staged, whatever the orders or alignment of the two sides.
  if (order == CopyOrder::Physical) {
    ZEL_TRY(std::vector<ByteSpan> clears,
            uncovered_copy_bytes(storage, mappings, CopyOrder::Physical, cache));
    return CopyPlan{std::move(clears), std::nullopt};
  }
  const ElementOrder& destination_order = destination.format.layout.order;
  bool unaligned_destination = false;
  bool direct_possible = true;
  bool same_orders = true;
  std::uint64_t messages = 0;
  std::vector<ByteSpan> source_scratch;
  std::vector<ByteSpan> destination_scratch;
  for (const CopyMapping& mapping : mappings) {
    // Both sides are walked in logical order so that the two lists can be paired piece by piece
    // even if their element orders differ.
    ZEL_TRY(const std::span<const ByteSpan> source_spans,
            spans_of(cache, mapping.source, mapping.source_view, /*storage_order=*/false, source_scratch));
    ZEL_TRY(const std::span<const ByteSpan> destination_spans,
            spans_of(cache, storage, mapping.destination_view, /*storage_order=*/false, destination_scratch));
    if (!(mapping.source.format.layout.order == destination_order)) same_orders = false;
    const bool sources_aligned = std::all_of(source_spans.begin(), source_spans.end(), word_aligned);
    const bool destinations_aligned =
        std::all_of(destination_spans.begin(), destination_spans.end(), word_aligned);
    if (!destinations_aligned) unaligned_destination = true;
    if (!sources_aligned || !destinations_aligned) direct_possible = false;
    // Message counting stops once a direct copy is ruled out, but the loop goes on because later
    // mappings can still change the alignment and order flags.
    if (!direct_possible) continue;
    const auto walked =
        for_each_copy_span(source_spans, destination_spans, [&messages](const CopyPiece& piece) {
          // Each piece is rounded up to whole messages on its own, so many short pieces cost more
          // than one long piece of the same size.
          messages = saturating_add<std::uint64_t>(messages, ceil_div(piece.bytes, kMessageBytes));
        });
    // Span lists that cannot be paired rule out the priced direct way but are not reported as an
    // error.
    if (!walked) direct_possible = false;
  }
  ZEL_TRY(const std::uint32_t total, storage_bytes(storage));
  // Saturation keeps a huge cost at the maximum instead of letting it wrap to a small number that
  // would win the comparison; 3 messages cost 480 cycles.
  std::uint64_t direct_cost = saturating_mul<std::uint64_t>(kCyclesPerPiece, messages);
  if (has_padding(extents)) {
    direct_cost =
        saturating_add<std::uint64_t>(direct_cost, ceil_div(total, kFillBytesPerCycle) + kFillStartCycles);
  }
  const std::uint64_t element_size = destination.format.precision.element_size();
  const std::uint64_t staged_cost =
      estimate::cycles::row_major_pack_cycles(destination, ceil_div(total, element_size));
  // Equal orders with an aligned destination go direct without regard to cost or source alignment.
  // Otherwise the direct way must be possible and strictly cheaper, so a tie goes to staging.
  const bool direct =
      (!unaligned_destination && same_orders) || (direct_possible && direct_cost < staged_cost);
  CopyPlan plan;
  if (!direct) {
    // The staging buffer keeps the destination's shape and precision but is row-major and has no
    // padding.
    CopyStaging staging{
        mid::layout::TensorType{destination.shape,
                                mid::layout::TensorFormat{destination.format.precision, staging_layout()}},
        without_padding(extents), std::nullopt};
    if (rearranged_from_staging(destination.format)) {
      staging.rearrangement = std::pair(staging_layout(), destination.format.layout);
    }
    plan.staging = std::move(staging);
  }
  // A plan with a rearrangement leaves `clears` empty; direct copies and staging without a
  // rearrangement get the gaps of a semantic copy.
  if (!plan.staging || !plan.staging->rearrangement) {
    ZEL_TRY(plan.clears, uncovered_copy_bytes(storage, mappings, CopyOrder::Semantic, cache));
  }
  return plan;
}

}  // namespace zel_codegen::low::copy
