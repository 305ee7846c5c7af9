// A structured repeat planned for one branch: its body by a recursive beam search, its iterated values and
// yields converted to the body's formats, priced as count times the body. Never unrolled.
#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/mid.hpp"
#include "zel_codegen/estimate/mid_region.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::mid::planner {

namespace {

// A copy of `value` standing for the repeat's result `origin`, in storage of its own: the repeat updates its
// carried storage in place, and this value must survive.
MidValueId copy_carried_value(BeamBranch& branch, MidValueId value, graph::ValueId origin,
                              graph::OperationId source) {
  const MidValueId id(static_cast<std::uint32_t>(branch.state.values.size()));
  branch.state.values.push_back(MidValue{id, 0, branch.state.get(value).tensor_type, origin, id});
  MidOperation copy{source,
                    {value},
                    {id},
                    MidOperationKind{MidOperationKind::Primitive{primitive::Primitive{
                        primitive::Primitive::Copy{primitive::CoordinateMapping{}, false}}}},
                    UNPRICED_CYCLES,
                    0};
  if (const auto price = estimate::mid::operation_cost(copy, branch.state.values)) {
    copy.estimated_cycles = price->cycles;
    copy.estimated_exchange_cycles = price->exchange_cycles;
  }
  branch.operations.push_back(std::move(copy));
  return id;
}

// Whether data of precision `from` can be brought to precision `to` on the device: the same precision, or a
// cast that a tile kernel carries out.
bool castable(const layout::Precision& from, const layout::Precision& to) {
  return from == to || operator_::TileKernelSpec::Cast{from, to}.has_device_kernel();
}

// The precision a sequence is read in: the first member's, unless a member cannot be cast to it (16-bit data
// in a 32-bit argument); then the first member precision that every member can be cast to. 16 bits is always
// among them when 32 bits is not reachable, since every precision casts to 16 bits.
layout::Precision sequence_precision(const LoweringState& state, std::span<const MidValueId> members) {
  for (const MidValueId candidate : members) {
    const layout::Precision& precision = state.get(candidate).tensor_type.format.precision;
    if (std::all_of(members.begin(), members.end(), [&](MidValueId member) {
          return castable(state.get(member).tensor_type.format.precision, precision);
        })) {
      return precision;
    }
  }
  zel_platform::unreachable("no precision that every member of a sequence can be cast to");
}

// One attempt at the repeat, with carried value k cast to `carried_as[k]` before the repeat when set. A
// carried value whose body yields a precision that cannot be cast back to the carried one is named in
// `narrow` with that precision; the branch returned then is not to be used.
std::expected<BeamBranch, LoweringError> plan_repeat(
    const BeamBranch& branch, const graph::Operation& operation, const graph::ComputeGraph& graph,
    const PipelineConfig& config, const PlanningCost& cost, const UseCounts& use_counts,
    const std::set<MidValueId>& protected_values,
    std::span<const std::optional<layout::Precision>> carried_as,
    std::vector<std::optional<layout::Precision>>& narrow) {
  using zel_platform::saturating::add;
  using zel_platform::saturating::mul;
  const auto* repeat = std::get_if<graph::OperationKind::Repeat>(&operation.kind.kind);
  if (repeat == nullptr) zel_platform::unreachable("repeat planning of an operation that is no repeat");
  const std::size_t carried = repeat->carried;
  const std::size_t fixed = operation.inputs.size();
  BeamBranch w{branch.values, branch.state, branch.operations, branch.memory, {}};

  std::vector<MidValueId> input_ids;
  input_ids.reserve(fixed);
  for (const graph::ValueId input : operation.inputs) {
    const auto found = w.values.find(input);
    if (found == w.values.end()) return std::unexpected(LoweringError{LoweringError::UnknownValue{input}});
    input_ids.push_back(found->second);
  }
  // A carried initial value is updated in place; copy it first unless this repeat is its last reader and it
  // is neither parameter data nor an argument the enclosing body must keep. A value cast for the repeat is
  // fresh storage that only the repeat reads.
  for (std::size_t k = 0; k < carried && k < fixed && k < operation.results.size(); ++k) {
    if (k < carried_as.size() && carried_as[k].has_value()) {
      const layout::TensorFormat& now = w.state.get(input_ids[k]).tensor_type.format;
      input_ids[k] = ensure_format(input_ids[k], layout::TensorFormat{*carried_as[k], now.layout},
                                   operator_::OperandMaterialization::Complete, operation.id, cost, w.state,
                                   w.operations);
      continue;
    }
    const auto uses = use_counts.find(operation.inputs[k]);
    const bool last_use = uses != use_counts.end() && uses->second == 1;
    if (last_use && !w.state.parameters.contains(input_ids[k]) && !protected_values.contains(input_ids[k])) {
      continue;
    }
    input_ids[k] = copy_carried_value(w, input_ids[k], operation.results[k], operation.id);
  }

  const std::size_t sequences = repeat->sequences.size();
  std::vector<std::vector<MidValueId>> sequence_ids(sequences);
  std::vector<layout::TensorType> argument_types;
  for (const MidValueId id : input_ids) argument_types.push_back(w.state.get(id).tensor_type);
  std::vector<bool> all_parameters(sequences);
  std::vector<bool> all_automatic(sequences);
  for (std::size_t j = 0; j < sequences; ++j) {
    const graph::ValueSequenceId sequence = repeat->sequences[j];
    if (sequence.index() >= graph.sequences().size() || graph.sequences()[sequence.index()].values.empty()) {
      zel_platform::unreachable("repeat over a missing or empty value sequence");
    }
    // Iteration i reads member i: a sequence longer than the count has members that no iteration reads.
    const auto& values = graph.sequences()[sequence.index()].values;
    const auto members = std::span(values).first(std::min<std::size_t>(values.size(), repeat->count));
    for (const graph::ValueId member : members) {
      const auto found = w.values.find(member);
      if (found == w.values.end()) return std::unexpected(LoweringError{LoweringError::UnknownValue{member}});
      sequence_ids[j].push_back(found->second);
    }
    argument_types.push_back(w.state.get(sequence_ids[j].front()).tensor_type);
    argument_types.back().format.precision = sequence_precision(w.state, sequence_ids[j]);
    const MidValueId group = w.state.get(sequence_ids[j].front()).storage_group;
    bool parameters = true;
    bool automatic = true;
    for (const MidValueId id : sequence_ids[j]) {
      w.state.values[id.index()].storage_group = group;
      parameters = parameters && w.state.parameters.contains(id);
      automatic = automatic && w.state.automatic_inputs.contains(id);
    }
    all_parameters[j] = parameters;
    all_automatic[j] = automatic;
  }

  const graph::Region& body = repeat->body;
  if (body.arguments.size() != fixed + sequences)
    zel_platform::unreachable("repeat body arguments do not match");
  GraphValueMap body_values;
  std::vector<MidValueId> arguments;
  std::set<MidValueId> body_protected = protected_values;
  for (std::size_t k = 0; k < body.arguments.size(); ++k) {
    const bool iterated = k >= fixed;
    const MidValueId o = iterated ? sequence_ids[k - fixed].front() : input_ids[k];
    const MidValueId n(static_cast<std::uint32_t>(w.state.values.size()));
    w.state.values.push_back(
        MidValue{n, 0, argument_types[k], body.arguments[k], w.state.get(o).storage_group});
    const bool automatic =
        iterated ? all_automatic[k - fixed] : (k >= carried && w.state.automatic_inputs.contains(o));
    const bool parameter = iterated ? all_parameters[k - fixed] : w.state.parameters.contains(o);
    if (automatic) w.state.automatic_inputs.insert(n);
    if (parameter) w.state.parameters.insert(n);
    // Invariant and iterated arguments are read by every iteration: nothing in the body may overwrite them.
    if (k >= carried) body_protected.insert(n);
    body_values.insert_or_assign(body.arguments[k], n);
    arguments.push_back(n);
  }

  RegionPlanningConstraints constraints;
  for (std::size_t k = 0; k < carried && k < body.yields.size(); ++k) {
    constraints.equal_formats.emplace_back(body.yields[k], body.arguments[k]);
  }
  for (std::size_t k = fixed; k < body.arguments.size(); ++k) {
    constraints.allocation_copies.insert_or_assign(body.arguments[k], repeat->count);
  }

  auto planned = lower_operation_candidates(body.operations, body.yields, body_values, body.shapes, graph,
                                            config, cost, w.state, constraints, body_protected);
  if (!planned.has_value()) return std::unexpected(std::move(planned).error());
  if (planned->empty()) zel_platform::unreachable("empty body beam");
  BeamBranch best = std::move(planned->front());
  w.state = std::move(best.state);

  for (std::size_t k = 0; k < fixed; ++k) {
    (void)w.state.retarget_automatic_input(input_ids[k], w.state.get(arguments[k]).tensor_type.format.layout);
  }
  MidRepeat result{repeat->count, carried, fixed - carried, {}, {}};
  for (std::size_t j = 0; j < sequences; ++j) {
    const layout::TensorFormat format = w.state.get(arguments[fixed + j]).tensor_type.format;
    std::vector<MidValueId> converted;
    for (const MidValueId id : sequence_ids[j]) {
      converted.push_back(ensure_format(id, format, operator_::OperandMaterialization::Complete, operation.id,
                                        cost, w.state, w.operations));
    }
    result.iterated_inputs.push_back(std::move(converted));
  }
  std::vector<MidValueId> yields;
  for (std::size_t k = 0; k < body.yields.size(); ++k) {
    const auto found = best.values.find(body.yields[k]);
    if (found == best.values.end())
      return std::unexpected(LoweringError{LoweringError::UnknownValue{body.yields[k]}});
    if (k >= input_ids.size()) zel_platform::unreachable("more yields than carried inputs");
    const layout::TensorFormat format = w.state.get(input_ids[k]).tensor_type.format;
    const layout::Precision& yielded = w.state.get(found->second).tensor_type.format.precision;
    if (!castable(yielded, format.precision)) {
      narrow.resize(fixed);
      narrow[k] = yielded;
      continue;
    }
    yields.push_back(ensure_format(found->second, format, operator_::OperandMaterialization::Complete,
                                   operation.id, cost, w.state, best.operations));
  }

  if (!narrow.empty()) return w;

  std::uint64_t body_cycles = 0;
  std::uint64_t body_exchange = 0;
  for (const MidOperation& op : best.operations) {
    body_cycles = add(body_cycles, op.estimated_cycles);
    body_exchange = add(body_exchange, op.estimated_exchange_cycles);
  }
  estimate::mid::StorageMultipliers copies;
  for (std::size_t k = fixed; k < arguments.size(); ++k) copies.emplace(arguments[k], repeat->count);
  const auto body_estimate =
      estimate::mid::region_estimate(arguments, best.operations, yields, w.state.values, copies);
  result.body = MidRegion{std::move(arguments), std::move(best.operations), std::move(yields), body_cycles,
                          body_estimate.has_value() ? body_estimate->second : no_estimate_peaks()};

  std::vector<MidValueId> results;
  for (std::size_t k = 0; k < operation.results.size() && k < fixed; ++k) {
    const MidValue& input = w.state.get(input_ids[k]);
    const MidValueId id(static_cast<std::uint32_t>(w.state.values.size()));
    MidValue value{id, 0, input.tensor_type, operation.results[k], input.storage_group};
    w.state.values.push_back(std::move(value));
    w.values.insert_or_assign(operation.results[k], id);
    results.push_back(id);
  }
  w.operations.push_back(MidOperation{operation.id, std::move(input_ids), std::move(results),
                                      MidOperationKind{MidOperationKind::Repeat{std::move(result)}},
                                      mul(body_cycles, repeat->count), mul(body_exchange, repeat->count)});
  return w;
}

}  // namespace

std::expected<BeamBranch, LoweringError> lower_repeat(const BeamBranch& branch,
                                                      const graph::Operation& operation,
                                                      const graph::ComputeGraph& graph,
                                                      const PipelineConfig& config, const PlanningCost& cost,
                                                      const UseCounts& use_counts,
                                                      const std::set<MidValueId>& protected_values) {
  // No kernel widens 16-bit data to 32 bits, so a body that yields 16 bits for a 32-bit carried value
  // cannot hand it back: that value is carried in the yielded precision instead, cast before the repeat,
  // and the body planned again for the narrower argument. Casts to 16 bits always exist, so every carried
  // value is narrowed at most once.
  std::vector<std::optional<layout::Precision>> carried_as;
  for (std::size_t attempt = 0; attempt <= operation.inputs.size(); ++attempt) {
    std::vector<std::optional<layout::Precision>> narrow;
    auto planned =
        plan_repeat(branch, operation, graph, config, cost, use_counts, protected_values, carried_as, narrow);
    if (!planned.has_value() || narrow.empty()) return planned;
    carried_as.resize(narrow.size());
    for (std::size_t k = 0; k < narrow.size(); ++k) {
      if (narrow[k].has_value()) carried_as[k] = narrow[k];
    }
  }
  zel_platform::unreachable("a carried value narrowed twice");
}

}  // namespace zel_codegen::mid::planner
