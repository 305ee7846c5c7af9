// Named checks of exchange lowering that take a matrix product through the whole road: planning, tile
// expansion, projection, padding reuse, placement and exchange lowering on the full Q500 topology.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zel_codegen/exchange/lower.hpp"
#include "zel_codegen/tests/gemm_road.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::exchange::tests {

namespace {

using zel_platform::check::unwrap;

// Holds what the checks need once `PlacedGemm` has gone out of scope: the graph is shared, so its
// phase list can still be compared with the lowered one.
struct LoweredGemm {
  std::shared_ptr<const low::graph::TileGraph> graph;
  LoweredExchanges lowered;
};

// Plans, expands, projects, places and lowers left × right on `tiles` tiles.
LoweredGemm lower_gemm(std::uint16_t tiles, std::vector<std::uint32_t> left_shape,
                       std::vector<std::uint32_t> right_shape) {
  const zel_codegen::tests::gemm_road::PlacedGemm placed =
      zel_codegen::tests::gemm_road::place_gemm(tiles, std::move(left_shape), std::move(right_shape), false);
  // The cache starts empty on each call, so no recipe from an earlier product can shape this
  // schedule.
  reuse::ExchangeScheduleCache cache;
  LoweredExchanges lowered = unwrap(
      lower_exchanges_cached(placed.program, placed.placement, zel_exchange::Topology::q500(), false, cache));
  // Lowered on Q500 without repeat patches: every phase is a valid schedule of its snapshot problem.
  ZEL_ASSERT(lowered.snapshot.problems.size() == lowered.phases.size(), "one problem per phase");
  // Problem i belongs to phase i, and the size check above is what makes this shared index valid.
  for (std::size_t i = 0; i < lowered.phases.size(); ++i) {
    // Returning without an error is not enough: the rows must also hold up against the problem
    // they were made from.
    unwrap(validate_exchange_schedule(placed.graph->tile_count, lowered.snapshot.problems[i],
                                      lowered.phases[i]));
  }
  return {placed.graph, std::move(lowered)};
}

}  // namespace

ZEL_CHECK(exchange::tests, gemm_smoke_reblocking_uses_word_aligned_exchange) {
  const LoweredGemm gemm = lower_gemm(64, {1, 64, 64}, {1, 64, 4096});
  // The loop in `lower_gemm` passes on an empty phase list, so this asserts that there was
  // something to validate.
  ZEL_ASSERT(!gemm.lowered.phases.empty(), "no exchange phase was lowered");
}

ZEL_CHECK(exchange::tests, randomized_gemm_exchanges_produce_one_executable_row_per_tile) {
  // The fixed seed gives the same 32 cases on each run, so the case number in a message is enough
  // to find a failure again.
  zel_platform::CheckRng rng(0x65786368);
  for (std::uint32_t c = 0; c < 32; ++c) {
    // Shifts of 1 to 3 give 2, 4 or 8 tiles.
    const auto tiles = static_cast<std::uint16_t>(1u << rng.uniform_inclusive<std::uint32_t>(1, 3));
    // The row count is a multiple of the tile count, so it divides evenly: a factor of 3 on 8
    // tiles gives 24 rows.
    const std::uint32_t rows = rng.uniform_inclusive<std::uint32_t>(1, 8) * tiles;
    const std::uint32_t columns = rng.coin() ? 64 : 128;
    const LoweredGemm gemm = lower_gemm(tiles, {rows, 64}, {64, columns});
    const auto& phases = gemm.lowered.phases;
    ZEL_ASSERT(phases.size() == gemm.graph->exchange_phases.size(), "case {}: {} phases lowered of {}", c,
               phases.size(), gemm.graph->exchange_phases.size());
    for (const PhysicalExchangePhase& phase : phases) {
      const std::uint32_t id = phase.id.value;
      // Checked before anything else because the loop over tiles below indexes these lists by tile
      // number.
      ZEL_ASSERT(phase.programs.size() == tiles && phase.active.size() == tiles &&
                     phase.tile_event_cycles.size() == tiles && phase.activities.size() == tiles,
                 "case {} phase {}: per-tile lists of the wrong length", c, id);
      ZEL_ASSERT(phase.event_cycles != 0, "case {} phase {}: no event cycles", c, id);
      ZEL_ASSERT(std::any_of(phase.activities.begin(), phase.activities.end(),
                             [](const auto& activities) { return !activities.empty(); }),
                 "case {} phase {}: no activity", c, id);
      for (const auto& activities : phase.activities) {
        for (const ExchangeActivity& activity : activities) {
          // An activity must span at least one cycle, and its end may equal the phase's cycle
          // count but not pass it.
          ZEL_ASSERT(activity.start_cycle < activity.end_cycle && activity.end_cycle <= phase.event_cycles,
                     "case {} phase {}: activity {}..{} outside the phase's {} cycles", c, id,
                     activity.start_cycle, activity.end_cycle, phase.event_cycles);
        }
      }
      for (std::size_t t = 0; t < tiles; ++t) {
        const std::vector<std::uint32_t>& program = phase.programs[t];
        // An idle tile has a row too, made of the return word alone.
        ZEL_ASSERT(!program.empty() && program.back() == zel_exchange::RETURN_INSTRUCTION,
                   "case {} phase {} tile {}: no return word", c, id, t);
        // A tile counts as active exactly when its row holds something before the return word.
        ZEL_ASSERT(phase.active[t] == (program.size() > 1), "case {} phase {} tile {}: active flag", c, id,
                   t);
        ZEL_ASSERT((phase.tile_event_cycles[t] != 0) == phase.active[t],
                   "case {} phase {} tile {}: event cycles", c, id, t);
        // Counts the cycles again from the encoded words, so the recorded figure is tied to the
        // row itself and not to the activity list.
        ZEL_ASSERT(unwrap(zel_exchange::plan_event_cycles(program)) == phase.tile_event_cycles[t],
                   "case {} phase {} tile {}: row cycles", c, id, t);
        ZEL_ASSERT(phase.tile_event_cycles[t] <= phase.event_cycles,
                   "case {} phase {} tile {}: beyond the phase", c, id, t);
        // The row must leave the supervisor sync out, so a caller cannot count on finding it
        // there.
        ZEL_ASSERT(std::find(program.begin(), program.end(), zel_exchange::SYNC_SUPERVISOR_INSTRUCTION) ==
                       program.end(),
                   "case {} phase {} tile {}: sync word in the row", c, id, t);
      }
    }
  }
}

}  // namespace zel_codegen::exchange::tests
