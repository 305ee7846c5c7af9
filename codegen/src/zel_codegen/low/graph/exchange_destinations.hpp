// The destinations of a logical exchange, each a view of a shard on its own tile. The destinations of a
// multicast almost always view the same extents of their shards: a model-sized layer's tile graph has over
// half a million destinations, and in every multicast of it they share one set of extents. So the list keeps
// each distinct set of extents once and, per destination, its shard and which set it views: 8 bytes a
// destination where a view of its own took 64. It reads as a list of `ShardViewRef`, and compares, hashes
// and prints as the vector of views it stands for.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "zel_codegen/low/graph/shards.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/hash.hpp"
#include "zel_platform/index_iterator.hpp"
#include "zel_platform/small_vector.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::low::graph {

// One destination of a list: its shard and the position of its set of extents in the list's sets.
struct DestinationEntry {
  BlockValueId shard;
  std::uint32_t extents = 0;
};

// A list of views read where it is stored: entries and the sets of extents they name, or views of their own.
// Lists that keep their own sets (`ExchangeDestinations`), a phase's transfers and the kernel-run table,
// which keep one table of sets for all their views, hand these out, and so do records that hold their views
// whole; it lives no longer than what it reads. Compares, hashes and prints as the vector of views it stands
// for.
class DestinationViews {
 public:
  using const_iterator = zel_platform::IndexIterator<DestinationViews, ShardView, ShardViewRef>;
  using iterator = const_iterator;
  using value_type = ShardView;
  using size_type = std::size_t;

  DestinationViews() noexcept = default;
  DestinationViews(std::span<const DestinationEntry> entries, const ShardExtents* sets) noexcept
      : entries_(entries.data()), sets_(sets), size_(entries.size()) {}
  explicit DestinationViews(std::span<const ShardView> views) noexcept
      : views_(views.data()), size_(views.size()) {}

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] const_iterator begin() const noexcept { return {this, 0}; }
  [[nodiscard]] const_iterator end() const noexcept { return {this, size_}; }
  // The view at `index`; past the end stops the process.
  [[nodiscard]] ShardViewRef operator[](std::size_t index) const {
    ZEL_ENSURE(index < size_, "exchange destination index past the end of the list");
    if (views_ != nullptr) return views_[index];
    const DestinationEntry& entry = entries_[index];
    return {entry.shard, sets_[entry.extents]};
  }
  [[nodiscard]] ShardViewRef at(std::size_t index) const { return (*this)[index]; }
  [[nodiscard]] ShardViewRef front() const { return (*this)[0]; }

  friend bool operator==(const DestinationViews& left, const DestinationViews& right) {
    return std::ranges::equal(left, right);
  }
  friend auto operator<=>(const DestinationViews& left, const DestinationViews& right) {
    return std::lexicographical_compare_three_way(left.begin(), left.end(), right.begin(), right.end());
  }
  // The hash of the vector of views: its length, then each view's shard and extents.
  template <class H>
  void zel_hash(H& hasher) const {
    hasher.write_u64(size());
    for (const ShardViewRef view : *this) {
      zel_platform::hash_append(hasher, view.shard);
      zel_platform::hash_append(hasher, view.extents);
    }
  }
  void write_debug(std::string& out) const {
    std::vector<ShardView> views;
    views.reserve(size());
    for (const ShardViewRef view : *this) views.push_back(static_cast<ShardView>(view));
    zel_platform::write_debug(out, views);
  }

 private:
  const DestinationEntry* entries_ = nullptr;
  const ShardExtents* sets_ = nullptr;
  const ShardView* views_ = nullptr;  // set when the views are held whole
  std::size_t size_ = 0;
};

class ExchangeDestinations {
 public:
  // The destinations in list order, each read in place.
  using const_iterator = zel_platform::IndexIterator<ExchangeDestinations, ShardView, ShardViewRef>;
  using iterator = const_iterator;
  using value_type = ShardView;
  using size_type = std::size_t;

  ExchangeDestinations() noexcept = default;
  ExchangeDestinations(std::initializer_list<ShardView> views)
      : ExchangeDestinations(views.begin(), views.end()) {}
  // Implicit like the vector of views it stands for, so that lists built as vectors convert.
  ExchangeDestinations(const std::vector<ShardView>& views)  // NOLINT
      : ExchangeDestinations(views.begin(), views.end()) {}
  // A copy of a list read elsewhere.
  explicit ExchangeDestinations(const DestinationViews& views)
      : ExchangeDestinations(views.begin(), views.end()) {}

  // The list read in place; valid until the list changes.
  [[nodiscard]] DestinationViews views() const noexcept {
    return {{entries_.data(), entries_.size()}, extents_.data()};
  }
  operator DestinationViews() const noexcept { return views(); }  // NOLINT: reads as its views

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const_iterator begin() const noexcept { return {this, 0}; }
  [[nodiscard]] const_iterator end() const noexcept { return {this, entries_.size()}; }
  // The destination at `index`; past the end stops the process.
  [[nodiscard]] ShardViewRef operator[](std::size_t index) const { return views()[index]; }
  // Appends a destination; its extents are kept once with every earlier destination viewing the same.
  void push_back(ShardViewRef view) {
    std::size_t set = extents_.size();
    // The last set is the likeliest: one multicast's destinations view one set.
    while (set > 0 && !(extents_[set - 1] == view.extents)) --set;
    if (set == 0) {
      extents_.push_back(view.extents);
      set = extents_.size();
    }
    entries_.push_back({view.shard, static_cast<std::uint32_t>(set - 1)});
  }
  void reserve(std::size_t count) { entries_.reserve(count); }
  // How many destinations the list holds before it grows.
  [[nodiscard]] std::size_t capacity() const noexcept { return entries_.capacity(); }
  // Gives back the room beyond the destinations and their sets of extents.
  void shrink_to_fit() {
    if (entries_.capacity() > std::max(entries_.size(), Entries::inline_capacity))
      entries_ = Entries(entries_);
    if (extents_.capacity() > std::max(extents_.size(), ExtentSets::inline_capacity))
      extents_ = ExtentSets(extents_);
  }

  // The bytes of the heap blocks the list holds, each block counted as `block_bytes(requested bytes)`: for
  // memory accounting.
  template <class F>
  [[nodiscard]] std::size_t heap_bytes(F&& block_bytes) const {
    std::size_t total = 0;
    if (entries_.spilled()) total += block_bytes(entries_.capacity() * sizeof(Entry));
    if (extents_.spilled()) total += block_bytes(extents_.capacity() * sizeof(ShardExtents));
    for (const ShardExtents& extents : extents_) {
      if (extents.spilled()) total += block_bytes(extents.capacity() * sizeof(mid::layout::ShardExtent));
    }
    return total;
  }

  friend bool operator==(const ExchangeDestinations& left, const ExchangeDestinations& right) {
    return left.views() == right.views();
  }
  friend auto operator<=>(const ExchangeDestinations& left, const ExchangeDestinations& right) {
    return left.views() <=> right.views();
  }
  template <class H>
  void zel_hash(H& hasher) const {
    views().zel_hash(hasher);
  }
  void write_debug(std::string& out) const { views().write_debug(out); }

 private:
  using Entry = DestinationEntry;  // `extents` is a position in `extents_`
  using Entries = zel_platform::SmallVector<Entry, 1>;
  using ExtentSets = zel_platform::SmallVector<ShardExtents, 1>;

  template <class It>
  ExchangeDestinations(It first, It last) {
    entries_.reserve(static_cast<std::size_t>(std::distance(first, last)));
    for (; first != last; ++first) push_back(*first);
  }

  ExtentSets extents_;
  Entries entries_;
};

}  // namespace zel_codegen::low::graph
