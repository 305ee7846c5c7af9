// Lowering of placed programs: every exchange phase of a placed per-tile program becomes a physical phase,
// in parallel, with the caller's recipe cache consulted and refilled, and structured repeats get
// per-iteration source addresses and row patches.
//
// This stage sits above placement, whose record it reads; the scheduling core below it knows nothing of
// placements. This header is what other stages call; the steps of a phase's lowering, tested one by one, are
// in exchange/lower/detail.hpp.
//
// Knobs: a phase of more than 1,000 transfers logs its preparation, schedule and rows at info level
// (`LARGE_PHASE_TRANSFERS`, lower.cpp).
#pragma once

#include <expected>
#include <vector>

#include "zel_codegen/exchange/reuse.hpp"
#include "zel_codegen/exchange/snapshot.hpp"
#include "zel_codegen/exchange/types.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/place/mod.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::exchange {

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
