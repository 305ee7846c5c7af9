// Hand-built mid-level programs for the tests of the tile-graph builder (test code only).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_codegen/mid/primitive.hpp"
#include "zel_codegen/mid/program.hpp"

namespace zel_codegen::low::expand::test_support {

using low::test_support::format;
using low::test_support::kF16;
using low::test_support::row_major;
using mid::MidOperation;
using mid::MidOperationKind;
using mid::MidProgram;
using mid::MidValue;
using mid::MidValueId;
using mid::layout::AxisTiling;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Precision;
using mid::layout::TensorAxis;
using mid::layout::TensorFormat;
using mid::layout::TensorTiling;
using mid::layout::TensorType;
using mid::operator_::TileKernelSpec;
using mid::primitive::Primitive;

// A layout that cuts axis 0 into `rows` parts (and the last axis into `columns` parts), with replicas.
inline Layout grid(std::uint16_t rows, std::uint16_t columns = 1, std::uint16_t replicas = 1,
                   ElementOrder order = row_major()) {
  // Axis 0 is listed even when `rows` is 1, while the last axis is listed only when it is really
  // cut. With more than one column the tensor needs at least two axes, or both entries would name
  // the same one.
  std::vector<AxisTiling> axes{AxisTiling::simple({.axis = TensorAxis::from_start(0), .partitions = rows})};
  if (columns > 1)
    axes.push_back(AxisTiling::simple({.axis = TensorAxis::from_end(1), .partitions = columns}));
  // The tile count is the product of all three, so `grid(2, 3, 2)` covers 12 tiles. It is narrowed
  // to 16 bits and must fit.
  return Layout{
      std::move(order),
      TensorTiling{static_cast<std::uint16_t>(rows * columns * replicas), replicas, std::move(axes)},
      MemoryClass::Zel21Standard};
}

inline TensorType typed(std::vector<std::uint32_t> shape, Layout layout, Precision precision = kF16) {
  return TensorType{zel_codegen::graph::TensorShape(std::move(shape)),
                    TensorFormat{std::move(precision), std::move(layout)}};
}

// The id is used twice, as the value's own id and as the last field, so the value refers to itself
// there. Every value built here names the same source value, 0.
inline MidValue value(std::uint32_t id, TensorType type, std::uint16_t tile_offset = 0) {
  return MidValue{MidValueId{id}, tile_offset, std::move(type), zel_codegen::graph::ValueId{0},
                  MidValueId{id}};
}

// Takes plain numbers and wraps them as ids in the given order, which matters because reuse and
// aliasing refer to inputs by position. Passing `std::nullopt` as `source` leaves the operation
// without one.
inline MidOperation operation_of(MidOperationKind kind, std::vector<std::uint32_t> inputs,
                                 std::vector<std::uint32_t> results,
                                 std::optional<std::uint32_t> source = 7) {
  MidOperation operation{std::nullopt, {}, {}, std::move(kind), 0, 0};
  if (source) operation.source = zel_codegen::graph::OperationId{*source};
  for (auto id : inputs) operation.inputs.push_back(MidValueId{id});
  for (auto id : results) operation.results.push_back(MidValueId{id});
  return operation;
}

inline MidOperation compute_operation(std::vector<std::uint32_t> inputs, std::uint32_t result,
                                      Primitive::Compute compute, std::optional<std::uint32_t> source = 7) {
  return operation_of(MidOperationKind{MidOperationKind::Primitive{Primitive{std::move(compute)}}},
                      std::move(inputs), {result}, source);
}

// Comes without a reused input; a test that wants an in-place kernel sets `reuse_input` on the
// returned value.
inline Primitive::Compute gelu() {
  return Primitive::Compute{TileKernelSpec{TileKernelSpec::Gelu{}}, {}, {}, {}};
}

// Sets the format alone. Tests that need a stricter alignment or an access tail change those
// fields afterwards.
inline mid::operator_::OperandRequirement requirement(Precision precision) {
  return mid::operator_::OperandRequirement{.format = format(std::move(precision), row_major())};
}

// A pointwise operator plan; only its identity matters to the builder.
inline mid::operator_::OperatorPlan gelu_plan() {
  using namespace mid::operator_;
  // States a requirement for exactly one input and a fresh output. An operation built from this
  // plan may still be given more inputs, which then have no requirement; tests of aliasing replace
  // `output_aliasing`.
  return OperatorPlan{
      MidOperator{MidOperator::Gelu{}},
      OperatorDispatch{OperatorDispatch::Pointwise{TileKernelSpec{TileKernelSpec::Gelu{}}}},
      StorageRequirements{
          {requirement(kF16)}, requirement(kF16), OutputAliasing{OutputAliasing::Fresh{}}, {}},
      std::nullopt};
}

// A program of the given values in which every value is an output (so every value gets shards).
inline MidProgram program_of(std::uint16_t tiles, std::vector<MidValue> values) {
  MidProgram program;
  program.tile_count = tiles;
  // Has to run before `values` is moved into the program, since the ids are read from it.
  for (const auto& v : values) program.outputs.push_back(v.id);
  program.values = std::move(values);
  return program;
}

// A builder over a program of `tiles` tiles and no values.
inline TileGraphBuilder empty_builder(std::uint16_t tiles) {
  // `value()` throws if the builder cannot be created, which ends the calling test.
  return TileGraphBuilder::create(program_of(tiles, {})).value();
}

}  // namespace zel_codegen::low::expand::test_support
