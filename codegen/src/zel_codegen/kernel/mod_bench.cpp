// Kernel instances: the codelet build plan of a random inventory of about 2,000 specialisations over every
// family, and the materialisation and call planning of 100,000 hand-built kernel runs at 1 and 8 threads.
// Also the inventory and the plan of the full-size perceptron's tile graph (its first finalist, expanded and
// projected; placement plays no part).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "zel_codegen/kernel/build.hpp"
#include "zel_codegen/kernel/mod.hpp"
#include "zel_codegen/kernel/test_support.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/initialization.hpp"
#include "zel_codegen/tests/perceptron.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/pool.hpp"

namespace {

using namespace zel_codegen;
using namespace zel_codegen::kernel::test_support;
namespace lts = low::test_support;
using kernel::build::KernelBuildPlan;
using low::graph::BlockValue;
using low::graph::ShardDefinition;
using mid::operator_::AccumulationPrecision;

// Times planning from one inventory, built before the loop so that its generation is not measured.
// Counting the retained symbols does fall inside the timed loop.
void BM_KernelInstances_FromInventory(benchmark::State& state) {
  // The fixed seed gives each execution the same inventory, so timings and counters can be
  // compared between them.
  zel_platform::CheckRng rng(0x6b696e73);
  const kernel::specialization::KernelInventory inventory = random_inventory(rng, 2000);
  std::size_t compilations = 0;
  std::size_t retained = 0;
  for (auto _ : state) {
    auto plan = KernelBuildPlan::from_inventory(inventory);
    if (!plan.has_value()) {
      state.SkipWithError("the random inventory has no plan");
      return;
    }
    compilations = plan->compilations.size();
    retained = static_cast<std::size_t>(std::ranges::distance(plan->retained_symbols()));
    benchmark::DoNotOptimize(plan);
  }
  state.counters["compilations"] = static_cast<double>(compilations);
  state.counters["retained_symbols"] = static_cast<double>(retained);
}
BENCHMARK(BM_KernelInstances_FromInventory)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::size_t RUNS = 100'000;

// Everything the materialisation benchmark reads. It is built once and then shared read-only by
// the worker threads.
struct Materialisation {
  std::vector<BlockValue> shards;
  low::graph::ShardAddresses addresses;
  // Left empty, so every operand address in this benchmark comes from `addresses`.
  std::map<low::graph::BlockValueId, TileAddress> overrides;
  // Holds a single entry, the symbol of the packed GEMM.
  KernelBuildPlan plan;
  std::vector<KernelRun> runs;
};

BlockValue shard(std::uint32_t id, ElementOrder order, const std::vector<std::uint32_t>& shape) {
  return lts::shard(id, 0, lts::tensor(lts::kF16, std::move(order), shape), lts::whole(shape),
                    ShardDefinition{ShardDefinition::Staging{}});
}

// GEMMs writing one 64-row group each of a packed block-major output of four groups, additions whose
// left operand broadcasts over the rows, and zero fills of 8-byte ranges.
Materialisation materialisation() {
  Materialisation m;
  // Each shard must sit at the index equal to its id, because materialisation indexes the table by
  // id.
  m.shards = {shard(0, lts::row_major(), {8, 32}), shard(1, lts::row_major(), {8, 32}),
              shard(2, lts::block_major(64, 16), {256, 32}), shard(3, lts::row_major(), {1, 32}),
              shard(4, lts::row_major(), {64, 32})};
  // The step of 0x4000 bytes is exactly the size of the largest shard, 256 rows of 32 two-byte
  // elements, so no two shards overlap.
  for (std::uint32_t id = 0; id < 5; ++id) m.addresses.assign(BlockValueId{id}, 0x60000 + id * 0x4000);
  // Group 3, for example, covers rows 192 to 256, the last of the 256-row shard. The view takes
  // all 32 columns because a packed output must span its shard's width.
  const auto packed = [](std::uint32_t group) {
    return make_run(gemm(lts::kF16, AccumulationPrecision::F32),
                    {dense_view(0, {8, 32}), dense_view(1, {8, 32})},
                    view(2, {{group * 64, group * 64 + 64, group * 64 + 64}, {0, 32, 32}}),
                    {access(lts::kF16), access(lts::kF16)}, access(lts::kF16, lts::block_major(64, 16)));
  };
  // One entry serves all four groups: the key holds the number of rows and the group size, not
  // which group is written.
  auto specialization = kernel::specialization::KernelSpecialization::from_run(packed(0));
  if (specialization.has_value()) m.plan.specialized_symbols.emplace(*specialization, "gemm_packed64");
  zel_platform::CheckRng rng(0x72756e73);
  m.runs.reserve(RUNS);
  for (std::size_t index = 0; index < RUNS; ++index) {
    // The three kinds alternate, giving 33,334 GEMMs, 33,333 additions and 33,333 fills.
    switch (index % 3) {
      case 0:
        m.runs.push_back(packed(rng.uniform_inclusive(0U, 3U)));
        break;
      case 1: {
        // The largest start is 56, so that the eight rows end at 64, the height of shard 4. The
        // same view is right operand and output, which makes the addition work in place.
        const std::uint32_t row = rng.uniform_inclusive(0U, 56U);
        const ShardView rows = view(4, {{row, row + 8, row + 8}, {0, 32, 32}});
        m.runs.push_back(make_run(TileKernelSpec{TileKernelSpec::Add{}}, {dense_view(3, {1, 32}), rows}, rows,
                                  {access(lts::kF16), access(lts::kF16)}, access(lts::kF16)));
        break;
      }
      default: {
        // Offsets reach 480 and sizes 32, so a fill ends at byte 512 at the latest, well inside
        // the 4,096-byte view. Multiples of 8 meet the alignment that fill_address demands.
        const std::uint32_t offset = 8 * rng.uniform_inclusive(0U, 60U);
        m.runs.push_back(make_run(
            TileKernelSpec{TileKernelSpec::FillZero{offset, 8 * rng.uniform_inclusive(1U, 4U), false}}, {},
            dense_view(4, {64, 32}), {}, access(lts::kF16)));
        break;
      }
    }
  }
  return m;
}

// Measures all runs through the pool under a thread limit. A run that fails to materialise or plan
// turns the benchmark into a reported error instead of a misleadingly fast time.
void BM_KernelInstances_Materialize(benchmark::State& state) {
  const Materialisation m = materialisation();
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto steps = zel_platform::pool::with_thread_limit(threads, [&] {
      return zel_platform::pool::map_indices(m.runs.size(), [&](std::size_t index) {
        const KernelRun& run = m.runs[index];
        auto step = kernel::materialize_kernel_run(run, m.shards, m.addresses, m.plan, m.overrides);
        // Planned a second time on purpose of measurement: materialize_kernel_run already plans
        // the call itself, so the timing covers two plannings per run.
        auto call = m.plan.call(run);
        return step.has_value() && call.has_value();
      });
    });
    // Results are gathered as flags and tested here, after the parallel part, since only this
    // thread touches the benchmark state.
    if (!std::all_of(steps.begin(), steps.end(), [](bool ok) { return ok; })) {
      state.SkipWithError("a hand-built run does not materialise");
      return;
    }
    benchmark::DoNotOptimize(steps);
  }
  // The library multiplies this constant by the iteration count and divides by elapsed time, which
  // is wall time because of UseRealTime.
  state.counters["runs_per_second"] =
      benchmark::Counter(static_cast<double>(RUNS), benchmark::Counter::kIsIterationInvariantRate);
}
// The arguments 1 and 8 arrive as state.range(0), the thread limit.
BENCHMARK(BM_KernelInstances_Materialize)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The full-size perceptron's first finalist expanded and projected once per process.
const low::LowProgram& projected_perceptron() {
  // The library may enter a benchmark function several times while it settles the iteration count.
  // The static keeps this expensive set-up to the first entry.
  static const low::LowProgram program = [] {
    auto tile_graph = low::expand::expand_tiles(zel_codegen::tests::perceptron::first_finalist(), false);
    // There is no benchmark state here through which to report a failure, so the process stops.
    if (!tile_graph) std::abort();
    return low::initialization::project_and_reuse_padding(std::move(*tile_graph), /*emit_checkpoints=*/false);
  }();
  return program;
}

// Times inventory collection and planning together, unlike the random-inventory benchmark, which
// times planning alone. The program is fetched before the loop so that its construction stays out
// of the measurement.
void BM_KernelInstances_Perceptron(benchmark::State& state) {
  const low::LowProgram& program = projected_perceptron();
  std::size_t compilations = 0;
  for (auto _ : state) {
    auto inventory = kernel::specialization::KernelInventory::of_program(program);
    if (!inventory) {
      state.SkipWithError("the perceptron's inventory does not collect");
      return;
    }
    auto plan = KernelBuildPlan::from_inventory(*inventory);
    if (!plan) {
      state.SkipWithError("the perceptron has no kernel plan");
      return;
    }
    compilations = plan->compilations.size();
    benchmark::DoNotOptimize(inventory);
    benchmark::DoNotOptimize(plan);
  }
  // The number of runs in the graph, to be read against the far coarser count of compilations that
  // they lead to.
  state.counters["kernel_runs"] = static_cast<double>(program.graph().kernel_runs.size());
  state.counters["compilations"] = static_cast<double>(compilations);
}
BENCHMARK(BM_KernelInstances_Perceptron)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
