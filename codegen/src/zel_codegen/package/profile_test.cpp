/*
 * Builds small low-level programs and matching finalized steps by hand, runs the profile
 * instrumentation over them, and compares both the returned profile and the sample slots written
 * into the steps. `ProgramBuilder` appends records to its tables and returns work handles that
 * index them, and its `program` method joins chosen work lists with those tables. The step helpers
 * make the finalized side, which a test has to list in the same order as the work unless it wants
 * a mismatch. Fixed cases pin down metadata, merging, repeats, inactive tiles and error texts, a
 * random test checks the numbering rules, and a table checks the cycle estimates.
 */
#include "zel_codegen/package/profile.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zel_codegen/low/test_support.hpp"
#include "zel_codegen/package/profile_work.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::package::profile {
namespace {

using low::LowProgram;
using low::RepeatRun;
using low::RepeatRunId;
using low::TileWork;
using low::TileWorkList;
using low::graph::KernelRun;
using low::graph::WorkProvenance;
using low::graph::WorkReason;
using low::test_support::kF16;
using low::test_support::kF32;
using mid::operator_::TileKernelSpec;
using zel_package::ProfileMetadata;
using zel_package::ProfileStep;
using zel_platform::testing::IsOk;

// Address of slot 0. Profile step i samples at BASE + 4 * i, so step 3 is at 0x5800C.
constexpr std::uint32_t BASE = 0x58000;

// An absent operation leaves the profile step's name empty, and an absent value leaves out its
// "value" entry; the golden steps below rely on both.
WorkProvenance provenance(std::optional<std::uint32_t> operation, std::optional<std::uint32_t> value,
                          WorkReason reason = WorkReason::OperatorKernel) {
  WorkProvenance result;
  if (operation) result.operation = graph::OperationId(*operation);
  if (value) result.value = mid::MidValueId(*value);
  result.reason = reason;
  return result;
}

// A hand-built program of `tiles` tiles over one shard per tile; tables grow as works are added.
struct ProgramBuilder {
  // Work handles are positions in these tables, so records may be appended but must not be
  // reordered while a handle is in use.
  std::shared_ptr<low::graph::TileGraph> graph = std::make_shared<low::graph::TileGraph>();
  std::vector<RepeatRun> runs;
  // Grows in step with the graph's exchange phases, because instrumentation looks up phase p at
  // index p.
  std::vector<exchange::PhysicalExchangePhase> phases;

  explicit ProgramBuilder(std::uint16_t tiles) {
    graph->tile_count = tiles;
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      // Shard ids equal tile numbers, so block value 0, which the kernels and copies below use, is
      // tile 0's shard.
      graph->shards.push_back(low::test_support::shard(
          tile, tile, low::test_support::tensor(kF16, low::test_support::row_major(), {8, 64}),
          low::test_support::whole({8, 64})));
    }
  }

  // The kernel's one input and its output share the same view and precision. That is why the
  // goldens show equal input and output element counts, and why `output` alone sets the size of
  // the work.
  TileWork kernel(TileKernelSpec spec, WorkProvenance origin, std::vector<mid::layout::ShardExtent> output,
                  mid::layout::Precision precision = kF16) {
    const mid::layout::TensorFormat format =
        low::test_support::format(precision, low::test_support::row_major());
    low::graph::ShardView view{low::graph::BlockValueId(0), std::move(output)};
    graph->kernel_runs.emplace_back(std::move(origin), spec, std::vector<low::graph::KernelOperand>{{{view}}},
                                    view, low::call::KernelRequirements(spec, {format}, format));
    // The handle is the index of the record just appended, so it must be taken after the append.
    return TileWork{TileWork::Kernel{low::graph::KernelRunId(graph->kernel_runs.size() - 1)}};
  }
  // Source and destination are both the start of shard 0. Only the size and the pattern differ
  // between test copies, and these two decide whether neighbours merge.
  TileWork copy(std::uint32_t bytes,
                low::copy::CopyPattern pattern = {low::copy::CopyPattern::Contiguous{}}) {
    graph->local_copies.push_back(low::graph::LocalCopy{low::graph::BlockValueId(0), 0,
                                                        low::graph::BlockValueId(0), 0, bytes, pattern});
    return TileWork{TileWork::LocalCopy{low::graph::LocalCopyId(graph->local_copies.size() - 1)}};
  }
  // A phase in which every tile sends once and receives once.
  TileWork exchange(WorkProvenance origin) {
    // Taken before the append, so the id equals the index the phase is about to get in both
    // tables.
    const low::graph::ExchangePhaseId id(graph->exchange_phases.size());
    graph->exchange_phases.push_back({id, std::move(origin), {}});
    exchange::PhysicalExchangePhase phase;
    phase.id = id;
    // Each phase gets its own cycle count, 100 for phase 0 and 101 for phase 1, so a step that
    // read the wrong phase would show it.
    phase.event_cycles = 100 + id.value;
    for (std::uint16_t tile = 0; tile < graph->tile_count; ++tile) {
      // The two activities differ in every field, so a swapped or dropped field shows up in the
      // golden comparison. The outer list is indexed by tile.
      phase.activities.push_back({{.fanout = 1,
                                   .paired = false,
                                   .kind = exchange::ExchangeActivityKind::Send,
                                   .start_cycle = 1,
                                   .end_cycle = 9},
                                  {.fanout = 2,
                                   .paired = true,
                                   .kind = exchange::ExchangeActivityKind::PartnerBusy,
                                   .start_cycle = 3,
                                   .end_cycle = 5}});
    }
    phases.push_back(std::move(phase));
    return TileWork{TileWork::Exchange{id}};
  }
  // The body is stored in `runs` and the returned work holds just its index, so clearing `runs`
  // invalidates the repeat handles made before.
  TileWork repeat(std::uint32_t count, std::vector<TileWork> body, WorkProvenance origin) {
    runs.push_back(RepeatRun{std::move(origin), count, {}, {}, {}, TileWorkList{0, std::move(body)}});
    return TileWork{TileWork::Repeat{RepeatRunId(runs.size() - 1)}};
  }
  // Leaves the builder unchanged, so a test can make several programs with different work lists
  // from the same tables.
  LowProgram program(std::vector<TileWorkList> tiles) const {
    return LowProgram(graph, std::move(tiles), runs);
  }
};

// The symbol becomes the profile step's label and the arguments its "arguments" entry. The output
// address is a fixed filler that does not appear in the expected profiles.
TileStep compute(std::string symbol, std::vector<std::uint32_t> arguments = {}) {
  ComputeStep step;
  step.symbol = std::move(symbol);
  step.arguments = std::move(arguments);
  step.output = TileAddress{TileAddress::Absolute{0x60000}};
  return TileStep{TileStep::Compute{std::move(step)}};
}
// The flag decides the expected kind on an active tile: true gives an "exchange" step with cycles
// and activities, false a "sync" step without them.
TileStep exchange_step(bool active) {
  ExchangeStep step;
  step.active = active;
  return TileStep{TileStep::Exchange{std::move(step)}};
}
TileStep checkpoint_step(std::uint32_t id) {
  // Both samples start out empty, so a slot found later must have been written by the
  // instrumentation.
  return TileStep{TileStep::Checkpoint{.start_sample = {}, .end_sample = {}, .id = id, .breakpoint = 0}};
}
TileStep repeat_step(std::uint32_t count, std::vector<TileStep> body) {
  return TileStep{TileStep::Repeat{
      .pointers = {}, .body = std::move(body), .start_sample = {}, .end_sample = {}, .count = count}};
}

// Asserts that `profile` failed with the `Invalid` error of exactly `message`.
void expect_invalid(const std::expected<TileProfile, PackageBuildError>& profile, const char* message) {
  // Must be a fatal assertion, since reading `error()` from a result that holds a value is
  // undefined behaviour.
  ASSERT_FALSE(profile.has_value()) << "succeeded where " << message << " was expected";
  EXPECT_EQ(profile.error(), PackageBuildError::invalid(message));
}

// Entries keep the order given, and the vectors are compared element by element, so the goldens
// fix the order of the metadata as well as its content.
std::vector<ProfileMetadata> meta(std::initializer_list<std::pair<const char*, const char*>> entries) {
  std::vector<ProfileMetadata> result;
  for (const auto& [name, value] : entries) result.push_back({name, value});
  return result;
}

// No two neighbouring works here are of the same kind, so nothing merges: six works give six
// profile steps, and each step's index equals its work's position.
TEST(ProfileStepTest, OneGoldenStepPerWorkKind) {
  ProgramBuilder builder(2);
  const TileKernelSpec gelu{TileKernelSpec::Gelu{}};
  // Braced initialisation evaluates its elements from left to right, which fixes the table order:
  // the first exchange becomes phase 0 and the second phase 1, as the expected sources 0x80000000
  // and 0x80000001 require.
  const std::vector<TileWork> works = {
      builder.copy(64),
      builder.kernel(gelu, provenance(7, 12), low::test_support::extents({{0, 4, 4}, {2, 10, 16}})),
      builder.exchange(provenance(3, std::nullopt, WorkReason::OperatorInputs)),
      TileWork{TileWork::Checkpoint{0, graph::OperationId(9)}},
      builder.exchange(provenance(std::nullopt, std::nullopt)),
      builder.copy(128, {low::copy::CopyPattern::Strided{2, 64, 128, 256}}),
  };
  const LowProgram program = builder.program({TileWorkList{0, works}, TileWorkList{1, {}}});
  // One finalized step per work, in the same order. The first exchange takes part in its phase and
  // the second merely synchronises.
  std::vector<TileStep> steps = {compute("copy_u64", {8}), compute("gelu_f16", {32, 1}),
                                 exchange_step(true),      checkpoint_step(9),
                                 exchange_step(false),     compute("copy_strided_u64")};
  // 77 is an arbitrary nonzero value, so the check below can tell that it was returned and not
  // defaulted.
  const auto profile = instrument_profile(program, builder.phases, 0, 77, steps, BASE);
  ASSERT_THAT(profile, IsOk());
  EXPECT_EQ(profile->passthrough, 77u);
  ASSERT_EQ(profile->steps.size(), 6u);
  const std::vector<ProfileStep>& got = profile->steps;

  // A local copy takes the provenance of the kernel after it, with its reason replaced.
  EXPECT_EQ(got[0], (ProfileStep{.name = "operation.7",
                                 .label = "copy_u64",
                                 .metadata = meta({{"reason", "LocalCopy"},
                                                   {"value", "12"},
                                                   {"bytes", "64"},
                                                   {"pattern", "Contiguous"},
                                                   {"invocations", "1"},
                                                   {"uniformInvocations", "true"},
                                                   {"arguments", "[8]"}}),
                                 .exchange_activities = {},
                                 .index = 0,
                                 .source = 0,
                                 .repeat_group = 0,
                                 .exchange_cycles = 0,
                                 .kind = KIND_COMPUTE}));
  // 4 x 8 = 32 logical and 4 x 14 = 56 physical output elements, three issue slots per element.
  EXPECT_EQ(
      got[1],
      (ProfileStep{.name = "operation.7",
                   .label = "gelu_f16",
                   .metadata = meta({{"reason", "OperatorKernel"},
                                     {"value", "12"},
                                     {"kernelSpec", "Gelu"},
                                     {"outputElements", "32"},
                                     {"input0Elements", "32"},
                                     {"usefulCycles", "96"},
                                     {"physicalWorkCycles", "168"},
                                     {"workEstimateBasis", "GeLU: 12 arithmetic issue slots / 4 elements"},
                                     {"invocations", "1"},
                                     {"uniformInvocations", "true"},
                                     {"arguments", "[32, 1]"}}),
                   .exchange_activities = {},
                   .index = 1,
                   .source = 1,
                   .repeat_group = 0,
                   .exchange_cycles = 0,
                   .kind = KIND_COMPUTE}));
  // The source is the exchange bit combined with phase id 0, and the 100 cycles are that phase's
  // event cycles. The activities are those listed for tile 0, in their original order.
  EXPECT_EQ(
      got[2],
      (ProfileStep{.name = "operation.3",
                   .label = "exchange",
                   .metadata = meta({{"reason", "OperatorInputs"}, {"invocations", "1"}}),
                   .exchange_activities = {{1, 9, 1, zel_package::ProfileActivityKind::Send, false},
                                           {3, 5, 2, zel_package::ProfileActivityKind::PartnerBusy, true}},
                   .index = 2,
                   .source = 0x80000000,
                   .repeat_group = 0,
                   .exchange_cycles = 100,
                   .kind = KIND_EXCHANGE}));
  // A checkpoint takes its name from the operation in the work and carries neither a reason nor a
  // value. Its source is its position in the list, 3.
  EXPECT_EQ(got[3], (ProfileStep{.name = "operation.9",
                                 .label = "diagnostic-checkpoint",
                                 .metadata = meta({{"invocations", "1"}}),
                                 .exchange_activities = {},
                                 .index = 3,
                                 .source = 3,
                                 .repeat_group = 0,
                                 .exchange_cycles = 0,
                                 .kind = KIND_SYNC}));
  // An inactive exchange step keeps its phase in the source but reports no cycles or activities,
  // although phase 1 has both. "ExchangeBarrier" replaces the reason from the phase's provenance.
  EXPECT_EQ(got[4], (ProfileStep{.name = "",
                                 .label = "sync",
                                 .metadata = meta({{"reason", "ExchangeBarrier"}, {"invocations", "1"}}),
                                 .exchange_activities = {},
                                 .index = 4,
                                 .source = 0x80000001,
                                 .repeat_group = 0,
                                 .exchange_cycles = 0,
                                 .kind = KIND_SYNC}));
  // A copy with no kernel or repeat after it has no operation.
  EXPECT_EQ(got[5].name, "");
  // The pattern's 2 rows of 64 bytes make up the 128 bytes. With no provenance to borrow, the
  // "value" entry is missing, while the reason is still written.
  EXPECT_EQ(
      got[5].metadata,
      meta({{"reason", "LocalCopy"},
            {"bytes", "128"},
            {"pattern", "Strided { rows: 2, row_bytes: 64, source_stride: 128, destination_stride: 256 }"},
            {"invocations", "1"},
            {"uniformInvocations", "true"},
            {"arguments", "[]"}}));
  // Each work opens its own group, so all six steps carry a start slot.
  for (std::size_t index = 0; index < steps.size(); ++index)
    EXPECT_EQ(steps[index].start_sample(), BASE + 4 * index) << index;
  // Slot 6 lies one past the six profile steps, so the sample table needs one entry more than the
  // profile has steps.
  EXPECT_EQ(steps.back().end_sample(), BASE + 4 * 6);
  // Steps before the last get no end slot; the next slot is written as the start of the step that
  // follows.
  EXPECT_EQ(steps[0].end_sample(), std::nullopt);
}

// Three equal kernels, two 64-byte copies and one 128-byte copy form groups of 3, 2 and 1, so six
// works give three profile steps.
TEST(ProfileStepTest, MergedRunsFormOneStepWithUniformInvocations) {
  ProgramBuilder builder(1);
  const TileKernelSpec bias_gelu{TileKernelSpec::BiasGelu{}};
  // Each call appends a new record with equal content, so the runs have different ids and merging
  // has to compare kernel and provenance, not ids.
  const auto run = [&] {
    return builder.kernel(bias_gelu, provenance(1, 2), low::test_support::extents({{0, 1000, 1024}}));
  };
  const std::vector<TileWork> works = {
      run(), run(), run(), builder.copy(64), builder.copy(64), builder.copy(128)};
  const LowProgram program = builder.program({TileWorkList{0, works}});
  EXPECT_EQ(profile_step_count(program, program.tiles[0]), 3u);
  // The second round changes only the third kernel's step arguments. Merging is decided by the
  // work, so there are still three profile steps and just the uniformity flag changes.
  for (const bool uniform : {true, false}) {
    // Built afresh in each round because instrumentation writes sample slots into the steps.
    std::vector<TileStep> steps = {
        compute("bias_gelu", {1}), compute("bias_gelu", {1}), compute("bias_gelu", {uniform ? 1u : 2u}),
        compute("copy_u64"),       compute("copy_u64"),       compute("copy_u64")};
    const auto profile = instrument_profile(program, builder.phases, 0, 0, steps, BASE);
    ASSERT_THAT(profile, IsOk());
    ASSERT_EQ(profile->steps.size(), 3u);
    const std::vector<ProfileMetadata>& kernel = profile->steps[0].metadata;
    // Skips the first five entries: reason, value, kernel spec, output elements and input
    // elements. The estimate sums the group: 3 runs of 1000 logical elements at 3.25 cycles give
    // 9750, and 3 of 1024 padded elements give 9984. The arguments shown are the first run's, even
    // when a later run differs.
    EXPECT_EQ(std::vector<ProfileMetadata>(kernel.begin() + 5, kernel.end()),
              meta({{"usefulCycles", "9750"},
                    {"physicalWorkCycles", "9984"},
                    {"workEstimateBasis", "bias add and GeLU arithmetic"},
                    {"invocations", "3"},
                    {"uniformInvocations", uniform ? "true" : "false"},
                    {"arguments", "[1]"}}));
    EXPECT_EQ(profile->steps[1].metadata.back(), (ProfileMetadata{"arguments", "[]"}));
    // Slots go to the first step of each group, at positions 0, 3 and 5. Positions 1 and 4
    // continue a group and stay empty.
    EXPECT_EQ(
        (std::vector<std::optional<std::uint32_t>>{steps[0].start_sample(), steps[1].start_sample(),
                                                   steps[3].start_sample(), steps[4].start_sample(),
                                                   steps[5].start_sample()}),
        (std::vector<std::optional<std::uint32_t>>{BASE, std::nullopt, BASE + 4, std::nullopt, BASE + 8}));
  }
}

// Runs the same program with a first repeat of 1 and of 3 iterations, since a repeat of one
// iteration has nothing left over and must not produce a remainder step.
TEST(ProfileStepTest, RepeatProfilesItsFirstIterationAndOneRemainder) {
  ProgramBuilder builder(1);
  const TileKernelSpec add{TileKernelSpec::Add{}};
  const TileWork before = builder.kernel(add, provenance(0, 0), low::test_support::extents({{0, 8, 8}}));
  const TileWork body_kernel = builder.kernel(add, provenance(1, 1), low::test_support::extents({{0, 8, 8}}));
  const TileWork body_exchange = builder.exchange(provenance(1, 1));
  for (const std::uint32_t count : {1u, 3u}) {
    // Repeat ids restart at 0 in each round. The kernel and exchange handles made above index
    // other tables and stay valid.
    builder.runs.clear();
    const TileWork loop =
        builder.repeat(count, {body_kernel, body_exchange}, provenance(5, 6, WorkReason::Repeat));
    const TileWork second = builder.repeat(2, {body_kernel}, provenance(8, std::nullopt, WorkReason::Repeat));
    const LowProgram program = builder.program({TileWorkList{0, {before, loop, second}}});
    std::vector<TileStep> steps = {compute("add"), repeat_step(count, {compute("add"), exchange_step(true)}),
                                   repeat_step(2, {compute("add")})};
    // For count 3: one step before the loop, two in its body, one remainder, then one body step
    // and one remainder for the second repeat, 6 in all. For count 1 the first remainder drops
    // out, leaving 5.
    const std::size_t expected = count > 1 ? 6 : 5;
    EXPECT_EQ(profile_step_count(program, program.tiles[0]), expected);
    const auto profile = instrument_profile(program, builder.phases, 0, 0, steps, BASE);
    ASSERT_THAT(profile, IsOk());
    ASSERT_EQ(profile->steps.size(), expected);
    std::vector<std::pair<std::string, std::uint32_t>> labels;
    for (const ProfileStep& step : profile->steps) labels.emplace_back(step.label, step.repeat_group);
    // Steps of a first iteration carry their repeat's number, counted from 1, while remainders
    // return to group 0 of the enclosing list. The leading "add" and the body's "add" are in
    // separate lists, so they stay separate steps.
    std::vector<std::pair<std::string, std::uint32_t>> want = {{"add", 0}, {"add", 1}, {"exchange", 1}};
    if (count > 1) want.emplace_back("repeat-remainder", 0);
    want.insert(want.end(), {{"add", 2}, {"repeat-remainder", 0}});
    EXPECT_EQ(labels, want);
    if (count > 1) {
      // The remainder takes its reason, value and name from the repeat's own provenance, and its
      // iterations are 3 - 1 = 2.
      EXPECT_EQ(profile->steps[3].metadata,
                meta({{"reason", "Repeat"}, {"value", "6"}, {"iterations", "2"}}));
      // The source is the repeat's position in the outer list, not the profile index, which is 3
      // here.
      EXPECT_EQ(profile->steps[3].source, 1u);
      EXPECT_EQ(profile->steps[3].name, "operation.5");
    }
    const auto& body = std::get<TileStep::Repeat>(steps[1].value).body;
    // The repeat step itself gets no start slot; its first body step carries the sample, at index
    // 1 after the leading kernel.
    EXPECT_EQ(steps[1].start_sample(), std::nullopt);
    EXPECT_EQ(body[0].start_sample(), BASE + 4);
    EXPECT_EQ(body[1].start_sample(), BASE + 8);
    EXPECT_EQ(body[1].end_sample(), BASE + 12);  // the remainder's slot, or the next repeat's first step
    // The second repeat closes the outer list with the slot after the last profile step, BASE + 24
    // when there are six.
    EXPECT_EQ(steps.back().end_sample(), BASE + 4 * expected);
  }
}

// Tile 1 is outside the one-tile program, so it is matched against tile 0's work with the kernel
// left out: four works, but three steps. The phases list activities for tile 0 alone, and the call
// must still succeed.
TEST(ProfileStepTest, InactiveTileProfilesTileZerosSynchronisation) {
  ProgramBuilder builder(1);
  const TileWork kernel = builder.kernel(TileKernelSpec{TileKernelSpec::Add{}}, provenance(0, 0),
                                         low::test_support::extents({{0, 8, 8}}));
  const TileWork phase = builder.exchange(provenance(2, 4));
  const TileWork loop = builder.repeat(3, {phase}, provenance(5, std::nullopt, WorkReason::Repeat));
  const TileWork check = TileWork{TileWork::Checkpoint{1, graph::OperationId(6)}};
  const LowProgram program = builder.program({TileWorkList{0, {kernel, phase, loop, check}}});
  std::vector<TileStep> steps = {exchange_step(false), repeat_step(3, {exchange_step(false)}),
                                 checkpoint_step(6)};
  const auto profile = instrument_profile(program, builder.phases, 1, 5, steps, BASE);
  ASSERT_THAT(profile, IsOk());
  ASSERT_EQ(profile->steps.size(), 3u);
  // The step keeps the phase's operation, value and source, but its reason is replaced, its label
  // is "idle" and its cycles are zero.
  EXPECT_EQ(profile->steps[0], (ProfileStep{.name = "operation.2",
                                            .label = "idle",
                                            .metadata = meta({{"reason", "InactiveTile"}, {"value", "4"}}),
                                            .exchange_activities = {},
                                            .index = 0,
                                            .source = 0x80000000,
                                            .repeat_group = 0,
                                            .exchange_cycles = 0,
                                            .kind = KIND_INACTIVE}));
  // The whole repeat is a single idle step here, with no split into first iteration and remainder.
  // Its provenance has no value, so the reason stands alone.
  EXPECT_EQ(profile->steps[1].metadata, meta({{"reason", "InactiveTile"}}));
  EXPECT_EQ(profile->steps[1].label, "idle");
  // A checkpoint keeps its usual label on an inactive tile and carries no metadata at all; only
  // its kind marks the tile as inactive.
  EXPECT_EQ(profile->steps[2], (ProfileStep{.name = "operation.6",
                                            .label = "diagnostic-checkpoint",
                                            .metadata = {},
                                            .exchange_activities = {},
                                            .index = 2,
                                            .source = 2,
                                            .repeat_group = 0,
                                            .exchange_cycles = 0,
                                            .kind = KIND_INACTIVE}));
  // Unlike on an active tile, the repeat step itself takes the start slot, because its body is not
  // profiled.
  EXPECT_EQ(steps[1].start_sample(), BASE + 4);
  EXPECT_EQ(steps[2].end_sample(), BASE + 12);

  // An empty work list paired with no steps is valid input: there is no last step to close, and
  // the result is an empty profile, not an error.
  std::vector<TileStep> none;
  const auto empty =
      instrument_profile(builder.program({TileWorkList{0, {}}}), builder.phases, 0, 0, none, BASE);
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->steps.empty());
}

TEST(ProfileStepTest, MismatchesAndOverflowsAreNamed) {
  ProgramBuilder builder(1);
  const TileWork kernel = builder.kernel(TileKernelSpec{TileKernelSpec::Add{}}, provenance(0, 0),
                                         low::test_support::extents({{0, 8, 8}}));
  const TileWork phase = builder.exchange(provenance(2, 4));
  // The body reuses the handle of the outer kernel; a handle is just an index, so one record may
  // appear in several lists.
  const TileWork loop = builder.repeat(2, {kernel}, provenance(5, std::nullopt, WorkReason::Repeat));
  const LowProgram program = builder.program({TileWorkList{0, {kernel, phase, loop}}});
  // Each row is one call. `tile` 1 selects the inactive path, and `phases` says how many of the
  // builder's phases are passed, so 0 makes the exchange's phase missing.
  struct Case {
    const char* name;
    std::uint16_t tile;
    std::vector<TileStep> steps;
    std::uint32_t base;
    std::size_t phases;
    const char* message;
  };
  // Steps that match are a compute, an exchange and a repeat with one compute in its body; rows
  // for tile 0 depart from a good call in one respect. With base 0xFFFFFFF8, slots 0 and 1 fit at
  // 0xFFFFFFF8 and 0xFFFFFFFC, but slot 2 would need 2^32. For tile 1 the work to match is the
  // exchange and the repeat: one step fails on length, while two steps pass that test and fail on
  // the compute.
  const std::vector<Case> cases = {
      {"fewer steps", 0, {compute("add")}, BASE, 1, "tile profile work does not match finalized steps"},
      {"kernel against exchange",
       0,
       {exchange_step(true), exchange_step(true), repeat_step(2, {compute("add")})},
       BASE,
       1,
       "tile profile work kind does not match finalized step"},
      {"repeat body",
       0,
       {compute("add"), exchange_step(true), repeat_step(2, {})},
       BASE,
       1,
       "repeat profile work does not match finalized steps"},
      {"repeat against compute",
       0,
       {compute("add"), exchange_step(true), compute("add")},
       BASE,
       1,
       "tile profile work kind does not match finalized step"},
      {"missing phase",
       0,
       {compute("add"), exchange_step(true), repeat_step(2, {compute("add")})},
       BASE,
       0,
       "profile exchange phase is missing"},
      {"address overflow",
       0,
       {compute("add"), exchange_step(true), repeat_step(2, {compute("add")})},
       0xFFFFFFF8,
       1,
       "profile address overflow"},
      {"inactive length",
       1,
       {exchange_step(false)},
       BASE,
       1,
       "inactive tile profile does not match finalized steps"},
      {"inactive executable",
       1,
       {compute("add"), repeat_step(2, {})},
       BASE,
       1,
       "inactive tile contains executable work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and instrumentation writes into its steps, so each call works on a copy.
    std::vector<TileStep> steps = c.steps;
    const std::span<const exchange::PhysicalExchangePhase> phases(builder.phases.data(), c.phases);
    expect_invalid(instrument_profile(program, phases, c.tile, 0, steps, c.base), c.message);
  }
  // A tile outside the phase's activity lists.
  std::vector<exchange::PhysicalExchangePhase> short_phases = builder.phases;
  // The phase still exists but has no entry for tile 0, which must be told apart from a missing
  // phase.
  short_phases[0].activities.clear();
  std::vector<TileStep> steps = {compute("add"), exchange_step(true), repeat_step(2, {compute("add")})};
  expect_invalid(instrument_profile(program, short_phases, 0, 0, steps, BASE),
                 "profile exchange tile is missing");
}

// Random tiles: kernels of two kinds, local copies of two sizes, exchanges, checkpoints and repeats of count
// 1 to 3. The profile has `profile_step_count` steps with consecutive indices; the group starts sample at
// base + 4 x index in execution order; every list's last step samples the slot that follows it; repeat
// groups number the repeats' first iterations 1, 2, … (a body without profile steps takes no number) and
// everything else is group 0.
TEST(ProfileStepTest, RandomTilesKeepCountsSlotsAndGroups) {
  // A fixed seed makes the run repeatable. The generator carries over from case to case, so a
  // failing case depends on the draws of those before it.
  zel_platform::CheckRng rng(0x70726f66696c65);
  for (int random_case = 0; random_case < 200; ++random_case) {
    SCOPED_TRACE(random_case);
    ProgramBuilder builder(1);
    const TileKernelSpec specs[2] = {TileKernelSpec{TileKernelSpec::Add{}},
                                     TileKernelSpec{TileKernelSpec::Gelu{}}};
    std::size_t repeats = 0;
    std::vector<std::uint32_t> repeat_counts;
    // Appends one work and its matching step at a time, so the two lists always correspond. The
    // lambda receives itself as `self` to recurse, and bodies are made with `allow_repeat` false,
    // so repeats nest one level deep.
    const auto make = [&](bool allow_repeat, std::vector<TileWork>& works, std::vector<TileStep>& steps,
                          auto&& self) -> void {
      // Zero is a possible length, which yields empty tiles and empty repeat bodies.
      const std::uint32_t length = rng.uniform_inclusive(0U, 7U);
      for (std::uint32_t index = 0; index < length; ++index) {
        const std::uint32_t kind = rng.uniform_inclusive(0U, allow_repeat ? 4U : 3U);
        if (kind == 0) {
          const std::uint32_t which = rng.uniform_inclusive(0U, 1U);
          // The provenance depends only on the kernel kind, so equal neighbours really merge. The
          // random step argument below must not affect that.
          works.push_back(builder.kernel(specs[which], provenance(which, which),
                                         low::test_support::extents({{0, 8, 8}})));
          steps.push_back(compute(which == 0 ? "add" : "gelu", {rng.uniform_inclusive(0U, 1U)}));
        } else if (kind == 1) {
          works.push_back(builder.copy(64 * rng.uniform_inclusive(1U, 2U)));
          steps.push_back(compute("copy_u64"));
        } else if (kind == 2) {
          works.push_back(builder.exchange(provenance(3, std::nullopt)));
          steps.push_back(exchange_step(rng.uniform_inclusive(0U, 1U) == 1));
        } else if (kind == 3) {
          works.push_back(TileWork{TileWork::Checkpoint{0, graph::OperationId(index)}});
          steps.push_back(checkpoint_step(index));
        } else {
          std::vector<TileWork> body_works;
          std::vector<TileStep> body_steps;
          self(false, body_works, body_steps, self);
          const std::uint32_t count = rng.uniform_inclusive(1U, 3U);
          works.push_back(builder.repeat(count, std::move(body_works), provenance(4, std::nullopt)));
          steps.push_back(repeat_step(count, std::move(body_steps)));
          // Counts repeats with empty bodies too, so it is an upper bound for the group numbers,
          // not an exact value.
          ++repeats;
        }
      }
    };
    std::vector<TileWork> works;
    std::vector<TileStep> steps;
    make(true, works, steps, make);
    const LowProgram program = builder.program({TileWorkList{0, works}});
    const auto profile = instrument_profile(program, builder.phases, 0, 0, steps, BASE);
    ASSERT_THAT(profile, IsOk());
    const std::vector<ProfileStep>& got = profile->steps;
    ASSERT_EQ(got.size(), profile_step_count(program, program.tiles[0]));
    for (std::size_t index = 0; index < got.size(); ++index) ASSERT_EQ(got[index].index, index);
    // Every tile's profile stays until the program is packaged: no step keeps room it does not use.
    for (const ProfileStep& step : got) {
      ASSERT_EQ(step.metadata.capacity(), step.metadata.size());
      ASSERT_EQ(step.exchange_activities.capacity(), step.exchange_activities.size());
    }

    // Walk the steps in execution order (first iterations only) next to the profile.
    std::size_t next = 0;  // the profile step the walk expects next
    // The last group number in use; 0 means that no repeat body has yielded a profile step so far.
    std::uint32_t group = 0;
    // A fatal assertion returns from the current lambda call only, so after a failure the outer
    // levels carry on and the final checks still run.
    const auto walk = [&](const std::vector<TileStep>& list, std::uint32_t in_group, auto&& self) -> void {
      for (const TileStep& step : list) {
        if (const auto* repeat = std::get_if<TileStep::Repeat>(&step.value)) {
          ASSERT_EQ(step.start_sample(), std::nullopt);
          // A body that yields no profile step uses up no group number.
          const std::size_t before = next;
          // The number is passed on before it is known to be used. Bodies hold no repeats, so
          // `group` cannot change during the call.
          self(repeat->body, group + 1, self);
          if (next > before) ++group;
          // A count above 1 gives a remainder even if the body is empty: an empty body repeated 3
          // times makes one profile step, and repeated once makes none.
          if (repeat->count > 1) {
            ASSERT_LT(next, got.size());
            ASSERT_EQ(got[next].label, "repeat-remainder");
            // The remainder belongs to the group of the list that holds the repeat, not to the
            // group of its body.
            ASSERT_EQ(got[next].repeat_group, in_group);
            ++next;
          }
        } else if (step.start_sample()) {
          ASSERT_EQ(*step.start_sample(), BASE + 4 * next);
          ASSERT_EQ(got[next].repeat_group, in_group);
          ++next;
        }
      }
      if (!list.empty()) {
        // A repeat body's last step samples the slot of what follows the body's own steps.
        ASSERT_TRUE(list.back().end_sample().has_value());
      }
    };
    walk(steps, 0, walk);
    // With the slot checks in the walk, this shows that each profile step was reached once, in
    // order, and that none is left over.
    ASSERT_EQ(next, got.size());
    ASSERT_LE(group, repeats);
    if (!steps.empty()) {
      // Holds for an empty profile too: a tile with just an empty repeat of count 1 closes at BASE
      // + 0.
      ASSERT_EQ(steps.back().end_sample(), BASE + 4 * got.size());
    }
  }
}

// Each row estimates one kernel run and compares the useful cycles, taken from logical elements,
// and the physical cycles, taken from padded ones. Values are compared as text, so the formatting
// of fractions such as "1.5" is tested as well.
TEST(WorkEstimateTest, FamilyTable) {
  using mid::layout::Precision;
  ProgramBuilder builder(1);
  const Precision f8{Precision::F8F143{0}};
  struct Case {
    const char* name;
    TileKernelSpec spec;
    Precision output;
    std::vector<mid::layout::ShardExtent> extents;
    // Product operation counts, logical first and physical second, for the rows that need them;
    // without them a Gemm has no estimate.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> flops;
    std::vector<std::pair<const char*, const char*>> expected;  // empty: no estimate
  };
  // Each triple is start, logical end and padded end, so {0, 6, 8} is 6 logical and 8 physical
  // elements.
  const auto e = [](std::initializer_list<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> bounds) {
    return low::test_support::extents(bounds);
  };
  const mid::layout::Layout row = low::test_support::layout(low::test_support::row_major());
  // Add on F16 handles 4 elements a cycle: 6 / 4 = 1.5 and 8 / 4 = 2. Gemm divides its operation
  // counts by 128 for F16, 1280 / 128 = 10, and by 256 for F8, 128 / 256 = 0.5. In the last row
  // the logical end lies before the start, so the logical size counts as 0 and does not wrap,
  // while 8 - 4 = 4 padded F32 elements at 2 a cycle give 2.
  const std::vector<Case> cases = {
      {"padding fill",
       {TileKernelSpec::FillZero{0, 64, true}},
       kF16,
       e({{0, 8, 8}}),
       std::nullopt,
       {{"0", "0"}}},
      {"fill", {TileKernelSpec::FillZero{0, 64, false}}, kF16, e({{0, 8, 8}}), std::nullopt, {}},
      {"gemm",
       {TileKernelSpec::Gemm{kF16, {}, {}, {}, 16, 16}},
       kF32,
       e({{0, 8, 8}}),
       std::pair{1280u, 2560u},
       {{"10", "20"}}},
      {"gemm f8",
       {TileKernelSpec::Gemm{f8, {}, {}, {}, 16, 16}},
       kF32,
       e({{0, 8, 8}}),
       std::pair{128u, 64u},
       {{"0.5", "0.25"}}},
      {"gemm without flops",
       {TileKernelSpec::Gemm{kF16, {}, {}, {}, 16, 16}},
       kF32,
       e({{0, 8, 8}}),
       std::nullopt,
       {}},
      {"gelu f32", {TileKernelSpec::Gelu{}}, kF32, e({{0, 8, 8}}), std::nullopt, {}},
      {"add layernorm", {TileKernelSpec::AddLayerNorm{}}, kF16, e({{0, 4, 8}}), std::nullopt, {{"19", "38"}}},
      {"layernorm", {TileKernelSpec::LayerNorm{}}, kF16, e({{0, 4, 8}}), std::nullopt, {{"16", "32"}}},
      {"moments", {TileKernelSpec::LayerNormMoments{}}, kF32, e({{0, 4, 8}}), std::nullopt, {{"8", "8"}}},
      {"apply", {TileKernelSpec::LayerNormApply{2}}, kF16, e({{0, 4, 8}}), std::nullopt, {{"8", "16"}}},
      {"reduction f16",
       {TileKernelSpec::ReductionSum{5}},
       kF16,
       e({{0, 64, 64}}),
       std::nullopt,
       {{"64", "64"}}},
      {"reduction f32",
       {TileKernelSpec::ReductionSum{0}},
       kF32,
       e({{0, 64, 64}}),
       std::nullopt,
       {{"0", "0"}}},
      {"reduction f8", {TileKernelSpec::ReductionSum{5}}, f8, e({{0, 64, 64}}), std::nullopt, {}},
      {"add f16", {TileKernelSpec::Add{}}, kF16, e({{0, 6, 8}}), std::nullopt, {{"1.5", "2"}}},
      {"add f8", {TileKernelSpec::Add{}}, f8, e({{0, 6, 8}}), std::nullopt, {}},
      // k = 40: 105 slots per row either way; rows = elements div (padded + 16).
      {"softmax 40",
       {TileKernelSpec::AttentionSoftmax{64, 40, 48}},
       kF16,
       e({{0, 2, 3}, {0, 64, 64}}),
       std::nullopt,
       {{"210", "315"}}},
      {"softmax 41",
       {TileKernelSpec::AttentionSoftmax{64, 41, 48}},
       kF16,
       e({{0, 1, 1}, {0, 64, 64}}),
       std::nullopt,
       {{"109", "113"}}},
      {"flash", {TileKernelSpec::FlashAttention{}}, kF16, e({{0, 8, 8}}), std::nullopt, {}},
      {"f8 to f16", {TileKernelSpec::Cast{f8, kF16}}, kF16, e({{0, 8, 8}}), std::nullopt, {{"2", "2"}}},
      {"f16 to f8", {TileKernelSpec::Cast{kF16, f8}}, f8, e({{0, 8, 8}}), std::nullopt, {{"1", "1"}}},
      {"f32 to f16", {TileKernelSpec::Cast{kF32, kF16}}, kF16, e({{0, 8, 8}}), std::nullopt, {{"4", "4"}}},
      {"f16 to f16", {TileKernelSpec::Cast{kF16, kF16}}, kF16, e({{0, 8, 8}}), std::nullopt, {}},
      {"rearrange f32",
       {TileKernelSpec::Rearrange{row, row}},
       kF32,
       e({{0, 8, 8}}),
       std::nullopt,
       {{"8", "8"}}},
      {"rearrange f8", {TileKernelSpec::Rearrange{row, row}}, f8, e({{0, 8, 8}}), std::nullopt, {{"2", "2"}}},
      {"negative extent", {TileKernelSpec::Add{}}, kF32, e({{4, 2, 8}}), std::nullopt, {{"0", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TileWork work = builder.kernel(c.spec, provenance(0, 0), c.extents, c.output);
    // The counts are set after the run was appended: the records are copied out, the newest one is
    // changed, and the table is assigned back in the same order, so the handle in `work` still
    // fits.
    std::vector<low::graph::KernelRun> runs = builder.graph->kernel_runs.records();
    runs.back().product_flops = c.flops;
    builder.graph->kernel_runs = runs;
    const LowProgram program = builder.program({TileWorkList{0, {work}}});
    std::vector<ProfileMetadata> metadata;
    const std::vector<low::TileWorkRef> works = {program.resolve(work)};
    profile_work::append_work_estimate(metadata, works);
    // No estimate means that nothing is appended at all, which differs from an estimate of zero
    // such as the padding fill's "0" and "0".
    if (c.expected.empty()) {
      EXPECT_TRUE(metadata.empty());
      continue;
    }
    // The third entry is the basis text, which this table leaves unchecked.
    ASSERT_EQ(metadata.size(), 3u);
    EXPECT_EQ(metadata[0], (ProfileMetadata{"usefulCycles", c.expected[0].first}));
    EXPECT_EQ(metadata[1], (ProfileMetadata{"physicalWorkCycles", c.expected[0].second}));
  }
  // One work without an estimate removes the whole estimate of a step.
  const TileWork add = builder.kernel({TileKernelSpec::Add{}}, provenance(0, 0), e({{0, 8, 8}}));
  // The add alone would be estimated at 8 / 4 = 2 cycles. The copy has no estimate, and a partial
  // sum would understate the step, so nothing may be appended.
  const TileWork copy = builder.copy(64);
  const LowProgram program = builder.program({TileWorkList{0, {add, copy}}});
  std::vector<ProfileMetadata> metadata;
  const std::vector<low::TileWorkRef> works = {program.resolve(add), program.resolve(copy)};
  profile_work::append_work_estimate(metadata, works);
  EXPECT_TRUE(metadata.empty());
}

}  // namespace
}  // namespace zel_codegen::package::profile
