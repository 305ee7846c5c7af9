// Edge cases of copy preparation: in-place reuse and zero fills of window copies, the panel families, factor
// slices, the five modes of mapped views, staging, materialisation joins and row-major unpacking.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "zel_codegen/low/expand/materialize.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/expand/test_support.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::low::expand {
namespace {

using namespace zel_codegen::low::test_support;
using namespace zel_codegen::low::expand::test_support;
using conversion::CopyPair;
using conversion::MaterializationBatch;
using copy::CopyOrder;
using graph::BlockOperation;
using graph::WorkProvenance;
using graph::WorkReason;
using mid::layout::AmpOrder;
using zel_codegen::graph::view::AxisFactorView;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsOk;
using zel_platform::testing::IsOkAndHolds;

const WorkProvenance kCopyProvenance{zel_codegen::graph::OperationId{9}, MidValueId{1},
                                     WorkReason::OperatorInputs};

TileGraphBuilder builder_of(std::uint16_t tiles, std::vector<MidValue> values) {
  auto builder = TileGraphBuilder::create(program_of(tiles, std::move(values)));
  EXPECT_THAT(builder, IsOk());
  return std::move(*builder);
}

MidOperation copy_operation() {
  return operation_of(MidOperationKind{MidOperationKind::Primitive{Primitive{Primitive::Copy{}}}}, {0}, {1});
}

std::size_t count_of(const std::vector<BlockOperation>& operations, auto predicate) {
  return static_cast<std::size_t>(std::ranges::count_if(operations, predicate));
}

TEST(OffsetCopyMappings, ReuseTurnsTheDestinationIntoAViewOfTheSource) {
  TileGraphBuilder builder =
      builder_of(2, {value(0, typed({16, 32}, grid(2))), value(1, typed({16, 32}, grid(2)))});
  const auto sources = builder.value_shards()[0];
  const auto destinations = builder.value_shards()[1];
  std::vector<BlockOperation> operations;
  const auto pairs = materialize::offset_copy_mappings(builder, copy_operation(), sources, destinations, {},
                                                       true, operations);
  ASSERT_THAT(pairs, IsOk());
  EXPECT_TRUE(pairs->empty());
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(builder.shard(destinations[i]).definition.is<ShardDefinition::Unmaterialized>());
    EXPECT_EQ(builder.shard_substitutions.at(destinations[i]),
              (ShardView{sources[i], builder.shard(sources[i]).extents}));
  }
}

TEST(OffsetCopyMappings, ReuseConditionsTable) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> offsets;
    std::uint16_t source_offset;
    ElementOrder destination_order;
    Precision destination_precision;
    bool reuse_local;
  };
  const std::vector<Case> ordinary{
      {"flag off", {}, 0, row_major(), kF16, false},
      {"nonzero offset", {1}, 0, row_major(), kF16, true},
      {"source on another tile", {}, 1, row_major(), kF16, true},
      {"other element order", {}, 0, amp(AmpOrder::Output), kF16, true},
      {"other precision", {}, 0, row_major(), kF32, true},
  };
  for (const Case& c : ordinary) {
    SCOPED_TRACE(c.name);
    TileGraphBuilder builder = builder_of(
        2, {value(0, typed({34, 32}, grid(2)), c.source_offset),
            value(1, typed({32, 32}, grid(2, 1, 1, c.destination_order), c.destination_precision))});
    std::vector<BlockOperation> operations;
    const auto pairs =
        materialize::offset_copy_mappings(builder, copy_operation(), builder.value_shards()[0],
                                          builder.value_shards()[1], c.offsets, c.reuse_local, operations);
    ASSERT_THAT(pairs, IsOk());
    EXPECT_FALSE(pairs->empty());
    EXPECT_TRUE(builder.shard_substitutions.empty());
  }
}

TEST(OffsetCopyMappings, ZeroFillsAnUncoveredDestinationAndRefusesOverflowingOffsets) {
  // Destination rows [0, 4) and [4, 8) (padded to 10) over a source of 4 rows: the second is filled.
  const Layout padded{row_major(),
                      TensorTiling{2,
                                   1,
                                   {AxisTiling{.axis = TensorAxis::from_start(0),
                                               .partitions = 2,
                                               .padding_groups = 1,
                                               .block_size = 1,
                                               .padding_multiple = 1,
                                               .shard_padding_multiple = 5,
                                               .padding = mid::layout::Padding::Zero,
                                               .tile_stride = std::nullopt}}},
                      MemoryClass::Zel21Standard};
  TileGraphBuilder builder =
      builder_of(2, {value(0, typed({4, 6}, layout(row_major()))), value(1, typed({8, 6}, padded))});
  const auto destinations = builder.value_shards()[1];
  std::vector<BlockOperation> operations;
  const auto pairs = materialize::offset_copy_mappings(builder, copy_operation(), builder.value_shards()[0],
                                                       destinations, {}, false, operations);
  ASSERT_THAT(pairs, IsOk());
  ASSERT_EQ(pairs->size(), 1u);
  EXPECT_EQ(pairs->front().second.shard, destinations[0]);
  ASSERT_EQ(operations.size(), 1u);
  const auto& run =
      builder.kernel_runs.at(std::get<BlockOperation::Compute>(operations[0].value).run.index());
  const std::uint32_t rows = builder.shard(destinations[1]).extents[0].physical_size();
  EXPECT_EQ(run.kernel(), (TileKernelSpec{TileKernelSpec::FillZero{0, rows * 6 * 2, false}}));
  EXPECT_EQ(run.provenance(), operation_provenance(copy_operation()));

  std::vector<BlockOperation> more;
  EXPECT_THAT(
      materialize::offset_copy_mappings(builder, copy_operation(), builder.value_shards()[0], destinations,
                                        std::vector<std::uint32_t>{0xFFFFFFFFu}, false, more),
      IsErr("too many logical shards or exchange phases"));
}

TEST(MicroPanelMappings, PanelFamilies) {
  struct Case {
    const char* name;
    ElementOrder source;
    ElementOrder destination;
    Precision precision;
    bool present;
  };
  const std::vector<Case> cases{
      {"block-major to transposed-left", block_major(16, 16), amp(AmpOrder::TransposedLeft), kF16, true},
      {"transposed block-major to left", transposed_block_major(16, 16), amp(AmpOrder::Left), kF16, true},
      {"left to transposed right", amp(AmpOrder::Left), amp(AmpOrder::TransposedRight), kF16, true},
      {"block-major to left", block_major(16, 16), amp(AmpOrder::Left), kF16, false},
      {"row-major", row_major(), row_major(), kF16, false},
      {"output", amp(AmpOrder::Output), amp(AmpOrder::Output), kF16, false},
      {"f32 never", block_major(16, 16), amp(AmpOrder::TransposedLeft), kF32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<graph::BlockValue> shards{
        shard(0, 0, tensor(c.precision, c.source, {32, 32}), whole({32, 32})),
        shard(1, 1, tensor(c.precision, c.destination, {32, 32}), whole({32, 32}))};
    const auto result =
        materialize::micro_panel_mappings(shards, {CopyPair{full_view(shards[0]), full_view(shards[1])}});
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->has_value(), c.present);
    if (c.present) {
      EXPECT_EQ((*result)->size(), 4u);  // 2 × 2 panels of 16 × 16
    }
  }
  const auto empty = materialize::micro_panel_mappings({}, {});
  ASSERT_THAT(empty, IsOk());
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

// A long list is cut into runs that are mapped side by side: the pieces come back in pair order, and a list
// with a pair that refuses and one that fails answers as the first of the two, on any thread count.
TEST(MicroPanelMappings, LongListsAnswerAsTheirFirstStoppingPair) {
  constexpr std::uint32_t kPairs = 300;  // one 32 × 32 matrix each: several runs
  const std::vector<graph::BlockValue> shards{
      shard(0, 0, tensor(kF16, amp(AmpOrder::Left), {32, 32 * kPairs}), whole({32, 32 * kPairs})),
      shard(1, 1, tensor(kF16, amp(AmpOrder::TransposedRight), {32, 32 * kPairs}), whole({32, 32 * kPairs})),
      // A destination of another precision refuses; a rank-2 view of a rank-3 source fails.
      shard(2, 1, tensor(kF32, amp(AmpOrder::TransposedRight), {32, 32}), whole({32, 32})),
      shard(3, 0, tensor(kF16, amp(AmpOrder::Left), {1, 32, 32}), whole({1, 32, 32}))};
  const auto columns = [](const graph::BlockValue& of, std::uint32_t first) {
    ShardView view = full_view(of);
    view.extents[1] = ShardExtent{view.extents[1].axis, first, first + 32, first + 32};
    return view;
  };
  const auto list = [&](std::optional<std::uint32_t> refused, std::optional<std::uint32_t> failed) {
    std::vector<CopyPair> pairs;
    for (std::uint32_t i = 0; i < kPairs; ++i) {
      if (i == refused) {
        pairs.emplace_back(columns(shards[0], 32 * i), full_view(shards[2]));
      } else if (i == failed) {
        pairs.emplace_back(ShardView{shards[3].id, whole({32, 32})}, columns(shards[1], 32 * i));
      } else {
        pairs.emplace_back(columns(shards[0], 32 * i), columns(shards[1], 32 * i));
      }
    }
    return pairs;
  };
  struct Case {
    const char* name;
    std::optional<std::uint32_t> refused;
    std::optional<std::uint32_t> failed;
  };
  const std::vector<Case> cases{
      {"every pair maps", std::nullopt, std::nullopt},
      {"a refusal in the last run", 290, std::nullopt},
      {"a refusal, then a failure", 250, 280},
      {"a failure, then a refusal", 5, 290},
      {"a refusal first, a failure last", 0, kPairs - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CopyPair> pairs = list(c.refused, c.failed);
    for (const std::size_t threads : {1, 8}) {
      SCOPED_TRACE(threads);
      const auto result = zel_platform::pool::with_thread_limit(
          threads, [&] { return materialize::micro_panel_mappings(shards, pairs); });
      if (c.failed && (!c.refused || *c.failed < *c.refused)) {
        EXPECT_THAT(result, IsErr("operator implementation plan is invalid for tile expansion"));
        continue;
      }
      ASSERT_THAT(result, IsOk());
      ASSERT_EQ(result->has_value(), !c.refused);
      if (c.refused) continue;
      // 2 × 2 panels per pair, the pairs in list order.
      ASSERT_EQ((*result)->size(), 4 * kPairs);
      for (std::uint32_t i = 0; i < kPairs; ++i) {
        for (std::uint32_t panel = 0; panel < 4; ++panel) {
          const auto& [source, destination] = (**result)[4 * i + panel];
          const std::uint32_t first = 32 * i + 16 * (panel % 2);
          EXPECT_EQ(source.extents[1].start, first);
          EXPECT_EQ(destination.extents[1].start, first);
          EXPECT_EQ(source.extents[0].start, 16 * (panel / 2));
        }
      }
    }
  }
}

// Panels are laid out per matrix: a batched pair is cut matrix by matrix, each piece one element of the
// batch axis at the same index on both sides. Before, any batched pair failed the whole copy.
TEST(MicroPanelMappings, BatchedPairsSplitIntoMatrices) {
  const std::vector<graph::BlockValue> shards{
      shard(0, 0, tensor(kF16, amp(AmpOrder::Left), {3, 32, 32}), whole({3, 32, 32})),
      shard(1, 1, tensor(kF16, amp(AmpOrder::TransposedRight), {3, 32, 32}), whole({3, 32, 32}))};
  const auto result =
      materialize::micro_panel_mappings(shards, {CopyPair{full_view(shards[0]), full_view(shards[1])}});
  ASSERT_THAT(result, IsOk());
  ASSERT_TRUE(result->has_value());
  ASSERT_EQ((*result)->size(), 12u);  // 3 matrices of 2 × 2 panels
  for (std::size_t i = 0; i < 12; ++i) {
    const auto& [source, destination] = (**result)[i];
    const std::uint32_t batch = static_cast<std::uint32_t>(i / 4);
    EXPECT_EQ(source.extents[0].start, batch);
    EXPECT_EQ(source.extents[0].logical_end, batch + 1);
    EXPECT_EQ(destination.extents[0].start, batch);
    EXPECT_EQ(destination.extents[0].physical_end, batch + 1);
  }
  // Batch axes of different lengths pair nothing.
  CopyPair uneven{full_view(shards[0]), full_view(shards[1])};
  uneven.second.extents[0].logical_end = uneven.second.extents[0].physical_end = 2;
  const auto refused = materialize::micro_panel_mappings(shards, {uneven});
  ASSERT_THAT(refused, IsOk());
  EXPECT_FALSE(refused->has_value());
  // Two batch axes split one after the other: the matrices in row-major order of (first, second) index, and
  // the caller's pairs left as they were.
  const std::vector<graph::BlockValue> deep{
      shard(0, 0, tensor(kF16, amp(AmpOrder::Left), {2, 3, 32, 32}), whole({2, 3, 32, 32})),
      shard(1, 1, tensor(kF16, amp(AmpOrder::TransposedRight), {2, 3, 32, 32}), whole({2, 3, 32, 32}))};
  const std::vector<CopyPair> batched{CopyPair{full_view(deep[0]), full_view(deep[1])}};
  const auto split = materialize::micro_panel_mappings(deep, batched);
  ASSERT_THAT(split, IsOk());
  ASSERT_TRUE(split->has_value());
  ASSERT_EQ((*split)->size(), 24u);  // 2 × 3 matrices of 2 × 2 panels
  for (std::size_t i = 0; i < 24; ++i) {
    const auto& [source, destination] = (**split)[i];
    const auto matrix = static_cast<std::uint32_t>(i / 4);
    EXPECT_EQ(source.extents[0].start, matrix / 3);
    EXPECT_EQ(source.extents[1].start, matrix % 3);
    EXPECT_EQ(destination.extents[0].logical_end, matrix / 3 + 1);
    EXPECT_EQ(destination.extents[1].logical_end, matrix % 3 + 1);
  }
  EXPECT_EQ(batched.front(), (CopyPair{full_view(deep[0]), full_view(deep[1])}));
}

TEST(WindowViewMappings, SlicesTheMergeAxisInIndexOrder) {
  // Source [2, 6] seen with axis 1 split by 3 into axis 0: output [6, 2].
  TileGraphBuilder builder = builder_of(
      1, {value(0, typed({2, 6}, layout(row_major()))), value(1, typed({6, 2}, layout(row_major())))});
  const AxisFactorView view(1, 0, 3);
  EXPECT_THAT(materialize::window_view_mappings(builder, builder.value_shards()[0], {}, view, {}),
              IsOkAndHolds(std::vector<CopyPair>{}));
  // A destination of rows [1, 4) and columns [0, 2).
  const BlockValueId destination =
      *builder.push_shard(shard(0, 0, typed({6, 2}, layout(row_major())), extents({{1, 4, 4}, {0, 2, 2}})));
  const auto pairs = materialize::window_view_mappings(builder, builder.value_shards()[0],
                                                       std::vector<BlockValueId>{destination}, view, {});
  ASSERT_THAT(pairs, IsOk());
  const BlockValueId source = builder.value_shards()[0][0];
  // Output row n, column c is source row n / 3, column (n mod 3) × 2 + c.
  const std::vector<CopyPair> expected{
      {ShardView{source, extents({{0, 1, 1}, {2, 4, 4}})},
       ShardView{destination, extents({{1, 2, 2}, {0, 2, 2}})}},
      {ShardView{source, extents({{0, 1, 1}, {4, 6, 6}})},
       ShardView{destination, extents({{2, 3, 3}, {0, 2, 2}})}},
      {ShardView{source, extents({{1, 2, 2}, {0, 2, 2}})},
       ShardView{destination, extents({{3, 4, 4}, {0, 2, 2}})}},
  };
  EXPECT_EQ(*pairs, expected);
}

// A one-input program: value 0 (the source) and value 1 (the destination), each with one shard per tile.
struct Mapped {
  TileGraphBuilder builder;
  std::vector<CopyPair> pairs;  // a same-tile pair (tile 0), then a cross-tile pair (tile 0 to tile 1)
  MaterializationBatch batch;
  std::vector<BlockOperation> operations;

  Mapped(ElementOrder order, MemoryClass memory = MemoryClass::Zel21Standard)
      : builder(builder_of(2, {value(0, typed({32, 32}, with_memory(grid(2, 1, 1, order), memory))),
                               value(1, typed({32, 32}, grid(2, 1, 1, order)))})) {
    const auto& sources = builder.value_shards()[0];
    const auto& destinations = builder.value_shards()[1];
    pairs.push_back(CopyPair{builder.full_view(sources[0]), builder.full_view(destinations[0])});
    pairs.push_back(CopyPair{builder.full_view(sources[0]), builder.full_view(destinations[1])});
    pairs.back().first.extents[0] = ShardExtent{0, 0, 16, 16};
    pairs.back().second.extents[0] = ShardExtent{0, 16, 32, 32};
  }
  static Layout with_memory(Layout layout, MemoryClass memory) {
    layout.memory_class = memory;
    return layout;
  }
};

// Two preparations of the same pairs made the same copies, multicasts, operations and shards.
void expect_same_preparation(const Mapped& a, const Mapped& b) {
  EXPECT_EQ(a.batch.staging_copies, b.batch.staging_copies);
  EXPECT_EQ(a.batch.final_copies, b.batch.final_copies);
  EXPECT_EQ(a.batch.pending_local_pairs, b.batch.pending_local_pairs);
  EXPECT_EQ(a.batch.semantic_multicasts, b.batch.semantic_multicasts);
  EXPECT_EQ(a.batch.physical_multicasts, b.batch.physical_multicasts);
  EXPECT_EQ(a.operations, b.operations);
  EXPECT_EQ(a.builder.shards, b.builder.shards);
}

TEST(PrepareMappedViews, FiveModes) {
  struct Case {
    const char* name;
    bool physical_mappings;
    bool panels;  // shards in a panel order, so that the micro-panel test succeeds
    bool physical_exchange;
    bool physical_map;
    std::optional<CopyOrder> held;  // none: copied at once
  };
  const std::vector<Case> cases{
      {"physical mappings, semantic exchange", true, false, false, false, std::nullopt},
      {"physical mappings and exchange", true, false, true, true, CopyOrder::Physical},
      {"panel test succeeds", false, true, false, true, CopyOrder::Physical},
      {"panel test fails", false, false, false, false, CopyOrder::Semantic},
      {"panel test fails, physical exchange", false, false, true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mapped m(c.panels ? block_major(16, 16) : row_major());
    ASSERT_THAT(m.builder.prepare_mapped_views(m.pairs, c.physical_mappings, c.physical_exchange,
                                               kCopyProvenance, m.batch, m.operations),
                IsOk());
    const MulticastMap& used = c.physical_map ? m.batch.physical_multicasts : m.batch.semantic_multicasts;
    const MulticastMap& unused = c.physical_map ? m.batch.semantic_multicasts : m.batch.physical_multicasts;
    // Panel pieces: each 16 × 32 pair is cut into two 16 × 16 pieces.
    const std::size_t pieces = c.panels ? 2 : 1;
    EXPECT_EQ(used.size(), pieces);
    EXPECT_TRUE(unused.empty());
    if (c.held) {
      ASSERT_EQ(m.batch.pending_local_pairs.size(), pieces);
      EXPECT_EQ(std::get<2>(m.batch.pending_local_pairs.front()), *c.held);
      EXPECT_TRUE(m.batch.final_copies.empty());
    } else {
      EXPECT_TRUE(m.batch.pending_local_pairs.empty());
      EXPECT_FALSE(m.batch.final_copies.empty());
    }
    EXPECT_TRUE(m.batch.staging_copies.empty());
  }
}

// Pairs are handled destination by destination, in ascending destination order and list order within one
// destination, however the list interleaves them: the same batch, steps and shards as the grouped list.
TEST(PrepareMappedViews, InterleavedDestinationsPrepareAsGrouped) {
  for (const bool physical : {false, true}) {
    SCOPED_TRACE(physical ? "physical" : "semantic");
    const auto prepared = [physical](const std::vector<std::size_t>& order) {
      Mapped m(row_major());
      // The cross-tile pair cut in two row halves: two pairs of destination 1 around the pair of destination
      // 0.
      CopyPair top = m.pairs[1];
      CopyPair bottom = m.pairs[1];
      top.first.extents[1] = ShardExtent{1, 0, 16, 16};
      top.second.extents[1] = ShardExtent{1, 0, 16, 16};
      bottom.first.extents[1] = ShardExtent{1, 16, 32, 32};
      bottom.second.extents[1] = ShardExtent{1, 16, 32, 32};
      const std::vector<CopyPair> listed{top, m.pairs[0], bottom};
      std::vector<CopyPair> pairs;
      for (const std::size_t index : order) pairs.push_back(listed[index]);
      EXPECT_THAT(m.builder.prepare_mapped_views(std::move(pairs), physical, physical, kCopyProvenance,
                                                 m.batch, m.operations),
                  IsOk());
      return m;
    };
    const Mapped interleaved = prepared({0, 1, 2});
    const Mapped grouped = prepared({1, 0, 2});
    expect_same_preparation(interleaved, grouped);
    // Both halves reach destination 1, top first.
    const MulticastMap& sent =
        physical ? grouped.batch.physical_multicasts : grouped.batch.semantic_multicasts;
    EXPECT_EQ(sent.size(), 2U);
  }
}

// A long list is prepared side by side in runs of destinations: the batch, steps and shards are those of the
// destinations prepared one call each, in order, on one thread. Rows of three 16-bit elements make the
// destinations differ: whole shards across tiles, single rows across tiles (packed), and one row on the
// same tile (the other row cleared).
TEST(PrepareMappedViews, LongListsPrepareAsOneDestinationAtATime) {
  constexpr std::uint16_t kTiles = 1200;
  const auto fresh = [] {
    Mapped m(row_major());
    m.builder = builder_of(kTiles, {value(0, typed({2 * kTiles, 3}, grid(kTiles))),
                                    value(1, typed({2 * kTiles, 3}, grid(kTiles)))});
    return m;
  };
  const Mapped shape = fresh();
  const auto& sources = shape.builder.value_shards()[0];
  const auto& destinations = shape.builder.value_shards()[1];
  std::vector<std::vector<CopyPair>> groups(kTiles);
  const auto rows = [&](BlockValueId id, std::uint32_t first, std::uint32_t count) {
    ShardView view = shape.builder.full_view(id);
    const std::uint32_t start = view.extents[0].start + first;
    view.extents[0] = ShardExtent{view.extents[0].axis, start, start + count, start + count};
    return view;
  };
  for (std::uint16_t d = 0; d < kTiles; ++d) {
    const BlockValueId next = sources[(d + 1) % kTiles];
    switch (d % 3) {
      case 0:
        groups[d].emplace_back(rows(next, 0, 2), rows(destinations[d], 0, 2));
        break;
      case 1:
        groups[d].emplace_back(rows(next, 0, 1), rows(destinations[d], 0, 1));
        groups[d].emplace_back(rows(next, 1, 1), rows(destinations[d], 1, 1));
        break;
      default:
        groups[d].emplace_back(rows(sources[d], 0, 1), rows(destinations[d], 0, 1));
    }
  }
  for (const bool physical : {false, true}) {
    SCOPED_TRACE(physical ? "physical" : "semantic");
    Mapped whole = fresh();
    std::vector<CopyPair> pairs;
    for (const auto& group : groups) pairs.insert(pairs.end(), group.begin(), group.end());
    zel_platform::pool::with_thread_limit(8, [&] {
      EXPECT_THAT(whole.builder.prepare_mapped_views(std::move(pairs), physical, physical, kCopyProvenance,
                                                     whole.batch, whole.operations),
                  IsOk());
    });
    Mapped single = fresh();
    zel_platform::pool::with_thread_limit(1, [&] {
      for (const auto& group : groups) {
        EXPECT_THAT(single.builder.prepare_mapped_views(group, physical, physical, kCopyProvenance,
                                                        single.batch, single.operations),
                    IsOk());
      }
    });
    expect_same_preparation(whole, single);
    EXPECT_EQ(whole.builder.kernel_runs, single.builder.kernel_runs);
    // Every kind took part: packed buffers, multicasts, clears.
    EXPECT_GT(whole.builder.shards.size(), 2U * kTiles);
    EXPECT_FALSE((physical ? whole.batch.physical_multicasts : whole.batch.semantic_multicasts).empty());
    EXPECT_FALSE(whole.builder.kernel_runs.empty());
  }
}

TEST(PrepareMappedViews, CopiesAnInterleavedSameTileSourceAtOnce) {
  Mapped m(row_major(), MemoryClass::Zel21Interleaved);
  ASSERT_THAT(m.builder.prepare_mapped_views(m.pairs, false, false, kCopyProvenance, m.batch, m.operations),
              IsOk());
  EXPECT_TRUE(m.batch.pending_local_pairs.empty());
  ASSERT_FALSE(m.batch.final_copies.empty());
  EXPECT_EQ(m.batch.final_copies.front().first, 0);
  EXPECT_EQ(m.batch.semantic_multicasts.size(), 1u);
}

// A row-major source copied into an AMP output destination, which the copy plan fills through a staging
// shard and a rearranging kernel.
struct Staged {
  TileGraphBuilder builder = builder_of(1, {value(0, typed({32, 32}, layout(row_major()))),
                                            value(1, typed({32, 32}, layout(amp(AmpOrder::Output))))});
  std::vector<CopyPair> pairs{CopyPair{builder.full_view(builder.value_shards()[0][0]),
                                       builder.full_view(builder.value_shards()[1][0])}};
  MaterializationBatch batch;
  std::vector<BlockOperation> operations;
};

TEST(PrepareMappedViews, StagesInOrderClearsStagingShardCopiesCompletion) {
  Staged s;
  const std::size_t shards_before = s.builder.shards.size();
  ASSERT_THAT(s.builder.prepare_mapped_views(s.pairs, false, false, kCopyProvenance, s.batch, s.operations),
              IsOk());
  ASSERT_EQ(s.builder.shards.size(), shards_before + 1);
  const graph::BlockValue& staging = s.builder.shards.back();
  EXPECT_TRUE(staging.definition.is<ShardDefinition::Staging>());
  EXPECT_EQ(staging.tile, 0);
  // Copies into the staging shard (without padding), then the completion run into the destination.
  ASSERT_FALSE(s.batch.staging_copies.empty());
  for (const auto& [tile, copy] : s.batch.staging_copies) EXPECT_EQ(copy.destination, staging.id);
  // This destination is completed by a logical-order copy out of the staging shard (no kernel).
  EXPECT_TRUE(s.batch.conversion_kernels.empty());
  ASSERT_FALSE(s.batch.final_copies.empty());
  const BlockValueId destination = s.builder.value_shards()[1][0];
  for (const auto& [tile, copy] : s.batch.final_copies) {
    EXPECT_EQ(copy.source, staging.id);
    EXPECT_EQ(copy.destination, destination);
  }
  // Emission keeps the order: clears (already in the region), staging copies, completion.
  const std::size_t clears = s.operations.size();
  const std::size_t staging_copies = s.batch.staging_copies.size();
  ASSERT_THAT(s.builder.append_materialization(std::move(s.batch), kCopyProvenance, s.operations), IsOk());
  for (std::size_t i = clears; i < s.operations.size(); ++i) {
    const auto& copy =
        s.builder.local_copies.at(std::get<BlockOperation::Copy>(s.operations[i].value).copy.index());
    EXPECT_EQ(copy.destination, i < clears + staging_copies ? staging.id : destination);
  }
}

// Rows of three 16-bit elements are 6 bytes: a cross-tile pair of single rows is no whole number of words,
// which the exchange cannot carry. Such bytes travel packed through a word-padded buffer on each side.
TEST(PrepareMappedViews, SendsBytesThatAreNotWholeWordsPacked) {
  TileGraphBuilder builder =
      builder_of(2, {value(0, typed({4, 3}, grid(2))), value(1, typed({4, 3}, grid(2)))});
  const BlockValueId source = builder.value_shards()[0][0];
  const BlockValueId destination = builder.value_shards()[1][1];
  // Rows 0 and 1 of the source (tile 0) into rows 3 and 2 of the destination (tile 1).
  std::vector<CopyPair> pairs;
  for (std::uint32_t row : {0u, 1u}) {
    CopyPair pair{builder.full_view(source), builder.full_view(destination)};
    pair.first.extents[0] = ShardExtent{0, row, row + 1, row + 1};
    pair.second.extents[0] = ShardExtent{0, 3 - row, 4 - row, 4 - row};
    pairs.push_back(std::move(pair));
  }
  MaterializationBatch batch;
  std::vector<BlockOperation> operations;
  const std::size_t shards_before = builder.shards.size();
  ASSERT_THAT(builder.prepare_mapped_views(pairs, false, false, kCopyProvenance, batch, operations), IsOk());

  // The destination's 6-byte rows stage it (row-major, on tile 1); then one padded buffer of 12 + 4 bytes
  // on each tile.
  ASSERT_EQ(builder.shards.size(), shards_before + 3);
  const graph::BlockValue& staged = builder.shards[shards_before];
  const graph::BlockValue& outgoing = builder.shards[shards_before + 1];
  const graph::BlockValue& incoming = builder.shards[shards_before + 2];
  for (const graph::BlockValue* buffer : {&outgoing, &incoming}) {
    EXPECT_TRUE(buffer->definition.is<ShardDefinition::Staging>());
    EXPECT_EQ(buffer->extents, (std::vector<ShardExtent>{ShardExtent{0, 0, 8, 8}}));
  }
  EXPECT_EQ(staged.tile, 1);
  EXPECT_EQ(outgoing.tile, 0);
  EXPECT_EQ(incoming.tile, 1);
  // The whole buffer is sent: no transfer of the 6-byte rows themselves.
  ASSERT_EQ(batch.semantic_multicasts.size(), 1u);
  EXPECT_EQ(batch.semantic_multicasts.begin()->first, builder.full_view(outgoing.id));
  EXPECT_EQ(batch.semantic_multicasts.begin()->second,
            (std::vector<ShardView>{builder.full_view(incoming.id)}));
  // The last word of the outgoing buffer is cleared before the rows are packed into it.
  ASSERT_EQ(operations.size(), 1u);
  const auto& run =
      builder.kernel_runs.at(std::get<BlockOperation::Compute>(operations[0].value).run.index());
  EXPECT_EQ(run.output.shard, outgoing.id);
  EXPECT_EQ(run.kernel(), (TileKernelSpec{TileKernelSpec::FillZero{8, 8, false}}));
  // Packed on tile 0 in pair order.
  const auto moves = [](const auto& copies) {
    std::vector<
        std::tuple<std::uint16_t, BlockValueId, std::uint32_t, BlockValueId, std::uint32_t, std::uint32_t>>
        result;
    for (const auto& [tile, copy] : copies) {
      result.emplace_back(tile, copy.source, copy.source_offset, copy.destination, copy.destination_offset,
                          copy.bytes);
    }
    return result;
  };
  using Move =
      std::tuple<std::uint16_t, BlockValueId, std::uint32_t, BlockValueId, std::uint32_t, std::uint32_t>;
  EXPECT_EQ(moves(batch.staging_copies),
            (std::vector<Move>{{0, source, 0, outgoing.id, 0, 6}, {0, source, 6, outgoing.id, 6, 6}}));
  // Unpacked on tile 1 into the rows they fill, before the staged rows complete the destination.
  EXPECT_EQ(moves(batch.final_copies), (std::vector<Move>{{1, incoming.id, 0, staged.id, 6, 6},
                                                          {1, incoming.id, 6, staged.id, 0, 6},
                                                          {1, staged.id, 0, destination, 0, 12}}));
  EXPECT_TRUE(batch.pending_local_pairs.empty());
}

// In storage order too; a cross-tile byte that no 16-bit copy can move refuses the plan, naming its
// operation, instead of leaving the exchange a payload that is no whole number of words.
TEST(PrepareMappedViews, PacksPhysicalPairsOfWholeHalfwordsOnly) {
  for (const bool bytes : {false, true}) {
    SCOPED_TRACE(bytes);
    const Precision precision = bytes ? Precision{Precision::F8F143{0}} : kF16;
    TileGraphBuilder builder = builder_of(
        2, {value(0, typed({4, 3}, grid(2), precision)), value(1, typed({4, 3}, grid(2), precision))});
    CopyPair pair{builder.full_view(builder.value_shards()[0][0]),
                  builder.full_view(builder.value_shards()[1][1])};
    pair.first.extents[0] = ShardExtent{0, 0, 1, 1};
    pair.second.extents[0] = ShardExtent{0, 3, 4, 4};
    MaterializationBatch batch;
    std::vector<BlockOperation> operations;
    const std::size_t shards_before = builder.shards.size();
    const auto prepared =
        builder.prepare_mapped_views({pair}, true, true, kCopyProvenance, batch, operations);
    if (bytes) {
      EXPECT_THAT(
          prepared,
          IsErr("operation OperationId(9) moves 8-bit data from or to an odd byte, which no copy moves"));
      continue;
    }
    ASSERT_THAT(prepared, IsOk());
    EXPECT_EQ(builder.shards.size(), shards_before + 2);
    EXPECT_TRUE(batch.physical_multicasts.empty());
    EXPECT_EQ(batch.semantic_multicasts.size(), 1u);
  }
}

// On one tile: a slice of 8-bit rows that starts at an odd column would be copied from odd bytes, which no
// copy routine moves; the plan is refused, naming its operation. An even start copies.
TEST(AppendMaterialization, RefusesLocalCopiesOfOddBytes) {
  for (const std::uint32_t start : {1u, 2u}) {
    SCOPED_TRACE(start);
    const Precision f8{Precision::F8F143{0}};
    TileGraphBuilder builder =
        builder_of(1, {value(0, typed({2, 8}, grid(1), f8)), value(1, typed({2, 4}, grid(1), f8))});
    CopyPair pair{builder.full_view(builder.value_shards()[0][0]),
                  builder.full_view(builder.value_shards()[1][0])};
    pair.first.extents[1] = ShardExtent{1, start, start + 4, start + 4};
    MaterializationBatch batch;
    std::vector<BlockOperation> operations;
    ASSERT_THAT(builder.prepare_mapped_views({pair}, false, false, kCopyProvenance, batch, operations),
                IsOk());
    const auto appended = builder.append_materialization(std::move(batch), kCopyProvenance, operations);
    if (start % 2 != 0) {
      EXPECT_THAT(
          appended,
          IsErr("operation OperationId(9) moves 8-bit data from or to an odd byte, which no copy moves"));
    } else {
      ASSERT_THAT(appended, IsOk());
      EXPECT_EQ(builder.local_copies.size(), 2u);
    }
  }
}

TEST(PrepareMappedViewsDeathTest, StagingUnderPhysicalExchangeIsABrokenContract) {
  EXPECT_DEATH(
      {
        Staged s;
        (void)s.builder.prepare_mapped_views(s.pairs, false, true, kCopyProvenance, s.batch, s.operations);
      },
      "a staged copy destination is exchanged in physical order");
}

// A source view on tile 0 multicast to tiles 1 and 2, and a held-back pair on tile 0.
struct Joins {
  TileGraphBuilder builder =
      builder_of(3, {value(0, typed({8, 16}, grid(1, 1, 3))), value(1, typed({8, 16}, grid(1, 1, 3)))});
  ShardView source = builder.full_view(builder.value_shards()[0][0]);
  std::vector<ShardView> destinations{builder.full_view(builder.value_shards()[1][1]),
                                      builder.full_view(builder.value_shards()[1][2])};
  ShardView held = builder.full_view(builder.value_shards()[1][0]);
  MaterializationBatch batch;
  std::vector<BlockOperation> operations;
};

TEST(AppendMaterialization, HeldBackPairsJoinAMulticastOnlyWhenItFits) {
  struct Case {
    const char* name;
    std::function<void(Joins&)> change;
    bool joins;
  };
  const std::vector<Case> cases{
      {"two destinations of equal spans", [](Joins&) {}, true},
      {"one destination", [](Joins& j) { j.destinations.pop_back(); }, false},
      {"unaligned spans",
       [](Joins& j) {
         j.source.extents[1] = ShardExtent{1, 0, 3, 3};
         j.held.extents[1] = ShardExtent{1, 0, 3, 3};
         for (ShardView& d : j.destinations) d.extents[1] = ShardExtent{1, 0, 3, 3};
       },
       false},
      {"no destination of equal span lengths",
       [](Joins& j) {
         for (ShardView& d : j.destinations) d.extents[0] = ShardExtent{0, 0, 4, 4};
       },
       false},
      {"a destination on the source tile", [](Joins& j) { j.destinations.push_back(j.held); }, false},
      {"joins switched off",
       [](Joins& j) { j.builder.same_tile_pairs = conversion::SameTilePairs::LocalCopy; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Joins j;
    c.change(j);
    j.batch.semantic_multicasts[j.source] = j.destinations;
    j.batch.pending_local_pairs.emplace_back(j.source, j.held, CopyOrder::Semantic);
    ASSERT_THAT(j.builder.append_materialization(std::move(j.batch), kCopyProvenance, j.operations), IsOk());
    ASSERT_EQ(j.builder.exchange_phases.size(), 1u);
    const graph::LogicalExchangeRef transfer = j.builder.exchange_phases[0].transfers[0];
    const bool listed = std::ranges::find(transfer.destinations, j.held) != transfer.destinations.end();
    const std::size_t copies =
        count_of(j.operations, [](const BlockOperation& op) { return op.is<BlockOperation::Copy>(); });
    EXPECT_EQ(copies == 0, c.joins);
    if (c.joins) {
      EXPECT_TRUE(listed);
    }
  }
}

TEST(AppendMaterialization, OrdersTransfersAndRemovesDuplicates) {
  Joins j;
  // A physical entry with a repeated destination and a semantic entry: semantic first, duplicates gone.
  j.batch.physical_multicasts[j.source] = {j.destinations[1], j.destinations[0], j.destinations[1]};
  const ShardView other = j.builder.full_view(j.builder.value_shards()[0][1]);
  j.batch.semantic_multicasts[other] = {j.destinations[1]};
  ASSERT_THAT(j.builder.append_materialization(std::move(j.batch), kCopyProvenance, j.operations), IsOk());
  ASSERT_EQ(j.builder.exchange_phases.size(), 1u);
  const auto& transfers = j.builder.exchange_phases[0].transfers;
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].order, CopyOrder::Semantic);
  EXPECT_EQ(transfers[1].order, CopyOrder::Physical);
  EXPECT_EQ(graph::ExchangeDestinations(transfers[1].destinations),
            (std::vector<ShardView>{j.destinations[0], j.destinations[1]}));

  // Same-tile work alone makes local copies and no phase.
  Joins local;
  local.batch.pending_local_pairs.emplace_back(local.source, local.held, CopyOrder::Physical);
  ASSERT_THAT(local.builder.append_materialization(std::move(local.batch), kCopyProvenance, local.operations),
              IsOk());
  EXPECT_TRUE(local.builder.exchange_phases.empty());
  EXPECT_FALSE(local.operations.empty());
  // An empty batch emits nothing.
  Joins none;
  ASSERT_THAT(none.builder.append_materialization({}, kCopyProvenance, none.operations), IsOk());
  EXPECT_TRUE(none.operations.empty());
}

// A large map is turned into exchanges side by side in runs of sources: the phase lists the exchanges of
// each source in key order, as the sources one phase each would, on any thread count. Each source sends to
// the next two tiles, one of them twice (a repeat to drop); every third also to a second shard on the next
// tile, which takes a second exchange.
TEST(AppendOrderedPhase, LargeMapsListTheirSourcesInKeyOrder) {
  constexpr std::uint16_t kTiles = 1200;
  const auto fresh = [] {
    return builder_of(
        kTiles, {value(0, typed({kTiles, 16}, grid(kTiles))), value(1, typed({kTiles, 16}, grid(kTiles))),
                 value(2, typed({kTiles, 16}, grid(kTiles)))});
  };
  const TileGraphBuilder shape = fresh();
  MulticastMap map;
  for (std::uint16_t s = 0; s < kTiles; ++s) {
    const auto& values = shape.value_shards();
    const auto view = [&](std::size_t v, std::size_t tile) {
      return shape.full_view(values[v][tile % kTiles]);
    };
    std::vector<ShardView>& destinations = map[view(0, s)];
    destinations = {view(1, s + 2), view(1, s + 1), view(1, s + 2)};
    if (s % 3 == 0) destinations.push_back(view(2, s + 1));
  }
  const WorkProvenance own{std::nullopt, std::nullopt, WorkReason::OperatorInputs};  // a phase per call
  for (const std::size_t threads : {1, 8}) {
    SCOPED_TRACE(threads);
    TileGraphBuilder whole = fresh();
    std::vector<BlockOperation> operations;
    zel_platform::pool::with_thread_limit(threads, [&] {
      EXPECT_THAT(whole.append_ordered_phase(map, CopyOrder::Physical, own, operations), IsOk());
    });
    ASSERT_EQ(whole.exchange_phases.size(), 1U);
    TileGraphBuilder single = fresh();
    std::vector<graph::LogicalExchange> expected;
    for (const auto& entry : map) {
      ASSERT_THAT(single.append_ordered_phase(MulticastMap{entry}, CopyOrder::Physical, own, operations),
                  IsOk());
      std::ranges::copy(single.exchange_phases.back().transfers.records(), std::back_inserter(expected));
    }
    EXPECT_EQ(expected.size(), kTiles + kTiles / 3);
    EXPECT_EQ(whole.exchange_phases.front().transfers, expected);
  }
}

TEST(AppendMaterialization, SplitsAMulticastThatReachesOneTileTwice) {
  // One source feeding two values on tile 1 (as when an attention reads one value as query, key and value in
  // different layouts): a multicast reaches each tile once, so the second destination on tile 1 gets an
  // exchange of its own from the same source.
  TileGraphBuilder builder =
      builder_of(3, {value(0, typed({8, 16}, grid(1, 1, 3))), value(1, typed({8, 16}, grid(1, 1, 3))),
                     value(2, typed({8, 16}, grid(1, 1, 3)))});
  const ShardView source = builder.full_view(builder.value_shards()[0][0]);
  const ShardView first = builder.full_view(builder.value_shards()[1][1]);
  const ShardView second = builder.full_view(builder.value_shards()[2][1]);
  const ShardView other_tile = builder.full_view(builder.value_shards()[1][2]);
  MaterializationBatch batch;
  batch.physical_multicasts[source] = {second, first, other_tile};
  std::vector<BlockOperation> operations;
  ASSERT_THAT(builder.append_materialization(std::move(batch), kCopyProvenance, operations), IsOk());
  ASSERT_EQ(builder.exchange_phases.size(), 1u);
  const auto& transfers = builder.exchange_phases[0].transfers;
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].source, source);
  EXPECT_EQ(graph::ExchangeDestinations(transfers[0].destinations),
            (std::vector<ShardView>{first, other_tile}));
  EXPECT_EQ(transfers[1].source, source);
  EXPECT_EQ(graph::ExchangeDestinations(transfers[1].destinations), (std::vector<ShardView>{second}));
  EXPECT_EQ(transfers[1].order, CopyOrder::Physical);
}

TEST(UnpackAmpToRowMajor, StagesAllShardsOrNone) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> shape;
    ElementOrder order;
    Precision precision;
    bool unpacked;
  };
  const std::vector<Case> cases{
      {"transposed left, 48 rows", {48, 16}, amp(AmpOrder::TransposedLeft), kF16, true},
      {"transposed left, 40 rows", {40, 16}, amp(AmpOrder::TransposedLeft), kF16, false},
      {"output, 48 columns", {8, 48}, amp(AmpOrder::Output), kF16, true},
      {"output, 40 columns", {16, 40}, amp(AmpOrder::Output), kF16, false},
      {"block-major f16", {16, 16}, block_major(16, 16), kF16, true},
      {"block-major f32", {16, 16}, block_major(16, 16), kF32, false},
      {"rank 1", {16}, row_major(), kF16, false},
      {"left", {16, 16}, amp(AmpOrder::Left), kF16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(
        zel_platform::log::Level::Debug, "zel_codegen::low::expand");
    const zel_platform::log::ScopedSubscriber scoped(capture);
    TileGraphBuilder builder = builder_of(3, {value(0, typed(c.shape, grid(1, 1, 3, c.order), c.precision))});
    const std::size_t shards_before = builder.shards.size();
    std::vector<BlockOperation> operations;
    const auto staged = builder.unpack_amp_to_row_major(MidValueId{0}, kCopyProvenance, operations);
    ASSERT_THAT(staged, IsOk());
    ASSERT_EQ(staged->has_value(), c.unpacked);
    const auto events = capture->events_with_message("cannot unpack source storage into row-major order");
    if (!c.unpacked) {
      EXPECT_EQ(builder.shards.size(), shards_before);
      EXPECT_TRUE(builder.kernel_runs.empty());
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].target, "zel_codegen::low::expand::conversion");
      EXPECT_EQ(events[0].field("shard"), std::to_string(builder.value_shards()[0][0].value));
      EXPECT_EQ(events[0].field("rank"), std::to_string(c.shape.size()));
      continue;
    }
    EXPECT_TRUE(events.empty());
    ASSERT_EQ((*staged)->size(), 3u);
    ASSERT_EQ(operations.size(), 3u);
    for (std::uint16_t i = 0; i < 3; ++i) {
      const graph::BlockValue& buffer = builder.shard((**staged)[i]);
      const graph::BlockValue& packed = builder.shard(builder.value_shards()[0][i]);
      EXPECT_EQ(buffer.tile, packed.tile);
      EXPECT_EQ(buffer.extents, packed.extents);
      EXPECT_TRUE(buffer.tensor_type->format.layout.order.is<ElementOrder::RowMajor>());
      EXPECT_TRUE(buffer.definition.is<ShardDefinition::Staging>());
      const auto& compute = std::get<BlockOperation::Compute>(operations[i].value);
      EXPECT_EQ(compute.tile, packed.tile);
      const graph::KernelRunRef run = builder.kernel_runs[compute.run.index()];
      EXPECT_EQ(run.kernel(), (TileKernelSpec{TileKernelSpec::Rearrange{packed.tensor_type->format.layout,
                                                                        buffer.tensor_type->format.layout}}));
      EXPECT_EQ(run.output, builder.full_view(buffer.id));
    }
  }
  // A value without shards.
  TileGraphBuilder builder = builder_of(1, {});
  std::vector<BlockOperation> operations;
  EXPECT_THAT(builder.unpack_amp_to_row_major(MidValueId{4}, kCopyProvenance, operations),
              IsErr("value MidValueId(4) does not exist"));
}

TEST(PrepareCopyTensor, ArityAndOrders) {
  TileGraphBuilder builder = builder_of(1, {value(0, typed({16, 16}, layout(block_major(16, 16)), kF32)),
                                            value(1, typed({16, 16}, layout(row_major()), kF32))});
  MaterializationBatch batch;
  std::vector<BlockOperation> operations;
  const MidOperation two_results =
      operation_of(MidOperationKind{MidOperationKind::Primitive{Primitive{Primitive::Copy{}}}}, {5}, {1, 2});
  EXPECT_THAT(builder.prepare_copy_tensor(two_results, {}, false, batch, operations),
              IsErr("operation must have exactly one result"));
  // A factor view out of F32 block-major storage cannot be unpacked.
  const mid::primitive::CoordinateMapping factor{{}, AxisFactorView(1, 0, 1)};
  EXPECT_THAT(builder.prepare_copy_tensor(copy_operation(), factor, false, batch, operations),
              IsErr("operator plan is incompatible with its values or block dimensions"));
}

}  // namespace
}  // namespace zel_codegen::low::expand
