# Post-selection rewrites of planned programs: tile ownership.
zel_codegen_stage(rewrites DEPS implementation)
target_sources(zel_codegen_rewrites PRIVATE
  src/zel_codegen/mid/ownership.hpp
  src/zel_codegen/mid/ownership.cpp
)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/mid/ownership/tests.cpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/mid/ownership_test.cpp
)
