// Shard lookups of the builder and the compute step of primitive `Compute` operations.
#include <limits>

#include "zel_codegen/low/expand/copies.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::low::expand {

using graph::BlockValue;
using graph::BlockValueId;
using graph::ShardView;
using mid::MidValueId;
using mid::operator_::TileKernelSpec;

// Keeps two cases apart: a value with no shards at all is an error, while a value whose shards all
// lie on other tiles gives an empty optional. With several shards on the tile, the first one is
// returned.
std::expected<std::optional<BlockValueId>, ExpansionError> TileGraphBuilder::find_local_shard(
    MidValueId value, std::uint16_t tile) const {
  if (value.index() >= value_shards_.size() || value_shards_[value.index()].empty()) {
    return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
  }
  const auto local = shards_on_tile(value, tile);
  if (local.empty()) return std::optional<BlockValueId>{};
  return std::optional<BlockValueId>{local.front()};
}

// Looks for a shard of `value` with exactly the extents of `reference`, first on the reference's
// tile and then on the others, so a local match wins over an earlier remote one. The caller must
// therefore not assume that the result is on the same tile. No match is reported as UnknownValue
// too, although the value itself is known.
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

// Handles a Gelu whose output has an odd number of elements by running it on padded staging
// buffers: clear the tail, copy in, run, copy out. Returns false without appending anything when
// the count is even, and the caller then emits the plain kernel; true means the output is done.
std::expected<bool, ExpansionError> TileGraphBuilder::append_paired_gelu(
    const graph::WorkProvenance& provenance, const TileKernelSpec& kernel, const ShardView& input,
    BlockValueId output, std::vector<graph::BlockOperation>& operations) {
  std::uint64_t elements = 1;
  for (const auto& extent : shard(output).extents) elements *= extent.physical_size();
  // Zero elements count as even, so from here on there is at least one element and `count` is at
  // least 4.
  if (elements % 2 == 0) return false;
  // Whole 8-byte words of 16-bit elements: the cleared tail holds the odd count's partner.
  const std::optional<std::uint64_t> padded = zel_platform::checked_align_up<std::uint64_t>(elements, 4);
  // The byte size, two per element, must fit 32 bits; this bound is also what makes the narrowing
  // casts of `count` and of the byte span below lossless.
  if (!padded || *padded * 2 > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
  }
  // The tile is copied out before the pushes below, which can move the shard table.
  const std::uint16_t tile = shard(output).tile;
  const auto count = static_cast<std::uint32_t>(*padded);
  const graph::ShardDefinition staging{graph::ShardDefinition::Staging{}};
  ZEL_TRY(const BlockValueId source, push_packed_buffer(tile, count, staging));
  ZEL_TRY(const BlockValueId result, push_packed_buffer(tile, count, staging));
  // Clears the last 8-byte word before the input is copied in, since that word also holds real
  // elements. With 5 elements count is 8: bytes 8 to 16 are zeroed, then the copy fills bytes 0 to
  // 10, and the sixth element stays zero.
  ZEL_TRY_VOID(append_zero_range(operations, source, (count - 4) * 2, 8, /*padding_only=*/false, provenance));
  // Only the real elements travel in either direction: the same span is the target of the copy in
  // and the source of the copy out, so results computed for the padding never reach the output
  // shard.
  const storage::ByteSpan bytes{0, static_cast<std::uint32_t>(elements * 2)};
  ZEL_TRY_WITH(const std::vector<storage::ByteSpan> input_spans,
               copies::view_byte_spans(shard(input.shard), input), ExpansionError::storage);
  const ShardView whole = full_view(output);
  ZEL_TRY_WITH(const std::vector<storage::ByteSpan> output_spans,
               copies::view_byte_spans(shard(output), whole), ExpansionError::storage);
  ZEL_TRY_WITH(std::vector<graph::LocalCopy> in,
               graph::LocalCopy::from_spans(input.shard, source, input_spans, std::span(&bytes, 1)),
               ExpansionError::storage);
  ZEL_TRY_WITH(std::vector<graph::LocalCopy> out,
               graph::LocalCopy::from_spans(result, whole.shard, std::span(&bytes, 1), output_spans),
               ExpansionError::storage);
  // The order is fixed: the input copies fill the source after its tail is cleared, the kernel
  // reads it, and the output copies read what the kernel wrote.
  for (graph::LocalCopy& copy : in) ZEL_TRY_VOID(append_local_copy(tile, std::move(copy), operations));
  ZEL_TRY(graph::KernelRun run,
          kernel_run(provenance, kernel, {graph::KernelOperand{{full_view(source)}}}, full_view(result)));
  ZEL_TRY_VOID(append_kernel(operations, tile, std::move(run)));
  for (graph::LocalCopy& copy : out) ZEL_TRY_VOID(append_local_copy(tile, std::move(copy), operations));
  return true;
}

// Emits the work of one operation output shard by output shard, each on the tile that holds the
// shard, so every operand needs a shard on that tile. Operations already appended for earlier
// shards remain in the list when a later one fails.
std::expected<void, ExpansionError> TileGraphBuilder::append_compute(
    const mid::MidOperation& operation, const mid::primitive::Primitive::Compute& compute,
    std::vector<graph::BlockOperation>& operations) {
  if (operation.results.empty()) return std::unexpected(ExpansionError{ExpansionError::ResultArity{}});
  const MidValueId result = operation.results.front();
  if (result.index() >= value_shards_.size() || value_shards_[result.index()].empty()) {
    return std::unexpected(ExpansionError{ExpansionError::UnknownValue{result}});
  }
  // For these kernels an operand shard is accepted only if broadcast_view can fit it to the
  // output; for the others the first shard on the tile is taken.
  const bool pointwise =
      compute.kernel.is<TileKernelSpec::Gelu>() || compute.kernel.is<TileKernelSpec::BiasGelu>() ||
      compute.kernel.is<TileKernelSpec::AddLayerNorm>() || compute.kernel.is<TileKernelSpec::Add>();
  // Gelu is left out on purpose of this set: its operand is checked by broadcast_view like the
  // rest but is read through its window.
  const bool broadcasts_whole = compute.kernel.is<TileKernelSpec::BiasGelu>() ||
                                compute.kernel.is<TileKernelSpec::AddLayerNorm>() ||
                                compute.kernel.is<TileKernelSpec::Add>();
  // Inputs without a matching operand window, or windows without an input, are ignored.
  const std::size_t operand_count = std::min(operation.inputs.size(), compute.operands.size());
  const graph::WorkProvenance provenance = operation_provenance(operation);

  // The output shards are read by index: in-place reuse edits the table's records.
  const std::vector<BlockValueId> outputs = value_shards_[result.index()];
  for (const BlockValueId output : outputs) {
    const BlockValue& output_shard = shard(output);
    const std::uint16_t tile = output_shard.tile;
    // An output shard with an empty axis has nothing to compute. It is skipped before the reuse
    // step, so its definition is not changed.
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
      // The output now shares the memory of the input shard with the same extents on this tile.
      // The edit must come before full_view(output) is taken below: that function consults the
      // substitution table only for Unmaterialized shards, so from here on it names the output
      // itself.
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
      // An empty window means the whole operand, cut to the part this output shard needs. For an
      // output of rows 0..4 and columns 8..16, a one-axis operand of 32 elements held as 0..32 is
      // read as 8..16.
      if (broadcasts_whole && operand_window.entries.empty()) {
        auto view = broadcast_view(*accepted, output);
        if (!view) return invalid_plan();
        views.push_back(std::move(*view));
      } else {
        ZEL_TRY(ShardView view, window(*accepted, operand_window));
        views.push_back(std::move(view));
      }
    }

    // Products are handed over with their views already resolved, and the plain kernel below is
    // not emitted for them.
    if (compute.product) {
      ZEL_TRY_VOID(append_chunked_gemm(operation, compute, output, std::move(views), operations));
      continue;
    }
    // The views are only read here, so an even count, reported as false, can still move them into
    // the plain kernel run below.
    if (compute.kernel.is<TileKernelSpec::Gelu>() && views.size() == 1) {
      ZEL_TRY(const bool paired,
              append_paired_gelu(provenance, compute.kernel, views.front(), output, operations));
      if (paired) continue;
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
