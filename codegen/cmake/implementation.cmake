# Operator implementation, program resolution, copy composition, the cost models and region estimates.
target_sources(zel_codegen PRIVATE
  src/zel_codegen/mid/copy.cpp
  src/zel_codegen/mid/implementation/gemm.cpp
  src/zel_codegen/mid/implementation/attention.cpp
  src/zel_codegen/mid/implementation/layernorm.cpp
  src/zel_codegen/mid/implementation/resolve.cpp
  src/zel_codegen/estimate/mid_region.cpp
  src/zel_codegen/estimate/cost_model.cpp
)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/mid/copy/tests.cpp
  src/zel_codegen/mid/implementation/attention_tests.cpp
  src/zel_codegen/estimate/cost_model_tests.cpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/mid/copy_test.cpp
  src/zel_codegen/mid/implementation/mod_test.cpp
  src/zel_codegen/mid/implementation/gemm_test.cpp
  src/zel_codegen/mid/implementation/attention_test.cpp
  src/zel_codegen/mid/implementation/resolve_test.cpp
  src/zel_codegen/estimate/cost_model_test.cpp
  src/zel_codegen/mid/implementation/transformer_layer_test.cpp
)
target_sources(zel_benchmarks PRIVATE
  src/zel_codegen/estimate/cost_model_bench.cpp
)
