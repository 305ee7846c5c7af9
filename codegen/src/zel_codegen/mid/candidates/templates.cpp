// Template plans for operations the catalogue does not hold: non-causal attention, slices and factor views.
#include "zel_codegen/mid/candidates/templates.hpp"

#include <algorithm>

#include "zel_codegen/mid/candidates/attention.hpp"
#include "zel_codegen/mid/copy.hpp"
#include "zel_platform/arith.hpp"

namespace zel_codegen::mid::candidates::detail {

using zel_codegen::graph::TensorShape;
using zel_codegen::mid::layout::ElementOrder;
using zel_codegen::mid::layout::Layout;
using zel_codegen::mid::layout::MemoryClass;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorAxis;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::LocalOperandStaging;
using zel_codegen::mid::operator_::MidOperator;
using zel_codegen::mid::operator_::OperatorPlan;
namespace {

using graph::OperationKind;
using layout::AmpOrder;
using layout::AxisTiling;
using layout::BlockMajorOrder;
using layout::Padding;
using layout::TensorFormat;
using operator_::AccumulationPrecision;
using operator_::OperandMaterialization;
using operator_::OperandRequirement;
using operator_::OperatorDispatch;
using operator_::OutputAliasing;
using operator_::StorageRequirements;

Precision f16() {
  return Precision{Precision::F16{}};
}

// The requirement of an operand built from scratch.
OperandRequirement requirement(TensorFormat format,
                               OperandMaterialization materialization = OperandMaterialization::Complete) {
  // Template operands differ only in format and materialization. The other settings are fixed
  // here, so a change to them reaches every attention, slice and view plan below.
  return OperandRequirement{std::move(format), 8, 0, LocalOperandStaging::Direct, materialization};
}

OperatorPlan plan_from_scratch(MidOperator operator_, OperatorDispatch dispatch,
                               std::vector<OperandRequirement> inputs, OperandRequirement output) {
  // The output is always marked Fresh, even for slices and views, so no template plan declares
  // that its output aliases an input. A plan that needs a deferred output sets it after this
  // returns, as append_view does.
  return OperatorPlan{
      std::move(operator_), std::move(dispatch),
      StorageRequirements{std::move(inputs), std::move(output), OutputAliasing{OutputAliasing::Fresh{}}, {}},
      std::nullopt};
}

ElementOrder value_order() {
  // The 64 by 16 block matches the rounding in append_attention, which counts key rows in blocks
  // of 64 and aligns the value width to 16. Change them together.
  return ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{64, 16}}}};
}

Layout query_layout(std::uint16_t heads, std::uint16_t blocks) {
  // Only the element order is replaced, so a query laid out with the same heads and blocks as the
  // attention output keeps the output's tiling.
  Layout layout = Layout::attention_output(heads, blocks);
  layout.order = ElementOrder::amp(AmpOrder::Left);
  return layout;
}
Layout value_layout(std::uint16_t heads, std::uint16_t blocks) {
  // Starting from the key layout gives values the same tiling as keys for equal heads and blocks;
  // only the element order differs.
  Layout layout = Layout::attention_key(heads, blocks);
  layout.order = value_order();
  return layout;
}

// The extent of axis R − 2 (axis 0 below rank 2) spread one per tile over at most `tile_count` tiles, the
// tiling naming axis FromEnd(`axis`).
Layout row_layout(const TensorShape& shape, std::uint16_t tile_count, std::uint16_t axis) {
  const std::size_t rank = shape.rank();
  const std::uint32_t extent = rank >= 2 ? shape[rank - 2] : (rank == 1 ? shape[0] : 1);
  // The 65535 bound keeps the cast lossless, and the lower bound of 1 gives an empty extent one
  // partition. For example, shape [3, 100, 8] on 64 tiles gives min(100, 65535, 64) = 64
  // partitions, while 10 rows would give 10.
  const auto partitions =
      static_cast<std::uint16_t>(std::max(1U, std::min({extent, 65535U, std::uint32_t{tile_count}})));
  return Layout{ElementOrder{ElementOrder::RowMajor{}},
                layout::TensorTiling{
                    partitions,
                    1,
                    {AxisTiling::simple({.axis = TensorAxis::from_end(axis), .partitions = partitions})}},
                MemoryClass::Zel21Standard};
}

// Returns false when the enumeration must stop (attention without key rows).
bool append_attention(const PlanRequest& request, const graph::AttentionOptions& options,
                      std::vector<OperatorPlan>& result) {
  const auto inputs = request.input_types;
  // Requests this template cannot serve return true: they add nothing here but let the enumeration
  // go on.
  if (inputs.size() != 3 || options.causal) return true;
  if (std::any_of(inputs.begin(), inputs.end(),
                  [](const TensorType& type) { return type.shape.rank() != 3; })) {
    return true;
  }
  const std::uint32_t heads = inputs[0].shape[0];
  // All three operands must agree on the head count. The lower bound also protects the division
  // below, and the upper one the later cast to 16 bits.
  if (heads < 1 || heads > 65535 || inputs[1].shape[0] != heads || inputs[2].shape[0] != heads) return true;
  // The division rounds down: 100 tiles and 8 heads give 12 tiles per head. With more heads than
  // tiles it is 0, so query_blocks is 0 and no attention plan is added.
  const std::uint32_t per_head = request.config.tile_count / heads;
  const std::uint32_t query_rows = inputs[0].shape[1];
  const std::uint32_t key_rows = inputs[1].shape[1];
  const auto query_blocks = static_cast<std::uint16_t>(std::min({per_head, query_rows, 65535U}));
  if (query_blocks != 0) {
    // Keys are split in units of 64 rows, so 200 key rows make 4 blocks, or fewer if a head has
    // fewer tiles.
    const auto key_blocks =
        static_cast<std::uint16_t>(std::min({per_head, zel_platform::div_ceil(key_rows, 64U), 65535U}));
    // per_head is nonzero inside this branch, so a zero here can only mean that there are no key
    // rows.
    if (key_blocks == 0) return false;
    const auto padded_query = zel_platform::checked_align_up(inputs[0].shape[2], 16U);
    const auto padded_value = zel_platform::checked_align_up(inputs[2].shape[2], 16U);
    const auto key_block_rows = zel_platform::checked_mul(zel_platform::div_ceil(key_rows, 64U), 64U);
    // If any of the rounded sizes overflows, no plan is added, but the enumeration still
    // continues.
    if (padded_query && padded_value && key_block_rows) {
      const auto h = static_cast<std::uint16_t>(heads);
      std::vector<OperandRequirement> operands{
          requirement(TensorFormat{f16(), query_layout(h, query_blocks)},
                      OperandMaterialization::DispatchSlices),
          requirement(TensorFormat{f16(), Layout::attention_key(h, key_blocks)},
                      OperandMaterialization::DispatchSlices),
          requirement(TensorFormat{f16(), value_layout(h, key_blocks)},
                      OperandMaterialization::DispatchSlices)};
      const OperandRequirement output =
          requirement(TensorFormat{f16(), Layout::attention_output(h, query_blocks)});
      const MidOperator operator_{MidOperator::FlashAttention{options, AccumulationPrecision::F32}};
      // Both forms are offered for each request. With 200 key rows, the materialized one carries
      // 256 rows, the key rows rounded up to whole blocks, and the other carries a single block of
      // 64.
      for (const bool materialized : {false, true}) {
        OperatorPlan plan =
            plan_from_scratch(operator_,
                              OperatorDispatch{OperatorDispatch::Attention{
                                  std::nullopt, std::nullopt, materialized,
                                  materialized ? *key_block_rows : 64U, *padded_query, *padded_value}},
                              operands, output);
        for (OperatorPlan& variant : attention::product_variants(
                 std::move(plan), inputs, request.config.tile_count, request.config.attention_products)) {
          result.push_back(std::move(variant));
        }
      }
    }
  }
  const AttentionStrategy strategy = request.config.attention_strategy;
  if (strategy != AttentionStrategy::Automatic) {
    // Flash drops the materialized plans, and any other explicit strategy drops those that are
    // not. The filter covers the whole result list, including attention plans that were there
    // before this call; plans with another dispatch stay.
    std::erase_if(result, [&](const OperatorPlan& plan) {
      const auto* dispatch = plan.dispatch.get_if<OperatorDispatch::Attention>();
      return dispatch != nullptr && dispatch->materialized == (strategy == AttentionStrategy::Flash);
    });
  }
  return true;
}

void append_slice(const PlanRequest& request, const graph::AxisSlice& slice,
                  std::vector<OperatorPlan>& result) {
  if (request.input_types.size() != 1) return;
  const TensorType& input = request.input_types[0];
  // Two output layouts are tried: the input's own, and rows spread over the tiles. The input is
  // required in its present format in both cases.
  for (const Layout& layout :
       {input.format.layout, row_layout(request.output_shape, request.config.tile_count, 2)}) {
    TensorFormat output{input.format.precision, layout};
    // A slice cuts rows short: a linearly dealt input's order may not store the narrower rows.
    if (!output.linear_pieces_fit_order(request.output_shape)) continue;
    result.push_back(plan_from_scratch(MidOperator{MidOperator::Slice{slice}},
                                       OperatorDispatch{OperatorDispatch::View{}},
                                       {requirement(input.format)}, requirement(std::move(output))));
  }
}

void append_view(const PlanRequest& request, const graph::view::AxisFactorView& view,
                 std::vector<OperatorPlan>& result) {
  if (request.input_types.size() != 1) return;
  const TensorType& input = request.input_types[0];
  const TensorShape& output = request.output_shape;
  const MidOperator operator_{MidOperator::View{view}};
  const std::uint16_t tile_count = request.config.tile_count;
  // The source in rows, for a source that expansion cannot read a view out of, and for a linear one.
  TensorFormat rows = input.format;
  // A rank 1 tensor has no second axis from the end, so its only axis is named instead, the same
  // one row_layout measures.
  rows.layout = row_layout(input.shape, tile_count, input.shape.rank() == 1 ? 1 : 2);
  const bool readable = copy::factor_view_source_readable(input);
  // This may refer to `rows`, so `rows` must stay intact until the loop over layouts is done; it
  // is moved from only in the final fallback.
  const TensorFormat& head_split_input = readable ? input.format : rows;

  bool added = false;
  // Only a view that splits axis 2 and merges into axis 0 takes this path, with output axis 0 as
  // the head count. The bounds on it allow the division and the 16-bit cast below.
  if (!view.reversed && view.split_axis == 2 && view.merge_axis == 0 &&
      !input.format.precision.is<Precision::F8F143>() && output.rank() == 3 && output[0] >= 1 &&
      output[0] <= 65535 && output[1] < 65536) {
    const auto heads = static_cast<std::uint16_t>(output[0]);
    std::vector<Layout> layouts(request.consumer_layouts.begin(), request.consumer_layouts.end());
    // Layouts the consumers ask for take precedence. Without them, the query, key and value
    // layouts of append_attention are offered: output [8, 200, 64] on 100 tiles gives 12 query
    // blocks and 4 key blocks.
    if (layouts.empty()) {
      const std::uint32_t per_head = tile_count / heads;
      const auto query_blocks = static_cast<std::uint16_t>(std::min(per_head, output[1]));
      const auto key_blocks =
          static_cast<std::uint16_t>(std::min(per_head, zel_platform::div_ceil(output[1], 64U)));
      if (query_blocks != 0) layouts.push_back(query_layout(heads, query_blocks));
      if (key_blocks != 0) {
        layouts.push_back(Layout::attention_key(heads, key_blocks));
        layouts.push_back(value_layout(heads, key_blocks));
      }
    }
    for (const Layout& layout : layouts) {
      OperatorPlan plan = plan_from_scratch(operator_, OperatorDispatch{OperatorDispatch::View{}},
                                            {requirement(head_split_input)},
                                            requirement(TensorFormat{input.format.precision, layout}));
      // Set before the duplicate check, so that the comparison sees the finished plan.
      plan.deferred_output = operator_::DeferredOutputPlan{0, view, 0, 0};
      // Consumer layouts may repeat, and `result` may already hold an equal plan. A duplicate does
      // not count as added, so if all are duplicates the row plan below is still appended.
      if (std::find(result.begin(), result.end(), plan) == result.end()) {
        result.push_back(std::move(plan));
        added = true;
      }
    }
  }
  if (added) return;
  const layout::AxisTiling* linear = input.format.layout.tiling.single_linear();
  // A source tiled by a single linear axis is requested in rows even when it is readable.
  const bool linear_only = linear != nullptr && input.format.layout.tiling.axes.size() == 1;
  result.push_back(plan_from_scratch(
      operator_, OperatorDispatch{OperatorDispatch::View{}},
      {requirement(readable && !linear_only ? input.format : std::move(rows))},
      requirement(
          TensorFormat{input.format.precision, row_layout(output, tile_count, output.rank() == 1 ? 1 : 2)})));
}

}  // namespace

// Only attention can stop the enumeration. Slices and views return true even when they add
// nothing, as do operations of other kinds, which leave `result` unchanged.
bool append_template_plans(const PlanRequest& request, std::vector<OperatorPlan>& result) {
  const OperationKind& kind = request.operation.kind;
  if (const auto* attention = kind.get_if<OperationKind::FlashAttention>()) {
    return append_attention(request, attention->options, result);
  }
  if (const auto* slice = kind.get_if<OperationKind::Slice>()) append_slice(request, slice->slice, result);
  if (const auto* view = kind.get_if<OperationKind::View>()) append_view(request, view->view, result);
  return true;
}

}  // namespace zel_codegen::mid::candidates::detail
