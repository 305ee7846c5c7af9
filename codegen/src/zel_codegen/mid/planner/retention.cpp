// Pareto retention of a beam: dominance only among branches of equal future state, then representatives of
// what later operations may need, then rank.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/hash.hpp"

namespace zel_codegen::mid::planner {

namespace {

using DemandPattern = std::vector<std::pair<graph::ValueId, std::vector<bool>>>;

struct RankedBeamBranch {
  BeamBranch branch;
  FutureFormatCompatibility compatibility;
  DemandPattern demand_matches;
  PlanMetrics metrics;
  std::size_t index = 0;
};

}  // namespace

RetainedBeam retain_pareto_beam(std::vector<BeamBranch> beam, const std::set<graph::ValueId>& live,
                                const RegionPlanningConstraints& constraints, const PlanningCost& cost,
                                std::uint64_t width, const candidates::demand::OutputDemands& demands) {
  RetainedBeam result;
  // Groups in order of first appearance; the order of groups cannot change the result, since the survivors
  // are sorted by (score, index) afterwards.
  std::unordered_map<FutureBeamState, std::size_t, zel_platform::FastHash<FutureBeamState>> group_of;
  std::vector<std::vector<RankedBeamBranch>> groups;
  for (std::size_t i = 0; i < beam.size(); ++i) {
    BeamBranch& branch = beam[i];
    FutureBeamState state = future_beam_state(branch, live, constraints);
    const std::uint64_t score = rank_score(branch, live, constraints, cost);
    const std::vector<FutureFormatEntry> formats = future_formats(branch, live);
    DemandPattern pattern;
    for (const FutureFormatEntry& entry : formats) {
      const auto wanted = demands.get(entry.value->origin);
      if (wanted.empty()) continue;
      std::vector<bool> matches;
      matches.reserve(wanted.size());
      for (const auto& demand : wanted) {
        matches.push_back(
            demand.matches(entry.value->tensor_type.format.layout, entry.value->tensor_type.shape));
      }
      pattern.emplace_back(entry.value->origin, std::move(matches));
    }
    FutureFormatCompatibility compatibility = future_format_compatibility(formats);
    const PlanMetrics metrics = PlanMetrics::from_peaks(score, branch.memory);
    const auto [slot, inserted] = group_of.try_emplace(std::move(state), groups.size());
    if (inserted) groups.emplace_back();
    groups[slot->second].push_back(
        RankedBeamBranch{std::move(branch), std::move(compatibility), std::move(pattern), metrics, i});
  }

  std::vector<RankedBeamBranch> survivors;
  for (std::vector<RankedBeamBranch>& group : groups) {
    std::vector<RankedBeamBranch> frontier;
    for (RankedBeamBranch& candidate : group) {
      const auto equal = std::any_of(frontier.begin(), frontier.end(), [&](const RankedBeamBranch& m) {
        return m.metrics == candidate.metrics;
      });
      if (equal) {
        ++result.equivalent;
        continue;
      }
      const auto dominated = std::any_of(frontier.begin(), frontier.end(), [&](const RankedBeamBranch& m) {
        return m.metrics.dominates(candidate.metrics);
      });
      if (dominated) {
        ++result.pareto_dominated;
        continue;
      }
      result.pareto_dominated += std::erase_if(
          frontier, [&](const RankedBeamBranch& m) { return candidate.metrics.dominates(m.metrics); });
      frontier.push_back(std::move(candidate));
    }
    for (RankedBeamBranch& member : frontier) survivors.push_back(std::move(member));
  }
  std::sort(survivors.begin(), survivors.end(), [](const RankedBeamBranch& a, const RankedBeamBranch& b) {
    return std::pair(a.metrics.estimated_cycles, a.index) < std::pair(b.metrics.estimated_cycles, b.index);
  });

  const std::size_t n = survivors.size();
  const std::uint64_t w = std::max<std::uint64_t>(width, 1);
  std::set<std::size_t> selected;
  if (n <= w) {
    for (std::size_t i = 0; i < n; ++i) selected.insert(i);
  } else {
    const auto full = [&] { return selected.size() >= w; };
    const auto represent = [&](std::size_t position) {
      if (selected.insert(position).second) ++result.diversity_representatives;
    };
    selected.insert(0);
    if (w >= 2) {
      std::size_t best = 0;
      for (std::size_t i = 1; i < n; ++i) {
        if (survivors[i].metrics.exchange_rows < survivors[best].metrics.exchange_rows) best = i;
      }
      represent(best);
    }
    std::set<DemandPattern> seen_patterns;
    for (std::size_t i = 0; i < n && !full(); ++i) {
      if (survivors[i].demand_matches.empty()) continue;
      if (seen_patterns.insert(survivors[i].demand_matches).second) represent(i);
    }
    std::set<FutureFormatCompatibility> seen_families;
    for (std::size_t i = 0; i < n && !full(); ++i) {
      if (seen_families.insert(survivors[i].compatibility).second) represent(i);
    }
    using Measure = std::uint64_t (*)(const PlanMetrics&);
    const Measure measures[] = {
        [](const PlanMetrics& m) { return m.standard; },
        [](const PlanMetrics& m) { return m.interleaved; },
        [](const PlanMetrics& m) { return m.total; },
        [](const PlanMetrics& m) { return m.maximum_standard_allocation; },
        [](const PlanMetrics& m) { return m.standard_contiguous_overflow(); },
        [](const PlanMetrics& m) { return m.exchange_rows; },
    };
    for (const Measure measure : measures) {
      if (full()) break;
      std::size_t best = 0;
      for (std::size_t i = 1; i < n; ++i) {
        const auto key = [&](std::size_t p) {
          return std::tuple(measure(survivors[p].metrics), survivors[p].metrics.estimated_cycles, p);
        };
        if (key(i) < key(best)) best = i;
      }
      represent(best);
    }
    for (std::size_t i = 0; i < n && !full(); ++i) selected.insert(i);
  }
  result.beam.reserve(selected.size());
  for (const std::size_t position : selected) result.beam.push_back(std::move(survivors[position].branch));
  return result;
}

}  // namespace zel_codegen::mid::planner
