#include "zel_platform/target.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace zel_platform {
namespace {

TEST(Target, Q500OrderIsAPermutationWithPartnersInPairs) {
  std::vector<bool> seen(ZEL21_TILE_COUNT, false);
  for (std::uint16_t g = 0; g < ZEL21_TILE_COUNT; ++g) {
    const std::uint16_t physical = q500_physical_tile(g);
    ASSERT_LT(physical, ZEL21_TILE_COUNT) << "logical " << g;
    ASSERT_FALSE(seen[physical]) << "physical " << physical << " repeated at logical " << g;
    seen[physical] = true;
    // Pair partners differ only in the pair bit.
    ASSERT_EQ(q500_physical_tile(static_cast<std::uint16_t>(g ^ 1U)), physical ^ 2U) << "logical " << g;
  }
}

TEST(Target, Q500OrderStartsAndTurnsAsExpected) {
  struct Case {
    std::uint16_t logical;
    std::uint16_t physical;
  };
  constexpr std::array<Case, 9> kCases = {{
      {0, 0},
      {1, 2},
      {2, 64},
      {3, 66},
      {4, 128},
      {45, 64 * 22 + 2},       // last pair of the first column, top block
      {46, 64 * 22 + 1},       // second column walks back down from the top block, odd column bit
      {92, 4},                 // third column starts the next group of four in block 0
      {1471, 4 * 15 + 2 + 1},  // last logical tile: column 31 ends in block 0
  }};
  for (const Case& c : kCases)
    EXPECT_EQ(q500_physical_tile(c.logical), c.physical) << "logical " << c.logical;
  static_assert(q500_physical_tile(3) == 66);
}

TEST(TargetDeathTest, LogicalTilesBeyondTheTopologyAreBrokenContracts) {
  EXPECT_DEATH((void)q500_physical_tile(ZEL21_TILE_COUNT), "logical tile outside the Q500 topology");
}

}  // namespace
}  // namespace zel_platform
