/*
 * Checks how logical exchanges become pending transfers by building small placed programs,
 * preparing them and comparing the result with hand-computed addresses, offsets and word counts.
 * Single exchanges go through `prepare_transfer`, whose results also serve as the reference for
 * `prepare_phase`, which prepares runs of exchanges in parallel with a span cache per run.
 * Transfers are mostly compared as short tuples, and the helper that builds those tuples checks
 * the fields it drops. The last test asks the span cache directly and compares its answers with
 * uncached walks of the storage.
 */
#include "zel_codegen/exchange/prepare.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zel_codegen/exchange/test_support/program.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::exchange {
namespace {

using low::graph::BlockValueId;
using low::graph::LogicalExchange;
using low::graph::ShardDefinition;
using test_support::logical_exchange;
using test_support::PlacedProgram;
using zel_platform::testing::IsErrDebug;
using zel_platform::testing::IsOk;

// (sender, first source address, source offset, destination (tile, address) list, words) of a transfer.
using Summary = std::tuple<std::uint16_t, std::uint32_t, std::uint32_t,
                           std::vector<std::pair<std::uint16_t, std::uint32_t>>, std::uint32_t>;

// Reduces transfers to tuples that a table can spell out. The fields missing from the tuple are
// checked on the way, so a wrong one still fails the calling test. The source elements must be
// filled in, which holds for `prepare_transfer` and `prepare_phase` but not for
// `append_prepared_transfers`, which leaves them empty.
std::vector<Summary> summarize(const std::vector<PendingTransfer>& transfers) {
  std::vector<Summary> out;
  for (const PendingTransfer& t : transfers) {
    EXPECT_EQ(t.source_addresses.size(), 1u);
    EXPECT_EQ(t.source_elements, effective_memory_elements(t.source_addresses.front(), t.words));
    EXPECT_EQ(t.width, ExchangeItemWidth::Ordinary32);
    EXPECT_FALSE(t.partner.has_value());
    out.emplace_back(t.source, t.source_addresses.front(), t.source_offset, t.destinations, t.words);
  }
  return out;
}

// A two-tile program: shard 0 (8192 f32 on tile 0 at 0x10000) and shard 1 (8192 f32 on tile 1 at 0x20000).
struct TwoTiles {
  // Declared first because members initialise in declaration order and both shard ids below come
  // from calls on it.
  PlacedProgram placed{2};
  BlockValueId source = placed.add_shard(0, 8192, 0x10000);
  BlockValueId target = placed.add_shard(1, 8192, 0x20000);
};

TEST(PrepareTransferTest, EdgeCasesOfOneLogicalExchange) {
  struct Case {
    const char* name;
    // Takes the program by mutable reference so that a case can add its own shards before it names
    // them in the exchange.
    std::function<LogicalExchange(TwoTiles&)> build;
    std::vector<Summary> transfers;  // when `error` is empty
    std::string error;               // debug form of the expected error
  };
  using V = PlacedProgram;
  // Each failing case must get past the checks that run before its own: source address, then alias
  // and address of each destination, then an empty destination list, then byte totals, and last
  // alignment and address sums while chunks are cut. Element ranges are in f32 unless a case adds
  // an f16 shard, so 4149 elements are 0x40D4 bytes and split into 4148 words and 1 word.
  const std::vector<Case> cases = {
      {"0x4000 bytes are one message",
       [](TwoTiles& p) { return logical_exchange(V::view(p.source, 0, 4096), {V::view(p.target, 0, 4096)}); },
       {{0, 0x10000, 0, {{1, 0x20000}}, 4096}},
       ""},
      {"0x40D4 bytes are the largest message and one word",
       [](TwoTiles& p) { return logical_exchange(V::view(p.source, 0, 4149), {V::view(p.target, 0, 4149)}); },
       {{0, 0x10000, 0, {{1, 0x20000}}, 4148}, {0, 0x140D0, 0x40D0, {{1, 0x240D0}}, 1}},
       ""},
      {"offsets inside both shards, two destinations",
       [](TwoTiles& p) {
         // Placed on the sender's own tile: a destination there is listed like any other. Element
         // 16 of the source is byte 0x40 and element 100 of the target is byte 0x190, and one
         // message of 32 words serves both destinations.
         const BlockValueId other = p.placed.add_shard(0, 64, 0x30000);
         return logical_exchange(V::view(p.source, 16, 48),
                                 {V::view(p.target, 100, 132), V::view(other, 0, 32)});
       },
       {{0, 0x10040, 0x40, {{1, 0x20190}, {0, 0x30000}}, 32}},
       ""},
      {"alike destinations and one with other extents, each at its own bytes",
       [](TwoTiles& p) {
         // Same format, shard extents and view as the target, so this destination reuses the
         // target's spans and differs only in tile and base address. The third view has other
         // extents and needs its own spans, which start at 64 * 4 = 0x100.
         const BlockValueId alike = p.placed.add_shard(0, 8192, 0x30000);
         return logical_exchange(V::view(p.source, 0, 32), {V::view(p.target, 0, 32), V::view(alike, 0, 32),
                                                            V::view(p.target, 64, 96)});
       },
       {{0, 0x10000, 0, {{1, 0x20000}, {0, 0x30000}, {1, 0x20100}}, 32}},
       ""},
      {"a destination alike in extents but of another precision has its own size",
       [](TwoTiles& p) {
         // Its extents equal the target's, so only the format comparison keeps it from reusing the
         // previous destination's spans. 32 f16 elements are 64 bytes against the source's 128;
         // with shared spans the totals would agree and the mismatch would go unnoticed.
         const BlockValueId half = p.placed.add_shard(
             1, 8192, 0x30000, ShardDefinition{ShardDefinition::Value{}}, low::test_support::kF16);
         return logical_exchange(V::view(p.source, 0, 32), {V::view(p.target, 0, 32), V::view(half, 0, 32)});
       },
       {},
       "SizeMismatch"},
      {"an exchange of zero bytes has no transfers",
       [](TwoTiles& p) { return logical_exchange(V::view(p.source, 5, 5), {V::view(p.target, 9, 9)}); },
       {},
       ""},
      {"an alias destination is not writable",
       [](TwoTiles& p) {
         // The shard has an address, so the error can only come from its definition being an
         // alias.
         const BlockValueId alias =
             p.placed.add_shard(1, 64, 0x20000, ShardDefinition{ShardDefinition::Alias{p.target}});
         return logical_exchange(V::view(p.source, 0, 64), {V::view(alias, 0, 64)});
       },
       {},
       "InvalidDestination"},
      {"a destination at byte offset 2 is unaligned",
       [](TwoTiles& p) {
         // Both shards are f16, so four elements are 8 bytes on each side and the totals agree.
         // The view of elements 1 to 5 starts at byte 2, which is not a multiple of 4, and the
         // failure therefore comes from the chunk loop.
         const BlockValueId from = p.placed.add_shard(
             0, 16, 0x30000, ShardDefinition{ShardDefinition::Value{}}, low::test_support::kF16);
         const BlockValueId to = p.placed.add_shard(1, 16, 0x30000, ShardDefinition{ShardDefinition::Value{}},
                                                    low::test_support::kF16);
         return logical_exchange(V::view(from, 0, 4), {V::view(to, 1, 5)});
       },
       {},
       "UnalignedPayload"},
      {"a short destination",
       [](TwoTiles& p) { return logical_exchange(V::view(p.source, 0, 64), {V::view(p.target, 0, 63)}); },
       {},
       "SizeMismatch"},
      {"no destination",
       [](TwoTiles& p) { return logical_exchange(V::view(p.source, 0, 64), {}); },
       {},
       "SizeMismatch"},
      {"an unplaced destination",
       [](TwoTiles& p) {
         // Without an address the shard is in the graph but not in the address table, so the
         // lookup finds nothing.
         const BlockValueId unplaced = p.placed.add_shard(1, 64, std::nullopt);
         return logical_exchange(V::view(p.source, 0, 64), {V::view(unplaced, 0, 64)});
       },
       {},
       "UnplacedShard"},
      {"an unplaced source",
       [](TwoTiles& p) {
         const BlockValueId unplaced = p.placed.add_shard(0, 64, std::nullopt);
         return logical_exchange(V::view(unplaced, 0, 64), {V::view(p.target, 0, 64)});
       },
       {},
       "UnplacedShard"},
      {"an address past 32 bits",
       [](TwoTiles& p) {
         // The view starts at element 4, byte 16, and 0xFFFFFFF0 + 16 is exactly 2^32, one more
         // than an address can hold. A view from element 0 would still have a representable start
         // address.
         const BlockValueId high = p.placed.add_shard(1, 64, 0xFFFFFFF0u);
         return logical_exchange(V::view(p.source, 0, 4), {V::view(high, 4, 8)});
       },
       {},
       "Overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new program for every case, since `build` may add shards and the expected addresses assume
    // only the case's own.
    TwoTiles p;
    const LogicalExchange exchange = c.build(p);
    const auto prepared = prepare_transfer(p.placed.graph, p.placed.addresses, exchange);
    if (c.error.empty()) {
      ASSERT_THAT(prepared, IsOk());
      EXPECT_EQ(summarize(*prepared), c.transfers);
      for (const PendingTransfer& t : *prepared) EXPECT_EQ(t.source_shard, exchange.source.shard);
    } else {
      EXPECT_THAT(prepared, IsErrDebug(c.error));
    }
  }
}

TEST(PrepareTransferTest, ReorderedDestinationTakesTheSpansInLogicalOrder) {
  // Row-major source, destination in the output lane order: the orders differ, so the bytes pair in the
  // view's logical element order, and every chunk ends where a destination span ends.
  PlacedProgram p(2);
  using namespace low::test_support;
  const BlockValueId source = p.add_tensor(0, tensor(kF16, row_major(), {1, 16}), 0x1000);
  const BlockValueId target = p.add_tensor(1, tensor(kF16, amp(AmpOrder::Output), {1, 16}), 0x2000);
  const LogicalExchange exchange = logical_exchange(p.whole(source), {p.whole(target)});
  // Guards the premise of the test: were the spans paired in storage order, the offsets below
  // would not apply.
  ASSERT_FALSE(exchange.span_order(p.graph.shards));
  const auto prepared = prepare_transfer(p.graph, p.addresses, exchange);
  ASSERT_THAT(prepared, IsOk());
  std::vector<Summary> expected;
  // Byte offset in the destination of each successive pair of f16 elements. Elements 0 and 1 lie
  // at 0, 2 and 3 at 8, and the pairs of the second half fill the gaps from 4. For i = 4 the
  // source address is 0x1010 and the destination address 0x2004.
  const std::uint32_t destination_offsets[] = {0, 8, 16, 24, 4, 12, 20, 28};
  // Eight messages of one word cover the 32 bytes of 16 f16 elements. The source advances evenly
  // by 4 bytes, and it is the destination's jumps that cut the chunks.
  for (std::uint32_t i = 0; i < 8; ++i) {
    expected.emplace_back(
        0, 0x1000 + 4 * i, 4 * i,
        std::vector<std::pair<std::uint16_t, std::uint32_t>>{{1, 0x2000 + destination_offsets[i]}}, 1);
  }
  EXPECT_EQ(summarize(*prepared), expected);

  // Copied in physical order, the same shards pair as one run.
  LogicalExchange physical = exchange;
  // Only the order changes. The bytes then keep their storage positions, so the 32 bytes are
  // contiguous on both sides and fit one message.
  physical.order = low::copy::CopyOrder::Physical;
  EXPECT_THAT(prepare_transfer(p.graph, p.addresses, physical),
              zel_platform::testing::IsOkAndHolds(testing::SizeIs(1)));
}

TEST(PreparePhaseTest, ConcatenatesInExchangeOrderAndAdjacentPiecesCoalesce) {
  TwoTiles p;
  using V = PlacedProgram;
  // The second exchange starts where the first ends on both tiles: 64 words are 0x100 bytes,
  // giving 0x10100 and 0x20100.
  p.placed.add_phase({logical_exchange(V::view(p.source, 0, 64), {V::view(p.target, 0, 64)}),
                      logical_exchange(V::view(p.source, 64, 128), {V::view(p.target, 64, 128)})});
  const auto prepared = prepare_phase(p.placed.graph, p.placed.addresses, p.placed.graph.exchange_phases[0]);
  ASSERT_THAT(prepared, IsOk());
  EXPECT_EQ(summarize(*prepared), (std::vector<Summary>{{0, 0x10000, 0, {{1, 0x20000}}, 64},
                                                        {0, 0x10100, 0x100, {{1, 0x20100}}, 64}}));
  // Preparation itself keeps one transfer per exchange here; joining them is a separate step,
  // which must also leave source elements that match the merged 128 words, as `summarize` checks.
  EXPECT_EQ(summarize(coalesce_pending_transfers(*prepared)),
            (std::vector<Summary>{{0, 0x10000, 0, {{1, 0x20000}}, 128}}));
}

TEST(PreparePhaseTest, ExchangesOfManyRunsComeInExchangeOrderAtAnyThreadCount) {
  // Exchanges are prepared in runs side by side and their transfers gathered side by side: the list is each
  // exchange's own transfers in exchange order, on any thread count.
  TwoTiles p;
  using V = PlacedProgram;
  std::vector<LogicalExchange> exchanges;
  std::vector<PendingTransfer> expected;
  // 300 exchanges at 64 a run make five runs, the last holding 44, so both run boundaries and a
  // partly filled run are covered.
  for (std::uint32_t k = 0; k < 300; ++k) {
    // Pieces of 1 to 48 words, taken from the front and laid from the back, so that none is another's copy.
    const std::uint32_t words = 1 + (k * 7) % 48;
    // For k = 1 this gives 8 words from element 13, laid at elements 8171 to 8179 of the target.
    // The largest start is 299 * 13 = 3887, so every piece stays inside both shards.
    const std::uint32_t start = (k * 13) % 4096;
    exchanges.push_back(logical_exchange(V::view(p.source, start, start + words),
                                         {V::view(p.target, 8192 - start - words, 8192 - start)}));
    // Prepared without a cache, so the reference does not depend on the span sharing that a run
    // uses.
    const auto alone = prepare_transfer(p.placed.graph, p.placed.addresses, exchanges.back());
    ASSERT_THAT(alone, IsOk());
    expected.insert(expected.end(), alone->begin(), alone->end());
  }
  p.placed.add_phase(std::move(exchanges));
  for (const std::size_t threads : {1u, 8u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const auto prepared = zel_platform::pool::with_thread_limit(threads, [&] {
      return prepare_phase(p.placed.graph, p.placed.addresses, p.placed.graph.exchange_phases[0]);
    });
    ASSERT_THAT(prepared, IsOk());
    // Compares whole transfers rather than summaries, so every field that takes part in equality
    // must match.
    EXPECT_EQ(*prepared, expected);
  }
}

TEST(PreparePhaseTest, FailureLogsTheExchangeWithItsFields) {
  TwoTiles p;
  using V = PlacedProgram;
  const BlockValueId unplaced = p.placed.add_shard(1, 64, std::nullopt);
  // An empty phase comes first so that the failing one has id 1. The failing exchange is likewise
  // second in its phase, so neither logged number can pass by being a default zero.
  p.placed.add_phase({});
  p.placed.add_phase({logical_exchange(V::view(p.source, 0, 64), {V::view(p.target, 0, 64)}),
                      logical_exchange(V::view(p.source, 0, 64), {V::view(unplaced, 0, 64)})});
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Error,
                                                                              "zel_codegen::exchange");
  const zel_platform::log::ScopedSubscriber scoped(capture);
  EXPECT_THAT(prepare_phase(p.placed.graph, p.placed.addresses, p.placed.graph.exchange_phases[1]),
              IsErrDebug("UnplacedShard"));
  const auto events = capture->events_with_message("failed to prepare logical exchange transfer");
  // The exchange that succeeds must log nothing. This is an assertion that stops the test, because
  // the lines below index the first event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("phase"), "1");
  EXPECT_EQ(events[0].field("transfer"), "1");
  EXPECT_EQ(events[0].field("error"), "UnplacedShard");
  EXPECT_EQ(events[0].field("provenance"),
            zel_platform::debug_string(p.placed.graph.exchange_phases[1].provenance));
  EXPECT_EQ(events[0].field("source"), zel_platform::debug_string(V::view(p.source, 0, 64)));
  EXPECT_EQ(events[0].field("destinations"),
            zel_platform::debug_string(std::vector<low::graph::ShardView>{V::view(unplaced, 0, 64)}));
}

// Views that lie alike in alike shards share one walk wherever the shards lie in their tensor, and every
// answer is the view's own walk; a view outside its shard fails as its walk does.
TEST(ViewSpanCacheTest, SharesTheWalkOfViewsAlikeRelativeToTheirShards) {
  using namespace low::test_support;
  using low::graph::BlockValue;
  using low::graph::ShardView;
  const mid::layout::TensorType type = tensor(kF16, amp(AmpOrder::Output), {4, 32});
  // Rows 0-1 and rows 2-3 of the tensor, each with its 32 columns.
  const BlockValue top = shard(0, 0, type, extents({{0, 2, 2}, {0, 32, 32}}));
  const BlockValue bottom = shard(1, 1, type, extents({{2, 4, 4}, {0, 32, 32}}));
  // Rows and columns are those of the whole tensor, not of the shard, so row 3 of the bottom shard
  // is its second row, just as row 1 is the top shard's.
  const auto view = [](const BlockValue& of, std::uint32_t row, std::uint32_t column, std::uint32_t columns) {
    return ShardView{of.id, extents({{row, row + 1, row + 1}, {column, column + columns, column + columns}})};
  };
  // The reference answer, taken straight from storage without a cache, with the same choice
  // between storage and logical order.
  const auto walked = [](const BlockValue& of, const ShardView& part, bool span_order) {
    const storage::ShardStorage stored{of.tensor_type->format, of.extents};
    return span_order ? storage::physical_byte_spans(stored, part.extents)
                      : storage::byte_spans(stored, part.extents, /*physical_order=*/false);
  };
  for (const bool span_order : {true, false}) {
    SCOPED_TRACE(span_order);
    ViewSpanCache cache;
    const ShardView top_view = view(top, 1, 8, 16);
    const ShardView bottom_view = view(bottom, 3, 8, 16);
    const ShardView elsewhere = view(bottom, 2, 8, 16);
    const auto first = cache.spans(top, top_view, span_order);
    const auto alike = cache.spans(bottom, bottom_view, span_order);
    const auto other = cache.spans(bottom, elsewhere, span_order);
    ASSERT_THAT(first, IsOk());
    ASSERT_THAT(alike, IsOk());
    ASSERT_THAT(other, IsOk());
    // Compares pointers, not contents: equal pointers show that one stored list answers both
    // shards. The double dereferences below compare the spans themselves, and read `first` after
    // later lookups, which relies on lists staying in place for the cache's life.
    EXPECT_EQ(*first, *alike);
    EXPECT_NE(*first, *other);
    EXPECT_EQ(**first, *walked(top, top_view, span_order));
    EXPECT_EQ(**alike, *walked(bottom, bottom_view, span_order));
    EXPECT_EQ(**other, *walked(bottom, elsewhere, span_order));
    // The two rows really have different spans, so sharing a list between them would give wrong
    // bytes.
    EXPECT_NE(**first, **other);
    // Row 1 lies in the top shard only.
    EXPECT_THAT(cache.spans(bottom, view(bottom, 1, 8, 16), span_order), IsErrDebug("Storage(InvalidView)"));
  }
}

}  // namespace
}  // namespace zel_codegen::exchange
