// Queries on ascending ranges that a merge walk answers without allocating:
//
//   sorted_ranges_intersect(std::vector{1, 4, 9}, std::vector{2, 4}) == true
#pragma once

#include <iterator>
#include <ranges>

namespace zel_platform {

// Whether the ascending ranges `a` and `b` hold a common element (compared with `==` and `<`).
template <std::ranges::input_range A, std::ranges::input_range B>
[[nodiscard]] bool sorted_ranges_intersect(const A& a, const B& b) {
  auto left = std::ranges::begin(a);
  auto right = std::ranges::begin(b);
  while (left != std::ranges::end(a) && right != std::ranges::end(b)) {
    if (*left == *right) return true;
    if (*left < *right) {
      ++left;
    } else {
      ++right;
    }
  }
  return false;
}

}  // namespace zel_platform
