#include "zel_codegen/f143.hpp"

#include <cmath>
#include <limits>

namespace zel_codegen::f143 {
namespace {

// Rounds a non-negative value to the nearest integer, ties to even, without depending on the floating-point
// environment's rounding mode.
double round_half_even(double v) noexcept {
  const double floor = std::floor(v);
  const double fraction = v - floor;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0.0)) return floor + 1.0;
  return floor;
}

// Magnitude of a code without its sign bit.
float magnitude(std::uint8_t code) noexcept {
  const int exponent_field = (code >> 3) & 0xF;
  const int mantissa = code & 0x7;
  if (exponent_field == 0) return std::ldexp(static_cast<float>(mantissa), -10);
  return std::ldexp(static_cast<float>(8 + mantissa), exponent_field - 11);
}

}  // namespace

std::uint8_t encode(float x, std::int8_t scale_exponent) noexcept {
  // The scale is removed with ldexp in double precision: exact for every float and every exponent in
  // -128..127 (a float power 2^-k overflows at k = -128 and would turn zero into NaN).
  const double y = std::ldexp(static_cast<double>(x), -static_cast<int>(scale_exponent));
  if (std::isnan(y)) return NAN_CODE;
  if (y == 0.0) return 0x00;
  const std::uint8_t sign = std::signbit(y) ? 0x80 : 0x00;
  const double a = std::fabs(y);
  if (std::isinf(a) || a >= MAX_MAGNITUDE) return sign | 0x7F;
  if (a < 0x1p-7) {
    const double n = round_half_even(a * 1024.0);
    // A negative value that underflows becomes +0: 0x80 is the NaN code, not a negative zero.
    if (n == 0.0) return 0x00;
    if (n >= 8.0) return sign | 0x08;
    return sign | static_cast<std::uint8_t>(n);
  }
  int e = 0;
  const double fraction = std::frexp(a, &e);  // a = fraction * 2^e, fraction in [0.5, 1)
  e -= 1;                                     // 2^e <= a < 2^(e+1)
  double q = round_half_even((fraction * 2.0 - 1.0) * 8.0);
  if (q == 8.0) {
    e += 1;
    q = 0.0;
  }
  const int field = e + 8;
  if (field > 15) return sign | 0x7F;
  return sign | static_cast<std::uint8_t>(field << 3) | static_cast<std::uint8_t>(q);
}

float decode(std::uint8_t code, std::int8_t scale_exponent) noexcept {
  if (code == NAN_CODE) return std::numeric_limits<float>::quiet_NaN();
  const float value = std::ldexp(magnitude(code), scale_exponent);
  return (code & 0x80) != 0 ? -value : value;
}

}  // namespace zel_codegen::f143
