// Hand-built resolved programs for the tests of the region walk, the repeat step and the expansion driver
// (test code only).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zel_codegen/low/expand/test_support.hpp"

namespace zel_codegen::low::expand::test_support {

inline MidOperation sum_operation(std::uint32_t partials, std::uint32_t result,
                                  std::optional<std::uint32_t> source = 7) {
  using mid::operator_::ReductionStaging;
  return operation_of(MidOperationKind{MidOperationKind::Primitive{
                          Primitive{Primitive::Sum{0, ReductionStaging{ReductionStaging::Complete{}}}}}},
                      {partials}, {result}, source);
}

// `count` independent sums on two tiles: value 2i holds two partials [2, 4, 8] stacked on axis 0, one per
// tile; value 2i + 1 their sum [4, 8] on tile 0.
inline MidProgram sums_program(std::size_t count) {
  std::vector<MidValue> values;
  for (std::uint32_t i = 0; i < count; ++i) {
    values.push_back(value(2 * i, typed({2, 4, 8}, grid(2))));
    values.push_back(value(2 * i + 1, typed({4, 8}, grid(1))));
  }
  MidProgram program = program_of(2, std::move(values));
  for (std::uint32_t i = 0; i < count; ++i) program.operations.push_back(sum_operation(2 * i, 2 * i + 1));
  return program;
}

inline MidOperation copy_operation(std::uint32_t input, std::uint32_t result,
                                   std::optional<std::uint32_t> source = 7) {
  return operation_of(MidOperationKind{MidOperationKind::Primitive{
                          Primitive{Primitive::Copy{mid::primitive::CoordinateMapping{}, false}}}},
                      {input}, {result}, source);
}

// `count` independent copies on two tiles: value 2i [4, 8] on tile 0 copied into value 2i + 1 on tile 1.
inline MidProgram copies_program(std::size_t count) {
  std::vector<MidValue> values;
  for (std::uint32_t i = 0; i < count; ++i) {
    values.push_back(value(2 * i, typed({4, 8}, grid(1))));
    values.push_back(value(2 * i + 1, typed({4, 8}, grid(1)), 1));
  }
  MidProgram program = program_of(2, std::move(values));
  for (std::uint32_t i = 0; i < count; ++i) program.operations.push_back(copy_operation(2 * i, 2 * i + 1));
  return program;
}

// How the body of `repeat_program` produces its carried yield.
enum class RepeatYield : std::uint8_t {
  ReuseArgument,       // a kernel that writes over the argument (`reuse_input` 0)
  PassThrough,         // the argument itself; the body is empty
  Fresh,               // a kernel of its own that reads the argument
  FreshFromInvariant,  // a kernel of its own that reads only the invariant argument (needs `invariant`)
};

struct RepeatShape {
  std::uint16_t tiles = 2;
  std::uint32_t count = 3;
  RepeatYield yield = RepeatYield::ReuseArgument;
  std::uint16_t initial_offset = 0;     // tile offset of the carried initial value
  std::uint16_t yield_offset = 0;       // tile offset of the yielded value
  bool invariant = false;               // one invariant input
  std::optional<std::size_t> sequence;  // the length of one iterated sequence, if any
  bool unequal_blocks = false;          // odd iterations in F32, even ones in F16
};

// One repeat on one-tile vectors [4]: values 0 initial, 1 carried argument, 2 yield, 3 result, 4 invariant
// input, 5 invariant argument, 6 iterated argument, 7… the iterated blocks. Every value is an output.
inline MidProgram repeat_program(const RepeatShape& shape) {
  const std::size_t blocks = shape.sequence.value_or(0);
  std::vector<MidValue> values{value(0, typed({4}, grid(1)), shape.initial_offset),
                               value(1, typed({4}, grid(1))),
                               value(2, typed({4}, grid(1)), shape.yield_offset),
                               value(3, typed({4}, grid(1)), shape.initial_offset),
                               value(4, typed({4}, grid(1))),
                               value(5, typed({4}, grid(1))),
                               value(6, typed({4}, grid(1)))};
  for (std::uint32_t k = 0; k < blocks; ++k) {
    const bool wide = shape.unequal_blocks && k % 2 == 1;
    values.push_back(value(7 + k, typed({4}, grid(1), wide ? low::test_support::kF32 : kF16)));
  }
  MidProgram program = program_of(shape.tiles, std::move(values));

  mid::MidRepeat repeat;
  repeat.count = shape.count;
  repeat.carried_inputs = 1;
  repeat.invariant_inputs = shape.invariant ? 1 : 0;
  repeat.body.arguments = {MidValueId{1}};
  std::vector<std::uint32_t> reads{1};
  if (shape.invariant) {
    repeat.body.arguments.push_back(MidValueId{5});
    reads.push_back(5);
  }
  if (shape.sequence) {
    repeat.body.arguments.push_back(MidValueId{6});
    reads.push_back(6);
    repeat.iterated_inputs.emplace_back();
    for (std::uint32_t k = 0; k < blocks; ++k) repeat.iterated_inputs[0].push_back(MidValueId{7 + k});
  }
  switch (shape.yield) {
    case RepeatYield::ReuseArgument: {
      Primitive::Compute compute = gelu();
      compute.reuse_input = 0;
      repeat.body.operations.push_back(compute_operation(reads, 2, compute));
      repeat.body.yields = {MidValueId{2}};
      break;
    }
    case RepeatYield::PassThrough:
      repeat.body.yields = {MidValueId{1}};
      break;
    case RepeatYield::Fresh:
      repeat.body.operations.push_back(compute_operation(reads, 2, gelu()));
      repeat.body.yields = {MidValueId{2}};
      break;
    case RepeatYield::FreshFromInvariant:
      repeat.body.operations.push_back(compute_operation({5}, 2, gelu()));
      repeat.body.yields = {MidValueId{2}};
      break;
  }
  std::vector<std::uint32_t> inputs{0};
  if (shape.invariant) inputs.push_back(4);
  program.operations.push_back(
      operation_of(MidOperationKind{MidOperationKind::Repeat{std::move(repeat)}}, inputs, {3}));
  return program;
}

// The repeat of a program's operation `index`.
inline mid::MidRepeat& repeat_of(MidProgram& program, std::size_t index = 0) {
  return std::get<MidOperationKind::Repeat>(program.operations[index].kind.value).repeat.mutate();
}

}  // namespace zel_codegen::low::expand::test_support
