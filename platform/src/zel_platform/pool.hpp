// Data-parallel maps on the shared work-stealing pool. Results come back in input order, so a map's result
// never depends on the thread count.
//
//   auto sizes = pool::map(shards, [](const Shard& s) { return s.bytes(); });   // std::vector<R>
//   auto owned = pool::map(std::move(programs), [](Program&& p) { return lower(std::move(p)); });
//   auto done = pool::map(std::span(tiles), [](Tile& t) { return t.finish(); });  // mutable elements
//   auto squares = pool::map_indices(n, [](std::size_t i) { return i * i; });     // also map_range(a, b, f)
//   auto named = pool::map_enumerate(items, [](std::size_t i, const Item& item) { … });
//   auto pairs = pool::map_zip(lefts, rights, [](const L& l, const R& r) { … });  // the shorter length wins
//
//   // Up to the first item a walk in order would stop at: std::vector<std::optional<R>>.
//   auto until = pool::map_indices_until(n, [](std::size_t i) { … }, [](const R& r) { return !r; });
//   auto starts = pool::weighted_runs(n, [](std::size_t i) { return cost(i); }, 512, 32);  // run bounds
//
//   // Fork-join: the callables side by side, each under the caller's logging span.
//   auto [left, right] = pool::join([&] { return sum(lefts); }, [&] { return sum(rights); });
//   // A map whose items log under the caller's span.
//   auto parts = pool::map(items, pool::in_caller_span([&](const Item& item) { … }));
//
//   // Fallible: items return std::expected<R, E>; the map returns std::expected<std::vector<R>, E>.
//   auto phases = pool::try_map(exchange_phases,
//                               [&](const ExchangePhase& p) -> std::expected<Physical, Error> { … });
//   // also try_map_indices, try_map_range, try_map_enumerate, try_map_zip
//
// A fallible map reports the failure of the lowest failing index, whatever finished first, so the error is
// the same on any thread count and the one a walk in index order meets: items above a known failure may be
// skipped, items below it always run. An element range is a vector (by reference:
// elements passed as lvalues; by rvalue: owned, elements passed as rvalues), a span (const or mutable) or
// any other sized random-access range.
//
// A map runs in the arena of the calling thread: inside a task of the planning pool it stays on that pool,
// and anywhere else it uses the process's shared pool. Item functions are called concurrently and must be
// safe to call so. No exception crosses a task: an item that throws stops the map like a failure, and the
// exception of the lowest failing index is rethrown on the calling thread once every started item has
// finished. Results need only be movable.
// A thread that waits inside an item for a nested map helps only with that nested map: it never starts
// another item of an enclosing map meanwhile, which would hold the waiting item (and its memory) until the
// other item ended.
// Logging spans are not carried into the items: every item starts outside any span, even on the calling
// thread, so where its events land never depends on scheduling. Items that should log under the caller's
// span are wrapped in `in_caller_span`. See once.hpp for the rule on parallel work inside initialisers and
// under locks.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <ranges>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zel_platform/detail/erased_call.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/log.hpp"

namespace zel_platform::pool {

namespace detail {

// Runs `run(context, begin, end)` over chunks covering [0, count) in the calling thread's arena; chunks that
// start at or above `first_failure` (an index, updated while the map runs) are skipped.
using ChunkFunction = void (*)(void* context, std::size_t begin, std::size_t end);
void run_chunks(std::size_t count, void* context, ChunkFunction run,
                const std::atomic<std::size_t>& first_failure);

// Runs `run(context, index)` for every index in [0, count), each as a task of its own, in the calling
// thread's arena and under the calling thread's span. `run` must not throw.
using TaskFunction = void (*)(void* context, std::size_t index);
void run_tasks(std::size_t count, void* context, TaskFunction run);

// Runs `body(context)` inside a fresh arena limited to `threads` threads.
void run_with_threads(std::size_t threads, void* context, void (*body)(void*));

struct NoError {};

// The shared state of one map: the lowest index that failed so far and its failure (an error or an
// exception). A failure at a lower index replaces one at a higher index, so once every item below the lowest
// failing one has run, the failure kept is that index's, whatever finished first.
template <class E>
class Failure {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Whether item `index` still matters: no item below it has failed yet.
  [[nodiscard]] bool needed(std::size_t index) const { return index < first.load(std::memory_order_relaxed); }
  void record_error(std::size_t index, E&& error) {
    const std::lock_guard lock(mutex_);
    if (index >= first.load(std::memory_order_relaxed)) return;
    exception_ = nullptr;
    error_.reset();
    error_.emplace(std::move(error));
    first.store(index, std::memory_order_relaxed);
  }
  void record_exception(std::size_t index, std::exception_ptr exception) {
    const std::lock_guard lock(mutex_);
    if (index >= first.load(std::memory_order_relaxed)) return;
    error_.reset();
    exception_ = std::move(exception);
    first.store(index, std::memory_order_relaxed);
  }
  // After the run: rethrows a recorded exception; returns the recorded error, if any.
  std::optional<E> finish() {
    if (exception_) std::rethrow_exception(exception_);
    return std::move(error_);
  }

  // Only lowered, and only under the lock.
  std::atomic<std::size_t> first{kNone};

 private:
  std::mutex mutex_;
  std::optional<E> error_;
  std::exception_ptr exception_;
};

// One slot per item, each written by the task of its index. `std::vector<bool>` packs bits, so concurrent
// writes of neighbouring slots would race: such results (and those that cannot be default-constructed) go
// through optional slots.
template <class R>
class Slots {
  static constexpr bool kDirect = std::is_default_constructible_v<R> && !std::is_same_v<R, bool>;

 public:
  explicit Slots(std::size_t count) : slots_(count) {}
  void put(std::size_t index, R&& value) {
    if constexpr (kDirect) {
      slots_[index] = std::move(value);
    } else {
      slots_[index].emplace(std::move(value));
    }
  }
  std::vector<R> take() && {
    if constexpr (kDirect) {
      return std::move(slots_);
    } else {
      std::vector<R> values;
      values.reserve(slots_.size());
      for (auto& slot : slots_) values.push_back(std::move(*slot));
      return values;
    }
  }

 private:
  std::vector<std::conditional_t<kDirect, R, std::optional<R>>> slots_;
};

// The value and error types of a map whose items produce `Produced`.
template <bool Fallible, class Produced>
struct MapTypes {
  using Value = Produced;
  using Error = NoError;
};
template <class Produced>
struct MapTypes<true, Produced> {
  using Value = typename ::zel_platform::ExpectedTraits<Produced>::value_type;
  using Error = typename ::zel_platform::ExpectedTraits<Produced>::error_type;
};

// Runs `item(i)` (returning R, or std::expected<R, E> when Fallible) for every index in [0, count).
template <bool Fallible, class Item>
auto run_map(std::size_t count, Item& item) {
  using Produced = std::remove_cvref_t<std::invoke_result_t<Item&, std::size_t>>;
  static_assert(!Fallible || ::zel_platform::ExpectedTraits<Produced>::value,
                "a fallible map item must return std::expected");
  using R = typename MapTypes<Fallible, Produced>::Value;
  using E = typename MapTypes<Fallible, Produced>::Error;
  using Result = std::conditional_t<Fallible, std::expected<std::vector<R>, E>, std::vector<R>>;
  static_assert(!std::is_void_v<R>, "a parallel map item must produce a value");

  struct Context {
    Item& item;
    Slots<R> slots;
    Failure<E> failure;
  } context{item, Slots<R>(count), {}};

  const ChunkFunction run = [](void* raw, std::size_t begin, std::size_t end) {
    auto& ctx = *static_cast<Context*>(raw);
    std::size_t index = begin;
    try {
      // Indices rise inside a chunk: once one is past a failure, so is the rest.
      for (; index < end && ctx.failure.needed(index); ++index) {
        if constexpr (Fallible) {
          auto produced = std::invoke(ctx.item, index);
          if (!produced.has_value()) {
            ctx.failure.record_error(index, std::move(produced).error());
            return;
          }
          ctx.slots.put(index, std::move(*produced));
        } else {
          ctx.slots.put(index, R(std::invoke(ctx.item, index)));
        }
      }
    } catch (...) {
      ctx.failure.record_exception(index, std::current_exception());
    }
  };
  run_chunks(count, &context, run, context.failure.first);

  if constexpr (Fallible) {
    if (std::optional<E> error = context.failure.finish()) return Result(std::unexpect, std::move(*error));
    return Result(std::move(context.slots).take());
  } else {
    (void)context.failure.finish();
    return std::move(context.slots).take();
  }
}

template <class Items>
concept ElementRange = std::ranges::random_access_range<Items> && std::ranges::sized_range<Items>;

// The elements of one map. A vector passed as an rvalue is owned by the map and its elements are handed to
// the items as rvalues; anything else (lvalue ranges, spans and other views) is read in place.
template <class Items>
class Elements {
 public:
  static constexpr bool kOwned =
      !std::is_lvalue_reference_v<Items> && !std::ranges::view<std::remove_cvref_t<Items>>;

  explicit Elements(std::remove_reference_t<Items>& items) : items_(forward_items(items)) {}

  [[nodiscard]] std::size_t size() const { return static_cast<std::size_t>(std::ranges::size(items_)); }
  decltype(auto) operator[](std::size_t index) {
    const auto offset = static_cast<std::ranges::range_difference_t<Held>>(index);
    if constexpr (kOwned) {
      return std::move(std::ranges::begin(items_)[offset]);
    } else {
      return std::ranges::begin(items_)[offset];
    }
  }

 private:
  using Held = std::conditional_t<kOwned, std::remove_cvref_t<Items>, std::remove_reference_t<Items>>;
  static decltype(auto) forward_items(std::remove_reference_t<Items>& items) {
    if constexpr (kOwned) {
      return std::move(items);
    } else {
      return (items);
    }
  }

  std::conditional_t<kOwned, Held, Held&> items_;
};

template <bool Fallible, class Items, class F>
auto map_elements(Items&& items, F& f) {
  Elements<Items> elements(items);
  auto item = [&elements, &f](std::size_t index) -> decltype(auto) {
    return std::invoke(f, elements[index]);
  };
  return run_map<Fallible>(elements.size(), item);
}

template <bool Fallible, class Items, class F>
auto map_enumerated(Items&& items, F& f) {
  Elements<Items> elements(items);
  auto item = [&elements, &f](std::size_t index) -> decltype(auto) {
    return std::invoke(f, index, elements[index]);
  };
  return run_map<Fallible>(elements.size(), item);
}

template <bool Fallible, class Lefts, class Rights, class F>
auto map_zipped(Lefts&& lefts, Rights&& rights, F& f) {
  Elements<Lefts> left_elements(lefts);
  Elements<Rights> right_elements(rights);
  auto item = [&](std::size_t index) -> decltype(auto) {
    return std::invoke(f, left_elements[index], right_elements[index]);
  };
  return run_map<Fallible>(std::min(left_elements.size(), right_elements.size()), item);
}

}  // namespace detail

// f(index) for every index in [first, last) (empty when last <= first).
template <class F>
[[nodiscard]] auto map_range(std::size_t first, std::size_t last, F&& f) {
  auto item = [first, &f](std::size_t index) -> decltype(auto) { return std::invoke(f, first + index); };
  return detail::run_map<false>(last > first ? last - first : 0, item);
}
template <class F>
[[nodiscard]] auto map_indices(std::size_t count, F&& f) {
  return map_range(0, count, std::forward<F>(f));
}
template <detail::ElementRange Items, class F>
[[nodiscard]] auto map(Items&& items, F&& f) {
  return detail::map_elements<false>(std::forward<Items>(items), f);
}
template <detail::ElementRange Items, class F>
[[nodiscard]] auto map_enumerate(Items&& items, F&& f) {
  return detail::map_enumerated<false>(std::forward<Items>(items), f);
}
template <detail::ElementRange Lefts, detail::ElementRange Rights, class F>
[[nodiscard]] auto map_zip(Lefts&& lefts, Rights&& rights, F&& f) {
  return detail::map_zipped<false>(std::forward<Lefts>(lefts), std::forward<Rights>(rights), f);
}

// f(index) for every index in [0, count) side by side, where `stops(result)` says that a walk in index order
// would end at that item (a failure, a refusal): every result up to the first stopping one comes back, in
// index order, and those after it may be missing. An item after one already known to stop is skipped, so on
// one thread nothing runs past the first stop. Like a fallible map's failure, the first stopping result is
// the one a walk in order meets; unlike a fallible map, every result before it comes back too.
template <class F, class Stops>
[[nodiscard]] auto map_indices_until(std::size_t count, F&& f, Stops&& stops) {
  using Result = std::invoke_result_t<F&, std::size_t>;
  std::atomic<std::size_t> first_stop{count};
  return map_indices(count, [&](std::size_t index) -> std::optional<Result> {
    if (index > first_stop.load(std::memory_order_relaxed)) return std::nullopt;
    std::optional<Result> result(std::invoke(f, index));
    if (std::invoke(stops, std::as_const(*result))) {
      std::size_t seen = first_stop.load(std::memory_order_relaxed);
      while (index < seen && !first_stop.compare_exchange_weak(seen, index, std::memory_order_relaxed)) {
      }
    }
    return result;
  });
}

// Where runs of consecutive items start when `count` items of weights `weight(index)` are cut into runs for
// a map: each run takes items until its weight reaches max(min_weight, total / max_runs). The cut depends on
// the weights alone, never on the thread count; the last entry is `count`.
template <class Weight>
[[nodiscard]] std::vector<std::size_t> weighted_runs(std::size_t count, Weight&& weight,
                                                     std::size_t min_weight, std::size_t max_runs) {
  std::size_t total = 0;
  for (std::size_t index = 0; index < count; ++index) total += std::invoke(weight, index);
  const std::size_t run_weight = std::max(min_weight, total / std::max<std::size_t>(max_runs, 1));
  std::vector<std::size_t> starts;
  std::size_t in_run = 0;
  bool open = false;
  for (std::size_t index = 0; index < count; ++index) {
    if (!open) starts.push_back(index);
    in_run += std::invoke(weight, index);
    open = in_run < run_weight;
    if (!open) in_run = 0;
  }
  starts.push_back(count);
  return starts;
}

template <class F>
[[nodiscard]] auto try_map_range(std::size_t first, std::size_t last, F&& f) {
  auto item = [first, &f](std::size_t index) -> decltype(auto) { return std::invoke(f, first + index); };
  return detail::run_map<true>(last > first ? last - first : 0, item);
}
template <class F>
[[nodiscard]] auto try_map_indices(std::size_t count, F&& f) {
  return try_map_range(0, count, std::forward<F>(f));
}
template <detail::ElementRange Items, class F>
[[nodiscard]] auto try_map(Items&& items, F&& f) {
  return detail::map_elements<true>(std::forward<Items>(items), f);
}
template <detail::ElementRange Items, class F>
[[nodiscard]] auto try_map_enumerate(Items&& items, F&& f) {
  return detail::map_enumerated<true>(std::forward<Items>(items), f);
}
template <detail::ElementRange Lefts, detail::ElementRange Rights, class F>
[[nodiscard]] auto try_map_zip(Lefts&& lefts, Rights&& rights, F&& f) {
  return detail::map_zipped<true>(std::forward<Lefts>(lefts), std::forward<Rights>(rights), f);
}

namespace detail {

template <class F>
using JoinedValue = std::remove_cvref_t<std::invoke_result_t<F&>>;

// Calls the callable of `index` and keeps its result (or its exception) in that index's slot.
template <class Context, std::size_t... I>
void run_joined(Context& context, std::size_t index, std::index_sequence<I...> /*indices*/) {
  try {
    (void)((index == I ? (std::get<I>(context.results).emplace_with(std::get<I>(context.callables)), true)
                       : false) ||
           ...);
  } catch (...) {
    context.exceptions[index] = std::current_exception();
  }
}

// The result of one joined callable: its value, or `true` once a callable returning nothing has returned.
template <class R>
struct JoinSlot {
  template <class F>
  void emplace_with(F& f) {
    if constexpr (std::is_void_v<R>) {
      std::invoke(f);
      value.emplace(true);
    } else {
      value.emplace(std::invoke(f));
    }
  }
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
};

}  // namespace detail

// Runs the callables side by side, each as a task of the calling thread's arena, and waits for them all. Each
// runs under the caller's logging span, so where its events land never depends on scheduling. Returns the
// callables' results as a tuple in argument order, or nothing when every callable returns nothing (a mix is
// refused). Every callable runs to its end even when another throws; the exception of the first callable
// (in argument order) that threw is then rethrown on the caller. Results need only be movable.
template <class... F>
auto join(F&&... callables) {
  static_assert(sizeof...(F) >= 1, "join runs at least one callable");
  constexpr bool kNothing = (std::is_void_v<detail::JoinedValue<F>> && ...);
  static_assert(kNothing || (!std::is_void_v<detail::JoinedValue<F>> && ...),
                "joined callables either all return a value or all return nothing");
  using Indices = std::index_sequence_for<F...>;
  struct Context {
    std::tuple<F&...> callables;
    std::tuple<detail::JoinSlot<detail::JoinedValue<F>>...> results;
    std::exception_ptr exceptions[sizeof...(F)];
  } context{std::tie(callables...), {}, {}};
  detail::run_tasks(sizeof...(F), &context, [](void* raw, std::size_t index) {
    detail::run_joined(*static_cast<Context*>(raw), index, Indices{});
  });
  for (std::exception_ptr& exception : context.exceptions) {
    if (exception) std::rethrow_exception(exception);
  }
  if constexpr (!kNothing) {
    return std::apply(
        [](auto&... slots) { return std::tuple<detail::JoinedValue<F>...>(std::move(*slots.value)...); },
        context.results);
  }
}

// Wraps `f` so that every call of it runs under the logging span that was current where it was wrapped: the
// item function of a map whose items log under the caller's span.
template <class F>
[[nodiscard]] auto in_caller_span(F&& f) {
  return [caller = log::Span::current(), f = std::forward<F>(f)](auto&&... arguments) -> decltype(auto) {
    const auto in_caller = caller.enter();
    return std::invoke(f, std::forward<decltype(arguments)>(arguments)...);
  };
}

// How many threads a map started now on the calling thread can run on: its arena's concurrency under the
// process-wide worker limit. Work worth starting only when it can run side by side asks this; what a map
// returns never depends on it.
[[nodiscard]] std::size_t concurrency() noexcept;

// Runs `f(index)` for every index of `weights`, each item a task of its own, the items started heaviest first
// (ties in index order) as threads come free; results in index order, as a map returns them. For a few items
// far heavier than the rest: a map in index order may start one of them last, behind lighter ones, and end
// on it alone. Every item runs, each outside any logging span; the exception of the lowest index that threw
// is rethrown on the caller once all have ended.
template <class F>
[[nodiscard]] auto map_heaviest_first(std::span<const std::uint64_t> weights, F&& f) {
  using R = std::remove_cvref_t<std::invoke_result_t<F&, std::size_t>>;
  static_assert(!std::is_void_v<R>, "a parallel map item must produce a value");
  std::vector<std::size_t> order(weights.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t left, std::size_t right) { return weights[left] > weights[right]; });
  struct Context {
    F& item;
    std::span<const std::size_t> order;
    std::atomic<std::size_t> next{0};
    detail::Slots<R> slots;
    detail::Failure<detail::NoError> failure;
  } context{f, order, {}, detail::Slots<R>(order.size()), {}};
  // One task per thread, each taking the heaviest item not yet taken: tasks split by a range would start
  // their items in range order.
  detail::run_tasks(std::min(order.size(), concurrency()), &context, [](void* raw, std::size_t) {
    auto& ctx = *static_cast<Context*>(raw);
    const log::SpanGuard no_span(nullptr);
    for (std::size_t position = ctx.next++; position < ctx.order.size(); position = ctx.next++) {
      const std::size_t index = ctx.order[position];
      try {
        ctx.slots.put(index, R(std::invoke(ctx.item, index)));
      } catch (...) {
        ctx.failure.record_exception(index, std::current_exception());
      }
    }
  });
  (void)context.failure.finish();
  return std::move(context.slots).take();
}

// Runs `f()` with every map inside it limited to `threads` threads (at least 1), in an arena of its own.
// For tests that compare results across thread counts; production code runs on the shared pool.
template <class F>
auto with_thread_limit(std::size_t threads, F&& f) -> std::invoke_result_t<F&> {
  return ::zel_platform::detail::call_erased(
      [threads](void* context, void (*body)(void*)) { detail::run_with_threads(threads, context, body); }, f);
}

}  // namespace zel_platform::pool
