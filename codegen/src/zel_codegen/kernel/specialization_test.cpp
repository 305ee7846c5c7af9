/*
 * Checks how single runs become kernel instances and how the runs of a program are gathered into
 * an inventory. Small factories build GEMM, rearrangement and cast runs, which go either straight
 * to `KernelSpecialization::from_run` or through `program_of` and `inventory_of`, which wrap them
 * in a one-tile program and collect it. Expected instances are mostly compared as whole values, so
 * a change in any field or in the field order shows up here. Runs without an instance are checked
 * by their error.
 */
#include "zel_codegen/kernel/specialization.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "zel_codegen/kernel/abi.hpp"
#include "zel_codegen/kernel/build.hpp"
#include "zel_codegen/kernel/test_support.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::kernel::specialization {
namespace {

using low::LowProgram;
using low::RepeatRun;
using low::RepeatRunId;
using low::TileWork;
using low::TileWorkList;
using low::graph::KernelRunId;
using low::graph::TileGraph;
using mid::layout::AmpOrder;
using mid::operator_::AccumulationPrecision;
using mid::operator_::GemmKernelMode;
using mid::operator_::GemmWeightLoad;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsErrDebug;
using zel_platform::testing::IsOk;
using zel_platform::testing::IsOkAndHolds;
using namespace test_support;
namespace lts = low::test_support;

const Precision kF16 = lts::kF16;
const Precision kF32 = lts::kF32;
const Precision kF8{Precision::F8F143{-4}};

// The 64 by 64 views agree with the default inner block and output columns of `gemm`, and the
// output view is what gives the instance its 64 rows. Only the mode, the accumulation precision
// and the output order vary between callers.
KernelRun gemm_run(GemmKernelMode mode, AccumulationPrecision accumulate, ElementOrder output_order) {
  return make_run(gemm(kF16, accumulate, mode), {dense_view(0, {64, 64}), dense_view(1, {64, 64})},
                  dense_view(2, {64, 64}), {access(kF16), access(kF16)},
                  access(kF16, std::move(output_order)));
}
// Each order is used twice, in the layouts of the kernel and in the access formats, and the two
// have to agree. That is why `from` and `to` are copied here while the views are moved.
KernelRun rearrange_run(ElementOrder from, ElementOrder to, ShardView input, ShardView output) {
  return make_run(TileKernelSpec{TileKernelSpec::Rearrange{lts::layout(from), lts::layout(to)}},
                  {std::move(input)}, std::move(output), {access(kF16, from)}, access(kF16, to));
}
KernelRun cast_run(Precision from, Precision to) {
  return make_run(TileKernelSpec{TileKernelSpec::Cast{from, to}}, {dense_view(0, {4, 64})},
                  dense_view(1, {4, 64}), {access(from)}, access(to));
}

// A program of one tile whose work lists `runs` in order; with `in_repeat` they form the body of a repeat.
LowProgram program_of(std::vector<KernelRun> runs, bool in_repeat = false) {
  auto graph = std::make_shared<TileGraph>();
  graph->tile_count = 1;
  TileWorkList list{0, {}};
  // A run's id is its position in `runs`, so the work list and the graph's run table must keep the
  // same order. The loop also has to come before the move below, because it reads `runs.size()`.
  for (std::uint32_t id = 0; id < runs.size(); ++id)
    list.work.push_back(TileWork{TileWork::Kernel{KernelRunId{id}}});
  graph->kernel_runs = std::move(runs);
  if (!in_repeat) return LowProgram(std::move(graph), {std::move(list)}, {});
  // The list moves into the repeat body and the tile's own list holds nothing but the repeat, so a
  // collector finds these runs only if it descends into the body. `RepeatRunId{0}` names the sole
  // entry of the repeat table passed last.
  RepeatRun repeat{{}, 3, {}, {}, {}, std::move(list)};
  return LowProgram(std::move(graph), {TileWorkList{0, {TileWork{TileWork::Repeat{RepeatRunId{0}}}}}},
                    {std::move(repeat)});
}

// Goes through `collect` list by list into one inventory. The first failure returns the error
// alone, because an inventory that has seen a failing item is only partly filled and must be
// discarded.
std::expected<KernelInventory, low::call::KernelAbiError> inventory_of(const LowProgram& program) {
  KernelInventory inventory;
  for (const TileWorkList& list : program.tiles) {
    auto collected = inventory.collect(program, list);
    if (!collected) return std::unexpected(collected.error());
  }
  return inventory;
}

TEST(KernelSpecialization, GemmInstances) {
  const ElementOrder row_major = lts::row_major();
  // Derives the instance for one output order and returns its row group. Both `value()` and
  // `std::get` throw when the run has no instance or one of another family, so such a case fails
  // the test instead of yielding a group.
  const auto group = [&](ElementOrder order) {
    return std::get<KernelSpecialization::Gemm>(
               KernelSpecialization::from_run(
                   gemm_run(GemmKernelMode::Initialize, AccumulationPrecision::F32, order))
                   .value()
                   .value)
        .output_group;
  };
  // Among these orders only blocks of 64 rows by 16 columns give a group, in plain and in
  // transposed form. A block of 48 rows or of 32 columns gives 0, the value of an output that is
  // not packed.
  EXPECT_EQ(group(lts::block_major(48, 16)), 0U);
  EXPECT_EQ(group(lts::block_major(64, 16)), 64U);
  EXPECT_EQ(group(lts::transposed_block_major(64, 16)), 64U);
  EXPECT_EQ(group(lts::block_major(64, 32)), 0U);
  // The accumulation precision is not part of an instance.
  EXPECT_EQ(KernelSpecialization::from_run(
                gemm_run(GemmKernelMode::Initialize, AccumulationPrecision::F32, row_major)),
            KernelSpecialization::from_run(
                gemm_run(GemmKernelMode::Initialize, AccumulationPrecision::F16, row_major)));
  // Both modes of a configuration add one row count.
  const auto inventory =
      inventory_of(program_of({gemm_run(GemmKernelMode::Initialize, AccumulationPrecision::F32, row_major),
                               gemm_run(GemmKernelMode::Accumulate, AccumulationPrecision::F32, row_major)}));
  ASSERT_THAT(inventory, IsOk());
  // Stops the test on an empty map, whose `begin()` must not be dereferenced below. One entry also
  // shows that the mode is no part of the configuration key.
  ASSERT_EQ(inventory->gemm_configurations.size(), 1U);
  EXPECT_EQ(inventory->gemm_configurations.begin()->second, std::set<std::uint32_t>{64});
  // A GEMM output without a row axis.
  const KernelRun flat =
      make_run(gemm(kF16, AccumulationPrecision::F32), {dense_view(0, {64}), dense_view(1, {64})},
               dense_view(2, {64}), {access(kF16), access(kF16)}, access(kF16, lts::block_major(64, 16)));
  EXPECT_THAT(KernelSpecialization::from_run(flat),
              IsErr("GEMM output view does not have a matrix row axis"));
}

TEST(KernelSpecialization, Rearrangements) {
  // The rows run from 0 to 40 inside 64 physical rows and the 16 columns have no padding, so the
  // expectations below can tell logical from physical rows.
  const ShardView partial = view(0, {{0, 40, 64}, {0, 16, 16}});
  const auto instance = [&](ElementOrder to) {
    return KernelSpecialization::from_run(rearrange_run(lts::row_major(), std::move(to), partial, partial));
  };
  // The 40 logical rows of the view are recorded as 0 while the 64 physical rows stay. The same
  // substitution is expected for blocks of 64 rows below.
  EXPECT_THAT(instance(lts::amp(AmpOrder::TransposedRight)),
              IsOkAndHolds(KernelSpecialization{KernelSpecialization::Rearrange{
                  RearrangeTarget{RearrangeTarget::AmpTransposedRight{}}, 0, 64, 16, 16}}));
  EXPECT_THAT(instance(lts::block_major(64, 16)),
              IsOkAndHolds(KernelSpecialization{KernelSpecialization::Rearrange{
                  RearrangeTarget{RearrangeTarget::BlockMajor{64, 16}}, 0, 64, 16, 16}}));
  // The left panel order keeps the real count, so this instance has 40 logical rows in 64 physical
  // ones.
  EXPECT_THAT(instance(lts::amp(AmpOrder::Left)),
              IsOkAndHolds(KernelSpecialization{KernelSpecialization::Rearrange{
                  RearrangeTarget{RearrangeTarget::AmpLeft{}}, 40, 64, 16, 16}}));
  // `RearrangeTarget` has no alternative for transposed blocks, so a rearrangement into them
  // cannot be expressed as an instance.
  EXPECT_THAT(instance(lts::transposed_block_major(64, 16)), IsErrDebug("RequirementMismatch"));
  // Unpacks take their dimensions from the input view, without the 64-row substitution.
  EXPECT_THAT(KernelSpecialization::from_run(rearrange_run(
                  lts::transposed_block_major(32, 16), lts::row_major(), partial, dense_view(1, {40, 16}))),
              IsOkAndHolds(KernelSpecialization{KernelSpecialization::Unpack{
                  UnpackSource{UnpackSource::BlockMajor{
                      mid::layout::BlockMajorOrder{mid::layout::BlockMajorOrder::TransposedMatrix{32, 16}}}},
                  40, 64, 16, 16}}));
  // `UnpackSource` knows the output and transposed-left panel orders and the block-major ones, but
  // not the plain left order, so this unpack is refused.
  EXPECT_THAT(KernelSpecialization::from_run(
                  rearrange_run(lts::amp(AmpOrder::Left), lts::row_major(), partial, partial)),
              IsErrDebug("RequirementMismatch"));
  // Row-major to row-major validates as the exact "rearrange" case but has no instance and no device code.
  const KernelRun copy = rearrange_run(lts::row_major(), lts::row_major(), partial, partial);
  EXPECT_THAT(abi::validate_kernel_run(copy), IsOk());
  EXPECT_THAT(KernelSpecialization::from_run(copy), IsErrDebug("RequirementMismatch"));
  EXPECT_THAT(inventory_of(program_of({copy})),
              IsErr(fmt::format("kernel {} has no device implementation",
                                zel_platform::debug_string(copy.kernel()))));
}

TEST(KernelInventory, CollectsExactSymbolsCastsAndRepeatBodies) {
  const auto inventory =
      inventory_of(program_of({cast_run(kF16, kF8), cast_run(kF32, kF16), cast_run(kF8, kF32)}, true));
  ASSERT_THAT(inventory, IsOk());
  EXPECT_EQ(inventory->exact_symbols,
            (std::set<std::string, std::less<>>{"cast_f16_f8", "cast_f32_f16", "cast_f8_f32"}));
  // The pairs are byte sizes: F16 to 8 bits gives (2, 1) and 8 bits to F32 gives (1, 4). The cast
  // from F32 to F16 has no 8-bit side and shows up among the exact symbols only.
  EXPECT_EQ(inventory->fp8_casts, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{1, 4}, {2, 1}}));
  // A GeLU whose input layout differs from its output layout has no device implementation.
  const KernelRun gelu =
      make_run(TileKernelSpec{TileKernelSpec::Gelu{}}, {dense_view(0, {4, 64})}, dense_view(1, {4, 64}),
               {access(kF16)}, access(kF16, lts::amp(AmpOrder::Left)));
  EXPECT_THAT(inventory_of(program_of({gelu})), IsErrDebug("Unavailable(Gelu)"));
  // Program-level plans: no kernel runs, no compilations.
  EXPECT_THAT(build::KernelBuildPlan::from_program(program_of({})), IsOkAndHolds(build::KernelBuildPlan{}));
}

}  // namespace
}  // namespace zel_codegen::kernel::specialization
