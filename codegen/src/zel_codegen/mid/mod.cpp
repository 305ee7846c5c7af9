#include "zel_codegen/mid/mod.hpp"

#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::mid {

std::expected<std::shared_ptr<const low::graph::TileGraph>, low::expand::ExpansionError> expand_tiles(
    const MidProgram& program) {
  // Expansion takes resolved programs only; an operator whose plan cannot be resolved is an invalid plan.
  std::optional<MidProgram> resolved = implementation::resolve(program);
  if (!resolved) {
    return std::unexpected(low::expand::ExpansionError{low::expand::ExpansionError::InvalidOperatorPlan{}});
  }
  return low::expand::expand_tiles(*resolved, true);
}

}  // namespace zel_codegen::mid
