/*
 * Checks the pricing of tile graphs from the bottom up: single timeline steps, the price of given
 * traffic, the traffic of a phase, and then whole programs with copies, kernels, repeats and
 * scheduled phases. Most graphs come from `two_shard_graph`, whose one phase starts without
 * transfers and is filled or replaced by the test. Expected values are either worked out by hand
 * or built by a simpler route, such as pricing transfers one at a time or driving a `Timeline`
 * directly. Failure cases widen a view beyond its shard and expect the storage error to come
 * through unchanged.
 */
#include "zel_codegen/estimate/program/timeline.hpp"

#include <gtest/gtest.h>

#include "zel_codegen/estimate/primitive.hpp"
#include "zel_codegen/exchange/types.hpp"
#include "zel_codegen/low/call.hpp"
#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::estimate::program {
namespace {

using low::graph::BlockOperation;
using low::graph::BlockValueId;
using low::graph::ExchangePhaseId;
using low::graph::ShardView;
using traffic::ExchangeEndpointTraffic;
using zel_platform::testing::IsOkAndHolds;
namespace ts = low::test_support;

// Follows one timeline through lead, span and tail, then covers zero tiles, a zero count, a body
// without exchange, and saturation.
TEST(Timeline, StepsAndReading) {
  Timeline timeline(2);
  EXPECT_EQ(timeline.cycles(), ProgramCycles{});
  timeline.work(0, 10);
  timeline.work(1, 30);
  // Before an exchange the total is the largest lead, max(10, 30), not the sum over tiles.
  EXPECT_EQ(timeline.cycles(), (ProgramCycles{30, 0}));
  timeline.exchange(100);
  EXPECT_EQ(timeline.cycles(), (ProgramCycles{130, 100}));
  // Work after an exchange goes into `tail` and leaves `lead` alone, so the total is 30 + 100 +
  // 290 = 420.
  timeline.work(1, 290);
  EXPECT_EQ(timeline.cycles(), (ProgramCycles{420, 100}));
  // The tail of tile 0 saturates, and adding lead and span to it must stay at the maximum instead
  // of wrapping.
  timeline.work(0, UINT64_MAX);
  EXPECT_EQ(timeline.cycles().total, UINT64_MAX);

  // With no tiles the largest lead and tail count as 0, so the exchange alone makes up the total.
  Timeline none(0);
  none.exchange(5);
  EXPECT_EQ(none.cycles(), (ProgramCycles{5, 5}));

  Timeline outer(2);
  outer.work(0, 7);
  // The whole record is kept for comparison, because a count of 0 must also leave
  // `synchronized_span` absent although the body contains an exchange.
  const Timeline before = outer;
  Timeline body(2);
  body.work(1, 3);
  body.exchange(4);
  outer.repeat(body, 0);
  EXPECT_EQ(outer, before);
  // A body without an exchange only scales its per-tile work: 3 × 5 = 15 cycles join the lead of
  // tile 1, and no span is created.
  Timeline work_only(2);
  work_only.work(1, 5);
  outer.repeat(work_only, 3);
  EXPECT_EQ(outer.lead, (std::vector<std::uint64_t>{7, 15}));
  // Five times half the maximum overflows both the span and the exchange sum, so each must
  // saturate on its own.
  Timeline huge(2);
  huge.exchange(UINT64_MAX / 2);
  outer.repeat(huge, 5);
  EXPECT_EQ(outer.cycles(), (ProgramCycles{UINT64_MAX, UINT64_MAX}));
}

TEST(PhasePrice, EndpointPriceOrFragmentFloor) {
  // Loads a single receiving tile, so that endpoint is the busiest one and decides the price.
  const auto price = [](std::uint64_t bytes, std::uint64_t fragments) {
    ExchangeEndpointTraffic traffic;
    traffic.add_incoming(3, bytes, fragments);
    return phase_cycles_from_traffic(traffic);
  };
  // A phase without traffic costs nothing, not even a fixed overhead.
  EXPECT_EQ(phase_cycles_from_traffic(ExchangeEndpointTraffic{}), 0U);
  // The endpoint price wins here: 1600 is 600 plus a quarter of the 4000 bytes, well above the
  // floor for two fragments.
  EXPECT_EQ(price(4000, 2), 1600U);
  // Many small fragments make the floor win: 20 fragments at 160 cycles are 3200.
  EXPECT_EQ(price(40, 20), 3200U);
  EXPECT_EQ(price(4096, 1), 1624U);
  // 160 × 2^60 exceeds 64 bits, so the floor saturates.
  EXPECT_EQ(price(8, std::uint64_t{1} << 60), UINT64_MAX);
}

// Two shards of 128 F16 elements on tiles 0 and 3 and one phase between them.
low::graph::TileGraph two_shard_graph(mid::layout::ElementOrder destination_order,
                                      std::vector<std::uint32_t> shape) {
  // Both shards cover the whole of `shape`, and only the destination's element order varies. Tiles
  // 0 and 3 belong to different source lanes, 0 and 1, because a lane is tile / 2.
  low::graph::TileGraph graph;
  graph.tile_count = 4;
  std::vector<mid::layout::ShardExtent> extents = ts::whole(shape);
  graph.shards.push_back(ts::shard(0, 0, ts::tensor(ts::kF16, ts::row_major(), shape), extents));
  graph.shards.push_back(ts::shard(1, 3, ts::tensor(ts::kF16, std::move(destination_order), shape), extents));
  graph.exchange_phases.push_back(low::graph::ExchangePhase{ExchangePhaseId{0}, {}, {}});
  // The body runs the phase exactly once, so the program's cycles equal the phase's price until a
  // test changes the body.
  graph.body.operations.push_back(BlockOperation{BlockOperation::Exchange{ExchangePhaseId{0}}});
  return graph;
}

TEST(PhaseTraffic, BytesAndFragmentsPerEndpoint) {
  low::graph::TileGraph graph = two_shard_graph(ts::row_major(), {2048});
  auto& phase = graph.exchange_phases[0];
  // A phase without transfers is valid and yields empty load tables, which price to 0.
  EXPECT_THAT(phase_traffic(graph, phase), IsOkAndHolds(ExchangeEndpointTraffic{}));
  EXPECT_THAT(program_cycles(graph, std::nullopt), IsOkAndHolds(ProgramCycles{0, 0}));
  phase.transfers.push_back(low::graph::LogicalExchange{ShardView{BlockValueId{0}, ts::whole({2048})},
                                                        {ShardView{BlockValueId{1}, ts::whole({2048})}},
                                                        low::copy::CopyOrder::Semantic});
  const auto traffic = phase_traffic(graph, phase);
  ASSERT_TRUE(traffic.has_value());
  // 2048 F16 elements are 4096 bytes. The outgoing table ends at lane 0, the only lane that sends,
  // while the incoming table reaches up to tile 3 and so has four entries.
  EXPECT_EQ(traffic->outgoing_lanes, (std::vector<traffic::ExchangeEndpointLoad>{{4096, 1}}));
  EXPECT_EQ(traffic->incoming_tiles.size(), 4U);
  EXPECT_EQ(traffic->incoming_tiles[3], (traffic::ExchangeEndpointLoad{4096, 1}));
  EXPECT_THAT(program_cycles(graph, std::nullopt), IsOkAndHolds(ProgramCycles{1624, 1624}));
  // The footprint takes the heaviest single endpoint of the phase, so the 4096 bytes are not
  // counted once for sending and again for receiving.
  EXPECT_THAT(program_footprint(graph), IsOkAndHolds(std::pair<std::size_t, std::uint64_t>{1, 4096}));

  // 16593 bytes in one piece are two messages.
  low::graph::TileGraph bytes8 = two_shard_graph(ts::row_major(), {16593});
  // One byte per element makes the element count equal the byte count. A result of 2 fragments
  // holds for a message limit from 8297 to 16592 bytes.
  for (auto& shard : bytes8.shards)
    ts::edit_tensor_type(shard, [](mid::layout::TensorType& type) { type.format.precision = ts::kF8; });
  bytes8.exchange_phases[0].transfers.push_back(
      low::graph::LogicalExchange{ShardView{BlockValueId{0}, ts::whole({16593})},
                                  {ShardView{BlockValueId{1}, ts::whole({16593})}},
                                  low::copy::CopyOrder::Physical});
  EXPECT_EQ(phase_traffic(bytes8, bytes8.exchange_phases[0])->incoming_tiles[3].fragments, 2U);

  // A view outside its shard is a storage error.
  {
    // The transfers are edited through a copy of their records, which is then assigned back as a
    // whole.
    std::vector<low::graph::LogicalExchange> edited = phase.transfers.records();
    edited[0].source.extents = ts::whole({4096});
    phase.transfers = edited;
  }
  // The error arises while the phase is priced and is returned before the walk of the program
  // starts.
  EXPECT_THAT(program_cycles(graph, std::nullopt),
              zel_platform::testing::IsErr(
                  "invalid tensor storage view: view extents are not a valid subset of the shard"));
}

// The views stay the same and only the copy order changes, so the difference in fragments comes
// from how the spans are paired.
TEST(PhaseTraffic, SemanticExchangeBetweenOrdersPairsLogicalSpans) {
  // A 32 × 32 row-major source into a block-major destination of 16 × 16 blocks: paired in logical order,
  // every row of 64 bytes splits into pieces at the block boundaries; in physical order it is one run.
  low::graph::TileGraph graph = two_shard_graph(ts::block_major(16, 16), {32, 32});
  graph.exchange_phases[0].transfers.push_back(low::graph::LogicalExchange{
      ts::full_view(graph.shards[0]), {ts::full_view(graph.shards[1])}, low::copy::CopyOrder::Semantic});
  const auto logical = phase_traffic(graph, graph.exchange_phases[0]);
  ASSERT_TRUE(logical.has_value()) << zel_platform::debug_string(logical.error());
  EXPECT_GT(logical->incoming_tiles[3].fragments, 1U);
  {
    std::vector<low::graph::LogicalExchange> edited = graph.exchange_phases[0].transfers.records();
    edited[0].order = low::copy::CopyOrder::Physical;
    graph.exchange_phases[0].transfers = edited;
  }
  // All 32 × 32 × 2 = 2048 bytes pair as one piece, which fits into one message.
  EXPECT_EQ(phase_traffic(graph, graph.exchange_phases[0])->incoming_tiles[3].fragments, 1U);
}

// Guards the reuse of measured fragments in `transfers_traffic`: a destination may take over the
// previous count only when it is stored alike.
TEST(PhaseTraffic, MulticastCountsEachDestinationAsAlone) {
  // The first 16 columns of 32 × 32 tensors: a whole row-major 32 × 16 shard sent to two block-major shards
  // stored alike, a row-major 32 × 32 shard and a row-major 32 × 16 one. Each destination tile receives
  // what it would receive alone.
  const std::vector<std::uint32_t> shape{32, 32};
  low::graph::TileGraph graph;
  graph.tile_count = 5;
  const std::uint16_t tiles[] = {0, 1, 2, 3, 4};
  for (const std::uint16_t tile : tiles) {
    const bool row_major = tile == 0 || tile >= 3;
    std::vector<mid::layout::ShardExtent> extents = ts::whole(shape);
    // Tiles 0 and 4 hold only the first 16 columns, so the view sent covers their shards entirely;
    // the other shards hold all 32 columns.
    if (tile == 0 || tile == 4) extents[1].logical_end = extents[1].physical_end = 16;
    graph.shards.push_back(ts::shard(
        tile, tile, ts::tensor(ts::kF16, row_major ? ts::row_major() : ts::block_major(16, 16), shape),
        extents));
  }
  std::vector<mid::layout::ShardExtent> columns = ts::whole(shape);
  columns[1].logical_end = columns[1].physical_end = 16;
  const ShardView source{BlockValueId{0}, columns};
  // The order of destinations matters. Tile 2 is stored like tile 1 and reuses its count, tile 3
  // differs from tile 2 in format, and tile 4 differs from tile 3 in shard extents, so the last
  // two must be measured again.
  const std::vector<ShardView> destinations{
      ShardView{BlockValueId{1}, columns}, ShardView{BlockValueId{2}, columns},
      ShardView{BlockValueId{3}, columns}, ShardView{BlockValueId{4}, columns}};
  graph.exchange_phases.push_back(low::graph::ExchangePhase{ExchangePhaseId{0}, {}, {}});
  // Replaces the phase's transfers on each call, so a destination can be measured alone in the
  // same graph. The check inside is `EXPECT_TRUE` because a gtest `ASSERT` cannot be used in a
  // lambda that returns a value.
  const auto traffic_to = [&](std::vector<ShardView> to) {
    graph.exchange_phases[0].transfers = {
        low::graph::LogicalExchange{source, std::move(to), low::copy::CopyOrder::Semantic}};
    auto traffic = phase_traffic(graph, graph.exchange_phases[0]);
    EXPECT_TRUE(traffic.has_value()) << zel_platform::debug_string(traffic.error());
    return traffic.value_or(ExchangeEndpointTraffic{});
  };
  const ExchangeEndpointTraffic all = traffic_to(destinations);
  std::uint64_t most = 0;
  for (const ShardView& destination : destinations) {
    const std::uint16_t tile = graph.shard(destination.shard).tile;
    const traffic::ExchangeEndpointLoad alone = traffic_to({destination}).incoming_tiles.at(tile);
    EXPECT_EQ(all.incoming_tiles.at(tile), alone) << "tile " << tile;
    most = std::max(most, alone.fragments);
  }
  // The source sends its 32 × 16 × 2 = 1024 bytes once however many tiles receive them, and its
  // fragments are the largest count of any destination, not the sum.
  EXPECT_EQ(all.outgoing_lanes.at(0), (traffic::ExchangeEndpointLoad{1024, most}));
  // Each destination differs from the one before it.
  EXPECT_NE(all.incoming_tiles.at(3).fragments, all.incoming_tiles.at(2).fragments);
  // In tile 3 the 16 columns are parts of longer rows and so not contiguous, while in tile 4 they
  // are the whole shard. If the counts were equal, a wrongly reused one would go unnoticed.
  EXPECT_NE(all.incoming_tiles.at(4).fragments, all.incoming_tiles.at(3).fragments);
}

// Copies are charged to the tile named by the operation, here tile 1, whichever tiles hold the
// shards.
TEST(ProgramCycles, WalksCopiesKernelsAndRepeats) {
  low::graph::TileGraph graph = two_shard_graph(ts::row_major(), {8});
  graph.local_copies = {
      low::graph::LocalCopy{BlockValueId{0}, 0, BlockValueId{1}, 0, 16, {}},
      low::graph::LocalCopy{BlockValueId{0}, 0, BlockValueId{1}, 0, 4 * 64,
                            low::copy::CopyPattern{low::copy::CopyPattern::Strided{4, 64, 64, 64}}}};
  graph.body.operations = {BlockOperation{BlockOperation::Copy{1, low::graph::LocalCopyId{0}}}};
  // A plain copy costs the call overhead plus a cycle per 8 bytes: 288 + 16 / 8 = 290.
  EXPECT_THAT(program_cycles(graph, std::nullopt), IsOkAndHolds(ProgramCycles{290, 0}));
  // The strided pattern is priced from its rows and row bytes; the copy's total of 256 bytes is
  // not used.
  graph.body.operations = {BlockOperation{BlockOperation::Copy{1, low::graph::LocalCopyId{1}}}};
  // 288 + 6 × ceil(4 / 6) × (6 × 8 + 5)
  EXPECT_THAT(program_cycles(graph, std::nullopt), IsOkAndHolds(ProgramCycles{288 + 6 * 53, 0}));

  // A repeat of 3 around (5 cycles on tile 1, phase c) equals the body written out three times.
  const std::vector<std::uint64_t> table = {40};
  graph.body.operations = {BlockOperation{BlockOperation::Repeat{low::graph::BlockRepeat{
      {},
      3,
      {},
      low::graph::BlockRegion{{BlockOperation{BlockOperation::Copy{1, low::graph::LocalCopyId{0}}},
                               BlockOperation{BlockOperation::Exchange{ExchangePhaseId{0}}}}}}}}};
  // In closed form the lead is 290 and the span 40 + (40 + 290) × 2 = 700, which gives 990 as the
  // unrolled program does. The wait of 290 before the second and third exchange belongs to the
  // span but not to the exchange cycles, which are 3 × 40.
  const auto repeated = program_cycles(graph, table);
  low::graph::TileGraph unrolled = graph;
  unrolled.body.operations.clear();
  for (int k = 0; k < 3; ++k) {
    unrolled.body.operations.push_back(BlockOperation{BlockOperation::Copy{1, low::graph::LocalCopyId{0}}});
    unrolled.body.operations.push_back(BlockOperation{BlockOperation::Exchange{ExchangePhaseId{0}}});
  }
  EXPECT_EQ(repeated, program_cycles(unrolled, table));
  EXPECT_THAT(repeated, IsOkAndHolds(ProgramCycles{3 * (290 + 40), 120}));
}

TEST(PhaseTraffic, LargePhaseEqualsTheSumOfItsTransfers) {
  // Thousands of transfers of many sizes between four tiles: enough to be priced in several runs, whose sum
  // must equal pricing each transfer alone and adding them up.
  low::graph::TileGraph graph;
  // The transfers and their destinations weigh 11667 together, against a run weight of 4096 in
  // `phase_traffic`, so this phase is meant to take the path that prices runs separately and sums
  // them.
  graph.tile_count = 4;
  for (std::uint32_t tile = 0; tile < 4; ++tile) {
    graph.shards.push_back(ts::shard(tile, static_cast<std::uint16_t>(tile),
                                     ts::tensor(ts::kF16, ts::row_major(), {4096}), ts::whole({4096})));
  }
  low::graph::ExchangePhase phase{ExchangePhaseId{0}, {}, {}};
  for (std::uint32_t k = 0; k < 5000; ++k) {
    // The start is at most 3899 and the length at most 190, so each piece ends within the 4096
    // elements of its shard.
    const std::uint32_t start = (k * 37) % 3900;
    const auto piece = ts::extents({{start, start + 1 + k % 190, start + 1 + k % 190}});
    // `k / 1700` is 0, 1 or 2, so the destination lies 1, 2 or 3 shards after the source and is
    // never the source itself. The shift also gives the early, middle and late parts of the phase
    // different traffic, so a run that is dropped or priced twice changes the sum.
    std::vector<ShardView> destinations{ShardView{BlockValueId{(k + 1 + k / 1700) % 4}, piece}};
    // For k from 1700 to 3399 this second destination equals the first one, and that tile is then
    // charged twice.
    if (k % 3 == 0) destinations.push_back(ShardView{BlockValueId{(k + 2) % 4}, piece});
    phase.transfers.push_back(low::graph::LogicalExchange{
        ShardView{BlockValueId{k % 4}, piece}, std::move(destinations), low::copy::CopyOrder::Physical});
  }
  ExchangeEndpointTraffic expected;
  for (const low::graph::LogicalExchangeRef transfer : phase.transfers) {
    // A phase of one transfer is too small to be split, so this reference avoids the summing of
    // runs that is being checked.
    const auto alone = phase_traffic(
        graph, low::graph::ExchangePhase{ExchangePhaseId{0}, {}, {low::graph::LogicalExchange(transfer)}});
    ASSERT_TRUE(alone.has_value());
    for (std::size_t lane = 0; lane < alone->outgoing_lanes.size(); ++lane) {
      expected.add_outgoing(static_cast<std::uint16_t>(lane), alone->outgoing_lanes[lane].bytes,
                            alone->outgoing_lanes[lane].fragments);
    }
    for (std::size_t tile = 0; tile < alone->incoming_tiles.size(); ++tile) {
      expected.add_incoming(static_cast<std::uint16_t>(tile), alone->incoming_tiles[tile].bytes,
                            alone->incoming_tiles[tile].fragments);
    }
  }
  EXPECT_THAT(phase_traffic(graph, phase), IsOkAndHolds(expected));

  // A transfer late in the phase reading outside its shard fails the phase.
  {
    std::vector<low::graph::LogicalExchange> edited = phase.transfers.records();
    // Transfer 4321 comes after more than 10000 units of weight, beyond a first run of 4096. Loads
    // from runs that succeeded must not be returned as a partial result.
    edited[4321].source.extents = ts::whole({8192});
    phase.transfers = edited;
  }
  EXPECT_THAT(phase_traffic(graph, phase),
              zel_platform::testing::IsErr(
                  "invalid tensor storage view: view extents are not a valid subset of the shard"));
}

// Guards the pairing of prices and operations: `collect_runs` and `Walk` must meet the kernel runs
// in the same order, because prices are handed out by position and not by run id.
TEST(ProgramCycles, KernelRunsAddToTheirTilesInWalkOrder) {
  // Runs of many sizes on three tiles, some in a repeated body between exchanges and one run met twice:
  // each price must land on the tile of the operation that names it, however the runs are priced.
  low::graph::TileGraph graph = two_shard_graph(ts::row_major(), {512});
  graph.tile_count = 3;
  const mid::operator_::TileKernelSpec add{mid::operator_::TileKernelSpec::Add{}};
  const low::call::KernelRequirements requirements(
      {}, low::call::KernelAccess{ts::format(ts::kF16, ts::row_major()), 32, 0}, {});
  // Computes a price as the program does for a run without operands: the input list is empty, and
  // the output type joins the view's sizes with the required format.
  const auto price = [&](const low::graph::KernelRunRef run) {
    const mid::layout::TensorType output{
        zel_codegen::graph::TensorShape(low::call::view_sizes(run.output.extents)),
        requirements.output.format};
    return primitive::kernel_cycles(run.kernel(), {}, output);
  };
  // The table fixes the phase at 1000 cycles, so its missing transfers play no part.
  const std::vector<std::uint64_t> table = {1000};
  low::graph::BlockRegion body;
  Timeline expected(graph.tile_count);
  Timeline repeated(graph.tile_count);
  // Drops the exchange that the helper placed in the body, since `expected` starts without one.
  graph.body.operations.clear();
  for (std::uint32_t k = 0; k < 600; ++k) {
    // Lengths run from 1 to 509, inside the 512-element shard, and differ from one run to the
    // next.
    const std::uint32_t length = 1 + (k * 37) % 509;
    graph.kernel_runs.emplace_back(
        low::graph::WorkProvenance{}, add, std::vector<low::graph::KernelOperand>{},
        ShardView{BlockValueId{0}, ts::extents({{0, length, length}})}, requirements);
    // The tile is 0 when k is a multiple of 3 and 1 otherwise, because a square leaves no
    // remainder of 2.
    const auto tile = static_cast<std::uint16_t>((k * k) % 3);
    const BlockOperation compute{BlockOperation::Compute{tile, low::graph::KernelRunId{k}}};
    const std::uint64_t cycles = price(graph.kernel_runs.back());
    // Every fourth run goes into the repeated body, which is appended after the loop. The walk
    // therefore meets runs 1, 2, 3, 5 and so on first and 0, 4, 8 later, so walk order differs
    // from id order.
    if (k % 4 == 0) {
      body.operations.push_back(compute);
      repeated.work(tile, cycles);
      // The body gets 15 exchanges, with work before the first and after the last, so the wait
      // between iterations combines the body's lead and tail.
      if (k % 40 == 0) {
        body.operations.push_back(BlockOperation{BlockOperation::Exchange{ExchangePhaseId{0}}});
        repeated.exchange(table[0]);
      }
    } else {
      graph.body.operations.push_back(compute);
      expected.work(tile, cycles);
    }
  }
  graph.body.operations.push_back(
      BlockOperation{BlockOperation::Repeat{low::graph::BlockRepeat{{}, 5, {}, body}}});
  expected.repeat(repeated, 5);
  // Run 7 already stands in the outer body. Meeting it again takes a second entry in the price
  // list, and its cycles fall into the tail after the repeat.
  graph.body.operations.push_back(BlockOperation{BlockOperation::Compute{1, low::graph::KernelRunId{7}}});
  expected.work(1, price(graph.kernel_runs[7]));
  EXPECT_THAT(program_cycles(graph, table), IsOkAndHolds(expected.cycles()));
}

TEST(EstimatedPhaseCycles, OnePricePerPhaseInPhaseOrder) {
  // Phases of growing traffic, so a table gathered out of order differs.
  low::graph::TileGraph graph = two_shard_graph(ts::row_major(), {4096});
  // The helper's phase is removed so that ids 0 to 39 match the positions in the list.
  graph.exchange_phases.clear();
  for (std::uint32_t phase = 0; phase < 40; ++phase) {
    const std::uint32_t pieces = 1 + phase;
    std::vector<low::graph::LogicalExchange> transfers;
    for (std::uint32_t piece = 0; piece < pieces; ++piece) {
      // Pieces of 32 elements lie 64 apart. The last piece of the largest phase ends at 39 × 64 +
      // 32 = 2528, inside the shard.
      const auto extents = ts::extents({{64 * piece, 64 * piece + 32, 64 * piece + 32}});
      transfers.push_back(low::graph::LogicalExchange{ShardView{BlockValueId{0}, extents},
                                                      {ShardView{BlockValueId{1}, extents}},
                                                      low::copy::CopyOrder::Physical});
    }
    graph.exchange_phases.push_back(
        low::graph::ExchangePhase{ExchangePhaseId{phase}, {}, std::move(transfers)});
  }
  std::vector<std::uint64_t> expected;
  for (const low::graph::ExchangePhase& phase : graph.exchange_phases) {
    const auto traffic = phase_traffic(graph, phase);
    ASSERT_TRUE(traffic.has_value());
    expected.push_back(phase_cycles_from_traffic(*traffic));
  }
  // Makes sure that the prices differ at all, since a table of equal entries would hide a wrong
  // order.
  ASSERT_NE(expected.front(), expected.back());
  EXPECT_THAT(estimated_phase_cycles(graph), IsOkAndHolds(expected));

  // A phase reading outside its shard fails the table with its storage error.
  {
    // Phase 17 has 18 transfers, so index 3 exists. One failing phase yields an error instead of a
    // table with a gap.
    std::vector<low::graph::LogicalExchange> edited = graph.exchange_phases[17].transfers.records();
    edited[3].source.extents = ts::whole({8192});
    graph.exchange_phases[17].transfers = edited;
  }
  EXPECT_THAT(estimated_phase_cycles(graph),
              zel_platform::testing::IsErr(
                  "invalid tensor storage view: view extents are not a valid subset of the shard"));
}

// Scheduled records are matched to phases by id, not by their position in the list.
TEST(ScheduledProgramCycles, EventCyclesPlusPhaseCost) {
  low::graph::TileGraph graph = two_shard_graph(ts::row_major(), {8});
  graph.exchange_phases.push_back(low::graph::ExchangePhase{ExchangePhaseId{1}, {}, {}});
  graph.body.operations = {
      BlockOperation{BlockOperation::Exchange{ExchangePhaseId{0}}},
      BlockOperation{BlockOperation::Repeat{low::graph::BlockRepeat{
          {},
          4,
          {},
          low::graph::BlockRegion{{BlockOperation{BlockOperation::Exchange{ExchangePhaseId{1}}}}}}}}};
  exchange::PhysicalExchangePhase lowered;
  lowered.id = ExchangePhaseId{1};
  lowered.event_cycles = 100;
  const std::vector<exchange::PhysicalExchangePhase> phases = {lowered};
  // Phase 0 has no record and costs 0. Phase 1 costs 100 + 600 = 700 and runs four times, which
  // makes 2800.
  EXPECT_THAT(scheduled_program_cycles(graph, phases), IsOkAndHolds(ProgramCycles{4 * 700, 4 * 700}));
  // Both phases lowered: each costs its own event cycles + 600.
  exchange::PhysicalExchangePhase first;
  first.id = ExchangePhaseId{0};
  first.event_cycles = 50;
  // Phase 0 runs once outside the repeat and adds 50 + 600 = 650, for 3450 in all.
  EXPECT_THAT(scheduled_program_cycles(graph, std::vector<exchange::PhysicalExchangePhase>{first, lowered}),
              IsOkAndHolds(ProgramCycles{650 + 4 * 700, 650 + 4 * 700}));
  const low::graph::TileGraph no_phases = two_shard_graph(ts::row_major(), {8});
  low::graph::TileGraph without = no_phases;
  without.exchange_phases.clear();
  without.body.operations.clear();
  // Without phases the zero table is empty, and so is the estimated one, so both calls walk an
  // empty body and give zero cycles.
  EXPECT_EQ(scheduled_program_cycles(without, std::vector<exchange::PhysicalExchangePhase>{}),
            program_cycles(without, std::nullopt));
}

}  // namespace
}  // namespace zel_codegen::estimate::program
