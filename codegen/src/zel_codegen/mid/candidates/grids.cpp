// Parallel-reduction GEMM grids: screening by closed-form proxies, the proxy frontier, and the plans built
// from the grids that survive it.
#include <algorithm>
#include <array>

#include "zel_codegen/mid/candidates.hpp"
#include "zel_codegen/mid/catalogue.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::mid::candidates {

using zel_codegen::graph::TensorShape;
using zel_codegen::mid::candidates::demand::OutputDemand;
using zel_codegen::mid::layout::Layout;
using zel_codegen::mid::layout::MemoryClass;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorAxis;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::GemmOrientation;
using zel_codegen::mid::operator_::LocalOperandStaging;
using zel_codegen::mid::operator_::MidOperator;
using zel_codegen::mid::operator_::OperatorPlan;
using zel_codegen::mid::operator_::ReductionStaging;
namespace {

using layout::AxisTiling;
using layout::Padding;
using operator_::GemmDistribution;
using operator_::OperatorDispatch;
using zel_platform::div_ceil;
// Saturating 64-bit cost arithmetic.
constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) noexcept {
  // A product too large for 64 bits sticks at the maximum, so an oversized grid fails the memory
  // limits instead of wrapping round to a small, attractive cost.
  return zel_platform::saturating_mul(a, b);
}
constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
  return zel_platform::saturating_add(a, b);
}

constexpr std::uint64_t kMemoryProxyLimit = zel_platform::ZEL21_TILE_MEMORY_BUDGET;  // a tile's budget
constexpr std::uint64_t kContiguousProxyLimit =
    zel_platform::ZEL21_INTERLEAVED_CAPACITY;  // one standard allocation

// The pointer leads into the layout's own list so that callers can edit the tiling in place; it
// must not be used once the layout has been moved from. Null means that the layout does not tile
// this axis.
AxisTiling* find_tiling(Layout& layout, const TensorAxis& axis) {
  for (AxisTiling& tiling : layout.tiling.axes) {
    if (tiling.axis == axis) return &tiling;
  }
  return nullptr;
}

// The product as the matrix unit sees it in one orientation.
struct GemmDimensions {
  std::uint64_t batch = 1;          // B: product of the left operand's batch extents (saturating)
  std::uint32_t rows = 0;           // R
  std::uint32_t columns = 0;        // C
  std::uint32_t inner_blocks = 0;   // IB
  std::uint32_t column_blocks = 0;  // CB
  std::uint32_t granule = 16;       // g: inner elements per block
  std::uint32_t element_bytes = 2;
  std::uint32_t n = 0;  // the output's column extent (N), for the swapped grouping
};

std::optional<GemmDimensions> gemm_dimensions(const MidOperator::Gemm& gemm,
                                              std::span<const TensorType> inputs,
                                              GemmOrientation orientation) {
  // The left operand is M × K and the right one K × N over their last two axes. Normal takes M as
  // rows and N as columns, swapped the reverse. For {1, 17, 64} by {64, 288} and a granule of 16,
  // normal gives 17 rows, 4 inner blocks and 18 column blocks; swapped gives 288 rows and 2 column
  // blocks.
  if (inputs.size() != 2 || inputs[0].shape.rank() < 2 || inputs[1].shape.rank() < 2) return std::nullopt;
  const TensorShape& left = inputs[0].shape;
  const TensorShape& right = inputs[1].shape;
  GemmDimensions dims;
  // A left operand of rank 2 skips the loop and keeps a batch of 1.
  for (std::size_t axis = 0; axis + 2 < left.rank(); ++axis) dims.batch = mul(dims.batch, left[axis]);
  const std::uint32_t m = left[left.rank() - 2];
  const std::uint32_t k = left[left.rank() - 1];
  dims.n = right[right.rank() - 1];
  const bool normal = orientation == GemmOrientation::Normal;
  dims.rows = normal ? m : dims.n;
  dims.columns = normal ? dims.n : m;
  dims.granule = gemm.multiply.is<Precision::F8F143>() ? 32 : 16;
  dims.element_bytes = gemm.multiply.element_size();
  dims.inner_blocks = div_ceil(k, dims.granule);
  dims.column_blocks = div_ceil(dims.columns, 16U);
  // Block counts are later narrowed to the 16-bit fields of a grid, so a larger product gets no
  // grids at all.
  if (dims.inner_blocks > 65535 || dims.column_blocks > 65535) return std::nullopt;
  return dims;
}

// Proxies of one grid; none when the grid is skipped.
std::optional<ParallelGridProxy> screen_grid(const GemmDimensions& dims, std::uint16_t tile_count,
                                             std::uint32_t c, std::uint32_t s, std::uint32_t column_blocks,
                                             bool grouped, bool swapped_grouped, std::uint32_t groups) {
  const std::uint32_t tiles = tile_count;
  // Rows take whatever tiles the splits and columns leave over, but never more than there are
  // rows. With 64 tiles, 2 splits and 3 columns that is 64 / 6 = 10, capped by the row count. The
  // caller keeps c × s within the tile count, so the quotient is at least 1.
  std::uint32_t r = std::min({dims.rows, 65535U, tiles / (s * c)});
  // In the swapped orientation the rows are the output's columns, so each group must get the same
  // number of row partitions. Rounding down gives 0 when there are fewer partitions than groups,
  // and the grid is skipped.
  if (swapped_grouped) r -= r % groups;
  if (r == 0) return std::nullopt;
  const std::uint32_t used = r * c * s;
  // A grid that leaves more than half of the tiles idle is not considered: of 64 tiles at least 32
  // must work.
  if (used < div_ceil(tiles, 2U)) return std::nullopt;
  // Rows held by the fullest tile. With groups, each group is cut into blocks of 16 that are dealt
  // over its own partitions: 288 rows in 4 groups over 8 partitions are 72 rows or 5 blocks per
  // group, at most 3 blocks or 48 rows per tile, against 36 rows without groups.
  const std::uint64_t rp = swapped_grouped
                               ? std::uint64_t{16} * div_ceil(div_ceil(dims.rows / groups, 16U), r / groups)
                               : div_ceil(dims.rows, r);
  const std::uint64_t cbp = div_ceil(column_blocks, c);
  const std::uint64_t ibs = div_ceil(dims.inner_blocks, s);
  // Refuses grids whose last split would get no inner blocks. With 4 blocks over 3 splits each
  // split takes 2, so the first two already hold all 4.
  if (ibs * (s - 1) >= dims.inner_blocks) return std::nullopt;

  const std::uint64_t b = dims.batch;
  const std::uint64_t ge = std::uint64_t{dims.granule} * dims.element_bytes;
  ParallelGridProxy proxy;
  // Block steps on one tile, each costing a part that grows with batch and rows plus a fixed 160.
  // With 6 column blocks, 2 inner blocks, 2 rows and batch 1 this is 12 × (8 + 160) = 2016.
  proxy.compute = mul(mul(cbp, ibs), add(mul(mul(std::uint64_t{4}, b), rp), std::uint64_t{160}));
  // The first term follows the tile's share of both operands, the second the partial results of
  // the other splits. For 6 column blocks, 2 rows, 2 inner blocks and 2 splits it is 8 × 2 + 2 × 1
  // × 6 = 28.
  proxy.traffic = add(mul(cbp + rp, ibs), mul(mul(rp, std::uint64_t{s - 1}), cbp));
  const std::uint64_t left_bytes = mul(mul(mul(b, rp), ibs), ge);
  const std::uint64_t weight_bytes = mul(mul(cbp * 16, ibs), ge);
  const std::uint64_t products = mul(mul(b, rp), cbp);
  // Takes the larger of two needs: both operands with 32 bytes per product, or 128 bytes per
  // product alone. With 2-byte elements, granule 16 and the same shares as above, 128 + 6144 + 32
  // × 12 = 6656 exceeds 128 × 12 = 1536.
  proxy.memory = std::max(add(add(left_bytes, weight_bytes), mul(std::uint64_t{32}, products)),
                          mul(std::uint64_t{128}, products));
  const std::uint64_t contiguous = add(weight_bytes, mul(std::uint64_t{32}, products));
  // The weights and results have a limit of their own beside the tile's total, so a grid can fit
  // the budget and still be refused here.
  if (proxy.memory > kMemoryProxyLimit || contiguous > kContiguousProxyLimit) return std::nullopt;
  proxy.idle_tiles = tiles - used;
  // None of these casts loses bits: rows are capped at 65535, columns and splits stay within the
  // 16-bit tile count, and the caller bounds the column blocks.
  proxy.rows = static_cast<std::uint16_t>(r);
  proxy.columns = static_cast<std::uint16_t>(c);
  proxy.splits = static_cast<std::uint16_t>(s);
  proxy.column_blocks = static_cast<std::uint16_t>(column_blocks);
  proxy.grouped = grouped;
  return proxy;
}

// Grid `a` must be no worse in all four proxies and better in at least one. Equal grids therefore
// do not dominate each other, and both can stay on the frontier.
bool proxy_dominates(const ParallelGridProxy& a, const ParallelGridProxy& b) {
  return a.compute <= b.compute && a.traffic <= b.traffic && a.memory <= b.memory &&
         a.idle_tiles <= b.idle_tiles &&
         (a.compute < b.compute || a.traffic < b.traffic || a.memory < b.memory ||
          a.idle_tiles < b.idle_tiles);
}

// Rounds the row axis of a layout to whole row pairs.
void pair_rows(AxisTiling& tiling) {
  // An odd size goes up by one, so 17 becomes 18 while 16 stays; the rows added this way are
  // filled with zeros.
  tiling.block_size += tiling.block_size % 2;
  tiling.padding_multiple += tiling.padding_multiple % 2;
  tiling.padding = Padding::Zero;
}

// Each group is padded to whole blocks separately, so that no block holds columns of two groups.
// The caller has to make sure that the width and the group count are not zero and that the groups
// divide the axis partitions.
void group_columns(AxisTiling& tiling, const GroupedOutputLayout& grouping) {
  tiling.block_size = grouping.block_width;
  tiling.padding_multiple = grouping.block_width;
  tiling.padding_groups = grouping.groups;
  tiling.shard_padding_multiple = 1;
  tiling.padding = Padding::Zero;
}

// Each grid fills its own counters, so the pool tasks share none; they are summed after all grids
// are built.
struct GridCounters {
  std::size_t generated_variants = 0;
  std::size_t generated_grouped_variants = 0;
};

// Every plan of one kept grid, in loop order: weight memory class, result pair, tile walk, staging, packing.
void build_grid_plans(const GridRequest& request, const MidOperator::Gemm& gemm, const GemmDimensions& dims,
                      GemmOrientation orientation, const ParallelGridProxy& grid,
                      std::vector<OperatorPlan>& out, GridCounters& counters) {
  const bool normal = orientation == GemmOrientation::Normal;
  const std::uint32_t r = grid.rows;
  const std::uint32_t c = grid.columns;
  const std::uint32_t s = grid.splits;
  // Inner elements per split, rounded up to whole granules: 4 blocks over 2 splits are 2 blocks,
  // or 32 elements at a granule of 16. A size beyond 16 bits cannot be passed to the layouts, so
  // such a grid adds no plans.
  const std::uint32_t inner_block = div_ceil(dims.inner_blocks, s) * dims.granule;
  if (inner_block > 65535) return;
  const auto inner = static_cast<std::uint16_t>(inner_block);
  // Columns per column partition in whole blocks of 16: 18 blocks over 3 partitions are 6 blocks,
  // or 96 columns.
  const std::uint32_t output_column_block = div_ceil(std::uint32_t{grid.column_blocks}, c) * 16;
  const auto tiles = static_cast<std::uint16_t>(r * c * s);
  const auto r16 = static_cast<std::uint16_t>(r);
  const auto c16 = static_cast<std::uint16_t>(c);
  const auto s16 = static_cast<std::uint16_t>(s);

  // Result grids: 1 × 1 first; splits folded into the result when a distributed result is allowed.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs{{1, 1}};
  // A partition can be cut into no more result rows than it is sure to hold, nor into more than
  // there are splits. For 17 rows over 10 partitions the limit is 1.
  const std::uint32_t row_room = std::min({dims.rows / r, 65535U, s});
  if (request.distributed_result_allowed) {
    for (std::uint32_t rr = 1; rr <= row_room; ++rr) {
      // Only pairs whose product is exactly `s` are listed, so each split tile keeps one piece of
      // the result. With 2 splits, a row limit of 1 and 6 column blocks per partition this adds 1
      // × 2. As screened grids have at least 2 splits, 1 × 1 is not listed twice.
      if (s % rr == 0 && s / rr <= dims.column_blocks / c) pairs.emplace_back(rr, s / rr);
    }
  }
  if (request.constraint != nullptr) {
    const std::pair<std::uint32_t, std::uint32_t> pinned{request.constraint->result_row_partitions,
                                                         request.constraint->result_column_partitions};
    // A pinned pair may use fewer pieces than there are splits, which the loop above does not
    // produce, and it is tried even when distributed results are not allowed. It still has to fit
    // the grid and is not added a second time.
    if (pinned.first <= row_room && pinned.second <= std::min(dims.column_blocks / c, s) &&
        pinned.first * pinned.second <= s && std::find(pairs.begin(), pairs.end(), pinned) == pairs.end()) {
      pairs.push_back(pinned);
    }
  }
  // Holds one staging under a constraint and two otherwise. It is never empty, and the plan loop
  // relies on its last index.
  std::vector<ReductionStaging> stagings;
  if (request.constraint != nullptr) {
    stagings.push_back(request.constraint->reduction_staging);
  } else {
    stagings = {ReductionStaging{ReductionStaging::Complete{}},
                ReductionStaging{ReductionStaging::Streamed{}}};
  }
  const std::uint8_t packing = request.config.packed_output_mode;
  // Plans are large and dear to move: room for every plan this grid can add (two weight classes, two
  // output orders, a packed variant beside each), grown geometrically across the grids of one request.
  const std::size_t most = out.size() + 8 * pairs.size() * stagings.size();
  if (most > out.capacity()) out.reserve(std::max(most, 2 * out.capacity()));
  // The rows of the grid lie on the output's second-last axis in the normal orientation and on its
  // last axis when swapped.
  const TensorAxis row_axis = TensorAxis::from_end(normal ? 2 : 1);
  const std::uint32_t row_extent =
      normal ? request.output_shape.dims.at(request.output_shape.rank() - 2) : dims.n;
  // The weights are the operand that carries the grid's columns: the right input normally, the
  // left one when swapped.
  const std::size_t weight = normal ? 1 : 0;

  for (const MemoryClass weight_class : {MemoryClass::Zel21Standard, MemoryClass::Zel21Interleaved}) {
    Layout left;
    Layout right;
    if (normal) {
      left = Layout::amp_left_parallel_grid(inner, tiles, r16, c16, s16);
      right = Layout::block_major_matrix_storage(inner, output_column_block, c16, s16, 1, weight_class);
    } else {
      left = Layout::transposed_block_major_matrix_storage(inner, output_column_block, c16, s16, r16,
                                                           weight_class);
      right = Layout::amp_transposed_left_parallel_grid(inner, tiles, r16, c16, s16);
    }
    Layout& weights = normal ? right : left;
    // Sets the block of the weights' column axis to 16, whatever width the builder was given, so
    // that columns are dealt in single blocks and not in one wide block per partition. The normal
    // output gets the same setting below.
    if (AxisTiling* columns = find_tiling(weights, TensorAxis::from_end(normal ? 1 : 2))) {
      columns->block_size = 16;
      columns->padding_multiple = 16;
      columns->padding = Padding::Zero;
    }

    for (const auto& [rrp, rcp] : pairs) {
      // The result pair refines the grid, so 10 × 3 with a 1 × 2 result has 10 × 6 partitions. The
      // casts hold because the pair's product never exceeds the splits, which keeps the result
      // tiles within the grid's own.
      const auto result_rows = static_cast<std::uint16_t>(r * rrp);
      const auto result_columns = static_cast<std::uint16_t>(c * rcp);
      const auto result_tiles = static_cast<std::uint16_t>(r * rrp * c * rcp);
      // With a single row or column both walks visit the tiles in the same order, so the second
      // would only repeat the first plan. Results spread over the splits keep the first walk.
      const bool column_major_allowed = rrp == 1 && rcp == 1 && r >= 2 && c >= 2;
      for (const bool column_major : {false, true}) {
        if (column_major && !column_major_allowed) continue;
        Layout output;
        if (normal) {
          output = Layout::amp_left_result_grid(rcp >= 2 ? 16 : output_column_block, result_tiles,
                                                result_rows, result_columns, column_major);
          if (AxisTiling* columns = find_tiling(output, TensorAxis::from_end(1))) {
            columns->block_size = 16;
            columns->padding_multiple = 16;
            columns->padding = Padding::Zero;
          }
        } else {
          output = Layout::amp_transposed_left_result_grid(16, result_tiles, result_rows, result_columns,
                                                           column_major);
        }
        // The operand edits of this result grid are decided here and made on each plan's own copy of the
        // operand layouts, so the shared `left` and `right` are never copied for them.
        AxisTiling* rows = find_tiling(output, row_axis);
        if (rows != nullptr) {
          // Rows are dealt in pairs from here on, so there must be a pair for each partition. An
          // extent of 17 makes 9 pairs; 10 partitions would leave one without rows, and the
          // variant is dropped.
          if (rows->partitions > div_ceil(row_extent, 2U)) continue;
          pair_rows(*rows);
        }
        // Kept as a flag because `output` may be moved into a plan below, after which `rows` must
        // not be followed.
        const bool paired_rows = rows != nullptr;
        if (grid.grouped) {
          const auto& grouping = request.grouping;
          // Besides needing a grouping, this keeps a zero group count away from the remainders
          // below.
          if (!grouping || grouping->block_width == 0 || grouping->groups == 0) continue;
          AxisTiling* right_columns = find_tiling(right, TensorAxis::from_end(1));
          AxisTiling* output_columns = find_tiling(output, TensorAxis::from_end(1));
          // The groups must divide the column partitions on both sides, or one partition would
          // hold columns of two groups. In either orientation the right operand is the one whose
          // last axis is the output's.
          if (right_columns == nullptr || output_columns == nullptr ||
              right_columns->partitions % grouping->groups != 0 ||
              output_columns->partitions % grouping->groups != 0) {
            continue;
          }
          group_columns(*output_columns, *grouping);
        }

        for (std::size_t index = 0; index < stagings.size(); ++index) {
          const OperatorDispatch dispatch{
              OperatorDispatch::BlockedGemm{inner_block, output_column_block, orientation,
                                            GemmDistribution{GemmDistribution::ParallelReduction{
                                                r16, c16, s16, static_cast<std::uint16_t>(rrp),
                                                static_cast<std::uint16_t>(rcp), stagings[index]}}}};
          // The last staging takes `output` itself and the earlier ones a copy, which saves one
          // copy of the layout per result grid. Nothing may read `output` after that point.
          const bool last = index + 1 == stagings.size();
          OperatorPlan plan = catalogue::gemm_plan(MidOperator{gemm}, left, right,
                                                   last ? std::move(output) : Layout(output), 16, dispatch)
                                  .plan;
          std::vector<operator_::OperandRequirement>& operands = plan.requirements.inputs;
          if (paired_rows) {
            // The operand that carries the rows, left in the normal orientation and right when
            // swapped, gets the same rounding to pairs as the output. Without it the two would cut
            // their rows at different places.
            if (AxisTiling* operand_rows = find_tiling(operands[normal ? 0 : 1].format.layout, row_axis))
              pair_rows(*operand_rows);
          }
          // The lookup is not checked again here: the test above found this axis in `right`, and
          // the plan must carry that tiling over.
          if (grid.grouped)
            group_columns(*find_tiling(operands[1].format.layout, TensorAxis::from_end(1)),
                          *request.grouping);
          operands[weight].local_staging =
              column_major ? LocalOperandStaging::MatchRemote : LocalOperandStaging::Direct;

          // Only plans the operands support are listed: the shortlist that follows keeps a fixed number, and
          // a plan dropped after it would leave its place empty (the enumeration filters likewise).
          const auto emit = [&](OperatorPlan&& built) {
            if (!built.supports(request.input_types, request.output_shape)) return;
            ++counters.generated_variants;
            if (has_grouped_output(built)) ++counters.generated_grouped_variants;
            out.push_back(std::move(built));
          };
          // With packing off, or automatic without a grouping, only the plain plan is listed.
          // Automatic with a grouping lists the packed plan too when it is wanted, and any other
          // mode lists packed plans alone, so a plan that cannot be packed adds nothing.
          if (packing == PipelineConfig::PACKED_OUTPUT_OFF ||
              (packing == PipelineConfig::PACKED_OUTPUT_AUTOMATIC && !request.grouping)) {
            emit(std::move(plan));
          } else if (packing == PipelineConfig::PACKED_OUTPUT_AUTOMATIC) {
            // The packed plan is derived while `plan` is still whole and is listed ahead of it. It
            // is kept only if some consumer could read it directly, so an empty demand list leaves
            // the plain plan alone.
            if (auto packed = packed_gemm_output(plan, request.output_shape)) {
              const Layout& packed_output = packed->requirements.output.format.layout;
              const bool wanted = std::any_of(
                  request.demands.begin(), request.demands.end(),
                  [&](const OutputDemand& d) { return d.matches(packed_output, request.output_shape); });
              if (wanted) emit(std::move(*packed));
            }
            emit(std::move(plan));
          } else if (auto packed = packed_gemm_output(plan, request.output_shape)) {
            emit(std::move(*packed));
          }
        }
      }
    }
  }
}

}  // namespace

// Blocks needed when each group is padded separately. 288 columns in 4 groups are 72 each, which
// at a width of 16 is 5 blocks per group and 20 in all, against 18 without groups. The product is
// formed in 64 bits and cannot overflow.
std::optional<std::uint64_t> grouped_column_blocks(GemmOrientation orientation, std::uint32_t column_extent,
                                                   const std::optional<GroupedOutputLayout>& grouping) {
  if (orientation != GemmOrientation::Normal || !grouping || grouping->block_width == 0 ||
      grouping->groups == 0 || column_extent % grouping->groups != 0) {
    return std::nullopt;
  }
  return std::uint64_t{div_ceil(column_extent / grouping->groups, grouping->block_width)} * grouping->groups;
}

std::vector<ParallelGridProxy> screen_parallel_grids(const MidOperator::Gemm& gemm, std::uint16_t tile_count,
                                                     std::span<const TensorType> input_types,
                                                     GemmOrientation orientation,
                                                     const std::optional<GroupedOutputLayout>& grouping) {
  std::vector<ParallelGridProxy> grids;
  const auto dims = gemm_dimensions(gemm, input_types, orientation);
  if (!dims) return grids;
  const std::uint32_t tiles = tile_count;
  const std::uint32_t groups = grouping ? grouping->groups : 0;
  const auto grouped_blocks = grouped_column_blocks(orientation, dims->columns, grouping);
  // The grouped count must fit 16 bits and cover at least the ungrouped blocks of 16. For 288
  // columns in 4 groups, a width of 16 gives 20 against 18 and passes; a width of 64 gives 2 × 4 =
  // 8 and is refused.
  const bool grouped_usable =
      grouped_blocks && *grouped_blocks < 65536 && *grouped_blocks >= dims->column_blocks;
  const auto v = grouped_usable ? static_cast<std::uint32_t>(*grouped_blocks) : 0U;
  // Swapped grouping acts on the rows, which are the output's columns there. The grouped block
  // count above is empty in that orientation, so at most one of the two forms is in use.
  const bool swapped_grouping =
      orientation == GemmOrientation::Swapped && grouping && groups != 0 && dims->n % groups == 0;

  // Grouping can raise the column limit above the ungrouped block count, which is why the loop
  // checks that count again before it screens an ungrouped grid.
  const std::uint32_t column_limit = grouped_usable ? v : dims->column_blocks;
  // Splits start at 2, since with a single split there are no partial results to reduce across
  // tiles. The bounds keep c × s within the tile count, as the row computation needs.
  for (std::uint32_t s = 2; s <= std::min(tiles, dims->inner_blocks); ++s) {
    for (std::uint32_t c = 1; c <= std::min(column_limit, tiles / s); ++c) {
      if (c <= dims->column_blocks) {
        if (auto proxy = screen_grid(*dims, tile_count, c, s, dims->column_blocks, false, false, groups)) {
          grids.push_back(*proxy);
        }
      }
      // The same columns and splits can yield both an ungrouped and a grouped grid. Normal
      // grouping needs the columns to be a multiple of the groups; swapped grouping tries each
      // column count and has the rows rounded instead.
      if (grouped_usable && c % groups == 0) {
        if (auto proxy = screen_grid(*dims, tile_count, c, s, v, true, false, groups))
          grids.push_back(*proxy);
      } else if (swapped_grouping) {
        if (auto proxy = screen_grid(*dims, tile_count, c, s, dims->column_blocks, true, true, groups)) {
          grids.push_back(*proxy);
        }
      }
    }
  }
  return grids;
}

// Builds the frontier in one pass: a grid dominated by a kept one is passed over, otherwise it
// removes the kept ones it dominates and joins them. No kept grid then dominates another of its
// family.
std::vector<ParallelGridProxy> parallel_grid_frontier(std::span<const ParallelGridProxy> grids) {
  std::vector<ParallelGridProxy> kept;
  for (const ParallelGridProxy& grid : grids) {
    // Grids compete only at equal split count and equal grouping, so a cheap 2-split grid cannot
    // push out the 4-split ones, nor an ungrouped grid a grouped one.
    const auto same_family = [&](const ParallelGridProxy& other) {
      return other.splits == grid.splits && other.grouped == grid.grouped;
    };
    const bool dominated = std::any_of(kept.begin(), kept.end(), [&](const ParallelGridProxy& other) {
      return same_family(other) && proxy_dominates(other, grid);
    });
    if (dominated) continue;
    std::erase_if(kept, [&](const ParallelGridProxy& other) {
      return same_family(other) && proxy_dominates(grid, other);
    });
    kept.push_back(grid);
  }
  // Sorts by cost first and by shape on a tie, so the order of equally priced grids does not hang
  // on how they were met.
  std::stable_sort(kept.begin(), kept.end(), [](const ParallelGridProxy& a, const ParallelGridProxy& b) {
    return std::tie(a.compute, a.traffic, a.memory, a.idle_tiles, a.rows, a.columns, a.splits, a.grouped) <
           std::tie(b.compute, b.traffic, b.memory, b.idle_tiles, b.rows, b.columns, b.splits, b.grouped);
  });
  return kept;
}

// Screens the grids, narrows them to the constrained shape or the frontier, builds the plans of
// each and then filters or prices them. An operator other than GEMM, unusable inputs or an output
// of rank below 2 give an empty list.
std::vector<OperatorPlan> priced_parallel_reduction_candidates_for_orientation(const GridRequest& request,
                                                                               const PlanPricing& pricing,
                                                                               GemmOrientation orientation) {
  const auto* gemm = request.operator_.get_if<MidOperator::Gemm>();
  if (gemm == nullptr) return {};
  const auto dims = gemm_dimensions(*gemm, request.input_types, orientation);
  if (!dims || request.output_shape.rank() < 2) return {};

  const std::vector<ParallelGridProxy> screened =
      screen_parallel_grids(*gemm, request.tile_count, request.input_types, orientation, request.grouping);
  std::vector<ParallelGridProxy> kept;
  // A constraint picks its grid from all screened ones and bypasses the frontier, which could have
  // dropped it as dominated. In the other orientation nothing is kept, and the result is empty.
  if (request.constraint != nullptr) {
    const GemmPlanConstraint& constraint = *request.constraint;
    if (constraint.orientation == orientation) {
      std::copy_if(
          screened.begin(), screened.end(), std::back_inserter(kept), [&](const ParallelGridProxy& grid) {
            return grid.rows == constraint.row_partitions && grid.columns == constraint.column_partitions &&
                   grid.splits == constraint.inner_partitions;
          });
    }
  } else {
    kept = parallel_grid_frontier(screened);
  }

  // The grids are independent: each one's plans are built on the pool, and the list is read in grid order,
  // so it is the same on any thread count. The plans stay in their grid's list; only the kept ones move.
  struct GridPlans {
    std::vector<OperatorPlan> plans;
    GridCounters counters;
  };
  std::vector<GridPlans> per_grid = zel_platform::pool::map(kept, [&](const ParallelGridProxy& grid) {
    GridPlans built;
    build_grid_plans(request, *gemm, *dims, orientation, grid, built.plans, built.counters);
    return built;
  });
  GridCounters counters;
  // The pointers lead into the lists in `per_grid`, which must neither grow nor go away until the
  // chosen plans have been moved out.
  std::vector<OperatorPlan*> listed;
  for (GridPlans& grid : per_grid) {
    counters.generated_variants += grid.counters.generated_variants;
    counters.generated_grouped_variants += grid.counters.generated_grouped_variants;
    for (OperatorPlan& plan : grid.plans) listed.push_back(&plan);
  }

  std::vector<OperatorPlan> plans;
  if (request.constraint != nullptr) {
    for (OperatorPlan* plan : listed) {
      // Matching the grid shape is not enough: one grid yields several memory classes, result
      // pairs and walks, so each finished plan is checked against the whole constraint.
      if (satisfies_gemm_plan_constraint(*plan, *request.constraint)) plans.push_back(std::move(*plan));
    }
  } else {
    // A configured beam width of 0 counts as 1, so retention is always asked for at least one
    // plan.
    const std::size_t width = std::max<std::uint64_t>(request.config.planning_beam_width, 1);
    plans = retain_listed_candidates(listed, request.input_types, request.output_shape, pricing, width,
                                     request.demands);
  }

  ZEL_LOG_DEBUG("zel_codegen::mid::candidates", "retained parallel GEMM candidates",
                ZEL_FIELD_DEBUG(orientation, orientation), ZEL_FIELD(generated_grids, screened.size()),
                ZEL_FIELD(proxy_frontier_grids, kept.size()),
                ZEL_FIELD(generated_variants, counters.generated_variants),
                ZEL_FIELD(generated_grouped_variants, counters.generated_grouped_variants),
                ZEL_FIELD(retained_grouped_variants, static_cast<std::size_t>(std::count_if(
                                                         plans.begin(), plans.end(), has_grouped_output))),
                ZEL_FIELD(retained_variants, plans.size()));
  return plans;
}

std::vector<OperatorPlan> priced_parallel_reduction_candidates(const GridRequest& request,
                                                               const PlanPricing& pricing) {
  // The two orientations are independent and about equally dear: side by side, then `Normal` first.
  constexpr std::array orientations{GemmOrientation::Normal, GemmOrientation::Swapped};
  std::vector<std::vector<OperatorPlan>> per_orientation =
      zel_platform::pool::map(orientations, [&](GemmOrientation orientation) {
        return priced_parallel_reduction_candidates_for_orientation(request, pricing, orientation);
      });
  std::vector<OperatorPlan> plans = std::move(per_orientation[0]);
  // The lists are joined as they are, without a second retention across orientations. Under a
  // constraint at most one of them has plans.
  plans.insert(plans.end(), std::make_move_iterator(per_orientation[1].begin()),
               std::make_move_iterator(per_orientation[1].end()));
  return plans;
}

}  // namespace zel_codegen::mid::candidates
