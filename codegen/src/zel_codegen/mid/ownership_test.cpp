// Parameter tile assignment: the chosen rotations against a full recomputation of the per-tile loads, the
// errors, and the sharing of offsets within a storage group.
#include "zel_codegen/mid/ownership.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "zel_codegen/mid/rewrite_test_support.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::mid::ownership {
namespace {

using namespace rewrite_test_support;
using graph::GraphInputKind;
using zel_platform::testing::IsErr;
using zel_platform::testing::IsErrDebug;
using zel_platform::testing::IsOk;

// A [rows, 16] half-precision value whose rows are cut over `tiles` tiles (tile i holds part i).
TensorType rows_on(std::uint16_t tiles, std::uint32_t rows = 64) {
  return tensor({rows, 16}, tiles, {cut(end(2), tiles)});
}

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
  builder.program.values[1].tile_offset = 3;
  const MidProgram before = builder.program;
  ASSERT_THAT(assign_parameter_tiles(builder.program), IsOk());
  EXPECT_EQ(builder.program, before);
}

TEST(AssignParameterTiles, ValuesOfOneStorageGroupShareTheOffset) {
  ProgramBuilder builder(4);
  builder.input(GraphInputKind::Parameter, rows_on(1));                            // 2048 bytes on tile 0
  const MidValueId second = builder.input(GraphInputKind::Parameter, rows_on(2));  // 1024 on each of two
  // A staging value of the second parameter (same origin) and a value sharing its storage.
  const MidValueId staged = builder.value(rows_on(1));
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

TEST(AssignParameterTiles, RejectsLayoutsThatDoNotFitTheProgram) {
  struct Case {
    const char* name;
    GraphInputKind kind;
    TensorType type;
    const char* message;
  };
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
  ProgramBuilder builder(4);
  builder.input(GraphInputKind::Host, rows_on(8));
  EXPECT_THAT(assign_parameter_tiles(builder.program),
              IsErrDebug("Layout(TileCapacity { declared: 8, available: 4 })"));
}

TEST(AssignParameterTiles, EveryRotationMinimisesTheFullLoadTable) {
  zel_platform::CheckRng rng(0x6f776e6572);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const auto tiles = rng.uniform_inclusive<std::uint16_t>(2, 12);
    ProgramBuilder builder(tiles);
    const int parameters = rng.uniform_inclusive(1, 6);
    for (int p = 0; p < parameters; ++p) {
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
      if (input.kind != GraphInputKind::Parameter) {
        EXPECT_EQ(value.tile_offset, 0);
        continue;
      }
      const auto shards = value.tensor_type.format.layout.shard_extents(value.tensor_type.shape);
      ASSERT_TRUE(shards.has_value());
      const auto place = [&](std::vector<std::uint64_t>& table, std::uint16_t rotation) {
        for (const auto& [tile, extents] : *shards) {
          std::uint64_t bytes = 2;
          for (const auto& extent : extents) bytes *= extent.physical_size();
          table[(tile + rotation) % tiles] += bytes;
        }
      };
      std::uint64_t best_score = UINT64_MAX;
      std::uint16_t best = 0;
      for (std::uint16_t rotation = 0; rotation < tiles; ++rotation) {
        std::vector<std::uint64_t> trial = loads;
        place(trial, rotation);
        const std::uint64_t score = *std::ranges::max_element(trial);
        if (score < best_score) {
          best_score = score;
          best = rotation;
        }
      }
      EXPECT_EQ(value.tile_offset, best);
      place(loads, value.tile_offset);
    }
  }
}

TEST(BestRotation, ScoresItemsAgainstTheBaseLoads) {
  const std::vector<std::uint64_t> base{5, 0, 3, 0};
  const std::vector<std::uint64_t> none;
  EXPECT_EQ(best_rotation(base, none), 0);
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

}  // namespace
}  // namespace zel_codegen::mid::ownership
