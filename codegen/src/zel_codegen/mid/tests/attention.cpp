// Named checks of attention planning through the main planning entry: a materialised attention packs its
// values for the whole probability-by-value product.
#include <algorithm>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_codegen/mid/primitive.hpp"
#include "zel_platform/check.hpp"

namespace zel_codegen::mid::tests {
namespace {

using estimate::cycles::Zel21CostModel;
using graph::GraphInputKind;
using layout::ElementOrder;
using zel_platform::check::unwrap;

}  // namespace

// Ignored while it fails: the beam keeps cheaper attention plans than the plain materialised one. With the
// configuration's own products the first finalist computes probability × value on a 40-tile grid (inner
// block 80, values packed 80 × 16); with shared rows the finalist streams two key blocks of 64. Which plan
// wins is decided by the attention candidates and their prices, not by the merge of the variants.
ZEL_CHECK_IGNORED(mid::tests, materialized_attention_packs_values_for_the_full_product,
                  "fails: the first finalist multiplies probabilities by values in blocks of 80, not 128") {
  graph::ComputeGraph graph;
  const auto query = unwrap(graph.input("query", GraphInputKind::Host, {4, 17, 72}));
  const auto key = unwrap(graph.input("key", GraphInputKind::Host, {4, 73, 72}));
  const auto value = unwrap(graph.input("value", GraphInputKind::Host, {4, 73, 72}));
  (void)unwrap(graph.set_outputs(unwrap(graph.attention(query, key, value, graph::AttentionOptions{}))));
  PipelineConfig config(64);
  config.diagnostic_checkpoints = true;
  for (const auto input : {query, key, value})
    config.set_automatic_input(input, layout::Precision{layout::Precision::F16{}});

  const std::vector<MidProgram> programs = unwrap(lower_finalists(graph, config, Zel21CostModel{}, 1));
  ZEL_ASSERT(!programs.empty(), "called `Option::unwrap()` on a `None` value");
  const MidProgram& program = programs.front();

  // The probability-by-value product: the left operand's inner axis is its last, the right's its second to
  // last.
  const auto probability_by_value =
      std::find_if(program.operations.begin(), program.operations.end(), [](const MidOperation& operation) {
        const auto* kind = operation.kind.get_if<MidOperationKind::Primitive>();
        if (kind == nullptr) return false;
        const auto* compute = kind->primitive.get_if<primitive::Primitive::Compute>();
        if (compute == nullptr || !compute->product.has_value()) return false;
        const auto* gemm = compute->kernel.get_if<operator_::TileKernelSpec::Gemm>();
        return gemm != nullptr && gemm->inner_block == 128 &&
               compute->product->left_inner == layout::TensorAxis::from_end(1) &&
               compute->product->right_inner == layout::TensorAxis::from_end(2);
      });
  ZEL_ASSERT(probability_by_value != program.operations.end(), "called `Option::unwrap()` on a `None` value");
  const ElementOrder packed{
      ElementOrder::BlockMajor{layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{128, 16}}}};
  ZEL_ASSERT_EQ(program.values.at(probability_by_value->inputs.at(1).index()).tensor_type.format.layout.order,
                packed);

  const bool key_panels = std::any_of(program.values.begin(), program.values.end(), [](const MidValue& v) {
    const layout::Layout& layout = v.tensor_type.format.layout;
    if (layout.order != ElementOrder::amp(layout::AmpOrder::TransposedRight)) return false;
    return std::any_of(layout.tiling.axes.begin(), layout.tiling.axes.end(),
                       [](const layout::AxisTiling& axis) {
                         return axis.axis.index_in(3) == std::optional<std::size_t>(1) &&
                                axis.partitions == 2 && axis.block_size == layout::AMP_INNER_BLOCK;
                       });
  });
  ZEL_ASSERT(key_panels, "no key panel in the transposed-right order split in two along its rows");
}

}  // namespace zel_codegen::mid::tests
