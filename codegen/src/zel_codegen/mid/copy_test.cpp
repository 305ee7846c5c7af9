/*
 * Checks chain folding, the readability test for factor views and the independent prefixes on
 * small hand-built programs. Small builders make the values and operations, and each test passes
 * them with the observable outputs to compose, which edits the operation vector in place. Cases
 * that must not fold compare the vector with a copy taken beforehand, so a changed estimate or
 * flag also fails them. Ids serve as indices into the value and identity tables, so a value's id
 * has to match its position in the vector a test builds.
 */
#include "zel_codegen/mid/copy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zel_codegen/mid/primitive.hpp"

namespace zel_codegen::mid::copy {
namespace {

using graph::TensorShape;
using graph::view::AxisFactorView;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Precision;
using layout::TensorFormat;
using layout::TensorTiling;
using layout::TensorType;
using operator_::ConversionPlan;
using operator_::OperandRequirement;
using operator_::ReductionStaging;
using operator_::TileKernelSpec;
using primitive::CoordinateMapping;
using primitive::Primitive;

const Precision kF16{Precision::F16{}};
const Precision kF32{Precision::F32{}};

// The value is row-major on a single tile and belongs to its own group; tests that need another
// order, tiling or precision overwrite the format afterwards.
MidValue value(std::uint32_t id, TensorShape shape, Precision precision = kF16) {
  const Layout layout{ElementOrder{ElementOrder::RowMajor{}}, TensorTiling{1, 1, {}},
                      MemoryClass::Zel21Standard};
  return MidValue{MidValueId{id}, 0, TensorType{std::move(shape), TensorFormat{precision, layout}},
                  graph::ValueId{0}, MidValueId{id}};
}

MidOperation operation(std::vector<std::uint32_t> inputs, std::uint32_t result, MidOperationKind kind,
                       std::optional<graph::OperationId> source = std::nullopt) {
  // The estimates 7 and 3 are nonzero on purpose of comparison: a folded operation has zeros, so
  // folding is visible even where inputs and results would look alike.
  MidOperation op{source, {}, {MidValueId{result}}, std::move(kind), 7, 3};
  for (std::uint32_t input : inputs) op.inputs.push_back(MidValueId{input});
  return op;
}

// The local flag defaults to true, so a folded copy that comes out with false shows that the flag
// was combined along the chain.
MidOperationKind copy_kind(CoordinateMapping mapping = {}, bool reuse_local = true) {
  return MidOperationKind{
      MidOperationKind::Primitive{Primitive{Primitive::Copy{std::move(mapping), reuse_local}}}};
}
// Serves as an additional reader of a value, and as the kind of operation that the sum prefix
// counts and the copy prefix stops at.
MidOperationKind sum_kind() {
  return MidOperationKind{MidOperationKind::Primitive{Primitive{Primitive::Sum{0, ReductionStaging{}}}}};
}
MidOperationKind compute_kind() {
  return MidOperationKind{MidOperationKind::Primitive{
      Primitive{Primitive::Compute{TileKernelSpec{TileKernelSpec::Gelu{}}, {}, std::nullopt, std::nullopt}}}};
}
// The plan is built from the formats the two values have at this moment. A test that changes a
// format later must build the operation again, or the plan describes the old one.
MidOperationKind convert_kind(const MidValue& from, const MidValue& to) {
  OperandRequirement input{from.tensor_type.format};
  OperandRequirement output{to.tensor_type.format};
  return MidOperationKind{MidOperationKind::Convert{ConversionPlan{input, output}}};
}

// Gives null both for operations that are not primitives and for primitives other than a copy. The
// pointer refers into `op`, so it is valid only while that operation stays in place.
const Primitive::Copy* as_copy(const MidOperation& op) {
  const auto* primitive = op.kind.get_if<MidOperationKind::Primitive>();
  return primitive == nullptr ? nullptr : primitive->primitive.get_if<Primitive::Copy>();
}

TEST(CopyComposition, ConversionsFoldWithCopiesWhenTheChainKeepsItsPrecision) {
  // 0 (F32) -copy-> 1 (F32) -convert-> 2 (F32, other tiling): the conversion becomes a copy from 0.
  std::vector<MidValue> values{value(0, {4, 16}, kF32), value(1, {4, 16}, kF32), value(2, {4, 16}, kF32)};
  values[2].tensor_type.format.layout.tiling = TensorTiling{2, 2, {}};
  // Value 1 gets the tiling of value 2, so it is no less replicated than the result and the
  // broadcast rule does not keep the chain apart.
  values[1].tensor_type.format.layout.tiling = TensorTiling{2, 2, {}};
  std::vector<MidOperation> ops{operation({0}, 1, copy_kind(CoordinateMapping{{0, 0}, std::nullopt})),
                                operation({1}, 2, convert_kind(values[1], values[2]))};
  compose(ops, values, std::array{MidValueId{2}});
  ASSERT_EQ(ops.size(), 1U);
  EXPECT_EQ(ops[0].inputs, std::vector{MidValueId{0}});
  ASSERT_NE(as_copy(ops[0]), nullptr);
  // A conversion carries no local flag, so the folded copy has none either; its estimates are cleared.
  EXPECT_FALSE(as_copy(ops[0])->reuse_local);
  // Both source operations carried 7 and 3, so these zeros can only come from the fold.
  EXPECT_EQ(ops[0].estimated_cycles, 0U);
  EXPECT_EQ(ops[0].estimated_exchange_cycles, 0U);

  // A copy absorbs the conversion that produced its input when the conversion's input has its precision.
  std::vector<MidOperation> reversed{operation({0}, 1, convert_kind(values[0], values[1])),
                                     operation({1}, 2, copy_kind())};
  compose(reversed, values, std::array{MidValueId{2}});
  ASSERT_EQ(reversed.size(), 1U);
  EXPECT_EQ(reversed[0].inputs, std::vector{MidValueId{0}});
}

TEST(CopyComposition, ComputationsAndExtraReadersEndChains) {
  std::vector<MidValue> values{value(0, {4, 16}), value(1, {4, 16}), value(2, {4, 16}), value(3, {4, 16})};
  // A compute between two copies.
  std::vector<MidOperation> across{operation({0}, 1, copy_kind()), operation({1}, 2, compute_kind()),
                                   operation({2}, 3, copy_kind())};
  const auto before = across;
  // Values 1 and 2 have one reader each here, so it is the compute alone that separates the two
  // copies.
  compose(across, values, std::array{MidValueId{3}});
  EXPECT_EQ(across, before);

  // The intermediate value 1 is also read by a sum: no folding, whatever follows.
  std::vector<MidOperation> shared{operation({0}, 1, copy_kind()), operation({1}, 2, copy_kind()),
                                   operation({1}, 3, sum_kind())};
  const auto shared_before = shared;
  // Folding 0→1 into 1→2 would remove the producer of value 1 while the sum still needs it.
  compose(shared, values, std::array{MidValueId{2}, MidValueId{3}});
  EXPECT_EQ(shared, shared_before);

  // A repeat's iterated inputs count as readers.
  MidRepeat repeat;
  // Value 1 appears in the repeat only here, as the operation's own input list is empty. A reader
  // count taken from `inputs` alone would wrongly fold the two copies.
  repeat.iterated_inputs = {{MidValueId{1}}};
  std::vector<MidOperation> iterated{operation({0}, 1, copy_kind()), operation({1}, 2, copy_kind())};
  std::vector<MidOperation> with_repeat = iterated;
  with_repeat.push_back(MidOperation{
      std::nullopt, {}, {MidValueId{3}}, MidOperationKind{MidOperationKind::Repeat{repeat}}, 0, 0});
  const auto repeat_before = with_repeat;
  compose(with_repeat, values, std::array{MidValueId{2}});
  EXPECT_EQ(with_repeat, repeat_before);
}

TEST(CopyComposition, ConsecutiveFactorViewsOverOnePairFoldAndInversesStayApart) {
  // [1, 2, 12] split 2 into 0 by 2 gives [2, 2, 6]; again by 3 gives [6, 2, 2].
  std::vector<MidValue> values{value(0, {1, 2, 12}), value(1, {2, 2, 6}), value(2, {6, 2, 2})};
  std::vector<MidOperation> same_pair{
      operation({0}, 1, copy_kind(CoordinateMapping{{}, AxisFactorView{2, 0, 2, false}})),
      operation({1}, 2, copy_kind(CoordinateMapping{{}, AxisFactorView{2, 0, 3, false}}))};
  compose(same_pair, values, std::array{MidValueId{2}});
  ASSERT_EQ(same_pair.size(), 1U);
  EXPECT_EQ(same_pair[0].inputs, std::vector{MidValueId{0}});
  // The factors multiply, 2 * 3 = 6. Output [5, 0, 1] goes through the second view to [1, 0, 5]
  // and through the first to [0, 0, 11]; the single view gives column 1 + 5 * (12 / 6) = 11 as
  // well.
  EXPECT_EQ(as_copy(same_pair[0])->mapping, (CoordinateMapping{{}, AxisFactorView{2, 0, 6, false}}));

  std::vector<MidValue> inverse_values{value(0, {1, 2, 12}), value(1, {2, 2, 6}), value(2, {1, 2, 12})};
  std::vector<MidOperation> inverse{
      operation({0}, 1, copy_kind(CoordinateMapping{{}, AxisFactorView{2, 0, 2, false}})),
      operation({1}, 2, copy_kind(CoordinateMapping{{}, AxisFactorView{2, 0, 2, true}}))};
  compose(inverse, inverse_values, std::array{MidValueId{2}});
  // The second view has its last field set and leads back to the shape [1, 2, 12]. Such a pair
  // stays as two copies even though the end shape equals the source shape.
  EXPECT_EQ(inverse.size(), 2U);

  std::vector<MidValue> swapped_values{value(0, {1, 2, 12}), value(1, {2, 2, 6}), value(2, {1, 2, 12})};
  std::vector<MidOperation> swapped{
      operation({0}, 1, copy_kind(CoordinateMapping{{}, AxisFactorView{2, 0, 2, false}})),
      operation({1}, 2, copy_kind(CoordinateMapping{{}, AxisFactorView{0, 2, 2, false}}))};
  compose(swapped, swapped_values, std::array{MidValueId{2}});
  // Swapping the axes also restores the shape but not the element order: output column 1 reads [1,
  // 1, 0] for row 1 of the intermediate, which is source column 0 + 1 * (12 / 2) = 6. The result
  // interleaves the two halves, so it is neither a plain copy nor one view of this kind.
  EXPECT_EQ(swapped.size(), 2U);
}

TEST(CopyComposition, AConversionOutOfStorageThatNoViewIsReadFromStaysApart) {
  // 0 (F32, Amp output panels) -convert-> 1 (F32 rows) -split heads-> 2: folding would read the view straight
  // out of 32-bit panels, which expansion can neither read element by element nor unpack.
  std::vector<MidValue> values{value(0, {1, 16, 32}, kF32), value(1, {1, 16, 32}, kF32),
                               value(2, {2, 16, 16}, kF32)};
  // Value 0 alone gets the panel order; value 1 stays row-major, which is why the split can be
  // read from it but not from value 0.
  values[0].tensor_type.format.layout.order = ElementOrder::amp(layout::AmpOrder::Output);
  const CoordinateMapping split{{}, AxisFactorView{2, 0, 2, false}};
  std::vector<MidOperation> ops{operation({0}, 1, convert_kind(values[0], values[1])),
                                operation({1}, 2, copy_kind(split))};
  const auto before = ops;
  compose(ops, values, std::array{MidValueId{2}});
  EXPECT_EQ(ops, before);

  // The same chain out of 16-bit panels of whole 16 columns folds: expansion unpacks them on each tile.
  for (MidValue& v : values) v.tensor_type.format.precision = kF16;
  // The operations are built anew because the conversion plan above still holds the F32 formats.
  // The 32 columns make two whole panels of 16.
  ops = {operation({0}, 1, convert_kind(values[0], values[1])), operation({1}, 2, copy_kind(split))};
  compose(ops, values, std::array{MidValueId{2}});
  ASSERT_EQ(ops.size(), 1U);
  EXPECT_EQ(ops[0].inputs, std::vector{MidValueId{0}});
  EXPECT_EQ(as_copy(ops[0])->mapping, split);
}

TEST(FactorViewSource, RowsReadableAmpOrdersAndWholeSixteenBitPanelsAreReadable) {
  using layout::AmpOrder;
  using layout::AxisTiling;
  using layout::BlockMajorOrder;
  struct Case {
    const char* name;
    ElementOrder order;
    Precision precision;
    TensorShape shape;
    std::uint16_t column_partitions;  // of the last axis
    bool readable;
  };
  const ElementOrder block_major{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{16, 16}}}};
  // Row-major and the element-readable Amp orders pass at 40 columns and 32 bits. For packed
  // orders the panel axis must divide by 16 on each tile: 32 columns give two panels, 40 leave a
  // half one, and 32 columns over 4 tiles leave 8 per tile. Transposed left counts rows instead,
  // so 48 passes and 40 fails. A 16 by 16 block needs two axes, so rank 1 fails.
  const Case cases[] = {
      {"rows", ElementOrder{ElementOrder::RowMajor{}}, kF32, {4, 40}, 1, true},
      {"amp left f32", ElementOrder::amp(AmpOrder::Left), kF32, {4, 40}, 1, true},
      {"amp transposed output f32", ElementOrder::amp(AmpOrder::TransposedOutput), kF32, {4, 40}, 1, true},
      {"amp output f32", ElementOrder::amp(AmpOrder::Output), kF32, {4, 32}, 1, false},
      {"amp output f16, 32 columns", ElementOrder::amp(AmpOrder::Output), kF16, {4, 32}, 1, true},
      {"amp output f16, 40 columns", ElementOrder::amp(AmpOrder::Output), kF16, {4, 40}, 1, false},
      {"amp output f16, 32 columns on 4 tiles", ElementOrder::amp(AmpOrder::Output), kF16, {4, 32}, 4, false},
      {"amp transposed left f16, 40 rows",
       ElementOrder::amp(AmpOrder::TransposedLeft),
       kF16,
       {40, 16},
       1,
       false},
      {"amp transposed left f16, 48 rows",
       ElementOrder::amp(AmpOrder::TransposedLeft),
       kF16,
       {48, 16},
       1,
       true},
      {"block-major f16", block_major, kF16, {16, 16}, 1, true},
      {"block-major f32", block_major, kF32, {16, 16}, 1, false},
      {"block-major f16 rank 1", block_major, kF16, {16}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorTiling tiling{c.column_partitions, 1, {}};
    // With one partition the axis list stays empty and the whole tensor sits on one tile;
    // otherwise the last axis is divided.
    if (c.column_partitions > 1) {
      tiling.axes.push_back(AxisTiling::simple({.axis = layout::TensorAxis::from_end(1),
                                                .partitions = c.column_partitions,
                                                .block_size = 1,
                                                .padding = layout::Padding::Reject,
                                                .tile_stride = std::nullopt}));
    }
    const TensorType input{c.shape,
                           TensorFormat{c.precision, Layout{c.order, tiling, MemoryClass::Zel21Standard}}};
    EXPECT_EQ(factor_view_source_readable(input), c.readable);
  }
}

TEST(CopyComposition, CopiesWithSeveralInputsOrResultsAreLeftAlone) {
  std::vector<MidValue> values{value(0, {4, 16}), value(1, {4, 16}), value(2, {4, 16}), value(3, {4, 16})};
  // Value 1 has a copy as producer and a single reader, so the second input is what keeps these
  // two operations apart.
  std::vector<MidOperation> ops{operation({0}, 1, copy_kind()), operation({1, 2}, 3, copy_kind())};
  const auto before = ops;
  compose(ops, values, std::array{MidValueId{3}});
  EXPECT_EQ(ops, before);
}

// Two copies A (0 → 2) and B (1 → 3), varied per case.
struct PrefixCase {
  std::string name;
  std::vector<MidOperation> operations;
  // Entry i is the identity of value i; equal entries make different values count as the same
  // data.
  std::vector<std::uint32_t> identities;
  bool same_source;
  std::size_t copy_prefix;
};

TEST(IndependentPrefix, StopsAtTheFirstDependentOrForeignOperation) {
  const std::vector<std::uint32_t> own{0, 1, 2, 3};
  const auto a = operation({0}, 2, copy_kind());
  const auto b = operation({1}, 3, copy_kind());
  // The operations mostly stay the same and the identity table creates the conflict. With {0, 1,
  // 1, 3}, A writes value 2 and B reads value 1, both identity 1, so the run ends after A. With
  // {0, 1, 2, 0}, B writes value 3, whose identity 0 A has read. The last case shows that an
  // operation is compared with earlier ones and not with itself.
  const std::vector<PrefixCase> cases{
      {"independent", {a, b}, own, false, 2},
      {"chain", {a, operation({2}, 3, copy_kind())}, own, false, 1},
      {"reads what was written", {a, b}, {0, 1, 1, 3}, false, 1},
      {"writes what was read", {a, b}, {0, 1, 2, 0}, false, 1},
      {"other source, same source required",
       {a, operation({1}, 3, copy_kind(), graph::OperationId{4})},
       own,
       true,
       1},
      {"other source, any source", {a, operation({1}, 3, copy_kind(), graph::OperationId{4})}, own, false, 2},
      {"empty", {}, own, false, 0},
      {"starts with a sum", {operation({0}, 2, sum_kind()), b}, own, false, 0},
      {"reads and writes one identity itself", {operation({0}, 0, copy_kind()), b}, own, false, 2},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(independent_copy_prefix(c.operations, c.same_source, c.identities), c.copy_prefix);
  }
}

TEST(IndependentPrefix, SumsFollowTheSameRules) {
  const std::vector<std::uint32_t> own{0, 1, 2, 3};
  const std::vector<MidOperation> sums{operation({0}, 2, sum_kind()), operation({1}, 3, sum_kind())};
  EXPECT_EQ(independent_sum_prefix(sums, false, own), 2U);
  EXPECT_EQ(independent_sum_prefix(sums, false, std::vector<std::uint32_t>{0, 1, 1, 3}), 1U);
  // The prefix is counted from the front and does not skip ahead: the sum run ends at the copy,
  // and the copy run is empty because a sum comes first.
  const std::vector<MidOperation> mixed{operation({0}, 2, sum_kind()), operation({1}, 3, copy_kind())};
  EXPECT_EQ(independent_sum_prefix(mixed, false, own), 1U);
  EXPECT_EQ(independent_copy_prefix(mixed, false, own), 0U);
}

}  // namespace
}  // namespace zel_codegen::mid::copy
