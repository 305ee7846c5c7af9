#include "zel_platform/pool.hpp"

#include "zel_platform/log.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

namespace zel_platform::pool::detail {

void run_chunks(std::size_t count, void* context, ChunkFunction run,
                const std::atomic<std::size_t>& first_failure) {
  if (count == 0) return;
  // Items never inherit the span of the thread that happens to run them, the caller's included: where an
  // item's events land must not depend on scheduling. Items that should log under the caller's span enter it.
  if (count == 1) {
    const log::SpanGuard no_span(nullptr);
    run(context, 0, 1);
    return;
  }
  // An isolated context: a failure elsewhere (an enclosing map that stops) must not cancel this map halfway,
  // or its caller would see a result with holes. Stopping is the map's own business, through
  // `first_failure`: a chunk above a failure is not needed, one below it must run.
  tbb::task_group_context group(tbb::task_group_context::isolated);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, count),
      [&](const tbb::blocked_range<std::size_t>& chunk) {
        if (chunk.begin() >= first_failure.load(std::memory_order_relaxed)) return;
        const log::SpanGuard no_span(nullptr);
        // Isolated, so that a thread waiting inside these items for a nested map takes up no unrelated task.
        tbb::this_task_arena::isolate([&] { run(context, chunk.begin(), chunk.end()); });
      },
      tbb::auto_partitioner(), group);
}

void run_tasks(std::size_t count, void* context, TaskFunction run) {
  const log::Span caller = log::Span::current();
  if (count == 1) {
    const auto in_caller = caller.enter();
    run(context, 0);
    return;
  }
  tbb::task_group_context group(tbb::task_group_context::isolated);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, count, 1),
      [&](const tbb::blocked_range<std::size_t>& tasks) {
        for (std::size_t index = tasks.begin(); index < tasks.end(); ++index) {
          const auto in_caller = caller.enter();
          tbb::this_task_arena::isolate([&] { run(context, index); });
        }
      },
      tbb::simple_partitioner(), group);
}

void run_with_threads(std::size_t threads, void* context, void (*body)(void*)) {
  const int concurrency = static_cast<int>(std::clamp<std::size_t>(threads, 1, 1024));
  tbb::task_arena arena(concurrency);
  arena.execute([&] { body(context); });
}

}  // namespace zel_platform::pool::detail

namespace zel_platform::pool {

std::size_t concurrency() noexcept {
  const auto arena = static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
  const std::size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return std::max<std::size_t>(std::min(arena, allowed), 1);
}

}  // namespace zel_platform::pool
