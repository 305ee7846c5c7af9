// Mid-level view geometry: where the elements of one tile's shard of a factor view's output lie in the view's
// source, in the layout vocabulary's extents.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/graph/view.hpp"
#include "zel_codegen/mid/layout.hpp"

namespace zel_codegen::mid::view {

// For a shard of `view`'s output with per-axis `extents` (by position; their padding is ignored): the extents
// of the same elements in the source, without padding, and the shift of the source range on the split axis
// relative to the shard's (so a tile can copy straight out of the source's storage). None when the shard is
// not one source rectangle (see `AxisFactorView::map_slice`), the shift would be negative, or the rank needs
// axis indices beyond 16 bits.
[[nodiscard]] std::optional<std::pair<std::vector<layout::ShardExtent>, std::uint32_t>> source_extents(
    const graph::view::AxisFactorView& view, const graph::TensorShape& source,
    const graph::TensorShape& output, std::span<const layout::ShardExtent> extents);

}  // namespace zel_codegen::mid::view
