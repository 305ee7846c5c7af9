// Matrix products: the blocked GEMM of a `Gemm` operator (output-stationary or parallel reduction) and the
// distributed batched product on an explicit tile grid that attention uses.
#include <algorithm>
#include <utility>

#include "zel_codegen/mid/implementation/detail.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::mid::implementation {

using zel_codegen::mid::layout::TensorTiling;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::OperatorPlan;
using zel_codegen::mid::operator_::ProductGrid;
using zel_codegen::mid::operator_::TileKernelSpec;
using zel_codegen::mid::primitive::Primitive;
using zel_codegen::mid::primitive::ProductAxes;

using detail::first_naming;
using detail::fit16;
using detail::from_start;
using detail::with_extent;
using layout::AmpOrder;
using layout::AxisTiling;
using layout::BlockMajorOrder;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Padding;
using layout::TensorAxis;
using layout::TensorFormat;
using operator_::GemmDistribution;
using operator_::GemmKernelMode;
using operator_::GemmOrientation;
using operator_::GemmWeightLoad;
using operator_::LocalOperandStaging;
using operator_::MidOperator;
using operator_::OperatorDispatch;
using operator_::ReductionStaging;

namespace {

// Which input feeds each kernel operand and which axes play which role, by orientation.
struct Roles {
  MidValueId left;
  MidValueId right;
  // The right operand's requirement is the other of the first two entries, 1 − requirement_left.
  std::size_t requirement_left = 0;  // entry of the plan's input requirements for the left operand
  std::size_t left_inner = 0;
  std::size_t left_row = 0;
  std::size_t right_inner = 0;
  std::size_t right_column = 0;
  std::size_t output_row = 0;
  std::size_t output_column = 0;
  // Counted from the end, so it still names the column after with_inner_groups has put a group
  // axis in front of the product.
  TensorAxis product_column;
};

// The kernel computes output[row, column] as the sum over k of left[row, k] × right[k, column].
// Swapped computes the transposed product instead: for inputs {m, k} and {k, n}, value 1 becomes
// the left operand with rows n, value 0 the right one with columns m, and the output's last axis
// acts as the row. The tensors keep their shapes; only the axis roles change. All ranks must be at
// least 2, or the subtractions wrap.
Roles roles(GemmOrientation orientation, std::size_t left_rank, std::size_t right_rank,
            std::size_t output_rank) {
  const bool swapped = orientation == GemmOrientation::Swapped;
  const std::size_t o = swapped ? 1 : 0;
  return Roles{MidValueId{static_cast<std::uint32_t>(o)},
               MidValueId{static_cast<std::uint32_t>(1 - o)},
               o,
               swapped ? left_rank - 2 : left_rank - 1,
               swapped ? left_rank - 1 : left_rank - 2,
               swapped ? right_rank - 1 : right_rank - 2,
               swapped ? right_rank - 2 : right_rank - 1,
               swapped ? output_rank - 1 : output_rank - 2,
               swapped ? output_rank - 2 : output_rank - 1,
               TensorAxis::from_end(static_cast<std::uint16_t>(swapped ? 2 : 1))};
}

// The type with a leading axis of `parts` inner groups: every tiling moves up one axis and the groups are cut
// at `group_stride`. Tilings naming `strided_axis` get `strided_stride`, the others `other_stride` (keeps
// theirs when absent). None when a tiling names no axis.
std::optional<TensorType> with_inner_groups(TensorType type, std::uint16_t parts, std::uint16_t group_stride,
                                            Padding group_padding, std::uint16_t tile_count,
                                            std::optional<std::size_t> strided_axis,
                                            std::uint16_t strided_stride,
                                            std::optional<std::uint16_t> other_stride) {
  // The rank before the insertion: tilings must be resolved against the old shape, then moved up.
  // strided_axis is likewise numbered without the group axis.
  const std::size_t rank = type.shape.rank();
  for (AxisTiling& tiling : type.format.layout.tiling.axes) {
    const auto named = tiling.axis.index_in(rank);
    if (!named) return std::nullopt;
    // An axis counted from the end becomes one counted from the start here, so all tilings use the
    // same numbering afterwards.
    tiling.axis = from_start(*named + 1);
    if (strided_axis && *named == *strided_axis) {
      tiling.tile_stride = strided_stride;
    } else if (other_stride) {
      tiling.tile_stride = other_stride;
    }
  }
  type.shape.dims.insert(type.shape.dims.begin(), parts);
  type.format.layout.tiling.axes.push_back(AxisTiling::simple(
      {.axis = from_start(0), .partitions = parts, .padding = group_padding, .tile_stride = group_stride}));
  type.format.layout.tiling.tile_count = tile_count;
  return type;
}

}  // namespace

// Picks one of three routes. Parallel reduction splits the inner axis over tiles and sums the
// partial products. Otherwise the operands follow the output's grid: if both already lie as
// needed, one product on the inputs themselves is enough, and if not, the inner axis is worked off
// block by block. None means the plan is for another operator or cannot be laid out. A Gemm plan
// must carry a BlockedGemm dispatch.
std::optional<MidValueId> Builder::gemm(const OperatorPlan& plan, const TensorType& output) {
  const auto* gemm = plan.operator_.get_if<MidOperator::Gemm>();
  if (gemm == nullptr) return std::nullopt;
  const auto& dispatch = *plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  ZEL_ENSURE(plan.requirements.inputs.size() >= 2, "a GEMM plan needs two operand requirements");
  ZEL_ENSURE(dispatch.inner_block != 0, "a GEMM plan needs a nonzero inner block");

  const std::size_t output_rank = output.shape.rank();
  const std::size_t first_rank = type_of(MidValueId{0}).shape.rank();
  const std::size_t second_rank = type_of(MidValueId{1}).shape.rank();
  const bool swapped = dispatch.orientation == GemmOrientation::Swapped;
  const std::size_t left_rank = swapped ? second_rank : first_rank;
  const std::size_t right_rank = swapped ? first_rank : second_rank;
  ZEL_ENSURE(left_rank >= 2 && right_rank >= 2 && output_rank >= 2, "GEMM operands need at least two axes");
  const Roles role = roles(dispatch.orientation, left_rank, right_rank, output_rank);

  // Copies: the builder's value table grows below.
  const TensorType left = type_of(role.left);
  const TensorType right = type_of(role.right);
  const auto& left_requirement = plan.requirements.inputs[role.requirement_left];
  const auto& right_requirement = plan.requirements.inputs[1 - role.requirement_left];
  const bool half_multiply = gemm->multiply.is<layout::Precision::F16>();

  // The products of one plan differ only in whether they start a result or add to one.
  const auto kernel = [&](GemmKernelMode mode) {
    return TileKernelSpec{TileKernelSpec::Gemm{gemm->multiply, gemm->accumulate, mode,
                                               GemmWeightLoad::Standard, dispatch.inner_block,
                                               dispatch.output_column_block}};
  };
  const ProductAxes product{from_start(role.left_inner), from_start(role.right_inner), role.product_column,
                            std::nullopt, std::nullopt};

  if (const auto* parallel = dispatch.distribution.get_if<GemmDistribution::ParallelReduction>()) {
    // Two operand copies, the partial products and their sum.
    reserve(4);
    const TensorType left_required{left.shape, left_requirement.format};
    const MidValueId left_value = materialize(role.left, left_required, {}, true);

    TensorType partial = plan.dispatch.gemm_partial_tensor(output);
    const auto& left_axes = left_required.format.layout.tiling.axes;
    auto& partial_axes = partial.format.layout.tiling.axes;
    // Both row cuts must exist: the left one is the source, the partial one the place it is
    // written to.
    const AxisTiling* left_row = first_naming(left_axes, left_rank, role.left_row);
    AxisTiling* partial_row = first_naming(partial_axes, output_rank, role.output_row);
    if (left_row == nullptr || partial_row == nullptr) return std::nullopt;
    // The partial rows follow the left operand's row cut.
    *partial_row = *left_row;
    // The copied cut still names the left operand's axis. With a left operand of rank 2 and an
    // output of rank 3 the row is axis 0 in one and axis 1 in the other.
    partial_row->axis = from_start(role.output_row);
    const AxisTiling* left_inner = first_naming(left_axes, left_rank, role.left_inner);
    const AxisTiling* partial_column = first_naming(partial_axes, output_rank, role.output_column);
    if (left_inner == nullptr || partial_column == nullptr) return std::nullopt;

    const std::uint64_t rows = parallel->row_partitions;
    const std::uint64_t columns = parallel->column_partitions;
    const std::uint64_t inner = parallel->inner_partitions;
    if (!fit16(rows * columns)) return std::nullopt;
    // Tile counts are 16-bit. For example, 8 row, 16 column and 4 inner parts need 512 tiles.
    const auto tiles = fit16(rows * columns * inner);
    if (!tiles) return std::nullopt;

    // Taken by copy while the partial type is intact; it is moved away further down. Using the
    // partials' column cut makes each tile hold just the weight columns it produces.
    AxisTiling weight_columns = *partial_column;
    weight_columns.axis = from_start(role.right_column);
    weight_columns.tile_stride = 1;
    // The weight splits its inner axis exactly where the left operand does, so both hold the same
    // k range on a tile.
    AxisTiling weight_inner = *left_inner;
    weight_inner.axis = from_start(role.right_inner);
    weight_inner.tile_stride = parallel->column_partitions;
    const TensorType weight{
        right.shape,
        TensorFormat{right_requirement.format.precision,
                     Layout{right_requirement.format.layout.order,
                            TensorTiling{*tiles, parallel->row_partitions, {weight_columns, weight_inner}},
                            half_multiply ? MemoryClass::Zel21Interleaved
                                          : right_requirement.format.layout.memory_class}}};
    // Only this copy lets the plan's staging choice decide the last argument; the other copies in
    // these recipes pass true.
    const MidValueId right_value =
        materialize(role.right, weight, {}, right_requirement.local_staging == LocalOperandStaging::Direct);

    // Inner group i, row part p and column part c of the partials lie on tile c + C·i + C·I·p.
    const auto row_stride = fit16(columns * inner);
    if (!row_stride) return std::nullopt;
    // With C = 2 and I = 3 the row stride is 6, so group 1, row part 2 and column part 1 meet on
    // tile 1 + 2·1 + 6·2 = 15. The weight's strides follow the same formula, which is what brings
    // matching shards together.
    auto extended =
        with_inner_groups(std::move(partial), parallel->inner_partitions, parallel->column_partitions,
                          Padding::Reject, *tiles, role.output_row, *row_stride, std::uint16_t{1});
    if (!extended) return std::nullopt;
    const MidValueId partials = compute({left_value, right_value}, std::move(*extended),
                                        kernel(GemmKernelMode::Initialize), product, std::nullopt);
    // Axis 0 is the inner-group axis added above; summing over it leaves the output's own shape.
    return emit({partials}, output, Primitive{Primitive::Sum{0, parallel->reduction_staging}});
  }

  // Output-stationary: the operands follow the output's grid along their row (column) and batch axes.
  auto left_tiling =
      project_grid(output, left_rank, role.output_row, static_cast<std::uint16_t>(role.left_row));
  auto right_tiling =
      project_grid(output, right_rank, role.output_column, static_cast<std::uint16_t>(role.right_column));
  if (!left_tiling || !right_tiling) return std::nullopt;
  // The output has no inner axis to project from, so a cut of it can only come from the plan's
  // requirement. The same holds for the right operand below.
  if (const AxisTiling* inner =
          first_naming(left_requirement.format.layout.tiling.axes, left_rank, role.left_inner)) {
    left_tiling->axes.push_back(*inner);
  }
  if (const AxisTiling* inner =
          first_naming(right_requirement.format.layout.tiling.axes, right_rank, role.right_inner)) {
    right_tiling->axes.push_back(*inner);
  }
  const auto operand = [](const TensorType& type, const TensorFormat& required, TensorTiling tiling) {
    return TensorType{type.shape,
                      TensorFormat{required.precision, Layout{required.layout.order, std::move(tiling),
                                                              required.layout.memory_class}}};
  };
  TensorType left_operand = operand(left, left_requirement.format, std::move(*left_tiling));
  TensorType right_operand = operand(right, right_requirement.format, std::move(*right_tiling));

  // same_distribution leaves element order out, so order is compared separately. When all of it
  // matches, the inputs feed one product without any copy.
  if (same_distribution(left_operand, left) && same_distribution(right_operand, right) &&
      left_operand.format.layout.order == left.format.layout.order &&
      right_operand.format.layout.order == right.format.layout.order) {
    return compute({role.left, role.right}, output, kernel(GemmKernelMode::Initialize), product,
                   std::nullopt);
  }

  // Blocked: each step multiplies one inner block, zero-padded to the whole block, into the previous result.
  const auto block_inner = [&](TensorType& type, std::size_t rank, std::size_t axis) {
    auto& axes = type.format.layout.tiling.axes;
    axes.erase(std::remove_if(axes.begin(), axes.end(),
                              [&](const AxisTiling& tiling) { return tiling.axis.index_in(rank) == axis; }),
               axes.end());
    axes.push_back(AxisTiling::simple(
        {.axis = from_start(axis), .block_size = dispatch.inner_block, .padding = Padding::Zero}));
  };
  block_inner(left_operand, left_rank, role.left_inner);
  block_inner(right_operand, right_rank, role.right_inner);
  if (half_multiply) right_operand.format.layout.memory_class = MemoryClass::Zel21Interleaved;

  // An extent of 1000 with an inner block of 384 gives three steps at offsets 0, 384 and 768 with
  // extents 384, 384 and 232.
  const std::uint32_t inner_extent = left.shape[role.left_inner];
  const std::uint64_t blocks = zel_platform::div_ceil<std::uint64_t>(inner_extent, dispatch.inner_block);
  // An empty inner axis has no step that could initialise the output.
  if (blocks == 0) return std::nullopt;
  // Two operand copies and one product per block.
  reserve(3 * blocks);
  std::optional<MidValueId> previous;
  for (std::uint64_t block = 0; block < blocks; ++block) {
    // The offset stays below the inner extent for each block, so it fits 32 bits and the
    // subtraction below cannot wrap.
    const auto offset = static_cast<std::uint32_t>(block * dispatch.inner_block);
    const std::uint32_t extent = std::min(inner_extent - offset, dispatch.inner_block);
    std::vector<std::uint32_t> left_offsets(left_rank, 0);
    left_offsets[role.left_inner] = offset;
    std::vector<std::uint32_t> right_offsets(right_rank, 0);
    right_offsets[role.right_inner] = offset;
    // The type's extent gives the length of the slice and the offsets say where it starts in the
    // source; both operands must use the same inner offset.
    const MidValueId left_block = materialize(role.left, with_extent(left_operand, role.left_inner, extent),
                                              std::move(left_offsets), true);
    const MidValueId right_block = materialize(
        role.right, with_extent(right_operand, role.right_inner, extent), std::move(right_offsets), true);
    // The first step starts the result and has no predecessor. Each later one receives the
    // previous product and adds to it, so the steps form a chain that must stay in order.
    previous = compute({left_block, right_block}, output,
                       kernel(block == 0 ? GemmKernelMode::Initialize : GemmKernelMode::Accumulate), product,
                       previous);
  }
  return previous;
}

// Shares the extent out in units of 16. For 100 over 2 parts, 7 units give 4 per part, a block of
// 64. Over 4 parts the block is 32 and the last part starts at 96 with 4 elements left. Over 5
// parts it would start at 128, past the end, so the result is none.
std::optional<std::uint32_t> distributed_inner_block(std::uint32_t inner_extent, std::uint16_t parts) {
  if (inner_extent == 0 || parts == 0) return std::nullopt;
  using zel_platform::div_ceil;
  // Rounding up can carry an extent close to 2^32 past 32 bits, hence the 64-bit arithmetic and
  // the range test below.
  const std::uint64_t block = div_ceil<std::uint64_t>(div_ceil<std::uint64_t>(inner_extent, 16), parts) * 16;
  // The last part starts at block × (parts − 1): it must still hold part of the extent.
  if (block * (parts - 1U) >= inner_extent || block > 0xFFFFFFFFULL) return std::nullopt;
  return static_cast<std::uint32_t>(block);
}

std::optional<MidValueId> Builder::distributed_product(MidValueId left, MidValueId right,
                                                       const TensorType& output, const ProductAxes& axes,
                                                       const ProductGrid& grid) {
  const TensorType left_type = type_of(left);
  const TensorType right_type = type_of(right);
  if (left_type.shape.rank() != 3 || right_type.shape.rank() != 3 || output.shape.rank() != 3)
    return std::nullopt;
  if (!output.format.precision.is<layout::Precision::F16>()) return std::nullopt;
  if (axes.left_inner.index_in(3) != 2) return std::nullopt;
  const auto right_inner = axes.right_inner.index_in(3);
  // Axis 0 is the batch axis of both operands; the right operand's inner axis is one of the other two.
  if (!right_inner || *right_inner == 0) return std::nullopt;
  if (axes.output_column.is_linear() || axes.output_column.index_in(3) != 2) return std::nullopt;
  if (grid.rows == 0 || grid.columns == 0 || grid.inner == 0) return std::nullopt;
  const std::uint64_t batch = output.shape[0];
  // Each batch element gets a part of its own, and part counts are 16-bit.
  if (batch > 65535) return std::nullopt;
  // The running products serve twice: each is checked to fit 16 bits, and each is the stride of
  // the next outer axis.
  const auto batch_columns = fit16(batch * grid.columns);
  if (!batch_columns) return std::nullopt;
  const auto batch_columns_inner = fit16(std::uint64_t{*batch_columns} * grid.inner);
  if (!batch_columns_inner) return std::nullopt;
  const auto tiles = fit16(std::uint64_t{*batch_columns_inner} * grid.rows);
  if (!tiles) return std::nullopt;
  const std::size_t ri = *right_inner;
  // The right operand's column axis is whichever of axes 1 and 2 is not its inner axis. An inner
  // axis of 2 means it is stored transposed, as keys are in a query-key product.
  const std::size_t rc = ri == 2 ? 1 : 2;
  const auto batches = static_cast<std::uint16_t>(batch);

  // Only the part that both operands have and the caller calls valid is multiplied: a left extent
  // of 128 against 100 keys gives 100.
  std::uint32_t inner_extent = left_type.shape[2];
  if (axes.valid_inner) inner_extent = std::min(inner_extent, *axes.valid_inner);
  inner_extent = std::min(inner_extent, right_type.shape[ri]);
  const std::uint32_t columns = axes.valid_columns.value_or(output.shape[2]);
  using zel_platform::div_ceil;
  const auto kb = distributed_inner_block(inner_extent, grid.inner);
  // Columns are shared out in units of 16 like the inner axis, but without asking that the last
  // part be filled: 200 columns over 3 parts are 13 units, so 5 units or 80 columns each.
  const std::uint64_t column_block =
      div_ceil<std::uint64_t>(div_ceil<std::uint64_t>(columns, 16), grid.columns) * 16;
  // An empty product has no blocks to lay out.
  if (!kb || column_block == 0) return std::nullopt;
  const std::uint64_t inner_block = *kb;
  // Whole blocks for all inner parts: 100 over 2 parts is 2 × 64 = 128.
  const std::uint64_t padded_inner = inner_block * grid.inner;
  if (padded_inner > 0xFFFFFFFFULL || column_block > 0xFFFFFFFFULL) return std::nullopt;

  const auto tiled = [](std::size_t axis, std::uint16_t partitions, std::uint32_t block,
                        std::uint16_t stride) {
    return AxisTiling::simple({.axis = from_start(axis),
                               .partitions = partitions,
                               .block_size = block,
                               .padding = Padding::Zero,
                               .tile_stride = stride});
  };

  // The left copy states the padded inner extent itself, 128 in that example, while the right copy
  // below keeps 100 and lets its tiling pad with zeros.
  TensorType left_layout = with_extent(left_type, 2, static_cast<std::uint32_t>(padded_inner));
  // The left operand does not depend on the column part, so each of its shards is held once per
  // column part. The right one in turn is repeated once per row part.
  left_layout.format =
      TensorFormat{layout::Precision{layout::Precision::F16{}},
                   Layout{ElementOrder::amp(AmpOrder::Left),
                          TensorTiling{*tiles,
                                       grid.columns,
                                       {tiled(0, batches, 1, 1), tiled(1, grid.rows, 1, *batch_columns_inner),
                                        tiled(2, grid.inner, *kb, *batch_columns)}},
                          left_type.format.layout.memory_class}};

  ElementOrder right_order{ElementOrder::Amp{AmpOrder::TransposedRight}};
  // A right operand that is not transposed is stored as blocks of one inner block by 16 columns;
  // the block's row count must fit 16 bits.
  if (ri != 2) {
    const auto row_block = fit16(inner_block);
    if (!row_block) return std::nullopt;
    right_order =
        ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{*row_block, 16}}}};
  }
  TensorType right_layout = with_extent(with_extent(right_type, ri, inner_extent), rc, columns);
  right_layout.format =
      TensorFormat{layout::Precision{layout::Precision::F16{}},
                   Layout{std::move(right_order),
                          TensorTiling{*tiles,
                                       grid.rows,
                                       {tiled(0, batches, 1, 1), tiled(ri, grid.inner, *kb, *batch_columns),
                                        tiled(rc, grid.columns, 16, batches)}},
                          MemoryClass::Zel21Interleaved}};

  const MidValueId left_value = materialize(left, left_layout, {}, true);
  const MidValueId right_value = materialize(right, right_layout, {}, true);

  // The product covers only the valid columns; the full width returns with the last copy.
  TensorType partial = with_extent(output, 2, columns);
  partial.format.layout.order = ElementOrder::amp(AmpOrder::Left);
  partial.format.layout.tiling =
      TensorTiling{*tiles,
                   1,
                   {tiled(0, batches, 1, 1), tiled(1, grid.rows, 1, *batch_columns_inner),
                    tiled(2, grid.columns, 16, batches)}};
  // These cuts alone fill batch × rows × columns tiles. With several inner parts the group axis
  // supplies the missing factor, as each inner part yields its own partial product. The strides
  // already allow for the groups and are kept; only the new axis gets one, B·C.
  if (grid.inner >= 2) {
    auto extended = with_inner_groups(std::move(partial), grid.inner, *batch_columns, Padding::Zero, *tiles,
                                      std::nullopt, 0, std::nullopt);
    if (!extended) return std::nullopt;
    partial = std::move(*extended);
  }
  // Products accumulate in 32 bits though operands and partials are 16-bit. The interleaved weight
  // load goes with the memory class given to the right copy and must change along with it.
  const MidValueId partials =
      compute({left_value, right_value}, std::move(partial),
              TileKernelSpec{TileKernelSpec::Gemm{layout::Precision{layout::Precision::F16{}},
                                                  operator_::AccumulationPrecision::F32,
                                                  GemmKernelMode::Initialize, GemmWeightLoad::Interleaved,
                                                  *kb, static_cast<std::uint32_t>(column_block)}},
              axes, std::nullopt);
  // With one inner part there is nothing to sum, so the product only needs moving into the
  // output's layout.
  if (grid.inner < 2) return materialize(partials, output, {}, true);
  // The sum takes the output's format but still the valid column count, so one more copy brings it
  // to the full output type.
  const MidValueId sum = emit({partials}, with_extent(output, 2, columns),
                              Primitive{Primitive::Sum{0, ReductionStaging{ReductionStaging::Complete{}}}});
  return materialize(sum, output, {}, true);
}

}  // namespace zel_codegen::mid::implementation
