/*
 * Describes how a tensor's elements are ordered in memory and spread over tiles, and builds the
 * layouts that matrix products and attention use. The queries on precisions, orders and axes are
 * pure lookups that answer with an empty optional or null where a question does not apply. The
 * public layout builders choose an element order and pass partition counts to local helpers, which
 * end in make_layout. Nothing is validated on the way: tile counts are declared, not proved, and a
 * count that does not fit 16 bits is turned into a value that cannot match its grid. LayoutError
 * supplies the wording for such failures.
 */
#include "zel_codegen/mid/layout.hpp"

#include <limits>

#include <fmt/format.h>

#include "zel_platform/arith.hpp"
#include "zel_platform/overloaded.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::mid::layout {

// Sizes are in bytes; whatever is neither F8 nor F16 falls through to 4.
std::uint32_t Precision::element_size() const noexcept {
  if (is<F8F143>()) return 1;
  if (is<F16>()) return 2;
  return 4;
}

// The number of elements in 32 bytes: 32 for F8, 16 for F16 and 8 for F32. order_granule relies on
// it for the left operand order.
std::uint32_t Precision::group_width() const noexcept {
  return 32 / element_size();
}

std::uint16_t BlockMajorOrder::row_block() const noexcept {
  // The generic lambda compiles only while each alternative of the variant has a row_block field;
  // a new block order must have one too, and likewise column_block below.
  return std::visit([](const auto& order) { return order.row_block; }, value);
}

std::uint16_t BlockMajorOrder::column_block() const noexcept {
  return std::visit([](const auto& order) { return order.column_block; }, value);
}

// Keeps both block sizes and drops the transposition, so a transposed and a plain order with equal
// blocks give the same result.
BlockMajorOrder BlockMajorOrder::as_matrix() const noexcept {
  return BlockMajorOrder{Matrix{row_block(), column_block()}};
}

// Yields the row block only for block-major orders 16 columns wide whose row block is a power of
// two of at least 16: 64 × 16 gives 64, while 48 × 16 and 8 × 16 give nothing. Transposition is
// not looked at.
std::optional<std::uint16_t> ElementOrder::gemm_output_group() const noexcept {
  const auto* block_major = get_if<BlockMajor>();
  if (block_major == nullptr) return std::nullopt;
  const std::uint16_t rows = block_major->order.row_block();
  // A power of two shares no bit with its predecessor: 64 & 63 is 0, but 48 & 47 is 32. Zero
  // passes this test as well and is turned away by the lower bound of 16 on the next line.
  const bool power_of_two = (rows & (rows - 1)) == 0;
  if (block_major->order.column_block() != 16 || rows < 16 || !power_of_two) return std::nullopt;
  return rows;
}

// Transposing an order flips the answer, for block-major and for AMP operand orders alike.
// Row-major and the two AMP output orders have no panel order.
std::optional<MicroPanelOrder> ElementOrder::micro_panel_order() const noexcept {
  if (const auto* block_major = get_if<BlockMajor>()) {
    return block_major->order.is_transposed() ? MicroPanelOrder::RowsThenColumns
                                              : MicroPanelOrder::ColumnsThenRows;
  }
  if (const auto* amp = get_if<Amp>()) {
    // The switch has no default, so a compiler that warns about unhandled enumerators will point
    // here when an AmpOrder is added.
    switch (amp->order) {
      case AmpOrder::Left:
      case AmpOrder::TransposedRight:
        return MicroPanelOrder::RowsThenColumns;
      case AmpOrder::TransposedLeft:
        return MicroPanelOrder::ColumnsThenRows;
      case AmpOrder::Output:
      case AmpOrder::TransposedOutput:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<AmpOrder> ElementOrder::amp() const noexcept {
  if (const auto* amp = get_if<Amp>()) return amp->order;
  return std::nullopt;
}

// False for orders that are not AMP at all, so callers need no check of the kind beforehand.
bool ElementOrder::is_amp(AmpOrder order) const noexcept {
  const auto* amp = get_if<Amp>();
  return amp != nullptr && amp->order == order;
}

// Start positions count from zero and end positions from one. At rank 3, from_end(1) is index 2
// and from_end(3) is index 0, while from_end(4) and from_start(3) have no index.
std::optional<std::size_t> TensorAxis::index_in(std::size_t rank) const noexcept {
  if (const auto* from_start = get_if<FromStart>()) {
    if (from_start->n < rank) return from_start->n;
    return std::nullopt;
  }
  if (const auto* from_end = get_if<FromEnd>()) {
    // The lower bound matters: from_end(0) would otherwise give the rank itself, one past the last
    // axis. The upper bound keeps the unsigned subtraction from wrapping.
    if (from_end->n >= 1 && from_end->n <= rank) return rank - from_end->n;
    return std::nullopt;
  }
  // An axis that counts from neither end, such as a linear one, belongs to no single dimension and
  // so has no index.
  return std::nullopt;
}

// For callers that treat a missing axis as a failure; the error keeps the axis as written together
// with the rank, so the message can show both.
std::expected<std::size_t, LayoutError> TensorAxis::resolve(std::size_t rank) const {
  if (const auto index = index_in(rank)) return *index;
  return std::unexpected(LayoutError{LayoutError::AxisOutOfRange{*this, rank}});
}

bool AxisTiling::equal_same_length(std::span<const AxisTiling> left,
                                   std::span<const AxisTiling> right) noexcept {
  // The form with both end iterators returns false for unequal lengths instead of reading past the
  // shorter span. Order counts: the same tilings listed differently are unequal.
  return std::equal(left.begin(), left.end(), right.begin(), right.end());
}

// A linear tiling counts only when it stands alone; next to others the result is null. The pointer
// leads into `axes` and is invalid once that vector changes.
const AxisTiling* TensorTiling::single_linear() const noexcept {
  if (axes.size() == 1 && axes.front().axis.is_linear()) return &axes.front();
  return nullptr;
}

// The smallest run of elements along the last axis that a linear cut may separate. Orders without
// an answer, such as block-major or the transposed AMP orders, cannot be cut linearly at all as
// far as linear_pieces_fit_order is concerned.
std::optional<std::uint32_t> TensorFormat::order_granule() const noexcept {
  const ElementOrder& order = layout.order;
  if (order.is<ElementOrder::RowMajor>()) return 1;
  if (order.is_amp(AmpOrder::Left)) return precision.group_width();
  if (order.is_amp(AmpOrder::Output)) return 16;
  return std::nullopt;
}

bool TensorFormat::linear_pieces_fit_order(const graph::TensorShape& shape) const noexcept {
  const AxisTiling* linear = layout.tiling.single_linear();
  // Without a linear tiling, or without dimensions, there is nothing that could cut through a
  // group, so the answer is true.
  if (linear == nullptr || shape.dims.empty()) return true;
  const auto granule = order_granule();
  // Both the last dimension and the block size must be whole multiples of the granule. For F16 in
  // left order the granule is 16: a last dimension of 256 fits with blocks of 64, but not with
  // blocks of 24, which would split a group. An empty granule gives false before it is
  // dereferenced.
  return granule && shape.dims.back() % *granule == 0 && linear->block_size % *granule == 0;
}

namespace {

Layout make_layout(ElementOrder order, std::uint16_t tile_count, std::uint16_t replicas,
                   TensorTiling::AxisTilings axes, MemoryClass memory_class) {
  // The axes keep the order in which the caller lists them, and the tile count is taken on trust
  // from the caller.
  return Layout{
      .order = order,
      .tiling = TensorTiling{.tile_count = tile_count, .replicas = replicas, .axes = std::move(axes)},
      .memory_class = memory_class};
}

std::uint16_t saturating_tiles(std::uint16_t a, std::uint16_t b) {
  // Clamping instead of wrapping: 300 × 300 gives 65535, not the plausible-looking 24464. Since
  // the true product is then larger than 65535, the declared count cannot equal it by accident.
  return zel_platform::saturating_mul(a, b);
}

// The grid of a GEMM result: column blocks of `block` over `columns` partitions and whole rows over `rows`
// partitions, walked along the columns (or down the rows when column-major). The columns are the last axis,
// or the one before it when `transposed`.
Layout column_block_grid(ElementOrder order, bool transposed, std::uint32_t block, std::uint16_t tile_count,
                         std::uint16_t rows, std::uint16_t columns, bool column_major) {
  // Exactly one of the two axes has stride 1 and the other steps over its full length. With 4 row
  // and 2 column parts, the part at row 1, column 1 lands on tile 1 × 2 + 1 = 3, or on 1 × 4 + 1 =
  // 5 when column-major.
  return make_layout(order, tile_count, 1,
                     {AxisTiling::simple({.axis = TensorAxis::from_end(transposed ? 2 : 1),
                                          .partitions = columns,
                                          .block_size = block,
                                          .padding = Padding::Zero,
                                          .tile_stride = column_major ? rows : 1}),
                      AxisTiling::simple({.axis = TensorAxis::from_end(transposed ? 1 : 2),
                                          .partitions = rows,
                                          .tile_stride = column_major ? 1 : columns})},
                     MemoryClass::Zel21Interleaved);
}

// The grid of a GEMM result in the untransposed orders.
Layout result_grid(ElementOrder order, std::uint32_t block, std::uint16_t tile_count, std::uint16_t rows,
                   std::uint16_t columns, bool column_major) {
  // With a single column both walks put row part r on tile r, so column_major has no effect here.
  // Going through column_block_grid would describe the same placement with other strides and
  // another axis order, and it would no longer equal amp_output_replicated_grid with one replica.
  if (rows == tile_count && block == 64 && columns == 1) {
    // One canonical layout for a one-column grid of 64-wide blocks (equal to the replicated grid).
    return make_layout(
        order, rows, 1,
        {AxisTiling::simple({.axis = TensorAxis::from_end(2), .partitions = rows}),
         AxisTiling::simple({.axis = TensorAxis::from_end(1), .block_size = 64, .padding = Padding::Zero})},
        MemoryClass::Zel21Interleaved);
  }
  return column_block_grid(order, /*transposed=*/false, block, tile_count, rows, columns, column_major);
}

// No strides are set, and the tile count has to be the product of inner parts, row parts and
// replicas: 4 × 2 × 2 = 16, for example. The inner axis is padded to whole blocks, while rows are
// cut without a block size.
Layout parallel_grid(ElementOrder order, bool transposed, std::uint16_t inner_block, std::uint16_t tile_count,
                     std::uint16_t rows, std::uint16_t replicas, std::uint16_t inner_partitions) {
  const auto inner_axis = TensorAxis::from_end(transposed ? 2 : 1);
  const auto row_axis = TensorAxis::from_end(transposed ? 1 : 2);
  return make_layout(order, tile_count, replicas,
                     {AxisTiling::simple({.axis = inner_axis,
                                          .partitions = inner_partitions,
                                          .block_size = inner_block,
                                          .padding = Padding::Zero}),
                      AxisTiling::simple({.axis = row_axis, .partitions = rows})},
                     MemoryClass::Zel21Standard);
}

Layout block_major_storage(bool transposed, std::uint16_t row_block, std::uint32_t column_block_size,
                           std::uint16_t column_partitions, std::uint16_t row_partitions,
                           std::uint16_t replicas, MemoryClass memory_class) {
  // A grid too large for 16-bit tile counts gets tile count 0, which resolution rejects.
  std::uint16_t tile_count = 0;
  // Each multiplication is checked by itself. 256 × 256 already fails here and leaves the count at
  // 0; 128 × 256 = 32768 passes, but two replicas then overflow and value_or brings it back to 0.
  if (const auto grid = zel_platform::checked_mul<std::uint16_t>(column_partitions, row_partitions)) {
    tile_count = zel_platform::checked_mul<std::uint16_t>(*grid, replicas).value_or(0);
  }
  // `transposed` has to steer the element order here and the axis numbers below together; changing
  // one alone would cut the columns along the axis that the order treats as rows.
  const BlockMajorOrder order = transposed ? BlockMajorOrder{BlockMajorOrder::TransposedMatrix{row_block, 16}}
                                           : BlockMajorOrder{BlockMajorOrder::Matrix{row_block, 16}};
  // Rows are cut in units of row_block, the same number the element order uses, so a row block is
  // not divided between tiles. The width of the column cut comes from the caller, independently of
  // the 16 columns in the order.
  return make_layout(ElementOrder{ElementOrder::BlockMajor{order}}, tile_count, replicas,
                     {AxisTiling::simple({.axis = TensorAxis::from_end(transposed ? 2 : 1),
                                          .partitions = column_partitions,
                                          .block_size = column_block_size,
                                          .padding = Padding::Zero,
                                          .tile_stride = 1}),
                      AxisTiling::simple({.axis = TensorAxis::from_end(transposed ? 1 : 2),
                                          .partitions = row_partitions,
                                          .block_size = row_block,
                                          .padding = Padding::Zero})},
                     memory_class);
}

}  // namespace

// Head h and sequence part s land on tile h + heads × s: with 4 heads, head 2 and part 3 share
// tile 14. The sequence is cut in blocks of 64 padded with zeros, and the last axis stays whole on
// its tile, padded to a multiple of 16.
Layout Layout::attention_key(std::uint16_t heads, std::uint16_t sequence) {
  return make_layout(
      ElementOrder::amp(AmpOrder::TransposedRight), saturating_tiles(heads, sequence), 1,
      {AxisTiling::simple({.axis = TensorAxis::from_end(3), .partitions = heads, .tile_stride = 1}),
       AxisTiling::simple({.axis = TensorAxis::from_end(2),
                           .partitions = sequence,
                           .block_size = 64,
                           .padding = Padding::Zero,
                           .tile_stride = heads}),
       AxisTiling::simple({.axis = TensorAxis::from_end(1), .block_size = 16, .padding = Padding::Zero})},
      MemoryClass::Zel21Standard);
}

// Uses the same tile formula as attention_key, so part s of head h has the same tile in both when
// the counts agree. The sequence is cut without a block size here, and it is listed before the
// heads, which matters when tilings are compared in order.
Layout Layout::attention_output(std::uint16_t heads, std::uint16_t sequence) {
  return make_layout(
      ElementOrder{ElementOrder::RowMajor{}}, saturating_tiles(heads, sequence), 1,
      {AxisTiling::simple({.axis = TensorAxis::from_end(2), .partitions = sequence, .tile_stride = heads}),
       AxisTiling::simple({.axis = TensorAxis::from_end(3), .partitions = heads, .tile_stride = 1}),
       AxisTiling::simple({.axis = TensorAxis::from_end(1), .block_size = 16, .padding = Padding::Zero})},
      MemoryClass::Zel21Standard);
}

// column_major changes only which tile holds which part, not the size of the parts.
Layout Layout::amp_output_grid(std::uint32_t block_size, std::uint16_t tile_count,
                               std::uint16_t row_partitions, std::uint16_t column_partitions,
                               bool column_major) {
  return result_grid(ElementOrder::amp(AmpOrder::Output), block_size, tile_count, row_partitions,
                     column_partitions, column_major);
}

// Places the parts exactly as amp_output_grid does; only the element order differs, so the result
// already lies in the order of a left operand.
Layout Layout::amp_left_result_grid(std::uint32_t block_size, std::uint16_t tile_count,
                                    std::uint16_t row_partitions, std::uint16_t column_partitions,
                                    bool column_major) {
  return result_grid(ElementOrder::amp(AmpOrder::Left), block_size, tile_count, row_partitions,
                     column_partitions, column_major);
}

Layout Layout::amp_transposed_output_grid(std::uint32_t block_size, std::uint16_t tile_count,
                                          std::uint16_t row_partitions, std::uint16_t column_partitions,
                                          bool column_major) {
  // Goes straight to column_block_grid, past the one-column special case of result_grid, so
  // transposed grids keep their explicit strides even with a single column.
  return column_block_grid(ElementOrder::amp(AmpOrder::TransposedOutput), /*transposed=*/true, block_size,
                           tile_count, row_partitions, column_partitions, column_major);
}

Layout Layout::amp_transposed_left_result_grid(std::uint32_t block_size, std::uint16_t tile_count,
                                               std::uint16_t row_partitions, std::uint16_t column_partitions,
                                               bool column_major) {
  return column_block_grid(ElementOrder::amp(AmpOrder::TransposedLeft), /*transposed=*/true, block_size,
                           tile_count, row_partitions, column_partitions, column_major);
}

// The last axis is not partitioned, so the tile count has to be row parts times replicas. No
// stride is set for either axis.
Layout Layout::amp_output_replicated_grid(std::uint16_t tile_count, std::uint16_t row_partitions,
                                          std::uint16_t replicas) {
  return make_layout(
      ElementOrder::amp(AmpOrder::Output), tile_count, replicas,
      {AxisTiling::simple({.axis = TensorAxis::from_end(2), .partitions = row_partitions}),
       AxisTiling::simple({.axis = TensorAxis::from_end(1), .block_size = 64, .padding = Padding::Zero})},
      MemoryClass::Zel21Interleaved);
}

Layout Layout::amp_left_parallel_grid(std::uint16_t inner_block, std::uint16_t tile_count,
                                      std::uint16_t row_partitions, std::uint16_t replicas,
                                      std::uint16_t inner_partitions) {
  // The argument order changes on the way: the helper takes the tile count after the block, and
  // `false` selects the last axis as the inner one.
  return parallel_grid(ElementOrder::amp(AmpOrder::Left), false, inner_block, tile_count, row_partitions,
                       replicas, inner_partitions);
}

Layout Layout::amp_transposed_left_parallel_grid(std::uint16_t inner_block, std::uint16_t tile_count,
                                                 std::uint16_t row_partitions, std::uint16_t replicas,
                                                 std::uint16_t inner_partitions) {
  // `true` moves the inner axis to the second to last position and the rows to the last, in step
  // with the transposed order passed beside it.
  return parallel_grid(ElementOrder::amp(AmpOrder::TransposedLeft), true, inner_block, tile_count,
                       row_partitions, replicas, inner_partitions);
}

Layout Layout::block_major_matrix_storage(std::uint16_t row_block, std::uint32_t column_block_size,
                                          std::uint16_t column_partitions, std::uint16_t row_partitions,
                                          std::uint16_t replicas, MemoryClass memory_class) {
  // For 4 column parts, 8 row parts and 2 replicas the helper declares 64 tiles.
  return block_major_storage(false, row_block, column_block_size, column_partitions, row_partitions, replicas,
                             memory_class);
}

Layout Layout::transposed_block_major_matrix_storage(std::uint16_t row_block, std::uint32_t column_block_size,
                                                     std::uint16_t column_partitions,
                                                     std::uint16_t row_partitions, std::uint16_t replicas,
                                                     MemoryClass memory_class) {
  // Takes the same arguments with the same meaning as the plain variant: rows and columns are
  // those of the matrix before transposition, and the helper maps them to the exchanged axes.
  return block_major_storage(true, row_block, column_block_size, column_partitions, row_partitions, replicas,
                             memory_class);
}

// Appends to `out` and leaves its earlier content alone. There is no catch-all lambda, so an error
// kind without a message of its own does not compile.
void LayoutError::write_display(std::string& out) const {
  std::visit(
      zel_platform::Overloaded{
          [&out](const TileCapacity& error) {
            out +=
                fmt::format("layout requires {} tiles but the graph has {}", error.declared, error.available);
          },
          [&out](const EmptyTileGroup&) { out += "layout has an empty tile group"; },
          [&out](const EmptyAxisTiling&) {
            out += "axis tiling must have nonzero partitions and block size";
          },
          [&out](const TileCountOverflow&) { out += "tile count calculation overflowed"; },
          [&out](const AxisOutOfRange& error) {
            // This axis could not be resolved to an index, so it is shown in its debug form,
            // counted from the start or the end as the layout stated it.
            out +=
                fmt::format("axis {} is outside rank {}", zel_platform::debug_string(error.axis), error.rank);
          },
          [&out](const DuplicateAxis& error) {
            out += fmt::format("axis {} is tiled more than once", error.axis);
          },
          [&out](const IndivisibleAxis& error) {
            out += fmt::format("axis {} extent {} is not divisible by block size {}", error.axis,
                               error.extent, error.block_size);
          },
          [&out](const IndivisibleShard& error) {
            out += fmt::format("shard extent {} is not divisible by block size {}", error.extent,
                               error.block_size);
          },
          [&out](const InvalidPaddingGroups& error) {
            out += fmt::format("axis extent {} cannot be divided into {} padding groups and {} partitions",
                               error.extent, error.groups, error.partitions);
          },
          [&out](const ExtentOverflow& error) {
            out += fmt::format("padded extent for axis {} overflowed", error.axis);
          },
          [&out](const TileCountMismatch& error) {
            out += fmt::format("layout declares {} tiles but its tiling implies {}", error.declared,
                               error.implied);
          },
          [&out](const InvalidTileMapping&) {
            out += "tile strides do not form the declared partition and replica mapping";
          },
      },
      value);
}

}  // namespace zel_codegen::mid::layout
