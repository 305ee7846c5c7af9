// Resolution of a layout against a concrete shape: validation, padding, tile strides and the shard extent of
// every partition of every axis, from which each tile's shard follows. Also the resolving members of the
// layout types declared in mid/layout (`Layout::padded_shape`, `Layout::resolve`, `Layout::shard_extents`,
// `TensorTiling::axis_strides`, `AxisTiling::shard_bounds`, `TensorType::fp8_cast_layout`).
// Everything here is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_platform/record.hpp"
#include "zel_platform/small_vector.hpp"

namespace zel_codegen::mid::resolved {

// One tensor axis of a resolved layout.
struct ResolvedAxis {
  // One extent per partition for a cut axis; a single whole extent for an uncut one.
  std::vector<layout::ShardExtent> extents;
  // The cut axis's tile stride; 1 for an uncut axis.
  std::uint32_t tile_stride = 1;
  ZEL_RECORD(ResolvedAxis, extents, tile_stride)

  // The largest and smallest physical size of the extents, 0 without extents.
  [[nodiscard]] std::uint32_t maximum_extent() const noexcept;
  [[nodiscard]] std::uint32_t minimum_extent() const noexcept;
  // Same extents pairwise and, with more than one extent, the same tile stride.
  [[nodiscard]] bool same_partitioning(const ResolvedAxis& other) const noexcept;
  // Every physical size is a multiple of m (for m = 0: every size is 0).
  [[nodiscard]] bool extents_are_multiple_of(std::uint32_t m) const noexcept;
  // At most one extent, or every extent but the last has a physical size that is a multiple of m.
  [[nodiscard]] bool complete_panels_except_tail(std::uint32_t m) const noexcept;
};

// The shard of one tile: its index and one extent per tensor axis.
using TileShardExtents = std::pair<std::uint16_t, std::vector<layout::ShardExtent>>;

// A layout applied to one shape; built only by `Layout::resolve`.
struct ResolvedLayout {
  graph::TensorShape padded_shape;
  graph::TensorShape shape;
  std::vector<ResolvedAxis> axes;                  // one per tensor axis; empty for a `Linear` tiling
  std::optional<std::uint32_t> linear_block_size;  // present exactly for a single `Linear` tiling
  std::uint16_t tile_count = 0;
  std::uint16_t replicas = 0;
  ZEL_RECORD_EQ(ResolvedLayout, padded_shape, shape, axes, linear_block_size, tile_count, replicas)

  [[nodiscard]] bool is_linear() const noexcept { return linear_block_size.has_value(); }
  // Every tile's shard, in tile order (a `Linear` tiling can give a tile several entries, one per row).
  [[nodiscard]] std::expected<std::vector<TileShardExtents>, layout::LayoutError> shard_extents() const;
  // The largest number of elements, padding included, that one tile holds (saturating).
  [[nodiscard]] std::uint64_t maximum_tile_elements() const noexcept;
  // Some shard extent of some axis holds no real element (start = logical_end).
  [[nodiscard]] bool has_empty_shards() const noexcept;
};

// The largest shard of a layout resolved against a shape, found without building every extent.
struct LargestShard {
  // The largest physical extent along each tensor axis (`ResolvedAxis::maximum_extent`); empty for a `Linear`
  // tiling.
  std::vector<std::uint32_t> extents;
  std::uint64_t elements = 0;  // `ResolvedLayout::maximum_tile_elements`
  bool linear = false;         // `ResolvedLayout::is_linear`
  ZEL_RECORD_EQ(LargestShard, extents, elements, linear)
};

// What `layout.resolve(shape)` would say of its largest shard, or the same error. Pricing asks this for every
// value of every priced plan: the regular cases take closed forms instead of dealing out every partition.
[[nodiscard]] std::expected<LargestShard, layout::LayoutError> largest_shard(const layout::Layout& layout,
                                                                             const graph::TensorShape& shape);

// What a resolution says of one axis's extents, in sum.
struct AxisShardSummary {
  std::uint32_t minimum_extent = 0;  // `ResolvedAxis::minimum_extent`
  std::uint32_t maximum_extent = 0;  // `ResolvedAxis::maximum_extent`
  bool empty_shard = false;          // some extent holds no real element
  ZEL_RECORD_EQ(AxisShardSummary, minimum_extent, maximum_extent, empty_shard)
};

// What `layout.resolve(shape)` says in sum: its padded shape, whether it is linear and, per axis, the sizes
// and emptiness of its extents.
struct ShardSummary {
  graph::TensorShape padded_shape;
  zel_platform::SmallVector<AxisShardSummary, 4> axes;  // one per tensor axis; empty for a `Linear` tiling
  bool linear = false;                                  // `ResolvedLayout::is_linear`
  ZEL_RECORD_EQ(ShardSummary, padded_shape, axes, linear)

  // `ResolvedLayout::has_empty_shards`.
  [[nodiscard]] bool has_empty_shards() const noexcept;
};

// The summary of `layout.resolve(shape)`, or the same error. Every generated plan is checked against its
// shapes: the regular axes take closed forms instead of dealing out every partition, and nothing is allocated
// for ranks up to four.
[[nodiscard]] std::expected<ShardSummary, layout::LayoutError> shard_summary(const layout::Layout& layout,
                                                                             const graph::TensorShape& shape);

// Whether `a` and `b`, resolved against `shape`, have the same padded shape and, axis by axis, the same shard
// extents (and the same tile stride where an axis has several): what comparing the two resolutions axis by
// axis with `ResolvedAxis::same_partitioning` says, without building them. False when either layout does not
// resolve or has a `Linear` tiling.
[[nodiscard]] bool same_shards(const layout::Layout& a, const layout::Layout& b,
                               const graph::TensorShape& shape);

namespace detail {

// How a cut axis deals its blocks out to its partitions, when no bound can overflow 32 bits and every
// precondition of `AxisTiling::shard_bounds` holds: then `bounds(p)` equals `shard_bounds(…, p)` for every
// partition p, without the checked arithmetic.
struct AxisDealing {
  std::uint32_t per_group = 1;
  std::uint32_t logical_group = 0;
  std::uint32_t block_size = 1;
  std::uint32_t base = 0;   // blocks of every position
  std::uint32_t extra = 0;  // positions below this take one block more
  std::uint32_t shard_padding_multiple = 1;
  layout::Padding padding = layout::Padding::Reject;

  [[nodiscard]] static std::optional<AxisDealing> of(const layout::AxisTiling& axis,
                                                     std::uint32_t padded_extent,
                                                     std::uint32_t logical_extent) noexcept;
  [[nodiscard]] std::expected<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, layout::LayoutError>
  bounds(std::uint32_t partition) const;
  // The largest physical shard size; none when a rejected shard is indivisible (resolution fails).
  [[nodiscard]] std::optional<std::uint32_t> maximum_physical_size() const noexcept;

  friend bool operator==(const AxisDealing&, const AxisDealing&) = default;
};

}  // namespace detail

// Whether the strides walk the partition grid regularly (replicas fastest, each axis a dense block).
[[nodiscard]] bool has_regular_tile_mapping(const layout::TensorTiling& tiling,
                                            std::span<const std::uint32_t> strides);

}  // namespace zel_codegen::mid::resolved
