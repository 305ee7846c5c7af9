/*
 * Pins the exact numbers that `CheckRng` draws from fixed seeds, then checks the properties of its
 * range draws, picks and unit floats. The seeds are constants, so a statistical check gives the
 * same result on each run, and its tolerance only has to fit one known sequence. Changing how a
 * draw uses raw outputs breaks the pinned values first, even where bounds and evenness still hold.
 */
#include "zel_platform/check_rng.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zel_platform {
namespace {

// The draws of a seed are part of every randomized check's meaning: pin them.
TEST(CheckRng, FirstOutputsOfASeedArePinned) {
  // `splitmix64_next` takes its state by reference, so the state needs to be a named variable.
  std::uint64_t splitmix_state = 0;
  EXPECT_EQ(splitmix64_next(splitmix_state), 0xe220a8397b1dcdafULL);

  CheckRng raw(0x68656170);
  const std::array<std::uint64_t, 4> expected = {0xb16dd5cee087f917ULL, 0x84cfe41c1da291e0ULL,
                                                 0xb16c6ad6d8dd92e1ULL, 0x0de3d01fae6776acULL};
  for (const std::uint64_t value : expected) EXPECT_EQ(raw.next_u64(), value);

  // Starts again from the seed of `raw`, so the first four range draws use the outputs pinned
  // above. 0xb16dd5cee087f917 is about 0.69308 of 2^64; scaled to 99999 values that gives 69307,
  // and adding the low end 1 gives 69308.
  CheckRng ranges(0x68656170);
  EXPECT_EQ(ranges.uniform_inclusive(1U, 99999U), 69308U);
  EXPECT_EQ(ranges.uniform_inclusive(1U, 99999U), 51880U);
  EXPECT_EQ(ranges.uniform_inclusive(1U, 99999U), 69306U);
  // The half-open range 1 to 100000 holds the same 99999 values as the inclusive draws before it.
  EXPECT_EQ(ranges.uniform(std::uint64_t{1}, std::uint64_t{100000}), 5426U);
  EXPECT_EQ(ranges.uniform_inclusive(std::uint16_t{1}, std::uint16_t{7}), 2);
  EXPECT_EQ(ranges.uniform(1, 8), 4);
  EXPECT_EQ(ranges.next_u32(), 2829521048U);
}

// Every draw stays inside its range, every value of a small range occurs, and counts are roughly even.
TEST(CheckRng, RangeDrawsStayInBoundsAndAreRoughlyUniform) {
  // `draw` widens its result to `std::int64_t`, so one loop can check ranges of different integer
  // types.
  struct Case {
    std::string name;
    std::int64_t low;
    std::int64_t high;  // included
    std::function<std::int64_t(CheckRng&)> draw;
  };
  const std::vector<Case> cases = {
      {"u8 top of range", 250, 255, [](CheckRng& r) { return r.uniform_inclusive<std::uint8_t>(250, 255); }},
      {"u16 single value", 9, 9, [](CheckRng& r) { return r.uniform_inclusive<std::uint16_t>(9, 9); }},
      {"i32 across zero", -3, 3, [](CheckRng& r) { return r.uniform_inclusive(-3, 3); }},
      {"half-open excludes high", 5, 9, [](CheckRng& r) { return r.uniform(5U, 10U); }},
      {"half-open of one value", 41, 41, [](CheckRng& r) { return r.uniform<std::int64_t>(41, 42); }},
      {"u64 near the top", 0, 6,
       [](CheckRng& r) {
         // Shifts the draw down to 0..6, because the raw values do not fit in `std::int64_t`.
         return static_cast<std::int64_t>(r.uniform_inclusive(UINT64_MAX - 6, UINT64_MAX) - (UINT64_MAX - 6));
       }},
      {"i64 extremes", 0, 1,
       [](CheckRng& r) {
         // This range has 2^64 values, a count that wraps to 0 in 64 bits. They cannot be tallied
         // one by one, so only the sign is.
         const std::int64_t v = r.uniform_inclusive(INT64_MIN, INT64_MAX);
         return std::int64_t{v >= 0};
       }},
      {"coin", 0, 1, [](CheckRng& r) { return std::int64_t{r.coin()}; }},
      {"pick", 10, 12,
       [](CheckRng& r) {
         const std::vector<std::int64_t> items = {10, 11, 12};
         return r.pick(items);
       }},
      {"pick from a list", 20, 21,
       [](CheckRng& r) {
         return r.pick({std::int64_t{20}, std::int64_t{21}});
       }},
  };
  constexpr int kDrawsPerValue = 4000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh generator for each case keeps its draws the same when cases are added or reordered.
    CheckRng rng(0x636865636b);
    const std::int64_t values = c.high - c.low + 1;
    std::map<std::int64_t, int> counts;
    for (std::int64_t i = 0; i < values * kDrawsPerValue; ++i) ++counts[c.draw(rng)];
    // With this many distinct keys, the right smallest key and the right largest key, the keys are
    // exactly the integers from `low` to `high`.
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(values));
    EXPECT_EQ(counts.begin()->first, c.low);
    EXPECT_EQ(counts.rbegin()->first, c.high);
    for (const auto& [value, count] : counts) {
      EXPECT_NEAR(count, kDrawsPerValue, kDrawsPerValue / 10) << "value " << value;
    }
  }
}

// A bound just above 2^63 rejects almost half of the raw draws: the result must stay below it and be even.
TEST(CheckRng, LargeBoundsTakeTheRejectionPathWithoutBias) {
  CheckRng rng(42);
  const std::uint64_t bound = (std::uint64_t{1} << 63) + 1;
  int upper_half = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t v = rng.below(bound);
    ASSERT_LT(v, bound);
    // `bound / 2` is 2^62, which splits the range into two nearly equal halves, so about 10000 of
    // the 20000 draws should count.
    upper_half += v >= bound / 2 ? 1 : 0;
  }
  EXPECT_NEAR(upper_half, 10000, 500);
}

TEST(CheckRng, UnitFloatsLieInTheHalfOpenUnitInterval) {
  CheckRng rng(7);
  double sum = 0;
  for (int i = 0; i < 100000; ++i) {
    const float f = rng.unit_f32();
    ASSERT_GE(f, 0.0F);
    // Rounding a value just below one to `float` can give exactly 1.0F, which this line would
    // catch.
    ASSERT_LT(f, 1.0F);
    sum += f;
  }
  EXPECT_NEAR(sum / 100000, 0.5, 0.01);
}

TEST(CheckRngDeathTest, EmptyRangesAreBrokenContracts) {
  CheckRng rng(1);
  // Equal ends are empty only for the half-open form; the inclusive draw from 9 to 9 above is
  // valid.
  EXPECT_DEATH((void)rng.uniform(3U, 3U), "empty half-open range in a random draw");
  EXPECT_DEATH((void)rng.uniform_inclusive(4, 3), "empty inclusive range in a random draw");
  const std::vector<int> none;
  EXPECT_DEATH((void)rng.pick(none), "pick from an empty list");
}

}  // namespace
}  // namespace zel_platform
