// The dedicated planning pool: one process-wide pool of min(hardware parallelism, 8) threads (1 when the
// parallelism is unknown), named "zel-plan-{index}", created on first use.
//
//   // The planner wraps the error as "cannot create planning worker pool: {}".
//   ZEL_TRY_WITH(DedicatedPool* pool, planning_pool(), wrap_pool_error);
//   auto result = pool->install([&] { return plan_in_pool(…); });
//
// `install(f)` runs `f` directly when the calling thread already works for the pool. Otherwise it hands `f`
// over to the pool and waits for its result; while one of the pool's slots is free the waiting thread takes
// it and runs `f` itself, so a call never starves when the process-wide worker limit leaves the pool without
// workers (on one core, say). Either way `f` and the maps of pool.hpp inside it run in the pool, with at most
// `thread_count()` threads; the process-wide worker limit (`tbb::global_control::max_allowed_parallelism`)
// in force at each `install` may grant fewer. The limit is read at every `install`, not fixed when the pool
// is created: a pool first used under a limit of 1 works with all its threads once the limit is lifted.
// (Installs that run while the limit changes may land in different arenas and then together use more than
// `thread_count()` threads.) `f` runs in the installer's current logging span (the maps inside it do not
// carry spans into their items, see pool.hpp).
// A failure to create the pool is kept: the first request and every later one get the same error.
//
// Thread names: worker threads take "zel-plan-{index}" while they work for the pool and get their previous
// name back when they leave, since the underlying workers are shared with the rest of the process. A thread
// that installs work keeps its own name.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "zel_platform/detail/erased_call.hpp"
#include "zel_platform/once.hpp"
#include "zel_platform/record.hpp"

namespace zel_platform {

// The text of a failure to create a worker pool; displayed as that text.
struct PoolCreationError {
  std::string message;
  void write_display(std::string& out) const { out += message; }
  ZEL_RECORD(PoolCreationError, message)
};

// min(hardware_parallelism, 8), where 0 means "unknown" and gives 1.
[[nodiscard]] constexpr std::size_t planning_thread_count(std::size_t hardware_parallelism) noexcept {
  constexpr std::size_t kMaxPlanningThreads = 8;
  if (hardware_parallelism == 0) return 1;
  return hardware_parallelism < kMaxPlanningThreads ? hardware_parallelism : kMaxPlanningThreads;
}

// A pool with its own threads, into which work is installed from any thread.
class DedicatedPool {
 public:
  using ThreadName = std::function<std::string(std::size_t thread_index)>;

  // A pool of `threads` threads (at least 1) named by `thread_name`.
  [[nodiscard]] static std::expected<std::unique_ptr<DedicatedPool>, PoolCreationError> create(
      std::size_t threads, ThreadName thread_name);
  ~DedicatedPool();
  DedicatedPool(const DedicatedPool&) = delete;
  DedicatedPool& operator=(const DedicatedPool&) = delete;

  [[nodiscard]] std::size_t thread_count() const noexcept { return threads_; }
  // True on a thread that is currently working for this pool.
  [[nodiscard]] bool is_current() const noexcept;

  // Runs `f()` in the pool and returns its result. An exception thrown by `f` is rethrown here, on the
  // caller.
  template <class F>
  auto install(F&& f) -> std::invoke_result_t<F&> {
    if (is_current()) return std::invoke(f);
    return detail::call_erased([this](void* context, void (*body)(void*)) { run(context, body); }, f);
  }

 private:
  struct State;
  DedicatedPool(std::size_t threads, std::unique_ptr<State> state);
  void run(void* context, void (*body)(void*));

  std::size_t threads_;
  std::unique_ptr<State> state_;
};

// A lazily created pool: the factory runs once, on the first `get`, even under concurrent first callers (they
// wait for it); its pool or its error is then returned by every `get`.
class PoolSlot {
 public:
  using Factory = std::function<std::expected<std::unique_ptr<DedicatedPool>, PoolCreationError>()>;
  explicit PoolSlot(Factory factory) : factory_(std::move(factory)) {}

  [[nodiscard]] std::expected<DedicatedPool*, PoolCreationError> get();

 private:
  Factory factory_;
  OnceCell<std::expected<std::unique_ptr<DedicatedPool>, PoolCreationError>> slot_;
};

// The process-wide planning pool of planning_thread_count(hardware parallelism) threads named "zel-plan-{}".
[[nodiscard]] std::expected<DedicatedPool*, PoolCreationError> planning_pool();

}  // namespace zel_platform
