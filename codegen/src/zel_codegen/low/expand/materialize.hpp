// The mapping steps of copy preparation: the copy pairs of a window copy and of a factor-view copy, and the
// micro-panel test that lets a list of pairs move in physical storage order. `prepare_copy_tensor` of the
// tile-graph builder chains them; they are free functions over the builder's public tables.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zel_codegen/graph/view.hpp"
#include "zel_codegen/low/expand/conversion.hpp"
#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/mid/program.hpp"

namespace zel_codegen::low::expand {
class TileGraphBuilder;
}

namespace zel_codegen::low::expand::materialize {

// The copy pairs of a window copy: every destination shard receives the source elements at its coordinates
// plus `offsets`. A destination that a same-tile source shard matches exactly (`reuse_local`, no offset,
// equal precision and order) becomes an unmaterialised view of that source instead; a destination that no
// source covers is zero-filled at once (appended to `operations`).
[[nodiscard]] std::expected<std::vector<conversion::CopyPair>, ExpansionError> offset_copy_mappings(
    TileGraphBuilder& builder, const mid::MidOperation& operation,
    std::span<const graph::BlockValueId> sources, std::span<const graph::BlockValueId> destinations,
    std::span<const std::uint32_t> offsets, bool reuse_local, std::vector<graph::BlockOperation>& operations);

// The pairs cut matrix by matrix (one element of every batch axis) and then at the micro-panel boundaries of
// both sides when every pair can move byte for byte (equal 8- or 16-bit precision, one panel family,
// word-aligned pieces of equal size, batch axes of equal length); none otherwise, and the error of the first
// pair that fails. Runs of pairs are cut side by side on the pool; the pieces come back in pair order.
[[nodiscard]] std::expected<std::optional<std::vector<conversion::CopyPair>>, ExpansionError>
micro_panel_mappings(std::span<const graph::BlockValue> shards,
                     const std::vector<conversion::CopyPair>& pairs);

// The copy pairs of a copy through a factor view: each destination is cut into slices that are one source
// rectangle each (unit slices of the merge axis, and for a reversed view chunks of the split axis), and
// every slice is intersected with the source shards.
[[nodiscard]] std::expected<std::vector<conversion::CopyPair>, ExpansionError> window_view_mappings(
    const TileGraphBuilder& builder, std::span<const graph::BlockValueId> sources,
    std::span<const graph::BlockValueId> destinations, const zel_codegen::graph::view::AxisFactorView& view,
    std::span<const std::uint32_t> offsets);

}  // namespace zel_codegen::low::expand::materialize
