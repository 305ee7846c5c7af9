// A check table with one passing, one failing and one ignored check, for the exit-status test.
#include "zel_platform/check.hpp"

namespace {
int helper_that_stops() {
  ZEL_ASSERT(1 + 1 == 3, "helper stops the check");
  return 0;
}
}  // namespace

ZEL_CHECK(fixture::tests, passes) {
  ZEL_ASSERT_EQ(2 + 2, 4);
}

ZEL_CHECK(fixture::tests, fails_inside_a_helper) {
  helper_that_stops();
  ZEL_FAIL("not reached: the helper stopped the check");
}

ZEL_CHECK_IGNORED(fixture::bench, manual_run, "manual fixture run") {}

int main(int argc, char** argv) {
  return zel_platform::check::run_checks_main(argc, argv);
}
