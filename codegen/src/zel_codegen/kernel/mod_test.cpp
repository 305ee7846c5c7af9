/*
 * Checks materialisation on small hand-built shard tables, without a planner. A fixture holds the
 * shards, addresses, overrides and build plan, and helper functions build additions, fills and
 * packed GEMMs over chosen views. One test follows a successful addition through symbol, arguments
 * and addresses. The other runs a table of edge cases and compares the debug text of the output
 * address or of the error, which also pins down which check fires first.
 */
#include "zel_codegen/kernel/mod.hpp"

#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "zel_codegen/kernel/test_support.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::kernel {
namespace {

using build::KernelBuildPlan;
using low::graph::BlockValue;
using low::graph::ShardDefinition;
using mid::layout::AmpOrder;
using mid::operator_::AccumulationPrecision;
using specialization::KernelSpecialization;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsErrDebug;
using namespace test_support;
namespace lts = low::test_support;

const Precision kF16 = lts::kF16;

BlockValue shard(std::uint32_t id, ElementOrder order, std::vector<std::uint32_t> shape) {
  return lts::shard(id, 0, lts::tensor(kF16, order, shape), lts::whole(shape),
                    ShardDefinition{ShardDefinition::Staging{}});
}

// The arguments of materialize_kernel_run other than the run. A shard's position in `shards` must
// equal its id.
struct Fixture {
  std::vector<BlockValue> shards;
  low::graph::ShardAddresses addresses;
  std::map<BlockValueId, TileAddress> overrides;
  // May stay empty for additions: the first test gets the symbol add_f16 without any entry. The
  // packed GEMM cases need one.
  KernelBuildPlan plan;

  std::expected<ComputeStep, KernelMaterializationError> materialize(low::graph::KernelRunRef run) const {
    return materialize_kernel_run(run, shards, addresses, plan, overrides);
  }
};

// The accesses are the same whatever order the shards have. That lets the amp cases below reach
// the storage checks, which read the format from the shard table.
KernelRun add_run(ShardView left, ShardView right, ShardView output) {
  return make_run(TileKernelSpec{TileKernelSpec::Add{}}, {std::move(left), std::move(right)},
                  std::move(output), {access(kF16), access(kF16)}, access(kF16));
}
KernelRun fill_run(std::uint32_t offset, std::uint32_t bytes, ShardView output) {
  return make_run(TileKernelSpec{TileKernelSpec::FillZero{offset, bytes, false}}, {}, std::move(output), {},
                  access(kF16));
}
// A GEMM writing `output` in block-major order with 64-row groups.
KernelRun packed_gemm(ShardView output) {
  // Both inputs are shard 0, as only the output view matters to the packed checks.
  return make_run(gemm(kF16, AccumulationPrecision::F32), {dense_view(0, {8, 32}), dense_view(0, {8, 32})},
                  std::move(output), {access(kF16), access(kF16)}, access(kF16, lts::block_major(64, 16)));
}

// Uses rows 2 to 4 of each shard, so that every resolved address must differ from its shard's
// base.
TEST(MaterializeKernelRun, ResolvesOperandsAndAddresses) {
  Fixture fixture;
  fixture.shards = {shard(0, lts::row_major(), {8, 32}), shard(1, lts::row_major(), {8, 32}),
                    shard(2, lts::row_major(), {8, 32})};
  fixture.addresses = {{BlockValueId{0}, 0x60000}, {BlockValueId{1}, 0x61000}, {BlockValueId{2}, 0x62000}};
  // Shard 1 also has the placed address 0x61000. The expected repeat pointer shows that the
  // override is consulted first.
  fixture.overrides = {{BlockValueId{1}, TileAddress{TileAddress::RepeatPointer{3, 8}}}};
  const KernelRun run = add_run(view(0, {{2, 4, 4}, {0, 32, 32}}), view(1, {{2, 4, 4}, {0, 32, 32}}),
                                view(2, {{2, 4, 4}, {0, 32, 32}}));
  const auto step = fixture.materialize(run);
  ASSERT_TRUE(step.has_value()) << zel_platform::display_string(step.error());
  EXPECT_EQ(step->symbol, "add_f16");
  EXPECT_EQ(step->arguments, (std::vector<std::uint32_t>{64, 64, 64}));
  // Row 2 of 32 F16 columns starts 128 bytes in; a repeat pointer keeps its index and grows its offset.
  EXPECT_EQ(step->inputs, (std::vector<TileAddress>{TileAddress{TileAddress::Absolute{0x60080}},
                                                    TileAddress{TileAddress::RepeatPointer{3, 136}}}));
  // The output gets the same 128 bytes as the first input: 0x62000 + 0x80.
  EXPECT_EQ(step->output, TileAddress{TileAddress::Absolute{0x62080}});
  EXPECT_FALSE(step->start_sample.has_value());
}

TEST(MaterializeKernelRun, EdgeCases) {
  Fixture fixture;
  fixture.shards = {
      shard(0, lts::row_major(), {8, 32}),           shard(1, lts::row_major(), {8, 32}),
      shard(2, lts::block_major(64, 16), {256, 32}), shard(3, lts::amp(AmpOrder::Output), {4, 40}),
      shard(4, lts::amp(AmpOrder::Left), {4, 64}),   shard(5, lts::row_major(), {8, 32})};
  // Shard 5 is left out to give an unplaced operand, and shard 1 sits 16 bytes below the 32-bit
  // limit to provoke overflow.
  fixture.addresses = {{BlockValueId{0}, 0x60000},
                       {BlockValueId{1}, 0xFFFFFFF0},
                       {BlockValueId{2}, 0x70000},
                       {BlockValueId{3}, 0x70000},
                       {BlockValueId{4}, 0x70000}};
  const KernelRun packed = packed_gemm(view(2, {{64, 128, 128}, {0, 32, 32}}));
  // The packed cases with 64 output rows share this key, so they get past call planning and reach
  // the row group check.
  fixture.plan.specialized_symbols.emplace(KernelSpecialization::from_run(packed).value(), "gemm_packed64");
  const ShardView whole0 = dense_view(0, {8, 32});
  // An addition whose every operand is `operand`, so that the first operand resolved fails as it does.
  const auto same = [](ShardView operand) { return add_run(operand, operand, operand); };
  struct Case {
    const char* name;
    KernelRun run;
    const char* result;  // debug form of the output address, or of the error
  };
  // Fill from the view start: row 1 begins at byte 64, so 0x60000 + 64 + 16 is 393296. Fill past
  // the view: 56 + 16 is 72, more than the row's 64 bytes. The fill at 4294967288 is a multiple of
  // 8, so the checked sum is what refuses it. The packed group at row 64 starts 64 * 32 * 2 = 4096
  // bytes in, at 462848. The one-axis output fails with MissingGemmRows instead of
  // RequirementMismatch because call planning runs before the row group check.
  const Case cases[] = {
      {"two column ranges", same(view(0, {{0, 8, 8}, {0, 16, 16}})), "FragmentedView { shard: 0, spans: 8 }"},
      {"fill offset 4", fill_run(4, 8, whole0), "Storage(InvalidView)"},
      {"fill from the view start", fill_run(16, 8, view(0, {{1, 2, 2}, {0, 32, 32}})), "Absolute(393296)"},
      {"fill past the view", fill_run(56, 16, view(0, {{1, 2, 2}, {0, 32, 32}})), "Storage(InvalidView)"},
      {"fill end past 32 bits", fill_run(4294967288U, 16, whole0), "Storage(InvalidView)"},
      {"packed row group", packed, "Absolute(462848)"},
      {"packed output crossing a row group", packed_gemm(view(2, {{32, 96, 96}, {0, 32, 32}})),
       "Abi(RequirementMismatch)"},
      {"packed output narrower than its shard", packed_gemm(view(2, {{64, 128, 128}, {0, 16, 16}})),
       "Abi(RequirementMismatch)"},
      {"packed output of one axis", packed_gemm(view(2, {{0, 64, 64}})), "Abi(MissingGemmRows)"},
      {"unplaced input", add_run(dense_view(5, {8, 32}), whole0, whole0), "UnplacedShard(5)"},
      {"shard id outside the table", same(dense_view(7, {8, 32})), "UnplacedShard(7)"},
      {"address overflow", same(view(1, {{1, 2, 2}, {0, 32, 32}})), "AddressOverflow"},
      {"view outside a row-major shard", same(view(0, {{0, 9, 9}, {0, 32, 32}})), "Storage(InvalidView)"},
      {"view outside an amp shard", same(view(4, {{0, 4, 4}, {0, 80, 80}})), "Storage(InvalidView)"},
      {"amp shard of partial panels", same(view(3, {{0, 2, 2}, {0, 40, 40}})),
       "Storage(AmpBlock { role: Output })"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since every case shares the same assertion.
    SCOPED_TRACE(c.name);
    const auto result = fixture.materialize(c.run);
    EXPECT_EQ(result.has_value() ? zel_platform::debug_string(result->output)
                                 : zel_platform::debug_string(result.error()),
              c.result);
  }
  // A shard table entry that carries another id.
  EXPECT_THAT(fixture.materialize(same(dense_view(5, {8, 32}))), IsErr("shard 5 has no assigned address"));
  // Entry 5 now carries id 6. The same run changes from an unplaced shard to a wrong one, which
  // shows that the id is compared before any address is looked up.
  fixture.shards.back().id = BlockValueId{6};
  EXPECT_THAT(fixture.materialize(same(dense_view(5, {8, 32}))),
              IsErr("view does not refer to the supplied shard"));
}

}  // namespace
}  // namespace zel_codegen::kernel
