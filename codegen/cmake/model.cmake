# Operator catalogue, mid-level program model and configuration, kernel cycle formulas and program estimates.
zel_codegen_stage(model DEPS layout)
target_sources(zel_codegen_model PRIVATE
  src/zel_codegen/kernel/cost.hpp
  src/zel_codegen/kernel/cost.cpp
  src/zel_codegen/estimate/mod.hpp
  src/zel_codegen/estimate/tensor.hpp
  src/zel_codegen/estimate/tensor.cpp
  src/zel_codegen/estimate/memory.hpp
  src/zel_codegen/estimate/memory.cpp
  src/zel_codegen/mid/catalogue.hpp
  src/zel_codegen/mid/catalogue.cpp
  src/zel_codegen/mid/program.hpp
  src/zel_codegen/mid/program.cpp
  src/zel_codegen/estimate/primitive.hpp
  src/zel_codegen/estimate/primitive.cpp
  src/zel_codegen/estimate/cycles.hpp
  src/zel_codegen/estimate/cycles.cpp
  src/zel_codegen/estimate/traffic.hpp
  src/zel_codegen/estimate/traffic.cpp
  src/zel_codegen/estimate/program.hpp
  src/zel_codegen/estimate/mid.hpp
  src/zel_codegen/estimate/mid.cpp
)

target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/kernel/cost/tests.cpp
  src/zel_codegen/estimate/cycles/tests/exchange.cpp
  src/zel_codegen/estimate/tests.cpp
  src/zel_codegen/mid/tests/catalogue.cpp
)

target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/estimate/primitive_test.cpp
  src/zel_codegen/estimate/traffic_test.cpp
  src/zel_codegen/estimate/memory_test.cpp
  src/zel_codegen/estimate/mid_test.cpp
  src/zel_codegen/mid/catalogue_test.cpp
  src/zel_codegen/mid/program_test.cpp
)

target_sources(zel_benchmarks PRIVATE
  src/zel_codegen/mid/catalogue_bench.cpp
  src/zel_codegen/estimate/traffic_bench.cpp
  src/zel_codegen/estimate/mid_bench.cpp
)
