// Pareto retention of a beam: dominance only among branches of equal future state, then representatives of
// what later operations may need, then rank.
#include <algorithm>
#include <iterator>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/hash.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::mid::planner {

namespace {

using DemandPattern = std::vector<std::pair<graph::ValueId, std::vector<bool>>>;

// What retention reads of one branch; the branch itself stays in the beam, at `index`.
struct RankedBeamBranch {
  FutureFormatCompatibility compatibility;
  DemandPattern demand_matches;
  PlanMetrics metrics;
  std::size_t index = 0;
};

// Per future format of the branch that later operations demand: which of the demands its layout meets.
DemandPattern demand_pattern(std::span<const FutureFormatEntry> formats,
                             const candidates::demand::OutputDemands& demands) {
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
  return pattern;
}

// The branches ranked and grouped by future state, groups in order of first appearance, each in beam order.
// The order of groups cannot change the result, since the survivors are sorted by (score, index) afterwards.
// Each branch is ranked on its own, so the branches are ranked in parallel; only the grouping is serial.
// Future states, format families and demand patterns are taken over the live values less `untouched`.
std::vector<std::vector<RankedBeamBranch>> ranked_groups(std::span<const BeamBranch> beam,
                                                         const std::set<graph::ValueId>& live,
                                                         const std::set<graph::ValueId>& untouched,
                                                         const RegionPlanningConstraints& constraints,
                                                         const PlanningCost& cost,
                                                         const candidates::demand::OutputDemands& demands) {
  struct Ranking {
    FutureBeamState state;
    std::size_t hash = 0;
    RankedBeamBranch ranked;
  };
  std::set<graph::ValueId> compared;
  std::set_difference(live.begin(), live.end(), untouched.begin(), untouched.end(),
                      std::inserter(compared, compared.end()));
  // The future state is hashed here too, in parallel: grouping then only compares states of equal hash.
  std::vector<Ranking> rankings = zel_platform::pool::map_indices(beam.size(), [&](std::size_t i) {
    const BeamBranch& branch = beam[i];
    const std::uint64_t score = rank_score(branch, live, constraints, cost);
    FutureOutlook outlook = future_outlook(branch, compared, constraints);
    const std::size_t hash = zel_platform::FastHash<FutureBeamState>{}(outlook.state);
    return Ranking{std::move(outlook.state), hash,
                   RankedBeamBranch{future_format_compatibility(outlook.formats),
                                    demand_pattern(outlook.formats, demands),
                                    PlanMetrics::from_peaks(score, branch.memory), i}};
  });
  // Per hash, the groups whose state has it; each group's state is that of its first branch.
  std::unordered_map<std::size_t, std::vector<std::size_t>> groups_by_hash;
  std::vector<FutureBeamState> group_states;
  std::vector<std::vector<RankedBeamBranch>> groups;
  for (Ranking& ranking : rankings) {
    std::vector<std::size_t>& candidates = groups_by_hash[ranking.hash];
    const auto found = std::find_if(candidates.begin(), candidates.end(),
                                    [&](std::size_t group) { return group_states[group] == ranking.state; });
    if (found != candidates.end()) {
      groups[*found].push_back(std::move(ranking.ranked));
      continue;
    }
    candidates.push_back(groups.size());
    group_states.push_back(std::move(ranking.state));
    groups.emplace_back().push_back(std::move(ranking.ranked));
  }
  return groups;
}

// The Pareto frontier of every group (a branch with metrics equal to a kept one's is an equivalent, one that
// a kept one dominates is dominated), ordered by (estimated cycles, beam index).
std::vector<RankedBeamBranch> pareto_survivors(std::vector<std::vector<RankedBeamBranch>> groups,
                                               RetainedBeam& result) {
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
  return survivors;
}

// The positions of the survivors kept when more than `width` (at least 2) survive: the best-ranked, the
// fewest exchange rows, the first of each demand pattern and of each format family, the least of each
// resource, then the rest by rank, until `width` are kept. With `demanded_alike`, every survivor's pattern
// holds a part that all share, so none counts as empty.
std::set<std::size_t> representatives(std::span<const RankedBeamBranch> survivors, std::uint64_t width,
                                      bool demanded_alike, RetainedBeam& result) {
  const std::size_t n = survivors.size();
  std::set<std::size_t> selected{0};
  const auto full = [&] { return selected.size() >= width; };
  const auto represent = [&](std::size_t position) {
    if (selected.insert(position).second) ++result.diversity_representatives;
  };
  if (width >= 2) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (survivors[i].metrics.exchange_rows < survivors[best].metrics.exchange_rows) best = i;
    }
    represent(best);
  }
  std::set<DemandPattern> seen_patterns;
  for (std::size_t i = 0; i < n && !full(); ++i) {
    if (survivors[i].demand_matches.empty() && !demanded_alike) continue;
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
  return selected;
}

}  // namespace

RetainedBeam retain_pareto_beam(std::vector<BeamBranch> beam, const std::set<graph::ValueId>& live,
                                const RegionPlanningConstraints& constraints, const PlanningCost& cost,
                                std::uint64_t width, const candidates::demand::OutputDemands& demands,
                                const std::set<graph::ValueId>& untouched) {
  RetainedBeam result;
  std::vector<RankedBeamBranch> survivors =
      pareto_survivors(ranked_groups(beam, live, untouched, constraints, cost, demands), result);
  const std::uint64_t kept = std::max<std::uint64_t>(width, 1);
  std::set<std::size_t> selected;
  if (survivors.size() <= kept) {
    for (std::size_t i = 0; i < survivors.size(); ++i) selected.insert(i);
  } else {
    // The untouched values' part of every demand pattern, the same in every branch.
    const bool demanded_alike =
        !untouched.empty() && !demand_pattern(future_formats(beam.front(), untouched), demands).empty();
    selected = representatives(survivors, kept, demanded_alike, result);
  }
  result.beam.reserve(selected.size());
  for (const std::size_t position : selected)
    result.beam.push_back(std::move(beam[survivors[position].index]));
  return result;
}

}  // namespace zel_codegen::mid::planner
