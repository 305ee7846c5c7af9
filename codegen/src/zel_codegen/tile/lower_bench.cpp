// Tile-program lowering of a full-size exchange schedule: 1472 tiles and 128 phases whose rows repeat one
// structure with phase-specific addresses, so that most rows are shared and patched.
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "zel_codegen/tile/mod.hpp"
#include "zel_codegen/tile/test_support.hpp"
#include "zel_platform/pool.hpp"

namespace {

using namespace zel_codegen;
using tile::test_support::delay;
using tile::test_support::send;

constexpr std::uint16_t TILES = 1472;
constexpr std::uint32_t PHASES = 128;

// The lowering keeps pointers to its inputs, so they live together here and must outlive it.
// Placement and kernels stay empty, as the work lists hold nothing but exchanges.
struct Schedule {
  std::vector<exchange::PhysicalExchangePhase> phases;
  low::LowProgram program;
  place::Placement placement;
  kernel::build::KernelBuildPlan kernels;
};

Schedule schedule() {
  Schedule result;
  auto graph = std::make_shared<low::graph::TileGraph>();
  graph->tile_count = TILES;
  std::vector<low::TileWorkList> tiles(TILES);
  for (std::uint32_t phase = 0; phase < PHASES; ++phase) {
    std::vector<std::vector<std::uint32_t>> rows(TILES);
    for (std::uint32_t tile = 0; tile < TILES; ++tile) {
      // Four structures; the address fields differ per phase and tile.
      std::vector<std::uint32_t>& row = rows[tile];
      // Row length cycles over 4 to 7 send and delay pairs: phase 1 on tile 2 gets 7. Delays
      // depend on the word alone, so a tile's rows of equal length differ just in their send
      // addresses, the case where one row can be shared and patched.
      for (std::uint32_t word = 0; word < 4 + (phase + tile) % 4; ++word) {
        row.push_back(send((phase * 7 + tile + word) & 0x3FFF));
        row.push_back(delay(2 + word));
      }
      row.push_back(tile::test_support::RETURN);
      tiles[tile].work.push_back(low::TileWork{low::TileWork::Exchange{low::graph::ExchangePhaseId{phase}}});
    }
    result.phases.push_back(tile::test_support::phase(phase, std::move(rows)));
  }
  for (std::uint16_t tile = 0; tile < TILES; ++tile) tiles[tile].tile = tile;
  result.program = low::LowProgram(std::move(graph), std::move(tiles), {});
  return result;
}

// The schedule is built before the loop, so the time covers create alone. Execution and scheduled
// tiles are equal, so no extra tile is measured.
void BM_TileProgramLoweringCreate(benchmark::State& state) {
  const Schedule s = schedule();
  for (auto _ : state) {
    auto lowering =
        tile::TileProgramLowering::create(s.program, s.placement, s.phases, s.kernels, 0x4D000, TILES, false);
    benchmark::DoNotOptimize(lowering);
  }
}
// Uses wall time because the work goes through the pool, whose threads the CPU time of the calling
// thread would miss.
BENCHMARK(BM_TileProgramLoweringCreate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LowerAllTiles(benchmark::State& state) {
  const Schedule s = schedule();
  // Created once outside the timed loop, so the loop measures lower_tile across the pool.
  const auto lowering =
      tile::TileProgramLowering::create(s.program, s.placement, s.phases, s.kernels, 0x4D000, TILES, false)
          .value();
  for (auto _ : state) {
    auto programs = zel_platform::pool::map_indices(
        TILES, [&](std::size_t tile) { return lowering.lower_tile(static_cast<std::uint16_t>(tile)); });
    benchmark::DoNotOptimize(programs);
  }
}
BENCHMARK(BM_LowerAllTiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
