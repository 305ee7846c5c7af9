// The expansion chain of the road, as finalist selection runs it without tile mapping and placement: a
// planned mid-level program resolved and expanded onto tiles, projected, and its padding clears that
// load-time zeroing covers removed. Fixtures that need a planned program's per-tile program build it here;
// those that expand or edit the tile graph themselves finish it with
// `low::initialization::project_and_reuse_padding`, the step selection runs (test code only).
#pragma once

#include <expected>

#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/initialization.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_platform/expected.hpp"

namespace zel_codegen::mid::test_support {

// Resolves and expands `program` (`mid::expand_tiles`, checkpoints on inside), projects the graph onto its
// tiles with `emit_checkpoints` and reuses finite padding. Expansion errors are returned unchanged.
[[nodiscard]] std::expected<low::LowProgram, low::expand::ExpansionError> lower_to_tiles(
    const MidProgram& program, bool emit_checkpoints);

}  // namespace zel_codegen::mid::test_support
