// Compatibility classes, plan evaluation and the shortlist of priced plans.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <set>
#include <tuple>

#include "zel_codegen/mid/candidates.hpp"
#include "zel_platform/hash.hpp"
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
// they are, and so do their evaluations: grouping and ranking move only indices.
struct RankedPlan {
  const OperatorPlan* plan;
  const PlanMetrics& metrics;
  const OperatorCompatibility& compatibility;
  std::uint64_t class_hash;
};

std::uint64_t compatibility_hash(const OperatorCompatibility& compatibility) {
  zel_platform::FastHasher hasher;
  zel_platform::hash_append(hasher, compatibility);
  return hasher.finish();
}

// The part of `equivalent` that the ranked order does not already give: callers pass only entries of equal
// cycles and equal overflow.
bool equivalent_work(const RankedPlan& candidate, const RankedPlan& selected) {
  return candidate.compatibility.inputs != selected.compatibility.inputs &&
         candidate.plan->operator_ == selected.plan->operator_ &&
         candidate.plan->dispatch == selected.plan->dispatch &&
         candidate.plan->requirements.output == selected.plan->requirements.output;
}

// Each plan's compatibility class, numbered in order of first appearance, with each class's first member in
// `representative`. Classes are told apart by the hash of their compatibility; with `confirm`, each plan is
// also compared with the first member of its class, and classes of equal hash are chained.
std::vector<std::size_t> number_classes(std::span<const RankedPlan> evaluated, bool confirm,
                                        std::vector<std::size_t>& representative) {
  constexpr std::size_t kNone = SIZE_MAX;
  // Open addressing over the (already mixed) hashes: slot → (hash, its first class).
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(evaluated.size() * 2, 16));
  std::vector<std::pair<std::uint64_t, std::size_t>> table(capacity, {0, kNone});
  std::vector<std::size_t> next_of_same_hash;  // class → the next class of equal hash, or kNone
  std::vector<std::size_t> class_of(evaluated.size());
  representative.clear();
  for (std::size_t index = 0; index < evaluated.size(); ++index) {
    const RankedPlan& plan = evaluated[index];
    std::size_t slot = plan.class_hash & (capacity - 1);
    while (table[slot].second != kNone && table[slot].first != plan.class_hash)
      slot = (slot + 1) & (capacity - 1);
    std::size_t class_index = table[slot].second;
    if (class_index == kNone) {
      class_index = representative.size();
      table[slot] = {plan.class_hash, class_index};
    } else if (confirm) {
      while (evaluated[representative[class_index]].compatibility != plan.compatibility) {
        if (next_of_same_hash[class_index] == kNone) {
          next_of_same_hash[class_index] = representative.size();
          class_index = representative.size();
          break;
        }
        class_index = next_of_same_hash[class_index];
      }
    }
    if (class_index == representative.size()) {
      representative.push_back(index);
      next_of_same_hash.push_back(kNone);
    }
    class_of[index] = class_index;
  }
  return class_of;
}

// Pareto filter within compatibility classes: the indices of the survivors, in evaluation order. Classes do
// not interact, and dominance is a strict partial order, so the survivors of a class are its members that no
// member dominates: exactly what a sequential filter in evaluation order keeps.
std::vector<std::size_t> pareto_within_classes(std::span<const RankedPlan> evaluated) {
  // Numbered by hash alone, then every plan is compared with its class's first member: when all agree, equal
  // hashes mean equal classes here; a collision numbers the classes again with comparisons. The comparisons
  // are cheap, so they run on this thread: a parallel map of them cost more than it saved.
  std::vector<std::size_t> representative;
  std::vector<std::size_t> class_of = number_classes(evaluated, false, representative);
  for (std::size_t index = 0; index < evaluated.size(); ++index) {
    if (evaluated[representative[class_of[index]]].compatibility != evaluated[index].compatibility) {
      class_of = number_classes(evaluated, true, representative);
      break;
    }
  }

  // The members of each class side by side, in evaluation order.
  std::vector<std::size_t> start(representative.size() + 1, 0);
  for (const std::size_t class_index : class_of) ++start[class_index + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::size_t> members(evaluated.size());
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t index = 0; index < evaluated.size(); ++index) members[fill[class_of[index]]++] = index;
  }

  std::vector<std::uint8_t> survives(evaluated.size(), 0);
  std::vector<std::size_t> kept;
  for (std::size_t class_index = 0; class_index < representative.size(); ++class_index) {
    kept.clear();
    for (std::size_t slot = start[class_index]; slot < start[class_index + 1]; ++slot) {
      const PlanMetrics& metrics = evaluated[members[slot]].metrics;
      const bool dominated = std::any_of(kept.begin(), kept.end(), [&](std::size_t other) {
        return evaluated[other].metrics.dominates(metrics);
      });
      if (dominated) continue;
      std::erase_if(kept, [&](std::size_t other) { return metrics.dominates(evaluated[other].metrics); });
      kept.push_back(members[slot]);
    }
    for (const std::size_t index : kept) survives[index] = 1;
  }
  std::vector<std::size_t> survivors;
  for (std::size_t index = 0; index < evaluated.size(); ++index) {
    if (survives[index] != 0) survivors.push_back(index);
  }
  return survivors;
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

PlanEvaluation evaluate_plan(const OperatorPlan& plan, std::span<const TensorType> input_types,
                             const TensorShape& output_shape, const PlanPricing& pricing) {
  OperatorCompatibility compatibility = operator_candidate_compatibility(plan);
  const std::uint64_t class_hash = compatibility_hash(compatibility);
  return PlanEvaluation{pricing(plan, input_types, output_shape), std::move(compatibility), class_hash};
}

std::vector<std::size_t> shortlist_positions(std::span<const OperatorPlan* const> plans,
                                             std::span<const TensorType> input_types,
                                             const TensorShape& output_shape, const PlanPricing& pricing,
                                             std::size_t width, std::span<const OutputDemand> demands) {
  if (plans.size() <= width) return shortlist_evaluated_positions(plans, {}, output_shape, width, demands);
  // Prices and class hashes are computed in parallel; everything else is ordered by evaluation position.
  const std::vector<PlanEvaluation> evaluations =
      zel_platform::pool::map_indices(plans.size(), [&](std::size_t position) {
        return evaluate_plan(*plans[position], input_types, output_shape, pricing);
      });
  std::vector<const PlanEvaluation*> evaluated;
  evaluated.reserve(evaluations.size());
  for (const PlanEvaluation& evaluation : evaluations) evaluated.push_back(&evaluation);
  return shortlist_evaluated_positions(plans, evaluated, output_shape, width, demands);
}

std::vector<std::size_t> shortlist_evaluated_positions(std::span<const OperatorPlan* const> plans,
                                                       std::span<const PlanEvaluation* const> evaluations,
                                                       const TensorShape& output_shape, std::size_t width,
                                                       std::span<const OutputDemand> demands) {
  std::vector<std::size_t> all(plans.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  if (plans.size() <= width) return all;

  std::vector<RankedPlan> evaluated;
  evaluated.reserve(plans.size());
  for (std::size_t position = 0; position < plans.size(); ++position) {
    const PlanEvaluation& evaluation = *evaluations[position];
    evaluated.push_back(
        RankedPlan{plans[position], evaluation.metrics, evaluation.compatibility, evaluation.class_hash});
  }

  // Ranked by key, ties in evaluation order.
  std::vector<std::size_t> ranked = pareto_within_classes(evaluated);
  {
    using RankKey = decltype(rank_key(PlanMetrics{}));
    std::vector<std::pair<RankKey, std::size_t>> keyed;
    keyed.reserve(ranked.size());
    for (const std::size_t index : ranked) keyed.emplace_back(rank_key(evaluated[index].metrics), index);
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t rank = 0; rank < keyed.size(); ++rank) ranked[rank] = keyed[rank].second;
  }
  const auto entry = [&](std::size_t rank) -> const RankedPlan& { return evaluated[ranked[rank]]; };

  const bool any_fits = std::any_of(ranked.begin(), ranked.end(), [&](std::size_t index) {
    return evaluated[index].metrics.standard_contiguous_overflow() == 0;
  });
  const auto eligible = [&](const RankedPlan& plan) {
    return !any_fits || plan.metrics.standard_contiguous_overflow() == 0;
  };

  std::set<std::size_t> selected;
  // One walk of the ranked list; `take` decides whether an eligible entry is selected.
  const auto pass = [&](auto&& take) {
    for (std::size_t rank = 0; rank < ranked.size(); ++rank) {
      if (selected.size() >= width) return;
      if (!eligible(entry(rank))) continue;
      if (take(entry(rank))) selected.insert(rank);
    }
  };
  if (!demands.empty()) {
    std::set<std::vector<bool>> patterns;
    pass([&](const RankedPlan& plan) {
      const layout::Layout& layout = plan.plan->requirements.output.format.layout;
      std::vector<bool> pattern;
      pattern.reserve(demands.size());
      for (const OutputDemand& demand : demands) pattern.push_back(demand.matches(layout, output_shape));
      return patterns.insert(std::move(pattern)).second;
    });
  }
  std::set<DiversityKey> families;
  pass([&](const RankedPlan& plan) { return families.insert(diversity_key(plan.compatibility)).second; });
  pass([](const RankedPlan&) { return true; });

  // Each selected plan may bring the first plan that does the same work at the same price from other inputs.
  // Equal prices (cycles and overflow) are neighbours in rank order, so only the selected plan's run of equal
  // prices is searched.
  const auto same_price = [&](std::size_t a, std::size_t b) {
    const PlanMetrics& left = entry(a).metrics;
    const PlanMetrics& right = entry(b).metrics;
    return left.estimated_cycles == right.estimated_cycles &&
           left.standard_contiguous_overflow() == right.standard_contiguous_overflow();
  };
  const std::vector<std::size_t> chosen(selected.begin(), selected.end());
  for (const std::size_t rank : chosen) {
    std::size_t first = rank;
    while (first > 0 && same_price(first - 1, rank)) --first;
    for (std::size_t candidate = first; candidate < ranked.size() && same_price(candidate, rank);
         ++candidate) {
      if (equivalent_work(entry(candidate), entry(rank))) {
        selected.insert(candidate);
        break;
      }
    }
  }
  std::vector<std::size_t> positions;
  positions.reserve(selected.size());
  for (const std::size_t rank : selected) positions.push_back(ranked[rank]);
  return positions;
}

std::vector<OperatorPlan> retain_listed_candidates(std::span<OperatorPlan* const> plans,
                                                   std::span<const TensorType> input_types,
                                                   const TensorShape& output_shape,
                                                   const PlanPricing& pricing, std::size_t width,
                                                   std::span<const OutputDemand> demands) {
  std::vector<OperatorPlan> kept;
  if (plans.size() <= width) {
    kept.reserve(plans.size());
    for (OperatorPlan* plan : plans) kept.push_back(std::move(*plan));
    return kept;
  }
  const std::vector<const OperatorPlan*> listed(plans.begin(), plans.end());
  const std::vector<std::size_t> positions =
      shortlist_positions(listed, input_types, output_shape, pricing, width, demands);
  kept.reserve(positions.size());
  for (const std::size_t position : positions) kept.push_back(std::move(*plans[position]));
  return kept;
}

std::vector<OperatorPlan> retain_priced_candidates(std::vector<OperatorPlan> plans,
                                                   std::span<const TensorType> input_types,
                                                   const TensorShape& output_shape,
                                                   const PlanPricing& pricing, std::size_t width,
                                                   std::span<const OutputDemand> demands) {
  if (plans.size() <= width) return plans;
  std::vector<OperatorPlan*> listed;
  listed.reserve(plans.size());
  for (OperatorPlan& plan : plans) listed.push_back(&plan);
  return retain_listed_candidates(listed, input_types, output_shape, pricing, width, demands);
}

}  // namespace zel_codegen::mid::candidates
