// Finalist selection: every finalist of planning is expanded to tiles, projected, cleaned of padding clears,
// placed and priced with the exchange traffic model (which may choose a tile permutation); then, in order of
// modelled cycles, each finalist is exchange-scheduled in its unmapped and (when a permutation was chosen)
// its mapped form and handed to the caller's packaging step, until the configured number of finalists has
// been packaged. The packaged form with the fewest refined cycles is selected.
//
// Threads: modelling runs as one data-parallel map over the finalists, scheduling as one over the one or two
// forms of a finalist (the mapped form is built inside its task), each form with its own recipe cache;
// results are collected in input order, so the outcome does not depend on the thread count. Everything else,
// every call of the packaging step included, runs in order on the selecting thread.
//
// Memory: a finalist's tile graph can take 140–190 MB at model scale, so only the plans of the first
// `packaged_finalists` finalists in modelled order outlive the modelling map; the others are freed by the
// modelling tasks as soon as they fall behind. A finalist reached after a later failure is expanded again
// (expansion and placement are deterministic, so it is the same plan). The heaps give back what they hold
// freed as selection starts and again before scheduling: each thread's heap keeps what was freed in it,
// and each stage would otherwise allocate beside what the one before it left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zel_codegen/estimate/program.hpp"
#include "zel_codegen/exchange/reuse.hpp"
#include "zel_codegen/exchange/types.hpp"
#include "zel_codegen/low/expand/conversion.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_codegen/package/mod.hpp"
#include "zel_codegen/package/placement.hpp"
#include "zel_codegen/place/mod.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::package::selection {

// Where selection places every finalist: the whole standard-memory data window, with no interleaved offset.
inline constexpr place::AddressPair DATA_RANGE{zel_platform::ZEL21_DATA_BASE,
                                               zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE};

// A plan whose packaging outgrew the memory below its data is placed again with the data starting past what
// the packaging step said it needs, rounded up to a whole memory element, at most `DATA_RAISES` times: the
// rows' size follows the data's addresses, so one raise may not be the last. On an element boundary the data
// never shares an element with the exchange rows below it, which a transfer must not touch while a row runs.
inline constexpr std::uint32_t DATA_RAISE_GRANULE = zel_platform::TILE_MEMORY_ELEMENT_SIZE;
inline constexpr std::size_t DATA_RAISES = 4;

// One exchange-scheduled form of a finalist: what the packaging step receives and selection returns.
struct ScheduledPlan {
  low::LowProgram program;
  place::Placement placement;
  std::vector<exchange::PhysicalExchangePhase> phases;  // in the order exchange lowering returns them
  // A copy of the cache of this form's kind right after scheduling; selection keeps the cache itself.
  exchange::reuse::ExchangeScheduleCache recipes;
  // The standard-memory range the plan was placed in: `DATA_RANGE`, or one that starts higher when the
  // memory below the data did not hold what packaging put there. The packaging step keeps below its start.
  place::AddressPair data_range = DATA_RANGE;
};

// The data range in which to place a plan again when the packaging step refused it, placed in `current`,
// because what it lays below the data outgrew a window that ends at the data's start: the range from past
// the window's need, rounded up to `DATA_RAISE_GRANULE`, to the end of `current`. None for any other refusal,
// or when the need reaches the end of `current`.
[[nodiscard]] std::optional<place::AddressPair> raised_data_range(const PackageBuildError& refusal,
                                                                  place::AddressPair current);

// The selected plan and what the packaging step returned for that very plan.
template <class T>
struct SelectedFinalist {
  ScheduledPlan plan;
  T packaged;
};

// A finalist's unmapped program and its placement.
struct ExpandedPlan {
  low::LowProgram program;
  place::Placement placement;
};

// The stages that selection chains for a finalist, as callables, so that the selection logic can run on
// fakes. `default_stages()` holds the real ones; each reports its failure already wrapped as selection
// reports it.
struct SelectionStages {
  std::function<std::expected<zel_exchange::Topology, PackageBuildError>(std::uint16_t tile_count)> topology;
  // Expansion of a finalist to a shared tile graph.
  std::function<std::expected<std::shared_ptr<const low::graph::TileGraph>, PackageBuildError>(
      const mid::MidProgram& finalist, bool checkpoints,
      low::expand::conversion::SameTilePairs same_tile_pairs)>
      expand;
  // Placement of a projected program with standard-memory data in `data_range` (`DATA_RANGE` unless a plan
  // is placed again higher).
  std::function<std::expected<place::Placement, PackageBuildError>(const low::LowProgram& program,
                                                                   place::AddressPair data_range)>
      place;
  std::function<std::expected<placement::MappingModel, PackageBuildError>(
      const low::LowProgram& program, const place::Placement& placement, bool search)>
      model;
  // Exchange lowering with the lent recipe cache, which it reuses and refills.
  std::function<std::expected<std::vector<exchange::PhysicalExchangePhase>, PackageBuildError>(
      const low::LowProgram& program, const place::Placement& placement,
      const zel_exchange::Topology& topology, exchange::reuse::ExchangeScheduleCache& recipes)>
      schedule;
  // The refined cycles of a program with its scheduled phases.
  std::function<std::expected<estimate::program::ProgramCycles, PackageBuildError>(
      const low::graph::TileGraph& graph, std::span<const exchange::PhysicalExchangePhase> phases)>
      refine;
};

[[nodiscard]] const SelectionStages& default_stages();

// Expansion, the fixed mapping (if any), projection, padding reuse and placement of one finalist. Where a
// tile that sends pieces of a conversion to itself runs out of memory (both ends of such an exchange take
// whole memory elements, which planning does not foresee), the finalist is expanded again with those pieces
// copied on their tile, and placed once more.
[[nodiscard]] std::expected<ExpandedPlan, PackageBuildError> expand_and_place(
    const mid::MidProgram& finalist, bool checkpoints, std::optional<std::span<const std::uint16_t>> mapping,
    const SelectionStages& stages = default_stages());

namespace detail {
// Packages one scheduled plan; the result is kept aside until `keep` says whether the plan became the best.
using PackageStep = std::function<std::expected<void, PackageBuildError>(const ScheduledPlan& plan)>;
using KeepStep = std::function<void(bool best)>;

[[nodiscard]] std::expected<ScheduledPlan, PackageBuildError> select(
    std::vector<mid::MidProgram> finalists, const mid::PipelineConfig& config,
    std::optional<std::span<const std::uint16_t>> mapping, const PackageStep& package, const KeepStep& keep,
    const SelectionStages& stages);
}  // namespace detail

// Selects among `finalists` (taken over) under `config`, with an optional fixed tile mapping (element t is
// the tile that tile t becomes; with one, no mapping is searched). `package` is called on the selecting
// thread, one call at a time, with each scheduled plan; it returns a T or a `PackageBuildError`, and a
// failure uses none of the budget of `config.packaged_finalists` (0 counts as 1). The result holds the plan
// with the lowest (refined cycles, finalist index, mapped) among the packaged ones and the T made for it;
// without any, the last error ("no operator-plan finalists" when nothing was rejected). A refusal whose
// window below the data can be widened (`raised_data_range`) places, schedules and packages that form again
// with the data higher, at most `DATA_RAISES` times, before the form is rejected with the last refusal.
//
// The plan the step receives is dropped or moved after the call: a T must not refer into it.
namespace detail {
// The packaging step's success type; a step that returns nothing yields `std::monostate`.
template <class Package>
using PackagedValue = std::conditional_t<
    std::is_void_v<typename std::invoke_result_t<Package&, const ScheduledPlan&>::value_type>, std::monostate,
    typename std::invoke_result_t<Package&, const ScheduledPlan&>::value_type>;
}  // namespace detail

template <class Package>
[[nodiscard]] auto select_scheduled_finalist(std::vector<mid::MidProgram> finalists,
                                             const mid::PipelineConfig& config,
                                             std::optional<std::span<const std::uint16_t>> mapping,
                                             Package&& package,
                                             const SelectionStages& stages = default_stages())
    -> std::expected<SelectedFinalist<detail::PackagedValue<Package>>, PackageBuildError> {
  using T = detail::PackagedValue<Package>;
  std::optional<T> pending;
  std::optional<T> best;
  auto plan = detail::select(
      std::move(finalists), config, mapping,
      [&](const ScheduledPlan& scheduled) -> std::expected<void, PackageBuildError> {
        auto packaged = std::invoke(package, scheduled);
        if (!packaged) return std::unexpected(std::move(packaged.error()));
        if constexpr (std::is_same_v<typename decltype(packaged)::value_type, void>) {
          pending.emplace();
        } else {
          pending.emplace(std::move(*packaged));
        }
        return {};
      },
      [&](bool keep) {
        if (keep) best = std::move(pending);
        pending.reset();
      },
      stages);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return SelectedFinalist<T>{std::move(*plan), std::move(*best)};
}

}  // namespace zel_codegen::package::selection
