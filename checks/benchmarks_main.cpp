// Entry of the benchmark executable (timing runs; never part of the tests).
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
