/*
 * Checks the four functions of the kernel calling convention against literal expectations. Small
 * builders at the top make kernel specs, format requirements and expected symbols, and the tests
 * then widen in scope: tile_kernel_abi sees a kernel and its formats, scalar_values and
 * output_byte_count evaluate runs with concrete shapes, and validate_kernel_run applies the shape
 * rules before it returns the convention. Two outcomes are kept apart throughout: a combination
 * can be an error, or it can have a valid convention marked Required. Runs are built and inspected
 * here, but no kernel is executed.
 */
#include "zel_codegen/kernel/abi.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zel_codegen/kernel/test_support.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::kernel::abi {
namespace {

using low::call::KernelAbiError;
using mid::layout::AmpOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::operator_::AccumulationPrecision;
using mid::operator_::GemmKernelMode;
using mid::operator_::GemmWeightLoad;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsErrDebug;
using zel_platform::testing::IsOkAndHolds;
using namespace test_support;
namespace lts = low::test_support;
using S = ScalarValue;

// The negative scale shows up doubled in a GEMM: ScalarValues expects -8, written as 0xFFFFFFF8,
// for an F8 spec with this scale.
const Precision kF8{Precision::F8F143{-4}};
const Precision kF16 = lts::kF16;
const Precision kF32 = lts::kF32;

TileKernelSpec spec(auto alternative) {
  return TileKernelSpec{std::move(alternative)};
}
TileKernelSpec cast(Precision from, Precision to) {
  return spec(TileKernelSpec::Cast{std::move(from), std::move(to)});
}
TileKernelSpec rearrange(ElementOrder from, ElementOrder to) {
  return spec(TileKernelSpec::Rearrange{lts::layout(std::move(from)), lts::layout(std::move(to))});
}
// The third argument stays empty for all rows, since the convention depends on the formats of the
// accesses alone.
KernelRequirements requirements(std::vector<KernelAccess> inputs, KernelAccess output) {
  return KernelRequirements(std::move(inputs), std::move(output), {});
}

// The symbol holds a string_view and copies nothing, so the name must outlive it; callers here
// pass string literals.
KernelSymbols exact(std::string_view name) {
  return KernelSymbols{KernelSymbols::Exact{name}};
}
// Used where the name depends on compile-time parameters of the run. A row with this value checks
// that the name is left open, not which name the build plan records.
const KernelSymbols kSpecialized{KernelSymbols::Specialized{}};
constexpr auto kImplemented = KernelAvailability::Implemented;
constexpr auto kRequired = KernelAvailability::Required;

// Each row pins a complete convention. Reordering the scalars fails a row even if the set is
// unchanged, because their order decides which argument position each value is passed in.
TEST(TileKernelAbi, FamilyTable) {
  const KernelAccess f16 = access(kF16);
  const KernelAccess f32 = access(kF32);
  const KernelAccess f8 = access(kF8);
  // Same precision as f16 but in amp-left order. The GELU rows pair the two to show that equal
  // precisions with unequal layouts lose the implementation.
  const KernelAccess amp_left_f16 = access(kF16, lts::amp(AmpOrder::Left));
  // Shared by the five cast rows with F8 on at least one side. Casts among F16 and F32 expect the
  // element count alone, as neither side has a scale.
  const std::vector<S> cast8{S::ElementCount, S::CastSourceScale, S::CastDestinationScale, S::CastPanelRows,
                             S::CastSourceElements};
  // The add rows expect these three for F16, F32 and F8 alike: precision changes the symbol and
  // the availability, not the arguments.
  const std::vector<S> add{S::ElementCount, S::LeftBroadcastStride, S::RightBroadcastStride};
  // Shared by bias GELU, add layer norm and layer norm. Moments expects the input's columns
  // instead, since its output holds statistics and not rows of that width; apply appends its
  // partition count.
  const std::vector<S> rows_columns{S::FlattenedRows, S::LogicalColumns};
  // The braces of abi follow the record's field order: scalars, symbols, input_pointers,
  // availability.
  struct Case {
    const char* name;
    TileKernelSpec kernel;
    KernelRequirements requirements;
    TileKernelAbi abi;
  };
  // Required is reached in different ways. GELU needs F16 and equal input and output layouts, and
  // otherwise gets the name unsupported_gelu, while a layer norm with F32 output keeps the F16
  // symbol and changes its availability. Rearranging F16 is implemented from amp output or
  // transposed blocks to row major, and from row major to block major; the other four rearrange
  // rows are Required and take no scalars. The implemented directions order their scalars
  // differently: Matrices comes first when unpacking and last when packing into blocks.
  const Case cases[] = {
      {"fill",
       spec(TileKernelSpec::FillZero{0, 64, false}),
       requirements({}, f16),
       {{S::WordsPerWorker, S::RemainderWorkers}, exact("fill_zero_u64"), 0, kImplemented}},
      {"gemm f16",
       gemm(kF16, AccumulationPrecision::F32),
       requirements({f16, f16}, f32),
       {{}, kSpecialized, 2, kImplemented}},
      {"gemm f32",
       gemm(kF32, AccumulationPrecision::F32),
       requirements({f32, f32}, f32),
       {{}, kSpecialized, 2, kImplemented}},
      {"gemm f8",
       gemm(kF8, AccumulationPrecision::F16),
       requirements({f8, f8}, f16),
       {{S::ScaleExponent}, kSpecialized, 2, kImplemented}},
      {"gelu same layout",
       spec(TileKernelSpec::Gelu{}),
       requirements({amp_left_f16}, amp_left_f16),
       {{S::ElementCount}, exact("gelu_tanh_approx_f16"), 1, kImplemented}},
      {"gelu other layout",
       spec(TileKernelSpec::Gelu{}),
       requirements({f16}, amp_left_f16),
       {{S::ElementCount}, exact("unsupported_gelu"), 1, kRequired}},
      {"gelu f32",
       spec(TileKernelSpec::Gelu{}),
       requirements({f32}, f32),
       {{S::ElementCount}, exact("unsupported_gelu"), 1, kRequired}},
      {"bias gelu",
       spec(TileKernelSpec::BiasGelu{}),
       requirements({f16, f16}, f16),
       {rows_columns, exact("bias_gelu_f16"), 2, kImplemented}},
      {"add layer norm",
       spec(TileKernelSpec::AddLayerNorm{}),
       requirements({f16, f16, f16, f16}, f16),
       {rows_columns, exact("add_layer_norm_f16"), 4, kImplemented}},
      {"layer norm f16",
       spec(TileKernelSpec::LayerNorm{}),
       requirements({f16, f16, f16}, f16),
       {rows_columns, exact("layer_norm_f16"), 3, kImplemented}},
      {"layer norm f32",
       spec(TileKernelSpec::LayerNorm{}),
       requirements({f16, f16, f16}, f32),
       {rows_columns, exact("layer_norm_f16"), 3, kRequired}},
      {"moments",
       spec(TileKernelSpec::LayerNormMoments{}),
       requirements({f16}, f32),
       {{S::FlattenedRows, S::InputColumns}, exact("layer_norm_moments"), 1, kImplemented}},
      {"apply",
       spec(TileKernelSpec::LayerNormApply{2}),
       requirements({f16, f16, f16, f32}, f16),
       {{S::FlattenedRows, S::LogicalColumns, S::FeaturePartitions},
        exact("layer_norm_apply"),
        4,
        kImplemented}},
      {"reduction",
       spec(TileKernelSpec::ReductionSum{2}),
       requirements({f16, f16}, f16),
       {{S::NumPartials, S::ElementCount}, exact("reduce_sum_f16"), 2, kImplemented}},
      {"add f16",
       spec(TileKernelSpec::Add{}),
       requirements({f16, f16}, f16),
       {add, exact("add_f16"), 2, kImplemented}},
      {"add f32",
       spec(TileKernelSpec::Add{}),
       requirements({f32, f32}, f32),
       {add, exact("add_f32"), 2, kRequired}},
      {"add f8",
       spec(TileKernelSpec::Add{}),
       requirements({f8, f8}, f8),
       {add, exact("unsupported_f8_kernel"), 2, kRequired}},
      {"flash f16 → f32",
       spec(TileKernelSpec::FlashAttention{}),
       requirements({f16, f16, f16}, f32),
       {{}, kSpecialized, 3, kImplemented}},
      {"flash f32 input",
       spec(TileKernelSpec::FlashAttention{}),
       requirements({f16, f32, f16}, f32),
       {{}, kSpecialized, 3, kRequired}},
      {"flash f16 output",
       spec(TileKernelSpec::FlashAttention{}),
       requirements({f16, f16, f16}, f16),
       {{}, kSpecialized, 3, kRequired}},
      {"softmax",
       spec(TileKernelSpec::AttentionSoftmax{64, 100, 128}),
       requirements({f16}, f16),
       {{S::QueryRows, S::KeyRows, S::SplitSoftmaxRows}, kSpecialized, 1, kImplemented}},
      {"merge",
       spec(TileKernelSpec::AttentionMerge{64, 64, 128, true, false}),
       requirements({f16, f16}, f16),
       {{S::InitialBlock, S::FinalBlock, S::QueryRows}, kSpecialized, 2, kImplemented}},
      {"cast f8 f8",
       cast(kF8, Precision{Precision::F8F143{2}}),
       requirements({f8}, f8),
       {cast8, exact("cast_f8_f8"), 1, kImplemented}},
      {"cast f8 f16",
       cast(kF8, kF16),
       requirements({f8}, f16),
       {cast8, exact("cast_f8_f16"), 1, kImplemented}},
      {"cast f8 f32",
       cast(kF8, kF32),
       requirements({f8}, f32),
       {cast8, exact("cast_f8_f32"), 1, kImplemented}},
      {"cast f16 f8",
       cast(kF16, kF8),
       requirements({f16}, f8),
       {cast8, exact("cast_f16_f8"), 1, kImplemented}},
      {"cast f32 f8",
       cast(kF32, kF8),
       requirements({f32}, f8),
       {cast8, exact("cast_f32_f8"), 1, kImplemented}},
      {"cast f32 f16",
       cast(kF32, kF16),
       requirements({f32}, f16),
       {{S::ElementCount}, exact("cast_f32_f16"), 1, kImplemented}},
      {"cast f16 f32",
       cast(kF16, kF32),
       requirements({f16}, f32),
       {{S::ElementCount}, exact("cast_f16_f32"), 1, kRequired}},
      {"cast f16 f16",
       cast(kF16, kF16),
       requirements({f16}, f16),
       {{S::ElementCount}, exact("cast_identity"), 1, kRequired}},
      {"cast f32 f32",
       cast(kF32, kF32),
       requirements({f32}, f32),
       {{S::ElementCount}, exact("cast_identity"), 1, kRequired}},
      {"unpack amp output",
       rearrange(lts::amp(AmpOrder::Output), lts::row_major()),
       requirements({f16}, f16),
       {{S::Matrices, S::LogicalRows, S::PhysicalRows, S::LogicalColumns, S::PhysicalColumns},
        kSpecialized,
        1,
        kImplemented}},
      {"unpack transposed block",
       rearrange(lts::transposed_block_major(32, 16), lts::row_major()),
       requirements({f16}, f16),
       {{S::Matrices, S::LogicalRows, S::PhysicalRows, S::LogicalColumns, S::PhysicalColumns},
        kSpecialized,
        1,
        kImplemented}},
      {"rearrange to block",
       rearrange(lts::row_major(), lts::block_major(64, 16)),
       requirements({f16}, f16),
       {{S::LogicalRows, S::PhysicalRows, S::TargetOrder, S::LogicalColumns, S::PhysicalColumns, S::Matrices},
        kSpecialized,
        1,
        kImplemented}},
      {"rearrange to transposed block",
       rearrange(lts::row_major(), lts::transposed_block_major(64, 16)),
       requirements({f16}, f16),
       {{}, exact("rearrange"), 1, kRequired}},
      {"rearrange row major",
       rearrange(lts::row_major(), lts::row_major()),
       requirements({f16}, f16),
       {{}, exact("rearrange"), 1, kRequired}},
      {"rearrange amp transposed output",
       rearrange(lts::amp(AmpOrder::TransposedOutput), lts::row_major()),
       requirements({f16}, f16),
       {{}, exact("rearrange"), 1, kRequired}},
      {"rearrange f32",
       rearrange(lts::row_major(), lts::amp(AmpOrder::Left)),
       requirements({f32}, f32),
       {{}, exact("rearrange"), 1, kRequired}},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows fail at the same source line.
    SCOPED_TRACE(c.name);
    EXPECT_THAT(tile_kernel_abi(c.kernel, c.requirements), IsOkAndHolds(c.abi));
  }
}

// These combinations have no convention, so the call returns an error and not a Required entry.
// Families differ here: an F32 add yields add_f32 marked Required, while an F32 reduction is a
// mismatch.
TEST(TileKernelAbi, FamilyConditionsMismatch) {
  const KernelAccess f16 = access(kF16);
  const KernelAccess f32 = access(kF32);
  const KernelAccess f8 = access(kF8);
  struct Case {
    const char* name;
    TileKernelSpec kernel;
    KernelRequirements requirements;
  };
  // The GEMM rows each break one condition: F16 with one operand where two are needed, F32 with
  // interleaved weight loading, F8 accumulating in F32 where F16 is needed, and F8 writing F32
  // where F16 is needed.
  const Case cases[] = {
      {"gemm one input", gemm(kF16, AccumulationPrecision::F32), requirements({f16}, f32)},
      {"gemm f32 interleaved",
       gemm(kF32, AccumulationPrecision::F32, GemmKernelMode::Initialize, GemmWeightLoad::Interleaved),
       requirements({f32, f32}, f32)},
      {"gemm f8 f32 accumulate", gemm(kF8, AccumulationPrecision::F32), requirements({f8, f8}, f16)},
      {"gemm f8 f32 output", gemm(kF8, AccumulationPrecision::F16), requirements({f8, f8}, f32)},
      {"reduction f32", spec(TileKernelSpec::ReductionSum{2}), requirements({f32, f32}, f32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(tile_kernel_abi(c.kernel, c.requirements), IsErrDebug("RequirementMismatch"));
  }
}

// The scalar values of single-kind conventions, evaluated on hand-built runs.
TEST(ScalarValues, EdgeCases) {
  // Wraps the requested kinds in a convention of its own and bypasses tile_kernel_abi. A test can
  // thus ask for a value that the family's real convention does not list, such as the flattened
  // rows of a fill.
  const auto values = [](const KernelRun& run, std::vector<S> kinds) {
    return scalar_values(run, TileKernelAbi{std::move(kinds), kSpecialized, run.inputs.size(), kImplemented});
  };
  // The view stays at 64 elements while the byte count varies, so the word split below has to come
  // from the spec and not from the shape.
  const auto fill = [](std::uint32_t bytes) {
    return make_run(spec(TileKernelSpec::FillZero{0, bytes, false}), {}, dense_view(0, {64}), {},
                    access(kF16));
  };
  // Both input accesses keep scale -4 whatever is passed in. The expected exponents follow the
  // argument, which shows that the scale is read from the spec.
  const auto f8_gemm = [](std::int8_t scale) {
    return make_run(gemm(Precision{Precision::F8F143{scale}}, AccumulationPrecision::F16),
                    {dense_view(0, {16, 64}), dense_view(1, {64, 64})}, dense_view(2, {16, 64}),
                    {access(kF8), access(kF8)}, access(kF16));
  };
  // Source and destination share one order and one shape, so changing the order alone shows its
  // effect on CastPanelRows.
  const auto f16_to_f8 = [](ElementOrder order, std::vector<std::uint32_t> shape) {
    return make_run(cast(kF16, kF8), {dense_view(0, shape)}, dense_view(1, shape), {access(kF16, order)},
                    access(kF8, order));
  };
  // The F16 source has no scale, which is why CastSourceScale is expected to be 0.
  const auto cast_to = [](std::int8_t scale) {
    return make_run(cast(kF16, Precision{Precision::F8F143{scale}}), {dense_view(0, {32})},
                    dense_view(1, {32}), {access(kF16)}, access(Precision{Precision::F8F143{scale}}));
  };
  const auto reduction = [](std::uint16_t partials) {
    return make_run(spec(TileKernelSpec::ReductionSum{partials}), {dense_view(0, {8}), dense_view(1, {8})},
                    dense_view(2, {8}), {access(kF16), access(kF16)}, access(kF16));
  };
  // The left operand holds 8 elements to be repeated over the 4 x 3 leading positions; the right
  // one already has all 96.
  const KernelRun add =
      make_run(spec(TileKernelSpec::Add{}), {dense_view(0, {1, 1, 8}), dense_view(1, {4, 3, 8})},
               dense_view(2, {4, 3, 8}), {access(kF16), access(kF16)}, access(kF16));
  // In each axis triple the second number is the logical extent and the third the physical one.
  // They differ on the last two axes, so confusing them changes a result. The flattened rows
  // divide the physical 2 x 8 x 16 = 256 elements by the logical width 3, which gives 85 after
  // integer division. One input is enough, as scalar evaluation does not check the operand count
  // of an add.
  const KernelRun rows = make_run(spec(TileKernelSpec::Add{}), {view(0, {{0, 2, 2}, {0, 5, 8}, {0, 3, 16}})},
                                  view(1, {{0, 2, 2}, {0, 5, 8}, {0, 3, 16}}), {access(kF16)}, access(kF16));

  using Values = std::vector<std::uint32_t>;
  // A fill is counted in 8-byte words and split over six workers: 96 bytes are 12 words, two for
  // each worker and none left.
  EXPECT_THAT(values(fill(96), {S::WordsPerWorker, S::RemainderWorkers}), IsOkAndHolds(Values{2, 0}));
  // 56 bytes are 7 words: one for each worker and one left over.
  EXPECT_THAT(values(fill(56), {S::WordsPerWorker, S::RemainderWorkers}), IsOkAndHolds(Values{1, 1}));
  // With fewer words than workers the common share is 0 and the remainder carries all five words.
  EXPECT_THAT(values(fill(40), {S::WordsPerWorker, S::RemainderWorkers}), IsOkAndHolds(Values{0, 5}));
  // The exponent is twice the spec's scale, so -16 reaches -32, the lowest accepted value. The
  // scalar is unsigned, so a negative exponent is passed as its two's complement bits.
  EXPECT_THAT(values(f8_gemm(-16), {S::ScaleExponent}),
              IsOkAndHolds(Values{static_cast<std::uint32_t>(-32)}));
  EXPECT_THAT(values(f8_gemm(-4), {S::ScaleExponent}), IsOkAndHolds(Values{0xFFFFFFF8}));
  // The range applies to the doubled value: 16 lies inside it, but 32 is one past the top.
  EXPECT_THAT(values(f8_gemm(16), {S::ScaleExponent}), IsErr("FP8 hardware scale 32 is outside -32..=31"));
  // A cast passes its scale undoubled, so 31, the top of the range, is accepted.
  EXPECT_THAT(values(cast_to(31), {S::CastSourceScale, S::CastDestinationScale}),
              IsOkAndHolds(Values{0, 31}));
  // One below the range, and the error carries the rejected scale itself.
  EXPECT_THAT(values(cast_to(-33), {S::CastDestinationScale}), IsErrDebug("Fp8Scale(-33)"));
  // The scalar is the number of partials less one.
  EXPECT_THAT(values(reduction(2), {S::NumPartials}), IsOkAndHolds(Values{1}));
  // Zero less one wraps within 16 bits before it is widened, hence 65535 and not 0xFFFFFFFF.
  // Evaluation reports no error for it.
  EXPECT_THAT(values(reduction(0), {S::NumPartials}), IsOkAndHolds(Values{65535}));
  // Each stride equals the operand's own element count: 1 x 1 x 8 = 8 on the left, and 4 x 3 x 8 =
  // 96 on the right, the same as the output.
  EXPECT_THAT(values(add, {S::ElementCount, S::LeftBroadcastStride, S::RightBroadcastStride}),
              IsOkAndHolds(Values{96, 8, 96}));
  // Rows and columns come from the output's last two axes; the flattened rows divide by the logical width.
  EXPECT_THAT(values(rows, {S::LogicalRows, S::PhysicalRows, S::LogicalColumns, S::PhysicalColumns,
                            S::FlattenedRows, S::Matrices, S::InputColumns}),
              IsOkAndHolds(Values{5, 8, 3, 16, 256 / 3 * 1, 2, 3}));
  // Panel rows of F16 → F8 casts by the output order.
  EXPECT_THAT(values(f16_to_f8(lts::amp(AmpOrder::Left), {4, 64}), {S::CastPanelRows}),
              IsOkAndHolds(Values{4}));
  EXPECT_THAT(values(f16_to_f8(lts::amp(AmpOrder::TransposedLeft), {4, 64}), {S::CastPanelRows}),
              IsOkAndHolds(Values{64}));
  // 16 is neither extent of the 4 x 64 shape, so the value is not simply one of the two axes.
  EXPECT_THAT(values(f16_to_f8(lts::amp(AmpOrder::TransposedRight), {4, 64}), {S::CastPanelRows}),
              IsOkAndHolds(Values{16}));
  // An order without a panel gives 0, a valid value and not an error; row major does the same
  // below.
  EXPECT_THAT(values(f16_to_f8(lts::amp(AmpOrder::Output), {4, 64}), {S::CastPanelRows}),
              IsOkAndHolds(Values{0}));
  // Both extents are 64, so the expected 32 can only come from the block's own dimensions.
  EXPECT_THAT(values(f16_to_f8(lts::block_major(64, 32), {64, 64}), {S::CastPanelRows}),
              IsOkAndHolds(Values{32}));
  EXPECT_THAT(values(f16_to_f8(lts::row_major(), {4, 64}), {S::CastPanelRows}), IsOkAndHolds(Values{0}));
  // Zero divisors and missing operands are mismatches, not crashes.
  EXPECT_THAT(values(f16_to_f8(lts::amp(AmpOrder::Left), {4, 0}), {S::CastPanelRows}),
              IsErrDebug("RequirementMismatch"));
  // The output's 64 elements over its width of 64 make one row; the fill's 8 bytes play no part.
  EXPECT_THAT(values(fill(8), {S::FlattenedRows}), IsOkAndHolds(Values{1}));
  // The logical width is 0 inside a physical width of 8. The divisor is the logical one, so the
  // nonzero physical size does not avoid the mismatch.
  EXPECT_THAT(values(make_run(spec(TileKernelSpec::Add{}), {}, view(0, {{0, 0, 8}}), {}, access(kF16)),
                     {S::FlattenedRows}),
              IsErrDebug("RequirementMismatch"));
  // A fill has no input operand, so neither input columns nor source elements can be read.
  EXPECT_THAT(values(fill(8), {S::InputColumns}), IsErrDebug("RequirementMismatch"));
  EXPECT_THAT(values(fill(8), {S::CastSourceElements}), IsErrDebug("RequirementMismatch"));
  // Key rows are a value of the softmax family and the target order one of rearranging; asking a
  // fill for either is a mismatch, not a zero.
  EXPECT_THAT(values(fill(8), {S::KeyRows}), IsErrDebug("RequirementMismatch"));
  EXPECT_THAT(values(fill(8), {S::TargetOrder}), IsErrDebug("RequirementMismatch"));
  // The element count is evaluated first, whatever the list holds.
  EXPECT_THAT(
      values(make_run(spec(TileKernelSpec::Add{}), {}, dense_view(0, {65536, 65536}), {}, access(kF16)), {}),
      IsErr("kernel element count overflowed"));
}

TEST(OutputByteCount, FillBytesOrElementBytes) {
  // The spec's 24 bytes win over the view, whose 64 F16 elements would make 128.
  EXPECT_THAT(output_byte_count(make_run(spec(TileKernelSpec::FillZero{8, 24, true}), {}, dense_view(0, {64}),
                                         {}, access(kF16))),
              IsOkAndHolds(24U));
  // The output precision sets the element size: 3 x 5 elements of 4 bytes make 60, where the F16
  // input would give 30.
  EXPECT_THAT(output_byte_count(make_run(cast(kF16, kF32), {dense_view(0, {3, 5})}, dense_view(1, {3, 5}),
                                         {access(kF16)}, access(kF32))),
              IsOkAndHolds(60U));
  // The count 0x40000000 fits in 32 bits, but 4 bytes for each element make exactly 2^32. The
  // overflow of that product is reported with the element count's message.
  EXPECT_THAT(output_byte_count(make_run(cast(kF16, kF32), {dense_view(0, {1})}, dense_view(1, {0x40000000}),
                                         {access(kF16)}, access(kF32))),
              IsErr("kernel element count overflowed"));
}

// Most failing rows change one property of a valid row of the same family, so the rule at fault
// can be read off the difference.
TEST(ValidateKernelRun, Table) {
  const KernelAccess f16 = access(kF16);
  const KernelAccess f32 = access(kF32);
  const ElementOrder amp_left = lts::amp(AmpOrder::Left);
  // The amp-left rows fit an output width equal to the input width rounded up to a multiple of 32:
  // 48 goes with 64 and 32 with 32, while 16 would need 32 and so fails against 16.
  const auto f16_to_f8 = [&](std::uint32_t in, std::uint32_t out, std::uint32_t rows = 4) {
    return make_run(cast(kF16, kF8), {dense_view(0, {rows, in})}, dense_view(1, {rows, out}),
                    {access(kF16, amp_left)}, access(kF8, amp_left));
  };
  // The output must hold two values for each input row: 4 x 64 needs 8. The 65536 x 65536 x 4
  // input has 2^34 elements, which 32-bit arithmetic would wrap to 0, and it must still be
  // refused.
  const auto moments = [&](std::vector<std::uint32_t> input, std::vector<std::uint32_t> output,
                           KernelAccess out) {
    return make_run(spec(TileKernelSpec::LayerNormMoments{}), {dense_view(0, input)}, dense_view(1, output),
                    {f16}, std::move(out));
  };
  // The moments number rows times parts times two, here 4 x 2 x 2 = 16. One part is refused even
  // though its 8 moments fit that product. A 65536 x 65536 moments shape would wrap to 0 in 32
  // bits and must also fail.
  const auto apply = [&](std::uint16_t parts, std::vector<std::uint32_t> moments_shape) {
    return make_run(
        spec(TileKernelSpec::LayerNormApply{parts}),
        {dense_view(0, {4, 64}), dense_view(1, {64}), dense_view(2, {64}), dense_view(3, moments_shape)},
        dense_view(4, {4, 64}), {f16, f16, f16, f32}, f16);
  };
  // The right operand and the output stay 4 x 3 x 8. The varied input may have extents of 1 where
  // the output is larger, but 2 against 4 fails, and so does a fourth extent even though the
  // leading one is 1.
  const auto add = [&](std::vector<std::uint32_t> input) {
    return make_run(spec(TileKernelSpec::Add{}), {dense_view(0, input), dense_view(1, {4, 3, 8})},
                    dense_view(2, {4, 3, 8}), {f16, f16}, f16);
  };
  // The output names value 0 again, the same as the first input, so the valid row also covers an
  // in-place run. The bias must have as many elements as the row is wide, here 32.
  const auto bias_gelu = [&](std::uint32_t bias) {
    return make_run(spec(TileKernelSpec::BiasGelu{}), {dense_view(0, {4, 32}), dense_view(1, {bias})},
                    dense_view(0, {4, 32}), {f16, f16}, f16);
  };
  // The element count must be even. A view without extents counts as one element, the empty
  // product, and therefore fails with count 1.
  const auto gelu = [&](std::uint32_t n) {
    return make_run(spec(TileKernelSpec::Gelu{}), {dense_view(0, {n})}, dense_view(1, {n}), {f16}, f16);
  };
  // Two rules share one error: a single partial is refused, and the element count must be a
  // multiple of 8. With one partial the message still says 16 and 8, so its numbers alone do not
  // tell which rule failed.
  const auto reduction = [&](std::uint16_t partials, std::uint32_t n) {
    return make_run(spec(TileKernelSpec::ReductionSum{partials}), {dense_view(0, {n}), dense_view(1, {n})},
                    dense_view(2, {n}), {f16, f16}, f16);
  };
  // The byte count must be a whole number of 8-byte words, and the error's count is in bytes, not
  // in elements.
  const auto fill = [&](std::uint32_t bytes) {
    return make_run(spec(TileKernelSpec::FillZero{0, bytes, false}), {}, dense_view(0, {64}), {}, f16);
  };
  struct Case {
    const char* name;
    KernelRun run;
    const char* error;  // debug form; nullptr when valid
  };
  // Moments also needs a width without padding: 60 inside 64 fails although 60 is a multiple of 4.
  // The last row gives an add one operand where its convention passes two pointers.
  const Case cases[] = {
      {"cast amp-left 48 meets 64", f16_to_f8(48, 64), nullptr},
      {"cast amp-left 32 against 32", f16_to_f8(32, 32), nullptr},
      {"cast amp-left 32 against 48", f16_to_f8(32, 48), "RequirementMismatch"},
      {"cast amp-left 64 against 48", f16_to_f8(64, 48), "RequirementMismatch"},
      {"cast amp-left half panel", f16_to_f8(16, 16), "RequirementMismatch"},
      {"cast order differs",
       make_run(cast(kF16, kF8), {dense_view(0, {4, 32})}, dense_view(1, {4, 32}), {f16},
                access(kF8, amp_left)),
       "RequirementMismatch"},
      {"moments", moments({4, 64}, {8}, f32), nullptr},
      {"moments wrong count", moments({4, 64}, {4}, f32), "RequirementMismatch"},
      {"moments f16 output", moments({4, 64}, {8}, f16), "RequirementMismatch"},
      {"moments width not a multiple of 4", moments({4, 62}, {8}, f32), "RequirementMismatch"},
      {"moments padded width",
       make_run(spec(TileKernelSpec::LayerNormMoments{}), {view(0, {{0, 4, 4}, {0, 60, 64}})},
                dense_view(1, {8}), {f16}, f32),
       "RequirementMismatch"},
      {"moments product past 32 bits", moments({65536, 65536, 4}, {8}, f32), "RequirementMismatch"},
      {"apply", apply(2, {16}), nullptr},
      {"apply one part", apply(1, {8}), "RequirementMismatch"},
      {"apply wrong moments", apply(2, {8}), "RequirementMismatch"},
      {"apply moments past 32 bits", apply(2, {65536, 65536}), "RequirementMismatch"},
      {"layer norm odd width",
       make_run(spec(TileKernelSpec::LayerNorm{}),
                {dense_view(0, {4, 31}), dense_view(1, {31}), dense_view(2, {31})}, dense_view(3, {4, 31}),
                {f16, f16, f16}, f16),
       "RequirementMismatch"},
      {"add broadcast [1, 1, 8]", add({1, 1, 8}), nullptr},
      {"add more extents [1, 3, 1, 8]", add({1, 3, 1, 8}), "RequirementMismatch"},
      {"add [2, 1, 8]", add({2, 1, 8}), "RequirementMismatch"},
      {"add all ones", add({1, 1}), nullptr},
      {"bias gelu", bias_gelu(32), nullptr},
      {"bias gelu wrong bias", bias_gelu(16), "RequirementMismatch"},
      {"bias gelu bias past 32 bits",
       make_run(spec(TileKernelSpec::BiasGelu{}), {dense_view(0, {4, 32}), dense_view(1, {65536, 65536, 32})},
                dense_view(0, {4, 32}), {f16, f16}, f16),
       "RequirementMismatch"},
      {"gelu even", gelu(6), nullptr},
      {"gelu odd", gelu(7),
       "UnsupportedElementCount { symbol: \"gelu_tanh_approx_f16\", count: 7, divisor: 2 }"},
      {"gelu without extents",
       make_run(spec(TileKernelSpec::Gelu{}), {ShardView{BlockValueId{0}, {}}},
                ShardView{BlockValueId{1}, {}}, {f16}, f16),
       "UnsupportedElementCount { symbol: \"gelu_tanh_approx_f16\", count: 1, divisor: 2 }"},
      {"reduction", reduction(2, 16), nullptr},
      {"reduction one partial", reduction(1, 16),
       "UnsupportedElementCount { symbol: \"reduce_sum_f16\", count: 16, divisor: 8 }"},
      {"reduction count", reduction(2, 12),
       "UnsupportedElementCount { symbol: \"reduce_sum_f16\", count: 12, divisor: 8 }"},
      {"fill", fill(56), nullptr},
      {"fill odd bytes", fill(7),
       "UnsupportedElementCount { symbol: \"fill_zero_u64\", count: 7, divisor: 8 }"},
      {"pointer arity",
       make_run(spec(TileKernelSpec::Add{}), {dense_view(0, {8})}, dense_view(1, {8}), {f16}, f16),
       "PointerArity { expected: 2, actual: 1 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_kernel_run(c.run);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(result.has_value()) << zel_platform::debug_string(result.error());
    } else {
      EXPECT_THAT(result, IsErrDebug(c.error));
    }
  }
}

TEST(ValidateKernelRun, FragmentedOperandAndRequiredAbis) {
  KernelRun run = make_run(spec(TileKernelSpec::Add{}), {dense_view(0, {8}), dense_view(1, {8})},
                           dense_view(2, {8}), {access(kF16), access(kF16)}, access(kF16));
  // The convention passes one address for each operand, so an operand in two views cannot be
  // expressed. Both views have a valid shape; their number alone causes the error, whose operand
  // index counts from 0.
  run.inputs[1].views.push_back(dense_view(3, {8}));
  EXPECT_THAT(validate_kernel_run(run), IsErr("kernel operand 1 is fragmented into multiple views"));
  // Required conventions validate; their callers reject them.
  const KernelRun widen =
      make_run(cast(kF16, kF32), {dense_view(0, {8})}, dense_view(1, {8}), {access(kF16)}, access(kF32));
  // Compares the whole convention, so the Required mark has to come through validation unchanged.
  EXPECT_THAT(validate_kernel_run(widen),
              IsOkAndHolds(TileKernelAbi{{S::ElementCount}, exact("cast_f16_f32"), 1, kRequired}));
}

}  // namespace
}  // namespace zel_codegen::kernel::abi
