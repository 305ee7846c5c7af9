#include "zel_codegen/storage/span_cache.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/hash.hpp"

namespace zel_codegen::storage::span_cache {

namespace {

// The multiplier of the key hash (2^64 ÷ the golden ratio, odd).
constexpr std::uint64_t kHashMultiplier = 0x9e3779b97f4a7c15U;

// The slots of a table's first allocation.
constexpr std::size_t kFirstSlots = 64;

// The first slot of `hash` in a table of `mask + 1` slots, a power of two: from the high half, which every
// key word reaches through the multiplications.
std::size_t home_of(std::uint64_t hash, std::size_t mask) {
  return static_cast<std::size_t>(hash >> 32U) & mask;
}

// The bits of a hash a slot keeps: the low half with the high one folded in, so that keys whose home slots
// lie together still differ in it.
std::uint32_t tag_of(std::uint64_t hash) {
  return static_cast<std::uint32_t>(hash ^ (hash >> 32U));
}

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
  // The format starts the hash: views alike in every geometry word but of other precisions or orders (tensors
  // scaled apart, say) would otherwise share one run of slots that every lookup of them walks.
  zel_platform::FastHasher format_hash;
  zel_platform::hash_append(format_hash, storage.format.precision);
  zel_platform::hash_append(format_hash, storage.format.layout.order);
  std::uint64_t hash = (format_hash.finish() ^ (storage_order ? 2 : 1)) * kHashMultiplier;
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
  if (const Entry* entry = find(hash, storage)) return &entry->spans;
  std::vector<ByteSpan> walked;
  ZEL_TRY_VOID(spans_into(storage, view, storage_order, walked));
  if (entries_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    zel_platform::unreachable("a span cache holds more classes of views than its slots can name");
  }
  entries_.push_back(Entry{hash, key_words_.size(), key_.size(), storage.format.precision,
                           storage.format.layout.order, std::move(walked)});
  key_words_.insert(key_words_.end(), key_.begin(), key_.end());
  file_last();
  return &entries_.back().spans;
}

const SpanCache::Entry* SpanCache::find(std::uint64_t hash, const ShardStorage& storage) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t tag = tag_of(hash);
  // Linear probing in a table at most half full: a lookup reads a short run of neighbouring slots, and only
  // the entries whose tag matches, nearly always the one it looks for.
  for (std::size_t at = home_of(hash, mask);; at = (at + 1) & mask) {
    const Slot slot = slots_[at];
    if (slot.entry == 0) return nullptr;
    if (slot.tag != tag) continue;
    const Entry& entry = entries_[slot.entry - 1];
    if (entry.hash == hash && entry.key_size == key_.size() &&
        std::equal(key_.begin(), key_.end(),
                   key_words_.begin() + static_cast<std::ptrdiff_t>(entry.key_start)) &&
        entry.order == storage.format.layout.order && entry.precision == storage.format.precision) {
      return &entry;
    }
  }
}

void SpanCache::file_last() {
  const auto place = [this](std::uint32_t entry) {
    const std::uint64_t hash = entries_[entry - 1].hash;
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = home_of(hash, mask);
    while (slots_[at].entry != 0) at = (at + 1) & mask;
    slots_[at] = Slot{entry, tag_of(hash)};
  };
  const std::size_t count = entries_.size();
  if (2 * count > slots_.size()) {
    slots_.assign(std::max(kFirstSlots, 2 * slots_.size()), Slot{});
    for (std::size_t entry = 1; entry < count; ++entry) place(static_cast<std::uint32_t>(entry));
  }
  place(static_cast<std::uint32_t>(count));
}

}  // namespace zel_codegen::storage::span_cache
