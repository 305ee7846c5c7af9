# Exchange lowering and scheduling.
target_sources(zel_codegen PRIVATE
  src/zel_codegen/exchange/types.cpp
  src/zel_codegen/exchange/problem.cpp
  src/zel_codegen/exchange/hazards.cpp
  src/zel_codegen/exchange/materialize.cpp
  src/zel_codegen/exchange/order.cpp
  src/zel_codegen/exchange/optimize.cpp
  src/zel_codegen/exchange/reuse.cpp
  src/zel_codegen/exchange/snapshot.cpp
  src/zel_codegen/exchange/validate.cpp
  src/zel_codegen/exchange/diagnostic.cpp
  src/zel_codegen/exchange/traffic.cpp)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/exchange/tests.cpp
  src/zel_codegen/exchange/heap_bench.cpp)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/exchange/types_test.cpp
  src/zel_codegen/exchange/problem_test.cpp
  src/zel_codegen/exchange/order_test.cpp
  src/zel_codegen/exchange/optimize_test.cpp
  src/zel_codegen/exchange/snapshot_test.cpp
  src/zel_codegen/exchange/materialize_test.cpp
  src/zel_codegen/exchange/reuse_test.cpp
  src/zel_codegen/exchange/diagnostic_test.cpp)
target_sources(zel_benchmarks PRIVATE src/zel_codegen/exchange/select_bench.cpp)
