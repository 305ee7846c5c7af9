# The mid-level entry points that join planning, rewrites and tile expansion (`mid/mod`).
zel_codegen_stage(pipeline DEPS planner expansion)
target_sources(zel_codegen_pipeline PRIVATE
  src/zel_codegen/mid/mod.hpp
  src/zel_codegen/mid/mod.cpp
)
# `lower_finalists`: configuration variants, their merge, resolution and the post-selection rewrites.
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/mid/lower_finalists_test.cpp
)
# Checks that plan through `lower_finalists`.
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/mid/tests/attention.cpp
)
target_sources(zel_benchmarks PRIVATE
  src/zel_codegen/mid/lower_finalists_bench.cpp
)
