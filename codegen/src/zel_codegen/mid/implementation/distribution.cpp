/*
 * Compares shape and tile count first, so that the shard comparison can resolve both layouts
 * against one common shape.
 */
#include "zel_codegen/mid/implementation/distribution.hpp"

#include "zel_codegen/mid/resolved.hpp"

namespace zel_codegen::mid::implementation {

bool same_distribution(const layout::TensorType& a, const layout::TensorType& b) {
  if (a.shape != b.shape || a.format.layout.tiling.tile_count != b.format.layout.tiling.tile_count)
    return false;
  return resolved::same_shards(a.format.layout, b.format.layout, a.shape);
}

}  // namespace zel_codegen::mid::implementation
