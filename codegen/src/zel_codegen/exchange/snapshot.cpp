/*
 * Turns a finished schedule into the lowered phase, and converts transfers to and from stored
 * problems that can be scheduled alone. A stored problem is checked transfer by transfer while it
 * becomes pending transfers; these give the receive configuration, the optimizer schedules them on
 * a prefix of the Q500 order, and the finished schedule is lowered with the same receive bases.
 * Errors return at the first failing step, so later steps rely on the ranges checked before them.
 * Lowering takes the programs and activities out of the schedule, so it has to be the last use of
 * them.
 */
#include "zel_codegen/exchange/snapshot.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "zel_codegen/exchange/materialize.hpp"
#include "zel_codegen/exchange/optimize.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"

namespace zel_codegen::exchange {

using zel_codegen::low::graph::BlockValueId;
using zel_codegen::low::graph::ExchangePhaseId;

// Moves the rows and activities out of the schedule instead of copying them, so the caller must
// not expect to find them there afterwards. The programs have to be kept before they can be taken.
std::expected<PhysicalExchangePhase, ExchangeLoweringError> finish_exchange_phase(
    ExchangePhaseId id, std::vector<std::uint32_t> bases, MaterializedSchedule& schedule) {
  // A schedule that kept the programs of its validation has them already.
  ZEL_TRY_VOID(schedule.keep_programs());
  zel_exchange::PhasePrograms programs = schedule.take_programs();
  // The phase below records the schedule's horizon as its event cycles, so the rows must really
  // last that long; otherwise the phase would claim a length its programs do not have.
  if (programs.event_cycles != schedule.horizon()) {
    return std::unexpected(ExchangeLoweringError::invariant(
        fmt::format("phase {} row horizon {} differs from scheduled horizon {}", id.value,
                    programs.event_cycles, schedule.horizon())));
  }
  const std::size_t tile_count = programs.programs.size();
  // Every per-tile vector is indexed by logical tile. The repeat patches start as one empty list
  // per tile, so indexing by tile is valid even when there are none.
  PhysicalExchangePhase phase{.id = id,
                              .active = {},
                              .programs = {},
                              .incoming_bases = std::move(bases),
                              .tile_event_cycles = std::move(programs.tile_event_cycles),
                              .event_cycles = schedule.horizon(),
                              .activities = schedule.take_activities(),
                              .repeat_patches = std::vector<std::vector<ExchangeRowPatch>>(tile_count)};
  phase.active.reserve(tile_count);
  phase.programs.reserve(tile_count);
  // Both vectors grow in step, one entry per tile. A tile without a program is marked inactive but
  // still gets a row that returns at once, so no entry of the programs is empty for want of one.
  for (auto& program : programs.programs) {
    phase.active.push_back(program.has_value());
    phase.programs.push_back(program ? std::move(*program)
                                     : std::vector<std::uint32_t>{zel_exchange::RETURN_INSTRUCTION});
  }
  return phase;
}

// Keeps only what scheduling needs and drops the shard, the offset, the partner and the source
// elements, which the conversion back fills in again. The order of the transfers is kept, because
// their index becomes their identity there.
ExchangeScheduleProblem schedule_problem(ExchangePhaseId phase, std::span<const PendingTransfer> pending) {
  ExchangeScheduleProblem problem{.phase = phase, .transfers = {}};
  problem.transfers.reserve(pending.size());
  for (const PendingTransfer& transfer : pending) {
    ExchangeScheduleTransfer stored{.source = transfer.source,
                                    .source_addresses = transfer.source_addresses,
                                    .destinations = {},
                                    .words = transfer.words,
                                    .width = transfer.width};
    stored.destinations.reserve(transfer.destinations.size());
    for (const auto& [tile, address] : transfer.destinations) stored.destinations.push_back({tile, address});
    problem.transfers.push_back(std::move(stored));
  }
  return problem;
}

namespace {

// The sum is taken in 64 bits so that it cannot wrap. A block of 64 words at 0xFFFFFF00 ends at
// 0x100000000 and is refused, while 63 words end at 0xFFFFFFFC and fit.
bool end_overflows(std::uint32_t address, std::uint32_t words) {
  return std::uint64_t{address} + std::uint64_t{words} * 4 > 0xFFFFFFFFu;
}

// Returns the bare unexpected value, which converts to the result type of either caller, one
// returning nothing and the other a vector.
std::unexpected<ExchangeLoweringError> invalid_transfer(std::uint32_t phase, std::size_t i,
                                                        std::string text) {
  return std::unexpected(
      ExchangeLoweringError::invalid_snapshot(fmt::format("phase {} transfer {} {}", phase, i, text)));
}

// Transfer `i` of a stored problem on `tile_count` tiles: its tiles inside, its word count a message's, its
// addresses aligned to its width and their ends below 2^32, its destinations on distinct tiles (the
// sender's own only as a separate copy of an ordinary multicast).
std::expected<void, ExchangeLoweringError> check_stored_transfer(std::uint32_t phase, std::size_t i,
                                                                 const ExchangeScheduleTransfer& transfer,
                                                                 std::uint16_t tile_count) {
  const bool paired = transfer.width == ExchangeItemWidth::Paired64;
  // A paired item moves two 32-bit words at a time, so its addresses must be multiples of 8 bytes
  // instead of 4.
  const std::uint32_t alignment = paired ? 8 : 4;
  if (transfer.source >= tile_count) {
    return invalid_transfer(phase, i,
                            fmt::format("has source tile {} outside 0..{}", transfer.source, tile_count));
  }
  if (transfer.words == 0 || transfer.words > zel_platform::ZEL21_MAX_MESSAGE_WORDS) {
    return invalid_transfer(phase, i, fmt::format("has invalid word count {}", transfer.words));
  }
  // For example, 126 words are too few and 129 are odd, while 128 and 130 pass.
  if (paired && (transfer.words < 128 || transfer.words % 2 != 0)) {
    return invalid_transfer(phase, i, fmt::format("has invalid {}-word paired payload", transfer.words));
  }
  if (transfer.source_addresses.empty()) return invalid_transfer(phase, i, "has no source addresses");
  // Every alternative source address has to hold the whole block, so each is checked against the
  // full word count and not just the first.
  for (const std::uint32_t address : transfer.source_addresses) {
    if (address % alignment != 0)
      return invalid_transfer(phase, i, fmt::format("has unaligned source address {:#x}", address));
    if (end_overflows(address, transfer.words)) return std::unexpected(ExchangeLoweringError::Overflow{});
  }
  if (transfer.destinations.empty()) return invalid_transfer(phase, i, "has no destinations");
  for (std::size_t d = 0; d < transfer.destinations.size(); ++d) {
    const auto& [tile, address] = transfer.destinations[d];
    // One message serves three cases: a tile outside the range, a loopback that is not allowed,
    // and a tile listed twice.
    const auto invalid_tile = [&] {
      return invalid_transfer(phase, i, fmt::format("has invalid destination tile {}", tile));
    };
    if (tile >= tile_count) return invalid_tile();
    if (tile == transfer.source) {
      // A copy to the sender itself is accepted only at ordinary width, next to at least one other
      // destination, and where its span shares no memory element with the block at any of the
      // source addresses.
      const bool separate =
          !paired && transfer.destinations.size() >= 2 &&
          std::none_of(
              transfer.source_addresses.begin(), transfer.source_addresses.end(), [&](std::uint32_t source) {
                return spans_share_effective_memory_element(address, transfer.words, source, transfer.words);
              });
      if (!separate) return invalid_tile();
    }
    // Compares with the earlier destinations only, which finds every duplicate pair once, at its
    // second entry.
    for (std::size_t earlier = 0; earlier < d; ++earlier) {
      if (transfer.destinations[earlier].tile == tile) return invalid_tile();
    }
    if (address % alignment != 0) {
      return invalid_transfer(phase, i, fmt::format("has unaligned destination address {:#x}", address));
    }
    if (end_overflows(address, transfer.words)) return std::unexpected(ExchangeLoweringError::Overflow{});
  }
  return {};
}

}  // namespace

// Conversion stops at the first bad transfer and returns no partial list. The result has the
// problem's order, so position i in both describes the same transfer.
std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> pending_from_problem(
    const ExchangeScheduleProblem& problem, std::uint16_t tile_count) {
  const std::uint32_t phase = problem.phase.value;
  // Partners are looked up in the full topology, not in the prefix being scheduled, so a partner
  // beyond the prefix is found and reported by its number.
  const zel_exchange::Topology q500 = zel_exchange::Topology::q500();
  std::vector<PendingTransfer> pending;
  pending.reserve(problem.transfers.size());
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    const ExchangeScheduleTransfer& transfer = problem.transfers[i];
    ZEL_TRY_VOID(check_stored_transfer(phase, i, transfer, tile_count));
    // The index becomes a 32-bit block id below, so a position that does not fit is an error
    // rather than a silently repeated id.
    const auto index = zel_platform::checked_narrow<std::uint32_t>(i);
    if (!index) return std::unexpected(ExchangeLoweringError::Overflow{});

    // Stays empty for an ordinary transfer; only a paired one involves a second sending tile.
    std::optional<std::uint16_t> partner;
    if (transfer.width == ExchangeItemWidth::Paired64) {
      ZEL_TRY(partner, q500.paired_logical(transfer.source));
      // The full topology always has the partner; a prefix of odd length may not include it.
      if (*partner >= tile_count) {
        return invalid_transfer(phase, i,
                                fmt::format("has pair partner tile {} outside 0..{}", *partner, tile_count));
      }
    }
    // A stored problem names no shards, so each transfer gets its own index as the shard with
    // offset 0. That keeps the transfers distinct from one another.
    PendingTransfer converted{.source = transfer.source,
                              .destinations = {},
                              .source_addresses = transfer.source_addresses,
                              .source_elements = {},
                              .partner = partner,
                              .source_shard = BlockValueId(*index),
                              .source_offset = 0,
                              .words = transfer.words,
                              .width = transfer.width};
    converted.destinations.reserve(transfer.destinations.size());
    for (const auto& destination : transfer.destinations) {
      converted.destinations.emplace_back(destination.tile, destination.address);
    }
    // Must follow the initialisation above, which leaves the source elements empty and sets the
    // addresses they are derived from.
    converted.refresh_source_elements();
    pending.push_back(std::move(converted));
  }
  return pending;
}

std::expected<ExchangeScheduleRun, ExchangeLoweringError> schedule_exchange_problem(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem) {
  // Has to come before the prefix is cut below, since a larger count would move the iterator past
  // the end of the physical ids.
  if (tile_count == 0 || tile_count > zel_platform::ZEL21_TILE_COUNT) {
    return std::unexpected(ExchangeLoweringError::invalid_snapshot(
        fmt::format("tile count {} is outside the Q500 topology", tile_count)));
  }
  const zel_exchange::Topology full = zel_exchange::Topology::q500();
  const auto& q500 = full.physical_ids();
  // Logical tile t keeps the physical id it has in the full order: a count of 8 takes the ids at
  // positions 0 to 7.
  ZEL_TRY(const zel_exchange::Topology topology, zel_exchange::Topology::create(std::vector<std::uint16_t>(
                                                     q500.begin(), q500.begin() + tile_count)));
  ZEL_TRY(const std::vector<PendingTransfer> pending, pending_from_problem(problem, tile_count));
  // Computed once from the checked transfers, so the optimizer and the lowered phase work with the
  // same receive bases.
  ZEL_TRY(const ReceiveConfiguration receive, receive_configuration(pending, tile_count));
  ZEL_TRY(OptimizedSchedule optimized, optimize_pending_schedule(topology, pending, receive, tile_count));
  // Takes the rows out of the optimized schedule; the result below reads only the counters and the
  // kind stored beside it.
  ZEL_TRY(PhysicalExchangePhase phase,
          finish_exchange_phase(problem.phase, receive.bases, optimized.schedule));
  return ExchangeScheduleRun{.phase = std::move(phase),
                             .neighborhood_improvements = optimized.neighborhood_improvements,
                             .initial_horizon = optimized.initial_horizon,
                             .endpoint_lower_bound = optimized.endpoint_lower_bound,
                             .reused = optimized.selected_kind == "reused"};
}

}  // namespace zel_codegen::exchange
