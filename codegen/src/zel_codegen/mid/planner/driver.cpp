// The driver of one planning run: the effective configuration, the first state, the beam search over the
// whole graph and the finalist programs.
#include <unordered_set>
#include <utility>

#include "zel_codegen/mid/candidates/search.hpp"
#include "zel_codegen/mid/catalogue.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/hash.hpp"

namespace zel_codegen::mid::planner {

namespace detail {

LoweringError planning_threads(const zel_platform::PoolCreationError& error) {
  return LoweringError{LoweringError::PlanningThreads{error.message}};
}

}  // namespace detail

// Returns nothing when the caller's configuration is to be used as it stands: shape-aware counts
// are switched off, or the candidate list differs from the default one for this tile count. A
// hand-picked list is therefore not extended behind the caller's back.
std::optional<PipelineConfig> widened_catalogue(const PipelineConfig& config,
                                                std::span<const graph::TensorShape> shapes) {
  if (!config.shape_aware_tile_counts) return std::nullopt;
  if (config.operator_candidates != catalogue::default_operator_candidates(config.tile_count))
    return std::nullopt;
  PipelineConfig widened = config;
  // The shape-aware candidates go behind the copied defaults, so the default ones keep their order
  // at the front of the list.
  for (const std::uint16_t count : catalogue::shape_aware_active_tile_counts(config.tile_count, shapes)) {
    for (catalogue::OperatorCandidate& candidate : catalogue::operator_candidates_for_tile_count(count)) {
      widened.operator_candidates.push_back(std::move(candidate));
    }
  }
  std::unordered_set<catalogue::OperatorCandidate, zel_platform::FastHash<catalogue::OperatorCandidate>> seen;
  // Keeps the first of equal candidates: insert reports false for one already seen, and that one
  // is erased. The set holds copies, so shifting the vector's elements does not disturb it.
  std::erase_if(widened.operator_candidates, [&](const catalogue::OperatorCandidate& candidate) {
    return !seen.insert(candidate).second;
  });
  return widened;
}

std::expected<std::vector<MidProgram>, LoweringError> plan_in_pool(
    const graph::ComputeGraph& graph, const PipelineConfig& config, const PlanningCost& cost,
    std::size_t limit, bool buildable_casts_only, candidates::search::PlanLists* shared_lists,
    VariantPrefixes* shared_prefixes) {
  // Validation precedes the widening and the first state, which both work from the tile count and
  // the inputs checked here.
  ZEL_TRY_VOID(validate_planning(graph, config));
  std::vector<graph::TensorShape> shapes;
  shapes.reserve(graph.shapes().size());
  for (const auto& [value, shape] : graph.shapes()) shapes.push_back(shape);
  const std::optional<PipelineConfig> widened = widened_catalogue(config, shapes);
  // Refers to either the local widened copy or the caller's object, so nothing that outlives this
  // call may keep it.
  const PipelineConfig& effective = widened.has_value() ? *widened : config;

  ZEL_TRY(InitialState initial, (initial_state(graph, effective)));
  std::vector<MidValueId> input_ids;
  std::set<MidValueId> parameter_inputs;
  for (const MidInput& input : initial.inputs) {
    input_ids.push_back(input.value);
    if (input.kind == graph::GraphInputKind::Parameter) parameter_inputs.insert(input.value);
  }
  const RegionPlanningConstraints unconstrained;
  // Every search of one repeat body enumerates the same plan lists: they are enumerated once per run.
  candidates::search::PlanListMemo plan_lists(effective, candidates::PlanPricing(cost), shared_lists);
  // The branch estimates' resolved layouts, kept for this run only.
  estimate::mid::FactsMemos facts_memos;
  // The steps that needed compact storage, which the searches of one repeat body mostly share.
  CompactRetriedSteps compact_retried;
  const RegionToPlan region{graph.operations(), graph.outputs(), initial.values,
                            graph.shapes(),     unconstrained,   parameter_inputs};
  ZEL_TRY(std::vector<BeamBranch> beam,
          (lower_operation_candidates(
              region,
              PlanningContext{graph, effective, cost, nullptr, buildable_casts_only, &plan_lists,
                              &facts_memos, &compact_retried, shared_prefixes},
              initial.state)));
  // The peaks are copied out first because the loop below moves branches out of the beam while the
  // choice needs all of them side by side.
  std::vector<MemoryPeaks> peaks;
  peaks.reserve(beam.size());
  for (const BeamBranch& branch : beam) peaks.push_back(branch.memory);
  std::vector<MidProgram> programs;
  std::size_t finalist = 0;
  // The indices come as a set, ascending and without repeats, so no branch is moved from twice.
  // Programs follow beam order and are numbered by position in the result: indices 0 and 3 become
  // finalists 0 and 1.
  for (const std::size_t index : finalist_indices(peaks, limit)) {
    ZEL_TRY(MidProgram program, (finalist_program(std::move(beam[index]), finalist++, graph, effective,
                                                  initial.inputs, input_ids)));
    programs.push_back(std::move(program));
  }
  return programs;
}

// Passes an error on unchanged, otherwise moves out the program of the lowest chosen beam index. A
// successful list must not be empty, since front() needs an element; a limit of zero still yields
// one program from a nonempty beam.
std::expected<MidProgram, LoweringError> lower_first(
    std::expected<std::vector<MidProgram>, LoweringError> finalists) {
  if (!finalists.has_value()) return std::unexpected(std::move(finalists).error());
  return std::move(finalists->front());
}

}  // namespace zel_codegen::mid::planner
