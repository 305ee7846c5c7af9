// Shard lookups of the builder and the compute step of primitive `Compute` operations.
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::low::expand {

using graph::BlockValue;
using graph::BlockValueId;
using graph::ShardView;
using mid::MidValueId;
using mid::operator_::TileKernelSpec;

std::expected<std::optional<BlockValueId>, ExpansionError> TileGraphBuilder::find_local_shard(
    MidValueId value, std::uint16_t tile) const {
  if (value.index() >= value_shards_.size() || value_shards_[value.index()].empty()) {
    return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
  }
  const auto local = shards_on_tile(value, tile);
  if (local.empty()) return std::optional<BlockValueId>{};
  return std::optional<BlockValueId>{local.front()};
}

std::expected<BlockValueId, ExpansionError> TileGraphBuilder::corresponding_shard(
    MidValueId value, BlockValueId reference) const {
  if (value.index() >= value_shards_.size() || value_shards_[value.index()].empty()) {
    return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
  }
  const BlockValue& wanted = shard(reference);
  // The first same-tile shard with equal extents is also the first such shard of the whole list on that tile.
  for (const BlockValueId candidate : shards_on_tile(value, wanted.tile)) {
    if (shard(candidate).extents == wanted.extents) return candidate;
  }
  for (const BlockValueId candidate : value_shards_[value.index()]) {
    if (shard(candidate).extents == wanted.extents) return candidate;
  }
  return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
}

std::expected<void, ExpansionError> TileGraphBuilder::append_compute(
    const mid::MidOperation& operation, const mid::primitive::Primitive::Compute& compute,
    std::vector<graph::BlockOperation>& operations) {
  if (operation.results.empty()) return std::unexpected(ExpansionError{ExpansionError::ResultArity{}});
  const MidValueId result = operation.results.front();
  if (result.index() >= value_shards_.size() || value_shards_[result.index()].empty()) {
    return std::unexpected(ExpansionError{ExpansionError::UnknownValue{result}});
  }
  const bool pointwise =
      compute.kernel.is<TileKernelSpec::Gelu>() || compute.kernel.is<TileKernelSpec::BiasGelu>() ||
      compute.kernel.is<TileKernelSpec::AddLayerNorm>() || compute.kernel.is<TileKernelSpec::Add>();
  const bool broadcasts_whole = compute.kernel.is<TileKernelSpec::BiasGelu>() ||
                                compute.kernel.is<TileKernelSpec::AddLayerNorm>() ||
                                compute.kernel.is<TileKernelSpec::Add>();
  const std::size_t operand_count = std::min(operation.inputs.size(), compute.operands.size());
  const graph::WorkProvenance provenance = operation_provenance(operation);

  // The output shards are read by index: in-place reuse edits the table's records.
  const std::vector<BlockValueId> outputs = value_shards_[result.index()];
  for (const BlockValueId output : outputs) {
    const BlockValue& output_shard = shard(output);
    const std::uint16_t tile = output_shard.tile;
    if (std::ranges::any_of(output_shard.extents, [](const auto& e) { return e.physical_end == e.start; }))
      continue;

    if (compute.reuse_input) {
      ZEL_ENSURE(*compute.reuse_input < operation.inputs.size(),
                 "reuse_input names no input of the operation");
      const MidValueId input = operation.inputs[*compute.reuse_input];
      if (input.index() >= value_shards_.size() || value_shards_[input.index()].empty()) {
        return std::unexpected(ExpansionError{ExpansionError::UnknownValue{input}});
      }
      std::optional<BlockValueId> reused;
      for (const BlockValueId candidate : shards_on_tile(input, tile)) {
        if (shard(candidate).extents == output_shard.extents) {
          reused = candidate;
          break;
        }
      }
      if (!reused) return invalid_plan();
      shards[output.index()].definition =
          graph::ShardDefinition{graph::ShardDefinition::WritableAlias{*reused}};
    }

    std::vector<ShardView> views;
    views.reserve(operand_count);
    for (std::size_t k = 0; k < operand_count; ++k) {
      const MidValueId input = operation.inputs[k];
      if (input.index() >= value_shards_.size() || value_shards_[input.index()].empty()) {
        return std::unexpected(ExpansionError{ExpansionError::UnknownValue{input}});
      }
      const auto candidates = shards_on_tile(input, tile);
      std::optional<BlockValueId> accepted;
      for (const BlockValueId candidate : candidates) {
        if (!pointwise || broadcast_view(candidate, output)) {
          accepted = candidate;
          break;
        }
      }
      if (!accepted) return invalid_plan();
      const auto& operand_window = compute.operands[k];
      if (broadcasts_whole && operand_window.entries.empty()) {
        auto view = broadcast_view(*accepted, output);
        if (!view) return invalid_plan();
        views.push_back(std::move(*view));
      } else {
        ZEL_TRY(ShardView view, window(*accepted, operand_window));
        views.push_back(std::move(view));
      }
    }

    if (compute.product) {
      ZEL_TRY_VOID(append_chunked_gemm(operation, compute, output, std::move(views), operations));
      continue;
    }
    std::vector<graph::KernelOperand> inputs;
    inputs.reserve(views.size());
    for (ShardView& view : views) inputs.push_back(graph::KernelOperand{{std::move(view)}});
    ZEL_TRY(graph::KernelRun run,
            kernel_run(provenance, compute.kernel, std::move(inputs), full_view(output)));
    ZEL_TRY_VOID(append_kernel(operations, tile, std::move(run)));
  }
  return {};
}

}  // namespace zel_codegen::low::expand
