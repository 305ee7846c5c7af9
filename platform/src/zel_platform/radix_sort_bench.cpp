// Radix sort by a 32-bit key against std::stable_sort and std::sort on offset-keyed span records.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "zel_platform/check_rng.hpp"
#include "zel_platform/radix_sort.hpp"

namespace {

struct Span {
  std::uint32_t offset;
  std::uint32_t length;
};

// Several distinct inputs, served round robin, so that the branch predictor cannot learn one input by heart
// (it would flatter the comparison sorts on small lists).
std::vector<std::vector<Span>> random_inputs(std::size_t count) {
  zel_platform::CheckRng rng(0x73706e73);
  const std::size_t inputs = std::clamp<std::size_t>((std::size_t{1} << 22) / count, 1, 16);
  std::vector<std::vector<Span>> result(inputs, std::vector<Span>(count));
  for (auto& spans : result) {
    for (Span& s : spans) s = Span{rng.uniform(0U, 0x80000U), rng.uniform_inclusive(1U, 256U)};
  }
  return result;
}

// Each iteration copies an input, then sorts it; the copy costs the same in every variant.
void BM_RadixSortByKey(benchmark::State& state) {
  const auto inputs = random_inputs(static_cast<std::size_t>(state.range(0)));
  std::size_t next = 0;
  std::vector<Span> work;
  std::vector<Span> scratch;
  for (auto _ : state) {
    work = inputs[next++ % inputs.size()];
    zel_platform::radix_sort_by_key(std::span(work), scratch, [](const Span& s) { return s.offset; });
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StableSort(benchmark::State& state) {
  const auto inputs = random_inputs(static_cast<std::size_t>(state.range(0)));
  std::size_t next = 0;
  std::vector<Span> work;
  for (auto _ : state) {
    work = inputs[next++ % inputs.size()];
    std::stable_sort(work.begin(), work.end(),
                     [](const Span& a, const Span& b) { return a.offset < b.offset; });
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UnstableSort(benchmark::State& state) {
  const auto inputs = random_inputs(static_cast<std::size_t>(state.range(0)));
  std::size_t next = 0;
  std::vector<Span> work;
  for (auto _ : state) {
    work = inputs[next++ % inputs.size()];
    std::sort(work.begin(), work.end(), [](const Span& a, const Span& b) { return a.offset < b.offset; });
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_RadixSortByKey)->RangeMultiplier(16)->Range(256, 1 << 20);
BENCHMARK(BM_StableSort)->RangeMultiplier(16)->Range(256, 1 << 20);
BENCHMARK(BM_UnstableSort)->RangeMultiplier(16)->Range(256, 1 << 20);

}  // namespace
