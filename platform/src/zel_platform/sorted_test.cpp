/*
 * Runs a table of small ascending vectors through sorted_ranges_intersect and compares each answer
 * with the expected flag.
 */
#include "zel_platform/sorted.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zel_platform {
namespace {

TEST(SortedRangesIntersectTest, FindsACommonElementAnywhere) {
  struct Case {
    std::vector<int> a;
    std::vector<int> b;
    bool intersect;
  };
  const Case cases[] = {
      {{}, {}, false},        {{1}, {}, false},    {{1, 3, 5}, {2, 4, 6}, false}, {{1, 3, 5}, {5}, true},
      {{5}, {1, 3, 5}, true}, {{1, 2}, {1}, true}, {{1, 4, 9}, {2, 4}, true},     {{7, 8}, {1, 2}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sorted_ranges_intersect(c.a, c.b), c.intersect)
        << ::testing::PrintToString(c.a) << " " << ::testing::PrintToString(c.b);
    // Swapping the arguments must give the same answer, which exercises the advance of either
    // side.
    EXPECT_EQ(sorted_ranges_intersect(c.b, c.a), c.intersect);
  }
}

}  // namespace
}  // namespace zel_platform
