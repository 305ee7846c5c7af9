// The independent checker of one lowered phase against the problem it was scheduled from.
#include <algorithm>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/exchange/snapshot.hpp"
#include "zel_exchange/diagnostic.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/expected.hpp"

namespace zel_codegen::exchange {

namespace {

// Formats the message and wraps it as an unexpected value, so a check can return it directly
// whatever its success type.
template <class... Args>
std::unexpected<ExchangeLoweringError> invariant(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(ExchangeLoweringError::invariant(fmt::format(format, std::forward<Args>(args)...)));
}

// Sorts the caller's vector in place. Intervals are half open, so [0, 4) and [4, 8) do not
// overlap. Comparing neighbours is enough: if a later interval starts before an earlier one ends,
// so does the one right after the earlier one.
bool overlapping(std::vector<std::pair<std::uint32_t, std::uint32_t>>& intervals) {
  std::sort(intervals.begin(), intervals.end());
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    if (intervals[i].first < intervals[i - 1].second) return true;
  }
  return false;
}

using Result = std::expected<void, ExchangeLoweringError>;

// The phase's frame: one entry per tile in every per-tile list, no repeat patches, and the largest tile
// horizon as its own.
Result check_frame(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                   const PhysicalExchangePhase& phase) {
  const std::uint32_t p = problem.phase.value;
  if (phase.id != problem.phase) {
    return invariant("phase id {} differs from snapshot phase {}", phase.id.value, problem.phase.value);
  }
  // The checks that follow index these lists by tile without testing bounds, so every length must
  // equal the tile count first.
  const std::pair<std::size_t, const char*> lengths[] = {{phase.active.size(), "active"},
                                                         {phase.programs.size(), "programs"},
                                                         {phase.incoming_bases.size(), "incoming bases"},
                                                         {phase.tile_event_cycles.size(), "tile horizons"},
                                                         {phase.activities.size(), "activities"},
                                                         {phase.repeat_patches.size(), "repeat patches"}};
  for (const auto& [length, name] : lengths) {
    if (length != tile_count)
      return invariant("phase {} has {} {} entries for {} tiles", p, length, name, tile_count);
  }
  for (const auto& patches : phase.repeat_patches) {
    if (!patches.empty()) return invariant("standalone phase {} unexpectedly contains repeat patches", p);
  }
  // With no tiles there is no maximum to dereference, and the phase horizon must then be 0.
  const std::uint32_t largest =
      phase.tile_event_cycles.empty()
          ? 0
          : *std::max_element(phase.tile_event_cycles.begin(), phase.tile_event_cycles.end());
  if (phase.event_cycles != largest) {
    return invariant("phase {} horizon {} differs from maximum tile horizon {}", p, phase.event_cycles,
                     largest);
  }
  return {};
}

// What the tiles' activities amount to per transfer: its sends, its partner-busy activities and its
// receives per destination.
struct ActivityCounts {
  std::vector<std::size_t> sends;
  std::vector<std::size_t> partner_busy;
  // Indexed by transfer, then by the position of the destination in that transfer's list.
  std::vector<std::vector<std::size_t>> receives;

  explicit ActivityCounts(const ExchangeScheduleProblem& problem)
      : sends(problem.transfers.size(), 0),
        partner_busy(problem.transfers.size(), 0),
        receives(problem.transfers.size()) {
    // Transfers differ in their number of destinations, so each inner list gets its own length.
    for (std::size_t k = 0; k < receives.size(); ++k)
      receives[k].assign(problem.transfers[k].destinations.size(), 0);
  }
};

// Each activity of tile `t` lies inside the tile's horizon and matches its transfer's words, endpoint and
// address; counted into `counts`.
Result check_activities(const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& phase,
                        const zel_exchange::Topology& q500, std::uint16_t t, ActivityCounts& counts) {
  const std::uint32_t p = problem.phase.value;
  const std::size_t n = problem.transfers.size();
  for (const ExchangeActivity& a : phase.activities[t]) {
    const std::uint32_t k = a.transfer;
    // Equal bounds are allowed, so an interval may be empty. Memory may stay in use after the bus
    // is released, but not beyond the tile's horizon.
    if (!(a.start_cycle <= a.end_cycle && a.end_cycle <= a.memory_end_cycle &&
          a.memory_end_cycle <= phase.tile_event_cycles[t])) {
      return invariant("phase {} tile {} transfer {} has invalid cycle interval", p, t, k);
    }
    // Has to precede the lookup below. `check_tile_buses` indexes transfers with the same field
    // and relies on this test having passed.
    if (k >= n) return invariant("phase {} tile {} references missing transfer {}", p, t, k);
    const ExchangeScheduleTransfer& transfer = problem.transfers[k];
    if (a.words != transfer.words)
      return invariant("phase {} tile {} transfer {} has wrong word count", p, t, k);
    ZEL_ENSURE(!transfer.source_addresses.empty(), "snapshot transfer has a source address");
    switch (a.kind) {
      case ExchangeActivityKind::Send:
        // An activity records a single address, which is compared with that of the first
        // iteration.
        if (t != transfer.source || a.address != transfer.source_addresses.front()) {
          return invariant("phase {} transfer {} has a mismatched send activity", p, k);
        }
        ++counts.sends[k];
        break;
      case ExchangeActivityKind::PartnerBusy: {
        // The topology is asked for a partner only when the transfer is paired. If that lookup
        // fails, its own error is returned instead of a mismatch.
        bool matches = transfer.width == ExchangeItemWidth::Paired64;
        if (matches) {
          ZEL_TRY(const std::uint16_t partner, q500.paired_logical(transfer.source));
          matches = partner == t && a.address == transfer.source_addresses.front();
        }
        if (!matches) return invariant("phase {} transfer {} has a mismatched partner-busy activity", p, k);
        ++counts.partner_busy[k];
        break;
      }
      case ExchangeActivityKind::Receive: {
        // Tile and address must both match, so a receive on the right tile at the wrong address is
        // rejected.
        const auto found = std::find_if(transfer.destinations.begin(), transfer.destinations.end(),
                                        [&](const auto& d) { return d.tile == t && d.address == a.address; });
        if (found == transfer.destinations.end()) {
          return invariant("phase {} transfer {} has an unexpected receive activity on tile {}", p, k, t);
        }
        // Repeats are counted here, not refused: a second receive for the same destination raises
        // the counter to 2, which `check_counts` then reports.
        ++counts.receives[k][static_cast<std::size_t>(found - transfer.destinations.begin())];
        break;
      }
    }
  }
  return {};
}

// The activities of tile `t` share no bus: no two sends or two receives at once, no send and receive of one
// SRAM element while both touch memory, no borrowed transmit beside a local one.
Result check_tile_buses(const ExchangeScheduleProblem& problem, std::span<const ExchangeActivity> activities,
                        std::uint16_t t) {
  const std::uint32_t p = problem.phase.value;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;
  // Sends and receives are tested separately, since a tile may do one of each at the same time.
  // Only the bus interval counts here, not the longer memory interval.
  for (const ExchangeActivityKind kind : {ExchangeActivityKind::Send, ExchangeActivityKind::Receive}) {
    intervals.clear();
    for (const ExchangeActivity& a : activities) {
      if (a.kind == kind) intervals.emplace_back(a.start_cycle, a.end_cycle);
    }
    if (overlapping(intervals)) {
      return invariant("phase {} tile {} has overlapping {} bus intervals", p, t, zel_enum_name(kind));
    }
  }
  for (const ExchangeActivity& s : activities) {
    if (s.kind != ExchangeActivityKind::Send) continue;
    for (const ExchangeActivity& r : activities) {
      if (r.kind != ExchangeActivityKind::Receive) continue;
      // Memory conflicts use the longer interval up to `memory_end_cycle`. A receive that starts
      // in the very cycle where the send's memory use ends does not conflict.
      if (!(s.start_cycle < r.memory_end_cycle && r.start_cycle < s.memory_end_cycle)) continue;
      // Every iteration's source address is tried, although the activity itself names only the
      // first.
      for (const std::uint32_t source : problem.transfers[s.transfer].source_addresses) {
        if (spans_share_effective_memory_element(source, s.words, r.address, r.words)) {
          return invariant("phase {} tile {} overlaps send/receive access to one SRAM element", p, t);
        }
      }
    }
  }
  for (const ExchangeActivity& busy : activities) {
    if (busy.kind != ExchangeActivityKind::PartnerBusy) continue;
    for (const ExchangeActivity& q : activities) {
      // The borrowed lane conflicts with a send or another borrowing, but not with a receive.
      // Skipping the same transfer also keeps an activity from being compared with itself. A
      // borrowing over cycles 5 to 9 allows a send that starts at 9.
      if (q.transfer != busy.transfer && q.kind != ExchangeActivityKind::Receive &&
          q.start_cycle < busy.end_cycle && busy.start_cycle < q.end_cycle) {
        return invariant("phase {} tile {} overlaps borrowed and local transmit intervals", p, t);
      }
    }
  }
  return {};
}

// Every transfer is sent once, borrows its partner's lane once exactly when paired, and reaches each
// destination once.
Result check_counts(const ExchangeScheduleProblem& problem, const ActivityCounts& counts) {
  const std::uint32_t p = problem.phase.value;
  const std::size_t n = problem.transfers.size();
  // Each count has its own pass over the transfers, so a wrong send count anywhere is reported
  // before any partner or receive count.
  for (std::size_t k = 0; k < n; ++k) {
    if (counts.sends[k] != 1)
      return invariant("phase {} transfer {} has {} send activities", p, k, counts.sends[k]);
  }
  for (std::size_t k = 0; k < n; ++k) {
    // An ordinary transfer must have no partner-busy activity at all, so a stray one fails as
    // surely as a missing one.
    const std::size_t expected = problem.transfers[k].width == ExchangeItemWidth::Paired64 ? 1 : 0;
    if (counts.partner_busy[k] != expected) {
      return invariant("phase {} transfer {} has {} partner-busy activities, expected {}", p, k,
                       counts.partner_busy[k], expected);
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    // A transfer without destinations has nothing to count and passes.
    if (std::any_of(counts.receives[k].begin(), counts.receives[k].end(),
                    [](std::size_t c) { return c != 1; })) {
      return invariant("phase {} transfer {} does not have exactly one activity per destination", p, k);
    }
  }
  return {};
}

}  // namespace

// Returns the first failure met. The frame comes first, then each tile in turn, and the totals
// last; the later steps rely on what the earlier ones have established.
std::expected<void, ExchangeLoweringError> validate_exchange_schedule(std::uint16_t tile_count,
                                                                      const ExchangeScheduleProblem& problem,
                                                                      const PhysicalExchangePhase& phase) {
  const std::uint32_t p = problem.phase.value;
  ZEL_TRY_VOID(check_frame(tile_count, problem, phase));
  const zel_exchange::Topology q500 = zel_exchange::Topology::q500();
  // The tiles whose transmit lane some paired transfer borrows, worked out from the problem and
  // not from the activities under test.
  std::set<std::uint16_t> partner_tiles;
  for (const ExchangeScheduleTransfer& transfer : problem.transfers) {
    if (transfer.width != ExchangeItemWidth::Paired64) continue;
    ZEL_TRY(const std::uint16_t partner, q500.paired_logical(transfer.source));
    partner_tiles.insert(partner);
  }
  ActivityCounts counts(problem);
  for (std::uint16_t t = 0; t < tile_count; ++t) {
    // The horizon is derived again from the tile's program words, so the recorded cycles are
    // compared with what the program itself amounts to.
    ZEL_TRY(const zel_exchange::diagnostic::PlanProgramDiagnostic decoded,
            zel_exchange::diagnostic::diagnose_plan_program(phase.programs[t], std::nullopt));
    if (decoded.horizon != phase.tile_event_cycles[t]) {
      return invariant("phase {} tile {} decoded horizon {} differs from {}", p, t, decoded.horizon,
                       phase.tile_event_cycles[t]);
    }
    // A partner tile counts as active even if its activity list is empty.
    const bool expected = !phase.activities[t].empty() || partner_tiles.contains(t);
    // The flag has to agree with two things at once: whether the tile takes part, and whether its
    // horizon is nonzero. An idle tile therefore has horizon 0.
    if (phase.active[t] != expected || phase.active[t] != (phase.tile_event_cycles[t] != 0)) {
      return invariant("phase {} tile {} has inconsistent active state", p, t);
    }
    // Must come before the bus check, which uses the transfer indices and word counts confirmed
    // here.
    ZEL_TRY_VOID(check_activities(problem, phase, q500, t, counts));
    ZEL_TRY_VOID(check_tile_buses(problem, phase.activities[t], t));
  }
  // Totals make sense only after the last tile, because one transfer's activities are spread over
  // several: a send from tile 1 to tiles 2 and 3 is complete only once all three have been
  // counted.
  return check_counts(problem, counts);
}

}  // namespace zel_codegen::exchange
