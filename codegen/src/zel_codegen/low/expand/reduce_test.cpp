// Parallel reductions of the tile-graph builder: staging rounds, accumulators, coverage and partial aliases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/expand/test_support.hpp"
#include "zel_codegen/low/expand/test_support/interpreter.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::low::expand {
namespace {

using namespace zel_codegen::low::test_support;
using namespace zel_codegen::low::expand::test_support;
using graph::ShardDefinition;
using mid::operator_::ReductionStaging;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsOk;

// Carries a reason but no source. The staging test compares it with the provenance of each kernel
// run to see that it arrives unchanged.
const graph::WorkProvenance kSumProvenance{std::nullopt, std::nullopt, graph::WorkReason::OperatorKernel};

// A builder and a batch for calling prepare_sum_partials directly. Shards are numbered in the
// order they are pushed, and the tests count on it: with five contributors (0 to 4) and one output
// (5), the buffers made by the preparation start at 6.
struct Reduction {
  // The program has no values of its own, so the first shard a test pushes gets id 0.
  explicit Reduction(std::uint16_t tiles = 6) : builder(*TileGraphBuilder::create(program_of(tiles, {}))) {}
  // The 0 passed as id is not relied on; callers use the id that push_shard returns.
  BlockValueId push(std::uint16_t tile, std::vector<mid::layout::ShardExtent> e,
                    std::vector<std::uint32_t> shape = {64}) {
    return *builder.push_shard(shard(0, tile, tensor(kF16, row_major(), std::move(shape)), std::move(e),
                                     ShardDefinition{ShardDefinition::Staging{}}));
  }
  // Contributor i lies on tile i with the same box as the others. An output on a tile below
  // `count` therefore shares its tile with a contributor, and one on a higher tile has to receive
  // every partial.
  std::vector<ShardView> contributors(std::uint16_t count, std::vector<mid::layout::ShardExtent> e,
                                      const std::vector<std::uint32_t>& shape = {64}) {
    std::vector<ShardView> views;
    for (std::uint16_t i = 0; i < count; ++i) views.push_back(builder.full_view(push(i, e, shape)));
    return views;
  }
  TileGraphBuilder builder;
  // The prepare calls fill this. Running the work moves it into append_sum_batch, so a test must
  // inspect it before that.
  SumBatch batch;
};

// Five partials are added under each staging. Complete takes them in one kernel, Streamed adds one
// more per round, and Batched{3} receives up to three per round.
TEST(PrepareSumPartials, StagingFixesRoundsPartialsAndTheFinalAccumulator) {
  struct Case {
    const char* name;
    ReductionStaging staging;
    std::vector<std::uint16_t> partials;  // per round
  };
  // Every round after the first also reads the running sum, so the counts add up to 5 plus the
  // number of rounds minus one: 2 + 2 + 2 + 2 = 5 + 3 for streamed and 4 + 2 = 5 + 1 for batched.
  const std::vector<Case> cases{
      {"complete", ReductionStaging{ReductionStaging::Complete{}}, {5}},
      {"streamed", ReductionStaging{ReductionStaging::Streamed{}}, {2, 2, 2, 2}},
      {"batched 3", ReductionStaging{ReductionStaging::Batched{3}}, {4, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reduction t;
    const std::vector<std::vector<ShardView>> group{t.contributors(5, extents({{0, 16, 16}}))};
    // The contributors take tiles 0 to 4, so tile 5 holds the result but no partial.
    const BlockValueId output = t.push(5, extents({{0, 16, 16}}));
    ASSERT_THAT(
        t.builder.prepare_sum_partials(std::span(&output, 1), group, c.staging, kSumProvenance, t.batch),
        IsOk());
    ASSERT_EQ(t.batch.kernels.size(), c.partials.size());
    ASSERT_EQ(t.batch.exchanges.size(), c.partials.size());
    // Buffers A, B, C follow the contributors and the output.
    const BlockValueId a{6}, b{7}, c_buffer{8};
    // A holds one partial of round 0 and B the rest, 16 elements each: 64 elements for complete,
    // 16 for streamed and 48 for batched.
    EXPECT_EQ(t.builder.shard(b).extents, whole({16u * (c.partials[0] - 1)}));
    for (std::size_t round = 0; round < c.partials.size(); ++round) {
      ASSERT_EQ(t.batch.kernels[round].size(), 1u);
      const auto& [tile, run] = t.batch.kernels[round][0];
      EXPECT_EQ(tile, 5);
      EXPECT_EQ(run.kernel(), (TileKernelSpec{TileKernelSpec::ReductionSum{c.partials[round]}}));
      // The running sum swaps between A and C: even rounds read A and write C, odd rounds read C
      // and write A. A kernel thus never writes the buffer its first operand is read from.
      EXPECT_EQ(run.inputs[0].views[0].shard, round % 2 == 0 ? a : c_buffer);
      EXPECT_EQ(run.output.shard, round % 2 == 0 ? c_buffer : a);
      EXPECT_EQ(run.provenance(), kSumProvenance);
    }
    // Round 0 brings the owner's partial into A as well (no contributor lies on the output's tile).
    std::size_t round_zero_destinations = 0;
    for (const auto& [source, destinations] : t.batch.exchanges[0])
      round_zero_destinations += destinations.size();
    // Destinations are counted rather than map entries, since one source may be sent to several
    // places.
    EXPECT_EQ(round_zero_destinations, std::size_t{c.partials[0]});
    ASSERT_FALSE(t.batch.result_copies.empty());
    // The last round decides where the sum ends up: one round leaves it in C, while four or two
    // rounds leave it in A.
    EXPECT_EQ(t.batch.result_copies[0].second.source, c.partials.size() % 2 == 1 ? c_buffer : a);
    EXPECT_EQ(t.batch.result_copies[0].second.destination, output);
  }
}

// The outputs each block reaches are found side by side; blocks are still filed in their order, each into
// its own output, on any thread count.
TEST(PrepareSumPartials, BlocksAreFiledInOrderIntoTheOutputsTheyReach) {
  // The single-threaded run sets the expectation that the run with eight threads must meet
  // exactly.
  for (const std::size_t threads : {1, 8}) {
    SCOPED_TRACE(threads);
    Reduction t(8);
    const auto block_extents = [](std::uint32_t block) {
      return extents({{16 * block, 16 * block + 16, 16 * block + 16}});
    };
    std::vector<std::vector<ShardView>> groups;
    // The contributors of all four blocks lie on tiles 0 and 1, while the outputs use tiles 2 to
    // 5, so no block finds a partial on its output's tile.
    for (std::uint32_t block = 0; block < 4; ++block)
      groups.push_back(t.contributors(2, block_extents(block)));
    // Outputs in the reverse order of their blocks, each on a tile of its own.
    std::vector<BlockValueId> outputs;
    // The test runs before the decrement, so the body sees 3, 2, 1, 0 and the unsigned counter is
    // never used after it wraps. This makes outputs[0] the output of block 3 on tile 5.
    for (std::uint32_t block = 4; block-- > 0;)
      outputs.push_back(t.push(static_cast<std::uint16_t>(2 + block), block_extents(block)));
    ASSERT_THAT(zel_platform::pool::with_thread_limit(threads,
                                                      [&] {
                                                        return t.builder.prepare_sum_partials(
                                                            outputs, groups,
                                                            ReductionStaging{ReductionStaging::Complete{}},
                                                            kSumProvenance, t.batch);
                                                      }),
                IsOk());
    ASSERT_EQ(t.batch.result_copies.size(), 4u);
    for (std::size_t block = 0; block < 4; ++block) {
      // The copies follow the order of the blocks, not that of the outputs: copy 1 runs on tile 3
      // and writes outputs[2], the output of block 1.
      EXPECT_EQ(t.batch.result_copies[block].first, 2 + block);
      EXPECT_EQ(t.batch.result_copies[block].second.destination, outputs[3 - block]);
    }
  }
}

// The only contributor already lies on the output's tile, so there is nothing to send or add and
// one copy on that tile gives the result.
TEST(PrepareSumPartials, SingleLocalContributorsBecomeResultCopiesAndTheEventCountsPackedReductions) {
  Reduction t;
  const std::vector<std::vector<ShardView>> group{t.contributors(1, extents({{0, 16, 16}}))};
  const BlockValueId output = t.push(0, extents({{0, 16, 16}}));
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Debug,
                                                                              "zel_codegen::low::expand");
  // Must be in place before the call below, or the event would be missed.
  const zel_platform::log::ScopedSubscriber scoped(capture);
  ASSERT_THAT(
      t.builder.prepare_sum_partials(std::span(&output, 1), group,
                                     ReductionStaging{ReductionStaging::Complete{}}, kSumProvenance, t.batch),
      IsOk());
  EXPECT_TRUE(t.batch.exchanges.empty());
  EXPECT_EQ(t.batch.result_copies.size(), 1u);
  const auto events = capture->events_with_message("materialized packed parallel reduction");
  ASSERT_EQ(events.size(), 1u);
  // The event is sent even though no reduction was packed, and its count says so; fields are
  // compared as text.
  EXPECT_EQ(events[0].field("reduction_roots"), "0");
}

// Both cases need packing, for different reasons: a piece whose length the kernel cannot take, and
// a piece whose rows the exchange cannot carry. The first gets a padded tail, the second only
// becomes dense.
TEST(PrepareSumPartials, PiecesTheKernelOrTheExchangeCannotTakeAsTheyLieArePackedOnTheirTiles) {
  // Three contributors, the result on the first one's tile: the owner's piece is copied into A, the others
  // are packed on their tiles into buffers of `padded` elements and sent whole; only the piece is copied out.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> shape;
    std::vector<mid::layout::ShardExtent> contributor;
    std::vector<mid::layout::ShardExtent> result;
    // Elements of the result proper, without padding.
    std::uint32_t elements;
    // The element count rounded up to a multiple of eight: 12 becomes 16, while 72 is nine groups
    // of eight already.
    std::uint32_t padded;
  };
  const Case cases[] = {
      // The sum kernel adds whole groups of eight: A and both packed buffers get zero tails from their
      // last whole word on (elements 12 to 16, bytes 24 to 32).
      {"12 elements", {64}, extents({{0, 12, 12}}), extents({{0, 12, 12}}), 12, 16},
      // Eight rows of 9 elements in rows padded to 16: 72 elements, in runs of 18 bytes that the exchange
      // (whole words) cannot carry.
      {"rows off word boundaries",
       {8, 9},
       extents({{0, 8, 8}, {0, 9, 16}}),
       extents({{0, 8, 8}, {0, 9, 9}}),
       72,
       72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reduction t;
    const std::vector<std::vector<ShardView>> group{t.contributors(3, c.contributor, c.shape)};
    // The contributors have ids 0 to 2 and the output id 3, so the buffers below start at 4.
    const BlockValueId output = t.push(0, c.result, c.shape);
    ASSERT_THAT(t.builder.prepare_sum_partials(std::span(&output, 1), group,
                                               ReductionStaging{ReductionStaging::Complete{}}, kSumProvenance,
                                               t.batch),
                IsOk());
    const BlockValueId a{4}, b{5}, c_buffer{6};
    EXPECT_EQ(t.builder.shard(a).extents, whole({c.padded}));
    // B has one slot for each of the two senders; the owner's piece lies in A.
    EXPECT_EQ(t.builder.shard(b).extents, whole({2 * c.padded}));
    EXPECT_EQ(t.builder.shard(c_buffer).extents, whole({c.padded}));
    std::vector<std::uint16_t> cleared;
    for (const auto& [tile, run] : t.batch.clears) {
      // Rounds down to four F16 elements, which fill eight bytes. For 12 elements this stays 12,
      // so the fill starts at byte 24 and clears 8 bytes.
      const std::uint32_t from = c.elements / 4 * 4;
      EXPECT_EQ(run.kernel(),
                (TileKernelSpec{TileKernelSpec::FillZero{2 * from, 2 * (c.padded - from), false}}));
      cleared.push_back(tile);
    }
    // With 72 elements there is no tail, so not a single clear may be filed.
    if (c.padded == c.elements) {
      EXPECT_THAT(cleared, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(cleared, ::testing::UnorderedElementsAre(0, 1, 2));
    }
    std::vector<std::uint16_t> packed;
    // A tile appears once per copy, and a piece made of several runs may take several copies, so
    // the checks ask which tiles occur and not how often.
    for (const auto& [tile, copy] : t.batch.staging_copies) packed.push_back(tile);
    EXPECT_THAT(packed, ::testing::Contains(1));
    EXPECT_THAT(packed, ::testing::Contains(2));
    EXPECT_THAT(packed, ::testing::Not(::testing::Contains(0)));
    ASSERT_EQ(t.batch.exchanges.size(), 1u);
    std::vector<ShardView> slots;
    for (const auto& [source, destinations] : t.batch.exchanges[0]) {
      // A sender's whole padded buffer travels, zero tail included, so each transfer has the full
      // size of its slot.
      EXPECT_EQ(source.extents, whole({c.padded}));
      slots.insert(slots.end(), destinations.begin(), destinations.end());
    }
    // For 12 elements the slots are [0, 16) and [16, 32). Which sender fills which slot is left
    // open, as the sum does not depend on it.
    EXPECT_THAT(slots, ::testing::UnorderedElementsAre(
                           ShardView{b, extents({{0, c.padded, c.padded}})},
                           ShardView{b, extents({{c.padded, 2 * c.padded, 2 * c.padded}})}));
    ASSERT_EQ(t.batch.kernels.size(), 1u);
    ASSERT_EQ(t.batch.kernels[0].size(), 1u);
    // The kernel writes all of C, tail included; the result copies then leave the tail behind.
    EXPECT_EQ(t.batch.kernels[0][0].second.output, t.builder.full_view(c_buffer));
    std::uint32_t copied = 0;
    for (const auto& [tile, copy] : t.batch.result_copies) {
      EXPECT_EQ(copy.source, c_buffer);
      copied += copy.bytes;
    }
    // Two bytes per element, 24 or 144 in total: no padding reaches the output.
    EXPECT_EQ(copied, 2 * c.elements);

    // Executed: every result element is 1 + 2 + 3, whatever the buffers' tails held.
    std::vector<graph::BlockOperation> operations;
    // Gives the batch away, so every check on its contents stands above this line.
    ASSERT_THAT(t.builder.append_sum_batch(std::move(t.batch), kSumProvenance, operations), IsOk());
    test_support::Interpreter memory(t.builder);
    for (std::size_t i = 0; i < group[0].size(); ++i) {
      // Contributor i is filled with i + 1, which makes the expected sum 6 everywhere.
      memory.load(group[0][i].shard,
                  [i](std::span<const std::uint32_t>) { return test_support::f16_of(i + 1.0); });
    }
    const auto ran = memory.run(operations);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    test_support::for_each_coordinate(
        t.builder.shard(output).extents, [&](std::span<const std::uint32_t> at) {
          const auto element = memory.element(output, at);
          // A failed assertion leaves only this call of the lambda. That is enough to keep the
          // line below from reading a missing element, and the walk goes on with the next
          // coordinate.
          ASSERT_TRUE(element.has_value()) << element.error();
          EXPECT_EQ(test_support::f16_value(static_cast<std::uint16_t>(*element)), 6.0);
        });
  }
}

// Covering a block twice and covering it in part are refused with the same error, because either
// way the covered elements do not add up to the block.
TEST(PrepareSumPartials, ResultShardsMustCoverEachBlockOnce) {
  const std::string invalid = "operator plan is incompatible with its values or block dimensions";
  {
    Reduction t;  // two result shards both covering [0, 16)
    const std::vector<std::vector<ShardView>> group{t.contributors(2, extents({{0, 16, 16}}))};
    const BlockValueId outputs[] = {t.push(4, extents({{0, 16, 16}})), t.push(5, extents({{0, 16, 16}}))};
    // Each output alone would be valid; together they cover 32 elements of a block of 16.
    EXPECT_THAT(t.builder.prepare_sum_partials(outputs, group, ReductionStaging{ReductionStaging::Complete{}},
                                               kSumProvenance, t.batch),
                IsErr(invalid));
  }
  {
    Reduction t;  // a result shard covering half the block
    const std::vector<std::vector<ShardView>> group{t.contributors(2, extents({{0, 16, 16}}))};
    const BlockValueId output = t.push(5, extents({{0, 8, 8}}));
    // Elements 8 to 16 of the block would be summed without an output to hold them.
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
  // The output starts before the block, at 8 instead of 16. The shared box runs from 16 to the
  // smaller physical end, 40, and its logical part [16, 32) covers the block's own elements.
  const BlockValueId output = t.push(5, extents({{8, 32, 40}}));
  ASSERT_THAT(
      t.builder.prepare_sum_partials(std::span(&output, 1), group,
                                     ReductionStaging{ReductionStaging::Complete{}}, kSumProvenance, t.batch),
      IsOk());
  ASSERT_EQ(t.batch.kernels.size(), 1u);
  ASSERT_EQ(t.batch.kernels[0].size(), 1u);
  // 40 - 16 = 24 elements, a multiple of eight already, so no rounding hides the size of the
  // shared box.
  EXPECT_EQ(t.builder.shard(t.batch.kernels[0][0].second.output.shard).extents, whole({24}));
}

TEST(PrepareSum, PartialsBecomeAliasesWithoutTheSummedAxis) {
  // Partials [2, 4, 8] stacked on axis 0 over two tiles; the result [4, 8] on tile 0.
  MidProgram program = program_of(2, {value(0, typed({2, 4, 8}, grid(2))), value(1, typed({4, 8}, grid(1)))});
  TileGraphBuilder builder = *TileGraphBuilder::create(program);
  // Value 0 holds the partials and value 1 the result; the primitive itself names axis 0.
  const MidOperation operation =
      operation_of(MidOperationKind{MidOperationKind::Primitive{
                       Primitive{Primitive::Sum{0, ReductionStaging{ReductionStaging::Complete{}}}}}},
                   {0}, {1});
  SumBatch batch;
  ASSERT_THAT(builder.prepare_sum(operation, 0, ReductionStaging{ReductionStaging::Complete{}}, batch),
              IsOk());
  // Ids 0 to 2 belong to the two shards of the partials and the one shard of the result, so the
  // first shard the preparation adds is number 3.
  const BlockValueId first_alias{static_cast<std::uint32_t>(3)};
  const BlockValue& alias = builder.shard(first_alias);
  EXPECT_EQ(alias.extents, whole({4, 8}));
  EXPECT_EQ(alias.tensor_type->shape, (zel_codegen::graph::TensorShape{4, 8}));
  // The partials were tiled along the summed axis only, so no tiled axis remains once it is
  // dropped.
  EXPECT_EQ(alias.tensor_type->format.layout.tiling, (mid::layout::TensorTiling{1, 1, {}}));
  // The alias stands for the storage of the partial's own shard under a shape without the leading
  // 2, so no data is moved to drop the axis.
  EXPECT_EQ(alias.definition, (ShardDefinition{ShardDefinition::Alias{builder.value_shards()[0][0]}}));
  ASSERT_EQ(batch.kernels.size(), 1u);
  // The provenance comes from the operation here, as prepare_sum takes none from its caller.
  EXPECT_EQ(batch.kernels[0][0].second.provenance(), operation_provenance(operation));

  SumBatch other;
  // The axis argument counts, not the one inside the primitive, which is still 0. Summing [2, 4,
  // 8] over axis 1 would leave [2, 8], which does not fit the result [4, 8].
  EXPECT_THAT(builder.prepare_sum(operation, 1, ReductionStaging{ReductionStaging::Complete{}}, other),
              IsErr("operator plan is incompatible with its values or block dimensions"));
}

}  // namespace
}  // namespace zel_codegen::low::expand
