// Views of shards: the full view (through the substitution table), narrowed views and operand windows, and
// the broadcast of a small operand over an output shard.
#include <algorithm>

#include "zel_codegen/low/expand/mod.hpp"

namespace zel_codegen::low::expand {

using graph::BlockValueId;
using graph::ShardView;

ShardView TileGraphBuilder::full_view(BlockValueId id) const {
  // Only an unmaterialized shard is read through another's view: the others skip the table, a tree that
  // grows with the whole program.
  const graph::BlockValue& record = shard(id);
  if (record.definition.is<graph::ShardDefinition::Unmaterialized>()) {
    if (const auto found = shard_substitutions.find(id); found != shard_substitutions.end())
      return found->second;
  }
  return ShardView{id, record.extents};
}

std::expected<ShardView, ExpansionError> TileGraphBuilder::narrow_view(
    BlockValueId id, std::span<const Narrowing> narrowings) const {
  ShardView view = full_view(id);
  for (const Narrowing& narrowing : narrowings) {
    if (narrowing.axis >= view.extents.size())
      return std::unexpected(ExpansionError{ExpansionError::InvalidOperatorPlan{}});
    auto& extent = view.extents[narrowing.axis];
    if (narrowing.start < extent.start || narrowing.start >= narrowing.end ||
        narrowing.end > extent.physical_end) {
      return std::unexpected(ExpansionError{ExpansionError::InvalidOperatorPlan{}});
    }
    // A window wholly in the padding keeps no logical element: logical_end = start.
    extent.logical_end = std::max(narrowing.start, std::min(extent.logical_end, narrowing.end));
    extent.start = narrowing.start;
    extent.physical_end = narrowing.end;
  }
  return view;
}

std::expected<ShardView, ExpansionError> TileGraphBuilder::window(
    BlockValueId id, const mid::primitive::OperandWindow& operand_window) const {
  std::vector<Narrowing> narrowings;
  narrowings.reserve(operand_window.entries.size());
  for (const auto& entry : operand_window.entries)
    narrowings.push_back(Narrowing{entry.axis, entry.start, entry.end});
  return narrow_view(id, narrowings);
}

std::optional<ShardView> TileGraphBuilder::broadcast_view(BlockValueId source, BlockValueId output) const {
  ShardView view = full_view(source);
  const graph::BlockValue& out = shard(output);
  if (view.extents == out.extents) return view;
  const graph::BlockValue& target = shard(view.shard);
  const std::size_t output_rank = out.extents.size();
  const std::size_t target_rank = target.extents.size();
  if (output_rank < target_rank) return std::nullopt;
  const auto& shape = target.tensor_type->shape;
  for (std::size_t i = 0; i < view.extents.size(); ++i) {
    auto& extent = view.extents[i];
    if (i < shape.rank() && shape[i] == 1) {
      if (extent.start != 0 || extent.logical_end == 0) return std::nullopt;
      extent.start = 0;
      extent.logical_end = 1;
      extent.physical_end = 1;
      continue;
    }
    // Axes are aligned from the last one.
    const std::size_t position = i + (output_rank - target_rank);
    if (position >= output_rank) return std::nullopt;
    const auto& reference = out.extents[position];
    if (extent.start > reference.start || extent.logical_end < reference.logical_end) return std::nullopt;
    extent.start = reference.start;
    extent.logical_end = reference.logical_end;
    extent.physical_end = reference.logical_end;
  }
  return view;
}

}  // namespace zel_codegen::low::expand
