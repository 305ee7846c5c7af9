/*
 * Checks the integer helpers at the edges of their types, where plain operators would wrap,
 * promote to int or be undefined. Many cases come in pairs, with the last value that fits beside
 * the first that does not.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "zel_platform/arith.hpp"
#include "zel_platform/testing.hpp"

namespace {

using namespace zel_platform;

TEST(Arith, SaturatingOperationsClampAtTheTypeBounds) {
  constexpr auto u16_max = std::numeric_limits<std::uint16_t>::max();
  EXPECT_EQ(saturating_add<std::uint16_t>(65000, 1000), u16_max);
  EXPECT_EQ(saturating_mul<std::uint16_t>(300, 300), u16_max);  // int promotion would give 90000
  // 255 * 257 is exactly 65535, so the maximum is reached here without clamping.
  EXPECT_EQ(saturating_mul<std::uint16_t>(255, 257), 65535);
  EXPECT_EQ(saturating_sub<std::uint32_t>(3, 5), 0u);
  EXPECT_EQ(saturating_add<std::uint8_t>(200, 55), 255);
  EXPECT_EQ(saturating_add<std::uint64_t>(~0ull, 1), ~0ull);
  EXPECT_EQ(saturating_mul<u128>(~static_cast<u128>(0), 2), ~static_cast<u128>(0));
  // The negative second operand selects the lower bound when the addition overflows.
  EXPECT_EQ(saturating_add<std::int32_t>(-2147483647, -5), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturating_mul<std::int32_t>(-65536, 65536), std::numeric_limits<std::int32_t>::min());
  // The second element brings the total exactly to the maximum; the third would wrap it to 0
  // without saturation.
  const std::vector<std::uint64_t> costs = {~0ull - 1, 1, 1};
  EXPECT_EQ(saturating_sum<std::uint64_t>(costs), ~0ull);
}

TEST(Arith, CheckedOperationsReportOverflow) {
  EXPECT_EQ(checked_add<std::uint32_t>(0xFFFFFFF0u, 0x10u), std::nullopt);
  EXPECT_EQ(checked_add<std::uint32_t>(0xFFFFFFF0u, 0xFu), 0xFFFFFFFFu);
  EXPECT_EQ(checked_mul<std::uint16_t>(256, 256), std::nullopt);
  EXPECT_EQ(checked_mul<std::uint16_t>(255, 257), std::optional<std::uint16_t>(65535));
  EXPECT_EQ(checked_sub<std::uint64_t>(1, 2), std::nullopt);
  // The remainder is 1, so 0x3FFF is added; the next case is already aligned and comes back
  // unchanged.
  EXPECT_EQ(checked_align_up<std::uint32_t>(0x5C001, 0x4000), 0x60000u);
  EXPECT_EQ(checked_align_up<std::uint32_t>(0x60000, 0x4000), 0x60000u);
  // The remainder is 15, and adding the missing 1 no longer fits in 32 bits.
  EXPECT_EQ(checked_align_up<std::uint32_t>(0xFFFFFFFFu, 16), std::nullopt);
  EXPECT_EQ(checked_align_up<std::uint32_t>(5, 0), std::nullopt);
  EXPECT_EQ(wrapping_sub<std::uint32_t>(0, 1), 0xFFFFFFFFu);
  EXPECT_EQ(wrapping_mul<std::uint16_t>(256, 256), 0);
}

TEST(Arith, DivisionRootsAndLogarithms) {
  EXPECT_EQ(div_ceil<std::uint64_t>(10, 4), 3u);
  EXPECT_EQ(div_ceil<std::uint64_t>(8, 4), 2u);
  // Adding b - 1 first would wrap to 0 here, hence the quotient plus a remainder test.
  EXPECT_EQ(div_ceil<std::uint64_t>(~0ull, 2), 0x8000000000000000ull);
  for (std::uint64_t n : {0ull, 1ull, 2ull, 3ull, 4ull, 15ull, 16ull, 17ull, 1ull << 62, ~0ull}) {
    const std::uint64_t r = isqrt(n);
    // r is the floor root exactly when r * r <= n < (r + 1) * (r + 1). For the largest n, r + 1 is
    // 2^32 and its square 2^64, so the products need 128 bits.
    EXPECT_LE(static_cast<u128>(r) * r, n) << n;
    EXPECT_GT(static_cast<u128>(r + 1) * (r + 1), n) << n;
  }
  EXPECT_EQ(ilog2(1), 0u);
  EXPECT_EQ(ilog2(128), 7u);
  EXPECT_EQ(ilog2(255), 7u);
}

TEST(Arith, CheckedNarrowingReportsTheConversionError) {
  using zel_platform::testing::IsErr;
  EXPECT_EQ(checked_narrow<std::uint16_t>(65535u).value(), 65535);
  EXPECT_THAT(checked_narrow<std::uint16_t>(65536u),
              IsErr("out of range integral type conversion attempted"));
  // Negative values are refused by sign, before the unsigned comparison could see them as huge
  // ones.
  EXPECT_THAT(checked_narrow<std::uint32_t>(-1), IsErr("out of range integral type conversion attempted"));
  EXPECT_EQ(checked_narrow<std::int8_t>(-128).value(), -128);
  EXPECT_FALSE(checked_narrow<std::int8_t>(-129).has_value());
  EXPECT_FALSE(checked_narrow<std::uint64_t>(static_cast<u128>(1) << 64).has_value());
  EXPECT_EQ(checked_narrow<std::uint64_t>(static_cast<i128>(7)).value(), 7u);
}

}  // namespace
