/*
 * Checks how a block body is split into per-tile work lists, how repeats are numbered as runs, and
 * how a `LowProgram` resolves its items and shares its graph. The builders at the top make block
 * operations by hand. The projection tests pass them straight to `lower_to_tiles::project`, whose
 * ids need no tables behind them, and compare the result as text through `projection`. The program
 * tests start from `small_graph` instead, because resolving an item looks it up in the graph's
 * tables.
 */
#include "zel_codegen/low/mod.hpp"

#include <gtest/gtest.h>

#include "zel_codegen/low/test_support.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::low {

using graph::ExchangePhaseId;
using graph::KernelRunId;
using graph::LocalCopyId;
namespace {

using graph::BlockOperation;
using graph::BlockRegion;
using graph::BlockRepeat;
using graph::BlockRepeatBinding;
using graph::BlockValueId;
using graph::RepeatCarried;
using graph::WorkProvenance;
using graph::WorkReason;
using zel_codegen::graph::OperationId;
using zel_platform::testing::HasDebug;
namespace ts = test_support;

BlockOperation exchange(std::uint32_t phase) {
  return BlockOperation{BlockOperation::Exchange{ExchangePhaseId{phase}}};
}
BlockOperation copy_on(std::uint16_t tile, std::uint32_t copy) {
  return BlockOperation{BlockOperation::Copy{tile, LocalCopyId{copy}}};
}
BlockOperation compute_on(std::uint16_t tile, std::uint32_t run) {
  return BlockOperation{BlockOperation::Compute{tile, KernelRunId{run}}};
}
BlockOperation checkpoint(std::uint8_t parity, std::uint32_t operation) {
  return BlockOperation{BlockOperation::Checkpoint{parity, OperationId{operation}}};
}
BlockOperation repeat(std::uint32_t count, std::vector<BlockRepeatBinding> bindings,
                      std::vector<BlockOperation> body) {
  return BlockOperation{
      BlockOperation::Repeat{BlockRepeat{WorkProvenance{std::nullopt, std::nullopt, WorkReason::Repeat},
                                         count, std::move(bindings), BlockRegion{std::move(body)}}}};
}
// A binding is what makes a tile take part in a repeat. Its other members stay empty, since these
// tests look only at the work.
BlockRepeatBinding binding(std::uint16_t tile) {
  return BlockRepeatBinding{tile, {}, {}, {}};
}

TEST(LowProgramRecords, DebugForms) {
  EXPECT_THAT(RepeatRunId{2}, HasDebug("RepeatRunId(2)"));
  // A work item prints as its active alternative alone, with no `TileWork` around it. The expected
  // strings of the projection tests rely on this form.
  EXPECT_THAT((TileWork{TileWork::Checkpoint{1, OperationId{7}}}), HasDebug("Checkpoint(1, OperationId(7))"));
  EXPECT_THAT(
      (TileWorkList{
          3,
          {TileWork{TileWork::Exchange{ExchangePhaseId{0}}}, TileWork{TileWork::Kernel{KernelRunId{4}}},
           TileWork{TileWork::LocalCopy{LocalCopyId{1}}}, TileWork{TileWork::Repeat{RepeatRunId{0}}}}}),
      HasDebug("TileWorkList { tile: 3, work: [Exchange(ExchangePhaseId(0)), Kernel(KernelRunId(4)), "
               "LocalCopy(LocalCopyId(1)), Repeat(RepeatRunId(0))] }"));
  EXPECT_THAT(
      (RepeatRun{WorkProvenance{std::nullopt, std::nullopt, WorkReason::Repeat},
                 2,
                 {RepeatCarried{BlockValueId{0}, BlockValueId{1}, BlockValueId{2}, BlockValueId{3}}},
                 {},
                 {},
                 TileWorkList{1, {}}}),
      HasDebug("RepeatRun { provenance: WorkProvenance { operation: None, value: None, reason: Repeat }, "
               "count: 2, carried: [RepeatCarried { initial: BlockValueId(0), argument: BlockValueId(1), "
               "yielded: BlockValueId(2), result: BlockValueId(3) }], invariants: [], iterated: [], body: "
               "TileWorkList { tile: 1, work: [] } }"));
}

// Gives one line per list: the tile number, a colon, then each item after a space. A tile without
// work still gets its line, so an empty list can be told from a missing one.
std::string projection(const std::vector<TileWorkList>& lists) {
  std::string text;
  for (const TileWorkList& list : lists) {
    text += std::to_string(list.tile) + ":";
    for (const TileWork& work : list.work) text += " " + zel_platform::debug_string(work);
    text += "\n";
  }
  return text;
}

TEST(Project, ListsWorkPerTileInBodyOrder) {
  struct Case {
    const char* name;
    std::vector<BlockOperation> body;
    std::uint16_t tiles;
    bool checkpoints;
    const char* expected;
    std::size_t runs;
  };
  std::vector<Case> cases;
  // Each tile keeps the body's order: tile 1 computes before the phase and tile 0 copies after it.
  // Tile 2 has no operation of its own and still lists the phase.
  cases.push_back({"phase on every tile",
                   {compute_on(1, 0), exchange(0), copy_on(0, 0)},
                   3,
                   false,
                   "0: Exchange(ExchangePhaseId(0)) LocalCopy(LocalCopyId(0))\n"
                   "1: Kernel(KernelRunId(0)) Exchange(ExchangePhaseId(0))\n"
                   "2: Exchange(ExchangePhaseId(0))\n",
                   0});
  // The repeat yields one run per bound tile, so the same repeat is run 0 on tile 0 and run 1 on
  // tile 3. The compute on tile 2 sits in the body, but tile 2 has no binding and its list stays
  // empty.
  cases.push_back(
      {"bindings on tiles 0 and 3",
       {repeat(2, {binding(0), binding(3)}, {compute_on(0, 0), compute_on(3, 1), compute_on(2, 2)})},
       4,
       false,
       "0: Repeat(RepeatRunId(0))\n1:\n2:\n3: Repeat(RepeatRunId(1))\n",
       2});
  // The outer checkpoint lands on both tiles, bound or not. The inner one must not surface in the
  // top-level lists; the run's own body is not inspected here.
  cases.push_back(
      {"checkpoints on",
       {checkpoint(0, 5), repeat(1, {binding(0)}, {checkpoint(0, 6)})},
       2,
       true,
       "0: Checkpoint(0, OperationId(5)) Repeat(RepeatRunId(0))\n1: Checkpoint(0, OperationId(5))\n",
       1});
  cases.push_back({"checkpoints off",
                   {checkpoint(0, 5), compute_on(0, 0)},
                   2,
                   false,
                   "0: Kernel(KernelRunId(0))\n1:\n",
                   0});
  // With no tiles there is no list to hold the phase or the checkpoint, so the text is empty.
  cases.push_back({"tile count 0", {exchange(0), checkpoint(0, 1)}, 0, true, "", 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case: `project` appends, so runs left over from an earlier case would shift
    // the ids and the count.
    std::vector<RepeatRun> runs;
    EXPECT_EQ(projection(lower_to_tiles::project(BlockRegion{c.body}, c.tiles, runs, c.checkpoints)),
              c.expected);
    EXPECT_EQ(runs.size(), c.runs);
  }
}

// The inner repeat gets id 0 before the outer run is appended, so the outer body can name it as
// `RepeatRunId(0)` and the tile's own list names the outer one as 1. The counts, 2 and 3, tell the
// two runs apart. The inner run is stored once, although the outer repeat runs three times.
TEST(Project, NestedRepeatsAppendInnerRunsFirst) {
  const BlockRegion region{
      {repeat(3, {binding(1)}, {compute_on(1, 0), repeat(2, {binding(1)}, {copy_on(1, 4)})})}};
  std::vector<RepeatRun> runs;
  const auto lists = lower_to_tiles::project(region, 2, runs, true);
  ASSERT_EQ(runs.size(), 2U);
  EXPECT_EQ(runs[0].count, 2U);
  EXPECT_THAT(runs[0].body, HasDebug("TileWorkList { tile: 1, work: [LocalCopy(LocalCopyId(4))] }"));
  EXPECT_EQ(runs[1].count, 3U);
  EXPECT_THAT(runs[1].body,
              HasDebug("TileWorkList { tile: 1, work: [Kernel(KernelRunId(0)), Repeat(RepeatRunId(0))] }"));
  EXPECT_EQ(projection(lists), "0:\n1: Repeat(RepeatRunId(1))\n");
}

// A graph with one kernel run and one local copy on tile 0.
std::shared_ptr<const graph::TileGraph> small_graph() {
  auto graph = std::make_shared<graph::TileGraph>();
  graph->tile_count = 2;
  const auto view = graph::ShardView{BlockValueId{0}, ts::whole({4})};
  graph->kernel_runs.push_back(graph::KernelRun(
      WorkProvenance{}, mid::operator_::TileKernelSpec{mid::operator_::TileKernelSpec::Add{}},
      {graph::KernelOperand{{view}}}, view,
      call::KernelRequirements({}, call::KernelAccess{ts::format(ts::kF16, ts::row_major()), 8, 0}, {})));
  graph->local_copies.push_back(graph::LocalCopy{BlockValueId{0}, 0, BlockValueId{1}, 0, 8, {}});
  // One operation of each kind, in the order in which the resolving test indexes them. No table is
  // filled for phase 3, because a resolved exchange carries just the phase id and no reference.
  graph->body.operations = {exchange(3), compute_on(0, 0), checkpoint(1, 7), copy_on(0, 0),
                            repeat(2, {binding(0)}, {compute_on(0, 0)})};
  return graph;
}

TEST(LowProgramWork, ResolvesItemsLazilyInOrder) {
  // The references collected below borrow from this program and its graph, so it has to outlive
  // them.
  const LowProgram program = LowProgram::project(small_graph(), true);
  const TileWorkList& tile = program.tiles[0];
  std::vector<TileWorkRef> items;
  for (TileWorkRef item : program.work(tile)) items.push_back(item);
  ASSERT_EQ(items.size(), tile.work.size());
  EXPECT_EQ(items[0].get_if<TileWorkRef::Exchange>()->phase, ExchangePhaseId{3});
  // Comparing addresses and not values shows that resolving points into the graph's table and
  // copies nothing.
  EXPECT_EQ(&items[1].get_if<TileWorkRef::Kernel>()->run.metadata, &program.graph().kernel_runs[0].metadata);
  EXPECT_EQ(items[2].get_if<TileWorkRef::Checkpoint>()->operation, OperationId{7});
  EXPECT_EQ(&items[3].get_if<TileWorkRef::LocalCopy>()->copy, &program.graph().local_copies[0]);
  const RepeatRun& run = items[4].get_if<TileWorkRef::Repeat>()->run;
  EXPECT_EQ(&run, &program.repeat_runs[0]);
  // The body has a single item even though the repeat's count is 2: iterations are not unrolled.
  EXPECT_EQ(std::ranges::distance(program.work(run.body)), 1);

  const std::vector<TileWorkRef> profiled = profiled_work(program, &tile);
  // Of the five items the kernel and the local copy are left out, which leaves three in their
  // original order.
  ASSERT_EQ(profiled.size(), 3U);
  EXPECT_TRUE(profiled[0].is<TileWorkRef::Exchange>());
  EXPECT_TRUE(profiled[1].is<TileWorkRef::Checkpoint>());
  EXPECT_TRUE(profiled[2].is<TileWorkRef::Repeat>());
  EXPECT_TRUE(profiled_work(program, nullptr).empty());
  // The view refers to the list it was made from. A temporary list works here only because it
  // lives until the end of the full expression.
  EXPECT_TRUE(std::ranges::empty(program.work(TileWorkList{})));
}

TEST(LowProgramWork, EditingASharedGraphCopiesItFirst) {
  const auto shared = small_graph();
  LowProgram program = LowProgram::project(shared, false);
  // Copying the program shares the graph, which now has three holders: `shared`, `program` and
  // `sibling`. The edit through `program` must leave the other two at 2 tiles.
  const LowProgram sibling = program;
  graph::edit_tile_graph(program.tile_graph).tile_count = 9;
  EXPECT_EQ(shared->tile_count, 2);
  EXPECT_EQ(sibling.graph().tile_count, 2);
  EXPECT_EQ(program.graph().tile_count, 9);
  // Taken after the first edit, when `program` is the sole holder of its graph. The same address
  // after the second edit proves that no further copy was made.
  const graph::TileGraph* own = &program.graph();
  graph::edit_tile_graph(program.tile_graph).tile_count = 10;  // now its own: edited in place
  EXPECT_EQ(&program.graph(), own);
  EXPECT_EQ(program.graph().tile_count, 10);
  EXPECT_EQ(program.graph().kernel_runs[0].metadata, shared->kernel_runs[0].metadata);
}

}  // namespace
}  // namespace zel_codegen::low
