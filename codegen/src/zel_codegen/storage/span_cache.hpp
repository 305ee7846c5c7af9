// Byte spans of shard views, each walked once per class of alike views.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <span>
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
  // A class of alike views: its key's words lie in `key_words_`, the hash is the key's.
  struct Entry {
    std::uint64_t hash;
    std::size_t key_start;
    std::size_t key_size;
    mid::layout::Precision precision;
    mid::layout::ElementOrder order;
    std::vector<ByteSpan> spans;
  };
  // A slot of the open-addressing table: the entry's position plus one (zero when free), and bits of its hash
  // that turn other keys away without a read of their entries.
  struct Slot {
    std::uint32_t entry = 0;
    std::uint32_t tag = 0;
  };

  // The entry of `key_` (hash `hash`) in `storage`'s format, if any.
  [[nodiscard]] const Entry* find(std::uint64_t hash, const ShardStorage& storage) const;
  // Files the last entry in the table, which grows to keep at least half of its slots free.
  void file_last();

  // A deque, so that the spans handed out stay where they are as entries are added.
  std::deque<Entry> entries_;
  std::vector<std::uint32_t> key_words_;  // every entry's key, back to back
  std::vector<Slot> slots_;               // a power of two of them, or none before the first entry
  std::vector<std::uint32_t> key_;        // the key being looked up
};

}  // namespace zel_codegen::storage::span_cache
