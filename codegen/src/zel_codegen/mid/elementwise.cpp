// Elementwise fusion of an addition into the GeLU or layer normalisation that alone reads its sum.
#include "zel_codegen/mid/elementwise.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "zel_codegen/estimate/mid.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_codegen/mid/rewrite_detail.hpp"
#include "zel_platform/arith.hpp"

namespace zel_codegen::mid::elementwise {
namespace {

using layout::TensorType;
using operator_::TileKernelSpec;
using primitive::OperandWindow;
using primitive::Primitive;
using rewrite_detail::primitive_of;
using rewrite_detail::value_at;

// The reader index that stands for the world outside the region: an output never has a single reader.
constexpr std::size_t kOutsideReader = std::numeric_limits<std::size_t>::max();

// A pointwise compute (no product) that reads every operand whole.
const Primitive::Compute* whole_pointwise(const MidOperation& operation) {
  const Primitive* primitive = primitive_of(operation);
  const auto* compute = primitive == nullptr ? nullptr : primitive->get_if<Primitive::Compute>();
  // A compute with a product is not pointwise, and a null result covers it together with repeats,
  // conversions and other primitives.
  if (compute == nullptr || compute->product.has_value()) return nullptr;
  for (const OperandWindow& window : compute->operands) {
    if (!window.entries.empty()) return nullptr;
  }
  return compute;
}

// Equal type and tile offset put matching shards on the same tiles, which the fusion relies on
// because it adds no copy of its own. Storage groups may still differ.
bool same_place(const MidValue& value, const MidValue& other) {
  return value.tensor_type == other.tensor_type && value.tile_offset == other.tile_offset;
}

// A bias vector: [1, …, 1, N] with N the last extent of the result.
bool is_bias_of(const TensorType& bias, const TensorType& result) {
  const auto& dims = bias.shape.dims;
  const auto& result_dims = result.shape.dims;
  if (dims.empty() || result_dims.empty() || dims.back() != result_dims.back()) return false;
  // The ranks need not agree: [64] and [1, 64] both pass for a result [4, 8, 64], while [4, 1, 64]
  // fails.
  for (std::size_t axis = 0; axis + 1 < dims.size(); ++axis) {
    if (dims[axis] != 1) return false;
  }
  return true;
}

// Every shard of `type` holds rows of even width: the fused GeLU kernel works on element pairs of each row
// (the lone GeLU pads an odd count itself).
bool rows_of_even_width(const TensorType& type) {
  // The width is checked per shard, not on the whole tensor: 10 columns divided into 5 and 5 fail.
  // Extents that cannot be computed count as not even.
  const auto shards = type.format.layout.shard_extents(type.shape);
  return shards && std::ranges::all_of(*shards, [](const auto& shard) {
           return !shard.second.empty() && shard.second.back().logical_size() % 2 == 0;
         });
}

// Both maps hold positions in the operation vector they were built from, so they go stale as soon
// as an operation is inserted or erased.
struct Maps {
  std::map<MidValueId, std::size_t> producers;
  std::map<MidValueId, std::set<std::size_t>> readers;
};

Maps build_maps(std::span<const MidOperation> operations, std::span<const MidValueId> outputs) {
  Maps maps;
  for (std::size_t index = 0; index < operations.size(); ++index) {
    const MidOperation& operation = operations[index];
    for (MidValueId id : operation.results) maps.producers[id] = index;
    // Positions are kept in a set, so an operation that reads a value twice still counts as one
    // reader.
    for (MidValueId id : operation.inputs) maps.readers[id].insert(index);
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      for (const auto& iterations : repeat->repeat->iterated_inputs) {
        for (MidValueId id : iterations) maps.readers[id].insert(index);
      }
    }
  }
  for (MidValueId id : outputs) maps.readers[id].insert(kOutsideReader);
  return maps;
}

// The fused replacement of reader `c` (at index `index`) and its producer, or none when the pair does not
// qualify.
std::optional<MidOperation> fused_pair(std::span<const MidOperation> operations, std::size_t index,
                                       std::span<const MidValue> values, const Maps& maps,
                                       std::size_t& producer_index) {
  const MidOperation& reader = operations[index];
  const Primitive::Compute* reader_compute = whole_pointwise(reader);
  if (reader_compute == nullptr) return std::nullopt;
  const bool gelu = reader_compute->kernel.is<TileKernelSpec::Gelu>();
  if (!gelu && !reader_compute->kernel.is<TileKernelSpec::LayerNorm>()) return std::nullopt;
  if (reader.inputs.empty()) return std::nullopt;

  const MidValueId w = reader.inputs[0];
  const auto producer = maps.producers.find(w);
  // A value that comes from outside the region has no producer here and cannot be fused.
  if (producer == maps.producers.end() || producer->second >= index) return std::nullopt;
  const auto readers = maps.readers.find(w);
  // The reader itself is in the set, so size 1 means nobody else needs the sum. A region output
  // has kOutsideReader as a second entry and fails.
  if (readers == maps.readers.end() || readers->second.size() != 1) return std::nullopt;

  const MidOperation& adder = operations[producer->second];
  const Primitive::Compute* add = whole_pointwise(adder);
  if (add == nullptr || !add->kernel.is<TileKernelSpec::Add>() || add->operands.size() != 2 ||
      adder.inputs.size() < 2) {
    return std::nullopt;
  }
  if (reader.results.size() != 1) return std::nullopt;

  const MidValue& result = value_at(values, reader.results[0]);
  const layout::TensorFormat& format = result.tensor_type.format;
  if (!format.precision.is<layout::Precision::F16>() ||
      !format.layout.order.is<layout::ElementOrder::RowMajor>()) {
    return std::nullopt;
  }
  const MidValue& a = value_at(values, adder.inputs[0]);
  const MidValue& b = value_at(values, adder.inputs[1]);
  const MidValue& sum = value_at(values, w);
  // The first operand, the sum and the result must share type and placement, so the new kernel
  // finds its data where the old ones did. The second operand must too for layer normalisation,
  // while GeLU takes a bias vector.
  if (!same_place(a, result) || !same_place(sum, result)) return std::nullopt;
  if (gelu ? !is_bias_of(b.tensor_type, result.tensor_type) : !same_place(b, result)) return std::nullopt;
  // The fused GeLU reads a half-precision bias and works on rows of even width.
  if (gelu && (!b.tensor_type.format.precision.is<layout::Precision::F16>() ||
               !rows_of_even_width(result.tensor_type))) {
    return std::nullopt;
  }

  // The fused operation runs at the reader's position, so a and b are read later than before. With
  // the addition at 3 and the reader at 6, operations 4 and 5 must be copies that write to none of
  // these groups, or the fused kernel would read changed data.
  const std::set<MidValueId> protected_groups{a.storage_group, b.storage_group, sum.storage_group};
  for (std::size_t between = producer->second + 1; between < index; ++between) {
    const Primitive* primitive = primitive_of(operations[between]);
    if (primitive == nullptr || !primitive->is<Primitive::Copy>()) return std::nullopt;
    for (MidValueId id : operations[between].results) {
      if (protected_groups.contains(value_at(values, id).storage_group)) return std::nullopt;
    }
  }

  // The fused kernel reads a and b and the reader's other operands. The reader's in-place operand is the
  // sum itself, which the fused kernel no longer produces, so it is not carried over.
  MidOperation fused = reader;
  fused.inputs = {adder.inputs[0], adder.inputs[1]};
  // Position 0 is the sum, which a and b replace. Inputs [w, x, y] with in-place operand 2 become
  // [a, b, x]; without an in-place operand the comparison is false for each position and x and y
  // both stay.
  for (std::size_t position = 1; position < reader.inputs.size(); ++position) {
    if (reader_compute->reuse_input == position) continue;
    fused.inputs.push_back(reader.inputs[position]);
  }
  // Positions have shifted, so the in-place operand is looked up again: the first input that
  // shares the result's storage group and exact type. None is a valid answer.
  std::optional<std::size_t> reuse_input;
  for (std::size_t position = 0; position < fused.inputs.size(); ++position) {
    const MidValue& candidate = value_at(values, fused.inputs[position]);
    if (candidate.storage_group == result.storage_group && candidate.tensor_type == result.tensor_type) {
      reuse_input = position;
      break;
    }
  }
  fused.kind = MidOperationKind{MidOperationKind::Primitive{Primitive{Primitive::Compute{
      gelu ? TileKernelSpec{TileKernelSpec::BiasGelu{}} : TileKernelSpec{TileKernelSpec::AddLayerNorm{}},
      std::vector<OperandWindow>(fused.inputs.size()), std::nullopt, reuse_input}}}};
  // Written on success only; the caller must not use it when no operation is returned.
  producer_index = producer->second;
  return fused;
}

}  // namespace

bool fuse_region(std::vector<MidOperation>& operations, std::span<const MidValue> values,
                 std::span<const MidValueId> outputs) {
  bool changed = false;
  for (MidOperation& operation : operations) {
    if (auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      MidRegion& body = repeat->repeat.mutate().body;
      // The recursive call stands left of the `||` so that an earlier change cannot short-circuit
      // it and skip this body. The body's yields act as its outputs.
      changed = fuse_region(body.operations, values, body.yields) || changed;
    }
  }

  // One build serves the whole loop, since replacements keep their position and absorbed additions
  // are only marked until the end.
  const Maps maps = build_maps(operations, outputs);
  std::set<std::size_t> removed;
  for (std::size_t index = 0; index < operations.size(); ++index) {
    std::size_t producer_index = 0;
    std::optional<MidOperation> fused = fused_pair(operations, index, values, maps, producer_index);
    if (!fused) continue;
    const auto fused_cost = estimate::mid::operation_cost(*fused, values);
    const auto add_cost = estimate::mid::operation_cost(operations[producer_index], values);
    const auto reader_cost = estimate::mid::operation_cost(operations[index], values);
    // Without all three costs the gain cannot be judged, and the pair stays as it is.
    if (!fused_cost || !add_cost || !reader_cost) continue;
    // The fused kernel must be strictly cheaper: for 100 and 300 cycles it may take at most 399.
    // The saturating sum keeps huge costs from wrapping to a small number.
    if (fused_cost->cycles >= zel_platform::saturating_add(add_cost->cycles, reader_cost->cycles)) continue;
    operations[index] = std::move(*fused);
    removed.insert(producer_index);
    changed = true;
  }

  // Erasing is left until no index is needed any more; the remaining operations keep their
  // relative order.
  if (!removed.empty()) {
    std::vector<MidOperation> kept;
    kept.reserve(operations.size() - removed.size());
    for (std::size_t index = 0; index < operations.size(); ++index) {
      if (!removed.contains(index)) kept.push_back(std::move(operations[index]));
    }
    operations = std::move(kept);
  }
  return changed;
}

std::optional<MidProgram> faster_variant(const MidProgram& given, MidProgram rewritten) {
  // Both programs are analysed with the same default multipliers, so their totals are comparable.
  const estimate::mid::StorageMultipliers none;
  const auto given_estimate = estimate::mid::analyze(given, none);
  if (!given_estimate) return std::nullopt;
  const auto rewritten_estimate = estimate::mid::analyze(rewritten, none);
  if (!rewritten_estimate) return std::nullopt;
  if (rewritten_estimate->first.total >= given_estimate->first.total) return std::nullopt;
  // The rewritten program still carries the estimates of the one it was copied from, so they are
  // replaced by the new analysis.
  rewritten.estimated_cycles = rewritten_estimate->first.total;
  rewritten.estimated_exchange_cycles = rewritten_estimate->first.exchange;
  rewritten.peak_memory = rewritten_estimate->second;
  return rewritten;
}

std::optional<MidProgram> with_elementwise_fusions(const MidProgram& program) {
  // The rewrite works on a copy and leaves `program` untouched. No result means either that
  // nothing was fused or that the whole program did not get faster, even if single pairs looked
  // cheaper.
  MidProgram fused = program;
  if (!fuse_region(fused.operations, fused.values, fused.outputs)) return std::nullopt;
  return faster_variant(program, std::move(fused));
}

}  // namespace zel_codegen::mid::elementwise
