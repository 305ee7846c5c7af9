/*
 * Checks tile lowering in two ways: by comparing its steps, errors and routine choices with values
 * worked out by hand, and by emitting lowered tiles and running them as lowered. Most tests fill
 * or edit a Fixture and then close it with finish(), which copies the graph, tiles and runs into
 * the program that create() and lower() read. Placement and phases are read straight from the
 * fixture, which must outlive a lowering made from it. The last tests feed projected and random
 * programs through emit_and_run.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zel_codegen/kernel/test_support.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_codegen/tests/expected_trace.hpp"
#include "zel_codegen/tests/fixtures.hpp"
#include "zel_codegen/tests/interpreter.hpp"
#include "zel_codegen/tile/mod.hpp"
#include "zel_codegen/tile/test_support.hpp"
#include "zel_codegen/tile/test_support/run.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/testing.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::tile {
namespace {

using namespace test_support;
using kernel::build::KernelBuildPlan;
using low::LowProgram;
using low::RepeatRun;
using low::RepeatRunId;
using low::TileWork;
using low::TileWorkList;
using low::copy::CopyPattern;
using low::graph::BlockValue;
using low::graph::BlockValueId;
using low::graph::KernelRunId;
using low::graph::LocalCopy;
using low::graph::LocalCopyId;
using low::graph::RepeatIterated;
using low::graph::ShardDefinition;
using low::graph::TileGraph;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsErrDebug;
namespace kts = kernel::test_support;
namespace lts = low::test_support;

// An F16 [rows, 32] row-major shard on `tile`.
BlockValue shard(std::uint32_t id, std::uint16_t tile, std::uint32_t rows = 8) {
  return lts::shard(id, tile, lts::tensor(lts::kF16, lts::row_major(), {rows, 32}), lts::whole({rows, 32}),
                    ShardDefinition{ShardDefinition::Staging{}});
}

low::graph::KernelRun add(std::uint32_t left, std::uint32_t right, std::uint32_t output,
                          std::uint32_t rows = 8) {
  return kts::make_run(kts::TileKernelSpec{kts::TileKernelSpec::Add{}},
                       {kts::dense_view(left, {rows, 32}), kts::dense_view(right, {rows, 32})},
                       kts::dense_view(output, {rows, 32}), {kts::access(lts::kF16), kts::access(lts::kF16)},
                       kts::access(lts::kF16));
}

TileWork exchange_work(std::uint32_t phase) {
  return TileWork{TileWork::Exchange{ExchangePhaseId{phase}}};
}
// The number is a position in the graph's kernel_runs; copy_work and repeat_work index
// local_copies and the fixture's runs in the same way.
TileWork kernel_work(std::uint32_t run) {
  return TileWork{TileWork::Kernel{KernelRunId{run}}};
}
TileWork copy_work(std::uint32_t copy) {
  return TileWork{TileWork::LocalCopy{LocalCopyId{copy}}};
}
TileWork repeat_work(std::uint32_t run) {
  return TileWork{TileWork::Repeat{RepeatRunId{run}}};
}
TileWork checkpoint_work(std::uint8_t breakpoint, std::uint32_t id) {
  return TileWork{TileWork::Checkpoint{breakpoint, zel_codegen::graph::OperationId{id}}};
}

// local_copy_call reads the offsets, the length and the pattern, so the block ids 0 and 1 have no
// effect on the routine.
LocalCopy contiguous(std::uint32_t source_offset, std::uint32_t destination_offset, std::uint32_t bytes) {
  return LocalCopy{BlockValueId{0},    source_offset, BlockValueId{1},
                   destination_offset, bytes,         CopyPattern{CopyPattern::Contiguous{}}};
}
LocalCopy strided(std::uint32_t source_offset, std::uint32_t destination_offset, std::uint32_t bytes,
                  CopyPattern::Strided pattern) {
  return LocalCopy{BlockValueId{0},    source_offset, BlockValueId{1},
                   destination_offset, bytes,         CopyPattern{pattern}};
}

// The inputs of one lowering, built by hand.
struct Fixture {
  TileGraph graph;
  std::vector<TileWorkList> tiles;
  std::vector<RepeatRun> runs;
  place::Placement placement;
  std::vector<PhysicalExchangePhase> phases;
  std::optional<LowProgram> program;
  KernelBuildPlan kernels;

  // Must run again after each edit to graph, tiles or runs, because the program holds copies of
  // them. The kernel plan is built from the new program and so comes last; a graph it cannot plan
  // fails here, not in lower().
  const LowProgram& finish() {
    graph.tile_count = static_cast<std::uint16_t>(tiles.size());
    program.emplace(std::make_shared<TileGraph>(graph), tiles, runs);
    kernels = KernelBuildPlan::from_program(*program).value();
    return *program;
  }
  // Needs finish() first. The base is 0x4D000 unless a test moves it, and the result points into
  // this fixture.
  std::expected<TileProgramLowering, TileLoweringError> create(std::uint16_t execution,
                                                               std::uint32_t base = 0x4D000,
                                                               bool diagnose = false) const {
    return TileProgramLowering::create(*program, placement, phases, kernels, base, execution, diagnose);
  }
  // Uses exactly the scheduled tiles, so errors of create and of lower_tile reach the test in one
  // result.
  std::expected<TileProgram, TileLoweringError> lower(std::uint16_t tile) const {
    auto lowering = create(graph.tile_count);
    if (!lowering) return std::unexpected(lowering.error());
    return lowering->lower_tile(tile);
  }
  void place(std::uint32_t shard, std::uint32_t address) {
    placement.shard_addresses[BlockValueId{shard}] = address;
  }
};

// Two tiles: exchanges around a kernel, a local copy, a repeat over three placed blocks whose body calls a
// kernel on the current block and runs a repeat-patched phase, and a checkpoint. Phases 0 and 2 share tile
// 0's row, phases 1 and 2 tile 1's.
Fixture two_tiles() {
  Fixture f;
  // Blocks 0 to 3 serve tile 0's kernel and copy, 4 to 8 its repeat with 2 rows each, 9 to 11 tile
  // 1's kernel.
  f.graph.shards = {shard(0, 0),    shard(1, 0),    shard(2, 0),    shard(3, 0),
                    shard(4, 0, 2), shard(5, 0, 2), shard(6, 0, 2), shard(7, 0, 2),
                    shard(8, 0, 2), shard(9, 1),    shard(10, 1),   shard(11, 1)};
  // Run 1 reads block 7 twice; 7 is the repeat's argument, so both operands change with the
  // iteration.
  f.graph.kernel_runs = {add(0, 1, 2), add(7, 7, 8, 2), add(9, 10, 11)};
  // Offset 8 plus 504 bytes ends at 512, exactly the end of block 3.
  f.graph.local_copies = {
      LocalCopy{BlockValueId{2}, 0, BlockValueId{3}, 8, 504, CopyPattern{CopyPattern::Contiguous{}}}};
  // An 8-row block takes 8 * 32 * 2 = 0x200 bytes and a 2-row block 0x80, which sets the spacing
  // of the addresses. Blocks 4 to 6 lie evenly, as the repeat requires. Blocks 0 and 9 can share
  // 0x60000 because they are on different tiles.
  const std::uint32_t addresses[] = {0x60000, 0x60200, 0x60400, 0x60600, 0x61000, 0x61080,
                                     0x61100, 0x61000, 0x62000, 0x60000, 0x60200, 0x60400};
  for (std::uint32_t shard = 0; shard < 12; ++shard) f.place(shard, addresses[shard]);
  f.placement.shard_addresses.erase(BlockValueId{7});  // the body's argument: addressed through its pointer
  f.phases = {phase(0, {{send(5), delay(2), RETURN}, {RETURN}}),
              phase(1, {{send(6), RETURN}, {send(6), RETURN}}),
              phase(2, {{send(0), delay(2), RETURN}, {send(3), RETURN}})};
  // Word 0 of tile 0's row in phase 1 gets a new send in each of the 3 iterations; the number of
  // values must match the run's count.
  f.phases[1].repeat_patches[0] = {exchange::ExchangeRowPatch{0, {send(10), send(11), send(12)}}};
  // Run 0 belongs to tile 0, run 1 to tile 1. Both repeat phase 1 three times, so the tiles enter
  // it equally often though tile 1 iterates over nothing.
  f.runs = {
      RepeatRun{{},
                3,
                {},
                {},
                {RepeatIterated{{BlockValueId{4}, BlockValueId{5}, BlockValueId{6}}, BlockValueId{7}, 0, 8}},
                TileWorkList{0, {kernel_work(1), exchange_work(1)}}},
      RepeatRun{{}, 3, {}, {}, {}, TileWorkList{1, {exchange_work(1)}}}};
  f.tiles = {
      TileWorkList{0,
                   {exchange_work(0), kernel_work(0), copy_work(0), repeat_work(0), checkpoint_work(1, 9),
                    exchange_work(2)}},
      TileWorkList{
          1, {exchange_work(0), kernel_work(2), repeat_work(1), checkpoint_work(1, 9), exchange_work(2)}}};
  f.finish();
  return f;
}

TileAddress absolute(std::uint32_t address) {
  return TileAddress{TileAddress::Absolute{address}};
}

TEST(TileProgramLowering, LowersEveryWorkItem) {
  const Fixture f = two_tiles();
  const auto program = f.lower(0);
  ASSERT_TRUE(program.has_value()) << zel_platform::display_string(program.error());
  ASSERT_EQ(program->steps.size(), 6u);
  EXPECT_EQ(program->tile, 0);

  const ExchangeStep& first = program->steps[0].get_if<TileStep::Exchange>()->step;
  // The stored row that phases 0 and 2 share has 0 in the send field where they differ; phase 0's
  // real word, send(5), arrives through the setup patch.
  EXPECT_EQ(first.row, (std::vector<std::uint32_t>{send(0), delay(2), RETURN}));
  EXPECT_EQ(first.row_address, 0x4D000u);
  EXPECT_TRUE(first.active);
  EXPECT_EQ(first.incoming_base, 0x60000u);
  ASSERT_TRUE(first.setup_patch.has_value());
  EXPECT_EQ(first.setup_patch->values, (std::vector<std::uint32_t>{send(5)}));

  const ComputeStep& kernel = program->steps[1].get_if<TileStep::Compute>()->step;
  EXPECT_EQ(kernel.symbol, "add_f16");
  EXPECT_EQ(kernel.inputs, (std::vector<TileAddress>{absolute(0x60000), absolute(0x60200)}));
  EXPECT_EQ(kernel.output, absolute(0x60400));

  // 504 bytes at offsets 0 and 8: ten 48-byte rounds and three 8-byte words.
  const ComputeStep& copy = program->steps[2].get_if<TileStep::Compute>()->step;
  // The output is block 3's address 0x60600 plus the destination offset 8.
  EXPECT_EQ(
      copy,
      (ComputeStep{"copy_u64", {absolute(0x60400)}, {10, 3}, absolute(0x60608), std::nullopt, std::nullopt}));

  const auto& repeat = *program->steps[3].get_if<TileStep::Repeat>();
  EXPECT_EQ(repeat.count, 3u);
  // Derived from the placed blocks 0x61000, 0x61080 and 0x61100; the iterated value's own stride
  // of 0 is not used.
  EXPECT_EQ(repeat.pointers, (std::vector<RepeatPointer>{RepeatPointer{0x61000, 0x80}}));
  ASSERT_EQ(repeat.body.size(), 2u);
  const ComputeStep& body_kernel = repeat.body[0].get_if<TileStep::Compute>()->step;
  const TileAddress pointer{TileAddress::RepeatPointer{0, 0}};
  EXPECT_EQ(body_kernel.inputs, (std::vector<TileAddress>{pointer, pointer}));
  EXPECT_EQ(body_kernel.output, absolute(0x62000));
  const ExchangeStep& patched = repeat.body[1].get_if<TileStep::Exchange>()->step;
  ASSERT_EQ(patched.patches.size(), 1u);
  EXPECT_EQ(patched.patches[0].values, (std::vector<std::uint32_t>{send(10), send(11), send(12)}));
  // No other phase uses this row on tile 0, so it needs no setup, just the patches per iteration.
  EXPECT_FALSE(patched.setup_patch.has_value());

  EXPECT_EQ(program->steps[4], (TileStep{TileStep::Checkpoint{std::nullopt, std::nullopt, 9, 1}}));
  const ExchangeStep& last = program->steps[5].get_if<TileStep::Exchange>()->step;
  EXPECT_EQ(last.row_address, first.row_address);
  EXPECT_EQ(last.setup_patch->offsets_address, first.setup_patch->offsets_address);
  EXPECT_EQ(last.setup_patch->values, (std::vector<std::uint32_t>{send(0)}));
  EXPECT_TRUE(last.patches.empty());
}

// An extra execution tile keeps pace with tile 0: one inactive step per exchange at one shared row, tile 0's
// repeats with their counts and no pointers, the checkpoints, and no compute.
TEST(TileProgramLowering, ExtraTilesFollowTileZero) {
  const Fixture f = two_tiles();
  const auto lowering = f.create(4);
  ASSERT_TRUE(lowering.has_value());
  for (const std::uint16_t tile : {2, 3}) {
    const auto program = lowering->lower_tile(tile);
    ASSERT_TRUE(program.has_value());
    // A default step is inactive and has no patch. An extra tile's rows are a lone RETURN, so its
    // three phases share the one at the base.
    ExchangeStep idle;
    idle.row = {RETURN};
    idle.row_address = 0x4D000;
    const TileStep exchange{TileStep::Exchange{idle}};
    TileStep::Repeat repeat;
    repeat.count = 3;
    repeat.body = {exchange};
    const TileProgram expected{{exchange, TileStep{repeat},
                                TileStep{TileStep::Checkpoint{std::nullopt, std::nullopt, 9, 1}}, exchange},
                               tile};
    EXPECT_EQ(*program, expected);
  }
}

// The exchange area ends at the base rounded up to 8 plus the largest tile's layout, whatever the base's
// alignment: code placed at the reported end never overlaps a table.
TEST(TileProgramLowering, ExchangeCodeEndIsTheLargestRealLayoutEnd) {
  const Fixture f = two_tiles();
  // One aligned base and three that round up to the next multiple of 8. create measures from 0, so
  // the unaligned ones show that moving the measured size gives the same end as a layout made at
  // the base itself.
  for (const std::uint32_t base : {0x4D000u, 0x4D003u, 0x4D004u, 0x4D007u}) {
    SCOPED_TRACE(base);
    const auto lowering = f.create(3, base);
    ASSERT_TRUE(lowering.has_value());
    std::uint32_t end = 0;
    // Tile 2 lies past the 2 scheduled tiles and stands for the extra ones.
    for (std::uint16_t tile = 0; tile < 3; ++tile) {
      end = std::max(end, layout_exchange_rows(f.phases, tile, 2, base, false)->end);
    }
    EXPECT_EQ(lowering->exchange_code_end(), end);
    EXPECT_GE(lowering->exchange_code_end(), base);
  }
}

// After `create`, tiles lower independently: lowering them on the pool gives the programs of lowering them
// one by one.
TEST(TileProgramLowering, TilesLowerInParallel) {
  const Fixture f = two_tiles();
  const auto lowering = f.create(64, 0x4D000, true);
  ASSERT_TRUE(lowering.has_value());
  const auto lower = [&](std::size_t tile) {
    return lowering->lower_tile(static_cast<std::uint16_t>(tile)).value();
  };
  const std::vector<TileProgram> parallel = zel_platform::pool::map_indices(64, lower);
  for (std::size_t tile = 0; tile < 64; ++tile) EXPECT_EQ(parallel[tile], lower(tile));
}

TEST(TileProgramLowering, CreateFailures) {
  Fixture f;
  f.tiles = {TileWorkList{0, {exchange_work(0)}}};
  f.phases = {phase(0, {{send(1), RETURN}})};  // 8 bytes on tile 0
  f.finish();
  EXPECT_THAT(f.create(0), IsErr("execution has 0 tiles, fewer than the 1 scheduled tiles"));
  EXPECT_THAT(f.create(0), IsErrDebug("MissingExecutionTiles { scheduled: 1, execution: 0 }"));
  // 8 bytes from 0x7FFF8 end at 0x80000, which is the limit itself and still fits, the end being
  // exclusive.
  EXPECT_EQ(f.create(1, 0x7FFF8)->exchange_code_end(), 0x80000u);
  // The row of an unaligned base starts at the next multiple of 8, so it ends past the limit.
  EXPECT_THAT(f.create(1, 0x7FFFC),
              IsErr("exchange rows occupy 0x7fffc..0x80008, beyond executable tile SRAM at 0x80000"));
  // The rows would start at 0x80000 and end at 0x80008, which is 524296; start is the base as
  // given, 524281, before rounding.
  EXPECT_THAT(f.create(1, 0x7FFF9),
              IsErrDebug("ExchangeCodeMemory { start: 524281, end: 524296, limit: 524288 }"));
  // 0xFFFFFFF8 is aligned and overflows when the 8 bytes of rows are added; 0xFFFFFFF9 overflows
  // on rounding up.
  EXPECT_THAT(f.create(1, 0xFFFFFFF8), IsErr("tile-program address arithmetic overflowed"));
  EXPECT_THAT(f.create(1, 0xFFFFFFF9), IsErr("tile-program address arithmetic overflowed"));

  // Every execution tile is measured; the first tile without a row is reported, whatever the thread count.
  Fixture three;
  three.tiles = {TileWorkList{0, {}}, TileWorkList{1, {}}, TileWorkList{2, {}}};
  // Tiles 1 and 2 both lack a row, so the error must name the lower one.
  three.phases = {phase(0, {{send(1), RETURN}})};
  three.finish();
  EXPECT_THAT(three.create(3), IsErr("exchange phase has no row for tile 1"));

  // Tiles 1 and 2 need no row in the phase here, as they are beyond the one scheduled tile.
  const auto lowering = f.create(3);
  ASSERT_TRUE(lowering.has_value());
  // Tile 3 would need 4 tiles; for 0xFFFF the count stops at 65535 instead of wrapping to 0.
  EXPECT_THAT(lowering->lower_tile(3), IsErrDebug("MissingExecutionTiles { scheduled: 4, execution: 3 }"));
  EXPECT_THAT(lowering->lower_tile(0xFFFF),
              IsErrDebug("MissingExecutionTiles { scheduled: 65535, execution: 3 }"));
}

TEST(TileProgramLowering, WorkFailures) {
  struct Case {
    const char* name;
    void (*edit)(Fixture&);
    const char* error;
  };
  // Each edit breaks one thing that tile 0 depends on. The patch count case leaves 3 patch values
  // for a count of 2; InvalidRepeat failures share one message, so it expects the text about the
  // first block. In the overflow case 0xFFFFFFFC + 8 passes 32 bits, and a length of 3 is odd, so
  // it has no routine.
  const Case cases[] = {
      {"unknown phase", [](Fixture& f) { f.tiles[0].work.push_back(exchange_work(7)); },
       "tile schedule refers to an unknown exchange phase"},
      {"nested repeat", [](Fixture& f) { f.runs[0].body.work.push_back(repeat_work(1)); },
       "nested finalized repeats are not yet supported"},
      {"patch count", [](Fixture& f) { f.runs[0].count = 2; },
       "repeat iterated input has no placed first block"},
      {"unplaced copy destination", [](Fixture& f) { f.placement.shard_addresses.erase(BlockValueId{3}); },
       "tile 0 local copy BlockValueId(2)+0 -> BlockValueId(3)+8 has invalid addresses or byte count 504"},
      {"copy address overflow", [](Fixture& f) { f.place(3, 0xFFFFFFFC); },
       "tile 0 local copy BlockValueId(2)+0 -> BlockValueId(3)+8 has invalid addresses or byte count 504"},
      {"copy without a routine", [](Fixture& f) { f.graph.local_copies[0].bytes = 3; },
       "tile 0 local copy BlockValueId(2)+0 -> BlockValueId(3)+8 has invalid addresses or byte count 3"},
      {"unplaced kernel operand", [](Fixture& f) { f.placement.shard_addresses.erase(BlockValueId{0}); },
       "shard 0 has no assigned address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case begins with a fresh fixture, since edits would pile up otherwise, and finish()
    // then rebuilds the program from the edited parts.
    Fixture f = two_tiles();
    c.edit(f);
    f.finish();
    EXPECT_THAT(f.lower(0), IsErr(c.error));
  }
  // The source shard's tile names a copy with an unplaced shard, the work list's tile a copy without a
  // routine.
  Fixture f = two_tiles();
  // Puts the source block on tile 1 while tile 0's list still holds the copy, so that the two
  // tiles an error could name differ.
  f.graph.shards[2].tile = 1;
  f.placement.shard_addresses.erase(BlockValueId{3});
  f.finish();
  EXPECT_THAT(f.lower(0),
              IsErrDebug("InvalidLocalCopy { tile: 1, source_shard: BlockValueId(2), destination_shard: "
                         "BlockValueId(3), source_offset: 0, destination_offset: 8, bytes: 504 }"));
}

TEST(TileProgramLowering, RepeatPointers) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> blocks;  // addresses of the iterated blocks; 0 leaves one unplaced
    std::uint32_t stride_bytes;
    std::string result;  // the pointer, or the error's debug form
  };
  // Two blocks fix the stride and the third must follow: 0x1000 and 0x1400 call for 0x1800, so
  // 0x1900 fails. Equal blocks give stride 0 and override the stride_bytes of 4, which counts for
  // a single block. In the last case the stride is 0x80000000; the third block would be at
  // 0x100000010, whose low 32 bits are the 0x10 given, so just the overflow check can catch it.
  const std::vector<Case> cases = {
      {"even blocks", {0x1000, 0x1400, 0x1800}, 0, "[RepeatPointer { base: 4096, stride_bytes: 1024 }]"},
      {"uneven blocks", {0x1000, 0x1400, 0x1900}, 0, "InvalidRepeat"},
      {"one block", {0x1000}, 0x40, "[RepeatPointer { base: 4096, stride_bytes: 64 }]"},
      {"one block, unaligned stride", {0x1000}, 0x42, "InvalidRepeat"},
      {"unaligned block stride", {0x1000, 0x1002}, 0, "InvalidRepeat"},
      {"descending blocks", {0x1400, 0x1000}, 0, "InvalidRepeat"},
      {"no blocks", {}, 0, "InvalidRepeat"},
      {"unplaced block", {0x1000, 0}, 0, "InvalidRepeat"},
      {"equal blocks", {0x1000, 0x1000, 0x1000}, 4, "[RepeatPointer { base: 4096, stride_bytes: 0 }]"},
      {"third block beyond 32 bits", {0x10, 0x80000010, 0x10}, 0, "Overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Block 0 is the kernel's output and block 1 the repeat's argument, left unplaced; the
    // iterated blocks follow from id 2.
    f.graph.shards = {shard(0, 0, 2), shard(1, 0, 2)};
    RepeatIterated iterated{{}, BlockValueId{1}, c.stride_bytes, 4};
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      const auto id = static_cast<std::uint32_t>(f.graph.shards.size());
      f.graph.shards.push_back(shard(id, 0, 2));
      iterated.inputs.push_back(BlockValueId{id});
      if (c.blocks[i] != 0) f.place(id, c.blocks[i]);
    }
    f.place(0, 0x70000);
    // The body reads the argument twice, so its operands have to resolve through the repeat
    // pointer.
    f.graph.kernel_runs = {add(1, 1, 0, 2)};
    f.runs = {RepeatRun{{}, 3, {}, {}, {iterated}, TileWorkList{0, {kernel_work(0)}}}};
    f.tiles = {TileWorkList{0, {repeat_work(0)}}};
    f.finish();
    const auto program = f.lower(0);
    EXPECT_EQ(program ? zel_platform::debug_string(program->steps[0].get_if<TileStep::Repeat>()->pointers)
                      : zel_platform::debug_string(program.error()),
              c.result);
  }
}

TEST(LocalCopyCall, RoutineByAlignmentAndSize) {
  struct Case {
    LocalCopy copy;
    std::string result;
  };
  using S = CopyPattern::Strided;
  // 40 bytes are aligned to 8 but short of a 48-byte round, so they go to the 4-byte routine as 10
  // words. 88 bytes make 1 round and 88 / 8 % 6 = 5 words. An offset of 4 or 6 drops an otherwise
  // aligned copy to 4-byte or 2-byte words. Among the strided cases, a stride of 18 has no
  // routine, one row is too few, 2 rows of 12 bytes are not 20, and 0x10000 * 0x10000 overflows
  // rather than matching 0 bytes.
  const std::vector<Case> cases = {
      {contiguous(0, 8, 40), "Some(LocalCopyCall { symbol: \"static_copy_u32\", arguments: [10] })"},
      {contiguous(0, 0, 48), "Some(LocalCopyCall { symbol: \"copy_u64\", arguments: [1, 0] })"},
      {contiguous(0, 0, 56), "Some(LocalCopyCall { symbol: \"copy_u64\", arguments: [1, 1] })"},
      {contiguous(8, 16, 88), "Some(LocalCopyCall { symbol: \"copy_u64\", arguments: [1, 5] })"},
      {contiguous(0, 0, 96), "Some(LocalCopyCall { symbol: \"copy_u64\", arguments: [2, 0] })"},
      {contiguous(0, 0, 52), "Some(LocalCopyCall { symbol: \"static_copy_u32\", arguments: [13] })"},
      {contiguous(4, 0, 96), "Some(LocalCopyCall { symbol: \"static_copy_u32\", arguments: [24] })"},
      {contiguous(2, 0, 6), "Some(LocalCopyCall { symbol: \"static_copy_u16\", arguments: [3] })"},
      {contiguous(0, 6, 96), "Some(LocalCopyCall { symbol: \"static_copy_u16\", arguments: [48] })"},
      {contiguous(0, 0, 3), "None"},
      {contiguous(1, 0, 4), "None"},
      {contiguous(0, 0, 0), "None"},
      {strided(0, 0, 24, S{2, 12, 16, 16}),
       "Some(LocalCopyCall { symbol: \"copy_strided_u32\", arguments: [3, 2, 16, 16] })"},
      {strided(8, 16, 48, S{3, 16, 32, 24}),
       "Some(LocalCopyCall { symbol: \"copy_strided_u64\", arguments: [2, 3, 32, 24] })"},
      {strided(4, 0, 48, S{3, 16, 32, 24}),
       "Some(LocalCopyCall { symbol: \"copy_strided_u32\", arguments: [4, 3, 32, 24] })"},
      {strided(0, 0, 24, S{2, 12, 18, 16}), "None"},
      {strided(0, 0, 12, S{1, 12, 16, 16}), "None"},
      {strided(0, 0, 0, S{2, 0, 16, 16}), "None"},
      {strided(0, 0, 20, S{2, 12, 16, 16}), "None"},
      {strided(0, 0, 0, S{0x10000, 0x10000, 0x10000, 0x10000}), "None"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zel_platform::debug_string(local_copy_call(c.copy)), c.result)
        << zel_platform::debug_string(c.copy);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Lowered tiles run as lowered

tests::KernelArity arity() {
  // The counts fit the lowered steps: copy_u64 takes a source, two arguments and a destination,
  // which makes 4; the strided copies take four arguments and so 6.
  return {{"add_f16", 6},          {"copy_u64", 4},         {"static_copy_u32", 3},
          {"copy_strided_u64", 6}, {"copy_strided_u32", 6}, {"fill_zero_u64", 3}};
}
SymbolTable symbols() {
  SymbolTable table = tests::symbols();
  table.emplace(runtime_symbols::PATCH_ROW, 0x50018);
  table.emplace(runtime_symbols::STATIC_COPY_U16, 0x5001C);
  // The address is raised before it is used, so the first kernel lands at 0x51110 and the others
  // follow 0x10 apart.
  std::uint32_t address = 0x51100;
  for (const auto& [symbol, registers] : arity()) table.emplace(symbol, address += 0x10);
  return table;
}

// Emits every lowered tile and runs it as lowered (see `expect_runs_as_lowered`).
void emit_and_run(const Fixture& f, std::uint16_t execution) {
  const auto lowering = f.create(execution);
  ASSERT_TRUE(lowering.has_value()) << zel_platform::display_string(lowering.error());
  const SymbolTable table = symbols();
  std::vector<std::uint32_t> tile0_phases;
  for (std::uint16_t tile = 0; tile < execution; ++tile) {
    const auto program = lowering->lower_tile(tile);
    ASSERT_TRUE(program.has_value()) << zel_platform::display_string(program.error());
    const auto generated = emit(*program, table, HostProgram{}, CodegenOptions{});
    ASSERT_TRUE(generated.has_value()) << zel_platform::display_string(generated.error());
    expect_runs_as_lowered(*f.program, f.phases, *lowering, table, arity(), *program, *generated,
                           CodegenOptions{}, tile0_phases);
  }
}

TEST(TileProgramLowering, LoweredTilesRunAsLowered) {
  emit_and_run(two_tiles(), 4);
}

// Every tile has a run of a repeat whose body exchanges, also a tile without iterated values: expansion gives
// every tile a binding. Extra tiles then enter the phase as often as tile 0.
TEST(TileProgramLowering, EveryTileEntersRepeatedPhasesAlike) {
  Fixture f;
  // Set by hand because finish() is not used: project builds the work lists from the block
  // operations below.
  f.graph.tile_count = 4;
  for (std::uint32_t id = 0; id < 5; ++id) f.graph.shards.push_back(shard(id, 1, 2));
  f.graph.shards.push_back(shard(5, 1, 2));
  // Blocks 0 to 3 lie 0x80 apart, the size of 2 rows, and are iterated; block 4 is the argument
  // and gets no address.
  for (std::uint32_t id = 0; id < 4; ++id) f.place(id, 0x61000 + 0x80 * id);
  f.place(5, 0x70000);
  f.graph.kernel_runs = {add(4, 4, 5, 2)};
  low::graph::BlockRepeat repeat;
  repeat.count = 4;
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    low::graph::BlockRepeatBinding binding;
    binding.tile = tile;
    if (tile == 1) {
      binding.iterated = {RepeatIterated{
          {BlockValueId{0}, BlockValueId{1}, BlockValueId{2}, BlockValueId{3}}, BlockValueId{4}, 0, 8}};
    }
    repeat.bindings.push_back(std::move(binding));
  }
  repeat.body.operations = {
      low::graph::BlockOperation{low::graph::BlockOperation::Exchange{ExchangePhaseId{0}}},
      low::graph::BlockOperation{low::graph::BlockOperation::Compute{1, KernelRunId{0}}}};
  f.graph.body.operations = {
      low::graph::BlockOperation{low::graph::BlockOperation::Repeat{std::move(repeat)}}};
  // Tiles 0 and 2 do nothing but return in this phase, yet they still have to enter it in each
  // iteration.
  f.phases = {phase(0, {{RETURN}, {send(4), RETURN}, {RETURN}, {send(9), RETURN}})};
  f.program.emplace(LowProgram::project(std::make_shared<TileGraph>(f.graph), false));
  f.kernels = KernelBuildPlan::from_program(*f.program).value();
  ASSERT_EQ(f.program->repeat_runs.size(), 4u);
  // Four scheduled tiles plus two extra, which follow tile 0, a tile whose binding iterates over
  // nothing.
  emit_and_run(f, 6);
}

// Random sharing patterns: rows of a few structures whose address fields are often 0, phases inside and
// outside a repeat, repeat-patched rows. Every tile runs its own words in every phase and iteration.
TEST(TileProgramLowering, RandomSharedRowsRunTheirOwnWords) {
  zel_platform::CheckRng rng(0x726F7773);
  // Four draws in ten give 0; the rest are 1 to 0x3FFF.
  const auto address = [&rng]() -> std::uint32_t {
    return rng.uniform_inclusive(0, 9) < 4 ? 0 : rng.uniform_inclusive(1U, 0x3FFFU);
  };
  for (int random_case = 0; random_case < 60; ++random_case) {
    SCOPED_TRACE(random_case);
    Fixture f;
    const std::uint16_t tiles = rng.uniform_inclusive<std::uint16_t>(1, 4);
    const std::uint32_t count = rng.uniform_inclusive(1U, 3U);
    const std::uint32_t phase_count = rng.uniform_inclusive(1U, 7U);
    std::vector<TileWork> outside;
    std::vector<TileWork> inside;
    for (std::uint32_t id = 0; id < phase_count; ++id) {
      // The choice holds for all tiles, so a phase is either in every tile's repeat or in none.
      const bool repeated = rng.coin();
      std::vector<std::vector<std::uint32_t>> rows(tiles);
      for (auto& row : rows) {
        switch (rng.uniform_inclusive(0, 2)) {
          case 0:
            row = {send(address()), RETURN};
            break;
          case 1:
            row = {send(address()), delay(2), send(address()), RETURN};
            break;
          default:
            row = {RETURN};
        }
      }
      PhysicalExchangePhase scheduled = phase(id, std::move(rows));
      for (std::uint16_t tile = 0; tile < tiles && repeated; ++tile) {
        // A lone RETURN has no send to patch. In the other two structures word 0 is a send, which
        // is the word patched below.
        if (scheduled.programs[tile].size() == 1 || !rng.coin()) continue;
        std::vector<std::uint32_t> values;
        // One value per iteration; repeat lowering rejects any other number.
        for (std::uint32_t k = 0; k < count; ++k) values.push_back(send(address()));
        scheduled.repeat_patches[tile] = {exchange::ExchangeRowPatch{0, std::move(values)}};
      }
      f.phases.push_back(std::move(scheduled));
      (repeated ? inside : outside).push_back(exchange_work(id));
    }
    // Outside phases before and after the repeat, so shared rows cross it both ways.
    const std::size_t split = rng.uniform_inclusive<std::size_t>(0, outside.size());
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      TileWorkList list{tile, {outside.begin(), outside.begin() + static_cast<std::ptrdiff_t>(split)}};
      // One run is added per tile, in tile order, so run number and tile number agree. With no
      // repeated phase, no tile gets a repeat.
      if (!inside.empty()) {
        list.work.push_back(repeat_work(tile));
        f.runs.push_back(RepeatRun{{}, count, {}, {}, {}, TileWorkList{tile, inside}});
      }
      list.work.insert(list.work.end(), outside.begin() + static_cast<std::ptrdiff_t>(split), outside.end());
      f.tiles.push_back(std::move(list));
    }
    f.finish();
    emit_and_run(f, static_cast<std::uint16_t>(tiles + rng.uniform_inclusive<std::uint16_t>(0, 2)));
    // A fatal assertion in emit_and_run ends that function alone, so without this check the
    // remaining cases would still run.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace zel_codegen::tile
