// Future states and Pareto retention on synthetic branches with filled estimates.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

#include "zel_codegen/mid/implementation/test_support.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::mid::planner {
namespace {

using namespace implementation::test_support;  // NOLINT: builders of types and plans

const estimate::cycles::Zel21CostModel kModel;

TensorFormat rows(std::uint16_t tiles, std::uint16_t from_end = 2) {
  return tensor({64, 128}, tiles, {cut(end(from_end), tiles)}).format;
}

// Graph values 0 and 1 held by mid values in the given formats, created in the given order; the estimate is
// filled with `cycles` (and `tag` as its interleaved demand, which retention does not read).
BeamBranch synthetic(TensorFormat first, TensorFormat second, bool reversed, bool shared,
                     std::uint64_t cycles, MemoryPeaks memory, std::uint64_t tag = 0) {
  BeamBranch branch;
  // A leading unrelated value shifts every id, so ids differ between branches.
  branch.state.values.push_back(
      MidValue{MidValueId(0), 0, TensorType{{1}, first}, graph::ValueId(99), MidValueId(0)});
  const auto add = [&](std::uint32_t origin, TensorFormat format) {
    const MidValueId id(static_cast<std::uint32_t>(branch.state.values.size()));
    branch.state.values.push_back(
        MidValue{id, 0, TensorType{{64, 128}, std::move(format)}, graph::ValueId(origin), id});
    branch.values.emplace(graph::ValueId(origin), id);
  };
  if (reversed) {
    add(1, second);
    add(0, first);
  } else {
    add(0, first);
    add(1, second);
  }
  if (shared) {
    branch.state.values.mutable_at(2).storage_group = branch.state.values[1].id;
  }
  branch.memory = memory;
  (void)branch.estimate.set(BranchEstimate{{cycles, 0}, memory, true, tag, {}, 0});
  return branch;
}

const std::set<graph::ValueId> kLive{graph::ValueId(0), graph::ValueId(1)};

TEST(FutureBeamStateTest, IdIndependentButAliasAware) {
  const RegionPlanningConstraints none;
  const auto state = [&](bool reversed, bool shared) {
    return future_beam_state(synthetic(rows(4), rows(4, 1), reversed, shared, 0, {}), kLive, none);
  };
  EXPECT_EQ(state(false, false), state(true, false));
  EXPECT_NE(state(false, false), state(false, true));
  EXPECT_EQ(state(false, true), state(true, true));
  // Values not held and values not live contribute nothing.
  EXPECT_EQ(future_beam_state(synthetic(rows(4), rows(4), false, false, 0, {}), {graph::ValueId(7)}, none)
                .values.size(),
            0u);
  RegionPlanningConstraints pair;
  pair.equal_formats.emplace_back(graph::ValueId(0), graph::ValueId(1));
  pair.equal_formats.emplace_back(graph::ValueId(0), graph::ValueId(8));
  const auto satisfied = future_beam_state(synthetic(rows(4), rows(4), false, false, 0, {}), kLive, pair)
                             .equal_formats_satisfied;
  EXPECT_EQ(satisfied, (std::vector<std::tuple<graph::ValueId, graph::ValueId, bool>>{
                           {graph::ValueId(0), graph::ValueId(1), true},
                           {graph::ValueId(0), graph::ValueId(8), false}}));
  // Tile counts and partitions leave the format family alone, though not the state; the axis cut does not.
  const auto first_as = [&](TensorFormat first) {
    return future_beam_state(synthetic(std::move(first), rows(4), false, false, 0, {}), kLive, none);
  };
  EXPECT_NE(first_as(rows(2)), first_as(rows(4)));
  EXPECT_TRUE(same_format_family(first_as(rows(2)), first_as(rows(4))));
  EXPECT_FALSE(same_format_family(first_as(rows(4)), first_as(rows(4, 1))));
}

TEST(FutureBeamStateTest, DeferredSourceNeedsAnInputPosition) {
  BeamBranch branch = synthetic(rows(4), rows(4), false, false, 0, {});
  const OperandRequirement out{rows(4), 8, 0};
  OperatorPlan view = plan(operator_::MidOperator{operator_::MidOperator::Gelu{}},
                           OperatorDispatch{OperatorDispatch::View{}}, {out}, out);
  view.deferred_output = operator_::DeferredOutputPlan{1, graph::view::AxisFactorView{2, 0, 2, false}, 5, 0};
  // source_input 1 equals the input count: no deferred output.
  branch.operations.push_back(
      MidOperation{graph::OperationId(0),
                   {MidValueId(1)},
                   {MidValueId(2)},
                   MidOperationKind{MidOperationKind::Operator{view, {std::nullopt}, nullptr}},
                   0,
                   0});
  EXPECT_EQ(future_formats(branch, kLive).size(), 2u);
  EXPECT_TRUE(future_beam_state(branch, kLive, {}).deferred.empty());
  std::get<MidOperationKind::Operator>(branch.operations.mutable_at(0).kind.value)
      .plan.mutate()
      .deferred_output->source_input = 0;
  EXPECT_EQ(future_formats(branch, kLive).size(), 3u);
  EXPECT_EQ(future_beam_state(branch, kLive, {}).deferred.size(), 1u);
  // The state offers the formats of the branch in their order, the deferred source after its value.
  using Offered = std::tuple<graph::ValueId, FutureFormatRole, TensorFormat>;
  std::vector<Offered> expected;
  for (const FutureFormatEntry& entry : future_formats(branch, kLive))
    expected.emplace_back(entry.origin, entry.role, entry.value->tensor_type.format);
  std::vector<Offered> offered;
  for_each_future_format(future_beam_state(branch, kLive, {}),
                         [&](graph::ValueId origin, FutureFormatRole role, const TensorFormat& format) {
                           offered.emplace_back(origin, role, format);
                         });
  EXPECT_EQ(offered, expected);
  EXPECT_EQ(std::get<1>(offered.at(2)), FutureFormatRole::DeferredSource);
}

TEST(RetainParetoBeamTest, SmallCases) {
  const PlanningCost cost(kModel);
  const candidates::demand::OutputDemands demands;
  const RegionPlanningConstraints none;
  EXPECT_TRUE(retain_pareto_beam({}, kLive, none, cost, 3, demands).beam.empty());
  // Equal state and metrics: the later one is equivalent. A better one removes the earlier.
  std::vector<BeamBranch> beam;
  beam.push_back(synthetic(rows(4), rows(4), false, false, 10, {}));
  beam.push_back(synthetic(rows(4), rows(4), true, false, 10, {}));
  beam.push_back(synthetic(rows(4), rows(4), false, false, 9, {}));
  beam.push_back(synthetic(rows(4), rows(4, 1), false, false, 1000, {}));
  const RetainedBeam kept = retain_pareto_beam(std::move(beam), kLive, none, cost, 10, demands);
  EXPECT_EQ(kept.equivalent, 1u);
  EXPECT_EQ(kept.pareto_dominated, 1u);
  ASSERT_EQ(kept.beam.size(), 2u);
  EXPECT_EQ(kept.beam[0].cached_estimate()->cycles.total, 9u);
  EXPECT_EQ(kept.beam[1].cached_estimate()->cycles.total, 1000u);
}

// Branches are compared for dominance only within a future state: a branch whose state differs from a better
// one's in a single field (of any kind, however rarely steps tell branches apart by it) is not dominated by
// it, and one whose state is equal is.
TEST(RetainParetoBeamTest, StatesThatDifferInOneFieldAreNotCompared) {
  const PlanningCost cost(kModel);
  const candidates::demand::OutputDemands demands;
  const RegionPlanningConstraints none;
  struct Case {
    const char* name;
    TensorType second;
    bool dominated;
  };
  const TensorType base{{64, 128}, rows(4)};
  const auto changed = [&](auto change) {
    TensorType type = base;
    change(type);
    return type;
  };
  const Case cases[] = {
      {"equal state", base, true},
      {"shape", changed([](TensorType& t) {
         t.shape = {64, 256};
       }),
       false},
      {"shard padding",
       changed([](TensorType& t) { t.format.layout.tiling.axes[0].shard_padding_multiple = 2; }), false},
      {"padding", changed([](TensorType& t) {
         layout::Padding& padding = t.format.layout.tiling.axes[0].padding;
         padding = padding == layout::Padding::Zero ? layout::Padding::Reject : layout::Padding::Zero;
       }),
       false},
      {"tile stride", changed([](TensorType& t) { t.format.layout.tiling.axes[0].tile_stride = 1; }), false},
      {"axis", changed([](TensorType& t) { t.format.layout.tiling.axes[0].axis = end(1); }), false},
      {"precision", changed([](TensorType& t) { t.format.precision = Precision{Precision::F32{}}; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto branch = [&](const TensorType& second, std::uint64_t cycles) {
      BeamBranch made;
      made.state.values.push_back(MidValue{MidValueId(0), 0, base, graph::ValueId(0), MidValueId(0)});
      made.state.values.push_back(MidValue{MidValueId(1), 0, second, graph::ValueId(1), MidValueId(1)});
      made.values.emplace(graph::ValueId(0), MidValueId(0));
      made.values.emplace(graph::ValueId(1), MidValueId(1));
      (void)made.estimate.set(BranchEstimate{{cycles, 0}, {}, true, cycles, {}, 0});
      return made;
    };
    std::vector<BeamBranch> beam;
    beam.push_back(branch(base, 9));
    beam.push_back(branch(c.second, 10));
    const RetainedBeam kept = retain_pareto_beam(std::move(beam), kLive, none, cost, 4, demands);
    EXPECT_EQ(kept.pareto_dominated, c.dominated ? 1u : 0u);
    EXPECT_EQ(kept.beam.size(), c.dominated ? 1u : 2u);
  }
}

// A cut keeps the first branch of every format family besides the best-ranked ones: the last-ranked branch
// here is the only one whose value 0 is cut along its last axis, and it displaces a better-ranked branch of
// the family that every other branch shares.
TEST(RetainParetoBeamTest, ACutKeepsTheFirstOfEachFormatFamily) {
  const PlanningCost cost(kModel);
  const candidates::demand::OutputDemands demands;
  const RegionPlanningConstraints none;
  const TensorFormat firsts[] = {rows(4), rows(2), rows(1), rows(2), rows(4, 1)};
  const TensorFormat seconds[] = {rows(4), rows(2), rows(1), rows(4), rows(4)};
  std::vector<BeamBranch> beam;
  for (std::uint64_t i = 0; i < 5; ++i)
    beam.push_back(synthetic(firsts[i], seconds[i], false, false, i + 1, {}));
  const RetainedBeam kept = retain_pareto_beam(std::move(beam), kLive, none, cost, 3, demands);
  std::vector<std::uint64_t> cycles;
  for (const BeamBranch& branch : kept.beam) cycles.push_back(branch.cached_estimate()->cycles.total);
  EXPECT_EQ(cycles, (std::vector<std::uint64_t>{1, 2, 5}));
  EXPECT_EQ(kept.pareto_dominated, 0u);
}

TEST(RetainParetoBeamTest, RandomBeamsKeepTheirInvariants) {
  const PlanningCost cost(kModel);
  const candidates::demand::OutputDemands demands;
  const RegionPlanningConstraints none;
  zel_platform::CheckRng rng(0x5eed);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::size_t n = rng.uniform_inclusive<std::size_t>(1, 24);
    const std::uint64_t width = rng.uniform_inclusive<std::uint64_t>(1, 8);
    std::vector<BeamBranch> beam;
    std::vector<FutureBeamState> states;
    std::uint64_t fewest_rows = UINT64_MAX;
    for (std::size_t i = 0; i < n; ++i) {
      const MemoryPeaks memory{rng.below(4), rng.below(4), rng.below(4), rng.below(4), rng.below(4)};
      beam.push_back(synthetic(rows(4, static_cast<std::uint16_t>(1 + rng.below(2))),
                               rows(rng.below(2) ? 2 : 4), rng.below(2) == 1, rng.below(2) == 1, rng.below(5),
                               memory));
      states.push_back(future_beam_state(beam.back(), kLive, none));
      fewest_rows = std::min(fewest_rows, memory.exchange_rows);
    }
    const RetainedBeam wide = retain_pareto_beam(beam, kLive, none, cost, n, demands);
    // Dominance never crosses future states: every state survives an uncut retention.
    for (const FutureBeamState& state : states) {
      EXPECT_TRUE(std::any_of(wide.beam.begin(), wide.beam.end(), [&](const BeamBranch& b) {
        return future_beam_state(b, kLive, none) == state;
      }));
    }
    EXPECT_EQ(wide.equivalent + wide.pareto_dominated + wide.beam.size(), n);
    const RetainedBeam kept = retain_pareto_beam(std::move(beam), kLive, none, cost, width, demands);
    EXPECT_FALSE(kept.beam.empty());
    EXPECT_LE(kept.beam.size(), width);
    EXPECT_EQ(kept.equivalent, wide.equivalent);
    EXPECT_EQ(kept.pareto_dominated, wide.pareto_dominated);
    EXPECT_TRUE(
        std::is_sorted(kept.beam.begin(), kept.beam.end(), [](const BeamBranch& a, const BeamBranch& b) {
          return a.cached_estimate()->cycles.total < b.cached_estimate()->cycles.total;
        }));
    if (width >= 2) {
      EXPECT_TRUE(std::any_of(kept.beam.begin(), kept.beam.end(),
                              [&](const BeamBranch& b) { return b.memory.exchange_rows == fewest_rows; }));
    }
    if (width == 1) {
      EXPECT_EQ(kept.diversity_representatives, 0u);
    }
  }
}

// A step cuts its new branches while they pile up and once more at its end; the rankings carried from one cut
// to the next stand for ranking the kept branches again: the same branches, in the same order, and the
// ranking of each kept branch beside it.
TEST(RetainParetoBeamTest, CarriedRankingsDecideAsRankingAgain) {
  const PlanningCost cost(kModel);
  const candidates::demand::OutputDemands demands;
  const RegionPlanningConstraints none;
  zel_platform::CheckRng rng(0x7a9c);
  const auto tags = [](const std::vector<BeamBranch>& beam) {
    std::vector<std::uint64_t> tags;
    for (const BeamBranch& branch : beam) tags.push_back(branch.cached_estimate()->interleaved_demand);
    return tags;
  };
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    const auto random_branches = [&](std::size_t count, std::uint64_t first_tag) {
      std::vector<BeamBranch> made;
      for (std::size_t i = 0; i < count; ++i) {
        const MemoryPeaks memory{rng.below(4), rng.below(4), rng.below(4), rng.below(4), rng.below(4)};
        made.push_back(synthetic(rows(4, static_cast<std::uint16_t>(1 + rng.below(2))),
                                 rows(rng.below(2) ? 2 : 4), rng.below(2) == 1, rng.below(2) == 1,
                                 rng.below(5), memory, first_tag + i));
      }
      return made;
    };
    const std::uint64_t width = rng.uniform_inclusive<std::uint64_t>(1, 6);
    std::vector<BeamBranch> first = random_branches(rng.uniform_inclusive<std::size_t>(1, 16), 0);
    std::vector<BeamBranch> second = random_branches(rng.uniform_inclusive<std::size_t>(0, 16), 100);

    std::vector<BranchRanking> rankings;
    std::vector<BeamBranch> carried =
        retain_ranked_beam(first, rankings, kLive, none, cost, width, demands).beam;
    EXPECT_EQ(rankings.size(), carried.size());
    std::vector<BeamBranch> again =
        retain_pareto_beam(std::move(first), kLive, none, cost, width, demands).beam;
    ASSERT_EQ(tags(carried), tags(again));
    const auto ranked_alike = [&](const std::vector<BeamBranch>& beam) {
      ASSERT_EQ(rankings.size(), beam.size());
      for (std::size_t k = 0; k < beam.size(); ++k) {
        EXPECT_EQ(rankings[k].state, future_beam_state(beam[k], kLive, none));
        EXPECT_EQ(rankings[k].metrics,
                  PlanMetrics::from_peaks(rank_score(beam[k], kLive, none, cost), beam[k].memory));
      }
    };
    ranked_alike(carried);
    for (BeamBranch& branch : second) {
      carried.push_back(branch);
      again.push_back(std::move(branch));
    }
    const RetainedBeam carried_kept =
        retain_ranked_beam(std::move(carried), rankings, kLive, none, cost, width, demands);
    const RetainedBeam again_kept = retain_pareto_beam(std::move(again), kLive, none, cost, width, demands);
    EXPECT_EQ(tags(carried_kept.beam), tags(again_kept.beam));
    ranked_alike(carried_kept.beam);
    EXPECT_EQ(carried_kept.equivalent, again_kept.equivalent);
    EXPECT_EQ(carried_kept.pareto_dominated, again_kept.pareto_dominated);
    EXPECT_EQ(carried_kept.diversity_representatives, again_kept.diversity_representatives);
  }
}

// Values that every branch holds alike (the same entry value, storage of its own), and live values that no
// branch holds yet (made by a later operation), decide nothing: retention with them left out keeps the same
// branches in the same order, with the same counts, as the whole comparison. The branches differ in the
// formats and shared storage of the other values, and in their metrics; demands on every kind of value make
// the demand patterns count.
TEST(RetainParetoBeamTest, UntouchedValuesDecideAsTheWholeComparison) {
  const PlanningCost cost(kModel);
  const RegionPlanningConstraints none;
  const candidates::demand::OutputDemand row_major{ElementOrder{ElementOrder::RowMajor{}}, 1, 1};
  const TensorFormat formats[] = {rows(4), rows(4, 1), rows(2), rows(1)};
  zel_platform::CheckRng rng(0x0c0ffee5);
  std::uint64_t represented = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Untouched graph values 20.. (held first, as entry values are) interleave with the others by graph id.
    const std::size_t untouched_count = rng.below(4);
    const std::size_t varying_count = 1 + rng.below(3);
    std::vector<TensorFormat> untouched_formats;
    std::set<graph::ValueId> untouched;
    std::set<graph::ValueId> live;
    candidates::demand::OutputDemands demands;
    for (std::size_t u = 0; u < untouched_count; ++u) {
      untouched_formats.push_back(formats[rng.below(4)]);
      const graph::ValueId v(static_cast<std::uint32_t>(2 * u + 1));
      untouched.insert(v);
      live.insert(v);
      if (rng.below(2) == 1) demands.insert(v, row_major);
    }
    for (std::size_t t = 0; t < varying_count; ++t) {
      const graph::ValueId v(static_cast<std::uint32_t>(2 * t));
      live.insert(v);
      if (rng.below(3) == 0) demands.insert(v, row_major);
    }
    const std::size_t n = rng.uniform_inclusive<std::size_t>(1, 24);
    std::vector<BeamBranch> beam;
    for (std::size_t i = 0; i < n; ++i) {
      BeamBranch branch;
      const auto add = [&](graph::ValueId origin, TensorFormat format) {
        const MidValueId id(static_cast<std::uint32_t>(branch.state.values.size()));
        branch.state.values.push_back(MidValue{id, 0, TensorType{{64, 128}, std::move(format)}, origin, id});
        branch.values.emplace(origin, id);
        return id;
      };
      for (std::size_t u = 0; u < untouched_count; ++u)
        add(graph::ValueId(static_cast<std::uint32_t>(2 * u + 1)), untouched_formats[u]);
      std::vector<MidValueId> made;
      for (std::size_t t = 0; t < varying_count; ++t) {
        made.push_back(add(graph::ValueId(static_cast<std::uint32_t>(2 * t)), formats[rng.below(4)]));
        // Storage shared with a value made before.
        if (t > 0 && rng.below(3) == 0)
          branch.state.values.mutable_at(made.back().index()).storage_group = made[rng.below(t)];
      }
      const MemoryPeaks memory{rng.below(3), rng.below(3), rng.below(3), rng.below(3), rng.below(3)};
      branch.memory = memory;
      // The interleaved demand tells the branches apart afterwards; retention does not read it.
      (void)branch.estimate.set(BranchEstimate{{rng.below(6), 0}, memory, true, i, {}, 0});
      beam.push_back(std::move(branch));
    }
    const std::uint64_t width = rng.uniform_inclusive<std::uint64_t>(1, 8);
    // Graph values 100.. that no branch holds.
    for (std::size_t u = 0, unborn = rng.below(3); u < unborn; ++u) {
      const graph::ValueId v(static_cast<std::uint32_t>(100 + u));
      untouched.insert(v);
      live.insert(v);
      if (rng.below(2) == 1) demands.insert(v, row_major);
    }
    const RetainedBeam whole = retain_pareto_beam(beam, live, none, cost, width, demands);
    const RetainedBeam reduced =
        retain_pareto_beam(std::move(beam), live, none, cost, width, demands, untouched);
    const auto tags = [](const RetainedBeam& kept) {
      std::vector<std::uint64_t> tags;
      for (const BeamBranch& branch : kept.beam) tags.push_back(branch.cached_estimate()->interleaved_demand);
      return tags;
    };
    EXPECT_EQ(tags(reduced), tags(whole));
    EXPECT_EQ(reduced.equivalent, whole.equivalent);
    EXPECT_EQ(reduced.pareto_dominated, whole.pareto_dominated);
    EXPECT_EQ(reduced.diversity_representatives, whole.diversity_representatives);
    represented += whole.diversity_representatives;
  }
  // The cases reach the representatives, not only the Pareto cut.
  EXPECT_GT(represented, 0u);
}

}  // namespace
}  // namespace zel_codegen::mid::planner
