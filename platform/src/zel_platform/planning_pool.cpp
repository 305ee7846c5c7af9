#include "zel_platform/planning_pool.hpp"

#include "zel_platform/log.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

namespace zel_platform {

namespace {

// The pool the calling thread works for, if any: set by a pool's observer for the workers it names, and
// around installed work for whichever thread runs it.
thread_local const DedicatedPool* current_pool = nullptr;

// What a worker thread looked like before a pool's observer renamed it. Workers move between arenas and can
// enter one arena from inside another, so the entries form a small stack.
struct EntryRecord {
  std::uint64_t pool_id = 0;
  std::array<char, 16> previous_name{};  // Linux thread names hold at most 15 characters
  bool had_name = false;
  const DedicatedPool* previous_pool = nullptr;
};
constexpr std::size_t kMaxEntryDepth = 8;
thread_local std::array<EntryRecord, kMaxEntryDepth> entry_stack;
thread_local std::size_t entry_depth = 0;

std::atomic<std::uint64_t> next_pool_id{1};

class CurrentPoolScope {
 public:
  explicit CurrentPoolScope(const DedicatedPool* pool) noexcept : previous_(current_pool) {
    current_pool = pool;
  }
  ~CurrentPoolScope() { current_pool = previous_; }
  CurrentPoolScope(const CurrentPoolScope&) = delete;
  CurrentPoolScope& operator=(const CurrentPoolScope&) = delete;

 private:
  const DedicatedPool* previous_;
};

std::size_t available_parallelism() noexcept {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) {
    const int count = CPU_COUNT(&cpus);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::thread::hardware_concurrency();  // 0 when unknown
}

}  // namespace

namespace detail {

// Names worker threads on entry into the arena and restores their names on exit. Called on every entry, so
// it does nothing when the thread is already named by this pool; it never throws.
class NamingObserver final : public tbb::task_scheduler_observer {
 public:
  NamingObserver(tbb::task_arena& arena, const DedicatedPool* pool, std::size_t first_worker_slot,
                 DedicatedPool::ThreadName thread_name)
      : tbb::task_scheduler_observer(arena),
        pool_(pool),
        first_worker_slot_(first_worker_slot),
        pool_id_(next_pool_id.fetch_add(1)),
        thread_name_(std::move(thread_name)) {}
  ~NamingObserver() override { observe(false); }

  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;  // outside threads keep their own names
    if (entry_depth > 0 && entry_stack[entry_depth - 1].pool_id == pool_id_) return;
    if (entry_depth == kMaxEntryDepth) return;
    // Count the worker in before looking at `closing_`, the reverse of the order the pool's destructor uses:
    // either the destructor waits for this worker, or this worker sees it closing and stays unnamed.
    inside_.fetch_add(1);
    if (closing_.load()) {
      inside_.fetch_sub(1);
      return;
    }
    EntryRecord& record = entry_stack[entry_depth];
    record = EntryRecord{};
    record.pool_id = pool_id_;
    record.had_name =
        pthread_getname_np(pthread_self(), record.previous_name.data(), record.previous_name.size()) == 0;
    record.previous_pool = current_pool;
    ++entry_depth;
    current_pool = pool_;
    try {
      // Workers take the slots after the reserved ones, so their indices count from 0 that way.
      const int slot = tbb::this_task_arena::current_thread_index();
      const std::size_t index = slot < 0 ? 0 : static_cast<std::size_t>(slot);
      std::string name = thread_name_(index >= first_worker_slot_ ? index - first_worker_slot_ : index);
      if (name.size() > 15) name.resize(15);
      pthread_setname_np(pthread_self(), name.c_str());
    } catch (...) {
      // A thread without its name still works.
    }
  }

  void on_scheduler_exit(bool is_worker) override {
    if (!is_worker) return;
    if (entry_depth == 0 || entry_stack[entry_depth - 1].pool_id != pool_id_) return;
    --entry_depth;
    const EntryRecord& record = entry_stack[entry_depth];
    if (record.had_name) pthread_setname_np(pthread_self(), record.previous_name.data());
    current_pool = record.previous_pool;
    inside_.fetch_sub(1);
  }

  // Stops naming workers and waits for the named ones to leave, so that each gets its name back and forgets
  // the pool before the observer stops watching: a worker still inside then would keep both for good. A
  // worker can arrive after the last install has returned; it finds nothing to do, and idle workers always
  // leave, though on a loaded machine that can take a while.
  void close_and_wait_for_workers_to_leave() noexcept {
    closing_.store(true);
    while (inside_.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

 private:
  const DedicatedPool* pool_;
  std::size_t first_worker_slot_;
  std::uint64_t pool_id_;
  DedicatedPool::ThreadName thread_name_;
  // Sequentially consistent, both: entry and closing each write one and then read the other.
  std::atomic<int> inside_{0};
  std::atomic<bool> closing_{false};
};

}  // namespace detail

namespace {

// Slots of a pool of `threads` threads that workers can take under the process's worker limit in force now:
// all of them, except those beyond the limit, which no worker could fill (oneTBB also warns when asked for
// more workers than it has). Those are left to the threads that install work.
std::size_t worker_slots(std::size_t threads) {
  const std::size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  const std::size_t worker_limit = allowed > 0 ? allowed - 1 : 0;
  return std::min(threads, worker_limit);
}

}  // namespace

// An arena's split of slots between workers and installers is fixed when it is created, while the worker
// limit may change at any time. So the pool keeps one arena per split (at most `threads + 1` of them, in
// practice one or two), made when an install first meets the limit that calls for it, and kept until the
// pool goes: a worker may still be inside an older one.
struct DedicatedPool::State {
  struct Lane {
    Lane(std::size_t threads, std::size_t workers, const DedicatedPool* pool, ThreadName thread_name)
        : arena(static_cast<int>(threads), static_cast<unsigned>(threads - workers)),
          observer(arena, pool, threads - workers, std::move(thread_name)) {
      arena.initialize();
      observer.observe(true);
    }
    // No slot is reserved for outside threads when workers can fill them all; a thread that installs work
    // still joins it while a slot is free, and otherwise hands it over and waits.
    tbb::task_arena arena;
    detail::NamingObserver observer;
  };

  State(std::size_t threads_in, const DedicatedPool* pool_in, ThreadName thread_name_in)
      : threads(threads_in), pool(pool_in), thread_name(std::move(thread_name_in)), lanes(threads_in + 1) {
    first = worker_slots(threads);
    lanes[first] = std::make_unique<Lane>(threads, first, pool, thread_name);
  }

  // The arena for the worker limit in force now. If it cannot be made, the first arena serves: the work
  // still runs, with the concurrency of the limit the pool was created under.
  Lane& current_lane() {
    const std::size_t workers = worker_slots(threads);
    const std::lock_guard lock(mutex);
    std::unique_ptr<Lane>& lane = lanes[workers];
    if (!lane) {
      try {
        lane = std::make_unique<Lane>(threads, workers, pool, thread_name);
      } catch (...) {
        return *lanes[first];
      }
    }
    return *lane;
  }

  void close_and_wait_for_workers_to_leave() {
    const std::lock_guard lock(mutex);
    for (const auto& lane : lanes) {
      if (lane) lane->observer.close_and_wait_for_workers_to_leave();
    }
  }

  std::size_t threads;
  const DedicatedPool* pool;
  ThreadName thread_name;
  std::mutex mutex;
  std::vector<std::unique_ptr<Lane>> lanes;  // by worker slots, guarded by `mutex`
  std::size_t first = 0;                     // the worker slots of the arena made at creation
};

namespace {

// Runs `make`, turning an exception it throws into a creation error.
template <class Make>
std::expected<std::unique_ptr<DedicatedPool>, PoolCreationError> creation_guarded(Make&& make) {
  try {
    return make();
  } catch (const std::exception& error) {
    return std::unexpected(PoolCreationError{error.what()});
  } catch (...) {
    return std::unexpected(PoolCreationError{"unknown failure"});
  }
}

}  // namespace

std::expected<std::unique_ptr<DedicatedPool>, PoolCreationError> DedicatedPool::create(
    std::size_t threads, ThreadName thread_name) {
  if (threads == 0) return std::unexpected(PoolCreationError{"a worker pool needs at least one thread"});
  if (threads > 4096)
    return std::unexpected(PoolCreationError{fmt::format("too many worker threads: {}", threads)});
  return creation_guarded([&]() -> std::expected<std::unique_ptr<DedicatedPool>, PoolCreationError> {
    std::unique_ptr<DedicatedPool> pool(new DedicatedPool(threads, nullptr));
    pool->state_ = std::make_unique<State>(threads, pool.get(), std::move(thread_name));
    return pool;
  });
}

DedicatedPool::DedicatedPool(std::size_t threads, std::unique_ptr<State> state)
    : threads_(threads), state_(std::move(state)) {}

DedicatedPool::~DedicatedPool() {
  if (state_) state_->close_and_wait_for_workers_to_leave();
}

bool DedicatedPool::is_current() const noexcept {
  return current_pool == this;
}

void DedicatedPool::run(void* context, void (*body)(void*)) {
  // Installed work logs under the installer's span whichever thread runs it.
  const log::Span installer_span = log::Span::current();
  state_->current_lane().arena.execute([this, context, body, &installer_span] {
    const CurrentPoolScope scope(this);
    const log::SpanGuard in_installer_span = installer_span.enter();
    body(context);
  });
}

std::expected<DedicatedPool*, PoolCreationError> PoolSlot::get() {
  const auto& created = slot_.get_or_init([this] { return creation_guarded(factory_); });
  if (!created.has_value()) return std::unexpected(created.error());
  return created->get();
}

std::expected<DedicatedPool*, PoolCreationError> planning_pool() {
  // Process-wide and never destroyed: worker threads may still touch it while the process exits.
  static PoolSlot* const slot = new PoolSlot([] {
    return DedicatedPool::create(planning_thread_count(available_parallelism()),
                                 [](std::size_t index) { return fmt::format("zel-plan-{}", index); });
  });
  return slot->get();
}

}  // namespace zel_platform
