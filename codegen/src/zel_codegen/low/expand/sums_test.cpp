// Parallel reductions executed on the memory model: every result element is the sum of its block's
// partials, written by exactly one result copy, under every staging.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "zel_codegen/low/expand/copies.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/expand/test_support.hpp"
#include "zel_codegen/low/expand/test_support/interpreter.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::low::expand {
namespace {

using namespace zel_codegen::low::test_support;
using namespace zel_codegen::low::expand::test_support;
using graph::BlockOperation;
using mid::operator_::ReductionStaging;
using mid::operator_::TileKernelSpec;
using zel_platform::CheckRng;
using zel_platform::testing::IsOk;

// Row ranges [cuts[i], cuts[i + 1]) of a random cut of `rows` rows.
std::vector<std::uint32_t> random_cuts(CheckRng& rng, std::uint32_t rows, std::size_t parts) {
  std::vector<std::uint32_t> cuts{0, rows};
  for (std::size_t i = 1; i < parts && rows > 1; ++i)
    cuts.push_back(rng.uniform_inclusive<std::uint32_t>(1, rows - 1));
  std::ranges::sort(cuts);
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

TEST(ParallelSums, EveryResultElementIsTheSumOfItsPartials) {
  CheckRng rng(0x73756d73);
  // Apart, so the cases drawn from `rng` stay what they were: partials padded past the result's columns
  // (the result shares none of that padding).
  CheckRng padding(0x70616473);
  // Apart as well: widths of no whole group of eight, whose pieces the sum stages in padded buffers and
  // which often lie off word boundaries.
  CheckRng short_of(0x73686f72);
  const std::vector<ReductionStaging> stagings{
      ReductionStaging{ReductionStaging::Complete{}}, ReductionStaging{ReductionStaging::Streamed{}},
      ReductionStaging{ReductionStaging::Batched{2}}, ReductionStaging{ReductionStaging::Batched{3}}};
  for (int round = 0; round < 40; ++round) {
    const ReductionStaging& staging = rng.pick(stagings);
    const auto tiles = rng.uniform_inclusive<std::uint16_t>(1, 8);
    const std::uint32_t rows = rng.uniform_inclusive<std::uint32_t>(1, 12);
    const std::uint32_t shortfall = short_of.coin() ? short_of.uniform_inclusive(1U, 7U) : 0;
    const std::uint32_t columns = 8 * rng.uniform_inclusive<std::uint32_t>(1, 3) - shortfall;
    SCOPED_TRACE(fmt::format("round {}: {} tiles, {} × {}, {}", round, tiles, rows, columns,
                             zel_platform::debug_string(staging)));
    auto created = TileGraphBuilder::create(program_of(tiles, {}));
    ASSERT_THAT(created, IsOk());
    TileGraphBuilder& builder = *created;
    const auto type = tensor(kF16, row_major(), {rows, columns});
    const auto tile = [&] { return rng.uniform_inclusive<std::uint16_t>(0, tiles - 1); };

    // Blocks of rows, each with its own number of contributors; the result grid cut independently.
    const std::vector<std::uint32_t> blocks =
        random_cuts(rng, rows, rng.uniform_inclusive<std::size_t>(1, 3));
    const std::vector<std::uint32_t> results =
        random_cuts(rng, rows, rng.uniform_inclusive<std::size_t>(1, 3));
    std::vector<std::vector<ShardView>> groups;
    std::map<BlockValueId, std::uint32_t> seeds;  // contributor shard → its values' seed
    for (std::size_t b = 0; b + 1 < blocks.size(); ++b) {
      const std::uint32_t padded = columns + 8 * padding.uniform_inclusive<std::uint32_t>(0, 1);
      const auto e = extents({{blocks[b], blocks[b + 1], blocks[b + 1]}, {0, columns, padded}});
      std::vector<ShardView> group;
      const auto contributors = rng.uniform_inclusive<std::uint32_t>(1, 5);
      for (std::uint32_t i = 0; i < contributors; ++i) {
        const BlockValueId id =
            *builder.push_shard(shard(0, tile(), type, e, ShardDefinition{ShardDefinition::Staging{}}));
        seeds[id] = rng.uniform_inclusive<std::uint32_t>(0, 1000);
        group.push_back(builder.full_view(id));
      }
      groups.push_back(std::move(group));
    }
    std::vector<BlockValueId> outputs;
    for (std::size_t r = 0; r + 1 < results.size(); ++r) {
      outputs.push_back(*builder.push_shard(shard(
          0, tile(), type, extents({{results[r], results[r + 1], results[r + 1]}, {0, columns, columns}}),
          ShardDefinition{ShardDefinition::Staging{}})));
    }
    const graph::WorkProvenance provenance{std::nullopt, std::nullopt, graph::WorkReason::OperatorKernel};
    SumBatch batch;
    ASSERT_THAT(builder.prepare_sum_partials(outputs, groups, staging, provenance, batch), IsOk());
    std::vector<BlockOperation> operations;
    ASSERT_THAT(builder.append_sum_batch(std::move(batch), provenance, operations), IsOk());

    // Small integers: every sum is exact in F16.
    const auto partial = [](std::uint32_t seed, std::span<const std::uint32_t> at) {
      return static_cast<double>((seed + 7 * at[0] + 3 * at[1]) % 20);
    };
    test_support::Interpreter memory(builder);
    for (const auto& [id, seed] : seeds) {
      memory.load(id, [&, seed](std::span<const std::uint32_t> at) {
        return test_support::f16_of(partial(seed, at));
      });
    }
    const auto ran = memory.run(operations);
    ASSERT_TRUE(ran.has_value()) << ran.error();

    // What the kernels and the exchange take: sums of whole groups of eight, transfers of whole words.
    for (const graph::KernelRunRef run : builder.kernel_runs) {
      if (!run.kernel().is<TileKernelSpec::ReductionSum>()) continue;
      EXPECT_EQ(run.output.extents.at(0).physical_size() % 8, 0u);
    }
    for (const graph::ExchangePhase& phase : builder.exchange_phases) {
      for (const graph::LogicalExchangeRef transfer : phase.transfers) {
        for (const graph::ShardViewRef view : transfer.destinations) {
          for (const graph::ShardViewRef side : {graph::ShardViewRef(transfer.source), view}) {
            const auto spans = copies::view_byte_spans(builder.shard(side.shard), side);
            ASSERT_TRUE(spans.has_value());
            EXPECT_TRUE(copies::word_aligned(*spans));
          }
        }
      }
    }

    // Bytes of the result shards written by copies and transfers: each exactly once.
    std::map<BlockValueId, std::vector<int>> writes;
    for (const BlockValueId id : outputs) writes[id].assign(rows * columns * 2, 0);
    for (const graph::LocalCopy& copy : builder.local_copies) {
      if (!writes.contains(copy.destination)) continue;
      ASSERT_TRUE(copy.pattern.is<copy::CopyPattern::Contiguous>());
      for (std::uint32_t k = 0; k < copy.bytes; ++k)
        ++writes[copy.destination].at(copy.destination_offset + k);
    }
    for (const graph::ExchangePhase& phase : builder.exchange_phases) {
      for (const graph::LogicalExchangeRef transfer : phase.transfers) {
        for (const graph::ShardViewRef view : transfer.destinations) {
          if (!writes.contains(view.shard)) continue;
          const auto spans = copies::view_byte_spans(builder.shard(view.shard), view);
          ASSERT_TRUE(spans.has_value());
          for (const storage::ByteSpan& span : *spans) {
            for (std::uint32_t k = 0; k < span.bytes; ++k) ++writes[view.shard].at(span.offset + k);
          }
        }
      }
    }
    for (const BlockValueId id : outputs) {
      const std::uint32_t first = builder.shard(id).extents[0].start;
      const std::uint32_t last = builder.shard(id).extents[0].logical_end;
      EXPECT_THAT(std::span(writes[id]).first((last - first) * columns * 2), ::testing::Each(1));
      test_support::for_each_coordinate(builder.shard(id).extents, [&](std::span<const std::uint32_t> at) {
        double expected = 0;
        for (std::size_t b = 0; b + 1 < blocks.size(); ++b) {
          if (at[0] < blocks[b] || at[0] >= blocks[b + 1]) continue;
          for (const ShardView& view : groups[b]) expected += partial(seeds.at(view.shard), at);
        }
        const auto actual = memory.element(id, at);
        ASSERT_TRUE(actual.has_value()) << actual.error();
        EXPECT_EQ(test_support::f16_value(static_cast<std::uint16_t>(*actual)), expected)
            << "result " << at[0] << "," << at[1];
      });
    }
  }
}

}  // namespace
}  // namespace zel_codegen::low::expand
