// Named checks of the active tile counts the catalogue is built for.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/catalogue.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::mid::tests {

// The list starts with the full capacity and then falls strictly through powers of two down to 1.
ZEL_CHECK(mid::tests, randomized_active_tile_candidates_bound_idle_capacity) {
  zel_platform::CheckRng rng(0x74696C65);
  for (int index = 0; index < 128; ++index) {
    const auto capacity = rng.uniform_inclusive<std::uint16_t>(1, 1472);
    const std::vector<std::uint16_t> counts = catalogue::candidate_active_tile_counts(capacity);
    ZEL_ASSERT(!counts.empty(), "case {}: no counts", index);
    ZEL_ASSERT_EQ(counts.front(), capacity);
    for (std::size_t i = 1; i < counts.size(); ++i) {
      ZEL_ASSERT(counts[i - 1] > counts[i], "case {}: {} does not fall", index, zel_platform::debug(counts));
    }
    for (std::size_t i = 0; i < counts.size(); ++i) {
      ZEL_ASSERT(counts[i] <= capacity, "case {}", index);
      // The first entry is exempt because it is the capacity itself, which can be any number, such
      // as 100.
      ZEL_ASSERT(i == 0 || std::has_single_bit(counts[i]), "case {}: {} is not a power of two", index,
                 counts[i]);
    }
    ZEL_ASSERT_EQ(counts.back(), 1);
  }
  // For a capacity of 2^k the length k + 1 leaves no room for gaps: a falling list of powers of
  // two from 8 to 1 with four entries can only be 8, 4, 2, 1.
  for (unsigned k = 1; k <= 10; ++k) {
    ZEL_ASSERT_EQ(catalogue::candidate_active_tile_counts(static_cast<std::uint16_t>(1U << k)).size(), k + 1);
  }
}

ZEL_CHECK(mid::tests, randomized_shape_aware_tile_candidates_follow_graph_extents) {
  zel_platform::CheckRng rng(0x73686170655F6772ULL);
  for (int index = 0; index < 128; ++index) {
    const auto capacity = rng.uniform_inclusive<std::uint32_t>(16, 1472);
    const auto first = rng.uniform_inclusive<std::uint32_t>(2, capacity);
    const auto second = rng.uniform_inclusive<std::uint32_t>(1, 4096);
    const std::vector<graph::TensorShape> shapes{graph::TensorShape{first, second}};
    const std::vector<std::uint16_t> counts =
        catalogue::shape_aware_active_tile_counts(static_cast<std::uint16_t>(capacity), shapes);
    // Half the capacity, rounded up: 736 for 1471.
    const std::uint32_t half = capacity - capacity / 2;

    // The largest multiple of the first extent that fits. Capacity 100 and extent 30 give 90,
    // which must be listed. When the extent divides the capacity, this is the capacity itself,
    // which the range check below excludes, so nothing is demanded.
    const std::uint32_t expected = capacity - capacity % first;
    if (capacity % first != 0 && expected >= half) {
      ZEL_ASSERT(std::find(counts.begin(), counts.end(), expected) != counts.end(), "case {}", index);
    }
    for (const std::uint16_t count : counts) {
      ZEL_ASSERT(count < capacity && count >= half, "case {}: {}", index, count);
      // The count has to be a multiple of one of the two extents, not a divisor.
      ZEL_ASSERT(count % first == 0 || count % second == 0, "case {}: {} divides no extent", index, count);
    }
  }
}

}  // namespace zel_codegen::mid::tests
