// Structured repeats: a mid-level repeat stays a loop in the tile graph. Its body is expanded once and its
// arguments are bound, tile by tile, to the shards of the values that feed them.
#include "zel_codegen/low/expand/repeat.hpp"

#include <algorithm>
#include <utility>

#include "zel_codegen/low/expand/mod.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::low::expand {

using graph::BlockOperation;
using graph::BlockValueId;
using graph::ShardDefinition;
using mid::MidOperation;
using mid::MidOperationKind;
using mid::MidValueId;
using mid::operator_::OutputAliasing;
using mid::operator_::TileKernelSpec;
using mid::primitive::Primitive;

namespace repeat {

namespace {

// `value_can_alias` with a budget of producer steps along the current path; an exhausted budget answers
// false (only a body with a producer cycle gets there).
bool can_alias(MidValueId yielded, MidValueId argument, std::span<const MidOperation> body,
               std::size_t budget) {
  while (true) {
    if (yielded == argument) return true;
    if (budget == 0) return false;
    --budget;
    const auto producer = std::ranges::find_if(body, [&](const MidOperation& operation) {
      return std::ranges::find(operation.results, yielded) != operation.results.end();
    });
    if (producer == body.end()) return false;
    if (const auto* primitive = producer->kind.get_if<MidOperationKind::Primitive>()) {
      const auto* compute = primitive->primitive.get_if<Primitive::Compute>();
      if (compute == nullptr || !compute->reuse_input) return false;
      ZEL_ENSURE(*compute->reuse_input < producer->inputs.size(),
                 "reuse_input names no input of the operation");
      yielded = producer->inputs[*compute->reuse_input];
      continue;
    }
    if (const auto* op = producer->kind.get_if<MidOperationKind::Operator>()) {
      const auto* aliasing = op->plan->requirements.output_aliasing.get_if<OutputAliasing::MayAliasInputs>();
      if (aliasing == nullptr) return false;
      for (const std::uint16_t position : aliasing->indices) {
        if (position < producer->inputs.size() &&
            can_alias(producer->inputs[position], argument, body, budget)) {
          return true;
        }
      }
      return false;
    }
    return false;
  }
}

// Bytes a GEMM kernel may read past the end of its left operand, by multiply precision.
std::uint32_t left_operand_tail(const mid::layout::Precision& multiply) {
  if (multiply.is<mid::layout::Precision::F8F143>()) return 8;
  if (multiply.is<mid::layout::Precision::F16>()) return 16;
  return 32;
}

// Whether `operation` reads `value` (a nested repeat also reads its iterated inputs).
bool reads(const MidOperation& operation, MidValueId value) {
  if (std::ranges::find(operation.inputs, value) != operation.inputs.end()) return true;
  if (const auto* nested = operation.kind.get_if<MidOperationKind::Repeat>()) {
    return std::ranges::any_of(nested->repeat->iterated_inputs, [&](const auto& sequence) {
      return std::ranges::find(sequence, value) != sequence.end();
    });
  }
  return false;
}

}  // namespace

bool value_can_alias(MidValueId yielded, MidValueId argument, std::span<const MidOperation> body) {
  return can_alias(yielded, argument, body, body.size());
}

std::pair<std::uint32_t, std::uint32_t> body_storage_requirement(MidValueId value,
                                                                 std::span<const MidOperation> body) {
  std::uint32_t alignment = 8;
  std::uint32_t tail = 0;
  const auto raise = [&](std::uint32_t a, std::uint32_t t) {
    alignment = std::max(alignment, a);
    tail = std::max(tail, t);
  };
  for (const MidOperation& operation : body) {
    for (std::size_t j = 0; j < operation.inputs.size(); ++j) {
      if (operation.inputs[j] != value) continue;
      if (const auto* op = operation.kind.get_if<MidOperationKind::Operator>()) {
        const auto& inputs = op->plan->requirements.inputs;
        if (j < inputs.size()) raise(inputs[j].alignment, inputs[j].access_tail_bytes);
      } else if (const auto* primitive = operation.kind.get_if<MidOperationKind::Primitive>()) {
        const auto* compute = primitive->primitive.get_if<Primitive::Compute>();
        const auto* gemm = compute ? compute->kernel.get_if<TileKernelSpec::Gemm>() : nullptr;
        if (gemm != nullptr) raise(32, j == 0 ? left_operand_tail(gemm->multiply) : 0);
      } else if (const auto* convert = operation.kind.get_if<MidOperationKind::Convert>()) {
        raise(convert->plan->input.alignment, convert->plan->input.access_tail_bytes);
      }
    }
  }
  return {alignment, tail};
}

}  // namespace repeat

namespace {

std::unexpected<ExpansionError> invalid_repeat() {
  return std::unexpected(ExpansionError{ExpansionError::InvalidRepeat{}});
}

}  // namespace

std::expected<void, ExpansionError> TileGraphBuilder::append_repeat(const MidOperation& operation,
                                                                    const MidOperationKind::Repeat& kind,
                                                                    std::vector<BlockOperation>& operations) {
  const mid::MidRepeat& loop = *kind.repeat;
  const mid::MidRegion& body = loop.body;
  const std::size_t carried = loop.carried_inputs;
  const std::size_t invariants = loop.invariant_inputs;
  const std::size_t sequences = loop.iterated_inputs.size();

  // Structure.
  if (loop.carried_inputs > operation.inputs.size() ||
      loop.invariant_inputs != operation.inputs.size() - loop.carried_inputs ||
      operation.results.size() != carried || body.arguments.size() != operation.inputs.size() + sequences ||
      body.yields.size() != carried) {
    return invalid_repeat();
  }
  if (std::ranges::any_of(loop.iterated_inputs,
                          [&](const auto& sequence) { return sequence.size() != loop.count; })) {
    return invalid_repeat();
  }

  // Every carried value must be updated in the storage of its argument.
  for (std::size_t i = 0; i < carried; ++i) {
    const MidValueId yielded = body.yields[i];
    const MidValueId argument = body.arguments[i];
    if (repeat::value_can_alias(yielded, argument, body.operations)) continue;
    const auto producer = std::ranges::find_if(body.operations, [&](const MidOperation& op) {
      return std::ranges::find(op.results, yielded) != op.results.end();
    });
    const bool read_later = producer == body.operations.end() ||
                            std::any_of(producer, body.operations.end(),
                                        [&](const MidOperation& op) { return repeat::reads(op, argument); });
    if (read_later) return std::unexpected(ExpansionError{ExpansionError::RepeatRequiresInPlace{i}});
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> requirements;
  requirements.reserve(sequences);
  for (std::size_t k = 0; k < sequences; ++k) {
    requirements.push_back(
        repeat::body_storage_requirement(body.arguments[carried + invariants + k], body.operations));
  }

  ZEL_TRY(graph::BlockRegion region, build_region(body.operations, /*emit_checkpoints=*/false));

  // A binding shares storage on one tile, so every shard bound to an argument shard must lie on its tile;
  // the corresponding-shard rule falls back to another tile when the value has no matching shard here.
  const auto on_tile = [this](MidValueId value,
                              BlockValueId argument) -> std::expected<BlockValueId, ExpansionError> {
    ZEL_TRY(const BlockValueId chosen, corresponding_shard(value, argument));
    if (shard(chosen).tile != shard(argument).tile) return invalid_repeat();
    return chosen;
  };
  const auto require_shards = [this](MidValueId value) -> std::expected<void, ExpansionError> {
    if (value.index() >= value_shards_.size() || value_shards_[value.index()].empty())
      return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
    return {};
  };

  std::vector<graph::BlockRepeatBinding> bindings;
  bindings.reserve(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    graph::BlockRepeatBinding binding;
    binding.tile = tile;
    // Carried values are updated in place: the argument, the yield and the result all take the initial
    // value's storage. The planner copies every initial value that is still needed after the repeat (a
    // parameter, a value read later, a value passed to the repeat twice) before the repeat, so that this
    // update overwrites nothing still in use; expansion does not check it.
    for (std::size_t j = 0; j < carried; ++j) {
      ZEL_TRY(const auto argument, find_local_shard(body.arguments[j], tile));
      if (!argument) continue;
      ZEL_TRY(const BlockValueId initial, on_tile(operation.inputs[j], *argument));
      ZEL_TRY(const BlockValueId yielded, on_tile(body.yields[j], *argument));
      ZEL_TRY(const BlockValueId result, on_tile(operation.results[j], *argument));
      shards[argument->index()].definition = ShardDefinition{ShardDefinition::Alias{initial}};
      if (yielded != *argument)
        shards[yielded.index()].definition = ShardDefinition{ShardDefinition::WritableAlias{*argument}};
      shards[result.index()].definition = ShardDefinition{ShardDefinition::Alias{initial}};
      binding.carried.push_back(graph::RepeatCarried{initial, *argument, yielded, result});
    }
    for (std::size_t i = 0; i < invariants; ++i) {
      const MidValueId argument_value = body.arguments[carried + i];
      ZEL_TRY_VOID(require_shards(argument_value));
      const auto local = shards_on_tile(argument_value, tile);
      if (local.empty()) continue;
      ZEL_TRY(const BlockValueId input, on_tile(operation.inputs[carried + i], local.front()));
      binding.invariants.push_back(graph::RepeatInvariant{input, local.front()});
    }
    for (std::size_t k = 0; k < sequences; ++k) {
      const MidValueId argument_value = body.arguments[carried + invariants + k];
      ZEL_TRY_VOID(require_shards(argument_value));
      const auto local = shards_on_tile(argument_value, tile);
      if (local.empty()) continue;
      const BlockValueId argument = local.front();
      const auto [alignment, tail] = requirements[k];
      graph::RepeatIterated iterated;
      iterated.argument = argument;
      iterated.alignment = alignment;
      iterated.inputs.reserve(loop.count);
      std::optional<std::uint32_t> common;
      bool equal = true;
      for (const MidValueId value : loop.iterated_inputs[k]) {
        ZEL_TRY(const BlockValueId block, on_tile(value, argument));
        ZEL_TRY(const std::uint32_t stride, shard_stride(block, alignment, tail));
        if (common && *common != stride) equal = false;
        common = stride;
        iterated.inputs.push_back(block);
      }
      if (!common || !equal) return std::unexpected(ExpansionError{ExpansionError::InvalidIteratedBlocks{k}});
      iterated.stride_bytes = *common;
      binding.iterated.push_back(std::move(iterated));
    }
    bindings.push_back(std::move(binding));
  }

  graph::BlockRepeat block;
  block.provenance = operation_provenance(operation);
  block.count = loop.count;
  block.bindings = std::move(bindings);
  block.body = std::move(region);
  operations.push_back(BlockOperation{BlockOperation::Repeat{std::move(block)}});
  return {};
}

}  // namespace zel_codegen::low::expand
