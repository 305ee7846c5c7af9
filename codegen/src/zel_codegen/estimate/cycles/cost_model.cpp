#include "zel_codegen/estimate/cycles/cost_model.hpp"

#include <algorithm>
#include <limits>

#include "zel_codegen/estimate/cycles.hpp"
#include "zel_codegen/estimate/primitive.hpp"
#include "zel_codegen/estimate/tensor.hpp"
#include "zel_codegen/estimate/traffic.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::estimate::cycles {

using zel_codegen::mid::MidProgram;
using zel_codegen::mid::MidValue;
using zel_codegen::mid::layout::Layout;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::ConversionStrategy;
using zel_codegen::mid::operator_::OperatorPlan;
namespace {

using std::uint64_t;
using ::zel_codegen::mid::layout::AmpOrder;
using ::zel_codegen::mid::layout::ElementOrder;
using zel_platform::div_ceil;
using zel_platform::saturating_add;
using zel_platform::saturating_mul;

bool is_row_major(const Layout& layout) {
  return layout.order.is<ElementOrder::RowMajor>();
}

}  // namespace

RearrangementCost Zel21CostModel::rearrangement_cost(const graph::TensorShape& shape,
                                                     const Precision& precision, ConversionStrategy strategy,
                                                     const Layout& from, const Layout& to) const {
  constexpr RearrangementCost unpriceable{zel_platform::UNPRICEABLE_CYCLES, zel_platform::UNPRICEABLE_CYCLES};
  // A staged transform goes through a logical row-major form on one side.
  if (strategy == ConversionStrategy::StageLogicalThenTransform && !is_row_major(from) && !is_row_major(to)) {
    return unpriceable;
  }
  const auto traffic = traffic::conversion_traffic(shape, precision, from, to);
  if (!traffic) return unpriceable;
  const uint64_t exchange = exchange_endpoint_cycles(traffic->exchange, 1);
  uint64_t local = 0;
  if (strategy == ConversionStrategy::DirectRetile) {
    local = saturating_add(div_ceil<uint64_t>(traffic->maximum_local_bytes, 8),
                           saturating_mul<uint64_t>(288, traffic->maximum_local_intersections));
  } else {
    local =
        saturating_add(div_ceil<uint64_t>(saturating_mul<uint64_t>(2, traffic->maximum_destination_bytes), 8),
                       saturating_mul<uint64_t>(288, traffic->maximum_intersections));
  }
  return RearrangementCost{saturating_add(local, exchange), exchange};
}

uint64_t Zel21CostModel::cast_cycles(const TensorType& tensor_type, const Precision& target) const {
  const Precision& precision = tensor_type.format.precision;
  const auto largest =
      ::zel_codegen::mid::resolved::largest_shard(tensor_type.format.layout, tensor_type.shape);
  const uint64_t shard_bytes = largest ? saturating_mul<uint64_t>(largest->elements, precision.element_size())
                                       : std::numeric_limits<uint64_t>::max();
  const uint64_t elements = div_ceil<uint64_t>(shard_bytes, precision.element_size());
  uint64_t width = elements;
  if (largest && !largest->linear && !largest->extents.empty()) width = largest->extents.back();
  width = std::max<uint64_t>(width, 1);

  uint64_t row_width = 0;
  const ElementOrder& order = tensor_type.format.layout.order;
  if (const auto* block = order.get_if<ElementOrder::BlockMajor>()) {
    row_width = block->order.column_block();
  } else if (const auto* amp = order.get_if<ElementOrder::Amp>()) {
    switch (amp->order) {
      case AmpOrder::Left:
        row_width = elements / width;
        break;
      case AmpOrder::TransposedLeft:
        row_width = width;
        break;
      case AmpOrder::TransposedRight:
        row_width = 16;
        break;
      case AmpOrder::Output:
      case AmpOrder::TransposedOutput:
        row_width = 0;
        break;
    }
  }
  return primitive::cast_cycles(precision, target, elements, row_width);
}

namespace detail {

ImplementationKeyView::ImplementationKeyView(const OperatorPlan& plan, std::span<const TensorType> inputs,
                                             const TensorType& output)
    : plan(plan), inputs(inputs), output(output) {
  zel_platform::FastHasher hasher;
  zel_platform::hash_append(hasher, plan.operator_);
  zel_platform::hash_append(hasher, plan.dispatch);
  zel_platform::hash_append(hasher, plan.requirements);
  hasher.write_u64(inputs.size());
  for (const TensorType& input : inputs) tensor::hash_type(hasher, input);
  tensor::hash_type(hasher, output);
  hash = static_cast<std::size_t>(hasher.finish());
}

bool carries_key_types(const MidProgram& program, std::span<const TensorType> inputs,
                       const TensorType& output) {
  if (program.inputs.size() != inputs.size() || program.values.size() < inputs.size() ||
      program.outputs.size() != 1 || program.outputs[0].index() >= program.values.size() ||
      program.values[program.outputs[0].index()].tensor_type != output) {
    return false;
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (program.values[i].tensor_type != inputs[i]) return false;
  }
  return true;
}

ImplementationKeyView::ImplementationKeyView(const ImplementationEntry& entry)
    : plan(entry.key.plan),
      inputs(entry.key.types ? std::span<const TensorType>(entry.key.types->inputs)
                             : std::span<const TensorType>()),
      input_values(
          entry.key.types
              ? std::span<const MidValue>()
              : std::span<const MidValue>(entry.program->values).first(entry.program->inputs.size())),
      output(entry.key.types ? entry.key.types->output
                             : entry.program->values[entry.program->outputs[0].index()].tensor_type),
      hash(entry.key.hash) {}

bool ImplementationKeyEqual::operator()(const ImplementationKeyView& a,
                                        const ImplementationKeyView& b) const noexcept {
  if (a.hash != b.hash || a.input_count() != b.input_count()) return false;
  for (std::size_t i = 0; i < a.input_count(); ++i) {
    if (a.input(i) != b.input(i)) return false;
  }
  return a.plan.operator_ == b.plan.operator_ && a.plan.dispatch == b.plan.dispatch &&
         a.plan.requirements == b.plan.requirements && a.output == b.output;
}

RearrangementKeyView::RearrangementKeyView(const graph::TensorShape& shape, const Precision& precision,
                                           ConversionStrategy strategy, const Layout& from, const Layout& to)
    : shape(shape), precision(precision), strategy(strategy), from(from), to(to) {
  zel_platform::FastHasher hasher;
  zel_platform::hash_append(hasher, shape);
  zel_platform::hash_append(hasher, precision);
  zel_platform::hash_append(hasher, strategy);
  tensor::hash_layout(hasher, from);
  tensor::hash_layout(hasher, to);
  hash = static_cast<std::size_t>(hasher.finish());
}

bool RearrangementKeyEqual::operator()(const RearrangementKeyView& a,
                                       const RearrangementKeyView& b) const noexcept {
  return a.hash == b.hash && a.strategy == b.strategy && a.shape == b.shape && a.precision == b.precision &&
         a.from == b.from && a.to == b.to;
}

uint64_t scale_to_run(uint64_t total, std::uint16_t run_tiles, std::uint16_t from_tiles,
                      std::uint16_t to_tiles) noexcept {
  // Both layouts normally have tiles; two empty layouts are priced as if on one tile.
  const uint64_t divisor = std::max<uint64_t>({from_tiles, to_tiles, 1});
  const zel_platform::u128 scaled = (zel_platform::u128{total} * run_tiles + divisor - 1) / divisor;
  return scaled > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(scaled);
}

}  // namespace detail
}  // namespace zel_codegen::estimate::cycles
