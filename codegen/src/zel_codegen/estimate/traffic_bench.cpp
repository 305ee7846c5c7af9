// Timing of the conversion-traffic estimate on 1472 tiles, from a row-by-column output grid into rows
// replicated over column groups (the replicated side is where grouping shards first pays off).
#include <benchmark/benchmark.h>

#include "zel_codegen/estimate/traffic.hpp"
#include "zel_platform/target.hpp"

namespace {

using zel_codegen::mid::layout::Layout;
using zel_codegen::mid::layout::Precision;

void BM_ConversionTrafficReplicated1472(benchmark::State& state) {
  const zel_codegen::graph::TensorShape shape{2944, 4096};
  const Layout from = Layout::amp_output_grid(64, zel_platform::ZEL21_TILE_COUNT, 46, 32, false);
  const Layout to = Layout::amp_output_replicated_grid(zel_platform::ZEL21_TILE_COUNT, 92, 16);
  const Precision f16{Precision::F16{}};
  if (!zel_codegen::estimate::traffic::conversion_traffic(shape, f16, from, to)) {
    state.SkipWithError("the layouts do not resolve");
    return;
  }
  for (auto _ : state) {
    auto traffic = zel_codegen::estimate::traffic::conversion_traffic(shape, f16, from, to);
    benchmark::DoNotOptimize(traffic);
  }
}
BENCHMARK(BM_ConversionTrafficReplicated1472)->Unit(benchmark::kMillisecond);

}  // namespace
