// The memoised cost model must not change what the candidate search chooses: shortlists and their metrics are
// the same on 1 and 8 threads, with cold and with warm caches, and equal the unmemoised model's prices.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/candidates.hpp"
#include "zel_codegen/mid/candidates/demand.hpp"
#include "zel_codegen/mid/candidates/search.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/target.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::mid::candidates::search {
namespace {

using estimate::cycles::MemoizedCostModel;
using estimate::cycles::Zel21CostModel;
using graph::TensorShape;
using layout::TensorType;
using operator_::OperatorPlan;

layout::TensorFormat split(std::uint16_t tiles, std::size_t axis_from_end) {
  return layout::TensorFormat{
      layout::Precision{layout::Precision::F16{}},
      layout::Layout{layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                     layout::TensorTiling{
                         tiles,
                         1,
                         {layout::AxisTiling::simple(
                             {.axis = layout::TensorAxis::from_end(axis_from_end), .partitions = tiles})}},
                     layout::MemoryClass::Zel21Standard}};
}

// One operation of a small graph, with everything a candidate search borrows.
struct SearchCase {
  std::string name;
  graph::ComputeGraph graph;
  std::size_t index = 0;
  PipelineConfig config;
  std::vector<TensorType> inputs;
  std::vector<std::uint8_t> parameters;
  TensorShape output;
  std::map<graph::ValueId, std::uint64_t> use_counts;
  demand::OutputDemands demands;

  explicit SearchCase(std::uint16_t tiles) : config(tiles) {}

  void finish() {
    for (const graph::Operation& operation : graph.operations()) {
      for (const graph::ValueId value : operation.inputs) ++use_counts[value];
    }
    for (const graph::Operation& operation : graph.operations()) {
      for (const graph::ValueId value : operation.results) {
        if (use_counts.find(value) == use_counts.end()) ++use_counts[value];
      }
    }
    demands = demand::OutputDemands(graph.operations(), graph.shapes(), config);
  }

  [[nodiscard]] CandidateSearch search() const {
    const auto operations = std::span(graph.operations());
    return CandidateSearch(operations[index], operations.subspan(index + 1), index + 1 == operations.size(),
                           use_counts, config, demands);
  }
};

// The perceptron of the search benchmark: its two GEMMs on all tiles.
std::vector<SearchCase> perceptron_cases() {
  std::vector<SearchCase> cases;
  for (const std::size_t index : {std::size_t{0}, std::size_t{2}}) {
    constexpr std::uint16_t kTiles = zel_platform::ZEL21_TILE_COUNT;
    SearchCase c(kTiles);
    c.name = "perceptron operation " + std::to_string(index);
    const auto input = *c.graph.input("input", graph::GraphInputKind::Host, {1, 729, 1152});
    const auto up = *c.graph.input("up", graph::GraphInputKind::Parameter, {1, 1152, 4304});
    const auto down = *c.graph.input("down", graph::GraphInputKind::Parameter, {1, 4304, 1152});
    const auto hidden = *c.graph.gemm(input, up, graph::GemmOptions{});
    const auto activated = *c.graph.gelu(hidden);
    const auto output = *c.graph.gemm(activated, down, graph::GemmOptions{});
    (void)c.graph.set_outputs(output);
    c.index = index;
    const std::uint32_t k = index == 0 ? 1152 : 4304;
    const std::uint32_t n = index == 0 ? 4304 : 1152;
    c.inputs = {TensorType{{1, 729, k}, split(kTiles, 2)}, TensorType{{1, k, n}, split(kTiles, 2)}};
    c.parameters = {0, 1};
    c.output = {1, 729, n};
    c.finish();
    cases.push_back(std::move(c));
  }
  return cases;
}

// One attention block of 8 heads over a sequence of 256, heads spread over the tiles.
SearchCase attention_case() {
  constexpr std::uint16_t kTiles = 64;
  SearchCase c(kTiles);
  c.name = "attention";
  const TensorShape shape{8, 256, 64};
  const auto q = *c.graph.input("q", graph::GraphInputKind::Host, shape);
  const auto k = *c.graph.input("k", graph::GraphInputKind::Host, shape);
  const auto v = *c.graph.input("v", graph::GraphInputKind::Host, shape);
  const auto out = *c.graph.attention(q, k, v, graph::AttentionOptions{});
  (void)c.graph.set_outputs(out);
  c.index = 0;
  c.inputs = {TensorType{shape, split(kTiles, 2)}, TensorType{shape, split(kTiles, 2)},
              TensorType{shape, split(kTiles, 2)}};
  c.parameters = {0, 0, 0};
  c.output = shape;
  c.finish();
  return c;
}

struct Priced {
  std::vector<OperatorPlan> plans;
  std::vector<planner::PlanMetrics> metrics;
  bool operator==(const Priced&) const = default;
};

template <class Model>
Priced price(std::vector<OperatorPlan> plans, const SearchCase& c, const Model& cost) {
  Priced priced{std::move(plans), {}};
  for (const OperatorPlan& plan : priced.plans)
    priced.metrics.push_back(plan_metrics(cost, plan, c.inputs, c.output));
  return priced;
}

// Cold: a new cost model and a new search. Warm: the same search again (its plan cache and the model's caches
// filled), then a new search over the warm model (enumeration priced from the caches).
std::vector<Priced> run(const SearchCase& c, std::size_t threads) {
  return zel_platform::pool::with_thread_limit(threads, [&] {
    const MemoizedCostModel<Zel21CostModel> cost(Zel21CostModel{}, c.config.tile_count);
    const std::vector<std::uint8_t> fixed(c.inputs.size(), 0);
    std::vector<Priced> results;
    CandidateSearch search = c.search();
    for (int pass = 0; pass < 2; ++pass) {
      auto plans = search.generate(c.inputs, c.parameters, fixed, c.output, cost);
      EXPECT_TRUE(plans.has_value()) << c.name;
      results.push_back(price(plans ? std::move(*plans) : std::vector<OperatorPlan>{}, c, cost));
    }
    CandidateSearch fresh = c.search();
    auto plans = fresh.generate(c.inputs, c.parameters, fixed, c.output, cost);
    EXPECT_TRUE(plans.has_value()) << c.name;
    results.push_back(price(plans ? std::move(*plans) : std::vector<OperatorPlan>{}, c, cost));
    return results;
  });
}

TEST(PricingEqualityTest, ShortlistsAndMetricsDoNotDependOnThreadsOrCaches) {
  std::vector<SearchCase> cases = perceptron_cases();
  cases.push_back(attention_case());
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Priced> single = run(c, 1);
    ASSERT_EQ(single.size(), 3U);
    ASSERT_FALSE(single[0].plans.empty());
    EXPECT_EQ(single[1], single[0]);
    EXPECT_EQ(single[2], single[0]);
    // The unmemoised model prices every plan alike.
    EXPECT_EQ(price(single[0].plans, c, Zel21CostModel{}), single[0]);
    const std::vector<Priced> parallel = run(c, 8);
    ASSERT_EQ(parallel.size(), 3U);
    for (const Priced& priced : parallel) EXPECT_EQ(priced, single[0]);
    // A fingerprint of the results in the test's XML report, to compare builds with each other.
    const std::string text =
        zel_platform::debug_string(single[0].plans) + zel_platform::debug_string(single[0].metrics);
    testing::Test::RecordProperty(c.name, std::to_string(std::hash<std::string>{}(text)));
  }
}

}  // namespace
}  // namespace zel_codegen::mid::candidates::search
