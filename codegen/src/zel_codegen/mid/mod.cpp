#include "zel_codegen/mid/mod.hpp"

#include "zel_platform/fatal.hpp"

namespace zel_codegen::mid {

std::expected<std::shared_ptr<const low::graph::TileGraph>, low::expand::ExpansionError> expand_tiles(
    const MidProgram&) {
  zel_platform::unreachable("expand_tiles is not built yet");
}

}  // namespace zel_codegen::mid
