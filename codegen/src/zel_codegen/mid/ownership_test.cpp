// Parameter tile assignment: the chosen rotations against a full recomputation of the per-tile loads, the
// errors, and the sharing of offsets within a storage group.
#include "zel_codegen/mid/ownership.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "zel_codegen/mid/test_support/rewrite.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::mid::ownership {
namespace {

using namespace mid::test_support;
using graph::GraphInputKind;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsErrDebug;
using zel_platform::testing::IsOk;

// A [rows, 16] half-precision value whose rows are cut over `tiles` tiles (tile i holds part i).
TensorType rows_on(std::uint16_t tiles, std::uint32_t rows = 64) {
  // With the default 64 rows a value takes 64 * 16 * 2 = 2048 bytes, so rows_on(2) puts 1024 bytes
  // on each of two tiles. The offsets expected below follow from these sizes.
  return tensor({rows, 16}, tiles, {cut(end(2), tiles)});
}

// After the first parameter tiles 0 and 1 hold 1024 bytes each. For the second, rotations 0 and 1
// would both stack a tile to 2048, while rotation 2 keeps the maximum at 1024.
TEST(AssignParameterTiles, SpreadsEqualParametersOverTheTiles) {
  ProgramBuilder builder(4);
  builder.input(GraphInputKind::Parameter, rows_on(2));
  builder.input(GraphInputKind::Parameter, rows_on(2));
  builder.input(GraphInputKind::Host, rows_on(2));
  ASSERT_THAT(assign_parameter_tiles(builder.program), IsOk());
  // The first parameter starts on an empty table; the second avoids its tiles; the host input stays.
  EXPECT_EQ(offsets(builder.program), (std::vector<std::uint16_t>{0, 2, 0}));
}

TEST(AssignParameterTiles, WithoutParametersChangesNothing) {
  ProgramBuilder builder(4);
  builder.input(GraphInputKind::Host, rows_on(2));
  builder.value(rows_on(4));
  // A nonzero offset on a value that belongs to no parameter shows that the assignment leaves it
  // alone instead of resetting it to 0.
  builder.program.values[1].tile_offset = 3;
  const MidProgram before = builder.program;
  ASSERT_THAT(assign_parameter_tiles(builder.program), IsOk());
  EXPECT_EQ(builder.program, before);
}

// Groups are placed one after another on a running load table. The second parameter goes to tiles
// 1 and 2, as rotation 0 would raise tile 0 to 3072 bytes. The table is then 2048, 1024, 1024, 0,
// so the staged 2048 bytes fit best on tile 3, where the maximum stays at 2048.
TEST(AssignParameterTiles, ValuesOfOneStorageGroupShareTheOffset) {
  ProgramBuilder builder(4);
  builder.input(GraphInputKind::Parameter, rows_on(1));                            // 2048 bytes on tile 0
  const MidValueId second = builder.input(GraphInputKind::Parameter, rows_on(2));  // 1024 on each of two
  // A staging value of the second parameter (same origin) and a value sharing its storage.
  const MidValueId staged = builder.value(rows_on(1));
  // The origin links this value to the parameter although it is not a program input itself; its
  // storage group stays its own.
  builder.program.values[staged.index()].origin = builder.program.values[second.index()].origin;
  const MidValueId alias = builder.value(rows_on(2));
  builder.program.values[alias.index()].storage_group = second;
  ASSERT_THAT(assign_parameter_tiles(builder.program), IsOk());
  const std::vector<std::uint16_t> result = offsets(builder.program);
  EXPECT_EQ(result[second.index()], 1);
  EXPECT_EQ(result[alias.index()], 1);
  // The staged value forms its own group, placed on the one tile still empty.
  EXPECT_EQ(result[staged.index()], 3);
}

// Layout errors are reported for host inputs as well as parameters, even though only parameters
// are given a rotation.
TEST(AssignParameterTiles, RejectsLayoutsThatDoNotFitTheProgram) {
  struct Case {
    const char* name;
    GraphInputKind kind;
    TensorType type;
    const char* message;
  };
  // In the unresolvable case the cut names the third axis from the end of a shape with two. The
  // last shard holds 65536 * 16384 elements of 4 bytes, which is exactly 2^32 and one more than 32
  // bits can express.
  const Case cases[] = {
      {"host input on too many tiles", GraphInputKind::Host, rows_on(8),
       "layout requires 8 tiles but the graph has 4"},
      {"parameter on too many tiles", GraphInputKind::Parameter, rows_on(5),
       "layout requires 5 tiles but the graph has 4"},
      {"no tiles", GraphInputKind::Host, tensor({4, 16}, 0, {}), "layout has an empty tile group"},
      {"layout that does not resolve", GraphInputKind::Parameter, tensor({4, 16}, 4, {cut(end(3), 4)}),
       "axis FromEnd(3) is outside rank 2"},
      {"shard of 2^32 bytes", GraphInputKind::Parameter, tensor({65536, 16384}, 1, {}, {}, kF32),
       "tensor storage size overflowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramBuilder builder(4);
    builder.input(c.kind, c.type);
    EXPECT_THAT(assign_parameter_tiles(builder.program), IsErr(c.message));
  }
  // The same failure as the first case, checked through its debug form, which shows the error
  // variant and both tile counts rather than the message.
  ProgramBuilder builder(4);
  builder.input(GraphInputKind::Host, rows_on(8));
  EXPECT_THAT(assign_parameter_tiles(builder.program),
              IsErrDebug("Layout(TileCapacity { declared: 8, available: 4 })"));
}

// Random mixes of parameters and host inputs are assigned, then the test repeats the placement in
// input order with a table of its own. Order matters, because each parameter is scored against the
// loads left by those before it.
TEST(AssignParameterTiles, EveryRotationMinimisesTheFullLoadTable) {
  zel_platform::CheckRng rng(0x6f776e6572);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const auto tiles = rng.uniform_inclusive<std::uint16_t>(2, 12);
    ProgramBuilder builder(tiles);
    const int parameters = rng.uniform_inclusive(1, 6);
    for (int p = 0; p < parameters; ++p) {
      // At most as many parts as the program has tiles, and at least as many rows as parts, so the
      // assignment is expected to succeed in every round.
      const auto parts = rng.uniform_inclusive<std::uint16_t>(1, tiles);
      const auto rows = rng.uniform_inclusive<std::uint32_t>(parts, 96);
      builder.input(rng.coin() ? GraphInputKind::Parameter : GraphInputKind::Host, rows_on(parts, rows));
    }
    ASSERT_THAT(assign_parameter_tiles(builder.program), IsOk());

    // Replay: each parameter's offset must be the smallest rotation minimising the largest load of the table
    // rebuilt in full with its shards added.
    std::vector<std::uint64_t> loads(tiles, 0);
    for (const MidInput& input : builder.program.inputs) {
      const MidValue& value = builder.program.values[input.value.index()];
      // Host inputs keep offset 0 and add nothing to the table, so they must not influence the
      // parameters after them.
      if (input.kind != GraphInputKind::Parameter) {
        EXPECT_EQ(value.tile_offset, 0);
        continue;
      }
      const auto shards = value.tensor_type.format.layout.shard_extents(value.tensor_type.shape);
      ASSERT_TRUE(shards.has_value());
      // Adds one parameter's shards to a table, shifted by the rotation and wrapping past the last
      // tile: with 4 tiles, tile 1 at rotation 3 lands on tile 0.
      const auto place = [&](std::vector<std::uint64_t>& table, std::uint16_t rotation) {
        for (const auto& [tile, extents] : *shards) {
          // Starts from the 2 bytes of a half-precision element; a shard of 32 by 16 elements then
          // comes to 1024 bytes.
          std::uint64_t bytes = 2;
          for (const auto& extent : extents) bytes *= extent.physical_size();
          table[(tile + rotation) % tiles] += bytes;
        }
      };
      std::uint64_t best_score = UINT64_MAX;
      std::uint16_t best = 0;
      for (std::uint16_t rotation = 0; rotation < tiles; ++rotation) {
        // Every rotation is tried on a fresh copy, so the loads of one trial do not leak into the
        // next.
        std::vector<std::uint64_t> trial = loads;
        place(trial, rotation);
        const std::uint64_t score = *std::ranges::max_element(trial);
        // Strict comparison keeps the smallest rotation among equals, the same tie rule the
        // assignment has to follow.
        if (score < best_score) {
          best_score = score;
          best = rotation;
        }
      }
      EXPECT_EQ(value.tile_offset, best);
      // The offset actually assigned goes into the running table, which becomes the base for the
      // next parameter.
      place(loads, value.tile_offset);
    }
  }
}

TEST(BestRotation, ScoresItemsAgainstTheBaseLoads) {
  const std::vector<std::uint64_t> base{5, 0, 3, 0};
  const std::vector<std::uint64_t> none;
  // Without items every rotation scores the largest base load, 5, so the first one wins.
  EXPECT_EQ(best_rotation(base, none), 0);
  // With no base loads there are no tiles to rotate over, and the answer is 0 even though items
  // are given.
  EXPECT_EQ(best_rotation(none, base), 0);
  // Two items of 4: rotation 1 puts them on tiles 1 and 2 (score 7), rotation 3 on tiles 3 and 0 (score 9).
  EXPECT_EQ(best_rotation(base, std::vector<std::uint64_t>{4, 4}), 1);
  // A small item avoids the loaded tile without raising the score above the largest base load.
  EXPECT_EQ(best_rotation(base, std::vector<std::uint64_t>{1}), 1);
  // Equal scores: the smallest rotation wins.
  EXPECT_EQ(best_rotation(std::vector<std::uint64_t>{5, 5, 5}, std::vector<std::uint64_t>{1}), 0);
  // Saturation instead of wrap-around.
  EXPECT_EQ(best_rotation(std::vector<std::uint64_t>{UINT64_MAX, 0}, std::vector<std::uint64_t>{1, 1}), 0);
}

// The view makes this a reshaping copy. The disjoint-source rewrite requires one: a copy without a
// view is among its refused cases below.
const CoordinateMapping kReshape{{}, graph::view::AxisFactorView(2, 0, 1)};

MidValueId v(std::uint32_t id) {
  return MidValueId(id);
}

// Serves as a fingerprint of the operation order, which works because the operations it is used on
// each write a different value.
std::vector<std::vector<MidValueId>> results_in_order(const MidProgram& program) {
  std::vector<std::vector<MidValueId>> results;
  for (const MidOperation& operation : program.operations) results.push_back(operation.results);
  return results;
}

// Gathering takes at least two sums, so depths 0 and 1 change nothing. A depth of 3 gives the same
// program as 2, since there are only two sums to gather. The copy that writes value 5 moves to the
// front because the second sum needs its result.
TEST(WithOverlappedReductions, GathersSumsUpToTheDepth) {
  const MidProgram given = delayed_sums().program;
  EXPECT_EQ(with_overlapped_reductions(given, 0), std::nullopt);
  EXPECT_EQ(with_overlapped_reductions(given, 1), std::nullopt);
  for (const std::uint64_t depth : {2, 3}) {
    SCOPED_TRACE(depth);
    const auto overlapped = with_overlapped_reductions(given, depth);
    ASSERT_TRUE(overlapped.has_value());
    EXPECT_EQ(results_in_order(*overlapped),
              (std::vector<std::vector<MidValueId>>{{v(5)}, {v(0)}, {v(1)}, {v(2)}, {v(3)}}));
    // The second sum's result starts at tile 4, right behind the four tiles of the first, so the
    // two sums no longer compete for the same tiles.
    EXPECT_EQ(offsets(*overlapped), (std::vector<std::uint16_t>{0, 4, 0, 0, 0, 0}));
    // Only the order and the offsets change.
    MidProgram restored = *overlapped;
    // Putting the old operations and values back must give the given program again, which proves
    // that no other field was touched.
    restored.operations = given.operations;
    restored.values = given.values;
    EXPECT_EQ(restored, given);
  }
  EXPECT_EQ(offsets(given), std::vector<std::uint16_t>(6, 0));
}

// Offsets continue from wherever the first result already lies: 14 + 4 = 18 wraps at 16 tiles to
// 2. The alias shares storage with value 1, so it must receive the same 2, or the two would name
// different tiles for one buffer.
TEST(WithOverlappedReductions, RotatesEveryValueOfAResultGroupFromTheFirstOffset) {
  ProgramBuilder builder = delayed_sums();
  builder.program.values[0].tile_offset = 14;  // the first result: the rotation starts here and wraps
  const MidValueId alias = builder.value(reduced());
  builder.program.values[alias.index()].storage_group = v(1);
  const auto overlapped = with_overlapped_reductions(builder.program, 2);
  ASSERT_TRUE(overlapped.has_value());
  EXPECT_EQ(offsets(*overlapped), (std::vector<std::uint16_t>{14, 2, 0, 0, 0, 0, 2}));
}

// Each case breaks one condition of the rewrite. Operation 1 is the one between the two sums and
// operation 4 is the reader of the second result, so most edits target one of these.
TEST(WithOverlappedReductions, RefusesWhatCannotOverlap) {
  struct Case {
    const char* name;
    std::function<void(ProgramBuilder&)> edit;
  };
  const Case cases[] = {
      {"an in-place compute in between",
       [](ProgramBuilder& b) {
         // Only the kind is replaced; the operation keeps the inputs and results of the copy it
         // was.
         b.program.operations[1].kind = MidOperationKind{MidOperationKind::Primitive{
             Primitive{Primitive::Compute{kernel_gelu(), {}, std::nullopt, std::size_t{0}}}}};
       }},
      {"a pointwise compute in between",
       [](ProgramBuilder& b) {
         b.program.operations[1].kind = MidOperationKind{MidOperationKind::Primitive{
             Primitive{Primitive::Compute{kernel_gelu(), {OperandWindow{}}, std::nullopt, std::nullopt}}}};
       }},
      {"a conversion in between",
       [](ProgramBuilder& b) {
         // Source and target types are equal, so it is the kind of operation that blocks the sum,
         // not a change of layout.
         const TensorType type = reduced();
         b.program.operations[1].kind = MidOperationKind{MidOperationKind::Convert{operator_::ConversionPlan{
             requirement(type), requirement(type), operator_::ConversionStrategy{}}}};
       }},
      {"a copy in between overwrites the first sum's input",
       [](ProgramBuilder& b) {
         // Now value 4 is written between the sums. The first sum reads it and would see the wrong
         // data if it ran later.
         b.program.operations[1].inputs = {v(5)}, b.program.operations[1].results = {v(4)};
       }},
      {"a copy in between reads the first sum's result",
       [](ProgramBuilder& b) { b.program.operations[1].inputs = {v(0)}; }},
      {"the second result is an output", [](ProgramBuilder& b) { b.program.outputs = {v(1)}; }},
      {"the second result shares storage with an output",
       [](ProgramBuilder& b) {
         // Rotating value 1 would also move value 3, which is in its group and has to stay put as
         // an output.
         b.program.values[3].storage_group = v(1);
         b.program.outputs = {v(3)};
       }},
      {"the second result is read by a compute",
       [](ProgramBuilder& b) {
         // The second result may move only when a copy reads it; a compute in that place rules the
         // rotation out.
         b.program.operations[4].kind = MidOperationKind{MidOperationKind::Primitive{
             Primitive{Primitive::Compute{kernel_gelu(), {OperandWindow{}}, std::nullopt, std::nullopt}}}};
       }},
      {"the second result is not read", [](ProgramBuilder& b) { b.program.operations.pop_back(); }},
      {"the results need more tiles than the program has",
       [](ProgramBuilder& b) { b.program.tile_count = 6; }},
      {"a program without tiles", [](ProgramBuilder& b) { b.program.tile_count = 0; }},
  };
  // Every case starts from a fresh program that the first test shows to overlap at depth 3, so the
  // edit alone accounts for the refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramBuilder builder = delayed_sums();
    c.edit(builder);
    EXPECT_EQ(with_overlapped_reductions(builder.program, 3), std::nullopt);
  }
}

// Random programs of sums, copies and products over shared storage: every pair of operations that touch a
// common storage group (one writing it) keeps its order, and the operations are only permuted.
TEST(WithOverlappedReductions, KeepsEveryDependency) {
  zel_platform::CheckRng rng(0x6f7665726c6170);
  int rewritten = 0;
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    ProgramBuilder builder(32);
    const int value_count = rng.uniform_inclusive(6, 16);
    for (int k = 0; k < value_count; ++k) builder.value(reduced());
    // About one value in six joins the group of a value with the same or a lower id.
    for (auto& value : builder.program.values) {
      if (rng.uniform_inclusive(0, 5) == 0) value.storage_group = v(rng.uniform(0U, value.id.value + 1));
      // One step is enough to reach the final group, because lower ids were settled earlier in
      // this loop. If value 3 already points to 1, a value 5 that picked 3 ends up in group 1.
      value.storage_group = builder.program.values[value.storage_group.index()].storage_group;
    }
    const int operation_count = rng.uniform_inclusive(2, 16);
    for (int k = 0; k < operation_count; ++k) {
      // Source and destination are drawn independently, so an operation may read and write the
      // same value, and several may write one value. That is what produces conflicts of every
      // kind.
      const MidValueId from = v(rng.uniform<std::uint32_t>(0, value_count));
      const MidValueId to = v(rng.uniform<std::uint32_t>(0, value_count));
      // Of ten equally likely draws five give a sum, four a reshaping copy and one a matrix
      // product.
      const int kind = rng.uniform_inclusive(0, 9);
      if (kind < 5) {
        builder.sum(from, to);
      } else if (kind < 9) {
        builder.copy(from, to, kReshape);
      } else {
        // A matrix product: sums may pass it.
        builder.primitive({from}, to,
                          Primitive{Primitive::Compute{
                              kernel_gelu(),
                              {OperandWindow{}},
                              primitive::ProductAxes{end(1), end(2), end(1), std::nullopt, std::nullopt},
                              std::nullopt}});
      }
    }
    const MidProgram& given = builder.program;
    const auto overlapped = with_overlapped_reductions(given, rng.uniform_inclusive(2, 4));
    // Many random programs offer nothing to gather; those are skipped and do not count as
    // rewritten.
    if (!overlapped) continue;
    ++rewritten;
    // Operations are told apart by their position in the given list (results and kinds may repeat).
    std::vector<std::size_t> position;
    std::vector<bool> used(given.operations.size(), false);
    for (const MidOperation& operation : overlapped->operations) {
      std::size_t found = 0;
      // Takes the first equal operation not matched yet, so two identical sums map to two
      // different positions. Running off the end means the rewrite changed an operation rather
      // than just moving it.
      while (found < given.operations.size() && (used[found] || !(given.operations[found] == operation)))
        ++found;
      ASSERT_LT(found, given.operations.size());
      used[found] = true;
      position.push_back(found);
    }
    // Conflicts are judged by storage group, not by value id, since two ids in one group name the
    // same buffer.
    const auto groups = [&](const std::vector<MidValueId>& ids) {
      std::set<MidValueId> result;
      for (MidValueId id : ids) result.insert(given.values[id.index()].storage_group);
      return result;
    };
    const auto meet = [](const std::set<MidValueId>& x, const std::set<MidValueId>& y) {
      return std::ranges::any_of(x, [&](MidValueId id) { return y.contains(id); });
    };
    for (std::size_t i = 0; i < position.size(); ++i) {
      for (std::size_t j = i + 1; j < position.size(); ++j) {
        // The pair still runs in its given order, so there is nothing to check.
        if (position[i] < position[j]) continue;
        // j ran before i in the given program and now runs after: they must not depend on each other.
        const MidOperation& earlier = given.operations[position[j]];
        const MidOperation& later = given.operations[position[i]];
        // Covers write then read, write then write, and read then write. Two operations that only
        // read a common group may swap freely.
        EXPECT_FALSE(meet(groups(earlier.results), groups(later.inputs)) ||
                     meet(groups(earlier.results), groups(later.results)) ||
                     meet(groups(earlier.inputs), groups(later.results)))
            << "operations " << position[j] << " and " << position[i] << " swapped";
      }
    }
  }
  EXPECT_GT(rewritten, 30);  // enough cases actually move sums
}

MidOperationKind plain_copy() {
  return MidOperationKind{MidOperationKind::Primitive{Primitive{Primitive::Copy{}}}};
}

// Sums 4→0 and 5→1 whose results are copied through a reshaping view: 0→2 and 1→3.
ProgramBuilder copied_sums(std::uint16_t tiles = 16) {
  // The sums are already adjacent here, so this program needs no reordering, only a rotation of
  // values 0 and 1.
  ProgramBuilder builder = six_values(tiles);
  builder.sum(v(4), v(0));
  builder.sum(v(5), v(1));
  builder.copy(v(0), v(2), kReshape);
  builder.copy(v(1), v(3), kReshape);
  return builder;
}

// Both settings must find the same run, and only the offset of value 1 may differ from the given
// program.
TEST(WithDisjointCopySources, RotatesTheSourcesOfARunOfCopies) {
  const MidProgram given = copied_sums().program;
  for (const bool same_source : {false, true}) {
    const auto rotated = with_disjoint_copy_sources(given, same_source);
    ASSERT_TRUE(rotated.has_value());
    EXPECT_EQ(offsets(*rotated), (std::vector<std::uint16_t>{0, 4, 0, 0, 0, 0}));
    MidProgram restored = *rotated;
    restored.values = given.values;
    EXPECT_EQ(restored, given);
  }
  EXPECT_EQ(offsets(given), std::vector<std::uint16_t>(6, 0));
}

// One broken condition per case. In the six-tile case two sources of four tiles each would need
// eight, and when value 1 already starts at tile 4 there is nothing left to change, which is
// reported as no result rather than as an equal program.
TEST(WithDisjointCopySources, RefusesSourcesThatCannotMove) {
  struct Case {
    const char* name;
    std::function<void(ProgramBuilder&)> edit;
  };
  const Case cases[] = {
      {"a source is an output", [](ProgramBuilder& b) { b.program.outputs = {v(1)}; }},
      {"a source shares storage with an output",
       [](ProgramBuilder& b) {
         b.program.values[3].storage_group = v(1);
         b.program.outputs = {v(3)};
       }},
      {"a source is read twice", [](ProgramBuilder& b) { b.copy(v(1), v(2), kReshape); }},
      {"a copy without a view", [](ProgramBuilder& b) { b.program.operations[3].kind = plain_copy(); }},
      {"a source that no sum produced",
       [](ProgramBuilder& b) { b.program.operations[1].kind = plain_copy(); }},
      {"a source in another order",
       [](ProgramBuilder& b) {
         // Shape, tile count and cut match the other source, so only the element order differs.
         b.program.values[1].tensor_type = tensor({1, 16, 16}, 4, {cut(end(2), 4)});
       }},
      {"sources on more tiles than the program has", [](ProgramBuilder& b) { b.program.tile_count = 6; }},
      {"every source already in place", [](ProgramBuilder& b) { b.program.values[1].tile_offset = 4; }},
      {"a program without tiles", [](ProgramBuilder& b) { b.program.tile_count = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramBuilder builder = copied_sums();
    c.edit(builder);
    // Called without the same-source rule, so a refusal cannot come from differing graph
    // operations.
    EXPECT_EQ(with_disjoint_copy_sources(builder.program, false), std::nullopt);
  }
}

TEST(WithDisjointCopySources, SameSourceKeepsRunsWithinOneGraphOperation) {
  ProgramBuilder builder = copied_sums();
  // Only the second copy gets a source, which cuts the run to a single copy when sources must
  // match. A single source has no other to be kept apart from.
  builder.program.operations[3].source = graph::OperationId(0);
  EXPECT_EQ(with_disjoint_copy_sources(builder.program, true), std::nullopt);
  EXPECT_TRUE(with_disjoint_copy_sources(builder.program, false).has_value());
}

}  // namespace
}  // namespace zel_codegen::mid::ownership
