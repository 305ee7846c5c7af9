#include "zel_platform/check_rng.hpp"

#include <bit>

#include "zel_platform/arith.hpp"

namespace zel_platform {

CheckRng::CheckRng(std::uint64_t seed) noexcept {
  // SplitMix64 never yields four zero words in a row, so the state is never the all-zero fixed point.
  for (std::uint64_t& word : state_) word = splitmix64_next(seed);
}

std::uint64_t CheckRng::next_u64() noexcept {
  const std::uint64_t result = std::rotl(state_[1] * 5, 7) * 9;
  const std::uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = std::rotl(state_[3], 45);
  return result;
}

std::uint64_t CheckRng::below(std::uint64_t bound) noexcept {
  ZEL_ENSURE(bound > 0, "random draw below zero");
  // Lemire: the high word of draw × bound is uniform once the low words that wrap unevenly are rejected.
  u128 product = static_cast<u128>(next_u64()) * bound;
  auto low = static_cast<std::uint64_t>(product);
  if (low < bound) {
    const std::uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      product = static_cast<u128>(next_u64()) * bound;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

}  // namespace zel_platform
