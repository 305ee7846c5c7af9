// A structured repeat planned for one branch: its body by a recursive beam search, its iterated values and
// yields converted to the body's formats, priced as count times the body. Never unrolled.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/mid.hpp"
#include "zel_codegen/estimate/mid_region.hpp"
#include "zel_codegen/estimate/tensor.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::mid::planner {

namespace {

// A copy of `value` standing for `origin`, in storage of its own, appended to `operations`: the repeat
// updates its carried storage in place, and a value it would overwrite must survive.
MidValueId copy_carried_value(LoweringState& state, OperationList& operations, MidValueId value,
                              graph::ValueId origin, graph::OperationId source) {
  const MidValueId id(static_cast<std::uint32_t>(state.values.size()));
  state.values.push_back(MidValue{id, 0, state.get(value).tensor_type, origin, id});
  MidOperation copy{source,
                    {value},
                    {id},
                    MidOperationKind{MidOperationKind::Primitive{primitive::Primitive{
                        primitive::Primitive::Copy{primitive::CoordinateMapping{}, false}}}},
                    UNPRICED_CYCLES,
                    0};
  std::vector<MidValue> scratch;
  if (const auto price = estimate::mid::operation_cost(copy, state.values.view(scratch))) {
    copy.estimated_cycles = price->cycles;
    copy.estimated_exchange_cycles = price->exchange_cycles;
  }
  operations.push_back(std::move(copy));
  return id;
}

// The branch values of the repeat's fixed inputs (carried first, then invariant).
std::expected<std::vector<MidValueId>, LoweringError> fixed_inputs(const BeamBranch& next,
                                                                   const graph::Operation& operation) {
  std::vector<MidValueId> input_ids;
  input_ids.reserve(operation.inputs.size());
  for (const graph::ValueId input : operation.inputs) {
    const auto found = next.values.find(input);
    if (found == next.values.end()) return std::unexpected(LoweringError{LoweringError::UnknownValue{input}});
    input_ids.push_back(found->second);
  }
  return input_ids;
}

// A carried initial value is updated in place; copy it first unless this repeat is its last reader and it is
// neither parameter data nor an argument the enclosing body must keep.
void copy_carried_inputs(BeamBranch& next, const graph::Operation& operation, std::size_t carried,
                         std::vector<MidValueId>& input_ids, const UseCounts& use_counts,
                         const std::set<MidValueId>& protected_values) {
  for (std::size_t position = 0;
       position < carried && position < input_ids.size() && position < operation.results.size(); ++position) {
    const auto uses = use_counts.find(operation.inputs[position]);
    const bool last_use = uses != use_counts.end() && uses->second == 1;
    const MidValueId input = input_ids[position];
    if (last_use && !next.state.parameters.contains(input) && !protected_values.contains(input)) continue;
    input_ids[position] =
        copy_carried_value(next.state, next.operations, input, operation.results[position], operation.id);
  }
}

// The members of every iterated sequence, which share the first member's storage group, and whether all of
// a sequence's members are parameter data, or automatic inputs.
struct IteratedSequences {
  std::vector<std::vector<MidValueId>> members;
  std::vector<bool> all_parameters;
  std::vector<bool> all_automatic;
};

std::expected<IteratedSequences, LoweringError> iterated_sequences(
    BeamBranch& next, const graph::ComputeGraph& graph, const graph::OperationKind::Repeat& repeat) {
  const std::size_t count = repeat.sequences.size();
  IteratedSequences sequences{std::vector<std::vector<MidValueId>>(count), std::vector<bool>(count),
                              std::vector<bool>(count)};
  for (std::size_t index = 0; index < count; ++index) {
    const graph::ValueSequenceId sequence = repeat.sequences[index];
    if (sequence.index() >= graph.sequences().size() || graph.sequences()[sequence.index()].values.empty()) {
      zel_platform::unreachable("repeat over a missing or empty value sequence");
    }
    std::vector<MidValueId>& members = sequences.members[index];
    // Iteration i reads member i: members past the count are read by no iteration, and the repeat lists
    // exactly one input per iteration.
    const auto& values = graph.sequences()[sequence.index()].values;
    for (const graph::ValueId member :
         std::span(values).first(std::min<std::size_t>(values.size(), repeat.count))) {
      const auto found = next.values.find(member);
      if (found == next.values.end())
        return std::unexpected(LoweringError{LoweringError::UnknownValue{member}});
      members.push_back(found->second);
    }
    const MidValueId group = next.state.get(members.front()).storage_group;
    bool parameters = true;
    bool automatic = true;
    for (const MidValueId id : members) {
      next.state.values.mutable_at(id.index()).storage_group = group;
      parameters = parameters && next.state.parameters.contains(id);
      automatic = automatic && next.state.automatic_inputs.contains(id);
    }
    sequences.all_parameters[index] = parameters;
    sequences.all_automatic[index] = automatic;
  }
  return sequences;
}

// The body's arguments as new values of the branch, typed like the fixed inputs and the first member of each
// sequence, with the graph values they stand for and the values the body must not overwrite.
struct BodyArguments {
  std::vector<MidValueId> arguments;
  GraphValueMap values;
  std::set<MidValueId> protected_values;
};

// The precision a sequence is read in: the first member's, unless a member cannot be cast to it (16-bit data
// and a 32-bit first member); then the first member precision that every member can be cast to.
layout::Precision sequence_precision(const LoweringState& state, std::span<const MidValueId> members) {
  const auto precision_of = [&](MidValueId id) -> const layout::Precision& {
    return state.get(id).tensor_type.format.precision;
  };
  for (const MidValueId candidate : members) {
    const layout::Precision& precision = precision_of(candidate);
    if (std::all_of(members.begin(), members.end(), [&](MidValueId member) {
          return operator_::castable(precision_of(member), precision);
        })) {
      return precision;
    }
  }
  return precision_of(members.front());
}

BodyArguments bind_body_arguments(BeamBranch& next, const graph::Region& body, std::size_t carried,
                                  std::span<const MidValueId> input_ids, const IteratedSequences& sequences,
                                  const std::set<MidValueId>& protected_values) {
  const std::size_t fixed = input_ids.size();
  std::vector<layout::TensorType> argument_types;
  for (const MidValueId id : input_ids) argument_types.push_back(next.state.get(id).tensor_type);
  for (const auto& members : sequences.members) {
    argument_types.push_back(next.state.get(members.front()).tensor_type);
    argument_types.back().format.precision = sequence_precision(next.state, members);
  }
  BodyArguments bound{{}, {}, protected_values};
  for (std::size_t position = 0; position < body.arguments.size(); ++position) {
    const bool iterated = position >= fixed;
    const MidValueId outer = iterated ? sequences.members[position - fixed].front() : input_ids[position];
    const MidValueId argument(static_cast<std::uint32_t>(next.state.values.size()));
    next.state.values.push_back(MidValue{argument, 0, argument_types[position], body.arguments[position],
                                         next.state.get(outer).storage_group});
    const bool automatic = iterated ? sequences.all_automatic[position - fixed]
                                    : (position >= carried && next.state.automatic_inputs.contains(outer));
    const bool parameter =
        iterated ? sequences.all_parameters[position - fixed] : next.state.parameters.contains(outer);
    if (automatic) next.state.automatic_inputs.insert(argument);
    if (parameter) next.state.parameters.insert(argument);
    // Invariant and iterated arguments are read by every iteration: nothing in the body may overwrite them.
    if (position >= carried) bound.protected_values.insert(argument);
    bound.values.insert_or_assign(body.arguments[position], argument);
    bound.arguments.push_back(argument);
  }
  return bound;
}

// Each carried yield takes its argument's format; each iterated argument has `count` allocations.
RegionPlanningConstraints body_constraints(const graph::Region& body, std::size_t carried, std::size_t fixed,
                                           std::uint64_t count) {
  RegionPlanningConstraints constraints;
  for (std::size_t position = 0; position < carried && position < body.yields.size(); ++position) {
    constraints.equal_formats.emplace_back(body.yields[position], body.arguments[position]);
  }
  for (std::size_t position = fixed; position < body.arguments.size(); ++position) {
    constraints.allocation_copies.insert_or_assign(body.arguments[position], count);
  }
  return constraints;
}

// Whether the planned body `branch` can be built: no conversion in it asks for a cast that no tile kernel
// carries out, and every yield can be cast to the precision of its carried input.
bool buildable_body(const BeamBranch& branch, const graph::Region& body,
                    std::span<const MidValueId> input_ids) {
  std::vector<MidOperation> scratch;
  std::vector<MidValue> value_scratch;
  if (first_unbuildable_cast(branch.operations.view(scratch), branch.state.values.view(value_scratch))
          .has_value())
    return false;
  for (std::size_t position = 0; position < body.yields.size() && position < input_ids.size(); ++position) {
    const auto found = branch.values.find(body.yields[position]);
    if (found == branch.values.end()) continue;
    if (!operator_::castable(branch.state.get(found->second).tensor_type.format.precision,
                             branch.state.get(input_ids[position]).tensor_type.format.precision)) {
      return false;
    }
  }
  return true;
}

// Whether the body's `yielded` value, written over the storage of its carried `argument`, could overwrite the
// argument while it is still read: the yield's producer or a later operation reads the argument or a
// conversion of it (later passes may fold a conversion into its reader, which then reads the argument
// itself), and the producer does not write in place over a chain that leads to the argument.
bool yield_may_overwrite_live_argument(MidValueId yielded, MidValueId argument,
                                       std::span<const MidOperation> operations) {
  const auto producer_of = [&](MidValueId value) {
    return std::ranges::find_if(operations, [&](const MidOperation& operation) {
      return std::ranges::find(operation.results, value) != operation.results.end();
    });
  };
  const auto writes_over = [&](const auto& self, MidValueId value, std::size_t budget) -> bool {
    if (value == argument) return true;
    const auto producer = producer_of(value);
    if (budget == 0 || producer == operations.end()) return false;
    const operator_::OperatorPlan* plan = producer->operator_plan();
    const auto* aliasing =
        plan ? plan->requirements.output_aliasing.get_if<operator_::OutputAliasing::MayAliasInputs>()
             : nullptr;
    return aliasing != nullptr && std::ranges::any_of(aliasing->indices, [&](std::uint16_t position) {
             return position < producer->inputs.size() && self(self, producer->inputs[position], budget - 1);
           });
  };
  if (writes_over(writes_over, yielded, operations.size())) return false;
  std::set<MidValueId> argument_data{argument};
  for (const MidOperation& operation : operations) {
    if (operation.conversion_plan() != nullptr && operation.inputs.size() == 1 &&
        argument_data.contains(operation.inputs[0])) {
      argument_data.insert(operation.results.begin(), operation.results.end());
    }
  }
  const auto producer = producer_of(yielded);
  return std::any_of(producer == operations.end() ? operations.begin() : producer, operations.end(),
                     [&](const MidOperation& operation) {
                       return std::ranges::any_of(
                           operation.inputs, [&](MidValueId input) { return argument_data.contains(input); });
                     });
}

// The yields of the planned body, each converted (inside the body) to the format of its carried input, and
// copied into storage of its own where writing it over its argument could overwrite data still read.
std::expected<std::vector<MidValueId>, LoweringError> converted_yields(
    BeamBranch& next, BeamBranch& best, const graph::Region& body, const graph::Operation& operation,
    std::span<const MidValueId> input_ids, std::span<const MidValueId> arguments, const PlanningCost& cost) {
  std::vector<MidValueId> yields;
  for (std::size_t position = 0; position < body.yields.size(); ++position) {
    const auto found = best.values.find(body.yields[position]);
    if (found == best.values.end())
      return std::unexpected(LoweringError{LoweringError::UnknownValue{body.yields[position]}});
    if (position >= input_ids.size()) zel_platform::unreachable("more yields than carried inputs");
    const layout::TensorFormat format = next.state.get(input_ids[position]).tensor_type.format;
    MidValueId yielded = ensure_format(found->second, format, operator_::OperandMaterialization::Complete,
                                       operation.id, cost, next.state, best.operations);
    best.operations.freeze();
    std::vector<MidOperation> scratch;
    if (yield_may_overwrite_live_argument(yielded, arguments[position], best.operations.view(scratch))) {
      yielded = copy_carried_value(next.state, best.operations, yielded, body.yields[position], operation.id);
    }
    yields.push_back(yielded);
  }
  return yields;
}

// Every sequence member converted (outside the body) to the format of its iterated argument.
std::vector<std::vector<MidValueId>> converted_sequences(BeamBranch& next, const IteratedSequences& sequences,
                                                         std::span<const MidValueId> iterated_arguments,
                                                         graph::OperationId source,
                                                         const PlanningCost& cost) {
  std::vector<std::vector<MidValueId>> converted_members;
  for (std::size_t index = 0; index < sequences.members.size(); ++index) {
    const layout::TensorFormat format = next.state.get(iterated_arguments[index]).tensor_type.format;
    std::vector<MidValueId> converted;
    for (const MidValueId id : sequences.members[index]) {
      converted.push_back(ensure_format(id, format, operator_::OperandMaterialization::Complete, source, cost,
                                        next.state, next.operations));
    }
    converted_members.push_back(std::move(converted));
  }
  return converted_members;
}

// The planned body as a region, with the exchange cycles of one iteration: its cycles summed over its
// operations, its memory estimated with every iterated argument allocated `count` times.
struct PlannedBody {
  MidRegion region;
  std::uint64_t exchange_cycles = 0;
};

PlannedBody body_region(std::vector<MidValueId> arguments, std::vector<MidOperation> operations,
                        std::vector<MidValueId> yields, std::size_t fixed, std::uint64_t count,
                        const LoweringState& state) {
  using zel_platform::saturating::add;
  std::uint64_t body_cycles = 0;
  std::uint64_t body_exchange = 0;
  for (const MidOperation& op : operations) {
    body_cycles = add(body_cycles, op.estimated_cycles);
    body_exchange = add(body_exchange, op.estimated_exchange_cycles);
  }
  estimate::mid::StorageMultipliers copies;
  for (std::size_t position = fixed; position < arguments.size(); ++position)
    copies.emplace(arguments[position], count);
  std::vector<MidValue> scratch;
  const auto body_estimate =
      estimate::mid::region_estimate(arguments, operations, yields, state.values.view(scratch), copies);
  return PlannedBody{MidRegion{std::move(arguments), std::move(operations), std::move(yields), body_cycles,
                               body_estimate.has_value() ? body_estimate->second : no_estimate_peaks()},
                     body_exchange};
}

// One result per fixed input, in its format and storage group: the repeat updates that storage in place.
std::vector<MidValueId> repeat_results(BeamBranch& next, const graph::Operation& operation,
                                       std::span<const MidValueId> input_ids) {
  std::vector<MidValueId> results;
  for (std::size_t position = 0; position < operation.results.size() && position < input_ids.size();
       ++position) {
    const MidValue& input = next.state.get(input_ids[position]);
    const MidValueId id(static_cast<std::uint32_t>(next.state.values.size()));
    MidValue value{id, 0, input.tensor_type, operation.results[position], input.storage_group};
    next.state.values.push_back(std::move(value));
    next.values.insert_or_assign(operation.results[position], id);
    results.push_back(id);
  }
  return results;
}

// What storing one argument compactly saves and costs in a planned repeat: the bytes a tile holds less over
// all its copies than in the largest layout the body reads it in, and the cycles of the body's conversions
// of it.
struct CompactSaving {
  MidValueId argument;
  std::uint64_t bytes = 0;
  std::uint64_t cycles = 0;
};

// The arguments of the repeat `made` (from position `carried`; iterated from `fixed`, held `count` times)
// that its body stores compactly and reads through a conversion into a larger layout, most bytes saved per
// cycle of conversion first (ties in argument order).
std::vector<CompactSaving> compact_savings(const BeamBranch& made, std::span<const MidValueId> arguments,
                                           std::size_t carried, std::size_t fixed, std::uint64_t count,
                                           std::uint16_t tile_count) {
  using zel_platform::saturating::add;
  std::vector<MidOperation> scratch;
  const auto* repeat = made.operations.view(scratch).back().kind.get_if<MidOperationKind::Repeat>();
  if (repeat == nullptr) zel_platform::unreachable("a planned repeat without its repeat operation");
  const std::vector<MidOperation>& body = repeat->repeat->body.operations;
  std::vector<CompactSaving> savings;
  for (std::size_t position = carried; position < arguments.size(); ++position) {
    const MidValueId argument = arguments[position];
    const layout::TensorType& stored = made.state.get(argument).tensor_type;
    const std::optional<layout::Layout> compact = compact_layout(stored, tile_count);
    if (!compact || *compact != stored.format.layout) continue;
    const std::uint64_t stored_bytes = estimate::tensor::maximum_shard_bytes(stored);
    std::uint64_t read_bytes = 0;
    std::uint64_t cycles = 0;
    for (const MidOperation& operation : body) {
      if (operation.conversion_plan() == nullptr || operation.inputs.size() != 1 ||
          operation.inputs.front() != argument || operation.results.empty())
        continue;
      read_bytes = std::max(read_bytes, estimate::tensor::maximum_shard_bytes(
                                            made.state.get(operation.results.front()).tensor_type));
      cycles = add(cycles, operation.estimated_cycles);
    }
    if (read_bytes <= stored_bytes) continue;
    savings.push_back(CompactSaving{
        argument, zel_platform::saturating::mul(read_bytes - stored_bytes, position >= fixed ? count : 1),
        cycles});
  }
  std::stable_sort(savings.begin(), savings.end(), [](const CompactSaving& a, const CompactSaving& b) {
    return static_cast<unsigned __int128>(a.bytes) * b.cycles >
           static_cast<unsigned __int128>(b.bytes) * a.cycles;
  });
  return savings;
}

// The estimated cycles of a branch's operations.
std::uint64_t branch_cycles(const BeamBranch& branch) {
  std::uint64_t cycles = 0;
  for (const MidOperation& operation : branch.operations)
    cycles = zel_platform::saturating::add(cycles, operation.estimated_cycles);
  return cycles;
}

}  // namespace

std::vector<std::size_t> halve_side_by_side(std::size_t end,
                                            const std::function<void(std::span<const std::size_t>)>& search,
                                            const std::function<bool(std::size_t)>& holds,
                                            const std::function<std::optional<bool>(std::size_t)>& foresee) {
  const auto middle_of = [](std::size_t low, std::size_t high) { return low + (high - low) / 2; };
  std::set<std::size_t> searched;
  std::vector<std::size_t> tried;
  std::size_t low = 1;
  std::size_t high = end;
  while (low < high) {
    const std::size_t middle = middle_of(low, high);
    if (!searched.contains(middle)) {
      std::vector<std::size_t> counts{middle};
      const std::optional<bool> held = foresee ? foresee(middle) : std::nullopt;
      if (held == true && low < middle) counts.push_back(middle_of(low, middle));
      if (held == false && middle + 1 < high) counts.push_back(middle_of(middle + 1, high));
      search(counts);
      searched.insert(counts.begin(), counts.end());
    }
    tried.push_back(middle);
    if (holds(middle)) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return tried;
}

namespace {

// What a repeat's planning prepares before it searches the body: the branch with the carried inputs copied
// and the sequences' storage joined, the fixed inputs, the sequences, the body's arguments and its
// constraints. The same arguments prepare the same repeat, value for value.
struct PreparedRepeat {
  BeamBranch next;
  std::vector<MidValueId> input_ids;
  IteratedSequences sequences;
  BodyArguments bound;
  RegionPlanningConstraints constraints;
};

const graph::OperationKind::Repeat& repeat_of(const graph::Operation& operation) {
  const auto* repeat = std::get_if<graph::OperationKind::Repeat>(&operation.kind.kind);
  if (repeat == nullptr) zel_platform::unreachable("repeat planning of an operation that is no repeat");
  return *repeat;
}

std::expected<PreparedRepeat, LoweringError> prepare_repeat(const BeamBranch& branch,
                                                            const graph::Operation& operation,
                                                            const graph::ComputeGraph& graph,
                                                            const UseCounts& use_counts,
                                                            const std::set<MidValueId>& protected_values) {
  const graph::OperationKind::Repeat& repeat = repeat_of(operation);
  const std::size_t carried = repeat.carried;
  const std::size_t fixed = operation.inputs.size();
  BeamBranch next{branch.values, branch.state, branch.operations, branch.memory, {}};

  ZEL_TRY(std::vector<MidValueId> input_ids, fixed_inputs(next, operation));
  copy_carried_inputs(next, operation, carried, input_ids, use_counts, protected_values);
  ZEL_TRY(IteratedSequences sequences, iterated_sequences(next, graph, repeat));
  if (repeat.body.arguments.size() != fixed + sequences.members.size())
    zel_platform::unreachable("repeat body arguments do not match");
  BodyArguments bound =
      bind_body_arguments(next, repeat.body, carried, input_ids, sequences, protected_values);
  RegionPlanningConstraints constraints = body_constraints(repeat.body, carried, fixed, repeat.count);
  return PreparedRepeat{std::move(next), std::move(input_ids), std::move(sequences), std::move(bound),
                        std::move(constraints)};
}

// The body of the prepared repeat as a region to plan (it refers to `prepared`), its invariant and iterated
// automatic parameters stored compactly with `compact_storage`.
RegionToPlan body_to_plan(const PreparedRepeat& prepared, const graph::OperationKind::Repeat& repeat,
                          bool compact_storage) {
  RegionToPlan region{repeat.body.operations, repeat.body.yields,   prepared.bound.values,
                      repeat.body.shapes,     prepared.constraints, prepared.bound.protected_values};
  if (compact_storage) {
    for (std::size_t position = repeat.carried; position < prepared.bound.arguments.size(); ++position) {
      const MidValueId argument = prepared.bound.arguments[position];
      if (prepared.next.state.automatic_inputs.contains(argument) &&
          prepared.next.state.parameters.contains(argument))
        region.stored_compactly.insert(argument);
    }
  }
  return region;
}

// The layout that the body `operations` first converts the carried `argument` to, keeping its precision and
// holding no replicas, if its first reader is such a conversion.
std::optional<layout::Layout> first_conversion_layout(std::span<const MidOperation> operations,
                                                      MidValueId argument, const LoweringState& state) {
  const auto reader = std::ranges::find_if(operations, [&](const MidOperation& operation) {
    return std::ranges::find(operation.inputs, argument) != operation.inputs.end();
  });
  if (reader == operations.end() || reader->conversion_plan() == nullptr || reader->inputs.size() != 1 ||
      reader->results.size() != 1)
    return std::nullopt;
  const layout::TensorFormat& from = state.get(argument).tensor_type.format;
  const layout::TensorFormat& to = state.get(reader->results.front()).tensor_type.format;
  if (to.precision != from.precision || to.layout.tiling.replicas != 1 || to.layout == from.layout)
    return std::nullopt;
  return to.layout;
}

// The repeat prepared again from `branch` with each carried initial value whose layout is still open in the
// layout that the body of `made` (the repeat as `prepared`) first converts its argument to; none when there
// is no such value.
std::expected<std::optional<PreparedRepeat>, LoweringError> adopting_carried_layouts(
    const BeamBranch& branch, const graph::Operation& operation, const graph::ComputeGraph& graph,
    const UseCounts& use_counts, const std::set<MidValueId>& protected_values, const PreparedRepeat& prepared,
    const BeamBranch& made) {
  std::vector<MidOperation> scratch;
  const auto* repeat = made.operations.view(scratch).back().kind.get_if<MidOperationKind::Repeat>();
  if (repeat == nullptr) zel_platform::unreachable("a planned repeat without its repeat operation");
  BeamBranch adopted{branch.values, branch.state, branch.operations, branch.memory, {}};
  bool any = false;
  for (std::size_t position = 0; position < repeat_of(operation).carried; ++position) {
    const MidValueId initial = prepared.input_ids[position];
    if (!prepared.next.state.automatic_inputs.contains(initial)) continue;
    if (auto layout = first_conversion_layout(repeat->repeat->body.operations,
                                              prepared.bound.arguments[position], made.state))
      any = adopted.state.retarget_automatic_input(initial, std::move(*layout)) || any;
  }
  if (!any) return std::nullopt;
  ZEL_TRY(PreparedRepeat again, prepare_repeat(adopted, operation, graph, use_counts, protected_values));
  return std::optional<PreparedRepeat>(std::move(again));
}

}  // namespace

std::expected<std::vector<BeamBranch>, LoweringError> search_repeat_body(
    const BeamBranch& branch, const graph::Operation& repeat, const PlanningContext& context,
    const UseCounts& use_counts, const std::set<MidValueId>& protected_values, bool compact_storage) {
  ZEL_TRY(const PreparedRepeat prepared,
          prepare_repeat(branch, repeat, context.graph, use_counts, protected_values));
  return lower_operation_candidates(body_to_plan(prepared, repeat_of(repeat), compact_storage), context,
                                    prepared.next.state);
}

std::expected<BeamBranch, LoweringError> lower_repeat(
    const BeamBranch& branch, const graph::Operation& operation, const PlanningContext& context,
    const UseCounts& use_counts, const std::set<MidValueId>& protected_values, const RepeatFits& fits,
    bool compact_storage, const RepeatRoom& room,
    std::optional<std::expected<std::vector<BeamBranch>, LoweringError>> searched) {
  using zel_platform::saturating::mul;
  const graph::OperationKind::Repeat* repeat = &repeat_of(operation);
  const std::size_t carried = repeat->carried;
  const std::size_t fixed = operation.inputs.size();
  ZEL_TRY(PreparedRepeat prepared,
          prepare_repeat(branch, operation, context.graph, use_counts, protected_values));
  const BodyArguments& bound = prepared.bound;
  const graph::Region& body = repeat->body;
  const RegionToPlan body_region_to_plan = body_to_plan(prepared, *repeat, compact_storage);
  // The body's searches are never abandoned: the repeat planned here is used.
  PlanningContext body_context = context;
  body_context.abandoned = nullptr;
  auto planned = searched.has_value()
                     ? std::move(*searched)
                     : lower_operation_candidates(body_region_to_plan, body_context, prepared.next.state);
  if (!planned.has_value()) return std::unexpected(std::move(planned).error());
  if (planned->empty()) zel_platform::unreachable("empty body beam");

  // The branch with the repeat as `as` prepares it carried out by its planned body `best`.
  const auto with_body = [&](const PreparedRepeat& as,
                             BeamBranch best) -> std::expected<BeamBranch, LoweringError> {
    const std::vector<MidValueId>& arguments = as.bound.arguments;
    BeamBranch made{as.next.values, std::move(best.state), as.next.operations, as.next.memory, {}};
    for (std::size_t position = 0; position < fixed; ++position) {
      (void)made.state.retarget_automatic_input(
          as.input_ids[position], made.state.get(arguments[position]).tensor_type.format.layout);
    }
    MidRepeat result{repeat->count, carried, fixed - carried, {}, {}};
    result.iterated_inputs = converted_sequences(made, as.sequences, std::span(arguments).subspan(fixed),
                                                 operation.id, context.cost);
    ZEL_TRY(std::vector<MidValueId> yields,
            converted_yields(made, best, body, operation, as.input_ids, arguments, context.cost));
    PlannedBody planned_body = body_region(arguments, std::move(best.operations).take(), std::move(yields),
                                           fixed, repeat->count, made.state);
    const std::uint64_t body_cycles = planned_body.region.estimated_cycles;
    const std::uint64_t body_exchange = planned_body.exchange_cycles;
    result.body = std::move(planned_body.region);

    std::vector<MidValueId> results = repeat_results(made, operation, as.input_ids);
    made.operations.push_back(MidOperation{operation.id, as.input_ids, std::move(results),
                                           MidOperationKind{MidOperationKind::Repeat{std::move(result)}},
                                           mul(body_cycles, repeat->count),
                                           mul(body_exchange, repeat->count)});
    return made;
  };

  // The best body that can be built (its yields cast back to the carried formats) whose repeat the enclosing
  // region can hold; when none fits there, the best that can be built; when none can be built, the best one,
  // which finalist planning then refuses. A body holds its iterated storage as many times as it repeats, so
  // a leaner body of the beam may fit where the best does not.
  struct Chosen {
    std::optional<BeamBranch> held;
    std::optional<BeamBranch> first;
  };
  // One body tried in the walk: the repeat made with it and whether the enclosing region holds it; nothing
  // made when the body cannot be built. The walk stops at a repeat held or at a failure.
  struct Tried {
    std::optional<std::expected<BeamBranch, LoweringError>> made;
    bool held = false;

    [[nodiscard]] bool stops() const { return made.has_value() && (held || !made->has_value()); }
  };
  const auto try_body = [&](const PreparedRepeat& as, BeamBranch& body_branch) {
    Tried tried;
    if (!buildable_body(body_branch, body, as.input_ids)) return tried;
    tried.made = with_body(as, std::move(body_branch));
    if (!tried.made->has_value()) return tried;
    tried.held = !fits || fits(**tried.made);
    // The estimate made for the test is not carried along: the branch is new to the enclosing step.
    (*tried.made)->estimate = EstimateCell{};
    return tried;
  };
  const auto choose = [&](const PreparedRepeat& as,
                          std::vector<BeamBranch>& bodies) -> std::expected<Chosen, LoweringError> {
    Chosen chosen;
    // Takes the walk's next body; true once the walk stops.
    const auto take = [&](Tried tried) -> std::expected<bool, LoweringError> {
      if (!tried.made.has_value()) return false;
      if (!tried.made->has_value()) return std::unexpected(std::move(*tried.made).error());
      if (tried.held) {
        chosen.held = std::move(**tried.made);
        return true;
      }
      if (!chosen.first.has_value()) chosen.first = std::move(**tried.made);
      return false;
    };
    if (bodies.empty()) return chosen;
    // The best body mostly holds; when it does not, a lean one may lie deep in the beam, and each test is a
    // memory estimate of the whole enclosing region: the rest are tried side by side (so `fits` must answer
    // for the branch alone), and taken in order up to where the walk would stop.
    ZEL_TRY(const bool stopped, take(try_body(as, bodies.front())));
    if (stopped) return chosen;
    std::vector<std::optional<Tried>> rest = zel_platform::pool::map_indices_until(
        bodies.size() - 1, [&](std::size_t index) { return try_body(as, bodies[index + 1]); },
        [](const Tried& tried) { return tried.stops(); });
    for (std::optional<Tried>& tried : rest) {
      if (!tried.has_value()) break;
      ZEL_TRY(const bool stops, take(std::move(*tried)));
      if (stops) break;
    }
    return chosen;
  };
  ZEL_TRY(Chosen chosen, choose(prepared, *planned));
  if (chosen.held.has_value() && compact_storage && fits) {
    // Compact storage costs a conversion in every iteration: only as many arguments as the enclosing region
    // needs stay stored so, those that save the most bytes per cycle of conversion first. The fewest that
    // hold are sought by halving (fewer held fewer times), each try a search of the body; the cheapest
    // repeat held wins, on a tie the one with fewer.
    const std::vector<CompactSaving> savings = compact_savings(*chosen.held, bound.arguments, carried, fixed,
                                                               repeat->count, context.config.tile_count);
    // A carried value whose layout is still open and that the body first converts to another layout enters
    // in that layout in the tries, which spares the conversion in every iteration.
    ZEL_TRY(const std::optional<PreparedRepeat> adopted,
            adopting_carried_layouts(branch, operation, context.graph, use_counts, protected_values, prepared,
                                     *chosen.held));
    const PreparedRepeat& tried_as = adopted.has_value() ? *adopted : prepared;
    // The repeat held with the first `stored` arguments of `savings` stored compactly, if any. A try that
    // cannot be built counts as not held: the repeat held already stands.
    const auto held_with = [&](std::size_t stored) -> std::optional<BeamBranch> {
      RegionToPlan fewer = body_to_plan(tried_as, *repeat, compact_storage);
      fewer.stored_compactly.clear();
      for (std::size_t k = 0; k < stored; ++k) {
        const auto position = static_cast<std::size_t>(
            std::ranges::find(bound.arguments, savings[k].argument) - bound.arguments.begin());
        fewer.stored_compactly.insert(tried_as.bound.arguments.at(position));
      }
      auto bodies = lower_operation_candidates(fewer, body_context, tried_as.next.state);
      if (!bodies.has_value() || bodies->empty()) return std::nullopt;
      auto chosen_fewer = choose(tried_as, *bodies);
      if (!chosen_fewer.has_value()) return std::nullopt;
      return std::move(chosen_fewer->held);
    };
    // Each try depends on its count alone, so the halving's next try and the one it foresees after it are
    // searched side by side, and the halving then reads them in its own order: whatever was foreseen, the
    // same tries decide. A try is foreseen to hold when the bytes that the arguments it leaves as read add
    // fit the room beside the repeat held with all of them stored compactly.
    // (Asked of a copy: the branch held keeps no estimate, see `choose`.)
    const std::optional<std::uint64_t> spare =
        room ? std::optional<std::uint64_t>(room(BeamBranch(*chosen.held))) : std::nullopt;
    // A foreseen try that proves wrong is a whole body search wasted, paid in full on one thread.
    const bool side_by_side = zel_platform::pool::concurrency() > 1;
    const auto expect_held = [&](std::size_t stored) -> std::optional<bool> {
      if (!spare.has_value() || !side_by_side) return std::nullopt;
      std::uint64_t added = 0;
      for (std::size_t k = stored; k < savings.size(); ++k)
        added = zel_platform::saturating::add(added, savings[k].bytes);
      return added <= *spare;
    };
    std::map<std::size_t, std::optional<BeamBranch>> tried;
    const auto search = [&](std::span<const std::size_t> counts) {
      std::vector<std::optional<BeamBranch>> made = zel_platform::pool::map(counts, held_with);
      for (std::size_t index = 0; index < counts.size(); ++index)
        tried.insert_or_assign(counts[index], std::move(made[index]));
    };
    const std::vector<std::size_t> counts = halve_side_by_side(
        savings.size(), search, [&](std::size_t stored) { return tried.at(stored).has_value(); },
        expect_held);
    std::uint64_t best_cycles = branch_cycles(*chosen.held);
    for (const std::size_t stored : counts) {
      std::optional<BeamBranch>& held = tried.at(stored);
      if (!held.has_value()) continue;
      if (const std::uint64_t cycles = branch_cycles(*held); cycles <= best_cycles) {
        best_cycles = cycles;
        chosen.held = std::move(held);
      }
    }
  }
  if (chosen.held.has_value()) return std::move(*chosen.held);
  if (chosen.first.has_value()) return std::move(*chosen.first);
  return with_body(prepared, std::move(planned->front()));
}

}  // namespace zel_codegen::mid::planner
