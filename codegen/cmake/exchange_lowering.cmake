# Lowering of placed programs: the exchange phases of a placed per-tile program lowered in parallel with the
# caller's recipe cache, structured-repeat source addresses and row patches.
zel_codegen_stage(exchange_lowering DEPS exchange placement)
target_sources(zel_codegen_exchange_lowering PRIVATE
  src/zel_codegen/exchange/lower.hpp
  src/zel_codegen/exchange/lower/detail.hpp
  src/zel_codegen/exchange/lower.cpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/exchange/lower_test.cpp
)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/exchange/lower/tests.cpp
)
target_sources(zel_benchmarks PRIVATE
  src/zel_codegen/exchange/lower_bench.cpp
)
