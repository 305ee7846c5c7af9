#include "zel_codegen/low/expand/tests/fixture.hpp"

#include <utility>
#include <vector>

#include "zel_codegen/low/initialization.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_platform/expected.hpp"

namespace zel_codegen::low::expand::tests {

std::expected<LowProgram, ExpansionError> lower_to_tiles(const mid::MidProgram& program,
                                                         bool emit_checkpoints) {
  ZEL_TRY(std::shared_ptr<const graph::TileGraph> graph, mid::expand_tiles(program));
  std::vector<RepeatRun> runs;
  std::vector<TileWorkList> tiles =
      low::lower_to_tiles::project(graph->body, graph->tile_count, runs, emit_checkpoints);
  LowProgram lowered(std::move(graph), std::move(tiles), std::move(runs));
  initialization::reuse_finite_padding(lowered);
  return lowered;
}

bool contains_phase(const LowProgram& program, const TileWorkList& list, graph::ExchangePhaseId phase) {
  for (const TileWorkRef& item : program.work(list)) {
    if (const auto* exchange = std::get_if<TileWorkRef::Exchange>(&item.value)) {
      if (exchange->phase == phase) return true;
    } else if (const auto* repeat = std::get_if<TileWorkRef::Repeat>(&item.value)) {
      if (contains_phase(program, repeat->run.body, phase)) return true;
    }
  }
  return false;
}

}  // namespace zel_codegen::low::expand::tests
