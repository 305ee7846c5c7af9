#include "zel_codegen/mid/copy.hpp"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "zel_codegen/mid/primitive.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::mid::copy {
namespace {

using primitive::CoordinateMapping;
using primitive::Primitive;

// The movement a copy-like operation performs: a copy's own mapping, or the identity for a conversion (which
// re-lays and re-types its input without moving coordinates). It points into the operation (or at the shared
// identity): composition reads far more movements than it rewrites, so none is copied to be read.
struct Movement {
  const CoordinateMapping* mapping = nullptr;
  bool reuse_local = false;
};

const CoordinateMapping kIdentity{};

std::optional<Movement> movement_of(const MidOperation& operation) {
  if (const auto* primitive = operation.kind.get_if<MidOperationKind::Primitive>()) {
    if (const auto* copy = primitive->primitive.get_if<Primitive::Copy>()) {
      return Movement{&copy->mapping, copy->reuse_local};
    }
    return std::nullopt;
  }
  if (operation.kind.is<MidOperationKind::Convert>()) return Movement{&kIdentity, false};
  return std::nullopt;
}

const MidValue& value_at(std::span<const MidValue> values, MidValueId id) {
  ZEL_ENSURE(id.index() < values.size(), "copy composition refers to a value outside the value table");
  return values[id.index()];
}

std::vector<std::uint64_t> use_counts(std::span<const MidOperation> operations,
                                      std::span<const MidValue> values, std::span<const MidValueId> outputs) {
  std::vector<std::uint64_t> uses(values.size(), 0);
  const auto count = [&](MidValueId id) {
    ZEL_ENSURE(id.index() < uses.size(), "copy composition refers to a value outside the value table");
    uses[id.index()] = zel_platform::saturating_add<std::uint64_t>(uses[id.index()], 1);
  };
  for (const MidOperation& operation : operations) {
    for (MidValueId id : operation.inputs) count(id);
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      for (const auto& iterations : repeat->repeat->iterated_inputs) {
        for (MidValueId id : iterations) count(id);
      }
    }
  }
  for (MidValueId id : outputs) count(id);
  return uses;
}

template <class Alternative>
std::size_t independent_prefix(std::span<const MidOperation> operations, bool same_source,
                               std::span<const std::uint32_t> identities) {
  const auto identity = [&](MidValueId id) {
    ZEL_ENSURE(id.index() < identities.size(),
               "independent prefix refers to a value outside the identity table");
    return identities[id.index()];
  };
  std::set<std::uint32_t> read;
  std::set<std::uint32_t> written;
  for (std::size_t index = 0; index < operations.size(); ++index) {
    const MidOperation& operation = operations[index];
    if (same_source && operation.source != operations.front().source) return index;
    const auto* primitive = operation.kind.get_if<MidOperationKind::Primitive>();
    if (primitive == nullptr || !primitive->primitive.is<Alternative>()) return index;
    for (MidValueId id : operation.inputs) {
      if (written.contains(identity(id))) return index;
    }
    for (MidValueId id : operation.results) {
      const std::uint32_t key = identity(id);
      if (read.contains(key) || written.contains(key)) return index;
    }
    // An operation may read and write one identity itself; only conflicts with earlier ones count.
    for (MidValueId id : operation.inputs) read.insert(identity(id));
    for (MidValueId id : operation.results) written.insert(identity(id));
  }
  return operations.size();
}

}  // namespace

bool factor_view_source_readable(const layout::TensorType& input) {
  const layout::ElementOrder& order = input.format.layout.order;
  if (order.is<layout::ElementOrder::RowMajor>()) return true;
  const auto amp = order.amp();
  if (amp && (*amp == layout::AmpOrder::Left || *amp == layout::AmpOrder::TransposedRight ||
              *amp == layout::AmpOrder::TransposedOutput))
    return true;
  const std::size_t rank = input.shape.rank();
  if (rank < 2 || !input.format.precision.is<layout::Precision::F16>()) return false;
  if (order.is<layout::ElementOrder::BlockMajor>()) return true;
  if (!amp || (*amp != layout::AmpOrder::TransposedLeft && *amp != layout::AmpOrder::Output)) return false;
  const auto resolved = input.format.layout.resolve(input.shape);
  if (!resolved || resolved->is_linear()) return false;
  const std::size_t panel_axis = *amp == layout::AmpOrder::TransposedLeft ? rank - 2 : rank - 1;
  return resolved->axes[panel_axis].extents_are_multiple_of(16);
}

void compose(std::vector<MidOperation>& operations, std::span<const MidValue> values,
             std::span<const MidValueId> outputs) {
  // Counted once: the input of an absorbed producer keeps its count, so a chain never reaches past a value
  // that had another reader before composition began.
  const std::vector<std::uint64_t> uses = use_counts(operations, values, outputs);
  // The copy-like operation that produced each value within the current run of copies (its position plus
  // one; 0 for none), by value, and the values recorded since the run began. Every estimate of a search
  // composes its whole program, so the run is kept in flat tables rather than a tree.
  std::vector<std::size_t> chain(values.size(), 0);
  std::vector<MidValueId> in_chain;
  const auto clear_chain = [&] {
    for (const MidValueId id : in_chain) chain[id.index()] = 0;
    in_chain.clear();
  };
  // By position, sized at the first removal: empty while nothing is removed.
  std::vector<bool> removed;

  for (std::size_t index = 0; index < operations.size(); ++index) {
    MidOperation& operation = operations[index];
    std::optional<Movement> current = movement_of(operation);
    if (!current) {
      // Chains never reach across a computation, a sum, an operator or a repeat.
      clear_chain();
      continue;
    }
    if (operation.inputs.size() != 1 || operation.results.size() != 1) continue;

    MidValueId intermediate = operation.inputs[0];
    const MidValueId result = operation.results[0];
    const MidValue& result_value = value_at(values, result);
    while (uses[intermediate.index()] == 1) {
      const std::size_t producer_position = chain[intermediate.index()];
      if (producer_position == 0) break;
      const MidOperation& producer = operations[producer_position - 1];
      ZEL_ENSURE(!producer.inputs.empty(), "a recorded copy producer has no input");
      const MidValueId source = producer.inputs[0];
      const MidValue& source_value = value_at(values, source);
      const MidValue& intermediate_value = value_at(values, intermediate);
      // A precision change of the chain as a whole is kept; a round trip through another precision is not.
      if (!(source_value.tensor_type.format.precision == result_value.tensor_type.format.precision)) break;
      // A broadcast from a less replicated staging value stays a copy of its own.
      if (result_value.tensor_type.format.layout.tiling.replicas >
          intermediate_value.tensor_type.format.layout.tiling.replicas) {
        break;
      }
      const std::optional<Movement> first = movement_of(producer);
      ZEL_ENSURE(first.has_value(), "a recorded copy producer is not a copy");
      std::optional<CoordinateMapping> composed =
          first->mapping->compose(*current->mapping, source_value.tensor_type.shape,
                                  intermediate_value.tensor_type.shape, result_value.tensor_type.shape);
      if (!composed) break;
      // A view read straight out of storage that expansion cannot read one from keeps its conversion.
      if (composed->view && !factor_view_source_readable(source_value.tensor_type)) break;

      if (removed.empty()) removed.resize(operations.size(), false);
      removed[producer_position - 1] = true;
      const bool reuse_local = current->reuse_local && first->reuse_local;
      operation.inputs[0] = source;
      operation.kind = MidOperationKind{
          MidOperationKind::Primitive{Primitive{Primitive::Copy{std::move(*composed), reuse_local}}}};
      current = movement_of(operation);
      operation.estimated_cycles = 0;
      operation.estimated_exchange_cycles = 0;
      if (uses[source.index()] != 1) break;
      intermediate = source;
    }
    if (chain[result.index()] == 0) in_chain.push_back(result);
    chain[result.index()] = index + 1;
  }

  if (removed.empty()) return;
  std::size_t kept = 0;
  for (std::size_t index = 0; index < operations.size(); ++index) {
    if (removed[index]) continue;
    if (kept != index) operations[kept] = std::move(operations[index]);
    ++kept;
  }
  operations.erase(operations.begin() + static_cast<std::ptrdiff_t>(kept), operations.end());
}

std::size_t independent_copy_prefix(std::span<const MidOperation> operations, bool same_source,
                                    std::span<const std::uint32_t> identities) {
  return independent_prefix<Primitive::Copy>(operations, same_source, identities);
}

std::size_t independent_sum_prefix(std::span<const MidOperation> operations, bool same_source,
                                   std::span<const std::uint32_t> identities) {
  return independent_prefix<Primitive::Sum>(operations, same_source, identities);
}

}  // namespace zel_codegen::mid::copy
