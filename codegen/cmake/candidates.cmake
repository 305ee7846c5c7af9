# Candidate search: plan enumeration, output demands, parallel-reduction grids, the shortlist and the plan
# metrics of the planner.
zel_codegen_stage(candidates DEPS implementation)
target_sources(zel_codegen_candidates PRIVATE
  src/zel_codegen/mid/planner/metrics.hpp
  src/zel_codegen/mid/planner/metrics.cpp
  src/zel_codegen/mid/candidates.hpp
  src/zel_codegen/mid/candidates/demand.hpp
  src/zel_codegen/mid/candidates/demand.cpp
  src/zel_codegen/mid/candidates/attention.hpp
  src/zel_codegen/mid/candidates/attention.cpp
  src/zel_codegen/mid/candidates/templates.hpp
  src/zel_codegen/mid/candidates/templates.cpp
  src/zel_codegen/mid/candidates/unique.hpp
  src/zel_codegen/mid/candidates/plans.cpp
  src/zel_codegen/mid/candidates/grids.cpp
  src/zel_codegen/mid/candidates/rewrite.cpp
  src/zel_codegen/mid/candidates/shortlist.cpp
  src/zel_codegen/mid/candidates/search.hpp
  src/zel_codegen/mid/candidates/search.cpp
)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/mid/tests/cost.cpp
)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/mid/candidates/demand/tests.cpp
  src/zel_codegen/mid/tests/candidates.cpp
)
target_sources(zel_benchmarks PRIVATE
  src/zel_codegen/mid/candidates/search_bench.cpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/mid/planner_test.cpp
  src/zel_codegen/mid/candidates_test.cpp
  src/zel_codegen/mid/candidates/demand_test.cpp
  src/zel_codegen/mid/candidates/attention_test.cpp
  src/zel_codegen/mid/candidates/search_test.cpp
  src/zel_codegen/mid/candidates/plans_test.cpp
)
# The check cost model is check code; its own test links it into the unit tests as well.
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/mid/tests/cost.cpp
  src/zel_codegen/mid/tests/cost_test.cpp
)
