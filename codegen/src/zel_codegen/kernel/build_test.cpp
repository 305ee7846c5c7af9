/*
 * Checks how an inventory of wanted kernels becomes an ordered list of compilations, and how a
 * concrete run is then matched to a kernel symbol and its argument words. The tests fill a
 * KernelInventory, pass it through plan_of to KernelBuildPlan::from_inventory, and compare object
 * names, sources, flags and symbols with fixed expectations. Specialized kernels are looked up
 * through specialized_symbols, while call() starts from a run with its views and access formats.
 * Nothing is compiled here, so names, flags and their order are the whole subject, and the tests
 * share no mutable state.
 */
#include "zel_codegen/kernel/build.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zel_codegen/kernel/abi.hpp"
#include "zel_codegen/kernel/attention.hpp"
#include "zel_codegen/kernel/test_support.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::kernel::build {
namespace {

using low::call::AttentionKernelShape;
using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::operator_::AccumulationPrecision;
using mid::operator_::GemmKernelMode;
using mid::operator_::GemmWeightLoad;
using specialization::GemmConfiguration;
using specialization::KernelInventory;
using specialization::KernelSpecialization;
using specialization::RearrangeTarget;
using specialization::UnpackSource;
using zel_platform::testing::IsErrDebug;
using zel_platform::testing::IsOkAndHolds;
using namespace test_support;
namespace lts = low::test_support;

const Precision kF16 = lts::kF16;

// A failed build is recorded as a test failure but still returns an empty plan, so the caller
// keeps running. Tests that index into compilations therefore assert the size first.
KernelBuildPlan plan_of(KernelInventory inventory) {
  auto plan = KernelBuildPlan::from_inventory(std::move(inventory));
  EXPECT_TRUE(plan.has_value());
  return plan.has_value() ? std::move(plan).value() : KernelBuildPlan{};
}

// Keeps plan order and any repeats, so callers can compare the build order and the random test can
// detect two compilations with one object name.
std::vector<std::string> objects(const KernelBuildPlan& plan) {
  std::vector<std::string> names;
  for (const KernelCompilation& compilation : plan.compilations) names.push_back(compilation.object);
  return names;
}

// The object name carries d and p but not k. Here k only picks the variant: 128 of 128 gives a
// "full" object, 100 of 128 a "tail" object.
KernelSpecialization softmax(std::uint32_t d, std::uint32_t k, std::uint32_t p) {
  return KernelSpecialization{KernelSpecialization::AttentionSoftmax{d, k, p}};
}

// The text of a small mixed plan is the contract with the codelet compiler.
TEST(KernelBuildPlan, GoldenMixedPlan) {
  KernelInventory inventory;
  // Three row counts give two objects. 16 and 48 share one as its small and large rows; 64 is left
  // over, fills both roles as r64_r64, gets GEMM_SINGLE_ROWS=1 and lists only its two small-row
  // symbols.
  inventory.gemm_configurations[GemmConfiguration{kF16, GemmWeightLoad::Standard, 64, 32, 64}] = {16, 48, 64};
  // fill_zero_u64 has no line in the expected text because it needs no compilation. The other two
  // produce a pair each: a codelet object that lists no symbols, and a wrapper object that carries
  // the callable one.
  inventory.exact_symbols = {"add_f16", "cast_f32_f16", "fill_zero_u64"};
  inventory.fp8_casts = {{2, 1}};
  // The four numbers are logical rows, physical rows, logical columns and physical columns, which
  // the object name repeats as r64_p64_c16_p16.
  inventory.unpacks = {{UnpackSource{UnpackSource::AmpOutput{}}, 64, 64, 16, 16}};
  // 30 logical rows are stored in 32, exactly one 32-row block, and the 64 columns are unpadded.
  // This case gets the assembly source, which provides its call symbol itself and so has no
  // wrapper line.
  inventory.rearranges = {{RearrangeTarget{RearrangeTarget::BlockMajor{32, 16}}, 30, 32, 64, 64}};
  // The last field holds the bits of a 32-bit float. 0x3e000000 is 0.125: the flag receives the
  // decimal text, while the object name keeps the hexadecimal bits.
  inventory.attention_shapes = {AttentionKernelShape{2, 64, 128, 64, 64, 0x3e000000}};
  // 100 and 120 key columns both fall short of the 128-column block, so these two stages collapse
  // into a single tail object and the text has one softmax line for them.
  inventory.attention_stages = {softmax(64, 100, 128), softmax(64, 120, 128),
                                KernelSpecialization{KernelSpecialization::AttentionMerge{64, 64, 128}}};
  const KernelBuildPlan plan = plan_of(std::move(inventory));
  // Each line reads: object, source, flags in brackets, then the symbols after the arrow. The
  // order is part of the expectation: GEMMs, exact symbols, 8-bit casts, unpacks, rearranges,
  // worker_support, then the attention kernels. A reordered flag fails the test just as a wrong
  // value does.
  EXPECT_EQ(
      plan.text(),
      R"(gemm_f16_packed64_k64_c32_r16_r48 gemm_f16_amp.S [-DGEMM_OUTPUT_GROUP=64 -DGEMM_OUTPUT_GROUP_SHIFT=2 -DGEMM_SMALL_ROWS=16 -DGEMM_LARGE_ROWS=48 -DGEMM_OUTPUT_COLUMNS=32 -DGEMM_INNER_BLOCK_DIMENSION=64 -DGEMM_INIT_SMALL_SYMBOL=gemm_f16_init_small_rows_packed64_k64_c32_r16_r48 -DGEMM_INIT_LARGE_SYMBOL=gemm_f16_init_large_rows_packed64_k64_c32_r16_r48 -DGEMM_ACCUMULATE_SMALL_SYMBOL=gemm_f16_accumulate_small_rows_packed64_k64_c32_r16_r48 -DGEMM_ACCUMULATE_LARGE_SYMBOL=gemm_f16_accumulate_large_rows_packed64_k64_c32_r16_r48] -> [gemm_f16_init_small_rows_packed64_k64_c32_r16_r48 gemm_f16_init_large_rows_packed64_k64_c32_r16_r48 gemm_f16_accumulate_small_rows_packed64_k64_c32_r16_r48 gemm_f16_accumulate_large_rows_packed64_k64_c32_r16_r48]
gemm_f16_packed64_k64_c32_r64_r64 gemm_f16_amp.S [-DGEMM_OUTPUT_GROUP=64 -DGEMM_OUTPUT_GROUP_SHIFT=2 -DGEMM_SMALL_ROWS=64 -DGEMM_LARGE_ROWS=64 -DGEMM_OUTPUT_COLUMNS=32 -DGEMM_INNER_BLOCK_DIMENSION=64 -DGEMM_INIT_SMALL_SYMBOL=gemm_f16_init_small_rows_packed64_k64_c32_r64_r64 -DGEMM_INIT_LARGE_SYMBOL=gemm_f16_init_large_rows_packed64_k64_c32_r64_r64 -DGEMM_ACCUMULATE_SMALL_SYMBOL=gemm_f16_accumulate_small_rows_packed64_k64_c32_r64_r64 -DGEMM_ACCUMULATE_LARGE_SYMBOL=gemm_f16_accumulate_large_rows_packed64_k64_c32_r64_r64 -DGEMM_SINGLE_ROWS=1] -> [gemm_f16_init_small_rows_packed64_k64_c32_r64_r64 gemm_f16_accumulate_small_rows_packed64_k64_c32_r64_r64]
add_f16_codelet elementwise_f16.cpp [-O2 -DVERTEX_AddF16] -> []
add_f16_wrapper worker_call.S [-DWORKER_CALL_SYMBOL=add_f16 -DWORKER_CODELET_SYMBOL=__runCodelet_AddF16 -DWORKER_ARGUMENTS=$m3,$m4,$m2,$m5,$m6,$m7 -DWORKER_FRAME_BYTES=32] -> [add_f16]
cast_f32_f16_codelet cast_f32_f16.cpp [-O2] -> []
cast_f32_f16_wrapper worker_call.S [-DWORKER_CALL_SYMBOL=cast_f32_f16 -DWORKER_CODELET_SYMBOL=__runCodelet_CastF32ToF16 -DWORKER_ARGUMENTS=$m3,$m2,$m4 -DWORKER_FRAME_BYTES=16] -> [cast_f32_f16]
cast_f16_f8_codelet cast_f8.cpp [-O2 -DINPUT_BYTES=2 -DOUTPUT_BYTES=1 -DCAST_VERTEX=Cast2To1] -> []
cast_f16_f8_wrapper worker_call.S [-DWORKER_CALL_SYMBOL=cast_f16_f8 -DWORKER_CODELET_SYMBOL=__runCodelet_Cast2To1 -DWORKER_ARGUMENTS=$m3,$m2,$m4,$m5,$m6,$m7,$m8 -DWORKER_FRAME_BYTES=32] -> [cast_f16_f8]
unpack_amp_to_row_major_f16_o0_r64_p64_c16_p16_codelet unpack_amp_f16.cpp [-DUNPACK_LOGICAL_ROWS=64 -DUNPACK_PHYSICAL_ROWS=64 -DUNPACK_LOGICAL_COLUMNS=16 -DUNPACK_PHYSICAL_COLUMNS=16 -O2 -DUNPACK_SOURCE_ORDER=0 -DUNPACK_ROW_BLOCK=16 -DUNPACK_COLUMN_BLOCK=16 -DUNPACK_VERTEX_NAME=UnpackAmpToRowMajorF16_o0_r64_p64_c16_p16] -> []
unpack_amp_to_row_major_f16_o0_r64_p64_c16_p16_wrapper worker_call.S [-DWORKER_CALL_SYMBOL=unpack_amp_to_row_major_f16_o0_r64_p64_c16_p16 -DWORKER_CODELET_SYMBOL=__runCodelet_UnpackAmpToRowMajorF16_o0_r64_p64_c16_p16 -DWORKER_ARGUMENTS=$m3,$m2,$m4,$m5,$m6,$m7,$m8,$m9 -DWORKER_FRAME_BYTES=32] -> [unpack_amp_to_row_major_f16_o0_r64_p64_c16_p16]
rearrange_f16_codelet_o2_r30_p32_c64_p64_b32x16 rearrange_block_major_f16.S [-DREARRANGE_LOGICAL_ROWS=30 -DREARRANGE_PHYSICAL_ROWS=32 -DREARRANGE_LOGICAL_COLUMNS=64 -DREARRANGE_PHYSICAL_COLUMNS=64 -DREARRANGE_CALL_SYMBOL=rearrange_row_major_to_amp_f16_o2_r30_p32_c64_p64_b32x16] -> [rearrange_row_major_to_amp_f16_o2_r30_p32_c64_p64_b32x16]
worker_support worker_support.S [] -> []
flash_attention_online_f16_m2_q64_k128_d64_v64_3e000000_codelet flash_attention_online_f16.cpp [-DATTENTION_MATRICES=2 -DATTENTION_QUERY_ROWS=64 -DATTENTION_KEY_ROWS=128 -DATTENTION_QUERY_DIMENSION=64 -DATTENTION_VALUE_DIMENSION=64 -DATTENTION_SCALE=0.125 -DATTENTION_VERTEX_NAME=FlashAttentionOnlineF16_m2_q64_k128_d64_v64_3e000000] -> []
flash_attention_online_f16_m2_q64_k128_d64_v64_3e000000_wrapper worker_call.S [-DWORKER_CALL_SYMBOL=flash_attention_online_f16_m2_q64_k128_d64_v64_3e000000 -DWORKER_CODELET_SYMBOL=__runCodelet_FlashAttentionOnlineF16_m2_q64_k128_d64_v64_3e000000 -DWORKER_ARGUMENTS=$m3,$m4,$m5,$m2 -DWORKER_FRAME_BYTES=16] -> [flash_attention_online_f16_m2_q64_k128_d64_v64_3e000000]
attention_softmax_d64_p128_tail attention_softmax_f16.S [-DATTENTION_HEAD_DIMENSION=64 -DATTENTION_FULL_BLOCK=0 -DATTENTION_KEY_BLOCK_COLUMNS=128 -DATTENTION_SCALE_BITS=0x3e000000 -DATTENTION_SOFTMAX_SYMBOL=attention_softmax_d64_p128_tail_f16] -> [attention_softmax_d64_p128_tail_f16]
attention_merge_v64_p64_k128 attention_merge_f16.S [-DATTENTION_VALUE_DIMENSION=64 -DATTENTION_PADDED_VALUE_DIMENSION=64 -DATTENTION_KEY_BLOCK_COLUMNS=128 -DATTENTION_MERGE_SYMBOL=attention_merge_v64_p64_k128_f16] -> [attention_merge_v64_p64_k128_f16]
)");
  // Both tail softmax stages call the one shared compilation.
  EXPECT_EQ(plan.specialized_symbols.at(softmax(64, 100, 128)), "attention_softmax_d64_p128_tail_f16");
  EXPECT_EQ(plan.specialized_symbols.at(softmax(64, 120, 128)), "attention_softmax_d64_p128_tail_f16");
}

TEST(KernelBuildPlan, WorkerSupportOnlyWhenAWrappedCodeletNeedsIt) {
  KernelInventory gemms;
  // A group of 0 leaves the "packed" part out of the object name, and the lone row count 16 is
  // paired with itself, giving gemm_f16_k64_c64_r16_r16.
  gemms.gemm_configurations[GemmConfiguration{kF16, GemmWeightLoad::Standard, 64, 64, 0}] = {16};
  // The object name need not match the symbol: reduce_sum_f16 is built by the object
  // reduce_add_f16. None of these kernels pulls in worker_support.
  gemms.exact_symbols = {"gelu_tanh_approx_f16", "bias_gelu_f16", "reduce_sum_f16", "fill_zero_u64"};
  EXPECT_EQ(objects(plan_of(gemms)),
            (std::vector<std::string>{"gemm_f16_k64_c64_r16_r16", "gelu_tanh_approx_f16", "bias_gelu_f16",
                                      "reduce_add_f16"}));
  KernelInventory stages;
  // Here k equals p, so the full variant is built. The stage needs worker_support, which is placed
  // ahead of it.
  stages.attention_stages = {softmax(64, 128, 128)};
  EXPECT_EQ(objects(plan_of(stages)),
            (std::vector<std::string>{"worker_support", "attention_softmax_d64_p128_full"}));
  EXPECT_EQ(plan_of(KernelInventory{}), KernelBuildPlan{});
  // Equality with a default plan shows more than an empty compilation list: the symbol maps must
  // be untouched by fill_zero_u64 as well.
  KernelInventory fill_only;
  fill_only.exact_symbols = {"fill_zero_u64"};
  EXPECT_EQ(plan_of(fill_only), KernelBuildPlan{});
}

TEST(KernelBuildPlan, NormalisationCodelets) {
  KernelInventory inventory;
  inventory.exact_symbols = {"add_layer_norm_f16", "layer_norm_moments", "layer_norm_apply"};
  const KernelBuildPlan plan = plan_of(inventory);
  // Seven is three codelet and wrapper pairs, at indexes 0-1, 2-3 and 4-5, plus one shared
  // worker_support. The assertion must come first because the checks below use fixed indexes.
  ASSERT_EQ(plan.compilations.size(), 7U);
  EXPECT_EQ(plan.compilations[0], (KernelCompilation{"add_layer_norm_f16_codelet",
                                                     "elementwise_f16.cpp",
                                                     {"-O2", "-DVERTEX_LayerNormF16", "-DNORM_WITH_ADD"},
                                                     {}}));
  // This wrapper comes from its own assembly source instead of the generic worker_call.S.
  // NORM_WITH_ADD is passed to the codelet and to the wrapper, so a change to one flag list has to
  // consider the other.
  EXPECT_EQ(
      plan.compilations[1],
      (KernelCompilation{
          "add_layer_norm_f16_wrapper", "layer_norm_f16.S", {"-DNORM_WITH_ADD"}, {"add_layer_norm_f16"}}));
  // Odd indexes hold the wrappers, and the callable symbol belongs to the wrapper rather than to
  // the codelet object before it.
  EXPECT_EQ(plan.compilations[3].symbols, std::vector<std::string>{"layer_norm_moments"});
  // Flag 2 follows the call symbol and the codelet symbol. The registers are deliberately compared
  // as an ordered list: $m2 is the fifth argument, not the first.
  EXPECT_EQ(plan.compilations[5].flags[2], "-DWORKER_ARGUMENTS=$m3,$m4,$m5,$m6,$m2,$m7,$m8,$m9");
  EXPECT_EQ(plan.compilations[6].object, "worker_support");
}

TEST(KernelBuildPlan, GemmNamesAndFlags) {
  KernelInventory inventory;
  // The order of insertion does not decide the plan order. The 8-bit configuration is added last
  // but is expected first, followed by the interleaved one and then F32.
  inventory.gemm_configurations[GemmConfiguration{kF16, GemmWeightLoad::Interleaved, 64, 64, 32}] = {32};
  inventory.gemm_configurations[GemmConfiguration{lts::kF32, GemmWeightLoad::Standard, 64, 128, 0}] = {16,
                                                                                                       32};
  inventory.gemm_configurations[GemmConfiguration{Precision{Precision::F8F143{-4}}, GemmWeightLoad::Standard,
                                                  64, 64, 0}] = {16};
  const KernelBuildPlan plan = plan_of(inventory);
  ASSERT_EQ(plan.compilations.size(), 3U);
  const KernelCompilation& f8 = plan.compilations[0];
  EXPECT_EQ(f8.object, "gemm_f8_k64_c64_r16_r16");
  // 8-bit GEMMs have no source of their own. They reuse the F16 assembly file and are told apart
  // by GEMM_NATIVE_FP8, which precedes the single-rows flag.
  EXPECT_EQ(f8.source, "gemm_f16_amp.S");
  EXPECT_EQ(f8.flags.back(), "-DGEMM_SINGLE_ROWS=1");
  EXPECT_EQ(f8.flags[f8.flags.size() - 2], "-DGEMM_NATIVE_FP8=1");
  const KernelCompilation& interleaved = plan.compilations[1];
  EXPECT_EQ(interleaved.object, "gemm_f16_interleaved_packed32_k64_c64_r32_r32");
  // The shift relates the group to 16 columns: 16 << 1 is 32 here, and 16 << 2 is the group of 64
  // in the golden plan.
  EXPECT_EQ(interleaved.flags[1], "-DGEMM_OUTPUT_GROUP_SHIFT=1");
  EXPECT_EQ(interleaved.flags.back(), "-DGEMM_INTERLEAVED_WEIGHTS=1");
  EXPECT_EQ(interleaved.symbols[0], "gemm_f16_init_small_rows_interleaved_packed32_k64_c64_r32_r32");
  const KernelCompilation& f32 = plan.compilations[2];
  EXPECT_EQ(f32.source, "gemm_f32_64_amp.S");
  // Two different row counts times two modes give four symbols. The configurations above with one
  // row count map only two each, which is why the map below holds 2 + 2 + 4 = 8 entries.
  EXPECT_EQ(f32.symbols.size(), 4U);
  // Both modes of every row count have a symbol of the pair's compilation.
  EXPECT_EQ(plan.specialized_symbols.size(), 2U + 2U + 4U);
}

// 8-bit GEMMs differing only in their scale build one object; the scale reaches the kernel as an argument.
TEST(KernelBuildPlan, Fp8ScalesShareOneGemmObject) {
  // Builds a 16x64 by 64x64 product whose two operands both carry the given scale. The 16 output
  // rows match the row count planned below, otherwise call() would have no symbol to find.
  const auto run = [](std::int8_t scale) {
    const Precision f8{Precision::F8F143{scale}};
    return make_run(gemm(f8, AccumulationPrecision::F16), {dense_view(0, {16, 64}), dense_view(1, {64, 64})},
                    dense_view(2, {16, 64}), {access(f8), access(f8)}, access(kF16));
  };
  KernelInventory inventory;
  // The two scales are distinct keys in the inventory but lead to the same object name, so the
  // plan has to merge them instead of emitting the object twice.
  for (const std::int8_t scale : {-4, -3}) {
    inventory.gemm_configurations[GemmConfiguration{Precision{Precision::F8F143{scale}},
                                                    GemmWeightLoad::Standard, 64, 64, 0}] = {16};
  }
  const KernelBuildPlan plan = plan_of(inventory);
  ASSERT_EQ(plan.compilations.size(), 1U);
  const std::vector<std::string> symbols(plan.retained_symbols().begin(), plan.retained_symbols().end());
  // The set drops repeats, so equal sizes mean that no symbol is retained twice, although both
  // scales map to the same names.
  EXPECT_EQ(std::set<std::string>(symbols.begin(), symbols.end()).size(), symbols.size());
  // The argument is a signed number in a 32-bit word: 0xFFFFFFF8 is -8, twice the scale -4 that
  // both operands carry. For -3 the word is 0xFFFFFFFA, which is -6.
  EXPECT_THAT(plan.call(run(-4)),
              IsOkAndHolds(PlannedKernelCall{"gemm_f8_init_small_rows_k64_c64_r16_r16", {0xFFFFFFF8}}));
  EXPECT_THAT(plan.call(run(-3)),
              IsOkAndHolds(PlannedKernelCall{"gemm_f8_init_small_rows_k64_c64_r16_r16", {0xFFFFFFFA}}));
}

TEST(KernelBuildPlan, LayoutConversionSources) {
  const auto rearrange_source = [](RearrangeTarget target, std::uint32_t lr, std::uint32_t pr,
                                   std::uint32_t lc, std::uint32_t pc) {
    KernelInventory inventory;
    inventory.rearranges = {{std::move(target), lr, pr, lc, pc}};
    const KernelBuildPlan plan = plan_of(inventory);
    // The first compilation is the conversion itself. Where a wrapper and worker_support follow,
    // their sources must not be mistaken for the chosen one.
    return plan.compilations.front().source;
  };
  const RearrangeTarget left{RearrangeTarget::AmpLeft{}};
  const RearrangeTarget right{RearrangeTarget::AmpTransposedRight{}};
  const RearrangeTarget block{RearrangeTarget::BlockMajor{64, 16}};
  EXPECT_EQ(rearrange_source(left, 40, 64, 32, 32), "rearrange_amp_left_f16.S");
  // Differs from the assembly case above only in the logical columns: 31 stored in 32 is padded,
  // so the generic C++ source is chosen.
  EXPECT_EQ(rearrange_source(left, 40, 64, 31, 32), "rearrange_f16.cpp");
  EXPECT_EQ(rearrange_source(left, 40, 64, 32, 40), "rearrange_f16.cpp");
  EXPECT_EQ(rearrange_source(right, 64, 64, 16, 16), "rearrange_transposed_right_f16.S");
  // Zero logical rows send the transposed-right target to the C++ source, whereas the block-major
  // target in the next case keeps its assembly source with the same extents.
  EXPECT_EQ(rearrange_source(right, 0, 64, 16, 16), "rearrange_f16.cpp");
  EXPECT_EQ(rearrange_source(block, 0, 64, 16, 16), "rearrange_block_major_f16.S");
  EXPECT_EQ(rearrange_source(block, 0, 64, 14, 16), "rearrange_f16.cpp");
  // Only the physical rows changed, from 64 to 32. That is less than one 64-row block, so the
  // assembly source no longer applies.
  EXPECT_EQ(rearrange_source(block, 0, 32, 16, 16), "rearrange_f16.cpp");

  KernelInventory unpacks;
  unpacks.unpacks = {
      {UnpackSource{UnpackSource::AmpTransposedLeft{}}, 16, 16, 64, 64},
      {UnpackSource{UnpackSource::BlockMajor{BlockMajorOrder{BlockMajorOrder::TransposedMatrix{32, 16}}}}, 32,
       32, 16, 16}};
  const KernelBuildPlan plan = plan_of(unpacks);
  // The first unpack is a single assembly object. The second needs a codelet and a wrapper, and
  // worker_support makes four.
  ASSERT_EQ(plan.compilations.size(), 4U);
  EXPECT_EQ(plan.compilations[0].source, "unpack_transposed_amp_f16.S");
  EXPECT_EQ(plan.compilations[0].flags.size(), 5U);
  EXPECT_EQ(plan.compilations[1].object, "unpack_amp_to_row_major_f16_o3_r32_p32_c16_p16_b32_16_codelet");
  // The same nine flags as for the unpack in the golden plan: four extents, -O2, the source order,
  // two block sizes and the vertex name. The assembly variant above gets five.
  EXPECT_EQ(plan.compilations[1].flags.size(), 9U);
}

TEST(KernelBuildPlan, AttentionNumberTexts) {
  // scale_text takes float bits and gives plain decimal text. Whole values have no decimal point,
  // as in "1" and "10".
  EXPECT_EQ(attention::scale_text(0x3e000000), "0.125");
  EXPECT_EQ(attention::scale_text(0x3f800000), "1");
  EXPECT_EQ(attention::scale_text(0x41200000), "10");
  // 0x3dcccccd is only the float nearest to 0.1, so the short form is expected here, not the exact
  // binary value written out.
  EXPECT_EQ(attention::scale_text(0x3dcccccd), "0.1");
  EXPECT_EQ(attention::scale_text(0x7fc00000), "NaN");
  EXPECT_EQ(attention::scale_text(0x7f800000), "inf");
  EXPECT_EQ(attention::scale_text(0xff800000), "-inf");
  // Large values are written out in full digits, without an exponent.
  EXPECT_EQ(attention::scale_text(0x60ad78ec), "100000000000000000000");
  EXPECT_EQ(attention::scale_text(0x3a83126f), "0.001");
  EXPECT_EQ(attention::scale_text(0xbe000000), "-0.125");
  EXPECT_EQ(attention::softmax_scale_bits(1), 0x3f800000U);
  EXPECT_EQ(attention::softmax_scale_bits(64), 0x3e000000U);
  // The result is the bits of 1 / sqrt(dimension): 64 gives exactly 0.125, while 128 gives the
  // rounded float near 0.0884.
  EXPECT_EQ(attention::softmax_scale_bits(128), 0x3db504f3U);
  KernelBuildPlan plan;
  // A rearrange is not an attention stage and must be refused. The valid softmax stage stands
  // before it, so the call fails only after one object has been added, and nothing is rolled back.
  EXPECT_THAT(plan.add_attention_stages(
                  {softmax(64, 1, 64), KernelSpecialization{KernelSpecialization::Rearrange{
                                           RearrangeTarget{RearrangeTarget::AmpLeft{}}, 1, 1, 1, 1}}}),
              IsErrDebug("RequirementMismatch"));
  // Stages before the offending one stay in the plan.
  EXPECT_EQ(plan.compilations.size(), 1U);
}

TEST(KernelBuildPlan, RandomInventoriesHaveUniqueObjectsAndRetainEveryMappedSymbol) {
  // The fixed seed makes the 50 inventories repeatable, and the trace names the round that failed.
  zel_platform::CheckRng rng(0x706c616e);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const KernelBuildPlan plan = plan_of(random_inventory(rng, 60));
    const std::vector<std::string> names = objects(plan);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    const std::set<std::string> retained(plan.retained_symbols().begin(), plan.retained_symbols().end());
    // call() hands out symbols from this map, so a mapped symbol that is not retained would name a
    // kernel the plan does not list as kept.
    for (const auto& [instance, symbol] : plan.specialized_symbols) {
      EXPECT_TRUE(retained.contains(symbol)) << symbol;
    }
  }
}

TEST(KernelBuildPlan, CallPlansExactAndSpecializedRuns) {
  const KernelBuildPlan empty;
  const KernelRun fill = make_run(TileKernelSpec{TileKernelSpec::FillZero{0, 56, false}}, {},
                                  dense_view(0, {64}), {}, access(kF16));
  // Even an empty plan can serve this run, since fill_zero_u64 needs no compilation.
  EXPECT_THAT(empty.call(fill), IsOkAndHolds(PlannedKernelCall{"fill_zero_u64", {1, 1}}));
  const KernelRun widen =
      make_run(TileKernelSpec{TileKernelSpec::Cast{kF16, lts::kF32}}, {dense_view(0, {8})},
               dense_view(1, {8}), {access(kF16)}, access(lts::kF32));
  // The cast has a fixed symbol that this plan does not contain, so the error names the operation.
  // The GEMM below needs a specialization and fails with a different error.
  EXPECT_THAT(empty.call(widen), IsErrDebug("Unavailable(Cast { from: F16, to: F32 })"));
  const KernelRun product =
      make_run(gemm(kF16, AccumulationPrecision::F32), {dense_view(0, {16, 64}), dense_view(1, {64, 64})},
               dense_view(2, {16, 64}), {access(kF16), access(kF16)}, access(lts::kF32));
  EXPECT_THAT(empty.call(product), IsErrDebug("RequirementMismatch"));
}

}  // namespace
}  // namespace zel_codegen::kernel::build
