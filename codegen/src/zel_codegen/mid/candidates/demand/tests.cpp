// Named checks of output demands: propagation through view chains and fan-out, and views without a shape.
#include <set>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/candidates/demand.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_platform/check.hpp"

namespace zel_codegen::mid::candidates::demand::tests {

using zel_codegen::mid::candidates::demand::OutputDemand;
namespace {

using zel_platform::check::unwrap;

// Looks at the micro-panel order and the group count only, so a demand counts whatever its block
// sizes and extent multiple are.
bool has_demand(std::span<const OutputDemand> demands, layout::MicroPanelOrder panels, std::uint16_t groups) {
  for (const OutputDemand& demand : demands) {
    if (demand.order.micro_panel_order() == panels && demand.column_groups == groups) return true;
  }
  return false;
}

}  // namespace

// The product's 288 columns are split by 2 twice before attention reads them. The demands placed
// by attention must travel back through both views to the product, and must not go on through the
// GEMM to its input.
ZEL_CHECK(mid::candidates::demand::tests, requests_cross_view_chains_and_fanout_but_stop_at_compute) {
  graph::ComputeGraph graph;
  const graph::ValueId x = unwrap(graph.input("x", graph::GraphInputKind::Host, {1, 17, 64}));
  const graph::ValueId w = unwrap(graph.input("w", graph::GraphInputKind::Parameter, {64, 288}));
  const graph::ValueId product = unwrap(graph.gemm(x, w, graph::GemmOptions{}));
  const graph::ValueId first = unwrap(graph.split_heads(product, 2));
  const graph::ValueId second = unwrap(graph.split_heads(first, 2));
  const graph::AttentionOptions options{
      false, graph::AttentionScale{graph::AttentionScale::InverseSqrtQueryWidth{}}};
  const graph::ValueId attention = unwrap(graph.attention(second, second, second, options));
  unwrap(graph.set_outputs(attention));
  const PipelineConfig config(64);

  const OutputDemands demands(graph.operations(), graph.shapes(), config);
  // Groups double at each split going backwards: `second` is read with 1, `first` with 1 × 2 = 2
  // and `product` with 2 × 2 = 4.
  for (const auto& [value, groups] : {std::pair{product, 4}, std::pair{first, 2}, std::pair{second, 1}}) {
    const std::span<const OutputDemand> list = demands.get(value);
    ZEL_ASSERT(has_demand(list, layout::MicroPanelOrder::RowsThenColumns, static_cast<std::uint16_t>(groups)),
               "{} lacks a rows-then-columns demand with {} groups", value, groups);
    ZEL_ASSERT(has_demand(list, layout::MicroPanelOrder::ColumnsThenRows, static_cast<std::uint16_t>(groups)),
               "{} lacks a columns-then-rows demand with {} groups", value, groups);
    // A set drops repeats, so equal sizes mean the list holds none, although one value serves as
    // query, key and value.
    ZEL_ASSERT_EQ(list.size(), std::set<OutputDemand>(list.begin(), list.end()).size());
  }
  // The 4 groups wanted of the product describe its columns, not those of `x`, so none may show up
  // here.
  for (const OutputDemand& demand : demands.get(x)) ZEL_ASSERT_EQ(demand.column_groups, 1);
}

// The view cuts the last axis of 32 into 3 parts. As 32 is not a multiple of 3, no demand on the
// source can stand for the one on the view.
ZEL_CHECK(mid::candidates::demand::tests, unsupported_axis_mappings_do_not_invent_a_packed_order) {
  const OutputDemand demand{layout::ElementOrder::amp(layout::AmpOrder::TransposedRight), 1, 1};
  const graph::view::AxisFactorView view(2, 0, 3, false);
  ZEL_ASSERT(!demand.through_view(view, graph::TensorShape{1, 16, 32}).has_value());
}

}  // namespace zel_codegen::mid::candidates::demand::tests
