# Heaps, the mapped allocator, radix sort, queries on sorted ranges, union-find, small vectors, shared values, SipHash, the check generator, I/O errors and target constants.
target_sources(zel_platform PRIVATE
  src/zel_platform/check_rng.cpp
  src/zel_platform/disjoint_sets.cpp
  src/zel_platform/mapped_allocator.cpp
  src/zel_platform/siphash.cpp)
target_sources(zel_unit_tests PRIVATE
  src/zel_platform/boxed_test.cpp
  src/zel_platform/check_rng_test.cpp
  src/zel_platform/disjoint_sets_test.cpp
  src/zel_platform/heap_test.cpp
  src/zel_platform/mapped_allocator_test.cpp
  src/zel_platform/radix_sort_test.cpp
  src/zel_platform/siphash_test.cpp
  src/zel_platform/shared_value_test.cpp
  src/zel_platform/small_vector_test.cpp
  src/zel_platform/sorted_test.cpp
  src/zel_platform/target_test.cpp)
target_sources(zel_benchmarks PRIVATE
  src/zel_platform/heap_bench.cpp
  src/zel_platform/radix_sort_bench.cpp)
