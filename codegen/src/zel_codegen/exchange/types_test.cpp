/*
 * Checks the error texts, the address-to-element walk and the merging of pending transfers. Most
 * tests run a table of cases and put the case's name in the failure trace. The merge tests build
 * their input with `piece`, which shifts the source and both destinations by one offset, so that
 * two pieces continue each other exactly when the second offset is the first plus four times its
 * words, as long as nothing else is altered. Elements are left empty there unless a test fills
 * them through `refresh_source_elements`.
 */
#include "zel_codegen/exchange/types.hpp"

#include <gtest/gtest.h>

#include "zel_platform/testing.hpp"

namespace zel_codegen::exchange {

using zel_codegen::low::graph::BlockValueId;
namespace {

using zel_platform::testing::HasDebug;
using zel_platform::testing::HasDisplay;

TEST(ExchangeLoweringErrorTest, DisplaysAndDebugFormsOfEveryVariant) {
  struct Case {
    ExchangeLoweringError error;
    const char* display;
    const char* debug;
  };
  // The lower-layer errors enter through the implicit converting constructors. Their display text
  // passes through unchanged, while the debug form keeps the wrapper, as in Exchange(Tile(7)).
  const Case cases[] = {
      {zel_exchange::ExchangeError::schedule("sender delay"),
       "exchange schedule is not encodable: sender delay", "Exchange(Schedule(\"sender delay\"))"},
      {zel_exchange::ExchangeError::tile(7), "logical tile 7 is out of range", "Exchange(Tile(7))"},
      {storage::StorageError{storage::StorageError::WrongShard{}},
       "view does not refer to the supplied shard", "Storage(WrongShard)"},
      {ExchangeLoweringError::UnplacedShard{}, "exchange refers to an unplaced shard", "UnplacedShard"},
      {ExchangeLoweringError::InvalidDestination{}, "exchange destination is not writable",
       "InvalidDestination"},
      {ExchangeLoweringError::UnalignedPayload{}, "exchange payload is not a nonempty whole number of words",
       "UnalignedPayload"},
      {ExchangeLoweringError::SizeMismatch{}, "exchange source and destination byte counts differ",
       "SizeMismatch"},
      {ExchangeLoweringError::Overflow{}, "exchange address arithmetic overflowed", "Overflow"},
      {ExchangeLoweringError::IncompatibleRepeatRows{},
       "structured-repeat exchange rows have incompatible shapes", "IncompatibleRepeatRows"},
      {ExchangeLoweringError::DiagnosticTile{12}, "exchange diagnostic refers to missing tile 12",
       "DiagnosticTile(12)"},
      {ExchangeLoweringError::invalid_snapshot("tile count 0 is outside the Q500 topology"),
       "invalid exchange-schedule snapshot: tile count 0 is outside the Q500 topology",
       "InvalidSnapshot(\"tile count 0 is outside the Q500 topology\")"},
      {ExchangeLoweringError::invariant("exchange order is not a topological permutation"),
       "exchange-schedule invariant failed: exchange order is not a topological permutation",
       "Invariant(\"exchange order is not a topological permutation\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_THAT(c.error, HasDisplay(c.display));
    EXPECT_THAT(c.error, HasDebug(c.debug));
    const ExchangeLoweringError& ref = c.error;
    const ExchangeLoweringError* const ptr = &ref;
    // Formatting through fmt has to give the same text as the display matcher saw.
    EXPECT_EQ(fmt::format("{}", *ptr), c.display);
  }
}

// The numeric fields hold distinct values, so two fields swapped in the debug form would show up.
TEST(ExchangeActivityTest, DebugFormNamesEveryField) {
  const ExchangeActivity activity{.fanout = 2,
                                  .paired = true,
                                  .transfer = 3,
                                  .kind = ExchangeActivityKind::PartnerBusy,
                                  .start_cycle = 4,
                                  .end_cycle = 5,
                                  .memory_end_cycle = 6,
                                  .address = 7,
                                  .words = 8};
  EXPECT_THAT(activity,
              HasDebug("ExchangeActivity { fanout: 2, paired: true, transfer: 3, kind: PartnerBusy, "
                       "start_cycle: 4, end_cycle: 5, memory_end_cycle: 6, address: 7, words: 8 }"));
}

// Expected element below 0x80000, where the index is the address divided by 16 KiB.
ExchangeMemoryElement standard(std::uint32_t index) {
  return {.interleaved = false, .index = index};
}
// Expected element from 0x80000 upwards, where counting starts again at 0 in steps of 32 KiB.
ExchangeMemoryElement interleaved(std::uint32_t index) {
  return {.interleaved = true, .index = index};
}

TEST(MemoryElementTest, WalksEveryElementOfAWordRange) {
  struct Case {
    const char* name;
    std::uint32_t address;
    std::uint32_t words;
    std::vector<ExchangeMemoryElement> elements;
  };
  // The range end is exclusive: 0x1000 words from 0x8000 end at 0xC000 and stay in element 2,
  // while 2 words from 0x3FFC end at 0x4004 and reach element 1. Eight words from 0x7FFF0 end at
  // 0x80010, leaving ordinary element 31 for interleaved element 0. In the last case both the byte
  // count and the end saturate, so the walk stops in the element it started in.
  const Case cases[] = {
      {"empty", 0x1234, 0, {}},
      {"one exact element", 0x8000, 0x1000, {standard(2)}},
      {"crossing 16 KiB", 0x3FFC, 2, {standard(0), standard(1)}},
      {"crossing 0x80000", 0x7FFF0, 8, {standard(31), interleaved(0)}},
      {"interleaved 32 KiB", 0x88000, 0x2000, {interleaved(1)}},
      {"saturating end", 0xFFFFFFF0, 0xFFFFFFFF, {interleaved((0xFFFFFFF0 - 0x80000) >> 15)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effective_memory_elements(c.address, c.words), c.elements);
  }
  // The two words do not overlap, yet both lie in ordinary element 25, and that is enough to
  // share. Address 0x98000 lies in interleaved element 3.
  EXPECT_TRUE(spans_share_effective_memory_element(0x65000, 1, 0x65004, 1));
  EXPECT_FALSE(spans_share_effective_memory_element(0x65000, 1, 0x98000, 1));
  // The first range runs 16 bytes past 0x80000, into the element where the second one starts.
  EXPECT_TRUE(spans_share_effective_memory_element(0x7FFF0, 8, 0x80000, 1));
}

TEST(MemoryElementTest, RefreshSortsAndDeduplicatesIterations) {
  // Each iteration covers 0x4000 bytes. From 0x4000 that is exactly element 1, from 0x4010 it
  // spills into element 2, and 0x84000 appears twice but lies within interleaved element 0. The
  // addresses are out of order to exercise the sort.
  PendingTransfer transfer{.source = 0,
                           .destinations = {},
                           .source_addresses = {0x84000, 0x4000, 0x4010, 0x84000},
                           .source_elements = {},
                           .partner = std::nullopt,
                           .source_shard = BlockValueId(0),
                           .source_offset = 0,
                           .words = 0x1000,
                           .width = ExchangeItemWidth::Ordinary32};
  transfer.refresh_source_elements();
  EXPECT_EQ(transfer.source_elements, (std::vector{standard(1), standard(2), interleaved(0)}));
}

// Source offset, source address and both destination addresses all move with `offset`, so piece(0,
// 64) is continued by piece(256, 64).
PendingTransfer piece(std::uint32_t offset, std::uint32_t words) {
  return PendingTransfer{.source = 1,
                         .destinations = {{2, 0x40000 + offset}, {3, 0x50000 + offset}},
                         .source_addresses = {0x10000 + offset},
                         .source_elements = {},
                         .partner = std::nullopt,
                         .source_shard = BlockValueId(4),
                         .source_offset = offset,
                         .words = words,
                         .width = ExchangeItemWidth::Ordinary32};
}

TEST(CoalesceTest, MergesContinuationsUpToTheMessageLimit) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> input;
    std::vector<std::uint32_t> words;
    std::vector<std::uint32_t> offsets;  // of the kept transfers, so that each is the one that opened its run
  };
  // Only the second destination is off, by one word; the sender and the first destination still
  // continue, so every destination has to be checked.
  auto moved_destination = piece(4000 * 4, 148);
  moved_destination.destinations[1].second += 4;
  auto other_shard = piece(4000 * 4, 148);
  other_shard.source_shard = BlockValueId(5);
  // In the last case the first two pieces join to 128 words, the other shard stands alone, 8 + 8
  // words join to 16, and the piece at 1024 does not start at byte 64 where that run ends. The
  // survivors have to move forward over the slots that merging freed.
  const Case cases[] = {
      {"sum 4148 merges", {piece(0, 4000), piece(4000 * 4, 148)}, {4148}, {0}},
      {"sum 4149 stays apart", {piece(0, 4000), piece(4000 * 4, 149)}, {4000, 149}, {0, 16000}},
      {"broken destination continuation", {piece(0, 4000), moved_destination}, {4000, 148}, {0, 16000}},
      {"other shard", {piece(0, 4000), other_shard}, {4000, 148}, {0, 16000}},
      {"three in a row", {piece(0, 64), piece(256, 64), piece(512, 64)}, {192}, {0}},
      {"runs after a merge move forward",
       {piece(0, 64), piece(256, 64), other_shard, piece(0, 8), piece(32, 8), piece(1024, 4)},
       {128, 148, 16, 4},
       {0, 16000, 0, 1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = coalesce_pending_transfers(c.input);
    std::vector<std::uint32_t> words;
    for (const auto& t : kept) words.push_back(t.words);
    std::vector<std::uint32_t> offsets;
    for (const auto& t : kept) offsets.push_back(t.source_offset);
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(offsets, c.offsets);
    // A run keeps the addresses of the piece that opened it.
    EXPECT_EQ(kept.front().source_addresses, c.input.front().source_addresses);
  }
}

// A transfer that grows gets the source elements of its whole range; one that keeps its words keeps its
// elements, and empty elements stay empty (their owner makes them once transfers are whole).
TEST(CoalesceTest, AGrownTransferGetsTheElementsOfItsWholeRange) {
  // Fills the elements for the piece's own range, as they stand before any merge.
  const auto with_elements = [](PendingTransfer transfer) {
    transfer.refresh_source_elements();
    return transfer;
  };
  // The second case joins 64 + 64 + 4000 = 4128 words, or 16512 bytes, which passes the 16384-byte
  // element end by 128 bytes. The piece at 17 * 1024 starts beyond the end of that run, so it
  // stays apart and keeps its own element 5.
  struct Case {
    const char* name;
    std::vector<PendingTransfer> input;
    std::vector<std::vector<ExchangeMemoryElement>> elements;  // of the kept transfers
  };
  // Element 4 holds bytes 0x10000..0x13FFF: 4000 words from 0x10000 stay inside it, 4148 reach element 5.
  const Case cases[] = {
      {"merged across an element end",
       {with_elements(piece(0, 4000)), with_elements(piece(4000 * 4, 148))},
       {{standard(4), standard(5)}}},
      {"three merged, then one apart",
       {with_elements(piece(0, 64)), with_elements(piece(256, 64)), with_elements(piece(512, 4000)),
        with_elements(piece(17 * 1024, 8))},
       {{standard(4), standard(5)}, {standard(5)}}},
      {"left empty", {piece(0, 4000), piece(4000 * 4, 148)}, {{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<ExchangeMemoryElement>> elements;
    // Elements left over from the opening piece alone would give only element 4 in the first case.
    for (const PendingTransfer& transfer : coalesce_pending_transfers(c.input)) {
      elements.push_back(transfer.source_elements);
    }
    EXPECT_EQ(elements, c.elements);
  }
}

}  // namespace
}  // namespace zel_codegen::exchange
