#include "zel_codegen/mid/implementation/distribution.hpp"

#include <algorithm>

#include "zel_codegen/mid/resolved.hpp"

namespace zel_codegen::mid::implementation {

bool same_distribution(const layout::TensorType& a, const layout::TensorType& b) {
  if (a.shape != b.shape || a.format.layout.tiling.tile_count != b.format.layout.tiling.tile_count)
    return false;
  // Equal tilings deal any shape out alike: only whether it resolves remains.
  if (a.format.layout.tiling == b.format.layout.tiling) {
    const auto largest = resolved::largest_shard(a.format.layout, a.shape);
    return largest.has_value() && !largest->linear;
  }
  const auto left = a.format.layout.resolve(a.shape);
  const auto right = b.format.layout.resolve(b.shape);
  if (!left || !right) return false;
  if (left->padded_shape != right->padded_shape) return false;
  if (left->is_linear() || right->is_linear()) return false;
  return std::equal(left->axes.begin(), left->axes.end(), right->axes.begin(), right->axes.end(),
                    [](const resolved::ResolvedAxis& x, const resolved::ResolvedAxis& y) {
                      return x.same_partitioning(y);
                    });
}

}  // namespace zel_codegen::mid::implementation
