// Named checks of the f143 element code: exact round trips at the hardware scales, saturation and underflow.
#include <cmath>
#include <cstdint>
#include <limits>

#include "zel_codegen/f143.hpp"
#include "zel_platform/check.hpp"

namespace {

using zel_codegen::f143::decode;
using zel_codegen::f143::encode;

constexpr int kLowestHardwareScale = -32;
constexpr int kHighestHardwareScale = 31;

// The value of a code at scale exponent 0, straight from the bit fields.
float reference_value(std::uint8_t code) {
  const int exponent_field = (code >> 3) & 0xF;
  const int mantissa = code & 0x7;
  const float magnitude = exponent_field == 0 ? static_cast<float>(mantissa) * std::pow(2.0f, -10.0f)
                                              : (1.0f + static_cast<float>(mantissa) / 8.0f) *
                                                    std::pow(2.0f, exponent_field - 8.0f);
  return (code & 0x80) != 0 ? -magnitude : magnitude;
}

// 2^k as an integer power of two in single precision (exact for every k used here).
float power_of_two(int k) {
  return std::ldexp(1.0f, k);
}

}  // namespace

ZEL_CHECK(f143::tests, every_finite_encoding_round_trips_at_hardware_scales) {
  for (int k = kLowestHardwareScale; k <= kHighestHardwareScale; ++k) {
    const auto scale = static_cast<std::int8_t>(k);
    const float up = power_of_two(k);
    for (int c = 0; c <= 0xFF; ++c) {
      const auto code = static_cast<std::uint8_t>(c);
      if (code == zel_codegen::f143::NAN_CODE) continue;
      const float value = decode(code, scale);
      ZEL_ASSERT(value == reference_value(code) * up, "code {:#04x} at scale {} decodes to {}", c, k, value);
      ZEL_ASSERT_EQ(encode(value, scale), code);
    }
  }
}

ZEL_CHECK(f143::tests, scale_covers_the_finite_range) {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  constexpr float kLargest = std::numeric_limits<float>::max();
  for (int k = kLowestHardwareScale; k <= kHighestHardwareScale; ++k) {
    const auto scale = static_cast<std::int8_t>(k);
    const float top = 240.0f * power_of_two(k);
    ZEL_ASSERT(decode(0x7F, scale) == top, "0x7f at scale {} decodes to {}", k, decode(0x7F, scale));
    ZEL_ASSERT(decode(0xFF, scale) == -top, "0xff at scale {} decodes to {}", k, decode(0xFF, scale));
    // Everything from 240 * 2^k up, infinity included, saturates to the largest code of its sign.
    for (const float magnitude :
         {top, std::nextafter(top, kInfinity), 1000.0f * power_of_two(k), kLargest, kInfinity}) {
      ZEL_ASSERT(encode(magnitude, scale) == 0x7F, "{} at scale {} encodes to {:#04x}", magnitude, k,
                 encode(magnitude, scale));
      ZEL_ASSERT(encode(-magnitude, scale) == 0xFF, "{} at scale {} encodes to {:#04x}", -magnitude, k,
                 encode(-magnitude, scale));
    }
    // Below the top the nearest code wins: 232 * 2^k is the tie between 0x7e (224) and 0x7f (240) and goes
    // to the even code; anything above it reaches 0x7f by rounding, not by saturation.
    ZEL_ASSERT_EQ(encode(232.0f * power_of_two(k), scale), std::uint8_t{0x7E});
    ZEL_ASSERT_EQ(encode(std::nextafter(232.0f * power_of_two(k), kInfinity), scale), std::uint8_t{0x7F});
  }
}

ZEL_CHECK(f143::tests, underflow_does_not_create_negative_zero_nan) {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  for (int k = kLowestHardwareScale; k <= kHighestHardwareScale; ++k) {
    const auto scale = static_cast<std::int8_t>(k);
    const float smallest_subnormal = power_of_two(k - 10);
    const float half =
        smallest_subnormal / 2.0f;  // the tie between 0x00 and 0x01 rounds to the even code 0x00
    for (const float magnitude :
         {0.0f, std::numeric_limits<float>::denorm_min(), half / 4.0f, std::nextafter(half, 0.0f), half}) {
      ZEL_ASSERT(encode(-magnitude, scale) == 0x00, "{} at scale {} encodes to {:#04x}", -magnitude, k,
                 encode(-magnitude, scale));
      ZEL_ASSERT(encode(magnitude, scale) == 0x00, "{} at scale {} encodes to {:#04x}", magnitude, k,
                 encode(magnitude, scale));
    }
    // Above the tie a negative value keeps its sign: the smallest negative subnormal, not NaN.
    ZEL_ASSERT_EQ(encode(-std::nextafter(half, kInfinity), scale), std::uint8_t{0x81});
    ZEL_ASSERT_EQ(encode(-smallest_subnormal, scale), std::uint8_t{0x81});
    // A value just below the smallest normal that rounds up to it gets the normal code.
    ZEL_ASSERT_EQ(encode(-std::nextafter(power_of_two(k - 7), 0.0f), scale), std::uint8_t{0x88});
  }
}
