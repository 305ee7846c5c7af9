# Compute graph, shape inference, factor views and the 8-bit float code.
target_sources(zel_codegen PRIVATE
  src/zel_codegen/graph.cpp
  src/zel_codegen/graph/view.cpp
  src/zel_codegen/f143.cpp)
