#include "zel_codegen/exchange/lower.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>

#include "zel_codegen/exchange/diagnostic.hpp"
#include "zel_codegen/exchange/loopback.hpp"
#include "zel_codegen/exchange/lower/detail.hpp"
#include "zel_codegen/exchange/optimize.hpp"
#include "zel_codegen/exchange/reuse/detail.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::exchange {

namespace {

using low::graph::BlockValueId;
using low::graph::ExchangePhaseId;
using zel_exchange::ExchangeError;

constexpr std::string_view TARGET = "zel_codegen::exchange";

std::expected<std::uint32_t, ExchangeLoweringError> placed_address(const ShardAddresses& addresses,
                                                                   BlockValueId shard) {
  const auto found = addresses.find(shard);
  if (!found) return std::unexpected(ExchangeLoweringError::UnplacedShard{});
  return *found;
}

std::expected<std::uint32_t, ExchangeLoweringError> checked_sum(std::uint32_t a, std::uint32_t b) {
  const auto sum = zel_platform::checked_add(a, b);
  if (!sum) return std::unexpected(ExchangeLoweringError::Overflow{});
  return *sum;
}

// `word` (a send word or a sending two-word instruction) reading from byte `address` instead.
std::expected<std::uint32_t, ExchangeLoweringError> with_source_address(std::uint32_t word,
                                                                        std::uint32_t address) {
  if (!zel_exchange::is_send_word(word) && !zel_exchange::is_sending_sendpicp(word))
    return std::unexpected(ExchangeError::address(address));
  const std::optional<std::uint32_t> patched = zel_exchange::with_source_address_field(word, address);
  if (!patched) return std::unexpected(ExchangeError::address(address));
  return *patched;
}

// The largest number of destinations that share tile, address and word count. The destinations are
// bucketed by tile and each tile's few (address, words) keys sorted on their own, so equal keys lie side by
// side: a large phase spends milliseconds here, where one ordered map of every destination took tens.
std::size_t maximum_identical_destinations(std::span<const PendingTransfer> transfers) {
  std::vector<std::size_t> begin(1, 0);
  for (const PendingTransfer& transfer : transfers) {
    for (const auto& destination : transfer.destinations) {
      const std::size_t tile = destination.first;
      if (tile + 2 > begin.size()) begin.resize(tile + 2, 0);
      ++begin[tile + 1];
    }
  }
  std::partial_sum(begin.begin(), begin.end(), begin.begin());
  std::vector<std::uint64_t> keys(begin.back());
  std::vector<std::size_t> fill(begin.begin(), begin.end() - 1);
  for (const PendingTransfer& transfer : transfers) {
    for (const auto& [tile, address] : transfer.destinations)
      keys[fill[tile]++] = (std::uint64_t{address} << 32) | transfer.words;
  }
  std::size_t maximum = 0;
  for (std::size_t tile = 0; tile + 1 < begin.size(); ++tile) {
    const auto first = keys.begin() + static_cast<std::ptrdiff_t>(begin[tile]);
    const auto last = keys.begin() + static_cast<std::ptrdiff_t>(begin[tile + 1]);
    std::sort(first, last);
    for (auto run = first; run != last;) {
      const auto end = std::find_if(run, last, [&](std::uint64_t key) { return key != *run; });
      maximum = std::max(maximum, static_cast<std::size_t>(end - run));
      run = end;
    }
  }
  return maximum;
}

// A phase with more transfers than this logs its preparation, schedule and rows at info level: such phases
// take long enough to schedule that their progress is worth watching, and they are rare enough not to flood
// the log.
constexpr std::size_t LARGE_PHASE_TRANSFERS = 1000;

// A lowered phase and its stand-alone problem (empty when the caller does not keep problems).
using LoweredPhase = std::pair<PhysicalExchangePhase, ExchangeScheduleProblem>;

struct PhaseContext {
  const low::graph::TileGraph& graph;
  const ShardAddresses& addresses;
  const zel_exchange::Topology& topology;
  const RepeatRows& rows;
  bool diagnostics;
  bool problems;
  // The caller's recipes, only read while the phases are lowered.
  const reuse::ExchangeScheduleCache& lent;
};

// The transfers that schedule selection takes: prepared, coalesced, with their repeat addresses, and with
// colliding loopbacks split.
std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> phase_transfers(
    const PhaseContext& context, const low::graph::ExchangePhase& phase) {
  ZEL_TRY(std::vector<PendingTransfer> prepared, prepare_phase(context.graph, context.addresses, phase));
  // Preparation made the source elements and coalescing keeps them in step; only repeat addresses change
  // them again.
  std::vector<PendingTransfer> transfers = coalesce_pending_transfers(std::move(prepared));
  if (!context.rows.empty()) {
    // Transfers side by side: a repeat's iterated weights give a phase of a hundred thousand of them, each
    // with an address per iteration. The error is the first failing transfer's, as a walk in order meets.
    ZEL_TRY_VOID(zel_platform::pool::try_map(
        std::span(transfers), [&](PendingTransfer& transfer) -> std::expected<bool, ExchangeLoweringError> {
          ZEL_TRY_VOID(attach_repeat_source_addresses(transfer, context.rows, context.addresses));
          transfer.refresh_source_elements();
          return true;
        }));
  }
  return split_colliding_loopbacks(context.topology, std::move(transfers));
}

void log_prepared(const low::graph::ExchangePhase& phase, std::span<const PendingTransfer> pending) {
  const std::size_t n = pending.size();
  const std::size_t identical = maximum_identical_destinations(pending);
  if (n > LARGE_PHASE_TRANSFERS || identical >= 2) {
    ZEL_LOG_INFO(TARGET, "prepared large physical exchange phase", ZEL_FIELD(phase, phase.id.value),
                 ZEL_FIELD(transfers, n), ZEL_FIELD(maximum_identical_destinations, identical));
  }
}

void log_optimized(const low::graph::ExchangePhase& phase, const ScheduledPending& selected) {
  if (selected.pending.size() <= LARGE_PHASE_TRANSFERS) return;
  const OptimizedSchedule& optimized = selected.optimized;
  const std::uint32_t horizon = optimized.schedule.horizon();
  ZEL_LOG_INFO(
      TARGET, "optimized physical exchange schedule", ZEL_FIELD(phase, phase.id.value),
      ZEL_FIELD(initial_horizon, optimized.initial_horizon), ZEL_FIELD(selected_horizon, horizon),
      ZEL_FIELD(endpoint_lower_bound, optimized.endpoint_lower_bound),
      ZEL_FIELD(lower_bound_gap, zel_platform::saturating_sub(horizon, optimized.endpoint_lower_bound)),
      ZEL_FIELD(selected_kind, optimized.selected_kind),
      ZEL_FIELD(neighborhood_improvements, optimized.neighborhood_improvements));
}

// The per-transfer diagnostics of the selected schedule, emitted for the phase.
std::expected<void, ExchangeLoweringError> emit_diagnostics(const low::graph::ExchangePhase& phase,
                                                            const ScheduledPending& selected,
                                                            std::uint16_t tile_count) {
  const MaterializedSchedule& schedule = selected.optimized.schedule;
  diagnostic::PhaseDiagnostics diagnostics(tile_count, selected.pending);
  for (const std::size_t index : schedule.order()) {
    const PendingTransfer& transfer = selected.pending.at(index);
    if (index >= schedule.placements().size() || !schedule.placements()[index]) {
      return std::unexpected(ExchangeLoweringError::Overflow{});
    }
    const TransferPlacement& placement = *schedule.placements()[index];
    diagnostics.record(transfer.source, transfer.source_addresses.front(), transfer.destinations,
                       transfer.words, placement.start_cycle, placement.end_cycle, placement.bottleneck_tile);
  }
  diagnostics.emit(phase.id.value, phase.provenance, schedule.horizon(), schedule.tile_free(),
                   schedule.builder());
  return {};
}

// The finished rows of the selected schedule with their repeat patches.
std::expected<PhysicalExchangePhase, ExchangeLoweringError> finished_phase(
    const PhaseContext& context, const low::graph::ExchangePhase& phase, ScheduledPending& selected) {
  MaterializedSchedule& schedule = selected.optimized.schedule;
  ZEL_TRY(PhysicalExchangePhase lowered,
          finish_exchange_phase(phase.id, std::move(selected.receive.bases), schedule));
  // Every tile, also outside repeats: the send groups of each row must match the sends placed on the tile.
  ZEL_ENSURE(schedule.source_provenance().size() == lowered.programs.size(),
             "one send provenance list per tile");
  // Only repeat rows read which send is which, so only then are the sends put in row order. The tiles are
  // independent; the first failing tile, in tile order, gives the error.
  auto patches = zel_platform::pool::map_indices(
      lowered.programs.size(),
      [&](std::size_t tile) -> std::expected<std::vector<ExchangeRowPatch>, ExchangeLoweringError> {
        std::span<const std::pair<BlockValueId, std::uint32_t>> provenance =
            schedule.source_provenance()[tile];
        std::vector<std::pair<BlockValueId, std::uint32_t>> in_row_order;
        if (!context.rows.empty() && tile < lowered.activities.size()) {
          in_row_order = provenance_in_row_order(lowered.activities[tile], provenance);
          provenance = in_row_order;
        }
        return row_patches(lowered.programs[tile], provenance, context.rows, context.addresses);
      });
  for (std::size_t tile = 0; tile < patches.size(); ++tile) {
    ZEL_TRY(lowered.repeat_patches[tile], std::move(patches[tile]));
  }
  if (selected.pending.size() > LARGE_PHASE_TRANSFERS) {
    std::size_t longest = 0;
    for (std::size_t tile = 0; tile < lowered.programs.size(); ++tile) {
      if (lowered.programs[tile].size() >= lowered.programs[longest].size()) longest = tile;
    }
    ZEL_LOG_INFO(TARGET, "finished large physical exchange phase", ZEL_FIELD(phase, phase.id.value),
                 ZEL_FIELD(tile, longest),
                 ZEL_FIELD(row_words, lowered.programs.empty() ? 0 : lowered.programs[longest].size()),
                 ZEL_FIELD(horizon, schedule.horizon()));
  }
  return lowered;
}

// The per-phase step after its transfers: schedule selection (a fresh recipe lands in `fresh_recipe` as soon
// as it exists), finished rows and row patches.
std::expected<LoweredPhase, ExchangeLoweringError> lower_phase(
    const PhaseContext& context, const low::graph::ExchangePhase& phase,
    std::vector<PendingTransfer> transfers, std::shared_ptr<const reuse::ScheduleRecipe>& fresh_recipe) {
  const std::uint16_t tile_count = context.graph.tile_count;
  const auto lent = context.lent.recipes.find(phase.id);
  const reuse::ScheduleRecipe* recipe = lent == context.lent.recipes.end() ? nullptr : lent->second.get();
  ZEL_TRY(reuse::SelectedSchedule chosen,
          reuse::select_schedule(phase.id, recipe, context.topology, std::move(transfers), tile_count));
  fresh_recipe = std::move(chosen.fresh_recipe);
  ScheduledPending& selected = chosen.scheduled;
  ExchangeScheduleProblem problem =
      context.problems ? schedule_problem(phase.id, selected.pending) : ExchangeScheduleProblem{};

  log_prepared(phase, selected.pending);
  if (context.diagnostics && !selected.pending.empty()) {
    ZEL_TRY_VOID(compare_repeat_safe_schedule(phase.id, selected, context.topology, tile_count));
  }
  log_optimized(phase, selected);
  if (context.diagnostics) ZEL_TRY_VOID(emit_diagnostics(phase, selected, tile_count));
  ZEL_TRY(PhysicalExchangePhase lowered, finished_phase(context, phase, selected));
  return LoweredPhase{std::move(lowered), std::move(problem)};
}

}  // namespace

std::vector<std::pair<BlockValueId, std::uint32_t>> provenance_in_row_order(
    std::span<const ExchangeActivity> activities,
    std::span<const std::pair<BlockValueId, std::uint32_t>> provenance) {
  std::vector<std::uint32_t> starts;
  for (const ExchangeActivity& activity : activities) {
    if (activity.kind == ExchangeActivityKind::Send) starts.push_back(activity.start_cycle);
  }
  std::vector<std::pair<BlockValueId, std::uint32_t>> ordered(provenance.begin(), provenance.end());
  // Without one send per entry the pairing is broken anyway, and the row patches refuse the row.
  if (starts.size() != provenance.size()) return ordered;
  std::vector<std::size_t> order(provenance.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return starts[a] < starts[b]; });
  for (std::size_t i = 0; i < order.size(); ++i) ordered[i] = provenance[order[i]];
  return ordered;
}

std::expected<RepeatRows, ExchangeLoweringError> repeat_rows(const low::LowProgram& program) {
  RepeatRows rows;
  for (const low::RepeatRun& run : program.repeat_runs) {
    for (const low::graph::RepeatIterated& iterated : run.iterated) {
      const auto [entry, inserted] = rows.try_emplace(iterated.argument, iterated.inputs);
      if (!inserted && entry->second != iterated.inputs) {
        return std::unexpected(ExchangeLoweringError::IncompatibleRepeatRows{});
      }
    }
  }
  return rows;
}

std::expected<void, ExchangeLoweringError> attach_repeat_source_addresses(PendingTransfer& transfer,
                                                                          const RepeatRows& rows,
                                                                          const ShardAddresses& addresses) {
  const auto entry = rows.find(transfer.source_shard);
  if (entry == rows.end()) return {};
  std::vector<std::uint32_t> iterations;
  iterations.reserve(entry->second.size());
  for (const BlockValueId input : entry->second) {
    ZEL_TRY(const std::uint32_t base, placed_address(addresses, input));
    ZEL_TRY(const std::uint32_t address, checked_sum(base, transfer.source_offset));
    iterations.push_back(address);
  }
  if (iterations.empty() || transfer.source_addresses.empty() ||
      iterations.front() != transfer.source_addresses.front()) {
    return std::unexpected(ExchangeLoweringError::IncompatibleRepeatRows{});
  }
  transfer.source_addresses = std::move(iterations);
  return {};
}

std::expected<std::vector<ExchangeRowPatch>, ExchangeLoweringError> row_patches(
    std::span<const std::uint32_t> row, std::span<const std::pair<BlockValueId, std::uint32_t>> provenance,
    const RepeatRows& rows, const ShardAddresses& addresses) {
  ZEL_TRY(const auto groups, zel_exchange::sender_address_instruction_groups(row));
  if (groups.size() != provenance.size())
    return std::unexpected(ExchangeLoweringError::IncompatibleRepeatRows{});
  std::vector<ExchangeRowPatch> patches;
  if (rows.empty()) return patches;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& [shard, offset] = provenance[i];
    const auto entry = rows.find(shard);
    if (entry == rows.end()) continue;
    for (const zel_exchange::SenderAddressWord& address_word : groups[i]) {
      ZEL_ENSURE(address_word.word_index < row.size(), "an address word lies inside its row");
      const std::uint32_t word = row[address_word.word_index];
      std::vector<std::uint32_t> values;
      values.reserve(entry->second.size());
      for (const BlockValueId input : entry->second) {
        ZEL_TRY(const std::uint32_t base, placed_address(addresses, input));
        ZEL_TRY(const std::uint32_t start, checked_sum(base, offset));
        ZEL_TRY(const std::uint32_t address, checked_sum(start, address_word.byte_offset));
        ZEL_TRY(const std::uint32_t value, with_source_address(word, address));
        values.push_back(value);
      }
      if (values.empty() || values.front() != word) {
        return std::unexpected(ExchangeLoweringError::IncompatibleRepeatRows{});
      }
      const auto index = zel_platform::checked_narrow<std::uint32_t>(address_word.word_index);
      if (!index) return std::unexpected(ExchangeLoweringError::Overflow{});
      patches.push_back({.word_offset = *index, .values = std::move(values)});
    }
  }
  return patches;
}

std::expected<void, ExchangeLoweringError> compare_repeat_safe_schedule(
    ExchangePhaseId phase, const ScheduledPending& selected, const zel_exchange::Topology& topology,
    std::uint16_t tile_count) {
  std::size_t iterations = 0;
  for (const PendingTransfer& transfer : selected.pending) {
    iterations = std::max(iterations, transfer.source_addresses.size());
  }
  if (iterations < 2) return {};
  std::vector<PendingTransfer> baseline = selected.pending;
  for (PendingTransfer& transfer : baseline) {
    transfer.source_addresses.resize(1);
    transfer.refresh_source_elements();
  }
  ZEL_TRY(const OptimizedSchedule unsafe,
          optimize_pending_schedule(topology, baseline, selected.receive, tile_count));
  const std::uint32_t safe_horizon = selected.optimized.schedule.horizon();
  const std::uint32_t unsafe_horizon = unsafe.schedule.horizon();
  ZEL_LOG_INFO(TARGET, "compared repeat-safe exchange schedule with first-iteration-only baseline",
               ZEL_FIELD(phase, phase.value), ZEL_FIELD(repeat_iterations, iterations),
               ZEL_FIELD(unsafe_horizon, unsafe_horizon), ZEL_FIELD(repeat_safe_horizon, safe_horizon),
               ZEL_FIELD(repeat_safety_cost, zel_platform::saturating_sub(safe_horizon, unsafe_horizon)));
  return {};
}

namespace {

// Every phase lowered, in phase order, with its problem when `problems`.
std::expected<std::vector<LoweredPhase>, ExchangeLoweringError> lower_phases(
    const low::LowProgram& program, const place::Placement& placement, const zel_exchange::Topology& topology,
    bool diagnostics, bool problems, reuse::ExchangeScheduleCache& cache) {
  ZEL_TRY(const RepeatRows rows, repeat_rows(program));
  const low::graph::TileGraph& graph = program.graph();
  const std::vector<low::graph::ExchangePhase>& phases = graph.exchange_phases;

  // The phases read the lent recipes; each fresh recipe goes to its phase's slot, and from there into the
  // cache once the phases have ended, in phase order. A failure is the first failing phase's, and the cache
  // takes the recipes of the phases up to it only: those ran on any thread count, a later one may not have.
  std::vector<std::shared_ptr<const reuse::ScheduleRecipe>> fresh(phases.size());
  const PhaseContext context{graph, placement.shard_addresses, topology, rows, diagnostics, problems, cache};
  using Prepared = std::expected<std::vector<PendingTransfer>, ExchangeLoweringError>;
  auto prepared = zel_platform::pool::map_indices_until(
      phases.size(),
      zel_platform::pool::in_caller_span([&](std::size_t i) { return phase_transfers(context, phases[i]); }),
      [](const Prepared& transfers) { return !transfers.has_value(); });
  // Selection takes about as long as a phase has destinations, and a few phases (a repeat's iterated weights,
  // a wide multicast) take most of the time: those with the most start first; in phase order, the last of
  // them started late and ran on alone at the end. Each phase's transfers wait for its selection.
  std::size_t ready = 0;
  std::vector<std::uint64_t> destinations;
  for (; ready < phases.size() && prepared[ready].has_value() && prepared[ready]->has_value(); ++ready) {
    std::uint64_t count = 0;
    for (const PendingTransfer& transfer : **prepared[ready]) count += transfer.destinations.size();
    destinations.push_back(count);
  }
  auto lowered = zel_platform::pool::map_heaviest_first(
      destinations, zel_platform::pool::in_caller_span([&](std::size_t i) {
        return lower_phase(context, phases[i], std::move(**prepared[i]), fresh[i]);
      }));
  std::vector<LoweredPhase> result;
  result.reserve(phases.size());
  for (std::size_t i = 0; i < phases.size(); ++i) {
    if (i == ready) {
      ZEL_ENSURE(prepared[i].has_value(), "only a phase after a failing one goes unprepared");
      return std::unexpected(std::move(*prepared[i]).error());
    }
    if (fresh[i]) cache.recipes.insert_or_assign(phases[i].id, std::move(fresh[i]));
    if (!lowered[i]) return std::unexpected(std::move(lowered[i]).error());
    result.push_back(std::move(*lowered[i]));
  }
  return result;
}

}  // namespace

std::expected<LoweredExchanges, ExchangeLoweringError> lower_exchanges_cached(
    const low::LowProgram& program, const place::Placement& placement, const zel_exchange::Topology& topology,
    bool diagnostics, reuse::ExchangeScheduleCache& cache) {
  ZEL_TRY(std::vector<LoweredPhase> lowered,
          lower_phases(program, placement, topology, diagnostics, /*problems=*/true, cache));
  LoweredExchanges result;
  result.phases.reserve(lowered.size());
  result.snapshot.problems.reserve(lowered.size());
  for (auto& [phase, problem] : lowered) {
    result.phases.push_back(std::move(phase));
    result.snapshot.problems.push_back(std::move(problem));
  }
  result.snapshot.version = 3;
  result.snapshot.tile_count = program.graph().tile_count;
  return result;
}

std::expected<std::vector<PhysicalExchangePhase>, ExchangeLoweringError> lower_exchange_phases_cached(
    const low::LowProgram& program, const place::Placement& placement, const zel_exchange::Topology& topology,
    reuse::ExchangeScheduleCache& cache) {
  ZEL_TRY(std::vector<LoweredPhase> lowered,
          lower_phases(program, placement, topology, /*diagnostics=*/false, /*problems=*/false, cache));
  std::vector<PhysicalExchangePhase> phases;
  phases.reserve(lowered.size());
  for (auto& lowered_phase : lowered) phases.push_back(std::move(lowered_phase.first));
  return phases;
}

}  // namespace zel_codegen::exchange
