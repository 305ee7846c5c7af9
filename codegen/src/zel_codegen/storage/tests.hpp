// Fixtures shared by the storage self-checks and the span-sort timing run.
#pragma once

#include <cstdint>
#include <vector>

#include "zel_codegen/low/graph/shards.hpp"
#include "zel_codegen/mid/layout.hpp"

namespace zel_codegen::storage::tests {

// A whole-tensor shard of one tile: id 0 on tile 0, defined by mid-level value 0, `F16` in `layout`, with
// extents [0, extent) on every axis.
[[nodiscard]] low::graph::BlockValue shard(mid::layout::Layout layout, std::vector<std::uint32_t> shape);

}  // namespace zel_codegen::storage::tests
