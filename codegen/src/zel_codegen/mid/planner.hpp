// The beam-search planner: turns a graph and a configuration into finalist mid-level programs.
//
// This header is the planner's interface: what other stages call (`plan_finalists`, `lower`) and what those
// templates need to compile (`PlanningCost`, the pool seam, `plan_in_pool`, `lower_first`). Everything else,
// the search's state and steps shared by the planner's sources and tested one by one, is in
// mid/planner/detail.hpp, whose map lists the steps. The measures by which alternatives doing the same job
// are compared (`PlanMetrics`, the memory limits and the single-plan memory test) are the leaf header
// mid/planner/metrics.hpp, which the candidate search includes as well.
//
// The algorithms are generic over the cost model; the template entry points hand the model on as a
// `PlanningCost` (one indirect call per price, dwarfed by the work priced), so they live in ordinary sources.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/planning_pool.hpp"

namespace zel_codegen::mid::candidates::search {
class PlanLists;
}  // namespace zel_codegen::mid::candidates::search

namespace zel_codegen::mid::planner {

// ---------------------------------------------------------------------------------------------------------------
// The cost model as the planner sees it

// Whether the program estimate of a partial plan (resolution, then `estimate::mid::analyze`) prices cycles
// as `Model` does. Only then may a branch's estimated cycles stand in for the model's summed prices when
// branches are ranked and finalists reported; any other model ranks by its own prices, so a model that
// prices differently steers the whole search, not just the cuts made before the first estimate. The
// estimate uses the target's formulas, so this holds for the target's model; another model whose prices are
// the target's says so by specialising this.
template <class Model>
inline constexpr bool prices_like_program_estimate = false;
template <>
inline constexpr bool prices_like_program_estimate<estimate::cycles::Zel21CostModel> = true;
template <class Inner>
inline constexpr bool prices_like_program_estimate<estimate::cycles::MemoizedCostModel<Inner>> =
    prices_like_program_estimate<Inner>;

// A borrowed cost model behind one table of functions. Satisfies `CostModel` itself, so it can be handed to
// the candidate search. Must not outlive the model.
class PlanningCost {
 public:
  template <class Model>
  requires(!std::same_as<Model, PlanningCost>) && estimate::cycles::CostModel<Model> explicit PlanningCost(
                                                      const Model& model) noexcept
      : model_(&model),
  table_(&kTable<Model>), prices_like_program_estimate_(planner::prices_like_program_estimate<Model>) {}

  [[nodiscard]] std::shared_ptr<const MidProgram> implementation(const operator_::OperatorPlan& plan,
                                                                 std::span<const layout::TensorType> inputs,
                                                                 const layout::TensorType& output) const {
    return table_->implementation(model_, plan, inputs, output);
  }
  [[nodiscard]] std::uint64_t plan_cycles(const operator_::OperatorPlan& plan,
                                          const MidProgram& implementation) const {
    return table_->plan_cycles(model_, plan, implementation);
  }
  [[nodiscard]] estimate::cycles::RearrangementCost rearrangement_cost(const graph::TensorShape& shape,
                                                                       const layout::Precision& precision,
                                                                       operator_::ConversionStrategy strategy,
                                                                       const layout::Layout& from,
                                                                       const layout::Layout& to) const {
    return table_->rearrangement_cost(model_, shape, precision, strategy, from, to);
  }
  [[nodiscard]] std::uint64_t cast_cycles(const layout::TensorType& tensor_type,
                                          const layout::Precision& target) const {
    return table_->cast_cycles(model_, tensor_type, target);
  }
  // See `prices_like_program_estimate`.
  [[nodiscard]] bool prices_like_program_estimate() const noexcept { return prices_like_program_estimate_; }

 private:
  struct Table {
    std::shared_ptr<const MidProgram> (*implementation)(const void*, const operator_::OperatorPlan&,
                                                        std::span<const layout::TensorType>,
                                                        const layout::TensorType&);
    std::uint64_t (*plan_cycles)(const void*, const operator_::OperatorPlan&, const MidProgram&);
    estimate::cycles::RearrangementCost (*rearrangement_cost)(const void*, const graph::TensorShape&,
                                                              const layout::Precision&,
                                                              operator_::ConversionStrategy,
                                                              const layout::Layout&, const layout::Layout&);
    std::uint64_t (*cast_cycles)(const void*, const layout::TensorType&, const layout::Precision&);
  };
  template <class Model>
  static constexpr Table kTable{
      [](const void* m, const operator_::OperatorPlan& plan, std::span<const layout::TensorType> inputs,
         const layout::TensorType& output) {
        return static_cast<const Model*>(m)->implementation(plan, inputs, output);
      },
      [](const void* m, const operator_::OperatorPlan& plan, const MidProgram& implementation) {
        return static_cast<const Model*>(m)->plan_cycles(plan, implementation);
      },
      [](const void* m, const graph::TensorShape& shape, const layout::Precision& precision,
         operator_::ConversionStrategy strategy, const layout::Layout& from, const layout::Layout& to) {
        return static_cast<const Model*>(m)->rearrangement_cost(shape, precision, strategy, from, to);
      },
      [](const void* m, const layout::TensorType& type, const layout::Precision& target) {
        return static_cast<const Model*>(m)->cast_cycles(type, target);
      }};

  const void* model_;
  const Table* table_;
  bool prices_like_program_estimate_;
};

static_assert(estimate::cycles::CostModel<PlanningCost>);

// ---------------------------------------------------------------------------------------------------------------
// The entry points

// The pool that planning runs in; the driver takes it through this seam so that tests can make it fail.
using PlanningPoolSource = std::expected<zel_platform::DedicatedPool*, zel_platform::PoolCreationError> (*)();

struct PrefixKey;
struct PrefixEntry;

// The beams of the planning runs' searches after their steps that read no attention-products choice (the
// steps before a region's first attention or repeat), shared by the runs of the configuration variants. The
// variants that differ only in that choice search each repeat body alike up to its attention, and the body
// is searched several times in each. A beam is kept by everything its search reads (the region, its entry
// state, the configuration with that choice left out, the cost model), so a search given one gets the beam
// it would have made. Safe to use from any thread; the beams live as long as the memo.
class VariantPrefixes {
 public:
  VariantPrefixes();
  ~VariantPrefixes();
  VariantPrefixes(const VariantPrefixes&) = delete;
  VariantPrefixes& operator=(const VariantPrefixes&) = delete;

  // The entry of `key`, made empty when no search asked for it before.
  [[nodiscard]] std::shared_ptr<PrefixEntry> entry(PrefixKey key);
  // The keys asked for so far.
  [[nodiscard]] std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;  // guards `entries_`, never held while a beam is made
  std::vector<std::shared_ptr<PrefixEntry>> entries_;
};

// One planning run, on the calling thread (normally a thread of the planning pool). With
// `buildable_casts_only`, its searches keep no plan whose inputs need a cast that no kernel carries out.
// With `shared_lists`, its plan lists are kept there where it admits the run (see
// `candidates::search::PlanLists`), shared with the runs of the other configuration variants; with
// `shared_prefixes`, so are its searches' beams up to their first attention (see `VariantPrefixes`).
[[nodiscard]] std::expected<std::vector<MidProgram>, LoweringError> plan_in_pool(
    const graph::ComputeGraph& graph, const PipelineConfig& config, const PlanningCost& cost,
    std::size_t limit, bool buildable_casts_only = false,
    candidates::search::PlanLists* shared_lists = nullptr, VariantPrefixes* shared_prefixes = nullptr);

namespace detail {
// `PlanningThreads` for a pool that could not be created.
[[nodiscard]] LoweringError planning_threads(const zel_platform::PoolCreationError& error);
}  // namespace detail

// Plans the graph in the pool `source` gives and returns up to max(limit, 1) finalists, best first.
template <estimate::cycles::CostModel Model>
[[nodiscard]] std::expected<std::vector<MidProgram>, LoweringError> plan_finalists(
    const graph::ComputeGraph& graph, const PipelineConfig& config, Model model, std::size_t limit,
    PlanningPoolSource source = &zel_platform::planning_pool) {
  auto pool = source();
  if (!pool.has_value()) return std::unexpected(detail::planning_threads(pool.error()));
  return (*pool)->install([&]() -> std::expected<std::vector<MidProgram>, LoweringError> {
    if (config.tile_count == 0) return std::unexpected(LoweringError{LoweringError::EmptyTileGroup{}});
    const estimate::cycles::MemoizedCostModel<Model> memoized(std::move(model), config.tile_count);
    return plan_in_pool(graph, config, PlanningCost(memoized), limit);
  });
}

// The best program of the graph.
[[nodiscard]] std::expected<MidProgram, LoweringError> lower_first(
    std::expected<std::vector<MidProgram>, LoweringError> finalists);

template <estimate::cycles::CostModel Model>
[[nodiscard]] std::expected<MidProgram, LoweringError> lower(const graph::ComputeGraph& graph,
                                                             const PipelineConfig& config, Model model) {
  auto span = ZEL_SPAN_INFO("zel_codegen::mid::planner", "zel_codegen.mid.lower",
                            ZEL_FIELD(tile_count, config.tile_count),
                            ZEL_FIELD(operations, graph.operations().size()));
  const auto entered = span.enter();
  return lower_first(plan_finalists(graph, config, std::move(model), 1));
}

}  // namespace zel_codegen::mid::planner