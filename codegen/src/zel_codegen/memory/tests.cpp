// Named checks of the tile-memory map: random aligned, padded requests around a fixed reservation.
#include <algorithm>
#include <vector>

#include "zel_codegen/memory.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::memory {

ZEL_CHECK(memory::tests, randomized_memory_requests_are_aligned_bounded_and_disjoint) {
  zel_platform::CheckRng rng(0x6d656d6f7279);
  for (int random_case = 0; random_case < 128; ++random_case) {
    // With the fixed block taken, the free list starts as 0x4C000..0x50000 and 0x58000..0xE8000.
    TileMemoryMap map(0x4C000, 0xE8000);
    zel_platform::check::unwrap(map.reserve("fixed", 0x50000, 0x58000));
    const std::uint32_t requests = rng.uniform_inclusive(1U, 24U);
    for (std::uint32_t index = 0; index < requests; ++index) {
      // Powers of two from 4 to 16384. As 0x4C000 is a multiple of them all, the first request
      // starts exactly there, and even 4096 bytes plus 64 of padding round up to 0x50000 at most,
      // just short of the fixed block.
      const std::uint32_t alignment = 4U << rng.uniform_inclusive(0U, 12U);
      const std::uint32_t bytes = 4U * (rng.uniform_inclusive(0U, 1023U) + 1U);
      const std::uint32_t end_alignment = 1U << rng.uniform_inclusive(0U, 14U);
      const std::uint32_t padding = rng.uniform_inclusive(0U, 64U);
      const auto allocation = map.allocate({.name = "random",
                                            .lower = 0x4C000,
                                            .upper = 0xE8000,
                                            .bytes = bytes,
                                            .alignment = alignment,
                                            .end_alignment = end_alignment,
                                            .padding = padding});
      // The first request always fits beside the fixed reservation, so a map that refused everything
      // cannot pass.
      if (index == 0)
        ZEL_ASSERT(allocation.has_value(), "random case {}: first request refused", random_case);
      // Later requests may be refused, as earlier ones use up or split the free space.
      if (!allocation) continue;
      ZEL_ASSERT(allocation->range.start % alignment == 0);
      ZEL_ASSERT_EQ(allocation->range.end - allocation->range.start, bytes);
    }
    // Compares the reserved spans, padding included, and the fixed block with them. Once sorted by
    // start, checking neighbours is enough to prove that no two spans overlap, and equal bounds
    // are fine because ranges are half-open.
    std::vector<AddressRange> reserved;
    for (const MemoryAllocation& record : map.allocations()) reserved.push_back(record.reserved);
    std::sort(reserved.begin(), reserved.end());
    for (std::size_t index = 1; index < reserved.size(); ++index) {
      ZEL_ASSERT(reserved[index - 1].end <= reserved[index].start);
    }
  }
}

}  // namespace zel_codegen::memory
