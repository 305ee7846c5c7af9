// The beam step: plans a list of operations in order, keeping at most W branches after each.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "zel_codegen/estimate/tensor.hpp"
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

bool lacks_implementation(const MidOperation& operation) noexcept {
  const auto* kind = std::get_if<MidOperationKind::Operator>(&operation.kind.value);
  return kind != nullptr && kind->implementation == nullptr && !operation.results.empty();
}

// Gives every operator that has none the cost model's implementation (which may again be none).
void complete_implementations(BeamBranch& branch, const PlanningCost& cost) {
  // The operations are shared with other branches: they are copied only when one is to be written.
  if (branch.operations.complete()) return;
  for (MidOperation& operation : branch.operations.unshared()) {
    if (!lacks_implementation(operation)) continue;
    auto& kind = std::get<MidOperationKind::Operator>(operation.kind.value);
    std::vector<layout::TensorType> inputs;
    inputs.reserve(operation.inputs.size());
    for (const MidValueId id : operation.inputs) inputs.push_back(branch.state.get(id).tensor_type);
    kind.implementation =
        cost.implementation(*kind.plan, inputs, branch.state.get(operation.results.front()).tensor_type);
  }
}

// What every step of one region's search reads: the values live at its entry, how often each graph value
// is read, the output demands, the region as the memory estimate sees it, and for the values that retention
// may leave out (see `untouched_values`) the first operation that may set them apart in the branches.
struct RegionFacts {
  std::vector<MidValueId> entry_values;
  estimate::mid::StorageMultipliers resident_copies;
  UseCounts use_counts;
  candidates::demand::OutputDemands demands;
  RegionView view;
  std::map<graph::ValueId, std::size_t> alike_until;
  LastReads last_reads;
};

// The graph values that every branch holds alike until some operation, each with that operation: a value
// of the region's entry whose mid-level value shares its storage with no other mid-level value of the entry
// map, with the first operation that reads that mid-level value through any graph value (the operation count
// when none does); and a value that only an operation of the region makes, with the first that makes it
// (until then no branch holds it: a branch maps only the entry's values and the results of the operations
// planned). Values of the state outside the entry map (a repeat body's enclosing values, whose storage its
// arguments share) are never held: a held value takes fresh storage, or the storage of a held value that an
// operation reads.
std::map<graph::ValueId, std::size_t> alike_until(const RegionToPlan& region,
                                                  const graph::ComputeGraph& graph,
                                                  const LoweringState& state) {
  std::map<graph::ValueId, std::size_t> by_graph_value;
  for (std::size_t index = region.operations.size(); index-- > 0;) {
    for (const graph::ValueId v : operation_graph_inputs(region.operations[index], graph))
      by_graph_value.insert_or_assign(v, index);
  }
  std::map<MidValueId, std::size_t> by_value;
  for (const auto& [v, m] : region.values) {
    const auto read = by_graph_value.find(v);
    const std::size_t first = read == by_graph_value.end() ? region.operations.size() : read->second;
    const auto [slot, inserted] = by_value.try_emplace(m, first);
    if (!inserted) slot->second = std::min(slot->second, first);
  }
  std::map<MidValueId, std::size_t> sharing;
  for (const auto& [m, first] : by_value) {
    if (m.index() < state.values.size()) ++sharing[state.get(m).storage_group];
  }
  std::map<graph::ValueId, std::size_t> alike;
  for (const auto& [v, m] : region.values) {
    if (m.index() < state.values.size() && sharing[state.get(m).storage_group] == 1)
      alike.emplace(v, by_value.at(m));
  }
  for (std::size_t index = 0; index < region.operations.size(); ++index) {
    for (const graph::ValueId v : region.operations[index].results) {
      if (!region.values.contains(v)) alike.try_emplace(v, index);
    }
  }
  return alike;
}

RegionFacts region_facts(const RegionToPlan& region, const graph::ComputeGraph& graph,
                         const PipelineConfig& config, const LoweringState& state) {
  std::vector<MidValueId> entry_values;
  for (const graph::ValueId v :
       live_values(region.operations, 0, region.outputs, region.constraints, graph)) {
    if (const auto found = region.values.find(v); found != region.values.end())
      entry_values.push_back(found->second);
  }
  UseCounts use_counts;
  for (const graph::Operation& operation : region.operations) {
    for (const graph::ValueId v : operation_graph_inputs(operation, graph)) ++use_counts[v];
  }
  for (const graph::ValueId v : region.outputs) ++use_counts[v];
  return RegionFacts{std::move(entry_values),
                     resident_copies(region.constraints, region.values),
                     std::move(use_counts),
                     candidates::demand::OutputDemands(region.operations, region.shapes, config),
                     RegionView{},
                     alike_until(region, graph, state),
                     last_reads(region.operations, graph)};
}

// The live values after operation `index` that every branch of the step holds alike: values of the region's
// entry that no operation up to `index` has read, and values that no operation up to `index` makes. Only a
// reading operation converts a value, fixes the layout of an automatic input or joins storage, so each entry
// value is still the entry's in every branch; and since no other value of the entry map shares its storage,
// no value a branch made shares it. A value not made yet no branch holds. Retention compares branches
// without them (see `retain_pareto_beam`), in time that does not grow with the operations still to plan.
std::set<graph::ValueId> untouched_values(const std::set<graph::ValueId>& live, const RegionFacts& facts,
                                          std::size_t index) {
  std::set<graph::ValueId> untouched;
  for (const graph::ValueId v : live) {
    const auto found = facts.alike_until.find(v);
    if (found != facts.alike_until.end() && found->second > index) untouched.insert(untouched.end(), v);
  }
  return untouched;
}

// The widths of one step. Retention keeps `width` branches per operation. Before the memory test it keeps
// twice that: the test is dear (a memory estimate per branch) and may reject branches, and the margin leaves
// enough to choose `width` from. While the branches of the beam are expanded one after another, the new
// branches are cut to that margin whenever they pass four times the width: without the cut they would pile up
// to every plan of every branch (the beam width times the plans of one branch, all alive at once); with it
// they stay below four widths plus one branch's plans, and a cut keeps as many as the retention that follows
// the loop. No cut when four widths overflow.
struct StepWidths {
  std::uint64_t width;
  std::uint64_t margin;
  std::optional<std::uint64_t> cut_above;
};

StepWidths step_widths(const PipelineConfig& config) {
  const std::uint64_t width = std::max<std::uint64_t>(config.planning_beam_width, 1);
  const std::uint64_t margin = zel_platform::saturating::mul(width, 2);
  return StepWidths{width, margin, zel_platform::checked_mul<std::uint64_t>(margin, 2)};
}

// One operation's step: the candidate search, the branches it makes and the future its retention looks at.
struct OperationStep {
  const graph::Operation& operation;
  std::size_t index;
  std::set<graph::ValueId> later_live;
  std::set<graph::ValueId> untouched;  // of `later_live`, see `untouched_values`
  candidates::search::CandidateSearch search;
};

// The branch's types and flags of the operation's inputs, as the candidate search takes them.
struct BranchInputs {
  std::vector<layout::TensorType> types;
  std::vector<std::uint8_t> parameters;
  std::vector<std::uint8_t> automatic;
};

std::expected<BranchInputs, LoweringError> branch_inputs(const BeamBranch& branch,
                                                         const graph::Operation& operation) {
  BranchInputs inputs;
  for (const graph::ValueId input : operation.inputs) {
    const auto found = branch.values.find(input);
    if (found == branch.values.end())
      return std::unexpected(LoweringError{LoweringError::UnknownValue{input}});
    inputs.types.push_back(branch.state.get(found->second).tensor_type);
    inputs.parameters.push_back(branch.state.parameters.contains(found->second) ? 1 : 0);
    inputs.automatic.push_back(branch.state.automatic_inputs.contains(found->second) ? 1 : 0);
  }
  return inputs;
}

// Whether the branch holds an automatic parameter that `operation` reads (a repeat: also through its
// sequences) and that has a compact layout.
bool reads_compactable_parameter(const BeamBranch& branch, const graph::Operation& operation,
                                 const PlanningContext& context) {
  for (const graph::ValueId v : operation_graph_inputs(operation, context.graph)) {
    const auto found = branch.values.find(v);
    if (found == branch.values.end() || !branch.state.automatic_inputs.contains(found->second) ||
        !branch.state.parameters.contains(found->second))
      continue;
    if (compact_layout(branch.state.get(found->second).tensor_type, context.config.tile_count).has_value())
      return true;
  }
  return false;
}

// A repeat body's search run ahead (see `search_repeat_body`).
using SearchedBody = std::expected<std::vector<BeamBranch>, LoweringError>;

// The plans generated for a batch of consecutive branches of the beam, branch after branch.
struct BatchPlans {
  std::size_t first = 0;  // the batch's first branch
  std::vector<operator_::OperatorPlan> plans;
  std::vector<StoredLayouts> stored;   // per plan, when the step stores automatic parameters compactly
  std::vector<std::size_t> starts{0};  // the plans of branch `first + k` are [starts[k], starts[k + 1])

  [[nodiscard]] std::size_t end() const noexcept { return first + starts.size() - 1; }
};

// The branches a step makes, the first `rankings.size()` of them ranked for retention already (by a cut while
// they were made, see `expand_beam`): the retention after the step ranks only the others.
struct NewBranches {
  std::vector<BeamBranch> branches;
  std::vector<BranchRanking> rankings;
};

// Every branch of the beam expanded by the operation (the repeat planned, or each generated plan applied, in
// parallel), appended to `next`; `produced` tells whether any plan was made. With `compact_storage`, only the
// plans that read an automatic parameter in a layout larger than its compact one are applied, with those
// parameters stored compactly (see `with_compact_storage`), and a repeat only where its body can store one
// so.
//
// The branches go in batches: a batch's plans are generated branch by branch, in beam order (the search
// caches what it enumerates), and applied in one map, which keeps the threads busy where a branch has only a
// few plans. The made branches then join `next` branch by branch, with a cut wherever a walk branch by branch
// would make one. While a batch is applied, the batch before it joins `next` and the one after it is
// generated: those steps are serial, and neither reads what the applications make, so they overlap them and
// change nothing but the timing. A batch closes once it holds `margin` plans; with the batch joining and the
// one applied, at most about two batches of made branches wait besides `next`. `searched_bodies`, by branch,
// stand for the body searches of a repeat where they hold one.
std::expected<void, LoweringError> expand_beam(
    std::vector<BeamBranch>& beam, OperationStep& step, const RegionToPlan& region, const RegionFacts& facts,
    const PlanningContext& context, NewBranches& next, bool& produced, bool compact_storage = false,
    std::vector<std::optional<SearchedBody>>* searched_bodies = nullptr) {
  const graph::Operation& operation = step.operation;
  const StepWidths widths = step_widths(context.config);
  if (std::holds_alternative<graph::OperationKind::Repeat>(operation.kind.kind)) {
    // The memory test this step applies to the branch after the repeat. The compact retry tests with the
    // parameters counted on the tiles they were planned on: it runs when nothing fits so counted (see
    // `needs_compact_storage`).
    RegionView as_planned = facts.view;
    as_planned.tile_count = 0;
    const RepeatFits fits = [&](const BeamBranch& made) {
      if (compact_storage) {
        // Most bodies that a compact retry tries do not fit counted as planned, which settles them without
        // the dearer count where ownership spreads the parameters. A body counted so that fits, or that
        // cannot be counted so, takes the whole test below.
        (void)beam_memory_peak(context.cost, made, as_planned, step.index);
        const BranchEstimate* planned = made.cached_estimate();
        const bool refused = planned != nullptr &&
                             !fits_tile_memory(planned->peaks, planned->interleaved_demand, context.config);
        made.estimate = EstimateCell{};
        if (refused) return holds_pinned_gemm(made, context.config);
      }
      const MemoryPeaks peaks = beam_memory_peak(context.cost, made, facts.view, step.index);
      const BranchEstimate* estimate = made.cached_estimate();
      if (compact_storage && estimate != nullptr && estimate->planned_peaks.has_value())
        return fits_tile_memory(*estimate->planned_peaks, estimate->planned_demand, context.config) ||
               holds_pinned_gemm(made, context.config);
      return fits_tile_memory(peaks, estimate != nullptr ? estimate->interleaved_demand : 0,
                              context.config) ||
             holds_pinned_gemm(made, context.config);
    };
    const RepeatRoom room = [&](const BeamBranch& made) {
      return spare_tile_memory(beam_memory_peak(context.cost, made, facts.view, step.index), context.config);
    };
    for (std::size_t position = 0; position < beam.size(); ++position) {
      BeamBranch& branch = beam[position];
      // The body stores its automatic parameters compactly where the step or the region asks for it.
      const bool compact_body = (compact_storage || !region.stored_compactly.empty()) &&
                                reads_compactable_parameter(branch, operation, context);
      if (compact_storage && !compact_body) continue;
      // Every branch made from this one shares its operations and values.
      branch.operations.freeze();
      branch.state.values.freeze();
      std::optional<SearchedBody> searched;
      if (searched_bodies != nullptr) searched = std::move((*searched_bodies)[position]);
      auto planned = lower_repeat(branch, operation, context, facts.use_counts, region.protected_values, fits,
                                  compact_body, room, std::move(searched));
      if (!planned.has_value()) return std::unexpected(std::move(planned).error());
      next.branches.push_back(std::move(*planned));
      produced = true;
    }
    return {};
  }
  const graph::ValueId result = operation.results.front();
  const auto shape = region.shapes.find(result);
  const auto generate = [&](std::size_t first) -> std::expected<BatchPlans, LoweringError> {
    BatchPlans batch;
    batch.first = first;
    while (batch.end() < beam.size() && (batch.end() == first || batch.plans.size() < widths.margin)) {
      BeamBranch& branch = beam[batch.end()];
      // Every branch made from this one shares its operations and values.
      branch.operations.freeze();
      branch.state.values.freeze();
      ZEL_TRY(const BranchInputs inputs, branch_inputs(branch, operation));
      if (shape == region.shapes.end())
        return std::unexpected(LoweringError{LoweringError::MissingShape{result}});
      auto plans = step.search.generate(inputs.types, inputs.parameters, inputs.automatic, shape->second,
                                        context.cost);
      if (!plans.has_value()) return std::unexpected(std::move(plans).error());
      if (compact_storage || !region.stored_compactly.empty()) {
        std::vector<operator_::OperatorPlan> kept;
        for (operator_::OperatorPlan& plan : *plans) {
          StoredLayouts stored =
              compactly_stored_inputs(branch, operation, plan, context.config.tile_count,
                                      compact_storage ? nullptr : &region.stored_compactly);
          if (compact_storage && stored.empty()) continue;
          batch.stored.push_back(std::move(stored));
          kept.push_back(std::move(plan));
        }
        *plans = std::move(kept);
      }
      if (!plans->empty()) produced = true;
      // A branch's plans often fill a batch alone: the batch then takes their list as it is.
      if (batch.plans.empty()) {
        batch.plans = std::move(*plans);
      } else {
        batch.plans.insert(batch.plans.end(), std::make_move_iterator(plans->begin()),
                           std::make_move_iterator(plans->end()));
      }
      batch.starts.push_back(batch.plans.size());
    }
    return batch;
  };
  const auto apply = [&](BatchPlans& batch) {
    return zel_platform::pool::map_indices(batch.plans.size(), [&](std::size_t i) {
      const auto after = std::upper_bound(batch.starts.begin(), batch.starts.end(), i);
      const BeamBranch& branch =
          beam[batch.first + static_cast<std::size_t>(after - batch.starts.begin()) - 1];
      return apply_selected_plan(branch, operation, shape->second, facts.use_counts, context.cost,
                                 std::move(batch.plans[i]), region.protected_values,
                                 batch.stored.empty() ? StoredLayouts{} : batch.stored[i],
                                 context.facts_memos);
    });
  };
  const auto join_next = [&](const BatchPlans& batch, std::vector<BeamBranch>& made) {
    for (std::size_t k = 0; k + 1 < batch.starts.size(); ++k) {
      for (std::size_t i = batch.starts[k]; i < batch.starts[k + 1]; ++i)
        next.branches.push_back(std::move(made[i]));
      if (widths.cut_above.has_value() && next.branches.size() > *widths.cut_above) {
        next.branches =
            retain_ranked_beam(std::move(next.branches), next.rankings, step.later_live, region.constraints,
                               context.cost, widths.margin, facts.demands, step.untouched)
                .beam;
      }
    }
  };

  if (beam.empty()) return {};
  ZEL_TRY(BatchPlans current, generate(0));
  BatchPlans joining;
  std::vector<BeamBranch> waiting;
  while (true) {
    std::vector<BeamBranch> applied;
    std::optional<std::expected<BatchPlans, LoweringError>> following;
    zel_platform::pool::join([&] { applied = apply(current); },
                             [&] {
                               join_next(joining, waiting);
                               if (current.end() < beam.size()) following.emplace(generate(current.end()));
                             });
    joining = std::move(current);
    waiting = std::move(applied);
    if (context.abandoned != nullptr && context.abandoned->load(std::memory_order_relaxed))
      return std::unexpected(LoweringError{LoweringError::NoCandidate{operation.id}});
    if (!following.has_value()) break;
    if (!following->has_value()) return std::unexpected(std::move(*following).error());
    current = std::move(**following);
  }
  join_next(joining, waiting);
  return {};
}

// The branches of a step that fit the tiles' memory, and the peaks of those that do not.
struct FilteredBranches {
  std::vector<BeamBranch> survivors;
  std::vector<RejectedPeak> rejected;
};

// The new branches cut to the margin, their implementations completed and memory estimated (in parallel), and
// those within the tiles' memory kept.
FilteredBranches branches_within_memory(NewBranches next, const OperationStep& step,
                                        const RegionToPlan& region, const RegionFacts& facts,
                                        const PlanningContext& context) {
  std::vector<BeamBranch> retained =
      retain_ranked_beam(std::move(next.branches), next.rankings, step.later_live, region.constraints,
                         context.cost, step_widths(context.config).margin, facts.demands, step.untouched)
          .beam;
  auto peaks = zel_platform::pool::map(std::move(retained), [&](BeamBranch&& branch) {
    complete_implementations(branch, context.cost);
    // One copy of the operations and values for the memory estimate and for the branches made from this one.
    branch.operations.freeze();
    branch.state.values.freeze();
    branch.memory = beam_memory_peak(context.cost, branch, facts.view, step.index);
    MemoryPeaks memory = branch.memory;
    return std::pair<BeamBranch, MemoryPeaks>(std::move(branch), memory);
  });
  FilteredBranches filtered;
  filtered.survivors = memory_filter(std::move(peaks), context.config, filtered.rejected);
  return filtered;
}

// The step's plain expansion: every branch of the beam expanded, the new branches filtered for memory.
std::expected<FilteredBranches, LoweringError> plain_expansion(
    std::vector<BeamBranch>& beam, OperationStep& step, const RegionToPlan& region, const RegionFacts& facts,
    const PlanningContext& context, bool& produced) {
  NewBranches next;
  ZEL_TRY_VOID(expand_beam(beam, step, region, facts, context, next, produced));
  return branches_within_memory(std::move(next), step, region, facts, context);
}

// Whether a step that kept `filtered` is expanded once more with compact storage (see
// `with_compact_storage`): none of its branches fits, and it made some; or every branch fits only with its
// parameters counted where ownership spreads them, not as planned. The estimate misprices some conversions
// of compactly stored parameters: the finalists' refinement then judges both kinds of branch.
bool needs_compact_storage(const FilteredBranches& filtered, const PipelineConfig& config) {
  if (filtered.survivors.empty()) return !filtered.rejected.empty();
  return std::ranges::all_of(filtered.survivors, [&](const BeamBranch& branch) {
    const BranchEstimate* estimate = branch.cached_estimate();
    return estimate != nullptr && estimate->planned_peaks.has_value() &&
           !fits_tile_memory(*estimate->planned_peaks, estimate->planned_demand, config) &&
           !holds_pinned_gemm(branch, config);
  });
}

// The step once more with every plan that reads an automatic parameter in a layout larger than its compact
// one applied with that parameter stored compactly, the new branches filtered for memory; none when it makes
// no branch. `searched_bodies` as `expand_beam` takes them.
std::expected<std::optional<FilteredBranches>, LoweringError> compact_expansion(
    std::vector<BeamBranch>& beam, OperationStep& step, const RegionToPlan& region, const RegionFacts& facts,
    const PlanningContext& context, std::vector<std::optional<SearchedBody>>* searched_bodies = nullptr) {
  NewBranches next;
  bool produced = false;
  ZEL_TRY_VOID(expand_beam(beam, step, region, facts, context, next, produced, /*compact_storage=*/true,
                           searched_bodies));
  if (context.abandoned != nullptr && context.abandoned->load(std::memory_order_relaxed))
    return std::unexpected(LoweringError{LoweringError::NoCandidate{step.operation.id}});
  if (next.branches.empty()) return std::nullopt;
  return branches_within_memory(std::move(next), step, region, facts, context);
}

// Whether `region` stores an input of `operation` compactly (the second half of a step's key in
// `CompactRetriedSteps`).
bool reads_stored_compactly(const RegionToPlan& region, const graph::Operation& operation,
                            const graph::ComputeGraph& graph) {
  if (region.stored_compactly.empty()) return false;
  return std::ranges::any_of(operation_graph_inputs(operation, graph), [&](graph::ValueId v) {
    const auto found = region.values.find(v);
    return found != region.values.end() && region.stored_compactly.contains(found->second);
  });
}

// The compact expansion's branches that fit join the survivors, its rejected peaks the rest.
void take_compact(FilteredBranches& filtered, FilteredBranches compact) {
  filtered.survivors.insert(filtered.survivors.end(), std::make_move_iterator(compact.survivors.begin()),
                            std::make_move_iterator(compact.survivors.end()));
  filtered.rejected.insert(filtered.rejected.end(), std::make_move_iterator(compact.rejected.begin()),
                           std::make_move_iterator(compact.rejected.end()));
}

// When no branch of the step fits (see `needs_compact_storage`), the step once more with every plan that
// reads an automatic parameter in a layout larger than its compact one applied with that parameter stored
// compactly: the plan then reads a conversion, a value of this step, where it would otherwise fix the
// parameter's storage to its own layout for the whole region (for an iterated body argument, once per
// iteration). The branches that fit join the survivors, the peaks of those that do not the rejected. A step
// that has a branch fitting is left as it is, so that what fits keeps its plan.
std::expected<void, LoweringError> with_compact_storage(std::vector<BeamBranch>& beam, OperationStep& step,
                                                        const RegionToPlan& region, const RegionFacts& facts,
                                                        const PlanningContext& context,
                                                        FilteredBranches& filtered) {
  if (!needs_compact_storage(filtered, context.config)) return {};
  if (context.compact_retried != nullptr)
    context.compact_retried->note(step.operation,
                                  reads_stored_compactly(region, step.operation, context.graph));
  ZEL_TRY(std::optional<FilteredBranches> compact, compact_expansion(beam, step, region, facts, context));
  if (compact.has_value()) take_compact(filtered, std::move(*compact));
  return {};
}

// Whether a repeat's plain expansion is foreseen to be rejected for memory: its iterated automatic
// parameters, each held once per iteration at its compact size (the least any layout holds), already take a
// sixteenth of what a tile holds, where the layouts that products read usually hold a weight several times
// over. A guess that decides only whether the compact retry's searches run ahead, never a plan.
bool foresees_compact_retry(const BeamBranch& branch, const graph::Operation& operation,
                            const PlanningContext& context) {
  const auto* repeat = std::get_if<graph::OperationKind::Repeat>(&operation.kind.kind);
  if (repeat == nullptr) return false;
  std::uint64_t held = 0;
  for (const graph::ValueSequenceId sequence : repeat->sequences) {
    const auto& members = context.graph.sequences().at(sequence.index()).values;
    if (members.empty()) continue;
    const auto found = branch.values.find(members.front());
    if (found == branch.values.end() || !branch.state.automatic_inputs.contains(found->second) ||
        !branch.state.parameters.contains(found->second))
      continue;
    layout::TensorType type = branch.state.get(found->second).tensor_type;
    const std::optional<layout::Layout> compact = compact_layout(type, context.config.tile_count);
    if (!compact.has_value()) continue;
    type.format.layout = *compact;
    held = zel_platform::saturating::add(
        held, zel_platform::saturating::mul(estimate::tensor::maximum_shard_bytes(type),
                                            std::uint64_t{repeat->count}));
  }
  return held > spare_tile_memory(MemoryPeaks{}, context.config) / 16;
}

// The step's plain expansion with `ahead(ahead_context)` run beside it, work that the step's compact retry
// (see `with_compact_storage`) would do after it: `ahead_context` is `context` with an `abandoned` flag that
// is set as soon as the plain expansion shows that the retry is not needed (or fails), which stops the work.
// Both sides read the beam, whose branches are shared before either starts, so that neither writes. The
// plain expansion's result is returned.
template <class Ahead>
std::expected<FilteredBranches, LoweringError> plain_beside(std::vector<BeamBranch>& beam,
                                                            OperationStep& step, const RegionToPlan& region,
                                                            const RegionFacts& facts,
                                                            const PlanningContext& context, bool& produced,
                                                            Ahead&& ahead) {
  for (BeamBranch& branch : beam) {
    branch.operations.freeze();
    branch.state.values.freeze();
  }
  std::atomic<bool> abandoned{false};
  PlanningContext ahead_context = context;
  ahead_context.abandoned = &abandoned;
  std::optional<std::expected<FilteredBranches, LoweringError>> plain;
  zel_platform::pool::join(
      [&] {
        plain.emplace(plain_expansion(beam, step, region, facts, context, produced));
        if (!plain->has_value() || !needs_compact_storage(**plain, context.config)) abandoned.store(true);
      },
      [&] { ahead(std::as_const(ahead_context)); });
  return std::move(*plain);
}

// A repeat's step with its compact retry's body searches run beside it. Walked one after the other, the
// retry's body search (one per branch that stores a parameter compactly) waits for the plain expansion, a
// whole body search of its own whose repeat the memory test then rejects. Here the retry's searches start
// beside the plain expansion and are abandoned as soon as that keeps a branch (or fails); the retry itself,
// with its halving, runs afterwards as in the walk, each body search taken from those run ahead. A search
// depends only on the branch and the step, so the beam is the walk's. This runs only where a second search
// can run beside the first and the retry is foreseen (`foresees_compact_retry`): searches run ahead for
// nothing are paid in full on one thread, and on a loaded machine double the step's work.
std::expected<FilteredBranches, LoweringError> repeat_step_side_by_side(
    std::vector<BeamBranch>& beam, OperationStep& step, const RegionToPlan& region, const RegionFacts& facts,
    const PlanningContext& context, bool& produced) {
  std::vector<std::optional<SearchedBody>> searched(beam.size());
  ZEL_TRY(FilteredBranches filtered,
          plain_beside(beam, step, region, facts, context, produced, [&](const PlanningContext& ahead) {
            for (std::size_t position = 0; position < beam.size() && !ahead.abandoned->load(); ++position) {
              // The retry expands only the branches whose body can store a parameter compactly.
              if (!reads_compactable_parameter(beam[position], step.operation, context)) continue;
              searched[position] = search_repeat_body(beam[position], step.operation, ahead, facts.use_counts,
                                                      region.protected_values, /*compact_storage=*/true);
            }
          }));
  if (!needs_compact_storage(filtered, context.config)) return filtered;
  ZEL_TRY(std::optional<FilteredBranches> compact,
          compact_expansion(beam, step, region, facts, context, &searched));
  if (compact.has_value()) take_compact(filtered, std::move(*compact));
  return filtered;
}

// Whether the step's compact expansion runs beside its plain one (`step_side_by_side`): an earlier search of
// the run needed it for the same operation, and a second expansion can run beside the first. A repeat has its
// own (`repeat_step_side_by_side`).
bool compact_beside_plain(const std::vector<BeamBranch>& beam, const OperationStep& step,
                          const RegionToPlan& region, const PlanningContext& context) {
  return context.compact_retried != nullptr && !beam.empty() &&
         !std::holds_alternative<graph::OperationKind::Repeat>(step.operation.kind.kind) &&
         zel_platform::pool::concurrency() > 1 &&
         context.compact_retried->noted(step.operation,
                                        reads_stored_compactly(region, step.operation, context.graph));
}

// A step whose compact expansion an earlier search of the run needed, with that expansion run beside the
// plain one instead of after it: in a repeat body searched again, the step whose weight is held once per
// iteration refuses every plain branch each time, and its two expansions, one after the other, were the
// longest stretch of the search on one path. The compact side takes a copy of the step's candidate search
// (which only caches what it enumerates, so it generates the same plans), reads only the beam, and is taken
// only where the walk takes it, when the plain branches do not fit: the step's result is the walk's.
std::expected<FilteredBranches, LoweringError> step_side_by_side(
    std::vector<BeamBranch>& beam, OperationStep& step, const RegionToPlan& region, const RegionFacts& facts,
    const PlanningContext& context, bool& produced) {
  OperationStep compact_step = step;
  std::optional<std::expected<std::optional<FilteredBranches>, LoweringError>> compact;
  ZEL_TRY(FilteredBranches filtered,
          plain_beside(beam, step, region, facts, context, produced, [&](const PlanningContext& ahead) {
            compact.emplace(compact_expansion(beam, compact_step, region, facts, ahead));
          }));
  if (!needs_compact_storage(filtered, context.config)) return filtered;
  ZEL_TRY(std::optional<FilteredBranches> kept, std::move(*compact));
  if (kept.has_value()) take_compact(filtered, std::move(*kept));
  return filtered;
}

// One operation planned on every branch of the beam: the beam after it.
std::expected<std::vector<BeamBranch>, LoweringError> plan_operation(std::vector<BeamBranch> beam,
                                                                     std::size_t index,
                                                                     const RegionToPlan& region,
                                                                     const RegionFacts& facts,
                                                                     const PlanningContext& context) {
  const graph::Operation& operation = region.operations[index];
  const bool is_output = !operation.results.empty() &&
                         std::find(region.outputs.begin(), region.outputs.end(), operation.results.front()) !=
                             region.outputs.end();
  std::set<graph::ValueId> later_live =
      live_values(region.operations, index + 1, region.outputs, region.constraints, context.graph);
  std::set<graph::ValueId> untouched = untouched_values(later_live, facts, index);
  OperationStep step{operation, index, std::move(later_live), std::move(untouched),
                     candidates::search::CandidateSearch(
                         operation, region.operations.subspan(index + 1), is_output, facts.use_counts,
                         context.config, facts.demands, context.buildable_casts_only, context.plan_lists)};
  bool produced = false;
  FilteredBranches filtered;
  if (zel_platform::pool::concurrency() > 1 && !beam.empty() &&
      foresees_compact_retry(beam.front(), operation, context)) {
    ZEL_TRY(filtered, repeat_step_side_by_side(beam, step, region, facts, context, produced));
  } else if (compact_beside_plain(beam, step, region, context)) {
    ZEL_TRY(filtered, step_side_by_side(beam, step, region, facts, context, produced));
  } else {
    ZEL_TRY(filtered, plain_expansion(beam, step, region, facts, context, produced));
    ZEL_TRY_VOID(with_compact_storage(beam, step, region, facts, context, filtered));
  }
  // None kept is an error: no memory when plans were made but all were too large, no candidate otherwise.
  if (filtered.survivors.empty()) {
    if (produced && !filtered.rejected.empty())
      return std::unexpected(insufficient_memory(
          step.operation.id, filtered.rejected, context.config,
          [&](const BeamBranch& branch) { return peak_breakdown(branch, facts.view, step.index); }));
    return std::unexpected(LoweringError{LoweringError::NoCandidate{step.operation.id}});
  }
  std::vector<BeamBranch> survivors = std::move(filtered.survivors);
  const std::size_t expanded = survivors.size();
  RetainedBeam kept =
      retain_pareto_beam(std::move(survivors), step.later_live, region.constraints, context.cost,
                         step_widths(context.config).width, facts.demands, step.untouched);
  ZEL_LOG_DEBUG("zel_codegen::mid::planner", "retained planning beam",
                ZEL_FIELD(operation, operation.id.value), ZEL_FIELD(retained, kept.beam.size()),
                ZEL_FIELD(expanded, expanded), ZEL_FIELD(pareto_dominated, kept.pareto_dominated),
                ZEL_FIELD(equivalent, kept.equivalent),
                ZEL_FIELD(diversity_representatives, kept.diversity_representatives),
                ZEL_FIELD(best_cycles, deferred_aware_branch_score(kept.beam.front(), step.later_live)),
                ZEL_FIELD(generated_plan_sets, step.search.generated_plan_sets()),
                ZEL_FIELD(plan_cache_hits, step.search.plan_cache_hits()));
  return std::move(kept.beam);
}

// The final beam ordered by rank with nothing live after the region, ties in beam order.
std::vector<BeamBranch> best_first(std::vector<BeamBranch> beam, const RegionPlanningConstraints& constraints,
                                   const PlanningCost& cost) {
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

// The steps of the region before its first attention or repeat: no plan of theirs reads the
// attention-products choice (only an attention's plans do, and a repeat's body may hold one).
std::size_t steps_before_attention(std::span<const graph::Operation> operations) {
  const auto first = std::ranges::find_if(operations, [](const graph::Operation& operation) {
    return std::holds_alternative<graph::OperationKind::FlashAttention>(operation.kind.kind) ||
           std::holds_alternative<graph::OperationKind::Repeat>(operation.kind.kind);
  });
  return static_cast<std::size_t>(first - operations.begin());
}

// The key of the region's search from `state` up to its first attention (see `VariantPrefixes`).
PrefixKey prefix_key(const RegionToPlan& region, const PlanningContext& context, const LoweringState& state,
                     std::size_t steps) {
  PipelineConfig config = context.config;
  config.attention_products = AttentionProducts::Automatic;
  return PrefixKey{region.operations.data(),
                   steps,
                   region.outputs.data(),
                   region.outputs.size(),
                   &region.shapes,
                   region.values,
                   region.constraints,
                   region.protected_values,
                   region.stored_compactly,
                   state,
                   std::move(config),
                   &context.cost,
                   context.buildable_casts_only};
}

// The region's search from `state`: its final beam, best first. The steps before its first attention are
// taken from the other variants' runs where one made them (`PlanningContext::prefixes`).
std::expected<std::vector<BeamBranch>, LoweringError> search_region(const RegionToPlan& region,
                                                                    const PlanningContext& context,
                                                                    const LoweringState& state) {
  std::vector<BeamBranch> beam;
  beam.push_back(BeamBranch{region.values, state, {}, MemoryPeaks{}, {}});
  if (region.operations.empty()) return beam;
  RegionFacts facts = region_facts(region, context.graph, context.config, state);
  // Each step estimates every branch's whole program, and so resolves the same operators again.
  implementation::ResolutionMemo resolutions;
  facts.view = RegionView{facts.entry_values,  region.operations,      region.outputs,
                          &context.graph,      &facts.resident_copies, &facts.last_reads,
                          context.facts_memos, &resolutions,           context.config.tile_count};
  // Steps [from, to) planned on `steps_beam`.
  const auto plan_steps = [&](std::vector<BeamBranch> steps_beam, std::size_t from,
                              std::size_t to) -> std::expected<std::vector<BeamBranch>, LoweringError> {
    for (std::size_t index = from; index < to; ++index) {
      if (context.abandoned != nullptr && context.abandoned->load(std::memory_order_relaxed))
        return std::unexpected(LoweringError{LoweringError::NoCandidate{region.operations[index].id}});
      ZEL_TRY(steps_beam, plan_operation(std::move(steps_beam), index, region, facts, context));
    }
    return steps_beam;
  };
  std::size_t from = 0;
  if (const std::size_t shared = steps_before_attention(region.operations);
      context.prefixes != nullptr && shared > 0) {
    const std::shared_ptr<PrefixEntry> entry =
        context.prefixes->entry(prefix_key(region, context, state, shared));
    // The variants' searches reach a body together: a caller that finds the beam being made waits by
    // running the making search's tasks (no step before an attention searches a body, so no thread waits
    // for a beam that it makes itself).
    tbb::collaborative_call_once(entry->flag, [&] {
      auto made = plan_steps(beam, 0, shared);
      if (context.abandoned == nullptr || !context.abandoned->load()) entry->beam = std::move(made);
    });
    if (entry->beam.has_value()) {
      if (!entry->beam->has_value()) return std::unexpected(entry->beam->error());
      beam = **entry->beam;
      from = shared;
    }
  }
  ZEL_TRY(beam, plan_steps(std::move(beam), from, region.operations.size()));
  beam = final_memory_pass(std::move(beam), facts.view, context.config, context.cost);
  if (beam.empty())
    return std::unexpected(LoweringError{LoweringError::NoCandidate{region.operations.front().id}});
  return best_first(std::move(beam), region.constraints, context.cost);
}

}  // namespace

// A region that does not fit even with the steps' compact retries (`with_compact_storage`, which cannot
// change what earlier steps stored) is searched once more with every automatic parameter stored compactly
// wherever a plan would hold it in a larger layout: a parameter is resident from the region's start to its
// last read, so the layouts its readers choose add up over the whole region. When that fails too, its
// refusal for memory names what is left.
std::expected<std::vector<BeamBranch>, LoweringError> lower_operation_candidates(
    const RegionToPlan& region, const PlanningContext& context, const LoweringState& state) {
  auto planned = search_region(region, context, state);
  if (planned.has_value() || !planned.error().is<LoweringError::InsufficientMemory>()) return planned;
  RegionToPlan compact = region;
  for (const MidValueId id : state.automatic_inputs) {
    if (state.parameters.contains(id) && compact_layout(state.get(id).tensor_type, context.config.tile_count))
      compact.stored_compactly.insert(id);
  }
  if (compact.stored_compactly == region.stored_compactly) return planned;
  auto again = search_region(compact, context, state);
  if (again.has_value() || again.error().is<LoweringError::InsufficientMemory>()) return again;
  return planned;
}

VariantPrefixes::VariantPrefixes() = default;
VariantPrefixes::~VariantPrefixes() = default;

std::shared_ptr<PrefixEntry> VariantPrefixes::entry(PrefixKey key) {
  const std::lock_guard lock(mutex_);
  for (const std::shared_ptr<PrefixEntry>& entry : entries_) {
    if (entry->key == key) return entry;
  }
  return entries_.emplace_back(std::make_shared<PrefixEntry>(std::move(key)));
}

void CompactRetriedSteps::note(const graph::Operation& operation, bool reads_stored_compactly) {
  const std::lock_guard lock(mutex_);
  steps_.emplace(&operation, reads_stored_compactly);
}

bool CompactRetriedSteps::noted(const graph::Operation& operation, bool reads_stored_compactly) const {
  const std::lock_guard lock(mutex_);
  return steps_.contains({&operation, reads_stored_compactly});
}

}  // namespace zel_codegen::mid::planner
