/*
 * Checks the two halves of test filtering as tables of cases: `framework_filter` rewrites a filter
 * written with `::` into the dotted form, and `filter_selects` decides whether a dotted filter
 * picks a test name.
 */
#include "zel_platform/check.hpp"

#include <gtest/gtest.h>

namespace zel_platform::check {
namespace {

// A pair of colons becomes a dot while a single colon stays a separator, so
// `graph::*:exchange::order::*` remains two patterns. Filters already in dotted form pass through
// unchanged.
TEST(CheckFilter, CheckNamesBecomeTestNames) {
  const struct {
    std::string_view filter;
    std::string_view expected;
  } cases[] = {
      {"graph::tests::slices_validate_bounds_and_preserve_other_axes",
       "graph.tests.slices_validate_bounds_and_preserve_other_axes"},
      {"graph::tests::*", "graph.tests.*"},
      {"graph.tests.*", "graph.tests.*"},
      {"graph::*:exchange::order::*", "graph.*:exchange.order.*"},
      {"*-exchange::heap_bench::*:storage::*", "*-exchange.heap_bench.*:storage.*"},
      // Colons pair from the left; one left over still separates patterns.
      {"a::x:::b", "a.x.:b"},
      {"a:b", "a:b"},
      {"", ""},
      {":", ":"},
  };
  for (const auto& c : cases) EXPECT_EQ(framework_filter(c.filter), c.expected) << c.filter;
}

// Patterns after the `-` all exclude, so `-graph.*:storage.*` rejects `storage.x` too. With
// nothing before the `-` every other name is selected, whereas an entirely empty filter selects
// nothing.
TEST(CheckFilter, SelectsAsTheFrameworkDoes) {
  const struct {
    std::string_view filter;
    std::string_view name;
    bool selected;
  } cases[] = {
      {"*", "graph.tests.a", true},
      {"graph.tests.a", "graph.tests.a", true},
      // Without wildcards a pattern matches exactly.
      {"graph.tests.a", "graph.tests.ab", false},
      {"graph.tests", "graph.tests.a", false},
      {"graph.*", "graph.tests.a", true},
      {"graph.tests.?", "graph.tests.a", true},
      {"graph.tests.?", "graph.tests.ab", false},
      {"*.a", "graph.tests.a", true},
      {"g*h*s.a*", "graph.tests.a", true},
      {"g*h*s.b*", "graph.tests.a", false},
      {"storage.*:graph.*", "graph.tests.a", true},
      {"graph.*-graph.tests.a", "graph.tests.a", false},
      {"graph.*-graph.tests.a", "graph.tests.b", true},
      {"-graph.tests.a", "graph.tests.b", true},
      {"-graph.*:storage.*", "storage.x", false},
      {"", "graph.tests.a", false},
      {"nothing_like_it", "graph.tests.a", false},
      {"graph.tests.DISABLED_*", "graph.tests.DISABLED_run", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(filter_selects(c.filter, c.name), c.selected) << c.filter << " " << c.name;
}

}  // namespace
}  // namespace zel_platform::check
