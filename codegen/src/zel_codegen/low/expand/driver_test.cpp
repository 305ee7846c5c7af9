// The expansion driver on hand-built resolved programs: tables, checkpoints, estimate and determinism.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "zel_codegen/estimate/program/timeline.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/expand/test_support/region.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::low::expand {
namespace {

using namespace zel_codegen::low::test_support;
using namespace zel_codegen::low::expand::test_support;
using graph::BlockOperation;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsOk;

// Sums, a compute chain from two sources (one split by an operation without a source) and a repeat.
MidProgram mixed_program() {
  // The sums end in value 3, so the ids added here run from 4 to 7 and match the positions the
  // tables are later checked against.
  MidProgram program = sums_program(2);
  for (std::uint32_t id = 4; id < 8; ++id) program.values.push_back(value(id, typed({4, 8}, grid(1))));
  // The chain reads 1 to 4 to 5 to 6 to 7. Its sources are 8, none, 8 and 8, so the gap at value 5
  // makes two runs of source 8: one ending at value 4, the other at value 7.
  program.operations.push_back(compute_operation({1}, 4, gelu(), 8));
  program.operations.push_back(compute_operation({4}, 5, gelu(), std::nullopt));
  program.operations.push_back(compute_operation({5}, 6, gelu(), 8));
  program.operations.push_back(compute_operation({6}, 7, gelu(), 8));
  return program;
}

// The program has two faults at once, a zero tile count and an output that names no value. The
// expected message shows which check comes first.
TEST(ExpandTiles, ZeroTilesFailBeforeAnythingElse) {
  MidProgram program = mixed_program();
  program.tile_count = 0;
  program.outputs.push_back(MidValueId{99});  // would fail later
  EXPECT_THAT(expand_tiles(program, true), IsErr("tile expansion requires a nonzero tile count"));
}

TEST(ExpandTiles, AnInputOrOutputWithoutShardsIsUnknown) {
  MidProgram program = mixed_program();
  program.outputs.push_back(MidValueId{99});
  EXPECT_THAT(expand_tiles(program, true), IsErr("value MidValueId(99) does not exist"));
  // The program is rebuilt so that the unknown output 99 cannot answer for the unknown input 42.
  program = mixed_program();
  program.inputs.push_back(mid::MidInput{"x", zel_codegen::graph::GraphInputKind::Host, MidValueId{42}});
  EXPECT_THAT(expand_tiles(program, true), IsErr("value MidValueId(42) does not exist"));
}

TEST(ExpandTiles, FillsTheTablesAndPricesTheGraph) {
  MidProgram program = mixed_program();
  program.values.push_back(value(8, typed({4}, grid(1))));  // mentioned nowhere: no shards
  program.inputs.push_back(
      mid::MidInput{"partials", zel_codegen::graph::GraphInputKind::Parameter, MidValueId{0}});
  // The outputs are named out of id order, so the checks below also show that the graph keeps the
  // order of the program and does not sort them.
  program.outputs = {MidValueId{7}, MidValueId{3}};
  const auto graph = expand_tiles(program, true);
  ASSERT_THAT(graph, IsOk());
  const graph::TileGraph& g = **graph;
  EXPECT_EQ(g.tile_count, 2);
  ASSERT_EQ(g.inputs.size(), 1u);
  EXPECT_EQ(g.inputs[0].name, "partials");
  EXPECT_EQ(g.inputs[0].kind, zel_codegen::graph::GraphInputKind::Parameter);
  EXPECT_EQ(g.inputs[0].shards.size(), 2u);
  ASSERT_EQ(g.outputs.size(), 2u);
  EXPECT_EQ(g.outputs[0].value, MidValueId{7});
  EXPECT_EQ(g.outputs[1].value, MidValueId{3});
  ASSERT_EQ(g.values.size(), 8u);  // value 8 has no shards
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(g.values[i].value, MidValueId{i});
  // The logical table still holds value 8, unlike the shard table, so the two tables have
  // different lengths and an index into one does not fit the other.
  EXPECT_EQ(g.logical_values, program.values);
  // One checkpoint per run of one source: the sums (source 7), then source 8 twice (split by the
  // operation without a source).
  using Checkpoint = std::pair<zel_codegen::graph::OperationId, std::vector<MidValueId>>;
  // Each entry names only the last value of its run: value 6 is missing because value 7 follows it
  // under the same source, and value 5 because its operation has no source.
  EXPECT_EQ(g.checkpoints, (std::vector<Checkpoint>{{zel_codegen::graph::OperationId{7}, {MidValueId{3}}},
                                                    {zel_codegen::graph::OperationId{8}, {MidValueId{4}}},
                                                    {zel_codegen::graph::OperationId{8}, {MidValueId{7}}}}));
  std::size_t checkpoints = 0;
  for (const auto& operation : g.body.operations) checkpoints += operation.is<BlockOperation::Checkpoint>();
  EXPECT_EQ(checkpoints, 3u);

  // The estimate is computed again from the finished graph, so the stored cycle fields must agree
  // with what the body and tables say at the end of expansion.
  const auto cycles = estimate::program::program_cycles(g, std::nullopt);
  ASSERT_THAT(cycles, IsOk());
  EXPECT_GT(cycles->total, 0u);
  EXPECT_EQ(g.estimated_cycles, cycles->total);
  EXPECT_EQ(g.estimated_exchange_cycles, cycles->exchange);

  // The checkpoint table does not depend on the switch; the body's checkpoints do.
  const auto quiet = expand_tiles(program, false);
  ASSERT_THAT(quiet, IsOk());
  EXPECT_EQ((*quiet)->checkpoints, g.checkpoints);
  for (const auto& operation : (*quiet)->body.operations)
    EXPECT_FALSE(operation.is<BlockOperation::Checkpoint>());
}

// The faulty operator is appended last, after operations that expand without error, so the walk
// has already emitted work when it fails. The caller must still get the error alone and no partial
// graph.
TEST(ExpandTiles, AFailingWalkReturnsNoGraph) {
  MidProgram program = mixed_program();
  program.operations.push_back(
      operation_of(MidOperationKind{MidOperationKind::Operator{gelu_plan(), {}, {}}}, {7}, {6}));
  EXPECT_THAT(expand_tiles(program, true),
              IsErr("operator plan is incompatible with its values or block dimensions"));
}

TEST(ExpandTiles, IsDeterministicAcrossRunsAndThreads) {
  RepeatShape shape;
  shape.tiles = 4;
  shape.invariant = true;
  shape.sequence = 3;
  MidProgram program = repeat_program(shape);
  const MidProgram sums = mixed_program();
  // Append the sums and computes after the repeat, renumbered past its values.
  const auto offset = static_cast<std::uint32_t>(program.values.size());
  // Only values and operations are carried over from the sums; the other fields, the tile count
  // among them, stay those of the repeat program. Value 7 of the sums becomes value offset + 7.
  for (const auto& v : sums.values) program.values.push_back(value(v.id.value + offset, v.tensor_type));
  // Each operation is taken by copy because its ids are rewritten. Inputs and results must move by
  // the same offset, or an operation would name a value of the repeat instead of its own.
  for (auto operation : sums.operations) {
    for (auto& id : operation.inputs) id = MidValueId{id.value + offset};
    for (auto& id : operation.results) id = MidValueId{id.value + offset};
    program.operations.push_back(std::move(operation));
  }
  // The last value of the compute chain becomes an output, so the appended part is reached through
  // the output table too.
  program.outputs.clear();
  program.outputs.push_back(MidValueId{3});
  program.outputs.push_back(MidValueId{offset + 7});

  const auto first = expand_tiles(program, true);
  ASSERT_THAT(first, IsOk());
  const auto second = expand_tiles(program, true);
  ASSERT_THAT(second, IsOk());
  // The double dereference goes through the result and the pointer, so whole graphs are compared
  // and not their addresses.
  EXPECT_EQ(**first, **second);

  // One slot per thread, sized before the threads start: no two threads write the same element and
  // the vector never grows. A failed expansion leaves its slot null, which the loop below reports.
  std::vector<std::shared_ptr<const graph::TileGraph>> results(4);
  {
    // The threads join when this vector is destroyed at the end of the inner block, so the slots
    // are read only after every thread has written.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // The index is captured by value because the loop changes it while the thread runs; the
      // program is shared by reference and only read.
      threads.emplace_back([&, i] {
        auto graph = expand_tiles(program, true);
        if (graph) results[i] = *graph;
      });
    }
  }
  for (const auto& result : results) {
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(*result, **first);
  }
}

}  // namespace
}  // namespace zel_codegen::low::expand
