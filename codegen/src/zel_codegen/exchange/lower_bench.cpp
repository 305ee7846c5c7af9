// Lowering of a placed 1472-tile program with one exchange phase of each synthetic shape (equal-size
// derangements, random sizes, multicasts, a paired-eligible broadcast): with a fresh recipe cache, and again
// with the first call's cache after every shard has moved by 0x100 bytes; and transfer preparation alone.
// Counters give each phase's horizon over its endpoint-work lower bound.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "zel_codegen/exchange/loopback.hpp"
#include "zel_codegen/exchange/lower.hpp"
#include "zel_codegen/exchange/optimize.hpp"
#include "zel_codegen/exchange/prepare.hpp"
#include "zel_codegen/exchange/test_support/bench.hpp"
#include "zel_codegen/exchange/test_support/program.hpp"

namespace zel_codegen::exchange {
namespace {

using test_support::PlacedProgram;
using test_support::TILES;

// One logical exchange per synthetic transfer, every shard placed where the transfer reads or writes, moved
// on by `shift` bytes.
PlacedProgram bench_program(std::uint32_t shift) {
  PlacedProgram p(TILES);
  for (int scenario = 0; scenario < 4; ++scenario) {
    std::vector<low::graph::LogicalExchange> exchanges;
    for (const PendingTransfer& transfer : test_support::bench_phase(scenario)) {
      const auto source =
          p.add_shard(transfer.source, transfer.words, transfer.source_addresses.front() + shift);
      std::vector<low::graph::ShardView> destinations;
      for (const auto& [tile, address] : transfer.destinations) {
        destinations.push_back(p.whole(p.add_shard(tile, transfer.words, address + shift)));
      }
      exchanges.push_back(test_support::logical_exchange(p.whole(source), std::move(destinations)));
    }
    p.add_phase(std::move(exchanges));
  }
  return p;
}

void report(benchmark::State& state, const LoweredExchanges& lowered) {
  for (std::size_t i = 0; i < lowered.phases.size(); ++i) {
    const auto pending = pending_from_problem(lowered.snapshot.problems[i], TILES);
    if (!pending) continue;
    const std::uint32_t bound = endpoint_work_lower_bound(*pending, TILES);
    state.counters[std::string("ratio_") + test_support::BENCH_PHASE_NAMES[i]] =
        bound == 0 ? 0.0 : static_cast<double>(lowered.phases[i].event_cycles) / bound;
  }
}

void BM_LowerExchangesFresh(benchmark::State& state) {
  const PlacedProgram p = bench_program(0);
  const low::LowProgram program = p.program();
  const place::Placement placement{.shard_addresses = p.addresses, .tile_auxiliary_ranges = {}};
  const auto topology = zel_exchange::Topology::q500();
  for (auto _ : state) {
    reuse::ExchangeScheduleCache cache;
    auto lowered = lower_exchanges_cached(program, placement, topology, false, cache);
    if (!lowered) {
      state.SkipWithError(fmt::format("{}", lowered.error()).c_str());
      return;
    }
    report(state, *lowered);
  }
}

void BM_LowerExchangesReplay(benchmark::State& state) {
  const auto topology = zel_exchange::Topology::q500();
  reuse::ExchangeScheduleCache cache;
  {
    const PlacedProgram first = bench_program(0);
    const place::Placement placement{.shard_addresses = first.addresses, .tile_auxiliary_ranges = {}};
    if (!lower_exchanges_cached(first.program(), placement, topology, false, cache)) {
      state.SkipWithError("fresh lowering failed");
      return;
    }
  }
  const PlacedProgram moved = bench_program(0x100);
  const low::LowProgram program = moved.program();
  const place::Placement placement{.shard_addresses = moved.addresses, .tile_auxiliary_ranges = {}};
  for (auto _ : state) {
    reuse::ExchangeScheduleCache lent = cache;
    auto lowered = lower_exchanges_cached(program, placement, topology, false, lent);
    if (!lowered) {
      state.SkipWithError(fmt::format("{}", lowered.error()).c_str());
      return;
    }
    report(state, *lowered);
  }
}

// Steps before schedule selection for one phase: preparation, coalescing, source elements, loopback split.
void BM_PrepareExchangePhase(benchmark::State& state) {
  const PlacedProgram p = bench_program(0);
  const auto topology = zel_exchange::Topology::q500();
  const auto& phase = p.graph.exchange_phases.at(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto prepared = prepare_phase(p.graph, p.addresses, phase);
    if (!prepared) {
      state.SkipWithError(fmt::format("{}", prepared.error()).c_str());
      return;
    }
    std::vector<PendingTransfer> transfers = coalesce_pending_transfers(std::move(*prepared));
    for (PendingTransfer& transfer : transfers) transfer.refresh_source_elements();
    transfers = split_colliding_loopbacks(topology, std::move(transfers));
    benchmark::DoNotOptimize(transfers.data());
    state.counters["transfers"] = static_cast<double>(transfers.size());
  }
  state.SetLabel(test_support::BENCH_PHASE_NAMES[state.range(0)]);
}

BENCHMARK(BM_LowerExchangesFresh)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerExchangesReplay)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareExchangePhase)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zel_codegen::exchange
