/*
 * Keeps a set of 64-bit keys, cycle in the high half and rank in the low half, arranged so that
 * the least ones are at hand. Keys sit in one bucket per cycle, split by rank into lists chained
 * through next_. Only the first nonempty list of the least cycle is sorted, into open_. When it is
 * used up, close_open() moves on to the bucket's next list or, through the cycles_ heap, to the
 * next cycle. A bucket is found from its cycle through direct_ for small cycles and a hash table
 * for the others.
 */
#include "zel_codegen/exchange/ready_queue.hpp"

#include <algorithm>
#include <bit>
#include <functional>

namespace zel_codegen::exchange {

namespace detail {

ReadyBuckets::ReadyBuckets(std::span<const std::uint64_t> keys, std::size_t rank_count)
    : next_(rank_count, NIL) {
  // NIL ends a chain, so the largest rank must stay below it.
  ZEL_ENSURE(rank_count <= NIL, "ranks fit 32 bits");
  // Ranks spread evenly over the lists: the list of the last rank is below LISTS.
  list_scale_ = ((std::uint64_t{LISTS} << 32) - 1) / std::max<std::uint64_t>(rank_count, 1);
  place_all(keys);
}

void ReadyBuckets::insert_open(std::uint64_t key) {
  // Descending order keeps the least key at the back: 5 put into {9, 7, 3} gives {9, 7, 5, 3}.
  open_.insert(std::lower_bound(open_.begin(), open_.end(), key, std::greater<>()), key);
  ++size_;
}

void ReadyBuckets::close_open() {
  Bucket& bucket = buckets_[open_bucket_];
  bucket.nonempty &= ~(std::uint64_t{1} << open_list_);
  if (bucket.nonempty != 0) {
    open_first_list();  // the bucket still holds the least cycle
    return;
  }
  forget(bucket.cycle);
  (void)cycles_.pop();
  free_.push_back(open_bucket_);
  // An empty heap has no top to reopen.
  if (size_ != 0) reopen();
}

void ReadyBuckets::reopen() {
  if (!open_.empty()) {
    Bucket& bucket = buckets_[open_bucket_];
    // The open list's nonempty bit stays set until close_open(), so relinking the keys need not
    // set it again.
    for (const std::uint64_t key : open_) {
      const std::uint32_t rank = rank_of(key);
      next_[rank] = bucket.head[open_list_];
      bucket.head[open_list_] = rank;
    }
    open_.clear();
  }
  open_bucket_ = static_cast<std::uint32_t>(cycles_.top());
  open_first_list();
}

void ReadyBuckets::open_first_list() {
  Bucket& bucket = buckets_[open_bucket_];
  const std::uint32_t cycle = bucket.cycle;
  open_list_ = static_cast<std::uint32_t>(std::countr_zero(bucket.nonempty));
  // Detaching the head keeps each key in one place, either in open_ or in a chain.
  for (std::uint32_t rank = std::exchange(bucket.head[open_list_], NIL); rank != NIL; rank = next_[rank])
    open_.push_back((std::uint64_t{cycle} << 32) | rank);
  // Lists are mostly short, and insertion sorts those with fewer steps than a general sort.
  if (open_.size() > 24) {
    std::sort(open_.begin(), open_.end(), std::greater<>());
    return;
  }
  for (std::size_t i = 1; i < open_.size(); ++i) {
    const std::uint64_t key = open_[i];
    std::size_t j = i;
    for (; j > 0 && open_[j - 1] < key; --j) open_[j] = open_[j - 1];
    open_[j] = key;
  }
}

std::uint32_t ReadyBuckets::add_bucket(std::uint32_t cycle) {
  std::uint32_t slot = 0;
  if (free_.empty()) {
    slot = static_cast<std::uint32_t>(buckets_.size());
    buckets_.emplace_back();
    buckets_.back().head.fill(NIL);
  } else {
    // A recycled slot already has empty lists and a zero mask, so only its cycle needs setting.
    slot = free_.back();
    free_.pop_back();
  }
  buckets_[slot].cycle = cycle;
  if (cycle < DIRECT_CYCLES) {
    if (cycle >= direct_.size()) {
      direct_.resize(
          std::min<std::size_t>(DIRECT_CYCLES, std::max<std::size_t>(2 * direct_.size(), cycle + 1)), 0);
    }
    // Stored as slot + 1, so that 0 can mean no bucket.
    direct_[cycle] = slot + 1;
  } else {
    // At most half the entries are used, so every probe reaches a zero. With 16 entries, the ninth
    // insertion grows the table first.
    if (2 * (table_used_ + 1) > table_.size()) grow_table();
    const std::size_t mask = table_.size() - 1;
    std::size_t i = home(cycle);
    while (table_[i] != 0) i = (i + 1) & mask;
    table_[i] = (std::uint64_t{cycle} << 32) | (std::uint64_t{slot} + 1);
    ++table_used_;
  }
  cycles_.push((std::uint64_t{cycle} << 32) | slot);
  return slot;
}

std::size_t ReadyBuckets::table_position(std::uint32_t cycle) const {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = home(cycle);; i = (i + 1) & mask) {
    ZEL_ENSURE(table_[i] != 0, "a nonempty bucket is in the table");
    if (cycle_of(table_[i]) == cycle) return i;
  }
}

// Deletion from a linear-probing table: later entries of the probe run move back into the hole unless their
// home lies cyclically after it.
void ReadyBuckets::forget(std::uint32_t cycle) {
  if (cycle < DIRECT_CYCLES) {
    direct_[cycle] = 0;
    return;
  }
  const std::size_t mask = table_.size() - 1;
  std::size_t hole = table_position(cycle);
  for (std::size_t j = (hole + 1) & mask; table_[j] != 0; j = (j + 1) & mask) {
    // With 16 entries, hole 14 and j 1, an entry with home 15 stays, while one with home 14 moves;
    // otherwise the zero at 14 would end its probe too early.
    const std::size_t wanted = home(cycle_of(table_[j]));
    // Whether `wanted` lies cyclically in (hole, j]: then the entry stays.
    const bool stays = hole <= j ? (hole < wanted && wanted <= j) : (hole < wanted || wanted <= j);
    if (stays) continue;
    table_[hole] = table_[j];
    hole = j;
  }
  table_[hole] = 0;
  --table_used_;
}

void ReadyBuckets::grow_table() {
  std::vector<std::uint64_t> old =
      std::exchange(table_, std::vector<std::uint64_t>(std::max<std::size_t>(16, 2 * table_.size()), 0));
  // 64 minus the base-2 logarithm of the size: 60 for 16 entries.
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(table_.size()));
  const std::size_t mask = table_.size() - 1;
  for (const std::uint64_t entry : old) {
    if (entry == 0) continue;
    std::size_t i = home(cycle_of(entry));
    while (table_[i] != 0) i = (i + 1) & mask;
    table_[i] = entry;
  }
}

std::vector<std::uint64_t> ReadyBuckets::take_all() {
  // The open list's chain is empty while its keys are here, so the walk below adds none twice.
  std::vector<std::uint64_t> keys = std::exchange(open_, {});
  keys.reserve(size_);
  for (const std::uint64_t entry : cycles_.entries()) {
    const auto slot = static_cast<std::uint32_t>(entry);
    Bucket& bucket = buckets_[slot];
    if (bucket.cycle < DIRECT_CYCLES) direct_[bucket.cycle] = 0;
    for (std::uint32_t& head : bucket.head) {
      for (std::uint32_t rank = std::exchange(head, NIL); rank != NIL; rank = next_[rank])
        keys.push_back((std::uint64_t{bucket.cycle} << 32) | rank);
    }
    bucket.nonempty = 0;
    free_.push_back(slot);
  }
  std::fill(table_.begin(), table_.end(), 0);
  table_used_ = 0;
  cycles_.clear();
  size_ = 0;
  return keys;
}

void ReadyBuckets::place_all(std::span<const std::uint64_t> keys) {
  for (const std::uint64_t key : keys) {
    // The rank indexes next_, which has one link per rank, so a rank can be in only one chain at a
    // time.
    ZEL_ENSURE(rank_of(key) < next_.size(), "a ready rank is below the rank count");
    link(bucket_of(cycle_of(key)), key);
  }
  size_ += keys.size();
  // New keys may precede the open list or belong to it, so the open keys go back and the least
  // list is chosen afresh.
  if (size_ != 0) reopen();
}

}  // namespace detail

}  // namespace zel_codegen::exchange
