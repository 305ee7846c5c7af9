// Self-check of element-wise fusion: an addition is fused into its GeLU or layer-normalisation consumer only
// when its result is not a program output, the fused program is cheaper, and its fused kernel runs meet the
// kernel calling convention after expansion.
#include <cstdint>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/estimate/mid.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/kernel/abi.hpp"
#include "zel_codegen/mid/elementwise.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/mid/test_support/expansion.hpp"
#include "zel_platform/check.hpp"

namespace zel_codegen::mid::elementwise {

// Runs four cases, a bias with GeLU and a residual with layer normalisation, each with the sum
// private and then with the sum also an output. Each case goes through planning and resolution
// before fusion, and the fused programs are lowered to tiles as well.
ZEL_CHECK(mid::elementwise::tests, fusion_preserves_live_add_results_and_matches_kernel_contracts) {
  using zel_codegen::graph::GraphInputKind;
  using zel_platform::check::unwrap;
  const layout::Precision f16{layout::Precision::F16{}};
  for (const bool norm : {false, true}) {
    for (const bool live_add : {false, true}) {
      zel_codegen::graph::ComputeGraph graph;
      const auto x = unwrap(graph.input("x", GraphInputKind::Host, {2, 4, 384}));
      // The right-hand shape decides which fusion is possible: one row of 384 shared by the 2 × 4
      // rows is a bias vector, while a full 2 × 4 × 384 tensor is a residual.
      const auto rhs = unwrap(graph.input(
          "rhs", GraphInputKind::Host,
          norm ? zel_codegen::graph::TensorShape{2, 4, 384} : zel_codegen::graph::TensorShape{1, 1, 384}));
      const auto s = unwrap(graph.add(x, rhs));
      PipelineConfig config(4);
      config.set_automatic_input(x, f16);
      config.set_automatic_input(rhs, f16);
      zel_codegen::graph::ValueId y;
      if (norm) {
        const auto gamma = unwrap(graph.input("gamma", GraphInputKind::Parameter, {1, 1, 384}));
        const auto beta = unwrap(graph.input("beta", GraphInputKind::Parameter, {1, 1, 384}));
        config.set_automatic_input(gamma, f16);
        config.set_automatic_input(beta, f16);
        y = unwrap(graph.layer_norm(s, gamma, beta));
      } else {
        y = unwrap(graph.gelu(s));
      }
      // Handing out s keeps the addition's own result alive, so no fused kernel may replace it.
      if (live_add) {
        (void)unwrap(graph.set_outputs(s, y));
      } else {
        (void)unwrap(graph.set_outputs(y));
      }
      const MidProgram mid = unwrap(planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));
      const MidProgram resolved = unwrap(implementation::resolve(mid));
      const std::optional<MidProgram> fused = with_elementwise_fusions(resolved);
      ZEL_ASSERT(fused.has_value() == !live_add, "norm={}", norm);
      if (!fused) continue;
      // The comparison uses a fresh estimate of the unfused program, since fusion also judges by
      // fresh estimates and ignores stored ones.
      const auto unfused = unwrap(estimate::mid::analyze(resolved, {}));
      ZEL_ASSERT(fused->estimated_cycles < unfused.first.total);
      const low::LowProgram lowered = unwrap(mid::test_support::lower_to_tiles(*fused, false));
      std::int32_t fused_runs = 0;
      for (const low::graph::KernelRunRef run : lowered.graph().kernel_runs) {
        if (!run.kernel().is<operator_::TileKernelSpec::BiasGelu>() &&
            !run.kernel().is<operator_::TileKernelSpec::AddLayerNorm>()) {
          continue;
        }
        (void)unwrap(kernel::abi::validate_kernel_run(run));
        ++fused_runs;
      }
      // The exact count keeps the loop from passing without having validated a single fused run.
      ZEL_ASSERT_EQ(fused_runs, 4);
    }
  }
}

}  // namespace zel_codegen::mid::elementwise
