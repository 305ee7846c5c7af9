// The 8-bit floating-point element code of the `F8F143` precision: 1 sign bit, 4 exponent bits (bias 8) and
// 3 mantissa bits, scaled by 2 to a signed scale exponent. 0x80 is the only NaN; there is no negative zero
// and no infinity; magnitudes saturate at 240 (0x7F).
#pragma once

#include <cstdint>

namespace zel_codegen::f143 {

// The single NaN code.
inline constexpr std::uint8_t NAN_CODE = 0x80;
// The largest finite magnitude, code 0x7F.
inline constexpr float MAX_MAGNITUDE = 240.0f;

// Encodes x / 2^scale_exponent, rounding to nearest with ties to even and saturating at ±240. Every scale
// exponent of the signed 8-bit range is exact; a finite input never gives the NaN code.
[[nodiscard]] std::uint8_t encode(float x, std::int8_t scale_exponent) noexcept;

// The value of `code` times 2^scale_exponent (NaN for 0x80). Exact wherever the result is a finite float.
[[nodiscard]] float decode(std::uint8_t code, std::int8_t scale_exponent) noexcept;

}  // namespace zel_codegen::f143
