// Ready-queue workload on the binary heap and on both ends of the min-max heap: every entry is served five
// times, re-pushed with halved work in between (the pattern of a lazily refreshed ready queue).
#include <cstdint>
#include <queue>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "zel_platform/check_rng.hpp"
#include "zel_platform/heap.hpp"

namespace {

// The heaps move whole entries while sifting, so the size of this struct is part of the measured
// cost.
struct Ready {
  std::uint64_t endpoint_work;
  std::uint32_t index;
  std::uint32_t ready_cycle;
  std::uint32_t words;
  std::uint16_t receivers;
  std::uint16_t sender;
};

// a < b when b is served first: earlier ready cycle, more work, more receivers, more words, smaller sender,
// smaller index.
struct ServedLater {
  // Fields where the greater value is served first take `a` on the left; those where the smaller
  // wins take `b`. With ready cycles 0 for a and 1 for b, the test starts with 1 < 0, so a is not
  // less and is served first.
  bool operator()(const Ready& a, const Ready& b) const {
    return std::tuple(b.ready_cycle, a.endpoint_work, a.receivers, a.words, b.sender, b.index) <
           std::tuple(a.ready_cycle, b.endpoint_work, b.receivers, b.words, a.sender, a.index);
  }
};
// Swapping the arguments makes the least entry here the greatest under `ServedLater`, so `pop_min`
// serves in the same order.
struct ServedEarlier {
  bool operator()(const Ready& a, const Ready& b) const { return ServedLater{}(b, a); }
};

// The fixed seed gives every benchmark the same entries for the same count.
std::vector<Ready> workload(std::size_t count) {
  zel_platform::CheckRng rng(0x68656170);
  std::vector<Ready> entries(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Ready& r = entries[i];
    r.endpoint_work = rng.uniform_inclusive(1U, 99999U);
    r.receivers = rng.uniform_inclusive<std::uint16_t>(1, 7);
    r.words = rng.uniform_inclusive(1U, 511U);
    r.sender = rng.uniform_inclusive<std::uint16_t>(0, 1471);
    // Distinct indices leave no ties under the comparator, so the service order is fully
    // determined.
    r.index = i;
    r.ready_cycle = 0;
  }
  return entries;
}

template <class Push, class Take, class Empty>
std::uint64_t serve(const std::vector<Ready>& entries, Push push, Take take, Empty empty) {
  for (const Ready& r : entries) push(r);
  std::uint64_t checksum = 0;
  while (!empty()) {
    Ready r = take();
    // An entry is taken at cycles 0 to 4 and re-pushed after the first four: work 100 is served as
    // 100, 50, 25, 12, 6. The raised cycle puts it behind all entries still at the old one.
    if (r.ready_cycle < 4) {
      r.endpoint_work /= 2;
      ++r.ready_cycle;
      push(r);
    } else {
      // The checksum depends on order, wrapping modulo 2^64: indices 1 then 2 give 33, 2 then 1
      // give 63.
      checksum = checksum * 31 + r.index;
    }
  }
  return checksum;
}

void BM_BinaryHeapServesGreatest(benchmark::State& state) {
  const auto entries = workload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Built anew in each iteration without `reserve`, so the timing includes the growth of the
    // storage.
    zel_platform::BinaryHeap<Ready, ServedLater> heap;
    benchmark::DoNotOptimize(serve(
        entries, [&](const Ready& r) { heap.push(r); }, [&] { return heap.pop(); },
        [&] { return heap.empty(); }));
  }
  // Counts takes, not entries: 1000 entries make 5000 items per iteration.
  state.SetItemsProcessed(state.iterations() * state.range(0) * 5);
}

void BM_StdPriorityQueueServesGreatest(benchmark::State& state) {
  const auto entries = workload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::priority_queue<Ready, std::vector<Ready>, ServedLater> heap;
    benchmark::DoNotOptimize(serve(
        entries, [&](const Ready& r) { heap.push(r); },
        [&] {
          // `std::priority_queue::pop` returns nothing, so the top is copied out first.
          Ready r = heap.top();
          heap.pop();
          return r;
        },
        [&] { return heap.empty(); }));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 5);
}

void BM_MinMaxHeapServesGreatest(benchmark::State& state) {
  const auto entries = workload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    zel_platform::MinMaxHeap<Ready, ServedLater> heap;
    benchmark::DoNotOptimize(serve(
        entries, [&](const Ready& r) { heap.push(r); }, [&] { return heap.pop_max(); },
        [&] { return heap.empty(); }));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 5);
}

void BM_MinMaxHeapServesLeast(benchmark::State& state) {
  const auto entries = workload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The mirrored comparator keeps the work equal to the other runs while removals happen at the
    // root.
    zel_platform::MinMaxHeap<Ready, ServedEarlier> heap;
    benchmark::DoNotOptimize(serve(
        entries, [&](const Ready& r) { heap.push(r); }, [&] { return heap.pop_min(); },
        [&] { return heap.empty(); }));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 5);
}

BENCHMARK(BM_BinaryHeapServesGreatest)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_StdPriorityQueueServesGreatest)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_MinMaxHeapServesGreatest)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_MinMaxHeapServesLeast)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace
