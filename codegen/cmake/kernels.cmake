# Kernel instances: the calling convention of every tile-kernel family, kernel specialisations and the
# inventory of a per-tile program, the codelet build plan with the compilations of each family, and the
# materialisation of a kernel run into a compute step with resolved addresses.
zel_codegen_stage(kernels DEPS emission)
target_sources(zel_codegen_kernels PRIVATE
  src/zel_codegen/kernel/abi.hpp
  src/zel_codegen/kernel/abi.cpp
  src/zel_codegen/kernel/specialization.hpp
  src/zel_codegen/kernel/specialization.cpp
  src/zel_codegen/kernel/build.hpp
  src/zel_codegen/kernel/build.cpp
  src/zel_codegen/kernel/build/families.hpp
  src/zel_codegen/kernel/build/gemm.cpp
  src/zel_codegen/kernel/build/elementwise.cpp
  src/zel_codegen/kernel/build/layout.cpp
  src/zel_codegen/kernel/attention.hpp
  src/zel_codegen/kernel/attention.cpp
  src/zel_codegen/kernel/mod.hpp
  src/zel_codegen/kernel/mod.cpp
)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/kernel/tests/records.cpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/kernel/abi_test.cpp
  src/zel_codegen/kernel/build_test.cpp
  src/zel_codegen/kernel/specialization_test.cpp
  src/zel_codegen/kernel/mod_test.cpp
)
# The benchmark of kernel instances: build plans and run materialisation.
target_sources(zel_benchmarks PRIVATE
  src/zel_codegen/kernel/mod_bench.cpp
)
# Checks that plan, expand and lower a graph before planning and materialising its kernel runs.
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/kernel/tests/planned.cpp
  src/zel_codegen/low/expand/tests/resident.cpp
  src/zel_codegen/mid/elementwise/tests.cpp
  src/zel_codegen/mid/packing/tests.cpp
)
