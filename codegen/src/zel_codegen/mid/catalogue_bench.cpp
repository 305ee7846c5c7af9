// Timing of the default catalogue of the full processor, built for every configuration of 1472 tiles.
#include <benchmark/benchmark.h>

#include "zel_codegen/mid/catalogue.hpp"
#include "zel_platform/target.hpp"

namespace {

void BM_DefaultCatalogue1472(benchmark::State& state) {
  for (auto _ : state) {
    auto catalogue = zel_codegen::mid::catalogue::default_operator_candidates(zel_platform::ZEL21_TILE_COUNT);
    benchmark::DoNotOptimize(catalogue);
  }
}
BENCHMARK(BM_DefaultCatalogue1472)->Unit(benchmark::kMillisecond);

}  // namespace
