// Reuse of schedule decisions across lowerings: a phase optimised once is recorded as a `ScheduleRecipe`
// (per-transfer widths, placement order, address-masked rows, structure fingerprint); a later phase with the
// same id and fingerprint replays the recipe on its own transfers and keeps the result only when the replayed
// rows equal the recorded ones after masking.
//
// This header is what other stages hold: the recipe and the cache that exchange lowering is lent and
// refills, as data. Choosing a schedule afresh or by replay is in exchange/reuse/detail.hpp, for the stage's
// own sources and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "zel_codegen/exchange/types.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::exchange::reuse {

// What a phase's optimisation chose: each transfer's width, the placement order, every tile's row with its
// address fields masked, and the phase's structure fingerprint.
struct ScheduleRecipe {
  std::vector<ExchangeItemWidth> widths;
  std::vector<std::size_t> order;
  std::vector<std::vector<std::uint32_t>> rows;
  std::uint64_t fingerprint = 0;
  ZEL_RECORD(ScheduleRecipe, widths, order, rows, fingerprint)
};

// The recipe of each phase optimised so far.
struct ExchangeScheduleCache {
  std::map<low::graph::ExchangePhaseId, std::shared_ptr<const ScheduleRecipe>> recipes;
};

}  // namespace zel_codegen::exchange::reuse
