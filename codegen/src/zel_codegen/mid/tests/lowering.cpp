// Named checks of layout padding and mid-level lowering boundaries: padded or refused axes, refused
// per-batch weights, and 8-bit casts placed before replication.
#include <algorithm>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/catalogue.hpp"
#include "zel_codegen/mid/implementation/test_support.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::mid::tests {
namespace {

using estimate::cycles::Zel21CostModel;
using graph::GraphInputKind;
using layout::AxisTiling;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Padding;
using layout::Precision;
using layout::TensorAxis;
using layout::TensorFormat;
using layout::TensorType;
using zel_platform::check::unwrap;

using implementation::test_support::kF16;
// Shared by the checks below, which compare precisions with ==, so their expected 8-bit format and
// the one they hand to the planner cannot drift apart.
const Precision kF8{Precision::F8F143{-4}};

// Passes `block` for both block sizes and leaves the trailing optional stride unset, so a caller
// chooses just the axis, its partitions, the block and what happens to an extent that the block
// does not divide.
AxisTiling axis_tiling(TensorAxis axis, std::uint16_t partitions, std::uint32_t block, Padding padding) {
  return AxisTiling{axis, partitions, 1, block, block, 1, padding, std::nullopt};
}

}  // namespace

// Draws a layout with one tiled axis and compares `padded_shape` with the same rounding worked out
// by hand: an extent the block does not divide is refused under Reject and rounded up under Zero,
// and the other axes must come back unchanged.
ZEL_CHECK(mid::tests, randomized_axis_tiling_applies_or_rejects_padding) {
  zel_platform::CheckRng rng(0x74696C65ULL);
  for (int c = 0; c < 128; ++c) {
    const auto rank = rng.uniform_inclusive<std::size_t>(1, 6);
    const auto tiled = rng.uniform_inclusive<std::size_t>(0, rank - 1);
    const auto extent = rng.uniform_inclusive<std::uint32_t>(1, 128);
    const auto block = rng.uniform_inclusive<std::uint32_t>(1, 32);
    const auto partitions = rng.uniform_inclusive<std::uint16_t>(1, 16);
    const auto replicas = rng.uniform_inclusive<std::uint16_t>(1, 4);
    const Padding padding = rng.below(2) == 0 ? Padding::Reject : Padding::Zero;
    graph::TensorShape shape;
    for (std::size_t i = 0; i < rank; ++i) shape.dims.push_back(rng.uniform_inclusive<std::uint32_t>(1, 128));
    // The loop above fills in all axes, so the tiled one is overwritten with the extent that the
    // expected result is computed from.
    shape.dims[tiled] = extent;
    const Layout layout{
        ElementOrder{ElementOrder::RowMajor{}},
        layout::TensorTiling{static_cast<std::uint16_t>(partitions * replicas),
                             replicas,
                             {axis_tiling(TensorAxis::from_start(static_cast<std::uint16_t>(tiled)),
                                          partitions, block, padding)}},
        MemoryClass::Zel21Standard};
    const auto padded = layout.padded_shape(shape);
    // Reject with an exact multiple is not an error: extent 96 in blocks of 32 falls through to
    // the size check below, while extent 97 must be refused with IndivisibleAxis.
    if (padding == Padding::Reject && extent % block != 0) {
      ZEL_ASSERT(!padded.has_value() && padded.error().is<layout::LayoutError::IndivisibleAxis>(),
                 "random case {}", c);
      continue;
    }
    const graph::TensorShape result = unwrap(padded);
    ZEL_ASSERT(result.dims.size() == rank, "random case {}", c);
    for (std::size_t i = 0; i < rank; ++i) {
      // Rounds up to a whole number of blocks by integer division: extent 65 with block 32 gives
      // (65 + 31) / 32 * 32 = 96. Partitions and replicas do not enter into it.
      const std::uint32_t expected = i == tiled ? (extent + block - 1) / block * block : shape.dims[i];
      ZEL_ASSERT(result.dims[i] == expected, "random case {}: axis {} is {}, not {}", c, i, result.dims[i],
                 expected);
    }
  }
}

ZEL_CHECK(mid::tests, randomized_gemm_lowering_rejects_per_batch_weights) {
  zel_platform::CheckRng rng(0x62617463ULL);
  for (int c = 0; c < 128; ++c) {
    // Starts at 2 because a batch of 1 would hold a single weight matrix, which is not a per-batch
    // weight.
    const auto batch = rng.uniform_inclusive<std::uint32_t>(2, 8);
    const auto rows = rng.uniform_inclusive<std::uint32_t>(1, 8);
    graph::ComputeGraph graph;
    const auto left = unwrap(graph.input("left", GraphInputKind::Host, {batch, rows, 64}));
    // The leading `batch` extent gives each batch its own 64 by 64 matrix. Building the graph is
    // unwrapped, so the refusal has to come from lowering and not from graph construction.
    const auto right = unwrap(graph.input("right", GraphInputKind::Parameter, {batch, 64, 64}));
    (void)unwrap(graph.set_outputs(unwrap(graph.gemm(left, right, graph::GemmOptions{}))));
    PipelineConfig config(1);
    config.set_automatic_input(left, kF16);
    config.set_automatic_input(right, kF16);
    const auto lowered = planner::lower(graph, config, Zel21CostModel{});
    ZEL_ASSERT(!lowered.has_value() && lowered.error().is<LoweringError::UnsupportedGemmBatching>(),
               "random case {}", c);
  }
}

// Builds the planner state by hand and calls `ensure_format` directly, so the two appended
// conversions can be inspected without a search choosing among alternatives.
ZEL_CHECK(mid::tests, fp8_conversion_precedes_operand_replication) {
  graph::ComputeGraph graph;
  const auto input = unwrap(graph.input("input", GraphInputKind::Host, {512, 64}));
  (void)unwrap(graph.gelu(input));
  const graph::OperationId gelu = graph.operations().at(0).id;
  // Rows are split over 64 tiles with one replica: 512 rows give 8 rows, or 512 elements, on each
  // tile. The 64 columns stay whole in one block.
  const Layout split{ElementOrder::amp(layout::AmpOrder::Left),
                     layout::TensorTiling{64,
                                          1,
                                          {axis_tiling(TensorAxis::from_end(2), 64, 1, Padding::Reject),
                                           axis_tiling(TensorAxis::from_end(1), 1, 64, Padding::Zero)}},
                     MemoryClass::Zel21Standard};
  planner::LoweringState state;
  state.values.push_back(
      MidValue{MidValueId(0), 0, TensorType{{512, 64}, TensorFormat{kF16, split}}, input, MidValueId(0)});
  planner::OperationList operations;
  // No tiled axis and 64 replicas on 64 tiles means that each tile holds the full 512 by 64
  // tensor. Precision and layout both differ from the source, so the request could be met in
  // either order.
  const TensorFormat required{kF8, Layout{ElementOrder::amp(layout::AmpOrder::Left),
                                          layout::TensorTiling{64, 64, {}}, MemoryClass::Zel21Standard}};
  const Zel21CostModel model;
  (void)planner::ensure_format(MidValueId(0), required, operator_::OperandMaterialization::Complete, gelu,
                               planner::PlanningCost(model), state, operations);
  // The order matters for cost: casting first converts 512 elements per tile and then copies 32768
  // bytes to each, whereas replicating first would copy 65536 bytes and convert 32768 elements on
  // each tile.
  ZEL_ASSERT_EQ(operations.size(), std::size_t{2});
  const operator_::ConversionPlan* cast = operations[0].conversion_plan();
  ZEL_ASSERT(cast != nullptr, "called `Option::unwrap()` on a `None` value");
  // The cast must leave the split layout untouched on both sides, which shows that no data was
  // spread before the precision changed.
  ZEL_ASSERT_EQ(cast->input.format.layout, split);
  ZEL_ASSERT_EQ(cast->output.format.layout, split);
  ZEL_ASSERT_EQ(cast->output.format.precision, kF8);
  const operator_::ConversionPlan* replicate = operations[1].conversion_plan();
  ZEL_ASSERT(replicate != nullptr, "called `Option::unwrap()` on a `None` value");
  // The second step starts from 8-bit data and ends in exactly the requested format, so the pair
  // together satisfies the operand.
  ZEL_ASSERT_EQ(replicate->input.format.precision, kF8);
  ZEL_ASSERT_EQ(replicate->output.format, required);
}

// The planner run takes about 6 s optimised and five to six minutes under the sanitizers.
ZEL_CHECK(mid::tests, fp8_mlp_retains_quantization_before_replication) {
  graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {1, 729, 1152}));
  const auto w0 = unwrap(graph.input("w0", GraphInputKind::Parameter, {1, 1152, 4304}));
  const auto w1 = unwrap(graph.input("w1", GraphInputKind::Parameter, {1, 4304, 1152}));
  const auto hidden = unwrap(graph.gelu(unwrap(graph.gemm(x, w0, graph::GemmOptions{}))));
  (void)unwrap(graph.set_outputs(unwrap(graph.gemm(hidden, w1, graph::GemmOptions{}))));
  PipelineConfig config(1472);
  for (const auto input : {x, w0, w1}) config.set_automatic_input(input, kF8);
  // Drops the candidate families and the concrete GEMMs but keeps the other concrete operators,
  // GeLU among them. The family added below is then the sole source of GEMM plans.
  std::erase_if(config.operator_candidates, [](const catalogue::OperatorCandidate& candidate) {
    const auto* concrete = std::get_if<catalogue::OperatorCandidate::Concrete>(&candidate.value);
    return concrete == nullptr || concrete->candidate.plan.operator_.is<operator_::MidOperator::Gemm>();
  });
  // Both products must now multiply in 8 bits, so a 16-bit GeLU result has to be converted before
  // the second product can use it.
  config.operator_candidates.push_back(
      catalogue::OperatorCandidate{catalogue::OperatorCandidate::ParallelGemmFamily{
          graph::GemmOptions{}, kF8, 1472, operator_::AccumulationPrecision{}}});
  // Up to four finalists are requested, and one that quantises early is enough. The check does not
  // require it to be the best ranked.
  const auto finalists = unwrap(planner::plan_finalists(graph, config, Zel21CostModel{}, 4));
  const bool quantized = std::any_of(finalists.begin(), finalists.end(), [](const MidProgram& program) {
    return std::any_of(
        program.operations.begin(), program.operations.end(), [](const MidOperation& operation) {
          const operator_::ConversionPlan* plan = operation.conversion_plan();
          // A single replica on the output is the telling condition: a conversion that cast and
          // replicated in one step would also go from 16 to 8 bits, but with more than one
          // replica.
          return plan != nullptr && operation.kind.is<MidOperationKind::Convert>() &&
                 plan->input.format.precision == kF16 && plan->output.format.precision == kF8 &&
                 plan->output.format.layout.tiling.replicas == 1;
        });
  });
  ZEL_ASSERT(quantized, "no finalist quantises to 8 bits without replicating");
}

}  // namespace zel_codegen::mid::tests
