# Operator implementation, program resolution, copy composition, the cost models and region estimates.
zel_codegen_stage(implementation DEPS model)
target_sources(zel_codegen_implementation PRIVATE
  src/zel_codegen/mid/copy.hpp
  src/zel_codegen/mid/copy.cpp
  src/zel_codegen/mid/implementation/mod.hpp
  src/zel_codegen/mid/implementation/mod.cpp
  src/zel_codegen/mid/implementation/detail.hpp
  src/zel_codegen/mid/implementation/gemm.cpp
  src/zel_codegen/mid/implementation/attention.cpp
  src/zel_codegen/mid/implementation/layernorm.cpp
  src/zel_codegen/mid/implementation/resolve.cpp
  src/zel_codegen/estimate/mid_region.hpp
  src/zel_codegen/estimate/mid_region.cpp
  src/zel_codegen/estimate/cycles/cost_model.hpp
  src/zel_codegen/estimate/cycles/cost_model.cpp
)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/mid/copy/tests.cpp
  src/zel_codegen/mid/implementation/attention/tests.cpp
  src/zel_codegen/estimate/cycles/tests/cost_model.cpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/mid/copy_test.cpp
  src/zel_codegen/mid/implementation/mod_test.cpp
  src/zel_codegen/mid/implementation/gemm_test.cpp
  src/zel_codegen/mid/implementation/attention_test.cpp
  src/zel_codegen/mid/implementation/resolve_test.cpp
  src/zel_codegen/estimate/cycles/cost_model_test.cpp
  src/zel_codegen/mid/implementation/transformer_layer_test.cpp
)
target_sources(zel_benchmarks PRIVATE
  src/zel_codegen/estimate/cycles/cost_model_bench.cpp
)
