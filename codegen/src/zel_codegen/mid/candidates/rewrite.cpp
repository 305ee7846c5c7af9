// Plan rewrites (independent weight storage, packed GEMM outputs, output aliasing) and GEMM plan constraints.
#include <algorithm>
#include <array>
#include <limits>
#include <tuple>

#include "zel_codegen/mid/candidates.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::mid::candidates {

using zel_codegen::graph::TensorShape;
using zel_codegen::mid::layout::ElementOrder;
using zel_codegen::mid::layout::Layout;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::GemmOrientation;
using zel_codegen::mid::operator_::MidOperator;
using zel_codegen::mid::operator_::OperatorPlan;
namespace {

using layout::AxisTiling;
using layout::BlockMajorOrder;
using layout::Padding;
using operator_::GemmDistribution;
using operator_::OperatorDispatch;
using operator_::OutputAliasing;

// The first tiling of `layout` whose axis names axis `index` of a tensor of `rank` axes.
AxisTiling* tiling_of_axis(Layout& layout, std::size_t rank, std::size_t index) {
  // The pointer leads into the given layout, so the caller can change the tiling through it. Null
  // means that no tiling names the axis, in other words that the layout does not mention it.
  for (AxisTiling& tiling : layout.tiling.axes) {
    // Axes may be counted from the end, so they are compared after conversion to an index: the
    // second axis from the end of a rank 3 tensor is index 1.
    if (tiling.axis.index_in(rank) == index) return &tiling;
  }
  return nullptr;
}

}  // namespace

// Tries every grid of row and column parts that fits the tiles and keeps the one with the smallest
// key: first the fewest blocks on the fullest owner, then the most tiles used, then the fewest
// columns. The pair holds columns first, then rows, the reverse of the arguments. For 3 row
// blocks, 5 column blocks and 4 tiles, a 3 by 1 grid has at most 5 blocks per owner and a 2 by 2
// grid 6, so the result is {1, 3}, although one tile stays idle.
std::optional<std::pair<std::uint16_t, std::uint16_t>> owner_grid(std::uint32_t row_blocks,
                                                                  std::uint32_t column_blocks,
                                                                  std::uint16_t tile_count) {
  using Key = std::array<std::uint32_t, 4>;
  std::optional<Key> best;
  const std::uint32_t tiles = tile_count;
  const std::uint32_t row_limit = std::min(tiles, row_blocks);
  for (std::uint32_t rows = 1; rows <= row_limit; ++rows) {
    // Neither axis gets more parts than it has blocks, and rows times columns never exceeds the
    // tile count. That bound keeps the product below from overflowing and lets both results fit 16
    // bits.
    const std::uint32_t column_limit = std::min(column_blocks, tiles / rows);
    const std::uint32_t rows_per_owner = zel_platform::div_ceil(row_blocks, rows);
    for (std::uint32_t columns = 1; columns <= column_limit; ++columns) {
      // Smaller keys win, so the tiles used are subtracted from the maximum to prefer larger
      // grids. The product saturates because a wrapped one could look like a small load and win.
      // The rows decide nothing, as the entries before them already fix their value; they are
      // there to be returned.
      const Key key{
          zel_platform::saturating_mul(rows_per_owner, zel_platform::div_ceil(column_blocks, columns)),
          std::numeric_limits<std::uint32_t>::max() - rows * columns, columns, rows};
      if (!best || key < *best) best = key;
    }
  }
  // No grid was tried, which happens when there are no row blocks, no column blocks or no tiles.
  if (!best) return std::nullopt;
  return std::pair{static_cast<std::uint16_t>((*best)[2]), static_cast<std::uint16_t>((*best)[3])};
}

// Yields at most one alternative plan, in which the weight is stored on an owner grid of its own
// and all else, the dispatch included, stays as in the given plan. An empty list means that the
// plan does not qualify: it needs a blocked GEMM and a weight in block-major order that is not
// transposed.
std::vector<OperatorPlan> independent_parameter_storage(const OperatorPlan& plan,
                                                        std::span<const TensorType> input_types,
                                                        std::size_t weight_input,
                                                        const PipelineConfig& config) {
  const auto* blocked = plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (blocked == nullptr || weight_input >= plan.requirements.inputs.size() ||
      weight_input >= input_types.size()) {
    return {};
  }
  const operator_::OperandRequirement& weight = plan.requirements.inputs[weight_input];
  const auto* block_major = weight.format.layout.order.get_if<ElementOrder::BlockMajor>();
  if (block_major == nullptr || block_major->order.is_transposed()) return {};
  const std::uint16_t row_block = block_major->order.row_block();
  const TensorShape& shape = input_types[weight_input].shape;
  // A zero row block cuts no weight into blocks: no alternative rather than a broken contract.
  if (row_block == 0 || shape.rank() < 2 || blocked->output_column_block < 64) return {};

  // Only the last two axes count, and partial blocks count as whole ones. A 512 by 1024 weight
  // with row blocks of 16 and column blocks of 64 has 32 by 16 blocks; on 16 tiles owner_grid then
  // picks 1 column and 16 rows, with 32 blocks on each tile.
  const std::uint32_t row_blocks = zel_platform::div_ceil(shape[shape.rank() - 2], std::uint32_t{row_block});
  const std::uint32_t column_blocks =
      zel_platform::div_ceil(shape[shape.rank() - 1], blocked->output_column_block);
  const auto grid = owner_grid(row_blocks, column_blocks, config.tile_count);
  if (!grid) return {};
  const auto [columns, rows] = *grid;

  OperatorPlan rewritten = plan;
  Layout& layout = rewritten.requirements.inputs[weight_input].format.layout;
  // The memory class is read from the old layout before the assignment replaces it, so the weight
  // stays in the same class of memory.
  layout = Layout::block_major_matrix_storage(row_block, blocked->output_column_block, columns, rows, 1,
                                              layout.memory_class);
  return {std::move(rewritten)};
}

// Returns a copy of the plan whose output is stored in panels of 16 rows by 64 columns, or nothing
// when the plan cannot be packed. Only blocked GEMMs that multiply in F16 qualify.
std::optional<OperatorPlan> packed_gemm_output(const OperatorPlan& plan, const TensorShape& output_shape) {
  const auto* gemm = plan.operator_.get_if<MidOperator::Gemm>();
  const auto* blocked = plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (gemm == nullptr || !gemm->multiply.is<Precision::F16>() || blocked == nullptr) return std::nullopt;
  // A parallel reduction qualifies only if its result is not partitioned further; other
  // distributions pass this check.
  if (const auto* parallel = blocked->distribution.get_if<GemmDistribution::ParallelReduction>()) {
    if (parallel->result_row_partitions != 1 || parallel->result_column_partitions != 1) return std::nullopt;
  }
  const std::size_t rank = output_shape.rank();
  if (rank < 2) return std::nullopt;
  const bool normal = blocked->orientation == GemmOrientation::Normal;
  // The left operand of a Normal plan (AMP `Left`) folds the batches into its rows, while a packed output
  // keeps one matrix per batch and is computed one batch at a time: one batch's left rows would not be one
  // span of storage. Only a single matrix is packed that way.
  if (normal && output_shape.holds_several_matrices()) return std::nullopt;
  // In the other orientations the roles of the last two axes and of the two inputs are exchanged.
  // For rank 3, a Normal plan has its panel rows on axis 1 and streams input 0, while the others
  // have them on axis 2 and stream input 1.
  const std::size_t panel_rows = normal ? rank - 2 : rank - 1;
  const std::size_t panel_columns = normal ? rank - 1 : rank - 2;
  const std::size_t streamed = normal ? 0 : 1;
  ZEL_ENSURE(plan.requirements.inputs.size() >= 2, "GEMM plan needs two input requirements");

  OperatorPlan packed = plan;
  // Makes the shards along one axis a multiple of the given size, filled with zeros. It fails when
  // no tiling names the axis, since there is then nothing to carry the padding.
  const auto pad = [rank](Layout& layout, std::size_t axis, std::uint32_t multiple) {
    AxisTiling* tiling = tiling_of_axis(layout, rank, axis);
    if (tiling == nullptr) return false;
    tiling->shard_padding_multiple = multiple;
    tiling->padding = Padding::Zero;
    return true;
  };
  // Inputs and output get the same multiples, so their shards agree: an output shard of 24 rows
  // and 100 columns grows to 32 by 128. A failure halfway leaves only the local copy partly
  // padded, and that copy is dropped.
  if (!pad(packed.requirements.inputs[streamed].format.layout, panel_rows, 16) ||
      !pad(packed.requirements.inputs[1 - streamed].format.layout, panel_columns, 64) ||
      !pad(packed.requirements.output.format.layout, panel_rows, 16) ||
      !pad(packed.requirements.output.format.layout, panel_columns, 64)) {
    return std::nullopt;
  }
  packed.requirements.output.format.layout.order =
      normal
          ? ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::TransposedMatrix{64, 16}}}}
          : ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{64, 16}}}};
  return packed;
}

// Narrows the inputs that the output may alias to those that fit the actual types: same shape as
// the output and same required format. Indices beyond either list are dropped, and the list may
// end up empty. Any other aliasing rule is returned unchanged.
OutputAliasing resolved_output_aliasing(const OperatorPlan& plan, std::span<const TensorType> input_types,
                                        const TensorShape& output_shape) {
  const auto* may_alias = plan.requirements.output_aliasing.get_if<OutputAliasing::MayAliasInputs>();
  if (may_alias == nullptr) return plan.requirements.output_aliasing;
  OutputAliasing::MayAliasInputs resolved;
  for (const std::uint16_t index : may_alias->indices) {
    if (index < input_types.size() && index < plan.requirements.inputs.size() &&
        input_types[index].shape == output_shape &&
        plan.requirements.inputs[index].format == plan.requirements.output.format) {
      resolved.indices.push_back(index);
    }
  }
  return OutputAliasing{std::move(resolved)};
}

// The first constraint for the operation wins. The pointer leads into the configuration, so it
// must not outlive it; null means that the operation is unconstrained.
const GemmPlanConstraint* gemm_plan_constraint(const PipelineConfig& config, graph::OperationId operation) {
  for (const GemmPlanConstraint& constraint : config.gemm_plan_constraints) {
    if (constraint.source_operation == operation.value) return &constraint;
  }
  return nullptr;
}

// Only a blocked GEMM with a parallel reduction can satisfy a constraint, and every field must
// match exactly. The weight is input 1 in a Normal plan and input 0 otherwise, which decides whose
// memory class and staging are compared.
bool satisfies_gemm_plan_constraint(const OperatorPlan& plan, const GemmPlanConstraint& constraint) {
  const auto* blocked = plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  if (blocked == nullptr) return false;
  const auto* parallel = blocked->distribution.get_if<GemmDistribution::ParallelReduction>();
  if (parallel == nullptr) return false;
  const std::size_t weight = blocked->orientation == GemmOrientation::Normal ? 1 : 0;
  if (weight >= plan.requirements.inputs.size()) return false;
  const operator_::OperandRequirement& requirement = plan.requirements.inputs[weight];
  return blocked->orientation == constraint.orientation &&
         parallel->row_partitions == constraint.row_partitions &&
         parallel->column_partitions == constraint.column_partitions &&
         parallel->inner_partitions == constraint.inner_partitions &&
         parallel->result_row_partitions == constraint.result_row_partitions &&
         parallel->result_column_partitions == constraint.result_column_partitions &&
         blocked->output_column_block == constraint.output_column_block &&
         parallel->reduction_staging == constraint.reduction_staging &&
         requirement.format.layout.memory_class == constraint.weight_memory_class &&
         requirement.local_staging == constraint.local_weight_staging;
}

// A single padding group does not count as grouping, and an output without tiled axes is never
// grouped.
bool has_grouped_output(const OperatorPlan& plan) {
  const auto& axes = plan.requirements.output.format.layout.tiling.axes;
  return std::any_of(axes.begin(), axes.end(),
                     [](const AxisTiling& tiling) { return tiling.padding_groups >= 2; });
}

}  // namespace zel_codegen::mid::candidates
