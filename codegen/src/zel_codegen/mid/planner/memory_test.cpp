// Memory peaks of beam branches: what a branch is charged for the inputs that later operations read.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/estimate/tensor.hpp"
#include "zel_codegen/mid/implementation/test_support.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::mid::planner {
namespace {

using graph::GraphInputKind;
using implementation::test_support::kF16;
using zel_platform::check::unwrap;

// An automatic parameter that no operation has read yet holds a placeholder layout that cuts its
// second-to-last axis over the tiles: a matrix of fewer rows than tiles, or a normalisation vector, lies on
// the first tiles alone. A reader may spread it over all of them, so a branch is charged one even share of
// each such parameter per tile, not the placeholder's heap, while the parameter waits for its reader.
TEST(BeamMemoryPeakTest, AParameterNotYetReadCountsAtOneEvenSharePerTile) {
  constexpr std::uint16_t kTiles = 16;
  graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {1, 16, 8}));
  const auto w = unwrap(graph.input("w", GraphInputKind::Parameter, {8, 512}));
  const auto gamma = unwrap(graph.input("gamma", GraphInputKind::Parameter, {1, 1, 512}));
  const auto beta = unwrap(graph.input("beta", GraphInputKind::Parameter, {1, 1, 512}));
  const auto activated = unwrap(graph.gelu(x));
  const auto normed = unwrap(graph.layer_norm(unwrap(graph.gemm(activated, w, {})), gamma, beta));
  (void)unwrap(graph.set_outputs(normed));
  PipelineConfig config(kTiles);
  for (const graph::GraphInput& input : graph.inputs()) config.set_automatic_input(input.value, kF16);
  config.planning_beam_width = 2;

  // The branches after the first operation, planned alone.
  const estimate::cycles::Zel21CostModel cost;
  const InitialState initial = unwrap(initial_state(graph, config));
  const RegionPlanningConstraints unconstrained;
  const std::set<MidValueId> unprotected;
  const std::span<const graph::Operation> first = std::span(graph.operations()).first(1);
  const std::vector<graph::ValueId> first_outputs{activated};
  const auto planned = lower_operation_candidates(
      RegionToPlan{first, first_outputs, initial.values, graph.shapes(), unconstrained, unprotected}, graph,
      config, cost, initial.state);
  ASSERT_TRUE(planned.has_value());
  const BeamBranch& branch = planned->front();

  // Its peak after that operation with nothing read later, and as the first step of the whole graph.
  const PlanningCost priced(cost);
  const auto peak = [&](std::span<const graph::Operation> operations, std::span<const graph::ValueId> outputs,
                        std::vector<graph::ValueId> entry) {
    std::vector<MidValueId> entry_values;
    for (const graph::ValueId v : entry) entry_values.push_back(initial.values.at(v));
    const BeamBranch fresh{branch.values, branch.state, branch.operations, {}, {}};
    return beam_memory_peak(priced, fresh, RegionView{entry_values, operations, outputs, &graph}, 0);
  };
  const MemoryPeaks alone = peak(first, first_outputs, {x});
  const MemoryPeaks foreseen = peak(graph.operations(), graph.outputs(), {x, w, gamma, beta});

  std::uint64_t shares = 0;
  for (const graph::ValueId parameter : {w, gamma, beta}) {
    const MidValue& value = branch.state.get(initial.values.at(parameter));
    ASSERT_TRUE(branch.state.automatic_inputs.contains(value.id));
    const std::uint64_t bytes = unwrap(value.tensor_type.shape.element_count()) * 2;
    const std::uint64_t share = open_layout_floor(value.tensor_type);
    SCOPED_TRACE(zel_platform::debug_string(parameter));
    // One whole copy over the tiles, at most a word more than an even share; the placeholder holds more.
    EXPECT_GE(share * kTiles, bytes);
    EXPECT_LT(share, bytes / kTiles + 4);
    EXPECT_GT(estimate::tensor::maximum_shard_bytes(value.tensor_type), share);
    shares += share;
  }
  EXPECT_EQ(foreseen.standard, alone.standard + shares);
  EXPECT_EQ(foreseen.total, alone.total + shares);
  EXPECT_EQ(foreseen.interleaved, alone.interleaved);

  // A parameter that no later operation reads keeps its placeholder: no reader is left to choose another.
  const std::vector<graph::ValueId> with_gamma{activated, gamma};
  const MemoryPeaks kept = peak(first, with_gamma, {x, gamma});
  EXPECT_EQ(kept.standard, alone.standard + estimate::tensor::maximum_shard_bytes(
                                                branch.state.get(initial.values.at(gamma)).tensor_type));
}

// What the memory estimate keeps after each step: every graph value read later, found by its last reader.
TEST(LastReadsTest, EachValueReadWithItsLastReader) {
  graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {16, 64}));
  const auto w = unwrap(graph.input("w", GraphInputKind::Parameter, {64, 64}));
  const auto unread = unwrap(graph.input("unread", GraphInputKind::Parameter, {64, 64}));
  const auto activated = unwrap(graph.gelu(x));
  const auto product = unwrap(graph.gemm(activated, w, {}));
  const auto again = unwrap(graph.gelu(x));
  (void)unwrap(graph.set_outputs({unwrap(graph.gemm(again, w, {})), product, unread}));
  EXPECT_EQ(last_reads(graph.operations(), graph), (LastReads{{x, 2}, {w, 3}, {activated, 1}, {again, 3}}));
  EXPECT_EQ(last_reads(std::span(graph.operations()).first(2), graph),
            (LastReads{{x, 0}, {w, 1}, {activated, 1}}));
}

// A step that no branch passes reports its smallest peak with the allocations alive there, largest first:
// here a GEMM on one tile, its operands and product whole, with the streamed operand's read-past tail and
// every GEMM value padded to whole memory elements.
TEST(BeamMemoryPeakTest, ARefusalNamesTheAllocationsOfItsSmallestPeak) {
  graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {64, 128}));
  const auto w = unwrap(graph.input("w", GraphInputKind::Parameter, {128, 96}));
  const auto product = unwrap(graph.gemm(x, w, {}));
  (void)unwrap(graph.set_outputs(unwrap(graph.gelu(product))));
  PipelineConfig config(1);
  for (const graph::GraphInput& input : graph.inputs()) config.set_automatic_input(input.value, kF16);
  config.tile_memory = config.standard_reservation + 60'000;

  const auto planned = plan_finalists(graph, config, estimate::cycles::Zel21CostModel{}, 1);
  ASSERT_FALSE(planned.has_value());
  const auto* refused = planned.error().get_if<LoweringError::InsufficientMemory>();
  ASSERT_NE(refused, nullptr) << zel_platform::display_string(planned.error());
  EXPECT_EQ(refused->operation, graph.operations().front().id);
  // The streamed operand, 16 KiB and its tail, in standard memory; the product and the weight interleaved.
  using Shown = std::tuple<graph::ValueId, std::uint64_t, std::uint32_t, layout::MemoryClass>;
  std::vector<Shown> shown;
  for (const PeakValue& value : refused->largest_values)
    shown.emplace_back(value.origin, value.bytes, value.copies, value.layout.memory_class);
  using layout::MemoryClass;
  EXPECT_EQ(shown, (std::vector<Shown>{{x, 32768, 1, MemoryClass::Zel21Standard},
                                       {product, 32768, 1, MemoryClass::Zel21Interleaved},
                                       {w, 24576, 1, MemoryClass::Zel21Interleaved}}));
  EXPECT_EQ(refused->standard, 32768u);
  EXPECT_EQ(refused->interleaved, 57344u);
}

}  // namespace
}  // namespace zel_codegen::mid::planner
