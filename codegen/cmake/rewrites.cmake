# Post-selection rewrites of planned programs: tile ownership, elementwise fusion and distributed packing.
target_sources(zel_codegen PRIVATE
  src/zel_codegen/mid/ownership.cpp
)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/mid/ownership/tests.cpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/mid/ownership_test.cpp
)
