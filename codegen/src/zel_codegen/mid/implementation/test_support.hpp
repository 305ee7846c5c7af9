// Builders of tensor types, plans and program pieces for the implementation tests (test code only).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/test_support.hpp"
#include "zel_platform/text.hpp"

// GoogleTest prints the debug form of the values it compares (internal linkage: other test files may print
// these types their own way).
#define ZEL_TEST_SUPPORT_PRINT_TO                         \
  template <::zel_platform::detail::ZelFormattable T>     \
  static void PrintTo(const T& value, std::ostream* os) { \
    *os << ::zel_platform::debug_string(value);           \
  }
namespace zel_codegen::mid {
// GoogleTest finds PrintTo by argument-dependent lookup, so the template has to stand in the
// namespace of the printed type; that is why it is stamped out once per namespace instead of being
// written once globally. The ZelFormattable constraint keeps it from matching types that
// debug_string cannot render.
ZEL_TEST_SUPPORT_PRINT_TO
}
namespace zel_codegen::mid::layout {
ZEL_TEST_SUPPORT_PRINT_TO
}
namespace zel_codegen::mid::operator_ {
ZEL_TEST_SUPPORT_PRINT_TO
}
namespace zel_codegen::mid::primitive {
ZEL_TEST_SUPPORT_PRINT_TO
}
namespace zel_codegen::graph {
ZEL_TEST_SUPPORT_PRINT_TO
}
#undef ZEL_TEST_SUPPORT_PRINT_TO

namespace zel_codegen::mid::implementation::test_support {

using graph::TensorShape;
using layout::AmpOrder;
using layout::AxisTiling;
using layout::BlockMajorOrder;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Padding;
using layout::Precision;
using layout::TensorAxis;
using layout::TensorFormat;
using layout::TensorTiling;
using layout::TensorType;
using mid::test_support::matrix;
using operator_::OperandRequirement;
using operator_::OperatorDispatch;
using operator_::OperatorPlan;
using operator_::OutputAliasing;
using operator_::StorageRequirements;

inline const layout::Precision kF16{layout::Precision::F16{}};
inline const layout::Precision kF32{layout::Precision::F32{}};
// The exponent is part of the precision value itself, so a test chooses it for each tensor instead
// of using a shared constant as for F16 and F32.
inline layout::Precision f8(std::int8_t exponent) {
  return layout::Precision{layout::Precision::F8F143{exponent}};
}

inline layout::ElementOrder row_major() {
  return layout::ElementOrder{layout::ElementOrder::RowMajor{}};
}

// Counts from zero, while end() counts from one: in a rank 2 shape start(0) and end(2) are both
// the rows, and end(1) is the columns.
inline layout::TensorAxis start(std::uint16_t n) {
  return layout::TensorAxis::from_start(n);
}
inline layout::TensorAxis end(std::uint16_t n) {
  return layout::TensorAxis::from_end(n);
}

// An axis cut into `partitions` equal parts (blocks of `block`, zero padding), with an optional tile stride.
inline AxisTiling cut(layout::TensorAxis axis, std::uint16_t partitions,
                      std::optional<std::uint16_t> stride = std::nullopt, std::uint32_t block = 1) {
  // For an extent of 256, cut(end(1), 4, 2, 64) gives four parts of one 64-wide block each, with
  // neighbouring parts two tiles apart. Without a stride the field stays empty rather than
  // becoming 1.
  return AxisTiling::simple({.axis = std::move(axis),
                             .partitions = partitions,
                             .block_size = block,
                             .padding = Padding::Zero,
                             .tile_stride = stride});
}

// The tile count is stored as given and not worked out from the cuts, so the caller has to keep it
// equal to the product of the partitions and the replicas, for example 2 × 4 × 2 = 16.
inline layout::TensorType tensor(graph::TensorShape shape, std::uint16_t tiles, std::vector<AxisTiling> axes,
                                 layout::ElementOrder order = row_major(), layout::Precision precision = kF16,
                                 layout::MemoryClass memory_class = layout::MemoryClass::Zel21Standard,
                                 std::uint16_t replicas = 1) {
  return layout::TensorType{
      std::move(shape),
      layout::TensorFormat{
          std::move(precision),
          layout::Layout{std::move(order), layout::TensorTiling{tiles, replicas, std::move(axes)},
                         memory_class}}};
}

// Only the format is taken over; the shape is dropped, because a plan is given its shapes later,
// through tensor_types.
inline OperandRequirement requirement(const layout::TensorType& type) {
  return OperandRequirement{type.format, 8, 0};
}

// Inputs are positional and follow the order of the graph's operands, even where a kernel swaps
// their roles. Unless a test says otherwise, the output is fresh storage that shares nothing with
// the inputs.
inline operator_::OperatorPlan plan(operator_::MidOperator operator_, OperatorDispatch dispatch,
                                    std::vector<OperandRequirement> inputs, OperandRequirement output,
                                    OutputAliasing aliasing = OutputAliasing{OutputAliasing::Fresh{}}) {
  return operator_::OperatorPlan{
      std::move(operator_), std::move(dispatch),
      StorageRequirements{std::move(inputs), std::move(output), std::move(aliasing), {}}, std::nullopt};
}

// The primitive of an operation, or null.
inline const primitive::Primitive* primitive_of(const MidOperation& operation) {
  // The returned pointer points into `operation`, so it must not outlive it.
  const auto* kind = operation.kind.get_if<MidOperationKind::Primitive>();
  return kind == nullptr ? nullptr : &kind->primitive;
}
template <class Alternative>
const Alternative* as(const MidOperation& operation) {
  // Null means either that the operation is no primitive or that it is a primitive of another
  // kind; a test that needs to know which has to ask primitive_of first.
  const primitive::Primitive* primitive = primitive_of(operation);
  return primitive == nullptr ? nullptr : primitive->get_if<Alternative>();
}

// The input positions that the output of `operation`'s plan may alias (the plan must allow aliasing).
inline const std::vector<std::uint16_t>& aliasing_of(const MidOperation& operation) {
  // std::get throws std::bad_variant_access when the plan's output is Fresh, which fails the test
  // instead of yielding an empty list.
  return std::get<OutputAliasing::MayAliasInputs>(
             operation.operator_plan()->requirements.output_aliasing.value)
      .indices;
}

}  // namespace zel_codegen::mid::implementation::test_support
