# Layouts, resolution, storage orders, operator plans, primitives, the mid-level view geometry, the
# distribution test of operator implementation and the tile-graph shard records.
zel_codegen_stage(layout DEPS graph)
target_sources(zel_codegen_layout PRIVATE
  src/zel_codegen/mid/layout.hpp
  src/zel_codegen/mid/layout.cpp
  src/zel_codegen/mid/resolved.hpp
  src/zel_codegen/mid/resolved.cpp
  src/zel_codegen/mid/value_id.hpp
  src/zel_codegen/mid/view.hpp
  src/zel_codegen/mid/view.cpp
  src/zel_codegen/mid/operator.hpp
  src/zel_codegen/mid/operator.cpp
  src/zel_codegen/mid/primitive.hpp
  src/zel_codegen/mid/primitive.cpp
  src/zel_codegen/mid/implementation/distribution.hpp
  src/zel_codegen/mid/implementation/distribution.cpp
  src/zel_codegen/storage.hpp
  src/zel_codegen/storage.cpp
  src/zel_codegen/storage/span_cache.hpp
  src/zel_codegen/storage/span_cache.cpp
  src/zel_codegen/low/graph/shards.hpp
)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/storage/tests.cpp
  src/zel_codegen/storage/sort_bench/tests.cpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/mid/layout_test.cpp
  src/zel_codegen/mid/resolved_test.cpp
  src/zel_codegen/mid/resolved_fuzz.cpp
  src/zel_codegen/mid/view_test.cpp
  src/zel_codegen/storage_test.cpp
  src/zel_codegen/storage_fuzz.cpp
  src/zel_codegen/storage/span_cache_test.cpp
  src/zel_codegen/mid/operator_test.cpp
  src/zel_codegen/mid/primitive_test.cpp
)
# Fuzz drivers build on their own, outside the unity batches, so that adding one leaves the batches of the
# other tests as they were.
set_source_files_properties(
  src/zel_codegen/mid/resolved_fuzz.cpp
  src/zel_codegen/storage_fuzz.cpp
  TARGET_DIRECTORY zel_unit_tests PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_sources(zel_benchmarks PRIVATE
  src/zel_codegen/mid/resolved_bench.cpp
)
