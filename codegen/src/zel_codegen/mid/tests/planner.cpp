// Named checks of the beam-search planner: retention and future state, memory peaks, deferred offers,
// finalists, tile-count independence and the beam's preservation of formats later operators need.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <set>
#include <vector>

#include "zel_codegen/estimate/memory.hpp"
#include "zel_codegen/estimate/mid.hpp"
#include "zel_codegen/estimate/program/timeline.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/mid/candidates.hpp"
#include "zel_codegen/mid/catalogue.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/implementation/test_support.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_codegen/mid/test_support.hpp"
#include "zel_codegen/mid/tests/cost.hpp"
#include "zel_codegen/mid/tests/fixtures.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::mid::tests {
namespace {

using candidates::demand::OutputDemand;
using candidates::demand::OutputDemands;
using estimate::cycles::Zel21CostModel;
using estimate::memory::MemoryPeaks;
using graph::GraphInputKind;
using layout::AmpOrder;
using layout::AxisTiling;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Padding;
using layout::Precision;
using layout::TensorAxis;
using layout::TensorFormat;
using layout::TensorType;
using operator_::OperatorPlan;
using planner::BeamBranch;
using planner::BranchEstimate;
using ::zel_codegen::mid::test_support::from_end;
using zel_platform::check::unwrap;

using implementation::test_support::kF16;
const Precision kF32{Precision::F32{}};

// The default block of 1 divides every extent, so the default Reject refuses nothing. Calls that
// pass a block of 64 also pass Zero, because their extents need not be multiples of it.
AxisTiling axis(TensorAxis which, std::uint16_t partitions, std::uint32_t block = 1,
                Padding padding = Padding::Reject, std::optional<std::uint16_t> stride = std::nullopt) {
  return AxisTiling{std::move(which), partitions, 1, block, block, 1, padding, stride};
}
// `tiles` counts the copies as well, so it has to equal the partitions times `replicas`. A layout
// without axes is fully replicated and therefore takes the same number for both, for example 16
// tiles and 16 replicas.
Layout layout_of(ElementOrder order, std::uint16_t tiles, std::vector<AxisTiling> axes,
                 MemoryClass memory_class = MemoryClass::Zel21Standard, std::uint16_t replicas = 1) {
  return Layout{std::move(order), layout::TensorTiling{tiles, replicas, std::move(axes)}, memory_class};
}
const ElementOrder kRowMajor{ElementOrder::RowMajor{}};
ElementOrder amp(AmpOrder order) {
  return ElementOrder{ElementOrder::Amp{order}};
}

// A branch holding one value (id 0) for `origin`, with its estimate already set to `cycles`.
BeamBranch single_value_branch(graph::ValueId origin, const graph::TensorShape& shape, Layout layout,
                               std::uint64_t cycles) {
  BeamBranch branch;
  // The id doubles as the index into `state.values`, so the first value must have id 0. The last
  // field names the value's storage group, here the value itself, meaning that it shares memory
  // with nothing.
  branch.state.values.push_back(MidValue{
      MidValueId(0), 0, TensorType{shape, TensorFormat{kF16, std::move(layout)}}, origin, MidValueId(0)});
  // Retention finds the live graph values of a branch through this map, so the entry has to point
  // at the value just added.
  branch.values.emplace(origin, MidValueId(0));
  (void)branch.estimate.set(BranchEstimate{{cycles, 0}, {}, true, 0, {}, 0});
  return branch;
}

}  // namespace

// Offers three branches to a beam of width 2. Attention needs the layout of the dearest one, so
// ranking by score alone (1, 2, 10) would drop it, and the beam has to hold a place for it.
ZEL_CHECK(mid::tests, beam_reserves_requested_formats_before_incidental_layout_diversity) {
  graph::ComputeGraph graph;
  const auto projection = unwrap(graph.input("projection", GraphInputKind::Host, {1, 17, 288}));
  const auto heads = unwrap(graph.split_heads(projection, 4));
  (void)unwrap(graph.attention(heads, heads, heads, graph::AttentionOptions{}));
  const PipelineConfig config(4);
  // The demands are derived from the operations in the graph, which is why the attention is built
  // although nothing is lowered here.
  const OutputDemands demands(graph.operations(), graph.shapes(), config);
  const Layout compatible = layout_of(amp(AmpOrder::TransposedLeft), 4, {axis(from_end(1), 4)});
  const OutputDemand requested{compatible.order, 4, 1};
  const graph::TensorShape& shape = graph.shapes().at(projection);
  // Guards the rest of the check: if the demand did not match this layout, finding or missing it
  // in the kept beam would prove nothing.
  ZEL_ASSERT(requested.matches(compatible, shape));
  std::vector<BeamBranch> beam;
  // Two cheap branches with differing layouts, neither of them the requested one. They are enough
  // to fill the beam if layout variety alone earned a place.
  beam.push_back(single_value_branch(projection, shape, layout_of(kRowMajor, 1, {axis(from_end(2), 1)}), 1));
  beam.push_back(single_value_branch(
      projection, shape,
      layout_of(amp(AmpOrder::Left), 1, {axis(from_end(2), 1), axis(from_end(1), 1, 64, Padding::Zero)}), 2));
  beam.push_back(single_value_branch(projection, shape, compatible, 10));
  const Zel21CostModel model;
  const auto kept = planner::retain_pareto_beam(std::move(beam), {projection}, {},
                                                planner::PlanningCost(model), 2, demands);
  ZEL_ASSERT_EQ(kept.beam.size(), std::size_t{2});
  // Looks anywhere in the beam, since the reserved branch need not hold a particular rank.
  ZEL_ASSERT(std::any_of(kept.beam.begin(), kept.beam.end(), [&](const BeamBranch& branch) {
    return requested.matches(branch.state.values[0].tensor_type.format.layout, shape);
  }));
  // Reserving a place must not cost the cheapest branch its own: the front still has score 1, so
  // it is the branch with score 2 that gives way.
  ZEL_ASSERT_EQ(planner::deferred_aware_branch_score(kept.beam.front(), {}), std::uint64_t{1});
}

// Exchange tables are estimated, not proven to overflow a tensor: they do not count against the budget, and
// the branch with the fewest of them is kept and offered as a finalist even when it ranks last.
ZEL_CHECK(mid::tests, estimated_exchange_rows_rank_plans_without_proving_tensor_overflow) {
  const PipelineConfig config(4);
  // The bytes left on a tile after the standard reservation, taken from the smaller of the
  // configured memory and the planner's own cap. The two boundary cases below are built around
  // this exact figure.
  const std::uint64_t room =
      std::min(config.tile_memory, planner::TILE_BUDGET_CAP) - config.standard_reservation;
  // Exchange rows are taken off the total before it is compared: room + 40000 less 40000 is
  // exactly `room` and fits, while one byte more on the next line does not.
  ZEL_ASSERT(planner::branch_fits_memory(MemoryPeaks{0, 0, room + 40000, 40000, 0}, config));
  ZEL_ASSERT(!planner::branch_fits_memory(MemoryPeaks{0, 0, room + 40001, 40000, 0}, config));

  const graph::ValueId value(0);
  const graph::TensorShape shape{64, 64};
  std::vector<BeamBranch> beam;
  // Row counts run against the ranking: the cheapest branch, at 100 cycles, has the most rows, and
  // the dearest, at 103, has by far the fewest.
  const std::uint64_t rows[] = {900, 800, 700, 10};
  for (std::uint64_t i = 0; i < 4; ++i) {
    // Different layouts give different future states, so no branch dominates another.
    BeamBranch branch = single_value_branch(value, shape,
                                            layout_of(kRowMajor, static_cast<std::uint16_t>(i + 1),
                                                      {axis(from_end(2), static_cast<std::uint16_t>(i + 1))}),
                                            100 + i);
    // The total is the same 1000 in each branch, so the exchange rows are the one memory figure
    // that can tell them apart.
    branch.memory = MemoryPeaks{0, 0, 1000, rows[i], 0};
    beam.push_back(std::move(branch));
  }
  const Zel21CostModel model;
  // The beam is passed without a move because its memory figures are read again below. The empty
  // demands keep format reservation out of this check.
  const auto kept =
      planner::retain_pareto_beam(beam, {value}, {}, planner::PlanningCost(model), 2, OutputDemands{});
  ZEL_ASSERT_EQ(kept.beam.size(), std::size_t{2});
  // The second place goes to the branch costing 103 and not to the one costing 101, because it has
  // the fewest exchange rows.
  ZEL_ASSERT_EQ(kept.beam[1].memory.exchange_rows, std::uint64_t{10});
  std::vector<MemoryPeaks> peaks;
  for (const BeamBranch& branch : beam) peaks.push_back(branch.memory);
  // Indices refer to the ranked order of `peaks`. With two places, index 0 enters by rank and
  // index 3 by its 10 rows, so 1 and 2 are left out.
  ZEL_ASSERT_EQ(planner::finalist_indices(peaks, 2), (std::set<std::size_t>{0, 3}));
}

// Two branches that differ just in how their values are numbered must give equal future states, or
// the beam would keep duplicates. Two that differ in whether the live values share storage must
// not, since that changes the memory they need later.
ZEL_CHECK(mid::tests, randomized_future_state_is_id_independent_but_preserves_aliasing) {
  graph::ComputeGraph graph;
  const auto first = unwrap(graph.input("first", GraphInputKind::Host, {1}));
  const auto second = unwrap(graph.input("second", GraphInputKind::Host, {1}));
  const auto dummy = unwrap(graph.input("dummy", GraphInputKind::Host, {1}));
  zel_platform::CheckRng rng(0x616c696173657321ULL);
  for (int c = 0; c < 128; ++c) {
    const auto n = rng.uniform_inclusive<std::uint16_t>(1, 64);
    const auto e = rng.uniform_inclusive<std::uint32_t>(1, 128);
    const bool tiled = rng.below(2) == 1;
    const MemoryClass memory_class =
        rng.below(2) == 1 ? MemoryClass::Zel21Interleaved : MemoryClass::Zel21Standard;
    const Precision precision = rng.below(2) == 1 ? kF32 : kF16;
    const bool alias = rng.below(2) == 1;
    const bool automatic = rng.below(2) == 1;
    const bool parameter = rng.below(2) == 1;
    // The dummy value is left out of the live set, so its presence in a branch should have no
    // effect on the future state.
    const std::set<graph::ValueId> live{first, second};
    planner::RegionPlanningConstraints constraints;
    constraints.equal_formats.emplace_back(first, second);
    constraints.allocation_copies.emplace(first, rng.uniform_inclusive<std::uint32_t>(1, 8));
    // Both live values get the same type, which the equal-format constraint above calls for.
    // Without an axis split the layout is replicated, so its replicas equal its tiles.
    const TensorType type{
        {e},
        TensorFormat{precision, tiled ? layout_of(kRowMajor, n, {axis(from_end(2), n)}, memory_class)
                                      : layout_of(kRowMajor, n, {}, memory_class, n)}};
    // Builds one branch from two switches. Everything else is captured from the current case, so
    // any difference between two results comes from the switches.
    const auto build = [&](bool leading_dummy, bool shared) {
      BeamBranch branch;
      const auto add = [&](graph::ValueId origin) {
        // Taking the current size as the id keeps ids and positions equal, whichever values were
        // added before.
        const MidValueId id(static_cast<std::uint32_t>(branch.state.values.size()));
        branch.state.values.push_back(MidValue{id, 0, type, origin, id});
        return id;
      };
      // Adding the dummy first shifts the live values from ids 0 and 1 to ids 1 and 2. It is not
      // entered in the branch's value map.
      if (leading_dummy) add(dummy);
      const MidValueId a = add(first);
      const MidValueId b = add(second);
      // Puts the second value into the storage group of the first, so the two ids stand for one
      // allocation.
      if (shared) branch.state.values.mutable_at(b.index()).storage_group = a;
      // Marks both values alike, so these flags also vary between cases without making the two
      // values of one case different from each other.
      for (const MidValueId id : {a, b}) {
        if (automatic) branch.state.automatic_inputs.insert(id);
        if (parameter) branch.state.parameters.insert(id);
      }
      branch.values.emplace(first, a);
      branch.values.emplace(second, b);
      return planner::future_beam_state(branch, live, constraints);
    };
    const auto s1 = build(false, alias);
    // Same sharing, shifted ids: the states must be equal, so raw ids may not leak into the
    // comparison.
    ZEL_ASSERT(s1 == build(true, alias), "random case {}", c);
    // The ids are shifted here too, but the line above shows that a shift alone changes nothing,
    // so the difference has to come from the sharing.
    ZEL_ASSERT(s1 != build(true, !alias), "random case {}", c);
  }
}

namespace {

// A copy of `input` into `bytes` bytes of F16 data on one tile in `memory_class`.
MidOperation copy_into(BeamBranch& branch, MidValueId input, std::uint64_t bytes, MemoryClass memory_class,
                       graph::ValueId origin) {
  // The id is the next free position, so the value must be appended before another one is created.
  const MidValueId id(static_cast<std::uint32_t>(branch.state.values.size()));
  // F16 takes two bytes per element, so 8192 bytes become a tensor of 4096 elements. An odd byte
  // count would lose its last byte.
  const TensorType type{{static_cast<std::uint32_t>(bytes / 2)},
                        TensorFormat{kF16, layout_of(kRowMajor, 1, {}, memory_class)}};
  branch.state.values.push_back(MidValue{id, 0, type, origin, id});
  // Overwrites an existing entry on purpose: when `origin` already has a value in the branch,
  // later lookups must find the copy. A plain emplace would leave the old id in place.
  branch.values.insert_or_assign(origin, id);
  // The operation is returned and not appended, so the caller decides its place in the branch.
  // Order there matters, since lifetimes follow from the position of the operations.
  return MidOperation{std::nullopt,
                      {input},
                      {id},
                      MidOperationKind{MidOperationKind::Primitive{primitive::Primitive{
                          primitive::Primitive::Copy{primitive::CoordinateMapping{}, false}}}},
                      0,
                      0};
}

}  // namespace

// A standard value that dies before an interleaved value is made never coincides with it: their sum may
// exceed the budget as long as each alone fits.
ZEL_CHECK(mid::tests, randomized_memory_peaks_allow_noncoincident_classes) {
  graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {16}));
  const auto y = unwrap(graph.gelu(x));
  const PipelineConfig config(1);
  // The same ceiling that the exchange-row check above uses, before the standard reservation is
  // taken off.
  const std::uint64_t budget = std::min(config.tile_memory, planner::TILE_BUDGET_CAP);
  // Made-up ids well above those of the two graph inputs and results, so the copies are not
  // mistaken for values that the graph defines.
  const graph::ValueId standard_origin(100), small_origin(101), interleaved_origin(102);
  zel_platform::CheckRng rng(0x636c6173735f7372ULL);
  for (int c = 0; c < 64; ++c) {
    // Interleaved memory is allocated in banks of 32 KiB; keep a margin for the small values around them.
    const std::uint64_t interleaved = 32768 * rng.uniform_inclusive<std::uint64_t>(5, 12);
    const std::uint64_t slack = 65536;
    const std::uint64_t low = budget - config.standard_reservation - interleaved + 2;
    const std::uint64_t high = std::min<std::uint64_t>(zel_platform::ZEL21_INTERLEAVED_CAPACITY,
                                                       budget - config.standard_reservation - slack);
    // The bounds can cross for some interleaved sizes, leaving no standard size that suits the
    // check. Such a draw is skipped, so fewer than 64 cases may run.
    if (low > high) continue;
    const std::uint64_t standard = rng.uniform_inclusive<std::uint64_t>(low / 64, high / 64) * 64;
    ZEL_ASSERT(standard + interleaved + config.standard_reservation > budget, "random case {}", c);

    // Builds the same two large values with different lifetimes. Apart, the chain is x, big,
    // small, interleaved, so big has had its last use before the interleaved copy starts.
    // Together, big is also an output and stays alive beside the interleaved value.
    const auto peaks_of = [&](bool coincide) {
      BeamBranch branch;
      branch.state.values.push_back(
          MidValue{MidValueId(0), 0, TensorType{{16}, TensorFormat{kF16, layout_of(kRowMajor, 1, {})}}, x,
                   MidValueId(0)});
      branch.values.emplace(x, MidValueId(0));
      const MidOperation big =
          copy_into(branch, MidValueId(0), standard, MemoryClass::Zel21Standard, standard_origin);
      branch.operations.push_back(big);
      MidValueId before_interleaved = big.results.front();
      if (!coincide) {
        // This small copy is what ends the life of the large one. Copying straight from big into
        // interleaved memory would need both at the same moment.
        const MidOperation small =
            copy_into(branch, big.results.front(), 64, MemoryClass::Zel21Standard, small_origin);
        branch.operations.push_back(small);
        before_interleaved = small.results.front();
      } else {
        // Reads from x instead of from big, so the overlap in this variant comes from big being an
        // output and not from its being an operand.
        before_interleaved = MidValueId(0);
      }
      branch.operations.push_back(copy_into(branch, before_interleaved, interleaved,
                                            MemoryClass::Zel21Interleaved, interleaved_origin));
      std::vector<graph::ValueId> outputs{interleaved_origin};
      // An output has to survive to the end of the region, which keeps the standard value resident
      // while the interleaved one is made.
      if (coincide) outputs.push_back(standard_origin);
      const MidValueId entry(0);
      // The region holds a view of `entry` and a reference to the outputs, so both locals must
      // outlive the call below. The null last field means that no value is counted more than once.
      const planner::RegionView region{std::span(&entry, 1), graph.operations(), outputs, &graph, nullptr};
      const Zel21CostModel model;
      return planner::beam_memory_peak(planner::PlanningCost(model), branch, region, 0);
    };
    const MemoryPeaks apart = peaks_of(false);
    // A peak below the plain sum shows that the two large values were not added together.
    ZEL_ASSERT(apart.total < standard + interleaved, "random case {}: {}", c,
               zel_platform::debug_string(apart));
    ZEL_ASSERT(planner::branch_fits_memory(apart, config), "random case {}: {}", c,
               zel_platform::debug_string(apart));
    // Control case: the same sizes must fail once the lifetimes overlap. Without it, a planner
    // that ignored one memory class would also pass.
    const MemoryPeaks together = peaks_of(true);
    ZEL_ASSERT(!planner::branch_fits_memory(together, config), "random case {}: {}", c,
               zel_platform::debug_string(together));
  }
  (void)y;
}

// A body argument held once per iteration counts that many times; a conversion made of it in the body is a
// temporary of one iteration and counts once, although it stands for the same graph value.
ZEL_CHECK(mid::tests, iterated_storage_counts_per_iteration_and_its_conversions_once) {
  graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {16}));
  const auto y = unwrap(graph.gelu(x));
  // The three sizes differ so that a wrong total points to the value that was miscounted.
  constexpr std::uint64_t kStored = 4096, kConverted = 8192, kResult = 64;
  constexpr std::uint32_t kIterations = 4;
  std::vector<std::uint64_t> totals;
  // One iteration gives the baseline; the second run differs in the iteration count alone, so
  // subtracting the totals isolates what was multiplied.
  for (const std::uint32_t iterations : {1u, kIterations}) {
    BeamBranch branch;
    branch.state.values.push_back(
        MidValue{MidValueId(0), 0,
                 TensorType{{kStored / 2},
                            TensorFormat{kF16, layout_of(kRowMajor, 1, {}, MemoryClass::Zel21Standard)}},
                 x, MidValueId(0)});
    branch.values.emplace(x, MidValueId(0));
    planner::RegionPlanningConstraints constraints;
    constraints.allocation_copies.emplace(x, iterations);
    // Must come before the conversion below. `copy_into` makes x point at the converted value, and
    // multipliers resolved after that would count the temporary once per iteration instead of the
    // stored argument.
    const estimate::mid::StorageMultipliers resident = planner::resident_copies(constraints, branch.values);
    // The conversion reuses x as its origin, which is the case under test: two values stand for
    // one graph value, and just the stored one is held per iteration.
    const MidOperation converted =
        copy_into(branch, MidValueId(0), kConverted, MemoryClass::Zel21Standard, x);
    branch.operations.push_back(converted);
    branch.operations.push_back(
        copy_into(branch, converted.results.front(), kResult, MemoryClass::Zel21Standard, y));
    const std::vector<graph::ValueId> outputs{y};
    const MidValueId entry(0);
    const planner::RegionView region{std::span(&entry, 1), graph.operations(), outputs, &graph, &resident};
    const Zel21CostModel model;
    const MemoryPeaks peaks = planner::beam_memory_peak(planner::PlanningCost(model), branch, region, 0);
    // A lower bound, since the estimate may add its own overhead: one iteration needs at least
    // 4096 + 8192 + 64 = 12352 bytes, four need 4 * 4096 + 8192 + 64 = 24640.
    ZEL_ASSERT(peaks.total >= iterations * kStored + kConverted + kResult, "{} iterations: {}", iterations,
               zel_platform::debug_string(peaks));
    totals.push_back(peaks.total);
  }
  // Any fixed overhead cancels out here. Going from one to four iterations must add exactly 3 *
  // 4096 = 12288 bytes; multiplying the conversion as well would add another 3 * 8192.
  ZEL_ASSERT(totals[1] - totals[0] == (kIterations - 1) * kStored, "totals {} and {}", totals[0], totals[1]);
}

// The head split is the graph's output, so no later operator can take over a deferred result. The
// view must then be materialised and carry its real cost.
ZEL_CHECK(mid::tests, randomized_unclaimed_deferred_offers_restore_materialization_cost) {
  zel_platform::CheckRng rng(0x756e636c61696d65ULL);
  const std::uint32_t row_choices[] = {64, 128, 192, 256};
  const std::uint32_t channel_choices[] = {16, 32, 48, 64};
  for (int c = 0; c < 16; ++c) {
    const auto g = rng.uniform_inclusive<std::uint32_t>(1, 4);
    const auto u = rng.uniform_inclusive<std::uint32_t>(1, 8);
    const std::uint32_t rows = row_choices[rng.below(4)];
    // Channels are built as a multiple of `u`, because the split divides them into `u` heads: 48 *
    // 4 = 192 channels give four heads of 48.
    const std::uint32_t channels = channel_choices[rng.below(4)] * u;
    graph::ComputeGraph graph;
    const auto input = unwrap(graph.input("input", GraphInputKind::Host, {g, rows, channels}));
    (void)unwrap(graph.set_outputs(unwrap(graph.split_heads(input, u))));
    // At most 8 * 4 = 32 tiles, one for each head of each group.
    PipelineConfig config(static_cast<std::uint16_t>(u * g));
    config.set_automatic_input(input, kF16);
    const MidProgram program = unwrap(planner::lower(graph, config, Zel21CostModel{}));
    // Finds the planned view by its operator kind. Conversions and primitives have no operator
    // plan and are passed over by the null test.
    const auto view =
        std::find_if(program.operations.begin(), program.operations.end(), [](const MidOperation& op) {
          const auto* plan = op.operator_plan();
          return plan != nullptr && plan->operator_.is<operator_::MidOperator::View>();
        });
    ZEL_ASSERT(view != program.operations.end(), "random case {}", c);
    // An offer that nobody claimed must be gone from the final plan, and the next assertion checks
    // that its cost came back. A free view with no consumer would make the program look cheaper
    // than it can run.
    ZEL_ASSERT(!view->operator_plan()->deferred_output.has_value(), "random case {}", c);
    ZEL_ASSERT(view->estimated_cycles > 0, "random case {}", c);
    assert_conversions_are_explicit(program.values, program.operations);
  }
}

// The mid-level program describes whole tensors and leaves tiles to their layouts. Its number of
// values and operations must therefore be the same for 1 tile and for 1024, or planning cost would
// grow with the machine.
ZEL_CHECK(mid::tests, selected_mid_size_is_independent_of_tile_count) {
  std::vector<std::pair<std::size_t, std::size_t>> sizes;
  for (const std::uint16_t h : {1, 4, 64, 1024}) {
    graph::ComputeGraph graph;
    const auto input = unwrap(graph.input("input", GraphInputKind::Host, {1024, 64}));
    (void)unwrap(graph.set_outputs(unwrap(graph.gelu(input))));
    // Limits planning to this one tile count; otherwise the planner could pick a smaller active
    // count and the sizes would not compare different widths.
    const std::uint16_t counts[] = {h};
    PipelineConfig config = PipelineConfig(h).with_active_tile_counts(counts);
    // The 1024 rows divide evenly by each of the four counts, so the input is split into equal
    // parts: 1024 rows each on 1 tile, 1 row each on 1024.
    config.set_input_format(input, TensorFormat{kF16, layout_of(kRowMajor, h, {axis(from_end(2), h)})});
    const MidProgram program = unwrap(planner::lower(graph, config, Zel21CostModel{}));
    // Lowering leaves operators as recipes. Expansion has to refuse them, so a caller must run
    // `resolve` first, as the next step does.
    if (low::expand::expand_tiles(program, true).has_value())
      ZEL_FAIL("low must reject unresolved operator recipes");
    const MidProgram selected = unwrap(implementation::resolve(program));
    // After resolution no operator recipe may remain: what is left must be a primitive or a
    // conversion.
    for (const MidOperation& operation : selected.operations) {
      ZEL_ASSERT(operation.kind.is<MidOperationKind::Primitive>() ||
                 operation.kind.is<MidOperationKind::Convert>());
    }
    // Works on a copy, since `program` must keep its attached implementations for the comparison
    // with the stripped version.
    MidProgram stripped = program;
    for (MidOperation& operation : stripped.operations) {
      if (auto* op = operation.kind.get_if<MidOperationKind::Operator>()) op->implementation = nullptr;
    }
    // An attached implementation is merely a saved result: with it cleared, resolution has to
    // rebuild an identical program.
    ZEL_ASSERT(selected == unwrap(implementation::resolve(stripped)));
    ZEL_ASSERT(estimate::mid::analyze(selected, {}).has_value());
    sizes.emplace_back(selected.values.size(), selected.operations.size());
  }
  // Comparing with the first entry covers all pairs. On failure the whole list is printed, so
  // growth with the tile count is visible at once.
  if (!std::all_of(sizes.begin(), sizes.end(), [&](const auto& size) { return size == sizes.front(); })) {
    ZEL_FAIL("{}", zel_platform::debug_string(sizes));
  }
}

// GeLU can write either of two formats and the following GEMM accepts just one of them. A beam of
// width 1 commits before it sees the GEMM, so the wider beam must find a strictly cheaper program.
ZEL_CHECK(mid::tests, randomized_beam_search_preserves_formats_needed_by_later_operators) {
  zel_platform::CheckRng rng(0x6265616dULL);
  const std::uint16_t tile_choices[] = {1, 2, 4, 8};
  const std::uint32_t extent_choices[] = {64, 128, 192, 256};
  for (int c = 0; c < 128; ++c) {
    const std::uint16_t p = tile_choices[rng.below(4)];
    // A multiple of the tile count, so the row split gives equal parts on each tile.
    const std::uint32_t rows = rng.uniform_inclusive<std::uint32_t>(1, 8) * p;
    const std::uint32_t cols = extent_choices[rng.below(4)];
    const std::uint32_t out = extent_choices[rng.below(4)];
    // The plain row-major split. The activation arrives in it, so a GeLU that stays in it needs no
    // conversion of its own input or output.
    const Layout a = layout_of(kRowMajor, p, {axis(from_end(2), p)});
    // Same row split as `a`, but in the element order that the GEMM wants for its left operand,
    // with columns padded to blocks of 64.
    const Layout b =
        layout_of(amp(AmpOrder::Left), p, {axis(from_end(2), p), axis(from_end(1), 1, 64, Padding::Zero)});
    const Layout blocked = layout_of(
        ElementOrder{
            ElementOrder::BlockMajor{layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{64, 16}}}},
        p, {axis(from_end(1), p, 64, Padding::Zero, 1), axis(from_end(2), 1, 64, Padding::Zero)});
    // The product has the left operand's order and split but lives in interleaved memory, so its
    // format equals neither GeLU output.
    Layout d = b;
    d.memory_class = MemoryClass::Zel21Interleaved;
    graph::ComputeGraph graph;
    const auto activation = unwrap(graph.input("activation", GraphInputKind::Host, {rows, cols}));
    const auto weights = unwrap(graph.input("weights", GraphInputKind::Parameter, {cols, out}));
    const auto activated = unwrap(graph.gelu(activation));
    (void)unwrap(graph.set_outputs(unwrap(graph.gemm(activated, weights, graph::GemmOptions{}))));
    const auto requirement = [](const Layout& layout, std::uint32_t alignment) {
      return operator_::OperandRequirement{TensorFormat{kF16, layout}, alignment, 0};
    };
    const operator_::OperandRequirement gelu_input[] = {requirement(a, 8)};
    const operator_::OperandRequirement gemm_inputs[] = {requirement(b, 32), requirement(blocked, 32)};
    // Two GeLUs with the same input, one writing `a` and the other `b`, and one GEMM that reads
    // `b`. Choosing the first GeLU means converting before the product; choosing the second avoids
    // that step.
    const std::vector<catalogue::OperatorCandidate> candidates{
        {catalogue::OperatorCandidate::Concrete{catalogue::ConcreteOperatorCandidate(
            operator_::MidOperator{operator_::MidOperator::Gelu{}}, gelu_input, requirement(a, 8))}},
        {catalogue::OperatorCandidate::Concrete{catalogue::ConcreteOperatorCandidate(
            operator_::MidOperator{operator_::MidOperator::Gelu{}}, gelu_input, requirement(b, 8))}},
        {catalogue::OperatorCandidate::Concrete{catalogue::ConcreteOperatorCandidate(
            operator_::MidOperator{operator_::MidOperator::Gemm{graph::GemmOptions{}, kF16,
                                                                operator_::AccumulationPrecision::F32}},
            gemm_inputs, requirement(d, 32))}}};
    const auto configuration = [&](std::uint64_t width) {
      PipelineConfig config(p);
      // Replaces the default catalogue, so the planner has no operator choice beyond the two GeLU
      // variants.
      config.operator_candidates = candidates;
      config.set_input_format(activation, TensorFormat{kF16, a});
      config.set_input_format(weights, TensorFormat{kF16, blocked});
      // The beam width is the one setting that differs between the two runs, so a difference in
      // cost can be traced to it.
      config.planning_beam_width = width;
      return config;
    };
    const MidProgram narrow = unwrap(planner::lower(graph, configuration(1), Zel21CostModel{}));
    const std::vector<MidProgram> finalists =
        unwrap(planner::plan_finalists(graph, configuration(2), Zel21CostModel{}, 2));
    // One finalist is accepted as well, because the number passed to the planner is a limit and
    // not a promise.
    ZEL_ASSERT(finalists.size() == 1 || finalists.size() == 2, "random case {}", c);
    for (const MidProgram& program : finalists) {
      // Exchange cycles are a part of the total estimate, so they may equal it but not exceed it.
      ZEL_ASSERT(program.estimated_exchange_cycles <= program.estimated_cycles, "random case {}", c);
      assert_conversions_are_explicit(program.values, program.operations);
      const auto tile_graph = unwrap(mid::expand_tiles(program));
      // Recomputes the cycles from the expanded graph's timeline. They have to agree with the
      // figures stored in that graph, or later ranking would use numbers that the timeline does
      // not support.
      const auto cycles = unwrap(estimate::program::program_cycles(*tile_graph, std::nullopt));
      ZEL_ASSERT_EQ(cycles.total, tile_graph->estimated_cycles);
      ZEL_ASSERT_EQ(cycles.exchange, tile_graph->estimated_exchange_cycles);
    }
    const MidProgram& best = finalists.front();
    // Relies on the finalists being ordered with the cheapest first.
    ZEL_ASSERT(best.estimated_cycles < narrow.estimated_cycles, "random case {}", c);
    const auto gelu =
        std::find_if(best.operations.begin(), best.operations.end(), [](const MidOperation& op) {
          const auto* plan = op.operator_plan();
          return plan != nullptr && plan->operator_.is<operator_::MidOperator::Gelu>();
        });
    ZEL_ASSERT(gelu != best.operations.end(), "random case {}", c);
    // Confirms the reason for the gain: the chosen GeLU writes the GEMM's format directly instead
    // of leaving a conversion to follow it.
    ZEL_ASSERT(best.values[gelu->results.front().index()].tensor_type.format == (TensorFormat{kF16, b}),
               "random case {}", c);
    // The faster program must still fit the tile budget, so speed was not bought with memory that
    // is not there.
    ZEL_ASSERT(planner::branch_fits_memory(best.peak_memory, configuration(2)), "random case {}", c);
  }
}

namespace {

// Returns a reference into `program`, so the program must outlive it. Pass a named program, not a
// temporary.
const MidRepeat& first_repeat(const MidProgram& program) {
  const auto found =
      std::find_if(program.operations.begin(), program.operations.end(),
                   [](const MidOperation& op) { return op.kind.is<MidOperationKind::Repeat>(); });
  // Must stand before the dereference below, since a program without a repeat would otherwise read
  // past the end of its operations.
  ZEL_ASSERT(found != program.operations.end(), "no repeat operation");
  return *found->kind.get_if<MidOperationKind::Repeat>()->repeat;
}
// Gives the operation around the repeat, whose inputs are the values handed in from outside.
// `first_repeat` gives the body and its arguments, so checks of the boundary need both.
const MidOperation& first_repeat_operation(const MidProgram& program) {
  const auto found =
      std::find_if(program.operations.begin(), program.operations.end(),
                   [](const MidOperation& op) { return op.kind.is<MidOperationKind::Repeat>(); });
  ZEL_ASSERT(found != program.operations.end(), "no repeat operation");
  return *found;
}

// A block of 1 means that the row count need not be a multiple of `tiles`. It may even be smaller,
// as with 729 rows over 1472 tiles further down.
TensorFormat row_split(std::uint16_t tiles, Precision precision) {
  return TensorFormat{std::move(precision), layout_of(kRowMajor, tiles, {axis(from_end(2), tiles)})};
}

}  // namespace

// The carried state is read and replaced in each iteration. If the planner let the product's wish
// for copies spread to the boundary, every tile would hold the whole state between iterations, so
// the body argument must have one replica.
ZEL_CHECK(mid::tests, automatic_repeat_state_keeps_an_unreplicated_boundary) {
  graph::ComputeGraph graph;
  const auto state = unwrap(graph.input("state", GraphInputKind::Host, {1, 17, 64}));
  const auto weight = unwrap(graph.input("weight", GraphInputKind::Parameter, {1, 64, 64}));
  const auto results = unwrap(graph.repeat(
      3, {state}, {weight}, {},
      [](graph::RegionBuilder& body,
         const graph::RepeatArguments& arguments) -> graph::GraphResult<std::vector<graph::ValueId>> {
        // The 17 by 64 state times a 64 by 64 weight has the state's own shape again, which it
        // must have to be yielded as the next state.
        auto product = body.gemm(arguments.carried.at(0), arguments.invariant.at(0), graph::GemmOptions{});
        // A builder error is handed back through the callback's result, so `repeat` can report it;
        // the unwrap outside then fails with that error.
        if (!product.has_value()) return std::unexpected(product.error());
        return std::vector<graph::ValueId>{*product};
      }));
  (void)unwrap(graph.set_outputs(results.at(0)));
  PipelineConfig config(64);
  config.set_automatic_input(state, kF16);
  config.set_automatic_input(weight, kF16);
  const MidProgram program = unwrap(planner::lower(graph, config, Zel21CostModel{}));
  const MidOperation& operation = first_repeat_operation(program);
  const MidRepeat& repeat = first_repeat(program);
  // Argument 0 is the carried state, since the carried values are listed first in the repeat.
  ZEL_ASSERT_EQ(program.values[repeat.body.arguments.at(0).index()].tensor_type.format.layout.tiling.replicas,
                std::uint16_t{1});
  // Pairs outside inputs with body arguments by position. The two lists may differ in length, so
  // the shorter one sets the limit.
  for (std::size_t j = 0; j < std::min(operation.inputs.size(), repeat.body.arguments.size()); ++j) {
    // Types must be equal on both sides of the boundary: a conversion has to appear as an
    // operation of its own, outside or inside the body, and may not be implied by the hand-over.
    ZEL_ASSERT_EQ(program.values[operation.inputs[j].index()].tensor_type,
                  program.values[repeat.body.arguments[j].index()].tensor_type);
  }
  (void)unwrap(mid::expand_tiles(program));
}

// A repeat over a list of weights must stay one loop with one body. That works just when all
// weights reach the body in one format, although they are given here in randomly mixed precisions.
ZEL_CHECK(mid::tests, randomized_repeat_lowering_retains_sequences_without_unrolling) {
  zel_platform::CheckRng rng(0x72657065ULL);
  for (int c = 0; c < 128; ++c) {
    const auto n = rng.uniform_inclusive<std::uint16_t>(1, 64);
    const auto count = rng.uniform_inclusive<std::uint32_t>(1, 12);
    const Precision precision = rng.below(2) == 1 ? kF32 : kF16;
    const TensorFormat s = row_split(n, precision);
    graph::ComputeGraph graph;
    // State and weights are square with the same side, so the product keeps the state's shape
    // through any number of iterations.
    const auto state = unwrap(graph.input("state", GraphInputKind::Host, {n, n}));
    std::vector<graph::ValueId> weights;
    for (std::uint32_t i = 0; i < count; ++i) {
      weights.push_back(unwrap(graph.input(fmt::format("weight.{}", i), GraphInputKind::Parameter, {n, n})));
    }
    // Groups the separate parameters into one sequence, from which each iteration takes its own
    // element. Its length must match the repeat count.
    const auto sequence = unwrap(graph.value_sequence("weights", weights));
    const auto results = unwrap(graph.repeat(
        count, {state}, {}, {sequence},
        [](graph::RegionBuilder& body,
           const graph::RepeatArguments& arguments) -> graph::GraphResult<std::vector<graph::ValueId>> {
          // The body names the weight once, as iterated argument 0, whatever the count is.
          auto product = body.gemm(arguments.carried.at(0), arguments.iterated.at(0), graph::GemmOptions{});
          if (!product.has_value()) return std::unexpected(product.error());
          return std::vector<graph::ValueId>{*product};
        }));
    (void)unwrap(graph.set_outputs(results.at(0)));
    PipelineConfig config(n);
    config.set_input_format(state, s);
    for (const graph::ValueId weight : weights) {
      // Weights may differ from each other and from the state in precision, so conversions ahead
      // of the loop are needed in most draws with several weights.
      config.set_input_format(weight, row_split(n, rng.below(2) == 1 ? kF32 : kF16));
    }
    const MidProgram program = unwrap(planner::lower(graph, config, Zel21CostModel{}));
    const MidRepeat& repeat = first_repeat(program);
    // The count must survive lowering: a repeat of 12 is still one operation with count 12 and not
    // twelve copies of the body.
    ZEL_ASSERT(repeat.count == count, "random case {}", c);
    ZEL_ASSERT(repeat.iterated_inputs.size() == 1, "random case {}", c);
    // One sequence with one entry per iteration, so entry i is the value that iteration i reads.
    ZEL_ASSERT(repeat.iterated_inputs[0].size() == count, "random case {}", c);
    const TensorFormat& first = program.values[repeat.iterated_inputs[0][0].index()].tensor_type.format;
    for (const MidValueId id : repeat.iterated_inputs[0]) {
      // The body is planned once for a single argument format, so an element in another format
      // would be read wrongly in its iteration.
      ZEL_ASSERT(program.values[id.index()].tensor_type.format == first, "random case {}", c);
    }
    // The yielded value becomes the next iteration's state, so it has to be back in the format `s`
    // that the state started with.
    ZEL_ASSERT(program.values[repeat.body.yields.at(0).index()].tensor_type.format == s, "random case {}", c);
    ZEL_ASSERT(program.values[program.outputs.at(0).index()].tensor_type.format == s, "random case {}", c);
    assert_conversions_are_explicit(program.values, program.operations);
    // The body has its own list of operations, which the call above does not reach. Both lists
    // index the same `program.values`.
    assert_conversions_are_explicit(program.values, repeat.body.operations);
  }
}

namespace {

// With blocks of 1 the Zero padding has nothing to fill, so this splits the rows over `tiles` and
// leaves their number as it is.
AxisTiling rows_over(std::uint16_t tiles) {
  return AxisTiling{from_end(2), tiles, 1, 1, 1, 1, Padding::Zero, std::nullopt};
}
// One partition keeps the last axis whole on each tile. Reject requires an extent that is a
// multiple of 64, which the GEMM check below ensures for both `inner` and `columns`.
AxisTiling columns_in_blocks() {
  return AxisTiling{from_end(1), 1, 1, 64, 64, 1, Padding::Reject, std::nullopt};
}
// Splits the last axis in whole blocks of 64 with a stride of 1. With more tiles than blocks some
// tiles get no part: 64 columns form one block, however many tiles there are.
AxisTiling inner_over(std::uint16_t tiles) {
  return AxisTiling{from_end(1), tiles, 1, 64, 64, 1, Padding::Reject, 1};
}
AxisTiling inner_in_blocks() {
  return AxisTiling{from_end(2), 1, 1, 64, 64, 1, Padding::Reject, std::nullopt};
}

// Row-major over `tiles`: replicated (no axis tiling) or one "rows over" tiling, in the drawn class and
// precision (three coins, in this order).
TensorFormat random_format(zel_platform::CheckRng& rng, std::uint16_t tiles) {
  // The coins are drawn into locals first, because arguments within one call may be evaluated in
  // any order, and the formats for a given seed would then depend on the compiler.
  const bool replicated = rng.below(2) == 1;
  const bool interleaved = rng.below(2) == 1;
  const bool half = rng.below(2) == 1;
  return TensorFormat{
      half ? kF16 : kF32,
      replicated ? layout_of(kRowMajor, tiles, {},
                             interleaved ? MemoryClass::Zel21Interleaved : MemoryClass::Zel21Standard, tiles)
                 : layout_of(kRowMajor, tiles, {rows_over(tiles)},
                             interleaved ? MemoryClass::Zel21Interleaved : MemoryClass::Zel21Standard)};
}

// Wraps one operator with fixed operand and result formats as a catalogue entry. With
// `alias_first` the result may reuse the storage of operand 0, which suits operators that work
// element by element in place.
catalogue::OperatorCandidate concrete(operator_::MidOperator operator_,
                                      std::vector<operator_::OperandRequirement> inputs,
                                      operator_::OperandRequirement output, bool alias_first = false) {
  catalogue::ConcreteOperatorCandidate candidate(std::move(operator_), inputs, std::move(output));
  if (alias_first) {
    candidate.plan.requirements.output_aliasing =
        operator_::OutputAliasing{operator_::OutputAliasing::MayAliasInputs{{0}}};
  }
  return catalogue::OperatorCandidate{catalogue::OperatorCandidate::Concrete{std::move(candidate)}};
}

// Searches the top-level operations alone, not the bodies of repeats. It returns null when nothing
// matches, and the pointer otherwise refers into `program`.
const MidOperation* first_operator(const MidProgram& program, auto predicate) {
  for (const MidOperation& operation : program.operations) {
    const auto* plan = operation.operator_plan();
    if (plan != nullptr && predicate(plan->operator_)) return &operation;
  }
  return nullptr;
}

}  // namespace

// Gives the planner a single GEMM candidate with fixed formats, and inputs that do not have them.
// The lowered program must reach those formats by visible conversions and leave the product in the
// candidate's output format.
ZEL_CHECK(mid::tests, randomized_gemm_lowering_makes_every_format_boundary_explicit) {
  zel_platform::CheckRng rng(0x6D696467ULL);
  for (int c = 0; c < 128; ++c) {
    const auto t = rng.uniform_inclusive<std::uint16_t>(1, 64);
    // Multiples of `t` give equal row shares, and multiples of 64 for the other two extents
    // satisfy the block tilings, which refuse a remainder.
    const std::uint32_t rows = t * rng.uniform_inclusive<std::uint32_t>(1, 4);
    const std::uint32_t inner = 64 * rng.uniform_inclusive<std::uint32_t>(1, 2);
    const std::uint32_t columns = 64 * rng.uniform_inclusive<std::uint32_t>(1, 4);
    // Zero to three leading batch axes, so the plain matrix product is covered along with batched
    // ones.
    std::vector<std::uint32_t> batches(rng.uniform_inclusive<std::size_t>(0, 3));
    for (std::uint32_t& extent : batches) extent = rng.uniform_inclusive<std::uint32_t>(1, 2);
    // The operator's precision and those of the two inputs are three separate coins, so each
    // operand may or may not need a cast.
    const bool half = rng.below(2) == 1;
    const bool left_half = rng.below(2) == 1;
    const bool right_half = rng.below(2) == 1;
    const Precision p = half ? kF16 : kF32;
    const auto accumulate =
        half ? operator_::AccumulationPrecision::F16 : operator_::AccumulationPrecision::F32;
    const operator_::OperandRequirement left{
        TensorFormat{p, layout_of(amp(AmpOrder::Left), t, {rows_over(t), columns_in_blocks()})}, 32, 0};
    const operator_::OperandRequirement right{
        TensorFormat{p, layout_of(ElementOrder{ElementOrder::BlockMajor{
                                      layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{64, 16}}}},
                                  t, {inner_over(t), inner_in_blocks()})},
        32, 0};
    // The element order of the result depends on the accumulation precision: F16 uses the same
    // order as the left operand, F32 the output order.
    const operator_::OperandRequirement output{
        TensorFormat{p, layout_of(amp(half ? AmpOrder::Left : AmpOrder::Output), t,
                                  {rows_over(t), columns_in_blocks()}, MemoryClass::Zel21Interleaved)},
        32, 0};
    graph::TensorShape left_shape{batches};
    left_shape.dims.push_back(rows);
    left_shape.dims.push_back(inner);
    // The weight has as many batch axes as the left operand, but each of extent 1. One matrix then
    // serves the whole batch; a separate matrix per batch is refused by lowering.
    graph::TensorShape right_shape{std::vector<std::uint32_t>(batches.size(), 1)};
    right_shape.dims.push_back(inner);
    right_shape.dims.push_back(columns);
    graph::ComputeGraph graph;
    const auto a = unwrap(graph.input("left", GraphInputKind::Host, left_shape));
    const auto b = unwrap(graph.input("right", GraphInputKind::Parameter, right_shape));
    const auto product = unwrap(graph.gemm(a, b, graph::GemmOptions{}));
    (void)unwrap(graph.set_outputs(product));
    PipelineConfig config(t);
    config.set_input_format(a,
                            TensorFormat{left_half ? kF16 : kF32, layout_of(kRowMajor, t, {rows_over(t)})});
    config.set_input_format(b,
                            TensorFormat{right_half ? kF16 : kF32, layout_of(kRowMajor, t, {rows_over(t)})});
    config.operator_candidates = {
        concrete(operator_::MidOperator{operator_::MidOperator::Gemm{graph::GemmOptions{}, p, accumulate}},
                 {left, right}, output)};
    // Kept as a result instead of being unwrapped, so a failure can print the sizes that were
    // drawn along with the planner's error.
    const auto lowered = planner::lower(graph, config, Zel21CostModel{});
    if (!lowered.has_value()) {
      ZEL_FAIL("random case {}: tiles={} rows={} inner={} columns={} batches={}: {}", c, t, rows, inner,
               columns, zel_platform::debug_string(batches), zel_platform::debug_string(lowered.error()));
    }
    const MidProgram& program = *lowered;
    // Takes the first planned operator of any kind. The next step checks that it is the GEMM, so
    // an unexpected operator ahead of it is noticed.
    const MidOperation* gemm = first_operator(program, [](const operator_::MidOperator&) { return true; });
    ZEL_ASSERT(gemm != nullptr, "called `Option::unwrap()` on a `None` value");
    const auto* chosen = gemm->operator_plan()->operator_.get_if<operator_::MidOperator::Gemm>();
    if (chosen == nullptr) ZEL_FAIL("random case {}: expected GEMM", c);
    ZEL_ASSERT(chosen->multiply == p, "random case {}", c);
    ZEL_ASSERT(chosen->accumulate == accumulate, "random case {}", c);
    // The left operand must arrive in exactly the candidate's format, layout included.
    ZEL_ASSERT(program.values[gemm->inputs.at(0).index()].tensor_type.format == left.format, "random case {}",
               c);
    const TensorFormat& weight = program.values[gemm->inputs.at(1).index()].tensor_type.format;
    // The weight is held to precision and element order alone, so the planner is free to
    // distribute it over the tiles in another way than the candidate states.
    ZEL_ASSERT(weight.precision == right.format.precision && weight.layout.order == right.format.layout.order,
               "random case {}", c);
    const MidValue& result = program.values[program.outputs.at(0).index()];
    ZEL_ASSERT(result.tensor_type.shape == graph.shapes().at(product), "random case {}", c);
    // The output is compared with the candidate's format and not with a host format, so lowering
    // may not append a conversion after the last operator.
    ZEL_ASSERT(result.tensor_type.format == output.format, "random case {}", c);
    assert_conversions_are_explicit(program.values, program.operations);
  }
}

// Two products share their left operand but must end up with different precisions. The choice has
// to be made per operation, and neither the first product nor the input precision may settle it
// for both.
ZEL_CHECK(mid::tests, randomized_gemms_choose_precision_independently_within_one_graph) {
  zel_platform::CheckRng rng(0x6D756C74ULL);
  for (int c = 0; c < 32; ++c) {
    const auto t = rng.uniform_inclusive<std::uint16_t>(1, 64);
    const std::uint32_t rows = t * rng.uniform_inclusive<std::uint32_t>(1, 4);
    const auto inner = rng.uniform_inclusive<std::uint32_t>(1, 64);
    // Even gives 2 to 32 columns and odd gives 1 to 31, so the parity of the result's last extent
    // tells the two products apart.
    const std::uint32_t even = 2 * rng.uniform_inclusive<std::uint32_t>(1, 16);
    const std::uint32_t odd = 1 + 2 * rng.uniform_inclusive<std::uint32_t>(0, 15);
    // All three inputs share this precision. The expected result below does not mention it, so
    // starting in F32 must not pull both products to F32.
    const Precision p = rng.below(2) == 1 ? kF16 : kF32;
    graph::ComputeGraph graph;
    const auto left = unwrap(graph.input("left", GraphInputKind::Host, {rows, inner}));
    const auto w_even = unwrap(graph.input("even", GraphInputKind::Parameter, {inner, even}));
    const auto w_odd = unwrap(graph.input("odd", GraphInputKind::Parameter, {inner, odd}));
    const auto first = unwrap(graph.gemm(left, w_even, graph::GemmOptions{}));
    const auto second = unwrap(graph.gemm(left, w_odd, graph::GemmOptions{}));
    (void)unwrap(graph.set_outputs(first, second));
    PipelineConfig config(t);
    for (const auto value : {left, w_even, w_odd}) {
      config.set_input_format(value, TensorFormat{p, layout_of(kRowMajor, t, {rows_over(t)})});
    }
    // The cost model is what separates the two products; the assertion at the end expects F16 for
    // the even one and F32 for the odd one.
    const MidProgram program = unwrap(planner::lower(graph, config, ColumnParityCost{}));
    std::vector<Precision> precisions;
    for (const MidOperation& operation : program.operations) {
      const auto* plan = operation.operator_plan();
      if (plan == nullptr) continue;
      const auto* gemm = plan->operator_.get_if<operator_::MidOperator::Gemm>();
      if (gemm == nullptr) continue;
      // Collected in program order, so the final comparison also checks that the even product
      // still comes first.
      precisions.push_back(gemm->multiply);
      const auto& requirements = plan->requirements;
      for (const auto& input : requirements.inputs) ZEL_ASSERT_EQ(input.alignment, std::uint32_t{32});
      ZEL_ASSERT_EQ(requirements.output.alignment, std::uint32_t{32});
      ZEL_ASSERT(requirements.output.format.layout.memory_class == MemoryClass::Zel21Interleaved);
      const auto* blocked = plan->dispatch.get_if<operator_::OperatorDispatch::BlockedGemm>();
      if (blocked == nullptr) zel_platform::unreachable("GEMM plan without blocked dispatch");
      // The operand paired with the output is input 0 in the normal orientation and input 1 in the
      // other, so the expected pair has to follow the plan's choice.
      const std::uint64_t stationary = blocked->orientation == operator_::GemmOrientation::Normal ? 0 : 1;
      // Exactly one pair is expected: the output and the stationary operand must lie in different
      // memory elements. A further pair would restrict placement without need, and a missing one
      // would allow a clash.
      ZEL_ASSERT_EQ(requirements.distinct_elements,
                    (std::vector<std::vector<operator_::MemoryOperand>>{
                        {operator_::MemoryOperand{operator_::MemoryOperand::Output{}},
                         operator_::MemoryOperand{
                             operator_::MemoryOperand::Input{static_cast<std::uint16_t>(stationary)}}}}));
      if (!gemm->multiply.is<Precision::F16>() && !gemm->multiply.is<Precision::F32>()) {
        zel_platform::unreachable("GEMM multiply precision outside F16 and F32");
      }
      // The bytes that may be read past the operand's end depend on the multiply precision: 16 for
      // F16 and 32 for F32. Storage for input 0 has to allow for them.
      ZEL_ASSERT_EQ(requirements.inputs.at(0).access_tail_bytes,
                    gemm->multiply.is<Precision::F16>() ? std::uint32_t{16} : std::uint32_t{32});
    }
    ZEL_ASSERT(precisions == (std::vector<Precision>{kF16, kF32}),
               "random case {}: tiles={} rows={} inner={} even={} odd={} input={}: {}", c, t, rows, inner,
               even, odd, zel_platform::debug_string(p), zel_platform::debug_string(precisions));
  }
}

// Runs GeLU, add and attention in one graph, each with a single candidate. The plans must be used
// as given, formats and aliasing included, with conversions filling the gaps between them.
ZEL_CHECK(mid::tests, randomized_non_gemm_lowering_honors_operator_plans) {
  zel_platform::CheckRng rng(0x6164642BULL);
  for (int c = 0; c < 128; ++c) {
    const auto t = rng.uniform_inclusive<std::uint16_t>(1, 64);
    const auto b = rng.uniform_inclusive<std::uint32_t>(1, 2);
    const std::uint32_t r = t * rng.uniform_inclusive<std::uint32_t>(1, 2);
    const auto k = rng.uniform_inclusive<std::uint32_t>(1, 8);
    const auto d = rng.uniform_inclusive<std::uint32_t>(1, 8);
    const auto v = rng.uniform_inclusive<std::uint32_t>(1, 8);
    graph::ComputeGraph graph;
    const auto activation = unwrap(graph.input("activation", GraphInputKind::Host, {b, r, d}));
    const auto residual = unwrap(graph.input("residual", GraphInputKind::Host, {b, r, d}));
    const auto query = unwrap(graph.input("query", GraphInputKind::Host, {b, r, d}));
    const auto key = unwrap(graph.input("key", GraphInputKind::Host, {b, k, d}));
    const auto value = unwrap(graph.input("value", GraphInputKind::Host, {b, k, v}));
    // GeLU feeds the add, so a conversion is needed between them whenever `f1` and `f2` differ.
    // Attention uses separate inputs and does not depend on either.
    const auto g = unwrap(graph.gelu(activation));
    const auto s = unwrap(graph.add(g, residual));
    const auto a = unwrap(graph.attention(query, key, value, graph::AttentionOptions{}));
    (void)unwrap(graph.set_outputs(s, a));
    const TensorFormat f1 = random_format(rng, t);
    const TensorFormat f2 = random_format(rng, t);
    PipelineConfig config(t);
    // Each input draws its own format, so the operands of one operator may start out in different
    // classes, precisions and splits.
    for (const auto input : {activation, residual, query, key, value})
      config.set_input_format(input, random_format(rng, t));
    // Each of the `t` tiles holds a full copy, so attention finds its operands whole wherever it
    // runs.
    const TensorFormat replicated{kF16, layout_of(kRowMajor, t, {}, MemoryClass::Zel21Standard, t)};
    const operator_::OperandRequirement attention_input{replicated, 8, 0};
    // GeLU and add may write over operand 0, and attention may not. Attention also changes
    // precision, from F16 operands to an F32 result, so its output format cannot simply be copied
    // from its inputs.
    config.operator_candidates = {
        concrete(operator_::MidOperator{operator_::MidOperator::Gelu{}}, {{f1, 8, 0}}, {f1, 8, 0}, true),
        concrete(operator_::MidOperator{operator_::MidOperator::Add{}}, {{f2, 8, 0}, {f2, 8, 0}}, {f2, 8, 0},
                 true),
        concrete(operator_::MidOperator{operator_::MidOperator::FlashAttention{
                     graph::AttentionOptions{}, operator_::AccumulationPrecision::F16}},
                 {attention_input, attention_input, attention_input},
                 {TensorFormat{kF32, replicated.layout}, 8, 0})};
    const MidProgram program = unwrap(planner::lower(graph, config, Zel21CostModel{}));
    // Exactly three planned operators must remain: one more would mean an inserted or repeated
    // operator, one fewer a lost one.
    const auto operators =
        std::count_if(program.operations.begin(), program.operations.end(),
                      [](const MidOperation& op) { return op.operator_plan() != nullptr; });
    ZEL_ASSERT(operators == 3, "random case {}", c);
    // The argument serves just to carry its type; its value is not used. This builds a predicate
    // for `first_operator` from an operator kind.
    const auto is = [](auto tag) {
      return [](const operator_::MidOperator& op) { return op.is<decltype(tag)>(); };
    };
    const MidOperation* gelu = first_operator(program, is(operator_::MidOperator::Gelu{}));
    if (gelu == nullptr) ZEL_FAIL("random graph retains its GeLU");
    const MidOperation* add = first_operator(program, is(operator_::MidOperator::Add{}));
    if (add == nullptr) ZEL_FAIL("random graph retains its add");
    const MidOperation* attention = first_operator(program, [](const operator_::MidOperator& op) {
      return op.is<operator_::MidOperator::FlashAttention>();
    });
    if (attention == nullptr) ZEL_FAIL("random graph retains its attention");
    const operator_::OutputAliasing first_input{operator_::OutputAliasing::MayAliasInputs{{0}}};
    const TensorFormat gelu_inputs[] = {f1};
    // Both sides of the operator are compared: operands as converted and result as written must be
    // the candidate's `f1`.
    assert_operator_signature(program.values, *gelu, gelu_inputs, f1);
    // The permission to reuse operand 0 has to reach the final plan, since later storage decisions
    // read it from there.
    ZEL_ASSERT_EQ(gelu->operator_plan()->requirements.output_aliasing, first_input);
    const TensorFormat add_inputs[] = {f2, f2};
    assert_operator_signature(program.values, *add, add_inputs, f2);
    ZEL_ASSERT_EQ(add->operator_plan()->requirements.output_aliasing, first_input);
    const auto* flash =
        attention->operator_plan()->operator_.get_if<operator_::MidOperator::FlashAttention>();
    ZEL_ASSERT(flash != nullptr && flash->options == graph::AttentionOptions{});
    // Rows come from the query and columns from the value: a query of {b, r, d} with values of {b,
    // k, v} gives {b, r, v}.
    ZEL_ASSERT(
        program.values[attention->results.at(0).index()].tensor_type.shape == (graph::TensorShape{b, r, v}),
        "random case {}", c);
    assert_conversions_are_explicit(program.values, program.operations);
  }
}

namespace {

// The default catalogue for 1472 tiles cut to the concrete templates of `operator_`'s kind whose output spans
// every tile.
std::vector<catalogue::OperatorCandidate> full_width_templates(const PipelineConfig& config,
                                                               std::size_t inputs, bool layer_norm) {
  std::vector<catalogue::OperatorCandidate> kept;
  for (const catalogue::OperatorCandidate& candidate : config.operator_candidates) {
    const auto* concrete = candidate.get_if<catalogue::OperatorCandidate::Concrete>();
    // Families have no single plan to inspect, so they are dropped along with the concrete entries
    // that do not match.
    if (concrete == nullptr) continue;
    const OperatorPlan& plan = concrete->candidate.plan;
    const bool kind = layer_norm ? plan.operator_.is<operator_::MidOperator::LayerNorm>()
                                 : plan.operator_.is<operator_::MidOperator::Add>();
    // The operand count separates variants of one operator kind, and the tile count drops
    // templates meant for part of the machine. The result may be empty, in which case lowering has
    // no such operator to use.
    if (kind && plan.requirements.inputs.size() == inputs &&
        plan.requirements.output.format.layout.tiling.tile_count == config.tile_count) {
      kept.push_back(candidate);
    }
  }
  return kept;
}

// Returns a reference into `program`, which must stay alive while it is used. Checks that call
// this have one output.
const Layout& output_layout(const MidProgram& program) {
  return program.values[program.outputs.at(0).index()].tensor_type.format.layout;
}

}  // namespace

// An add over few rows cannot fill 1472 tiles by rows alone. The grid must first give each row its
// own part and then split columns with the tiles that are left.
ZEL_CHECK(mid::tests, add_grid_uses_rows_before_splitting_columns) {
  struct Case {
    std::uint32_t rows, columns;
    std::uint16_t column_parts;
  };
  // Four rows with 288 column parts use 4 * 288 = 1152 tiles, each holding 1152 / 288 = 4 columns.
  // With 729 rows, 1472 / 729 leaves room for just 2 column parts, or 1458 tiles.
  for (const Case& c : {Case{1, 1152, 288}, Case{4, 1152, 288}, Case{729, 4304, 2}}) {
    graph::ComputeGraph graph;
    const auto x = unwrap(graph.input("x", GraphInputKind::Host, {1, c.rows, c.columns}));
    const auto bias = unwrap(graph.input("bias", GraphInputKind::Host, {1, 1, c.columns}));
    (void)unwrap(graph.set_outputs(unwrap(graph.add(x, bias))));
    PipelineConfig config(1472);
    config.set_automatic_input(x, kF16);
    config.set_automatic_input(bias, kF16);
    // The filter keeps templates written for all 1472 tiles. The grid that comes out may still use
    // fewer, as the expected tile counts show.
    config.operator_candidates = full_width_templates(config, 2, false);
    const MidProgram program = unwrap(planner::lower(graph, config, Zel21CostModel{}));
    const auto& tiling = output_layout(program).tiling;
    // As many row parts as rows means that no part holds two rows, and this comes before any
    // column is split.
    ZEL_ASSERT_EQ(std::uint32_t{tiling.axes.at(0).partitions}, c.rows);
    // Stands before the access to the second axis, which a layout split by rows alone would not
    // have.
    ZEL_ASSERT(tiling.axes.size() >= 2);
    ZEL_ASSERT_EQ(tiling.axes[1].partitions, c.column_parts);
    ZEL_ASSERT_EQ(std::uint32_t{tiling.tile_count}, c.rows * c.column_parts);
  }
}

// With one row there is nothing to gain from a row split. Inputs already split by columns must
// keep that split through the add instead of being moved.
ZEL_CHECK(mid::tests, single_row_add_can_keep_column_ownership) {
  // Sixteen parts of the 128 columns hold 8 each, which is two blocks of 4, so no padding is
  // needed and Reject accepts it.
  const Layout columns =
      layout_of(kRowMajor, 16, {AxisTiling{from_end(1), 16, 1, 4, 4, 1, Padding::Reject, std::nullopt}});
  // The second operand is tried both as a matrix of one row and as a plain vector. The layout
  // counts axes from the end, so the same one fits both ranks.
  for (const bool vector : {false, true}) {
    graph::ComputeGraph graph;
    const auto x = unwrap(graph.input("x", GraphInputKind::Host, {1, 128}));
    const auto y = unwrap(graph.input("y", GraphInputKind::Host,
                                      vector ? graph::TensorShape{128} : graph::TensorShape{1, 128}));
    const auto sum = unwrap(graph.add(x, y));
    (void)unwrap(graph.set_outputs(sum));
    PipelineConfig config(16);
    config.set_input_format(x, TensorFormat{kF16, columns});
    config.set_input_format(y, TensorFormat{kF16, columns});
    const MidProgram program = unwrap(planner::lower(graph, config, Zel21CostModel{}));
    ZEL_ASSERT_EQ(output_layout(program), columns);
    // Checks the real distribution as well as the layout: all 16 tiles must own a part of the sum.
    ZEL_ASSERT_EQ(unwrap(output_layout(program).shard_extents(graph.shapes().at(sum))).size(),
                  std::size_t{16});
  }
}

// Normalisation needs the whole feature axis of a row on one tile, so just batch and row may be
// split. Spreading whole batches would use 2 or 4 tiles, so rows have to be distributed across the
// batches.
ZEL_CHECK(mid::tests, layernorm_distributes_batch_rows_without_splitting_features) {
  for (const std::uint32_t batch : {2u, 4u}) {
    graph::ComputeGraph graph;
    const auto x = unwrap(graph.input("x", GraphInputKind::Host, {batch, 729, 1152}));
    const auto scale = unwrap(graph.input("scale", GraphInputKind::Parameter, {1152}));
    const auto bias = unwrap(graph.input("bias", GraphInputKind::Parameter, {1152}));
    const auto normalized = unwrap(graph.layer_norm(x, scale, bias));
    (void)unwrap(graph.set_outputs(normalized));
    PipelineConfig config(1472);
    for (const auto value : {x, scale, bias}) config.set_automatic_input(value, kF16);
    config.operator_candidates = full_width_templates(config, 3, true);
    const MidProgram program = unwrap(planner::lower(graph, config, Zel21CostModel{}));
    const auto shards = unwrap(output_layout(program).shard_extents(graph.shapes().at(normalized)));
    // Two batches of 729 rows are 1458 rows, one per tile. Four batches are 2916, or two per tile,
    // on the same 1458 of the 1472 tiles.
    ZEL_ASSERT_EQ(shards.size(), std::size_t{1458});
    std::uint64_t rows = 0;
    for (const auto& [tile, extents] : shards) {
      // A tile's share is its batch extent times its row extent. Logical sizes are used, so
      // padding is not counted as rows.
      rows += std::uint64_t{extents.at(0).logical_size()} * extents.at(1).logical_size();
      // Start 0 and end 1152 on each tile show that no tile received part of a feature row.
      ZEL_ASSERT_EQ(extents.at(2).start, std::uint32_t{0});
      ZEL_ASSERT_EQ(extents.at(2).logical_end, std::uint32_t{1152});
    }
    // The shares must add up to the full number of rows, so a split that dropped or repeated some
    // would be noticed even with the right number of tiles.
    ZEL_ASSERT_EQ(rows, std::uint64_t{batch} * 729);
    (void)unwrap(mid::expand_tiles(program));
  }
}

ZEL_CHECK(mid::tests, generic_view_distributes_matrix_rows_instead_of_whole_batches) {
  graph::ComputeGraph graph;
  const auto heads = unwrap(graph.input("heads", GraphInputKind::Host, {16, 729, 72}));
  (void)unwrap(graph.set_outputs(unwrap(graph.view(heads, graph::view::AxisFactorView{0, 2, 16, false}))));
  PipelineConfig config(1472);
  config.set_automatic_input(heads, kF16);
  const MidProgram program = unwrap(planner::lower(graph, config, Zel21CostModel{}));
  // Asks just that the result is spread at all. The exact tile count and the axes used are left
  // open, so a better distribution does not break this check.
  ZEL_ASSERT(output_layout(program).tiling.tile_count > 1);
}

// Compares two implementations of one GEMM plan that differ just in where the weight lies. Reading
// it directly from interleaved memory must be estimated as strictly cheaper than starting from
// standard memory.
ZEL_CHECK(mid::tests, randomized_cycle_model_rewards_direct_interleaved_weight_loads) {
  zel_platform::CheckRng rng(0x6379636CULL);
  for (int c = 0; c < 128; ++c) {
    const auto a = rng.uniform_inclusive<std::uint32_t>(0, 2);
    const auto b = rng.uniform_inclusive<std::uint32_t>(0, 2);
    const auto m = rng.uniform_inclusive<std::uint32_t>(1, 4);
    const auto j = rng.uniform_inclusive<std::uint32_t>(0, 2);
    // Row and column parts are 1, 2 or 4, so the grid has at most 16 tiles. For example a = 1 and
    // b = 2 give 2 by 4 parts on 8 tiles.
    const std::uint16_t r = static_cast<std::uint16_t>(1u << a);
    const std::uint16_t cols = static_cast<std::uint16_t>(1u << b);
    const std::uint16_t tiles = static_cast<std::uint16_t>(r * cols);
    const std::uint32_t rows = m * r;
    const std::uint32_t inner = 128 + 64 * j;
    // One block of 64 columns for each column part, so four parts give a product 256 columns wide.
    const std::uint32_t n = 64u * cols;
    const std::optional<std::uint16_t> stride = cols > 1 ? std::optional<std::uint16_t>(cols) : std::nullopt;
    // Rows are split into `r` parts and each part is copied `cols` times, once for each column
    // part that needs it. With a single column part the two tile counts in this expression are
    // equal.
    const TensorType left{
        {rows, inner},
        TensorFormat{kF16, layout_of(amp(AmpOrder::Left), cols > 1 ? tiles : r,
                                     {AxisTiling{from_end(2), r, 1, 1, 1, 1, Padding::Reject, stride},
                                      AxisTiling{from_end(1), 1, 1, 64, 64, 1, Padding::Zero, std::nullopt}},
                                     MemoryClass::Zel21Standard, cols)}};
    // The mirror image of the left operand: columns are split into `cols` parts and each is copied
    // `r` times. The memory class is the sole argument, so the two weights are otherwise
    // identical.
    const auto weight = [&](MemoryClass memory_class) {
      return TensorType{
          {inner, n},
          TensorFormat{kF16, layout_of(ElementOrder{ElementOrder::BlockMajor{
                                           layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{64, 16}}}},
                                       tiles,
                                       {AxisTiling{from_end(2), 1, 1, 64, 64, 1, Padding::Zero, std::nullopt},
                                        AxisTiling{from_end(1), cols, 1, 64, 64, 1, Padding::Zero, 1}},
                                       memory_class, r)}};
    };
    const TensorType output{{rows, n},
                            TensorFormat{kF16, Layout::amp_output_grid(64, tiles, r, cols, false)}};
    const TensorType standard_weight = weight(MemoryClass::Zel21Standard);
    const TensorType interleaved_weight = weight(MemoryClass::Zel21Interleaved);
    // The plan is written out by hand and names the standard weight as its requirement. Both calls
    // below receive this same plan, so the actual input type is what makes the difference.
    const OperatorPlan plan{
        operator_::MidOperator{
            operator_::MidOperator::Gemm{graph::GemmOptions{}, kF16, operator_::AccumulationPrecision::F32}},
        operator_::OperatorDispatch{operator_::OperatorDispatch::BlockedGemm{
            64, 64, operator_::GemmOrientation::Normal,
            operator_::GemmDistribution{operator_::GemmDistribution::OutputStationary{}}}},
        operator_::StorageRequirements{{operator_::OperandRequirement{left.format, 32, 0},
                                        operator_::OperandRequirement{standard_weight.format, 32, 0}},
                                       operator_::OperandRequirement{output.format, 32, 0},
                                       operator_::OutputAliasing{operator_::OutputAliasing::Fresh{}},
                                       {}},
        std::nullopt};
    const TensorType standard_inputs[] = {left, standard_weight};
    const TensorType direct_inputs[] = {left, interleaved_weight};
    const auto standard = implementation::implement(plan, standard_inputs, output);
    const auto direct = implementation::implement(plan, direct_inputs, output);
    // A null result counts as the highest possible cost, so the direct version also wins when the
    // standard one cannot be implemented. The direct one itself must exist.
    const std::uint64_t standard_cost = standard != nullptr ? standard->estimated_cycles : UINT64_MAX;
    ZEL_ASSERT(direct != nullptr, "random case {}", c);
    ZEL_ASSERT(direct->estimated_cycles < standard_cost, "random case {}", c);
  }
}

// Prints planning and expansion times for a full-size two-layer network on 1472 tiles. It sets no
// time limits: it fails just when a planning or expansion step returns an error.
ZEL_CHECK_IGNORED(mid, profile_mlp_finalist_expansion,
                  "manual full-size planner timing; does not access hardware") {
  graph::ComputeGraph graph;
  const auto input = unwrap(graph.input("input", GraphInputKind::Host, {1, 729, 1152}));
  const auto up = unwrap(graph.input("up", GraphInputKind::Parameter, {1, 1152, 4304}));
  const auto down = unwrap(graph.input("down", GraphInputKind::Parameter, {1, 4304, 1152}));
  const auto hidden = unwrap(graph.gemm(input, up, graph::GemmOptions{}));
  const auto activated = unwrap(graph.gelu(hidden));
  (void)unwrap(graph.set_outputs(unwrap(graph.gemm(activated, down, graph::GemmOptions{}))));
  PipelineConfig config(1472);
  for (const auto value : {input, up, down}) config.set_automatic_input(value, kF16);
  // A steady clock does not jump when the system time is adjusted, so the difference is a true
  // duration.
  const auto start = std::chrono::steady_clock::now();
  const std::vector<MidProgram> finalists =
      unwrap(planner::plan_finalists(graph, config, Zel21CostModel{}, 8));
  const std::chrono::duration<double> planning = std::chrono::steady_clock::now() - start;
  fmt::print(stderr, "compact planning: {}s, {} finalists\n", planning.count(), finalists.size());
  for (std::size_t i = 0; i < finalists.size(); ++i) {
    for (const MidOperation& operation : finalists[i].operations) {
      const auto* plan = operation.operator_plan();
      if (plan == nullptr) continue;
      const auto* blocked = plan->dispatch.get_if<operator_::OperatorDispatch::BlockedGemm>();
      // Passes over GeLU and other operators, so the report lists one line per blocked product.
      if (blocked == nullptr) continue;
      // In the normal orientation the weight is operand 1; in the other the operands are swapped
      // and it is operand 0. Taking a fixed index would report the activation's memory class for
      // swapped plans.
      const std::size_t weight = blocked->orientation == operator_::GemmOrientation::Normal ? 1 : 0;
      fmt::print(stderr, "finalist {}: source {}, {}, weight memory {}\n", i,
                 zel_platform::debug_string(operation.source), zel_platform::debug_string(plan->dispatch),
                 zel_platform::debug_string(plan->requirements.inputs.at(weight).format.layout.memory_class));
    }
    // Resolution is done before the clock starts, so the printed time covers expansion alone.
    // Expansion needs it, because it refuses unresolved operators.
    const MidProgram resolved = unwrap(implementation::resolve(finalists[i]));
    const auto expansion_start = std::chrono::steady_clock::now();
    const auto tile_graph = unwrap(low::expand::expand_tiles(resolved, true));
    const std::chrono::duration<double> expansion = std::chrono::steady_clock::now() - expansion_start;
    fmt::print(stderr, "finalist {}: expansion {}s, estimated cycles {}, exchange {}\n", i, expansion.count(),
               tile_graph->estimated_cycles, tile_graph->estimated_exchange_cycles);
  }
}

}  // namespace zel_codegen::mid::tests

namespace zel_codegen::mid::tests {
namespace {

// The per-tile bytes of a plan's operands and result, both memory classes together.
std::uint64_t boundary_bytes(const OperatorPlan& plan, std::span<const TensorType> inputs,
                             const graph::TensorShape& output) {
  // Asks the plan for the types that it would really use, so the count follows the plan's own
  // formats and not the formats in which the inputs arrive.
  const auto [input_types, output_type] = plan.tensor_types(inputs, output);
  std::uint64_t total = 0;
  const auto count = [&](const TensorType& type) {
    const auto [standard, interleaved] = estimate::memory::tensor_memory(type);
    // Saturating addition stays at the largest value instead of wrapping, so a huge tensor cannot
    // appear small in the comparison.
    total = zel_platform::saturating::add(total, zel_platform::saturating::add(standard, interleaved));
  };
  for (const TensorType& type : input_types) count(type);
  count(output_type);
  return total;
}

}  // namespace

// Two plans are chosen so that the one with larger operands is the one to keep. A shortlist that
// ranked by stored bytes would pick the other.
ZEL_CHECK(mid::tests, shortlist_prices_execution_instead_of_boundary_storage) {
  graph::ComputeGraph graph;
  const auto input = unwrap(graph.input("input", GraphInputKind::Host, {1, 729, 1152}));
  const auto weight = unwrap(graph.input("weight", GraphInputKind::Parameter, {1, 1152, 4304}));
  (void)unwrap(graph.set_outputs(unwrap(graph.gemm(input, weight, graph::GemmOptions{}))));
  // Fixes the grid, block and staging of operation 0, so planning returns this exact shape instead
  // of its own favourite.
  const auto pin = [](std::uint16_t rows, std::uint16_t columns, std::uint16_t inner, std::uint32_t block) {
    return GemmPlanConstraint{0,
                              operator_::GemmOrientation::Normal,
                              rows,
                              columns,
                              inner,
                              inner,
                              1,
                              block,
                              MemoryClass::Zel21Interleaved,
                              operator_::ReductionStaging{operator_::ReductionStaging::Complete{}},
                              operator_::LocalOperandStaging::Direct};
  };
  std::vector<OperatorPlan> kept;
  // The first grid uses 4 * 92 * 4 = 1472 tiles, the second 3 * 27 * 18 = 1458. The larger inner
  // split of the second leaves smaller operand shares per tile.
  for (const GemmPlanConstraint& constraint : {pin(4, 92, 4, 48), pin(3, 27, 18, 160)}) {
    PipelineConfig config(1472);
    config.set_automatic_input(input, kF16);
    config.set_automatic_input(weight, kF16);
    // Any constraint already present for operation 0 is removed first, so the pinned one has no
    // competitor.
    std::erase_if(config.gemm_plan_constraints,
                  [](const GemmPlanConstraint& c) { return c.source_operation == 0; });
    config.gemm_plan_constraints.push_back(constraint);
    const auto finalists = unwrap(planner::plan_finalists(graph, config, Zel21CostModel{}, 1));
    ZEL_ASSERT(!finalists.empty(), "called `Option::unwrap()` on a `None` value");
    const MidOperation* operation =
        first_operator(finalists.front(), [](const operator_::MidOperator&) { return true; });
    ZEL_ASSERT(operation != nullptr, "called `Option::unwrap()` on a `None` value");
    // Copies the plan out, because the finalists that own it are destroyed at the end of this
    // iteration.
    kept.push_back(*operation->operator_plan());
  }
  const std::vector<TensorType> inputs{TensorType{{1, 729, 1152}, row_split(1472, kF16)},
                                       TensorType{{1, 1152, 4304}, row_split(1472, kF16)}};
  const graph::TensorShape output{1, 729, 4304};
  // Confirms the premise before the real test: the first plan must take more bytes at its
  // boundary, or keeping it would say nothing about how the shortlist ranks.
  ZEL_ASSERT(boundary_bytes(kept[0], inputs, output) > boundary_bytes(kept[1], inputs, output));
  // A limit of one forces a choice between the two plans, and the empty demands mean that no later
  // operator's format can influence it.
  const auto shortlist =
      candidates::retain_operator_candidates_for_demands(kept, inputs, output, Zel21CostModel{}, 1, {});
  ZEL_ASSERT_EQ(shortlist, std::vector<OperatorPlan>{kept[0]});
}

}  // namespace zel_codegen::mid::tests
