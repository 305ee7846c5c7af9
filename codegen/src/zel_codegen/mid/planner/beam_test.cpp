// The beam search of a region, as a planning run's searches call it.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/mid/candidates/search.hpp"
#include "zel_codegen/mid/implementation/test_support.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_codegen/mid/planner/test_support.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/text.hpp"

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

// A step whose compact retry an earlier search of the run needed runs that retry beside its plain expansion
// when it can: the search must plan what the walk (plain expansion, then the retry where no plain branch
// fits) plans, or fail as it fails, whether the retry is taken or thrown away and whichever side ends first.
// Three products chained over automatic weights on 16 tiles: in the tightest budget the retry is taken and
// nothing fits (the refusal lists the retry's peaks too), in the middle one the retry is taken and the search
// plans, in the widest no step retries. Every step is noted as retried before, so that each runs side by
// side.
TEST(BeamSearchTest, ARetryRunBesideThePlainExpansionPlansWhatTheWalkPlans) {
  graph::ComputeGraph graph;
  auto x = unwrap(graph.input("x", GraphInputKind::Host, {256, 128}));
  for (int i = 0; i < 3; ++i)
    x = unwrap(graph.gemm(x, unwrap(graph.input("w", GraphInputKind::Parameter, {128, 128})), {}));
  (void)unwrap(graph.set_outputs(x));
  const estimate::cycles::Zel21CostModel model;
  const PlanningCost cost(model);
  const RegionPlanningConstraints unconstrained;
  const std::set<MidValueId> unprotected;
  struct Budget {
    std::uint64_t tile_memory;
    bool retried;
    bool planned;
  };
  for (const Budget budget :
       {Budget{100'000, true, false}, Budget{120'000, true, true}, Budget{200'000, false, true}}) {
    SCOPED_TRACE(fmt::format("tile memory {}", budget.tile_memory));
    PipelineConfig config(16);
    for (const graph::GraphInput& input : graph.inputs()) config.set_automatic_input(input.value, kF16);
    config.tile_memory = budget.tile_memory;
    const InitialState initial = unwrap(initial_state(graph, config));
    const RegionToPlan region{graph.operations(), graph.outputs(), initial.values,
                              graph.shapes(),     unconstrained,   unprotected};
    const auto search = [&](std::size_t threads, CompactRetriedSteps& retried) {
      return zel_platform::pool::with_thread_limit(threads, [&] {
        return lower_operation_candidates(
            region, PlanningContext{graph, config, cost, nullptr, false, nullptr, nullptr, &retried},
            initial.state);
      });
    };
    CompactRetriedSteps walked;
    const auto walk = search(1, walked);
    ASSERT_EQ(walk.has_value(), budget.planned);
    ASSERT_EQ(std::ranges::any_of(graph.operations(),
                                  [&](const graph::Operation& operation) {
                                    return walked.noted(operation, false) || walked.noted(operation, true);
                                  }),
              budget.retried);
    for (int round = 0; round < 3; ++round) {
      CompactRetriedSteps every;
      for (const graph::Operation& operation : graph.operations()) {
        every.note(operation, false);
        every.note(operation, true);
      }
      const auto beside = search(8, every);
      ASSERT_EQ(beside.has_value(), walk.has_value());
      if (walk.has_value()) {
        EXPECT_EQ(beam_operations(*beside), beam_operations(*walk));
      } else {
        EXPECT_EQ(zel_platform::debug_string(beside.error()), zel_platform::debug_string(walk.error()));
      }
    }
  }
}

// The searches of the configuration variants share their beams up to a region's first attention: a search
// gets the beam of another only where everything it reads is alike, and plans what it plans alone. Two
// products, a head split and an attention on 16 tiles; a second search differs from the first in one thing:
// the attention-products choice alone shares the beam, anything that a step before the attention reads keeps
// it apart.
TEST(BeamSearchTest, VariantsShareTheBeamBeforeTheAttentionOnlyWhereTheyReadAlike) {
  graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {1, 32, 64}));
  const auto w1 = unwrap(graph.input("w1", GraphInputKind::Parameter, {64, 64}));
  const auto w2 = unwrap(graph.input("w2", GraphInputKind::Parameter, {64, 64}));
  const auto heads = unwrap(graph.split_heads(unwrap(graph.gemm(unwrap(graph.gemm(x, w1, {})), w2, {})), 2));
  (void)unwrap(graph.set_outputs(unwrap(graph.attention(heads, heads, heads, graph::AttentionOptions{}))));
  const estimate::cycles::Zel21CostModel model;
  const PlanningCost cost(model);
  const RegionPlanningConstraints unconstrained;
  const std::set<MidValueId> unprotected;
  PipelineConfig first(16);
  for (const graph::GraphInput& input : graph.inputs()) first.set_automatic_input(input.value, kF16);
  first.planning_beam_width = 4;
  const InitialState initial = unwrap(initial_state(graph, first));
  struct Case {
    const char* differs;
    std::function<void(PipelineConfig&, LoweringState&, std::set<MidValueId>&)> change;
    bool shared;
  };
  const std::vector<Case> cases{
      {"attention products",
       [](PipelineConfig& config, LoweringState&, std::set<MidValueId>&) {
         config.attention_products = AttentionProducts::SharedRows;
       },
       true},
      {"packed outputs",
       [](PipelineConfig& config, LoweringState&, std::set<MidValueId>&) {
         config.packed_output_mode = PipelineConfig::PACKED_OUTPUT_OFF;
       },
       false},
      {"tile memory",
       [](PipelineConfig& config, LoweringState&, std::set<MidValueId>&) { config.tile_memory = 300'000; },
       false},
      {"a weight stored compactly",
       [&](PipelineConfig&, LoweringState&, std::set<MidValueId>& stored) {
         stored.insert(initial.values.at(w2));
       },
       false},
      {"a weight's layout fixed",
       [&](PipelineConfig&, LoweringState& state, std::set<MidValueId>&) {
         const MidValueId weight = initial.values.at(w1);
         ASSERT_TRUE(
             state.retarget_automatic_input(weight, *compact_layout(state.get(weight).tensor_type, 16)));
       },
       false},
  };
  const auto search = [&](const PipelineConfig& config, const LoweringState& state,
                          const std::set<MidValueId>& stored, VariantPrefixes* prefixes) {
    RegionToPlan region{graph.operations(), graph.outputs(), initial.values,
                        graph.shapes(),     unconstrained,   unprotected};
    region.stored_compactly = stored;
    return lower_operation_candidates(
        region, PlanningContext{graph, config, cost, nullptr, false, nullptr, nullptr, nullptr, prefixes},
        state);
  };
  const auto operations_of = [](const std::expected<std::vector<BeamBranch>, LoweringError>& searched) {
    return searched.has_value() ? beam_operations(*searched) : std::vector<std::vector<MidOperation>>{};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.differs);
    PipelineConfig second = first;
    LoweringState state = initial.state;
    std::set<MidValueId> stored;
    c.change(second, state, stored);
    VariantPrefixes prefixes;
    const auto before = search(first, initial.state, {}, &prefixes);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(operations_of(before), operations_of(search(first, initial.state, {}, nullptr)));
    const auto alone = search(second, state, stored, nullptr);
    const auto after = search(second, state, stored, &prefixes);
    EXPECT_EQ(prefixes.size(), c.shared ? 1u : 2u);
    ASSERT_EQ(after.has_value(), alone.has_value());
    EXPECT_EQ(operations_of(after), operations_of(alone));
  }
}

}  // namespace
}  // namespace zel_codegen::mid::planner
