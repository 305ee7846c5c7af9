// Kernel, cast and packing cycle formulas: the calibration values and the prices of empty work.
#include "zel_codegen/estimate/primitive.hpp"

#include <limits>
#include <vector>

#include "zel_codegen/estimate/cycles.hpp"
#include "zel_codegen/estimate/traffic.hpp"
#include "zel_codegen/kernel/cost.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::estimate {
namespace {

using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Precision;
using mid::layout::TensorFormat;
using mid::layout::TensorTiling;
using mid::layout::TensorType;
using mid::operator_::TileKernelSpec;

// The value at which the saturating formulas stop, and also the mark for a kernel that cannot run
// on its operands.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

const Precision kF8{Precision::F8F143{0}};
const Precision kF16{Precision::F16{}};
const Precision kF32{Precision::F32{}};

ElementOrder row_major() {
  return ElementOrder{ElementOrder::RowMajor{}};
}
ElementOrder block_matrix(std::uint16_t row_block, std::uint16_t column_block) {
  return ElementOrder{
      ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{row_block, column_block}}}};
}
ElementOrder block_transposed(std::uint16_t row_block, std::uint16_t column_block) {
  return ElementOrder{
      ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::TransposedMatrix{row_block, column_block}}}};
}

// Row-major F16 is the default, as most cases vary only the shape. The memory class is fixed to
// standard, so a gemm priced with these tensors never takes the interleaved price.
TensorType tensor(std::vector<std::uint32_t> shape, ElementOrder order = row_major(),
                  Precision precision = kF16) {
  return TensorType{
      graph::TensorShape(std::move(shape)),
      TensorFormat{precision, Layout{order, TensorTiling{1, 1, {}}, MemoryClass::Zel21Standard}}};
}

// The output comes before the inputs here, unlike in kernel_cycles, so that kernels priced from
// the output alone can leave the inputs out.
std::uint64_t kernel(TileKernelSpec spec, const TensorType& output, std::vector<TensorType> inputs = {}) {
  return primitive::kernel_cycles(spec, inputs, output);
}

TEST(CastCycles, ReproducesCalibrationValues) {
  struct Case {
    const char* name;
    Precision from, to;
    std::uint64_t elements, row_width, cycles;
  };
  // The rows cover each branch of cast_cycles. Without rows: 24 × ceil(4096 / 48) + 330 = 2394.
  // With 12 groups, each worker takes two: 2 × (84 × 16 + 120) + 330 = 3258. Wide rows: 2 groups ×
  // (84 × 11 + 120) + 330 = 2418. F32 to F16: 48 × 84 + 330 = 4362. The last two move 3 and 4
  // bytes per element, giving 375 + 11 and 500 + 11.
  const Case cases[] = {
      {"f16 to f8 without rows", kF16, kF8, 4096, 0, 2394},
      {"f16 to f8, 12 row groups over 6 workers", kF16, kF8, 6144, 16, 3258},
      {"f16 to f8, wide rows", kF16, kF8, 4096, 64, 2418},
      {"f32 to f16", kF32, kF16, 1000, 0, 4362},
      {"f8 to f16", kF8, kF16, 1000, 0, 386},
      {"f16 to f16", kF16, kF16, 1000, 0, 511},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(primitive::cast_cycles(c.from, c.to, c.elements, c.row_width), c.cycles);
  }
  // Huge counts must stay at the maximum; a wrapped product would make this cast look cheap.
  EXPECT_EQ(primitive::cast_cycles(kF16, kF8, kMax, kMax), kMax);
}

TEST(PackedGemmCycles, ReproducesTheHardwareSamplesExactly) {
  using mid::operator_::GemmWeightLoad;
  EXPECT_EQ(kernel::cost::f16_packed_gemm_cycles(48, 240, 64, GemmWeightLoad::Standard), 35022u);
  EXPECT_EQ(kernel::cost::f16_packed_gemm_cycles(48, 240, 64, GemmWeightLoad::Interleaved), 33102u);
  // No vectors still cost 16 × 202 + 342 = 3574 cycles, so an empty gemm is not free in this
  // model.
  EXPECT_EQ(kernel::cost::f16_packed_gemm_cycles(0, 64, 64, GemmWeightLoad::Standard), 16u * 202 + 342);
  EXPECT_EQ(kernel::cost::f16_packed_gemm_cycles(kMax, kMax, kMax, GemmWeightLoad::Standard), kMax);
  // Interleaved weights are cheaper for every non-empty panel count.
  for (const std::uint64_t rows : {1, 7, 17, 100}) {
    EXPECT_LT(kernel::cost::f16_packed_gemm_cycles(rows, 32, 48, GemmWeightLoad::Interleaved),
              kernel::cost::f16_packed_gemm_cycles(rows, 32, 48, GemmWeightLoad::Standard));
  }
}

TEST(PackCycles, ReproducesCalibrationValues) {
  EXPECT_EQ(kernel::cost::f16_coefficient_pack_cycles(1, 16, 64), 7164u);
  // The output type leads to the same coefficient price as the direct call above, with 16 rows
  // matching the row block of 16.
  EXPECT_EQ(cycles::row_major_pack_cycles(tensor({16, 64}, block_matrix(16, 16)), 1024), 7164u);
  // Data that is row-major already needs no packing and costs nothing, not even the overhead.
  EXPECT_EQ(cycles::row_major_pack_cycles(tensor({16, 64}), 1024), 0u);
  // Other block-major forms and the matrix-unit orders price per element.
  EXPECT_EQ(cycles::row_major_pack_cycles(tensor({16, 64}, block_transposed(16, 16)), 100), 1011u);
  // The block order priced at 7164 above falls back to 10 per element here, with 32 rows and 100
  // elements. The count passed in, not the shape's 2048 elements, sets the price: 10 × 100 + 11.
  EXPECT_EQ(cycles::row_major_pack_cycles(tensor({32, 64}, block_matrix(16, 16)), 100), 1011u);
  // The rate depends on the order: 1 per element here, 3 for the transposed right order and 10 for
  // the output order, each plus 11.
  EXPECT_EQ(cycles::row_major_pack_cycles(tensor({16, 64}, ElementOrder::amp(AmpOrder::Left)), 100), 111u);
  EXPECT_EQ(
      cycles::row_major_pack_cycles(tensor({16, 64}, ElementOrder::amp(AmpOrder::TransposedRight)), 100),
      311u);
  EXPECT_EQ(cycles::row_major_pack_cycles(tensor({16, 64}, ElementOrder::amp(AmpOrder::Output)), 100), 1011u);
}

TEST(PackCycles, ZeroRowBlockOrNoColumnsCostOnlyTheFixedOverhead) {
  // A zero group size counts as 1 instead of dividing by zero.
  EXPECT_EQ(cycles::row_major_pack_cycles(tensor({0, 64}, block_matrix(0, 16)), 1024), 300u);
  // The rows remain but have no columns to pack, so only the 300 is left.
  EXPECT_EQ(cycles::row_major_pack_cycles(tensor({16, 0}, block_matrix(16, 16)), 0), 300u);
}

TEST(KernelCycles, SimpleKernelsScaleWithTheOutput) {
  // 32 elements in 4 rows; the expected values below are written out from these two counts.
  const TensorType output = tensor({4, 8});
  // 97 bytes need a third group of 48, which shows that the division rounds up.
  EXPECT_EQ(kernel(TileKernelSpec{TileKernelSpec::FillZero{0, 97, false}}, output), 3u + 11);
  // Gelu in F32 is priced per element, while the F16 case on the next line goes to its own cost
  // model.
  EXPECT_EQ(kernel(TileKernelSpec{TileKernelSpec::Gelu{}}, tensor({4, 8}, row_major(), kF32)), 10u * 32 + 11);
  EXPECT_EQ(kernel(TileKernelSpec{TileKernelSpec::Gelu{}}, output), kernel::cost::f16_gelu_cycles(32));
  EXPECT_EQ(kernel(TileKernelSpec{TileKernelSpec::AddLayerNorm{}}, output), 15u * 32 + 11);
  EXPECT_EQ(kernel(TileKernelSpec{TileKernelSpec::LayerNorm{}}, output), 14u * 32 + 11);
  // The input has 64 elements and the output 32, so this fails if the moments are priced from the
  // output.
  EXPECT_EQ(kernel(TileKernelSpec{TileKernelSpec::LayerNormMoments{}}, output, {tensor({4, 16})}),
            10u * 64 + 11);
  // The second term is 18 for each of 3 parts in each of 4 rows, 216 in all.
  EXPECT_EQ(kernel(TileKernelSpec{TileKernelSpec::LayerNormApply{3}}, output), 7u * 32 + 18 * 3 * 4 + 11);
  EXPECT_EQ(kernel(TileKernelSpec{TileKernelSpec::Add{}}, output), 3u * 32 + 11);
  // The softmax takes its 7 rows from the output but its key columns from the kernel.
  EXPECT_EQ(kernel(TileKernelSpec{TileKernelSpec::AttentionSoftmax{64, 64, 64}}, tensor({7, 64})), 2928u);
  // A rank-0 output is one element and one row.
  EXPECT_EQ(kernel(TileKernelSpec{TileKernelSpec::Add{}}, tensor({})), 14u);
}

// With 4 rows of 16 the total is 2200 + 128 + 330 = 2658, so the fixed 330 is charged once and not
// per row. With no rows the per-row term is multiplied by 0, whatever a Gelu of that length costs.
TEST(KernelCycles, BiasGeluPricesEveryRowsGelu) {
  // R × (max(gelu(16) − 330, 0) + 40) + 2E + 330 with R = 4, E = 64.
  EXPECT_EQ(kernel(TileKernelSpec{TileKernelSpec::BiasGelu{}}, tensor({4, 16})), 4u * (510 + 40) + 128 + 330);
  // No rows: only the fixed overhead, no division by zero.
  EXPECT_EQ(kernel(TileKernelSpec{TileKernelSpec::BiasGelu{}}, tensor({0, 16})), 330u);
}

// The output's 32 elements must not count here, since this kernel is priced by its input.
TEST(KernelCycles, LayerNormMomentsWithoutInputsCostsItsOverhead) {
  EXPECT_EQ(kernel(TileKernelSpec{TileKernelSpec::LayerNormMoments{}}, tensor({4, 8})), 11u);
}

// The expected prices come from cast_cycles itself, so these cases pin the row width and not the
// formula. For 2048 elements the widths 32, 64, 16 and 0 cost 1578, 1374, 1818 and 1362, all
// different, so a wrong width shows.
TEST(KernelCycles, CastUsesTheRowWidthOfTheOutputOrder) {
  const TileKernelSpec cast{TileKernelSpec::Cast{kF16, kF8}};
  EXPECT_EQ(kernel(cast, tensor({64, 64})), primitive::cast_cycles(kF16, kF8, 4096, 0));
  // The width is the column block of 16, not the 64 columns of the tensor.
  EXPECT_EQ(kernel(cast, tensor({64, 64}, block_matrix(64, 16))),
            primitive::cast_cycles(kF16, kF8, 4096, 16));
  EXPECT_EQ(kernel(cast, tensor({32, 64}, ElementOrder::amp(AmpOrder::Left))),
            primitive::cast_cycles(kF16, kF8, 2048, 32));
  EXPECT_EQ(kernel(cast, tensor({32, 64}, ElementOrder::amp(AmpOrder::TransposedLeft))),
            primitive::cast_cycles(kF16, kF8, 2048, 64));
  EXPECT_EQ(kernel(cast, tensor({32, 64}, ElementOrder::amp(AmpOrder::TransposedRight))),
            primitive::cast_cycles(kF16, kF8, 2048, 16));
  EXPECT_EQ(kernel(cast, tensor({32, 64}, ElementOrder::amp(AmpOrder::Output))),
            primitive::cast_cycles(kF16, kF8, 2048, 0));
  // A last extent of 0 has no elements: the zero divisor counts as 1 and the cast costs its overhead.
  EXPECT_EQ(kernel(cast, tensor({32, 0}, ElementOrder::amp(AmpOrder::Left))),
            primitive::cast_cycles(kF16, kF8, 0, 0));
}

TEST(KernelCycles, RearrangeFromTransposedLeftUsesTheUnpackKernel) {
  // The row-major target in this kernel is not read by the estimate, so one kernel serves all
  // three outputs below.
  const TileKernelSpec rearrange{TileKernelSpec::Rearrange{
      Layout{ElementOrder::amp(AmpOrder::TransposedLeft), TensorTiling{1, 1, {}}, MemoryClass::Zel21Standard},
      Layout{row_major(), TensorTiling{1, 1, {}}, MemoryClass::Zel21Standard}}};
  // Two groups of 12 rows at 90 × 16 + 100 = 1540 each, plus 300.
  EXPECT_EQ(kernel(rearrange, tensor({24, 32})), 3380u);
  // Other targets: per element into row-major, otherwise the packing price.
  EXPECT_EQ(kernel(rearrange, tensor({24, 32}, row_major(), kF32)), 10u * 768 + 11);
  // A block-major target costs the same as packing {16, 64} from row-major; the source order adds
  // nothing.
  EXPECT_EQ(kernel(rearrange, tensor({16, 64}, block_matrix(16, 16))), 7164u);
}

TEST(KernelCycles, GemmOnPackedOutputsUsesThePackedModel) {
  // The last two numbers are the inner block and the output columns. With F16 and 48 vectors they
  // match the standard-weight hardware sample above, so both outputs must cost 35022.
  const TileKernelSpec gemm{TileKernelSpec::Gemm{kF16, mid::operator_::AccumulationPrecision::F16,
                                                 mid::operator_::GemmKernelMode::Initialize,
                                                 mid::operator_::GemmWeightLoad::Standard, 240, 64}};
  // The vectors are the output extents but its column axis: the last one of a transposed-matrix output, the
  // second-to-last one of a matrix output; 48 vectors either way.
  EXPECT_EQ(kernel(gemm, tensor({48, 64}, block_transposed(16, 16)), {tensor({48, 240}), tensor({240, 64})}),
            35022u);
  // The extents are swapped, so the column axis is now the first one; skipping the last axis
  // instead would count 64 vectors.
  EXPECT_EQ(kernel(gemm, tensor({64, 48}, block_matrix(16, 16)), {tensor({48, 240}), tensor({240, 64})}),
            35022u);
}

TEST(KernelCycles, AttentionKernelsAndTheirEmptyCases) {
  const TileKernelSpec flash{TileKernelSpec::FlashAttention{
      graph::AttentionOptions{false, graph::AttentionScale{graph::AttentionScale::InverseSqrtQueryWidth{}}},
      mid::operator_::AccumulationPrecision::F32}};
  // Two operands instead of three mark the kernel as unable to run.
  EXPECT_EQ(kernel(flash, tensor({2, 8, 16}), {tensor({2, 8, 16}), tensor({2, 8, 16})}), kMax);
  // P = (2 × 8) × 8 × (16 + 16) = 4096: ceil(4 × 4096 / 6) + 11.
  EXPECT_EQ(kernel(flash, tensor({2, 8, 16}), {tensor({2, 8, 16}), tensor({2, 8, 16}), tensor({2, 8, 16})}),
            2731u + 11);
  // Rank 1 has no second-to-last axis to read, so it must be refused before the extents are
  // indexed.
  EXPECT_EQ(kernel(flash, tensor({8, 16}), {tensor({16}), tensor({16}), tensor({16})}), kMax);

  const TileKernelSpec merge{TileKernelSpec::AttentionMerge{64, 64, 64, true, true}};
  // No rows cost 0 and not the overhead of 222.
  EXPECT_EQ(kernel(merge, tensor({0, 64})), 0u);
  // Per row 3 + 27 + 12 + 1 + 4 × 32 = 171; 6 × ceil(7 / 6) rows.
  EXPECT_EQ(kernel(merge, tensor({7, 64})), 12u * 171 + 222);
}

TEST(ExchangeEndpointCycles, BusiestEndpointAndPhases) {
  traffic::ExchangeEndpointTraffic traffic;
  // The most bytes and the most fragments lie on different endpoints: 1000 bytes in 2 fragments go
  // out, and 400 bytes in 9 fragments come in.
  traffic.add_outgoing(3, 1000, 2);
  traffic.add_incoming(1, 400, 9);
  EXPECT_EQ(cycles::exchange_endpoint_cycles(traffic, 2), 1450u);
  // Traffic without phases is free, and so are phases without traffic on the next line.
  EXPECT_EQ(cycles::exchange_endpoint_cycles(traffic, 0), 0u);
  EXPECT_EQ(cycles::exchange_endpoint_cycles(traffic::ExchangeEndpointTraffic{}, 3), 0u);
  EXPECT_EQ(cycles::exchange_endpoint_cycles(traffic, kMax), kMax);
}

TEST(ExchangeEndpointTraffic, AddsGrowTheListsAndEmptyLoadsChangeNothing) {
  traffic::ExchangeEndpointTraffic traffic;
  // A load of 0 bytes and 0 fragments must not grow the list, or the comparison with an empty
  // object would fail.
  traffic.add_incoming(5, 0, 0);
  EXPECT_EQ(traffic, traffic::ExchangeEndpointTraffic{});
  traffic.add_incoming(5, 8, 1);
  // Index 5 needs six entries; the ones skipped over are filled with zero loads.
  ASSERT_EQ(traffic.incoming_tiles.size(), 6u);
  EXPECT_EQ(traffic.incoming_tiles[5], (traffic::ExchangeEndpointLoad{8, 1}));
  EXPECT_EQ(traffic.incoming_tiles[0], (traffic::ExchangeEndpointLoad{0, 0}));
  // The bytes stop at the maximum instead of wrapping to 7, while the fragments still count up to
  // 2.
  traffic.add_incoming(5, kMax, 1);
  EXPECT_EQ(traffic.incoming_tiles[5], (traffic::ExchangeEndpointLoad{kMax, 2}));
  EXPECT_TRUE(traffic.outgoing_lanes.empty());

  // The second and fourth arguments become the incoming bytes and fragments. The outgoing maxima
  // are both 0, so that list stays empty instead of holding a zero load.
  EXPECT_THAT(traffic::ExchangeEndpointTraffic::from_maxima(0, 7, 0, 1),
              zel_platform::testing::HasDebug("ExchangeEndpointTraffic { outgoing_lanes: [], incoming_tiles: "
                                              "[ExchangeEndpointLoad { bytes: 7, fragments: 1 }] }"));
}

}  // namespace
}  // namespace zel_codegen::estimate
