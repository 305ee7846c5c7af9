# The mid-level entry points that join planning, rewrites and tile expansion (`mid/mod`).
zel_codegen_stage(pipeline DEPS planner expansion)
target_sources(zel_codegen_pipeline PRIVATE
  src/zel_codegen/mid/mod.hpp
  src/zel_codegen/mid/mod.cpp
)

# The mid-level expansion entry point
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/mid/mod_test.cpp
)
