// Candidate plans of one graph operation: enumeration from the catalogue and the templates, the rewrites that
// widen it (independent weight storage, packed GEMM outputs), the parallel-reduction GEMM grids, and the
// shortlist that cuts a priced list down to the beam width against the demands of downstream consumers.
//
//   plans                                    every plan of one operation for one output grouping option
//   parallel_reduction_candidates            the parallel-reduction GEMM plans (Normal, then Swapped)
//   retain_operator_candidates_for_demands   the shortlist (prices in parallel, then selects on one thread)
//   operator_candidate_compatibility         the class within which plans compete in the shortlist
//   independent_parameter_storage, packed_gemm_output, resolved_output_aliasing   plan rewrites
//
// The public algorithms are generic over the cost model; they hand it on as a `PlanPricing` (one indirect
// call per priced plan, which is dwarfed by the implementation it asks for), so the algorithms themselves
// live in ordinary sources: plans.cpp and templates.cpp (enumeration), grids.cpp (parallel reduction),
// rewrite.cpp (weight storage and packing) and shortlist.cpp (compatibility, evaluation and selection).
//
// Everything is pure or owned by the caller: no state survives a call, and several calls may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/candidates/demand.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_codegen/mid/planner/metrics.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_platform/record.hpp"
#include "zel_platform/small_vector.hpp"

namespace zel_codegen::mid::candidates {

// A request that the last (column) axis of a GEMM output be laid out in `groups` groups of `block_width`-wide
// blocks (one group per attention head downstream).
struct GroupedOutputLayout {
  std::uint32_t block_width = 16;
  std::uint16_t groups = 1;
  ZEL_RECORD(GroupedOutputLayout, block_width, groups)
};

// ---------------------------------------------------------------------------------------------------------------
// Pricing

// The metrics of one plan over the operation's operand shapes: the cost model's cycle price and the memory
// peaks of the plan's implementation, or `PlanMetrics::unimplemented()` when it has none.
template <estimate::cycles::CostModel Model>
[[nodiscard]] planner::PlanMetrics plan_metrics(const Model& cost, const operator_::OperatorPlan& plan,
                                                std::span<const layout::TensorType> input_types,
                                                const graph::TensorShape& output_shape) {
  const auto [inputs, output] = plan.tensor_types(input_types, output_shape);
  const auto implementation = cost.implementation(plan, inputs, output);
  if (implementation == nullptr) return planner::PlanMetrics::unimplemented();
  return planner::PlanMetrics::from_peaks(cost.plan_cycles(plan, *implementation),
                                          implementation->peak_memory);
}

// A borrowed cost model seen only through `plan_metrics`. Must not outlive the model.
class PlanPricing {
 public:
  template <estimate::cycles::CostModel Model>
  explicit PlanPricing(const Model& model) noexcept : model_(&model), price_(&price_with<Model>) {}

  [[nodiscard]] planner::PlanMetrics operator()(const operator_::OperatorPlan& plan,
                                                std::span<const layout::TensorType> input_types,
                                                const graph::TensorShape& output_shape) const {
    return price_(model_, plan, input_types, output_shape);
  }
  // Whether both price through the same model object of the same type.
  [[nodiscard]] bool same_model(const PlanPricing& other) const noexcept {
    return model_ == other.model_ && price_ == other.price_;
  }

 private:
  using PriceFunction = planner::PlanMetrics (*)(const void*, const operator_::OperatorPlan&,
                                                 std::span<const layout::TensorType>,
                                                 const graph::TensorShape&);
  template <class Model>
  static planner::PlanMetrics price_with(const void* model, const operator_::OperatorPlan& plan,
                                         std::span<const layout::TensorType> inputs,
                                         const graph::TensorShape& output) {
    return plan_metrics(*static_cast<const Model*>(model), plan, inputs, output);
  }

  const void* model_;
  PriceFunction price_;
};

// ---------------------------------------------------------------------------------------------------------------
// Compatibility classes and the shortlist

struct OperandCompatibility {
  layout::Precision precision;
  layout::ElementOrder order;
  layout::MemoryClass memory_class = layout::MemoryClass::Zel21Standard;
  operator_::LocalOperandStaging local_staging = operator_::LocalOperandStaging::Direct;
  ZEL_RECORD(OperandCompatibility, precision, order, memory_class, local_staging)
};

// One axis tiling of the output as far as compatibility goes.
struct OutputAxisCompatibility {
  layout::TensorAxis axis;
  std::uint16_t padding_groups = 1;
  std::uint32_t shard_padding_multiple = 1;
  ZEL_RECORD(OutputAxisCompatibility, axis, padding_groups, shard_padding_multiple)
};

struct OutputCompatibility {
  layout::Precision precision;
  layout::ElementOrder order;
  layout::MemoryClass memory_class = layout::MemoryClass::Zel21Standard;
  zel_platform::SmallVector<OutputAxisCompatibility, 3> axes;
  ZEL_RECORD(OutputCompatibility, precision, order, memory_class, axes)
};

// Plans with equal keys are interchangeable for what follows them (same reduction structure, operand formats
// and staging, output order, grouping and shard padding); they differ only in grids, block sizes and tile
// counts, and compete with each other in the shortlist's Pareto filter.
struct OperatorCompatibility {
  std::optional<operator_::GemmOrientation> orientation;                     // blocked GEMMs
  std::optional<operator_::ReductionStaging> reduction_staging;              // parallel-reduction GEMMs
  std::optional<std::uint16_t> inner_partitions;                             // 1 for output-stationary GEMMs
  std::optional<std::pair<std::uint16_t, std::uint16_t>> result_partitions;  // (rows, columns)
  zel_platform::SmallVector<OperandCompatibility, 3> inputs;
  OutputCompatibility output;
  ZEL_RECORD(OperatorCompatibility, orientation, reduction_staging, inner_partitions, result_partitions,
             inputs, output)
};

[[nodiscard]] OperatorCompatibility operator_candidate_compatibility(const operator_::OperatorPlan& plan);

// What the shortlist reads of one plan: its price over the operand shapes and its compatibility class. It
// depends on nothing but the plan, the operands' shapes and the cost model, so a caller that shortlists one
// list of plans many times may keep it.
struct PlanEvaluation {
  planner::PlanMetrics metrics;
  OperatorCompatibility compatibility;
  std::uint64_t class_hash = 0;
};
[[nodiscard]] PlanEvaluation evaluate_plan(const operator_::OperatorPlan& plan,
                                           std::span<const layout::TensorType> input_types,
                                           const graph::TensorShape& output_shape,
                                           const PlanPricing& pricing);

// The shortlist of `retain_priced_candidates` over plans that stay where they are: the positions in `plans`
// of the plans it keeps, in its order (every position, in order, when there are at most `width` plans).
[[nodiscard]] std::vector<std::size_t> shortlist_positions(
    std::span<const operator_::OperatorPlan* const> plans, std::span<const layout::TensorType> input_types,
    const graph::TensorShape& output_shape, const PlanPricing& pricing, std::size_t width,
    std::span<const demand::OutputDemand> demands);
// The same shortlist over plans already evaluated: `evaluations[i]` is `evaluate_plan` of `plans[i]`.
[[nodiscard]] std::vector<std::size_t> shortlist_evaluated_positions(
    std::span<const operator_::OperatorPlan* const> plans, std::span<const PlanEvaluation* const> evaluations,
    const graph::TensorShape& output_shape, std::size_t width, std::span<const demand::OutputDemand> demands);

// The shortlist of `retain_priced_candidates` over plans held elsewhere: the kept ones are moved out, in its
// order, and the others stay where they are.
[[nodiscard]] std::vector<operator_::OperatorPlan> retain_listed_candidates(
    std::span<operator_::OperatorPlan* const> plans, std::span<const layout::TensorType> input_types,
    const graph::TensorShape& output_shape, const PlanPricing& pricing, std::size_t width,
    std::span<const demand::OutputDemand> demands);
// The shortlist with a type-erased cost model (see `retain_operator_candidates_for_demands`).
[[nodiscard]] std::vector<operator_::OperatorPlan> retain_priced_candidates(
    std::vector<operator_::OperatorPlan> plans, std::span<const layout::TensorType> input_types,
    const graph::TensorShape& output_shape, const PlanPricing& pricing, std::size_t width,
    std::span<const demand::OutputDemand> demands);

// Cuts `plans` to about `width`: a list of at most `width` plans comes back unchanged; otherwise every plan
// is priced (in parallel, results in input order), plans dominated within their compatibility class are
// dropped, the rest ranked by (standard contiguous overflow, cycles, total, interleaved, exchange rows), and
// selected in three passes (one per pattern of satisfied demands, one per layout family, then by rank) among
// the plans that fit (all of them when none fits); each selected plan may bring one equivalent plan that
// accepts other input formats. The result (between width and 2 × width plans when at least width are
// eligible) follows rank order.
template <estimate::cycles::CostModel Model>
[[nodiscard]] std::vector<operator_::OperatorPlan> retain_operator_candidates_for_demands(
    std::vector<operator_::OperatorPlan> plans, std::span<const layout::TensorType> input_types,
    const graph::TensorShape& output_shape, const Model& cost, std::size_t width,
    std::span<const demand::OutputDemand> demands) {
  return retain_priced_candidates(std::move(plans), input_types, output_shape, PlanPricing(cost), width,
                                  demands);
}

// ---------------------------------------------------------------------------------------------------------------
// Plan rewrites

// The owner grid of a weight of `row_blocks` × `column_blocks` blocks on at most `tile_count` tiles as
// (column owners, row owners): the fewest blocks on the busiest owner, then the most owners, then the fewest
// column owners, then the fewest row owners. None when either block count or the tile count is 0.
[[nodiscard]] std::optional<std::pair<std::uint16_t, std::uint16_t>> owner_grid(std::uint32_t row_blocks,
                                                                                std::uint32_t column_blocks,
                                                                                std::uint16_t tile_count);

// The blocked GEMM plan with the weight at input `weight_input` (block-major `Matrix`, output column block at
// least 64) stored once over an owner grid of its own; at most one plan.
[[nodiscard]] std::vector<operator_::OperatorPlan> independent_parameter_storage(
    const operator_::OperatorPlan& plan, std::span<const layout::TensorType> input_types,
    std::size_t weight_input, const PipelineConfig& config);

// The half-precision blocked GEMM plan (output-stationary, or parallel reduction onto a 1 × 1 result grid)
// with its output written in packed 64 × 16 block-major panels and the operand shards padded to match.
[[nodiscard]] std::optional<operator_::OperatorPlan> packed_gemm_output(
    const operator_::OperatorPlan& plan, const graph::TensorShape& output_shape);

// The plan's output aliasing restricted to the inputs whose shape equals the output's and whose required
// format equals the output's.
[[nodiscard]] operator_::OutputAliasing resolved_output_aliasing(
    const operator_::OperatorPlan& plan, std::span<const layout::TensorType> input_types,
    const graph::TensorShape& output_shape);

// ---------------------------------------------------------------------------------------------------------------
// GEMM plan constraints

// The first constraint of the configuration that pins `operation`.
[[nodiscard]] const GemmPlanConstraint* gemm_plan_constraint(const PipelineConfig& config,
                                                             graph::OperationId operation);

// A parallel-reduction blocked GEMM plan that matches every field of the constraint (the inner block aside).
[[nodiscard]] bool satisfies_gemm_plan_constraint(const operator_::OperatorPlan& plan,
                                                  const GemmPlanConstraint& constraint);

// Some axis tiling of the plan's output has at least 2 padding groups.
[[nodiscard]] bool has_grouped_output(const operator_::OperatorPlan& plan);

// ---------------------------------------------------------------------------------------------------------------
// Parallel-reduction GEMM grids

// One screened grid of row partitions × column partitions × reduction splits with its per-tile proxies.
struct ParallelGridProxy {
  std::uint64_t compute = 0;
  std::uint64_t traffic = 0;
  std::uint64_t memory = 0;
  std::uint64_t idle_tiles = 0;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  std::uint16_t splits = 0;
  std::uint16_t column_blocks = 0;  // 16-column blocks spread over the column partitions
  bool grouped = false;             // built for the grouped output layout
  ZEL_RECORD(ParallelGridProxy, compute, traffic, memory, idle_tiles, rows, columns, splits, column_blocks,
             grouped)
};

// The 16-column blocks of a grouped output: every group of columns padded to whole blocks. Only for the
// `Normal` orientation and a grouping with nonzero width whose group count divides the column extent (a head
// split yields exactly such groups); saturating.
[[nodiscard]] std::optional<std::uint64_t> grouped_column_blocks(
    operator_::GemmOrientation orientation, std::uint32_t column_extent,
    const std::optional<GroupedOutputLayout>& grouping);

// The grids of one orientation that pass the memory proxies, in generation order (before any frontier).
// `inputs` must describe a two-operand GEMM of rank at least 2.
[[nodiscard]] std::vector<ParallelGridProxy> screen_parallel_grids(
    const operator_::MidOperator::Gemm& gemm, std::uint16_t tile_count,
    std::span<const layout::TensorType> input_types, operator_::GemmOrientation orientation,
    const std::optional<GroupedOutputLayout>& grouping);

// The proxy frontier: grids not dominated by a grid of the same split count and grouping, sorted stably by
// their sort key.
[[nodiscard]] std::vector<ParallelGridProxy> parallel_grid_frontier(std::span<const ParallelGridProxy> grids);

// Everything the enumeration of one operation hands on to the grid generator.
struct GridRequest {
  const operator_::MidOperator& operator_;
  std::uint16_t tile_count;
  std::span<const layout::TensorType> input_types;
  const graph::TensorShape& output_shape;
  const PipelineConfig& config;
  bool distributed_result_allowed;  // result grids other than 1 × 1 may be generated
  const GemmPlanConstraint* constraint;
  const std::optional<GroupedOutputLayout>& grouping;
  std::span<const demand::OutputDemand> demands;
};

[[nodiscard]] std::vector<operator_::OperatorPlan> priced_parallel_reduction_candidates_for_orientation(
    const GridRequest& request, const PlanPricing& pricing, operator_::GemmOrientation orientation);
// Both orientations, `Normal` first.
[[nodiscard]] std::vector<operator_::OperatorPlan> priced_parallel_reduction_candidates(
    const GridRequest& request, const PlanPricing& pricing);

// The parallel-reduction GEMM plans of one orientation: grids using between half of the tiles and all of
// them, screened by proxies, cut to the proxy frontier and turned into plans over weight memory classes,
// result grids, tile walk, reduction stagings and packed outputs; then shortlisted, or filtered by the
// constraint when one pins the operation. Empty unless `operator_` is a GEMM over two operands of rank at
// least 2.
template <estimate::cycles::CostModel Model>
[[nodiscard]] std::vector<operator_::OperatorPlan> parallel_reduction_candidates_for_orientation(
    const operator_::MidOperator& operator_, std::uint16_t tile_count,
    std::span<const layout::TensorType> input_types, const graph::TensorShape& output_shape,
    const PipelineConfig& config, const Model& cost, operator_::GemmOrientation orientation,
    bool distributed_result_allowed, const GemmPlanConstraint* constraint,
    const std::optional<GroupedOutputLayout>& grouping, std::span<const demand::OutputDemand> demands) {
  const GridRequest request{operator_,    tile_count, input_types,
                            output_shape, config,     distributed_result_allowed,
                            constraint,   grouping,   demands};
  return priced_parallel_reduction_candidates_for_orientation(request, PlanPricing(cost), orientation);
}

// Both orientations, `Normal` first.
template <estimate::cycles::CostModel Model>
[[nodiscard]] std::vector<operator_::OperatorPlan> parallel_reduction_candidates(
    const operator_::MidOperator& operator_, std::uint16_t tile_count,
    std::span<const layout::TensorType> input_types, const graph::TensorShape& output_shape,
    const PipelineConfig& config, const Model& cost, bool distributed_result_allowed,
    const GemmPlanConstraint* constraint, const std::optional<GroupedOutputLayout>& grouping,
    std::span<const demand::OutputDemand> demands) {
  const GridRequest request{operator_,    tile_count, input_types,
                            output_shape, config,     distributed_result_allowed,
                            constraint,   grouping,   demands};
  return priced_parallel_reduction_candidates(request, PlanPricing(cost));
}

// ---------------------------------------------------------------------------------------------------------------
// Enumeration

// One entry of the format-following frontier: the best linear re-tiling found for one active tile count.
struct FrontierEntry {
  std::uint64_t measure = 0;  // shard boundaries that cut a row (fewer is better)
  std::uint32_t value = 0;    // alignment units of the tiling
  operator_::OperatorPlan plan;
};

// The entries no other entry dominates (at least as many tiles and at most the measure, one of them strictly
// better), as (value, plan) in increasing tile count.
[[nodiscard]] std::vector<std::pair<std::uint32_t, const operator_::OperatorPlan*>> format_following_frontier(
    const std::map<std::uint16_t, FrontierEntry>& entries);

// Everything one call of the enumeration reads.
struct PlanRequest {
  const graph::Operation& operation;
  std::span<const layout::TensorType> input_types;
  std::span<const std::uint8_t> parameter_inputs;  // nonzero where the input is a graph parameter
  const graph::TensorShape& output_shape;
  const PipelineConfig& config;
  bool distributed_result_allowed;
  const std::optional<GroupedOutputLayout>& grouping;
  std::span<const layout::Layout>
      consumer_layouts;                           // layouts attention consumers of the result read directly
  std::span<const demand::OutputDemand> demands;  // the demands on the result
};

[[nodiscard]] std::vector<operator_::OperatorPlan> priced_plans(const PlanRequest& request,
                                                                const PlanPricing& pricing);

// Every plan of `operation` for these input types and one output grouping option, in enumeration order:
// template plans (attention, slices, views), linear re-tilings of shape-preserving unary operators, then the
// catalogue's matching entries with their variants, each kept only when supported; then the packing and
// tile-memory filter and the GEMM plan constraint of the operation. The cost model prices only the
// parallel-reduction grids' shortlist.
template <estimate::cycles::CostModel Model>
[[nodiscard]] std::vector<operator_::OperatorPlan> plans(
    const graph::Operation& operation, std::span<const layout::TensorType> input_types,
    std::span<const std::uint8_t> parameter_inputs, const graph::TensorShape& output_shape,
    const PipelineConfig& config, const Model& cost, bool distributed_result_allowed,
    const std::optional<GroupedOutputLayout>& grouping, std::span<const layout::Layout> consumer_layouts,
    std::span<const demand::OutputDemand> demands) {
  const PlanRequest request{operation,    input_types,      parameter_inputs,
                            output_shape, config,           distributed_result_allowed,
                            grouping,     consumer_layouts, demands};
  return priced_plans(request, PlanPricing(cost));
}

}  // namespace zel_codegen::mid::candidates
