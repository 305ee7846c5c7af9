# Compute graph, shape inference, factor views and the 8-bit float code.
target_sources(zel_codegen PRIVATE
  src/zel_codegen/graph.cpp
  src/zel_codegen/graph/view.cpp
  src/zel_codegen/graph/view_extents.cpp
  src/zel_codegen/f143.cpp)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/graph/tests.cpp
  src/zel_codegen/graph/view/tests.cpp
  src/zel_codegen/f143/tests.cpp)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/graph_test.cpp
  src/zel_codegen/graph/view_test.cpp
  src/zel_codegen/graph/view_extents_test.cpp
  src/zel_codegen/f143_test.cpp)
