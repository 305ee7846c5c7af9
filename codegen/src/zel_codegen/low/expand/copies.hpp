// Byte spans of shard views and span-based local copies, over a read-only shard table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_codegen/storage/span_cache.hpp"

namespace zel_codegen::low::expand::copies {

// The bytes of `view` in `shard`'s storage in physical storage order (sorted, merged runs); a view of another
// shard is `WrongShard`.
[[nodiscard]] std::expected<std::vector<storage::ByteSpan>, storage::StorageError> view_byte_spans(
    const graph::BlockValue& shard, graph::ShardViewRef view);
// The same in the view's logical element order.
[[nodiscard]] std::expected<std::vector<storage::ByteSpan>, storage::StorageError> logical_view_byte_spans(
    const graph::BlockValue& shard, graph::ShardViewRef view);
// `view_byte_spans` (`physical` set) or `logical_view_byte_spans` into `spans`, which it clears first, so
// that a caller walking many views keeps one list.
[[nodiscard]] std::expected<void, storage::StorageError> view_byte_spans_into(
    const graph::BlockValue& shard, graph::ShardViewRef view, bool physical,
    std::vector<storage::ByteSpan>& spans);

// `view_byte_spans_into` answered from `cache`: the views of alike shards share one walk. The spans stay
// where they are for the cache's life.
[[nodiscard]] std::expected<const std::vector<storage::ByteSpan>*, storage::StorageError>
cached_view_byte_spans(storage::span_cache::SpanCache& cache, const graph::BlockValue& shard,
                       graph::ShardViewRef view, bool physical);

// Appends (tile, copy) for every local copy that moves `source` onto `destination`, pairing their bytes in
// physical order when `physical` is set and in logical order otherwise. An id outside the table stops the
// process; span and pairing errors are `ExpansionError::Storage`.
[[nodiscard]] std::expected<void, ExpansionError> append_span_copies(
    std::span<const graph::BlockValue> shards, const graph::ShardView& source,
    const graph::ShardView& destination, std::uint16_t tile,
    std::vector<std::pair<std::uint16_t, graph::LocalCopy>>& copies, bool physical);

// Whether every span starts and ends on a multiple of `unit` bytes.
[[nodiscard]] inline bool spans_aligned(std::span<const storage::ByteSpan> spans, std::uint32_t unit) {
  return std::ranges::all_of(spans, [unit](const storage::ByteSpan& span) {
    return span.offset % unit == 0 && span.bytes % unit == 0;
  });
}

// Whether every span starts and ends on a 4-byte word boundary.
[[nodiscard]] inline bool word_aligned(std::span<const storage::ByteSpan> spans) {
  return spans_aligned(spans, 4);
}

}  // namespace zel_codegen::low::expand::copies
