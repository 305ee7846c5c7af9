/*
 * Carries an output shard back to the source of a factor view: the shard's extents become plain
 * start and end ranges, the view maps those, and the mapped ranges become extents again. The shift
 * on the split axis is read off the same mapping.
 */
#include "zel_codegen/mid/view.hpp"

#include <limits>

namespace zel_codegen::mid::view {

using graph::view::AxisRange;

std::optional<std::pair<std::vector<layout::ShardExtent>, std::uint32_t>> source_extents(
    const graph::view::AxisFactorView& view, const graph::TensorShape& source,
    const graph::TensorShape& output, std::span<const layout::ShardExtent> extents) {
  std::vector<AxisRange> region;
  region.reserve(extents.size());
  for (const layout::ShardExtent& extent : extents) region.emplace_back(extent.start, extent.logical_end);
  const auto mapped = view.map_slice(source, output, region);
  if (!mapped.has_value()) return std::nullopt;
  // map_slice accepted one range per axis with split_axis below the rank.
  const std::uint32_t shard_start = extents[view.split_axis].start;
  const std::uint32_t mapped_start = (*mapped)[view.split_axis].first;
  // The subtraction at the end is unsigned, so a source range starting before the shard's would
  // wrap to a huge shift.
  if (mapped_start < shard_start) return std::nullopt;
  // The highest axis index is size - 1, so 65536 axes still fit the 16-bit cast below.
  if (mapped->size() > std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1) return std::nullopt;

  std::vector<layout::ShardExtent> result;
  result.reserve(mapped->size());
  for (std::size_t axis = 0; axis < mapped->size(); ++axis) {
    const auto [start, end] = (*mapped)[axis];
    result.push_back(layout::ShardExtent{static_cast<std::uint16_t>(axis), start, end, end});
  }
  return std::pair{std::move(result), mapped_start - shard_start};
}

}  // namespace zel_codegen::mid::view
