# The packaging stage (`package/`): its error type, the active topology, value precisions and linked-code
# reservation (`package/mod`), tile mapping (`package/placement`), profile instrumentation and work estimates
# (`package/profile`, `package/profile_work`) and finalist selection (`package/selection`).
zel_codegen_stage(package DEPS emission placement exchange exchange_lowering pipeline kernels tile LIBS zel_package zel_elf zel_exchange)
target_sources(zel_codegen_package PRIVATE
  src/zel_codegen/package/mod.hpp
  src/zel_codegen/package/mod.cpp
  src/zel_codegen/package/profile_work.hpp
  src/zel_codegen/package/profile_work.cpp
  src/zel_codegen/package/profile.hpp
  src/zel_codegen/package/profile.cpp
  src/zel_codegen/package/placement.hpp
  src/zel_codegen/package/placement.cpp
  src/zel_codegen/package/selection.hpp
  src/zel_codegen/package/selection.cpp
)
target_sources(zel_codegen_checks PRIVATE
  src/zel_codegen/package/tests.cpp
  src/zel_codegen/package/profile/tests.cpp
  src/zel_codegen/package/placement/tests.cpp
  src/zel_codegen/package/selection/tests.cpp
)
target_sources(zel_unit_tests PRIVATE
  src/zel_codegen/package/mod_test.cpp
  src/zel_codegen/package/profile_test.cpp
  src/zel_codegen/package/placement_test.cpp
  src/zel_codegen/package/selection_test.cpp
  src/zel_codegen/package/road_test.cpp
  src/zel_codegen/package/road_fuzz.cpp
)
target_sources(zel_benchmarks PRIVATE
  src/zel_codegen/package/road_bench.cpp
)
