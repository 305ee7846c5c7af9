// Stand-alone scheduling problems: the transfers of one phase with their final widths, independent of shards,
// placement and the tile graph. A problem can be scheduled again on its own (on the first tiles of the Q500
// order) and a scheduled phase can be checked against it by an independent validator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zel_codegen/exchange/types.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::exchange {

class MaterializedSchedule;  // exchange/materialize.hpp, which the stage's sources include

struct ExchangeScheduleDestination {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  ZEL_RECORD(ExchangeScheduleDestination, tile, address)
};

struct ExchangeScheduleTransfer {
  std::uint16_t source = 0;
  std::vector<std::uint32_t> source_addresses;
  std::vector<ExchangeScheduleDestination> destinations;
  std::uint32_t words = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Ordinary32;
  ZEL_RECORD(ExchangeScheduleTransfer, source, source_addresses, destinations, words, width)
};

struct ExchangeScheduleProblem {
  low::graph::ExchangePhaseId phase;
  std::vector<ExchangeScheduleTransfer> transfers;
  ZEL_RECORD(ExchangeScheduleProblem, phase, transfers)
};

struct ExchangeScheduleSnapshot {
  std::vector<ExchangeScheduleProblem> problems;
  std::uint32_t version = 3;
  std::uint16_t tile_count = 0;
  ZEL_RECORD(ExchangeScheduleSnapshot, problems, version, tile_count)
};

struct ExchangeScheduleRun {
  PhysicalExchangePhase phase;
  std::size_t neighborhood_improvements = 0;
  std::uint32_t initial_horizon = 0;
  std::uint32_t endpoint_lower_bound = 0;
  // Whether the schedule was replayed from a recipe; stand-alone scheduling never replays.
  bool reused = false;
  ZEL_RECORD(ExchangeScheduleRun, phase, neighborhood_improvements, initial_horizon, endpoint_lower_bound,
             reused)
};

// The lowered phase of a finished schedule: the builder's rows (the one-word return row for a tile without
// one), per-tile event cycles, the receive bases and the schedule's activities and kept programs, which it
// takes; no repeat patches. Fails as `Exchange` when the rows cannot be finished, and with `Invariant` when
// their horizon is not the schedule's.
[[nodiscard]] std::expected<PhysicalExchangePhase, ExchangeLoweringError> finish_exchange_phase(
    low::graph::ExchangePhaseId id, std::vector<std::uint32_t> bases, MaterializedSchedule& schedule);

[[nodiscard]] ExchangeScheduleProblem schedule_problem(low::graph::ExchangePhaseId phase,
                                                       std::span<const PendingTransfer> pending);

// The pending transfers of a stored problem, after checking every value it can get wrong.
[[nodiscard]] std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> pending_from_problem(
    const ExchangeScheduleProblem& problem, std::uint16_t tile_count);

// Schedules a problem on its own on logical tiles 0..tile_count−1 of the Q500 order.
[[nodiscard]] std::expected<ExchangeScheduleRun, ExchangeLoweringError> schedule_exchange_problem(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem);

// Checks that a scheduled phase is a legal schedule of exactly the problem's transfers.
[[nodiscard]] std::expected<void, ExchangeLoweringError> validate_exchange_schedule(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& phase);

}  // namespace zel_codegen::exchange
