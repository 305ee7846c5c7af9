// The full-size perceptron that the benchmarks plan (729 × 1152 by 1152 × 4304, GeLU, by 4304 × 1152, every
// input planner-chosen in half precision, on 1472 tiles), and its resolved first finalist, planned once per
// process (benchmark and test code only).
#pragma once

#include <cstdlib>
#include <utility>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::perceptron {

struct Problem {
  graph::ComputeGraph graph;
  mid::PipelineConfig config;
};

inline Problem problem() {
  Problem p{{}, mid::PipelineConfig(zel_platform::ZEL21_TILE_COUNT)};
  graph::ComputeGraph& g = p.graph;
  const auto input = *g.input("input", graph::GraphInputKind::Host, {729, 1152});
  const auto up = *g.input("up", graph::GraphInputKind::Parameter, {1152, 4304});
  const auto down = *g.input("down", graph::GraphInputKind::Parameter, {4304, 1152});
  const auto hidden = *g.gemm(input, up, graph::GemmOptions{});
  (void)g.set_outputs(*g.gemm(*g.gelu(hidden), down, graph::GemmOptions{}));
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

}  // namespace zel_codegen::perceptron
