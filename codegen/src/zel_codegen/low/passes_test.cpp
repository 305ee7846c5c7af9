/*
 * Checks which operations end a chain of copies, how patterns and offset limits decide a merge,
 * and when `simplify` touches the copy table. The `MergeCopies` tests call the passes directly
 * with hand-written roots and look at both the operations and the table, since folding changes
 * both. The `Simplify` test builds shards, from which the roots are derived, and watches the log
 * through a capturing subscriber.
 */
#include "zel_codegen/low/passes.hpp"

#include <gtest/gtest.h>

#include "zel_codegen/low/test_support.hpp"
#include "zel_platform/log.hpp"

namespace zel_codegen::low::passes {
namespace {

using graph::BlockOperation;
using graph::BlockValueId;
using graph::LocalCopy;
namespace ts = test_support;

// Copies from shard 0 to shard 1; the pass treats the default pattern `{}` as contiguous.
LocalCopy contiguous(std::uint32_t source_offset, std::uint32_t destination_offset, std::uint32_t bytes) {
  return LocalCopy{BlockValueId{0}, source_offset, BlockValueId{1}, destination_offset, bytes, {}};
}
BlockOperation copy_on(std::uint16_t tile, std::uint32_t copy) {
  return BlockOperation{BlockOperation::Copy{tile, graph::LocalCopyId{copy}}};
}
BlockOperation repeat_of(std::vector<BlockOperation> body) {
  return BlockOperation{
      BlockOperation::Repeat{graph::BlockRepeat{{}, 2, {}, graph::BlockRegion{std::move(body)}}}};
}

// Both copies are on tile 0 and meet at byte 8 in source and destination, so whatever stands
// between them alone decides the result.
TEST(MergeCopies, WhatSeparatesTwoAdjacentCopies) {
  const std::vector<BlockValueId> roots = {BlockValueId{0}, BlockValueId{1}};
  struct Case {
    const char* name;
    std::vector<BlockOperation> between;
    std::size_t merged;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 1},
      {"kernel run on the tile", {BlockOperation{BlockOperation::Compute{0, graph::KernelRunId{0}}}}, 0},
      {"kernel run on another tile", {BlockOperation{BlockOperation::Compute{1, graph::KernelRunId{0}}}}, 1},
      {"exchange", {BlockOperation{BlockOperation::Exchange{graph::ExchangePhaseId{0}}}}, 0},
      {"checkpoint", {BlockOperation{BlockOperation::Checkpoint{0, zel_codegen::graph::OperationId{1}}}}, 0},
      {"repeat", {repeat_of({})}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case, because `merge_copies` changes the table as well as the operations.
    std::vector<LocalCopy> copies = {contiguous(0, 0, 8), contiguous(8, 8, 8)};
    std::vector<BlockOperation> operations = {copy_on(0, 0)};
    operations.insert(operations.end(), c.between.begin(), c.between.end());
    operations.push_back(copy_on(0, 1));
    EXPECT_EQ(merge_copies(operations, copies, roots), c.merged);
    EXPECT_EQ(copies[0].bytes, c.merged == 1 ? 16U : 8U);
    // The two outer copies plus what lies between, less the folded one: 0 + 2 - 1 = 1 with nothing
    // between, 1 + 2 - 0 = 3 with an exchange.
    EXPECT_EQ(operations.size(), c.between.size() + 2 - c.merged);
  }
}

TEST(MergeCopies, PatternsOffsetsAndRepeatBodies) {
  const std::vector<BlockValueId> roots = {BlockValueId{0}, BlockValueId{1}};
  // A strided neighbour never merges.
  std::vector<LocalCopy> strided = {contiguous(0, 0, 8), contiguous(8, 8, 8)};
  // The offsets still run on, so the pattern is the only thing that prevents the merge.
  strided[1].pattern = copy::CopyPattern{copy::CopyPattern::Strided{1, 8, 8, 8}};
  std::vector<BlockOperation> operations = {copy_on(0, 0), copy_on(0, 1)};
  EXPECT_EQ(merge_copies(operations, strided, roots), 0U);

  // Offsets at the 32-bit limit: the sum would leave 32 bits, so nothing merges.
  std::vector<LocalCopy> at_limit = {contiguous(0xFFFFFFF8U, 0, 8), contiguous(0, 8, 8)};
  operations = {copy_on(0, 0), copy_on(0, 1)};
  EXPECT_EQ(merge_copies(operations, at_limit, roots), 0U);
  // Here 0xFFFFFFF0 + 8 = 0xFFFFFFF8 stays within 32 bits and meets the second copy's source, so
  // the two fold into 8 + 7 = 15 bytes.
  std::vector<LocalCopy> ending_at_limit = {contiguous(0xFFFFFFF0U, 0, 8), contiguous(0xFFFFFFF8U, 8, 7)};
  operations = {copy_on(0, 0), copy_on(0, 1)};
  EXPECT_EQ(merge_copies(operations, ending_at_limit, roots), 1U);
  EXPECT_EQ(ending_at_limit[0].bytes, 15U);

  // A repeat body merges with a fresh chain: the copy before the repeat does not absorb the body's first.
  std::vector<LocalCopy> copies = {contiguous(0, 0, 8), contiguous(8, 8, 8), contiguous(16, 16, 8)};
  operations = {copy_on(0, 0), repeat_of({copy_on(0, 1), copy_on(0, 2)})};
  EXPECT_EQ(merge_copies(operations, copies, roots), 1U);
  // Copy 0 ends at byte 8, just where the body's first copy begins, yet keeps its size. Inside the
  // body, copy 2 folds into copy 1.
  EXPECT_EQ(copies[0].bytes, 8U);
  EXPECT_EQ(copies[1].bytes, 16U);
  std::vector<LocalCopy> compacted;
  compact_copies(operations, copies, compacted);
  // The folded third entry is gone, and the body's copy comes second because its repeat stands
  // after the first copy.
  EXPECT_EQ(compacted, (std::vector<LocalCopy>{contiguous(0, 0, 8), contiguous(8, 8, 16)}));
  const auto& body = operations[1].get_if<BlockOperation::Repeat>()->repeat->body.operations;
  ASSERT_EQ(body.size(), 1U);
  EXPECT_EQ(body[0].get_if<BlockOperation::Copy>()->copy, graph::LocalCopyId{1});
}

TEST(Simplify, CompactsAndLogsOnlyWhenSomethingMerged) {
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Debug,
                                                                              "zel_codegen::low::passes");
  const zel_platform::log::ScopedSubscriber scoped(capture);
  graph::TileGraph graph;
  graph.tile_count = 1;
  const auto type = ts::tensor(ts::kF16, ts::row_major(), {8});
  graph.shards = {ts::shard(0, 0, type, ts::whole({8})), ts::shard(1, 0, type, ts::whole({8}))};
  // The middle entry is named by no operation. It goes away together with the folded third one,
  // since compaction carries over just what the body references.
  graph.local_copies = {contiguous(0, 0, 8), contiguous(100, 100, 4), contiguous(8, 8, 8)};
  graph.body.operations = {copy_on(0, 0), copy_on(0, 2)};
  simplify(graph);
  EXPECT_EQ(graph.local_copies, (std::vector<LocalCopy>{contiguous(0, 0, 16)}));
  auto events = capture->events_with_message("merged adjacent mid copies");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].field("merged"), "1");

  // With a single copy operation nothing merges, so the table is left alone, its unreferenced
  // second entry included.
  graph.local_copies = {contiguous(0, 0, 8), contiguous(100, 100, 4)};
  graph.body.operations = {copy_on(0, 0)};
  const auto unchanged = graph.local_copies;
  simplify(graph);
  EXPECT_EQ(graph.local_copies, unchanged);
  // The capture spans both calls, so a count still at 1 means the second call logged nothing.
  EXPECT_EQ(capture->events_with_message("merged adjacent mid copies").size(), 1U);
}

}  // namespace
}  // namespace zel_codegen::low::passes
