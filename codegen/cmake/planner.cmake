# The beam-search planner: planning state, conversions, plan application, scoring, retention, the memory
# filter, repeats, the beam step, the driver and the finalists.
zel_codegen_stage(planner DEPS candidates rewrites)
target_sources(zel_codegen_planner PRIVATE
  src/zel_codegen/mid/planner.hpp
  src/zel_codegen/mid/planner/detail.hpp
  src/zel_codegen/mid/planner/state.cpp
  src/zel_codegen/mid/planner/convert.cpp
  src/zel_codegen/mid/planner/apply.cpp
  src/zel_codegen/mid/planner/scoring.cpp
  src/zel_codegen/mid/planner/future.cpp
  src/zel_codegen/mid/planner/retention.cpp
  src/zel_codegen/mid/planner/memory.cpp
  src/zel_codegen/mid/planner/repeat.cpp
  src/zel_codegen/mid/planner/beam.cpp
  src/zel_codegen/mid/planner/finalists.cpp
  src/zel_codegen/mid/planner/driver.cpp
  src/zel_codegen/mid/planner/test_support.hpp
)
# The lowering fixtures are check code; the planner's unit tests use them as well.
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/mid/tests/fixtures.cpp
  src/zel_codegen/mid/tests/planner.cpp
  src/zel_codegen/mid/tests/lowering.cpp
  src/zel_codegen/mid/planner/tests.cpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/mid/tests/fixtures.cpp
  src/zel_codegen/mid/planner/driver_test.cpp
  src/zel_codegen/mid/planner/apply_test.cpp
  src/zel_codegen/mid/planner/finalists_test.cpp
  src/zel_codegen/mid/planner/retention_test.cpp
  src/zel_codegen/mid/planner/repeat_test.cpp
  src/zel_codegen/mid/planner/state_test.cpp
  src/zel_codegen/mid/planner/memory_test.cpp
  src/zel_codegen/mid/planner/beam_test.cpp
)
target_sources(zel_benchmarks PRIVATE
  src/zel_codegen/mid/planner/driver_bench.cpp
)
