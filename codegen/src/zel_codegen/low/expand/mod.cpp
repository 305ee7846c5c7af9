/*
 * Sets up the shard tables that expansion starts from and answers lookups in them. `create`
 * gathers the values a program names, nested repeat bodies included, cuts each by its layout and
 * places the pieces on tiles, counting round from the value's tile offset. A piece enters the
 * shard table first and is then filed under its value and under its value and tile, because filing
 * reads the tile back from the stored record. Lookups by id and by tile rely on those tables
 * agreeing. Separately, operations are given the provenance that labels the work made from them.
 */
#include "zel_codegen/low/expand/mod.hpp"

#include <string>
#include <utility>

#include "zel_platform/fatal.hpp"
#include "zel_platform/overloaded.hpp"

namespace zel_codegen::low::expand {

using graph::BlockValue;
using graph::BlockValueId;
using graph::ShardDefinition;
using graph::WorkProvenance;
using graph::WorkReason;
using mid::MidOperation;
using mid::MidOperationKind;
using mid::MidValueId;
using mid::layout::LayoutError;

// Adds to `used` without clearing it, so the recursion and the caller's own entries accumulate in
// one set and repeated names do no harm.
void uses(std::span<const MidOperation> operations, std::set<MidValueId>& used) {
  for (const MidOperation& operation : operations) {
    used.insert(operation.inputs.begin(), operation.inputs.end());
    used.insert(operation.results.begin(), operation.results.end());
    if (const auto* op = operation.kind.get_if<MidOperationKind::Operator>()) {
      for (const auto& deferred : op->deferred_inputs) {
        // A slot without a deferred input is empty. A filled one names a producer and a source
        // value that need shards as well.
        if (!deferred) continue;
        used.insert(deferred->producer);
        used.insert(deferred->source);
      }
    } else if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      for (const auto& sequence : repeat->repeat->iterated_inputs)
        used.insert(sequence.begin(), sequence.end());
      // The body's arguments and yields need shards even when no body operation names them (a carried value
      // passed through unchanged, an unused invariant).
      const mid::MidRegion& body = repeat->repeat->body;
      used.insert(body.arguments.begin(), body.arguments.end());
      used.insert(body.yields.begin(), body.yields.end());
      // Repeats may nest, so the body is walked with the same function.
      uses(body.operations, used);
    }
  }
}

// Only the first result names the value; an operation without results leaves that field at its
// default. A copy counts as preparing operator inputs, whereas other primitives count as kernel
// work.
WorkProvenance operation_provenance(const MidOperation& operation) {
  WorkProvenance provenance;
  provenance.operation = operation.source;
  if (!operation.results.empty()) provenance.value = operation.results.front();
  provenance.reason = std::visit(
      zel_platform::Overloaded{
          [](const MidOperationKind::Primitive& primitive) {
            return primitive.primitive.is<mid::primitive::Primitive::Copy>() ? WorkReason::OperatorInputs
                                                                             : WorkReason::OperatorKernel;
          },
          [](const MidOperationKind::Operator&) { return WorkReason::OperatorKernel; },
          [](const MidOperationKind::Convert& convert) {
            // Precision equality compares the F8 scale exponent too.
            return convert.plan->input.format.precision == convert.plan->output.format.precision
                       ? WorkReason::LayoutRearrangement
                       : WorkReason::PrecisionCast;
          },
          [](const MidOperationKind::Repeat&) { return WorkReason::Repeat; },
      },
      operation.kind.value);
  return provenance;
}

std::expected<TileGraphBuilder, ExpansionError> TileGraphBuilder::create(const mid::MidProgram& program) {
  TileGraphBuilder builder;
  builder.tile_count = program.tile_count;
  builder.storage_groups.reserve(program.values.size());
  for (const mid::MidValue& value : program.values)
    builder.storage_groups.push_back(value.storage_group.value);
  // The table has a slot for every value, used or not, so it can be indexed by value id; an unused
  // value keeps an empty shard list.
  builder.value_shards_.resize(program.values.size());

  std::set<MidValueId> used;
  for (const mid::MidInput& input : program.inputs) used.insert(input.value);
  used.insert(program.outputs.begin(), program.outputs.end());
  uses(program.operations, used);

  const std::uint32_t tiles = program.tile_count;
  for (const mid::MidValue& value : program.values) {
    // Skipping comes before the layout checks, so an unused value cannot make the build fail.
    if (!used.contains(value.id)) continue;
    const mid::layout::Layout& layout = value.tensor_type.format.layout;
    const std::uint16_t needed = layout.tiling.tile_count;
    if (needed == 0)
      return std::unexpected(
          ExpansionError{ExpansionError::Layout{LayoutError{LayoutError::EmptyTileGroup{}}}});
    // More shards than tiles would wrap round below and put two of them on one tile. Together with
    // the check above, this also rejects a program of zero tiles before the modulo is reached.
    if (needed > tiles) {
      return std::unexpected(ExpansionError{
          ExpansionError::Layout{LayoutError{LayoutError::TileCapacity{needed, program.tile_count}}}});
    }
    ZEL_TRY_WITH(auto pieces, layout.shard_extents(value.tensor_type.shape),
                 [](LayoutError error) { return ExpansionError{ExpansionError::Layout{std::move(error)}}; });
    ZEL_ENSURE(value.id.index() < builder.value_shards_.size(), "value id outside the value table");
    // Shared once per value, so its shards refer to one type rather than one each.
    const graph::SharedTensorType type = builder.share_type(value.tensor_type);
    builder.value_shards_[value.id.index()].reserve(pieces.size());
    for (auto& [index, extents] : pieces) {
      // The offset wraps at the program's tile count: offset 6 and index 3 on 8 tiles give tile 1.
      const auto tile = static_cast<std::uint16_t>((std::uint32_t{value.tile_offset} + index) % tiles);
      ZEL_TRY(const BlockValueId id,
              builder.push_shard(tile, type, extents, ShardDefinition{ShardDefinition::Value{value.id}}));
      builder.file_value_shard(value.id, id);
    }
  }
  return builder;
}

// The shard must already be in the shard table. Shards are listed in filing order and duplicates
// are not detected, so an id must be filed once.
void TileGraphBuilder::file_value_shard(MidValueId value, BlockValueId id) {
  ZEL_ENSURE(value.index() < value_shards_.size(), "value id outside the value table");
  const BlockValue& record = shard(id);
  value_shards_[value.index()].push_back(id);
  tile_index_[tile_key(value, record.tile)].push_back(id);
}

const BlockValue& TileGraphBuilder::shard(BlockValueId id) const {
  ZEL_ENSURE(id.index() < shards.size(), "shard id outside the shard table");
  return shards[id.index()];
}

// A value with no shard on the tile gives an empty span, not an error. The span views the index's
// own list, so filing another shard for the same value and tile may invalidate it.
std::span<const BlockValueId> TileGraphBuilder::shards_on_tile(MidValueId value, std::uint16_t tile) const {
  const auto found = tile_index_.find(tile_key(value, tile));
  if (found == tile_index_.end()) return {};
  return found->second;
}

}  // namespace zel_codegen::low::expand
