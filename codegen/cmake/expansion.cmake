# Tile-graph expansion, per-tile work and program estimate: the tile graph, kernel calling requirements,
# local copies and fill plans, projection onto tiles, the copy and padding passes and the program timeline.
# The shard records (`low/graph/shards.hpp`) belong to the layout stage; `estimate/program.hpp` to the model
# stage, whose mid-level estimate reads `ProgramCycles`; the timeline that prices tile graphs
# (`estimate/program/timeline.hpp`) is here.
zel_codegen_stage(expansion DEPS model implementation)
target_sources(zel_codegen_expansion PRIVATE
  src/zel_codegen/low/graph.hpp
  src/zel_codegen/low/graph.cpp
  src/zel_codegen/low/graph/compact.hpp
  src/zel_codegen/low/graph/exchange_destinations.hpp
  src/zel_codegen/low/graph/exchange_transfers.hpp
  src/zel_codegen/low/graph/extent_sets.hpp
  src/zel_codegen/low/graph/kernel_runs.hpp
  src/zel_codegen/low/graph/shard_addresses.hpp
  src/zel_codegen/low/call.hpp
  src/zel_codegen/low/call.cpp
  src/zel_codegen/low/copy.hpp
  src/zel_codegen/low/copy.cpp
  src/zel_codegen/low/mod.hpp
  src/zel_codegen/low/mod.cpp
  src/zel_codegen/low/passes.hpp
  src/zel_codegen/low/passes.cpp
  src/zel_codegen/low/initialization.hpp
  src/zel_codegen/low/initialization.cpp
  src/zel_codegen/low/initialization/tests/fixture.hpp
  src/zel_codegen/low/test_support.hpp
  src/zel_codegen/low/test_support/bench.hpp
  src/zel_codegen/low/expand/error.hpp
  src/zel_codegen/low/expand/error.cpp
  src/zel_codegen/low/expand/copies.hpp
  src/zel_codegen/low/expand/copies.cpp
  src/zel_codegen/low/expand/mapping.hpp
  src/zel_codegen/low/expand/mapping.cpp
  src/zel_codegen/estimate/program/timeline.hpp
  src/zel_codegen/estimate/program/timeline.cpp
)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/low/copy/tests.cpp
  src/zel_codegen/low/passes/tests.cpp
  src/zel_codegen/low/initialization/tests/padding.cpp
  src/zel_codegen/low/initialization/tests/fixture.cpp
  src/zel_codegen/low/expand/tests/coverage.cpp
  src/zel_codegen/low/expand/tests/grid.cpp
  src/zel_codegen/low/expand/tests/panels.cpp
  src/zel_codegen/estimate/program/tests.cpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/low/graph_test.cpp
  src/zel_codegen/low/graph/exchange_destinations_test.cpp
  src/zel_codegen/low/graph/exchange_transfers_test.cpp
  src/zel_codegen/low/graph/kernel_runs_test.cpp
  src/zel_codegen/low/graph/shard_addresses_test.cpp
  src/zel_codegen/low/call_test.cpp
  src/zel_codegen/low/copy_test.cpp
  src/zel_codegen/low/mod_test.cpp
  src/zel_codegen/low/passes_test.cpp
  src/zel_codegen/low/initialization_test.cpp
  src/zel_codegen/low/initialization/tests/fixture.cpp
  src/zel_codegen/low/expand/mapping_test.cpp
  src/zel_codegen/estimate/program_test.cpp
)
target_sources(zel_benchmarks PRIVATE
  src/zel_codegen/estimate/program_bench.cpp
  src/zel_codegen/low/mod_bench.cpp
  src/zel_codegen/low/copy_bench.cpp
)

# Tile-graph builder
target_sources(zel_codegen_expansion PRIVATE
  src/zel_codegen/low/expand/mod.hpp
  src/zel_codegen/low/expand/mod.cpp
  src/zel_codegen/low/expand/buffers.cpp
  src/zel_codegen/low/expand/pointwise.cpp
  src/zel_codegen/low/expand/primitive.cpp
  src/zel_codegen/low/expand/emit.cpp
  src/zel_codegen/low/expand/gemm.hpp
  src/zel_codegen/low/expand/gemm.cpp
  src/zel_codegen/low/expand/reduce.hpp
  src/zel_codegen/low/expand/reduce.cpp
  src/zel_codegen/low/expand/conversion.hpp
  src/zel_codegen/low/expand/test_support.hpp
)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/low/expand/reduce/tests.cpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/low/expand/mod_test.cpp
  src/zel_codegen/low/expand/emit_test.cpp
  src/zel_codegen/low/expand/reduce_test.cpp
)

# Tile-graph builder: clears, copy preparation and materialisation
target_sources(zel_codegen_expansion PRIVATE
  src/zel_codegen/low/expand/clears.cpp
  src/zel_codegen/low/expand/materialize.hpp
  src/zel_codegen/low/expand/materialize.cpp
  src/zel_codegen/low/expand/conversion.cpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/low/expand/clears_test.cpp
  src/zel_codegen/low/expand/materialize_test.cpp
  src/zel_codegen/low/expand/conversion_test.cpp
  src/zel_codegen/low/expand/sums_test.cpp
)

# Test support of the tile-graph builder: a model of tile memory that executes builder operations (tests and
# checks only; the region walk's tests link it too).
zel_add_library(zel_codegen_expansion_test_support)
target_sources(zel_codegen_expansion_test_support PRIVATE
  src/zel_codegen/low/expand/test_support/interpreter.hpp
  src/zel_codegen/low/expand/test_support/interpreter.cpp
)
target_link_libraries(zel_codegen_expansion_test_support PUBLIC zel_codegen_expansion)
target_link_libraries(zel_unit_tests PRIVATE zel_codegen_expansion_test_support)
target_link_libraries(zel_codegen_checks PRIVATE zel_codegen_expansion_test_support)
target_sources(zel_benchmarks PRIVATE
  src/zel_codegen/low/expand/builder_bench.cpp
)

# Region walk, structured repeats and the expansion driver
target_sources(zel_codegen_expansion PRIVATE
  src/zel_codegen/low/expand/region.cpp
  src/zel_codegen/low/expand/repeat.hpp
  src/zel_codegen/low/expand/repeat.cpp
  src/zel_codegen/low/expand/driver.cpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/low/expand/region_test.cpp
  src/zel_codegen/low/expand/repeat_test.cpp
  src/zel_codegen/low/expand/driver_test.cpp
)
