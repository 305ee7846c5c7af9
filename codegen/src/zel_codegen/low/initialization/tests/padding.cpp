// Self-checks of the removal of padding clears that load-time initialisation makes redundant.
#include "zel_codegen/low/initialization/tests/fixture.hpp"

#include <memory>
#include <vector>

#include "zel_codegen/low/initialization.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_platform/check.hpp"

namespace zel_codegen::low::initialization::tests {

using graph::BlockValueId;
using graph::KernelRun;
using mid::operator_::TileKernelSpec;
namespace ts = test_support;

namespace {
// Takes the program by value, so the pass filters a private work list. For the fixture, 1 means
// the clear was removed and 2 that it was kept.
std::size_t work_after_pass(LowProgram program) {
  reuse_finite_padding(program);
  return program.tiles[0].work.size();
}
}  // namespace

// Feeds the weights through a copy and varies what else is written: the copy from the parameter
// alone, the copy from a second source, then the parameter itself.
ZEL_CHECK(low::initialization::tests, parameter_copy_proof_rejects_mixed_sources) {
  LowProgram a = fixture();
  {
    graph::TileGraph& graph = graph::edit_tile_graph(a.tile_graph);
    graph::BlockValue copy_of_weights = graph.shards[1];
    copy_of_weights.id = BlockValueId{3};
    graph.shards.push_back(copy_of_weights);
    graph.local_copies.push_back(graph::LocalCopy{BlockValueId{1}, 0, BlockValueId{3}, 0, 256, {}});
    std::vector<KernelRun> runs = graph.kernel_runs.records();
    // The GEMM now reads shard 3, so its weights count as zero only if the proof follows the copy
    // back to shard 1.
    runs[1].inputs[1].views[0].shard = BlockValueId{3};
    graph.kernel_runs = runs;
  }
  LowProgram b = a;
  // Shard 3 now also receives 8 bytes from the GEMM result in shard 2, a computed root, so not all
  // its sources hold zeros.
  graph::edit_tile_graph(b.tile_graph)
      .local_copies.push_back(graph::LocalCopy{BlockValueId{2}, 0, BlockValueId{3}, 0, 8, {}});
  LowProgram c = b;
  // The computed bytes now land in shard 1. The parameter loses its zeros, and shard 3, copied
  // from it, cannot regain them.
  graph::edit_tile_graph(c.tile_graph).local_copies.back().destination = BlockValueId{1};
  reuse_finite_padding(a);
  reuse_finite_padding(b);
  reuse_finite_padding(c);
  ZEL_ASSERT_EQ(a.tiles[0].work.size(), 1U);
  ZEL_ASSERT_EQ(b.tiles[0].work.size(), 2U);
  ZEL_ASSERT_EQ(c.tiles[0].work.size(), 2U);
}

// The added run has no inputs and writes shard 2, already a GEMM output, while every shard stays
// F16. Only the check for attention kernels can therefore stop the pass.
ZEL_CHECK(low::initialization::tests, embedded_fp32_attention_state_prevents_f16_arena_reuse) {
  LowProgram program = fixture();
  graph::TileGraph& graph = graph::edit_tile_graph(program.tile_graph);
  KernelRun softmax(graph.kernel_runs[1]);
  softmax.inputs.clear();
  softmax.metadata = std::make_shared<const graph::KernelRunMetadata>(graph::KernelRunMetadata{
      softmax.provenance(), TileKernelSpec{TileKernelSpec::AttentionSoftmax{72, 729, 768}},
      softmax.requirements()});
  // The run goes into the graph's table but not into a work list, so the expected 2 items are
  // still the clear and the GEMM.
  graph.kernel_runs.push_back(std::move(softmax));
  ZEL_ASSERT_EQ(work_after_pass(std::move(program)), 2U);
}

ZEL_CHECK(low::initialization::tests, finite_padding_requires_zero_weights_and_no_other_consumers) {
  ZEL_ASSERT_EQ(work_after_pass(fixture()), 1U);
  // Each case breaks one condition of the fixture, and each must leave both work items in place.
  for (int k = 0; k < 5; ++k) {
    LowProgram program = fixture();
    graph::TileGraph& graph = graph::edit_tile_graph(program.tile_graph);
    // Run metadata is shared and const, so it is copied, changed and wrapped anew before the run
    // table is replaced.
    const auto set_fill = [&graph](TileKernelSpec kernel) {
      std::vector<KernelRun> runs = graph.kernel_runs.records();
      auto metadata = *runs[0].metadata;
      metadata.kernel = std::move(kernel);
      runs[0].metadata = std::make_shared<const graph::KernelRunMetadata>(std::move(metadata));
      graph.kernel_runs = runs;
    };
    switch (k) {
      case 0:
        graph.inputs.clear();
        break;
      case 1:
        // The result shard has nothing to do with the clear, which shows that the precision check
        // spans the whole graph.
        ts::edit_tensor_type(graph.shards[2],
                             [](mid::layout::TensorType& type) { type.format.precision = ts::kF32; });
        break;
      case 2:
        set_fill(fill(96, false));
        break;
      case 3:
        // Only row 0 holds data now, so the region is bytes 0..128 and the clear of bytes 224..256
        // lies outside it.
        ts::edit_extents(graph.shards[0], [](graph::ShardExtents& extents) { extents[0].logical_end = 1; });
        set_fill(fill(224, true));
        break;
      default:
        // Naming shard 0 as a graph output gives it a use beyond the product.
        graph.outputs.push_back(graph::ValueBlocks{mid::MidValueId{0}, {BlockValueId{0}}});
        break;
    }
    ZEL_ASSERT(work_after_pass(std::move(program)) == 2, "case {}", k);
  }
}

}  // namespace zel_codegen::low::initialization::tests
