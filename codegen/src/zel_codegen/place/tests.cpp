// Named checks of joint placement: the per-tile arena driven with hand-built requests.
#include <algorithm>
#include <vector>

#include "zel_codegen/place/mod.hpp"
#include "zel_codegen/place/test_support.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::place {

using mid::layout::MemoryClass;

namespace {

using zel_platform::CheckRng;
using zel_platform::check::unwrap;

using test_support::request;

using test_support::kInterleaved;
using test_support::kStandard;

}  // namespace

// Each phase fills the range exactly: 0x40000 + 0x10000 = 0x50000 bytes, the length of
// 0x80000..0xD0000. Phase 1 swaps the classes of the two sizes, so its requests fit only if
// storage that died after phase 0 can pass from one class to the other.
ZEL_CHECK(place::tests, joint_arena_reuses_region_one_across_classes) {
  Arena arena({{0x80000, 0xD0000}}, 0);
  const std::uint32_t a = unwrap(arena.allocate(request(kInterleaved, 0x40000, 8, 0, 0)));
  unwrap(arena.allocate(request(kStandard, 0x10000, 8, 0, 0)));
  const std::uint32_t b = unwrap(arena.allocate(request(kStandard, 0x40000, 8, 1, 1)));
  unwrap(arena.allocate(request(kInterleaved, 0x10000, 8, 1, 1)));
  ZEL_ASSERT_EQ(a, b);
  ZEL_ASSERT(arena.unused_ranges().empty());
}

ZEL_CHECK(place::tests, joint_arena_respects_region_and_element_constraints) {
  Arena arena({{0x7FFC0, 0x90000}}, 0);
  // These 64 bytes fill 0x7FFC0..0x80000, which leaves the requests below only the two 0x8000-byte
  // elements at 0x80000 and 0x88000.
  ZEL_ASSERT_EQ(arena.allocate(request(kStandard, 64, 8, 0, 2)), std::optional<std::uint32_t>(0x7FFC0));
  ZEL_ASSERT_EQ(arena.allocate(request(kStandard, 8, 8, 0, 2, true)), std::optional<std::uint32_t>(0x80000));
  ZEL_ASSERT_EQ(arena.allocate(request(kInterleaved, 8, 8, 0, 2, true)),
                std::optional<std::uint32_t>(0x88000));
  // Lifetimes are inclusive, so at phase 2 the three earlier requests still hold the low range and
  // both separated elements, and even 8 bytes are refused. At phase 3 they are dead and space is
  // free again.
  ZEL_ASSERT_EQ(arena.allocate(request(kStandard, 8, 8, 2, 2)), std::optional<std::uint32_t>());
  ZEL_ASSERT(arena.allocate(request(kInterleaved, 64, 8, 3, 3)).has_value());
}

ZEL_CHECK(place::tests, randomized_joint_allocations_do_not_overlap_live_storage) {
  struct Placed {
    std::uint32_t start, end, first, last;
  };
  // The last two regions touch at 0x80000, but the containment test below still rejects an
  // allocation that runs across that seam.
  const std::vector<AddressPair> regions{{0x70000, 0x78000}, {0x7C000, 0x80000}, {0x80000, 0xE7BB0}};
  CheckRng rng(0x6a6f696e745f7372);
  for (int random_case = 0; random_case < 128; ++random_case) {
    Arena arena(regions, 256);
    std::vector<Placed> placed;
    bool first_request = true;
    for (std::uint32_t phase = 0; phase < 32; ++phase) {
      const std::uint32_t count = rng.uniform_inclusive(0U, 6U) + 1;
      for (std::uint32_t index = 0; index < count; ++index) {
        const MemoryClass memory_class = rng.coin() ? kInterleaved : kStandard;
        const std::uint32_t bytes = (rng.next_u32() >> 16) + 1;
        const std::uint32_t alignment = 4U << rng.uniform_inclusive(0U, 11U);
        const std::uint32_t last = phase + rng.uniform_inclusive(0U, 9U);
        const bool separated = rng.coin();
        const auto address = arena.allocate(request(memory_class, bytes, alignment, phase, last, separated));
        // The first request of a case always fits the empty arena, so an arena that refused everything
        // cannot pass.
        if (first_request)
          ZEL_ASSERT(address.has_value(), "random case {}: first request refused", random_case);
        first_request = false;
        if (!address) continue;
        const std::uint32_t start = *address;
        // The size is read from the arena's newest record, not from the request, so the overlap
        // tests use what was really reserved. It must be read before the next allocate call.
        const std::uint32_t end = start + arena.active().back().bytes;
        ZEL_ASSERT(start % alignment == 0);
        // 0x80100 is 0x80000 plus the 256 given to the arena, a floor that binds interleaved
        // requests only.
        ZEL_ASSERT(memory_class == kStandard || start >= 0x80100);
        ZEL_ASSERT(std::any_of(regions.begin(), regions.end(), [&](const AddressPair& region) {
          return region.first <= start && end <= region.second;
        }));
        for (const Placed& other : placed) {
          const bool live_together = other.first <= last && phase <= other.last;
          ZEL_ASSERT(!live_together || other.end <= start || end <= other.start, "random case {}",
                     random_case);
        }
        placed.push_back({start, end, phase, last});
      }
    }
    // Unused means never occupied during the case, so these ranges must also miss placements whose
    // lifetime ended long ago.
    for (const auto& [unused_start, unused_end] : arena.unused_ranges()) {
      for (const Placed& other : placed) ZEL_ASSERT(unused_end <= other.start || other.end <= unused_start);
    }
  }
}

ZEL_CHECK(place::tests, randomized_compact_arenas_keep_sequential_phases_below_their_peak_span) {
  CheckRng rng(0x636f6d7061637421);
  for (int random_case = 0; random_case < 128; ++random_case) {
    const std::uint32_t resident = (rng.next_u32() >> 20) + 1;
    const std::uint32_t phases = 2 + rng.uniform_inclusive(0U, 15U);
    Arena arena({{0, 0x80000}}, 0);
    // The resident block is live through the last possible phase, so everything else has to be
    // stacked around it.
    unwrap(arena.allocate(request(kStandard, resident, 4, 0, 0xFFFFFFFF)));
    std::uint64_t peak = resident;
    for (std::uint32_t phase = 1; phase <= phases; ++phase) {
      const std::uint32_t count = (rng.next_u32() >> 29) + 1;
      std::uint64_t cursor = resident;
      for (std::uint32_t index = 0; index < count; ++index) {
        const std::uint32_t alignment = 4U << rng.uniform_inclusive(0U, 9U);
        const std::uint32_t bytes = (rng.next_u32() >> 18) + 1;
        unwrap(arena.allocate(request(kStandard, bytes, alignment, phase, phase)));
        // Models plain packing in request order: from cursor 100, alignment 64 and 10 bytes give
        // 128 and then 138. Each phase restarts at the resident block, since the previous phase's
        // storage is dead.
        cursor = (cursor + alignment - 1) / alignment * alignment + bytes;
      }
      peak = std::max(peak, cursor);
    }
    std::uint64_t highest = 0;
    for (const auto& range : arena.occupied()) highest = std::max<std::uint64_t>(highest, range.second);
    // The arena may do better than in-order packing but not worse than the tallest single phase;
    // failing to reuse dead storage would push the highest end above it.
    ZEL_ASSERT(highest <= peak, "random case {}: highest end {} above the compact peak {}", random_case,
               highest, peak);
  }
}

}  // namespace zel_codegen::place
