#include "zel_exchange/chunked.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zel_exchange::chunked {
namespace {

using ::testing::ElementsAreArray;

Chunked<std::uint32_t> iota(std::uint32_t count) {
  Chunked<std::uint32_t> sequence;
  for (std::uint32_t i = 0; i < count; ++i) sequence.push(i);
  return sequence;
}

// An element type with four-element chunks, so that edits cross chunk boundaries all the time.
struct Narrow {
  std::uint32_t value = 0;
  friend bool operator==(const Narrow&, const Narrow&) = default;
};

// Eight-byte aligned and of a size that is no power of two, in eight-element chunks: the elements sit past
// the chunk's count at their own alignment, and growth stops at the chunk size.
struct Wide {
  std::uint64_t value = 0;
  std::uint32_t tag = 0;
  friend bool operator==(const Wide&, const Wide&) = default;
};

}  // namespace

template <>
inline constexpr std::size_t chunk_shift<Narrow> = 2;
template <>
inline constexpr std::size_t chunk_shift<Wide> = 3;

namespace {

// Every chunk but the last is full, the last holds 1 to the chunk size, and the elements match the model.
template <class T>
void expect_matches(const Chunked<T>& sequence, const std::vector<T>& model) {
  constexpr std::size_t size = std::size_t{1} << chunk_shift<T>;
  ASSERT_EQ(sequence.size(), model.size());
  ASSERT_EQ(sequence.chunk_count(), (model.size() + size - 1) / size);
  ASSERT_EQ(sequence.to_vector(), model);
  for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(sequence[i], model[i]);
  ASSERT_EQ(std::vector<T>(sequence.begin(), sequence.end()), model);
}

TEST(ChunkedTest, ChunkBoundaries) {
  Chunked<std::uint32_t> sequence;
  EXPECT_EQ(sequence.chunk_count(), 0u);
  sequence.push(7);
  EXPECT_EQ(sequence.chunk_count(), 1u);
  sequence = iota(128);
  EXPECT_EQ(sequence.chunk_count(), 1u);
  sequence.push(128);
  EXPECT_EQ(sequence.chunk_count(), 2u);

  // Insert at 0 of two full chunks ripples one element into a new third chunk.
  Chunked<std::uint32_t> full = iota(256);
  full.insert(0, 1000);
  std::vector<std::uint32_t> model(256);
  std::iota(model.begin(), model.end(), 0u);
  model.insert(model.begin(), 1000);
  expect_matches(full, model);
  EXPECT_EQ(full.chunk_count(), 3u);

  // Removing the only element leaves no chunk; removing from 129 leaves one full chunk.
  Chunked<std::uint32_t> one = iota(1);
  EXPECT_EQ(one.remove(0), 0u);
  EXPECT_EQ(one.chunk_count(), 0u);
  Chunked<std::uint32_t> spill = iota(129);
  EXPECT_EQ(spill.remove(5), 5u);
  EXPECT_EQ(spill.chunk_count(), 1u);

  Chunked<std::uint32_t> cut = iota(300);
  cut.truncate(130);
  EXPECT_EQ(cut.chunk_count(), 2u);
  EXPECT_EQ(cut.back(), 129u);
  cut.truncate(128);
  EXPECT_EQ(cut.chunk_count(), 1u);
  cut.truncate(0);
  EXPECT_EQ(cut.chunk_count(), 0u);
}

TEST(ChunkedTest, PartitionPointMatchesTheStandardOneAcrossChunks) {
  // Sorted sequences with runs of equal values, grown by inserts and shrunk by removes so that chunk
  // boundaries fall everywhere; every threshold from below the first to above the last value.
  std::mt19937 rng(0x70617274);
  for (const std::size_t count : {0u, 1u, 127u, 128u, 129u, 300u, 513u}) {
    std::vector<std::uint32_t> model;
    Chunked<std::uint32_t> sequence;
    for (std::size_t i = 0; i < count + 40; ++i) {
      const std::uint32_t value = static_cast<std::uint32_t>(rng() % 200);
      const std::size_t at =
          static_cast<std::size_t>(std::upper_bound(model.begin(), model.end(), value) - model.begin());
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), value);
      sequence.insert(at, value);
    }
    for (std::size_t i = 0; i < 40; ++i) {
      const std::size_t at = rng() % model.size();
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
      (void)sequence.remove(at);
    }
    ASSERT_NO_FATAL_FAILURE(expect_matches(sequence, model));
    for (std::uint32_t threshold = 0; threshold <= 201; ++threshold) {
      const auto below = [threshold](std::uint32_t value) { return value < threshold; };
      EXPECT_EQ(
          sequence.partition_point(below),
          static_cast<std::size_t>(std::partition_point(model.begin(), model.end(), below) - model.begin()))
          << "count " << count << " threshold " << threshold;
    }
  }
}

TEST(ChunkedTest, SlicesBorrowWithinOneChunk) {
  const Chunked<std::uint32_t> sequence = iota(300);
  const auto across = sequence.slice(120, 130);
  EXPECT_FALSE(across.is_borrowed());
  EXPECT_THAT(across, ElementsAreArray({120u, 121u, 122u, 123u, 124u, 125u, 126u, 127u, 128u, 129u}));
  EXPECT_TRUE(sequence.slice(0, 128).is_borrowed());
  EXPECT_TRUE(sequence.slice(128, 256).is_borrowed());
  EXPECT_EQ(sequence.slice(128, 256)[0], 128u);
  EXPECT_TRUE(sequence.slice(300, 300).is_borrowed());
  EXPECT_EQ(sequence.slice(300, 300).size(), 0u);
}

TEST(ChunkedDeathTest, ContractViolationsStop) {
  Chunked<std::uint32_t> sequence = iota(3);
  EXPECT_DEATH(sequence.insert(4, 0), "assertion failed: index <= self.len");
  EXPECT_DEATH(sequence.remove(3), "assertion failed: index < self.len");
  EXPECT_DEATH(sequence.truncate(4), "assertion failed: len <= self.len");
  EXPECT_DEATH((void)sequence.slice(2, 4),
               "assertion failed: range.start <= range.end && range.end <= self.len");
  EXPECT_DEATH((void)sequence[3],
               "internal error: entered unreachable code: chunked sequence index out of bounds");
}

// Random edits against a vector model; every clone taken along the way keeps its snapshot.
template <class T>
void random_edits_match_a_vector() {
  std::mt19937_64 rng(0x636875);
  for (int round = 0; round < 20; ++round) {
    Chunked<T> sequence;
    std::vector<T> model;
    std::vector<std::pair<Chunked<T>, std::vector<T>>> snapshots;
    for (int step = 0; step < 600; ++step) {
      const auto pick = [&](std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound)(rng);
      };
      const T value{static_cast<std::uint32_t>(rng())};
      switch (pick(9)) {
        case 0:
        case 1:
        case 2:
          sequence.push(value);
          model.push_back(value);
          break;
        case 3:
        case 4: {
          const std::size_t at = pick(model.size());
          sequence.insert(at, value);
          model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), value);
          break;
        }
        case 5:
          if (!model.empty()) {
            const std::size_t at = pick(model.size() - 1);
            ASSERT_EQ(sequence.remove(at), model[at]);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
          }
          break;
        case 6: {
          const std::size_t to = model.size() - std::min<std::size_t>(model.size(), pick(40));
          sequence.truncate(to);
          model.resize(to);
          break;
        }
        case 7:
          if (!model.empty()) {
            const std::size_t at = pick(model.size() - 1);
            sequence.get_mut(at) = value;
            model[at] = value;
          }
          break;
        case 8: {
          const std::size_t a = pick(model.size());
          const std::size_t b = pick(model.size());
          const auto slice = sequence.slice(std::min(a, b), std::max(a, b));
          ASSERT_TRUE(std::equal(slice.begin(), slice.end(),
                                 model.begin() + static_cast<std::ptrdiff_t>(std::min(a, b)),
                                 model.begin() + static_cast<std::ptrdiff_t>(std::max(a, b))));
          break;
        }
        default:
          snapshots.emplace_back(sequence, model);
          break;
      }
      ASSERT_NO_FATAL_FAILURE(expect_matches(sequence, model));
    }
    for (const auto& [clone, expected] : snapshots) ASSERT_NO_FATAL_FAILURE(expect_matches(clone, expected));
  }
}

TEST(ChunkedTest, RandomEditsMatchAVectorAndClonesKeepTheirSnapshot) {
  ASSERT_NO_FATAL_FAILURE(random_edits_match_a_vector<std::uint32_t>());
  ASSERT_NO_FATAL_FAILURE(random_edits_match_a_vector<Narrow>());
  ASSERT_NO_FATAL_FAILURE(random_edits_match_a_vector<Wide>());
}

TEST(ChunkedTest, ChangesCopyOnlyTheTouchedChunk) {
  const Chunked<std::uint32_t> original = iota(400);
  Chunked<std::uint32_t> copy = original;
  copy.truncate(200);
  copy.push(9);
  EXPECT_TRUE(copy.shares_chunk_with(original, 0));
  EXPECT_FALSE(copy.shares_chunk_with(original, 1));
  copy.insert(300 - 99, 5);
  EXPECT_TRUE(copy.shares_chunk_with(original, 0));
  EXPECT_EQ(original.size(), 400u);
  EXPECT_EQ(original[200], 200u);
}

// Room asked for never shows in the elements or in another holder of a chunk: from an empty list, a short
// one, a full first chunk or several chunks, held alone or shared with a copy, the list then grows and
// shrinks like a vector and the copy keeps its elements and its first chunk.
TEST(ChunkedTest, ReserveChangesNeitherElementsNorSharedChunks) {
  struct Case {
    std::uint32_t length;
    std::size_t room;
  };
  const Case cases[] = {{0, 5}, {0, 1000}, {20, 100}, {20, 3}, {128, 300}, {300, 40}};
  for (const Case& c : cases) {
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "length " << c.length << " room " << c.room << " shared " << shared);
      Chunked<std::uint32_t> sequence = iota(c.length);
      std::vector<std::uint32_t> model(c.length);
      std::iota(model.begin(), model.end(), 0u);
      std::optional<Chunked<std::uint32_t>> copy;
      if (shared) copy = sequence;
      sequence.reserve(c.room);
      if (copy && c.length > 0) {
        EXPECT_TRUE(sequence.shares_chunk_with(*copy, 0));
      }
      ASSERT_NO_FATAL_FAILURE(expect_matches(sequence, model));
      for (std::uint32_t i = 0; i < 300; ++i) {
        sequence.push(1000 + i);
        model.push_back(1000 + i);
      }
      sequence.insert(c.length / 2, 7);
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(c.length / 2), 7);
      sequence.truncate(c.length / 3);
      model.resize(c.length / 3);
      sequence.push(9);
      model.push_back(9);
      ASSERT_NO_FATAL_FAILURE(expect_matches(sequence, model));
      if (copy) {
        std::vector<std::uint32_t> original(c.length);
        std::iota(original.begin(), original.end(), 0u);
        ASSERT_NO_FATAL_FAILURE(expect_matches(*copy, original));
      }
    }
  }
}

// Clones edited and dropped on several threads never disturb one another (run under the sanitizers).
TEST(ChunkedTest, ClonesChangeAndDropOnOtherThreads) {
  const Chunked<std::uint32_t> base = iota(1000);
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&base, &ok, t] {
      bool good = true;
      for (int round = 0; round < 200; ++round) {
        Chunked<std::uint32_t> clone = base;
        clone.get_mut(static_cast<std::size_t>((t * 131 + round) % 1000)) = 77;
        clone.insert(static_cast<std::size_t>(round % 1000), 5);
        clone.truncate(static_cast<std::size_t>(500 + round));
        good = good && clone.size() == static_cast<std::size_t>(500 + round);
      }
      ok[static_cast<std::size_t>(t)] = good ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(ok, ::testing::Each(1));
  for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(base[i], i);
}

}  // namespace
}  // namespace zel_exchange::chunked
