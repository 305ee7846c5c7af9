// The beam step: plans a list of operations in order, keeping at most W branches after each.
#include <algorithm>
#include <utility>

#include "zel_codegen/mid/candidates/search.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::mid::planner {

std::set<graph::ValueId> live_values(std::span<const graph::Operation> operations, std::size_t from,
                                     std::span<const graph::ValueId> outputs,
                                     const RegionPlanningConstraints& constraints,
                                     const graph::ComputeGraph& graph) {
  std::set<graph::ValueId> live;
  for (std::size_t i = from; i < operations.size(); ++i) {
    for (const graph::ValueId v : operation_graph_inputs(operations[i], graph)) live.insert(v);
  }
  live.insert(outputs.begin(), outputs.end());
  for (const auto& [a, b] : constraints.equal_formats) {
    live.insert(a);
    live.insert(b);
  }
  for (const auto& [value, copies] : constraints.allocation_copies) live.insert(value);
  return live;
}

namespace {

// Gives every operator that has none the cost model's implementation (which may again be none).
void complete_implementations(BeamBranch& branch, const PlanningCost& cost) {
  for (MidOperation& operation : branch.operations) {
    auto* kind = std::get_if<MidOperationKind::Operator>(&operation.kind.value);
    if (kind == nullptr || kind->implementation != nullptr || operation.results.empty()) continue;
    std::vector<layout::TensorType> inputs;
    inputs.reserve(operation.inputs.size());
    for (const MidValueId id : operation.inputs) inputs.push_back(branch.state.get(id).tensor_type);
    kind->implementation =
        cost.implementation(*kind->plan, inputs, branch.state.get(operation.results.front()).tensor_type);
  }
}

}  // namespace

std::expected<std::vector<BeamBranch>, LoweringError> lower_operation_candidates(
    std::span<const graph::Operation> operations, std::span<const graph::ValueId> outputs,
    const GraphValueMap& values, const graph::ShapeMap& shapes, const graph::ComputeGraph& graph,
    const PipelineConfig& config, const PlanningCost& cost, const LoweringState& state,
    const RegionPlanningConstraints& constraints, const std::set<MidValueId>& protected_values) {
  std::vector<BeamBranch> beam;
  beam.push_back(BeamBranch{values, state, {}, MemoryPeaks{}, {}});
  if (operations.empty()) return beam;

  const std::uint64_t w = std::max<std::uint64_t>(config.planning_beam_width, 1);
  const std::uint64_t w2 = zel_platform::saturating::mul(w, 2);
  const std::optional<std::uint64_t> w4 = zel_platform::checked_mul<std::uint64_t>(w2, 2);

  const std::set<graph::ValueId> region_live = live_values(operations, 0, outputs, constraints, graph);
  std::vector<MidValueId> entry_values;
  for (const graph::ValueId v : region_live) {
    if (const auto found = values.find(v); found != values.end()) entry_values.push_back(found->second);
  }
  UseCounts use_counts;
  for (const graph::Operation& operation : operations) {
    for (const graph::ValueId v : operation_graph_inputs(operation, graph)) ++use_counts[v];
  }
  for (const graph::ValueId v : outputs) ++use_counts[v];
  const candidates::demand::OutputDemands demands(operations, shapes, config);
  const RegionView region{entry_values, operations, outputs, &graph, &constraints.allocation_copies};

  for (std::size_t i = 0; i < operations.size(); ++i) {
    const graph::Operation& operation = operations[i];
    const std::set<graph::ValueId> later_live = live_values(operations, i + 1, outputs, constraints, graph);
    const bool is_output =
        !operation.results.empty() &&
        std::find(outputs.begin(), outputs.end(), operation.results.front()) != outputs.end();
    candidates::search::CandidateSearch search(operation, operations.subspan(i + 1), is_output, use_counts,
                                               config, demands);
    std::vector<BeamBranch> next;
    std::vector<MemoryPeaks> rejected;
    bool produced = false;
    const bool repeat = std::holds_alternative<graph::OperationKind::Repeat>(operation.kind.kind);

    for (BeamBranch& branch : beam) {
      if (repeat) {
        auto planned = lower_repeat(branch, operation, graph, config, cost, use_counts, protected_values);
        if (!planned.has_value()) return std::unexpected(std::move(planned).error());
        next.push_back(std::move(*planned));
        produced = true;
        continue;
      }
      std::vector<layout::TensorType> input_types;
      std::vector<std::uint8_t> parameter_flags;
      std::vector<std::uint8_t> automatic_flags;
      for (const graph::ValueId input : operation.inputs) {
        const auto found = branch.values.find(input);
        if (found == branch.values.end()) {
          return std::unexpected(LoweringError{LoweringError::UnknownValue{input}});
        }
        input_types.push_back(branch.state.get(found->second).tensor_type);
        parameter_flags.push_back(branch.state.parameters.contains(found->second) ? 1 : 0);
        automatic_flags.push_back(branch.state.automatic_inputs.contains(found->second) ? 1 : 0);
      }
      const graph::ValueId result = operation.results.front();
      const auto shape = shapes.find(result);
      if (shape == shapes.end()) return std::unexpected(LoweringError{LoweringError::MissingShape{result}});
      auto plans = search.generate(input_types, parameter_flags, automatic_flags, shape->second, cost);
      if (!plans.has_value()) return std::unexpected(std::move(plans).error());
      if (!plans->empty()) produced = true;
      std::vector<BeamBranch> applied =
          zel_platform::pool::map(std::move(*plans), [&](operator_::OperatorPlan&& plan) {
            return apply_selected_plan(branch, operation, shape->second, use_counts, cost, std::move(plan),
                                       protected_values);
          });
      for (BeamBranch& made : applied) next.push_back(std::move(made));
      if (w4.has_value() && next.size() > *w4) {
        next = retain_pareto_beam(std::move(next), later_live, constraints, cost, w2, demands).beam;
      }
    }

    std::vector<BeamBranch> retained =
        retain_pareto_beam(std::move(next), later_live, constraints, cost, w2, demands).beam;
    auto peaks = zel_platform::pool::map(std::move(retained), [&](BeamBranch&& branch) {
      complete_implementations(branch, cost);
      branch.memory = beam_memory_peak(cost, branch, region, i);
      MemoryPeaks memory = branch.memory;
      return std::pair<BeamBranch, MemoryPeaks>(std::move(branch), memory);
    });
    std::vector<BeamBranch> survivors = memory_filter(std::move(peaks), config, rejected);
    if (survivors.empty()) {
      if (produced && !rejected.empty())
        return std::unexpected(insufficient_memory(operation.id, rejected, config));
      return std::unexpected(LoweringError{LoweringError::NoCandidate{operation.id}});
    }
    const std::size_t expanded = survivors.size();
    RetainedBeam kept = retain_pareto_beam(std::move(survivors), later_live, constraints, cost, w, demands);
    ZEL_LOG_DEBUG("zel_codegen::mid::planner", "retained planning beam",
                  ZEL_FIELD(operation, operation.id.value), ZEL_FIELD(retained, kept.beam.size()),
                  ZEL_FIELD(expanded, expanded), ZEL_FIELD(pareto_dominated, kept.pareto_dominated),
                  ZEL_FIELD(equivalent, kept.equivalent),
                  ZEL_FIELD(diversity_representatives, kept.diversity_representatives),
                  ZEL_FIELD(best_cycles, deferred_aware_branch_score(kept.beam.front(), later_live)),
                  ZEL_FIELD(generated_plan_sets, search.generated_plan_sets()),
                  ZEL_FIELD(plan_cache_hits, search.plan_cache_hits()));
    beam = std::move(kept.beam);
  }

  beam = final_memory_pass(std::move(beam), region, config, cost);
  if (beam.empty()) return std::unexpected(LoweringError{LoweringError::NoCandidate{operations.front().id}});
  const std::set<graph::ValueId> none;
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(beam.size());
  for (std::size_t i = 0; i < beam.size(); ++i)
    keys.emplace_back(rank_score(beam[i], none, constraints, cost), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<BeamBranch> sorted;
  sorted.reserve(beam.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(beam[index]));
  return sorted;
}

}  // namespace zel_codegen::mid::planner
