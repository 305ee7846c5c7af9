# Layouts, resolution, storage orders, operator plans, primitives and the tile-graph shard records.
target_sources(zel_codegen PRIVATE
  src/zel_codegen/mid/layout.cpp
  src/zel_codegen/mid/resolved.cpp
  src/zel_codegen/mid/implementation/mod.cpp
  src/zel_codegen/mid/operator.cpp
  src/zel_codegen/mid/primitive.cpp
  src/zel_codegen/storage.cpp
)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/storage/tests.cpp
  src/zel_codegen/storage/sort_bench.cpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/mid/layout_test.cpp
  src/zel_codegen/mid/resolved_test.cpp
  src/zel_codegen/storage_test.cpp
  src/zel_codegen/mid/operator_test.cpp
  src/zel_codegen/mid/primitive_test.cpp
  src/zel_codegen/low/graph_test.cpp
)
target_sources(zel_benchmarks PRIVATE
  src/zel_codegen/mid/resolved_bench.cpp
)
