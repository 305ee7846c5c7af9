// The beam search of a region, as a planning run's searches call it.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/mid/candidates/search.hpp"
#include "zel_codegen/mid/implementation/test_support.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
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

}  // namespace
}  // namespace zel_codegen::mid::planner
