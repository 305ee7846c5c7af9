// Fuzz driver of the 8-bit float code (`f143::encode`, `f143::decode`) over every scale exponent of the
// signed 8-bit range. Each case draws a scale and a value: a code's own value, the midpoint between two
// neighbouring codes, a value one float step beside either, or any 32-bit float pattern (NaNs, infinities,
// subnormals included). Properties:
// - no crash, no sanitizer report, every call within the case's time limit;
// - `decode` gives the code's value from its bits (sign, 4-bit exponent with bias 8, 3-bit mantissa,
//   subnormal below exponent 1) times 2^scale, and NaN exactly for 0x80;
// - `encode` gives the code nearest to x / 2^scale among all codes, ties to the code with the even mantissa,
//   saturating at ±240 times 2^scale, 0x80 exactly for NaN and +0 for anything that rounds to zero;
// - `decode(encode(x))` of a code's own value gives that value back.
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_codegen/f143.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/fuzz.hpp"

namespace zel_codegen::f143::code_fuzz {
namespace {

using zel_platform::CheckRng;

// The magnitude of codes 0x00..0x7F, from the bits, exact in double.
double magnitude_of(std::uint8_t code) {
  const int exponent = (code >> 3) & 0xF;
  const int mantissa = code & 7;
  return exponent == 0 ? mantissa * 0x1p-10 : (8 + mantissa) * std::ldexp(1.0, exponent - 11);
}

// The nearest code to a (non-negative) at the scale, ties to the even mantissa, saturating.
std::uint8_t nearest_magnitude(double a, int scale) {
  const auto value = [&](int code) {
    return std::ldexp(magnitude_of(static_cast<std::uint8_t>(code)), scale);
  };
  if (a >= value(0x7F)) return 0x7F;
  int low = 0;
  while (low < 0x7E && value(low + 1) <= a) ++low;
  const double middle = (value(low) + value(low + 1)) / 2;  // exact: few significant bits
  if (a < middle) return static_cast<std::uint8_t>(low);
  if (a > middle) return static_cast<std::uint8_t>(low + 1);
  return static_cast<std::uint8_t>((low & 1) == 0 ? low : low + 1);
}

std::uint8_t model_encode(float x, int scale) {
  if (std::isnan(x)) return 0x80;
  const std::uint8_t code = nearest_magnitude(std::fabs(static_cast<double>(x)), scale);
  if (code == 0) return 0x00;
  return std::signbit(x) ? static_cast<std::uint8_t>(0x80 | code) : code;
}

void one_case(CheckRng& rng) {
  const auto scale = static_cast<std::int8_t>(rng.uniform_inclusive(-128, 127));
  const auto code = static_cast<std::uint8_t>(rng.uniform_inclusive(0, 255));
  const double exact =
      code == 0x80 ? 0.0 : std::ldexp(magnitude_of(code & 0x7F), scale) * ((code & 0x80) ? -1 : 1);
  const float decoded = decode(code, scale);
  SCOPED_TRACE(fmt::format("code {:#04x} scale {}", code, scale));
  if (code == 0x80) {
    EXPECT_TRUE(std::isnan(decoded));
  } else if (std::isfinite(static_cast<float>(exact)) &&
             static_cast<double>(static_cast<float>(exact)) == exact) {
    EXPECT_EQ(static_cast<double>(decoded), exact);
    EXPECT_EQ(model_encode(decoded, scale), encode(decoded, scale));
    if (exact != 0.0 && std::fpclassify(decoded) == FP_NORMAL) {
      EXPECT_EQ(decode(encode(decoded, scale), scale), decoded);
    }
  }

  float x = 0;
  switch (rng.uniform_inclusive(0, 4)) {
    case 0:
      x = std::bit_cast<float>(rng.next_u32());
      break;
    case 1: {
      const std::uint8_t other = static_cast<std::uint8_t>(code < 0x7F ? code + 1 : code);
      x = static_cast<float>(
          (std::ldexp(magnitude_of(code & 0x7F), scale) + std::ldexp(magnitude_of(other & 0x7F), scale)) / 2);
      if (rng.coin()) x = -x;
      break;
    }
    case 2:
      x = std::nextafter(decoded, rng.coin() ? std::numeric_limits<float>::infinity()
                                             : -std::numeric_limits<float>::infinity());
      break;
    case 3:
      x = rng.pick({0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                    -std::numeric_limits<float>::max(), 240.0f, 248.0f});
      break;
    default:
      x = decoded;
  }
  const std::uint8_t encoded = encode(x, scale);
  EXPECT_EQ(encoded, model_encode(x, scale))
      << fmt::format("x {} ({:#010x})", x, std::bit_cast<std::uint32_t>(x));
  if (!std::isnan(x)) {
    EXPECT_NE(encoded, 0x80);
  }
}

TEST(F143Fuzz, EncodeAndDecode) {
  const auto report =
      zel_platform::fuzz::run("f143.code", one_case, {.case_limit = std::chrono::seconds(10)});
  EXPECT_GT(report.cases, 0U);
}

}  // namespace
}  // namespace zel_codegen::f143::code_fuzz
