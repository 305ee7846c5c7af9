/*
 * Builds small programs by hand with ProgramBuilder and checks how their shards are grouped, how
 * long they live and which addresses they get. Programs that should place go through place_valid,
 * which runs the placer and then the validator with the same data range and offset, so each of
 * those tests also checks the general rules before its own addresses. Programs or ranges that
 * should fail are compared by error text, either displayed or in debug form. Steps are numbered
 * per tile from 1 in the order work is appended, so the order of builder calls decides the
 * expected lifetimes.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "zel_codegen/place/mod.hpp"
#include "zel_codegen/place/test_support.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::place {

using low::LowProgram;
using low::graph::BlockValueId;
using mid::layout::MemoryClass;
namespace {

using low::RepeatRun;
using low::graph::RepeatCarried;
using low::graph::RepeatInvariant;
using low::graph::RepeatIterated;
using test_support::ProgramBuilder;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsErrDebug;
using zel_platform::testing::IsOk;

using test_support::kInterleaved;
using test_support::kStandard;
// The range ends at 0x80000, where interleaved memory begins. The test of bad ranges shows that a
// start of 0x586DF or an end of 0x80001 is refused, so widening this range at either side would
// make the other tests fail.
constexpr AddressPair kDataRange{0x586E0, 0x80000};

// All bindings and the body start empty. Callers fill them in before handing the run to
// ProgramBuilder::repeat, which stores it by move.
RepeatRun run(std::uint16_t tile) {
  return RepeatRun{{}, 2, {}, {}, {}, low::TileWorkList{tile, {}}};
}

std::uint32_t address(const Placement& placement, BlockValueId shard) {
  return placement.shard_addresses.at(shard);
}

// Places and validates; the placement must succeed.
Placement place_valid(const LowProgram& program, std::optional<AddressPair> data_range = kDataRange,
                      std::uint32_t offset = 0) {
  // The validator below must get the same range and offset as the placer, since both decide which
  // addresses a class may use.
  auto placement = place_with_offset(program, data_range, offset);
  // ASSERT_TRUE needs a function returning void, so this records the failure and the next line
  // returns an empty placement. The message is evaluated only when the check fails, so error() is
  // not read from a success.
  EXPECT_TRUE(placement.has_value()) << zel_platform::display_string(placement.error());
  if (!placement) return {};
  EXPECT_THAT(validate_placement(program, *placement, data_range, offset), IsOk());
  return *placement;
}

// A two-tile program with a kernel, a copy, an exchange between the tiles, a tile-local exchange and a
// repeat with carried, invariant and iterated bindings.
struct Fixture {
  ProgramBuilder builder{2};
  BlockValueId input, weights, sum, copied, received, local_source, local_destination;
  BlockValueId initial, argument, yielded, result, invariant_input, invariant_argument, current, output;
  std::vector<BlockValueId> blocks;

  // Shard ids follow the order of creation and steps follow the order of appending. Each
  // exchange() call adds an item to both tiles' lists, so tile 0 runs kernel (1), copy (2) and two
  // exchanges (3, 4), although the second exchange moves data only within tile 1. Moving any of
  // these calls changes the lifetimes expected below.
  Fixture() {
    input = builder.shard(0, 256);
    weights = builder.shard(0, 512, kInterleaved);
    sum = builder.shard(0, 256);
    copied = builder.shard(0, 256);
    received = builder.shard(1, 256);
    local_source = builder.shard(1, 100);
    local_destination = builder.shard(1, 100);
    initial = builder.shard(1, 64);
    argument = builder.shard(1, 64);
    yielded = builder.shard(1, 64);
    result = builder.shard(1, 64);
    invariant_input = builder.shard(1, 32);
    invariant_argument = builder.shard(1, 32);
    // Three blocks of 48 bytes match the stride of 48 given to the iterated binding, so they can
    // lie back to back: offsets 0, 48 and 96 from the first.
    for (int k = 0; k < 3; ++k) blocks.push_back(builder.shard(1, 48));
    current = builder.shard(1, 48);
    output = builder.shard(1, 64);
    builder.input({input});
    builder.on(0, builder.kernel({input, weights}, sum));
    builder.on(0, builder.copy(sum, copied));
    builder.exchange(copied, {received});
    builder.exchange(local_source, {local_destination});
    RepeatRun repeat = run(1);
    repeat.carried = {RepeatCarried{initial, argument, yielded, result}};
    repeat.invariants = {RepeatInvariant{invariant_input, invariant_argument}};
    repeat.iterated = {RepeatIterated{blocks, current, 48, 16}};
    // The body reads `received` directly, with no binding for it. That read at step 4 is what ends
    // its expected lifetime.
    repeat.body.work.push_back(builder.kernel({argument, invariant_argument, current, received}, yielded));
    builder.on(1, builder.repeat(std::move(repeat)));
    builder.on(1, builder.kernel({result}, output));
    builder.output({output});
  }
};

// Compares the analysis with values worked out by hand from the fixture. Raw lifetimes from
// collect_lifetimes belong to single shards, while those in the analysis are merged over a group
// and stored at its representative.
TEST(PlacementAnalysisTest, FixtureGroupsRequirementsAndLifetimes) {
  Fixture f;
  const LowProgram program = f.builder.build();
  const auto analysis = PlacementAnalysis::create(program);
  ASSERT_TRUE(analysis.has_value());
  // Carried bindings share one storage, represented by `initial`; the first iterated block joins `current`.
  for (const BlockValueId shard : {f.argument, f.yielded, f.result}) {
    EXPECT_EQ(analysis->representatives[shard.index()], f.initial.value);
  }
  // Only the first block shares storage with `current`. The other two stay separate shards and are
  // tied to it through the iterated group checked below.
  EXPECT_EQ(analysis->representatives[f.current.index()], f.blocks[0].value);
  EXPECT_EQ(analysis->representatives[f.invariant_argument.index()], f.invariant_input.value);
  ASSERT_EQ(analysis->iterated.size(), 1U);
  EXPECT_EQ(analysis->iterated[0], (IteratedGroup{f.blocks, 48, 16, 1}));
  // A copy aligns both ends to 8; a tile-local exchange separates both ends; an exchange between tiles does
  // not.
  EXPECT_EQ(analysis->requirements[f.copied.index()], (Requirement{8, 0, false}));
  // `sum` is written by a kernel and read by the copy. Kernels from the builder ask for no
  // alignment, so the 8 comes from the copy alone.
  EXPECT_EQ(analysis->requirements[f.sum.index()], (Requirement{8, 0, false}));
  EXPECT_TRUE(analysis->requirements[f.local_source.index()].separated);
  EXPECT_TRUE(analysis->requirements[f.local_destination.index()].separated);
  EXPECT_FALSE(analysis->requirements[f.received.index()].separated);
  // Tile 1: exchange (1), exchange (2), repeat entry (3), body kernel (4), exit (5), kernel (6), end (7).
  const auto lifetimes = collect_lifetimes(program);
  // Being a graph input makes the shard live from step 0, before any work, until the kernel reads
  // it at step 1.
  EXPECT_EQ(lifetimes[f.input.index()], (Lifetime{0, 1, true}));
  EXPECT_EQ(lifetimes[f.received.index()], (Lifetime{1, 4, true}));
  EXPECT_EQ(lifetimes[f.initial.index()], (Lifetime{3, 5, true}));
  // The last block is live from repeat entry to exit, like the first, because each iteration may
  // read a different block.
  EXPECT_EQ(lifetimes[f.blocks[2].index()], (Lifetime{3, 5, true}));
  EXPECT_EQ(lifetimes[f.result.index()], (Lifetime{3, 6, true}));
  // A graph output stays live to the end step, here 7, one past the kernel that writes it.
  EXPECT_EQ(lifetimes[f.output.index()], (Lifetime{6, 7, true}));
  // The group's lifetime is the union of its members': `initial` spans 3 to 5 and `result` 3 to 6,
  // which gives 3 to 6. With 5 as the end, the storage could be handed on while the last kernel
  // still reads it.
  EXPECT_EQ(analysis->lifetimes[f.initial.index()], (Lifetime{3, 6, true}));
}

// A run or copy that a list names at several steps keeps its shards live from the first to the last of them,
// across the other items and however far apart the runs sit in their tables.
TEST(PlacementAnalysisTest, WorkNamedAtSeveralStepsSpansThemAll) {
  ProgramBuilder builder(1);
  // Shards 0-1 feed and leave `kernel`, 2-3 are `copy`'s ends, 4-5 feed and leave `late`, which the run
  // table holds before `kernel`.
  std::vector<BlockValueId> shards;
  for (int k = 0; k < 6; ++k) shards.push_back(builder.shard(0, 16));
  const auto late = builder.kernel({shards[4]}, shards[5]);
  const auto kernel = builder.kernel({shards[0]}, shards[1]);
  const auto copy = builder.copy(shards[2], shards[3]);
  // Steps: kernel (1), copy (2), late (3), copy (4), kernel (5), kernel (6).
  for (const auto& work : {kernel, copy, late, copy, kernel, kernel}) builder.on(0, work);
  const auto lifetimes = collect_lifetimes(builder.build());
  // `kernel` runs at steps 1, 5 and 6, so its shards span 1 to 6 even though other work lies
  // between. `copy` runs at 2 and 4, and `late` once at 3. No shard is a graph input or output, so
  // none reaches step 0 or the end step.
  const Lifetime expected[] = {{1, 6, true}, {1, 6, true}, {2, 4, true},
                               {2, 4, true}, {3, 3, true}, {3, 3, true}};
  for (std::size_t k = 0; k < shards.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(lifetimes[shards[k].index()], expected[k]);
  }
}

TEST(PlaceWithOffsetTest, FixturePlacesEveryShardValidly) {
  Fixture f;
  const LowProgram program = f.builder.build();
  // The second range holds 4 bytes, less than the smallest shard, so standard shards have to go to
  // 0x80000 and above. The third has no range at all and an offset just under 0x8000, the value at
  // which another test expects an arithmetic overflow.
  for (const auto& [range, offset] : std::vector<std::pair<std::optional<AddressPair>, std::uint32_t>>{
           {kDataRange, 0}, {AddressPair{0x586E0, 0x586E4}, 0x100}, {std::nullopt, 0x7F00}}) {
    const Placement placement = place_valid(program, range, offset);
    // These equalities restate the grouping in terms of addresses: a carried argument sits on its
    // initial value and the current block on the first iterated one.
    EXPECT_EQ(address(placement, f.argument), address(placement, f.initial));
    EXPECT_EQ(address(placement, f.current), address(placement, f.blocks[0]));
    EXPECT_EQ(address(placement, f.copied) % 8, 0U);
    // There is one list of auxiliary ranges per tile, and the fixture has two tiles.
    EXPECT_EQ(placement.tile_auxiliary_ranges.size(), 2U);
  }
}

// Starts from a valid placement and breaks one thing per case. The validator reports the first
// broken rule, so each edit must leave the rules checked earlier intact, or the expected message
// would change.
TEST(ValidatePlacementTest, NamesTheFirstRuleABrokenPlacementBreaks) {
  Fixture f;
  const LowProgram program = f.builder.build();
  const Placement valid = place_valid(program);
  // Works on a fresh copy each time, so the cases do not affect one another. The parameter
  // `address` hides the helper function of that name inside the lambda.
  const auto moved = [&](BlockValueId shard, std::uint32_t address) {
    Placement placement = valid;
    placement.shard_addresses.assign(shard, address);
    return placement;
  };
  struct Case {
    const char* name;
    Placement placement;
    std::string error;
  };
  Placement unplaced;
  unplaced.tile_auxiliary_ranges = valid.tile_auxiliary_ranges;
  // Copies every address but that of `output`, which leaves the missing address as the only
  // difference from the valid placement.
  for (const auto& [shard, address] : valid.shard_addresses) {
    if (shard != f.output) unplaced.shard_addresses.assign(shard, address);
  }
  Placement auxiliary = valid;
  // Covers the first 4 bytes of `input`. The entry goes in list 0 because `input` is on tile 0.
  auxiliary.tile_auxiliary_ranges[0].emplace_back(address(valid, f.input), address(valid, f.input) + 4);
  const std::uint32_t copied = address(valid, f.copied);
  const std::uint32_t local = address(valid, f.local_source);
  // Apart from `argument`, the moved shards share storage with no other shard, so moving them
  // cannot trip the group address rule first. Adding 4 to an address that is a multiple of 8
  // breaks alignment, while adding 0x40 keeps it a multiple of 8 and breaks only the element
  // boundary.
  const Case cases[] = {
      {"a shard without an address", unplaced, fmt::format("shard {} has no address", f.output.value)},
      {"a member away from its group", moved(f.argument, address(valid, f.initial) + 64),
       fmt::format("shard {} is not at its group's address", f.argument.value)},
      {"a misaligned group", moved(f.copied, copied + 4),
       fmt::format("group {} at {:#x} is not aligned to 8", f.copied.value, copied + 4)},
      {"a group outside its region", moved(f.input, 0x1000),
       fmt::format("group {} at 0x1000 lies outside its region", f.input.value)},
      {"a separated group off an element boundary", moved(f.local_source, local + 0x40),
       fmt::format("separated group {} at {:#x} is not on an element boundary", f.local_source.value,
                   local + 0x40)},
      // `copied` reuses bytes of `input`, dead by then: `sum` moved there overlaps `input`, live with it.
      {"live groups that overlap", moved(f.sum, copied),
       fmt::format("live groups {} and {} overlap", f.input.value, f.sum.value)},
      {"an auxiliary range over a group", auxiliary,
       fmt::format("auxiliary range {:#x}..{:#x} overlaps group {}", address(valid, f.input),
                   address(valid, f.input) + 4, f.input.value)},
  };
  // All cases are checked against the same program, range and offset that gave the valid
  // placement, so the edit is the only possible cause of the error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(validate_placement(program, c.placement, kDataRange, 0),
                IsErr("placement invariant failed: " + c.error));
  }
}

TEST(PlaceWithOffsetTest, AliasChainSharesTheFirstShardsAddress) {
  // A before B in the table, A aliases B and B aliases C: one group represented by A.
  ProgramBuilder builder(1);
  const BlockValueId a = builder.shard(0, 64);
  const BlockValueId b = builder.shard(0, 64);
  const BlockValueId c = builder.shard(0, 64);
  // ProgramBuilder::alias can only point at a shard that already exists. These aliases point at
  // later ids, so the definitions are rewritten once all three shards are in the table.
  builder.graph().shards[a.index()].definition = {low::graph::ShardDefinition::Alias{b}};
  builder.graph().shards[b.index()].definition = {low::graph::ShardDefinition::WritableAlias{c}};
  builder.on(0, builder.kernel({a}, c));
  const LowProgram program = builder.build();
  // Uniting `a` with `b` keeps `a`, and uniting `b` with `c` then extends the same group, so all
  // three entries are 0.
  EXPECT_EQ(PlacementAnalysis::create(program)->representatives, (std::vector<std::uint32_t>{0, 0, 0}));
  const Placement placement = place_valid(program);
  EXPECT_EQ(address(placement, a), address(placement, b));
  EXPECT_EQ(address(placement, a), address(placement, c));
}

TEST(PlaceWithOffsetTest, MalformedProgramsFailBeforeAnythingIsPlaced) {
  struct Case {
    const char* name;
    // Each edit receives an empty builder for two tiles and adds the one malformed construct.
    // Several go through graph() because the builder's own helpers would not produce such a shard.
    std::function<void(ProgramBuilder&)> edit;
    const char* debug;
  };
  const std::vector<Case> cases = {
      {"alias across tiles",
       [](ProgramBuilder& b) {
         // alias() takes the tile from its target, so the second shard is made by copying the
         // first and then changing its id, tile and definition. The id must be 1 to match its
         // index in the table.
         const auto target = b.shard(0, 16);
         b.graph().shards.push_back(b.graph().shards[target.index()]);
         b.graph().shards.back().id = BlockValueId(1);
         b.graph().shards.back().tile = 1;
         b.graph().shards.back().definition = {low::graph::ShardDefinition::Alias{target}};
       },
       "IncompatibleAlias"},
      {"group mixing classes",
       [](ProgramBuilder& b) {
         const auto target = b.shard(0, 16, kInterleaved);
         // alias() also copies the memory class, so the class of the new shard is changed
         // afterwards.
         b.alias(target);
         low::test_support::edit_tensor_type(b.graph().shards.back(), [](mid::layout::TensorType& type) {
           type.format.layout.memory_class = kStandard;
         });
       },
       "IncompatibleAlias"},
      {"alias to a missing shard",
       [](ProgramBuilder& b) {
         // The shard itself gets id 0 and is the only one, so 7 names nothing in the table. The
         // error carries the missing id.
         b.shard(0, 16, kStandard, {low::graph::ShardDefinition::Alias{BlockValueId(7)}});
       },
       "InvalidAlias(7)"},
      {"empty iterated binding",
       [](ProgramBuilder& b) {
         // With no blocks there is no first block for the argument to join. The error is the one
         // for a bad stride, not the one for a bad alias.
         RepeatRun repeat = run(0);
         repeat.iterated = {RepeatIterated{{}, b.shard(0, 16), 16, 4}};
         b.on(0, b.repeat(std::move(repeat)));
       },
       "IteratedStride"},
      {"carried binding across tiles",
       [](ProgramBuilder& b) {
         RepeatRun repeat = run(0);
         const auto x = b.shard(0, 16);
         const auto y = b.shard(1, 16);
         // Only the argument `y` is on tile 1; the other three members are the same shard on tile
         // 0. A carried binding shares one storage, which cannot span two tiles.
         repeat.carried = {RepeatCarried{x, y, x, x}};
         b.on(0, b.repeat(std::move(repeat)));
       },
       "IncompatibleAlias"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramBuilder builder(2);
    c.edit(builder);
    EXPECT_THAT(place_with_offset(builder.build(), kDataRange, 0), IsErrDebug(c.debug));
  }
  // The program has no shards, so the failure comes from the offset of 0x8000 itself and not from
  // a lack of space.
  EXPECT_THAT(place_with_offset(ProgramBuilder(1).build(), std::nullopt, 0x8000),
              IsErr("placement arithmetic overflowed"));
}

// The three ranges are an empty one, one starting a byte below 0x586E0 and one ending a byte past
// 0x80000. Nothing needs placing, which is why the error reports 0 bytes.
TEST(PlaceWithOffsetTest, BadDataRangesAreOutOfMemoryOnTileZero) {
  const LowProgram program = ProgramBuilder(1).build();
  for (const AddressPair& range :
       {AddressPair{0x586E0, 0x586E0}, AddressPair{0x586DF, 0x60000}, AddressPair{0x60000, 0x80001}}) {
    EXPECT_THAT(place_with_offset(program, range, 0),
                IsErr("tile 0 has insufficient Zel21Standard SRAM for 0 bytes"));
  }
  EXPECT_THAT(place_with_offset(program, AddressPair{0x586E0, 0x586E0}, 0),
              IsErrDebug("OutOfMemory { tile: 0, class: Zel21Standard, bytes: 0 }"));
}

// Fault: a group's lifetime used to start at step 0 whatever its members' steps, so nothing was ever reused.
TEST(PlaceWithOffsetTest, StorageOfADeadGroupIsReused) {
  // `x` and `a` are live over steps 1 to 2, `y` and `b` over steps 3 to 4. The two pairs never
  // meet in time, so the later pair can take over the earlier pair's bytes.
  ProgramBuilder builder(1);
  const BlockValueId x = builder.shard(0, 0x1000);
  const BlockValueId y = builder.shard(0, 0x1000);
  const BlockValueId a = builder.shard(0, 0x1000);
  const BlockValueId b = builder.shard(0, 0x1000);
  builder.on(0, builder.kernel({a}, x));  // step 1
  builder.on(0, builder.kernel({x}, a));  // step 2
  builder.on(0, builder.kernel({b}, y));  // step 3
  builder.on(0, builder.kernel({y}, b));  // step 4
  const LowProgram program = builder.build();
  const Placement placement = place_valid(program);
  EXPECT_EQ(address(placement, y), address(placement, x));

  // Members touched at 5 and 3 merge to (3, 5).
  ProgramBuilder late(1);
  const BlockValueId root = late.shard(0, 16);
  const BlockValueId member = late.alias(root);
  const BlockValueId other = late.shard(0, 16);
  // The kernels that use only `other` are there to advance the step count, so that `member` is
  // first touched at 3 and `root` at 5.
  for (int step = 1; step <= 2; ++step) late.on(0, late.kernel({other}, other));
  late.on(0, late.kernel({other}, member));  // step 3
  late.on(0, late.kernel({other}, other));
  late.on(0, late.kernel({root}, other));  // step 5
  const auto analysis = PlacementAnalysis::create(late.build());
  ASSERT_TRUE(analysis.has_value());
  // The alias is united first, so it represents the group.
  EXPECT_EQ(analysis->representatives[root.index()], member.value);
  // The group must take the smallest first step and the largest last step of its members,
  // whichever of them is visited first. Here the representative itself is touched only at 3.
  EXPECT_EQ(analysis->lifetimes[member.index()], (Lifetime{3, 5, true}));
}

// Fault: only the first iterated input was checked; the others could lie outside the table, on another tile
// or in another memory class.
TEST(PlaceWithOffsetTest, EveryIteratedInputIsChecked) {
  // `first` is well formed in every case, so an error can only come from the second input. A null
  // `debug` marks the case that must place.
  struct Case {
    const char* name;
    std::uint16_t tile;
    MemoryClass memory_class;
    bool missing;
    const char* debug;
  };
  const Case cases[] = {
      {"well formed", 0, kStandard, false, nullptr},
      {"outside the table", 0, kStandard, true, "InvalidAlias(99)"},
      {"another tile", 1, kStandard, false, "IncompatibleAlias"},
      {"another class", 0, kInterleaved, false, "IncompatibleAlias"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramBuilder builder(2);
    const BlockValueId first = builder.shard(0, 32);
    // Id 99 is used without creating a shard, so it lies far past the end of the small table.
    const BlockValueId second = c.missing ? BlockValueId(99) : builder.shard(c.tile, 32, c.memory_class);
    const BlockValueId argument = builder.shard(0, 32);
    RepeatRun repeat = run(0);
    repeat.iterated = {RepeatIterated{{first, second}, argument, 32, 4}};
    repeat.body.work.push_back(builder.kernel({argument}, argument));
    builder.on(0, builder.repeat(std::move(repeat)));
    const LowProgram program = builder.build();
    if (!c.debug) {
      const Placement placement = place_valid(program);
      // Blocks of one iterated binding are a stride apart, in list order: the second lies 32 bytes
      // after the first.
      EXPECT_EQ(address(placement, second) - address(placement, first), 32U);
      continue;
    }
    EXPECT_THAT(place_with_offset(program, kDataRange, 0), IsErrDebug(c.debug));
  }
}

// Separation widens the distance between iterated blocks from the stride of 128 bytes to a whole
// memory element. The three ranges put the blocks below 0x80000, above it because 4 bytes hold
// nothing, and above it because there is no range.
TEST(PlaceWithOffsetTest, SeparatedIteratedBlocksSitOneElementApart) {
  for (const auto& range :
       std::vector<std::optional<AddressPair>>{kDataRange, AddressPair{0x586E0, 0x586E4}, std::nullopt}) {
    ProgramBuilder builder(1);
    std::vector<BlockValueId> blocks;
    for (int k = 0; k < 3; ++k) blocks.push_back(builder.shard(0, 128));
    const BlockValueId current = builder.shard(0, 128);
    const BlockValueId sum = builder.shard(0, 128);
    RepeatRun repeat = run(0);
    // The stride of 128 equals the block size, so without the separation below the blocks would
    // lie back to back.
    repeat.iterated = {RepeatIterated{blocks, current, 128, 8}};
    // The kernel's result must not share an element with the current block.
    repeat.body.work.push_back(
        builder.kernel({current}, sum,
                       {{mid::operator_::MemoryOperand{mid::operator_::MemoryOperand::Output{}},
                         mid::operator_::MemoryOperand{mid::operator_::MemoryOperand::Input{0}}}}));
    // `current` shares storage with the first block, so the kernel's demand on `current` reaches
    // the whole iterated group.
    builder.on(0, builder.repeat(std::move(repeat)));
    const LowProgram program = builder.build();
    const Placement placement = place_valid(program, range);
    const std::uint32_t first = address(placement, blocks[0]);
    // The element size depends on where the blocks landed: 0x4000 below 0x80000 and 0x8000 from
    // there on. In the data range the first boundary is 0x5C000, so up to 0x80000 there are nine
    // elements for the three blocks and `sum`.
    const std::uint32_t element = first < 0x80000 ? 0x4000 : 0x8000;
    EXPECT_EQ(first % element, 0U);
    EXPECT_EQ(address(placement, blocks[1]) - first, element);
    EXPECT_EQ(address(placement, blocks[2]) - address(placement, blocks[1]), element);
    if (range == kDataRange) {
      EXPECT_LT(first, 0x80000U);
    }
    if (!range) {
      EXPECT_GE(first, 0x80000U);
    }
  }
}

TEST(PlaceWithOffsetTest, RegionsClassesAndUnusedRanges) {
  ProgramBuilder builder(2);
  const BlockValueId standard = builder.shard(0, 64);
  const BlockValueId interleaved = builder.shard(0, 64, kInterleaved);
  builder.on(0, builder.kernel({standard}, interleaved));
  const LowProgram program = builder.build();
  // Without a data range standard shards go to 0x80000, without the offset.
  const Placement none = place_valid(program, std::nullopt, 0x100);
  // The offset moves only interleaved shards, to 0x80000 + 0x100. The standard shard uses the
  // bytes underneath, and its 64 bytes end at 0x80040, well short of the interleaved one.
  EXPECT_EQ(address(none, interleaved), 0x80100U);
  EXPECT_EQ(address(none, standard), 0x80000U);
  // A tile with nothing to place reports its whole regions.
  const Placement data = place_valid(program, kDataRange, 0);
  EXPECT_EQ(address(data, standard), 0x586E0U);
  // Tile 1 has no shards, so both regions come back whole and in address order.
  EXPECT_EQ(data.tile_auxiliary_ranges[1], (std::vector<AddressPair>{kDataRange, {0x80000, 0xE7BB0}}));
}

TEST(PlaceWithOffsetTest, ARequestThatFitsNowhereLogsAndFails) {
  ProgramBuilder builder(1);
  // 0x70000 is 458752 bytes, but interleaved memory from 0x80000 to 0xE7BB0 holds only 424880. The
  // data range cannot help, since it lies below the addresses open to this class.
  const BlockValueId big = builder.shard(0, 0x70000, kInterleaved);
  builder.on(0, builder.kernel({big}, big));
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Debug,
                                                                              "zel_codegen::place");
  // The subscriber must be installed before placing and stay in scope while it runs, or the events
  // would not be captured.
  const zel_platform::log::ScopedSubscriber scoped(capture);
  EXPECT_THAT(place_with_offset(builder.build(), kDataRange, 0),
              IsErr("tile 0 has insufficient Zel21Interleaved SRAM for 458752 bytes"));
  const auto events = capture->events_with_message("tile allocation does not fit");
  ASSERT_EQ(events.size(), 1U);
  std::vector<std::string> names;
  for (const auto& [name, value] : events[0].fields) names.push_back(name);
  // Comparing whole vectors fixes the order of the fields as well as their names, so adding or
  // reordering a log field means changing this list.
  EXPECT_EQ(names, (std::vector<std::string>{"tile", "class", "bytes", "alignment", "first", "last", "free",
                                             "active", "tensor_type"}));
  EXPECT_EQ(events[0].field("class"), "Zel21Interleaved");
  EXPECT_EQ(events[0].field("bytes"), "458752");
  // The summary event belongs to success, so a failed placement must not log it.
  EXPECT_TRUE(capture->events_with_message("placed tile storage").empty());
}

// Six values live from the start, five of interleaved class above the offset 0x3BC0 and a standard one too
// large for the data range: they fit only with the standard one at the bottom of interleaved memory, where
// first fit has put interleaved values.
TEST(PlaceWithOffsetTest, ValuesThatFitOnlySideBySideArePlaced) {
  ProgramBuilder builder(1);
  std::vector<BlockValueId> values;
  // These five add up to 272342 bytes and the standard value brings the total to 410063. Memory
  // from 0x80000 to 0xE7BB0 has 424880 bytes, but only 409584 remain above the offset of 15296, so
  // the standard value has to use space below the offset.
  for (const std::uint32_t bytes : {86867U, 81168U, 58356U, 29706U, 16245U})
    values.push_back(builder.shard(0, bytes, kInterleaved));
  values.push_back(builder.shard(0, 137721));
  // As inputs all six are live at step 0, so no two can share bytes.
  builder.input(values);
  // This range holds 124272 bytes, fewer than the 137721 of the standard value, which is thereby
  // forced to 0x80000 or above.
  const Placement placement = place_valid(builder.build(), AddressPair{0x5DBA0, 0x7C110}, 0x3BC0);
  EXPECT_EQ(address(placement, values.back()), 0x80000U);
}

TEST(PlaceWithOffsetTest, ResultDoesNotDependOnTheThreadCount) {
  ProgramBuilder builder(16);
  for (std::uint16_t tile = 0; tile < 16; ++tile) {
    std::vector<BlockValueId> shards;
    for (std::uint32_t k = 0; k < 12; ++k) {
      // Sizes differ by tile and by position, from 64 bytes up to 64 * 27 = 1728, so a result
      // stored under the wrong tile would show up in the comparison.
      shards.push_back(builder.shard(tile, 64 * (k + tile + 1), k % 3 == 0 ? kInterleaved : kStandard));
    }
    // Each kernel reads the previous shard and writes the next, so shard k is live at steps k and
    // k + 1. Neighbours must not overlap, while shards further apart may reuse bytes.
    for (std::uint32_t k = 1; k < shards.size(); ++k)
      builder.on(tile, builder.kernel({shards[k - 1]}, shards[k]));
  }
  const LowProgram program = builder.build();
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Debug,
                                                                              "zel_codegen::place");
  const zel_platform::log::ScopedSubscriber scoped(capture);
  const auto one =
      zel_platform::pool::with_thread_limit(1, [&] { return place_with_offset(program, kDataRange, 0); });
  const auto eight =
      zel_platform::pool::with_thread_limit(8, [&] { return place_with_offset(program, kDataRange, 0); });
  ASSERT_TRUE(one.has_value());
  // Compares the complete placements, auxiliary ranges included, and not just the addresses.
  EXPECT_EQ(*one, *eight);
  const auto events = capture->events_with_message("placed tile storage");
  // Two placements log two events, so the summary is written once per program and not once per
  // tile. The 192 shards are 16 tiles times 12.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].field("tiles"), "16");
  EXPECT_EQ(events[0].field("shards"), "192");
}

}  // namespace
}  // namespace zel_codegen::place
