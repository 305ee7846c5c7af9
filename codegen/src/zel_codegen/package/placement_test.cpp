/*
 * Tests renumbering, exchange counting, the block-transpose candidates and the mapping search.
 * Renumbering is checked on random graphs by moving tiles and moving them back. Most search tests
 * replace the traffic model with a small scorer that recognises a mapping by its entries, so the
 * expected totals can be worked out by hand. Such scorers run on several threads at once, so those
 * that record their calls use a lock or an atomic counter. One test runs the real traffic model
 * instead, to check the property that lets the search share scores between candidates.
 */
#include "zel_codegen/package/placement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <vector>

#include "zel_codegen/exchange/test_support.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::package::placement {
namespace {

using exchange::traffic::PhaseScore;
using low::LowProgram;
using low::RepeatRun;
using low::RepeatRunId;
using low::TileWork;
using low::TileWorkList;
using low::graph::BlockOperation;
using low::graph::BlockRegion;
using low::graph::BlockRepeat;
using low::graph::TileGraph;
using zel_platform::testing::IsErrDebug;
using zel_platform::testing::IsOk;

// The tests match the whole debug text of the error, so this has to change together with the
// message that `map_tiles` returns.
const std::string kNotBijection = "Invalid(\"tile mapping must be a bijection over active tiles\")";

BlockOperation copy_op(std::uint16_t tile, std::uint32_t id) {
  return BlockOperation{BlockOperation::Copy{tile, low::graph::LocalCopyId(id)}};
}
BlockOperation compute_op(std::uint16_t tile, std::uint32_t id) {
  return BlockOperation{BlockOperation::Compute{tile, low::graph::KernelRunId(id)}};
}
// Only the tile of each binding is filled in, since that is the part of a binding that renumbering
// touches.
BlockOperation repeat_op(std::uint32_t count, std::vector<std::uint16_t> tiles, BlockRegion body) {
  BlockRepeat repeat;
  repeat.count = count;
  for (const std::uint16_t tile : tiles) repeat.bindings.push_back({tile, {}, {}, {}});
  repeat.body = std::move(body);
  return BlockOperation{BlockOperation::Repeat{std::move(repeat)}};
}

// A graph of `tiles` tiles: two shards per tile, and a body with copies, computations, an exchange, a
// checkpoint and a repeat holding a nested repeat, all on random tiles.
std::shared_ptr<const TileGraph> random_graph(zel_platform::CheckRng& rng, std::uint16_t tiles) {
  auto graph = std::make_shared<TileGraph>();
  graph->tile_count = tiles;
  const auto tile = [&] { return rng.uniform_inclusive<std::uint16_t>(0, tiles - 1); };
  // Makes twice as many shards as tiles, but places each on a random tile, so one tile may hold
  // several and another none.
  for (std::uint32_t id = 0; id < 2u * tiles; ++id) {
    graph->shards.push_back(low::test_support::shard(
        id, tile(), low::test_support::tensor(low::test_support::kF16, low::test_support::row_major(), {4}),
        low::test_support::whole({4})));
  }
  // The regions are built from the inside out because each is moved into the repeat around it. The
  // copies and computations have distinct ids from 0 to 4, so a swapped pair of operations would
  // show in a comparison.
  BlockRegion inner{{copy_op(tile(), 3), compute_op(tile(), 4)}};
  BlockRegion outer{{compute_op(tile(), 2), repeat_op(5, {tile(), tile()}, std::move(inner)),
                     BlockOperation{BlockOperation::Exchange{low::graph::ExchangePhaseId(1)}}}};
  graph->body.operations = {
      copy_op(tile(), 0), BlockOperation{BlockOperation::Exchange{low::graph::ExchangePhaseId(0)}},
      compute_op(tile(), 1), BlockOperation{BlockOperation::Checkpoint{0, graph::OperationId(1)}},
      repeat_op(3, {tile(), tile(), tile()}, std::move(outer))};
  return graph;
}

// Every tile number of a region in walk order.
void region_tiles(const BlockRegion& region, std::vector<std::uint16_t>& tiles) {
  // Bindings are listed before the body of their repeat. What matters is that the order depends on
  // the structure alone, so the lists of a graph and its renumbered copy can be compared entry by
  // entry.
  for (const BlockOperation& operation : region.operations) {
    if (const auto* copy = std::get_if<BlockOperation::Copy>(&operation.value)) tiles.push_back(copy->tile);
    if (const auto* compute = std::get_if<BlockOperation::Compute>(&operation.value))
      tiles.push_back(compute->tile);
    if (const auto* repeat = std::get_if<BlockOperation::Repeat>(&operation.value)) {
      for (const auto& binding : repeat->repeat->bindings) tiles.push_back(binding.tile);
      region_tiles(repeat->repeat->body, tiles);
    }
  }
}
std::vector<std::uint16_t> all_tiles(const TileGraph& graph) {
  std::vector<std::uint16_t> tiles;
  for (const auto& shard : graph.shards) tiles.push_back(shard.tile);
  region_tiles(graph.body, tiles);
  return tiles;
}

// The graph with every tile number set to 0, to compare everything but the tiles.
TileGraph without_tiles(TileGraph graph) {
  // All zeros is no permutation, so `map_tiles` would refuse it; `map_region` applies it
  // unchecked. One entry per tile keeps every lookup in range.
  const std::vector<std::uint16_t> zeros(graph.tile_count, 0);
  for (auto& shard : graph.shards) shard.tile = 0;
  map_region(graph.body, zeros);
  return graph;
}

// Each case applies a random permutation to a shared graph, then the inverse to the result, and
// must end with a graph equal to the original. The fixed seed gives the same cases on every run.
TEST(MapTilesTest, RandomPermutationsMoveOnlyTilesAndInvert) {
  zel_platform::CheckRng rng(0x6d6170);
  for (int random_case = 0; random_case < 100; ++random_case) {
    SCOPED_TRACE(random_case);
    const auto tiles = rng.uniform_inclusive<std::uint16_t>(1, 12);
    const std::shared_ptr<const TileGraph> original = random_graph(rng, tiles);
    std::vector<std::uint16_t> mapping(tiles);
    std::iota(mapping.begin(), mapping.end(), std::uint16_t{0});
    // Shuffles from the back: each place swaps with a random place at or before it, so the entries
    // stay a permutation of 0 to tiles - 1. With one tile the loop does not run and the mapping is
    // the identity.
    for (std::size_t index = tiles; index > 1; --index)
      std::swap(mapping[index - 1], mapping[rng.uniform_inclusive<std::size_t>(0, index - 1)]);
    std::vector<std::uint16_t> inverse(tiles);
    // If the mapping sends tile 1 to 3, the inverse sends 3 back to 1.
    for (std::uint16_t tile = 0; tile < tiles; ++tile) inverse[mapping[tile]] = tile;

    std::shared_ptr<const TileGraph> working = original;
    ASSERT_THAT(map_tiles(working, mapping), IsOk());
    ASSERT_NE(working.get(), original.get());  // shared, so copied
    // Both lists follow the same walk, so passing the old tile numbers through the mapping gives
    // the new list entry by entry.
    std::vector<std::uint16_t> expected = all_tiles(*original);
    for (std::uint16_t& tile : expected) tile = mapping[tile];
    ASSERT_EQ(all_tiles(*working), expected);
    ASSERT_EQ(without_tiles(*working), without_tiles(*original));

    // After the copy `working` is the one holder of its graph, while `original` holds the other,
    // so the second call has no reason to copy.
    const TileGraph* sole = working.get();
    ASSERT_THAT(map_tiles(working, inverse), IsOk());
    ASSERT_EQ(working.get(), sole);  // the only holder edits in place
    ASSERT_EQ(*working, *original);
  }
}

// A refusal must leave the caller's pointer on the same graph, not merely on an equal one.
TEST(MapTilesTest, RefusesNonPermutationsAndLeavesTheGraphAlone) {
  zel_platform::CheckRng rng(0x6d617032);
  const std::shared_ptr<const TileGraph> original = random_graph(rng, 4);
  const TileGraph before = *original;
  // In order: too short, a tile named twice, a tile past the last one, and too long. The middle
  // two have the right length and so reach the check of the entries.
  for (const std::vector<std::uint16_t>& mapping :
       {std::vector<std::uint16_t>{0, 1}, std::vector<std::uint16_t>{0, 0, 2, 3},
        std::vector<std::uint16_t>{0, 1, 2, 4}, std::vector<std::uint16_t>{0, 1, 2, 3, 4}}) {
    std::shared_ptr<const TileGraph> working = original;
    EXPECT_THAT(map_tiles(working, mapping), IsErrDebug(kNotBijection));
    // The same address shows that the mapping was refused before the shared graph was copied.
    EXPECT_EQ(working.get(), original.get());
  }
  std::shared_ptr<const TileGraph> working = original;
  EXPECT_THAT(map_tiles(working, std::nullopt), IsOk());
  EXPECT_EQ(working.get(), original.get());
  // The identity is a valid permutation and goes through the edit like any other, so the contents
  // are compared here and not the address.
  EXPECT_THAT(map_tiles(working, std::vector<std::uint16_t>{0, 1, 2, 3}), IsOk());
  EXPECT_EQ(*working, before);
  EXPECT_EQ(*original, before);
}

// Run 1 repeats run 0, so the counts show whether multipliers build up through nested repeats.
TEST(CountExchangesTest, RepeatsMultiplyAndCountsSaturate) {
  auto graph = std::make_shared<TileGraph>();
  graph->exchange_phases.resize(2);
  const TileWork phase0{TileWork::Exchange{low::graph::ExchangePhaseId(0)}};
  const TileWork phase1{TileWork::Exchange{low::graph::ExchangePhaseId(1)}};
  std::vector<RepeatRun> runs(2);
  runs[0].count = 5;
  runs[0].body = TileWorkList{0, {phase1, phase1}};
  runs[1].count = 3;
  runs[1].body = TileWorkList{0, {TileWork{TileWork::Repeat{RepeatRunId(0)}}, phase0}};
  const LowProgram program(graph, {TileWorkList{0, {phase0, TileWork{TileWork::Repeat{RepeatRunId(1)}}}}},
                           runs);
  std::vector<std::uint64_t> counts(2, 0);
  count_exchanges(program, program.tiles[0], 1, counts);
  // Phase 0 runs once outside the repeats and 3 times in run 1, which makes 4. Phase 1 runs twice
  // in run 0, repeated 5 times inside 3 repeats, which makes 30.
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{4, 30}));
  // Adds to the counts left by the first call. The outer phase 0 brings its count to 2^64 - 12,
  // which still fits; then the multiplier of the repeat saturates and holds both counts at the
  // maximum.
  count_exchanges(program, program.tiles[0], 0xFFFFFFFFFFFFFFF0u, counts);
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{0xFFFFFFFFFFFFFFFFu, 0xFFFFFFFFFFFFFFFFu}));
}

TEST(BlockTransposeTest, CandidatesArePermutationsThatTransposeCompleteBlocks) {
  // Width 2 gives 3 rows, so the two tiles of row 0 go to positions 0 and 3, those of row 1 to 1
  // and 4, and those of row 2 to 2 and 5. Width 3 on the next line is the inverse permutation.
  EXPECT_EQ(block_transpose(6, 6, 2), (TileMapping{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(block_transpose(6, 6, 3), (TileMapping{0, 2, 4, 1, 3, 5}));
  // Tile 6 lies in a partial second block and keeps its number.
  EXPECT_EQ(block_transpose(7, 6, 2), (TileMapping{0, 3, 1, 4, 2, 5, 6}));
  zel_platform::CheckRng rng(0x626c6f636b);
  for (int random_case = 0; random_case < 300; ++random_case) {
    const auto tiles = rng.uniform_inclusive<std::uint16_t>(3, 1472);
    // The block need not divide the tile count, so many cases end in a partial block.
    const auto block = rng.uniform_inclusive<std::uint16_t>(3, tiles);
    std::vector<std::uint16_t> widths;
    for (std::uint16_t width = 2; width < block; ++width)
      if (block % width == 0) widths.push_back(width);
    // A prime block has no width strictly between 1 and itself, so there is nothing to test.
    if (widths.empty()) continue;
    const std::uint16_t width = widths[rng.uniform_inclusive<std::size_t>(0, widths.size() - 1)];
    TileMapping candidate = block_transpose(tiles, block, width);
    // Once sorted, a permutation reads 0, 1, 2 and so on; a repeated or missing tile breaks the
    // sequence.
    std::sort(candidate.begin(), candidate.end());
    for (std::uint16_t tile = 0; tile < tiles; ++tile) ASSERT_EQ(candidate[tile], tile) << random_case;
  }
}

TEST(BlockSizesTest, TileCountAndLayoutStrides) {
  TileGraph graph;
  graph.tile_count = 8;
  const auto shard_with = [](std::optional<std::uint16_t> stride, std::uint16_t partitions) {
    auto shard = low::test_support::shard(
        0, 0, low::test_support::tensor(low::test_support::kF16, low::test_support::row_major(), {4}), {});
    low::test_support::edit_tensor_type(shard, [&](mid::layout::TensorType& type) {
      type.format.layout.tiling.axes = {
          mid::layout::AxisTiling::simple({.axis = mid::layout::TensorAxis{mid::layout::TensorAxis::Linear{}},
                                           .partitions = partitions,
                                           .tile_stride = stride})};
    });
    return shard;
  };
  // Stride 2 with 3 partitions gives 2 and 6. The axis without a stride gives nothing. Stride 1 is
  // too small, but 1 x 4 gives 4. Stride 16 exceeds the 8 tiles, and so does 0x8000, whose product
  // with 2 no longer fits in 16 bits.
  graph.shards = {shard_with(2, 3), shard_with(std::nullopt, 4), shard_with(1, 4), shard_with(16, 1),
                  shard_with(0x8000, 2)};
  EXPECT_EQ(block_sizes(graph), (std::set<std::uint16_t>{2, 4, 6, 8}));
  // Without shards the tile count is still searched as one block.
  graph.shards.clear();
  EXPECT_EQ(block_sizes(graph), (std::set<std::uint16_t>{8}));
}

// A program of `tiles` tiles with two exchange phases; tile 0 runs phase 1 inside a repeat of 3.
LowProgram exchange_program(std::uint16_t tiles) {
  auto graph = std::make_shared<TileGraph>();
  graph->tile_count = tiles;
  graph->exchange_phases = {{low::graph::ExchangePhaseId(0), {}, {}},
                            {low::graph::ExchangePhaseId(1), {}, {}}};
  const TileWork phase0{TileWork::Exchange{low::graph::ExchangePhaseId(0)}};
  const TileWork phase1{TileWork::Exchange{low::graph::ExchangePhaseId(1)}};
  std::vector<RepeatRun> runs(1);
  runs[0].count = 3;
  runs[0].body = TileWorkList{0, {phase1}};
  // The graph body must describe the same runs as the work lists below: the search counts phases
  // from the lists, while the program cycles are worked out from the graph.
  graph->body.operations = {
      BlockOperation{BlockOperation::Exchange{low::graph::ExchangePhaseId(0)}},
      repeat_op(3, {},
                BlockRegion{{BlockOperation{BlockOperation::Exchange{low::graph::ExchangePhaseId(1)}}}})};
  std::vector<TileWorkList> lists;
  // Each tile gets the same list, and the search takes the largest count of any tile, so phase 0
  // counts 1 and phase 1 counts 3 whatever the number of tiles.
  for (std::uint16_t tile = 0; tile < tiles; ++tile)
    lists.push_back(TileWorkList{tile, {phase0, TileWork{TileWork::Repeat{RepeatRunId(0)}}}});
  return LowProgram(graph, std::move(lists), runs);
}

// The graph has no shards, so the one block is the tile count 6, and its widths 2 and 3 are the
// two candidates. Each case fixes their scores and names the mapping that must win.
TEST(ModelMappingTest, AcceptanceRuleOverTheSixTileCandidates) {
  const LowProgram program = exchange_program(6);
  const TileMapping identity{0, 1, 2, 3, 4, 5};
  const TileMapping width2{0, 3, 1, 4, 2, 5};
  const TileMapping width3{0, 2, 4, 1, 3, 5};
  struct Case {
    const char* name;
    PhaseScore baseline, first, second;  // phase 1's score; phase 0 always scores (10, 1)
    std::optional<TileMapping> chosen;
  };
  const std::vector<Case> cases = {
      {"nothing cheaper", {100, 50}, {100, 10}, {120, 1}, std::nullopt},
      {"first cheaper", {100, 50}, {90, 60}, {95, 1}, width2},
      {"second cheaper", {100, 50}, {90, 60}, {80, 70}, width3},
      {"equal cycles, lower pressure", {100, 50}, {90, 60}, {90, 59}, width3},
      {"equal cycles and pressure keep the first", {100, 50}, {90, 60}, {90, 60}, width2},
      {"equal to the baseline never wins", {100, 50}, {100, 1}, {100, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The candidates are scored on pool threads, so the record of calls needs a lock.
    std::mutex asking;
    std::vector<TileMapping> asked;
    const auto scorer = [&](std::span<const std::uint16_t> mapping) {
      {
        const std::lock_guard lock(asking);
        asked.emplace_back(mapping.begin(), mapping.end());
      }
      const TileMapping key(mapping.begin(), mapping.end());
      // Mappings other than the two candidates get the baseline score; here that is the identity.
      const PhaseScore score = key == width2 ? c.first : key == width3 ? c.second : c.baseline;
      return std::vector<PhaseScore>{{10, 1}, score};
    };
    // The event for each candidate is logged at debug level, so a capture at info level would miss
    // it.
    const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(
        zel_platform::log::Level::Debug, "zel_codegen::package::placement");
    const zel_platform::log::ScopedSubscriber installed(capture);
    const auto model = model_mapping_with(program, scorer, true);
    ASSERT_THAT(model, IsOk());
    EXPECT_EQ(model->mapping, c.chosen);
    // Counts: phase 0 once, phase 1 three times; the program is its two phases, each + 600.
    const PhaseScore chosen = c.chosen == width2 ? c.first : c.chosen == width3 ? c.second : c.baseline;
    // With 90 cycles for phase 1 this is 610 + 3 * 690 = 2680.
    EXPECT_EQ(model->modelled_cycles, (10 + 600) + 3 * (chosen.first + 600));
    // The identity first and the chosen mapping last; the candidates in between are scored side by side.
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked.front(), identity);
    EXPECT_EQ(asked.back(), c.chosen.value_or(identity));
    // Compared as a set because the pool may finish the two candidates in either order.
    EXPECT_EQ((std::set<TileMapping>(asked.begin() + 1, asked.end() - 1)),
              (std::set<TileMapping>{width2, width3}));
    const auto screened = capture->events_with_message("modelled tile mapping");
    ASSERT_EQ(screened.size(), 2u);
    // The events come from the comparison loop that follows the scoring, so the second one is
    // width 3 whichever candidate was scored first. With 95 cycles for phase 1 it reports 10 + 3 *
    // 95 = 295.
    EXPECT_EQ(screened[1].fields,
              (std::vector<std::pair<std::string, std::string>>{
                  {"block", "6"},
                  {"width", "3"},
                  {"cycles", std::to_string(10 + 3 * c.second.first)},
                  {"pressure", std::to_string(1 + 3 * static_cast<std::uint64_t>(c.second.second))}}));
    const auto summary = capture->events_with_message("screened tile mappings by exchange resource load");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].field("candidates"), "2");
    EXPECT_EQ(summary[0].field("baseline_cycles"), std::to_string(10 + 3 * c.baseline.first));
    // When no candidate wins, the best score is still the baseline, and the summary reports the
    // same cycles twice.
    EXPECT_EQ(summary[0].field("candidate_cycles"), std::to_string(10 + 3 * chosen.first));
  }
}

// Three ways to end up without candidates: the search is off, the block of 2 has no width below
// itself, and 7 is prime.
TEST(ModelMappingTest, SearchOffOrNoWidthScreensNothing) {
  for (const auto& [tiles, search] : {std::pair<std::uint16_t, bool>{6, false}, {2, true}, {7, true}}) {
    SCOPED_TRACE(tiles);
    const LowProgram program = exchange_program(tiles);
    std::atomic<std::size_t> calls = 0;
    const auto scorer = [&](std::span<const std::uint16_t>) {
      ++calls;
      return std::vector<PhaseScore>{{1, 1}, {0, 0}};
    };
    const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(
        zel_platform::log::Level::Info, "zel_codegen::package::placement");
    const zel_platform::log::ScopedSubscriber installed(capture);
    const auto model = model_mapping_with(program, scorer, search);
    ASSERT_THAT(model, IsOk());
    EXPECT_EQ(model->mapping, std::nullopt);
    // One call scores the identity as the baseline and the other prices the mapping that is kept,
    // again the identity.
    EXPECT_EQ(calls, 2u);
    const auto summary = capture->events_with_message("screened tile mappings by exchange resource load");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].field("candidates"), "0");
    EXPECT_EQ(summary[0].field("candidate_pressure"), summary[0].field("baseline_pressure"));
  }
}

// Checks that each proper divisor of 1472 above 1 is scored exactly once as a width.
TEST(ModelMappingTest, WholeTileRangeWidthsOfTheFullTopology) {
  const LowProgram program = exchange_program(1472);
  std::mutex asking;
  std::vector<std::uint16_t> widths;
  const auto scorer = [&](std::span<const std::uint16_t> mapping) {
    const std::lock_guard lock(asking);
    // In a transpose of the whole range, tile 1 goes to position 1472 / width, so dividing again
    // gives back the width: 736 means width 2. The identity leaves tile 1 in place and is skipped.
    if (mapping.size() > 1 && mapping[1] != 1)
      widths.push_back(static_cast<std::uint16_t>(1472 / mapping[1]));
    // Equal scores let no candidate win, so the last call is for the identity and adds no width to
    // the list.
    return std::vector<PhaseScore>{{0, 0}, {0, 0}};
  };
  ASSERT_THAT(model_mapping_with(program, scorer, true), IsOk());
  std::sort(widths.begin(), widths.end());
  // 1472 is 64 x 23 and has 14 divisors; without 1 and 1472 these 12 remain. A width that paired
  // the tiles like an earlier one would be missing here, since it would not be scored.
  EXPECT_EQ(widths, (std::vector<std::uint16_t>{2, 4, 8, 16, 23, 32, 46, 64, 92, 184, 368, 736}));
}

// The search scores each pairing of the tiles once, which holds only while the traffic model prices a mapping
// by its pairs alone: random phases on 8 tiles score alike under a random mapping and under the same pairs
// moved to other positions (and swapped within them). (Under a mapping that pairs other tiles, these phases
// score differently now and then.)
TEST(ModelMappingTest, TrafficScoresDependOnlyOnWhichTilesArePartners) {
  constexpr std::uint16_t kTiles = 8;
  zel_platform::CheckRng rng(0x7061697273);
  for (int random_case = 0; random_case < 200; ++random_case) {
    std::vector<exchange::PendingTransfer> transfers;
    const auto count = rng.uniform_inclusive<int>(1, 6);
    for (int t = 0; t < count; ++t) {
      const auto sender = rng.uniform_inclusive<std::uint16_t>(0, kTiles - 1);
      // Destinations at one address on 2, 4 or 6 other tiles, and an even count of at least 128 words: a
      // mapping that makes the destinations pairs of partners lets the sender borrow a lane.
      std::vector<std::uint16_t> others;
      for (std::uint16_t tile = 0; tile < kTiles; ++tile)
        if (tile != sender) others.push_back(tile);
      for (std::size_t k = others.size() - 1; k > 0; --k)
        std::swap(others[k], others[rng.uniform_inclusive<std::size_t>(0, k)]);
      // After the shuffle the first 2, 4 or 6 of the 7 other tiles are a random choice without
      // repeats, and the sender is not among them.
      others.resize(2 * rng.uniform_inclusive<std::size_t>(1, 3));
      std::sort(others.begin(), others.end());
      std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
      for (const std::uint16_t tile : others) destinations.emplace_back(tile, 0x8000);
      // Doubling a number from 64 to 512 gives an even count from 128 to 1024 words.
      transfers.push_back(exchange::test_support::ordinary_transfer(
          sender, {0x4000}, std::move(destinations), 2 * rng.uniform_inclusive<std::uint32_t>(64, 512)));
    }
    const exchange::traffic::MappingPhase phase(transfers, kTiles);
    TileMapping mapping(kTiles);
    std::iota(mapping.begin(), mapping.end(), std::uint16_t{0});
    // Shuffles the identity, so the mapping is a random permutation and its pairs are random too.
    for (std::uint16_t tile = kTiles - 1; tile > 0; --tile)
      std::swap(mapping[tile], mapping[rng.uniform_inclusive<std::uint16_t>(0, tile)]);
    // The same pairs: pair k moves to pair position order[k], its two tiles swapped where swapped[k] is set.
    std::vector<std::uint16_t> order(kTiles / 2);
    // `order` stays a permutation of the pair positions; otherwise two pairs could land on the
    // same tiles and `moved` would not be a valid mapping.
    std::iota(order.begin(), order.end(), std::uint16_t{0});
    for (std::size_t k = order.size() - 1; k > 0; --k)
      std::swap(order[k], order[rng.uniform_inclusive<std::size_t>(0, k)]);
    std::vector<std::uint16_t> swapped(kTiles / 2);
    for (std::uint16_t& swap : swapped) swap = rng.uniform_inclusive<std::uint16_t>(0, 1);
    TileMapping moved(kTiles);
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      const std::uint16_t pair = mapping[tile] / 2;
      // Take the tile at position 5, in pair 2, with order[2] = 0 and swapped[2] = 1: it moves to
      // 0 + (1 ^ 1) = 0, and its partner from position 4 moves to 0 + (0 ^ 1) = 1. They change
      // places but stay partners.
      moved[tile] = static_cast<std::uint16_t>(2 * order[pair] + ((mapping[tile] % 2) ^ swapped[pair]));
    }
    const auto inverse_of = [](const TileMapping& forward) {
      TileMapping inverse(forward.size());
      for (std::uint16_t tile = 0; tile < forward.size(); ++tile) inverse[forward[tile]] = tile;
      return inverse;
    };
    // If this fails, sharing one score between candidates that pair the tiles alike is no longer
    // valid, and `model_mapping_with` would have to score each of them.
    ASSERT_EQ(phase.score(mapping, inverse_of(mapping)), phase.score(moved, inverse_of(moved)))
        << random_case;
  }
}

// A program of 8 tiles whose layouts give blocks 4 and 8: (4, 2) and (8, 2) pair the tiles alike.
LowProgram twin_block_program() {
  LowProgram program = exchange_program(8);
  auto shard = low::test_support::shard(
      0, 0, low::test_support::tensor(low::test_support::kF16, low::test_support::row_major(), {4}), {});
  // Stride 4 with 1 partition gives block size 4 twice, and the tile count adds 8.
  low::test_support::edit_tensor_type(shard, [](mid::layout::TensorType& type) {
    type.format.layout.tiling.axes = {
        mid::layout::AxisTiling::simple({.axis = mid::layout::TensorAxis{mid::layout::TensorAxis::Linear{}},
                                         .partitions = 1,
                                         .tile_stride = 4})};
  });
  low::graph::edit_tile_graph(program.tile_graph).shards = {shard};
  return program;
}

// The candidates in screening order are (4, 2), (8, 2) and (8, 4). The scorer must be asked about
// the first and the last but not about the second.
TEST(ModelMappingTest, CandidatesThatPairTheTilesAlikeAreScoredOnce) {
  const LowProgram program = twin_block_program();
  ASSERT_EQ(block_sizes(program.graph()), (std::set<std::uint16_t>{4, 8}));
  const TileMapping identity{0, 1, 2, 3, 4, 5, 6, 7};
  // The twins are {0, 2, 1, 3, 4, 6, 5, 7} and {0, 4, 1, 5, 2, 6, 3, 7}. Both make partners of
  // tiles 0 and 2, 1 and 3, 4 and 6, 5 and 7, while width 4 pairs 0 with 4.
  const TileMapping first_twin = block_transpose(8, 4, 2);
  const TileMapping second_twin = block_transpose(8, 8, 2);
  const TileMapping width4 = block_transpose(8, 8, 4);
  // The twins must differ as mappings, or the check of the chosen one could not tell which of them
  // won.
  ASSERT_NE(first_twin, second_twin);
  struct Case {
    const char* name;
    PhaseScore twins, width4;  // phase 1's score; the identity scores (100, 50), phase 0 always (10, 1)
    std::optional<TileMapping> chosen;
  };
  // The totals weigh phase 1 three times: in the first case the twins reach 10 + 3 * 80 = 250
  // against 280 for width 4 and 310 for the identity.
  const std::vector<Case> cases = {
      {"the twins cheapest: the first is chosen", {80, 5}, {90, 1}, first_twin},
      {"width 4 cheapest", {95, 5}, {90, 1}, width4},
      {"nothing cheaper", {100, 5}, {110, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex asking;
    std::vector<TileMapping> asked;
    const auto scorer = [&](std::span<const std::uint16_t> mapping) {
      const TileMapping key(mapping.begin(), mapping.end());
      {
        const std::lock_guard lock(asking);
        asked.push_back(key);
      }
      // Either twin would get the twins' score, so the scorer does not hide a second call; the
      // recorded mappings would show it.
      const PhaseScore score = key == identity ? PhaseScore{100, 50} : key == width4 ? c.width4 : c.twins;
      return std::vector<PhaseScore>{{10, 1}, score};
    };
    const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(
        zel_platform::log::Level::Debug, "zel_codegen::package::placement");
    const zel_platform::log::ScopedSubscriber installed(capture);
    // With up to eight threads the two scored candidates may run at the same time.
    const auto model =
        zel_platform::pool::with_thread_limit(8, [&] { return model_mapping_with(program, scorer, true); });
    ASSERT_THAT(model, IsOk());
    EXPECT_EQ(model->mapping, c.chosen);
    const PhaseScore chosen = c.chosen == width4 ? c.width4 : c.chosen ? c.twins : PhaseScore{100, 50};
    EXPECT_EQ(model->modelled_cycles, (10 + 600) + 3 * (chosen.first + 600));
    // The identity, one of the twins (the first), width 4, and the chosen mapping again.
    ASSERT_EQ(asked.size(), 4u);
    // A multiset keeps repeats, so scoring the same twin twice would not pass as one entry.
    EXPECT_EQ((std::multiset<TileMapping>(asked.begin() + 1, asked.end() - 1)),
              (std::multiset<TileMapping>{first_twin, width4}));
    // Every candidate is still screened and logged in order, the second twin with the first's score.
    const auto screened = capture->events_with_message("modelled tile mapping");
    ASSERT_EQ(screened.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected_twins{
        {"cycles", std::to_string(10 + 3 * c.twins.first)},
        {"pressure", std::to_string(1 + 3 * static_cast<std::uint64_t>(c.twins.second))}};
    // Both events carry the same totals although only the block of 4 was scored; the block of 8
    // takes its score over.
    for (const std::size_t twin : {0u, 1u}) {
      EXPECT_EQ(screened[twin].field("block"), twin == 0 ? "4" : "8");
      EXPECT_EQ(screened[twin].field("width"), "2");
      EXPECT_EQ(screened[twin].field("cycles"), expected_twins[0].second);
      EXPECT_EQ(screened[twin].field("pressure"), expected_twins[1].second);
    }
    EXPECT_EQ(screened[2].field("width"), "4");
    const auto summary = capture->events_with_message("screened tile mappings by exchange resource load");
    ASSERT_EQ(summary.size(), 1u);
    // Counts the candidates compared, not those scored, so the twin that shares a score is
    // included.
    EXPECT_EQ(summary[0].field("candidates"), "3");
  }
}

TEST(ModelMappingTest, TiedCandidatesKeepTheFirstOnAnyThreadCount) {
  // Widths 8 and up tie below the identity, width 4 is dearer: the first of the tied ones (8) is chosen
  // however the side-by-side scoring finishes.
  const LowProgram program = exchange_program(1472);
  const auto scorer = [](std::span<const std::uint16_t> mapping) {
    // Works out the width from where tile 1 goes; 0 stands for the identity, which leaves tile 1
    // in place.
    const std::uint16_t width = mapping.size() > 1 && mapping[1] != 1 ? 1472 / mapping[1] : 0;
    const PhaseScore score = width == 0  ? PhaseScore{100, 0}
                             : width < 8 ? PhaseScore{120, 0}
                                         : PhaseScore{90, 5};
    return std::vector<PhaseScore>{{0, 0}, score};
  };
  // One thread and then eight must give the same choice, since the comparison runs in screening
  // order after the scoring is done.
  for (const std::size_t threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    const auto model = zel_platform::pool::with_thread_limit(
        threads, [&] { return model_mapping_with(program, scorer, true); });
    ASSERT_THAT(model, IsOk());
    // Ten widths from 8 to 736 tie at 90 cycles and pressure 5. Widths 2 and 4 come earlier in the
    // order but cost 120, above the identity's 100, so 8 is the first that can win and no later
    // tie replaces it.
    EXPECT_EQ(model->mapping, block_transpose(1472, 1472, 8));
  }
}

}  // namespace
}  // namespace zel_codegen::package::placement
