// The exchange scheduler's ready queue (`detail::ReadyBuckets`): one-word keys, a ready cycle above a rank,
// served least first, kept in buckets per ready cycle so that a refreshed key moves by a push onto a list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "zel_platform/fatal.hpp"
#include "zel_platform/heap.hpp"

namespace zel_codegen::exchange {

namespace detail {

// The scheduler's ready queue of one-word keys, the least served first: a key is a ready cycle above a rank
// below the queue's rank count, and no rank is in the queue twice. On the perceptron's largest phase the
// queue replaces its top over twenty times per transfer served, while its twenty thousand entries share about
// a hundred and fifty ready cycles and a refreshed entry nearly always joins a cycle already there. So the
// entries are kept in one bucket per ready cycle, and each bucket in up to 64 lists by rank range, chained
// through the ranks: a move is a push onto a list, where one heap of every entry walks the key through all
// its levels. Only the least nonempty list of the least cycle, the open one, is sorted, when it opens. The
// queue holds a set, and every operation acts on its least key only, so the top is the binary heap's after
// any sequence of operations, and the scheduler serves the same transfers.
class ReadyBuckets {
 public:
  ReadyBuckets() = default;
  ReadyBuckets(std::span<const std::uint64_t> keys, std::size_t rank_count);

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  [[nodiscard]] std::uint64_t top() const {
    ZEL_ENSURE(size_ != 0, "top of an empty queue");
    return open_.back();
  }

  // Inlined into the scheduler's refresh loop, which calls it some twenty times per transfer served.
  [[gnu::always_inline]] void push(std::uint64_t key) {
    const std::uint32_t rank = rank_of(key);
    ZEL_ENSURE(rank < next_.size(), "a ready rank is below the rank count");
    const std::uint32_t bucket = bucket_of(cycle_of(key));
    if (size_ != 0 && bucket == open_bucket_ && list_of(rank) == open_list_) {
      insert_open(key);
      return;
    }
    const bool least = size_ == 0 || key < open_.back();
    link(bucket, key);
    ++size_;
    if (least) reopen();
  }
  std::uint64_t pop() {
    ZEL_ENSURE(size_ != 0, "pop from an empty queue");
    const std::uint64_t key = open_.back();
    open_.pop_back();
    --size_;
    if (open_.empty()) close_open();
    return key;
  }
  // Replaces the least key by `key`.
  void replace_top(std::uint64_t key) {
    (void)pop();
    push(key);
  }

  // Applies `edit` to every key, then restores the order.
  template <class Edit>
  void edit_all(Edit&& edit) {
    std::vector<std::uint64_t> keys = take_all();
    for (std::uint64_t& key : keys) edit(key);
    place_all(keys);
  }

 private:
  static constexpr std::uint32_t NIL = 0xFFFFFFFFu;
  static constexpr std::size_t LISTS = 64;
  // Cycles below this find their bucket by index, later ones through a hash table.
  static constexpr std::uint32_t DIRECT_CYCLES = 1u << 18;

  struct Bucket {
    std::uint64_t nonempty = 0;  // one bit per list, the open list included
    std::uint32_t cycle = 0;
    std::array<std::uint32_t, LISTS> head{};
  };

  [[nodiscard]] static std::uint32_t cycle_of(std::uint64_t key) noexcept {
    return static_cast<std::uint32_t>(key >> 32);
  }
  [[nodiscard]] static std::uint32_t rank_of(std::uint64_t key) noexcept {
    return static_cast<std::uint32_t>(key);
  }
  [[nodiscard]] std::uint32_t list_of(std::uint32_t rank) const noexcept {
    return static_cast<std::uint32_t>((std::uint64_t{rank} * list_scale_) >> 32);
  }
  [[nodiscard]] std::size_t home(std::uint32_t cycle) const noexcept {
    return static_cast<std::size_t>((std::uint64_t{cycle} * 0x9E3779B97F4A7C15u) >> shift_);
  }
  // The bucket of `cycle`, made (empty) when there is none.
  std::uint32_t bucket_of(std::uint32_t cycle) {
    if (cycle < DIRECT_CYCLES) {
      if (cycle < direct_.size() && direct_[cycle] != 0) return direct_[cycle] - 1;
      return add_bucket(cycle);
    }
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = table_.empty() ? 0 : home(cycle); !table_.empty(); i = (i + 1) & mask) {
      const std::uint64_t entry = table_[i];
      if (entry == 0) break;
      if (cycle_of(entry) == cycle) return static_cast<std::uint32_t>(entry) - 1;
    }
    return add_bucket(cycle);
  }
  std::uint32_t add_bucket(std::uint32_t cycle);
  [[nodiscard]] std::size_t table_position(std::uint32_t cycle) const;
  void forget(std::uint32_t cycle);
  void grow_table();
  // Pushes a key onto its list, outside the open one.
  void link(std::uint32_t bucket, std::uint64_t key) {
    Bucket& target = buckets_[bucket];
    const std::uint32_t rank = rank_of(key);
    const std::uint32_t list = list_of(rank);
    next_[rank] = target.head[list];
    target.head[list] = rank;
    target.nonempty |= std::uint64_t{1} << list;
  }
  void insert_open(std::uint64_t key);
  // After the open list ran out: drops its bucket when that is empty, and opens the next list.
  void close_open();
  // Returns the open list's keys to their list, then opens the least list of the least cycle.
  void reopen();
  // Opens the least list of the open bucket, the one of the least cycle.
  void open_first_list();
  std::vector<std::uint64_t> take_all();
  void place_all(std::span<const std::uint64_t> keys);

  std::vector<std::uint32_t> next_;  // per rank: the next rank of its list, NIL at the end
  std::uint64_t list_scale_ = 0;     // a rank's list is `rank * list_scale_ >> 32`
  // Emptied buckets are reused for the next cycle.
  std::vector<Bucket> buckets_;
  std::vector<std::uint32_t> free_;
  // Per cycle below DIRECT_CYCLES, up to the largest seen: its bucket + 1, 0 when it has none.
  std::vector<std::uint32_t> direct_;
  // Later cycles to buckets, by open addressing with linear probing: `cycle << 32 | (bucket + 1)`, 0 when
  // empty.
  std::vector<std::uint64_t> table_;
  std::size_t table_used_ = 0;
  unsigned shift_ = 64;
  // The nonempty buckets, least cycle first: `cycle << 32 | bucket`.
  zel_platform::BinaryHeap<std::uint64_t, std::greater<>> cycles_;
  // The open list: its keys, descending, and where it belongs. Nonempty while the queue is.
  std::vector<std::uint64_t> open_;
  std::uint32_t open_bucket_ = 0;
  std::uint32_t open_list_ = 0;
  std::size_t size_ = 0;
};

}  // namespace detail

}  // namespace zel_codegen::exchange
