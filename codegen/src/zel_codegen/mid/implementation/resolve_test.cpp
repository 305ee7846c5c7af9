/*
 * Checks that resolving a planned program replaces its operators with primitive copies and
 * computations without changing what the program means. Tests build a small program through
 * `Planned`, set its outputs, run `resolve` or `resolve_region`, and then inspect the operations
 * and value table that come back. The main themes are which inputs may be overwritten in place,
 * which conversions and views are folded into their readers, and how tile offsets force staging
 * copies. Later tests repeat resolutions and estimates with shared memos or leftover operations
 * and demand the same answers as a run from nothing. Inputs, values and operations must be added
 * in execution order, because ids are handed out by position and `apply` looks up operand types
 * already in the table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "zel_codegen/estimate/mid.hpp"
#include "zel_codegen/estimate/mid_region.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/implementation/test_support.hpp"

namespace zel_codegen::mid::implementation {

using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::OperatorPlan;
namespace {

using namespace test_support;
using graph::GraphInputKind;
using operator_::AccumulationPrecision;
using operator_::ConversionPlan;
using operator_::ConversionStrategy;
using operator_::GemmDistribution;
using operator_::GemmOrientation;
using operator_::MidOperator;
using operator_::OperandMaterialization;
using operator_::TileKernelSpec;
using Compute = primitive::Primitive::Compute;
using Copy = primitive::Primitive::Copy;

// Half-precision [64, 64] rows over 4 tiles.
const TensorType kRows = tensor({64, 64}, 4, {cut(end(2), 4)});

// With `in_place`, the plan only permits the result to take over operand 0. Whether that happens
// is decided during resolution, from who else still needs the operand, so tests can pass true and
// still expect no overwrite.
OperatorPlan gelu_plan(bool in_place) {
  return plan(MidOperator{MidOperator::Gelu{}},
              OperatorDispatch{OperatorDispatch::Pointwise{TileKernelSpec{TileKernelSpec::Gelu{}}}},
              {requirement(kRows)}, requirement(kRows),
              in_place ? OutputAliasing{OutputAliasing::MayAliasInputs{{0}}}
                       : OutputAliasing{OutputAliasing::Fresh{}});
}
// Both operands and the result are required in the same layout, so an operand that arrives in
// another layout or on other tiles has to be moved first. Several tests use this to provoke a
// copy.
OperatorPlan add_plan() {
  return plan(MidOperator{MidOperator::Add{}},
              OperatorDispatch{OperatorDispatch::Pointwise{TileKernelSpec{TileKernelSpec::Add{}}}},
              {requirement(kRows), requirement(kRows)}, requirement(kRows));
}

// A planned program under construction.
struct Planned {
  // Tests fill in `outputs`, and `tile_count` where it matters, directly after the operations are
  // added.
  MidProgram program;

  // Appends a value whose id equals its index in the table, which is what makes lookups such as
  // `program.values[id.index()]` valid. It adds no producer: the caller must make the value an
  // input, a result or a repeat body argument.
  MidValueId value(const TensorType& type, std::uint16_t tile_offset = 0) {
    // The id is taken before the push, while the table size is still the index the new entry will
    // get.
    const MidValueId id{static_cast<std::uint32_t>(program.values.size())};
    program.values.push_back(MidValue{id, tile_offset, type, graph::ValueId{id.value}, id});
    return id;
  }
  MidValueId input(const TensorType& type, GraphInputKind kind = GraphInputKind::Host,
                   std::uint16_t tile_offset = 0) {
    // The offset belongs to the value, not to the input record, so two inputs of the same type can
    // lie on different tiles.
    const MidValueId id = value(type, tile_offset);
    program.inputs.push_back(MidInput{"in", kind, id});
    return id;
  }
  // An operator; with `cached`, it carries the implementation planning would have priced.
  MidValueId apply(const OperatorPlan& plan, std::vector<MidValueId> inputs, const TensorType& output,
                   bool cached, std::uint16_t tile_offset = 0) {
    // The result value exists before the operation does, so its id always follows those of the
    // operands passed in.
    const MidValueId result = value(output, tile_offset);
    std::shared_ptr<const MidProgram> implementation;
    // Without `cached` the pointer stays null and resolution has to build the implementation
    // itself. Running tests both ways covers the two paths.
    if (cached) {
      std::vector<TensorType> types;
      // The types come from the values really passed, not from the plan's requirements. For
      // example, `add_plan` asks for rows over 4 tiles, but an operand on a single tile is handed
      // to `implement` as a single-tile type.
      for (MidValueId id : inputs) types.push_back(program.values[id.index()].tensor_type);
      implementation = implement(plan, types, output);
    }
    // The source id is the operation's position in the list. Conversions take up positions too but
    // carry no source id, so ids can skip numbers.
    program.operations.push_back(
        MidOperation{graph::OperationId{static_cast<std::uint32_t>(program.operations.size())},
                     std::move(inputs),
                     {result},
                     MidOperationKind{MidOperationKind::Operator{plan, {}, std::move(implementation)}},
                     0,
                     0});
    return result;
  }
  // Appends a conversion with no source operation, since it comes from planning and not from the
  // graph. The result is placed on tile offset 0.
  MidValueId convert(MidValueId input, const TensorType& output, ConversionStrategy strategy,
                     OperandMaterialization materialization) {
    const MidValueId result = value(output);
    OperandRequirement to = requirement(output);
    // Only the output side carries the requested materialization. `DispatchSlices` marks the
    // conversion as streamed, which lets resolution drop it when an operator is its reader.
    to.materialization = materialization;
    program.operations.push_back(
        MidOperation{std::nullopt,
                     {input},
                     {result},
                     MidOperationKind{MidOperationKind::Convert{ConversionPlan{
                         requirement(program.values[input.index()].tensor_type), to, strategy}}},
                     0,
                     0});
    return result;
  }
};

// Every input of every operation is a program input or the result of an earlier operation.
void expect_every_read_produced(const MidProgram& program) {
  // Program inputs need no producer, so they are available from the start.
  std::set<MidValueId> available;
  for (const MidInput& input : program.inputs) available.insert(input.value);
  for (const MidOperation& operation : program.operations) {
    // Inputs are checked before the operation's own results are added, so an operation that reads
    // its own result fails the check. Bodies of repeats are not entered.
    for (MidValueId id : operation.inputs)
      EXPECT_TRUE(available.contains(id)) << "reads unproduced value " << id.value;
    available.insert(operation.results.begin(), operation.results.end());
  }
}

// The values that in-place computations overwrite.
std::set<MidValueId> overwritten(const MidProgram& program) {
  // `reuse_input` is a position in the operation's input list, so it is translated into a value id
  // here. Only the operations at the top level of the program are looked at.
  std::set<MidValueId> values;
  for (const MidOperation& operation : program.operations) {
    const auto* compute = as<Compute>(operation);
    if (compute != nullptr && compute->reuse_input) values.insert(operation.inputs[*compute->reuse_input]);
  }
  return values;
}

// The operand `x` lies whole on one tile while the sum needs 16 of its 64 rows on each of 4 tiles,
// so resolution has to add at least one value of its own.
TEST(Resolve, ResolvedProgramsHoldOnlyPrimitivesWithDenseValues) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    Planned planned;
    const MidValueId x = planned.input(tensor({64, 64}, 1, {}));
    const MidValueId b = planned.input(kRows);
    const MidValueId s = planned.apply(add_plan(), {x, b}, kRows, cached);
    planned.program.outputs = {planned.apply(gelu_plan(false), {s}, kRows, cached)};
    // Four values are given here: `x`, `b`, the sum and the GeLU result. Entries from index 4 on
    // were added by resolution.
    const std::size_t given_values = planned.program.values.size();

    const auto resolved = resolve(planned.program);
    ASSERT_TRUE(resolved.has_value());
    for (const MidOperation& operation : resolved->operations) {
      EXPECT_TRUE(operation.kind.is<MidOperationKind::Primitive>());
      // The program holds no planned conversions, so each primitive must trace back to the graph
      // operation it was made from.
      EXPECT_EQ(operation.source.has_value(), true);
    }
    ASSERT_GT(resolved->values.size(), given_values);  // the copy of x into the output's grid
    // Ids must stay equal to table indices after values are added, because later stages index the
    // table by id.
    for (std::size_t i = 0; i < resolved->values.size(); ++i) EXPECT_EQ(resolved->values[i].id.index(), i);
    // Added values go after the given ones, which stay untouched, so ids held from before
    // resolution still name the same values.
    for (std::size_t i = 0; i < given_values; ++i) EXPECT_EQ(resolved->values[i], planned.program.values[i]);
    expect_every_read_produced(*resolved);
    EXPECT_TRUE(estimate::mid::analyze(*resolved, {}).has_value());
    // Resolving the same program again must give an equal result, so no run may depend on
    // leftovers of an earlier one.
    EXPECT_EQ(resolve(planned.program), resolved);
  }
}

// A carried implementation only saves work, so resolution must reach the same program when it has
// to build one. Reading `x` twice in the sum and allowing the GeLU to work in place makes the
// comparison cover a repeated operand and an aliasing choice.
TEST(Resolve, CarriedImplementationsDoNotChangeTheResult) {
  std::optional<MidProgram> results[2];
  for (bool cached : {false, true}) {
    Planned planned;
    const MidValueId x = planned.input(tensor({64, 64}, 1, {}));
    const MidValueId s = planned.apply(add_plan(), {x, x}, kRows, cached);
    planned.program.outputs = {planned.apply(gelu_plan(true), {s}, kRows, cached)};
    // The flag serves as the index: slot 0 holds the result without carried implementations and
    // slot 1 the result with them.
    results[cached] = resolve(planned.program);
    ASSERT_TRUE(results[cached].has_value());
  }
  EXPECT_EQ(results[0]->operations, results[1]->operations);
  EXPECT_EQ(results[0]->values, results[1]->values);
}

TEST(Resolve, InPlaceResultsOverwriteOnlyDyingInputs) {
  // Each case changes who else needs the value the GeLU reads. The plan permits reuse in all of
  // them, so only the lifetime of that value decides `overwrites`.
  struct Case {
    const char* name;
    GraphInputKind bias_kind;
    bool sum_is_output;
    bool gelu_of_bias;  // the GeLU reads the bias input directly instead of the sum
    bool overwrites;
  };
  // In the first case the sum is itself a program output and must survive the GeLU. In the third
  // the GeLU reads a parameter, which must keep its contents even though no later operation reads
  // it, while the host input of the fourth may be consumed.
  const std::array cases{
      Case{"sum read later as an output", GraphInputKind::Host, true, false, false},
      Case{"sum dies at the GeLU", GraphInputKind::Host, false, false, true},
      Case{"parameter stays resident", GraphInputKind::Parameter, false, true, false},
      Case{"host input read by nothing else", GraphInputKind::Host, false, true, true},
  };
  for (const Case& c : cases) {
    for (bool cached : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (cached ? ", cached" : ""));
      Planned planned;
      const MidValueId x = planned.input(kRows);
      const MidValueId b = planned.input(kRows, c.bias_kind);
      std::vector<MidValueId> outputs;
      // `target` is the value the GeLU reads: the bias input itself, or the sum when one is built.
      MidValueId target = b;
      if (!c.gelu_of_bias) {
        target = planned.apply(add_plan(), {x, b}, kRows, cached);
        if (c.sum_is_output) outputs.push_back(target);
      }
      outputs.push_back(planned.apply(gelu_plan(true), {target}, kRows, cached));
      planned.program.outputs = outputs;
      const auto resolved = resolve(planned.program);
      ASSERT_TRUE(resolved.has_value());
      // Only the GeLU's operand is checked, so what happens to other values does not affect the
      // case.
      EXPECT_EQ(overwritten(*resolved).contains(target), c.overwrites);
    }
  }
}

TEST(Resolve, InPlaceResultsKeepInputsThatALaterOperationReads) {
  // s = x + x; y = gelu(s); z = s + y: the GeLU must not overwrite s.
  Planned planned;
  const MidValueId x = planned.input(kRows);
  const MidValueId s = planned.apply(add_plan(), {x, x}, kRows, true);
  const MidValueId y = planned.apply(gelu_plan(true), {s}, kRows, true);
  // This sum is the later reader. `s` is not a program output, so resolution can only learn that
  // it is still alive by looking at the operations after the GeLU.
  planned.program.outputs = {planned.apply(add_plan(), {s, y}, kRows, true)};
  const auto resolved = resolve(planned.program);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_FALSE(overwritten(*resolved).contains(s));
}

TEST(Resolve, InPlaceResultsStayOnTheirOwnTiles) {
  // A dying host input on another tile rotation is read through a staging copy; it is never overwritten.
  Planned planned;
  // The input sits on offset 3 and the GeLU result on offset 0. Their layouts are equal, so the
  // offset alone rules out sharing memory.
  const MidValueId x = planned.input(kRows, GraphInputKind::Host, 3);
  planned.program.outputs = {planned.apply(gelu_plan(true), {x}, kRows, true)};
  const auto resolved = resolve(planned.program);
  ASSERT_TRUE(resolved.has_value());
  // The whole set must be empty, so the computation may not overwrite the staging copy either.
  EXPECT_TRUE(overwritten(*resolved).empty());
}

TEST(Resolve, StreamedConversionsFeedOperatorsDirectly) {
  const TensorType source = tensor({64, 64}, 1, {});
  // A streamed conversion read only by an operator is dropped: the operator reads the unconverted value.
  Planned planned;
  const MidValueId x = planned.input(source);
  const MidValueId converted =
      planned.convert(x, kRows, ConversionStrategy::DirectRetile, OperandMaterialization::DispatchSlices);
  // The carried implementation was built for an operand in `kRows`. Once the conversion is dropped
  // the operand has the type of `x`, so that implementation no longer fits and another is needed.
  planned.program.outputs = {planned.apply(gelu_plan(false), {converted}, kRows, true)};
  const auto resolved = resolve(planned.program);
  ASSERT_TRUE(resolved.has_value());
  for (const MidOperation& operation : resolved->operations) {
    // The dropped value may keep its entry in the table, but no operation may produce or read it.
    EXPECT_EQ(std::count(operation.results.begin(), operation.results.end(), converted), 0);
    EXPECT_EQ(std::count(operation.inputs.begin(), operation.inputs.end(), converted), 0);
  }
  // The first remaining operation must take its data straight from `x`, which shows that the
  // movement was merged into the operator and not lost.
  EXPECT_EQ(resolved->operations.front().inputs, std::vector{x});
  expect_every_read_produced(*resolved);

  // A streamed conversion whose result is a program output stays, materialised whole.
  Planned observed;
  const MidValueId y = observed.input(source);
  observed.program.outputs = {
      observed.convert(y, kRows, ConversionStrategy::DirectRetile, OperandMaterialization::DispatchSlices)};
  const auto kept = resolve(observed.program);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->operations.size(), 1U);
  // No operator is there to fetch the value slice by slice, so the request changes from
  // `DispatchSlices` to `Complete` and the output exists as a whole tensor.
  EXPECT_EQ(kept->operations[0].conversion_plan()->output.materialization, OperandMaterialization::Complete);
}

// A streamed conversion of an input in `from` read by a GELU (in place or not): resolution drops the
// conversion and builds the GELU afresh over the unconverted input.
MidProgram streamed_into_gelu(const TensorType& from, bool in_place) {
  Planned planned;
  const MidValueId x = planned.input(from);
  const MidValueId converted =
      planned.convert(x, kRows, ConversionStrategy::DirectRetile, OperandMaterialization::DispatchSlices);
  planned.program.outputs = {planned.apply(gelu_plan(in_place), {converted}, kRows, true)};
  return planned.program;
}

// A sum read again after a GELU over it (in place or not): resolution narrows the GELU's in-place choice.
MidProgram sum_read_again(bool in_place) {
  Planned planned;
  const MidValueId x = planned.input(kRows);
  const MidValueId s = planned.apply(add_plan(), {x, x}, kRows, true);
  const MidValueId y = planned.apply(gelu_plan(in_place), {s}, kRows, true);
  planned.program.outputs = {planned.apply(add_plan(), {s, y}, kRows, true)};
  return planned.program;
}

// A sum of an operand on the result's tiles and one on another rotation, which resolution first copies over,
// and a GELU in place over the sum when asked.
MidProgram sum_with_remote_operand(bool then_gelu) {
  Planned planned;
  const MidValueId near = planned.input(kRows);
  // Offset 2 differs from offset 0 of the other operand and of the sum, although the layouts are
  // the same.
  const MidValueId far = planned.input(kRows, GraphInputKind::Host, 2);
  const MidValueId sum = planned.apply(add_plan(), {near, far}, kRows, true);
  planned.program.outputs = {then_gelu ? planned.apply(gelu_plan(true), {sum}, kRows, true) : sum};
  return planned.program;
}

// Two source layouts for the same data: all 64 rows on one tile, or 32 rows on each of two tiles.
// They give streamed conversions that differ only in the operand type.
const TensorType kWhole = tensor({64, 64}, 1, {});
const TensorType kHalves = tensor({64, 64}, 2, {cut(end(2), 2)});

// Resolution builds implementations afresh where it substitutes an operator's input (a dropped streamed
// conversion) or narrows its in-place choice (a later reader keeps the input alive). Through one memo, asked
// twice for each of programs that differ only in a plan or an operand type, every resolution equals the
// resolution without a memo: the memo tells them apart and hands back what it built.
TEST(Resolve, AMemoChangesNoResolution) {
  // Neighbours here are deliberately alike. Programs 0 and 1 differ only in the source layout, 0
  // and 2 only in the in-place permission, and so do 3 and 4. A memo key that left out either
  // property would hand one program the implementation of another.
  const std::vector<MidProgram> programs{streamed_into_gelu(kWhole, false),
                                         streamed_into_gelu(kHalves, false), streamed_into_gelu(kWhole, true),
                                         sum_read_again(true), sum_read_again(false)};
  ResolutionMemo memo;
  // The first round fills the memo, with each program running after similar ones. The second asks
  // again for what is already stored.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < programs.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", program " << i);
      // Resolution works on the value table it is given, so each call gets its own copy of the
      // program, and the two tables can be compared afterwards.
      MidProgram plain = programs[i];
      MidProgram memoized = programs[i];
      const auto expected = resolve_region(plain.operations, plain.values, plain.outputs, plain.inputs);
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(
          resolve_region(memoized.operations, memoized.values, memoized.outputs, memoized.inputs, &memo),
          expected);
      // Implementations taken from the memo must also add the same values in the same order, or
      // ids in the operations would refer to different entries.
      EXPECT_EQ(memoized.values, plain.values);
    }
  }
}

// An estimate resolves partial plan after partial plan into the operations that the last resolution left
// (`room`), writing over them. Whatever they are (none, fewer, more, of other kinds or with operands staged
// from other tiles), every resolution and its value table equal those made from nothing.
TEST(Resolve, ResolvingOverAnEarlierResolutionChangesNothing) {
  // Two sums in a row, one of them streamed in: every kind resolution keeps or splices, and a longer program.
  Planned longer;
  const MidValueId x = longer.input(kHalves);
  // `x` is converted twice to the same type, once streamed and once whole. The first may be folded
  // into the sum and the second has to stay, so one program shows both outcomes.
  const MidValueId streamed =
      longer.convert(x, kRows, ConversionStrategy::DirectRetile, OperandMaterialization::DispatchSlices);
  const MidValueId kept =
      longer.convert(x, kRows, ConversionStrategy::DirectRetile, OperandMaterialization::Complete);
  // The sum and the GeLU lie on offset 2 while the converted operands lie on offset 0, so staging
  // is needed as well.
  const MidValueId s = longer.apply(add_plan(), {streamed, kept}, kRows, true, 2);
  longer.program.outputs = {longer.apply(gelu_plan(true), {s}, kRows, true, 2)};

  // The program with the remote operand must come first, since a check below relies on its
  // resolution being `rooms[1]`.
  const std::vector<MidProgram> programs{sum_with_remote_operand(false), longer.program,
                                         sum_read_again(true),           streamed_into_gelu(kHalves, true),
                                         sum_read_again(false),          streamed_into_gelu(kWhole, false)};
  // The list starts with one empty room, so `rooms[k + 1]` holds the resolution of `programs[k]`.
  // Six programs and seven rooms give 42 pairs, among them each program over its own earlier
  // result.
  std::vector<std::vector<MidOperation>> rooms{{}};
  for (const MidProgram& program : programs) {
    MidProgram copy = program;
    auto resolved = resolve_region(copy.operations, copy.values, copy.outputs, copy.inputs);
    ASSERT_TRUE(resolved.has_value());
    rooms.push_back(std::move(*resolved));
  }
  // The first program has a single operation. Its resolution must be longer, otherwise no room
  // would hold operands staged from other tiles and the pairs below would not cover that case.
  ASSERT_GT(rooms[1].size(), programs[0].operations.size());  // the staging copy
  for (std::size_t i = 0; i < programs.size(); ++i) {
    for (std::size_t j = 0; j < rooms.size(); ++j) {
      SCOPED_TRACE(testing::Message() << "program " << i << " over room " << j);
      MidProgram plain = programs[i];
      MidProgram over = programs[i];
      const auto expected = resolve_region(plain.operations, plain.values, plain.outputs, plain.inputs);
      ASSERT_TRUE(expected.has_value());
      // The memo is null so that the leftover operations are the only difference from the expected
      // run.
      EXPECT_EQ(resolve_region(over.operations, over.values, over.outputs, over.inputs, nullptr, rooms[j]),
                expected);
      EXPECT_EQ(over.values, plain.values);
    }
  }
}

// Dropping a streamed conversion only works when its reader is an operator that can fetch the
// slices itself. Here the reader is another conversion, so the re-laid tensor has to exist.
TEST(Resolve, StreamedConversionReadByAConversionStays) {
  // F32 data re-laid (streamed) and then cast to 8 bits in place before an operator reads it.
  const TensorType wide = tensor({64, 64}, 1, {}, row_major(), kF32);
  const TensorType relaid = tensor({64, 64}, 4, {cut(end(2), 4)}, row_major(), kF32);
  const TensorType narrow = tensor({64, 64}, 4, {cut(end(2), 4)}, row_major(), f8(0));
  Planned planned;
  const MidValueId x = planned.input(wide);
  // `r` has the cast as its only reader. It keeps the F32 format, so this step changes only the
  // layout.
  const MidValueId r =
      planned.convert(x, relaid, ConversionStrategy::DirectRetile, OperandMaterialization::DispatchSlices);
  // The cast changes only the format and stays on the same tiles, so it needs its input already
  // laid out over the 4 tiles.
  const MidValueId c =
      planned.convert(r, narrow, ConversionStrategy::LocalKernel, OperandMaterialization::Complete);
  const OperatorPlan gelu =
      plan(MidOperator{MidOperator::Gelu{}},
           OperatorDispatch{OperatorDispatch::Pointwise{TileKernelSpec{TileKernelSpec::Gelu{}}}},
           {requirement(narrow)}, requirement(narrow));
  planned.program.outputs = {planned.apply(gelu, {c}, narrow, true)};
  const auto resolved = resolve(planned.program);
  ASSERT_TRUE(resolved.has_value());
  expect_every_read_produced(*resolved);
  ASSERT_GE(resolved->operations.size(), 2U);
  // The re-laying comes first and is turned from `DispatchSlices` into `Complete`, since nothing
  // downstream would stream it.
  EXPECT_EQ(resolved->operations[0].conversion_plan()->output.materialization,
            OperandMaterialization::Complete);
}

// The graph computes [96, 300] times [300, 64], giving [96, 64], but the swapped orientation makes
// input 1 the kernel's left operand. The work should therefore follow input 1's tiles, not those
// of input 0 or of the result.
TEST(Resolve, SwappedGemmWorksOnItsKernelLeftOperandsTiles) {
  // Graph operands: input 0 [96, 300] (the kernel's right operand) on tile offset 0, input 1 [300, 64] (the
  // kernel's left operand) on offset 5; the result lies on offset 0.
  const TensorType first = tensor({96, 300}, 1, {});
  const TensorType second = tensor({300, 64}, 1, {});
  const TensorType output =
      tensor({96, 64}, 1, {}, layout::ElementOrder::amp(AmpOrder::TransposedOutput), kF32);
  const OperatorPlan gemm =
      plan(MidOperator{MidOperator::Gemm{graph::GemmOptions{}, kF16, AccumulationPrecision::F32}},
           OperatorDispatch{OperatorDispatch::BlockedGemm{
               128, 32, GemmOrientation::Swapped, GemmDistribution{GemmDistribution::OutputStationary{}}}},
           {requirement(tensor({96, 300}, 1, {}, matrix(128, 16))),
            requirement(tensor({300, 64}, 1, {}, layout::ElementOrder::amp(AmpOrder::TransposedLeft)))},
           requirement(output));
  Planned planned;
  // With 8 tiles, offsets 0 and 5 are distinct places, so a value on the wrong operand's tiles is
  // visible in its offset.
  const MidValueId a = planned.input(first, GraphInputKind::Host, 0);
  const MidValueId b = planned.input(second, GraphInputKind::Host, 5);
  const MidValueId y = planned.apply(gemm, {a, b}, output, true, 0);
  planned.program.outputs = {y};
  planned.program.tile_count = 8;
  // Three values are given: `a`, `b` and `y`. Those after them belong to the implementation.
  const std::size_t given_values = planned.program.values.size();
  const auto resolved = resolve(planned.program);
  ASSERT_TRUE(resolved.has_value());

  std::size_t staged = 0;
  for (std::size_t i = 0; i < resolved->operations.size(); ++i) {
    const MidOperation& operation = resolved->operations[i];
    const auto* compute = as<Compute>(operation);
    if (compute == nullptr) continue;
    // A computation can only read memory of the tile it runs on, so each of its operands must
    // share the offset of its result.
    const std::uint16_t offset = resolved->values[operation.results[0].index()].tile_offset;
    for (std::size_t k = 0; k < compute->operands.size(); ++k) {
      const MidValueId input = operation.inputs[k];
      EXPECT_EQ(resolved->values[input.index()].tile_offset, offset)
          << "operand " << k << " of operation " << i;
    }
    // Only the computation that writes `y` is examined further, because it alone has to move from
    // offset 5 to the result's offset 0.
    if (operation.results[0] != y) continue;
    // The last block writes the result on offset 0: both operands were staged onto it just before it (each
    // staging copy folded with the block copy it reads).
    for (std::size_t k = 0; k < 2; ++k) {
      // The two staging copies sit directly before the computation in operand order: operand 0 at
      // `i - 2` and operand 1 at `i - 1`.
      const MidOperation& copy = resolved->operations[i - 2 + k];
      EXPECT_EQ(copy.results, std::vector{operation.inputs[k]});
      ASSERT_NE(as<Copy>(copy), nullptr);
      EXPECT_TRUE(as<Copy>(copy)->reuse_local);
      EXPECT_EQ(copy.estimated_cycles, 0U);
      EXPECT_EQ(copy.estimated_exchange_cycles, 0U);
      // The kernel's left operand comes first, and under the swap that is graph input `b`,
      // followed by `a`. Reading the graph inputs directly shows that no intermediate block copy
      // is left between them.
      EXPECT_EQ(copy.inputs, std::vector{k == 0 ? b : a});
      EXPECT_EQ(resolved->values[copy.results[0].index()].tile_offset, 0U);
      ++staged;
    }
  }
  // Guards against an empty pass: the checks above run only if a computation writing `y` was
  // found, and this count requires that to happen exactly once.
  EXPECT_EQ(staged, 2U);
  // The implementation's own values live on the kernel left operand's offset.
  std::size_t internal_on_five = 0;
  for (std::size_t i = given_values; i < resolved->values.size(); ++i) {
    if (resolved->values[i].tile_offset == 5) ++internal_on_five;
  }
  EXPECT_GT(internal_on_five, 0U);
}

// Resolution must report failure as a missing result, not as a partly resolved program. Two
// different faults are tried, each at the top level and inside a repeat.
TEST(Resolve, UnresolvableOperatorsFailTheWholeProgram) {
  const auto no_result =
      MidOperation{graph::OperationId{0},
                   {MidValueId{0}},
                   {},
                   MidOperationKind{MidOperationKind::Operator{gelu_plan(false), {}, nullptr}},
                   0,
                   0};
  // The plan needs a GEMM operator for a GEMM dispatch.
  OperatorPlan broken = gelu_plan(false);
  // The operator stays a GeLU while the dispatch asks for a blocked GEMM, so the two halves of the
  // plan contradict each other.
  broken.dispatch = OperatorDispatch{OperatorDispatch::BlockedGemm{
      64, 32, GemmOrientation::Normal, GemmDistribution{GemmDistribution::OutputStationary{}}}};
  // It has two inputs and one result, as a GEMM would, so the contradiction in the plan is what
  // remains to make it fail.
  const auto unimplementable = MidOperation{graph::OperationId{0},
                                            {MidValueId{0}, MidValueId{0}},
                                            {MidValueId{1}},
                                            MidOperationKind{MidOperationKind::Operator{broken, {}, nullptr}},
                                            0,
                                            0};
  for (const MidOperation& bad : {no_result, unimplementable}) {
    Planned top;
    const MidValueId x = top.input(kRows);
    // Creates value 1, which `unimplementable` names as its result. The faulty operations use
    // fixed ids, so the order of these calls matters.
    top.value(kRows);
    top.program.operations = {bad};
    // The output is the input itself, so it is available whatever the faulty operation does.
    top.program.outputs = {x};
    EXPECT_EQ(resolve(top.program), std::nullopt);

    // The same operation inside a repeat body.
    Planned looped;
    // This must be value 0 and the next one value 1, to match the fixed ids in the faulty
    // operation. The repeat's own result then becomes value 2.
    const MidValueId carried = looped.input(kRows);
    looped.value(kRows);
    MidRepeat repeat{2, 1, 0, {}, MidRegion{{carried}, {bad}, {carried}, 0, {}}};
    const MidValueId after = looped.value(kRows);
    looped.program.operations = {MidOperation{
        std::nullopt, {carried}, {after}, MidOperationKind{MidOperationKind::Repeat{repeat}}, 0, 0}};
    looped.program.outputs = {after};
    EXPECT_EQ(resolve(looped.program), std::nullopt);
  }
}

// A carried argument is replaced by the yielded value after each pass, so its old contents may be
// destroyed. An invariant argument is read again by the next pass and has to survive.
TEST(Resolve, RepeatBodiesOverwriteCarriedButNotInvariantArguments) {
  Planned planned;
  const MidValueId init = planned.input(kRows);
  const MidValueId weight = planned.input(kRows);
  // Values inside the body share one table with those outside, but the body sees the arguments
  // under their own ids, not as `init` and `weight`.
  const MidValueId carried = planned.value(kRows);
  const MidValueId invariant = planned.value(kRows);
  const MidValueId step = planned.value(kRows);
  const MidValueId from_invariant = planned.value(kRows);
  const MidValueId yielded = planned.value(kRows);
  // Both GeLUs get the same plan with reuse permitted and no carried implementation, so only the
  // role of the argument can make their results differ.
  const auto gelu = [&](MidValueId input, MidValueId result) {
    return MidOperation{graph::OperationId{0},
                        {input},
                        {result},
                        MidOperationKind{MidOperationKind::Operator{gelu_plan(true), {}, nullptr}},
                        0,
                        0};
  };
  const auto add = [&](MidValueId left, MidValueId right, MidValueId result) {
    return MidOperation{graph::OperationId{1},
                        {left, right},
                        {result},
                        MidOperationKind{MidOperationKind::Operator{add_plan(), {}, nullptr}},
                        0,
                        0};
  };
  // The body computes step = gelu(carried) and from_invariant = gelu(invariant), then yields their
  // sum. Each argument is read once, so looking at the body's operations alone would suggest that
  // both die there.
  MidRepeat repeat{
      3,
      1,
      1,
      {},
      MidRegion{{carried, invariant},
                {gelu(carried, step), gelu(invariant, from_invariant), add(step, from_invariant, yielded)},
                {yielded},
                0,
                {}}};
  const MidValueId after = planned.value(kRows);
  planned.program.operations = {MidOperation{
      std::nullopt, {init, weight}, {after}, MidOperationKind{MidOperationKind::Repeat{repeat}}, 0, 0}};
  planned.program.outputs = {after};
  const auto resolved = resolve(planned.program);
  ASSERT_TRUE(resolved.has_value());
  // The repeat itself is kept as an operation, and only the operators in its body are resolved.
  const auto* body = resolved->operations[0].kind.get_if<MidOperationKind::Repeat>();
  ASSERT_NE(body, nullptr);
  // `overwritten` takes a whole program but reads only its operations, so the body's operations
  // are wrapped in an otherwise empty one.
  MidProgram view;
  view.operations = body->repeat->body.operations;
  const auto written = overwritten(view);
  EXPECT_TRUE(written.contains(carried));
  EXPECT_FALSE(written.contains(invariant));
  for (const MidOperation& operation : body->repeat->body.operations) {
    EXPECT_TRUE(operation.kind.is<MidOperationKind::Primitive>());
  }
}

// Two views in a row can be one copy only if they move a factor in the same direction between the
// same two axes.
TEST(Resolve, ConsecutiveFactorViewsOverOneAxisPairBecomeOneCopy) {
  using graph::view::AxisFactorView;
  // Builds a plan for a pure rearrangement with one operand, whose input and output types are
  // given by the caller.
  const auto view_plan = [](const AxisFactorView& view, const TensorType& from, const TensorType& to) {
    return plan(MidOperator{MidOperator::View{view}}, OperatorDispatch{OperatorDispatch::View{}},
                {requirement(from)}, requirement(to));
  };
  const TensorType source = tensor({1, 64, 64}, 1, {});
  const TensorType halves = tensor({2, 64, 32}, 1, {});
  struct Case {
    const char* name;
    AxisFactorView second;
    TensorType output;
    std::size_t copies;
  };
  // The first view always turns [1, 64, 64] into [2, 64, 32]. Repeating it gives [4, 64, 16],
  // which a single copy can express. The other two bring the shape back to [1, 64, 64], one by
  // undoing the split and one by splitting axis 0 into axis 2, and they stay as separate copies.
  const std::array cases{
      Case{"same pair", AxisFactorView{2, 0, 2, false}, tensor({4, 64, 16}, 1, {}), 1},
      Case{"inverse", AxisFactorView{2, 0, 2, true}, source, 2},
      Case{"swapped pair", AxisFactorView{0, 2, 2, false}, source, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Planned planned;
    const MidValueId x = planned.input(source);
    const MidValueId split =
        planned.apply(view_plan(AxisFactorView{2, 0, 2, false}, source, halves), {x}, halves, true);
    planned.program.outputs = {planned.apply(view_plan(c.second, halves, c.output), {split}, c.output, true)};
    const auto resolved = resolve(planned.program);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->operations.size(), c.copies);
    for (const MidOperation& operation : resolved->operations) EXPECT_NE(as<Copy>(operation), nullptr);
  }
}

TEST(Resolve, ClaimedViewsMoveIntoTheirConsumer) {
  // v = split(x) is deferred; an unrelated GeLU runs; then a GeLU on two tiles reads v, directly or through a
  // streamed conversion. When the second GeLU claims the view, the view's movement is carried out with the
  // consumer's own staging copy: one copy from x through the view, after the unrelated work, and nothing
  // produces v. Unclaimed, the view stays in place.
  using graph::view::AxisFactorView;
  const AxisFactorView split{2, 0, 2, false};
  const TensorType source = tensor({1, 64, 64}, 1, {});
  const TensorType halves = tensor({2, 64, 32}, 1, {});
  // The leading axis of size 2 is cut over two tiles, so each holds one [64, 32] slice. The view's
  // result lies on one tile, so the consumer has to move data in any case and the view can join
  // that movement.
  const TensorType spread = tensor({2, 64, 32}, 2, {cut(start(0), 2)});
  const OperatorPlan gelu_spread =
      plan(MidOperator{MidOperator::Gelu{}},
           OperatorDispatch{OperatorDispatch::Pointwise{TileKernelSpec{TileKernelSpec::Gelu{}}}},
           {requirement(spread)}, requirement(spread));
  struct Case {
    const char* name;
    bool claimed;
    bool streamed;
  };
  const std::array cases{
      Case{"unclaimed", false, false},
      Case{"claimed", true, false},
      Case{"claimed through a streamed conversion", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Planned planned;
    const MidValueId x = planned.input(source);
    const MidValueId other = planned.input(kRows);
    OperatorPlan view =
        plan(MidOperator{MidOperator::View{split}}, OperatorDispatch{OperatorDispatch::View{}},
             {requirement(source)}, requirement(halves));
    // The view is marked as deferred in all cases, including the unclaimed one. This shows that
    // the mark alone does not remove it: a consumer must claim it.
    view.deferred_output = operator_::DeferredOutputPlan{0, split, 0, 0};
    const MidValueId v = planned.apply(view, {x}, halves, true);
    const MidValueId unrelated = planned.apply(gelu_plan(false), {other}, kRows, true);
    // In the streamed case the consumer's operand is the converted value, yet its claim below
    // still names `v`. Resolution has to see through the conversion to match the two.
    const MidValueId read = c.streamed ? planned.convert(v, spread, ConversionStrategy::DirectRetile,
                                                         OperandMaterialization::DispatchSlices)
                                       : v;
    const MidValueId y = planned.apply(gelu_spread, {read}, spread, true);
    if (c.claimed) {
      // The consumer was the last operation added, so the claim can be attached through `back()`.
      // It records the view's result, the source to read instead and the view to apply on the way.
      planned.program.operations.back().kind.get_if<MidOperationKind::Operator>()->deferred_inputs = {
          operator_::DeferredInputPlan{v, x, split}};
    }
    planned.program.outputs = {unrelated, y};

    const auto resolved = resolve(planned.program);
    ASSERT_TRUE(resolved.has_value());
    expect_every_read_produced(*resolved);
    // The operation count is one past the last index, so it can stand for "not found" in the three
    // positions.
    const std::size_t none = resolved->operations.size();
    std::size_t producer = none;
    std::size_t view_copy = none;
    std::size_t unrelated_work = none;
    for (std::size_t i = 0; i < resolved->operations.size(); ++i) {
      const MidOperation& operation = resolved->operations[i];
      if (std::count(operation.results.begin(), operation.results.end(), v) > 0) producer = i;
      if (std::count(operation.results.begin(), operation.results.end(), unrelated) > 0) unrelated_work = i;
      const Copy* copy = as<Copy>(operation);
      // The copy that carries out the view is recognised by its mapping, not by its result, since
      // a claimed view writes into the consumer's staging value instead of `v`.
      if (copy != nullptr && copy->mapping.view == split) {
        EXPECT_EQ(operation.inputs, std::vector{x});
        view_copy = i;
      }
    }
    // These must hold before positions are compared. A missing copy would have the position
    // `none`, which is greater than any real index and equal to a missing producer, so the checks
    // below could pass by accident.
    ASSERT_NE(view_copy, none);
    ASSERT_NE(unrelated_work, none);
    if (c.claimed) {
      EXPECT_EQ(producer, none) << "the claimed view is materialised on its own";
      EXPECT_GT(view_copy, unrelated_work);
    } else {
      // Unclaimed, the copy applying the view is the one that writes `v`, and it keeps its place
      // ahead of the unrelated GeLU.
      EXPECT_EQ(producer, view_copy);
      EXPECT_LT(view_copy, unrelated_work);
    }
  }
}

// Estimates through one set of memos build their programs over those that the thread's earlier estimates
// left. A table of partial plans, estimated in turn twice over (an unresolvable one among them, which leaves
// none), gives every estimate, demand and list of largest values that each plan gives estimated alone.
TEST(RegionEstimate, EstimatesOverEarlierEstimatesProgramsEqualFreshOnes) {
  OperatorPlan broken = gelu_plan(false);
  // An add paired with a view dispatch cannot be implemented, so this plan makes the whole region
  // fail.
  broken.operator_ = MidOperator{MidOperator::Add{}};
  broken.dispatch = OperatorDispatch{OperatorDispatch::View{}};
  Planned unresolvable;
  const MidValueId u = unresolvable.input(kRows);
  unresolvable.program.outputs = {unresolvable.apply(broken, {u}, kRows, false)};
  // The failing plan stands between two good ones, so the plan after it must not pick up anything
  // half built. The first and last differ only in the in-place permission and meet directly when
  // the second round begins.
  const std::vector<MidProgram> programs{sum_read_again(false), unresolvable.program,
                                         sum_with_remote_operand(true), streamed_into_gelu(kHalves, true),
                                         sum_read_again(true)};

  // Gathers everything one call reports, so that the side results are compared as well as the
  // estimate itself.
  struct Estimate {
    std::optional<std::pair<estimate::program::ProgramCycles, estimate::memory::MemoryPeaks>> estimate;
    std::uint64_t demand = 0;
    std::vector<PeakValue> largest;
  };
  // Estimates one program, with a null `memos` for a run on its own. Demand and largest values are
  // returned through pointers into the fresh struct, so they keep their initial contents if the
  // call does not write them.
  const auto estimate_of = [](const MidProgram& program, estimate::mid::FactsMemos* memos) {
    std::vector<MidValueId> inputs;
    for (const MidInput& input : program.inputs) inputs.push_back(input.value);
    Estimate made;
    made.estimate = estimate::mid::region_estimate(inputs, program.operations, program.outputs,
                                                   program.values, {}, &made.demand, &made.largest, memos);
    return made;
  };
  estimate::mid::FactsMemos memos;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < programs.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", program " << i);
      const Estimate alone = estimate_of(programs[i], nullptr);
      // Index 1 is the unresolvable program and the only one without an estimate.
      EXPECT_EQ(alone.estimate.has_value(), i != 1);
      const Estimate shared = estimate_of(programs[i], &memos);
      EXPECT_EQ(shared.estimate, alone.estimate);
      // Demand and largest values are compared for the failing plan too, so values left from the
      // plan before it would show up here.
      EXPECT_EQ(shared.demand, alone.demand);
      EXPECT_EQ(shared.largest, alone.largest);
    }
  }
}

// Estimating a region directly must give the same figures as resolving the program first and
// analysing the outcome.
TEST(RegionEstimate, PricesAResolvedPartialPlan) {
  Planned planned;
  const MidValueId x = planned.input(tensor({64, 64}, 1, {}));
  const MidValueId s = planned.apply(add_plan(), {x, x}, kRows, true);
  const MidValueId y = planned.apply(gelu_plan(false), {s}, kRows, true);
  const std::array inputs{x};
  const std::array outputs{y};
  // The outputs are passed separately, so the program's own list can still be empty at this point.
  const auto estimate =
      estimate::mid::region_estimate(inputs, planned.program.operations, outputs, planned.program.values, {});
  ASSERT_TRUE(estimate.has_value());
  planned.program.outputs = {y};
  // Matches the 4 tiles that `kRows` is spread over.
  planned.program.tile_count = 4;
  const auto resolved = resolve(planned.program);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(estimate, estimate::mid::analyze(*resolved, {}));

  // An unresolvable region has no estimate.
  OperatorPlan broken = gelu_plan(false);
  broken.operator_ = MidOperator{MidOperator::Add{}};
  broken.dispatch = OperatorDispatch{OperatorDispatch::View{}};
  // Only the GeLU's kind is replaced, while its inputs and result stay valid. The sum before it
  // can still be resolved, so the missing estimate shows that one failing operator is enough.
  planned.program.operations[1].kind = MidOperationKind{MidOperationKind::Operator{broken, {}, nullptr}};
  EXPECT_EQ(
      estimate::mid::region_estimate(inputs, planned.program.operations, outputs, planned.program.values, {}),
      std::nullopt);
}

}  // namespace
}  // namespace zel_codegen::mid::implementation
