/*
 * Checks the blocking and the lock-free cell, first under contention and then in single-threaded
 * use. The contended tests mostly go through `race`, which releases its threads together and joins
 * them before returning, so the checks after it read settled results. They repeat for 20 rounds
 * because the interleaving differs from run to run. For the blocking cell the count of initialiser
 * runs is exact; for the lock-free one only agreement on a single stored value is.
 */
#include "zel_platform/once.hpp"

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zel_platform/testing.hpp"

namespace zel_platform {
namespace {

using ::testing::Each;
using ::testing::Eq;

// The error type of the fallible initialisers; the `IsErr` expectations below spell out the text
// `write_display` appends, prefix included.
struct BuildError {
  std::string what;
  void write_display(std::string& out) const { out += "build failed: " + what; }
  ZEL_RECORD(BuildError, what)
};

// Runs `body(thread_index)` on `threads` threads released together.
template <class Body>
void race(int threads, Body body) {
  // Holds back every body until the last thread has arrived; without it early threads could finish
  // before later ones start, and nothing would contend.
  std::latch start(threads);
  std::vector<std::thread> running;
  running.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    // `t` is captured by value because the loop changes it while threads run; `body` may be a
    // reference since the joins below outlast its use.
    running.emplace_back([&, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
  for (auto& thread : running) thread.join();
}

TEST(OnceCell, ExactlyOneConcurrentCallerComputes) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 20; ++round) {
    OnceCell<std::string> cell;
    std::atomic<int> computations{0};
    // Each thread writes only its own element, so the vector needs no lock.
    std::vector<const std::string*> seen(kThreads, nullptr);
    race(kThreads, [&](int t) {
      seen[t] = &cell.get_or_init([&] {
        computations.fetch_add(1);
        // Keeps the cell in its running state long enough for other threads to arrive and block on
        // it.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return std::string("value of thread ") + std::to_string(t);
      });
    });
    ASSERT_EQ(computations.load(), 1);
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_THAT(seen, Each(Eq(cell.get()))) << "every caller sees the one stored value";
  }
}

TEST(OnceCell, FailedInitialiserStoresNothingAndAWaiterTakesOver) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    OnceCell<int> cell;
    std::atomic<int> attempts{0};
    std::atomic<int> failures{0};
    std::atomic<int> successes{0};
    race(kThreads, [&](int) {
      auto result = cell.get_or_try_set([&]() -> std::expected<int, BuildError> {
        // `fetch_add` returns the previous count, so only the first attempt fails. That failure
        // sets the cell back to empty and wakes the waiters; one claims it and stores 42, and the
        // rest find it ready. With 8 threads this gives 2 attempts, 1 failure and 7 successes, as
        // the failed caller does not retry.
        if (attempts.fetch_add(1) == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          return std::unexpected(BuildError{"first attempt"});
        }
        return 42;
      });
      if (result.has_value()) {
        EXPECT_EQ(result->get(), 42);
        successes.fetch_add(1);
      } else {
        EXPECT_THAT(result, testing::IsErr("build failed: first attempt"));
        failures.fetch_add(1);
      }
    });
    EXPECT_EQ(attempts.load(), 2) << "one failure, then exactly one successful computation";
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(successes.load(), kThreads - 1);
  }
}

TEST(OnceCell, ThrowingInitialiserLeavesTheCellEmptyAndWakesWaiters) {
  OnceCell<int> cell;
  // Counted down inside the initialiser, so the main thread calls only once the thrower has
  // claimed the cell. Otherwise it could store 5 first, and the throwing initialiser would never
  // run.
  std::latch entered(1);
  std::thread thrower([&] {
    EXPECT_THROW((void)cell.get_or_init([&]() -> int {
      entered.count_down();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      throw std::runtime_error("initialiser threw");
    }),
                 std::runtime_error);
  });
  entered.wait();
  // Waits for the thrower, then computes the value itself.
  EXPECT_EQ(cell.get_or_init([] { return 5; }), 5);
  thrower.join();
  EXPECT_EQ(*cell.get(), 5);
}

TEST(OnceCell, SetAndCopySemantics) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  const OnceCell<std::string> empty_copy = cell;
  EXPECT_TRUE(cell.set("first"));
  EXPECT_FALSE(cell.set("second"));
  EXPECT_EQ(*cell.get(), "first");
  EXPECT_EQ(empty_copy.get(), nullptr);

  OnceCell<std::string> copy = cell;
  ASSERT_NE(copy.get(), nullptr);
  EXPECT_EQ(*copy.get(), "first");
  // The value lives inside the cell, so a copy has an address of its own.
  EXPECT_NE(copy.get(), cell.get());

  OnceCell<std::string> moved = std::move(copy);
  EXPECT_EQ(*moved.get(), "first");
  EXPECT_EQ(copy.get(), nullptr);  // NOLINT(bugprone-use-after-move): moving empties the source
  EXPECT_TRUE(copy.set("reused"));

  auto failed = cell.get_or_try_set(
      []() -> std::expected<std::string, BuildError> { return std::unexpected(BuildError{"never called"}); });
  EXPECT_THAT(failed, testing::IsOk()) << "a set cell never runs the initialiser";
}

TEST(OnceCell, HoldsMoveOnlyValuesWithoutDefaultConstructor) {
  // An empty cell must not construct a value, and storing one may only move it.
  struct NoDefault {
    explicit NoDefault(int v) : value(std::make_unique<int>(v)) {}
    std::unique_ptr<int> value;
  };
  OnceCell<NoDefault> cell;
  EXPECT_EQ(*cell.get_or_init([] { return NoDefault(7); }).value, 7);
  OnceCell<NoDefault> moved = std::move(cell);
  EXPECT_EQ(*moved.get()->value, 7);
}

TEST(SetOnceCell, FirstStoredValueWinsUnderRaces) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 20; ++round) {
    SetOnceCell<int> cell;
    std::atomic<int> stored{0};
    std::vector<int> seen(kThreads, -1);
    race(kThreads, [&](int t) {
      if (t % 2 == 0) {
        if (cell.set(t)) stored.fetch_add(1);
        // Never null here: whether or not `set` stored, some value is in the cell once it returns.
        seen[t] = *cell.get();
      } else {
        seen[t] = cell.get_or_init([t] { return t; });
      }
    });
    ASSERT_NE(cell.get(), nullptr);
    // Zero is possible too, since an odd thread may win through `get_or_init`, which is not
    // counted.
    EXPECT_LE(stored.load(), 1);
    EXPECT_THAT(seen, Each(Eq(*cell.get()))) << "losers return the winner's value, not their own";
  }
}

TEST(SetOnceCell, FallibleSetStoresNothingOnFailure) {
  SetOnceCell<std::string> cell;
  auto failed = cell.get_or_try_set(
      []() -> std::expected<std::string, BuildError> { return std::unexpected(BuildError{"no encoding"}); });
  EXPECT_THAT(failed, testing::IsErr("build failed: no encoding"));
  EXPECT_EQ(cell.get(), nullptr);
  auto built = cell.get_or_try_set([]() -> std::expected<std::string, BuildError> { return "encoded"; });
  ASSERT_THAT(built, testing::IsOk());
  EXPECT_EQ(built->get(), "encoded");
  // Returns the value already stored without running this initialiser.
  auto again = cell.get_or_try_set([]() -> std::expected<std::string, BuildError> { return "other"; });
  EXPECT_EQ(again->get(), "encoded");
}

TEST(SetOnceCell, CopyCopiesTheValueAndMoveEmptiesTheSource) {
  SetOnceCell<std::vector<int>> cell;
  SetOnceCell<std::vector<int>> empty_copy = cell;
  EXPECT_EQ(empty_copy.get(), nullptr);
  ASSERT_TRUE(cell.set({1, 2, 3}));

  SetOnceCell<std::vector<int>> copy = cell;
  ASSERT_NE(copy.get(), nullptr);
  EXPECT_EQ(*copy.get(), (std::vector<int>{1, 2, 3}));
  EXPECT_NE(copy.get(), cell.get()) << "a copy owns its own value";

  empty_copy = cell;
  EXPECT_EQ(*empty_copy.get(), (std::vector<int>{1, 2, 3}));
  // Moving from an empty cell swaps in null and deletes the old value, so assignment can also
  // empty a cell.
  copy = SetOnceCell<std::vector<int>>();
  EXPECT_EQ(copy.get(), nullptr);

  SetOnceCell<std::vector<int>> moved = std::move(cell);
  EXPECT_EQ(*moved.get(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(cell.get(), nullptr);  // NOLINT(bugprone-use-after-move): moving empties the source
}

}  // namespace
}  // namespace zel_platform
