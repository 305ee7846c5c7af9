// The full-size perceptron from graph to tile code, at 1, 2 and 8 threads: the wall time of each stage, the
// refined and exchange cycles against the half-precision roofline, horizon ÷ bound of the selected phases
// (median and largest), and the peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>

#include "zel_codegen/estimate/program/timeline.hpp"
#include "zel_codegen/exchange/lower.hpp"
#include "zel_codegen/exchange/optimize.hpp"
#include "zel_codegen/exchange/snapshot.hpp"
#include "zel_codegen/package/test_support/road.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::package {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(std::chrono::nanoseconds time) {
  return std::chrono::duration<double>(time).count();
}

// Accumulates the time spent in one stage callable, over every thread that calls it.
struct StageClock {
  std::atomic<std::int64_t> nanoseconds{0};
  template <class F>
  auto time(F&& f) {
    const auto started = Clock::now();
    auto result = f();
    nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
    return result;
  }
  [[nodiscard]] double seconds() const { return static_cast<double>(nanoseconds.load()) * 1e-9; }
};

// The default stages, each timed.
struct TimedStages {
  StageClock expand_place;  // expansion, projection, padding reuse and placement, summed over finalists
  StageClock mapping;       // the tile-mapping model and search
  StageClock schedule;      // exchange lowering, summed over variants
  selection::SelectionStages stages = selection::default_stages();

  TimedStages() {
    const selection::SelectionStages& real = selection::default_stages();
    stages.expand = [this, &real](const mid::MidProgram& finalist, bool checkpoints) {
      return expand_place.time([&] { return real.expand(finalist, checkpoints); });
    };
    stages.place = [this, &real](const low::LowProgram& program) {
      return expand_place.time([&] { return real.place(program); });
    };
    stages.model = [this, &real](const low::LowProgram& program, const place::Placement& placement,
                                 bool search) {
      return mapping.time([&] { return real.model(program, placement, search); });
    };
    stages.schedule = [this, &real](const low::LowProgram& program, const place::Placement& placement,
                                    const zel_exchange::Topology& topology,
                                    exchange::reuse::ExchangeScheduleCache& recipes) {
      return schedule.time([&] { return real.schedule(program, placement, topology, recipes); });
    };
  }
};

// Horizon ÷ endpoint-work bound of every phase of the selected plan, from its problems lowered again with the
// plan's own recipes (so the schedules are the selected ones).
std::vector<double> horizon_ratios(test_support::Selected& selected) {
  const selection::ScheduledPlan& plan = selected.plan;
  const std::uint16_t tiles = plan.program.graph().tile_count;
  auto lowered = exchange::lower_exchanges_cached(
      plan.program, plan.placement, zel_exchange::Topology::q500(), false, selected.plan.recipes);
  std::vector<double> ratios;
  if (!lowered) return ratios;
  for (std::size_t i = 0; i < lowered->phases.size(); ++i) {
    const auto pending = exchange::pending_from_problem(lowered->snapshot.problems[i], tiles);
    if (!pending) continue;
    const std::uint32_t bound = exchange::endpoint_work_lower_bound(*pending, tiles);
    if (bound != 0) ratios.push_back(static_cast<double>(lowered->phases[i].event_cycles) / bound);
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios;
}

double sum_seconds(const std::vector<std::chrono::nanoseconds>& times) {
  return seconds(std::accumulate(times.begin(), times.end(), std::chrono::nanoseconds{}));
}

void BM_PerceptronToTileCode(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const test_support::Road road = test_support::perceptron();
  for (auto _ : state) {
    TimedStages timed;
    test_support::FinishingTimes finishing;
    const auto started = Clock::now();
    auto selected = zel_platform::pool::with_thread_limit(
        threads, [&]() -> std::expected<test_support::Selected, PackageBuildError> {
          auto finalists = test_support::plan_road(road);
          if (!finalists) return std::unexpected(std::move(finalists.error()));
          state.counters["plan_s"] = seconds(Clock::now() - started);
          return test_support::select_and_finish(road, std::move(*finalists), timed.stages, &finishing);
        });
    const auto total = Clock::now() - started;
    if (!selected) {
      state.SkipWithError(zel_platform::display_string(selected.error()).c_str());
      return;
    }
    const low::graph::TileGraph& graph = selected->plan.program.graph();
    const auto refined = estimate::program::scheduled_program_cycles(graph, selected->plan.phases);
    if (!refined) {
      state.SkipWithError("the selected plan has no refined cycles");
      return;
    }
    const double roofline = 14'458'134'528.0 / (1472.0 * 128.0);
    state.counters["total_s"] = seconds(total);
    state.counters["expand_place_s"] = timed.expand_place.seconds();
    state.counters["mapping_s"] = timed.mapping.seconds();
    state.counters["schedule_s"] = timed.schedule.seconds();
    state.counters["kernel_plan_s"] = seconds(finishing.kernel_plan);
    state.counters["lower_tiles_s"] = sum_seconds(finishing.lower);
    state.counters["lower_tile_max_ms"] =
        1e3 * seconds(*std::max_element(finishing.lower.begin(), finishing.lower.end()));
    state.counters["lower_tile_mean_ms"] =
        1e3 * sum_seconds(finishing.lower) / static_cast<double>(finishing.lower.size());
    state.counters["profile_s"] = sum_seconds(finishing.profile);
    state.counters["emit_s"] = sum_seconds(finishing.emit);
    state.counters["refined_cycles"] = static_cast<double>(refined->total);
    state.counters["exchange_cycles"] = static_cast<double>(refined->exchange);
    state.counters["refined_over_roofline"] = static_cast<double>(refined->total) / roofline;
    const std::vector<double> ratios = horizon_ratios(*selected);
    if (!ratios.empty()) {
      state.counters["horizon_bound_median"] = ratios[ratios.size() / 2];
      state.counters["horizon_bound_max"] = ratios.back();
    }
    benchmark::DoNotOptimize(selected);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_PerceptronToTileCode)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace zel_codegen::package
