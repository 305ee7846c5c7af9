// Load-time initialisation of padding: tile memory of parameter storage is zeroed when the program is loaded,
// so padding-only clears of matrix-product left operands whose weights keep that content are redundant.
#pragma once

#include <memory>

#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/mod.hpp"

namespace zel_codegen::low::initialization {

// Removes from the work lists (tiles and repeat runs) every padding-only `FillZero` of a GEMM left operand
// whose cleared words lie in the operand's finite-padding region, when the load-time zeros are provably
// still there: every shard F16, no attention softmax or merge, weights read only from storage filled by
// parameters, and the operand used by nothing but such products. The shared graph is left unchanged. Logs the
// number removed (also 0) unless a precondition ends the pass early.
void reuse_finite_padding(LowProgram& program);

// The per-tile program that finalist selection places and every later stage reads: `graph` projected onto
// its tiles (`LowProgram::project` with `emit_checkpoints`), then `reuse_finite_padding` on it. Test fixtures
// that carry a graph along the road build their programs here too, so both follow one chain.
[[nodiscard]] LowProgram project_and_reuse_padding(std::shared_ptr<const graph::TileGraph> graph,
                                                   bool emit_checkpoints);

}  // namespace zel_codegen::low::initialization
