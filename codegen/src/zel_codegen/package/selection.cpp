#include "zel_codegen/package/selection.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "zel_codegen/estimate/program/timeline.hpp"
#include "zel_codegen/exchange/lower.hpp"
#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/initialization.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::package::selection {

namespace {

constexpr std::string_view kTarget = "zel_codegen::package::selection";

// The whole standard-memory data window.
constexpr place::AddressPair DATA_RANGE{zel_platform::ZEL21_DATA_BASE,
                                        zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE};

PackageBuildError low_error(low::expand::ExpansionError error) {
  return PackageBuildError{PackageBuildError::Low{std::move(error)}};
}

SelectionStages make_default_stages() {
  SelectionStages stages;
  stages.topology = active_topology;
  stages.expand =
      [](const mid::MidProgram& finalist,
         bool checkpoints) -> std::expected<std::shared_ptr<const low::graph::TileGraph>, PackageBuildError> {
    auto graph = low::expand::expand_tiles(finalist, checkpoints);
    if (!graph) return std::unexpected(low_error(std::move(graph.error())));
    return std::move(*graph);
  };
  stages.place = [](const low::LowProgram& program) -> std::expected<place::Placement, PackageBuildError> {
    auto placed = place::place_with_offset(program, DATA_RANGE, 0);
    if (!placed)
      return std::unexpected(PackageBuildError{PackageBuildError::Placement{std::move(placed.error())}});
    return std::move(*placed);
  };
  stages.model = placement::model_mapping;
  stages.schedule = [](const low::LowProgram& program, const place::Placement& placement,
                       const zel_exchange::Topology& topology,
                       exchange::reuse::ExchangeScheduleCache& recipes)
      -> std::expected<std::vector<exchange::PhysicalExchangePhase>, PackageBuildError> {
    // The schedule snapshot is not needed here.
    auto lowered =
        exchange::lower_exchanges_cached(program, placement, topology, /*diagnostics=*/false, recipes);
    if (!lowered)
      return std::unexpected(
          PackageBuildError{PackageBuildError::ExchangeLowering{std::move(lowered.error())}});
    return std::move(lowered->phases);
  };
  stages.refine = [](const low::graph::TileGraph& graph,
                     std::span<const exchange::PhysicalExchangePhase> phases)
      -> std::expected<estimate::program::ProgramCycles, PackageBuildError> {
    auto cycles = estimate::program::scheduled_program_cycles(graph, phases);
    if (!cycles) return std::unexpected(low_error(std::move(cycles.error())));
    return *cycles;
  };
  return stages;
}

// Projection, padding reuse and placement of a (possibly renumbered) graph.
std::expected<ExpandedPlan, PackageBuildError> project_and_place(
    std::shared_ptr<const low::graph::TileGraph> graph, bool checkpoints, const SelectionStages& stages) {
  low::LowProgram program = low::LowProgram::project(std::move(graph), checkpoints);
  low::initialization::reuse_finite_padding(program);
  auto placed = stages.place(program);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return ExpandedPlan{std::move(program), std::move(*placed)};
}

// (refined cycles, finalist, mapped): the selection key.
using SelectionKey = std::tuple<std::uint64_t, std::size_t, bool>;

struct Variant {
  bool mapped = false;
  std::expected<ExpandedPlan, PackageBuildError> plan;
};

struct Scheduled {
  SelectionKey key;
  ScheduledPlan plan;
};

}  // namespace

const SelectionStages& default_stages() {
  static const SelectionStages stages = make_default_stages();
  return stages;
}

std::expected<ExpandedPlan, PackageBuildError> expand_and_place(
    const mid::MidProgram& finalist, bool checkpoints, std::optional<std::span<const std::uint16_t>> mapping,
    const SelectionStages& stages) {
  auto graph = stages.expand(finalist, checkpoints);
  if (!graph) return std::unexpected(std::move(graph.error()));
  if (auto mapped = placement::map_tiles(*graph, mapping); !mapped)
    return std::unexpected(std::move(mapped.error()));
  return project_and_place(std::move(*graph), checkpoints, stages);
}

namespace detail {

std::expected<ScheduledPlan, PackageBuildError> select(std::vector<mid::MidProgram> finalists,
                                                       const mid::PipelineConfig& config,
                                                       std::optional<std::span<const std::uint16_t>> mapping,
                                                       const PackageStep& package, const KeepStep& keep,
                                                       const SelectionStages& stages) {
  auto topology = stages.topology(config.tile_count);
  if (!topology) return std::unexpected(std::move(topology.error()));
  const bool checkpoints = config.diagnostic_checkpoints;
  const bool search = !mapping.has_value();

  auto modelled = zel_platform::pool::map_enumerate(
      std::move(finalists),
      [&](std::size_t index, mid::MidProgram&& finalist) -> std::expected<ModelledPlan, PackageBuildError> {
        auto expanded = expand_and_place(finalist, checkpoints, mapping, stages);
        if (!expanded) return std::unexpected(std::move(expanded.error()));
        auto model = stages.model(expanded->program, expanded->placement, search);
        if (!model) return std::unexpected(std::move(model.error()));
        const low::graph::TileGraph& graph = expanded->program.graph();
        ZEL_LOG_INFO(kTarget, "modelled expanded operator plan", ZEL_FIELD(finalist, index),
                     ZEL_FIELD(modelled_cycles, model->modelled_cycles),
                     ZEL_FIELD(estimated_cycles, graph.estimated_cycles),
                     ZEL_FIELD(estimated_exchange_cycles, graph.estimated_exchange_cycles));
        return ModelledPlan{index, std::move(expanded->program), std::move(expanded->placement),
                            std::move(model->mapping), model->modelled_cycles};
      });

  PackageBuildError last_error = PackageBuildError::invalid(std::string(NO_FINALISTS));
  std::vector<ModelledPlan> plans;
  plans.reserve(modelled.size());
  for (std::size_t index = 0; index < modelled.size(); ++index) {
    if (!modelled[index]) {
      ZEL_LOG_INFO(kTarget, "rejected infeasible operator-plan finalist", ZEL_FIELD(finalist, index),
                   ZEL_FIELD_DISPLAY(error, modelled[index].error()));
      last_error = std::move(modelled[index].error());
      continue;
    }
    plans.push_back(std::move(*modelled[index]));
  }
  modelled.clear();
  std::stable_sort(plans.begin(), plans.end(), [](const ModelledPlan& left, const ModelledPlan& right) {
    return std::tie(left.modelled_cycles, left.finalist) < std::tie(right.modelled_cycles, right.finalist);
  });

  const std::uint64_t budget = std::max<std::uint64_t>(config.packaged_finalists, 1);
  std::uint64_t packaged = 0;
  std::array<exchange::reuse::ExchangeScheduleCache, 2> caches;
  std::optional<Scheduled> best;

  for (ModelledPlan& plan : plans) {
    if (packaged >= budget) break;
    std::vector<Variant> variants;
    variants.push_back({false, ExpandedPlan{std::move(plan.program), std::move(plan.placement)}});
    if (plan.mapping) {
      std::shared_ptr<const low::graph::TileGraph> graph = variants.front().plan->program.tile_graph;
      std::expected<ExpandedPlan, PackageBuildError> mapped_plan =
          [&]() -> std::expected<ExpandedPlan, PackageBuildError> {
        if (auto mapped = placement::map_tiles(graph, *plan.mapping); !mapped)
          return std::unexpected(std::move(mapped.error()));
        return project_and_place(std::move(graph), checkpoints, stages);
      }();
      variants.push_back({true, std::move(mapped_plan)});
      plan.mapping.reset();
    }

    const zel_platform::log::Span caller = zel_platform::log::Span::current();
    auto scheduled = zel_platform::pool::map_indices(
        variants.size(), [&](std::size_t entry) -> std::expected<Scheduled, PackageBuildError> {
          const auto entered = caller.enter();
          Variant& variant = variants[entry];
          if (!variant.plan) return std::unexpected(variant.plan.error());
          exchange::reuse::ExchangeScheduleCache& cache = caches[entry];
          auto phases = stages.schedule(variant.plan->program, variant.plan->placement, *topology, cache);
          if (!phases) return std::unexpected(std::move(phases.error()));
          const low::graph::TileGraph& graph = variant.plan->program.graph();
          auto cycles = stages.refine(graph, *phases);
          if (!cycles) return std::unexpected(std::move(cycles.error()));
          ZEL_LOG_INFO(kTarget, "scheduled operator-plan finalist", ZEL_FIELD(finalist, plan.finalist),
                       ZEL_FIELD(mapped, variant.mapped),
                       ZEL_FIELD(analytical_cycles, graph.estimated_cycles),
                       ZEL_FIELD(analytical_exchange_cycles, graph.estimated_exchange_cycles),
                       ZEL_FIELD(scheduled_exchange_cycles, cycles->exchange),
                       ZEL_FIELD(refined_cycles, cycles->total));
          return Scheduled{SelectionKey{cycles->total, plan.finalist, variant.mapped},
                           ScheduledPlan{std::move(variant.plan->program), std::move(variant.plan->placement),
                                         std::move(*phases), cache}};
        });

    bool any_packaged = false;
    for (std::size_t entry = 0; entry < scheduled.size(); ++entry) {
      const bool mapped = variants[entry].mapped;
      if (!scheduled[entry]) {
        ZEL_LOG_INFO(kTarget, "rejected unschedulable operator-plan finalist",
                     ZEL_FIELD(finalist, plan.finalist), ZEL_FIELD(mapped, mapped),
                     ZEL_FIELD_DISPLAY(error, scheduled[entry].error()));
        last_error = std::move(scheduled[entry].error());
        continue;
      }
      Scheduled& result = *scheduled[entry];
      caches[entry] = result.plan.recipes;
      if (auto done = package(result.plan); !done) {
        ZEL_LOG_INFO(kTarget, "rejected unbuildable operator-plan finalist",
                     ZEL_FIELD(finalist, plan.finalist), ZEL_FIELD(mapped, mapped),
                     ZEL_FIELD_DISPLAY(error, done.error()));
        last_error = std::move(done.error());
        continue;
      }
      any_packaged = true;
      const bool better = !best || result.key < best->key;
      keep(better);
      if (better) best = std::move(result);
    }
    if (any_packaged) ++packaged;
  }

  if (!best) return std::unexpected(std::move(last_error));
  ZEL_LOG_INFO(kTarget, "selected physically scheduled operator-plan finalist",
               ZEL_FIELD(selected, std::get<1>(best->key)), ZEL_FIELD(mapped, std::get<2>(best->key)));
  return std::move(best->plan);
}

}  // namespace detail

}  // namespace zel_codegen::package::selection
