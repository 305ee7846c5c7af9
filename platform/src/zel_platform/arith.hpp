// Integer arithmetic with explicit overflow behaviour. Narrow types (u8, u16) promote to int in C++, where
// u16 * u16 can overflow (undefined behaviour): all such arithmetic goes through these helpers, which compute
// in the operand type's own width.
//   saturating_*  clamp to the type's range (cost sums);
//   checked_*     return no value on overflow (addresses, sizes);
//   wrapping_*    reduce modulo 2^bits where wrap-around is the intended meaning;
//   checked_narrow  converts between integer types or reports IntegerConversionError.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace zel_platform {

using u128 = unsigned __int128;
using i128 = __int128;

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <Integer T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) noexcept {
  T result;
  if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
  return result;
}
template <Integer T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) noexcept {
  T result;
  if (__builtin_sub_overflow(a, b, &result)) return std::nullopt;
  return result;
}
template <Integer T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) noexcept {
  T result;
  if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
  return result;
}

template <Integer T>
[[nodiscard]] constexpr T saturating_add(T a, T b) noexcept {
  T result;
  if (!__builtin_add_overflow(a, b, &result)) return result;
  return (std::is_signed_v<T> && b < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}
template <Integer T>
[[nodiscard]] constexpr T saturating_sub(T a, T b) noexcept {
  T result;
  if (!__builtin_sub_overflow(a, b, &result)) return result;
  return (std::is_signed_v<T> && b < 0) ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}
template <Integer T>
[[nodiscard]] constexpr T saturating_mul(T a, T b) noexcept {
  T result;
  if (!__builtin_mul_overflow(a, b, &result)) return result;
  if constexpr (std::is_signed_v<T>) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::max();
  }
}
// Short names for saturating 64-bit cost formulas, so that a price reads as its formula: bring them in with
// `using zel_platform::saturating::add;` (and `mul`, `sub`).
namespace saturating {
[[nodiscard]] constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
  return saturating_add(a, b);
}
[[nodiscard]] constexpr std::uint64_t sub(std::uint64_t a, std::uint64_t b) noexcept {
  return saturating_sub(a, b);
}
[[nodiscard]] constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) noexcept {
  return saturating_mul(a, b);
}
}  // namespace saturating

// Saturating sum of a range of integers of type T.
template <Integer T, class Range>
[[nodiscard]] constexpr T saturating_sum(const Range& values) noexcept {
  T total = 0;
  for (const auto& value : values) total = saturating_add<T>(total, static_cast<T>(value));
  return total;
}

template <Integer T>
[[nodiscard]] constexpr T wrapping_sub(T a, T b) noexcept {
  T result;
  __builtin_sub_overflow(a, b, &result);
  return result;
}
template <Integer T>
[[nodiscard]] constexpr T wrapping_mul(T a, T b) noexcept {
  T result;
  __builtin_mul_overflow(a, b, &result);
  return result;
}

// ceil(a / b) for unsigned values without the overflow of (a + b - 1) / b; b must not be zero.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T div_ceil(T a, T b) noexcept {
  return static_cast<T>(a / b + (a % b != 0 ? 1 : 0));
}

// The smallest multiple of `alignment` (> 0) that is at least `value`, or none when it does not fit in T.
template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_align_up(T value, T alignment) noexcept {
  if (alignment == 0) return std::nullopt;
  const T remainder = static_cast<T>(value % alignment);
  if (remainder == 0) return value;
  return checked_add<T>(value, static_cast<T>(alignment - remainder));
}

// The payload of the "integer conversion failed" errors of later stages.
struct IntegerConversionError {
  friend bool operator==(const IntegerConversionError&, const IntegerConversionError&) = default;
  void write_display(std::string& out) const { out += "out of range integral type conversion attempted"; }
  void write_debug(std::string& out) const { out += "TryFromIntError(())"; }
};

// Whether `value` is representable in To (works for 128-bit types, unlike std::in_range).
template <Integer To, Integer From>
[[nodiscard]] constexpr bool fits_in(From value) noexcept {
  if constexpr (std::is_signed_v<From>) {
    if (value < 0) {
      if constexpr (!std::is_signed_v<To>) {
        return false;
      } else {
        return static_cast<i128>(value) >= static_cast<i128>(std::numeric_limits<To>::min());
      }
    }
  }
  return static_cast<u128>(value) <= static_cast<u128>(std::numeric_limits<To>::max());
}

template <Integer To, Integer From>
[[nodiscard]] constexpr std::expected<To, IntegerConversionError> checked_narrow(From value) noexcept {
  if (!fits_in<To>(value)) return std::unexpected(IntegerConversionError{});
  return static_cast<To>(value);
}

// floor(sqrt(n)), exact for every 64-bit value.
[[nodiscard]] constexpr std::uint64_t isqrt(std::uint64_t n) noexcept {
  if (n < 2) return n;
  std::uint64_t x = std::uint64_t{1} << ((std::bit_width(n) + 1) / 2);
  while (true) {
    const std::uint64_t y = (x + n / x) / 2;
    if (y >= x) return x;
    x = y;
  }
}

// floor(log2(n)) for n > 0; 0 for n == 0.
[[nodiscard]] constexpr unsigned ilog2(std::uint64_t n) noexcept {
  return n == 0 ? 0u : static_cast<unsigned>(std::bit_width(n) - 1);
}

}  // namespace zel_platform
