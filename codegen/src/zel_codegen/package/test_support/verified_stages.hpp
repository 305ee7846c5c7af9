// The selection stages of the end-to-end runs with the stages' verifiers behind them: every placement that
// selection makes is checked by `place::validate_placement` and every scheduled exchange phase by
// `exchange::validate_exchange_schedule`, as it is made, so that a fault is caught in the stage that makes it
// (test and benchmark code only; production selection checks nothing).
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/exchange/lower.hpp"
#include "zel_codegen/exchange/snapshot.hpp"
#include "zel_codegen/package/mod.hpp"
#include "zel_codegen/package/selection.hpp"
#include "zel_codegen/place/mod.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::package::test_support {

// Stops the process when a verifier refused what a stage made: a placement or schedule that breaks a rule of
// its stage is a fault of the code that made it, not a refusal for selection to pass over.
template <class Error>
void expect_verified(const std::expected<void, Error>& verdict, std::string_view what) {
  if (!verdict) {
    zel_platform::unreachable(
        fmt::format("{} fails its verifier: {}", what, zel_platform::display_string(verdict.error())));
  }
}

// Checks every phase of `lowered` against its stand-alone problem; a repeat phase is checked as its first
// iteration, its row patches aside.
inline void verify_exchange_phases(const exchange::LoweredExchanges& lowered) {
  for (std::size_t i = 0; i < lowered.phases.size(); ++i) {
    const exchange::PhysicalExchangePhase& phase = lowered.phases[i];
    const auto patched = [](const auto& patches) { return !patches.empty(); };
    std::optional<exchange::PhysicalExchangePhase> first_iteration;
    if (std::any_of(phase.repeat_patches.begin(), phase.repeat_patches.end(), patched)) {
      first_iteration.emplace(phase);
      for (auto& patches : first_iteration->repeat_patches) patches.clear();
    }
    expect_verified(
        exchange::validate_exchange_schedule(lowered.snapshot.tile_count, lowered.snapshot.problems[i],
                                             first_iteration ? *first_iteration : phase),
        fmt::format("the schedule of exchange phase {}", phase.id.value));
  }
}

// `stages` with the verifiers behind them: its placement stage, each placement then checked; and the real
// exchange lowering in place of its scheduling stage, kept with the stand-alone problems that the schedule
// verifier reads, each phase then checked. A verifier's refusal stops the run (`expect_verified`).
inline selection::SelectionStages verified(selection::SelectionStages stages) {
  stages.place = [base = std::move(stages.place)](
                     const low::LowProgram& program,
                     place::AddressPair data_range) -> std::expected<place::Placement, PackageBuildError> {
    auto placed = base(program, data_range);
    if (placed) {
      expect_verified(place::validate_placement(program, *placed, data_range, 0),
                      "the placement of a finalist");
    }
    return placed;
  };
  stages.schedule = [](const low::LowProgram& program, const place::Placement& placement,
                       const zel_exchange::Topology& topology,
                       exchange::reuse::ExchangeScheduleCache& recipes)
      -> std::expected<std::vector<exchange::PhysicalExchangePhase>, PackageBuildError> {
    auto lowered =
        exchange::lower_exchanges_cached(program, placement, topology, /*diagnostics=*/false, recipes);
    if (!lowered) {
      return std::unexpected(
          PackageBuildError{PackageBuildError::ExchangeLowering{std::move(lowered.error())}});
    }
    verify_exchange_phases(*lowered);
    return std::move(lowered->phases);
  };
  return stages;
}

// The default stages, verified.
inline const selection::SelectionStages& verified_stages() {
  static const selection::SelectionStages stages = verified(selection::default_stages());
  return stages;
}

}  // namespace zel_codegen::package::test_support
