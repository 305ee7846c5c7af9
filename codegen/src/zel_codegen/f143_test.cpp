// The f143 code against an independent oracle: nearest of the 128 magnitudes, ties to the even code.
#include "zel_codegen/f143.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace zel_codegen::f143 {
namespace {

// The 128 non-negative magnitudes, indexed by code (0x00..0x7F), as exact doubles.
std::array<double, 128> magnitudes() {
  std::array<double, 128> table{};
  for (int code = 0; code < 128; ++code) {
    const int e = code >> 3;
    const int m = code & 7;
    table[code] = e == 0 ? m / 1024.0 : (8 + m) / 8.0 * std::exp2(e - 8);
  }
  return table;
}

// Oracle: round |x * 2^-k| (computed exactly) to the nearest magnitude, ties to the even code, saturating
// at 240; NaN gives 0x80; magnitude 0 gives 0x00 whatever the sign; otherwise bit 7 marks a negative x.
std::uint8_t oracle(float x, int k) {
  static const std::array<double, 128> table = magnitudes();
  if (std::isnan(x)) return 0x80;
  const double a = std::fabs(std::ldexp(static_cast<double>(x), -k));
  int best = 127;
  if (a < 240.0) {
    best = 0;
    for (int code = 1; code < 128; ++code) {
      const double distance = std::fabs(table[code] - a);
      const double best_distance = std::fabs(table[best] - a);
      if (distance < best_distance || (distance == best_distance && code % 2 == 0)) best = code;
    }
  }
  if (best == 0) return 0x00;
  return static_cast<std::uint8_t>((std::signbit(x) ? 0x80 : 0x00) | best);
}

// Every exponent of the signed 8-bit scale, not only the hardware range.
constexpr int kLowest = -128;
constexpr int kHighest = 127;

TEST(F143, EncodeMatchesOracleOnEveryCodeAndEveryMidpointNeighbourhood) {
  const auto table = magnitudes();
  for (int k = kLowest; k <= kHighest; ++k) {
    SCOPED_TRACE(k);
    const auto scale = static_cast<std::int8_t>(k);
    for (int i = 0; i < 128; ++i) {
      for (const float sign : {1.0f, -1.0f}) {
        const float value = sign * std::ldexp(static_cast<float>(table[i]), k);
        if (std::isfinite(value)) {
          ASSERT_EQ(encode(value, scale), oracle(value, k)) << value;
        }
        if (i + 1 < 128) {
          const float midpoint = sign * std::ldexp(static_cast<float>((table[i] + table[i + 1]) / 2.0), k);
          if (!std::isfinite(midpoint) || midpoint == 0.0f) continue;
          for (const float probe :
               {midpoint, std::nextafter(midpoint, 0.0f), std::nextafter(midpoint, 2 * midpoint)}) {
            ASSERT_EQ(encode(probe, scale), oracle(probe, k)) << probe;
          }
        }
      }
    }
  }
}

TEST(F143, EncodeMatchesOracleOnRandomFloatsAtEveryExponent) {
  std::mt19937_64 generator(0x66313433);
  std::uniform_int_distribution<std::uint32_t> any_bits;
  std::uniform_real_distribution<float> unit(1.0f, 2.0f);
  std::uniform_int_distribution<int> window(-14, 9);  // binary exponents around the code's range
  for (int k = kLowest; k <= kHighest; ++k) {
    const auto scale = static_cast<std::int8_t>(k);
    for (int draw = 0; draw < 400; ++draw) {
      const float arbitrary = std::bit_cast<float>(any_bits(generator));
      ASSERT_EQ(encode(arbitrary, scale), oracle(arbitrary, k)) << arbitrary << " at " << k;
      const float near_range =
          (draw % 2 == 0 ? 1.0f : -1.0f) * std::ldexp(unit(generator), window(generator) + k);
      ASSERT_EQ(encode(near_range, scale), oracle(near_range, k)) << near_range << " at " << k;
    }
  }
}

TEST(F143, DecodeIsExactAndNanOnlyForItsCode) {
  const auto table = magnitudes();
  for (int k = kLowest; k <= kHighest; ++k) {
    const auto scale = static_cast<std::int8_t>(k);
    EXPECT_TRUE(std::isnan(decode(0x80, scale)));
    for (int code = 0; code < 256; ++code) {
      if (code == 0x80) continue;
      const double expected = ((code & 0x80) != 0 ? -1.0 : 1.0) * std::ldexp(table[code & 0x7F], k);
      ASSERT_EQ(static_cast<double>(decode(static_cast<std::uint8_t>(code), scale)),
                static_cast<double>(static_cast<float>(expected)))
          << code << " at " << k;
    }
  }
}

// The extreme scale exponents: 2^128 is no float, so the scale must be removed exactly rather than by
// multiplying with a float power of two (which turned 0 into NaN and tiny values into saturation).
TEST(F143, ExtremeScaleExponentsScaleExactly) {
  EXPECT_EQ(encode(0.0f, -128), 0x00);
  EXPECT_EQ(encode(-0.0f, -128), 0x00);
  EXPECT_EQ(encode(std::ldexp(1.0f, -130), -128), 0x30);  // 2^-2
  EXPECT_EQ(encode(-std::ldexp(1.0f, -130), -128), 0xB0);
  EXPECT_EQ(encode(std::ldexp(1.0f, -138), -128), 0x01);  // the smallest subnormal at this scale
  EXPECT_EQ(encode(std::numeric_limits<float>::denorm_min(), -128), 0x00);
  EXPECT_EQ(encode(1.0f, -128), 0x7F);
  EXPECT_EQ(decode(0x40, -128), std::ldexp(1.0f, -128));
  EXPECT_EQ(decode(0x01, -128), std::ldexp(1.0f, -138));

  EXPECT_EQ(encode(std::ldexp(1.0f, 127), 127), 0x40);
  EXPECT_EQ(encode(std::numeric_limits<float>::max(), 127), 0x48);  // just below 2^128: rounds to 2
  EXPECT_EQ(encode(1.0f, 127), 0x00);
  EXPECT_EQ(encode(-1.0f, 127), 0x00);
  EXPECT_EQ(encode(std::numeric_limits<float>::infinity(), 127), 0x7F);
  EXPECT_EQ(decode(0x40, 127), std::ldexp(1.0f, 127));
  EXPECT_EQ(decode(0x7F, 127), std::numeric_limits<float>::infinity());  // 240 * 2^127 is beyond float

  for (int k = kLowest; k <= kHighest; ++k) {
    for (const float x :
         {0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
          std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()}) {
      EXPECT_NE(encode(x, static_cast<std::int8_t>(k)), NAN_CODE) << x << " at " << k;
    }
  }
}

TEST(F143, RoundsTiesToEvenAtScaleZero) {
  EXPECT_EQ(encode(1.0625f, 0), 0x40);
  EXPECT_EQ(encode(1.1875f, 0), 0x42);
  EXPECT_EQ(encode(std::nextafter(0x1p-7f, 0.0f), 0), 0x08);
  EXPECT_EQ(encode(1920.0f, 3), 0x7F);
  EXPECT_EQ(decode(0x7F, 3), 1920.0f);
  EXPECT_TRUE(std::isnan(decode(encode(std::numeric_limits<float>::quiet_NaN(), 0), 0)));
}

}  // namespace
}  // namespace zel_codegen::f143
