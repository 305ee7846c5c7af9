// Named checks of attention planning: key panels that fit the tiles with one head per tile, a materialised
// attention whose values are packed for the whole probability-by-value product (through the main planning
// entry), and a value projection whose candidates keep an output the head split's packed demand accepts.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/candidates.hpp"
#include "zel_codegen/mid/candidates/search.hpp"
#include "zel_codegen/mid/implementation/test_support.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_codegen/mid/primitive.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_platform/check.hpp"

namespace zel_codegen::mid::tests {
namespace {

using estimate::cycles::Zel21CostModel;
using graph::GraphInputKind;
using layout::AxisTiling;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Padding;
using layout::TensorAxis;
using layout::TensorFormat;
using layout::TensorType;
using zel_platform::check::unwrap;

using implementation::test_support::kF16;

// Builds an axis tiling from the four values that vary in these checks. `block` fills two
// neighbouring fields, so both stay equal; for instance block 64 on an axis of 1152 gives 18 whole
// blocks, and padding adds nothing.
AxisTiling tiling(TensorAxis axis, std::uint16_t partitions, std::uint32_t block, Padding padding) {
  return AxisTiling{axis, partitions, 1, block, block, 1, padding, std::nullopt};
}

}  // namespace

// Asks the candidate generator directly for plans of one attention operation, without a search
// over a whole graph. With 128 heads on 1472 tiles there are at most 11 whole tiles per head (11 ×
// 128 = 1408), so a key layout that gives every head more tiles than that breaks the limit checked
// below.
ZEL_CHECK(mid::tests, attention_can_share_key_panels_when_streams_exceed_panel_owner_budget) {
  graph::ComputeGraph graph;
  const graph::TensorShape shape{128, 729, 72};
  const auto q = unwrap(graph.input("q", GraphInputKind::Host, shape));
  const auto k = unwrap(graph.input("k", GraphInputKind::Host, shape));
  const auto v = unwrap(graph.input("v", GraphInputKind::Host, shape));
  (void)unwrap(graph.set_outputs(unwrap(graph.attention(q, k, v, graph::AttentionOptions{}))));
  // One head per tile.
  const TensorType head_per_tile{
      shape,
      TensorFormat{kF16, Layout{ElementOrder{ElementOrder::RowMajor{}},
                                layout::TensorTiling{
                                    128, 1, {tiling(TensorAxis::from_end(3), 128, 1, Padding::Reject)}},
                                MemoryClass::Zel21Standard}}};
  const std::vector<TensorType> inputs(3, head_per_tile);
  const std::vector<std::uint8_t> parameters(3, 0);
  const PipelineConfig config(1472);
  // Graph inputs are not operations, so the attention is operation 0 although three inputs were
  // declared before it.
  const auto plans = candidates::plans(graph.operations().at(0), inputs, parameters, shape, config,
                                       Zel21CostModel{}, true, std::nullopt, {}, {});
  // Without this check an empty plan list would pass, as the loop below would run zero times.
  ZEL_ASSERT(!plans.empty());
  for (const operator_::OperatorPlan& plan : plans) {
    // Plan inputs follow the operand order query, key, value, so index 1 is the key.
    const Layout& key = plan.requirements.inputs.at(1).format.layout;
    ZEL_ASSERT(key.tiling.tile_count <= 1472, "{}", zel_platform::debug_string(key));
    // A tile count within the limit is not enough: the tiling must also resolve against the real
    // shape of 128 × 729 × 72.
    ZEL_ASSERT(key.resolve(shape).has_value(), "{}", zel_platform::debug_string(key));
  }
}

// Runs the candidate search on the projection alone, but gives it the operations that follow, so
// that what the head split and attention ask for can influence which outputs are kept. The 1152
// columns split into 16 heads of 72.
ZEL_CHECK(mid::tests, value_projection_retains_head_grouped_swapped_output_from_packed_activations) {
  graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {1, 729, 1152}));
  const auto w = unwrap(graph.input("w", GraphInputKind::Parameter, {1, 1152, 1152}));
  const auto projection = unwrap(graph.gemm(x, w, graph::GemmOptions{}));
  const auto heads = unwrap(graph.split_heads(projection, 16));
  (void)unwrap(graph.set_outputs(unwrap(graph.attention(heads, heads, heads, graph::AttentionOptions{}))));
  PipelineConfig config(1472);
  config.planning_beam_width = 4;
  // The demands are computed from the whole operation list, before the search that consults them
  // is built.
  const candidates::demand::OutputDemands demands(graph.operations(), graph.shapes(), config);
  // The projection has a single reader, the head split; the attention reads the split result three
  // times, not the projection.
  const std::map<graph::ValueId, std::uint64_t> use_counts{{projection, 1}};
  const std::span<const graph::Operation> operations = graph.operations();
  // Operation 0 is the matrix product being searched, and the subspan holds its successors, the
  // head split and the attention.
  candidates::search::CandidateSearch search(operations[0], operations.subspan(1), false, use_counts, config,
                                             demands);
  // The 729 rows are cut into 1472 partitions with block 1, so there are more partitions than
  // rows. The columns stay in one partition of 18 blocks of 64, which fill 1152 exactly.
  const TensorType activations{
      {1, 729, 1152},
      TensorFormat{kF16,
                   Layout{ElementOrder::amp(layout::AmpOrder::Left),
                          layout::TensorTiling{1472,
                                               1,
                                               {tiling(TensorAxis::from_end(2), 1472, 1, Padding::Reject),
                                                tiling(TensorAxis::from_end(1), 1, 64, Padding::Zero)}},
                          MemoryClass::Zel21Standard}}};
  const TensorType weights{
      {1, 1152, 1152},
      TensorFormat{kF16, Layout{ElementOrder{ElementOrder::RowMajor{}},
                                layout::TensorTiling{
                                    1472, 1, {tiling(TensorAxis::from_end(2), 1472, 1, Padding::Reject)}},
                                MemoryClass::Zel21Standard}}};
  // Guards the premise of the check: with no demand recorded for the projection, a matching
  // candidate would say nothing about demands being respected.
  ZEL_ASSERT(!demands.get(projection).empty(), "called `Option::unwrap()` on a `None` value");
  const std::vector<TensorType> inputs{activations, weights};
  // The 1 belongs to `w`, the input declared as a parameter. The same vector serves two arguments
  // of `generate`.
  const std::vector<std::uint8_t> flags{0, 1};
  const graph::TensorShape& shape = graph.shapes().at(projection);
  const auto candidates = unwrap(search.generate(inputs, flags, flags, shape, Zel21CostModel{}));
  const candidates::demand::OutputDemand packed{ElementOrder{ElementOrder::BlockMajor{layout::BlockMajorOrder{
                                                    layout::BlockMajorOrder::Matrix{64, 16}}}},
                                                16, 1};
  // One matching candidate is enough, since the others may keep different output layouts.
  const bool accepted =
      std::any_of(candidates.begin(), candidates.end(), [&](const operator_::OperatorPlan& plan) {
        return packed.matches(plan.requirements.output.format.layout, shape);
      });
  if (!accepted) ZEL_FAIL("missing V-compatible output among {} candidates", candidates.size());
  // This is a separate condition: the plan with normal orientation need not be the one that
  // matched the packed demand above.
  ZEL_ASSERT(std::any_of(candidates.begin(), candidates.end(), [](const operator_::OperatorPlan& plan) {
    const auto* gemm = plan.dispatch.get_if<operator_::OperatorDispatch::BlockedGemm>();
    return gemm != nullptr && gemm->orientation == operator_::GemmOrientation::Normal;
  }));
}

// With the configuration's own products the first finalist runs probability × value on a tile grid. The
// plain product would copy each head's whole value block to all 16 of its tiles and multiply it from
// standard memory; the grid gives each tile one interleaved 16-column panel, so it prices far lower and the
// beam keeps no materialised plan without a grid. The grid's inner block is the keys rounded up to whole
// panels (80 for 73 keys), the plain product's the key block (128): either way one inner block of packed
// values spans every key.
ZEL_CHECK(mid::tests, materialized_attention_packs_values_for_the_full_product) {
  // Four heads on 64 tiles leave 16 tiles per head. The 73 keys are deliberately no multiple of
  // 16, so whole panels need rounding up: 5 × 16 = 80.
  graph::ComputeGraph graph;
  constexpr std::uint32_t kKeys = 73;
  const auto query = unwrap(graph.input("query", GraphInputKind::Host, {4, 17, 72}));
  const auto key = unwrap(graph.input("key", GraphInputKind::Host, {4, kKeys, 72}));
  const auto value = unwrap(graph.input("value", GraphInputKind::Host, {4, kKeys, 72}));
  (void)unwrap(graph.set_outputs(unwrap(graph.attention(query, key, value, graph::AttentionOptions{}))));
  PipelineConfig config(64);
  config.diagnostic_checkpoints = true;
  for (const auto input : {query, key, value})
    config.set_automatic_input(input, layout::Precision{layout::Precision::F16{}});

  // Unlike the checks above, this one inspects a complete lowered program, so the assertions
  // search its operations and value table instead of plan requirements.
  const std::vector<MidProgram> programs = unwrap(lower_finalists(graph, config, Zel21CostModel{}, 1));
  ZEL_ASSERT(!programs.empty(), "called `Option::unwrap()` on a `None` value");
  const MidProgram& program = programs.front();

  // The probability-by-value product: the left operand's inner axis is its last, the right's its second to
  // last.
  const auto probability_value_gemm =
      [](const MidOperation& operation) -> const operator_::TileKernelSpec::Gemm* {
    const auto* kind = operation.kind.get_if<MidOperationKind::Primitive>();
    if (kind == nullptr) return nullptr;
    const auto* compute = kind->primitive.get_if<primitive::Primitive::Compute>();
    if (compute == nullptr || !compute->product.has_value()) return nullptr;
    // Probabilities are [4, 17, 73] and values [4, 73, 72], so the shared 73 is the last axis on
    // the left and the second to last on the right. Comparing both axes rejects products that meet
    // elsewhere, such as one joining query and key on their last axes.
    if (compute->product->left_inner != layout::TensorAxis::from_end(1) ||
        compute->product->right_inner != layout::TensorAxis::from_end(2)) {
      return nullptr;
    }
    // Yields null for a compute with another kernel, so callers need a single null test. A
    // non-null result points into the operation and lives no longer than it does.
    return compute->kernel.get_if<operator_::TileKernelSpec::Gemm>();
  };
  const auto probability_by_value = std::find_if(
      program.operations.begin(), program.operations.end(),
      [&](const MidOperation& operation) { return probability_value_gemm(operation) != nullptr; });
  ZEL_ASSERT(probability_by_value != program.operations.end(), "called `Option::unwrap()` on a `None` value");
  // Exactly one match makes the operation found above unambiguous, and rules out the product being
  // split into several operations over ranges of keys.
  ZEL_ASSERT_EQ(std::count_if(program.operations.begin(), program.operations.end(),
                              [&](const MidOperation& operation) {
                                return probability_value_gemm(operation) != nullptr;
                              }),
                std::ptrdiff_t{1});
  // The pointer cannot be null here, because `find_if` chose this operation with the same
  // function.
  const std::uint32_t inner_block = probability_value_gemm(*probability_by_value)->inner_block;
  // The lower bound makes one block span all 73 keys. The upper bound keeps the narrowing below
  // lossless: 65536 would turn into 0.
  ZEL_ASSERT(inner_block >= kKeys && inner_block <= 0xFFFF, "inner block {} for {} keys", inner_block, kKeys);
  const ElementOrder packed{ElementOrder::BlockMajor{
      layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{static_cast<std::uint16_t>(inner_block), 16}}}};
  // Input 1 is the right operand, the values. Its id is used as a position in the value table, and
  // its order must have blocks as tall as the kernel's inner block, for example 80 × 16.
  ZEL_ASSERT_EQ(program.values.at(probability_by_value->inputs.at(1).index()).tensor_type.format.layout.order,
                packed);

  // Scans the entire value table, not the inputs of a particular operation, so any value with this
  // layout satisfies the check.
  const bool key_panels = std::any_of(program.values.begin(), program.values.end(), [](const MidValue& v) {
    const layout::Layout& layout = v.tensor_type.format.layout;
    if (layout.order != ElementOrder::amp(layout::AmpOrder::TransposedRight)) return false;
    return std::any_of(layout.tiling.axes.begin(), layout.tiling.axes.end(),
                       [](const layout::AxisTiling& axis) {
                         // All three conditions must hold on the same axis entry. `index_in(3)`
                         // turns the axis into a position for rank 3, so counting from the start
                         // or from the end makes no difference: second to last and index 1 are the
                         // same axis.
                         return axis.axis.index_in(3) == std::optional<std::size_t>(1) &&
                                axis.partitions == 2 && axis.block_size == layout::AMP_INNER_BLOCK;
                       });
  });
  ZEL_ASSERT(key_panels, "no key panel in the transposed-right order split in two along its rows");
}

}  // namespace zel_codegen::mid::tests
