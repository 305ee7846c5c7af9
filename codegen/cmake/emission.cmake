# Tile programs and code emission.
target_sources(zel_codegen PRIVATE
  src/zel_codegen/lib.cpp
  src/zel_codegen/lib_emit.cpp)
target_sources(zel_codegen_checks PRIVATE src/zel_codegen/lib/tests.cpp)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/lib_test.cpp
  src/zel_codegen/lib/interpreter.cpp
  src/zel_codegen/lib/emit_property_test.cpp)
target_sources(zel_benchmarks PRIVATE src/zel_codegen/lib_bench.cpp)
