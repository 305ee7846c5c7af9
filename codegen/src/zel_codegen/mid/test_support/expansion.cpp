/*
 * Chains tile expansion with projection and padding reuse; a failed expansion returns early, so
 * the second step never runs on it.
 */
#include "zel_codegen/mid/test_support/expansion.hpp"

#include <memory>
#include <utility>

namespace zel_codegen::mid::test_support {

std::expected<low::LowProgram, low::expand::ExpansionError> lower_to_tiles(const MidProgram& program,
                                                                           bool emit_checkpoints) {
  ZEL_TRY(std::shared_ptr<const low::graph::TileGraph> graph, mid::expand_tiles(program));
  // The graph is moved because nothing here needs it afterwards.
  return low::initialization::project_and_reuse_padding(std::move(graph), emit_checkpoints);
}

}  // namespace zel_codegen::mid::test_support
