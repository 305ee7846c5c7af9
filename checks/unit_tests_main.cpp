// Entry of the unit-test executable.
#include <gtest/gtest.h>

#include "zel_platform/fuzz.hpp"

int main(int argc, char** argv) {
  // The fuzz drivers' own flags first, so that GoogleTest sees only its own and the tests' arguments.
  if (!zel_platform::fuzz::configure(argc, argv)) return 1;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
