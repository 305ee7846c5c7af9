// Profile instrumentation of one tile: its finalized steps are walked side by side with its planned work;
// every profile step gets a 4-byte cycle-sample slot at the profile table's base plus 4 times its index,
// whose address is written into the `start_sample` of the group's first tile step, and the last step of
// every step list gets the slot of the profile step that follows as its `end_sample`. Consecutive works of
// the same kind and configuration share one profile step; a repeat is profiled by its first iteration and
// one step for the rest; a tile outside the program's active tiles profiles only its synchronisation.
//
// Sequential: one tile at a time per call; calls for different tiles share nothing but their inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zel_codegen/exchange/types.hpp"
#include "zel_codegen/lib.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/package/mod.hpp"
#include "zel_package/profile.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::package::profile {

// The profile of one tile; `passthrough` is the caller's value, returned unchanged.
struct TileProfile {
  std::vector<zel_package::ProfileStep> steps;
  std::uint32_t passthrough = 0;
  ZEL_RECORD(TileProfile, steps, passthrough)
};

// Kind codes of profile steps.
inline constexpr std::uint8_t KIND_EXCHANGE = 0;
inline constexpr std::uint8_t KIND_COMPUTE = 1;
inline constexpr std::uint8_t KIND_SYNC = 2;
inline constexpr std::uint8_t KIND_INACTIVE = 3;

// Source of an exchange step: this bit with the phase id.
inline constexpr std::uint32_t EXCHANGE_SOURCE = 0x80000000u;

// Instruments the finalized `steps` of `tile`; `phases[p]` is the scheduled phase p. Only `start_sample` of
// each group's first step and `end_sample` of each list's last step are written; a failure leaves the slots
// written so far and returns no profile.
//
// The steps come from tile-program lowering and the work from the planned program; the caller pairs them.
// Steps and work that disagree, or a phase or tile missing from `phases`, are returned as `Invalid` errors
// with fixed texts rather than aborting: the texts are part of this stage's error vocabulary, which callers
// and tests match exactly.
[[nodiscard]] std::expected<TileProfile, PackageBuildError> instrument_profile(
    const low::LowProgram& program, std::span<const exchange::PhysicalExchangePhase> phases,
    std::uint16_t tile, std::uint32_t passthrough, std::vector<TileStep>& steps, std::uint32_t base);

// The recursive worker for an active tile: one list of works and its steps; `profile` is shared by every
// recursion level.
[[nodiscard]] std::expected<void, PackageBuildError> instrument_active_steps(
    const low::LowProgram& program, std::span<const exchange::PhysicalExchangePhase> phases,
    std::uint16_t tile, const low::TileWorkList& works, std::span<TileStep> steps, std::uint32_t base,
    std::vector<zel_package::ProfileStep>& profile);

// Whether `next` joins the profile step of `previous`: two local copies of equal size and pattern, or two
// kernel runs of equal kernel and provenance.
[[nodiscard]] bool profile_work_can_merge(const low::TileWorkRef& previous, const low::TileWorkRef& next);

// The number of profile steps `instrument_active_steps` makes of `works`.
[[nodiscard]] std::size_t profile_step_count(const low::LowProgram& program, const low::TileWorkList& works);

// What an inactive tile is profiled against: tile 0's exchanges, repeats and checkpoints, in order.
[[nodiscard]] std::vector<low::TileWorkRef> inactive_profile_work(const low::LowProgram& program);

// The common part of a profile step: ("reason", …) and ("value", …) metadata, "operation.{}" as its name.
// An index beyond 32 bits is `Integer`.
[[nodiscard]] std::expected<zel_package::ProfileStep, PackageBuildError> profile_description(
    std::size_t index, std::uint32_t source, const low::graph::WorkProvenance& provenance, std::uint8_t kind,
    std::string label);

// The profile step of the work at position `position` of its list and its finalized step. `copy_provenance`
// names a local copy's operation (that of the kernel or repeat after it), when there is one.
[[nodiscard]] std::expected<zel_package::ProfileStep, PackageBuildError> profile_step(
    const low::LowProgram& program, std::span<const exchange::PhysicalExchangePhase> phases,
    std::uint16_t tile, std::size_t position, const low::TileWorkRef& work, const TileStep& step,
    const low::graph::WorkProvenance* copy_provenance);

}  // namespace zel_codegen::package::profile
