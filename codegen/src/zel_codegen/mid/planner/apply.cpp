// One operator plan applied to a copy of a branch: operand conversions, the operator with its price,
// deferred claims and outputs, and the branch's raised memory figures.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/tensor.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/small_vector.hpp"

namespace zel_codegen::mid::planner {

namespace {

using layout::TensorType;
using operator_::ConversionStrategy;
using operator_::OperandMaterialization;
using operator_::OutputAliasing;

bool fused_slices(const MidOperation& operation) noexcept {
  const auto* plan = operation.conversion_plan();
  return plan != nullptr && plan->output.materialization == OperandMaterialization::DispatchSlices;
}

// Raises the running peaks by one operation's operands (an operand listed twice counts twice). The beam
// applies plans over the same few operand types at every step: with `memos`, each thread sizes a type once.
void raise_memory(MemoryPeaks& memory, std::span<const MidValueId> operands, const LoweringState& state,
                  estimate::mid::FactsMemos* memos) {
  using zel_platform::saturating::add;
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t largest_standard = 0;
  for (const MidValueId id : operands) {
    const TensorType& type = state.get(id).tensor_type;
    const std::uint64_t bytes =
        memos != nullptr ? memos->shard_bytes(type) : estimate::tensor::maximum_shard_bytes(type);
    if (type.format.layout.memory_class == layout::MemoryClass::Zel21Interleaved) {
      interleaved = add(interleaved, bytes);
    } else {
      standard = add(standard, bytes);
      largest_standard = std::max(largest_standard, bytes);
    }
  }
  memory.standard = std::max(memory.standard, standard);
  memory.interleaved = std::max(memory.interleaved, interleaved);
  memory.total = std::max(memory.total, add(standard, interleaved));
  memory.maximum_standard_allocation = std::max(memory.maximum_standard_allocation, largest_standard);
}

// An operator's few operands, kept inline: every plan of every branch of a step lists them again.
template <class T>
using OperandList = zel_platform::SmallVector<T, 4>;

// How the operation's inputs reach the branch: the branch value of each, and whether this operation is its
// last use.
struct OperandUses {
  OperandList<MidValueId> mapped;
  OperandList<bool> last_use;
};

OperandUses operand_uses(const graph::Operation& operation, const UseCounts& use_counts,
                         const GraphValueMap& values) {
  const std::size_t count = operation.inputs.size();
  OperandUses uses{OperandList<MidValueId>(count), OperandList<bool>(count)};
  for (std::size_t i = 0; i < count; ++i) {
    const auto found = use_counts.find(operation.inputs[i]);
    uses.last_use[i] = found != use_counts.end() && found->second == 1;
    const auto value = values.find(operation.inputs[i]);
    if (value == values.end()) zel_platform::unreachable("operator input missing from the branch");
    uses.mapped[i] = value->second;
  }
  return uses;
}

// The operator's inputs after the conversions its requirements ask for, with what resolution will read in
// place of each: a conversion that only fuses dispatch slices is free here and its source is read.
struct ConvertedOperands {
  std::vector<MidValueId> operator_inputs;
  OperandList<MidValueId> effective_inputs;
};

ConvertedOperands convert_operands(BeamBranch& next, const graph::Operation& operation,
                                   std::span<const MidValueId> mapped,
                                   std::span<const operator_::OperandRequirement> requirements,
                                   const PlanningCost& cost) {
  const std::size_t used = std::min(mapped.size(), requirements.size());
  ConvertedOperands converted;
  converted.operator_inputs.reserve(used);
  converted.effective_inputs.reserve(used);
  for (std::size_t i = 0; i < used; ++i) {
    const std::size_t before = next.operations.size();
    const MidValueId input = ensure_format(mapped[i], requirements[i].format, requirements[i].materialization,
                                           operation.id, cost, next.state, next.operations);
    if (next.operations.size() > before && fused_slices(next.operations.back())) {
      MidOperation& conversion = next.operations.mutable_back();
      conversion.estimated_cycles = 0;
      conversion.estimated_exchange_cycles = 0;
      converted.effective_inputs.push_back(conversion.inputs.front());
    } else {
      converted.effective_inputs.push_back(input);
    }
    converted.operator_inputs.push_back(input);
  }
  return converted;
}

// In place only over an input that dies here: a fresh conversion result of this operation (a value past
// `values_before`), or the input itself at its last use; never a parameter, a value derived from one, or a
// protected body argument.
void restrict_aliasing(operator_::OperatorPlan& plan, std::span<const MidValueId> effective_inputs,
                       const OperandUses& uses, const LoweringState& state, std::size_t values_before,
                       const std::set<MidValueId>& protected_values) {
  auto* aliasing = std::get_if<OutputAliasing::MayAliasInputs>(&plan.requirements.output_aliasing.value);
  if (aliasing == nullptr) return;
  std::erase_if(aliasing->indices, [&](std::uint16_t position) {
    if (position >= effective_inputs.size()) return true;
    const MidValueId input = effective_inputs[position];
    if (state.parameters.contains(input)) return true;
    if (input.index() >= values_before) return false;
    return !(input == uses.mapped[position] && uses.last_use[position] && !protected_values.contains(input));
  });
}

struct PlanPrice {
  std::uint64_t cycles = UNPRICED_CYCLES;
  std::uint64_t exchange = 0;
};

// The implementation's price plus the re-tiling of every operand read as dispatch slices from a layout other
// than the one the operator takes (the layout of its value that resolution reads, `effective_inputs`).
PlanPrice price_plan(const PlanningCost& cost, const operator_::OperatorPlan& plan,
                     const MidProgram* implementation, std::span<const MidValueId> effective_inputs,
                     std::span<const TensorType> input_types, const LoweringState& state) {
  using zel_platform::saturating::add;
  PlanPrice price;
  if (implementation != nullptr) {
    price.cycles = cost.plan_cycles(plan, *implementation);
    price.exchange = implementation->estimated_exchange_cycles;
  }
  const auto& requirements = plan.requirements.inputs;
  const std::size_t charged = std::min({effective_inputs.size(), input_types.size(), requirements.size()});
  for (std::size_t i = 0; i < charged; ++i) {
    if (requirements[i].materialization != OperandMaterialization::DispatchSlices) continue;
    const layout::Layout& from = state.get(effective_inputs[i]).tensor_type.format.layout;
    const layout::Layout& to = input_types[i].format.layout;
    if (from == to) continue;
    const ConversionStrategy strategy = from.order == to.order
                                            ? ConversionStrategy::DirectRetile
                                            : ConversionStrategy::StageLogicalThenTransform;
    const auto retile =
        cost.rearrangement_cost(input_types[i].shape, input_types[i].format.precision, strategy, from, to);
    price.cycles = add(price.cycles, retile.total);
    price.exchange = add(price.exchange, retile.exchange);
  }
  return price;
}

// For every operand read as dispatch slices at its last use, directly or through a conversion that only
// fuses slices, whose producer deferred its output view: the view to apply when the operator reads it.
std::vector<std::optional<operator_::DeferredInputPlan>> deferred_inputs(
    const OperationList& operations, const OperandUses& uses, std::span<const MidValueId> operator_inputs,
    std::span<const operator_::OperandRequirement> requirements) {
  std::vector<std::optional<operator_::DeferredInputPlan>> deferred(operator_inputs.size());
  const std::size_t claimable = std::min({uses.mapped.size(), operator_inputs.size(), requirements.size()});
  for (std::size_t i = 0; i < claimable; ++i) {
    const MidValueId branch_value = uses.mapped[i];
    const MidValueId read = operator_inputs[i];
    const bool direct = branch_value == read || operations
                                                    .first_maker(read,
                                                                 [&](const MidOperation& op) {
                                                                   return op.inputs.size() == 1 &&
                                                                          op.inputs.front() == branch_value &&
                                                                          op.results.size() == 1 &&
                                                                          fused_slices(op);
                                                                 })
                                                    .has_value();
    if (!direct || !uses.last_use[i] ||
        requirements[i].materialization != OperandMaterialization::DispatchSlices || operations.empty()) {
      continue;
    }
    const auto position =
        operations.first_maker(branch_value, [](const MidOperation& op) { return op.results.size() == 1; });
    if (!position.has_value()) continue;
    const MidOperation* producer = &operations[*position];
    const operator_::OperatorPlan* producer_plan = producer->operator_plan();
    if (producer_plan == nullptr || !producer_plan->deferred_output.has_value()) continue;
    const auto& output = *producer_plan->deferred_output;
    if (output.source_input >= producer->inputs.size()) continue;
    deferred[i] =
        operator_::DeferredInputPlan{branch_value, producer->inputs[output.source_input], output.transform};
  }
  return deferred;
}

void trace_costed_plan(const graph::Operation& operation, const operator_::OperatorPlan& plan,
                       std::uint64_t cycles, std::span<const TensorType> input_types,
                       const TensorType& output_type) {
  ZEL_LOG_TRACE("zel_codegen::mid::planner", "costed operator plan", ZEL_FIELD(source, operation.id.value),
                ZEL_FIELD(cycles, cycles), ZEL_FIELD_DEBUG(dispatch, plan.dispatch),
                ZEL_FIELD_DEBUG(input_layouts,
                                [&] {
                                  std::vector<layout::Layout> layouts;
                                  for (const TensorType& type : input_types)
                                    layouts.push_back(type.format.layout);
                                  return layouts;
                                }()),
                ZEL_FIELD_DEBUG(output_layout, output_type.format.layout));
}

}  // namespace

StoredLayouts compactly_stored_inputs(const BeamBranch& branch, const graph::Operation& operation,
                                      const operator_::OperatorPlan& plan, std::uint16_t tile_count,
                                      const std::set<MidValueId>* among) {
  StoredLayouts kept;
  const std::size_t count = std::min(operation.inputs.size(), plan.requirements.inputs.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto found = branch.values.find(operation.inputs[i]);
    if (found == branch.values.end()) continue;
    const MidValueId id = found->second;
    if (among != nullptr && !among->contains(id)) continue;
    if (!branch.state.automatic_inputs.contains(id) || !branch.state.parameters.contains(id)) continue;
    const TensorType& now = branch.state.get(id).tensor_type;
    std::optional<layout::Layout> compact = compact_layout(now, tile_count);
    if (!compact) continue;
    const auto bytes = [&](const layout::Layout& layout) {
      return estimate::tensor::maximum_shard_bytes(
          TensorType{now.shape, layout::TensorFormat{now.format.precision, layout}});
    };
    if (bytes(plan.requirements.inputs[i].format.layout) > bytes(*compact))
      kept.emplace(id, std::move(*compact));
  }
  return kept;
}

BeamBranch apply_selected_plan(const BeamBranch& branch, const graph::Operation& operation,
                               const graph::TensorShape& output_shape, const UseCounts& use_counts,
                               const PlanningCost& cost, operator_::OperatorPlan plan,
                               const std::set<MidValueId>& protected_values,
                               const StoredLayouts& stored_layouts, estimate::mid::FactsMemos* memos) {
  if (operation.results.empty())
    zel_platform::unreachable("an operator plan applied to an operation without result");
  BeamBranch next{GraphValueMap(branch.values, operation.results.size()),
                  branch.state,
                  branch.operations,
                  branch.memory,
                  {}};
  // These automatic inputs are stored in the layout given: the plan reads a conversion of them.
  for (const auto& [stored, layout] : stored_layouts)
    (void)next.state.retarget_automatic_input(stored, layout);
  const std::size_t values_before = next.state.values.size();
  const OperandUses uses = operand_uses(operation, use_counts, next.values);
  ConvertedOperands converted =
      convert_operands(next, operation, uses.mapped, plan.requirements.inputs, cost);
  restrict_aliasing(plan, converted.effective_inputs, uses, next.state, values_before, protected_values);

  const MidValueId result(static_cast<std::uint32_t>(next.state.values.size()));
  next.state.values.push_back(MidValue{result, 0, TensorType{output_shape, plan.requirements.output.format},
                                       operation.results.front(), result});
  OperandList<TensorType> input_types;
  input_types.reserve(converted.operator_inputs.size());
  for (const MidValueId id : converted.operator_inputs) input_types.push_back(next.state.get(id).tensor_type);
  const TensorType& output_type = next.state.values.back().tensor_type;

  std::shared_ptr<const MidProgram> implementation = cost.implementation(plan, input_types, output_type);
  PlanPrice price =
      price_plan(cost, plan, implementation.get(), converted.effective_inputs, input_types, next.state);
  std::vector<std::optional<operator_::DeferredInputPlan>> deferred =
      deferred_inputs(next.operations, uses, converted.operator_inputs, plan.requirements.inputs);
  trace_costed_plan(operation, plan, price.cycles, input_types, output_type);
  // A deferred output is priced where its view is applied: the plan keeps its own price aside.
  if (plan.deferred_output.has_value()) {
    plan.deferred_output->unfused_cycles = price.cycles;
    plan.deferred_output->unfused_exchange_cycles = price.exchange;
    price = PlanPrice{0, 0};
  }

  OperandList<MidValueId> operands(converted.operator_inputs.begin(), converted.operator_inputs.end());
  operands.push_back(result);
  next.operations.push_back(
      MidOperation{operation.id,
                   std::move(converted.operator_inputs),
                   {result},
                   MidOperationKind{MidOperationKind::Operator{std::move(plan), std::move(deferred),
                                                               std::move(implementation)}},
                   price.cycles,
                   price.exchange});
  next.values.insert_or_assign(operation.results.front(), result);
  raise_memory(next.memory, operands, next.state, memos);
  return next;
}

}  // namespace zel_codegen::mid::planner
