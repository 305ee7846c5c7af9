// Named checks of the half-precision kernel models against the hardware samples they are calibrated on.
#include <cstdint>
#include <limits>
#include <vector>

#include "zel_codegen/estimate/primitive.hpp"
#include "zel_codegen/kernel/cost.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_platform/check.hpp"

namespace {

using zel_codegen::mid::layout::ElementOrder;
using zel_codegen::mid::layout::Layout;
using zel_codegen::mid::layout::MemoryClass;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorFormat;
using zel_codegen::mid::layout::TensorTiling;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::AccumulationPrecision;
using zel_codegen::mid::operator_::GemmKernelMode;
using zel_codegen::mid::operator_::GemmWeightLoad;
using zel_codegen::mid::operator_::TileKernelSpec;
namespace cost = zel_codegen::kernel::cost;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A prediction matches a measured sample when it is within one percent of it (strictly).
bool within_one_percent(std::uint64_t predicted, std::uint64_t measured) {
  // Subtracts the smaller from the larger because unsigned values would wrap. The comparison below
  // is strict, so a sample of 35022 accepts a difference of up to 350.
  const std::uint64_t difference = predicted > measured ? predicted - measured : measured - predicted;
  return difference * 100 < measured;
}

// Builds an untiled row-major tensor type, leaving shape, precision and memory class as the only
// things that vary between the estimates.
TensorType row_major(std::vector<std::uint32_t> shape, Precision precision, MemoryClass memory_class) {
  return TensorType{zel_codegen::graph::TensorShape(std::move(shape)),
                    TensorFormat{precision, Layout{ElementOrder{ElementOrder::RowMajor{}},
                                                   TensorTiling{1, 1, {}}, memory_class}}};
}

// Prices one 32x64 by 64x64 product. The kernel spec keeps GemmWeightLoad::Standard throughout;
// only the memory class of the second input changes, so differing results show that the estimate
// reads it from there.
std::uint64_t gemm_kernel_cycles(Precision multiply, MemoryClass weights) {
  const TileKernelSpec gemm{TileKernelSpec::Gemm{
      multiply, AccumulationPrecision::F32, GemmKernelMode::Initialize, GemmWeightLoad::Standard, 64, 64}};
  const std::vector<TensorType> inputs{row_major({32, 64}, multiply, MemoryClass::Zel21Standard),
                                       row_major({64, 64}, multiply, weights)};
  return zel_codegen::estimate::primitive::kernel_cycles(
      gemm, inputs, row_major({32, 64}, multiply, MemoryClass::Zel21Standard));
}

}  // namespace

ZEL_CHECK(kernel::cost::tests, attention_row_models_match_hardware) {
  for (const std::uint64_t rows : {7, 8}) {
    // The columns are unpadded: a row costs 47 * 4 + 38 = 226, both row counts round up to 12
    // rows, and 12 * 226 + 216 = 2928.
    ZEL_ASSERT_EQ(cost::f16_softmax_cycles(rows, 64, 64), 2928u);
    // 25 columns stored in 64 take the padded model, at 204 per row: 12 * 204 + 234 = 2682.
    ZEL_ASSERT_EQ(cost::f16_softmax_cycles(rows, 25, 64), 2682u);
  }
  ZEL_ASSERT_EQ(cost::f16_softmax_cycles(0, 64, 64), 0u);
  // With ordinary arithmetic these inputs would wrap to some small price. The result must stick at
  // the maximum.
  ZEL_ASSERT_EQ(cost::f16_softmax_cycles(kMax, kMax, kMax), kMax);
}

ZEL_CHECK(kernel::cost::tests, packed_gemm_tracks_panel_boundaries_and_weight_memory) {
  struct Sample {
    std::uint64_t rows, inner, columns;
    GemmWeightLoad weights;
    std::uint64_t measured;
  };
  // The first two samples differ only in weight memory, which changes the cost of each panel pass
  // by 32. With 15 * 4 = 60 passes that is 1920 cycles, exactly the gap between them.
  for (const Sample& sample : {Sample{48, 240, 64, GemmWeightLoad::Standard, 35022},
                               Sample{48, 240, 64, GemmWeightLoad::Interleaved, 33102},
                               Sample{96, 64, 64, GemmWeightLoad::Interleaved, 12108},
                               Sample{128, 64, 64, GemmWeightLoad::Interleaved, 19944}}) {
    const std::uint64_t predicted =
        cost::f16_packed_gemm_cycles(sample.rows, sample.inner, sample.columns, sample.weights);
    ZEL_ASSERT(within_one_percent(predicted, sample.measured), "{} rows: predicted {}, measured {}",
               sample.rows, predicted, sample.measured);
  }
}

ZEL_CHECK(kernel::cost::tests, softmax_segmentation_prices_launches_and_worker_rounding) {
  // One row costs 6 * 414 + 216 = 2700 unsplit but 6 * 269 + 408 + 126 = 2148 split.
  ZEL_ASSERT(cost::f16_softmax_split_rows(1, 128, 128));
  // At 7 rows the split needs four row pairs and costs 7116, against 5184 unsplit, so the
  // advantage seen at one row is gone.
  ZEL_ASSERT(!cost::f16_softmax_split_rows(7, 128, 128));
  ZEL_ASSERT(!cost::f16_softmax_split_rows(8, 128, 128));
  // Six rows fill the workers exactly, which favours the unsplit kernel: 13866 against 16374. A
  // seventh row doubles the rounded row count and tips the choice below.
  ZEL_ASSERT(!cost::f16_softmax_split_rows(6, 729, 768));
  for (const std::uint64_t rows : {7, 8}) {
    ZEL_ASSERT(cost::f16_softmax_split_rows(rows, 729, 768));
    // Each split row costs 47 * 16 + 128 = 880, so the total is 6 * 4 * 880 + 408 + 2 * 126 =
    // 21780 for both row counts.
    ZEL_ASSERT_EQ(cost::f16_softmax_cycles(rows, 729, 768), 21780u);
  }
}

ZEL_CHECK(kernel::cost::tests, gelu_tracks_hardware_for_blocks_and_pair_tails) {
  // Whole 16-element blocks take the block kernel; other lengths the pair kernel with its tail.
  struct Case {
    std::uint64_t elements, cycles;
  };
  // The cases sit on either side of the path changes. 15 and 17 elements become 8 and 9 pairs, and
  // the slowest worker has one chunk in both, hence 858. 97 elements leave the first worker a
  // one-pair tail and cost 990.
  for (const Case& c : {Case{15, 858}, Case{16, 840}, Case{17, 858}, Case{96, 840}, Case{97, 990}}) {
    ZEL_ASSERT(cost::f16_gelu_cycles(c.elements) == c.cycles, "{} elements: {} cycles, expected {}",
               c.elements, cost::f16_gelu_cycles(c.elements), c.cycles);
  }
  ZEL_ASSERT_EQ(cost::f16_gelu_cycles(0), 0u);
}

ZEL_CHECK(kernel::cost::tests, gemm_tracks_hardware_across_row_and_group_counts) {
  // 96 rows fill whole 16-row panels; 128 rows split unevenly over the workers and cross panel boundaries.
  ZEL_ASSERT_EQ(cost::f16_packed_gemm_cycles(96, 64, 64, GemmWeightLoad::Interleaved), 12150u);
  // The third worker sets the price: its 21 rows touch three panels, so 16 * (170 + 1056) + 342 =
  // 19958.
  ZEL_ASSERT_EQ(cost::f16_packed_gemm_cycles(128, 64, 64, GemmWeightLoad::Interleaved), 19958u);
  ZEL_ASSERT(cost::f16_packed_gemm_cycles(48, 240, 64, GemmWeightLoad::Interleaved) <
             cost::f16_packed_gemm_cycles(48, 240, 64, GemmWeightLoad::Standard));

  // The generic GEMM kernel on a 32 × 64 row-major output, inner block 64, 64 output columns:
  // vectors A = 32, inner panels I = 4, column panels C = 4.
  // F16, interleaved weights: I × C × (4A + 160) + 294 = 16 × 288 + 294 = 4902.
  ZEL_ASSERT_EQ(gemm_kernel_cycles(Precision{Precision::F16{}}, MemoryClass::Zel21Interleaved), 4902u);
  // F16, standard weights: I × (ceil(1063 × C / 4) + ceil(64 × A / 4)) + 294 = 4 × (1063 + 512) + 294 = 6594.
  ZEL_ASSERT_EQ(gemm_kernel_cycles(Precision{Precision::F16{}}, MemoryClass::Zel21Standard), 6594u);
  // F32: I × (ceil(2126 × C / 4) + ceil(64 × 4A / 4)) + 294 = 4 × (2126 + 2048) + 294 = 16990, whatever the
  // weights.
  ZEL_ASSERT_EQ(gemm_kernel_cycles(Precision{Precision::F32{}}, MemoryClass::Zel21Standard), 16990u);
  ZEL_ASSERT_EQ(gemm_kernel_cycles(Precision{Precision::F32{}}, MemoryClass::Zel21Interleaved), 16990u);
}

ZEL_CHECK(kernel::cost::tests, reduction_matches_unmerged_hardware_samples) {
  // The input list is left empty, so the price has to come from the partial count and the output
  // shape alone.
  const auto reduction = [](std::uint16_t partials, std::vector<std::uint32_t> shape) {
    const TensorType output =
        row_major(std::move(shape), Precision{Precision::F16{}}, MemoryClass::Zel21Standard);
    return zel_codegen::estimate::primitive::kernel_cycles(
        TileKernelSpec{TileKernelSpec::ReductionSum{partials}}, std::vector<TensorType>{}, output);
  };
  ZEL_ASSERT_EQ(reduction(0, {16, 64}), 0u);
  // A single partial leaves nothing to add up, so it is free, just like no partials or an empty
  // output.
  ZEL_ASSERT_EQ(reduction(1, {16, 64}), 0u);
  ZEL_ASSERT_EQ(reduction(4, {0, 64}), 0u);
  // 4 partials of 1024 elements: 6 × ceil(1024 / 48) × (2 × 4 + 9) + 282 = 6 × 22 × 17 + 282 = 2526.
  ZEL_ASSERT_EQ(reduction(4, {16, 64}), 2526u);
}
