# Compute graph, shape inference, factor views and the 8-bit float code.
zel_codegen_stage(graph)
target_sources(zel_codegen_graph PRIVATE
  src/zel_codegen/graph.hpp
  src/zel_codegen/graph.cpp
  src/zel_codegen/graph/view.hpp
  src/zel_codegen/graph/view.cpp
  src/zel_codegen/f143.hpp
  src/zel_codegen/f143.cpp)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/graph/tests.cpp
  src/zel_codegen/graph/view/tests.cpp
  src/zel_codegen/f143/tests.cpp)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/graph_test.cpp
  src/zel_codegen/graph/view_test.cpp
  src/zel_codegen/f143_test.cpp
  src/zel_codegen/graph_fuzz.cpp
  src/zel_codegen/graph/view_fuzz.cpp
  src/zel_codegen/f143_fuzz.cpp)
# Fuzz drivers build on their own, outside the unity batches, so that adding one leaves the batches of the
# other tests as they were.
set_source_files_properties(
  src/zel_codegen/graph_fuzz.cpp
  src/zel_codegen/graph/view_fuzz.cpp
  src/zel_codegen/f143_fuzz.cpp
  TARGET_DIRECTORY zel_unit_tests PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
