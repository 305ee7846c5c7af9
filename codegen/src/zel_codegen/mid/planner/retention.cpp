// Pareto retention of a beam: dominance only among branches of equal future state, then representatives of
// what later operations may need, then rank.
#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/hash.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/small_vector.hpp"

namespace zel_codegen::mid::planner {

namespace {

// One branch in retention: its position in the beam, and its ranking.
struct RankedBeamBranch {
  const BranchRanking* ranking = nullptr;
  std::size_t index = 0;

  [[nodiscard]] const PlanMetrics& metrics() const noexcept { return ranking->metrics; }
};

// Per future format of the branch that later operations demand: which of the demands its layout meets.
DemandPattern demand_pattern(std::span<const FutureFormatEntry> formats,
                             const candidates::demand::OutputDemands& demands) {
  DemandPattern pattern;
  pattern.reserve(formats.size());
  for (const FutureFormatEntry& entry : formats) {
    const auto wanted = demands.get(entry.value->origin);
    if (wanted.empty()) continue;
    zel_platform::SmallVector<bool, 4> matches;
    matches.reserve(wanted.size());
    for (const auto& demand : wanted) {
      matches.push_back(
          demand.matches(entry.value->tensor_type.format.layout, entry.value->tensor_type.shape));
    }
    pattern.emplace_back(entry.value->origin, std::move(matches));
  }
  return pattern;
}

// The axis that a tiling cuts, as one number.
std::uint64_t axis_word(const layout::TensorAxis& axis) {
  std::uint64_t n = 0;
  if (const auto* start = std::get_if<layout::TensorAxis::FromStart>(&axis.value)) n = start->n;
  if (const auto* end = std::get_if<layout::TensorAxis::FromEnd>(&axis.value)) n = end->n;
  return axis.value.index() | n << 2;
}

// An element order as one number: its kind, blocks and panel order.
std::uint64_t order_word(const layout::ElementOrder& order) {
  std::uint64_t detail = 0;
  if (const auto* block = std::get_if<layout::ElementOrder::BlockMajor>(&order.value))
    detail = std::uint64_t{block->order.is_transposed()} << 32 |
             std::uint64_t{block->order.row_block()} << 16 | block->order.column_block();
  if (const auto* amp = std::get_if<layout::ElementOrder::Amp>(&order.value))
    detail = static_cast<std::uint64_t>(amp->order);
  return order.value.index() | detail << 2;
}

// What sets two formats of one value apart in most branches of a step: precision, order, memory class and
// how the value is cut over the tiles, not its shape (the same for one origin) or shard paddings.
void hash_format(zel_platform::FastHasher& hasher, const layout::TensorFormat& format) {
  const layout::TensorTiling& tiling = format.layout.tiling;
  hasher.write_u64(format.precision.value.index() | static_cast<std::uint64_t>(format.layout.memory_class)
                                                        << 4);
  hasher.write_u64(order_word(format.layout.order));
  hasher.write_u64(std::uint64_t{tiling.tile_count} << 32 | tiling.replicas);
  for (const layout::AxisTiling& axis : tiling.axes) {
    hasher.write_u64(axis_word(axis.axis) | std::uint64_t{axis.partitions} << 24 |
                     std::uint64_t{axis.padding_groups} << 40);
    hasher.write_u64(std::uint64_t{axis.block_size} << 32 | axis.padding_multiple);
  }
}

// The hash that groups branches by future state. It reads only fields that equality compares, so that equal
// states hash alike, but not all of them: a field left out costs no more than a comparison of two states that
// differ, where the whole hash walks every shape and padding of every live value of every branch ranked.
std::size_t future_state_hash(const FutureBeamState& state) {
  zel_platform::FastHasher hasher;
  for (const FutureValueState& value : state.values) {
    hasher.write_u64(std::uint64_t{value.origin.value} << 32 | value.storage_class);
    hasher.write_u64(std::uint64_t{value.allocation_copies} << 2 | std::uint64_t{value.automatic_input} << 1 |
                     std::uint64_t{value.parameter});
    hash_format(hasher, value.tensor_type.format);
  }
  for (const FutureDeferredState& deferred : state.deferred) {
    hasher.write_u64(std::uint64_t{deferred.origin.value} << 32 | deferred.source_storage_class);
    hasher.write_u64(deferred.unfused_cycles);
    hasher.write_u64(std::uint64_t{deferred.claimed} << 2 |
                     std::uint64_t{deferred.source_automatic_input} << 1 |
                     std::uint64_t{deferred.source_parameter});
    hash_format(hasher, deferred.source_type.format);
  }
  for (const auto& [yield, argument, satisfied] : state.equal_formats_satisfied) {
    hasher.write_u64(std::uint64_t{yield.value} << 32 | argument.value);
    hasher.write_u64(satisfied ? 1 : 0);
  }
  return static_cast<std::size_t>(hasher.finish());
}

// The rankings of `beam[from, end)`, in parallel (each branch is ranked on its own). Future states, format
// families and demand patterns are taken over the live values less `untouched`.
void rank_branches(std::span<const BeamBranch> beam, std::size_t from, std::vector<BranchRanking>& rankings,
                   const std::set<graph::ValueId>& live, const std::set<graph::ValueId>& untouched,
                   const RegionPlanningConstraints& constraints, const PlanningCost& cost,
                   const candidates::demand::OutputDemands& demands) {
  std::set<graph::ValueId> compared;
  std::set_difference(live.begin(), live.end(), untouched.begin(), untouched.end(),
                      std::inserter(compared, compared.end()));
  std::vector<BranchRanking> ranked = zel_platform::pool::map_indices(beam.size() - from, [&](std::size_t k) {
    const BeamBranch& branch = beam[from + k];
    const std::uint64_t score = rank_score(branch, live, constraints, cost);
    FutureOutlook outlook = future_outlook(branch, compared, constraints);
    // Hashed here, in parallel: grouping then only compares states of equal hash.
    const std::size_t hash = future_state_hash(outlook.state);
    DemandPattern pattern = demand_pattern(outlook.formats, demands);
    return BranchRanking{std::move(outlook.state), hash, std::move(pattern),
                         PlanMetrics::from_peaks(score, branch.memory), std::nullopt};
  });
  rankings.insert(rankings.end(), std::make_move_iterator(ranked.begin()),
                  std::make_move_iterator(ranked.end()));
}

// The ranked branches grouped by future state, each group in beam order. The order of groups cannot change
// the result, since the survivors are sorted by (score, index) afterwards: the branches are taken by (hash,
// index), so that a state is compared only with the few states of its hash.
std::vector<std::vector<RankedBeamBranch>> ranked_groups(std::span<const BranchRanking> rankings) {
  std::vector<std::pair<std::size_t, std::size_t>> by_hash;
  by_hash.reserve(rankings.size());
  for (std::size_t i = 0; i < rankings.size(); ++i) by_hash.emplace_back(rankings[i].state_hash, i);
  std::sort(by_hash.begin(), by_hash.end());
  std::vector<std::vector<RankedBeamBranch>> groups;
  std::size_t hash_groups = 0;  // the first group of the current hash
  for (std::size_t k = 0; k < by_hash.size(); ++k) {
    if (k == 0 || by_hash[k].first != by_hash[k - 1].first) hash_groups = groups.size();
    const BranchRanking& ranking = rankings[by_hash[k].second];
    const auto same = std::find_if(groups.begin() + static_cast<std::ptrdiff_t>(hash_groups), groups.end(),
                                   [&](const std::vector<RankedBeamBranch>& group) {
                                     return group.front().ranking->state == ranking.state;
                                   });
    const RankedBeamBranch member{&ranking, by_hash[k].second};
    if (same != groups.end()) {
      same->push_back(member);
    } else {
      groups.emplace_back().push_back(member);
    }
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
        return m.metrics() == candidate.metrics();
      });
      if (equal) {
        ++result.equivalent;
        continue;
      }
      const auto dominated = std::any_of(frontier.begin(), frontier.end(), [&](const RankedBeamBranch& m) {
        return m.metrics().dominates(candidate.metrics());
      });
      if (dominated) {
        ++result.pareto_dominated;
        continue;
      }
      result.pareto_dominated += std::erase_if(
          frontier, [&](const RankedBeamBranch& m) { return candidate.metrics().dominates(m.metrics()); });
      frontier.push_back(std::move(candidate));
    }
    for (RankedBeamBranch& member : frontier) survivors.push_back(std::move(member));
  }
  std::sort(survivors.begin(), survivors.end(), [](const RankedBeamBranch& a, const RankedBeamBranch& b) {
    return std::pair(a.metrics().estimated_cycles, a.index) <
           std::pair(b.metrics().estimated_cycles, b.index);
  });
  return survivors;
}

// Values seen so far, each by reference and its hash: whether a value is `Same` as one seen is decided by the
// few seen with its hash, where an ordered set compares long families key by key on every insertion. Only
// asked, never walked, so its order decides nothing.
template <class T, class Same = std::equal_to<T>>
class SeenValues {
 public:
  // Whether no value seen is the same as `value` (which is then seen).
  bool insert(const T& value, std::size_t hash) {
    std::vector<const T*>& bucket = by_hash_[hash];
    if (std::ranges::any_of(bucket, [&](const T* seen) { return Same{}(*seen, value); })) return false;
    bucket.push_back(&value);
    return true;
  }

 private:
  std::unordered_map<std::size_t, std::vector<const T*>> by_hash_;
};

// A hash of the format family of a future state over its values, kinds, precisions, orders and axes (states
// of one family hash alike).
std::size_t family_hash(const FutureBeamState& state) {
  zel_platform::FastHasher hasher;
  for_each_future_format(
      state, [&](graph::ValueId origin, FutureFormatRole role, const layout::TensorFormat& format) {
        hasher.write_u64(std::uint64_t{origin.value} << 32 | static_cast<std::uint64_t>(role) << 16 |
                         format.precision.value.index() << 8 |
                         static_cast<std::uint64_t>(format.layout.memory_class));
        hasher.write_u64(order_word(format.layout.order));
        for (const layout::AxisTiling& axis : format.layout.tiling.axes)
          hasher.write_u64(axis_word(axis.axis) | std::uint64_t{axis.padding_groups} << 24 |
                           std::uint64_t{axis.shard_padding_multiple} << 40);
      });
  return static_cast<std::size_t>(hasher.finish());
}

struct SameFormatFamily {
  bool operator()(const FutureBeamState& a, const FutureBeamState& b) const {
    return same_format_family(a, b);
  }
};

// The hashes of the survivors' demand patterns and format families, in parallel: the choice of
// representatives that reads them runs on one thread. Each ranking keeps its own (distinct survivors have
// distinct rankings, so no two tasks write one).
std::vector<std::pair<std::size_t, std::size_t>> survivor_hashes(
    std::span<const RankedBeamBranch> survivors) {
  return zel_platform::pool::map_indices(survivors.size(), [&](std::size_t i) {
    const BranchRanking& ranking = *survivors[i].ranking;
    if (!ranking.representative_hashes.has_value()) {
      ranking.representative_hashes.emplace(zel_platform::FastHash<DemandPattern>{}(ranking.demand_matches),
                                            family_hash(ranking.state));
    }
    return *ranking.representative_hashes;
  });
}

// Survivors chosen, by position: every cut chooses up to its width, and a set would allocate for each.
class Selection {
 public:
  explicit Selection(std::size_t survivors) : chosen_(survivors, 0) {}

  // Whether `position` was not chosen yet (it is now).
  bool insert(std::size_t position) {
    if (chosen_[position] != 0) return false;
    chosen_[position] = 1;
    ++size_;
    return true;
  }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool contains(std::size_t position) const { return chosen_[position] != 0; }

 private:
  zel_platform::SmallVector<std::uint8_t, 640> chosen_;
  std::size_t size_ = 0;
};

// The positions of the survivors kept when more than `width` (at least 2) survive: the best-ranked, the
// fewest exchange rows, the first of each demand pattern and of each format family, the least of each
// resource, then the rest by rank, until `width` are kept. With `demanded_alike`, every survivor's pattern
// holds a part that all share, so none counts as empty.
Selection representatives(std::span<const RankedBeamBranch> survivors, std::uint64_t width,
                          bool demanded_alike, RetainedBeam& result) {
  const std::size_t n = survivors.size();
  Selection selected(n);
  (void)selected.insert(0);
  const auto full = [&] { return selected.size() >= width; };
  const auto represent = [&](std::size_t position) {
    if (selected.insert(position)) ++result.diversity_representatives;
  };
  if (width >= 2) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (survivors[i].metrics().exchange_rows < survivors[best].metrics().exchange_rows) best = i;
    }
    represent(best);
  }
  // Patterns and families seen so far, by reference into the rankings.
  const std::vector<std::pair<std::size_t, std::size_t>> hashes =
      full() ? std::vector<std::pair<std::size_t, std::size_t>>{} : survivor_hashes(survivors);
  SeenValues<DemandPattern> seen_patterns;
  for (std::size_t i = 0; i < n && !full(); ++i) {
    if (survivors[i].ranking->demand_matches.empty() && !demanded_alike) continue;
    if (seen_patterns.insert(survivors[i].ranking->demand_matches, hashes[i].first)) represent(i);
  }
  SeenValues<FutureBeamState, SameFormatFamily> seen_families;
  for (std::size_t i = 0; i < n && !full(); ++i) {
    if (seen_families.insert(survivors[i].ranking->state, hashes[i].second)) represent(i);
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
        return std::tuple(measure(survivors[p].metrics()), survivors[p].metrics().estimated_cycles, p);
      };
      if (key(i) < key(best)) best = i;
    }
    represent(best);
  }
  for (std::size_t i = 0; i < n && !full(); ++i) (void)selected.insert(i);
  return selected;
}

// The branches at `order` (distinct positions) moved to the front of `beam` in that order, their rankings
// alike, and the rest dropped. Done in place: a step cuts its new branches again and again, and each cut that
// built a new list would drop the room that the next branches then grow again, a large block each time.
void keep_in_order(std::vector<BeamBranch>& beam, std::vector<BranchRanking>& rankings,
                   std::span<const std::uint32_t> order) {
  // `at[p]` is the branch first at position p that is now there, `where[i]` where branch i now is: inline
  // for the lists that a step's cuts mostly see (four widths and a branch's plans), which then allocate
  // nothing here.
  using Positions = zel_platform::SmallVector<std::uint32_t, 640>;
  Positions at(beam.size());
  Positions where(beam.size());
  for (std::uint32_t i = 0; i < beam.size(); ++i) at[i] = where[i] = i;
  for (std::uint32_t k = 0; k < order.size(); ++k) {
    const std::uint32_t from = where[order[k]];
    if (from == k) continue;
    std::swap(beam[k], beam[from]);
    std::swap(rankings[k], rankings[from]);
    where[at[k]] = from;
    at[from] = at[k];
    where[order[k]] = k;
    at[k] = order[k];
  }
  beam.erase(beam.begin() + static_cast<std::ptrdiff_t>(order.size()), beam.end());
  rankings.erase(rankings.begin() + static_cast<std::ptrdiff_t>(order.size()), rankings.end());
}

// Whether two formats are of one family: tile counts, partitions and paddings other than the groups and
// shard paddings of the cut axes left out.
bool same_family_format(const layout::TensorFormat& a, const layout::TensorFormat& b) {
  const auto same_cut = [](const layout::AxisTiling& x, const layout::AxisTiling& y) {
    return x.axis == y.axis && x.padding_groups == y.padding_groups &&
           x.shard_padding_multiple == y.shard_padding_multiple;
  };
  return a.precision == b.precision && a.layout.order == b.layout.order &&
         a.layout.memory_class == b.layout.memory_class &&
         std::ranges::equal(a.layout.tiling.axes, b.layout.tiling.axes, same_cut);
}

}  // namespace

bool same_format_family(const FutureBeamState& a, const FutureBeamState& b) {
  // Each deferred source follows its value in the order of formats, so comparing the values and the sources
  // apart compares that order.
  return std::ranges::equal(a.values, b.values,
                            [](const FutureValueState& x, const FutureValueState& y) {
                              return x.origin == y.origin &&
                                     same_family_format(x.tensor_type.format, y.tensor_type.format);
                            }) &&
         std::ranges::equal(
             a.deferred, b.deferred, [](const FutureDeferredState& x, const FutureDeferredState& y) {
               return x.origin == y.origin && same_family_format(x.source_type.format, y.source_type.format);
             });
}

RetainedBeam retain_ranked_beam(std::vector<BeamBranch> beam, std::vector<BranchRanking>& rankings,
                                const std::set<graph::ValueId>& live,
                                const RegionPlanningConstraints& constraints, const PlanningCost& cost,
                                std::uint64_t width, const candidates::demand::OutputDemands& demands,
                                const std::set<graph::ValueId>& untouched) {
  if (rankings.size() > beam.size()) zel_platform::unreachable("more rankings than branches");
  rank_branches(beam, rankings.size(), rankings, live, untouched, constraints, cost, demands);
  RetainedBeam result;
  std::vector<RankedBeamBranch> survivors = pareto_survivors(ranked_groups(rankings), result);
  const std::uint64_t kept = std::max<std::uint64_t>(width, 1);
  zel_platform::SmallVector<std::uint32_t, 256> order;
  if (survivors.size() <= kept) {
    for (const RankedBeamBranch& survivor : survivors)
      order.push_back(static_cast<std::uint32_t>(survivor.index));
  } else {
    // The untouched values' part of every demand pattern, the same in every branch.
    const bool demanded_alike =
        !untouched.empty() && !demand_pattern(future_formats(beam.front(), untouched), demands).empty();
    const Selection selected = representatives(survivors, kept, demanded_alike, result);
    order.reserve(selected.size());
    for (std::size_t position = 0; position < survivors.size(); ++position) {
      if (selected.contains(position)) order.push_back(static_cast<std::uint32_t>(survivors[position].index));
    }
  }
  keep_in_order(beam, rankings, order);
  result.beam = std::move(beam);
  return result;
}

RetainedBeam retain_pareto_beam(std::vector<BeamBranch> beam, const std::set<graph::ValueId>& live,
                                const RegionPlanningConstraints& constraints, const PlanningCost& cost,
                                std::uint64_t width, const candidates::demand::OutputDemands& demands,
                                const std::set<graph::ValueId>& untouched) {
  std::vector<BranchRanking> rankings;
  return retain_ranked_beam(std::move(beam), rankings, live, constraints, cost, width, demands, untouched);
}

}  // namespace zel_codegen::mid::planner
