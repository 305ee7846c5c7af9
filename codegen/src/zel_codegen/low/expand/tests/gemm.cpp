// Self-checks of planned matrix products expanded onto tiles: interned kernel metadata, phase provenance and
// the initialise-then-accumulate order of blocked GEMM runs.
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/low/expand/tests/support.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/mid/test_support/expansion.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::low::expand::tests {

using mid::operator_::GemmKernelMode;
using mid::operator_::TileKernelSpec;
using zel_codegen::graph::GraphInputKind;
using zel_platform::CheckRng;
using zel_platform::check::unwrap;

// Plans and lowers 32 random matrix products, then checks the resulting tile graph as a whole and
// each tile's kernel runs in work order.
ZEL_CHECK(low::expand::tests, randomized_blocked_gemms_expand_to_tile_kernel_phases) {
  CheckRng rng(0x67656d6d);
  for (int c = 0; c < 32; ++c) {
    std::size_t gemm_runs = 0;
    // Gives 1, 2, 4 or 8 tiles. The row count below is a multiple of 8 * tiles, so an even row
    // split leaves each tile at least 8 rows of the left operand.
    const auto tiles = static_cast<std::uint16_t>(1U << rng.uniform_inclusive(0U, 3U));
    const std::uint32_t rows = 8 * rng.uniform_inclusive(1U, 4U) * tiles;
    const std::uint32_t inner = 64 * rng.uniform_inclusive(1U, 4U);
    const std::uint32_t columns = 64 * rng.uniform_inclusive(1U, 4U);

    zel_codegen::graph::ComputeGraph graph;
    const auto left = unwrap(graph.input("left", GraphInputKind::Host, {rows, inner}));
    const auto right = unwrap(graph.input("right", GraphInputKind::Parameter, {inner, columns}));
    (void)unwrap(graph.set_outputs(unwrap(graph.gemm(left, right, zel_codegen::graph::GemmOptions{}))));
    const std::uint16_t counts[] = {tiles};
    mid::PipelineConfig config = mid::PipelineConfig(tiles).with_active_tile_counts(counts);
    config.set_input_format(left, row_split(tiles));
    config.set_input_format(right, row_split(tiles));
    const mid::MidProgram program =
        unwrap(mid::planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));
    const LowProgram lowered =
        unwrap(mid::test_support::lower_to_tiles(program, config.diagnostic_checkpoints));
    const graph::TileGraph& tile_graph = lowered.graph();

    const auto& runs = tile_graph.kernel_runs;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        // Compares contents first and then pointers: runs with equal metadata must share one
        // object. Stopping at the first equal run is enough, because every later member of a group
        // is compared with the group's first.
        if (*runs[j].metadata == *runs[i].metadata) {
          ZEL_ASSERT(runs[j].metadata == runs[i].metadata, "case {}", c);
          break;
        }
      }
    }
    for (const graph::ExchangePhase& phase : tile_graph.exchange_phases) {
      ZEL_ASSERT(phase.provenance.operation.has_value());
      // A phase must name the operation it serves. It may leave out the value only when it gathers
      // operator inputs.
      ZEL_ASSERT(phase.provenance.value.has_value() ||
                 phase.provenance.reason == graph::WorkReason::OperatorInputs);
    }
    for (const TileWorkList& list : lowered.tiles) {
      // Output windows already written on this tile. The set is made anew for each tile, since
      // every tile has to initialise its own windows.
      std::set<std::vector<std::pair<std::uint32_t, std::uint32_t>>> written;
      for (const TileWorkRef& item : lowered.work(list)) {
        const auto* kernel = item.get_if<TileWorkRef::Kernel>();
        if (kernel == nullptr) continue;
        const auto* gemm = kernel->run.kernel().get_if<TileKernelSpec::Gemm>();
        if (gemm == nullptr) continue;
        ++gemm_runs;
        const graph::WorkProvenance& provenance = kernel->run.provenance();
        ZEL_ASSERT(provenance.reason == graph::WorkReason::OperatorKernel);
        ZEL_ASSERT(provenance.operation.has_value() && provenance.value.has_value());
        std::vector<std::pair<std::uint32_t, std::uint32_t>> key;
        // The key is the start and physical end on each axis, so runs count as writing the same
        // window only if all these bounds agree.
        for (const auto& extent : kernel->run.output.extents)
          key.emplace_back(extent.start, extent.physical_end);
        // `insert` reports whether the window is new. If three runs write one window, the first
        // must initialise it and the other two must accumulate; any other order would add to unset
        // memory or discard earlier partial sums.
        const bool first = written.insert(key).second;
        ZEL_ASSERT(gemm->mode == (first ? GemmKernelMode::Initialize : GemmKernelMode::Accumulate), "case {}",
                   c);
        ZEL_ASSERT(kernel->run.inputs.size() == 2);
        for (const auto& operand : kernel->run.inputs) ZEL_ASSERT(operand.views.size() == 1);
        // Accepts a match on any axis, so the check doesn't depend on where the planner's layout
        // puts the inner or column dimension.
        const auto spans = [](const graph::ShardViewRef view, std::uint32_t length) {
          return std::ranges::any_of(
              view.extents, [&](const auto& extent) { return extent.physical_end - extent.start == length; });
        };
        ZEL_ASSERT(spans(kernel->run.inputs[0].views[0], gemm->inner_block));
        ZEL_ASSERT(spans(kernel->run.output, gemm->output_columns));
      }
    }
    // The run properties hold trivially without a GEMM run.
    ZEL_ASSERT(gemm_runs > 0, "case {}", c);
  }
}

}  // namespace zel_codegen::low::expand::tests
