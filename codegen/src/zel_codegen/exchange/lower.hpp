// Lowering of placed programs: every exchange phase of a placed per-tile program becomes a physical phase,
// in parallel, with the caller's recipe cache consulted and refilled, and structured repeats get
// per-iteration source addresses and row patches.
//
// This stage sits above placement, whose record it reads; the scheduling core below it knows nothing of
// placements.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/exchange/prepare.hpp"
#include "zel_codegen/exchange/reuse.hpp"
#include "zel_codegen/exchange/snapshot.hpp"
#include "zel_codegen/exchange/types.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/place/mod.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::exchange {

// Every iterated repeat argument with its input shard in each iteration, iteration 0 first.
using RepeatRows = std::map<low::graph::BlockValueId, std::vector<low::graph::BlockValueId>>;

// The repeat rows of every run, or `IncompatibleRepeatRows` when two runs bind one argument differently.
[[nodiscard]] std::expected<RepeatRows, ExchangeLoweringError> repeat_rows(const low::LowProgram& program);

// Replaces the transfer's source addresses by those of every iteration when it reads an iterated argument.
// The caller refreshes its source elements.
[[nodiscard]] std::expected<void, ExchangeLoweringError> attach_repeat_source_addresses(
    PendingTransfer& transfer, const RepeatRows& rows, const ShardAddresses& addresses);

// The tile's send provenance (placement order, one entry per send activity, in the same order) in row order:
// by the start cycle of each send, since a transfer placed later may be sent earlier, in a gap between
// sends placed before it. Unchanged when the counts differ.
[[nodiscard]] std::vector<std::pair<low::graph::BlockValueId, std::uint32_t>> provenance_in_row_order(
    std::span<const ExchangeActivity> activities,
    std::span<const std::pair<low::graph::BlockValueId, std::uint32_t>> provenance);

// The row patches of one tile's finished row: per address word of a send that reads an iterated argument, the
// word of each iteration. `provenance` is the tile's (source shard, source offset) per send, in row order.
[[nodiscard]] std::expected<std::vector<ExchangeRowPatch>, ExchangeLoweringError> row_patches(
    std::span<const std::uint32_t> row,
    std::span<const std::pair<low::graph::BlockValueId, std::uint32_t>> provenance, const RepeatRows& rows,
    const ShardAddresses& addresses);

// Optimises the selected schedule's transfers protecting only the first iteration and logs what repeat
// safety costs; the selected schedule is kept. Nothing happens without repeated source addresses.
[[nodiscard]] std::expected<void, ExchangeLoweringError> compare_repeat_safe_schedule(
    low::graph::ExchangePhaseId phase, const ScheduledPending& selected,
    const zel_exchange::Topology& topology, std::uint16_t tile_count);

// The lowering of a whole program.
struct LoweredExchanges {
  std::vector<PhysicalExchangePhase> phases;  // one per exchange phase, in phase order
  ExchangeScheduleSnapshot snapshot;          // the stand-alone problem of every phase, in the same order
  ZEL_RECORD(LoweredExchanges, phases, snapshot)
};

// Lowers every exchange phase of the program's tile graph. `cache` is lent for the call: on return, success
// or failure, it holds every recipe it held before except those replaced by fresh optimisations of this
// call's phases. With `diagnostics`, every phase also logs the repeat-safe comparison and its scheduler
// statistics. When several phases fail, the error returned is the first one recorded.
[[nodiscard]] std::expected<LoweredExchanges, ExchangeLoweringError> lower_exchanges_cached(
    const low::LowProgram& program, const place::Placement& placement, const zel_exchange::Topology& topology,
    bool diagnostics, reuse::ExchangeScheduleCache& cache);

// The same phases, without diagnostics and without building the stand-alone problems, for a caller that
// keeps only the phases.
[[nodiscard]] std::expected<std::vector<PhysicalExchangePhase>, ExchangeLoweringError>
lower_exchange_phases_cached(const low::LowProgram& program, const place::Placement& placement,
                             const zel_exchange::Topology& topology, reuse::ExchangeScheduleCache& cache);

}  // namespace zel_codegen::exchange
