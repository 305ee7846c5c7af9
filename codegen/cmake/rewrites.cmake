# Post-selection rewrites of planned programs: tile ownership, elementwise fusion and distributed packing.
zel_codegen_stage(rewrites DEPS implementation)
target_sources(zel_codegen_rewrites PRIVATE
  src/zel_codegen/mid/ownership.hpp
  src/zel_codegen/mid/ownership.cpp
  src/zel_codegen/mid/elementwise.hpp
  src/zel_codegen/mid/elementwise.cpp
  src/zel_codegen/mid/packing.hpp
  src/zel_codegen/mid/packing.cpp
  src/zel_codegen/mid/rewrite_detail.hpp
)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/mid/ownership/tests.cpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/mid/ownership_test.cpp
  src/zel_codegen/mid/elementwise_test.cpp
  src/zel_codegen/mid/packing_test.cpp
)
