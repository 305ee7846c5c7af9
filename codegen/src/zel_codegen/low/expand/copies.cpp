/*
 * Turns views of shards into byte spans, and pairs the spans of two views into local copies tagged
 * with a tile. The by-value functions and `append_span_copies` go through `spans_of` and
 * `view_byte_spans_into`, while `cached_view_byte_spans` asks the caller's cache instead. Both
 * paths describe the storage by the shard's format and extents alone. Span errors come back to the
 * caller, but a shard index outside the table stops the process.
 */
#include "zel_codegen/low/expand/copies.hpp"

#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::low::expand::copies {

namespace {
using storage::ByteSpan;
using storage::StorageError;

std::expected<std::vector<ByteSpan>, StorageError> spans_of(const graph::BlockValue& shard,
                                                            graph::ShardViewRef view, bool physical) {
  std::vector<ByteSpan> spans;
  ZEL_TRY_VOID(view_byte_spans_into(shard, view, physical, spans));
  return spans;
}

// The view's shard index is used as a position in the table, so with three shards index 2 is the
// last accepted and 3 stops the process. That the entry found there carries the same id is checked
// later, in `view_byte_spans_into`.
const graph::BlockValue& shard_of(std::span<const graph::BlockValue> shards, const graph::ShardView& view) {
  ZEL_ENSURE(view.shard.index() < shards.size(), "copy view names a shard outside the shard table");
  return shards[view.shard.index()];
}
}  // namespace

std::expected<void, StorageError> view_byte_spans_into(const graph::BlockValue& shard,
                                                       graph::ShardViewRef view, bool physical,
                                                       std::vector<ByteSpan>& spans) {
  if (view.shard != shard.id) {
    // A reused list would otherwise still hold the spans of the caller's previous view.
    spans.clear();
    return std::unexpected(StorageError{StorageError::WrongShard{}});
  }
  return storage::span_cache::spans_into(storage::ShardStorage{shard.tensor_type->format, shard.extents},
                                         view.extents, physical, spans);
}

std::expected<const std::vector<ByteSpan>*, StorageError> cached_view_byte_spans(
    storage::span_cache::SpanCache& cache, const graph::BlockValue& shard, graph::ShardViewRef view,
    bool physical) {
  // The cache is given no shard id, so a view of another shard has to be turned away here.
  if (view.shard != shard.id) return std::unexpected(StorageError{StorageError::WrongShard{}});
  return cache.spans(storage::ShardStorage{shard.tensor_type->format, shard.extents}, view.extents, physical);
}

std::expected<std::vector<ByteSpan>, StorageError> view_byte_spans(const graph::BlockValue& shard,
                                                                   graph::ShardViewRef view) {
  return spans_of(shard, view, /*physical=*/true);
}

std::expected<std::vector<ByteSpan>, StorageError> logical_view_byte_spans(const graph::BlockValue& shard,
                                                                           graph::ShardViewRef view) {
  return spans_of(shard, view, /*physical=*/false);
}

std::expected<void, ExpansionError> append_span_copies(
    std::span<const graph::BlockValue> shards, const graph::ShardView& source,
    const graph::ShardView& destination, std::uint16_t tile,
    std::vector<std::pair<std::uint16_t, graph::LocalCopy>>& copies, bool physical) {
  ZEL_TRY_WITH(const std::vector<ByteSpan> source_spans, spans_of(shard_of(shards, source), source, physical),
               ExpansionError::storage);
  // Both sides take the same `physical` flag, since the copies pair bytes by their order in the
  // two lists.
  ZEL_TRY_WITH(const std::vector<ByteSpan> destination_spans,
               spans_of(shard_of(shards, destination), destination, physical), ExpansionError::storage);
  // Copies are built in a separate list, so an error here or above leaves `copies` as it was.
  ZEL_TRY_WITH(std::vector<graph::LocalCopy> made,
               graph::LocalCopy::from_spans(source.shard, destination.shard, source_spans, destination_spans),
               ExpansionError::storage);
  // No reserve of the exact sum: a batch appends here once per pair, and growing to the exact size each
  // time would move the whole list again at every call.
  for (graph::LocalCopy& copy : made) copies.emplace_back(tile, std::move(copy));
  return {};
}

}  // namespace zel_codegen::low::expand::copies
