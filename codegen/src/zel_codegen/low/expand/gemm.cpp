// Matrix-product runs: the chunked product of one output shard and the split of batched runs.
#include "zel_codegen/low/expand/gemm.hpp"

#include <algorithm>
#include <limits>

#include "zel_codegen/low/expand/mod.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::low::expand {

using graph::KernelRun;
using graph::ShardView;
using mid::layout::ShardExtent;
using mid::operator_::TileKernelSpec;

namespace {

// Narrows the batch axes of `view` to the recorded indices (aligned from the right).
std::expected<void, ExpansionError> narrow_batch(ShardView& view, std::span<const std::uint32_t> positions) {
  // The last two axes are the matrix; only the axes before them are batch axes, and a view of rank
  // 2 or less has none.
  const std::size_t rank = view.extents.size();
  const std::size_t batch = rank > 2 ? rank - 2 : 0;
  if (batch > positions.size()) return invalid_plan();
  for (std::size_t j = 0; j < batch; ++j) {
    ShardExtent& extent = view.extents[j];
    if (extent.physical_end - extent.start == 1) continue;  // broadcast over the batch
    // With positions {3, 5} and a view that has one batch axis, j = 0 reads entry 2 - 1 + 0 = 1,
    // so that axis is narrowed to index 5.
    const std::uint32_t index = positions[positions.size() - batch + j];
    if (index < extent.start || index >= extent.physical_end) return invalid_plan();
    extent.start = index;
    // Both ends are set, so the axis covers one index and carries no padding: index 5 becomes [5,
    // 6).
    extent.logical_end = index + 1;
    extent.physical_end = index + 1;
  }
  return {};
}

// The axis next to `axis` in a view of `rank` axes (the one before it when it is the last).
std::size_t companion(std::size_t axis, std::size_t rank) {
  // For rank 4, axis 3 gives 2 and axis 2 gives 3. The rank must be at least 2, because axis 0 of
  // a one-axis view would wrap below zero; the caller rejects such views first.
  return axis + 1 == rank ? axis - 1 : axis + 1;
}

// min(logical end, bound) − start, 0 when negative.
std::uint64_t valid_length(const ShardExtent& extent, std::optional<std::uint32_t> bound) {
  // The bound is an end coordinate, not a length: [8, 24) with bound 20 gives 12, and with bound 6
  // gives 0. Without a bound the logical end decides.
  const std::uint32_t end =
      std::min(extent.logical_end, bound.value_or(std::numeric_limits<std::uint32_t>::max()));
  return end > extent.start ? end - extent.start : 0;
}

}  // namespace

// Recurses one batch axis per level and emits one narrowed copy at the innermost level. Output
// batch extents [0, 2) and [4, 6) give runs for (0, 4), (0, 5), (1, 4) and (1, 5), in that order.
// An empty batch axis adds nothing, and after a failure the runs appended so far remain in `runs`.
std::expected<void, ExpansionError> gemm::split_gemm_matrices(const KernelRun& run, std::size_t depth,
                                                              std::span<std::uint32_t> positions,
                                                              std::size_t batch_axes,
                                                              std::vector<KernelRun>& runs) {
  if (depth < batch_axes) {
    ZEL_ENSURE(depth < run.output.extents.size() && depth < positions.size(),
               "batch depth outside the output view");
    const ShardExtent& extent = run.output.extents[depth];
    // The loop below stops at the logical end, so matrices in the padding would get no run; a
    // padded axis is refused instead.
    if (extent.logical_end != extent.physical_end) return invalid_plan();
    for (std::uint32_t index = extent.start; index < extent.logical_end; ++index) {
      // All levels share this buffer. Each level overwrites only its own entry, and the innermost
      // level reads them together.
      positions[depth] = index;
      ZEL_TRY_VOID(split_gemm_matrices(run, depth + 1, positions, batch_axes, runs));
    }
    return {};
  }
  KernelRun piece = run;
  // Cut to the batch axes in use, since narrow_batch aligns from the right and extra trailing
  // entries would shift every index.
  const auto recorded = positions.first(batch_axes);
  ZEL_TRY_VOID(narrow_batch(piece.output, recorded));
  for (graph::KernelOperand& operand : piece.inputs) {
    for (ShardView& view : operand.views) ZEL_TRY_VOID(narrow_batch(view, recorded));
  }
  runs.push_back(std::move(piece));
  return {};
}

// Cuts the output into column strips and the inner dimension of each strip into blocks, and
// appends one kernel run per strip and block. With 40 columns, a step of 16, an inner length of
// 100 and blocks of 64, the strips are 16, 16 and 8 wide and the blocks 64 and 36 long, which
// makes six runs. Runs appended before a failure stay in `operations`.
std::expected<void, ExpansionError> TileGraphBuilder::append_chunked_gemm(
    const mid::MidOperation& operation, const mid::primitive::Primitive::Compute& compute,
    graph::BlockValueId output_shard, std::vector<ShardView> views,
    std::vector<graph::BlockOperation>& operations) {
  const auto* spec = compute.kernel.get_if<TileKernelSpec::Gemm>();
  if (spec == nullptr || views.size() != 2) return invalid_plan();
  const mid::primitive::ProductAxes& axes = *compute.product;
  const ShardView& left = views[0];
  const ShardView& right = views[1];
  const graph::BlockValue& output = shard(output_shard);
  const std::uint16_t tile = output.tile;
  const auto layout_error = [](mid::layout::LayoutError error) {
    return ExpansionError{ExpansionError::Layout{std::move(error)}};
  };
  // Each axis is resolved against the rank of its own view, since the operands and the output may
  // differ in rank.
  ZEL_TRY_WITH(const std::size_t left_inner, axes.left_inner.resolve(left.extents.size()), layout_error);
  ZEL_TRY_WITH(const std::size_t right_inner, axes.right_inner.resolve(right.extents.size()), layout_error);
  ZEL_TRY_WITH(const std::size_t output_column, axes.output_column.resolve(output.extents.size()),
               layout_error);
  // A matrix needs two axes; a one-axis view has no companion axis.
  if (left.extents.size() < 2 || right.extents.size() < 2 || output.extents.size() < 2) return invalid_plan();
  const std::size_t left_row = companion(left_inner, left.extents.size());
  const std::size_t right_column = companion(right_inner, right.extents.size());
  const std::size_t output_row = companion(output_column, output.extents.size());

  const ShardExtent& left_row_extent = left.extents[left_row];
  const ShardExtent& output_row_extent = output.extents[output_row];
  const ShardExtent right_column_extent = right.extents[right_column];
  const ShardExtent& output_column_extent = output.extents[output_column];
  const ShardExtent left_inner_extent = left.extents[left_inner];
  const ShardExtent right_inner_extent = right.extents[right_inner];
  // Rows and columns must cover the same physical range in the operand and the output. The inner
  // axes need only equal lengths, because blocks are addressed by offset from each start: left [0,
  // 64) matches right [128, 192). A zero block or column count is refused because the loops below
  // would not advance.
  if (left_row_extent.start != output_row_extent.start ||
      left_row_extent.physical_end != output_row_extent.physical_end ||
      right_column_extent.start != output_column_extent.start ||
      right_column_extent.physical_end != output_column_extent.physical_end ||
      left_inner_extent.physical_size() != right_inner_extent.physical_size() || spec->inner_block == 0 ||
      spec->output_columns == 0) {
    return invalid_plan();
  }

  // A strip is at most as wide as the kernel's column count, and narrower if the output layout
  // groups fewer columns: 16 columns with a group of 8 give a step of 8.
  std::uint32_t step = spec->output_columns;
  if (const auto group = output.tensor_type->format.layout.order.gemm_output_group();
      group && *group < step) {
    step = *group;
  }
  // A layout group of zero would also make the step zero, and the column loop would never end.
  ZEL_ENSURE(step != 0, "assertion failed: step != 0");
  const graph::WorkProvenance provenance = operation_provenance(operation);
  const graph::BlockValueId left_shard = left.shard;
  const graph::BlockValueId right_shard = right.shard;
  const auto weights =
      shard(right_shard).tensor_type->format.layout.memory_class == mid::layout::MemoryClass::Zel21Interleaved
          ? mid::operator_::GemmWeightLoad::Interleaved
          : mid::operator_::GemmWeightLoad::Standard;
  // The physical length is used, so padding along the inner axis is multiplied too; the valid
  // count below leaves it out.
  const std::uint32_t inner_length = left_inner_extent.physical_size();

  // Half-open ranges throughout: no end − 1 in unsigned arithmetic.
  for (std::uint32_t column = right_column_extent.start; column < right_column_extent.physical_end;) {
    const std::uint32_t width = std::min(step, right_column_extent.physical_end - column);
    for (std::uint32_t offset = 0; offset < inner_length;) {
      const std::uint32_t length = std::min(spec->inner_block, inner_length - offset);
      const Narrowing left_narrowing[] = {
          {left_inner, left_inner_extent.start + offset, left_inner_extent.start + offset + length}};
      const Narrowing right_narrowing[] = {
          {right_inner, right_inner_extent.start + offset, right_inner_extent.start + offset + length},
          {right_column, column, column + width}};
      // Only the columns are narrowed, so all blocks of a strip write to the same output region.
      // That is why the later blocks must accumulate.
      const Narrowing output_narrowing[] = {{output_column, column, column + width}};
      ZEL_TRY(ShardView left_view, narrow_view(left_shard, left_narrowing));
      ZEL_TRY(ShardView right_view, narrow_view(right_shard, right_narrowing));
      ZEL_TRY(ShardView output_view, narrow_view(output_shard, output_narrowing));

      TileKernelSpec::Gemm chunk = *spec;
      // The kernel gets the sizes of this piece, which are smaller than the plan's for the last
      // block or strip.
      chunk.inner_block = length;
      chunk.output_columns = width;
      // The first block keeps the planned mode and later ones add to its result, so the runs of a
      // strip must stay in offset order.
      if (offset != 0) chunk.mode = mid::operator_::GemmKernelMode::Accumulate;
      chunk.weights = weights;

      // Counts from the run's own views, in wrapping 64-bit arithmetic.
      std::uint64_t rows = 1;
      // Two operations, a multiply and an add, per inner element. A length of 64 with an 8 × 16
      // output gives 2 · 64 · 8 · 16 = 16384, padding included.
      std::uint64_t padded = 2 * std::uint64_t{length};
      for (std::size_t axis = 0; axis < output_view.extents.size(); ++axis) {
        const ShardExtent& extent = output_view.extents[axis];
        padded *= extent.physical_size();
        // Every axis but the column counts here, batch axes included, by logical length; an empty
        // one makes the valid count zero.
        if (axis != output_column)
          rows *= extent.logical_end > extent.start ? extent.logical_end - extent.start : 0;
      }
      const std::uint64_t columns =
          std::min(valid_length(output_view.extents[output_column], axes.valid_columns),
                   valid_length(right_view.extents[right_column], axes.valid_columns));
      // With a valid inner end of 100 and unpadded operands both starting at 0, the block [64,
      // 128) counts 36 elements. A block wholly past the bound counts none but still runs.
      const std::uint64_t inner = std::min(valid_length(left_view.extents[left_inner], axes.valid_inner),
                                           valid_length(right_view.extents[right_inner], axes.valid_inner));
      const std::uint64_t valid = 2 * rows * columns * inner;

      std::vector<graph::KernelOperand> inputs;
      inputs.reserve(2);
      inputs.push_back(graph::KernelOperand{{std::move(left_view)}});
      inputs.push_back(graph::KernelOperand{{std::move(right_view)}});
      ZEL_TRY(KernelRun run,
              kernel_run(provenance, TileKernelSpec{chunk}, std::move(inputs), std::move(output_view)));
      // The valid count comes first, the padded count second.
      run.product_flops = std::pair{valid, padded};
      ZEL_TRY_VOID(append_kernel(operations, tile, std::move(run)));
      offset += length;
    }
    column += width;
  }
  return {};
}

}  // namespace zel_codegen::low::expand
