/*
 * Works backwards from the consumers of each value to the layouts they would like to receive. The
 * OutputDemands constructor walks the operations in reverse, records what each consumer asks of
 * its inputs, and carries demands on a Gelu or view result over to its input.
 * OutputDemand::matches then decides whether a concrete layout meets one recorded demand.
 * operator_matches ties graph operations to catalogue entries, and direct_consumer_layouts
 * supplies the layouts attention reads. Producers must precede consumers in the operation list,
 * since a demand recorded after its value's producer was visited is not passed further back.
 */
#include "zel_codegen/mid/candidates/demand.hpp"

#include <algorithm>
#include <utility>

#include "zel_codegen/mid/resolved.hpp"
#include "zel_platform/arith.hpp"

namespace zel_codegen::mid::candidates {

using zel_codegen::mid::candidates::demand::OutputDemand;
namespace {

using catalogue::CandidateExpansion;
using catalogue::OperatorCandidate;
using graph::OperationKind;
using layout::AmpOrder;
using layout::BlockMajorOrder;
using layout::ElementOrder;
using layout::Layout;
using operator_::MidOperator;

// `a` is a multiple of `m`; a multiple of 0 is 0.
constexpr bool is_multiple(std::uint64_t a, std::uint64_t m) noexcept {
  return m == 0 ? a == 0 : a % m == 0;
}

}  // namespace

// Gemm, View, Slice and FlashAttention must agree in their payload as well as their kind; Gelu,
// LayerNorm and Add match on kind alone. A kind without a branch here falls through to false, so a
// newly added kind matches no candidate until it gets one.
bool operator_matches(const OperationKind& kind, const MidOperator& operator_) {
  if (const auto* gemm = kind.get_if<OperationKind::Gemm>()) {
    const auto* op = operator_.get_if<MidOperator::Gemm>();
    return op != nullptr && op->options == gemm->options;
  }
  if (kind.is<OperationKind::Gelu>()) return operator_.is<MidOperator::Gelu>();
  if (kind.is<OperationKind::LayerNorm>()) return operator_.is<MidOperator::LayerNorm>();
  if (kind.is<OperationKind::Add>()) return operator_.is<MidOperator::Add>();
  if (const auto* view = kind.get_if<OperationKind::View>()) {
    const auto* op = operator_.get_if<MidOperator::View>();
    return op != nullptr && op->view == view->view;
  }
  if (const auto* slice = kind.get_if<OperationKind::Slice>()) {
    const auto* op = operator_.get_if<MidOperator::Slice>();
    return op != nullptr && op->slice == slice->slice;
  }
  if (const auto* attention = kind.get_if<OperationKind::FlashAttention>()) {
    const auto* op = operator_.get_if<MidOperator::FlashAttention>();
    return op != nullptr && op->options == attention->options;
  }
  return false;
}

bool operator_matches(const OperationKind& kind, const OperatorCandidate& candidate) {
  if (const auto* concrete = candidate.get_if<OperatorCandidate::Concrete>()) {
    return operator_matches(kind, concrete->candidate.plan.operator_);
  }
  // A candidate that is not Concrete is taken to be a ParallelGemmFamily; std::get throws if a
  // further alternative is ever held.
  const auto& family = std::get<OperatorCandidate::ParallelGemmFamily>(candidate.value);
  const auto* gemm = kind.get_if<OperationKind::Gemm>();
  return gemm != nullptr && gemm->options == family.options;
}

// Lists, without duplicates and in the order found, the layouts in which attention operations read
// the value. The shape is taken as heads, then rows. For 2 heads, 128 rows and 64 tiles, each head
// has 32 tiles: a query gets min(32, 128) = 32 row blocks, a key or value min(32, 128 / 64) = 2.
std::vector<Layout> direct_consumer_layouts(std::span<const graph::Operation> operations,
                                            graph::ValueId value, const graph::TensorShape& shape,
                                            std::uint16_t tile_count) {
  std::vector<Layout> layouts;
  // Zero heads would divide by zero below, and more than 65535 would not survive the cast to 16
  // bits.
  if (shape.rank() < 2 || shape[0] == 0 || shape[0] > 65535) return layouts;
  const auto heads = static_cast<std::uint16_t>(shape[0]);
  const std::uint32_t rows = shape[1];
  // With more heads than tiles this is 0, both block counts become 0 and no layout is added.
  const std::uint32_t per_head = tile_count / heads;
  const auto query_blocks = static_cast<std::uint16_t>(std::min({per_head, rows, 65535U}));
  const auto key_blocks =
      static_cast<std::uint16_t>(std::min({per_head, zel_platform::div_ceil(rows, 64U), 65535U}));
  const auto add = [&layouts](Layout layout) {
    if (std::find(layouts.begin(), layouts.end(), layout) == layouts.end())
      layouts.push_back(std::move(layout));
  };
  for (const graph::Operation& operation : operations) {
    if (!operation.kind.is<OperationKind::FlashAttention>()) continue;
    // One value may fill several positions, as in self-attention, and each position adds its own
    // layout. Inputs after the third are ignored.
    for (std::size_t position = 0; position < operation.inputs.size() && position < 3; ++position) {
      if (operation.inputs[position] != value) continue;
      if (position == 0) {
        if (query_blocks > 0) add(Layout::attention_output(heads, query_blocks));
      } else if (key_blocks > 0) {
        // Key and value share the same partitioning; the value only swaps the element order for a
        // 64 by 16 block-major one.
        Layout key = Layout::attention_key(heads, key_blocks);
        if (position == 2)
          key.order =
              ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{64, 16}}}};
        add(std::move(key));
      }
    }
  }
  return layouts;
}

}  // namespace zel_codegen::mid::candidates

namespace zel_codegen::mid::candidates::demand {
namespace {

using layout::MicroPanelOrder;

// Equal orders, or two orders with the same micro-panel order (block sizes do not matter then).
bool orders_compatible(const ElementOrder& wanted, const ElementOrder& offered) {
  if (wanted == offered) return true;
  const auto wanted_panels = wanted.micro_panel_order();
  // The has_value test keeps two different orders that both lack micro-panels from comparing as
  // equal.
  return wanted_panels.has_value() && wanted_panels == offered.micro_panel_order();
}

// One tiling of the last axis serves `groups` column groups: its padding groups are a multiple of them, or
// its partitions and blocks divide the last extent into whole groups.
bool tiling_serves_groups(const layout::AxisTiling& tiling, const graph::TensorShape& shape,
                          std::uint16_t groups) {
  if (is_multiple(tiling.padding_groups, groups)) return true;
  if (shape.rank() == 0 || tiling.block_size == 0) return false;
  if (!is_multiple(tiling.partitions, groups)) return false;
  // Checked, because a wrapped product could pass the divisibility test below by accident.
  const auto group_width = zel_platform::checked_mul<std::uint32_t>(tiling.block_size, groups);
  if (!group_width) return false;
  const std::uint32_t extent = shape[shape.rank() - 1];
  // Example: extent 384, block size 32 and 3 groups give a group width of 96, which divides 384.
  // The 12 blocks then split evenly over 6 partitions, so the tiling serves the groups; 9
  // partitions would fail, as 12 is not a multiple of 9.
  return is_multiple(extent, *group_width) && is_multiple(extent / tiling.block_size, tiling.partitions);
}

// Recognises the last axis only when it is given as the first from the end; an axis expressed in
// another form is rejected.
bool is_last_axis(const layout::TensorAxis& axis) {
  const auto* from_end = axis.get_if<layout::TensorAxis::FromEnd>();
  return from_end != nullptr && from_end->n == 1;
}

}  // namespace

// Tests element order, then whole panels, then column groups. An extent_multiple or column_groups
// of 1 switches off its own test, so a demand with both at 1 constrains the order alone.
bool OutputDemand::matches(const Layout& layout, const graph::TensorShape& shape) const {
  if (!orders_compatible(order, layout.order)) return false;
  if (extent_multiple != 1) {
    const auto resolved = layout.resolve(shape);
    if (!resolved.has_value() || resolved->is_linear()) return false;
    // The panel axis is the last resolved axis, or the one before it under ColumnsThenRows. The
    // size check that follows keeps the unsigned subtraction in the index from wrapping.
    const std::size_t width = order.micro_panel_order() == MicroPanelOrder::ColumnsThenRows ? 2 : 1;
    if (resolved->axes.size() < width) return false;
    const resolved::ResolvedAxis& panel_axis = resolved->axes[resolved->axes.size() - width];
    // The last shard may fall short: a tensor whose panel axis is not itself a whole number of panels (4304
    // columns against 32) has no layout with whole panels everywhere, yet the consumer's 8-bit cast keeps
    // such a layout by padding that shard. Requiring the tail too would leave no layout ever satisfying the
    // demand, and the shortlist would lose every cast-ready layout.
    if (!panel_axis.complete_panels_except_tail(extent_multiple)) return false;
    // The tail exemption could admit an axis that is nothing but tail, so the largest extent must
    // still hold one whole panel: 16 against 32 is rejected.
    if (panel_axis.maximum_extent() < extent_multiple) return false;
  }
  if (column_groups == 1) return true;
  // One suitable tiling of the last axis is enough; a layout that does not tile that axis fails
  // once more than one group is wanted.
  return std::any_of(layout.tiling.axes.begin(), layout.tiling.axes.end(),
                     [&](const layout::AxisTiling& tiling) {
                       return is_last_axis(tiling.axis) && tiling_serves_groups(tiling, shape, column_groups);
                     });
}

// Translates a demand on a view's result into one on its source, or returns nullopt when it cannot
// be expressed there. Splitting the last axis by the factor multiplies the column groups the
// source must keep whole: 1 group through a factor of 12 becomes 12, and a further factor of 2
// makes 24. Order and extent multiple are unchanged.
std::optional<OutputDemand> OutputDemand::through_view(const graph::view::AxisFactorView& view,
                                                       const graph::TensorShape& source) const {
  if (view.factor == 1) return *this;
  const std::size_t rank = source.rank();
  // The rank test comes before rank - 2 so the subtraction cannot wrap. The merge axis must lie
  // ahead of the last two axes, so a source of rank 2 is refused unless the factor is 1.
  if (view.reversed || rank < 2 || view.split_axis != rank - 1 || view.merge_axis >= rank - 2)
    return std::nullopt;
  // Bounding the factor first keeps the next product within 32 bits, as 65535 squared still fits.
  if (!view.output_shape(source).has_value() || view.factor > 65535) return std::nullopt;
  const std::uint32_t groups = std::uint32_t{column_groups} * view.factor;
  if (groups > 65535) return std::nullopt;
  OutputDemand mapped = *this;
  mapped.column_groups = static_cast<std::uint16_t>(groups);
  return mapped;
}

// Keeps each list sorted and free of duplicates, so its order does not depend on the order in
// which consumers were visited.
void OutputDemands::insert(graph::ValueId value, const OutputDemand& demand) {
  std::vector<OutputDemand>& list = demands_[value];
  if (std::find(list.begin(), list.end(), demand) != list.end()) return;
  list.push_back(demand);
  std::stable_sort(list.begin(), list.end());
}

// The span views the stored list, so a later insert for the same value may invalidate it. A value
// without demands yields an empty span.
std::span<const OutputDemand> OutputDemands::get(graph::ValueId value) const {
  const auto found = demands_.find(value);
  if (found == demands_.end()) return {};
  return found->second;
}

OutputDemands::OutputDemands(std::span<const graph::Operation> operations, const graph::ShapeMap& shapes,
                             const PipelineConfig& config) {
  // The first 8-bit GEMM of the catalogue makes every GEMM operand ask for 8-bit-ready panels.
  const bool eight_bit_gemm =
      std::any_of(config.operator_candidates.begin(), config.operator_candidates.end(),
                  [](const OperatorCandidate& candidate) {
                    if (const auto* concrete = candidate.get_if<OperatorCandidate::Concrete>()) {
                      const auto* gemm = concrete->candidate.plan.operator_.get_if<MidOperator::Gemm>();
                      return gemm != nullptr && gemm->multiply.is<layout::Precision::F8F143>();
                    }
                    return std::get<OperatorCandidate::ParallelGemmFamily>(candidate.value)
                        .multiply.is<layout::Precision::F8F143>();
                  });

  // In reverse, a result's demands are complete before the operation that produces it passes them
  // on.
  for (auto it = operations.rbegin(); it != operations.rend(); ++it) {
    const graph::Operation& operation = *it;
    const bool unary = operation.inputs.size() == 1 && operation.results.size() == 1;
    if (operation.kind.is<OperationKind::Gelu>()) {
      if (!unary) continue;
      // Copied first because get returns a view of stored data, which inserting during the loop
      // could disturb.
      const std::vector<OutputDemand> passed(get(operation.results[0]).begin(),
                                             get(operation.results[0]).end());
      for (const OutputDemand& demand : passed) insert(operation.inputs[0], demand);
      // Gelu and views only relay demands; the catalogue loop below is not reached for them, so
      // their own candidates add none.
      continue;
    }
    if (const auto* view = operation.kind.get_if<OperationKind::View>()) {
      if (!unary) continue;
      const auto source = shapes.find(operation.inputs[0]);
      // Without a source shape the view cannot be mapped, so its demands stop here.
      if (source == shapes.end()) continue;
      const std::vector<OutputDemand> passed(get(operation.results[0]).begin(),
                                             get(operation.results[0]).end());
      for (const OutputDemand& demand : passed) {
        if (auto mapped = demand.through_view(view->view, source->second))
          insert(operation.inputs[0], *mapped);
      }
      continue;
    }
    // There is no continue after this block: a GEMM also collects the plain order demands of its
    // fixed candidates below. These panel demands need no shape, so they are recorded even for
    // inputs missing from the shape map.
    if (operation.kind.is<OperationKind::Gemm>() && eight_bit_gemm) {
      for (std::size_t position = 0; position < operation.inputs.size(); ++position) {
        const AmpOrder panels = position == 0 ? AmpOrder::Left : AmpOrder::TransposedLeft;
        insert(operation.inputs[position], OutputDemand{ElementOrder::amp(panels), 1, 32});
      }
    }
    for (std::size_t position = 0; position < operation.inputs.size(); ++position) {
      const graph::ValueId input = operation.inputs[position];
      const auto shape = shapes.find(input);
      if (shape == shapes.end()) continue;
      // Passing just this operation limits the result to its own wishes; other consumers add
      // theirs on their own turn, and insert drops repeats.
      for (const Layout& layout :
           direct_consumer_layouts(std::span(&operation, 1), input, shape->second, config.tile_count)) {
        insert(input, OutputDemand{layout.order, 1, 1});
      }
      for (const OperatorCandidate& candidate : config.operator_candidates) {
        const auto* concrete = candidate.get_if<OperatorCandidate::Concrete>();
        // Only concrete candidates with a Fixed expansion contribute their stated input layout;
        // families and other expansions are skipped.
        if (concrete == nullptr || !concrete->candidate.expansion.is<CandidateExpansion::Fixed>()) continue;
        const operator_::OperatorPlan& plan = concrete->candidate.plan;
        // The size test guards the indexing below, as a plan may state requirements for fewer
        // inputs than the operation has.
        if (plan.requirements.inputs.size() <= position || !operator_matches(operation.kind, plan.operator_))
          continue;
        insert(input, OutputDemand{plan.requirements.inputs[position].format.layout.order, 1, 1});
      }
    }
  }
}

}  // namespace zel_codegen::mid::candidates::demand
