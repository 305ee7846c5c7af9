# Operator implementation, program resolution, copy composition, the cost models and region estimates.
target_sources(zel_codegen PRIVATE
  src/zel_codegen/mid/copy.cpp
)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/mid/copy/tests.cpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/mid/copy_test.cpp
)
