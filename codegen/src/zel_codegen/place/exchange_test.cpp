/*
 * Checks the conflict score in two ways: against a slower reference on random inputs, and against
 * hand-worked totals for edge cases. The reference weighs each source and destination span pair on
 * its own, whereas the score first groups spans by element list. Both must agree, because spans
 * with the same list share elements with the same partners and products distribute over the summed
 * bytes.
 */
#include "zel_codegen/place/exchange.hpp"

#include <gtest/gtest.h>

#include <set>

#include "zel_codegen/exchange/types.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::place::exchange {

using low::graph::BlockValueId;
namespace {

using zel_platform::u128;
using Span = ExchangeConflicts::Span;

Placement placed(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> addresses) {
  Placement placement;
  for (const auto& [shard, address] : addresses) placement.shard_addresses[BlockValueId(shard)] = address;
  return placement;
}

// The score as a plain sum over span pairs, without grouping.
u128 brute_force(const ExchangeConflicts& conflicts, const Placement& placement) {
  const auto elements = [&placement](const Span& span) {
    // The sum is taken in 64 bits and then capped, matching the saturation in the score; a 32-bit
    // sum would wrap to a low address.
    const std::uint64_t start = std::min<std::uint64_t>(
        std::uint64_t{placement.shard_addresses.at(span.shard)} + span.offset, 0xFFFFFFFF);
    // Rounds up to whole words, so 5 bytes cover 8. The cap matters from 0xFFFFFFFD up, where
    // rounding gives 2^32.
    const std::uint64_t length = std::min<std::uint64_t>((std::uint64_t{span.bytes} + 3) / 4 * 4, 0xFFFFFFFF);
    const auto list =
        zel_codegen::exchange::byte_range_memory_elements(static_cast<std::uint32_t>(start), length);
    return std::set<zel_codegen::exchange::ExchangeMemoryElement>(list.begin(), list.end());
  };
  u128 total = 0;
  for (const auto& transfer : conflicts.transfers) {
    for (const Span& source : transfer.sources) {
      const auto source_elements = elements(source);
      for (const Span& destination : transfer.destinations) {
        const auto destination_elements = elements(destination);
        const bool shared = std::any_of(source_elements.begin(), source_elements.end(),
                                        [&](const auto& e) { return destination_elements.contains(e); });
        // The weight uses the unrounded byte counts; rounding only affects which elements are
        // covered. Widening one factor first keeps the product out of 32-bit arithmetic.
        if (shared) total += u128{source.bytes} * destination.bytes;
      }
    }
  }
  return total;
}

TEST(ExchangeConflictsTest, ScoreEqualsTheSumOverSharingSpanPairs) {
  zel_platform::CheckRng rng(0x73636f7265);
  for (int random_case = 0; random_case < 200; ++random_case) {
    SCOPED_TRACE(random_case);
    Placement placement;
    for (std::uint32_t shard = 0; shard < 4; ++shard) {
      // The range straddles 0x80000, so shards fall on both sides of the boundary between standard
      // and interleaved memory. The mask aligns the base to a word, but span offsets stay
      // unaligned.
      placement.shard_addresses[BlockValueId(shard)] = rng.uniform_inclusive(0x70000U, 0x90000U) & ~3U;
    }
    ExchangeConflicts conflicts;
    const auto span = [&rng] {
      // With four shards to draw from, spans often repeat a shard, within one side or across both.
      // A length of zero is possible too.
      return Span{rng.uniform_inclusive(0U, 0x6000U), rng.uniform_inclusive(0U, 0x9000U),
                  BlockValueId(rng.uniform_inclusive(0U, 3U))};
    };
    // Zero transfers, or transfers with an empty side, are drawn as well and must score 0.
    for (std::uint32_t transfer = rng.uniform_inclusive(0U, 3U); transfer > 0; --transfer) {
      ExchangeConflicts::Transfer t;
      for (std::uint32_t n = rng.uniform_inclusive(0U, 4U); n > 0; --n) t.sources.push_back(span());
      for (std::uint32_t n = rng.uniform_inclusive(0U, 4U); n > 0; --n) t.destinations.push_back(span());
      conflicts.transfers.push_back(std::move(t));
    }
    EXPECT_TRUE(conflicts.score(placement) == brute_force(conflicts, placement));
  }
}

TEST(ExchangeConflictsTest, EmptySpansAndDistinctMemoriesNeverConflict) {
  // A zero-byte span touches nothing; standard element 0 and interleaved element 0 differ.
  const ExchangeConflicts conflicts{{{.sources = {{0, 0, BlockValueId(0)}, {0, 64, BlockValueId(1)}},
                                      .destinations = {{0, 64, BlockValueId(0)}, {0, 64, BlockValueId(2)}}}}};
  // In the second call below, the two destinations have the same address and length, so they form
  // one footprint of 128 bytes: 64 * 128 equals the expected 2 * 64 * 64.
  EXPECT_TRUE(conflicts.score(placed({{0, 0x80000}, {1, 0x0}, {2, 0x80000}})) == 0);
  // Moving shard 1 into interleaved element 0 makes both destination spans conflict with it.
  EXPECT_TRUE(conflicts.score(placed({{0, 0x80000}, {1, 0x80040}, {2, 0x80000}})) == 2 * 64 * 64);
  // The empty placement is allowed here because addresses are looked up per span, and there are
  // none.
  EXPECT_TRUE(ExchangeConflicts{}.score(Placement{}) == 0);
}

TEST(ExchangeConflictsTest, SpanStartsSaturateAndSumsUse128Bits) {
  // A span whose start would pass the top of the address space starts at 0xFFFFFFFF.
  const ExchangeConflicts high{
      {{.sources = {{0xFFFFFFFF, 0xFFFFFFFF, BlockValueId(0)}}, .destinations = {{0, 4, BlockValueId(1)}}}}};
  // Wrapping in 32 bits would put the source at 0xF, next to the destination at 0x10, and give a
  // conflict.
  EXPECT_TRUE(high.score(placed({{0, 0x10}, {1, 0x10}})) == 0);
  EXPECT_TRUE(high.score(placed({{0, 0x10}, {1, 0xFFFFFFF0}})) == 0);
  // Three products of nearly 2^64 each: the sum passes 64 bits.
  ExchangeConflicts big;
  ExchangeConflicts::Transfer transfer;
  // Source and destination are the same range of one shard, so they are certain to share elements.
  transfer.sources.assign(1, {0, 0xFFFFFFFF, BlockValueId(0)});
  transfer.destinations.assign(1, {0, 0xFFFFFFFF, BlockValueId(0)});
  big.transfers.assign(3, transfer);
  // This is 2^64 - 2^33 + 1, which still fits 64 bits; adding a second one already does not.
  const u128 one = u128{0xFFFFFFFF} * 0xFFFFFFFF;
  EXPECT_TRUE(big.score(placed({{0, 0}})) == 3 * one);
}

}  // namespace
}  // namespace zel_codegen::place::exchange
