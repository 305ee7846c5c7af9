// Seeded pseudo-random generator for randomized checks: SplitMix64 expands the 64-bit seed into the state of
// xoshiro256**. Every draw is defined here bit for bit (no standard-library distributions, whose algorithms
// differ between libraries), so a failing "random case {}" names the same case on every platform.
//
//   CheckRng rng(0x68656170);                    // seeds are often ASCII letters read big-endian
//   std::uint32_t tile = rng.uniform_inclusive(0U, 1471U);
//   std::size_t slot = rng.uniform(std::size_t{0}, slots.size());   // half-open
//   bool paired = rng.coin();
//
// Each range draw is one unbiased draw (Lemire's multiply-and-reject); an empty range is a broken contract.
// Ranges take integer types up to 64 bits, signed or unsigned.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ranges>
#include <type_traits>

#include "zel_platform/fatal.hpp"

namespace zel_platform {

template <class T>
concept RandomInteger = std::integral<T> && !std::same_as<T, bool> && sizeof(T) <= 8;

// One step of SplitMix64: advances `state` and returns the next output.
[[nodiscard]] constexpr std::uint64_t splitmix64_next(std::uint64_t& state) noexcept {
  state += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

class CheckRng {
 public:
  explicit CheckRng(std::uint64_t seed) noexcept;

  std::uint64_t next_u64() noexcept;
  // The upper half of one 64-bit draw (the better-mixed bits).
  std::uint32_t next_u32() noexcept { return static_cast<std::uint32_t>(next_u64() >> 32); }

  // Uniform in [0, bound) for bound > 0.
  std::uint64_t below(std::uint64_t bound) noexcept;

  // Uniform in [low, high], both ends included; low > high is a broken contract.
  template <RandomInteger T>
  T uniform_inclusive(T low, T high) noexcept {
    ZEL_ENSURE(low <= high, "empty inclusive range in a random draw");
    using U = std::make_unsigned_t<T>;
    const std::uint64_t span = static_cast<std::uint64_t>(static_cast<U>(high) - static_cast<U>(low));
    const std::uint64_t offset = span == UINT64_MAX ? next_u64() : below(span + 1);
    return static_cast<T>(static_cast<U>(static_cast<U>(low) + static_cast<U>(offset)));
  }

  // Uniform in [low, high), high excluded; low >= high is a broken contract.
  template <RandomInteger T>
  T uniform(T low, T high) noexcept {
    ZEL_ENSURE(low < high, "empty half-open range in a random draw");
    using U = std::make_unsigned_t<T>;
    const std::uint64_t span = static_cast<std::uint64_t>(static_cast<U>(high) - static_cast<U>(low));
    return static_cast<T>(static_cast<U>(static_cast<U>(low) + static_cast<U>(below(span))));
  }

  // A fair boolean: one draw of two equally likely values (the top bit of a 64-bit draw).
  bool coin() noexcept { return below(2) == 1; }

  // Uniform in [0, 1) on the 2^-24 grid of single-precision floats.
  float unit_f32() noexcept { return static_cast<float>(next_u64() >> 40) * 0x1.0p-24F; }

  // One element of a nonempty list, chosen uniformly.
  template <std::ranges::random_access_range R>
  requires std::ranges::sized_range<R>
  decltype(auto) pick(const R& items) noexcept {
    const auto size = static_cast<std::uint64_t>(std::ranges::size(items));
    ZEL_ENSURE(size > 0, "pick from an empty list");
    return std::ranges::begin(items)[static_cast<std::ranges::range_difference_t<R>>(below(size))];
  }
  template <class T>
  T pick(std::initializer_list<T> items) noexcept {
    ZEL_ENSURE(items.size() > 0, "pick from an empty list");
    return items.begin()[below(items.size())];
  }

 private:
  std::array<std::uint64_t, 4> state_{};
};

}  // namespace zel_platform
