// Stable least-significant-digit radix sort of records by a 32-bit unsigned key:
//
//   radix_sort_by_key(std::span<ByteSpan>(spans), [](const ByteSpan& s) { return s.offset; });
//
// Four passes of 8-bit digits; one counting pass up front builds all four histograms, and a digit that is the
// same for every record skips its pass. Records with equal keys keep their input order. The key function is
// called (1 + passes) times per record, so it should be cheap. The overload taking a scratch vector reuses
// its storage across calls; records move between the two buffers, so T must be default-constructible and
// move-assignable.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace zel_platform {

template <class KeyFn, class T>
concept RadixKey = std::regular_invocable<KeyFn&, const T&> &&
    std::same_as<std::remove_cvref_t<std::invoke_result_t<KeyFn&, const T&>>, std::uint32_t>;

template <class T, class KeyFn>
requires RadixKey<KeyFn, T>
void radix_sort_by_key(std::span<T> items, std::vector<T>& scratch, KeyFn key) {
  constexpr std::size_t kDigits = 4;
  constexpr std::size_t kBuckets = 256;
  const std::size_t n = items.size();
  if (n < 2) return;

  std::array<std::array<std::size_t, kBuckets>, kDigits> counts{};
  for (const T& item : items) {
    const std::uint32_t k = key(item);
    for (std::size_t d = 0; d < kDigits; ++d) ++counts[d][(k >> (8 * d)) & 0xFFU];
  }

  scratch.resize(n);
  std::span<T> source = items;
  std::span<T> target(scratch.data(), n);
  for (std::size_t d = 0; d < kDigits; ++d) {
    auto& count = counts[d];
    const std::uint32_t first_digit = (key(source[0]) >> (8 * d)) & 0xFFU;
    if (count[first_digit] == n) continue;  // every record has this digit: the pass would not move anything
    // Bucket start offsets (exclusive prefix sums), then a stable scatter.
    std::size_t offset = 0;
    for (std::size_t& c : count) offset += std::exchange(c, offset);
    for (T& item : source) {
      const std::uint32_t digit = (key(item) >> (8 * d)) & 0xFFU;
      target[count[digit]++] = std::move(item);
    }
    std::swap(source, target);
  }
  if (source.data() != items.data()) {
    for (std::size_t i = 0; i < n; ++i) items[i] = std::move(source[i]);
  }
}

template <class T, class KeyFn>
requires RadixKey<KeyFn, T>
void radix_sort_by_key(std::span<T> items, KeyFn key) {
  std::vector<T> scratch;
  radix_sort_by_key(items, scratch, std::move(key));
}

}  // namespace zel_platform
