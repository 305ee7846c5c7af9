# Concurrency and logging layers: structured logging, once-cells, the shared work-stealing pool and the
# dedicated planning pool.
target_sources(zel_platform PRIVATE
  src/zel_platform/log.cpp
  src/zel_platform/pool.cpp
  src/zel_platform/planning_pool.cpp)
target_sources(zel_unit_tests PRIVATE
  src/zel_platform/log_test.cpp
  src/zel_platform/once_test.cpp
  src/zel_platform/pool_test.cpp
  src/zel_platform/planning_pool_test.cpp)
target_sources(zel_benchmarks PRIVATE
  src/zel_platform/concurrency_bench.cpp)
