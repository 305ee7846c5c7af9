// Conversions on demand: a value of a branch made available in a required format by a cast and
// rearrangements appended to the branch. Nothing is ever reused, so every call prices its own chain.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_platform/arith.hpp"

namespace zel_codegen::mid::planner {

namespace {

using layout::ElementOrder;
using layout::Layout;
using layout::Precision;
using layout::TensorFormat;
using layout::TensorType;
using operator_::ConversionStrategy;
using operator_::OperandMaterialization;
using operator_::OperandRequirement;

bool is_f8(const Precision& precision) noexcept {
  return precision.is<Precision::F8F143>();
}

// Yes/no for the orders that have an orientation, none for the others.
std::optional<bool> orientation(const ElementOrder& order) noexcept {
  if (const auto* block = std::get_if<ElementOrder::BlockMajor>(&order.value)) {
    return !block->order.is_transposed();
  }
  if (const auto* amp = std::get_if<ElementOrder::Amp>(&order.value)) {
    switch (amp->order) {
      case layout::AmpOrder::Left:
        return false;
      case layout::AmpOrder::TransposedLeft:
        return true;
      case layout::AmpOrder::TransposedRight:
        return false;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// Whether 8-bit data of `shape` in the row-major `layout` lies in whole 16-bit units: the last axis is even
// and every shard starts, ends and is stored at an even column. Between two such layouts a re-tiling moves
// whole 16-bit units only; between any others it may cut a byte pair, which no copy moves.
bool whole_byte_pairs(const graph::TensorShape& shape, const Layout& layout) {
  if (!layout.order.is<ElementOrder::RowMajor>() || shape.rank() == 0 || shape[shape.rank() - 1] % 2 != 0) {
    return false;
  }
  const auto shards = layout.shard_extents(shape);
  if (!shards) return false;
  const auto even = [](const layout::ShardExtent& extent) {
    return extent.start % 2 == 0 && extent.logical_end % 2 == 0 && extent.physical_end % 2 == 0;
  };
  return std::ranges::all_of(
      *shards, [&](const auto& shard) { return shard.second.empty() || even(shard.second.back()); });
}

ConversionStrategy rearrangement_strategy(const Layout& from, const Layout& to) noexcept {
  return from.order == to.order ? ConversionStrategy::DirectRetile
                                : ConversionStrategy::StageLogicalThenTransform;
}

std::uint64_t rearrangement_price(const PlanningCost& cost, const graph::TensorShape& shape,
                                  const Precision& precision, const Layout& from, const Layout& to) {
  if (from == to) return 0;
  return cost.rearrangement_cost(shape, precision, rearrangement_strategy(from, to), from, to).total;
}

OperandRequirement requirement(TensorFormat format, OperandMaterialization materialization) {
  return OperandRequirement{std::move(format), 8, 0, operator_::LocalOperandStaging::Direct, materialization};
}

// The formats a value of `type` goes through to reach `required` (a step equal to the format before it
// is skipped later): for a change within the 16-bit and 32-bit precisions, the rearrangement in the source's
// precision, then the cast, then the required layout; for an FP8 change, the rearrangement to `target` first,
// unless an F16 → F8 cast straight into the cast layout of an eligible order is no dearer.
std::vector<TensorFormat> conversion_path(const TensorType& type, const TensorFormat& required,
                                          const Layout& target, bool fp8, bool f16_to_f8,
                                          const PlanningCost& cost) {
  using zel_platform::saturating::add;
  const Layout& layout_now = type.format.layout;
  if (!fp8) return {type.format, TensorFormat{required.precision, layout_now}, required};
  // 8-bit data that a re-tiling would cut at an odd byte is widened where it lies, then re-tiled.
  if (is_f8(type.format.precision) && !is_f8(required.precision) && layout_now != target &&
      layout_now.order.is<ElementOrder::RowMajor>() &&
      !(whole_byte_pairs(type.shape, layout_now) && whole_byte_pairs(type.shape, target))) {
    return {TensorFormat{required.precision, layout_now}, required};
  }
  const auto target_path = [&]() -> std::vector<TensorFormat> {
    return {TensorFormat{type.format.precision, target}, TensorFormat{required.precision, target}, required};
  };
  const std::optional<Layout> cast_layout = f16_to_f8 ? type.fp8_cast_layout() : std::nullopt;
  if (!cast_layout.has_value()) return target_path();
  const auto cast_orientation = orientation(cast_layout->order);
  const auto required_orientation = orientation(required.layout.order);
  const bool eligible = cast_layout->order == required.layout.order ||
                        (cast_orientation.has_value() && required_orientation.has_value() &&
                         *cast_orientation == *required_orientation);
  if (!eligible) return target_path();
  // Cast first writes the 8-bit data straight into a layout that differs from the source at most in its
  // shard padding; a check of explicit conversions refuses such a cast, but no planned graph reaches this
  // path with a layout change, so both stay as they are.
  const std::uint64_t cast_first =
      add(cost.cast_cycles(type, required.precision),
          rearrangement_price(cost, type.shape, required.precision, *cast_layout, required.layout));
  const std::uint64_t rearrange_first =
      add(rearrangement_price(cost, type.shape, Precision{Precision::F16{}}, layout_now, target),
          cost.cast_cycles(TensorType{type.shape, TensorFormat{Precision{Precision::F16{}}, target}},
                           required.precision));
  if (cast_first <= rearrange_first) return {TensorFormat{required.precision, *cast_layout}, required};
  return target_path();
}

// Appends the conversion of `current` into `step` (a rearrangement within one precision, else a cast), priced
// by the model, and returns its result.
MidValueId append_conversion(MidValueId current, TensorFormat step, OperandMaterialization materialization,
                             graph::OperationId source, const PlanningCost& cost, LoweringState& state,
                             OperationList& operations) {
  const TensorType& now = state.get(current).tensor_type;
  const bool rearrangement = now.format.precision == step.precision;
  const ConversionStrategy strategy = rearrangement ? rearrangement_strategy(now.format.layout, step.layout)
                                                    : ConversionStrategy::LocalKernel;
  std::uint64_t cycles = 0;
  std::uint64_t exchange = 0;
  if (rearrangement) {
    const auto price =
        cost.rearrangement_cost(now.shape, now.format.precision, strategy, now.format.layout, step.layout);
    cycles = price.total;
    exchange = price.exchange;
  } else {
    cycles = cost.cast_cycles(now, step.precision);
  }
  operator_::ConversionPlan plan{
      requirement(now.format, OperandMaterialization::Complete),
      requirement(step, rearrangement ? materialization : OperandMaterialization::Complete), strategy};
  graph::TensorShape shape = now.shape;
  // `now` may not outlive the new value: the state's list of values grows.
  const MidValueId result = state.derived_value(current, TensorType{std::move(shape), std::move(step)});
  operations.push_back(MidOperation{source,
                                    {current},
                                    {result},
                                    MidOperationKind{MidOperationKind::Convert{std::move(plan)}},
                                    cycles,
                                    exchange});
  return result;
}

}  // namespace

MidValueId ensure_format(MidValueId value, TensorFormat required, OperandMaterialization materialization,
                         graph::OperationId source, const PlanningCost& cost, LoweringState& state,
                         OperationList& operations) {
  // Most operands of most plans are read as they are: the chain below would skip every step of its path.
  // An automatic input still adopts the layout (below), which fixes it.
  if (state.get(value).tensor_type.format == required && !state.automatic_inputs.contains(value))
    return value;
  const Precision current_precision = state.get(value).tensor_type.format.precision;
  const bool fp8 =
      current_precision != required.precision && (is_f8(current_precision) || is_f8(required.precision));
  const bool f16_to_f8 = current_precision.is<Precision::F16>() && is_f8(required.precision);

  // Every FP8 change other than F16 → F8 goes through row-major data.
  Layout target = required.layout;
  if (fp8 && !f16_to_f8) target.order = ElementOrder{ElementOrder::RowMajor{}};

  if (state.retarget_automatic_input(value, target) &&
      state.get(value).tensor_type.format.precision == required.precision) {
    return value;
  }
  std::vector<TensorFormat> path =
      conversion_path(state.get(value).tensor_type, required, target, fp8, f16_to_f8, cost);
  MidValueId current = value;
  for (TensorFormat& step : path) {
    if (state.get(current).tensor_type.format == step) continue;
    current = append_conversion(current, std::move(step), materialization, source, cost, state, operations);
  }
  return current;
}

}  // namespace zel_codegen::mid::planner
