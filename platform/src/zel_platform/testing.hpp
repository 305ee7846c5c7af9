// GoogleTest matchers for results and textual forms, for zel_unit_tests.
//   EXPECT_THAT(result, IsOk());
//   EXPECT_THAT(result, IsOkAndHolds(42));
//   EXPECT_THAT(result, IsErr("unknown value ValueId(3)"));          // display form of the error
//   EXPECT_THAT(result, IsErrDebug("UnknownValue(ValueId(3))"));     // debug form of the error
//   EXPECT_THAT(value, HasDebug("Some(3)"));  EXPECT_THAT(error, HasDisplay("…"));
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zel_platform/record.hpp"
#include "zel_platform/text.hpp"

namespace zel_platform::testing {

MATCHER(IsOk, "is a successful result") {
  if (arg.has_value()) return true;
  *result_listener << "error: " << ::zel_platform::debug_string(arg.error());
  return false;
}

MATCHER_P(IsOkAndHolds, inner, "is a successful result holding a matching value") {
  // The error may be read only on this branch and the held value only after it.
  if (!arg.has_value()) {
    *result_listener << "error: " << ::zel_platform::debug_string(arg.error());
    return false;
  }
  // The held value goes to the inner matcher, so `inner` may be a plain value, compared by
  // equality, or another matcher, which explains itself to the same listener.
  return ::testing::ExplainMatchResult(inner, *arg, result_listener);
}

// The whole message must be equal; a substring does not match.
MATCHER_P(IsErr, display, "fails with an error displayed as \"" + std::string(display) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  const std::string actual = ::zel_platform::display_string(arg.error());
  *result_listener << "error displays as \"" << actual << "\"";
  return actual == display;
}

// Compares the debug form, which names the alternative, so it can tell apart errors whose messages
// read the same.
MATCHER_P(IsErrDebug, debug, "fails with an error whose debug form is " + std::string(debug)) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  const std::string actual = ::zel_platform::debug_string(arg.error());
  *result_listener << "error is " << actual;
  return actual == debug;
}

MATCHER_P(HasDebug, debug, "has debug form " + std::string(debug)) {
  const std::string actual = ::zel_platform::debug_string(arg);
  *result_listener << "debug form is " << actual;
  return actual == debug;
}

// A type without its own write_display falls back to its debug form here, while a string is
// compared raw, without the quotes HasDebug would expect.
MATCHER_P(HasDisplay, display, "has display form \"" + std::string(display) + "\"") {
  const std::string actual = ::zel_platform::display_string(arg);
  *result_listener << "display form is \"" << actual << "\"";
  return actual == display;
}

}  // namespace zel_platform::testing
