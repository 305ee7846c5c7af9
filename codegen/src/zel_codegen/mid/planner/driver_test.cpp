// Whole planning runs on small graphs: errors, widening, the first state, determinism and memoisation.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include "zel_codegen/mid/catalogue.hpp"
#include "zel_codegen/mid/implementation/test_support.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_codegen/mid/planner/test_support.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::mid::planner {
namespace {

using estimate::cycles::Zel21CostModel;
using graph::GraphInputKind;
using implementation::test_support::kF16;
using test_support::CountingCostModel;
using zel_platform::testing::IsErr;

using zel_platform::check::unwrap;

// x[1,64,128] · W[1,128,128] then GeLU, on 4 tiles.
struct Perceptron {
  graph::ComputeGraph graph;
  PipelineConfig config{4};
  graph::ValueId x, w, hidden, activated;
  // Only the kind of the weight varies. Both inputs are registered as automatic F16, since
  // planning rejects a graph input without a tensor type, and the beam is kept at 4 branches to
  // keep the runs small.
  explicit Perceptron(GraphInputKind weight_kind = GraphInputKind::Parameter) {
    x = unwrap(graph.input("x", GraphInputKind::Host, {1, 64, 128}));
    w = unwrap(graph.input("w", weight_kind, {1, 128, 128}));
    hidden = unwrap(graph.gemm(x, w, graph::GemmOptions{}));
    activated = unwrap(graph.gelu(hidden));
    (void)graph.set_outputs(activated);
    config.set_automatic_input(x, kF16);
    config.set_automatic_input(w, kF16);
    config.planning_beam_width = 4;
  }
};

// Counts implementations built and the threads that asked for prices.
CountingCostModel thread_noting_cost() {
  // The counters sit behind a pointer, which is why tests can still set and read them through a
  // const cost model.
  CountingCostModel cost;
  cost.counts->note_threads = true;
  return cost;
}

// Stands in for the real pool getter and fails with a fixed message. The slot is static, so
// repeated calls ask the same slot and not a fresh one.
std::expected<zel_platform::DedicatedPool*, zel_platform::PoolCreationError> failing_pool() {
  static zel_platform::PoolSlot slot(
      []() -> std::expected<std::unique_ptr<zel_platform::DedicatedPool>, zel_platform::PoolCreationError> {
        return std::unexpected(zel_platform::PoolCreationError{"no threads today"});
      });
  return slot.get();
}

// One configuration carries several mistakes at once, zero tiles and no input types, so the
// message that comes back shows which check runs first.
TEST(PlanningDriverTest, ErrorsComeInTheirOrder) {
  Perceptron p;
  PipelineConfig empty = p.config;
  empty.tile_count = 0;
  empty.automatic_inputs.clear();
  // A pool failure comes first, then the tile count, before any input is looked at.
  EXPECT_THAT(plan_finalists(p.graph, empty, Zel21CostModel{}, 1, &failing_pool),
              IsErr("cannot create planning worker pool: no threads today"));
  // The second call goes to the same static slot: a failed creation must report the same error
  // again and not a null pool.
  EXPECT_THAT(plan_finalists(p.graph, empty, Zel21CostModel{}, 1, &failing_pool),
              IsErr("cannot create planning worker pool: no threads today"));
  // With the default pool the same configuration now gets as far as the tile count, still ahead of
  // the missing input types.
  EXPECT_THAT(plan_finalists(p.graph, empty, Zel21CostModel{}, 1),
              IsErr("mid-level lowering requires a nonzero tile count"));
  // Here the tile count is valid and a single input lacks its type, so the error must name that
  // input.
  PipelineConfig missing = p.config;
  missing.automatic_inputs.erase(p.w);
  EXPECT_THAT(lower(p.graph, missing, Zel21CostModel{}),
              IsErr("no tensor type was supplied for graph input " + zel_platform::debug_string(p.w)));
}

// With no operations the search has nothing to lower and the first state is already the result.
// The limit is 0 on purpose: it is raised to 1, so one program still comes back, and its output is
// the very value of its input.
TEST(PlanningDriverTest, GraphWithoutOperationsYieldsItsInputs) {
  graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {4, 8}));
  (void)graph.set_outputs(x);
  PipelineConfig config(4);
  config.set_input_format(x, layout::TensorFormat{kF16, default_automatic_layout(4, 2)});
  const auto programs = plan_finalists(graph, config, Zel21CostModel{}, 0);
  ASSERT_TRUE(programs.has_value());
  ASSERT_EQ(programs->size(), 1u);
  EXPECT_TRUE(programs->front().operations.empty());
  EXPECT_EQ(programs->front().outputs, std::vector<MidValueId>{MidValueId(0)});
  EXPECT_EQ(programs->front().inputs,
            (std::vector<MidInput>{MidInput{"x", GraphInputKind::Host, MidValueId(0)}}));
}

// The graph has no operations, so these errors can only come from the checks made ahead of the
// search. Each case spoils one setting of an otherwise valid configuration.
TEST(PlanningDriverTest, ConfigurationIsCheckedBeforePlanningEvenWithoutOperations) {
  graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {4, 8}));
  (void)graph.set_outputs(x);
  struct Case {
    const char* name;
    std::function<void(PipelineConfig&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"no tile memory", [](PipelineConfig& c) { c.tile_memory = 0; },
       "invalid pipeline configuration: tile memory budget is 0 bytes"},
      {"largest reservation", [](PipelineConfig& c) { c.standard_reservation = UINT64_MAX; },
       "invalid pipeline configuration: standard reservation of 18446744073709551615 bytes leaves nothing of "
       "the tile memory budget of 586960 bytes"},
      {"8-bit scale",
       [&](PipelineConfig& c) {
         // The input is registered a second time with another precision, replacing the F16 set by
         // the loop; the lambda captures by reference to reach x.
         c.set_automatic_input(x, layout::Precision{layout::Precision::F8F143{-128}});
       },
       "invalid pipeline configuration: 8-bit scale exponent -128 of graph input ValueId(0) is outside "
       "-32..=31"},
      {"more tiles than the topology", [](PipelineConfig& c) { c.tile_count = 1473; },
       "invalid pipeline configuration: tile count 1473 exceeds the 1472 tiles of the topology"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh configuration for each case keeps one case's change from leaking into the next.
    PipelineConfig config(4);
    config.set_automatic_input(x, kF16);
    c.change(config);
    EXPECT_THAT(plan_finalists(graph, config, Zel21CostModel{}, 1), IsErr(c.error));
  }
}

TEST(PlanningDriverTest, PlansAPerceptron) {
  Perceptron p;
  const auto program = lower(p.graph, p.config, Zel21CostModel{});
  ASSERT_TRUE(program.has_value()) << zel_platform::display_string(program.error());
  EXPECT_EQ(program->tile_count, 4);
  ASSERT_EQ(program->outputs.size(), 1u);
  // Values are looked up by the index of their id, and the origin ties the planned output back to
  // the graph value it computes.
  EXPECT_EQ(program->values[program->outputs.front().index()].origin, p.activated);
  // Cycle sums saturate, so UINT64_MAX would mean a plan that could not be priced and not a real
  // total.
  EXPECT_LT(program->estimated_cycles, UINT64_MAX);
  EXPECT_TRUE(branch_fits_memory(program->peak_memory, p.config));
}

// Vectors and scalars of automatic inputs get layouts that resolve, so they can be estimated before their
// first consumer fixes them.
TEST(PlanningDriverTest, LowRankAutomaticInputsPlan) {
  graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {1, 64, 128}));
  const auto w = unwrap(graph.input("w", GraphInputKind::Parameter, {1, 128, 128}));
  const auto bias = unwrap(graph.input("bias", GraphInputKind::Parameter, {128}));
  const auto scalar = unwrap(graph.input("scalar", GraphInputKind::Host, {}));
  const auto product = unwrap(graph.gemm(x, w, graph::GemmOptions{}));
  const auto scaled = unwrap(graph.add(product, scalar));
  const auto shifted = unwrap(graph.add(scaled, bias));
  (void)graph.set_outputs(shifted);
  PipelineConfig config(4);
  config.planning_beam_width = 4;
  for (const auto value : {x, w, bias, scalar}) config.set_automatic_input(value, kF16);
  // With one axis the default layout tiles the last axis, counted from the end. With none there is
  // nothing to split, so the axis list is empty and the value lies on 1 tile even though 4 are
  // configured.
  EXPECT_EQ(default_automatic_layout(4, 1).tiling.axes.at(0).axis,
            layout::TensorAxis{layout::TensorAxis::FromEnd{1}});
  EXPECT_TRUE(default_automatic_layout(4, 0).tiling.axes.empty());
  EXPECT_EQ(default_automatic_layout(4, 0).tiling.tile_count, 1);
  // The scalar and the bias enter through broadcasting additions after the product, so both
  // low-rank layouts take part in a complete plan.
  const auto program = lower(graph, config, Zel21CostModel{});
  ASSERT_TRUE(program.has_value()) << zel_platform::display_string(program.error());
}

TEST(PlanningDriverTest, WideningOnlyTheDefaultCatalogue) {
  const PipelineConfig config(64);
  const std::vector<graph::TensorShape> shapes{{1, 60, 60}};
  const auto widened = widened_catalogue(config, shapes);
  ASSERT_TRUE(widened.has_value());
  ASSERT_GT(widened->operator_candidates.size(), config.operator_candidates.size());
  // The default candidates must remain a prefix of the widened list, in the same order.
  EXPECT_TRUE(std::equal(config.operator_candidates.begin(), config.operator_candidates.end(),
                         widened->operator_candidates.begin()));
  // Compares every pair with operator== directly, so the check does not depend on the hash that
  // the removal of duplicates uses.
  for (std::size_t i = 0; i < widened->operator_candidates.size(); ++i) {
    for (std::size_t j = i + 1; j < widened->operator_candidates.size(); ++j) {
      ASSERT_FALSE(widened->operator_candidates[i] == widened->operator_candidates[j]) << i << " " << j;
    }
  }
  // Dropping one candidate is enough to make the list differ from the default, which must turn the
  // widening off.
  PipelineConfig changed = config;
  changed.operator_candidates.pop_back();
  EXPECT_FALSE(widened_catalogue(changed, shapes).has_value());
  PipelineConfig off = config;
  off.shape_aware_tile_counts = false;
  EXPECT_FALSE(widened_catalogue(off, shapes).has_value());
}

std::vector<MidProgram> plan_at(std::size_t threads, const graph::ComputeGraph& graph,
                                const PipelineConfig& config, const CountingCostModel& cost) {
  // The limit holds while this object lives, so it covers the planning call and ends when the
  // function returns.
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  auto programs = plan_finalists(graph, config, cost, 3);
  EXPECT_TRUE(programs.has_value());
  // EXPECT_TRUE does not stop the function, so a failed run returns an empty list here instead of
  // reading a missing value.
  return programs.has_value() ? std::move(*programs) : std::vector<MidProgram>{};
}

TEST(PlanningDriverTest, SameProgramsOnOneAndEightThreads) {
  // The pool takes its worker slots when it is created: create it before any limit is set.
  ASSERT_TRUE(zel_platform::planning_pool().has_value());
  Perceptron p;
  const CountingCostModel one = thread_noting_cost();
  const CountingCostModel eight = thread_noting_cost();
  eight.counts->wait_for_company = std::chrono::seconds(2);
  const auto sequential = plan_at(1, p.graph, p.config, one);
  const auto parallel = plan_at(8, p.graph, p.config, eight);
  // Whole programs are compared, not just their costs: the order in which threads finish must not
  // change which plans are chosen or how they are numbered.
  EXPECT_EQ(sequential, parallel);
  EXPECT_GT(one.counts->implementations_built.load(), 0u);
  // A machine whose pool has a single thread can show just one, so the bound is the smaller of 2
  // and the pool's size: a pool of 1 requires 1, a pool of 8 requires 2.
  EXPECT_GE(eight.counts->threads.size(),
            std::min<std::size_t>(2, zel_platform::planning_pool().value()->thread_count()));
}

// One run's cache holds one implementation per distinct key: built once each on one thread, and the same
// keys however many threads raced to build them.
TEST(PlanningDriverTest, MemoisedImplementationsPerDistinctKey) {
  ASSERT_TRUE(zel_platform::planning_pool().has_value());
  Perceptron p;
  // Calls the search directly so that the memoising cost model stays in reach and its number of
  // cached implementations can be read afterwards. Each run builds its own memo, so nothing
  // carries over from the sequential run to the parallel one.
  const auto run = [&](std::size_t threads, const CountingCostModel& cost) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const estimate::cycles::MemoizedCostModel<CountingCostModel> memoized(cost, p.config.tile_count);
    auto initial = initial_state(p.graph, p.config);
    EXPECT_TRUE(initial.has_value());
    const RegionPlanningConstraints unconstrained;
    const std::set<MidValueId> unprotected;
    const RegionToPlan region{p.graph.operations(), p.graph.outputs(), initial->values,
                              p.graph.shapes(),     unconstrained,     unprotected};
    auto beam = lower_operation_candidates(region, p.graph, p.config, memoized, initial->state);
    EXPECT_TRUE(beam.has_value());
    return memoized.cached_implementations();
  };
  const CountingCostModel one = thread_noting_cost();
  const std::size_t sequential = run(1, one);
  // On one thread nobody can race for a key, so builds and cached entries must be equal.
  EXPECT_EQ(one.counts->implementations_built.load(), sequential);
  const CountingCostModel eight = thread_noting_cost();
  EXPECT_EQ(run(8, eight), sequential);
  // Two threads may build the same key at once and one result is then dropped, so the build count
  // may exceed the number of keys but not fall below it.
  EXPECT_GE(eight.counts->implementations_built.load(), sequential);
}

}  // namespace
}  // namespace zel_codegen::mid::planner
