// Self-checks of the program timeline: repeats priced in closed form equal unrolled execution, and phase
// prices follow how often a phase runs.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/program/timeline.hpp"
#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::estimate::program::tests {

using low::graph::BlockOperation;
using low::graph::BlockValueId;
using low::graph::ShardView;
using low::graph::WorkProvenance;
using low::graph::WorkReason;
using zel_platform::CheckRng;
using zel_platform::check::unwrap;
namespace ts = low::test_support;

// Compares `Timeline::repeat` with a plain simulation that keeps one absolute clock per tile. Take
// two tiles with loads {5, 0} and a body of 3 cycles on tile 1, an exchange of 4 and 2 cycles on
// tile 0, run twice: the clocks go {5, 3}, {9, 9}, {11, 9}, {11, 12}, {16, 16}, {18, 16}. The
// closed form gives lead 5, span 4 + (4 + 3) × 1 = 11 and tail 2, also 18.
ZEL_CHECK(estimate::program::tests, repeated_timelines_match_unrolled_execution) {
  CheckRng rng(0x74696D656C696E65);
  for (int c = 0; c < 1000; ++c) {
    // At least one tile is needed, because the simulation dereferences `max_element` over the
    // clocks.
    const std::size_t tiles = rng.uniform_inclusive(std::size_t{1}, std::size_t{7});
    const std::uint64_t count = rng.uniform(std::uint64_t{0}, std::uint64_t{8});
    std::vector<std::uint64_t> loads(tiles);
    for (std::uint64_t& load : loads) load = rng.uniform(std::uint64_t{0}, std::uint64_t{100});
    const std::size_t operation_count = rng.uniform(std::size_t{0}, std::size_t{30});
    std::vector<std::pair<std::size_t, std::uint64_t>> operations;
    for (std::size_t k = 0; k < operation_count; ++k) {
      // The bound is inclusive so that `tiles`, which is no valid tile index, can stand for an
      // exchange.
      const std::size_t target = rng.uniform_inclusive(std::size_t{0}, tiles);
      operations.emplace_back(target, rng.uniform(std::uint64_t{0}, std::uint64_t{100}));
    }

    Timeline outer(tiles);
    for (std::size_t tile = 0; tile < tiles; ++tile) outer.work(tile, loads[tile]);
    Timeline body(tiles);
    for (const auto& [target, cycles] : operations) {
      if (target == tiles) {
        body.exchange(cycles);
      } else {
        body.work(target, cycles);
      }
    }
    outer.repeat(body, count);

    std::vector<std::uint64_t> clocks = loads;
    std::uint64_t exchange = 0;
    for (std::uint64_t iteration = 0; iteration < count; ++iteration) {
      for (const auto& [target, cycles] : operations) {
        if (target == tiles) {
          // The exchange starts when the slowest tile arrives and ends for all tiles together, so
          // their clocks become equal.
          const std::uint64_t end = *std::max_element(clocks.begin(), clocks.end()) + cycles;
          std::fill(clocks.begin(), clocks.end(), end);
          exchange += cycles;
        } else {
          clocks[target] += cycles;
        }
      }
    }
    ZEL_ASSERT_EQ(outer.cycles(), (ProgramCycles{*std::max_element(clocks.begin(), clocks.end()), exchange}));
  }
}

// Seven executions of a phase priced 123 cost 7 × 123 = 861, all of it exchange since the body
// holds no other work.
ZEL_CHECK(estimate::program::tests, scheduled_phase_prices_follow_repeat_execution_counts) {
  const WorkProvenance provenance{std::nullopt, std::nullopt, WorkReason::OperatorKernel};
  low::graph::TileGraph graph;
  graph.tile_count = 2;
  graph.exchange_phases.push_back(low::graph::ExchangePhase{low::graph::ExchangePhaseId{0}, provenance, {}});
  graph.body.operations.push_back(BlockOperation{BlockOperation::Repeat{low::graph::BlockRepeat{
      provenance,
      7,
      {},
      low::graph::BlockRegion{{BlockOperation{BlockOperation::Exchange{low::graph::ExchangePhaseId{0}}}}}}}});
  const std::vector<std::uint64_t> table = {123};
  ZEL_ASSERT_EQ(unwrap(program_cycles(graph, table)), (ProgramCycles{861, 861}));
  // The footprint counts phases in the graph, not executions, so the repeat does not multiply it.
  ZEL_ASSERT_EQ(unwrap(program_footprint(graph)).first, 1U);

  zel_codegen::mid::layout::TensorType type = ts::tensor(ts::kF16, ts::row_major(), {128});
  type.format.layout.tiling = zel_codegen::mid::layout::TensorTiling{2, 2, {}};
  for (std::uint32_t i = 0; i < 2; ++i) {
    graph.shards.push_back(ts::shard(
        i, static_cast<std::uint16_t>(i), type, ts::whole({128}),
        low::graph::ShardDefinition{low::graph::ShardDefinition::Value{zel_codegen::mid::MidValueId{i}}}));
  }
  graph.exchange_phases[0].transfers = {
      low::graph::LogicalExchange{ShardView{BlockValueId{0}, ts::whole({128})},
                                  {ShardView{BlockValueId{1}, ts::whole({128})}},
                                  low::copy::CopyOrder::Physical}};
  // Without a table the phase is priced from its traffic, here one transfer of all 128 elements.
  const std::uint64_t contiguous = unwrap(program_cycles(graph, std::nullopt)).total;
  graph.exchange_phases[0].transfers.clear();
  // The same 128 elements are now sent as 64 transfers of two elements each. The bytes stay equal,
  // but each transfer adds at least one fragment at both endpoints, so the fragment floor raises
  // the price.
  for (std::uint32_t a = 0; a < 64; ++a) {
    const auto piece = ts::extents({{2 * a, 2 * a + 2, 2 * a + 2}});
    graph.exchange_phases[0].transfers.push_back(
        low::graph::LogicalExchange{ShardView{BlockValueId{0}, piece},
                                    {ShardView{BlockValueId{1}, piece}},
                                    low::copy::CopyOrder::Physical});
  }
  ZEL_ASSERT(unwrap(program_cycles(graph, std::nullopt)).total > contiguous);
  // A given table replaces traffic pricing, so the changed transfers leave the total at 861.
  ZEL_ASSERT_EQ(unwrap(program_cycles(graph, table)).total, 861U);
}

}  // namespace zel_codegen::estimate::program::tests
