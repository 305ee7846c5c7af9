# Tile programs and code emission: the library root header `lib.hpp` and its sources in lib/. The checks
# (module `tests`) and the test-only interpreter of emitted code are in tests/.
zel_codegen_stage(emission DEPS expansion LIBS zel_exchange)
target_sources(zel_codegen_emission PRIVATE
  src/zel_codegen/lib.hpp
  src/zel_codegen/lib/lib.cpp
  src/zel_codegen/lib/emit.cpp)
target_sources(zel_codegen_checks PRIVATE src/zel_codegen/tests/emission.cpp)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/lib/lib_test.cpp
  src/zel_codegen/tests/interpreter.cpp
  src/zel_codegen/lib/emit_property_test.cpp
  src/zel_codegen/lib/emit_fuzz.cpp
  src/zel_codegen/tests/random_program.hpp)
# Fuzz drivers build on their own, outside the unity batches, so that adding one leaves the batches of the
# other tests as they were.
set_source_files_properties(
  src/zel_codegen/lib/emit_fuzz.cpp
  TARGET_DIRECTORY zel_unit_tests PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_sources(zel_benchmarks PRIVATE src/zel_codegen/lib/emit_bench.cpp)
