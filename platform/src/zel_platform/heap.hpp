// Priority queues over a comparator `Less` (a strict weak order, "a < b").
//
//   BinaryHeap<T, Less>   a max-heap: `top()` and `pop()` give the greatest element under `Less`. Besides
//                         push/pop it lets the owner replace the top in place, edit the entries and
//                         re-heapify, or take every entry out, which lazily refreshed ready queues need.
//   MinMaxHeap<T, Less>   a double-ended priority queue: `peek_min`/`peek_max` in O(1), `pop_min`/`pop_max`
//                         in O(log n). Levels alternate: entries on even depths are the least of their
//                         subtree, entries on odd depths the greatest.
//   BucketHeap<T, Less, Primary>
//                         a max-queue of distinct entries kept in one bucket per primary key, for entries
//                         that take few distinct keys at a time and mostly move to a worse key.
//
// Equal elements come out in an unspecified order; give the order a final tie-breaker where it matters.
// Popping or peeking an empty heap is a broken contract.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zel_platform/fatal.hpp"

namespace zel_platform {

template <class T, class Less = std::less<T>>
class BinaryHeap {
 public:
  BinaryHeap() = default;
  explicit BinaryHeap(Less less) : less_(std::move(less)) {}
  // Heapifies `entries` bottom-up in O(n).
  explicit BinaryHeap(std::vector<T> entries, Less less = Less())
      : entries_(std::move(entries)), less_(std::move(less)) {
    rebuild();
  }

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  void reserve(std::size_t capacity) { entries_.reserve(capacity); }
  void clear() noexcept { entries_.clear(); }

  [[nodiscard]] const T& top() const {
    ZEL_ENSURE(!entries_.empty(), "top of an empty heap");
    return entries_.front();
  }

  void push(T value) {
    entries_.push_back(std::move(value));
    sift_up(entries_.size() - 1);
  }

  T pop() {
    ZEL_ENSURE(!entries_.empty(), "pop from an empty heap");
    T result = std::move(entries_.front());
    T last = std::move(entries_.back());
    entries_.pop_back();
    if (!entries_.empty()) place_from_root(std::move(last));
    return result;
  }

  // Replaces the greatest entry by `value` and restores the order (one sift-down instead of pop + push).
  void replace_top(T value) {
    ZEL_ENSURE(!entries_.empty(), "replace the top of an empty heap");
    place_from_root(std::move(value));
  }

  // The entries in heap order. After editing them through `entries_mut`, call `rebuild`.
  [[nodiscard]] std::span<const T> entries() const noexcept { return entries_; }
  [[nodiscard]] std::span<T> entries_mut() noexcept { return entries_; }
  void rebuild() {
    for (std::size_t i = entries_.size() / 2; i-- > 0;) sift_down(i);
  }

  // Removes and returns every entry, in heap order (not sorted).
  [[nodiscard]] std::vector<T> take_all() noexcept { return std::exchange(entries_, {}); }

 private:
  void sift_up(std::size_t i) {
    T moving = std::move(entries_[i]);
    place_up(i, std::move(moving));
  }

  // Puts `value` (which must not live in the heap) into the hole at `hole`, moving the hole up past every
  // parent that is less than `value`.
  void place_up(std::size_t hole, T&& value) {
    while (hole > 0) {
      const std::size_t parent = (hole - 1) / 2;
      if (!less_(entries_[parent], value)) break;
      entries_[hole] = std::move(entries_[parent]);
      hole = parent;
    }
    entries_[hole] = std::move(value);
  }

  // Fills the hole at the root with `value`: walks the hole down along the greater children to a leaf, then
  // sifts `value` up from there. An entry taken from the bottom usually belongs near the bottom again, so
  // this needs about half the comparisons of a plain sift-down.
  void place_from_root(T value) {
    const std::size_t n = entries_.size();
    std::size_t hole = 0;
    for (std::size_t child = 1; child < n; child = 2 * hole + 1) {
      if (child + 1 < n && less_(entries_[child], entries_[child + 1])) ++child;
      entries_[hole] = std::move(entries_[child]);
      hole = child;
    }
    place_up(hole, std::move(value));
  }

  void sift_down(std::size_t i) {
    const std::size_t n = entries_.size();
    T moving = std::move(entries_[i]);
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && less_(entries_[child], entries_[child + 1])) ++child;
      if (!less_(moving, entries_[child])) break;
      entries_[i] = std::move(entries_[child]);
      i = child;
    }
    entries_[i] = std::move(moving);
  }

  std::vector<T> entries_;
  [[no_unique_address]] Less less_;
};

template <class T, class Less = std::less<T>>
class MinMaxHeap {
 public:
  MinMaxHeap() = default;
  explicit MinMaxHeap(Less less) : less_(std::move(less)) {}

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  void reserve(std::size_t capacity) { entries_.reserve(capacity); }
  void clear() noexcept { entries_.clear(); }

  void push(T value) {
    entries_.push_back(std::move(value));
    const std::size_t i = entries_.size() - 1;
    if (i == 0) return;
    const std::size_t parent = (i - 1) / 2;
    if (on_min_level(i)) {
      if (less_(entries_[parent], entries_[i])) {
        std::swap(entries_[i], entries_[parent]);
        bubble_up<false>(parent);
      } else {
        bubble_up<true>(i);
      }
    } else {
      if (less_(entries_[i], entries_[parent])) {
        std::swap(entries_[i], entries_[parent]);
        bubble_up<true>(parent);
      } else {
        bubble_up<false>(i);
      }
    }
  }

  [[nodiscard]] const T& peek_min() const {
    ZEL_ENSURE(!entries_.empty(), "least entry of an empty heap");
    return entries_.front();
  }
  [[nodiscard]] const T& peek_max() const {
    ZEL_ENSURE(!entries_.empty(), "greatest entry of an empty heap");
    return entries_[max_index()];
  }

  T pop_min() {
    ZEL_ENSURE(!entries_.empty(), "pop the least entry of an empty heap");
    return remove_at<true>(0);
  }
  T pop_max() {
    ZEL_ENSURE(!entries_.empty(), "pop the greatest entry of an empty heap");
    return remove_at<false>(max_index());
  }

 private:
  // Depth d holds indices [2^d - 1, 2^(d+1) - 1); even depths are min levels.
  static bool on_min_level(std::size_t i) noexcept { return (std::bit_width(i + 1) & 1U) == 1U; }

  // `a` belongs closer to the root than `b` on a min level (IsMin) or a max level.
  template <bool IsMin>
  bool before(const T& a, const T& b) const {
    if constexpr (IsMin) {
      return less_(a, b);
    } else {
      return less_(b, a);
    }
  }

  std::size_t max_index() const {
    const std::size_t n = entries_.size();
    if (n == 1) return 0;
    if (n == 2) return 1;
    return less_(entries_[1], entries_[2]) ? 2 : 1;
  }

  // Moves the entry at `i` up through its grandparents (all on the same kind of level).
  template <bool IsMin>
  void bubble_up(std::size_t i) {
    while (i > 2) {
      const std::size_t grandparent = ((i - 1) / 2 - 1) / 2;
      if (!before<IsMin>(entries_[i], entries_[grandparent])) break;
      std::swap(entries_[i], entries_[grandparent]);
      i = grandparent;
    }
  }

  // Removes the entry at `i` (the root of a min level or of a max level of kind IsMin) by moving the last
  // entry there and trickling it down.
  template <bool IsMin>
  T remove_at(std::size_t i) {
    T result = std::move(entries_[i]);
    if (i + 1 == entries_.size()) {
      entries_.pop_back();
      return result;
    }
    entries_[i] = std::move(entries_.back());
    entries_.pop_back();
    trickle_down<IsMin>(i);
    return result;
  }

  template <bool IsMin>
  void trickle_down(std::size_t i) {
    const std::size_t n = entries_.size();
    for (;;) {
      const std::size_t first_child = 2 * i + 1;
      if (first_child >= n) return;
      // The best of the (up to) two children and four grandchildren.
      std::size_t best = first_child;
      if (first_child + 1 < n && before<IsMin>(entries_[first_child + 1], entries_[best]))
        best = first_child + 1;
      const std::size_t first_grandchild = 2 * first_child + 1;
      const std::size_t grandchildren_end = std::min(first_grandchild + 4, n);
      bool is_grandchild = false;
      for (std::size_t g = first_grandchild; g < grandchildren_end; ++g) {
        if (before<IsMin>(entries_[g], entries_[best])) {
          best = g;
          is_grandchild = true;
        }
      }
      if (!before<IsMin>(entries_[best], entries_[i])) return;
      std::swap(entries_[best], entries_[i]);
      if (!is_grandchild) return;
      // The entry moved down two levels; it may now violate the opposite order against its new parent.
      const std::size_t parent = (best - 1) / 2;
      if (before<IsMin>(entries_[parent], entries_[best])) std::swap(entries_[best], entries_[parent]);
      i = best;
    }
  }

  std::vector<T> entries_;
  [[no_unique_address]] Less less_;
};

// A max-queue of distinct entries under a total order `Less` whose first criterion is a primary key
// (`primary(a) < primary(b)` implies `less(a, b)`), kept in one bucket per primary key: the greatest entry
// comes from the bucket of the greatest key. A bucket only collects entries until it first becomes the
// front; then it is sorted once and handed out from its end, and an entry joining it later is inserted in
// its place. The repair walk's entries take few distinct keys at a time, and most leave the top for a
// worse key, so a move costs an append where one heap of every entry sifts through all its levels. Pops
// come in the order of a binary heap of the same entries, since both give the unique greatest entry.
template <class T, class Less, class Primary>
class BucketHeap {
  using Key = std::invoke_result_t<const Primary&, const T&>;

 public:
  BucketHeap() = default;

  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  [[nodiscard]] const T& top() const {
    ZEL_ENSURE(size_ != 0, "top of an empty heap");
    return buckets_[front_].entries.back();
  }

  void push(T value) {
    const Key key = primary_(value);
    const auto [found, created] = slot_of_.try_emplace(key, 0);
    if (created) {
      found->second = new_bucket();
      keys_.push(key);
    }
    Bucket& bucket = buckets_[found->second];
    if (bucket.sorted) {
      bucket.entries.insert(std::upper_bound(bucket.entries.begin(), bucket.entries.end(), value, less_),
                            std::move(value));
    } else {
      bucket.entries.push_back(std::move(value));
    }
    ++size_;
    if (keys_.top() == key) make_front(found->second);
  }

  void pop() {
    ZEL_ENSURE(size_ != 0, "pop from an empty heap");
    Bucket& bucket = buckets_[front_];
    bucket.entries.pop_back();
    --size_;
    if (!bucket.entries.empty()) return;
    bucket.sorted = false;
    free_.push_back(front_);
    slot_of_.erase(keys_.pop());
    if (size_ != 0) make_front(slot_of_.find(keys_.top())->second);
  }

  // Removes the greatest entry and adds `value`.
  void replace_top(T value) {
    pop();
    push(std::move(value));
  }

 private:
  struct Bucket {
    std::vector<T> entries;  // ascending when sorted
    bool sorted = false;
  };

  std::uint32_t new_bucket() {
    if (free_.empty()) {
      buckets_.emplace_back();
      return static_cast<std::uint32_t>(buckets_.size() - 1);
    }
    const std::uint32_t slot = free_.back();
    free_.pop_back();
    return slot;
  }

  void make_front(std::uint32_t slot) {
    front_ = slot;
    Bucket& bucket = buckets_[slot];
    if (bucket.sorted) return;
    std::sort(bucket.entries.begin(), bucket.entries.end(), less_);
    bucket.sorted = true;
  }

  // Emptied buckets keep their storage for the next key.
  std::vector<Bucket> buckets_;
  std::vector<std::uint32_t> free_;
  // Only looked up, never iterated.
  std::unordered_map<Key, std::uint32_t> slot_of_;
  BinaryHeap<Key> keys_;     // of the nonempty buckets
  std::uint32_t front_ = 0;  // the bucket of the greatest key, sorted
  std::size_t size_ = 0;
  [[no_unique_address]] Less less_;
  [[no_unique_address]] Primary primary_;
};

}  // namespace zel_platform
