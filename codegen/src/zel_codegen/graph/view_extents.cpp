// Factor-view shard extents: where the elements of one tile's shard of a view's output lie in the source.
#include <limits>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/graph/view.hpp"
#include "zel_codegen/mid/layout.hpp"

namespace zel_codegen::graph::view {

std::optional<std::pair<std::vector<mid::layout::ShardExtent>, std::uint32_t>> AxisFactorView::source_extents(
    const TensorShape& source, const TensorShape& output,
    std::span<const mid::layout::ShardExtent> extents) const {
  std::vector<AxisRange> region;
  region.reserve(extents.size());
  for (const mid::layout::ShardExtent& extent : extents)
    region.emplace_back(extent.start, extent.logical_end);
  const auto mapped = map_slice(source, output, region);
  if (!mapped.has_value()) return std::nullopt;
  // map_slice accepted one range per axis with split_axis below the rank.
  const std::uint32_t shard_start = extents[split_axis].start;
  const std::uint32_t mapped_start = (*mapped)[split_axis].first;
  if (mapped_start < shard_start) return std::nullopt;
  if (mapped->size() > std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1) return std::nullopt;

  std::vector<mid::layout::ShardExtent> result;
  result.reserve(mapped->size());
  for (std::size_t axis = 0; axis < mapped->size(); ++axis) {
    const auto [start, end] = (*mapped)[axis];
    result.push_back(mid::layout::ShardExtent{static_cast<std::uint16_t>(axis), start, end, end});
  }
  return std::pair{std::move(result), mapped_start - shard_start};
}

}  // namespace zel_codegen::graph::view
