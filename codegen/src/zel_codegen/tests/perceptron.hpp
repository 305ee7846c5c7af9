// The full-size perceptron (an input of 729 × 1152 by 1152 × 4304, GeLU, by 4304 × 1152, every input
// planner-chosen in half precision, on 1472 tiles), and the resolved first finalist of its unbatched form,
// planned once per process (benchmark and test code only).
#pragma once

#include <cstdlib>
#include <utility>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::tests::perceptron {

// A graph and the configuration to plan it with.
struct Problem {
  graph::ComputeGraph graph;
  mid::PipelineConfig config;
};

// The perceptron whose host input "input" has the shape `input_shape` ([729, 1152] or [1, 729, 1152]).
inline Problem problem(graph::TensorShape input_shape = {729, 1152}) {
  Problem p{{}, mid::PipelineConfig(zel_platform::ZEL21_TILE_COUNT)};
  graph::ComputeGraph& g = p.graph;
  const auto input = g.input("input", graph::GraphInputKind::Host, std::move(input_shape)).value();
  const auto up = g.input("up", graph::GraphInputKind::Parameter, {1152, 4304}).value();
  const auto down = g.input("down", graph::GraphInputKind::Parameter, {4304, 1152}).value();
  const auto hidden = g.gelu(g.gemm(input, up, graph::GemmOptions{}).value()).value();
  g.set_outputs(g.gemm(hidden, down, graph::GemmOptions{}).value()).value();
  const mid::layout::Precision f16{mid::layout::Precision::F16{}};
  for (const auto value : {input, up, down}) p.config.set_automatic_input(value, f16);
  return p;
}

// The resolved first finalist.
inline const mid::MidProgram& first_finalist() {
  static const mid::MidProgram program = [] {
    const Problem p = problem();
    auto finalists = mid::planner::plan_finalists(p.graph, p.config, estimate::cycles::Zel21CostModel{}, 1);
    if (!finalists || finalists->empty()) std::abort();
    auto resolved = mid::implementation::resolve(std::move(finalists->front()));
    if (!resolved) std::abort();
    return std::move(*resolved);
  }();
  return program;
}

}  // namespace zel_codegen::tests::perceptron
