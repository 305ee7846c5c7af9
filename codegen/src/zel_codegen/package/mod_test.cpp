/*
 * Tests the packaging helpers against literal texts, tile ids and address ranges, so a change of
 * wording, tile order or reservation order shows up as a failure. The error and reservation tests
 * are tables of cases run in a loop, and each reservation case gets a fresh memory map over
 * 0x4C000..0xE8000. The reservation tests compare both what the map still has free and what it
 * recorded, because the second also fixes the labels and the order of the two passes.
 */
#include "zel_codegen/package/mod.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zel_codegen/low/graph.hpp"
#include "zel_platform/target.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::package {
namespace {

using zel_platform::testing::HasDebug;
using zel_platform::testing::HasDisplay;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsErrDebug;
using zel_platform::testing::IsOk;

TEST(PackageBuildErrorTest, DisplayWrapsEveryStageAndDebugNamesTheVariant) {
  struct Case {
    PackageBuildError error;
    const char* display;
    const char* debug;
  };
  // The display column joins the stage's prefix to the wrapped error's own text, while the debug
  // column nests the variant names. In the two window cases the size comes from the bounds:
  // 0x52000 - 0x4D000 = 20480 and 0x586E0 - 0x52000 = 26336. Debug prints the same bounds in
  // decimal, so 0x52000 appears there as 335872.
  const std::vector<Case> cases = {
      {{PackageBuildError::Codegen{CodegenError{CodegenError::Invalid{"missing symbol"}}}},
       "code generation failed: invalid tile program: missing symbol",
       "Codegen(Invalid(\"missing symbol\"))"},
      {{PackageBuildError::Elf{zel_elf::ElfError{zel_elf::ElfError::Link{"x"}}}},
       "ELF processing failed: link error: x",
       "Elf(Link(\"x\"))"},
      {{PackageBuildError::Exchange{zel_exchange::ExchangeError::receiver_set()}},
       "exchange encoding failed: invalid multicast receiver set",
       "Exchange(ReceiverSet)"},
      {{PackageBuildError::Package{zel_package::PackageError{zel_package::PackageError::Invalid{"y"}}}},
       "package construction failed: invalid package: y",
       "Package(Invalid(\"y\"))"},
      {{PackageBuildError::Io{zel_platform::IoError{"disk full"}}},
       "I/O error: disk full",
       "Io(IoError { message: \"disk full\" })"},
      {PackageBuildError::integer(),
       "integer conversion failed: out of range integral type conversion attempted",
       "Integer(TryFromIntError(()))"},
      {PackageBuildError::invalid(std::string(NO_FINALISTS)),
       "invalid package build: no operator-plan finalists", "Invalid(\"no operator-plan finalists\")"},
      {{PackageBuildError::OutgrownWindow{TileWindow::ExchangeRows, 2, 21864, 0x4D000, 0x52000}},
       "invalid package build: the exchange rows of tile 2: 21864 bytes, more than the 20480 bytes of the "
       "window 0x4d000..0x52000",
       "OutgrownWindow { window: ExchangeRows, tile: 2, bytes: 21864, start: 315392, end: 335872 }"},
      {{PackageBuildError::OutgrownWindow{TileWindow::Code, 0, 32828, 0x52000, 0x586E0}},
       "invalid package build: the code of tile 0: 32828 bytes, more than the 26336 bytes of the window "
       "0x52000..0x586e0",
       "OutgrownWindow { window: Code, tile: 0, bytes: 32828, start: 335872, end: 362208 }"},
      {{PackageBuildError::Low{low::expand::ExpansionError{low::expand::ExpansionError::EmptyTileGroup{}}}},
       "tile scheduling failed: tile expansion requires a nonzero tile count",
       "Low(EmptyTileGroup)"},
      {{PackageBuildError::Placement{place::PlacementError{place::PlacementError::Overflow{}}}},
       "placement failed: placement arithmetic overflowed",
       "Placement(Overflow)"},
      {{PackageBuildError::ExchangeLowering{
           exchange::ExchangeLoweringError{exchange::ExchangeLoweringError::UnplacedShard{}}}},
       "exchange lowering failed: exchange refers to an unplaced shard",
       "ExchangeLowering(UnplacedShard)"},
      {{PackageBuildError::TileLowering{tile::TileLoweringError{tile::TileLoweringError::NestedRepeat{}}}},
       "tile-program lowering failed: nested finalized repeats are not yet supported",
       "TileLowering(NestedRepeat)"},
      {{PackageBuildError::Storage{storage::StorageError{storage::StorageError::Overflow{}}}},
       "storage layout failed: tensor storage size overflowed",
       "Storage(Overflow)"},
  };
  for (const Case& c : cases) {
    // Both matchers compare with the table's exact strings, so these texts have to change together
    // with `write_display` and the wrapped error types.
    EXPECT_THAT(c.error, HasDisplay(c.display));
    EXPECT_THAT(c.error, HasDebug(c.debug));
  }
}

TEST(ActiveTopologyTest, IsThePrefixOfTheQ500OrderForEveryTileCount) {
  const zel_exchange::Topology q500 = zel_exchange::Topology::q500();
  for (std::uint16_t count = 1; count <= zel_platform::ZEL21_TILE_COUNT; ++count) {
    const auto topology = active_topology(count);
    ASSERT_THAT(topology, IsOk());
    // The first `count` ids of the full order must match, so adding tiles never renumbers the ones
    // already active.
    ASSERT_TRUE(std::equal(topology->physical_ids().begin(), topology->physical_ids().end(),
                           q500.physical_ids().begin(), q500.physical_ids().begin() + count))
        << count;
    ASSERT_EQ(topology->size(), count);
  }
  // The loop compares two computed orders with each other; these literal ids pin the order itself.
  // It is not ascending: position 46 holds 1409 and position 92 holds 4.
  EXPECT_EQ(active_topology(4)->physical_ids(), (std::vector<std::uint16_t>{0, 2, 64, 66}));
  EXPECT_EQ(q500.physical_ids()[46], 1409);
  EXPECT_EQ(q500.physical_ids()[92], 4);
  // Zero passes the count check and is refused by the topology as an empty list, while 1473 and
  // 0xFFFF are stopped by the count check. Callers see the same error for both.
  for (const std::uint16_t count : {std::uint16_t{0}, std::uint16_t{1473}, std::uint16_t{0xFFFF}}) {
    EXPECT_THAT(active_topology(count), IsErr("exchange encoding failed: invalid multicast receiver set"));
    EXPECT_THAT(active_topology(count), IsErrDebug("Exchange(ReceiverSet)"));
  }
}

TEST(PackagePrecisionsTest, FirstValueOfEachOriginDecides) {
  using mid::layout::Precision;
  // `package_precisions` reads just the origin and the precision, so the shape, layout and
  // remaining fields are fixed fillers.
  const auto value = [](std::uint32_t id, std::uint32_t origin, Precision precision) {
    const mid::layout::Layout layout{mid::layout::ElementOrder{mid::layout::ElementOrder::RowMajor{}},
                                     mid::layout::TensorTiling{}, mid::layout::MemoryClass::Zel21Standard};
    return mid::MidValue{mid::MidValueId(id), 0,
                         mid::layout::TensorType{graph::TensorShape({4}), {precision, layout}},
                         graph::ValueId(origin), mid::MidValueId(id)};
  };
  mid::MidProgram program;
  // Origins 3 and 1 each occur twice with different precisions. Values 0 and 1 come first, so
  // origin 3 keeps F16 although value 2 says F32, and origin 1 keeps F32 although value 3 says
  // F8F143.
  program.values = {value(0, 3, Precision{Precision::F16{}}), value(1, 1, Precision{Precision::F32{}}),
                    value(2, 3, Precision{Precision::F32{}}), value(3, 1, Precision{Precision::F8F143{-2}})};
  const ValuePrecisions expected = {{graph::ValueId(1), Precision{Precision::F32{}}},
                                    {graph::ValueId(3), Precision{Precision::F16{}}}};
  EXPECT_EQ(package_precisions(program), expected);
  // The same values placed in a tile graph must give the same map, since that overload reads
  // `logical_values` alone.
  low::graph::TileGraph tile_graph;
  tile_graph.logical_values = program.values;
  EXPECT_EQ(package_precisions(tile_graph), expected);
  EXPECT_TRUE(package_precisions(mid::MidProgram{}).empty());
}

// Each pair is address, then size. The initializer names size first because designated
// initializers must follow the declaration order of the fields.
zel_elf::LinkedImage image(std::vector<std::pair<std::uint32_t, std::uint64_t>> segments) {
  zel_elf::LinkedImage linked;
  for (const auto& [address, size] : segments) linked.segments.push_back({.size = size, .address = address});
  return linked;
}

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(ReserveLinkedImageTest, ReservesExactRangesThenElementRemainders) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> segments;
    Ranges free_after;  // within 0x4C000..0xE8000
    // Expected in the order of reservation, not of address: all code ranges come before the first
    // element remainder.
    std::vector<std::pair<std::string, memory::AddressRange>> taken;
  };
  const std::string code = "test code";
  const std::string elements(LINKED_ELEMENTS_LABEL);
  // An element is 0x4000 bytes. In the first case the segments at 0x5C000 and 0x5C100 share the
  // element 0x5C000..0x60000, whose two gaps are taken while handling the first of them. In the
  // second, the start rounds down to 0x58000 but is raised to the floor, so the memory below
  // 0x5B000 stays free. In the third, 0x58100 + 0x3F00 = 0x5C000 leaves an empty window. In the
  // last, the segment fills two whole elements and no free piece remains.
  const std::vector<Case> cases = {
      {"three segments in two elements",
       {{0x5C000, 128}, {0x5C100, 128}, {0x60000, 128}},
       {{0x4C000, 0x5C000}, {0x64000, 0xE8000}},
       {{code, {0x5C000, 0x5C080}},
        {code, {0x5C100, 0x5C180}},
        {code, {0x60000, 0x60080}},
        {elements, {0x5C080, 0x5C100}},
        {elements, {0x5C180, 0x60000}},
        {elements, {0x60080, 0x64000}}}},
      {"a segment starting below the floor keeps the remainder from the floor",
       {{0x5B000, 0x2000}},
       {{0x4C000, 0x5B000}, {0x60000, 0xE8000}},
       {{code, {0x5B000, 0x5D000}}, {elements, {0x5D000, 0x60000}}}},
      {"a segment ending at the floor gets no remainder",
       {{0x58100, 0x3F00}},
       {{0x4C000, 0x58100}, {0x5C000, 0xE8000}},
       {{code, {0x58100, 0x5C000}}}},
      {"an element-aligned segment reserves no remainder",
       {{0x64000, 0x8000}},
       {{0x4C000, 0x64000}, {0x6C000, 0xE8000}},
       {{code, {0x64000, 0x6C000}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory::TileMemoryMap map(0x4C000, 0xE8000);
    ASSERT_THAT(reserve_linked_image(map, image(c.segments), code), IsOk());
    // The free ranges show that nothing beyond the touched elements was taken.
    EXPECT_EQ(map.free_ranges(0x4C000, 0xE8000), c.free_after);
    std::vector<std::pair<std::string, memory::AddressRange>> taken;
    for (const memory::MemoryAllocation& allocation : map.allocations())
      taken.emplace_back(allocation.name, allocation.range);
    EXPECT_EQ(taken, c.taken);
  }
}

TEST(ReserveLinkedImageTest, FailuresNameTheirCauseAndKeepEarlierReservations) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> segments;
    const char* debug;
    std::size_t allocations_left;
  };
  // Each failure happens in the first pass, so the allocations left are the exact ranges of the
  // segments before the failing one, without element remainders. 0x100000000 does not fit 32 bits;
  // 0xFFFFFF00 + 0x200 = 0x100000100 overflows only as an end, after the first segment was
  // reserved. The empty segment passes both arithmetic checks and is refused by the map. The last
  // segment starts at 0x5C040, inside the first one's 0x5C000..0x5C080.
  const std::vector<Case> cases = {
      {"size beyond 32 bits", {{0x5C000, 0x100000000}}, "Integer(TryFromIntError(()))", 0},
      {"end beyond 32 bits",
       {{0x5C000, 128}, {0xFFFFFF00, 0x200}},
       "Invalid(\"linked runtime segment range overflow\")",
       1},
      {"empty segment", {{0x5C000, 0}}, "Invalid(\"invalid tile-memory request for code\")", 0},
      {"overlapping segments",
       {{0x5C000, 128}, {0x5C040, 128}},
       "Invalid(\"tile-memory region code at 0x5c040..0x5c0c0 overlaps another allocation\")",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory::TileMemoryMap map(0x4C000, 0xE8000);
    // The label passed here is the region name that the map's messages quote, so it has to match
    // the word "code" in the table.
    EXPECT_THAT(reserve_linked_image(map, image(c.segments), "code"), IsErrDebug(c.debug));
    // There is no rollback on failure, so a caller that wants to retry needs a new map.
    EXPECT_EQ(map.allocations().size(), c.allocations_left);
  }
}

}  // namespace
}  // namespace zel_codegen::package
