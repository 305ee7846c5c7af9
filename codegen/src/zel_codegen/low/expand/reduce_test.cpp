// Parallel reductions of the tile-graph builder: staging rounds, accumulators, coverage and partial aliases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/expand/test_support.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::low::expand {
namespace {

using namespace zel_codegen::low::test_support;
using namespace zel_codegen::low::expand::test_support;
using graph::ShardDefinition;
using mid::operator_::ReductionStaging;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsOk;

const graph::WorkProvenance kSumProvenance{std::nullopt, std::nullopt, graph::WorkReason::OperatorKernel};

struct Reduction {
  explicit Reduction(std::uint16_t tiles = 6) : builder(*TileGraphBuilder::create(program_of(tiles, {}))) {}
  BlockValueId push(std::uint16_t tile, std::vector<mid::layout::ShardExtent> e) {
    return *builder.push_shard(shard(0, tile, tensor(kF16, row_major(), {64}), std::move(e),
                                     ShardDefinition{ShardDefinition::Staging{}}));
  }
  std::vector<ShardView> contributors(std::uint16_t count, std::vector<mid::layout::ShardExtent> e) {
    std::vector<ShardView> views;
    for (std::uint16_t i = 0; i < count; ++i) views.push_back(builder.full_view(push(i, e)));
    return views;
  }
  TileGraphBuilder builder;
  SumBatch batch;
};

TEST(PrepareSumPartials, StagingFixesRoundsPartialsAndTheFinalAccumulator) {
  struct Case {
    const char* name;
    ReductionStaging staging;
    std::vector<std::uint16_t> partials;  // per round
  };
  const std::vector<Case> cases{
      {"complete", ReductionStaging{ReductionStaging::Complete{}}, {5}},
      {"streamed", ReductionStaging{ReductionStaging::Streamed{}}, {2, 2, 2, 2}},
      {"batched 3", ReductionStaging{ReductionStaging::Batched{3}}, {4, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reduction t;
    const std::vector<std::vector<ShardView>> group{t.contributors(5, extents({{0, 16, 16}}))};
    const BlockValueId output = t.push(5, extents({{0, 16, 16}}));
    ASSERT_THAT(
        t.builder.prepare_sum_partials(std::span(&output, 1), group, c.staging, kSumProvenance, t.batch),
        IsOk());
    ASSERT_EQ(t.batch.kernels.size(), c.partials.size());
    ASSERT_EQ(t.batch.exchanges.size(), c.partials.size());
    // Buffers A, B, C follow the contributors and the output.
    const BlockValueId a{6}, b{7}, c_buffer{8};
    EXPECT_EQ(t.builder.shard(b).extents, whole({16u * (c.partials[0] - 1)}));
    for (std::size_t round = 0; round < c.partials.size(); ++round) {
      ASSERT_EQ(t.batch.kernels[round].size(), 1u);
      const auto& [tile, run] = t.batch.kernels[round][0];
      EXPECT_EQ(tile, 5);
      EXPECT_EQ(run.kernel(), (TileKernelSpec{TileKernelSpec::ReductionSum{c.partials[round]}}));
      EXPECT_EQ(run.inputs[0].views[0].shard, round % 2 == 0 ? a : c_buffer);
      EXPECT_EQ(run.output.shard, round % 2 == 0 ? c_buffer : a);
      EXPECT_EQ(run.provenance(), kSumProvenance);
    }
    // Round 0 brings the owner's partial into A as well (no contributor lies on the output's tile).
    std::size_t round_zero_destinations = 0;
    for (const auto& [source, destinations] : t.batch.exchanges[0])
      round_zero_destinations += destinations.size();
    EXPECT_EQ(round_zero_destinations, std::size_t{c.partials[0]});
    ASSERT_FALSE(t.batch.result_copies.empty());
    EXPECT_EQ(t.batch.result_copies[0].second.source, c.partials.size() % 2 == 1 ? c_buffer : a);
    EXPECT_EQ(t.batch.result_copies[0].second.destination, output);
  }
}

TEST(PrepareSumPartials, SingleLocalContributorsBecomeResultCopiesAndTheEventCountsPackedReductions) {
  Reduction t;
  const std::vector<std::vector<ShardView>> group{t.contributors(1, extents({{0, 16, 16}}))};
  const BlockValueId output = t.push(0, extents({{0, 16, 16}}));
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Debug,
                                                                              "zel_codegen::low::expand");
  const zel_platform::log::ScopedSubscriber scoped(capture);
  ASSERT_THAT(
      t.builder.prepare_sum_partials(std::span(&output, 1), group,
                                     ReductionStaging{ReductionStaging::Complete{}}, kSumProvenance, t.batch),
      IsOk());
  EXPECT_TRUE(t.batch.exchanges.empty());
  EXPECT_EQ(t.batch.result_copies.size(), 1u);
  const auto events = capture->events_with_message("materialized packed parallel reduction");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("reduction_roots"), "0");
}

TEST(PrepareSumPartials, PiecesOfNoWholeGroupOfEightAreSummedInPaddedBuffersWithClearedTails) {
  // 12 elements of three contributors, the result on the first one's tile: the owner's piece is copied into
  // A, the others are packed on their tiles and sent whole; A and both packed buffers get zero tails from
  // their last whole word (elements 12 to 16, bytes 24 to 32); only the 12 elements are copied out.
  Reduction t;
  const std::vector<std::vector<ShardView>> group{t.contributors(3, extents({{0, 12, 12}}))};
  const BlockValueId output = t.push(0, extents({{0, 12, 12}}));
  ASSERT_THAT(
      t.builder.prepare_sum_partials(std::span(&output, 1), group,
                                     ReductionStaging{ReductionStaging::Complete{}}, kSumProvenance, t.batch),
      IsOk());
  const BlockValueId a{4}, b{5}, c{6};
  EXPECT_EQ(t.builder.shard(a).extents, whole({16}));
  EXPECT_EQ(t.builder.shard(b).extents, whole({32}));
  EXPECT_EQ(t.builder.shard(c).extents, whole({16}));
  std::vector<std::uint16_t> cleared;
  for (const auto& [tile, run] : t.batch.clears) {
    EXPECT_EQ(run.kernel(), (TileKernelSpec{TileKernelSpec::FillZero{24, 8, false}}));
    cleared.push_back(tile);
  }
  EXPECT_THAT(cleared, ::testing::UnorderedElementsAre(0, 1, 2));
  ASSERT_EQ(t.batch.exchanges.size(), 1u);
  std::vector<ShardView> slots;
  for (const auto& [source, destinations] : t.batch.exchanges[0]) {
    EXPECT_EQ(source.extents, whole({16}));
    slots.insert(slots.end(), destinations.begin(), destinations.end());
  }
  EXPECT_THAT(slots, ::testing::UnorderedElementsAre(ShardView{b, extents({{0, 16, 16}})},
                                                     ShardView{b, extents({{16, 32, 32}})}));
  ASSERT_EQ(t.batch.kernels.size(), 1u);
  ASSERT_EQ(t.batch.kernels[0].size(), 1u);
  EXPECT_EQ(t.batch.kernels[0][0].second.output, t.builder.full_view(c));
  ASSERT_EQ(t.batch.result_copies.size(), 1u);
  EXPECT_EQ(t.batch.result_copies[0].second.source, c);
  EXPECT_EQ(t.batch.result_copies[0].second.bytes, 24u);
}

TEST(PrepareSumPartials, ResultShardsMustCoverEachBlockOnce) {
  const std::string invalid = "operator plan is incompatible with its values or block dimensions";
  {
    Reduction t;  // two result shards both covering [0, 16)
    const std::vector<std::vector<ShardView>> group{t.contributors(2, extents({{0, 16, 16}}))};
    const BlockValueId outputs[] = {t.push(4, extents({{0, 16, 16}})), t.push(5, extents({{0, 16, 16}}))};
    EXPECT_THAT(t.builder.prepare_sum_partials(outputs, group, ReductionStaging{ReductionStaging::Complete{}},
                                               kSumProvenance, t.batch),
                IsErr(invalid));
  }
  {
    Reduction t;  // a result shard covering half the block
    const std::vector<std::vector<ShardView>> group{t.contributors(2, extents({{0, 16, 16}}))};
    const BlockValueId output = t.push(5, extents({{0, 8, 8}}));
    EXPECT_THAT(t.builder.prepare_sum_partials(std::span(&output, 1), group,
                                               ReductionStaging{ReductionStaging::Complete{}}, kSumProvenance,
                                               t.batch),
                IsErr(invalid));
  }
}

TEST(PrepareSumPartials, PaddingOnlyThePartialsHaveNeedsNoResultShard) {
  // Partials padded from 32 to 48, the result only to 40: the block's 16 elements are covered once, and
  // the reduction runs over the 24 elements both share, padding included.
  Reduction t;
  const std::vector<std::vector<ShardView>> group{t.contributors(2, extents({{16, 32, 48}}))};
  const BlockValueId output = t.push(5, extents({{8, 32, 40}}));
  ASSERT_THAT(
      t.builder.prepare_sum_partials(std::span(&output, 1), group,
                                     ReductionStaging{ReductionStaging::Complete{}}, kSumProvenance, t.batch),
      IsOk());
  ASSERT_EQ(t.batch.kernels.size(), 1u);
  ASSERT_EQ(t.batch.kernels[0].size(), 1u);
  EXPECT_EQ(t.builder.shard(t.batch.kernels[0][0].second.output.shard).extents, whole({24}));
}

TEST(PrepareSum, PartialsBecomeAliasesWithoutTheSummedAxis) {
  // Partials [2, 4, 8] stacked on axis 0 over two tiles; the result [4, 8] on tile 0.
  MidProgram program = program_of(2, {value(0, typed({2, 4, 8}, grid(2))), value(1, typed({4, 8}, grid(1)))});
  TileGraphBuilder builder = *TileGraphBuilder::create(program);
  const MidOperation operation =
      operation_of(MidOperationKind{MidOperationKind::Primitive{
                       Primitive{Primitive::Sum{0, ReductionStaging{ReductionStaging::Complete{}}}}}},
                   {0}, {1});
  SumBatch batch;
  ASSERT_THAT(builder.prepare_sum(operation, 0, ReductionStaging{ReductionStaging::Complete{}}, batch),
              IsOk());
  const BlockValueId first_alias{static_cast<std::uint32_t>(3)};
  const BlockValue& alias = builder.shard(first_alias);
  EXPECT_EQ(alias.extents, whole({4, 8}));
  EXPECT_EQ(alias.tensor_type.shape, (zel_codegen::graph::TensorShape{4, 8}));
  EXPECT_EQ(alias.tensor_type.format.layout.tiling, (mid::layout::TensorTiling{1, 1, {}}));
  EXPECT_EQ(alias.definition, (ShardDefinition{ShardDefinition::Alias{builder.value_shards()[0][0]}}));
  ASSERT_EQ(batch.kernels.size(), 1u);
  EXPECT_EQ(batch.kernels[0][0].second.provenance(), operation_provenance(operation));

  SumBatch other;
  EXPECT_THAT(builder.prepare_sum(operation, 1, ReductionStaging{ReductionStaging::Complete{}}, other),
              IsErr("operator plan is incompatible with its values or block dimensions"));
}

}  // namespace
}  // namespace zel_codegen::low::expand
