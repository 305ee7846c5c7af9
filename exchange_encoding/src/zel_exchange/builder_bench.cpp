// Building one exchange phase transfer by transfer: assembly, validating offset search, commit and finish,
// the work exchange scheduling repeats for every candidate order.
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "zel_exchange/lib.hpp"
#include "zel_platform/check_rng.hpp"

namespace {

using namespace zel_exchange;

struct BenchTransfer {
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;
  std::uint32_t words;
};

// The fixed seed gives every run the same list for the same arguments. `tiles` must be at least 4:
// a transfer may draw three receivers, all distinct and none the sender, and with fewer tiles the
// inner loop would never end.
std::vector<BenchTransfer> transfers(std::uint16_t tiles, std::size_t count) {
  zel_platform::CheckRng rng(0x62656e6368);
  std::vector<BenchTransfer> result;
  while (result.size() < count) {
    BenchTransfer transfer{rng.uniform<std::uint16_t>(0, tiles), {}, rng.uniform_inclusive<std::uint32_t>(1, 512)};
    const std::size_t receivers = rng.uniform_inclusive<std::size_t>(1, 3);
    while (transfer.receivers.size() < receivers) {
      const std::uint16_t tile = rng.uniform<std::uint16_t>(0, tiles);
      if (tile != transfer.sender &&
          std::find(transfer.receivers.begin(), transfer.receivers.end(), tile) == transfer.receivers.end()) {
        transfer.receivers.push_back(tile);
      }
    }
    result.push_back(std::move(transfer));
  }
  return result;
}

void BM_BuildPhase(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  // The transfer list and the topology are built before the timed loop, so their cost is not
  // measured.
  const auto list = transfers(tiles, static_cast<std::size_t>(state.range(1)));
  const Topology topology = Topology::q500();
  for (auto _ : state) {
    // Each iteration starts from empty schedules and a full budget, which the validating searches
    // below draw down.
    PhaseProgramBuilder builder = PhaseProgramBuilder(tiles).with_validation_budget(std::uint64_t{1} << 40);
    // Holding each plan by pointer keeps it alive at one address until the iteration ends, however
    // the vector moves.
    std::vector<std::unique_ptr<MulticastPlan>> plans;
    plans.reserve(list.size());
    for (const BenchTransfer& transfer : list) {
      auto plan = topology.multicast(transfer.sender, transfer.receivers, transfer.words, 0);
      if (!plan) continue;
      plans.push_back(std::make_unique<MulticastPlan>(std::move(*plan)));
      const auto prepared = plans.back()->prepare();
      // The lower bound is always 0, so a transfer lands in the first gap that encodes, and
      // searches meet ever fuller schedules.
      const auto offset = builder.earliest_transfer_offset(transfer.sender, {}, transfer.receivers, *prepared,
                                                           transfer.words, 0);
      if (!offset) continue;
      // Repeating the search's arguments with its offset lets the commit take over the staged
      // trial.
      benchmark::DoNotOptimize(
          builder.append_transfer_at(transfer.sender, {}, transfer.receivers, *prepared, *offset, transfer.words));
    }
    auto programs = builder.finish();
    if (!programs) state.SkipWithError("finish failed");
    benchmark::DoNotOptimize(programs);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}
// Arguments are tiles, then transfers: 256 / 16 and 1024 / 64 both average 16 sends per tile.
BENCHMARK(BM_BuildPhase)->Args({16, 256})->Args({64, 1024})->Unit(benchmark::kMillisecond);

}  // namespace
