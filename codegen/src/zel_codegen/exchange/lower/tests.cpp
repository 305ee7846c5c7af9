// Named checks of exchange lowering that take a matrix product through the whole road: planning, tile
// expansion, projection, padding reuse, placement and exchange lowering on the full Q500 topology.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/exchange/lower.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/low/initialization.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/place/mod.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::exchange::tests {

namespace {

using mid::layout::AmpOrder;
using mid::layout::AxisTiling;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Padding;
using mid::layout::Precision;
using mid::layout::TensorAxis;
using mid::layout::TensorFormat;
using mid::layout::TensorTiling;
using zel_platform::check::unwrap;

AxisTiling axis(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block, Padding padding,
                std::optional<std::uint16_t> stride) {
  return AxisTiling{
      TensorAxis{TensorAxis::FromEnd{from_end}}, partitions, 1, block, block, 1, padding, stride};
}

// Rows split over the tiles, 64-column blocks, in the left operand's lane order.
TensorFormat split_row_left(std::uint16_t tiles) {
  return TensorFormat{Precision{Precision::F16{}},
                      Layout{ElementOrder{ElementOrder::Amp{AmpOrder::Left}},
                             TensorTiling{tiles,
                                          1,
                                          {axis(2, tiles, 1, Padding::Reject, std::nullopt),
                                           axis(1, 1, 64, Padding::Zero, std::nullopt)}},
                             MemoryClass::Zel21Standard}};
}

// 64-column panels over the tiles, 64 × 16 blocks.
TensorFormat split_column_right(std::uint16_t tiles) {
  return TensorFormat{
      Precision{Precision::F16{}},
      Layout{
          ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{64, 16}}}},
          TensorTiling{
              tiles, 1, {axis(1, tiles, 64, Padding::Zero, 1), axis(2, 1, 64, Padding::Zero, std::nullopt)}},
          MemoryClass::Zel21Standard}};
}

struct LoweredGemm {
  std::shared_ptr<const low::graph::TileGraph> graph;
  LoweredExchanges lowered;
};

// Plans, expands, projects, places and lowers left × right on `tiles` tiles.
LoweredGemm lower_gemm(std::uint16_t tiles, std::vector<std::uint32_t> left_shape,
                       std::vector<std::uint32_t> right_shape) {
  graph::ComputeGraph graph;
  const auto left =
      unwrap(graph.input("left", graph::GraphInputKind::Host, graph::TensorShape(std::move(left_shape))));
  const auto right = unwrap(
      graph.input("right", graph::GraphInputKind::Parameter, graph::TensorShape(std::move(right_shape))));
  (void)unwrap(graph.set_outputs(unwrap(graph.gemm(left, right, graph::GemmOptions{}))));
  mid::PipelineConfig config(tiles);
  config.set_input_format(left, split_row_left(tiles));
  config.set_input_format(right, split_column_right(tiles));
  const mid::MidProgram program =
      unwrap(mid::planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));
  std::shared_ptr<const low::graph::TileGraph> tile_graph = unwrap(mid::expand_tiles(program));
  low::LowProgram projected = low::LowProgram::project(tile_graph, false);
  low::initialization::reuse_finite_padding(projected);
  const place::Placement placement =
      unwrap(place::place_with_offset(projected, place::AddressPair{0x586E0, 0x80000}, 0));
  reuse::ExchangeScheduleCache cache;
  LoweredExchanges lowered =
      unwrap(lower_exchanges_cached(projected, placement, zel_exchange::Topology::q500(), false, cache));
  // Lowered on Q500 without repeat patches: every phase is a valid schedule of its snapshot problem.
  ZEL_ASSERT(lowered.snapshot.problems.size() == lowered.phases.size(), "one problem per phase");
  for (std::size_t i = 0; i < lowered.phases.size(); ++i) {
    unwrap(
        validate_exchange_schedule(tile_graph->tile_count, lowered.snapshot.problems[i], lowered.phases[i]));
  }
  return {std::move(tile_graph), std::move(lowered)};
}

}  // namespace

ZEL_CHECK(exchange::tests, gemm_smoke_reblocking_uses_word_aligned_exchange) {
  const LoweredGemm gemm = lower_gemm(64, {1, 64, 64}, {1, 64, 4096});
  ZEL_ASSERT(!gemm.lowered.phases.empty(), "no exchange phase was lowered");
}

ZEL_CHECK(exchange::tests, randomized_gemm_exchanges_produce_one_executable_row_per_tile) {
  zel_platform::CheckRng rng(0x65786368);
  for (std::uint32_t c = 0; c < 32; ++c) {
    const auto tiles = static_cast<std::uint16_t>(1u << rng.uniform_inclusive<std::uint32_t>(1, 3));
    const std::uint32_t rows = rng.uniform_inclusive<std::uint32_t>(1, 8) * tiles;
    const std::uint32_t columns = rng.coin() ? 64 : 128;
    const LoweredGemm gemm = lower_gemm(tiles, {rows, 64}, {64, columns});
    const auto& phases = gemm.lowered.phases;
    ZEL_ASSERT(phases.size() == gemm.graph->exchange_phases.size(), "case {}: {} phases lowered of {}", c,
               phases.size(), gemm.graph->exchange_phases.size());
    for (const PhysicalExchangePhase& phase : phases) {
      const std::uint32_t id = phase.id.value;
      ZEL_ASSERT(phase.programs.size() == tiles && phase.active.size() == tiles &&
                     phase.tile_event_cycles.size() == tiles && phase.activities.size() == tiles,
                 "case {} phase {}: per-tile lists of the wrong length", c, id);
      ZEL_ASSERT(phase.event_cycles != 0, "case {} phase {}: no event cycles", c, id);
      ZEL_ASSERT(std::any_of(phase.activities.begin(), phase.activities.end(),
                             [](const auto& activities) { return !activities.empty(); }),
                 "case {} phase {}: no activity", c, id);
      for (const auto& activities : phase.activities) {
        for (const ExchangeActivity& activity : activities) {
          ZEL_ASSERT(activity.start_cycle < activity.end_cycle && activity.end_cycle <= phase.event_cycles,
                     "case {} phase {}: activity {}..{} outside the phase's {} cycles", c, id,
                     activity.start_cycle, activity.end_cycle, phase.event_cycles);
        }
      }
      for (std::size_t t = 0; t < tiles; ++t) {
        const std::vector<std::uint32_t>& program = phase.programs[t];
        ZEL_ASSERT(!program.empty() && program.back() == RETURN_WORD,
                   "case {} phase {} tile {}: no return word", c, id, t);
        ZEL_ASSERT(phase.active[t] == (program.size() > 1), "case {} phase {} tile {}: active flag", c, id,
                   t);
        ZEL_ASSERT((phase.tile_event_cycles[t] != 0) == phase.active[t],
                   "case {} phase {} tile {}: event cycles", c, id, t);
        ZEL_ASSERT(unwrap(zel_exchange::plan_event_cycles(program)) == phase.tile_event_cycles[t],
                   "case {} phase {} tile {}: row cycles", c, id, t);
        ZEL_ASSERT(phase.tile_event_cycles[t] <= phase.event_cycles,
                   "case {} phase {} tile {}: beyond the phase", c, id, t);
        ZEL_ASSERT(std::find(program.begin(), program.end(), zel_exchange::SYNC_SUPERVISOR_INSTRUCTION) ==
                       program.end(),
                   "case {} phase {} tile {}: sync word in the row", c, id, t);
      }
    }
  }
}

}  // namespace zel_codegen::exchange::tests
