// Deferred-aware scoring: an operator may leave its factor-view output to a consumer; its price counts once
// no consumer can claim it any more.
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/arith.hpp"

namespace zel_codegen::mid::planner {

namespace {

// The operator's deferred output when it is still open (present in its plan).
const operator_::DeferredOutputPlan* open_deferred_output(const MidOperation& operation) noexcept {
  const operator_::OperatorPlan* plan = operation.operator_plan();
  if (plan == nullptr || !plan->deferred_output.has_value()) return nullptr;
  return &*plan->deferred_output;
}

}  // namespace

namespace {

// Reads only the deferred input slots that are filled; an empty slot claims nothing. Two consumers
// of one producer leave a single entry, so the result answers whether a view is claimed, not how
// often.
template <class Operations>
std::set<MidValueId> claims_of(const Operations& operations) {
  std::set<MidValueId> claims;
  for (const MidOperation& operation : operations) {
    const auto* kind = std::get_if<MidOperationKind::Operator>(&operation.kind.value);
    if (kind == nullptr) continue;
    for (const auto& input : kind->deferred_inputs) {
      if (input.has_value()) claims.insert(input->producer);
    }
  }
  return claims;
}

}  // namespace

std::set<MidValueId> deferred_claims(std::span<const MidOperation> operations) {
  return claims_of(operations);
}

std::uint64_t deferred_aware_branch_score(const BeamBranch& branch, const std::set<graph::ValueId>& live) {
  using zel_platform::saturating::add;
  // A usable estimate replaces the whole sum, and then live has no influence on the score.
  if (const BranchEstimate* estimate = branch.cached_estimate()) return estimate->cycles.total;
  // Saturating sums of counts do not depend on the order of their terms.
  std::uint64_t score = branch.operations.summed_cycles();
  // The views claimed long ago are not walked: the list keeps its unclaimed ones apart.
  branch.operations.for_each_unclaimed_deferring([&](const MidOperation& operation) {
    const auto* deferred = open_deferred_output(operation);
    // Liveness is looked up by the graph value the result stems from, not by its mid-level id.
    // While that value is live a consumer may still claim the view, so nothing is added: with
    // summed cycles of 100 and unfused cycles of 30, the score is 100 while live and 130
    // afterwards.
    if (deferred == nullptr || live.contains(branch.state.get(operation.results.front()).origin)) return;
    score = add(score, deferred->unfused_cycles);
  });
  return score;
}

// Settles each deferring operator whose first result nobody in the list claims, so the full list
// must be passed: a missing consumer would make its producer look unclaimed. A second call on the
// same list changes nothing and returns false, because the settled plans no longer defer.
bool restore_unclaimed_deferred_costs(std::vector<MidOperation>& operations) {
  const std::set<MidValueId> claims = deferred_claims(operations);
  bool changed = false;
  for (MidOperation& operation : operations) {
    auto* kind = std::get_if<MidOperationKind::Operator>(&operation.kind.value);
    if (kind == nullptr || !kind->plan->deferred_output.has_value() || operation.results.empty()) continue;
    if (claims.contains(operation.results.front())) continue;
    // Both unfused costs are assigned, not added, and are read before the reset below destroys the
    // plan entry that holds them.
    operation.estimated_cycles = kind->plan->deferred_output->unfused_cycles;
    operation.estimated_exchange_cycles = kind->plan->deferred_output->unfused_exchange_cycles;
    kind->plan.mutate().deferred_output.reset();
    changed = true;
  }
  return changed;
}

std::uint64_t pending_conversion_cost(const BeamBranch& branch, const RegionPlanningConstraints& constraints,
                                      const PlanningCost& cost) {
  using zel_platform::saturating::add;
  std::uint64_t total = 0;
  for (const auto& [a, b] : constraints.equal_formats) {
    const auto first = branch.values.find(a);
    const auto second = branch.values.find(b);
    // A pair counts only once both of its values exist in the branch.
    if (first == branch.values.end() || second == branch.values.end()) continue;
    const layout::TensorType& u = branch.state.get(first->second).tensor_type;
    const layout::TensorType& p = branch.state.get(second->second).tensor_type;
    if (u.format.precision != p.format.precision) {
      total = add(total, cost.cast_cycles(u, p.format.precision));
    }
    // A pair that differs in precision and layout pays for both steps. The rearrangement is priced
    // at the second value's precision, as though the cast had already happened.
    if (u.format.layout != p.format.layout) {
      const auto strategy = u.format.layout.order == p.format.layout.order
                                ? operator_::ConversionStrategy::DirectRetile
                                : operator_::ConversionStrategy::StageLogicalThenTransform;
      total = add(total, cost.rearrangement_cost(u.shape, p.format.precision, strategy, u.format.layout,
                                                 p.format.layout)
                             .total);
    }
  }
  return total;
}

std::uint64_t rank_score(const BeamBranch& branch, const std::set<graph::ValueId>& live,
                         const RegionPlanningConstraints& constraints, const PlanningCost& cost) {
  return zel_platform::saturating::add(deferred_aware_branch_score(branch, live),
                                       pending_conversion_cost(branch, constraints, cost));
}

}  // namespace zel_codegen::mid::planner
