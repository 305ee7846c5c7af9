# The mid-level entry points that join planning, rewrites and tile expansion (`mid/mod`).
zel_codegen_stage(pipeline DEPS planner expansion)
target_sources(zel_codegen_pipeline PRIVATE
  src/zel_codegen/mid/mod.hpp
  src/zel_codegen/mid/mod.cpp
)

# Test support of the pipeline: the expansion chain of the road for fixtures (tests and checks only).
zel_add_library(zel_codegen_pipeline_test_support)
target_sources(zel_codegen_pipeline_test_support PRIVATE
  src/zel_codegen/mid/test_support/expansion.hpp
  src/zel_codegen/mid/test_support/expansion.cpp
)
target_link_libraries(zel_codegen_pipeline_test_support PUBLIC zel_codegen_pipeline)
target_link_libraries(zel_unit_tests PRIVATE zel_codegen_pipeline_test_support)
target_link_libraries(zel_codegen_checks PRIVATE zel_codegen_pipeline_test_support)

# The mid-level expansion entry point
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/mid/mod_test.cpp
)
# The end-to-end expansion checks and their fixture
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/low/expand/tests/fixture.hpp
  src/zel_codegen/low/expand/tests/fixture.cpp
  src/zel_codegen/low/expand/tests/support.hpp
  src/zel_codegen/low/expand/tests/gemm.cpp
  src/zel_codegen/low/expand/tests/repeats.cpp
  src/zel_codegen/low/expand/tests/pointwise.cpp
  src/zel_codegen/low/expand/tests/weights.cpp
  src/zel_codegen/low/expand/tests/factors.cpp
  src/zel_codegen/low/expand/tests/streaming.cpp
)
# `lower_finalists`: configuration variants, their merge, resolution and the post-selection rewrites.
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/mid/lower_finalists_test.cpp
)
# Checks that plan through `lower_finalists`.
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/mid/tests/attention.cpp
  src/zel_codegen/mid/tests/kernels.cpp
)
target_sources(zel_benchmarks PRIVATE
  src/zel_codegen/low/expand/expand_bench.cpp
  src/zel_codegen/mid/lower_finalists_bench.cpp
)
