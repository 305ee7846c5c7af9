/*
 * Drives finalist selection with fake stages whose outcomes are written in tables, to check
 * budget, order, ties, choice of error, repeated placement and recipe caches without planning real
 * programs. `programs` stores each finalist's index as its estimated cycles, the fake expansion
 * copies that number into the tile graph, and the later fakes read it back to find their row of
 * the table. Whether a form is mapped is read from the tile of the graph's first shard. The fakes
 * record their calls, and the checks compare these records with the expected ones. The topology
 * stage, projection and tile renumbering are the real ones.
 */
#include "zel_codegen/package/selection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::package::selection {
namespace {

using zel_platform::testing::IsErrDebug;
using zel_platform::testing::IsOk;

// What one fake finalist does at each stage. A stage's error text replaces its success; the finalist is told
// apart by its program's estimated cycles (its index).
struct FakeFinalist {
  // Equal by default, so finalists that leave it alone are taken in index order.
  std::uint64_t modelled = 100;
  bool mapped = false;  // the model chooses the permutation [1, 0]
  std::uint64_t refined = 1000;
  // The same default as the unmapped form, so a mapped form that is to win needs a lower number
  // here.
  std::uint64_t refined_mapped = 1000;
  // For this and `place_error` the text only has to be non-null: the error made from it carries no
  // message.
  const char* expand_error = nullptr;  // as ExpansionError::EmptyTileGroup
  const char* place_error = nullptr;   // as PlacementError::Overflow
  bool out_of_memory = false;  // placement: 32768 interleaved bytes on the tile numbered as the finalist
  // Expansion joins a piece that tile 0 holds to a multicast that also sends it to tile 0 itself, unless
  // told to copy such pieces on their tile; placement then runs short of memory on tile 0.
  bool sends_to_itself = false;
  // From here on the text itself ends up in the error, so that a check can tell which failure was
  // reported.
  const char* model_error = nullptr;     // as an exchange-lowering error
  const char* schedule_error = nullptr;  // unmapped form, as an exchange-lowering error
  const char* schedule_mapped_error = nullptr;
  const char* package_error = nullptr;  // unmapped form
  const char* package_mapped_error = nullptr;
};

// (finalist, mapped)
using Form = std::pair<std::uint64_t, bool>;

// The callables from `stages()` and `step()` hold a pointer to this object, so it must outlive
// them. The table of finalists is only read while selection runs and needs no lock.
struct Fakes {
  std::vector<FakeFinalist> finalists;
  // Guards the records written by expansion and scheduling, which may run for several finalists or
  // forms at once.
  std::mutex mutex;
  // The flag is false in every entry, since expansion comes before any renumbering. With several
  // finalists the order depends on the threads, so checks should count entries instead of
  // comparing the list.
  std::vector<Form> expanded;
  std::vector<low::expand::conversion::SameTilePairs> same_tile_pairs;  // as each expansion was asked
  std::vector<Form> scheduled;
  std::map<Form, std::set<std::uint32_t>> cache_seen;  // the recipe keys each form's cache held
  // Written without the lock, because packaging runs on the selecting thread; its order is
  // therefore fixed and can be compared directly.
  std::vector<Form> packaged;

  static std::uint64_t tag(const low::graph::TileGraph& graph) { return graph.estimated_cycles; }
  // Expansion puts the graph's one shard on tile 0, and the permutation [1, 0] turns tile 0 into
  // tile 1. Seeing tile 1 therefore means that the program was renumbered, whether by the model's
  // mapping or by a fixed one.
  static bool is_mapped(const low::graph::TileGraph& graph) { return graph.shards.front().tile == 1; }

  // Starts from the real stages and replaces all but `topology`, which is why the tile count in
  // the config still has to be one that the real topology accepts.
  SelectionStages stages() {
    SelectionStages stages = default_stages();
    stages.expand = [this](const mid::MidProgram& finalist, bool,
                           low::expand::conversion::SameTilePairs pairs)
        -> std::expected<std::shared_ptr<const low::graph::TileGraph>, PackageBuildError> {
      const FakeFinalist& fake = finalists.at(finalist.estimated_cycles);
      {
        // The lock covers just the two records and is released before the graph is built.
        // Recording comes ahead of the error check so that failed expansions count as well.
        const std::lock_guard lock(mutex);
        expanded.emplace_back(finalist.estimated_cycles, false);
        same_tile_pairs.push_back(pairs);
      }
      if (fake.expand_error != nullptr)
        return std::unexpected(PackageBuildError{PackageBuildError::Low{
            low::expand::ExpansionError{low::expand::ExpansionError::EmptyTileGroup{}}}});
      auto graph = std::make_shared<low::graph::TileGraph>();
      // Two tiles are the fewest on which [1, 0] is a permutation that changes something.
      graph->tile_count = 2;
      // Carries the finalist's index on to the later stages, which see the graph and not the
      // planned program.
      graph->estimated_cycles = finalist.estimated_cycles;
      graph->shards.push_back(low::test_support::shard(
          0, 0, low::test_support::tensor(low::test_support::kF16, low::test_support::row_major(), {4}),
          low::test_support::whole({4})));
      // The phase sends a piece of the shard on tile 0 back to that same piece. Asked for local
      // copies, the fake leaves the phase out, and the fake placement takes a graph without phases
      // as one without this shortage.
      if (fake.sends_to_itself && pairs == low::expand::conversion::SameTilePairs::JoinMulticast) {
        const low::graph::ShardView piece{low::graph::BlockValueId{0}, low::test_support::whole({4})};
        graph->exchange_phases.push_back(low::graph::ExchangePhase{
            low::graph::ExchangePhaseId{0}, {}, {low::graph::LogicalExchange{piece, {piece}}}});
      }
      return graph;
    };
    // The order of the tests matters: a graph with an exchange phase reports 65536 bytes before
    // `out_of_memory` is looked at, which reports 32768. A finalist with both flags thus gives a
    // different number for each expansion, and a check can see which refusal was kept.
    stages.place = [this](const low::LowProgram& program,
                          place::AddressPair) -> std::expected<place::Placement, PackageBuildError> {
      const std::uint64_t finalist = tag(program.graph());
      if (finalists.at(finalist).place_error != nullptr)
        return std::unexpected(PackageBuildError{
            PackageBuildError::Placement{place::PlacementError{place::PlacementError::Overflow{}}}});
      if (!program.graph().exchange_phases.empty())
        return std::unexpected(PackageBuildError{PackageBuildError::Placement{place::PlacementError{
            place::PlacementError::OutOfMemory{0, mid::layout::MemoryClass::Zel21Interleaved, 65536}}}});
      // The tile number equals the finalist's index, so the message shows which finalist's
      // shortage was reported: tile 1 means finalist 1.
      if (finalists.at(finalist).out_of_memory)
        return std::unexpected(PackageBuildError{
            PackageBuildError::Placement{place::PlacementError{place::PlacementError::OutOfMemory{
                static_cast<std::uint16_t>(finalist), mid::layout::MemoryClass::Zel21Interleaved, 32768}}}});
      return place::Placement{};
    };
    stages.model = [this](const low::LowProgram& program, const place::Placement&,
                          bool search) -> std::expected<placement::MappingModel, PackageBuildError> {
      const FakeFinalist& fake = finalists.at(tag(program.graph()));
      if (fake.model_error != nullptr)
        return std::unexpected(PackageBuildError{PackageBuildError::ExchangeLowering{
            exchange::ExchangeLoweringError::invariant(fake.model_error)}});
      placement::MappingModel model{fake.modelled, std::nullopt};
      // Without `search`, as under a fixed mapping, the finalist's wish for a permutation is
      // ignored and just one form exists.
      if (fake.mapped && search) model.mapping = placement::TileMapping{1, 0};
      return model;
    };
    stages.schedule = [this](const low::LowProgram& program, const place::Placement&,
                             const zel_exchange::Topology&, exchange::reuse::ExchangeScheduleCache& cache)
        -> std::expected<std::vector<exchange::PhysicalExchangePhase>, PackageBuildError> {
      const Form form{tag(program.graph()), is_mapped(program.graph())};
      const FakeFinalist& fake = finalists.at(form.first);
      {
        // The two forms of a finalist may be scheduled at the same time, so the shared records
        // need the lock. The cache does not, as each form is lent its own.
        const std::lock_guard lock(mutex);
        scheduled.push_back(form);
        // Taken before this form adds its own key, so the record holds what earlier finalists left
        // behind.
        for (const auto& [phase, recipe] : cache.recipes) cache_seen[form].insert(phase.value);
      }
      // Each form gets a key of its own: finalist 1 adds 2 unmapped and 3 mapped. The key goes in
      // before the error check, so a form that fails to schedule leaves its mark in the cache too.
      cache.recipes[low::graph::ExchangePhaseId(static_cast<std::uint32_t>(form.first * 2 + form.second))] =
          std::make_shared<const exchange::reuse::ScheduleRecipe>();
      const char* error = form.second ? fake.schedule_mapped_error : fake.schedule_error;
      if (error != nullptr)
        return std::unexpected(PackageBuildError{
            PackageBuildError::ExchangeLowering{exchange::ExchangeLoweringError::invariant(error)}});
      return std::vector<exchange::PhysicalExchangePhase>{};
    };
    stages.refine = [this](const low::graph::TileGraph& graph,
                           std::span<const exchange::PhysicalExchangePhase>)
        -> std::expected<estimate::program::ProgramCycles, PackageBuildError> {
      const FakeFinalist& fake = finalists.at(tag(graph));
      return estimate::program::ProgramCycles{is_mapped(graph) ? fake.refined_mapped : fake.refined, 0};
    };
    return stages;
  }

  // The packaging step: returns the form it packaged.
  auto step() {
    // Returning the form as the packaged value lets a check compare it with the plan that came
    // back, and so see that the two belong together.
    return [this](const ScheduledPlan& plan) -> std::expected<Form, PackageBuildError> {
      const Form form{tag(plan.program.graph()), is_mapped(plan.program.graph())};
      // Recorded before the error is looked up, so refused calls appear in the list as well.
      packaged.push_back(form);
      const FakeFinalist& fake = finalists.at(form.first);
      const char* error = form.second ? fake.package_mapped_error : fake.package_error;
      if (error != nullptr) return std::unexpected(PackageBuildError::invalid(error));
      return form;
    };
  }
};

// The index written here must match the position in `Fakes::finalists`, because every fake looks
// its row up by it.
std::vector<mid::MidProgram> programs(std::size_t count) {
  std::vector<mid::MidProgram> result(count);
  for (std::size_t index = 0; index < count; ++index) result[index].estimated_cycles = index;
  return result;
}

// The default of 2 tiles agrees with the tile count of the fake graphs; a mapping has to cover the
// same tiles.
mid::PipelineConfig config(std::uint64_t budget, std::uint16_t tiles = 2) {
  mid::PipelineConfig result(1);
  result.tile_count = tiles;
  result.packaged_finalists = budget;
  return result;
}

// One row of a table: the fakes' behaviour, the expected packaging calls, and either the winning
// form or the error. `error` is compared only when `selected` is empty.
struct Scenario {
  const char* name;
  std::vector<FakeFinalist> finalists;
  std::uint64_t budget = 1;
  std::vector<Form> packaged;    // packaging calls, in order
  std::optional<Form> selected;  // or the error below
  std::string error;             // debug form
};

// Each scenario gets fresh fakes, so no record leaks into the next. A failed `ASSERT_THAT` returns
// from this function and skips the remaining rows; the trace names the row it stopped at.
void run_scenarios(const std::vector<Scenario>& scenarios) {
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    Fakes fakes;
    fakes.finalists = scenario.finalists;
    const SelectionStages stages = fakes.stages();
    const auto result = select_scheduled_finalist(
        programs(scenario.finalists.size()), config(scenario.budget), std::nullopt, fakes.step(), stages);
    // Compared for failing scenarios too, where an empty list shows that the error came before
    // packaging.
    EXPECT_EQ(fakes.packaged, scenario.packaged);
    if (scenario.selected) {
      ASSERT_THAT(result, IsOk());
      EXPECT_EQ(result->packaged, *scenario.selected);
      // The packaged value and the plan travel separately through selection, so both are checked
      // against the same form.
      EXPECT_EQ(Fakes::tag(result->plan.program.graph()), scenario.selected->first);
      EXPECT_EQ(Fakes::is_mapped(result->plan.program.graph()), scenario.selected->second);
    } else {
      EXPECT_THAT(result, IsErrDebug(scenario.error));
    }
  }
}

// Modelled cycles set the order of packaging, while the winner has the lowest (refined, index,
// mapped). With equal modelled and refined cycles in both forms, (1000, 0, unmapped) beats (1000,
// 0, mapped). With modelled 200 and 100 and a budget of 2, finalist 1 is packaged first, yet
// finalist 0 wins the tie at 1000 by its index. In the row with refined 50, finalist 0 is packaged
// second and still wins over 1000.
TEST(SelectionTest, ScenariosOfBudgetAndTies) {
  run_scenarios({
      {"budget 0 behaves as 1; modelled order decides",
       {{.modelled = 200}, {.modelled = 100}},
       0,
       {{1, false}},
       Form{1, false},
       ""},
      {"both forms packaged count once against the budget",
       {{.modelled = 100, .mapped = true, .refined = 900, .refined_mapped = 800}, {.modelled = 200}},
       1,
       {{0, false}, {0, true}},
       Form{0, true},
       ""},
      {"equal refined cycles: the unmapped form",
       {{.mapped = true}},
       1,
       {{0, false}, {0, true}},
       Form{0, false},
       ""},
      {"equal refined cycles: the lower index",
       {{.modelled = 200}, {.modelled = 100}},
       2,
       {{1, false}, {0, false}},
       Form{0, false},
       ""},
      {"a lower refined count wins over the modelled order",
       {{.modelled = 100, .refined = 50}, {.modelled = 50}},
       2,
       {{1, false}, {0, false}},
       Form{0, false},
       ""},
      {"a packaging failure uses no budget",
       {{.modelled = 100, .package_error = "exchange row tables do not fit"}, {.modelled = 200}},
       1,
       {{0, false}, {1, false}},
       Form{1, false},
       ""},
      {"a finalist reached with the budget used up is not scheduled",
       {{}, {}, {}},
       2,
       {{0, false}, {1, false}},
       Form{0, false},
       ""},
      {"an infeasible finalist is skipped", {{.expand_error = "x"}, {}}, 1, {{1, false}}, Form{1, false}, ""},
      {"a mapped form that fails to schedule leaves the unmapped one",
       {{.mapped = true, .schedule_mapped_error = "mapped"}},
       1,
       {{0, false}},
       Form{0, false},
       ""},
  });
}

// When nothing is packaged the last error is returned: modelling errors count in finalist order,
// then scheduling and packaging errors in modelled order. So "late" of finalist 0 replaces "early"
// of finalist 1, and "second", modelled at 2, replaces "first", modelled at 1. If every finalist
// is short of tile memory, the result is a summary with their number and the last shortage; one
// failure of another kind among them brings back the plain last error.
TEST(SelectionTest, ScenariosOfFailures) {
  run_scenarios({
      {"no finalist", {}, 1, {}, std::nullopt, "Invalid(\"no operator-plan finalists\")"},
      {"expansion", {{.expand_error = "x"}}, 1, {}, std::nullopt, "Low(EmptyTileGroup)"},
      {"placement", {{.place_error = "x"}}, 1, {}, std::nullopt, "Placement(Overflow)"},
      {"every finalist out of tile memory: the last shortage and how many were tried",
       {{.out_of_memory = true}, {.out_of_memory = true}},
       1,
       {},
       std::nullopt,
       "Invalid(\"none of 2 finalists places: tile 1 has insufficient Zel21Interleaved SRAM for 32768 "
       "bytes\")"},
      {"a shortage beside another placement failure: the last error",
       {{.out_of_memory = true}, {.place_error = "x"}},
       1,
       {},
       std::nullopt,
       "Placement(Overflow)"},
      {"a shortage beside a finalist that places",
       {{.out_of_memory = true}, {}},
       1,
       {{1, false}},
       Form{1, false},
       ""},
      {"model",
       {{.model_error = "traffic"}},
       1,
       {},
       std::nullopt,
       "ExchangeLowering(Invariant(\"traffic\"))"},
      {"scheduling",
       {{.schedule_error = "rows"}},
       1,
       {},
       std::nullopt,
       "ExchangeLowering(Invariant(\"rows\"))"},
      {"packaging", {{.package_error = "no"}}, 1, {{0, false}}, std::nullopt, "Invalid(\"no\")"},
      {"the last error in finalist order",
       {{.modelled = 1, .model_error = "first"}, {.place_error = "x"}},
       1,
       {},
       std::nullopt,
       "Placement(Overflow)"},
      {"scheduling errors after modelling errors",
       {{.modelled = 2, .schedule_error = "late"}, {.modelled = 1, .model_error = "early"}},
       1,
       {},
       std::nullopt,
       "ExchangeLowering(Invariant(\"late\"))"},
      {"packaging errors in sorted order",
       {{.modelled = 2, .package_error = "second"}, {.modelled = 1, .package_error = "first"}},
       1,
       {{1, false}, {0, false}},
       std::nullopt,
       "Invalid(\"second\")"},
  });
}

// A finalist whose tile runs short of memory where it sends pieces to itself is expanded again with those
// pieces copied on the tile, and places; a shortage elsewhere is not retried, and where the second expansion
// does not place either, the first refusal stands.
TEST(SelectionTest, ATileShortOfMemoryWhereItSendsToItselfCopiesThePiecesOnTheTile) {
  using low::expand::conversion::SameTilePairs;
  // In the last row the first expansion is refused with 65536 bytes and the second with 32768;
  // expecting 65536 shows that the first refusal is the one reported. In the middle row the graph
  // has no exchange, so copying pieces could not help and one expansion is expected.
  const struct {
    const char* name;
    FakeFinalist finalist;
    // What each expansion was asked to do, in order; the length of the list is the number of
    // attempts.
    std::vector<SameTilePairs> expansions;
    std::string error;  // debug form; empty when it places
  } cases[] = {
      {"places with the pieces copied",
       {.sends_to_itself = true},
       {SameTilePairs::JoinMulticast, SameTilePairs::LocalCopy},
       ""},
      {"a shortage on a tile that sends nothing to itself",
       {.out_of_memory = true},
       {SameTilePairs::JoinMulticast},
       "Placement(OutOfMemory { tile: 0, class: Zel21Interleaved, bytes: 32768 })"},
      {"short of memory either way",
       {.out_of_memory = true, .sends_to_itself = true},
       {SameTilePairs::JoinMulticast, SameTilePairs::LocalCopy},
       "Placement(OutOfMemory { tile: 0, class: Zel21Interleaved, bytes: 65536 })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    fakes.finalists = {c.finalist};
    // Called directly and not through selection, so the shortage comes back as it is, without the
    // summary over all finalists.
    const auto placed = expand_and_place(programs(1).front(), false, std::nullopt, fakes.stages());
    EXPECT_EQ(fakes.same_tile_pairs, c.expansions);
    if (c.error.empty()) {
      ASSERT_THAT(placed, IsOk());
      // A graph without phases can only come from the expansion with local copies in this table,
      // so the plan returned is the second one.
      EXPECT_TRUE(placed->program.graph().exchange_phases.empty());
    } else {
      EXPECT_THAT(placed, IsErrDebug(c.error));
    }
  }
}

// A refusal of what packaging lays below the data moves the data past it, rounded up, within the data's
// range; other refusals, windows that do not end at the data, and needs that reach the range's end do not.
TEST(SelectionTest, OnlyAWindowEndingAtTheDataRaisesIt) {
  // The need is given as a size from the start of the window, so its end is `start + bytes`:
  // 0x52000 + 32828 = 0x5A03C, which lies past data at 0x586E0 and rounds up to 0x5C000.
  const auto outgrown = [](TileWindow window, std::uint64_t bytes, std::uint32_t start, std::uint32_t end) {
    return PackageBuildError{PackageBuildError::OutgrownWindow{window, 0, bytes, start, end}};
  };
  // A range that has been raised before, to check that the comparison is made with the current
  // start of the data and not with that of `DATA_RANGE`.
  const place::AddressPair higher{0x5C000, 0x80000};
  const struct {
    const char* name;
    PackageBuildError refusal;
    place::AddressPair current;
    // Empty when raising the data cannot help. A need ending at 0x7FFF0 rounds up to 0x80000, the
    // end of the range, and leaves no room for data. The largest 64-bit size would wrap to a small
    // address if it were simply added to the start, and must give no range either.
    std::optional<place::AddressPair> raised;
  } cases[] = {
      {"code past the data", outgrown(TileWindow::Code, 32828, 0x52000, 0x586E0), DATA_RANGE,
       place::AddressPair{0x5C000, 0x80000}},
      {"rows past the data", outgrown(TileWindow::ExchangeRows, 0xC148, 0x4D000, 0x586E0), DATA_RANGE,
       place::AddressPair{0x5C000, 0x80000}},
      {"a need on the granule", outgrown(TileWindow::Code, 0x1800, 0x5B000, 0x5C000), higher,
       place::AddressPair{0x60000, 0x80000}},
      {"a window that ends below the data", outgrown(TileWindow::Code, 0x7000, 0x4D000, 0x52000), DATA_RANGE,
       std::nullopt},
      {"a need that reaches the end of the range",
       outgrown(TileWindow::Code, 0x7FFF0 - 0x52000, 0x52000, 0x586E0), DATA_RANGE, std::nullopt},
      {"a need past every address", outgrown(TileWindow::Code, ~std::uint64_t{0}, 0x52000, 0x586E0),
       DATA_RANGE, std::nullopt},
      {"another refusal", PackageBuildError::invalid("no"), DATA_RANGE, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raised_data_range(c.refusal, c.current), c.raised);
  }
}

// A form refused for want of memory below its data is placed, scheduled, refined and packaged again with the
// data higher, and the plan that packaged carries its range and cycles; one whose need keeps growing is
// rejected after the last raise with its last refusal.
TEST(SelectionTest, AFormOutgrowingTheMemoryBelowItsDataIsPlacedAgainHigher) {
  // Describes packaging by how much it needs for a given start of the data, since the need may
  // itself grow when the data moves up.
  struct Case {
    const char* name;
    // The end of what packaging needs below data placed from `data_start`.
    std::function<std::uint32_t(std::uint32_t data_start)> need;
    // The first entry is the start of `DATA_RANGE`; each further one is the result of a raise.
    std::vector<std::uint32_t> data_starts;  // as the packaging step saw them
    std::string error;                       // debug form, or empty when the form is selected
    // The default is the end of the data range, which no start reaches, so placement succeeds
    // unless a row sets a lower limit.
    std::uint32_t places_from = 0x80000;     // placement is out of memory for data starting here or higher
  };
  // In the third row 0x5A03C moves the data to 0x5C000, where the need is 0x5D000; that moves it
  // to 0x60000, where it fits. In the fourth the need is one byte past the data each time, so four
  // raises lead to 0x68000 and the fifth refusal is final: 0x68001 - 0x4D000 = 110593 bytes.
  const Case cases[] = {
      {"fits as placed", [](std::uint32_t) { return 0x58000U; }, {0x586E0}, ""},
      {"fits once raised", [](std::uint32_t) { return 0x5A03CU; }, {0x586E0, 0x5C000}, ""},
      {"grows with the addresses, then fits",
       [](std::uint32_t start) { return start == 0x586E0 ? 0x5A03CU : 0x5D000U; },
       {0x586E0, 0x5C000, 0x60000},
       ""},
      {"grows past every raise",
       [](std::uint32_t start) { return start + 1; },
       {0x586E0, 0x5C000, 0x60000, 0x64000, 0x68000},
       "OutgrownWindow { window: Code, tile: 0, bytes: 110593, start: 315392, end: 425984 }"},
      {"needs more than the data leaves",
       [](std::uint32_t) { return 0x80000U; },
       {0x586E0},
       "OutgrownWindow { window: Code, tile: 0, bytes: 208896, start: 315392, end: 362208 }"},
      {"data that does not place higher: the refusal stands",
       [](std::uint32_t) { return 0x5A03CU; },
       {0x586E0},
       "OutgrownWindow { window: Code, tile: 0, bytes: 53308, start: 315392, end: 362208 }",
       0x5C000},
  };
  // The row that grows past every raise lists one start plus four raises, so a change of the
  // constant has to come with a change of that row.
  static_assert(DATA_RAISES == 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    fakes.finalists = {{.refined = 1000}};
    SelectionStages stages = fakes.stages();
    std::vector<place::AddressPair> placed;
    // Replaces the fake placement to record the range it is given. No lock is needed: with a
    // single finalist the placements follow one another.
    stages.place = [&placed, &c](
                       const low::LowProgram&,
                       place::AddressPair data_range) -> std::expected<place::Placement, PackageBuildError> {
      placed.push_back(data_range);
      if (data_range.first >= c.places_from)
        return std::unexpected(PackageBuildError{PackageBuildError::Placement{place::PlacementError{
            place::PlacementError::OutOfMemory{0, mid::layout::MemoryClass::Zel21Interleaved, 32768}}}});
      return place::Placement{};
    };
    std::vector<std::uint32_t> seen;
    const auto result = select_scheduled_finalist(
        programs(1), config(1), std::nullopt,
        [&](const ScheduledPlan& plan) -> std::expected<std::uint32_t, PackageBuildError> {
          const std::uint32_t start = plan.data_range.first;
          seen.push_back(start);
          // A raise moves the start of the data only; the end of the range stays where it was.
          EXPECT_EQ(plan.data_range.second, DATA_RANGE.second);
          const std::uint32_t need = c.need(start);
          // A need that ends exactly at the data's start still fits, because the end is exclusive.
          if (need <= start) return start;
          // The window ends at the data's start, the condition for a raise; its size counts from
          // 0x4D000, so 0x5A03C becomes 53308 bytes.
          return std::unexpected(PackageBuildError{
              PackageBuildError::OutgrownWindow{TileWindow::Code, 0, need - 0x4D000U, 0x4D000, start}});
        },
        stages);
    EXPECT_EQ(seen, c.data_starts);
    // Placed once while modelling, then once per raise; each raise that places scheduled again.
    EXPECT_EQ(placed.size(), c.data_starts.size() + (c.places_from < 0x80000 ? 1 : 0));
    EXPECT_EQ(fakes.scheduled.size(), c.data_starts.size());
    if (c.error.empty()) {
      ASSERT_THAT(result, IsOk());
      EXPECT_EQ(result->packaged, c.data_starts.back());
      // The plan must name the range it was finally placed in, and not the one from modelling.
      EXPECT_EQ(result->plan.data_range.first, c.data_starts.back());
    } else {
      EXPECT_THAT(result, IsErrDebug(c.error));
    }
  }
}

// Only the plans of the first `budget` finalists in modelled order outlive modelling; a finalist reached past
// them after a failure is expanded again, and the outcome is what keeping every plan would give.
TEST(SelectionTest, FinalistsPastTheBudgetAreExpandedAgainOnlyWhenReached) {
  struct Case {
    const char* name;
    std::vector<FakeFinalist> finalists;
    std::uint64_t budget = 1;
    std::vector<Form> packaged;
    Form selected;
    // A count of 2 means that the plan was dropped after modelling and built again when selection
    // reached it.
    std::map<std::uint64_t, std::size_t> expansions;  // per finalist
  };
  // With a budget of 1 and modelled cycles 100, 200 and 300, only finalist 0 keeps its plan. When
  // its packaging fails, finalist 1 is expanded a second time, while finalist 2 is never reached
  // and stays at one. In the last row the second expansion serves both forms, so the count is 2
  // and not 3.
  const std::vector<Case> cases = {
      {"no failure: each finalist once",
       {{.modelled = 300}, {.modelled = 100}, {.modelled = 200}},
       2,
       {{1, false}, {2, false}},
       {1, false},
       {{0, 1}, {1, 1}, {2, 1}}},
      {"a packaging failure reaches a dropped plan",
       {{.modelled = 100, .package_error = "x"}, {.modelled = 200}, {.modelled = 300}},
       1,
       {{0, false}, {1, false}},
       {1, false},
       {{0, 1}, {1, 2}, {2, 1}}},
      {"a scheduling failure reaches a dropped plan",
       {{.modelled = 100, .schedule_error = "x"}, {.modelled = 200}},
       1,
       {{1, false}},
       {1, false},
       {{0, 1}, {1, 2}}},
      {"the mapped form of an expanded-again plan",
       {{.modelled = 100, .package_error = "x", .package_mapped_error = "y"},
        {.modelled = 200, .mapped = true, .refined = 900, .refined_mapped = 800}},
       1,
       {{0, false}, {1, false}, {1, true}},
       {1, true},
       {{0, 1}, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    fakes.finalists = c.finalists;
    const SelectionStages stages = fakes.stages();
    const auto result = select_scheduled_finalist(programs(c.finalists.size()), config(c.budget),
                                                  std::nullopt, fakes.step(), stages);
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(fakes.packaged, c.packaged);
    EXPECT_EQ(result->packaged, c.selected);
    // Counted per finalist because the modelling tasks may record their expansions in any order.
    std::map<std::uint64_t, std::size_t> expansions;
    for (const Form& form : fakes.expanded) ++expansions[form.first];
    EXPECT_EQ(expansions, c.expansions);
  }
}

// The real topology stage refuses both tile counts. The empty record shows that this happens
// before any finalist is expanded, so no modelling work is spent on a configuration that cannot be
// scheduled.
TEST(SelectionTest, TopologyErrorComesBeforeAnyStage) {
  for (const std::uint16_t tiles : {std::uint16_t{0}, std::uint16_t{1473}}) {
    Fakes fakes;
    fakes.finalists = {{}};
    const SelectionStages stages = fakes.stages();
    EXPECT_THAT(select_scheduled_finalist(programs(1), config(1, tiles), std::nullopt, fakes.step(), stages),
                IsErrDebug("Exchange(ReceiverSet)"));
    EXPECT_TRUE(fakes.expanded.empty());
  }
}

TEST(SelectionTest, FixedMappingMeansOneFormAndARefusedMappingFailsEveryFinalist) {
  Fakes fakes;
  // Both finalists would have the model choose a permutation, so a second form would show up in
  // the packaging calls if the search still ran.
  fakes.finalists = {{.mapped = true}, {.mapped = true}};
  const SelectionStages stages = fakes.stages();
  // Element t is the new number of tile t, so tile 0 becomes tile 1, and every form then reads as
  // mapped.
  const std::vector<std::uint16_t> swap{1, 0};
  const auto result = select_scheduled_finalist(programs(2), config(2), swap, fakes.step(), stages);
  ASSERT_THAT(result, IsOk());
  // The fixed mapping renumbers before projection; no mapped form is built on top of it.
  EXPECT_EQ(fakes.packaged, (std::vector<Form>{{0, true}, {1, true}}));
  // Both tiles would become tile 0 and none tile 1. The mapping is applied to each finalist in
  // turn, so all of them fail and the last error is returned.
  const std::vector<std::uint16_t> repeated{0, 0};
  EXPECT_THAT(select_scheduled_finalist(programs(2), config(2), repeated, fakes.step(), stages),
              IsErrDebug("Invalid(\"tile mapping must be a bijection over active tiles\")"));
}

TEST(SelectionTest, EachCacheReachesOnlyItsOwnKindAndEventsAreLogged) {
  Fakes fakes;
  // Both forms of the first two finalists schedule and are then refused by packaging. Selection
  // therefore walks through all three finalists on a budget of 1, and the caches have time to
  // fill.
  fakes.finalists = {{.modelled = 1, .mapped = true, .package_error = "u", .package_mapped_error = "m"},
                     {.modelled = 2, .mapped = true, .package_error = "u", .package_mapped_error = "m"},
                     {.modelled = 3, .mapped = true}};
  const SelectionStages stages = fakes.stages();
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(
      zel_platform::log::Level::Info, "zel_codegen::package::selection");
  // Installed before selection starts and kept to the end of the test, so that the events of every
  // stage are captured.
  const zel_platform::log::ScopedSubscriber installed(capture);
  const auto result = select_scheduled_finalist(programs(3), config(1), std::nullopt, fakes.step(), stages);
  ASSERT_THAT(result, IsOk());
  // Recipe keys: finalist × 2 + mapped. Unmapped forms see only unmapped recipes of earlier finalists.
  EXPECT_EQ(fakes.cache_seen[Form(1, false)], (std::set<std::uint32_t>{0}));
  EXPECT_EQ(fakes.cache_seen[Form(1, true)], (std::set<std::uint32_t>{1}));
  EXPECT_EQ(fakes.cache_seen[Form(2, false)], (std::set<std::uint32_t>{0, 2}));
  EXPECT_EQ(fakes.cache_seen[Form(2, true)], (std::set<std::uint32_t>{1, 3}));
  // The winner is the unmapped form of finalist 2, so its copy holds keys 0, 2 and its own 4.
  EXPECT_EQ(result->plan.recipes.recipes.size(), 3u);
  const auto count = [&](std::string_view message) { return capture->events_with_message(message).size(); };
  // Three finalists are modelled once each, their two forms make six schedules, and the two
  // refused finalists account for four rejections.
  EXPECT_EQ(count("modelled expanded operator plan"), 3u);
  EXPECT_EQ(count("scheduled operator-plan finalist"), 6u);
  EXPECT_EQ(count("rejected unbuildable operator-plan finalist"), 4u);
  const auto selected = capture->events_with_message("selected physically scheduled operator-plan finalist");
  // Stops the test here if the event is absent, since the next line reads the first element.
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"selected", "2"}, {"mapped", "false"}}));
  // Rejections are logged in finalist order with the unmapped form first, so the second one
  // belongs to the mapped form of finalist 0.
  const auto rejected = capture->events_with_message("rejected unbuildable operator-plan finalist");
  EXPECT_EQ(rejected[1].fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"finalist", "0"}, {"mapped", "true"}, {"error", "invalid package build: m"}}));
}

}  // namespace
}  // namespace zel_codegen::package::selection
