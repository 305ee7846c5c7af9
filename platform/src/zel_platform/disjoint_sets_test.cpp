/*
 * Compares `DisjointSets` with a plain label array over random unions, and checks that an index
 * past the end aborts.
 */
#include "zel_platform/disjoint_sets.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zel_platform/check_rng.hpp"

namespace zel_platform {
namespace {

TEST(DisjointSetsTest, UnitesAsAModelOfLabelsDoesAndKeepsTheFirstRepresentative) {
  // The model: every index carries the label of its set, which is its representative.
  CheckRng rng(7);
  // Small tables with 60 unions make repeated pairs, self-unions and already joined sets common.
  for (int round = 0; round < 50; ++round) {
    const std::size_t count = rng.uniform_inclusive<std::size_t>(1, 40);
    DisjointSets sets(count);
    std::vector<std::uint32_t> label(count);
    for (std::uint32_t i = 0; i < count; ++i) label[i] = i;
    for (int step = 0; step < 60; ++step) {
      const auto first = rng.uniform<std::uint32_t>(0, static_cast<std::uint32_t>(count));
      const auto second = rng.uniform<std::uint32_t>(0, static_cast<std::uint32_t>(count));
      sets.unite(first, second);
      // Both labels are copied before the loop overwrites them. With labels 0, 1, 0, uniting 1
      // with 2 keeps 1 and turns every 0 into 1.
      const std::uint32_t kept = label[first];
      const std::uint32_t merged = label[second];
      for (std::uint32_t& l : label) {
        if (l == merged) l = kept;
      }
      for (std::uint32_t i = 0; i < count; ++i) ASSERT_EQ(sets.find(i), label[i]) << "index " << i;
    }
    EXPECT_EQ(sets.size(), count);
  }
}

TEST(DisjointSetsDeathTest, AnIndexOutsideTheTableIsABrokenContract) {
  // Three sets have indices 0 to 2, so 3 is the first one outside.
  DisjointSets sets(3);
  EXPECT_DEATH((void)sets.find(3), "index outside the disjoint sets");
}

}  // namespace
}  // namespace zel_platform
