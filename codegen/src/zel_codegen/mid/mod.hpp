// The mid-level program: values, operations and regions of a planned graph, its configuration and its
// errors (mid/program.hpp, mid/value_id.hpp), and the entry points that carry a mid-level program on towards
// tile code.
//
// `mid::expand_tiles` is not `low::expand::expand_tiles`: it takes an unresolved program, resolves a copy
// first and always expands with checkpoints on. Only the checks' and tests' fixtures call it (the road
// resolves once and calls the expansion stage itself with its own checkpoint switch).
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/mid/candidates/search.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_codegen/mid/value_id.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/planning_pool.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::mid {

// Resolves every operator plan of a copy of `program` and expands it onto tiles with checkpoints on, so that
// batched copies and sums stay within one source operation; an unresolvable plan is `InvalidOperatorPlan`.
// Called by the test fixtures that drive a planned program to tiles.
[[nodiscard]] std::expected<std::shared_ptr<const low::graph::TileGraph>, low::expand::ExpansionError>
expand_tiles(const MidProgram& program);

// Planning with configuration variants and the post-selection rewrites. The pieces of `lower_finalists`, in
// the order it runs them; apart so that their costs can be measured.
namespace detail {

// The configurations to plan, in order: `config`; with automatic GEMM output packing and a graph holding an
// axis-factor view, the same with packed outputs off; then, with automatic attention products, a strategy
// other than flash and a graph holding an attention, a copy of each of those with shared rows.
[[nodiscard]] std::vector<PipelineConfig> planning_variants(const graph::ComputeGraph& graph,
                                                            const PipelineConfig& config);

// Every configuration in `variants` planned as its own beam search (up to `limit` finalists each), side by
// side in the planning pool, results in variant order. The variant tasks and the parallel maps inside them
// share the pool's one arena, so every planning thread can help any variant.
//
// The variants share one memoizing cost model. That cannot change a result: the model caches only answers
// that depend on the question (plan and operand types, or shape, precision, strategy and layouts), the inner
// model and the run's tile count, and the variants differ in none of these: they are copies of one
// configuration that differ only in their packed-output mode and attention products, and would each get a
// copy of the same model. So every variant gets the answers it would have got from a model of its own, while
// the answers the variants have in common are computed and held once. They share their plan lists too
// (`candidates::search::PlanLists`): a list is keyed by the choices in which the variants differ wherever
// its enumeration reads them, so each variant gets the lists it would have enumerated itself. And they share
// their searches' beams up to a region's first attention (`planner::VariantPrefixes`), which no variant's
// choices reach, each kept by everything its search reads.
// With `buildable_casts_only`, no search keeps a plan whose inputs need a cast that no kernel carries out.
template <estimate::cycles::CostModel Model>
[[nodiscard]] std::vector<std::expected<std::vector<MidProgram>, LoweringError>> plan_variants(
    const graph::ComputeGraph& graph, std::span<const PipelineConfig> variants, const Model& model,
    std::size_t limit, planner::PlanningPoolSource source = &zel_platform::planning_pool,
    bool buildable_casts_only = false) {
  using Planned = std::expected<std::vector<MidProgram>, LoweringError>;
  auto pool = source();
  if (!pool.has_value()) {
    return std::vector<Planned>(variants.size(),
                                Planned(std::unexpect, planner::detail::planning_threads(pool.error())));
  }
  if (variants.empty()) return {};
  const std::uint16_t tiles = variants.front().tile_count;
  for (const PipelineConfig& variant : variants) {
    if (variant.tile_count != tiles) zel_platform::unreachable("planning variants on different tile counts");
  }
  return (*pool)->install([&] {
    const estimate::cycles::MemoizedCostModel<Model> shared(model, tiles);
    const planner::PlanningCost cost(shared);
    candidates::search::PlanLists lists;
    planner::VariantPrefixes prefixes;
    return zel_platform::pool::map(
        variants, zel_platform::pool::in_caller_span([&](const PipelineConfig& variant) {
          return planner::plan_in_pool(graph, variant, cost, limit, buildable_casts_only, &lists, &prefixes);
        }));
  });
}

// The distinct programs of the planned variants in variant order, the first of equal programs kept. A
// failed variant is logged and skipped, and so is a program with a cast that no tile kernel carries out; with
// nothing kept, `NoCandidate` naming the source operation of the first such cast, else the last failure, or
// `InvalidImplementation` when none failed.
[[nodiscard]] std::expected<std::vector<MidProgram>, LoweringError> merge_planned(
    std::vector<std::expected<std::vector<MidProgram>, LoweringError>> planned);

// Every program resolved, in order; `InvalidImplementation` when one does not resolve.
[[nodiscard]] std::expected<std::vector<MidProgram>, LoweringError> resolve_all(
    std::span<const MidProgram> programs);

// The programs with the variants the post-selection rewrites derive from them: per program its packing
// variant, its overlap variants by depth (each new to the list), its disjoint-copy variant, then itself,
// fused when fusion pays off. With diagnostic checkpoints only the disjoint-copy variant (within one source
// operation) and the program itself.
[[nodiscard]] std::vector<MidProgram> with_rewrites(std::vector<MidProgram> resolved,
                                                    const PipelineConfig& config);

}  // namespace detail

// The main planning entry: plans `config` and its variants in parallel in the planning pool (up to `limit`
// finalists each, see `detail::plan_variants`), keeps their distinct finalists, resolves them and adds the
// variants of the post-selection rewrites. When every finalist asks for a cast that no kernel carries out,
// the variants are planned again without such plans, and their finalists taken if any is kept; else the
// refusal of the first planning stands. The tasks log under the caller's current span.
template <estimate::cycles::CostModel Model>
[[nodiscard]] std::expected<std::vector<MidProgram>, LoweringError> lower_finalists(
    const graph::ComputeGraph& graph, const PipelineConfig& config, const Model& model, std::size_t limit) {
  const std::vector<PipelineConfig> variants = detail::planning_variants(graph, config);
  auto planned = detail::plan_variants(graph, variants, model, limit);
  const bool any_planned = std::any_of(planned.begin(), planned.end(), [](const auto& result) {
    return result.has_value() && !result->empty();
  });
  auto kept = detail::merge_planned(std::move(planned));
  // The searches price such a cast like any other, and a beam may come to hold nothing else. Planning again
  // only then leaves every graph with a buildable finalist planned as before.
  if (!kept.has_value() && any_planned) {
    ZEL_LOG_INFO("zel_codegen::mid", "planning again without casts that no kernel carries out",
                 ZEL_FIELD_DISPLAY(error, kept.error()));
    auto buildable = detail::merge_planned(
        detail::plan_variants(graph, variants, model, limit, &zel_platform::planning_pool, true));
    if (buildable.has_value()) kept = std::move(buildable);
  }
  if (!kept.has_value()) return std::unexpected(std::move(kept).error());
  auto resolved = detail::resolve_all(*kept);
  if (!resolved.has_value()) return std::unexpected(std::move(resolved).error());
  return detail::with_rewrites(std::move(*resolved), config);
}

}  // namespace zel_codegen::mid
