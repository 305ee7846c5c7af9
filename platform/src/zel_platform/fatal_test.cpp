/*
 * Checks in child processes that each fatal path prints its message before dying.
 */
#include <gtest/gtest.h>

#include "zel_platform/fatal.hpp"

namespace {

TEST(FatalDeathTest, UnreachablePrintsTheInternalErrorAndAborts) {
  EXPECT_DEATH(zel_platform::unreachable("GEMM operand contract requires a GEMM operator"),
               "internal error: entered unreachable code: GEMM operand contract requires a GEMM operator");
  // The false condition must reach `unreachable` with the text given to the macro.
  EXPECT_DEATH(ZEL_ENSURE(1 + 1 == 3, "arithmetic broke"),
               "internal error: entered unreachable code: arithmetic broke");
  EXPECT_DEATH(zel_platform::fatal("id counter exhausted"), "id counter exhausted");
}

}  // namespace
