// One operator plan applied to a copy of a branch: operand conversions, the operator with its price,
// deferred claims and outputs, and the branch's raised memory figures.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/tensor.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/log.hpp"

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

// Raises the running peaks by one operation's operands (an operand listed twice counts twice).
void raise_memory(MemoryPeaks& memory, std::span<const MidValueId> operands, const LoweringState& state) {
  using zel_platform::saturating::add;
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t largest_standard = 0;
  for (const MidValueId id : operands) {
    const TensorType& type = state.get(id).tensor_type;
    const std::uint64_t bytes = estimate::tensor::maximum_shard_bytes(type);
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

}  // namespace

BeamBranch apply_selected_plan(const BeamBranch& branch, const graph::Operation& operation,
                               const graph::TensorShape& output_shape, const UseCounts& use_counts,
                               const PlanningCost& cost, operator_::OperatorPlan plan,
                               const std::set<MidValueId>& protected_values) {
  using zel_platform::saturating::add;
  if (operation.results.empty())
    zel_platform::unreachable("an operator plan applied to an operation without result");
  BeamBranch next{branch.values, branch.state, branch.operations, branch.memory, {}};
  const std::size_t value_count_before = next.state.values.size();

  const std::size_t count = operation.inputs.size();
  std::vector<bool> last_use(count);
  std::vector<MidValueId> mapped(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto found = use_counts.find(operation.inputs[i]);
    last_use[i] = found != use_counts.end() && found->second == 1;
    const auto value = next.values.find(operation.inputs[i]);
    if (value == next.values.end()) zel_platform::unreachable("operator input missing from the branch");
    mapped[i] = value->second;
  }

  const auto& requirements = plan.requirements.inputs;
  const std::size_t used = std::min(count, requirements.size());
  std::vector<MidValueId> operator_inputs;
  std::vector<TensorType> source_types;
  std::vector<MidValueId> effective_inputs;  // what resolution will read in place of each operator input
  operator_inputs.reserve(used);
  source_types.reserve(used);
  effective_inputs.reserve(used);
  for (std::size_t i = 0; i < used; ++i) {
    const std::size_t before = next.operations.size();
    const MidValueId input = ensure_format(mapped[i], requirements[i].format, requirements[i].materialization,
                                           operation.id, cost, next.state, next.operations);
    if (next.operations.size() > before && fused_slices(next.operations.back())) {
      MidOperation& conversion = next.operations.back();
      conversion.estimated_cycles = 0;
      conversion.estimated_exchange_cycles = 0;
      source_types.push_back(next.state.get(conversion.inputs.front()).tensor_type);
      effective_inputs.push_back(conversion.inputs.front());
    } else {
      source_types.push_back(next.state.get(input).tensor_type);
      effective_inputs.push_back(input);
    }
    operator_inputs.push_back(input);
  }

  // In place only over an input that dies here: a fresh conversion result of this operation, or the input
  // itself at its last use; never a parameter, a value derived from one, or a protected body argument.
  if (auto* aliasing =
          std::get_if<OutputAliasing::MayAliasInputs>(&plan.requirements.output_aliasing.value)) {
    std::erase_if(aliasing->indices, [&](std::uint16_t position) {
      if (position >= effective_inputs.size()) return true;
      const MidValueId input = effective_inputs[position];
      if (next.state.parameters.contains(input)) return true;
      if (input.index() >= value_count_before) return false;
      return !(input == mapped[position] && last_use[position] && !protected_values.contains(input));
    });
  }

  const MidValueId result(static_cast<std::uint32_t>(next.state.values.size()));
  next.state.values.push_back(MidValue{result, 0, TensorType{output_shape, plan.requirements.output.format},
                                       operation.results.front(), result});
  std::vector<TensorType> input_types;
  input_types.reserve(operator_inputs.size());
  for (const MidValueId id : operator_inputs) input_types.push_back(next.state.get(id).tensor_type);
  const TensorType& output_type = next.state.values.back().tensor_type;

  std::shared_ptr<const MidProgram> implementation = cost.implementation(plan, input_types, output_type);
  std::uint64_t cycles = UNPRICED_CYCLES;
  std::uint64_t exchange = 0;
  if (implementation != nullptr) {
    cycles = cost.plan_cycles(plan, *implementation);
    exchange = implementation->estimated_exchange_cycles;
  }
  const std::size_t charged = std::min({source_types.size(), input_types.size(), requirements.size()});
  for (std::size_t i = 0; i < charged; ++i) {
    if (requirements[i].materialization != OperandMaterialization::DispatchSlices) continue;
    const layout::Layout& from = source_types[i].format.layout;
    const layout::Layout& to = input_types[i].format.layout;
    if (from == to) continue;
    const ConversionStrategy strategy = from.order == to.order
                                            ? ConversionStrategy::DirectRetile
                                            : ConversionStrategy::StageLogicalThenTransform;
    const auto price =
        cost.rearrangement_cost(input_types[i].shape, input_types[i].format.precision, strategy, from, to);
    cycles = add(cycles, price.total);
    exchange = add(exchange, price.exchange);
  }

  std::vector<std::optional<operator_::DeferredInputPlan>> deferred(operator_inputs.size());
  const std::size_t claimable = std::min({mapped.size(), operator_inputs.size(), requirements.size()});
  for (std::size_t i = 0; i < claimable; ++i) {
    const MidValueId m = mapped[i];
    const MidValueId c = operator_inputs[i];
    const bool direct =
        m == c || std::any_of(next.operations.begin(), next.operations.end(), [&](const MidOperation& op) {
          return op.inputs.size() == 1 && op.inputs.front() == m && op.results.size() == 1 &&
                 op.results.front() == c && fused_slices(op);
        });
    if (!direct || !last_use[i] ||
        requirements[i].materialization != OperandMaterialization::DispatchSlices ||
        next.operations.empty()) {
      continue;
    }
    const auto producer = std::find_if(
        next.operations.begin(), next.operations.end(),
        [&](const MidOperation& op) { return op.results.size() == 1 && op.results.front() == m; });
    if (producer == next.operations.end()) continue;
    const operator_::OperatorPlan* producer_plan = producer->operator_plan();
    if (producer_plan == nullptr || !producer_plan->deferred_output.has_value()) continue;
    const auto& output = *producer_plan->deferred_output;
    if (output.source_input >= producer->inputs.size()) continue;
    deferred[i] = operator_::DeferredInputPlan{m, producer->inputs[output.source_input], output.transform};
  }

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

  if (plan.deferred_output.has_value()) {
    plan.deferred_output->unfused_cycles = cycles;
    plan.deferred_output->unfused_exchange_cycles = exchange;
    cycles = 0;
    exchange = 0;
  }

  std::vector<MidValueId> operands = operator_inputs;
  operands.push_back(result);
  next.operations.push_back(
      MidOperation{operation.id,
                   std::move(operator_inputs),
                   {result},
                   MidOperationKind{MidOperationKind::Operator{std::move(plan), std::move(deferred),
                                                               std::move(implementation)}},
                   cycles,
                   exchange});
  next.values.insert_or_assign(operation.results.front(), result);
  raise_memory(next.memory, operands, next.state);
  return next;
}

}  // namespace zel_codegen::mid::planner
