# Error vocabulary and the linked image record of the image library.
target_sources(zel_elf PRIVATE
  src/zel_elf/error.cpp)
target_sources(zel_unit_tests PRIVATE
  src/zel_elf/elf_test.cpp)
target_link_libraries(zel_unit_tests PRIVATE zel_elf)
