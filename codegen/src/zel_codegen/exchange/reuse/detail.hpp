// Choosing a phase's schedule with the recipes of earlier lowerings (see exchange/reuse.hpp): the replay of a
// recipe, the fresh optimisation that records one, and what a replay compares. Internal to the exchange
// stage: only its sources and tests include this header.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zel_codegen/exchange/materialize.hpp"
#include "zel_codegen/exchange/optimize.hpp"
#include "zel_codegen/exchange/reuse.hpp"
#include "zel_codegen/exchange/types.hpp"
#include "zel_exchange/builder.hpp"
#include "zel_exchange/topology.hpp"

namespace zel_codegen::exchange::reuse {

// SipHash-1-3 (zero key) of the phase's structure: tile count, transfer count, and per transfer its sender,
// words, number of source addresses, number of destinations and destination tiles. Addresses, widths and
// partners do not enter it.
[[nodiscard]] std::uint64_t structure_fingerprint(std::span<const PendingTransfer> transfers,
                                                  std::uint16_t tile_count);

// Every tile's finished row with its address fields masked; an idle tile counts as the one-word return row.
[[nodiscard]] std::expected<std::vector<std::vector<std::uint32_t>>, ExchangeLoweringError> normalized_rows(
    const zel_exchange::PhaseProgramBuilder& builder);
[[nodiscard]] std::expected<std::vector<std::vector<std::uint32_t>>, ExchangeLoweringError> normalized_rows(
    const MaterializedSchedule& schedule);

// The recipe's schedule of these transfers, or none when it does not fit them. The schedule takes the
// transfers over (a large phase holds hundreds of thousands, each with lists of its own); every other outcome
// leaves `transfers` as they were given, for a fresh optimisation.
[[nodiscard]] std::expected<std::optional<ScheduledPending>, ExchangeLoweringError> replay(
    const ScheduleRecipe& recipe, const zel_exchange::Topology& topology,
    std::vector<PendingTransfer>& transfers, std::uint16_t tile_count);

// A phase's schedule and, when it was optimised afresh, the recipe that records it (none when replayed).
struct SelectedSchedule {
  ScheduledPending scheduled;
  std::shared_ptr<const ScheduleRecipe> fresh_recipe;
};

// The replay of `recipe` when it is given and fits, else a fresh optimisation with its recipe. Reads the
// recipe only, so that phases lowered side by side can share the cache they were lent.
[[nodiscard]] std::expected<SelectedSchedule, ExchangeLoweringError> select_schedule(
    low::graph::ExchangePhaseId phase, const ScheduleRecipe* recipe, const zel_exchange::Topology& topology,
    std::vector<PendingTransfer> transfers, std::uint16_t tile_count);

// `select_schedule` with the cache's recipe of the phase; a fresh optimisation's recipe replaces it.
[[nodiscard]] std::expected<ScheduledPending, ExchangeLoweringError> select_cached(
    ExchangeScheduleCache& cache, low::graph::ExchangePhaseId phase, const zel_exchange::Topology& topology,
    std::vector<PendingTransfer> transfers, std::uint16_t tile_count);

}  // namespace zel_codegen::exchange::reuse
