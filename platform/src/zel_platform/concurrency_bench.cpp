// Timing runs for the logging call-site check and the parallel-map overhead.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"

namespace zel_platform {
namespace {

// The price of a trace event nobody listens to: what the planner pays per costed plan.
void BM_DisabledLogSite(benchmark::State& state) {
  const log::ScopedSubscriber nobody(nullptr);
  std::uint64_t value = 0;
  for (auto _ : state) {
    ZEL_LOG_TRACE("zel_platform::bench", "costed operator plan", ZEL_FIELD(value, value),
                  ZEL_FIELD_DEBUG(values, std::vector<std::uint64_t>{value, value}));
    benchmark::DoNotOptimize(++value);
  }
}
BENCHMARK(BM_DisabledLogSite);

// The same site when a subscriber is installed but filters trace events out.
void BM_FilteredLogSite(benchmark::State& state) {
  const log::ScopedSubscriber info_only(std::make_shared<log::CaptureSubscriber>(log::Level::Info));
  std::uint64_t value = 0;
  for (auto _ : state) {
    ZEL_LOG_TRACE("zel_platform::bench", "costed operator plan", ZEL_FIELD(value, value));
    benchmark::DoNotOptimize(++value);
  }
}
BENCHMARK(BM_FilteredLogSite);

// A map of cheap items: the pool's own overhead per item.
void BM_ParallelMapCheapItems(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint64_t> input(count);
  std::iota(input.begin(), input.end(), 0);
  for (auto _ : state) {
    auto output = pool::map(input, [](std::uint64_t v) { return v * v + 1; });
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ParallelMapCheapItems)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();

// The same through the fallible map, which checks the stop flag before every item.
void BM_ParallelTryMapCheapItems(benchmark::State& state) {
  struct Never {};
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto output = pool::try_map_indices(
        count, [](std::size_t v) -> std::expected<std::size_t, Never> { return v * v + 1; });
    benchmark::DoNotOptimize(output->data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ParallelTryMapCheapItems)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();

}  // namespace
}  // namespace zel_platform
