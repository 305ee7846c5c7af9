/*
 * Pins down the tile-memory map with hand-picked addresses: the error texts, the splitting of free
 * ranges, the placement of aligned requests, 32-bit overflow and window clipping. Most checks
 * compare the free list before or after a call, read through one helper, with the exact ranges
 * expected. Requests come from a builder whose defaults constrain nothing, so each test spells out
 * only the fields it is about. Refused calls are followed by a look at the map, since a failure
 * must not change it.
 */
#include "zel_codegen/memory.hpp"

#include <gtest/gtest.h>

#include "zel_platform/testing.hpp"

namespace zel_codegen::memory {
namespace {

using zel_platform::testing::HasDebug;
using zel_platform::testing::HasDisplay;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsErrDebug;

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The widest window that 32 bits can express, so no free range is cut.
Ranges free_list(const TileMemoryMap& map) {
  return map.free_ranges(0, 0xFFFFFFFF);
}

// The fixed name `r` is what the expected error texts below contain.
MemoryRequest request(std::uint32_t bytes, std::uint32_t alignment = 1, std::uint32_t end_alignment = 1,
                      std::uint32_t padding = 0, std::uint32_t lower = 0, std::uint32_t upper = 0xFFFFFFFF) {
  return {.name = "r",
          .lower = lower,
          .upper = upper,
          .bytes = bytes,
          .alignment = alignment,
          .end_alignment = end_alignment,
          .padding = padding};
}

// The display form prints addresses in hexadecimal and the debug form in decimal: 0x5C000 is
// 376832 and 0x6A0F0 is 434416.
TEST(MemoryLayoutErrorTest, DisplayAndDebugForms) {
  const MemoryLayoutError invalid{MemoryLayoutError::Invalid{"stack"}};
  const MemoryLayoutError overlap{MemoryLayoutError::Overlap{"code", 0x5C000, 0x6A0F0}};
  const MemoryLayoutError out{MemoryLayoutError::OutOfMemory{"rows", 4096}};
  EXPECT_THAT(invalid, HasDisplay("invalid tile-memory request for stack"));
  EXPECT_THAT(overlap, HasDisplay("tile-memory region code at 0x5c000..0x6a0f0 overlaps another allocation"));
  EXPECT_THAT(out, HasDisplay("no tile-memory range can satisfy rows (4096 bytes)"));
  EXPECT_THAT(invalid, HasDebug("Invalid(\"stack\")"));
  EXPECT_THAT(overlap, HasDebug("Overlap { name: \"code\", start: 376832, end: 434416 }"));
  EXPECT_THAT(out, HasDebug("OutOfMemory { name: \"rows\", bytes: 4096 }"));
}

// Bad bounds are told apart from taken memory: an empty or reversed span is `Invalid`, while a
// proper span that no single free range holds is `Overlap`.
TEST(TileMemoryMapTest, ReserveSplitsAndRefusesAnythingNotInsideOneFreeRange) {
  TileMemoryMap map(0x1000, 0x9000);
  EXPECT_THAT(map.reserve("empty", 0x2000, 0x2000), IsErrDebug("Invalid(\"empty\")"));
  EXPECT_THAT(map.reserve("backwards", 0x3000, 0x2000), IsErr("invalid tile-memory request for backwards"));
  ASSERT_TRUE(map.reserve("middle", 0x4000, 0x5000).has_value());
  EXPECT_EQ(free_list(map), (Ranges{{0x1000, 0x4000}, {0x5000, 0x9000}}));
  struct Case {
    const char* name;
    std::uint32_t start, end;
  };
  // Touching one taken byte, crossing the taken part, or leaving the managed memory.
  for (const Case& c : {Case{"touch", 0x3FFF, 0x4001}, Case{"across", 0x3000, 0x6000},
                        Case{"outside", 0x8000, 0x9001}, Case{"below", 0x0, 0x1001}}) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a refusal that altered the list is blamed on the case that
    // caused it.
    const auto before = free_list(map);
    EXPECT_THAT(map.reserve(c.name, c.start, c.end),
                IsErr(fmt::format("tile-memory region {} at 0x{:x}..0x{:x} overlaps another allocation",
                                  c.name, c.start, c.end)));
    EXPECT_EQ(free_list(map), before);
  }
  // A whole free range leaves no remainder.
  const auto exact = map.reserve("exact", 0x1000, 0x4000);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->range, (AddressRange{0x1000, 0x4000}));
  // An exact reservation has no padding, so both ranges of its record agree.
  EXPECT_EQ(exact->reserved, exact->range);
  EXPECT_EQ(free_list(map), (Ranges{{0x5000, 0x9000}}));
  // Only the two successful reservations left records, in the order they were made.
  ASSERT_EQ(map.allocations().size(), 2U);
  EXPECT_EQ(map.allocations()[0].name, "middle");
}

TEST(TileMemoryMapTest, AllocateReservesPaddingAndEndAlignmentButReportsTheAskedRange) {
  TileMemoryMap map(0x1004, 0x9000);
  // The gap below the aligned start stays free; padding and end alignment leave the free list.
  const auto allocation = map.allocate(request(10, 0x100, 0x40, 6));
  ASSERT_TRUE(allocation.has_value());
  // The start 0x1004 rounds up to 0x1100 and ten bytes end at 0x110A. Six bytes of padding reach
  // 0x1110, which the end alignment of 0x40 lifts to 0x1140.
  EXPECT_EQ(allocation->range, (AddressRange{0x1100, 0x110A}));
  EXPECT_EQ(allocation->reserved, (AddressRange{0x1100, 0x1140}));
  // The stored record must carry the narrowed range too, not only the returned copy.
  EXPECT_EQ(map.allocations().back(), *allocation);
  EXPECT_EQ(free_list(map), (Ranges{{0x1004, 0x1100}, {0x1140, 0x9000}}));
  // The first fit is the lowest address; `lower` raises the start.
  EXPECT_EQ(map.allocate(request(4, 4))->range.start, 0x1004U);
  // The free range left below 0x1100 is passed over, because `lower` rounds up to 0x2004, beyond
  // its end.
  EXPECT_EQ(map.allocate(request(4, 4, 1, 0, 0x2002))->range.start, 0x2004U);
}

TEST(TileMemoryMapTest, AllocateFailuresLeaveTheMapUnchanged) {
  struct Case {
    const char* name;
    MemoryRequest request;
    const char* debug;
  };
  // The first five break a precondition. In the padded case 0x7001 bytes from 0x1000 end at
  // 0x8001, which rounds up to 0xC000, past the map's end at 0x9000. The last case ends at 0x1100,
  // one byte above its upper bound.
  const Case cases[] = {
      {"no bytes", request(0), "Invalid(\"r\")"},
      {"alignment 3", request(4, 3), "Invalid(\"r\")"},
      {"alignment 0", request(4, 0), "Invalid(\"r\")"},
      {"end alignment 6", request(4, 1, 6), "Invalid(\"r\")"},
      {"empty window", request(4, 1, 1, 0, 0x5000, 0x5000), "Invalid(\"r\")"},
      // Padding and end alignment count against the window; the error reports the unpadded bytes.
      {"padded too large", request(0x7001, 1, 0x4000), "OutOfMemory { name: \"r\", bytes: 28673 }"},
      {"upper below the fit", request(0x100, 1, 1, 0, 0, 0x10FF), "OutOfMemory { name: \"r\", bytes: 256 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileMemoryMap map(0x1000, 0x9000);
    EXPECT_THAT(map.allocate(c.request), IsErrDebug(c.debug));
    EXPECT_EQ(free_list(map), (Ranges{{0x1000, 0x9000}}));
    EXPECT_TRUE(map.allocations().empty());
  }
  // With no free range the search loop never runs, and a valid request falls through to the
  // out-of-memory error.
  TileMemoryMap empty(std::vector<AddressRange>{});
  EXPECT_THAT(empty.allocate(request(4)), IsErr("no tile-memory range can satisfy r (4 bytes)"));
}

TEST(TileMemoryMapTest, ArithmeticOverflowIsInvalidWhenRoundingAndSkipsTheRangeWhenAdding) {
  // Rounding the start up overflows: Invalid.
  TileMemoryMap high(0xFFFFF001, 0xFFFFFFFF);
  // Adding 0xFFF to 0xFFFFF001 gives 2^32, one more than 32 bits hold. The next check starts at
  // the same address but overflows later, when 0x1FFF is added to the end 0xFFFFF005.
  EXPECT_THAT(high.allocate(request(4, 0x1000)), IsErrDebug("Invalid(\"r\")"));
  // Rounding the reserved end up overflows: Invalid.
  EXPECT_THAT(high.allocate(request(4, 1, 0x2000)), IsErrDebug("Invalid(\"r\")"));
  // start + bytes overflows: the range is skipped (no error), so nothing fits.
  TileMemoryMap two(std::vector<AddressRange>{{0xFFFFFF00, 0xFFFFFFFF}, {0x100, 0x200}});
  // The ranges were passed in descending order, so this shows that the constructor sorts them.
  EXPECT_EQ(two.free().front(), (AddressRange{0x100, 0x200}));
  // `lower` moves the start to 0xFFFFFF00 for both ranges, and adding 0x200 overflows each time.
  EXPECT_THAT(two.allocate(request(0x200, 1, 1, 0, 0xFFFFFF00)),
              IsErrDebug("OutOfMemory { name: \"r\", bytes: 512 }"));
  // end + padding overflows: skipped too.
  EXPECT_THAT(two.allocate(request(0x80, 1, 1, 0xFFFFFFFF, 0xFFFFFF00)),
              IsErrDebug("OutOfMemory { name: \"r\", bytes: 128 }"));
  EXPECT_EQ(free_list(two), (Ranges{{0x100, 0x200}, {0xFFFFFF00, 0xFFFFFFFF}}));
}

TEST(TileMemoryMapTest, FreeRangesClipToTheWindow) {
  TileMemoryMap map(0x1000, 0x9000);
  ASSERT_TRUE(map.reserve("taken", 0x3000, 0x5000).has_value());
  EXPECT_EQ(map.free_ranges(0x2000, 0x8000), (Ranges{{0x2000, 0x3000}, {0x5000, 0x8000}}));
  EXPECT_TRUE(map.free_ranges(0x3100, 0x4F00).empty());  // inside the taken range
  EXPECT_EQ(map.free_ranges(0x3000, 0x5000), Ranges{});  // free ranges only touch its bounds
  // A window of no width yields nothing, even in the middle of free memory.
  EXPECT_TRUE(map.free_ranges(0x6000, 0x6000).empty());
}

}  // namespace
}  // namespace zel_codegen::memory
