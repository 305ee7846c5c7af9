/*
 * Exercises the parallel maps, fallible maps, weighted runs and joins of the pool against fixed
 * expected results. Most tests run one call inside `with_thread_limit`, once on a single thread,
 * where start order and item counts are exact, and again on several, where just the guarantees
 * that hold under any schedule are asserted. Items sleep for varied times to shuffle completion
 * order, and report through atomics captured by reference, which the test reads after the map or
 * join has returned. Failures travel as `ItemError` values or `std::runtime_error`, and their text
 * names the item that failed.
 */
#include "zel_platform/pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "zel_platform/log.hpp"
#include "zel_platform/testing.hpp"

namespace zel_platform::pool {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Carries the index of the failing item, so a test can tell which of several failures reached the
// caller. `IsErr` matchers compare against the display text: index 10 gives "item 10 failed".
struct ItemError {
  std::size_t index;
  void write_display(std::string& out) const { out += "item " + std::to_string(index) + " failed"; }
  ZEL_RECORD(ItemError, index)
};

// Movable only, and with no default constructor: what maps must be able to return.
struct Token {
  // Keeps the number behind a `unique_ptr`, which deletes copying. A map that copied a result, or
  // built default slots and assigned into them, would not compile with this type.
  explicit Token(std::size_t v) : value(std::make_unique<std::size_t>(v)) {}
  std::unique_ptr<std::size_t> value;
};

// Scrambles the order in which items finish.
void jitter(std::size_t index) {
  // Delays one index in seven by 50 to 130 microseconds: index 10 sleeps 50, index 3 sleeps 50 + 3
  // * 20 = 110, index 24 sleeps 130. The delay depends on the index alone, so it is the same in
  // each run.
  if (index % 7 == 3) std::this_thread::sleep_for(std::chrono::microseconds(50 + index % 5 * 20));
}

// One thread gives the exact serial order, two the smallest real overlap, and eight more
// interleaving.
constexpr std::size_t kThreadCounts[] = {1, 2, 8};

TEST(Pool, ResultsComeBackInInputOrderAtAnyThreadCount) {
  // Covers the empty map, sizes below the larger thread counts, and sizes far above them.
  const std::size_t sizes[] = {0, 1, 2, 7, 1000, 20000};
  for (const std::size_t threads : kThreadCounts) {
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, " << size << " items");
      const auto squares = with_thread_limit(threads, [size] {
        return map_indices(size, [](std::size_t i) {
          jitter(i);
          return i * i;
        });
      });
      // The size has to be asserted, not merely expected: the loop below indexes up to `size` and
      // would read out of bounds on a short result.
      ASSERT_EQ(squares.size(), size);
      for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(squares[i], i * i) << "index " << i;
    }
  }
}

TEST(Pool, BooleanResultsAreNotPackedWhileWritten) {
  // std::vector<bool> shares a word between neighbouring slots; concurrent writes would lose bits.
  constexpr std::size_t kCount = 100000;
  // Neighbouring items produce opposite values, so a lost write to a shared word would leave a
  // wrong value that the comparison below can see.
  const auto odd =
      with_thread_limit(8, [] { return map_indices(kCount, [](std::size_t i) { return i % 2 == 1; }); });
  ASSERT_EQ(odd.size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(odd[i], i % 2 == 1) << "index " << i;
}

TEST(Pool, MapsEveryKindOfElementRange) {
  const std::vector<int> values = {1, 2, 3, 4, 5};
  EXPECT_THAT(map(values, [](const int& v) { return v * 10; }), ElementsAre(10, 20, 30, 40, 50));
  EXPECT_THAT(map(std::span<const int>(values), [](int v) { return v + 1; }), ElementsAre(2, 3, 4, 5, 6));
  EXPECT_THAT(map(std::views::iota(3, 6), [](int v) { return v * v; }), ElementsAre(9, 16, 25));
  // Bounds are half open: 5 to 8 yields 5, 6 and 7. With the bounds reversed, as on the next line,
  // the result is empty rather than a wrapped-around huge count.
  EXPECT_THAT(map_range(5, 8, [](std::size_t i) { return i; }), ElementsAre(5, 6, 7));
  EXPECT_THAT(map_range(8, 5, [](std::size_t i) { return i; }), IsEmpty());

  std::vector<int> mutable_values = values;
  // Each item writes to its source element and returns the former value. A span of non-const
  // elements hands the callable real references, so the negation shows up in `mutable_values`; the
  // next map doubles those same negated values, turning -1 into -2.
  const auto old_values = map(std::span<int>(mutable_values), [](int& v) { return std::exchange(v, -v); });
  EXPECT_THAT(old_values, ElementsAre(1, 2, 3, 4, 5));
  EXPECT_THAT(mutable_values, ElementsAre(-1, -2, -3, -4, -5));
  (void)map(mutable_values, [](int& v) { return v *= 2; });
  EXPECT_THAT(mutable_values, ElementsAre(-2, -4, -6, -8, -10));

  std::vector<std::unique_ptr<int>> owned;
  for (int v : values) owned.push_back(std::make_unique<int>(v));
  // Passing the vector as an rvalue makes the map hand out its elements as rvalues, so ownership
  // can move from source to result. A callable taking `unique_ptr&&` could not bind to lvalue
  // elements.
  const auto taken = map(std::move(owned), [](std::unique_ptr<int>&& p) { return std::move(p); });
  ASSERT_EQ(taken.size(), 5U);
  EXPECT_EQ(*taken[4], 5);
}

TEST(Pool, ResultsNeedOnlyBeMovable) {
  const auto tokens = map_indices(1000, [](std::size_t i) { return Token(i); });
  ASSERT_EQ(tokens.size(), 1000U);
  for (std::size_t i = 0; i < tokens.size(); ++i) ASSERT_EQ(*tokens[i].value, i);
  // The fallible form must also move its results, this time out of an `expected` for each item and
  // into one `expected` that holds the whole vector.
  const auto checked =
      try_map_indices(10, [](std::size_t i) -> std::expected<Token, ItemError> { return Token(i); });
  ASSERT_THAT(checked, testing::IsOk());
  // Reads from the inside out: unwrap the `expected`, take element 9, then dereference the pointer
  // inside the `Token`.
  EXPECT_EQ(*(*checked)[9].value, 9U);
}

TEST(Pool, EnumerateAndZip) {
  const std::vector<std::string> names = {"a", "b", "c"};
  const std::vector<int> counts = {1, 2, 3, 4};
  EXPECT_THAT(map_enumerate(names, [](std::size_t i, const std::string& n) { return n + std::to_string(i); }),
              ElementsAre("a0", "b1", "c2"));
  // Zip stops at the shorter range, whichever side it is.
  EXPECT_THAT(map_zip(names, counts, [](const std::string& n, int c) { return n + std::to_string(c); }),
              ElementsAre("a1", "b2", "c3"));
  EXPECT_THAT(map_zip(counts, names, [](int c, const std::string& n) { return n + std::to_string(c); }),
              ElementsAre("a1", "b2", "c3"));
  // The error holds the count paired with "b", which is 2, and not its position, which is 1. The
  // expected text therefore shows that the callable's own error value comes through unchanged.
  const auto zipped =
      try_map_zip(names, counts, [](const std::string& n, int c) -> std::expected<int, ItemError> {
        if (n == "b") return std::unexpected(ItemError{static_cast<std::size_t>(c)});
        return c;
      });
  EXPECT_THAT(zipped, testing::IsErr("item 2 failed"));
  const auto enumerated = try_map_enumerate(
      names, [](std::size_t i, const std::string&) { return std::expected<std::size_t, ItemError>(i); });
  EXPECT_THAT(enumerated, testing::IsOkAndHolds(ElementsAre(0, 1, 2)));
}

// The error is the lowest failing index's at any thread count, even when a higher failing index fails first;
// every item below it runs.
TEST(Pool, FallibleMapReportsTheLowestFailingIndex) {
  struct Case {
    const char* name;
    // An ordered set, so `*failing.begin()` is the lowest failing index however the case lists
    // them: "late and early" yields 20.
    std::set<std::size_t> failing;
  };
  const Case cases[] = {
      {"none", {}},
      {"first", {0}},
      {"last", {4999}},
      {"middle", {2500}},
      {"several", {17, 1200, 3000, 4998}},
      {"neighbours", {2047, 2048, 2049}},
      {"late and early", {4100, 20, 4101, 4102, 4103}},
  };
  for (const std::size_t threads : {1U, 8U}) {
    for (const Case& test : cases) {
      // One thread runs the items in order; many threads finish them in an order of their own each time.
      for (int round = 0; round < (threads == 1 ? 1 : 8); ++round) {
        SCOPED_TRACE(::testing::Message() << test.name << " at " << threads << " threads, round " << round);
        // With nothing failing, the item count 5000 stands in as the lowest index, so the same
        // check on `below` then demands that all 5000 items ran.
        const std::size_t lowest = test.failing.empty() ? 5000 : *test.failing.begin();
        std::atomic<std::size_t> below{0};
        const auto result = with_thread_limit(threads, [&] {
          return try_map_indices(5000, [&](std::size_t i) -> std::expected<std::size_t, ItemError> {
            jitter(i);
            // The lowest failure comes late, after the higher ones are recorded.
            if (i == lowest) std::this_thread::sleep_for(std::chrono::microseconds(500));
            // Counts just the items under the lowest failure. Items above it may or may not have
            // started by the time the failure is seen, so their number is left out of the
            // assertions.
            if (i < lowest) below.fetch_add(1);
            if (test.failing.contains(i)) return std::unexpected(ItemError{i});
            return i + 1;
          });
        });
        EXPECT_EQ(below.load(), lowest) << "every item below the lowest failure runs";
        if (test.failing.empty()) {
          ASSERT_THAT(result, testing::IsOk());
          ASSERT_EQ(result->size(), 5000U);
          // Items return `i + 1`, so the sum runs from 1 to 5000, which is 12502500. A slot left
          // at zero or filled twice with the same value would change it.
          EXPECT_EQ(std::accumulate(result->begin(), result->end(), std::size_t{0}), 5000U * 5001U / 2);
        } else {
          ASSERT_FALSE(result.has_value());
          EXPECT_EQ(result.error().index, lowest) << debug_string(result.error());
        }
      }
    }
  }
}

// Covers the saving that an early failure brings: work that has not begun need not begin. The
// serial half can state an exact count, the parallel half just a bound.
TEST(Pool, ItemsNotStartedAfterAFailureAreSkipped) {
  std::atomic<std::size_t> started{0};
  const auto serial = with_thread_limit(1, [&] {
    return try_map_indices(1000, [&](std::size_t i) -> std::expected<std::size_t, ItemError> {
      started.fetch_add(1);
      if (i == 10) return std::unexpected(ItemError{i});
      return i;
    });
  });
  EXPECT_THAT(serial, testing::IsErr("item 10 failed"));
  // Indices 0 to 10 make 11 starts, since the failing item counts itself before it returns its
  // error.
  EXPECT_EQ(started.load(), 11U) << "one thread runs items in order and stops at the failure";

  started = 0;
  const auto parallel = with_thread_limit(8, [&] {
    return try_map_indices(2000, [&](std::size_t i) -> std::expected<std::size_t, ItemError> {
      started.fetch_add(1);
      if (i == 0) return std::unexpected(ItemError{i});
      // Items that succeed are slow while item 0 fails at once, so the failure is known when few
      // items have started. Without the sleep, many could finish before the failure was noticed.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return i;
    });
  });
  EXPECT_THAT(parallel, testing::IsErr("item 0 failed"));
  // Half of the 2000 items is a loose bound, because how many are in flight when item 0 fails
  // depends on scheduling.
  EXPECT_LT(started.load(), 1000U);
}

// The first stop is the lowest stopping index at any thread count, even when a later item stops sooner.
TEST(Pool, MapUntilGivesEveryResultUpToTheFirstStop) {
  // Three stops, so that a wrong choice is visible: 90 and 150 lie in the part without a delay and
  // can finish well before 37.
  const std::set<std::size_t> stopping = {37, 90, 150};
  for (const std::size_t threads : {1U, 8U}) {
    SCOPED_TRACE(threads);
    std::atomic<std::size_t> started{0};
    const auto results = with_thread_limit(threads, [&] {
      return map_indices_until(
          200,
          [&](std::size_t i) {
            started.fetch_add(1);
            // Later stops finish first, so a map that kept the first stop it saw would keep one of them.
            if (i < 40) std::this_thread::sleep_for(std::chrono::microseconds(300));
            return i;
          },
          [&](std::size_t i) { return stopping.contains(i); });
    });
    ASSERT_EQ(results.size(), 200U);
    // The bound is inclusive because the stopping item's own result is kept. Slots past it are
    // empty on one thread; on eight they may hold results of items that had already started, so
    // they are checked for one thread only.
    for (std::size_t i = 0; i <= 37; ++i) EXPECT_EQ(results[i], std::optional<std::size_t>(i));
    if (threads == 1) {
      EXPECT_EQ(started.load(), 38U) << "one thread runs nothing past the first stop";
      for (std::size_t i = 38; i < 200; ++i) EXPECT_FALSE(results[i].has_value());
    }
  }
  // When nothing stops the map, each optional is filled, and an optional compares equal to the
  // plain value it holds.
  const auto all = map_indices_until(
      5, [](std::size_t i) { return i; }, [](std::size_t) { return false; });
  EXPECT_THAT(all, ElementsAre(0U, 1U, 2U, 3U, 4U));
}

// The expected `starts` lists where each run begins, followed by the item count, so run r covers
// items `starts[r]` up to but not including `starts[r + 1]`. No items gives the single boundary 0.
TEST(Pool, WeightedRunsCloseWhenTheirWeightIsReached) {
  struct Case {
    std::vector<std::size_t> weights;
    std::size_t min_weight;
    std::size_t max_runs;
    std::vector<std::size_t> starts;
  };
  // Traced: five weights of 1 with a minimum of 2 close after items 1 and 3, and the leftover item
  // 4 forms a lighter last run. A hundred weights of 10 total 1000; split over at most 4 runs that
  // is 250 each, or 25 items. A lone weight of 7 below the minimum of 100 still gets its run.
  const std::vector<Case> cases = {
      {{}, 2, 32, {0}},
      {{1, 1, 1, 1, 1}, 2, 32, {0, 2, 4, 5}},
      // Weightless items join the open run instead of opening runs of their own.
      {{0, 0, 3, 0, 1}, 2, 32, {0, 3, 5}},
      // Above `min_weight * max_runs` the runs grow so that there are at most `max_runs` of them.
      {std::vector<std::size_t>(100, 10), 1, 4, {0, 25, 50, 75, 100}},
      {{7}, 100, 4, {0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(weighted_runs(
                  c.weights.size(), [&](std::size_t i) { return c.weights[i]; }, c.min_weight, c.max_runs),
              c.starts);
  }
}

// On one thread the items start in falling weight, ties in index order; on any thread count every item runs
// once and the results come back in index order.
TEST(Pool, HeaviestFirstStartsTheHeaviestItemsFirstAndReturnsResultsInIndexOrder) {
  const std::vector<std::uint64_t> weights = {1, 9, 0, 9, 4, 1, 30, 4};
  // A plain vector without a lock, which works because the map that appends to it is limited to
  // one thread. The parallel part below counts in atomics instead.
  std::vector<std::size_t> started;
  const auto one_thread = with_thread_limit(1, [&] {
    return map_heaviest_first(weights, [&](std::size_t i) {
      started.push_back(i);
      return Token(i * 10);
    });
  });
  // By weight this is 30, 9, 9, 4, 4, 1, 1, 0. The equal pairs 1 and 3, 4 and 7, and 0 and 5
  // appear with the lower index first, and the weightless item 2 still runs, last.
  EXPECT_THAT(started, ElementsAre(6U, 1U, 3U, 4U, 7U, 0U, 5U, 2U));
  ASSERT_EQ(one_thread.size(), weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) EXPECT_EQ(*one_thread[i].value, i * 10);

  std::vector<std::uint64_t> many(500);
  // Spreads the weights over 0 to 12 with many ties among 500 items. Since 7919 leaves 2 when
  // divided by 13, the sequence begins 0, 2, 4 and wraps from 12 to 1, so weight order differs
  // widely from index order.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = (i * 7919) % 13;
  for (const std::size_t threads : kThreadCounts) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    // One counter per item, sized at construction because atomics can be neither copied nor moved.
    // Each begins at zero, so a skipped item shows as 0 and a repeated one as 2.
    std::vector<std::atomic<int>> runs(many.size());
    const auto squares = with_thread_limit(threads, [&] {
      return map_heaviest_first(many, [&](std::size_t i) {
        runs[i].fetch_add(1);
        jitter(i);
        return i * i;
      });
    });
    ASSERT_EQ(squares.size(), many.size());
    for (std::size_t i = 0; i < many.size(); ++i) {
      EXPECT_EQ(squares[i], i * i) << "index " << i;
      EXPECT_EQ(runs[i].load(), 1) << "index " << i;
    }
  }
  EXPECT_THAT(map_heaviest_first(std::span<const std::uint64_t>(), [](std::size_t i) { return i; }),
              IsEmpty());
}

// Every item runs even after one throws, and the lowest throwing index's exception reaches the caller, on any
// thread count.
TEST(Pool, HeaviestFirstRunsEveryItemAndRethrowsTheLowestIndexsException) {
  const std::vector<std::uint64_t> weights = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const std::size_t threads : kThreadCounts) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    std::atomic<std::size_t> ran{0};
    try {
      (void)with_thread_limit(threads, [&] {
        return map_heaviest_first(weights, [&](std::size_t i) {
          ran.fetch_add(1);
          // Item 6 is heavier than item 2, so on one thread it starts and throws first. The
          // expected "item 2 threw" therefore proves that the index decides, not the time of the
          // throw.
          if (i == 2 || i == 6) throw std::runtime_error("item " + std::to_string(i) + " threw");
          return i;
        });
      });
      ADD_FAILURE() << "the exception was lost";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "item 2 threw");
    }
    // All 8 items are counted, including the two that throw, since the counter rises before the
    // throw. This differs from `map_indices`, which stops at an exception.
    EXPECT_EQ(ran.load(), weights.size());
  }
}

TEST(Pool, ExceptionsStopTheMapAndReachTheCaller) {
  std::atomic<std::size_t> started{0};
  const auto run = [&] {
    return with_thread_limit(1, [&] {
      return map_indices(100, [&](std::size_t i) {
        started.fetch_add(1);
        if (i == 5) throw std::runtime_error("item 5 threw");
        return i;
      });
    });
  };
  try {
    (void)run();
    ADD_FAILURE() << "the exception was lost";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "item 5 threw");
  }
  // Indices 0 to 5 started, the throwing one included, and the remaining 94 never did.
  EXPECT_EQ(started.load(), 6U);
}

// Errors and exceptions are failures alike: the lowest failing index decides which reaches the caller.
TEST(Pool, TheLowestFailureDecidesBetweenErrorAndException) {
  struct Case {
    const char* name;
    // `error_at` is the index that returns an `ItemError` and `throw_at` the one that throws; the
    // two cases swap them so that each kind of failure gets to be the lower one.
    std::size_t error_at;
    std::size_t throw_at;
    const char* expected;
  };
  const Case cases[] = {
      {"error below", 30, 1700, "item 30 failed"},
      {"exception below", 1700, 30, "item 30 threw"},
  };
  for (const std::size_t threads : {1U, 8U}) {
    for (const Case& test : cases) {
      for (int round = 0; round < (threads == 1 ? 1 : 8); ++round) {
        SCOPED_TRACE(::testing::Message() << test.name << " at " << threads << " threads, round " << round);
        // Folds the three possible outcomes into one string: an error's display text, an
        // exception's message, or "no failure". Comparing it checks both the kind of failure and
        // its index, as "item 30 failed" and "item 30 threw" differ.
        std::string seen;
        try {
          const auto result = with_thread_limit(threads, [&] {
            return try_map_indices(2000, [&](std::size_t i) -> std::expected<std::size_t, ItemError> {
              jitter(i);
              // The lower failure comes late, after the higher one is recorded.
              if (i == std::min(test.error_at, test.throw_at))
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
              if (i == test.throw_at) throw std::runtime_error("item " + std::to_string(i) + " threw");
              if (i == test.error_at) return std::unexpected(ItemError{i});
              return i;
            });
          });
          seen = result.has_value() ? "no failure" : display_string(result.error());
        } catch (const std::runtime_error& error) {
          seen = error.what();
        }
        EXPECT_EQ(seen, test.expected);
      }
    }
  }
}

TEST(Pool, NestedMapsAreCompleteEvenWhenTheOuterMapStops) {
  // An outer item that keeps running after another outer item failed must still get every inner result.
  std::atomic<int> incomplete{0};
  for (int round = 0; round < 5; ++round) {
    const auto result = with_thread_limit(8, [&] {
      return try_map_indices(32, [&](std::size_t outer) -> std::expected<std::size_t, ItemError> {
        if (outer == 0) return std::unexpected(ItemError{0});
        // Each inner value names its outer item and its index: outer 3 with i = 5 gives 30006. As
        // `i + 1` stays at or below 2000, values of different outer items cannot coincide, and
        // none is zero, so an unfilled slot would be noticed.
        const auto inner = map_indices(2000, [outer](std::size_t i) {
          jitter(i);
          return outer * 10000 + i + 1;
        });
        // The check has to happen inside the outer item, because the outer map returns just its
        // error and the values of its other items are dropped.
        for (std::size_t i = 0; i < inner.size(); ++i) {
          if (inner[i] != outer * 10000 + i + 1) incomplete.fetch_add(1);
        }
        return inner.size();
      });
    });
    EXPECT_THAT(result, testing::IsErr("item 0 failed"));
  }
  EXPECT_EQ(incomplete.load(), 0);
}

TEST(Pool, NestedFailureStaysInsideItsOwnMap) {
  const auto outer = map_indices(8, [](std::size_t o) {
    const auto inner = try_map_indices(100, [o](std::size_t i) -> std::expected<std::size_t, ItemError> {
      // Inner maps fail for even `o` alone. The outer callable turns that failure into 0 and
      // returns normally, so the outer map sees no failure and all 8 of its items report.
      if (o % 2 == 0 && i == 50) return std::unexpected(ItemError{o});
      return i;
    });
    return inner.has_value() ? inner->size() : 0;
  });
  EXPECT_THAT(outer, ElementsAre(0, 100, 0, 100, 0, 100, 0, 100));
}

TEST(Pool, AnItemWaitingForItsNestedMapNeverTakesUpAnotherItem) {
  // A thread that waits inside one outer item must help only that item's inner map. Were it to start another
  // outer item meanwhile, the first would end only after the second, with both holding their memory.
  thread_local int outer_items_on_this_thread = 0;
  std::atomic<int> nested_starts{0};
  (void)with_thread_limit(8, [&] {
    return map_indices(64, [&](std::size_t outer) {
      // The counter is per thread, so a value above 1 means this thread began an outer item while
      // another was still open beneath it on the same stack. That can happen only during the inner
      // map's wait.
      if (++outer_items_on_this_thread > 1) nested_starts.fetch_add(1);
      const auto inner = map_indices(64, [outer](std::size_t i) {
        jitter(i);
        return outer + i;
      });
      // Must come after the inner map has returned, so the count covers the whole wait, and must
      // balance the increment, or the thread's next outer item would be taken for a nested one.
      --outer_items_on_this_thread;
      return inner.size();
    });
  });
  EXPECT_EQ(nested_starts.load(), 0);
}

TEST(Pool, ItemsLogUnderTheCallersSpanOnlyWhenTheyEnterIt) {
  auto capture = std::make_shared<log::CaptureSubscriber>();
  const log::ScopedSubscriber installed(capture);
  auto span = ZEL_SPAN_INFO("zel_platform::pool_test", "caller");
  const auto in_span = span.enter();
  // Takes a handle to the current span on the calling thread. Items share it by reference and
  // enter it themselves, on whichever thread they run.
  const log::Span caller = log::Span::current();
  const auto item = [&](std::size_t i) {
    jitter(i);
    // Logged before entering the span, so it shows what an item starts with. The guard below lasts
    // to the end of the item and then restores the former state for the next item on that thread.
    ZEL_LOG_INFO("zel_platform::pool_test", "plain item");
    const auto in_caller = caller.enter();
    ZEL_LOG_INFO("zel_platform::pool_test", "entering item");
    return i;
  };
  for (const bool heaviest_first : {false, true}) {
    for (const std::size_t count : {std::size_t{1}, std::size_t{300}}) {
      SCOPED_TRACE(::testing::Message() << count << (heaviest_first ? " heaviest first" : " in order"));
      // Both messages are counted exactly, so events from the previous combination have to be
      // dropped first.
      capture->clear();
      const std::vector<std::uint64_t> weights(count, 1);
      (void)with_thread_limit(
          8, [&] { return heaviest_first ? map_heaviest_first(weights, item) : map_indices(count, item); });
      const auto plain = capture->events_with_message("plain item");
      const auto entering = capture->events_with_message("entering item");
      ASSERT_EQ(plain.size(), count);
      ASSERT_EQ(entering.size(), count);
      // Holds even for items run by the calling thread, which is itself inside "caller" at the
      // time; a count of 1 checks this for a map with a single item.
      for (const auto& event : plain) EXPECT_THAT(event.spans, IsEmpty());
      for (const auto& event : entering) EXPECT_THAT(event.spans, ElementsAre("caller"));
    }
  }
  // Checks that the calling thread is back inside its own span once the maps are done.
  ZEL_LOG_INFO("zel_platform::pool_test", "after the map");
  EXPECT_THAT(capture->events_with_message("after the map").at(0).spans, ElementsAre("caller"));
}

TEST(Pool, JoinReturnsEachCallablesResultInArgumentOrder) {
  for (const std::size_t threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    auto [number, text, token] = with_thread_limit(threads, [] {
      return join(
          [] {
            // Index 3 is one that `jitter` delays, by 110 microseconds, so the first callable
            // tends to finish last while its result must still come first.
            jitter(3);
            return std::size_t{7};
          },
          [] { return std::string("second"); }, [] { return Token(9); });
    });
    EXPECT_EQ(number, 7U);
    EXPECT_EQ(text, "second");
    EXPECT_EQ(*token.value, 9U);
    // Callables that return nothing make a join that returns nothing; each still runs once.
    std::atomic<int> calls[3] = {0, 0, 0};
    with_thread_limit(threads, [&] {
      join([&] { calls[0].fetch_add(1); }, [&] { calls[1].fetch_add(1); }, [&] { calls[2].fetch_add(1); });
    });
    EXPECT_THAT((std::vector<int>{calls[0].load(), calls[1].load(), calls[2].load()}), ElementsAre(1, 1, 1));
    // A single callable runs too.
    EXPECT_EQ(std::get<0>(join([] { return 5; })), 5);
  }
}

// Two callables throw, and the second is delayed so that the third tends to throw earlier.
// Argument order must still pick "second threw".
TEST(Pool, JoinRunsEveryCallableAndRethrowsTheFirstExceptionInArgumentOrder) {
  for (const std::size_t threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    std::atomic<int> finished{0};
    try {
      with_thread_limit(threads, [&] {
        join([&] { finished.fetch_add(1); },
             [&] {
               jitter(3);
               finished.fetch_add(1);
               throw std::runtime_error("second threw");
             },
             [&] {
               finished.fetch_add(1);
               throw std::runtime_error("third threw");
             },
             [&] { finished.fetch_add(1); });
      });
      ADD_FAILURE() << "the exception was lost";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "second threw");
    }
    // Each callable counts itself before it can throw, so 4 means that neither exception kept the
    // others from running.
    EXPECT_EQ(finished.load(), 4);
  }
}

TEST(Pool, JoinsAndMapsNestInsideAJoin) {
  for (const std::size_t threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    // The second callable is a join of its own, so `halves` is a tuple nested in the outer one and
    // is unpacked separately below.
    const auto [squares, halves] = with_thread_limit(threads, [] {
      return join([] { return map_indices(500, [](std::size_t i) { return i * i; }); },
                  [] {
                    return join([] { return map_indices(300, [](std::size_t i) { return i / 2; }); },
                                [] { return std::size_t{1}; });
                  });
    });
    ASSERT_EQ(squares.size(), 500U);
    for (std::size_t i = 0; i < squares.size(); ++i) ASSERT_EQ(squares[i], i * i);
    const auto& [inner, one] = halves;
    ASSERT_EQ(inner.size(), 300U);
    for (std::size_t i = 0; i < inner.size(); ++i) ASSERT_EQ(inner[i], i / 2);
    EXPECT_EQ(one, 1U);
  }
}

TEST(Pool, JoinedCallablesAndWrappedItemsLogUnderTheCallersSpan) {
  auto capture = std::make_shared<log::CaptureSubscriber>();
  const log::ScopedSubscriber installed(capture);
  auto span = ZEL_SPAN_INFO("zel_platform::pool_test", "caller");
  const auto in_span = span.enter();
  for (const std::size_t threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    capture->clear();
    with_thread_limit(threads, [&] {
      // A joined callable may run on a worker outside any span, and a map's items start outside any span:
      // the join carries the caller's span into its callables, and the wrapper the span it was made in.
      join([] { ZEL_LOG_INFO("zel_platform::pool_test", "joined"); },
           [] {
             (void)map_indices(200, in_caller_span([](std::size_t i) {
                                 jitter(i);
                                 ZEL_LOG_INFO("zel_platform::pool_test", "wrapped item");
                                 return i;
                               }));
             join([] { ZEL_LOG_INFO("zel_platform::pool_test", "joined"); });
           });
    });
    const auto joined = capture->events_with_message("joined");
    const auto wrapped = capture->events_with_message("wrapped item");
    // One event comes from the outer join's first callable and one from the single-callable join
    // inside the second. The span thus has to survive two levels of joins, and the wrapper around
    // the map's items picks it up inside the joined callable.
    ASSERT_EQ(joined.size(), 2U);
    ASSERT_EQ(wrapped.size(), 200U);
    for (const auto& event : joined) EXPECT_THAT(event.spans, ElementsAre("caller"));
    for (const auto& event : wrapped) EXPECT_THAT(event.spans, ElementsAre("caller"));
  }
  ZEL_LOG_INFO("zel_platform::pool_test", "after the join");
  EXPECT_THAT(capture->events_with_message("after the join").at(0).spans, ElementsAre("caller"));
}

TEST(Pool, ThreadLimitBoundsConcurrency) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(threads);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    (void)with_thread_limit(threads, [&] {
      return map_indices(64, [&](std::size_t) {
        // `fetch_add` returns the count before the addition, so 1 is added to include this item.
        const int now = running.fetch_add(1) + 1;
        int seen = most.load();
        // Raises `most` to `now` unless another thread has already stored something as high. A
        // failed exchange reloads `seen` with the current value, so the loop ends either by
        // storing or by finding a larger maximum, and a lower count never overwrites a higher one.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Holds the item open long enough for others to overlap with it; without the sleep, items
        // could finish one by one and the bound would hold trivially.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        running.fetch_sub(1);
        return 0;
      });
    });
    // An upper bound rather than equality, since nothing forces the second thread to join in.
    EXPECT_LE(most.load(), static_cast<int>(threads));
  }
}

// What the pool reports as available follows both the arena a map runs in and the process-wide worker limit.
TEST(Pool, ConcurrencyFollowsTheArenaAndTheWorkerLimit) {
  EXPECT_EQ(with_thread_limit(1, [] { return concurrency(); }), 1U);
  // A machine whose process-wide limit is below 3 cannot provide three threads, so the expected
  // value is the smaller of the two: a limit of 2 gives 2.
  EXPECT_EQ(with_thread_limit(3, [] { return concurrency(); }),
            std::min<std::size_t>(
                3, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)));
  // The limit holds for as long as this object lives, so it is created after the checks that need
  // the normal limit, and it ends with the test.
  const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  EXPECT_EQ(concurrency(), 1U);
  // The arena allows 3 threads but the process just 1, and the smaller number wins.
  EXPECT_EQ(with_thread_limit(3, [] { return concurrency(); }), 1U);
}

}  // namespace
}  // namespace zel_platform::pool
