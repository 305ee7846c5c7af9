/*
 * Picks a phase's schedule either by replaying a recorded recipe or by optimising from scratch.
 * `select_cached` looks the recipe up, `select_schedule` lets it through only on an equal
 * structure fingerprint, and `replay` rebuilds the schedule on the new transfers and accepts it
 * only when the masked rows equal the recorded ones. A miss at either gate leads to
 * `select_transfer_widths`, whose result becomes a new recipe for the cache. The transfers are
 * moved along this path, so a failed replay has to put them back before the fresh optimisation
 * reads them.
 */
#include "zel_codegen/exchange/reuse/detail.hpp"

#include "zel_codegen/exchange/problem.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/siphash.hpp"

namespace zel_codegen::exchange::reuse {

using zel_codegen::low::graph::ExchangePhaseId;

// Counts are hashed ahead of the items they count, so the boundary between one transfer's
// destinations and the next transfer is part of the stream. Transfers are hashed in list order,
// which matters because a recipe refers to them by position.
std::uint64_t structure_fingerprint(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  zel_platform::Sip13Hasher hasher;
  hasher.write_u16(tile_count);
  hasher.write_u64(transfers.size());
  for (const PendingTransfer& transfer : transfers) {
    hasher.write_u16(transfer.source);
    hasher.write_u32(transfer.words);
    hasher.write_u64(transfer.source_addresses.size());
    hasher.write_u64(transfer.destinations.size());
    // Only the tile of each pair is hashed: with the address in `second` included, a relocated
    // phase would no longer match its recipe.
    for (const auto& destination : transfer.destinations) hasher.write_u16(destination.first);
  }
  return hasher.finish();
}

namespace {

// Tiles are normalised side by side: the largest phase's rows are on its critical path.
std::vector<std::vector<std::uint32_t>> rows_of(const zel_exchange::PhasePrograms& programs) {
  // An absent program is normalised as a lone return instruction, so each tile has a row and two
  // row sets compare index by index. Static storage lets the lambda use it without a capture.
  static constexpr std::uint32_t idle[] = {zel_exchange::RETURN_INSTRUCTION};
  return zel_platform::pool::map(programs.programs, [](const auto& program) {
    return program ? zel_exchange::normalized_exchange_address_words(*program)
                   : zel_exchange::normalized_exchange_address_words(idle);
  });
}

}  // namespace

std::expected<std::vector<std::vector<std::uint32_t>>, ExchangeLoweringError> normalized_rows(
    const zel_exchange::PhaseProgramBuilder& builder) {
  ZEL_TRY(const zel_exchange::PhasePrograms programs, builder.finish());
  return rows_of(programs);
}

std::expected<std::vector<std::vector<std::uint32_t>>, ExchangeLoweringError> normalized_rows(
    const MaterializedSchedule& schedule) {
  // The programs of the finish that validated the schedule, when it kept them: the same a new finish gives.
  if (schedule.programs()) return rows_of(*schedule.programs());
  return normalized_rows(schedule.builder());
}

// Gives a schedule, `nullopt` when the recipe does not fit, or an error when a step fails. It does
// not compare fingerprints itself; that is the caller's part.
std::expected<std::optional<ScheduledPending>, ExchangeLoweringError> replay(
    const ScheduleRecipe& recipe, const zel_exchange::Topology& topology,
    std::vector<PendingTransfer>& transfers, std::uint16_t tile_count) {
  const std::vector<ExchangeItemWidth>& widths = recipe.widths;
  if (transfers.size() != widths.size()) return std::nullopt;
  // Computed while `transfers` is still whole. Both loops below match entries to transfers with a
  // single forward cursor, which relies on ascending indices.
  ZEL_TRY(auto alternatives, indexed_paired_alternatives(transfers, topology, tile_count));
  // Whether every paired width has its alternative, before anything is taken over.
  auto next = alternatives.begin();
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const bool has_alternative = next != alternatives.end() && next->first == i;
    // With widths ordinary, paired, ordinary and one alternative at index 1, the cursor waits at
    // 0, matches at 1 and is at the end for 2. Without that alternative the replay stops at 1,
    // with nothing moved yet.
    if (widths[i] == ExchangeItemWidth::Paired64 && !has_alternative) return std::nullopt;
    if (has_alternative) ++next;
  }
  std::vector<PendingTransfer> pending;
  pending.reserve(transfers.size());
  next = alternatives.begin();
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const bool has_alternative = next != alternatives.end() && next->first == i;
    // The recorded width decides, not the availability of an alternative. A paired entry comes
    // from `alternatives`, so its original stays untouched in `transfers[i]`; the first loop has
    // proved that `next` is valid here.
    if (widths[i] == ExchangeItemWidth::Paired64) {
      pending.push_back(std::move(next->second));
    } else {
      pending.push_back(std::move(transfers[i]));
    }
    if (has_alternative) ++next;
  }
  // Run as a lambda called on the spot, so that its early returns end up in `replayed` instead of
  // leaving the function, and the restoring step below still runs.
  auto replayed = [&]() -> std::expected<std::optional<ScheduledPending>, ExchangeLoweringError> {
    ZEL_TRY(ReceiveConfiguration receive, receive_configuration(pending, tile_count));
    const SchedulingProblem problem(pending, tile_count);
    const PhaseInputs phase{topology, problem, receive};
    ZEL_TRY(MaterializedSchedule schedule, materialize_schedule_order_aligned(phase, recipe.order));
    ZEL_TRY(const auto replayed_rows, normalized_rows(schedule));
    if (replayed_rows != recipe.rows) return std::nullopt;
    // The horizon and the bound are read before the return moves `schedule` and `pending` away.
    const std::uint32_t horizon = schedule.horizon();
    const std::uint32_t bound = endpoint_work_lower_bound(pending, tile_count);
    return ScheduledPending{.pending = std::move(pending),
                            .receive = std::move(receive),
                            .optimized = OptimizedSchedule{.schedule = std::move(schedule),
                                                           .selected_kind = "reused",
                                                           .neighborhood_improvements = 0,
                                                           .initial_horizon = horizon,
                                                           .endpoint_lower_bound = bound}};
  }();
  // Only the successful return moves `pending` out, so here it still holds the transfers. Ordinary
  // entries go back to their index; paired ones are skipped because their originals never left,
  // and `pending[i]` holds the alternative instead.
  if (!replayed.has_value() || !replayed->has_value()) {
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      if (widths[i] != ExchangeItemWidth::Paired64) transfers[i] = std::move(pending[i]);
    }
  }
  return replayed;
}

std::expected<SelectedSchedule, ExchangeLoweringError> select_schedule(ExchangePhaseId phase,
                                                                       const ScheduleRecipe* recipe,
                                                                       const zel_exchange::Topology& topology,
                                                                       std::vector<PendingTransfer> transfers,
                                                                       std::uint16_t tile_count) {
  // Taken before anything moves the transfers, and stored in a fresh recipe too, so that later
  // lookups compare fingerprints of transfers as given, not as widened.
  const std::uint64_t fingerprint = structure_fingerprint(transfers, tile_count);
  if (recipe != nullptr && recipe->fingerprint == fingerprint) {
    auto replayed = replay(*recipe, topology, transfers, tile_count);
    if (replayed.has_value() && replayed->has_value()) {
      ZEL_LOG(zel_platform::log::Level::Info, "zel_codegen::exchange::reuse",
              "reused exchange optimization after validating relocated rows", ZEL_FIELD(phase, phase.value));
      return SelectedSchedule{.scheduled = std::move(**replayed), .fresh_recipe = nullptr};
    }
    // A replay error is logged, not returned: the fresh optimisation below decides whether the
    // phase can be lowered. A recipe that merely does not fit falls through without a message.
    if (!replayed.has_value()) {
      ZEL_LOG(zel_platform::log::Level::Debug, "zel_codegen::exchange::reuse",
              "exchange choices require reoptimization after placement", ZEL_FIELD(phase, phase.value),
              ZEL_FIELD_DISPLAY(error, replayed.error()));
    }
  }
  ZEL_TRY(ScheduledPending result,
          select_transfer_widths(phase.value, topology, std::move(transfers), tile_count));
  auto fresh = std::make_shared<ScheduleRecipe>();
  fresh->widths.reserve(result.pending.size());
  // Widths are recorded by position; `replay` applies `widths[i]` to the i-th transfer it is
  // given.
  for (const PendingTransfer& transfer : result.pending) fresh->widths.push_back(transfer.width);
  MaterializedSchedule& schedule = result.optimized.schedule;
  fresh->order = schedule.order();
  // The programs stay with the schedule, so finishing the phase reads them instead of encoding every tile
  // again.
  ZEL_TRY_VOID(schedule.keep_programs());
  fresh->rows = rows_of(*schedule.programs());
  fresh->fingerprint = fingerprint;
  return SelectedSchedule{.scheduled = std::move(result), .fresh_recipe = std::move(fresh)};
}

std::expected<ScheduledPending, ExchangeLoweringError> select_cached(ExchangeScheduleCache& cache,
                                                                     ExchangePhaseId phase,
                                                                     const zel_exchange::Topology& topology,
                                                                     std::vector<PendingTransfer> transfers,
                                                                     std::uint16_t tile_count) {
  const auto found = cache.recipes.find(phase);
  // The raw pointer borrows from the cache entry, which is not replaced until the selection has
  // returned.
  ZEL_TRY(SelectedSchedule selected,
          select_schedule(phase, found == cache.recipes.end() ? nullptr : found->second.get(), topology,
                          std::move(transfers), tile_count));
  // Null after a replay, which leaves the recorded recipe in place.
  if (selected.fresh_recipe) cache.recipes.insert_or_assign(phase, std::move(selected.fresh_recipe));
  return std::move(selected.scheduled);
}

}  // namespace zel_codegen::exchange::reuse
