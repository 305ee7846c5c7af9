#include "zel_codegen/storage/span_cache.hpp"

#include <utility>

#include "zel_platform/expected.hpp"

namespace zel_codegen::storage::span_cache {

namespace {

// FNV-1a over the words of a key.
std::uint64_t key_hash(const std::vector<std::uint32_t>& key) {
  std::uint64_t hash = 0xcbf29ce484222325U;
  for (const std::uint32_t word : key) hash = (hash ^ word) * 0x100000001b3U;
  return hash;
}

}  // namespace

std::expected<void, StorageError> spans_into(const ShardStorage& storage,
                                             std::span<const mid::layout::ShardExtent> view,
                                             bool storage_order, std::vector<ByteSpan>& spans) {
  if (storage_order) return physical_byte_spans_into(storage, view, spans);
  return byte_spans_into(storage, view, /*physical_order=*/false, spans);
}

std::expected<const std::vector<ByteSpan>*, StorageError> SpanCache::spans(
    const ShardStorage& storage, std::span<const mid::layout::ShardExtent> view, bool storage_order) {
  // A view outside its storage is refused (and logged) before it has a key.
  ZEL_TRY_VOID(validate_view(storage, view));
  // The key: the order of the spans, then per axis the storage's physical size and the view's start and
  // physical size relative to the storage (the walks read nothing else of the extents once they are valid).
  key_.assign(1, storage_order ? 1 : 0);
  for (std::size_t axis = 0; axis < view.size(); ++axis) {
    const mid::layout::ShardExtent& whole = storage.extents[axis];
    const mid::layout::ShardExtent& part = view[axis];
    key_.insert(key_.end(),
                {whole.physical_end - whole.start, part.start - whole.start, part.physical_end - part.start});
  }
  const mid::layout::Precision& precision = storage.format.precision;
  const mid::layout::ElementOrder& order = storage.format.layout.order;
  const std::uint64_t hash = key_hash(key_);
  const auto [first, last] = entries_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (it->second.key == key_ && it->second.order == order && it->second.precision == precision) {
      return &it->second.spans;
    }
  }
  std::vector<ByteSpan> walked;
  ZEL_TRY_VOID(spans_into(storage, view, storage_order, walked));
  const auto added = entries_.emplace(hash, Entry{precision, order, key_, std::move(walked)});
  return &added->second.spans;
}

}  // namespace zel_codegen::storage::span_cache
