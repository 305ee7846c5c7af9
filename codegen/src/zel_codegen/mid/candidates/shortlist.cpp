// Compatibility classes, plan evaluation and the shortlist of priced plans.
#include <algorithm>
#include <map>
#include <numeric>
#include <tuple>

#include "zel_codegen/mid/candidates.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::mid::candidates {

using zel_codegen::graph::TensorShape;
using zel_codegen::mid::candidates::demand::OutputDemand;
using zel_codegen::mid::layout::ElementOrder;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::GemmOrientation;
using zel_codegen::mid::operator_::OperatorPlan;
using zel_codegen::mid::planner::PlanMetrics;
namespace {

using operator_::GemmDistribution;
using operator_::OperatorDispatch;

// The layout family a pass of the shortlist keeps one representative of.
struct DiversityKey {
  std::optional<GemmOrientation> orientation;
  std::optional<std::uint16_t> inner_partitions;
  std::optional<std::pair<bool, bool>> result_shape;  // (rows > 1, columns > 1)
  Precision output_precision;
  ElementOrder output_order;
  std::optional<OutputCompatibility> output;  // only for plans that are not blocked GEMMs
  ZEL_RECORD(DiversityKey, orientation, inner_partitions, result_shape, output_precision, output_order,
             output)
};

DiversityKey diversity_key(const OperatorCompatibility& compatibility) {
  DiversityKey key{compatibility.orientation,      compatibility.inner_partitions, std::nullopt,
                   compatibility.output.precision, compatibility.output.order,     std::nullopt};
  if (compatibility.result_partitions) {
    key.result_shape.emplace(compatibility.result_partitions->first > 1,
                             compatibility.result_partitions->second > 1);
  }
  if (!compatibility.inner_partitions) key.output = compatibility.output;
  return key;
}

std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t> rank_key(
    const PlanMetrics& metrics) {
  return {metrics.standard_contiguous_overflow(), metrics.estimated_cycles, metrics.total,
          metrics.interleaved, metrics.exchange_rows};
}

// One priced plan of a shortlist, by its position in the shortlisted list: the plans themselves stay where
// they are, so ranking moves only positions and prices.
struct RankedPlan {
  const OperatorPlan* plan;
  std::size_t position;
  PlanMetrics metrics;
  OperatorCompatibility compatibility;
};

bool equivalent(const RankedPlan& candidate, const RankedPlan& selected) {
  return candidate.plan->operator_ == selected.plan->operator_ &&
         candidate.plan->dispatch == selected.plan->dispatch &&
         candidate.plan->requirements.output == selected.plan->requirements.output &&
         candidate.compatibility.inputs != selected.compatibility.inputs &&
         candidate.metrics.estimated_cycles == selected.metrics.estimated_cycles &&
         candidate.metrics.standard_contiguous_overflow() == selected.metrics.standard_contiguous_overflow();
}

// Pareto filter within compatibility classes, in evaluation order. Classes do not interact, so each is
// filtered on its own and the survivors keep their evaluation order.
std::vector<RankedPlan> pareto_within_classes(std::vector<RankedPlan> evaluated) {
  std::map<const OperatorCompatibility*, std::vector<std::size_t>,
           decltype([](const OperatorCompatibility* a, const OperatorCompatibility* b) { return *a < *b; })>
      classes;
  for (std::size_t index = 0; index < evaluated.size(); ++index) {
    std::vector<std::size_t>& kept = classes[&evaluated[index].compatibility];
    const PlanMetrics& metrics = evaluated[index].metrics;
    const bool dominated = std::any_of(kept.begin(), kept.end(), [&](std::size_t other) {
      return evaluated[other].metrics.dominates(metrics);
    });
    if (dominated) continue;
    std::erase_if(kept, [&](std::size_t other) { return metrics.dominates(evaluated[other].metrics); });
    kept.push_back(index);
  }
  std::vector<std::size_t> survivors;
  for (const auto& [key, kept] : classes) survivors.insert(survivors.end(), kept.begin(), kept.end());
  std::sort(survivors.begin(), survivors.end());
  std::vector<RankedPlan> kept;
  kept.reserve(survivors.size());
  for (const std::size_t index : survivors) kept.push_back(std::move(evaluated[index]));
  return kept;
}

}  // namespace

OperatorCompatibility operator_candidate_compatibility(const OperatorPlan& plan) {
  const operator_::OperandRequirement& output = plan.requirements.output;
  OperatorCompatibility key{
      std::nullopt,
      std::nullopt,
      std::nullopt,
      std::nullopt,
      {},
      OutputCompatibility{
          output.format.precision, output.format.layout.order, output.format.layout.memory_class, {}}};
  if (const auto* blocked = plan.dispatch.get_if<OperatorDispatch::BlockedGemm>()) {
    key.orientation = blocked->orientation;
    if (const auto* parallel = blocked->distribution.get_if<GemmDistribution::ParallelReduction>()) {
      key.reduction_staging = parallel->reduction_staging;
      key.inner_partitions = parallel->inner_partitions;
      key.result_partitions.emplace(parallel->result_row_partitions, parallel->result_column_partitions);
    } else {
      key.inner_partitions = 1;
    }
  }
  key.inputs.reserve(plan.requirements.inputs.size());
  for (const operator_::OperandRequirement& input : plan.requirements.inputs) {
    key.inputs.push_back(OperandCompatibility{input.format.precision, input.format.layout.order,
                                              input.format.layout.memory_class, input.local_staging});
  }
  key.output.axes.reserve(output.format.layout.tiling.axes.size());
  for (const layout::AxisTiling& tiling : output.format.layout.tiling.axes) {
    key.output.axes.push_back(
        OutputAxisCompatibility{tiling.axis, tiling.padding_groups, tiling.shard_padding_multiple});
  }
  return key;
}

EvaluatedPlan evaluate_plan(OperatorPlan plan, std::span<const TensorType> input_types,
                            const TensorShape& output_shape, const PlanPricing& pricing) {
  const PlanMetrics metrics = pricing(plan, input_types, output_shape);
  OperatorCompatibility compatibility = operator_candidate_compatibility(plan);
  return EvaluatedPlan{std::move(plan), metrics, std::move(compatibility)};
}

std::vector<OperatorPlan> select_plans(std::vector<EvaluatedPlan> evaluated,
                                       const std::set<std::size_t>& selected) {
  std::vector<OperatorPlan> plans;
  plans.reserve(selected.size());
  for (const std::size_t position : selected) {
    if (position < evaluated.size()) plans.push_back(std::move(evaluated[position].plan));
  }
  return plans;
}

std::vector<std::size_t> shortlist_positions(std::span<const OperatorPlan* const> plans,
                                             std::span<const TensorType> input_types,
                                             const TensorShape& output_shape, const PlanPricing& pricing,
                                             std::size_t width, std::span<const OutputDemand> demands) {
  std::vector<std::size_t> all(plans.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  if (plans.size() <= width) return all;

  // Only the pricing runs in parallel; everything after it is ordered by evaluation position.
  std::vector<RankedPlan> evaluated =
      zel_platform::pool::map_indices(plans.size(), [&](std::size_t position) {
        const OperatorPlan& plan = *plans[position];
        return RankedPlan{&plan, position, pricing(plan, input_types, output_shape),
                          operator_candidate_compatibility(plan)};
      });

  std::vector<RankedPlan> ranked = pareto_within_classes(std::move(evaluated));
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedPlan& a, const RankedPlan& b) {
    return rank_key(a.metrics) < rank_key(b.metrics);
  });

  const bool any_fits = std::any_of(ranked.begin(), ranked.end(), [](const RankedPlan& entry) {
    return entry.metrics.standard_contiguous_overflow() == 0;
  });
  const auto eligible = [&](const RankedPlan& entry) {
    return !any_fits || entry.metrics.standard_contiguous_overflow() == 0;
  };

  std::set<std::size_t> selected;
  // One walk of the ranked list; `take` decides whether an eligible entry is selected.
  const auto pass = [&](auto&& take) {
    for (std::size_t position = 0; position < ranked.size(); ++position) {
      if (selected.size() >= width) return;
      if (!eligible(ranked[position])) continue;
      if (take(ranked[position])) selected.insert(position);
    }
  };
  if (!demands.empty()) {
    std::set<std::vector<bool>> patterns;
    pass([&](const RankedPlan& entry) {
      const layout::Layout& layout = entry.plan->requirements.output.format.layout;
      std::vector<bool> pattern;
      pattern.reserve(demands.size());
      for (const OutputDemand& demand : demands) pattern.push_back(demand.matches(layout, output_shape));
      return patterns.insert(std::move(pattern)).second;
    });
  }
  std::set<DiversityKey> families;
  pass([&](const RankedPlan& entry) { return families.insert(diversity_key(entry.compatibility)).second; });
  pass([](const RankedPlan&) { return true; });

  // Each selected plan may bring the first plan that does the same work at the same price from other inputs.
  const std::vector<std::size_t> chosen(selected.begin(), selected.end());
  for (const std::size_t position : chosen) {
    for (std::size_t candidate = 0; candidate < ranked.size(); ++candidate) {
      if (equivalent(ranked[candidate], ranked[position])) {
        selected.insert(candidate);
        break;
      }
    }
  }
  std::vector<std::size_t> positions;
  positions.reserve(selected.size());
  for (const std::size_t rank : selected) positions.push_back(ranked[rank].position);
  return positions;
}

std::vector<OperatorPlan> retain_priced_candidates(std::vector<OperatorPlan> plans,
                                                   std::span<const TensorType> input_types,
                                                   const TensorShape& output_shape,
                                                   const PlanPricing& pricing, std::size_t width,
                                                   std::span<const OutputDemand> demands) {
  if (plans.size() <= width) return plans;
  std::vector<const OperatorPlan*> listed;
  listed.reserve(plans.size());
  for (const OperatorPlan& plan : plans) listed.push_back(&plan);
  std::vector<OperatorPlan> kept;
  for (const std::size_t position :
       shortlist_positions(listed, input_types, output_shape, pricing, width, demands)) {
    kept.push_back(std::move(plans[position]));
  }
  return kept;
}

}  // namespace zel_codegen::mid::candidates
