// Byte spans of shard views, each walked once per class of alike views.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <unordered_map>
#include <vector>

#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/storage.hpp"

namespace zel_codegen::storage::span_cache {

// The spans of `view` of `storage` into `spans` (cleared first): in storage order (`physical_byte_spans`)
// when `storage_order`, else in logical order (`byte_spans` with the flag clear). The walk the cache stands
// for.
[[nodiscard]] std::expected<void, StorageError> spans_into(const ShardStorage& storage,
                                                           std::span<const mid::layout::ShardExtent> view,
                                                           bool storage_order, std::vector<ByteSpan>& spans);

// A view's spans are byte offsets from its shard's start: they depend on the shard's element order,
// precision and physical sizes and on the view's physical sizes and place inside the shard, not on where the
// shard lies in its tensor, so the views of alike shards on every tile share one walk. The spans handed out
// stay where they are for the cache's life; it serves one thread. It keeps its own copy of each order and
// precision, so the shards it was asked about may move.
class SpanCache {
 public:
  // The spans of `view` of `storage`, as `spans_into` walks them. A view outside its storage fails as the
  // walk does, and a failure is never kept.
  [[nodiscard]] std::expected<const std::vector<ByteSpan>*, StorageError> spans(
      const ShardStorage& storage, std::span<const mid::layout::ShardExtent> view, bool storage_order);

 private:
  struct Entry {
    mid::layout::Precision precision;
    mid::layout::ElementOrder order;
    std::vector<std::uint32_t> key;
    std::vector<ByteSpan> spans;
  };
  std::unordered_multimap<std::uint64_t, Entry> entries_;
  std::vector<std::uint32_t> key_;
};

}  // namespace zel_codegen::storage::span_cache
