/*
 * Checks the pass from outside through the work items that remain and the log events it emits.
 * Each test starts from a fresh fixture whose clear is removable, alters the graph or the repeat
 * runs, runs the pass and counts items: one left means the clear went, two that it stayed. A
 * captured log tells a pass that removed nothing from one that ended early, which the item count
 * alone cannot show.
 */
#include "zel_codegen/low/initialization.hpp"

#include <gtest/gtest.h>

#include "zel_codegen/low/initialization/tests/fixture.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_platform/log.hpp"

namespace zel_codegen::low::initialization {
namespace {

using graph::BlockValueId;
using mid::operator_::TileKernelSpec;
namespace ts = test_support;

// Must match the message logged by the pass word for word, since events are looked up by it.
constexpr std::string_view kEvent =
    "eliminated finite GEMM padding clears using load-time SRAM initialization";

// Builds new metadata for one run and then replaces the table, because the metadata of a run is
// shared and const.
void set_kernel(graph::KernelRuns& runs, std::size_t index, TileKernelSpec kernel) {
  std::vector<graph::KernelRun> records = runs.records();
  auto metadata = *records[index].metadata;
  metadata.kernel = std::move(kernel);
  records[index].metadata = std::make_shared<const graph::KernelRunMetadata>(std::move(metadata));
  runs = records;
}

TEST(ReuseFinitePadding, LogsTheCountUnlessAPreconditionEndsThePass) {
  // The subscriber has to be in place before the first pass runs, or its event would be missed.
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(
      zel_platform::log::Level::Info, "zel_codegen::low::initialization");
  const zel_platform::log::ScopedSubscriber scoped(capture);
  LowProgram removed = tests::fixture();
  reuse_finite_padding(removed);
  LowProgram none = tests::fixture();
  // Without the parameter input no weights are proved zero, but no precondition fails either, so
  // the pass completes and logs 0.
  graph::edit_tile_graph(none.tile_graph).inputs.clear();
  reuse_finite_padding(none);
  LowProgram precondition = tests::fixture();
  ts::edit_tensor_type(graph::edit_tile_graph(precondition.tile_graph).shards[1],
                       [](mid::layout::TensorType& type) { type.format.precision = ts::kF32; });
  reuse_finite_padding(precondition);
  const auto events = capture->events_with_message(kEvent);
  // Three passes give two events: the F32 shard makes the last one return before it logs. The
  // events follow the order of the calls.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].field("removed"), "1");
  EXPECT_EQ(events[1].field("removed"), "0");
  // The shared graph is untouched: the runs stay in the table.
  EXPECT_EQ(removed.graph().kernel_runs.size(), 2U);
}

TEST(ReuseFinitePadding, TransposedLeftKeepsTheSecondToLastAxisPadding) {
  // Amp TransposedLeft operand [rows 0..2 of 2, columns 0..50 padded to 64]: the inner axis is the rows
  // (second to last), so the finite region keeps row padding only; column padding is the outer padding here.
  LowProgram program = tests::fixture();
  graph::TileGraph& graph = graph::edit_tile_graph(program.tile_graph);
  graph.shards[0].tensor_type = std::make_shared<const mid::layout::TensorType>(
      ts::tensor(ts::kF16, ts::amp(mid::layout::AmpOrder::TransposedLeft), {16, 64}));
  // Rows 10..16 and columns 50..64 are padding. The region keeps all 16 rows but only columns
  // 0..50.
  graph.shards[0].extents = ts::extents({{0, 10, 16}, {0, 50, 64}});
  // Returns the number of work items left after a 2-byte clear, one F16 element, at the given
  // offset. Each call edits a copy, so the two probes below do not affect each other.
  const auto cleared_bytes = [&](std::uint32_t offset) {
    LowProgram copy = program;
    set_kernel(graph::edit_tile_graph(copy.tile_graph).kernel_runs, 0,
               TileKernelSpec{TileKernelSpec::FillZero{offset, 2, true}});
    reuse_finite_padding(copy);
    return copy.tiles[0].work.size();
  };
  const storage::ShardStorage storage{graph.shards[0].tensor_type->format, graph.shards[0].extents};
  // A row-padding element of a data column: (row 12, column 0); a column-padding element of a data row:
  // (row 0, column 56).
  const auto spans_of = [&](std::uint32_t row, std::uint32_t column) {
    // Asks the storage code for the element's bytes, so the test does not depend on a
    // hand-computed offset in the amp order.
    return storage::physical_byte_spans(
        storage, ts::extents({{row, row + 1, row + 1}, {column, column + 1, column + 1}}));
  };
  const auto row_padding = spans_of(12, 0);
  const auto column_padding = spans_of(0, 56);
  ASSERT_TRUE(row_padding.has_value() && column_padding.has_value());
  // Element (12, 0) lies inside the kept rows and its clear goes; element (0, 56) lies beyond
  // column 50 and its clear stays.
  EXPECT_EQ(cleared_bytes(row_padding->front().offset), 1U);
  EXPECT_EQ(cleared_bytes(column_padding->front().offset), 2U);
}

TEST(ReuseFinitePadding, RepeatRunsWithInvariantsOrIteratedInputsStopThePass) {
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(
      zel_platform::log::Level::Info, "zel_codegen::low::initialization");
  const zel_platform::log::ScopedSubscriber scoped(capture);
  // Both variants name only shard 2, not the cleared shard 0, so the clear survives because the
  // pass stops, not because its operand gained a use.
  for (const bool invariant : {true, false}) {
    LowProgram program = tests::fixture();
    RepeatRun run{graph::WorkProvenance{}, 2, {}, {}, {}, TileWorkList{0, {}}};
    if (invariant) {
      run.invariants.push_back(graph::RepeatInvariant{BlockValueId{2}, BlockValueId{2}});
    } else {
      run.iterated.push_back(graph::RepeatIterated{{BlockValueId{2}}, BlockValueId{2}, 256, 8});
    }
    program.repeat_runs.push_back(run);
    reuse_finite_padding(program);
    EXPECT_EQ(program.tiles[0].work.size(), 2U);
  }
  // An empty capture shows that the pass returned early in both variants instead of completing
  // with a count of 0.
  EXPECT_TRUE(capture->events_with_message(kEvent).empty());
  // A carried entry only makes its shards other uses; the clear in a repeat body is removed too.
  LowProgram program = tests::fixture();
  // All four carried shards are shard 2, already ruled out as the GEMM result, so shard 0 stays
  // eligible. The body lists run 0, the same clear that the tile lists.
  program.repeat_runs.push_back(
      RepeatRun{graph::WorkProvenance{},
                2,
                {graph::RepeatCarried{BlockValueId{2}, BlockValueId{2}, BlockValueId{2}, BlockValueId{2}}},
                {},
                {},
                TileWorkList{0, {TileWork{TileWork::Kernel{graph::KernelRunId{0}}}}}});
  reuse_finite_padding(program);
  // The item left on the tile is the GEMM; the repeat body held nothing but the clear and ends up
  // empty.
  EXPECT_EQ(program.tiles[0].work.size(), 1U);
  EXPECT_TRUE(program.repeat_runs[0].body.work.empty());
}

}  // namespace
}  // namespace zel_codegen::low::initialization
