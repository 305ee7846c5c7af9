// Self-check that expansion makes every kernel operand resident: each kernel run of a planned addition meets
// its calling convention and touches only shards of its own tile, and exchanges deliver only into storage.
#include <array>
#include <cstdint>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/kernel/abi.hpp"
#include "zel_codegen/low/expand/tests/fixture.hpp"
#include "zel_codegen/low/expand/tests/support.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/mid/test_support/expansion.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::low::expand::tests {

ZEL_CHECK(low::expand::tests, randomized_schedules_make_kernel_operands_resident) {
  zel_platform::CheckRng rng(0x6c6f7721);
  for (int c = 0; c < 32; ++c) {
    const auto tiles = static_cast<std::uint16_t>(1U << rng.uniform_inclusive(0U, 3U));
    // Rows are a multiple of 16 * tiles, so each tile can get an equal, non-empty share: 4 tiles
    // and a draw of 3 give 192 rows, 48 per tile.
    const std::uint32_t rows = 16 * rng.uniform_inclusive(1U, 8U) * tiles;
    const std::uint32_t columns = 16 * rng.uniform_inclusive(1U, 8U);
    zel_codegen::graph::ComputeGraph graph;
    const auto left = zel_platform::check::unwrap(
        graph.input("left", zel_codegen::graph::GraphInputKind::Host, {rows, columns}));
    const auto right = zel_platform::check::unwrap(
        graph.input("right", zel_codegen::graph::GraphInputKind::Host, {rows, columns}));
    (void)zel_platform::check::unwrap(graph.set_outputs(zel_platform::check::unwrap(graph.add(left, right))));
    // The tile count is the only active count offered, so the planner cannot settle on fewer
    // tiles. The check on the number of work lists below relies on it.
    const std::array<std::uint16_t, 1> counts{tiles};
    mid::PipelineConfig config = mid::PipelineConfig(tiles).with_active_tile_counts(counts);
    config.set_input_format(left, row_split(tiles));
    config.set_input_format(right, row_split(tiles));
    const mid::MidProgram program =
        zel_platform::check::unwrap(mid::planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));
    const LowProgram lowered = zel_platform::check::unwrap(mid::test_support::lower_to_tiles(program, false));
    ZEL_ASSERT(lowered.tiles.size() == tiles, "case {}", c);
    const graph::TileGraph& tile_graph = lowered.graph();
    for (const TileWorkList& list : lowered.tiles) {
      for (const TileWorkRef& item : lowered.work(list)) {
        const auto* kernel = item.get_if<TileWorkRef::Kernel>();
        if (kernel == nullptr) continue;
        // The run is checked twice: against the kernel calling convention, then for the tile that
        // owns each shard it touches.
        const graph::KernelRunRef run = kernel->run;
        (void)zel_platform::check::unwrap(kernel::abi::validate_kernel_run(run));
        ZEL_ASSERT_EQ(tile_graph.shard(run.output.shard).tile, list.tile);
        // An operand may be made up of several views, so each one is checked. A single view on
        // another tile would mean that the kernel reads data it has not received.
        for (const graph::KernelOperandRef operand : run.inputs) {
          for (const graph::ShardViewRef view : operand.views)
            ZEL_ASSERT_EQ(tile_graph.shard(view.shard).tile, list.tile);
        }
      }
    }
    for (const graph::ExchangePhase& phase : tile_graph.exchange_phases) {
      // Each phase must appear in the work list of every tile, including tiles that neither send
      // nor receive in it.
      for (const TileWorkList& list : lowered.tiles) ZEL_ASSERT(contains_phase(lowered, list, phase.id));
      for (const auto& transfer : phase.transfers) {
        for (const graph::ShardViewRef destination : transfer.destinations) {
          // The four accepted kinds are shards that can receive data. An alias or an
          // unmaterialised shard as destination fails, since it has no storage of its own to
          // deliver into.
          const graph::ShardDefinition& definition = tile_graph.shard(destination.shard).definition;
          ZEL_ASSERT(definition.is<graph::ShardDefinition::Value>() ||
                     definition.is<graph::ShardDefinition::ExchangeStaging>() ||
                     definition.is<graph::ShardDefinition::LocalCopy>() ||
                     definition.is<graph::ShardDefinition::Staging>());
        }
      }
    }
  }
}

}  // namespace zel_codegen::low::expand::tests
