// The mid-level program: values, operations and regions of a planned graph, its configuration and its
// errors (mid/program.hpp, mid/value_id.hpp), and the entry points that carry a mid-level program on towards
// tile code.
#pragma once

#include <expected>
#include <memory>

#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_codegen/mid/value_id.hpp"

namespace zel_codegen::mid {

// Resolves every operator plan of a copy of `program` and expands it onto tiles with checkpoints on; an
// unresolvable plan is `InvalidOperatorPlan`.
[[nodiscard]] std::expected<std::shared_ptr<const low::graph::TileGraph>, low::expand::ExpansionError>
expand_tiles(const MidProgram& program);

}  // namespace zel_codegen::mid
