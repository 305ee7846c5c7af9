#include "zel_platform/heap.hpp"

#include <compare>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zel_platform/check_rng.hpp"

namespace zel_platform {
namespace {

// Ordered by key only, so that entries with equal keys but different tags test the heaps on ties.
struct Entry {
  std::uint32_t key;
  std::uint32_t tag;
};
struct KeyLess {
  bool operator()(const Entry& a, const Entry& b) const { return a.key < b.key; }
};

// Random pushes and pops of both ends against std::multiset; small key ranges make many ties.
TEST(MinMaxHeap, MatchesMultisetUnderRandomOperations) {
  for (const std::uint32_t key_range : {1U, 4U, 64U, 100000U}) {
    SCOPED_TRACE(key_range);
    CheckRng rng(0x6d696e6d6178 + key_range);
    MinMaxHeap<Entry, KeyLess> heap;
    std::multiset<std::uint32_t> reference;
    for (std::uint32_t step = 0; step < 20000; ++step) {
      // Grow for the first half, then shrink, so that the heap passes through every size.
      const bool grow = step < 10000 ? rng.uniform(0U, 3U) != 0 : rng.uniform(0U, 3U) == 0;
      if (grow || reference.empty()) {
        const std::uint32_t key = rng.uniform(0U, key_range);
        heap.push(Entry{key, step});
        reference.insert(key);
      } else if (rng.coin()) {
        ASSERT_EQ(heap.pop_min().key, *reference.begin());
        reference.erase(reference.begin());
      } else {
        ASSERT_EQ(heap.pop_max().key, *reference.rbegin());
        reference.erase(std::prev(reference.end()));
      }
      ASSERT_EQ(heap.size(), reference.size());
      if (!reference.empty()) {
        ASSERT_EQ(heap.peek_min().key, *reference.begin());
        ASSERT_EQ(heap.peek_max().key, *reference.rbegin());
      }
    }
  }
}

TEST(MinMaxHeap, DrainsInOrderFromEitherEndAndHonoursTheComparator) {
  std::vector<int> values(1000);
  for (int i = 0; i < 1000; ++i) values[i] = (i * 7919) % 1000;
  MinMaxHeap<int, std::greater<int>> reversed;  // least under greater = the largest int
  MinMaxHeap<int> forward;
  for (const int v : values) {
    reversed.push(v);
    forward.push(v);
  }
  for (int expected = 999; expected >= 0; --expected) ASSERT_EQ(reversed.pop_min(), expected);
  for (int expected = 999; expected >= 0; --expected) ASSERT_EQ(forward.pop_max(), expected);
  EXPECT_TRUE(reversed.empty());
  EXPECT_TRUE(forward.empty());
}

TEST(BinaryHeap, MatchesMultisetUnderRandomOperations) {
  CheckRng rng(0x62696e);
  BinaryHeap<Entry, KeyLess> heap;
  std::multiset<std::uint32_t> reference;
  for (std::uint32_t step = 0; step < 20000; ++step) {
    const std::uint32_t choice = rng.uniform(0U, 8U);
    if (choice < 4 || reference.empty()) {
      const std::uint32_t key = rng.uniform(0U, 50U);
      heap.push(Entry{key, step});
      reference.insert(key);
    } else if (choice < 7) {
      ASSERT_EQ(heap.pop().key, *reference.rbegin());
      reference.erase(std::prev(reference.end()));
    } else {
      const std::uint32_t key = rng.uniform(0U, 50U);
      heap.replace_top(Entry{key, step});
      reference.erase(std::prev(reference.end()));
      reference.insert(key);
    }
    ASSERT_EQ(heap.size(), reference.size());
    if (!reference.empty()) {
      ASSERT_EQ(heap.top().key, *reference.rbegin());
    }
  }
}

TEST(BinaryHeap, EditedEntriesAreReorderedByRebuildAndTakeAllEmptiesTheHeap) {
  BinaryHeap<int> heap(std::vector<int>{5, 1, 9, 3, 7});
  EXPECT_EQ(heap.top(), 9);
  for (int& v : heap.entries_mut()) v = 10 - v;  // reverses the order
  heap.rebuild();
  std::vector<int> popped;
  while (!heap.empty()) popped.push_back(heap.pop());
  EXPECT_EQ(popped, (std::vector<int>{9, 7, 5, 3, 1}));

  heap.push(4);
  heap.push(2);
  EXPECT_EQ(heap.take_all().size(), 2U);
  EXPECT_TRUE(heap.empty());
}

TEST(HeapDeathTest, EmptyHeapsHaveNoEnds) {
  BinaryHeap<int> binary;
  MinMaxHeap<int> minmax;
  EXPECT_DEATH((void)binary.pop(), "pop from an empty heap");
  EXPECT_DEATH((void)minmax.peek_max(), "greatest entry of an empty heap");
  EXPECT_DEATH((void)minmax.pop_min(), "pop the least entry of an empty heap");
}

// Entries compared by key, then value, then id (distinct); the key is the bucket.
struct KeyedEntry {
  std::uint32_t key = 0;
  std::uint32_t value = 0;
  std::uint32_t id = 0;
  friend auto operator<=>(const KeyedEntry&, const KeyedEntry&) = default;
};
struct EntryKey {
  std::uint32_t operator()(const KeyedEntry& entry) const noexcept { return entry.key; }
};

TEST(BucketHeapTest, PopsInTheOrderOfOneBinaryHeap) {
  // Random pushes, pops and top replacements on both queues. Few keys make buckets empty and come back,
  // fill a sorted front, and gain a better front while the old one stays sorted; a replacement drawn near
  // the top key lands in the front bucket, one drawn from the whole range mostly elsewhere.
  struct Case {
    std::uint64_t seed;
    std::uint32_t keys;
    std::uint32_t values;
  };
  for (const Case& c : {Case{1, 1, 1000}, Case{2, 3, 4}, Case{3, 16, 50}, Case{4, 1000, 1000}}) {
    SCOPED_TRACE(c.seed);
    CheckRng rng(c.seed);
    BinaryHeap<KeyedEntry> reference;
    BucketHeap<KeyedEntry, std::less<KeyedEntry>, EntryKey> queue;
    std::uint32_t next_id = 0;
    const auto draw = [&](std::uint32_t lowest_key) {
      return KeyedEntry{.key = lowest_key + static_cast<std::uint32_t>(rng.below(c.keys - lowest_key)),
                        .value = static_cast<std::uint32_t>(rng.below(c.values)),
                        .id = next_id++};
    };
    for (int step = 0; step < 20000; ++step) {
      const std::uint64_t action = rng.below(8);
      if (reference.empty() || action < 3) {
        const KeyedEntry entry = draw(0);
        reference.push(entry);
        queue.push(entry);
      } else if (action < 5) {
        (void)reference.pop();
        queue.pop();
      } else {
        const KeyedEntry entry = draw(action == 5 ? reference.top().key : 0);
        reference.replace_top(entry);
        queue.replace_top(entry);
      }
      ASSERT_EQ(queue.size(), reference.size());
      if (!reference.empty()) {
        ASSERT_EQ(queue.top(), reference.top());
      }
    }
  }
}

}  // namespace
}  // namespace zel_platform
