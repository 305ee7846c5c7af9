// Schedule selection on synthetic 1472-tile phases: a fresh optimisation with an empty recipe cache, and a
// replay of the recorded recipe after every address has moved. Counters report the schedule's quality: its
// horizon, the endpoint-work lower bound and their ratio.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "zel_codegen/exchange/reuse/detail.hpp"
#include "zel_codegen/exchange/test_support.hpp"
#include "zel_codegen/exchange/test_support/bench.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::exchange {

using zel_codegen::low::graph::ExchangePhaseId;
namespace {

using test_support::bench_phase;
using test_support::BENCH_PHASE_NAMES;
using test_support::TILES;

void report(benchmark::State& state, const ScheduledPending& scheduled, const char* name) {
  const auto& optimized = scheduled.optimized;
  state.counters["horizon"] = optimized.schedule.horizon();
  state.counters["bound"] = optimized.endpoint_lower_bound;
  state.counters["ratio"] =
      optimized.endpoint_lower_bound == 0
          ? 0.0
          : static_cast<double>(optimized.schedule.horizon()) / optimized.endpoint_lower_bound;
  state.counters["improvements"] = static_cast<double>(optimized.neighborhood_improvements);
  state.counters["paired"] = static_cast<double>(
      std::count_if(scheduled.pending.begin(), scheduled.pending.end(),
                    [](const PendingTransfer& t) { return t.width == ExchangeItemWidth::Paired64; }));
  state.SetLabel(std::string(name) + " " + std::string(optimized.selected_kind));
}

// The second argument limits the pool's threads: 1 measures the variants' own work one after the other.
void BM_SelectFresh(benchmark::State& state) {
  const auto topology = zel_exchange::Topology::q500();
  const auto transfers = bench_phase(static_cast<int>(state.range(0)));
  const auto threads = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    reuse::ExchangeScheduleCache cache;
    auto scheduled = zel_platform::pool::with_thread_limit(
        threads, [&] { return reuse::select_cached(cache, ExchangePhaseId(0), topology, transfers, TILES); });
    if (!scheduled) {
      state.SkipWithError(fmt::format("{}", scheduled.error()).c_str());
      return;
    }
    report(state, *scheduled, BENCH_PHASE_NAMES[state.range(0)]);
  }
}

// The replay of the recipe of `transfers` after every address has moved by 0x4000 (what a second finalist,
// or a placement moved past the rows, pays per phase); the copy of the moved transfers is not timed.
void replay_moved(benchmark::State& state, const std::vector<PendingTransfer>& transfers, const char* name) {
  const auto topology = zel_exchange::Topology::q500();
  reuse::ExchangeScheduleCache cache;
  if (!reuse::select_cached(cache, ExchangePhaseId(0), topology, transfers, TILES)) {
    state.SkipWithError("fresh selection failed");
    return;
  }
  auto moved = transfers;
  for (auto& t : moved) {
    for (auto& a : t.source_addresses) a += 0x4000;
    for (auto& d : t.destinations) d.second += 0x4000;
    t.refresh_source_elements();
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto lent = moved;
    state.ResumeTiming();
    auto scheduled = reuse::select_cached(cache, ExchangePhaseId(0), topology, std::move(lent), TILES);
    if (!scheduled) {
      state.SkipWithError(fmt::format("{}", scheduled.error()).c_str());
      return;
    }
    report(state, *scheduled, name);
  }
}

void BM_SelectReplay(benchmark::State& state) {
  replay_moved(state, bench_phase(static_cast<int>(state.range(0))), BENCH_PHASE_NAMES[state.range(0)]);
}

// GEMM-shift-like phases: every tile sends one equal block to tile + k.
void BM_SelectShift(benchmark::State& state) {
  const auto topology = zel_exchange::Topology::q500();
  const auto k = static_cast<std::uint16_t>(state.range(0));
  std::vector<PendingTransfer> transfers;
  for (std::uint16_t t = 0; t < TILES; ++t) {
    const auto r = static_cast<std::uint16_t>((t + k) % TILES);
    transfers.push_back(
        test_support::bench_transfer(t, 0x10000, {{r, 0x40000}}, static_cast<std::uint32_t>(state.range(1))));
  }
  for (auto _ : state) {
    reuse::ExchangeScheduleCache cache;
    auto scheduled = reuse::select_cached(cache, ExchangePhaseId(0), topology, transfers, TILES);
    if (!scheduled) {
      state.SkipWithError(fmt::format("{}", scheduled.error()).c_str());
      return;
    }
    const auto& optimized = scheduled->optimized;
    state.counters["horizon"] = optimized.schedule.horizon();
    state.counters["bound"] = optimized.endpoint_lower_bound;
    state.counters["gap"] =
        static_cast<double>(optimized.schedule.horizon()) - optimized.endpoint_lower_bound;
    state.counters["ratio"] =
        static_cast<double>(optimized.schedule.horizon()) / optimized.endpoint_lower_bound;
    state.SetLabel(std::string(optimized.selected_kind));
  }
}

// A conversion-like phase of single-destination pieces: every sending tile (1,440 of them) sends
// `pieces` pieces of 16, 32 or 48 words to each of 25 receivers; a receiver holds the pieces of all its
// senders interleaved, so no two pieces of one sender are contiguous there and nothing coalesces. At eight
// pieces this is about the size of the compact weights' conversion phases of the large stacks (288,000
// transfers).
std::vector<PendingTransfer> conversion_phase(std::uint32_t pieces) {
  constexpr std::uint16_t SENDERS = 1440;
  constexpr std::uint16_t RECEIVERS = 25;
  std::vector<std::uint32_t> next(TILES, 0x40000);
  std::vector<PendingTransfer> transfers;
  for (std::uint32_t piece = 0; piece < pieces; ++piece) {
    for (std::uint16_t s = 0; s < SENDERS; ++s) {
      for (std::uint16_t j = 0; j < RECEIVERS; ++j) {
        // Never the sender itself.
        const auto r = static_cast<std::uint16_t>((s + 1u + (s * 7u + j * 53u) % (TILES - 1u)) % TILES);
        const std::uint32_t words = 16 * (1 + (s + j + piece) % 3);
        const std::uint32_t address = next[r];
        next[r] += 4 * words;
        transfers.push_back(test_support::bench_transfer(s, 0x10000 + (piece * RECEIVERS + j) * 4 * 48,
                                                         {{r, address}}, words));
      }
    }
  }
  return transfers;
}

void BM_SelectConversion(benchmark::State& state) {
  const auto topology = zel_exchange::Topology::q500();
  const auto transfers = conversion_phase(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    reuse::ExchangeScheduleCache cache;
    auto scheduled = zel_platform::pool::with_thread_limit(static_cast<std::size_t>(state.range(1)), [&] {
      return reuse::select_cached(cache, ExchangePhaseId(0), topology, transfers, TILES);
    });
    if (!scheduled) {
      state.SkipWithError(fmt::format("{}", scheduled.error()).c_str());
      return;
    }
    report(state, *scheduled, "conversion");
    state.counters["transfers"] = static_cast<double>(transfers.size());
  }
}

void BM_ReplayConversion(benchmark::State& state) {
  replay_moved(state, conversion_phase(static_cast<std::uint32_t>(state.range(0))), "conversion");
}

BENCHMARK(BM_SelectShift)
    ->ArgsProduct({{1, 2, 3, 23, 46, 92, 736}, {64, 512, 2048}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectFresh)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 8}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectConversion)
    ->ArgsProduct({{1, 2, 4, 8}, {1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayConversion)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectReplay)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zel_codegen::exchange
