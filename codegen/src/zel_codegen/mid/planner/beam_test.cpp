// The beam search of a region, as a planning run's searches call it.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/mid/candidates/search.hpp"
#include "zel_codegen/mid/implementation/test_support.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_codegen/mid/planner/test_support.hpp"
#include "zel_platform/check.hpp"

namespace zel_codegen::mid::planner {
namespace {

using graph::GraphInputKind;
using implementation::test_support::kF16;
using zel_platform::check::unwrap;

// The operations of every branch of a final beam, in beam order.
std::vector<std::vector<MidOperation>> beam_operations(const std::vector<BeamBranch>& beam) {
  std::vector<std::vector<MidOperation>> operations;
  for (const BeamBranch& branch : beam) {
    std::vector<MidOperation> scratch;
    const std::span<const MidOperation> view = branch.operations.view(scratch);
    operations.emplace_back(view.begin(), view.end());
  }
  return operations;
}

// A repeat's body is searched several times in one run: every step's candidate search takes its lists from
// the run's memo, so a search of the same region enumerates none again, and each plans what a search
// without the memo plans.
TEST(BeamSearchTest, SearchesOfOneRunShareTheRunsPlanLists) {
  graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {1, 64, 128}));
  const auto w = unwrap(graph.input("w", GraphInputKind::Parameter, {1, 128, 128}));
  const auto gamma = unwrap(graph.input("gamma", GraphInputKind::Parameter, {1, 1, 128}));
  const auto beta = unwrap(graph.input("beta", GraphInputKind::Parameter, {1, 1, 128}));
  const auto hidden = unwrap(graph.gelu(unwrap(graph.gemm(x, w, graph::GemmOptions{}))));
  (void)unwrap(graph.set_outputs(unwrap(graph.layer_norm(hidden, gamma, beta))));
  PipelineConfig config(4);
  for (const graph::GraphInput& input : graph.inputs()) config.set_automatic_input(input.value, kF16);
  config.planning_beam_width = 4;

  const estimate::cycles::Zel21CostModel model;
  const PlanningCost cost(model);
  const InitialState initial = unwrap(initial_state(graph, config));
  const RegionPlanningConstraints unconstrained;
  const std::set<MidValueId> unprotected;
  const RegionToPlan region{graph.operations(), graph.outputs(), initial.values,
                            graph.shapes(),     unconstrained,   unprotected};
  candidates::search::PlanListMemo memo(config, candidates::PlanPricing(cost));
  const PlanningContext shared{graph, config, cost, nullptr, false, &memo};

  const auto first = unwrap(lower_operation_candidates(region, shared, initial.state));
  const std::size_t lists = memo.size();
  EXPECT_GE(lists, graph.operations().size());
  const auto again = unwrap(lower_operation_candidates(region, shared, initial.state));
  EXPECT_EQ(memo.size(), lists);
  const auto alone =
      unwrap(lower_operation_candidates(region, PlanningContext{graph, config, cost}, initial.state));
  EXPECT_EQ(beam_operations(first), beam_operations(alone));
  EXPECT_EQ(beam_operations(again), beam_operations(alone));
}

// The compact retry of a repeat step settles most bodies by the estimate with every parameter counted where
// it was planned, taken alone from a view that spreads no parameter: that estimate must be the one that the
// step's whole estimate keeps beside its spread count, peaks and interleaved demand alike.
TEST(BeamSearchTest, ARepeatStepsCountAsPlannedIsTheEstimateOfAViewThatSpreadsNoParameter) {
  graph::ComputeGraph graph;
  const std::vector<graph::ValueId> inputs = test_support::gemm_repeat(graph, 3, 3);
  PipelineConfig config(4);
  for (const graph::ValueId input : inputs) config.set_automatic_input(input, kF16);
  const estimate::cycles::Zel21CostModel model;
  const PlanningCost cost(model);
  const InitialState initial = unwrap(initial_state(graph, config));
  const BeamBranch start{initial.values, initial.state, {}, MemoryPeaks{}, {}};
  const UseCounts uses{{inputs.front(), 1}};
  const BeamBranch made =
      unwrap(lower_repeat(start, graph.operations().back(), PlanningContext{graph, config, cost}, uses, {}));

  std::vector<MidValueId> entry_values;
  for (const graph::ValueId input : inputs) entry_values.push_back(initial.values.at(input));
  const std::size_t step = graph.operations().size() - 1;
  RegionView spread{entry_values, graph.operations(), graph.outputs(), &graph};
  spread.tile_count = config.tile_count;
  (void)beam_memory_peak(cost, made, spread, step);
  const BranchEstimate* whole = made.cached_estimate();
  ASSERT_NE(whole, nullptr);
  ASSERT_TRUE(whole->planned_peaks.has_value());

  RegionView as_planned = spread;
  as_planned.tile_count = 0;
  const BeamBranch fresh{made.values, made.state, made.operations, {}, {}};
  (void)beam_memory_peak(cost, fresh, as_planned, step);
  const BranchEstimate* planned = fresh.cached_estimate();
  ASSERT_NE(planned, nullptr);
  EXPECT_FALSE(planned->planned_peaks.has_value());
  EXPECT_EQ(planned->peaks, *whole->planned_peaks);
  EXPECT_EQ(planned->interleaved_demand, whole->planned_demand);
}

}  // namespace
}  // namespace zel_codegen::mid::planner
