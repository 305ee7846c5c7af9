// Manual timing run: the ready-queue workload of exchange scheduling on a binary heap and on both sides of a
// double-ended priority queue; all three must serve the same sequence.
#include <chrono>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "zel_codegen/exchange/problem.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/heap.hpp"

namespace zel_codegen::exchange {
namespace {

// Runs the workload on a queue given as push and pop callables; returns (checksum, seconds).
template <class Push, class Pop, class Empty>
std::pair<std::uint64_t, double> run(std::span<const ReadyTransfer> transfers, Push push, Pop pop,
                                     Empty empty) {
  // The clock covers filling the queue as well as draining it.
  const auto started = std::chrono::steady_clock::now();
  for (const ReadyTransfer& transfer : transfers) push(transfer);
  std::uint64_t checksum = 0;
  while (!empty()) {
    ReadyTransfer next = pop();
    // Each transfer enters with `ready_cycle` 0 and goes back four times before it counts, so n
    // transfers cost 5n pushes and 5n pops. Halving the work on each return changes its place in
    // the queue: 99999 becomes 49999, 24999, 12499 and then 6249.
    if (next.ready_cycle < 4) {
      next.endpoint_work /= 2;
      ++next.ready_cycle;
      push(next);
    } else {
      // The sum depends on order, not just on content: indices 1 then 2 give 33, while 2 then 1
      // give 63. It is unsigned, so on long runs it wraps instead of overflowing.
      checksum = checksum * 31 + next.index;
    }
  }
  return {checksum, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
}

}  // namespace

ZEL_CHECK_IGNORED(exchange::heap_bench, compare_ready_heaps, "manual heap benchmark") {
  for (const std::size_t n : {std::size_t{1000}, std::size_t{10000}, std::size_t{100000}}) {
    // Seeding anew for each size makes the input repeatable between runs.
    zel_platform::CheckRng rng(0x68656170);
    std::vector<ReadyTransfer> transfers;
    transfers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      ReadyTransfer t;
      t.endpoint_work = rng.uniform_inclusive<std::uint64_t>(1, 99999);
      t.receivers = rng.uniform_inclusive<std::uint16_t>(1, 7);
      t.words = rng.uniform_inclusive<std::uint32_t>(1, 511);
      t.sender = rng.uniform_inclusive<std::uint16_t>(0, 1471);
      t.index = i;
      t.ready_cycle = 0;
      transfers.push_back(t);
    }
    // Each repetition starts from empty queues and the same transfers, which `run` only reads.
    for (int repetition = 0; repetition < 5; ++repetition) {
      zel_platform::BinaryHeap<ReadyTransfer> binary;
      const auto [binary_sum, binary_seconds] = run(
          transfers, [&](const ReadyTransfer& t) { binary.push(t); }, [&] { return binary.pop(); },
          [&] { return binary.empty(); });
      zel_platform::MinMaxHeap<ReadyTransfer> greatest;
      const auto [max_sum, max_seconds] = run(
          transfers, [&](const ReadyTransfer& t) { greatest.push(t); }, [&] { return greatest.pop_max(); },
          [&] { return greatest.empty(); });
      // With the comparison reversed, the least element is the greatest in the plain order, so
      // `pop_min` here must serve what `pop_max` serves above.
      zel_platform::MinMaxHeap<ReadyTransfer, std::greater<ReadyTransfer>> least;
      const auto [min_sum, min_seconds] = run(
          transfers, [&](const ReadyTransfer& t) { least.push(t); }, [&] { return least.pop_min(); },
          [&] { return least.empty(); });
      // Comparing before printing means that times are shown only for queues that agreed on the
      // order.
      ZEL_ASSERT_EQ(binary_sum, max_sum);
      ZEL_ASSERT_EQ(binary_sum, min_sum);
      fmt::print("transfers={} binary={:.3f} ms minmax_max={:.3f} ms minmax_min={:.3f} ms\n", n,
                 binary_seconds * 1e3, max_seconds * 1e3, min_seconds * 1e3);
    }
  }
}

}  // namespace zel_codegen::exchange
