#include "zel_codegen/package/selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>

#include "zel_codegen/estimate/program/timeline.hpp"
#include "zel_codegen/exchange/lower.hpp"
#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/graph/compact.hpp"
#include "zel_codegen/low/initialization.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/mapped_allocator.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::package::selection {

namespace {

constexpr std::string_view kTarget = "zel_codegen::package::selection";

PackageBuildError low_error(low::expand::ExpansionError error) {
  return PackageBuildError{PackageBuildError::Low{std::move(error)}};
}

// The default stages, in the order a finalist meets them: the topology (once per selection), expansion,
// placement (after projection and padding reuse), the mapping model, exchange scheduling and refinement.

std::expected<std::shared_ptr<const low::graph::TileGraph>, PackageBuildError> expand_finalist(
    const mid::MidProgram& finalist, bool checkpoints,
    low::expand::conversion::SameTilePairs same_tile_pairs) {
  auto graph = low::expand::expand_tiles(finalist, checkpoints, same_tile_pairs);
  if (!graph) return std::unexpected(low_error(std::move(graph.error())));
  // The graph stays alive through placement and the mapping model beside the other finalists in flight; the
  // sole holder shrinks it in place.
  low::graph::release_spare_capacity(low::graph::edit_tile_graph(*graph));
  return std::move(*graph);
}

std::expected<place::Placement, PackageBuildError> place_in_data_window(const low::LowProgram& program,
                                                                        place::AddressPair data_range) {
  auto placed = place::place_with_offset(program, data_range, 0);
  if (!placed)
    return std::unexpected(PackageBuildError{PackageBuildError::Placement{std::move(placed.error())}});
  return std::move(*placed);
}

std::expected<std::vector<exchange::PhysicalExchangePhase>, PackageBuildError> schedule_exchanges(
    const low::LowProgram& program, const place::Placement& placement, const zel_exchange::Topology& topology,
    exchange::reuse::ExchangeScheduleCache& recipes) {
  // No per-phase diagnostic events while selecting, and no stand-alone problems: only the phases are kept.
  auto lowered = exchange::lower_exchange_phases_cached(program, placement, topology, recipes);
  if (!lowered)
    return std::unexpected(
        PackageBuildError{PackageBuildError::ExchangeLowering{std::move(lowered.error())}});
  return std::move(*lowered);
}

std::expected<estimate::program::ProgramCycles, PackageBuildError> refine_cycles(
    const low::graph::TileGraph& graph, std::span<const exchange::PhysicalExchangePhase> phases) {
  auto cycles = estimate::program::scheduled_program_cycles(graph, phases);
  if (!cycles) return std::unexpected(low_error(std::move(cycles.error())));
  return *cycles;
}

SelectionStages make_default_stages() {
  SelectionStages stages;
  stages.topology = active_topology;
  stages.expand = expand_finalist;
  stages.place = place_in_data_window;
  stages.model = placement::model_mapping;
  stages.schedule = schedule_exchanges;
  stages.refine = refine_cycles;
  return stages;
}

// Projection, padding reuse and placement of a (possibly renumbered) graph.
std::expected<ExpandedPlan, PackageBuildError> project_and_place(
    std::shared_ptr<const low::graph::TileGraph> graph, bool checkpoints, const SelectionStages& stages) {
  low::LowProgram program = low::initialization::project_and_reuse_padding(std::move(graph), checkpoints);
  auto placed = stages.place(program, DATA_RANGE);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return ExpandedPlan{std::move(program), std::move(*placed)};
}

// Gives back what the heaps hold freed, on a thread of its own when `beside` (and a thread can be started);
// destroying or reassigning the handle waits for it.
std::jthread release_heap(bool beside) {
  if (beside) {
    try {
      return std::jthread([] { zel_platform::release_free_heap(); });
    } catch (const std::system_error&) {
      // No thread to spare: released here, as without one.
    }
  }
  zel_platform::release_free_heap();
  return {};
}

// (modelled cycles, finalist): the order in which finalists are scheduled.
using ModelledKey = std::pair<std::uint64_t, std::size_t>;

// What the order of finalists needs of one modelled finalist; its program waits in `KeptPlans`, or is
// expanded again when its turn comes.
struct ModelledPlan {
  ModelledKey key;
  std::optional<placement::TileMapping> mapping;  // the chosen permutation, if any
};

// The expanded plans of the first `capacity` finalists in modelled order, gathered while the modelling map
// runs. A plan that falls out of the first `capacity` is freed at once by the task that pushed it out, so
// freeing runs in parallel and no more than `capacity` plans outlive their tasks (a tile graph of a
// model-sized layer is 140–190 MB). With no failure after modelling, selection needs exactly these plans;
// a finalist reached past them is expanded again, which yields the same plan.
class KeptPlans {
 public:
  explicit KeptPlans(std::size_t capacity) : capacity_(capacity) {}

  void offer(const ModelledKey& key, ExpandedPlan plan) {
    std::optional<ExpandedPlan> dropped;  // freed after the lock is released
    const std::lock_guard lock(mutex_);
    plans_.emplace(key, std::move(plan));
    if (plans_.size() <= capacity_) return;
    const auto last = std::prev(plans_.end());
    dropped.emplace(std::move(last->second));
    plans_.erase(last);
  }

  std::optional<ExpandedPlan> take(const ModelledKey& key) {
    const std::lock_guard lock(mutex_);
    const auto found = plans_.find(key);
    if (found == plans_.end()) return std::nullopt;
    ExpandedPlan plan = std::move(found->second);
    plans_.erase(found);
    return plan;
  }

 private:
  std::mutex mutex_;
  std::size_t capacity_;
  std::map<ModelledKey, ExpandedPlan> plans_;
};

// (refined cycles, finalist, mapped): the selection key.
using SelectionKey = std::tuple<std::uint64_t, std::size_t, bool>;

// When every one of `tried` finalists failed placement for lack of tile memory, the last of those failures
// with the number tried; otherwise none.
std::optional<PackageBuildError> nothing_places(const PackageBuildError& last, std::size_t tried,
                                                std::size_t out_of_memory) {
  if (tried == 0 || out_of_memory != tried) return std::nullopt;
  const auto* placement = std::get_if<PackageBuildError::Placement>(&last.value);
  if (placement == nullptr) return std::nullopt;
  return PackageBuildError::invalid(fmt::format("none of {} finalists places: {}", tried, placement->error));
}

bool out_of_tile_memory(const PackageBuildError& error) {
  const auto* placement = std::get_if<PackageBuildError::Placement>(&error.value);
  return placement != nullptr &&
         std::holds_alternative<place::PlacementError::OutOfMemory>(placement->error.value);
}

// One form of a finalist to schedule. The mapped form is built in its own scheduling task, beside the
// scheduling of the unmapped form, from a copy of the unmapped graph and the permutation.
struct Variant {
  struct MappedSource {
    std::shared_ptr<const low::graph::TileGraph> graph;
    placement::TileMapping mapping;
  };
  bool mapped = false;
  std::variant<std::expected<ExpandedPlan, PackageBuildError>, MappedSource> plan;
};

struct Scheduled {
  SelectionKey key;
  ScheduledPlan plan;
};

// One run of selection: the steps of `detail::select`, in the order they run, over the state they share.
class Selection {
 public:
  Selection(const std::vector<mid::MidProgram>& finalists, const mid::PipelineConfig& config,
            std::optional<std::span<const std::uint16_t>> mapping, const SelectionStages& stages)
      : finalists_(finalists),
        mapping_(mapping),
        stages_(stages),
        checkpoints_(config.diagnostic_checkpoints),
        budget_(std::max<std::uint64_t>(config.packaged_finalists, 1)),
        kept_(static_cast<std::size_t>(std::min<std::uint64_t>(budget_, finalists.size()))) {}

  // Expands, places and models every finalist in parallel, keeping the plans the order can need.
  std::vector<std::expected<ModelledPlan, PackageBuildError>> model_all() {
    const bool search = !mapping_.has_value();
    return zel_platform::pool::map_indices(
        finalists_.size(), [&](std::size_t index) -> std::expected<ModelledPlan, PackageBuildError> {
          auto expanded = expand_and_place(finalists_[index], checkpoints_, mapping_, stages_);
          if (!expanded) return std::unexpected(std::move(expanded.error()));
          auto model = stages_.model(expanded->program, expanded->placement, search);
          if (!model) return std::unexpected(std::move(model.error()));
          const low::graph::TileGraph& graph = expanded->program.graph();
          ZEL_LOG_INFO(kTarget, "modelled expanded operator plan", ZEL_FIELD(finalist, index),
                       ZEL_FIELD(modelled_cycles, model->modelled_cycles),
                       ZEL_FIELD(estimated_cycles, graph.estimated_cycles),
                       ZEL_FIELD(estimated_exchange_cycles, graph.estimated_exchange_cycles));
          const ModelledKey key{model->modelled_cycles, index};
          kept_.offer(key, std::move(*expanded));
          return ModelledPlan{key, std::move(model->mapping)};
        });
  }

  // Logs the finalists that failed, in finalist order, and sorts the others by (modelled cycles, finalist).
  // When every finalist failed placement for lack of tile memory, the error says so.
  std::vector<ModelledPlan> order(std::vector<std::expected<ModelledPlan, PackageBuildError>> modelled) {
    std::vector<ModelledPlan> plans;
    plans.reserve(modelled.size());
    std::size_t out_of_memory = 0;
    for (std::size_t index = 0; index < modelled.size(); ++index) {
      if (!modelled[index]) {
        ZEL_LOG_INFO(kTarget, "rejected infeasible operator-plan finalist", ZEL_FIELD(finalist, index),
                     ZEL_FIELD_DISPLAY(error, modelled[index].error()));
        if (out_of_tile_memory(modelled[index].error())) ++out_of_memory;
        last_error_ = std::move(modelled[index].error());
        continue;
      }
      plans.push_back(std::move(*modelled[index]));
    }
    if (auto error = nothing_places(last_error_, modelled.size(), out_of_memory))
      last_error_ = std::move(*error);
    std::stable_sort(plans.begin(), plans.end(), [](const ModelledPlan& left, const ModelledPlan& right) {
      return left.key < right.key;
    });
    return plans;
  }

  // Schedules and packages the finalists in order until the budget is used up.
  void schedule_in_order(std::vector<ModelledPlan>& plans, const zel_exchange::Topology& topology,
                         const detail::PackageStep& package, const detail::KeepStep& keep) {
    std::uint64_t packaged = 0;
    for (ModelledPlan& plan : plans) {
      if (packaged >= budget_) break;
      std::vector<Variant> variants = forms_of(plan);
      auto scheduled = schedule_forms(plan.key.second, variants, topology);
      if (package_forms(plan.key.second, variants, scheduled, topology, package, keep)) ++packaged;
    }
  }

  std::expected<ScheduledPlan, PackageBuildError> result() && {
    if (!best_) return std::unexpected(std::move(last_error_));
    ZEL_LOG_INFO(kTarget, "selected physically scheduled operator-plan finalist",
                 ZEL_FIELD(selected, std::get<1>(best_->key)), ZEL_FIELD(mapped, std::get<2>(best_->key)));
    return std::move(best_->plan);
  }

 private:
  // The unmapped form of a finalist (kept, or expanded again) and, with a chosen permutation, its mapped
  // form.
  std::vector<Variant> forms_of(ModelledPlan& plan) {
    std::optional<ExpandedPlan> kept = kept_.take(plan.key);
    std::vector<Variant> variants;
    variants.push_back(
        {false, kept ? std::move(*kept)
                     : expand_and_place(finalists_[plan.key.second], checkpoints_, mapping_, stages_)});
    if (!plan.mapping) return variants;
    const auto& unmapped = std::get<0>(variants.front().plan);
    if (unmapped) {
      variants.push_back(
          {true, Variant::MappedSource{unmapped->program.tile_graph, std::move(*plan.mapping)}});
    } else {
      variants.push_back({true, std::unexpected(unmapped.error())});
    }
    plan.mapping.reset();
    return variants;
  }

  // The plan of a form: the unmapped one as it stands, the mapped one renumbered, projected and placed now.
  std::expected<ExpandedPlan, PackageBuildError> plan_of(Variant& variant) const {
    if (auto* plan = std::get_if<0>(&variant.plan)) return std::move(*plan);
    const Variant::MappedSource& source = std::get<1>(variant.plan);
    // A second holder of the unmapped graph, which `source` keeps alive: renumbering copies it, so it never
    // edits the graph that the unmapped form's task is reading.
    std::shared_ptr<const low::graph::TileGraph> graph = source.graph;
    if (auto mapped = placement::map_tiles(graph, source.mapping); !mapped)
      return std::unexpected(std::move(mapped.error()));
    return project_and_place(std::move(graph), checkpoints_, stages_);
  }

  // Schedules and refines the forms side by side, each with the cache of its kind: the scheduling stage
  // refills that cache in place, and the plan takes a copy of it for the caller.
  std::vector<std::expected<Scheduled, PackageBuildError>> schedule_forms(
      std::size_t finalist, std::vector<Variant>& variants, const zel_exchange::Topology& topology) {
    return zel_platform::pool::map_indices(
        variants.size(),
        zel_platform::pool::in_caller_span(
            [&](std::size_t entry) -> std::expected<Scheduled, PackageBuildError> {
              const Variant& variant = variants[entry];
              auto plan = plan_of(variants[entry]);
              if (!plan) return std::unexpected(std::move(plan.error()));
              exchange::reuse::ExchangeScheduleCache& cache = caches_[entry];
              auto phases = stages_.schedule(plan->program, plan->placement, topology, cache);
              if (!phases) return std::unexpected(std::move(phases.error()));
              const low::graph::TileGraph& graph = plan->program.graph();
              auto cycles = stages_.refine(graph, *phases);
              if (!cycles) return std::unexpected(std::move(cycles.error()));
              ZEL_LOG_INFO(kTarget, "scheduled operator-plan finalist", ZEL_FIELD(finalist, finalist),
                           ZEL_FIELD(mapped, variant.mapped),
                           ZEL_FIELD(analytical_cycles, graph.estimated_cycles),
                           ZEL_FIELD(analytical_exchange_cycles, graph.estimated_exchange_cycles),
                           ZEL_FIELD(scheduled_exchange_cycles, cycles->exchange),
                           ZEL_FIELD(refined_cycles, cycles->total));
              return Scheduled{SelectionKey{cycles->total, finalist, variant.mapped},
                               ScheduledPlan{std::move(plan->program), std::move(plan->placement),
                                             std::move(*phases), cache}};
            }));
  }

  // Hands every scheduled form to the packaging step in order and keeps the best; true when any was packaged.
  bool package_forms(std::size_t finalist, const std::vector<Variant>& variants,
                     std::vector<std::expected<Scheduled, PackageBuildError>>& scheduled,
                     const zel_exchange::Topology& topology, const detail::PackageStep& package,
                     const detail::KeepStep& keep) {
    bool any_packaged = false;
    for (std::size_t entry = 0; entry < scheduled.size(); ++entry) {
      const bool mapped = variants[entry].mapped;
      if (!scheduled[entry]) {
        ZEL_LOG_INFO(kTarget, "rejected unschedulable operator-plan finalist", ZEL_FIELD(finalist, finalist),
                     ZEL_FIELD(mapped, mapped), ZEL_FIELD_DISPLAY(error, scheduled[entry].error()));
        last_error_ = std::move(scheduled[entry].error());
        continue;
      }
      Scheduled& result = *scheduled[entry];
      if (auto done = package_raising(result, entry, topology, package); !done) {
        ZEL_LOG_INFO(kTarget, "rejected unbuildable operator-plan finalist", ZEL_FIELD(finalist, finalist),
                     ZEL_FIELD(mapped, mapped), ZEL_FIELD_DISPLAY(error, done.error()));
        last_error_ = std::move(done.error());
        continue;
      }
      any_packaged = true;
      const bool better = !best_ || result.key < best_->key;
      keep(better);
      if (better) best_ = std::move(result);
    }
    return any_packaged;
  }

  // Packages a scheduled form; while the step refuses it for want of memory below the data, places it again
  // with the data higher (`raised_data_range`), schedules and refines it again with the cache of its kind
  // (`entry`) and retries, at most `DATA_RAISES` times. On success `result` holds the plan that packaged;
  // when the data does not fit higher, the step's refusal stands.
  std::expected<void, PackageBuildError> package_raising(Scheduled& result, std::size_t entry,
                                                         const zel_exchange::Topology& topology,
                                                         const detail::PackageStep& package) {
    auto done = package(result.plan);
    for (std::size_t raise = 0; !done && raise < DATA_RAISES; ++raise) {
      const auto range = raised_data_range(done.error(), result.plan.data_range);
      if (!range) break;
      ZEL_LOG_INFO(kTarget, "placing an operator-plan finalist again with its data higher",
                   ZEL_FIELD(finalist, std::get<1>(result.key)), ZEL_FIELD(mapped, std::get<2>(result.key)),
                   ZEL_FIELD(data_base, range->first), ZEL_FIELD_DISPLAY(error, done.error()));
      auto placed = stages_.place(result.plan.program, *range);
      // Data that no longer places above what packaging needs leaves that need the refusal.
      if (!placed && out_of_tile_memory(placed.error())) return done;
      if (!placed) return std::unexpected(std::move(placed.error()));
      exchange::reuse::ExchangeScheduleCache& cache = caches_[entry];
      auto phases = stages_.schedule(result.plan.program, *placed, topology, cache);
      if (!phases) return std::unexpected(std::move(phases.error()));
      auto cycles = stages_.refine(result.plan.program.graph(), *phases);
      if (!cycles) return std::unexpected(std::move(cycles.error()));
      std::get<0>(result.key) = cycles->total;
      result.plan.placement = std::move(*placed);
      result.plan.phases = std::move(*phases);
      result.plan.recipes = cache;
      result.plan.data_range = *range;
      done = package(result.plan);
    }
    return done;
  }

  const std::vector<mid::MidProgram>& finalists_;
  std::optional<std::span<const std::uint16_t>> mapping_;
  const SelectionStages& stages_;
  bool checkpoints_;
  std::uint64_t budget_;
  KeptPlans kept_;
  // Unmapped, mapped: selection owns them; only the scheduling stage writes them.
  std::array<exchange::reuse::ExchangeScheduleCache, 2> caches_;
  std::optional<Scheduled> best_;
  PackageBuildError last_error_ = PackageBuildError::invalid(std::string(NO_FINALISTS));
};

}  // namespace

std::optional<place::AddressPair> raised_data_range(const PackageBuildError& refusal,
                                                    place::AddressPair current) {
  const auto* outgrown = std::get_if<PackageBuildError::OutgrownWindow>(&refusal.value);
  if (outgrown == nullptr || outgrown->end != current.first) return std::nullopt;
  const auto need = zel_platform::checked_add<std::uint64_t>(outgrown->start, outgrown->bytes);
  const auto base = need ? zel_platform::checked_align_up<std::uint64_t>(*need, DATA_RAISE_GRANULE) : need;
  if (!base || *base <= current.first || *base >= current.second) return std::nullopt;
  return place::AddressPair{static_cast<std::uint32_t>(*base), current.second};
}

const SelectionStages& default_stages() {
  static const SelectionStages stages = make_default_stages();
  return stages;
}

std::expected<ExpandedPlan, PackageBuildError> expand_and_place(
    const mid::MidProgram& finalist, bool checkpoints, std::optional<std::span<const std::uint16_t>> mapping,
    const SelectionStages& stages) {
  using low::expand::conversion::SameTilePairs;
  std::optional<PackageBuildError> refused;
  for (const SameTilePairs same_tile_pairs : {SameTilePairs::JoinMulticast, SameTilePairs::LocalCopy}) {
    auto graph = stages.expand(finalist, checkpoints, same_tile_pairs);
    if (!graph) return std::unexpected(std::move(graph.error()));
    if (auto mapped = placement::map_tiles(*graph, mapping); !mapped)
      return std::unexpected(std::move(mapped.error()));
    low::LowProgram program = low::initialization::project_and_reuse_padding(std::move(*graph), checkpoints);
    auto placed = stages.place(program, DATA_RANGE);
    if (placed) return ExpandedPlan{std::move(program), std::move(*placed)};
    // Only a tile that exchanges with itself is laid out differently the second time; if that does not
    // place either, the first refusal stands.
    if (refused) return std::unexpected(std::move(*refused));
    const auto* failed = std::get_if<PackageBuildError::Placement>(&placed.error().value);
    const auto* short_of_memory =
        failed == nullptr ? nullptr : std::get_if<place::PlacementError::OutOfMemory>(&failed->error.value);
    if (short_of_memory == nullptr || !place::exchanges_within_tile(program.graph(), short_of_memory->tile))
      return std::unexpected(std::move(placed.error()));
    ZEL_LOG_DEBUG(kTarget, "expanding a finalist again with same-tile pieces copied on their tile",
                  ZEL_FIELD(tile, short_of_memory->tile));
    refused = std::move(placed.error());
  }
  return std::unexpected(std::move(*refused));
}

namespace detail {

std::expected<ScheduledPlan, PackageBuildError> select(std::vector<mid::MidProgram> finalists,
                                                       const mid::PipelineConfig& config,
                                                       std::optional<std::span<const std::uint16_t>> mapping,
                                                       const PackageStep& package, const KeepStep& keep,
                                                       const SelectionStages& stages) {
  auto topology = stages.topology(config.tile_count);
  if (!topology) return std::unexpected(std::move(topology.error()));
  Selection selection(finalists, config, mapping, stages);
  // What planning freed, and then what the modelling map freed, stays in the heaps of the threads that freed
  // it; the next stage would allocate beside it. (Released inside the modelling map too, as each graph is
  // built and each task ends, it cut the peak of five unrolled ViT-B/16 layers by a tenth but cost expansion
  // a third to two thirds more CPU in page faults and heap walks.) The release is one serial walk that grows
  // with what the stage before freed (a second of wall time at the twelve-layer repeat): where threads are to
  // spare it runs on a thread of its own beside the next stage, which starts by building rather than by
  // reaching its peak.
  const bool beside = zel_platform::pool::concurrency() > 1;
  std::jthread releasing = release_heap(beside);
  std::vector<ModelledPlan> plans = selection.order(selection.model_all());
  releasing = {};  // the first release ends before the second starts
  releasing = release_heap(beside);
  selection.schedule_in_order(plans, *topology, package, keep);
  return std::move(selection).result();
}

}  // namespace detail

}  // namespace zel_codegen::package::selection
