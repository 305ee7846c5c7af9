#include "zel_codegen/storage/span_cache.hpp"

#include <utility>

#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::storage::span_cache {

namespace {

// The multiplier of the key hash (2^64 ÷ the golden ratio, odd).
constexpr std::uint64_t kHashMultiplier = 0x9e3779b97f4a7c15U;

// The error of a view that `validate_view` refuses (it logs the view), for a view the key checks refused.
std::unexpected<StorageError> refused(const ShardStorage& storage,
                                      std::span<const mid::layout::ShardExtent> view) {
  const std::expected<void, StorageError> checked = validate_view(storage, view);
  if (checked) zel_platform::unreachable("a view the span cache refuses passes validation");
  return std::unexpected(checked.error());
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
  // A view outside its storage is refused before it has a key, by the checks of `validate_view` made from the
  // reads that build the key. The key: the order of the spans, then per axis the storage's physical size and
  // the view's start and physical size relative to the storage (the walks read nothing else of the extents
  // once they are valid). It is hashed as it is built.
  const std::size_t rank = view.size();
  if (rank != storage.extents.size()) return refused(storage, view);
  key_.resize(1 + 3 * rank);
  std::uint32_t* word = key_.data();
  *word++ = storage_order ? 1 : 0;
  std::uint64_t hash = (storage_order ? 2 : 1) * kHashMultiplier;
  bool valid = true;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const mid::layout::ShardExtent& whole = storage.extents[axis];
    const mid::layout::ShardExtent& part = view[axis];
    valid = valid && extent_within(whole, part);
    const std::uint32_t size = whole.physical_end - whole.start;
    const std::uint32_t start = part.start - whole.start;
    const std::uint32_t length = part.physical_end - part.start;
    *word++ = size;
    *word++ = start;
    *word++ = length;
    hash = (hash ^ (size | std::uint64_t{start} << 32U)) * kHashMultiplier;
    hash = (hash ^ length) * kHashMultiplier;
  }
  if (!valid) return refused(storage, view);
  // The table takes its bucket from the low bits: the high ones, which every word reaches, are folded down.
  hash ^= hash >> 32U;
  const mid::layout::Precision& precision = storage.format.precision;
  const mid::layout::ElementOrder& order = storage.format.layout.order;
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
