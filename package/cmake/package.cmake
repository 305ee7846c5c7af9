# Error vocabulary and profile records of the package container library.
target_sources(zel_package PRIVATE
  src/zel_package/error.cpp)
target_sources(zel_unit_tests PRIVATE
  src/zel_package/package_test.cpp)
target_link_libraries(zel_unit_tests PRIVATE zel_package)
