/*
 * Exercises the planning pool end to end: its size rule, lazy creation, thread naming, concurrency
 * bounds, logging spans, exceptions and shutdown. Most tests build a small pool through a helper,
 * install a parallel map on it and inspect what the items observed, such as thread names, thread
 * ids or a running count. Shared observations go through atomics, a mutex or one slot per thread,
 * and are read once the install has returned or the threads are joined. Where a result depends on
 * a worker arriving, items wait up to a deadline, so a slow machine delays a test instead of
 * hanging it.
 */
#include "zel_platform/planning_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/global_control.h>

#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/testing.hpp"

namespace zel_platform {
namespace {

std::string thread_name() {
  // Sixteen bytes hold the 15 characters Linux allows plus the terminator; zero-filling leaves an
  // empty name if the lookup fails.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

std::unique_ptr<DedicatedPool> test_pool(std::size_t threads) {
  auto pool =
      DedicatedPool::create(threads, [](std::size_t index) { return fmt::format("zel-test-{}", index); });
  if (!pool) ADD_FAILURE() << debug_string(pool.error());
  return std::move(*pool);
}

TEST(PlanningPool, ThreadCountIsTheParallelismCappedAtEight) {
  struct Case {
    std::size_t hardware;
    std::size_t threads;
  };
  // The pairs sit on the edges of the rule: 0 means unknown and still gives one thread, 8 is the
  // last value passed through, and 9 is the first one capped.
  constexpr Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {7, 7}, {8, 8}, {9, 8}, {64, 8}};
  for (const Case& test : cases) {
    EXPECT_EQ(planning_thread_count(test.hardware), test.threads) << "hardware parallelism " << test.hardware;
  }
}

TEST(PlanningPool, ProcessPoolIsCreatedOnceAndNamesItsThreads) {
  constexpr int kCallers = 8;
  // Each caller writes only its own element, so no lock is needed; an element stays null if
  // creation failed for that caller.
  std::vector<DedicatedPool*> seen(kCallers, nullptr);
  std::latch start(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      // Holding every caller here until the last one arrives makes their first requests overlap,
      // which is the case that could create two pools.
      start.arrive_and_wait();
      auto pool = planning_pool();
      if (pool) seen[c] = *pool;
    });
  }
  for (auto& caller : callers) caller.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_THAT(seen, ::testing::Each(seen[0]));

  DedicatedPool& pool = *seen[0];
  EXPECT_GE(pool.thread_count(), 1U);
  EXPECT_LE(pool.thread_count(), 8U);
  std::set<std::string> allowed = {thread_name()};  // the caller may join the work itself
  for (std::size_t i = 0; i < pool.thread_count(); ++i) allowed.insert(fmt::format("zel-plan-{}", i));
  // Every item waits until a worker has joined the map, up to one shared deadline: on a loaded machine the
  // caller could otherwise finish every item before a worker arrives.
  std::atomic<bool> worker_joined{pool.thread_count() == 1};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto names = pool.install([&] {
    return pool::map_indices(64, [&](std::size_t) {
      std::string name = thread_name();
      // Only workers are renamed, so this prefix proves that a thread other than the installer has
      // joined; the flag then releases every waiting item.
      if (name.starts_with("zel-plan-")) worker_joined.store(true);
      while (!worker_joined.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      return name;
    });
  });
  for (const std::string& name : names) EXPECT_TRUE(allowed.contains(name)) << name;
  // With a single thread the installer may take the only slot and run every item itself, so no
  // worker name need appear.
  if (pool.thread_count() > 1) {
    EXPECT_TRUE(std::ranges::any_of(names, [](const std::string& name) {
      return name.starts_with("zel-plan-");
    })) << "the pool's workers carry its names";
  }
}

TEST(DedicatedPool, InstalledWorkAndItsMapsStayOnThePool) {
  auto pool = test_pool(2);
  ASSERT_NE(pool, nullptr);
  EXPECT_FALSE(pool->is_current());
  std::atomic<int> off_pool{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  const auto total = pool->install([&] {
    const auto parts = pool::map_indices(48, [&](std::size_t i) {
      if (!pool->is_current()) off_pool.fetch_add(1);
      // The count includes this item, so two overlapping items see 1 and 2.
      const int now = running.fetch_add(1) + 1;
      int seen = most.load();
      // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends
      // either when this count is stored or when another thread has stored one at least as high.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      running.fetch_sub(1);
      return i;
    });
    return std::accumulate(parts.begin(), parts.end(), std::size_t{0});
  });
  // The items return their own indices, so the sum of 0 to 47 is 1128; a lost or repeated item
  // would change it.
  EXPECT_EQ(total, 48U * 47U / 2);
  EXPECT_EQ(off_pool.load(), 0);
  // Only the upper bound is checked: a run in which no worker arrives peaks at 1 and is still
  // correct.
  EXPECT_LE(most.load(), 2) << "the pool's thread count bounds its concurrency";
  EXPECT_FALSE(pool->is_current());
}

// The process-wide worker limit is read at each install: a pool created under a limit of 1 keeps to it while
// it holds and works with more than one thread once it is lifted.
TEST(DedicatedPool, ConcurrencyFollowsTheWorkerLimitOfEachInstall) {
  // Every item waits until a second thread has joined the map, up to one shared deadline, so a lone thread
  // cannot finish the map before a worker arrives and the test cannot hang.
  const auto threads_seen = [](DedicatedPool& pool, std::chrono::steady_clock::duration patience) {
    std::mutex mutex;
    std::set<std::thread::id> seen;
    // Mirrors the size of the set so that waiting items can poll it without taking the mutex.
    std::atomic<std::size_t> count{0};
    const auto deadline = std::chrono::steady_clock::now() + patience;
    pool.install([&] {
      (void)pool::map_indices(32, [&](std::size_t) {
        {
          const std::lock_guard lock(mutex);
          seen.insert(std::this_thread::get_id());
          count.store(seen.size());
        }
        // The deadline is shared, so a lone thread waits it out in its first item and then passes
        // through the other 31 without pausing.
        while (count.load() < 2 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return 0;
      });
    });
    return seen.size();
  };

  // Declared outside the block so that the same pool outlives the limit it was created under.
  std::unique_ptr<DedicatedPool> pool;
  {
    // The limit holds while this object lives. The pool made under it gets min(2, 1 - 1) = 0
    // worker slots, which leaves both slots to installing threads.
    const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    pool = test_pool(2);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(threads_seen(*pool, std::chrono::milliseconds(50)), 1U) << "the limit holds while in force";
  }
  if (tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) < 2) {
    GTEST_SKIP() << "a single processor: there is no worker to lift the limit to";
  }
  // This install reads the new limit and moves to another arena. A limit of 2 gives one worker
  // slot and one reserved slot; a limit of 3 or more gives two worker slots.
  EXPECT_EQ(threads_seen(*pool, std::chrono::seconds(20)), 2U) << "the lifted limit gives the pool workers";
}

TEST(DedicatedPool, InstallFromThePoolRunsInPlace) {
  auto pool = test_pool(2);
  ASSERT_NE(pool, nullptr);
  const auto [outer, inner] = pool->install([&] {
    const auto outer_thread = std::this_thread::get_id();
    // The calling thread already works for the pool, so this call invokes the lambda directly and
    // both ids match.
    const auto inner_thread = pool->install([] { return std::this_thread::get_id(); });
    return std::pair(outer_thread, inner_thread);
  });
  EXPECT_EQ(outer, inner);
  pool->install([] {});  // void work
}

TEST(DedicatedPool, InstalledWorkRunsInTheInstallersSpan) {
  auto pool = test_pool(2);
  ASSERT_NE(pool, nullptr);
  auto capture = std::make_shared<log::CaptureSubscriber>();
  const log::ScopedSubscriber installed(capture);
  // Creating the span does not enter it; only the install inside the block below runs under it.
  auto span = ZEL_SPAN_INFO("zel_platform::planning_pool_test", "zel_test.lower");
  {
    const auto in_span = span.enter();
    pool->install([] { ZEL_LOG_INFO("zel_platform::planning_pool_test", "planned"); });
  }
  pool->install([] { ZEL_LOG_INFO("zel_platform::planning_pool_test", "outside"); });
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 2U);
  // Each install waits for its work, so the events arrive in the order of the calls.
  EXPECT_THAT(events[0].spans, ::testing::ElementsAre("zel_test.lower"));
  EXPECT_THAT(events[1].spans, ::testing::IsEmpty());
}

TEST(DedicatedPool, ExceptionsReachTheInstaller) {
  auto pool = test_pool(1);
  ASSERT_NE(pool, nullptr);
  EXPECT_THROW((void)pool->install([]() -> int { throw std::runtime_error("planning threw"); }),
               std::runtime_error);
  EXPECT_EQ(pool->install([] { return 7; }), 7) << "the pool stays usable";
}

TEST(DedicatedPool, WorkersGetTheirNamesBackWhenTheyLeave) {
  // After the pool's work, shared-pool work runs on the same worker threads: none may still carry the
  // dedicated pool's name, whether the pool lives on or is gone.
  const auto shared_pool_names = [] {
    // Runs in a separate arena of up to eight threads; the many short sleeping items give workers
    // that served the dedicated pool time to turn up here.
    return pool::with_thread_limit(8, [] {
      return pool::map_indices(256, [](std::size_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return thread_name();
      });
    });
  };
  const auto busy = [] {
    return pool::map_indices(64, [](std::size_t) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return 0;
    });
  };
  auto pool = test_pool(4);
  ASSERT_NE(pool, nullptr);
  (void)pool->install(busy);
  for (const std::string& name : shared_pool_names()) EXPECT_FALSE(name.starts_with("zel-test-")) << name;
  (void)pool->install(busy);
  // The destructor blocks until every worker the pool named has left and got its old name back.
  pool.reset();
  for (const std::string& name : shared_pool_names()) EXPECT_FALSE(name.starts_with("zel-test-")) << name;
}

TEST(DedicatedPool, CreationRejectsZeroThreads) {
  EXPECT_THAT(DedicatedPool::create(0, [](std::size_t) { return std::string("x"); }),
              testing::IsErr("a worker pool needs at least one thread"));
}

TEST(PoolSlot, FactoryRunsOnceUnderConcurrentFirstCallers) {
  struct Case {
    const char* name;
    bool fails;
  };
  for (const Case test : {Case{"created", false}, Case{"failed", true}}) {
    SCOPED_TRACE(test.name);
    std::atomic<int> calls{0};
    PoolSlot slot([&]() -> std::expected<std::unique_ptr<DedicatedPool>, PoolCreationError> {
      calls.fetch_add(1);
      // Keeps the factory running long enough for the other callers to arrive while it is still
      // unfinished.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (test.fails) return std::unexpected(PoolCreationError{"no threads today"});
      return DedicatedPool::create(1, [](std::size_t i) { return fmt::format("zel-slot-{}", i); });
    });
    constexpr int kCallers = 8;
    // Starts every entry as a success holding null, so in the failing case an entry never written
    // would not pass as the expected error.
    std::vector<std::expected<DedicatedPool*, PoolCreationError>> results(kCallers, nullptr);
    std::latch start(kCallers);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        start.arrive_and_wait();
        results[c] = slot.get();
      });
    }
    for (auto& caller : callers) caller.join();
    results.push_back(slot.get());  // a later request
    // Nine requests, eight concurrent and one later, share one factory call; a failure is kept and
    // not retried.
    EXPECT_EQ(calls.load(), 1);
    for (const auto& result : results) {
      if (test.fails) {
        EXPECT_THAT(result, testing::IsErr("no threads today"));
      } else {
        ASSERT_THAT(result, testing::IsOk());
        // The loop's first pass has already asserted that entry 0 holds a value, so dereferencing
        // it here is valid.
        EXPECT_EQ(*result, *results[0]);
      }
    }
  }
}

}  // namespace
}  // namespace zel_platform
