#include <algorithm>

#include <gtest/gtest.h>

#include "zel_codegen/place/mod.hpp"
#include "zel_codegen/place/test_support.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::place {
namespace {

using zel_platform::testing::HasDebug;
using zel_platform::testing::HasDisplay;

using test_support::lifetime_placement_violation;
using test_support::request;

using test_support::kInterleaved;
using test_support::kStandard;
using Ranges = std::vector<AddressPair>;

TEST(PlacementErrorTest, DisplayAndDebugForms) {
  struct Case {
    PlacementError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {{PlacementError::Storage{{storage::StorageError::Overflow{}}}},
       "tensor storage size overflowed",
       "Storage(Overflow)"},
      {{PlacementError::InvalidAlias{9}}, "shard 9 refers to an invalid alias", "InvalidAlias(9)"},
      {{PlacementError::IncompatibleAlias{}},
       "alias group crosses tile or memory-class boundaries",
       "IncompatibleAlias"},
      {{PlacementError::IteratedOverlap{}},
       "repeat iterated placement constraints overlap incompatibly",
       "IteratedOverlap"},
      {{PlacementError::IteratedStride{}},
       "repeat iterated block is smaller than its required allocation",
       "IteratedStride"},
      {{PlacementError::OutOfMemory{3, kInterleaved, 4096}},
       "tile 3 has insufficient Zel21Interleaved SRAM for 4096 bytes",
       "OutOfMemory { tile: 3, class: Zel21Interleaved, bytes: 4096 }"},
      {{PlacementError::Overflow{}}, "placement arithmetic overflowed", "Overflow"},
      {{PlacementError::Invariant{"live groups 1 and 2 overlap"}},
       "placement invariant failed: live groups 1 and 2 overlap",
       "Invariant(\"live groups 1 and 2 overlap\")"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(c.error, HasDisplay(c.display));
    EXPECT_THAT(c.error, HasDebug(c.debug));
  }
}

TEST(ArenaTest, AnAllocationIsLiveThroughItsLastStepAndFreedStorageMerges) {
  Arena arena({{0x1000, 0x3000}}, 0);
  ASSERT_EQ(arena.allocate(request(kStandard, 0x1000, 4, 0, 1)), 0x1000U);
  ASSERT_EQ(arena.allocate(request(kStandard, 0x1000, 4, 0, 2)), 0x2000U);
  // Step 1 is still inside the first allocation's lifetime.
  EXPECT_EQ(arena.allocate(request(kStandard, 4, 4, 1, 1)), std::nullopt);
  // At step 3 both expire, merge, and a request spanning both fits.
  EXPECT_EQ(arena.allocate(request(kStandard, 0x2000, 4, 3, 3)), 0x1000U);
  EXPECT_EQ(arena.active(), (std::vector<ActiveAllocation>{{3, 0x1000, 0x2000}}));
  EXPECT_EQ(arena.occupied(), (Ranges{{0x1000, 0x2000}, {0x2000, 0x3000}, {0x1000, 0x3000}}));
  EXPECT_TRUE(arena.unused_ranges().empty());
}

TEST(ArenaTest, ExpiryTakesWhatEndsWhateverTheOrderTheAllocationsWereMade) {
  Arena arena({{0x1000, 0x5000}}, 0);
  // A value live to the end is made first; later ones end in another order than they were made.
  ASSERT_EQ(arena.allocate(request(kStandard, 0x1000, 4, 0, 9)), 0x1000U);
  ASSERT_EQ(arena.allocate(request(kStandard, 0x1000, 4, 0, 3)), 0x2000U);
  ASSERT_EQ(arena.allocate(request(kStandard, 0x1000, 4, 1, 1)), 0x3000U);
  ASSERT_EQ(arena.allocate(request(kStandard, 0x1000, 4, 1, 5)), 0x4000U);
  // Step 2 frees only the third.
  EXPECT_EQ(arena.allocate(request(kStandard, 0x1000, 4, 2, 2)), 0x3000U);
  // Step 4 frees the second and the fifth, which merge; the first and the fourth stay.
  EXPECT_EQ(arena.allocate(request(kStandard, 0x2000, 4, 4, 4)), 0x2000U);
  EXPECT_EQ(arena.active(),
            (std::vector<ActiveAllocation>{{9, 0x1000, 0x1000}, {5, 0x4000, 0x1000}, {4, 0x2000, 0x2000}}));
  EXPECT_TRUE(arena.free().empty());
}

TEST(ArenaTest, WindowsClassesAndSeparation) {
  // Standard requests prefer the standard window even at a higher free-range index.
  Arena arena({{0x80000, 0x90000}, {0x70000, 0x78000}}, 0x100);
  EXPECT_EQ(arena.allocate(request(kStandard, 0x10, 4, 0, 9)), 0x70000U);
  // Interleaved requests start at 0x80000 plus the offset.
  EXPECT_EQ(arena.allocate(request(kInterleaved, 0x10, 4, 0, 9)), 0x80100U);
  // Separated: whole 16 KiB elements below 0x80000, whole 32 KiB elements above.
  EXPECT_EQ(arena.allocate(request(kStandard, 0x10, 4, 0, 9, true)), 0x74000U);
  EXPECT_EQ(arena.active().back().bytes, 0x4000U);
  EXPECT_EQ(arena.allocate(request(kInterleaved, 0x10, 4, 0, 9, true)), 0x88000U);
  EXPECT_EQ(arena.active().back().bytes, 0x8000U);
  EXPECT_EQ(arena.allocate(request(kStandard, 0x10, 3, 0, 9)), std::nullopt);  // not a power of two
}

TEST(ArenaTest, IteratedRequestsUseTheirInterleavedStrideOnlyAboveTheBoundary) {
  AllocationRequest iterated = request(kStandard, 3 * 0x4000, 0x4000, 0, 0, true);
  iterated.blocks = {{1, 0}, {2, 0x4000}, {3, 0x8000}};
  iterated.interleaved_stride = 0x8000;
  Arena below({{0x70000, 0x80000}}, 0);
  EXPECT_EQ(below.allocate(iterated), 0x70000U);
  EXPECT_EQ(below.active().back().bytes, 0xC000U);
  Arena above({{0x80000, 0xE7BB0}}, 0);
  EXPECT_EQ(above.allocate(iterated), 0x80000U);
  EXPECT_EQ(above.active().back().bytes, 0x18000U);
}

TEST(ArenaTest, UnusedRangesFollowTheRegionsInOrder) {
  Arena empty({{0x586E0, 0x80000}, {0x80000, 0xE7BB0}}, 0);
  EXPECT_EQ(empty.unused_ranges(), (Ranges{{0x586E0, 0x80000}, {0x80000, 0xE7BB0}}));
  Arena arena({{0x1000, 0x2000}, {0x3000, 0x4000}}, 0);
  ASSERT_TRUE(arena.allocate(request(kStandard, 0x100, 0x100, 0, 0)).has_value());
  ASSERT_TRUE(arena.allocate(request(kStandard, 0xF00, 4, 0, 0)).has_value());
  ASSERT_TRUE(arena.allocate(request(kStandard, 0x80, 4, 1, 1)).has_value());  // reuses 0x1000
  EXPECT_EQ(arena.unused_ranges(), (Ranges{{0x3000, 0x4000}}));
}

// Two 32 KiB interleaved elements. First fit puts a short-lived request at the bottom and a long-lived one
// across the element boundary after it, so a separated request that needs a whole element finds none.
// Placed with every lifetime known, the long-lived one goes first and leaves an element whole.
TEST(LifetimePlacementTest, KeepsAWholeElementThatFirstFitBreaks) {
  const Ranges regions{{0x80000, 0x90000}};
  const std::vector<AllocationRequest> requests{
      request(kInterleaved, 0x7F00, 4, 0, 0),       // short-lived
      request(kInterleaved, 0x200, 4, 0, 5),        // long-lived, small
      request(kInterleaved, 0x100, 4, 1, 5, true),  // a whole element from step 1
  };
  Arena arena(regions, 0);
  ASSERT_EQ(arena.allocate(requests[0]), 0x80000U);
  ASSERT_EQ(arena.allocate(requests[1]), 0x87F00U);
  EXPECT_EQ(arena.allocate(requests[2]), std::nullopt);

  const LifetimePlacement placed = place_by_lifetimes(regions, 0, requests);
  ASSERT_EQ(placed.unplaced, std::nullopt);
  // The short-lived request shares the element that the separated one takes only later.
  EXPECT_EQ(placed.starts, (std::vector<std::uint32_t>{0x80200, 0x80000, 0x88000}));
  EXPECT_EQ(placed.unused, (Ranges{}));
  EXPECT_EQ(lifetime_placement_violation(regions, 0, requests, placed), std::nullopt);
}

TEST(LifetimePlacementTest, ClassesWindowsAndWhatFitsNowhere) {
  // Standard storage stays in the standard window; interleaved storage starts at the offset; a request
  // placed among requests of other lifetimes may reuse their storage.
  const Ranges regions{{0x7F000, 0x80000}, {0x80000, 0x90000}};
  const std::vector<AllocationRequest> requests{
      request(kStandard, 0x800, 4, 0, 1),
      request(kInterleaved, 0x100, 4, 0, 3),
      request(kStandard, 0x1000, 4, 2, 3),
  };
  const LifetimePlacement placed = place_by_lifetimes(regions, 0x40, requests);
  ASSERT_EQ(placed.unplaced, std::nullopt);
  EXPECT_EQ(placed.starts, (std::vector<std::uint32_t>{0x7F000, 0x80040, 0x7F000}));
  EXPECT_EQ(lifetime_placement_violation(regions, 0x40, requests, placed), std::nullopt);

  // Two separated requests live at once in one element: the second fits nowhere.
  const std::vector<AllocationRequest> crowded{
      request(kInterleaved, 0x100, 4, 0, 1, true),
      request(kInterleaved, 0x100, 4, 1, 2, true),
  };
  EXPECT_EQ(place_by_lifetimes(Ranges{{0x80000, 0x88000}}, 0, crowded).unplaced,
            std::optional<std::size_t>(1));
}

// The tile's two windows. A 288 KiB standard group that only interleaved memory holds lives throughout, with
// 16 KiB that the standard window keeps; two 72 KiB standard values meet at step 6, so one of them must go to
// interleaved memory, and a 72 KiB interleaved value follows at step 7. In placement order the earlier of the
// two takes the standard window and the later finds no room above the group and the interleaved value; only
// the later one in the standard window leaves interleaved memory to the earlier and, once that is dead, to
// the interleaved value.
TEST(LifetimePlacementTest, AValueThatFitsNowhereInOrderIsPlacedFirst) {
  const Ranges regions{{0x586E0, 0x80000}, {0x80000, 0xE7BB0}};
  const std::vector<AllocationRequest> requests{
      request(kStandard, 0x48000, 8, 0, 10),  // only interleaved memory holds it
      request(kStandard, 0x4000, 0x4000, 0, 10, true),
      request(kStandard, 0x12000, 8, 5, 6),  // the earlier 72 KiB value
      request(kStandard, 0x12000, 8, 6, 7),  // the later one
      request(kInterleaved, 0x12000, 32, 7, 8),
  };
  const LifetimePlacement placed = place_by_lifetimes(regions, 0, requests);
  ASSERT_EQ(placed.unplaced, std::nullopt);
  ASSERT_EQ(placed.starts.size(), requests.size());
  // The later value holds the standard window; the earlier one is in interleaved memory.
  EXPECT_LT(placed.starts[3], 0x80000U);
  EXPECT_GE(placed.starts[2], 0x80000U);
  EXPECT_EQ(lifetime_placement_violation(regions, 0, requests, placed), std::nullopt);
}

// Six values live at once, with the interleaved offset 0x3BC0: five of interleaved class, which start above
// the offset, and a standard one too large for the data range, which may start at 0x80000. First fit and the
// lifetime order put the interleaved values first and leave no room for it; placed first (the largest, and
// the one standard value that only interleaved memory holds), it takes the bottom of interleaved memory and
// the others fit after it.
TEST(LifetimePlacementTest, ValuesLiveAtOnceFitSideBySide) {
  const Ranges regions{{0x5DBA0, 0x7C110}, {0x80000, 0xE7BB0}};
  constexpr std::uint32_t kOffset = 0x3BC0;
  std::vector<AllocationRequest> requests;
  for (const std::uint32_t bytes : {86867U, 81168U, 58356U, 29706U, 16245U})
    requests.push_back(request(kInterleaved, bytes, 4, 0, 0));
  requests.push_back(request(kStandard, 137721, 4, 0, 0));
  Arena arena(regions, kOffset);
  for (std::size_t index = 0; index + 1 < requests.size(); ++index)
    ASSERT_TRUE(arena.allocate(requests[index]).has_value());
  EXPECT_EQ(arena.allocate(requests.back()), std::nullopt);

  const LifetimePlacement placed = place_by_lifetimes(regions, kOffset, requests);
  ASSERT_EQ(placed.unplaced, std::nullopt);
  EXPECT_EQ(placed.starts.back(), 0x80000U);
  EXPECT_EQ(lifetime_placement_violation(regions, kOffset, requests, placed), std::nullopt);
}

}  // namespace
}  // namespace zel_codegen::place
