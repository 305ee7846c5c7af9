// Timing of the program estimate on a small implementation-sized program: the planner analyses one such
// program for every implemented plan.
#include <benchmark/benchmark.h>

#include <vector>

#include "zel_codegen/estimate/mid.hpp"

namespace {

namespace model = zel_codegen::mid;
using model::MidValueId;
using model::layout::AxisTiling;
using model::layout::ElementOrder;
using model::layout::Layout;
using model::layout::MemoryClass;
using model::layout::Padding;
using model::layout::Precision;
using model::layout::TensorAxis;
using model::layout::TensorFormat;
using model::layout::TensorTiling;
using model::layout::TensorType;
using model::primitive::Primitive;

// Both axes are stored row by row in F16, and only the axis second from the end is split, one
// partition per tile. With height 256 and 64 tiles a tile holds 4 rows of 1024 elements, 4 * 1024
// * 2 = 8192 bytes.
TensorType rows(std::uint32_t height, std::uint16_t tiles) {
  return TensorType{
      zel_codegen::graph::TensorShape{height, 1024},
      TensorFormat{
          Precision{Precision::F16{}},
          Layout{ElementOrder{ElementOrder::RowMajor{}},
                 TensorTiling{
                     tiles, 1, {AxisTiling::simple({.axis = TensorAxis::from_end(2), .partitions = tiles})}},
                 MemoryClass::Zel21Standard}}};
}

// A chain of eight operations over 64-tile values: copies with and without a rotation, element-wise kernels
// and a parallel-reduction sum.
model::MidProgram chain() {
  model::MidProgram program;
  program.tile_count = 64;
  // Ids run from 0 to 9 in table order, so a value's id is also its position; the operations below
  // rely on these numbers.
  for (std::uint32_t id = 0; id < 10; ++id) {
    program.values.push_back(model::MidValue{MidValueId(id), static_cast<std::uint16_t>(id % 2),
                                             rows(256, 64), zel_codegen::graph::ValueId(0), MidValueId(id)});
  }
  // The sum's operand gets a leading axis of 4, which reducing axis 0 removes to give the 256 by
  // 1024 shape of value 9. The tiling still splits the 256 axis because it counts axes from the
  // end.
  program.values[8].tensor_type.shape = zel_codegen::graph::TensorShape{4, 256, 1024};
  program.inputs.push_back(model::MidInput{"x", zel_codegen::graph::GraphInputKind::Host, MidValueId(0)});
  const auto op = [](Primitive primitive, std::vector<MidValueId> inputs, std::uint32_t result) {
    return model::MidOperation::from_primitive(std::nullopt, std::move(inputs), MidValueId(result),
                                               std::move(primitive));
  };
  const Primitive copy{Primitive::Copy{{}, true}};
  const Primitive add{
      Primitive::Compute{model::operator_::TileKernelSpec{model::operator_::TileKernelSpec::Add{}},
                         {{}, {}},
                         std::nullopt,
                         std::nullopt}};
  // An add reads both the source and the result of the copy before it, so the source must stay
  // alive across that copy: value 1 is copied to 2, then 1 and 2 are added into 3.
  program.operations = {
      op(copy, {MidValueId(0)}, 1),
      op(copy, {MidValueId(1)}, 2),
      op(add, {MidValueId(1), MidValueId(2)}, 3),
      op(copy, {MidValueId(3)}, 4),
      op(add, {MidValueId(3), MidValueId(4)}, 5),
      op(copy, {MidValueId(5)}, 6),
      op(add, {MidValueId(6), MidValueId(5)}, 7),
      op(Primitive{Primitive::Sum{
             0, model::operator_::ReductionStaging{model::operator_::ReductionStaging::Complete{}}}},
         {MidValueId(8)}, 9)};
  program.outputs = {MidValueId(9)};
  return program;
}

// The program is built once, outside the timed loop. No memo tables are passed, so no iteration
// can take layouts resolved by an earlier one.
void BM_AnalyzeEightOperations(benchmark::State& state) {
  const model::MidProgram program = chain();
  // An absent estimate may return early, so timing it would give a figure for the failure path;
  // the run is skipped with an error instead.
  if (!zel_codegen::estimate::mid::analyze(program, {})) {
    state.SkipWithError("the program cannot be priced");
    return;
  }
  for (auto _ : state) {
    auto estimate = zel_codegen::estimate::mid::analyze(program, {});
    // Keeps the compiler from dropping the analysis, whose result nothing else reads.
    benchmark::DoNotOptimize(estimate);
  }
}
BENCHMARK(BM_AnalyzeEightOperations)->Unit(benchmark::kMicrosecond);

}  // namespace
