#include "zel_codegen/low/graph/kernel_runs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "zel_codegen/low/test_support.hpp"
#include "zel_platform/hash.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::low::graph {
namespace {

using mid::layout::ShardExtent;
using mid::operator_::TileKernelSpec;
using RunRecords = std::vector<KernelRun>;
namespace ts = test_support;

ShardExtents run_rows(std::uint32_t start, std::uint32_t end) {
  return {ShardExtent{0, start, end, end}, ShardExtent{1, 0, 64, 64}};
}

ShardView run_view(std::uint32_t shard, const ShardExtents& extents) {
  return {BlockValueId(shard), extents};
}

// A run of `kernel` over operands of the given views; product counts when `flops` is not zero.
KernelRun run_of(TileKernelSpec kernel, const std::vector<std::vector<ShardView>>& operands, ShardView output,
                 std::uint64_t flops = 0) {
  std::vector<KernelOperand> inputs;
  for (const std::vector<ShardView>& views : operands) inputs.push_back(KernelOperand{ShardViews(views)});
  KernelRun run(
      WorkProvenance{}, std::move(kernel), std::move(inputs), std::move(output),
      call::KernelRequirements({}, call::KernelAccess{ts::format(ts::kF16, ts::row_major()), 8, 0}, {}));
  if (flops != 0) run.product_flops = std::pair{flops, 2 * flops};
  return run;
}

// A table read back gives every run its own product counts, metadata, operands and output, however the sets
// of extents of its views repeat and interleave across operands and runs, and size, text, hash and equality
// are those of the vector of records; a table grown again after giving back its spare room finds its
// earlier sets again.
TEST(KernelRunsTest, ReadsAsTheVectorOfItsRecords) {
  const ShardExtents rank4{ShardExtent{0, 0, 1, 1}, ShardExtent{1, 0, 2, 2}, ShardExtent{2, 0, 8, 8},
                           ShardExtent{3, 0, 16, 16}};
  const TileKernelSpec add{TileKernelSpec::Add{}};
  const TileKernelSpec gelu{TileKernelSpec::Gelu{}};
  const KernelRun shared = run_of(add, {{run_view(1, run_rows(0, 8))}}, run_view(2, run_rows(0, 8)));
  KernelRun sharing = shared;  // the same metadata record, other views
  sharing.inputs[0].views[0].shard = BlockValueId(5);
  const std::vector<RunRecords> tables{
      {},
      {run_of(add, {}, run_view(1, run_rows(0, 8)))},
      {shared, sharing},
      // Operands of other sets, sets that come back after others, an operand with no views and one with
      // two, product counts, a rank-4 set kept on the heap, and a run equal to an earlier one.
      {run_of(add, {{run_view(1, run_rows(0, 8))}, {run_view(2, run_rows(8, 16))}},
              run_view(3, run_rows(0, 8))),
       run_of(gelu, {{}, {run_view(4, rank4), run_view(5, run_rows(8, 16))}}, run_view(6, rank4), 96),
       run_of(add, {{run_view(7, run_rows(0, 4))}}, run_view(8, run_rows(0, 8))),
       run_of(add, {{run_view(1, run_rows(0, 8))}, {run_view(2, run_rows(8, 16))}},
              run_view(3, run_rows(0, 8)))},
      {run_of(add, {{run_view(1, run_rows(0, 8))}}, run_view(2, run_rows(0, 8)), 32),
       run_of(add, {{run_view(1, run_rows(0, 8))}}, run_view(2, run_rows(0, 8)), 64)},
  };
  const KernelRun later = run_of(gelu, {{run_view(9, run_rows(8, 16))}, {run_view(8, run_rows(16, 24))}},
                                 run_view(7, run_rows(0, 8)));
  const auto hash = [](const auto& value) {
    return zel_platform::FastHash<std::decay_t<decltype(value)>>{}(value);
  };
  for (std::size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(i);
    const KernelRuns table(tables[i]);
    KernelRuns grown;
    for (const KernelRun& run : tables[i]) grown.push_back(run);
    EXPECT_EQ(table.records(), tables[i]);
    EXPECT_EQ(table.size(), tables[i].size());
    EXPECT_EQ(zel_platform::debug_string(table), zel_platform::debug_string(tables[i]));
    EXPECT_EQ(hash(table), hash(tables[i]));
    EXPECT_EQ(table, grown);
    for (std::size_t index = 0; index < tables[i].size(); ++index) {
      const KernelRun& record = tables[i][index];
      EXPECT_EQ(table[index], KernelRunRef(record));
      EXPECT_EQ(table[index].metadata, record.metadata);  // shared, not copied
      EXPECT_EQ(hash(table[index]), hash(record));
      EXPECT_EQ(zel_platform::debug_string(table[index]), zel_platform::debug_string(record));
    }
    grown.shrink_to_fit();
    EXPECT_EQ(grown, table);
    grown.push_back(later);
    RunRecords longer = tables[i];
    longer.push_back(later);
    EXPECT_EQ(grown.records(), longer);
    for (std::size_t j = 0; j < tables.size(); ++j) {
      SCOPED_TRACE(j);
      EXPECT_EQ(table == KernelRuns(tables[j]), tables[i] == tables[j]);
    }
  }
}

// Runs whose views share a few sets of extents keep each set once, and runs that share a few metadata
// records (interleaved, as the runs of alike operations are) keep each handle once: after giving back their
// spare room they hold 20 bytes a run, 24 more for a run with product counts, and 12 an operand beside them.
TEST(KernelRunsTest, RunsKeepEachSetOfExtentsAndMetadataOnce) {
  constexpr std::uint32_t kRuns = 300;
  const TileKernelSpec add{TileKernelSpec::Add{}};
  const std::array<KernelRun, 2> kinds{run_of(add, {}, run_view(0, run_rows(0, 8))),
                                       run_of(add, {}, run_view(0, run_rows(0, 8)), 16)};
  KernelRuns table;
  RunRecords records;
  for (std::uint32_t k = 0; k < kRuns; ++k) {
    const ShardExtents set = run_rows(8 * (k % 3), 8 * (k % 3) + 8);
    // Every third run multiplies; the others alternate between two records.
    const KernelRun& kind = kinds[k % 2];
    KernelRun run(kind.metadata,
                  {KernelOperand{{run_view(k, set)}}, KernelOperand{{run_view(k + 1, run_rows(0, 8))}}},
                  run_view(k + 2, set));
    if (k % 3 == 0) run.product_flops = std::pair{std::uint64_t{k}, std::uint64_t{2 * k}};
    table.push_back(run);
    records.push_back(std::move(run));
  }
  EXPECT_EQ(table.extent_sets(), 3U);
  table.shrink_to_fit();
  EXPECT_EQ(table.records(), records);
  for (std::size_t index = 0; index < records.size(); ++index)
    EXPECT_EQ(table[index].metadata, records[index].metadata);
  const auto requested = [](std::size_t bytes) { return bytes; };
  // A set per view would be 900 sets: 50 KB of extents alone; a handle and room for counts in every run 36
  // bytes more a run.
  EXPECT_LE(table.heap_bytes(requested),
            kRuns * (20 + 2 * 12) + kRuns / 3 * 24 + 2 * 16 + 8 * sizeof(ShardExtents));
}

}  // namespace
}  // namespace zel_codegen::low::graph
