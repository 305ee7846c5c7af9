# Tile memory placement: the tile-memory map, the placement analyses, the lifetime-aware arena and the
# exchange memory-element conflict score.
zel_codegen_stage(placement DEPS layout expansion exchange)
target_sources(zel_codegen_placement PRIVATE
  src/zel_codegen/memory.hpp
  src/zel_codegen/memory.cpp
  src/zel_codegen/place/mod.hpp
  src/zel_codegen/place/error.hpp
  src/zel_codegen/place/error.cpp
  src/zel_codegen/place/detail.hpp
  src/zel_codegen/place/analysis.cpp
  src/zel_codegen/place/arena.cpp
  src/zel_codegen/place/place.cpp
  src/zel_codegen/place/validate.cpp
  src/zel_codegen/place/exchange.hpp
  src/zel_codegen/place/exchange.cpp
)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/memory/tests.cpp
  src/zel_codegen/place/tests.cpp
  src/zel_codegen/place/exchange/tests.cpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/memory_test.cpp
  src/zel_codegen/place/arena_test.cpp
  src/zel_codegen/place/arena_fuzz.cpp
  src/zel_codegen/place/exchange_test.cpp
  src/zel_codegen/place/place_test.cpp
)
# Fuzz drivers build on their own, outside the unity batches, so that adding one leaves the batches of the
# other tests as they were.
set_source_files_properties(
  src/zel_codegen/place/arena_fuzz.cpp
  TARGET_DIRECTORY zel_unit_tests PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_sources(zel_benchmarks PRIVATE
  src/zel_codegen/place/place_bench.cpp
)
# Checks that drive the whole road to placement: planned programs and the builder's materialisation joins.
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/place/tests/planned.cpp
  src/zel_codegen/low/expand/tests/materialization.cpp
)
