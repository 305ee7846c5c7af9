// Named checks of kernel instances planned end to end: a graph is planned, expanded, projected onto its tiles
// and its padding clears reused, then the kernel runs are planned and materialised at synthetic addresses.
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/kernel/build.hpp"
#include "zel_codegen/kernel/mod.hpp"
#include "zel_codegen/low/expand/tests/fixture.hpp"
#include "zel_codegen/low/expand/tests/support.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_platform/check.hpp"

namespace {

using namespace zel_codegen;
using low::graph::BlockValueId;
using low::graph::KernelRun;
using mid::layout::AmpOrder;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Padding;
using mid::layout::Precision;
using mid::layout::TensorFormat;
using mid::layout::TensorTiling;
using mid::operator_::TileKernelSpec;
using zel_codegen::graph::GraphInputKind;
using zel_platform::check::unwrap;

// The result of the kernel check pipeline: the per-tile program, its plan and synthetic shard addresses.
struct Pipeline {
  // The plan and the addresses below are both derived from this program and are valid only
  // together with it.
  low::LowProgram program;
  kernel::build::KernelBuildPlan plan;
  // Converted to the placement's address type on each materialize call.
  std::map<BlockValueId, std::uint32_t> addresses;

  [[nodiscard]] std::expected<ComputeStep, kernel::KernelMaterializationError> materialize(
      const KernelRun& run) const {
    // No overrides are passed, so every operand must have an address in the map.
    return kernel::materialize_kernel_run(run, program.graph().shards, addresses, plan, {});
  }
};

// Runs the stages in their required order: the graph is lowered, expanded to tiles, and only then
// can the plan and the addresses be derived from the resulting program.
Pipeline run_pipeline(const zel_codegen::graph::ComputeGraph& graph, const mid::PipelineConfig& config) {
  const mid::MidProgram mid_program =
      unwrap(mid::planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));
  Pipeline result{unwrap(low::expand::tests::lower_to_tiles(mid_program, false)), {}, {}};
  result.plan = unwrap(kernel::build::KernelBuildPlan::from_program(result.program));
  for (const low::graph::BlockValue& shard : result.program.graph().shards) {
    // Gives every shard an address of its own without running placement: ids 0, 1 and 2 land at
    // 0x60000, 0x70000 and 0x80000.
    result.addresses.emplace(shard.id, 0x60000U + 0x10000U * shard.id.value);
  }
  return result;
}

const Precision kF16{Precision::F16{}};

}  // namespace

// Adds two inputs whose three rows are split in two and padded. Materialising succeeds only if
// each operand view is one byte span, so the views have to take the padding in and leave no gaps.
ZEL_CHECK(kernel::tests, packed_add_keeps_padding_in_dense_operand_views) {
  zel_codegen::graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {2, 3, 32}));
  const auto y = unwrap(graph.input("y", GraphInputKind::Host, {2, 3, 32}));
  (void)unwrap(graph.set_outputs(unwrap(graph.add(x, y))));
  mid::PipelineConfig config(2);
  mid::layout::AxisTiling rows = low::expand::tests::tiling(2, 2, 1, Padding::Zero);
  // Pads the rows of a shard to a multiple of 4, more than the three rows of the inputs could
  // fill.
  rows.shard_padding_multiple = 4;
  const TensorFormat format{
      kF16, Layout{ElementOrder{ElementOrder::Amp{AmpOrder::Left}},
                   TensorTiling{2, 1, {rows, low::expand::tests::tiling(1, 1, 16, Padding::Zero)}},
                   MemoryClass::Zel21Standard}};
  config.set_input_format(x, format);
  config.set_input_format(y, format);
  const Pipeline pipeline = run_pipeline(graph, config);
  std::size_t adds = 0;
  for (const KernelRun& run : pipeline.program.graph().kernel_runs) {
    // The program also holds other kernels, such as padding clears, which this check does not
    // judge.
    if (!run.kernel().is<TileKernelSpec::Add>()) continue;
    ++adds;
    // The addition has to work directly in the inputs' amp order, with no detour through
    // row-major.
    ZEL_ASSERT_EQ(run.requirements().output.format.layout.order,
                  ElementOrder{ElementOrder::Amp{AmpOrder::Left}});
    (void)unwrap(pipeline.materialize(run));
  }
  // Without this count the loop would also pass on a program that had no additions left.
  ZEL_ASSERT_EQ(adds, std::size_t{2});
}

// Adds a bias that broadcasts over the first axis while the columns are split four ways. Each
// addition must read only its own part of the bias, as one byte span.
ZEL_CHECK(kernel::tests, column_sharded_add_partitions_multi_row_broadcast_parameters) {
  zel_codegen::graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {8, 4, 32}));
  const auto bias = unwrap(graph.input("bias", GraphInputKind::Host, {1, 4, 32}));
  (void)unwrap(graph.set_outputs(unwrap(graph.add(x, bias))));
  mid::PipelineConfig config(4);
  // Tiles the last axis alone, by 4, for both inputs, so that x and its bias are cut at the same
  // columns.
  const TensorFormat format{
      kF16, Layout{ElementOrder{ElementOrder::RowMajor{}},
                   TensorTiling{4, 1, {low::expand::tests::tiling(1, 4)}}, MemoryClass::Zel21Standard}};
  config.set_input_format(x, format);
  config.set_input_format(bias, format);
  const Pipeline pipeline = run_pipeline(graph, config);
  for (const KernelRun& run : pipeline.program.graph().kernel_runs) {
    if (!run.kernel().is<TileKernelSpec::Add>()) continue;
    (void)unwrap(pipeline.materialize(run));
    // Input 1 is the right operand, and its last extent holds the columns.
    const auto& extent = run.inputs.at(1).views.at(0).extents.back();
    // 32 columns over 4 parts leave 8 each. A width of 32 would mean that the whole bias was
    // passed.
    ZEL_ASSERT_EQ(extent.physical_end - extent.start, std::uint32_t{8});
  }
}
