# Tile-program lowering: the exchange row layout of every tile and one address-resolved tile program per
# execution tile, from the placed, exchange-scheduled per-tile program and the kernel build plan.
zel_codegen_stage(tile DEPS emission kernels placement exchange)
target_sources(zel_codegen_tile PRIVATE
  src/zel_codegen/tile/mod.hpp
  src/zel_codegen/tile/error.hpp
  src/zel_codegen/tile/error.cpp
  src/zel_codegen/tile/rows.cpp
  src/zel_codegen/tile/lower.cpp
  src/zel_codegen/tile/test_support.hpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/tile/rows_test.cpp
  src/zel_codegen/tile/lower_test.cpp
)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/tile/tests.cpp
)
target_sources(zel_benchmarks PRIVATE
  src/zel_codegen/tile/lower_bench.cpp
)
