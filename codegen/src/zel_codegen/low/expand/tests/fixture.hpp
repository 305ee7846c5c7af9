// The shared fixture of the end-to-end expansion checks: a planned mid-level program turned into a per-tile
// program the way finalist selection does it, without tile mapping and placement (check code only).
#pragma once

#include <expected>

#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/mid/program.hpp"

namespace zel_codegen::low::expand::tests {

// Resolves and expands `program` (`mid::expand_tiles`, checkpoints on inside), projects the graph onto its
// tiles with `emit_checkpoints`, and removes the padding clears that load-time zeroing covers. Expansion
// errors are returned unchanged.
[[nodiscard]] std::expected<LowProgram, ExpansionError> lower_to_tiles(const mid::MidProgram& program,
                                                                       bool emit_checkpoints);

// Whether `list`'s top-level work, or the body of any repeat in it (recursively), holds the exchange `phase`.
[[nodiscard]] bool contains_phase(const LowProgram& program, const TileWorkList& list,
                                  graph::ExchangePhaseId phase);

}  // namespace zel_codegen::low::expand::tests
