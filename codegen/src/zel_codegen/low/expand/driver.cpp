// The entry of tile expansion: one resolved mid-level program becomes one shared tile graph.
#include <utility>

#include "zel_codegen/estimate/program/timeline.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/passes.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/log.hpp"

namespace zel_codegen::low::expand {

using graph::BlockValueId;
using graph::ValueBlocks;
using mid::MidValueId;

std::expected<std::shared_ptr<const graph::TileGraph>, ExpansionError> expand_tiles(
    const mid::MidProgram& program, bool emit_checkpoints, conversion::SameTilePairs same_tile_pairs) {
  if (program.tile_count == 0) return std::unexpected(ExpansionError{ExpansionError::EmptyTileGroup{}});
  auto graph = std::make_shared<graph::TileGraph>();
  // The builder's indexes end with the walk: they are freed before the passes and the estimate, which run
  // while other expansions are in flight. A failure anywhere drops the builder with whatever it holds, so no
  // partial graph escapes.
  {
    ZEL_TRY(TileGraphBuilder builder, TileGraphBuilder::create(program));
    builder.same_tile_pairs = same_tile_pairs;
    ZEL_TRY(graph::BlockRegion body, builder.build_region(program.operations, emit_checkpoints));

    const auto& value_shards = builder.value_shards();
    const auto shards_of = [&](MidValueId value) -> std::expected<std::vector<BlockValueId>, ExpansionError> {
      if (value.index() >= value_shards.size() || value_shards[value.index()].empty())
        return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
      return value_shards[value.index()];
    };

    graph->inputs.reserve(program.inputs.size());
    for (const mid::MidInput& input : program.inputs) {
      ZEL_TRY(std::vector<BlockValueId> shards, shards_of(input.value));
      graph->inputs.push_back(graph::ProgramInput{input.name, input.kind, input.value, std::move(shards)});
    }
    graph->outputs.reserve(program.outputs.size());
    for (const MidValueId output : program.outputs) {
      ZEL_TRY(std::vector<BlockValueId> shards, shards_of(output));
      graph->outputs.push_back(ValueBlocks{output, std::move(shards)});
    }
    std::vector<std::vector<BlockValueId>> taken = builder.take_value_shards();
    for (const mid::MidValue& value : program.values) {
      ZEL_ENSURE(value.id.index() < taken.size(), "value id outside the value table");
      auto& shards = taken[value.id.index()];
      if (!shards.empty()) graph->values.push_back(ValueBlocks{value.id, std::move(shards)});
    }
    ZEL_LOG_DEBUG("zel_codegen::low::expand", "built logical tile schedule",
                  ZEL_FIELD(shards, builder.shards.size()),
                  ZEL_FIELD(exchange_phases, builder.exchange_phases.size()));

    graph->logical_values = program.values;
    const auto& operations = program.operations;
    for (std::size_t i = 0; i < operations.size(); ++i) {
      const auto& source = operations[i].source;
      if (!source) continue;
      if (i + 1 == operations.size() || operations[i + 1].source != source)
        graph->checkpoints.emplace_back(*source, operations[i].results);
    }

    graph->tile_count = program.tile_count;
    graph->shards = std::move(builder.shards);
    builder.shards.clear();
    graph->exchange_phases = hand_over(builder.exchange_phases);
    // The phases are complete: their shared sets are sealed, without the index that found equal ones.
    builder.phase_extent_sets->seal();
    graph->kernel_runs = std::move(builder.kernel_runs);
    builder.kernel_runs.clear();
    graph->local_copies = hand_over(builder.local_copies);
    graph->body = std::move(body);
  }

  passes::simplify(*graph);
  ZEL_TRY(const estimate::program::ProgramCycles cycles,
          estimate::program::program_cycles(*graph, std::nullopt));
  graph->estimated_cycles = cycles.total;
  graph->estimated_exchange_cycles = cycles.exchange;
  return std::shared_ptr<const graph::TileGraph>(std::move(graph));
}

}  // namespace zel_codegen::low::expand
