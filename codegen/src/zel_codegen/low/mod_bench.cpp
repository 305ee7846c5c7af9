// Timing of projection onto 1472 tiles and one full walk of every tile's work, repeat bodies included.
#include <benchmark/benchmark.h>

#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/low/test_support/bench.hpp"

namespace {

using zel_codegen::low::LowProgram;
using zel_codegen::low::TileWorkList;
using zel_codegen::low::TileWorkRef;
namespace low_test_support = zel_codegen::low::test_support;

// Counts a repeat as one item plus the items of its body, taken once whatever the repeat's count,
// and recurses for repeats nested in bodies.
std::size_t walk(const LowProgram& program, const TileWorkList& list) {
  std::size_t items = 0;
  for (const TileWorkRef item : program.work(list)) {
    ++items;
    if (const auto* repeat = item.get_if<TileWorkRef::Repeat>()) items += walk(program, repeat->run.body);
  }
  return items;
}

void BM_Project(benchmark::State& state) {
  // Built ahead of the timed loop, so constructing the graph is not part of the measurement.
  const auto graph = low_test_support::timeline_graph(0x74696d65);
  std::size_t items = 0;
  for (auto _ : state) {
    const LowProgram program = LowProgram::project(graph, true);
    // Reset in each iteration, so the reported counter is the size of one walk and not a sum over
    // iterations.
    items = 0;
    for (const TileWorkList& tile : program.tiles) items += walk(program, tile);
    benchmark::DoNotOptimize(items);
  }
  state.counters["items_walked"] = static_cast<double>(items);
}
BENCHMARK(BM_Project)->Unit(benchmark::kMillisecond);

}  // namespace
