// Schedule selection on synthetic 1472-tile phases: a fresh optimisation with an empty recipe cache, and a
// replay of the recorded recipe after every address has moved. Counters report the schedule's quality: its
// horizon, the endpoint-work lower bound and their ratio.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include <benchmark/benchmark.h>

#include "zel_codegen/exchange/reuse.hpp"
#include "zel_codegen/exchange/test_support.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::exchange {

using zel_codegen::low::graph::BlockValueId;
using zel_codegen::low::graph::ExchangePhaseId;
namespace {

constexpr std::uint16_t TILES = zel_platform::ZEL21_TILE_COUNT;  // the full processor
constexpr std::uint32_t ROUNDS = 16;

PendingTransfer make(std::uint16_t source, std::uint32_t source_address,
                     std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations, std::uint32_t words) {
  return test_support::ordinary_transfer(source, {source_address}, std::move(destinations), words,
                                         BlockValueId(source));
}

// A permutation of the tiles without fixed points.
std::vector<std::uint16_t> derangement(zel_platform::CheckRng& rng) {
  std::vector<std::uint16_t> perm(TILES);
  std::iota(perm.begin(), perm.end(), std::uint16_t{0});
  for (std::size_t i = perm.size() - 1; i > 0; --i)
    std::swap(perm[i], perm[rng.uniform_inclusive<std::size_t>(0, i)]);
  for (std::size_t i = 0; i < perm.size(); ++i) {
    if (perm[i] == i) std::swap(perm[i], perm[(i + 1) % perm.size()]);
  }
  return perm;
}

// Each receiving tile gets its own 2 KiB slot per incoming transfer.
struct Slots {
  std::vector<std::uint32_t> next = std::vector<std::uint32_t>(TILES, 0x40000);
  std::uint32_t take(std::uint16_t tile) {
    const std::uint32_t address = next[tile];
    next[tile] += 0x800;
    return address;
  }
};

std::vector<PendingTransfer> phase(int scenario) {
  zel_platform::CheckRng rng(0x62656e6368 + static_cast<std::uint64_t>(scenario));
  std::vector<PendingTransfer> transfers;
  Slots slots;
  switch (scenario) {
    case 0:  // equal-size derangements
      for (std::uint32_t round = 0; round < ROUNDS; ++round) {
        const auto perm = derangement(rng);
        for (std::uint16_t t = 0; t < TILES; ++t) {
          transfers.push_back(make(t, 0x10000 + 0x800 * round, {{perm[t], slots.take(perm[t])}}, 256));
        }
      }
      break;
    case 1:  // random sizes to random tiles
      for (std::uint32_t round = 0; round < ROUNDS; ++round) {
        for (std::uint16_t t = 0; t < TILES; ++t) {
          auto r = rng.uniform<std::uint16_t>(0, TILES - 1);
          if (r >= t) ++r;
          transfers.push_back(make(t, 0x10000 + 0x800 * round, {{r, slots.take(r)}},
                                   rng.uniform_inclusive<std::uint32_t>(1, 512)));
        }
      }
      break;
    case 2:  // multicasts of fanout 2 to 8; a tile sends 16 / fanout of them on average
      for (std::uint16_t t = 0; t < TILES; ++t) {
        for (std::uint32_t round = 0; round < 4; ++round) {
          const auto fanout = rng.uniform_inclusive<std::size_t>(2, 8);
          std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
          while (destinations.size() < fanout) {
            const auto r = rng.uniform<std::uint16_t>(0, TILES);
            if (r == t || std::any_of(destinations.begin(), destinations.end(),
                                      [r](const auto& d) { return d.first == r; })) {
              continue;
            }
            destinations.emplace_back(r, slots.take(r));
          }
          transfers.push_back(make(t, 0x10000 + 0x800 * round, std::move(destinations), 256));
        }
      }
      break;
    default:  // paired-eligible broadcasts: every tile sends to 8 partner pairs at one 8-aligned address each
      for (std::uint16_t t = 0; t < TILES; ++t) {
        for (std::uint32_t round = 0; round < 8; ++round) {
          std::uint16_t pair;
          do {
            pair = static_cast<std::uint16_t>(2 * rng.uniform<std::uint16_t>(0, TILES / 2));
          } while (pair / 2 == t / 2);
          const auto partner = static_cast<std::uint16_t>(pair + 1);
          const std::uint32_t address = std::max(slots.next[pair], slots.next[partner]);
          slots.next[pair] = slots.next[partner] = address + 0x800;
          transfers.push_back(make(t, 0x10000 + 0x800 * round, {{pair, address}, {partner, address}}, 256));
        }
      }
      break;
  }
  return transfers;
}

const char* const NAMES[] = {"derangements", "random_sizes", "multicasts", "paired_broadcast"};

void report(benchmark::State& state, const ScheduledPending& scheduled) {
  const auto& optimized = scheduled.optimized;
  state.counters["horizon"] = optimized.schedule.horizon;
  state.counters["bound"] = optimized.endpoint_lower_bound;
  state.counters["ratio"] =
      optimized.endpoint_lower_bound == 0
          ? 0.0
          : static_cast<double>(optimized.schedule.horizon) / optimized.endpoint_lower_bound;
  state.counters["improvements"] = static_cast<double>(optimized.neighborhood_improvements);
  state.counters["paired"] = static_cast<double>(
      std::count_if(scheduled.pending.begin(), scheduled.pending.end(),
                    [](const PendingTransfer& t) { return t.width == ExchangeItemWidth::Paired64; }));
  state.SetLabel(std::string(NAMES[state.range(0)]) + " " + std::string(optimized.selected_kind));
}

// The second argument limits the pool's threads: 1 measures the variants' own work one after the other.
void BM_SelectFresh(benchmark::State& state) {
  const auto topology = zel_exchange::Topology::q500();
  const auto transfers = phase(static_cast<int>(state.range(0)));
  const auto threads = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    reuse::ExchangeScheduleCache cache;
    auto scheduled = zel_platform::pool::with_thread_limit(
        threads, [&] { return cache.select(ExchangePhaseId(0), topology, transfers, TILES); });
    if (!scheduled) {
      state.SkipWithError(fmt::format("{}", scheduled.error()).c_str());
      return;
    }
    report(state, *scheduled);
  }
}

void BM_SelectReplay(benchmark::State& state) {
  const auto topology = zel_exchange::Topology::q500();
  const auto transfers = phase(static_cast<int>(state.range(0)));
  reuse::ExchangeScheduleCache cache;
  if (!cache.select(ExchangePhaseId(0), topology, transfers, TILES)) {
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
    auto scheduled = cache.select(ExchangePhaseId(0), topology, moved, TILES);
    if (!scheduled) {
      state.SkipWithError(fmt::format("{}", scheduled.error()).c_str());
      return;
    }
    report(state, *scheduled);
  }
}

// GEMM-shift-like phases: every tile sends one equal block to tile + k.
void BM_SelectShift(benchmark::State& state) {
  const auto topology = zel_exchange::Topology::q500();
  const auto k = static_cast<std::uint16_t>(state.range(0));
  std::vector<PendingTransfer> transfers;
  for (std::uint16_t t = 0; t < TILES; ++t) {
    const auto r = static_cast<std::uint16_t>((t + k) % TILES);
    transfers.push_back(make(t, 0x10000, {{r, 0x40000}}, static_cast<std::uint32_t>(state.range(1))));
  }
  for (auto _ : state) {
    reuse::ExchangeScheduleCache cache;
    auto scheduled = cache.select(ExchangePhaseId(0), topology, transfers, TILES);
    if (!scheduled) {
      state.SkipWithError(fmt::format("{}", scheduled.error()).c_str());
      return;
    }
    const auto& optimized = scheduled->optimized;
    state.counters["horizon"] = optimized.schedule.horizon;
    state.counters["bound"] = optimized.endpoint_lower_bound;
    state.counters["gap"] = static_cast<double>(optimized.schedule.horizon) - optimized.endpoint_lower_bound;
    state.counters["ratio"] =
        static_cast<double>(optimized.schedule.horizon) / optimized.endpoint_lower_bound;
    state.SetLabel(std::string(optimized.selected_kind));
  }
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
BENCHMARK(BM_SelectReplay)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zel_codegen::exchange
