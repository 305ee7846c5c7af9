// Named check of profile instrumentation: a one-tile repeat compiled from the graph to a finalized tile
// program and profiled.
#include <algorithm>
#include <set>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/exchange/lower.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/kernel/build.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/mid/test_support/expansion.hpp"
#include "zel_codegen/package/profile.hpp"
#include "zel_codegen/tile/mod.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::package::profile {

// The loop passes through every stage from graph to finalized steps, so the check shows that
// planning and lowering keep a repeat as a repeat and that the profiler can pair its work list
// with real lowered steps. Nothing on the finalized side is built by hand; expectations are
// expressed through the step count instead of fixed indices.
ZEL_CHECK(package::profile::tests, repeat_profiles_first_iteration_and_aggregates_remainder) {
  using zel_platform::check::unwrap;
  using namespace mid::layout;
  constexpr std::uint32_t base = 0x58000;
  graph::ComputeGraph source;
  const graph::ValueId input =
      unwrap(source.input("input", graph::GraphInputKind::Host, graph::TensorShape({8, 16})));
  // The repeat carries one value through three iterations, so the body must return exactly one
  // value, which becomes the carried value of the next iteration.
  const std::vector<graph::ValueId> results = unwrap(source.repeat(
      3, {input}, {}, {},
      [](graph::RegionBuilder& body,
         const graph::RepeatArguments& arguments) -> graph::GraphResult<std::vector<graph::ValueId>> {
        auto next = body.gelu(arguments.carried.front());
        // A failed body operation is handed back as the repeat's error, which the surrounding
        // unwrap then reports.
        if (!next) return std::unexpected(next.error());
        return std::vector<graph::ValueId>{*next};
      }));
  unwrap(source.set_outputs(results.front()));
  mid::PipelineConfig config(1);
  // A single partition with block size and padding multiples of 1 keeps the input as one unpadded
  // shard.
  config.set_input_format(input, TensorFormat{Precision{Precision::F16{}},
                                              Layout{ElementOrder{ElementOrder::RowMajor{}},
                                                     TensorTiling{1,
                                                                  1,
                                                                  {AxisTiling{.axis = TensorAxis::from_end(2),
                                                                              .partitions = 1,
                                                                              .padding_groups = 1,
                                                                              .block_size = 1,
                                                                              .padding_multiple = 1,
                                                                              .shard_padding_multiple = 1,
                                                                              .padding = Padding::Reject,
                                                                              .tile_stride = std::nullopt}}},
                                                     MemoryClass::Zel21Standard}});

  const mid::MidProgram planned =
      unwrap(mid::planner::lower(source, config, estimate::cycles::Zel21CostModel{}));
  const low::LowProgram program =
      unwrap(mid::test_support::lower_to_tiles(planned, /*emit_checkpoints=*/false));
  const place::Placement placement = unwrap(place::place_with_offset(
      program, place::AddressPair{zel_platform::ZEL21_DATA_BASE, zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE},
      0));
  const kernel::build::KernelBuildPlan kernels =
      unwrap(kernel::build::KernelBuildPlan::from_program(program));
  exchange::reuse::ExchangeScheduleCache recipes;
  // These phases are passed both to tile lowering and to the profiler below, so the phase ids in
  // the work index the same list in both places.
  const exchange::LoweredExchanges lowered = unwrap(
      exchange::lower_exchanges_cached(program, placement, zel_exchange::Topology::q500(), false, recipes));
  const tile::TileProgramLowering lowering = unwrap(
      tile::TileProgramLowering::create(program, placement, lowered.phases, kernels, 0x60000, 1, false));
  TileProgram tile_program = unwrap(lowering.lower_tile(0));
  ZEL_ASSERT(!program.tiles.empty(), "the program has no tile work list");

  // The count is derived from the work list alone, before any step is touched, which makes it an
  // independent expectation for the profile's length.
  const std::size_t count = profile_step_count(program, program.tiles.front());
  // Sample slots are written into the steps in place, so the reads of `end_sample` below see what
  // this call stored.
  const TileProfile profile =
      unwrap(instrument_profile(program, lowered.phases, 0, 0, tile_program.steps, base));
  ZEL_ASSERT_EQ(profile.steps.size(), count);
  std::set<std::uint32_t> groups;
  for (const zel_package::ProfileStep& step : profile.steps) groups.insert(step.repeat_group);
  // Group 1 is the repeat's first iteration and group 0 is whatever lies outside it, here at least
  // the remainder. A second repeat would add a group 2 and fail the comparison.
  ZEL_ASSERT_EQ(groups, (std::set<std::uint32_t>{0, 1}));
  ZEL_ASSERT(!tile_program.steps.empty(), "loop was unrolled");
  const auto* repeat = std::get_if<TileStep::Repeat>(&tile_program.steps.front().value);
  ZEL_ASSERT(repeat != nullptr, "loop was unrolled");
  // Profiling splits the repeat into one iteration plus the rest only in the profile; the step
  // itself must still run three times.
  ZEL_ASSERT_EQ(repeat->count, 3u);
  ZEL_ASSERT(!repeat->body.empty(), "the repeat has an empty body");
  // Guards the unsigned `count - 1` below, which would wrap around for an empty profile.
  ZEL_ASSERT(count >= 1, "the profile is empty");
  // If the body makes one profile step, for example, `count` is 2: the body samples at `base`, the
  // remainder at `base + 4`, and the list ends at `base + 8`.
  const std::uint32_t last_body_slot = base + static_cast<std::uint32_t>(4 * (count - 1));
  // The body's last step closes its slot with the remainder's slot, the last profile step's.
  ZEL_ASSERT_EQ(repeat->body.back().end_sample(), std::optional<std::uint32_t>(last_body_slot));
  // The repeat is also the last step of the outer list, so it closes with the slot one past the
  // final profile step.
  ZEL_ASSERT_EQ(repeat->end_sample,
                std::optional<std::uint32_t>(base + static_cast<std::uint32_t>(4 * count)));
  const zel_package::ProfileStep& last = profile.steps.back();
  ZEL_ASSERT_EQ(last.label, std::string("repeat-remainder"));
  // Three iterations less the one profiled in detail leave two. The entry is looked up by name, so
  // the order of the metadata does not matter here.
  const bool iterations = std::any_of(last.metadata.begin(), last.metadata.end(), [](const auto& entry) {
    return entry.name == "iterations" && entry.value == "2";
  });
  ZEL_ASSERT(iterations, "the remainder does not record two iterations");
}

}  // namespace zel_codegen::package::profile
