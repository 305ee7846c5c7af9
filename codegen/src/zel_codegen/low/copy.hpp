// Local copies: the on-tile byte copy record (`CopyOperation`, generic over the shard id type), the order in
// which the bytes of two views are paired (`CopyOrder`), the routines that turn two byte-span lists into the
// fewest copies (`CopyOperation::from_spans`, `coalesce_copies`, `for_each_copy_span`), and the fill plan of
// one destination shard (`CopyPlan::for_destination`, `uncovered_copy_bytes`).
//
// Every copy is one launch of an on-tile copy routine, so runs of equal rows are folded into one contiguous
// or strided copy. Everything here is pure.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_codegen/storage/span_cache.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::low::copy {

// How the bytes of a copy are laid out.
struct CopyPattern {
  // One run of `bytes` bytes on each side.
  struct Contiguous {
    ZEL_UNIT(Contiguous)
  };
  // `rows` runs of `row_bytes`; run r starts at offset + r × stride on each side.
  struct Strided {
    std::uint32_t rows = 0;
    std::uint32_t row_bytes = 0;
    std::uint32_t source_stride = 0;
    std::uint32_t destination_stride = 0;
    ZEL_RECORD(Strided, rows, row_bytes, source_stride, destination_stride)
  };
  std::variant<Contiguous, Strided> value;
  ZEL_UNION(CopyPattern, value)

  // The pattern as rows: a contiguous copy of `bytes` bytes is one row of them.
  [[nodiscard]] Strided rows(std::uint32_t bytes) const noexcept {
    if (const auto* strided = std::get_if<Strided>(&value)) return *strided;
    return Strided{1, bytes, 0, 0};
  }
};

// The order in which the bytes of two views are paired: logical element order, or storage byte order.
ZEL_ENUM(CopyOrder, std::uint8_t, Semantic, Physical)

// One piece of the pairing walk: `bytes` bytes from `source_offset` to `destination_offset`.
struct CopyPiece {
  std::uint32_t source_offset = 0;
  std::uint32_t destination_offset = 0;
  std::uint32_t bytes = 0;
  ZEL_RECORD(CopyPiece, source_offset, destination_offset, bytes)
};

namespace detail {
// One side of the pairing walk: the span being read, where its next byte is and how many bytes are left in
// it. Spans of 0 bytes are skipped.
class SpanCursor {
 public:
  explicit SpanCursor(std::span<const storage::ByteSpan> spans) : spans_(spans) {}

  // Moves onto the first span with bytes from the current one on; false when none is left.
  bool enter() {
    while (index_ < spans_.size() && spans_[index_].bytes == 0) ++index_;
    if (index_ == spans_.size()) return false;
    offset_ = spans_[index_].offset;
    left_ = spans_[index_].bytes;
    return true;
  }
  // Moves on to the next span once the current one is used up; false when none is left.
  bool refill() {
    if (left_ != 0) return true;
    ++index_;
    return enter();
  }
  void take(std::uint32_t bytes) {
    offset_ += bytes;
    left_ -= bytes;
  }
  [[nodiscard]] std::uint64_t offset() const { return offset_; }
  [[nodiscard]] std::uint32_t left() const { return left_; }

 private:
  std::span<const storage::ByteSpan> spans_;
  std::size_t index_ = 0;
  std::uint64_t offset_ = 0;
  std::uint32_t left_ = 0;
};

// The pairing walk over two span lists; `visit(piece)` is called for every common piece in walk order.
// Spans of 0 bytes are skipped. Unequal totals are `InvalidView`, a running offset past 32 bits `Overflow`.
template <class Visitor>
[[nodiscard]] std::expected<void, storage::StorageError> pair_spans(
    std::span<const storage::ByteSpan> source, std::span<const storage::ByteSpan> destination,
    Visitor&& visit) {
  constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
  SpanCursor source_cursor(source);
  SpanCursor destination_cursor(destination);
  bool source_more = source_cursor.enter();
  bool destination_more = destination_cursor.enter();
  while (source_more && destination_more) {
    const std::uint32_t piece = std::min(source_cursor.left(), destination_cursor.left());
    visit(CopyPiece{static_cast<std::uint32_t>(source_cursor.offset()),
                    static_cast<std::uint32_t>(destination_cursor.offset()), piece});
    source_cursor.take(piece);
    destination_cursor.take(piece);
    if (source_cursor.offset() > limit || destination_cursor.offset() > limit) {
      return std::unexpected(storage::StorageError{storage::StorageError::Overflow{}});
    }
    source_more = source_cursor.refill();
    destination_more = destination_cursor.refill();
  }
  if (source_more != destination_more) {
    return std::unexpected(storage::StorageError{storage::StorageError::InvalidView{}});
  }
  return {};
}
}  // namespace detail

// Calls `visit(piece)` once per common piece of the two span lists, in walk order.
template <class Visitor>
[[nodiscard]] std::expected<void, storage::StorageError> for_each_copy_span(
    std::span<const storage::ByteSpan> source, std::span<const storage::ByteSpan> destination,
    Visitor&& visit) {
  return detail::pair_spans(source, destination, visit);
}

// One on-tile copy between two shards of one tile. `Id` is the shard id type: `BlockValueId` in programs.
template <class Id>
struct CopyOperation {
  Id source{};
  std::uint32_t source_offset = 0;
  Id destination{};
  std::uint32_t destination_offset = 0;
  std::uint32_t bytes = 0;  // total bytes moved (rows × row_bytes for a strided copy, clamped to 32 bits)
  CopyPattern pattern;
  ZEL_RECORD(CopyOperation, source, source_offset, destination, destination_offset, bytes, pattern)

  // The copies that move the source bytes onto the destination bytes in step, equal rows coalesced. With two
  // different shards the destination-ordered pairing is used when it needs strictly fewer copies.
  [[nodiscard]] static std::expected<std::vector<CopyOperation>, storage::StorageError> from_spans(
      Id source, Id destination, std::span<const storage::ByteSpan> source_spans,
      std::span<const storage::ByteSpan> destination_spans);
};

namespace detail {
[[nodiscard]] constexpr bool multiple_of(std::uint64_t value, std::uint64_t divisor) noexcept {
  return value % divisor == 0;
}
}  // namespace detail

// Folds runs of equal rows of contiguous copies into one contiguous or strided copy each; short runs of
// 8-aligned large rows stay separate rows (a single wide copy routine moves them faster).
template <class Id>
[[nodiscard]] std::vector<CopyOperation<Id>> coalesce_copies(std::vector<CopyOperation<Id>> copies) {
  using detail::multiple_of;
  std::vector<CopyOperation<Id>> result;
  result.reserve(copies.size());
  std::size_t i = 0;
  const std::size_t count = copies.size();
  while (i < count) {
    const CopyOperation<Id>& first = copies[i];
    if (i + 1 == count) {
      result.push_back(first);
      break;
    }
    const CopyOperation<Id>& second = copies[i + 1];
    const std::uint32_t f = first.bytes;
    const bool starts_run =
        f != 0 && multiple_of(f, 4) && second.bytes == f && multiple_of(first.source_offset, 4) &&
        second.source_offset > first.source_offset && second.destination_offset > first.destination_offset &&
        multiple_of(first.destination_offset, 4) &&
        multiple_of(second.source_offset - first.source_offset, 4) &&
        multiple_of(second.destination_offset - first.destination_offset, 4);
    if (!starts_run) {
      result.push_back(first);
      ++i;
      continue;
    }
    const std::uint32_t s = second.source_offset - first.source_offset;
    const std::uint32_t d = second.destination_offset - first.destination_offset;
    std::size_t j = i + 2;
    while (j < count && copies[j].bytes == f &&
           static_cast<std::uint64_t>(copies[j].source_offset) ==
               static_cast<std::uint64_t>(copies[j - 1].source_offset) + s &&
           static_cast<std::uint64_t>(copies[j].destination_offset) ==
               static_cast<std::uint64_t>(copies[j - 1].destination_offset) + d) {
      ++j;
    }
    const std::uint64_t rows = j - i;
    const std::uint64_t total = static_cast<std::uint64_t>(f) * rows;
    const bool wide_rows = multiple_of(f, 8) && multiple_of(first.source_offset, 8) &&
                           multiple_of(first.destination_offset, 8) && multiple_of(s, 8) &&
                           multiple_of(d, 8) && rows <= 5 && total >= 513;
    if (wide_rows) {
      result.insert(result.end(), copies.begin() + static_cast<std::ptrdiff_t>(i),
                    copies.begin() + static_cast<std::ptrdiff_t>(j));
    } else {
      CopyOperation<Id> merged = first;
      merged.bytes = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
      if (s == f && d == f) {
        merged.pattern = CopyPattern{CopyPattern::Contiguous{}};
      } else {
        merged.pattern = CopyPattern{CopyPattern::Strided{static_cast<std::uint32_t>(rows), f, s, d}};
      }
      result.push_back(std::move(merged));
    }
    i = j;
  }
  return result;
}

template <class Id>
std::expected<std::vector<CopyOperation<Id>>, storage::StorageError> CopyOperation<Id>::from_spans(
    Id source, Id destination, std::span<const storage::ByteSpan> source_spans,
    std::span<const storage::ByteSpan> destination_spans) {
  std::vector<CopyOperation> walk;
  auto paired = detail::pair_spans(source_spans, destination_spans, [&](const CopyPiece& piece) {
    walk.push_back(CopyOperation{source, piece.source_offset, destination, piece.destination_offset,
                                 piece.bytes, CopyPattern{CopyPattern::Contiguous{}}});
  });
  if (!paired) return std::unexpected(paired.error());
  std::vector<CopyOperation> in_walk_order = coalesce_copies(walk);
  if (source == destination || in_walk_order.size() <= 1) return in_walk_order;
  std::stable_sort(walk.begin(), walk.end(), [](const CopyOperation& left, const CopyOperation& right) {
    return std::pair(left.destination_offset, left.source_offset) <
           std::pair(right.destination_offset, right.source_offset);
  });
  for (std::size_t k = 0; k + 1 < walk.size(); ++k) {
    const std::uint64_t end = static_cast<std::uint64_t>(walk[k].destination_offset) + walk[k].bytes;
    if (end > std::numeric_limits<std::uint32_t>::max() || end > walk[k + 1].destination_offset) {
      return in_walk_order;
    }
  }
  std::vector<CopyOperation> in_destination_order = coalesce_copies(std::move(walk));
  if (in_destination_order.size() < in_walk_order.size()) return in_destination_order;
  return in_walk_order;
}

// One source view and the destination view it fills, borrowed for one planning call.
struct CopyMapping {
  storage::ShardStorage source;                                // the source shard's format and extents
  std::span<const mid::layout::ShardExtent> source_view;       // the extents read
  std::span<const mid::layout::ShardExtent> destination_view;  // the extents written, destination coordinates
};

// The row-major staging shard a destination is filled through.
struct CopyStaging {
  mid::layout::TensorType tensor_type;
  std::vector<mid::layout::ShardExtent> extents;  // the destination's extents without padding
  // (staging layout, destination layout), when a kernel converts the staging shard into the destination.
  std::optional<std::pair<mid::layout::Layout, mid::layout::Layout>> rearrangement;
  ZEL_RECORD_EQ(CopyStaging, tensor_type, extents, rearrangement)
};

// The fill plan of one destination shard.
struct CopyPlan {
  std::vector<storage::ByteSpan>
      clears;  // sorted, disjoint, 8-byte aligned ranges to zero before the copies run
  std::optional<CopyStaging> staging;
  ZEL_RECORD_EQ(CopyPlan, clears, staging)

  // The views' spans come from `cache` when it is given.
  [[nodiscard]] static std::expected<CopyPlan, storage::StorageError> for_destination(
      const mid::layout::TensorType& destination, std::span<const mid::layout::ShardExtent> extents,
      std::span<const CopyMapping> mappings, CopyOrder order,
      storage::span_cache::SpanCache* cache = nullptr);
};

// The size of a shard's storage in bytes: the product of its physical extent sizes times the element size.
// A physical end below its start, or a size of 2^32 bytes or more, is `Overflow`.
[[nodiscard]] std::expected<std::uint32_t, storage::StorageError> storage_bytes(
    const storage::ShardStorage& storage);

// The bytes of the destination's storage that no mapping writes, widened to 8-byte words (the last clamped
// to the storage size), ascending. No mappings give the whole storage. The views' spans come from `cache`
// when it is given.
[[nodiscard]] std::expected<std::vector<storage::ByteSpan>, storage::StorageError> uncovered_copy_bytes(
    const storage::ShardStorage& destination, std::span<const CopyMapping> mappings, CopyOrder order,
    storage::span_cache::SpanCache* cache = nullptr);

}  // namespace zel_codegen::low::copy
