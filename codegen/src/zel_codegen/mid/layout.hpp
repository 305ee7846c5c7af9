// The layout vocabulary: how a tensor is stored. Its number format (`Precision`), the order of its elements
// in one tile's memory (`ElementOrder`), how its axes are cut into shards and spread over tiles
// (`AxisTiling`, `TensorTiling`), the memory region that holds it (`MemoryClass`), and the combinations
// `Layout`, `TensorFormat` and `TensorType`. All are small plain values that are copied, compared, ordered
// (variant index first, then fields in declaration order) and hashed; planning keys maps and caches by them.
//
// Resolution of a layout against a shape (`Layout::resolve` and friends) is declared here as members of the
// layout types and implemented in `mid/resolved`, which also defines `ResolvedLayout`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zel_codegen/graph.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::mid::resolved {
struct ResolvedLayout;
}

namespace zel_codegen::mid::layout {

// The inner block of the matrix unit: the reduction extent one AMP kernel step consumes.
inline constexpr std::uint32_t AMP_INNER_BLOCK = 64;

// The number format of every element. A stored `F8F143` code c stands for c × 2^scale_exponent.
struct Precision {
  struct F8F143 {
    std::int8_t scale_exponent = 0;
    ZEL_RECORD(F8F143, scale_exponent)
  };
  struct F16 {
    ZEL_UNIT(F16)
  };
  struct F32 {
    ZEL_UNIT(F32)
  };
  std::variant<F8F143, F16, F32> value;
  ZEL_UNION(Precision, value)

  // Bytes per element: 1, 2 or 4.
  [[nodiscard]] std::uint32_t element_size() const noexcept;
  // Elements per 32-byte group: 32, 16 or 8.
  [[nodiscard]] std::uint32_t group_width() const noexcept;
};

// Block-major storage of a matrix (GEMM weights), cut into row_block × column_block blocks.
struct BlockMajorOrder {
  struct Matrix {
    std::uint16_t row_block = 0;
    std::uint16_t column_block = 0;
    ZEL_RECORD(Matrix, row_block, column_block)
  };
  struct TransposedMatrix {
    std::uint16_t row_block = 0;
    std::uint16_t column_block = 0;
    ZEL_RECORD(TransposedMatrix, row_block, column_block)
  };
  std::variant<Matrix, TransposedMatrix> value;
  ZEL_UNION(BlockMajorOrder, value)

  [[nodiscard]] bool is_transposed() const noexcept { return is<TransposedMatrix>(); }
  [[nodiscard]] std::uint16_t row_block() const noexcept;
  [[nodiscard]] std::uint16_t column_block() const noexcept;
  // The `Matrix` order with the same blocks (the transposed order is the plain one of the transposed matrix).
  [[nodiscard]] BlockMajorOrder as_matrix() const noexcept;
};

// The operand and result panel orders of the matrix unit.
ZEL_ENUM(AmpOrder, std::uint8_t, Left, TransposedLeft, TransposedRight, Output, TransposedOutput)

// The order of micro-panels within a packed block.
ZEL_ENUM(MicroPanelOrder, std::uint8_t, RowsThenColumns, ColumnsThenRows)

// The order of a shard's elements in tile memory.
struct ElementOrder {
  struct RowMajor {
    ZEL_UNIT(RowMajor)
  };
  struct BlockMajor {
    BlockMajorOrder order;
    ZEL_TUPLE(BlockMajor, order)
  };
  struct Amp {
    AmpOrder order = AmpOrder::Left;
    ZEL_TUPLE(Amp, order)
  };
  std::variant<RowMajor, BlockMajor, Amp> value;
  ZEL_UNION(ElementOrder, value)

  [[nodiscard]] static ElementOrder amp(AmpOrder order) noexcept { return ElementOrder{Amp{order}}; }

  // The row group of a GEMM result kept in this order: the row block of a block-major order whose column
  // block is 16 and whose row block is a power of two of at least 16; none for every other order.
  [[nodiscard]] std::optional<std::uint16_t> gemm_output_group() const noexcept;
  // The micro-panel order of the panel orders; none for `RowMajor` and the AMP output orders.
  [[nodiscard]] std::optional<MicroPanelOrder> micro_panel_order() const noexcept;
  // The AMP order, when this is one.
  [[nodiscard]] std::optional<AmpOrder> amp() const noexcept;
  [[nodiscard]] bool is_amp(AmpOrder order) const noexcept;
};

ZEL_ENUM(MemoryClass, std::uint8_t, Zel21Standard, Zel21Interleaved)

// What happens when an extent is not a multiple of a padding multiple. `Reject` orders before `Zero`.
ZEL_ENUM(Padding, std::uint8_t, Reject, Zero)

// The part of one axis that one tile's shard covers: real elements [start, logical_end), storage
// [start, physical_end). Invariant of resolved extents: start ≤ logical_end ≤ physical_end.
struct ShardExtent {
  std::uint16_t axis = 0;
  std::uint32_t start = 0;
  std::uint32_t logical_end = 0;
  std::uint32_t physical_end = 0;
  ZEL_RECORD(ShardExtent, axis, start, logical_end, physical_end)

  [[nodiscard]] std::uint32_t physical_size() const noexcept { return physical_end - start; }
  [[nodiscard]] std::uint32_t logical_size() const noexcept { return logical_end - start; }
};

struct LayoutError;

// Names one axis of a tensor whose rank is known only when the layout is applied.
struct TensorAxis {
  // Axis n counted from the outermost axis (0).
  struct FromStart {
    std::uint16_t n = 0;
    ZEL_TUPLE(FromStart, n)
  };
  // Axis rank − n: FromEnd(1) is the innermost axis; FromEnd(0) names no axis.
  struct FromEnd {
    std::uint16_t n = 0;
    ZEL_TUPLE(FromEnd, n)
  };
  // The whole tensor flattened in row-major order; valid only as the single axis tiling of a layout.
  struct Linear {
    ZEL_UNIT(Linear)
  };
  std::variant<FromStart, FromEnd, Linear> value;
  ZEL_UNION(TensorAxis, value)

  [[nodiscard]] static constexpr TensorAxis from_start(std::uint16_t n) noexcept {
    return TensorAxis{FromStart{n}};
  }
  [[nodiscard]] static constexpr TensorAxis from_end(std::uint16_t n) noexcept {
    return TensorAxis{FromEnd{n}};
  }

  // The index of the axis named in a tensor of `rank` axes, or `AxisOutOfRange` when it names none.
  [[nodiscard]] std::expected<std::size_t, LayoutError> resolve(std::size_t rank) const;
  // The same as an optional, for predicates that only need to know whether the axis exists.
  [[nodiscard]] std::optional<std::size_t> index_in(std::size_t rank) const noexcept;
  [[nodiscard]] bool is_linear() const noexcept { return is<Linear>(); }
};

// How one tensor axis is cut.
struct AxisTiling {
  TensorAxis axis;
  std::uint16_t partitions = 1;        // shards the axis is cut into
  std::uint16_t padding_groups = 1;    // equal logical groups, each padded and partitioned separately
  std::uint32_t block_size = 1;        // unit in which a group's extent is dealt to its partitions
  std::uint32_t padding_multiple = 1;  // each group's extent is padded to (or must be) a multiple of this
  std::uint32_t shard_padding_multiple = 1;  // each shard's physical extent is padded to a multiple of this
  Padding padding = Padding::Reject;
  std::optional<std::uint16_t> tile_stride =
      std::nullopt;  // tile distance between consecutive partitions; derived when absent
  ZEL_RECORD(AxisTiling, axis, partitions, padding_groups, block_size, padding_multiple,
             shard_padding_multiple, padding, tile_stride)

  // The fields of the common tiling, by name: `partitions` shards in blocks of `block_size`, one padding
  // group, each group padded (or required to be) a multiple of the block, no shard padding. Every other
  // tiling is written with the record's own designated fields.
  struct Simple {
    TensorAxis axis;
    std::uint16_t partitions = 1;
    std::uint32_t block_size = 1;
    Padding padding = Padding::Reject;
    std::optional<std::uint16_t> tile_stride = std::nullopt;
  };
  // `AxisTiling::simple({.axis = TensorAxis::from_end(2), .partitions = tiles})`.
  [[nodiscard]] static AxisTiling simple(Simple spec) {
    return AxisTiling{.axis = std::move(spec.axis),
                      .partitions = spec.partitions,
                      .padding_groups = 1,
                      .block_size = spec.block_size,
                      .padding_multiple = spec.block_size,
                      .shard_padding_multiple = 1,
                      .padding = spec.padding,
                      .tile_stride = spec.tile_stride};
  }

  // Element-wise equality of two tiling lists; lists of different lengths are not equal.
  [[nodiscard]] static bool equal_same_length(std::span<const AxisTiling> left,
                                              std::span<const AxisTiling> right) noexcept;

  // The shard of partition `partition` along an axis of padded extent `padded_extent` and logical extent
  // `logical_extent`: (start, logical_end, physical_end). Implemented in mid/resolved.
  [[nodiscard]] std::expected<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, LayoutError>
  shard_bounds(std::uint32_t padded_extent, std::uint32_t logical_extent, std::uint32_t partition) const;
};

// How a tensor is spread over tiles. Up to three axis tilings (a grid's two and a partial product's parts,
// or attention's heads, rows and columns) live inside the tiling.
struct TensorTiling {
  using AxisTilings = zel_platform::SmallVector<AxisTiling, 3>;
  std::uint16_t tile_count = 1;  // tiles that hold the tensor, replicas included
  std::uint16_t replicas = 1;    // tiles that hold each shard
  AxisTilings axes;              // in the order that fixes the default tile strides
  ZEL_RECORD(TensorTiling, tile_count, replicas, axes)

  // The single `Linear` axis tiling, when the tiling is exactly that.
  [[nodiscard]] const AxisTiling* single_linear() const noexcept;
  // One tile stride per axis tiling. Implemented in mid/resolved.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, LayoutError> axis_strides() const;
};

struct Layout {
  ElementOrder order;
  TensorTiling tiling;
  MemoryClass memory_class = MemoryClass::Zel21Standard;
  ZEL_RECORD(Layout, order, tiling, memory_class)

  // Named layouts of the operator catalogue and the candidate search. None fails; resolution reports a layout
  // that does not fit (zero partitions, a tile count that does not match the grid, …).
  [[nodiscard]] static Layout attention_key(std::uint16_t heads, std::uint16_t sequence);
  [[nodiscard]] static Layout attention_output(std::uint16_t heads, std::uint16_t sequence);
  [[nodiscard]] static Layout amp_output_grid(std::uint32_t block_size, std::uint16_t tile_count,
                                              std::uint16_t row_partitions, std::uint16_t column_partitions,
                                              bool column_major);
  [[nodiscard]] static Layout amp_left_result_grid(std::uint32_t block_size, std::uint16_t tile_count,
                                                   std::uint16_t row_partitions,
                                                   std::uint16_t column_partitions, bool column_major);
  [[nodiscard]] static Layout amp_transposed_output_grid(std::uint32_t block_size, std::uint16_t tile_count,
                                                         std::uint16_t row_partitions,
                                                         std::uint16_t column_partitions, bool column_major);
  [[nodiscard]] static Layout amp_transposed_left_result_grid(std::uint32_t block_size,
                                                              std::uint16_t tile_count,
                                                              std::uint16_t row_partitions,
                                                              std::uint16_t column_partitions,
                                                              bool column_major);
  [[nodiscard]] static Layout amp_output_replicated_grid(std::uint16_t tile_count,
                                                         std::uint16_t row_partitions,
                                                         std::uint16_t replicas);
  [[nodiscard]] static Layout amp_left_parallel_grid(std::uint16_t inner_block, std::uint16_t tile_count,
                                                     std::uint16_t row_partitions, std::uint16_t replicas,
                                                     std::uint16_t inner_partitions);
  [[nodiscard]] static Layout amp_transposed_left_parallel_grid(std::uint16_t inner_block,
                                                                std::uint16_t tile_count,
                                                                std::uint16_t row_partitions,
                                                                std::uint16_t replicas,
                                                                std::uint16_t inner_partitions);
  [[nodiscard]] static Layout block_major_matrix_storage(std::uint16_t row_block,
                                                         std::uint32_t column_block_size,
                                                         std::uint16_t column_partitions,
                                                         std::uint16_t row_partitions, std::uint16_t replicas,
                                                         MemoryClass memory_class);
  [[nodiscard]] static Layout transposed_block_major_matrix_storage(
      std::uint16_t row_block, std::uint32_t column_block_size, std::uint16_t column_partitions,
      std::uint16_t row_partitions, std::uint16_t replicas, MemoryClass memory_class);

  // Resolution against a shape; implemented in mid/resolved (include "zel_codegen/mid/resolved.hpp").
  [[nodiscard]] std::expected<graph::TensorShape, LayoutError> padded_shape(
      const graph::TensorShape& shape) const;
  [[nodiscard]] std::expected<resolved::ResolvedLayout, LayoutError> resolve(
      const graph::TensorShape& shape) const;
  [[nodiscard]] std::expected<std::vector<std::pair<std::uint16_t, std::vector<ShardExtent>>>, LayoutError>
  shard_extents(const graph::TensorShape& shape) const;
};

struct TensorFormat {
  Precision precision;
  Layout layout;
  ZEL_RECORD(TensorFormat, precision, layout)

  // The elements of one memory granule of a row in this order (a row-major element, an AMP Left group, an AMP
  // Output lane group), or none for orders whose granules span several rows.
  [[nodiscard]] std::optional<std::uint32_t> order_granule() const noexcept;
  // Whether a `Linear` tiling deals `shape` out in pieces the order can store: the pieces are runs within
  // rows, so rows and blocks must both be whole granules. True when the tiling is not `Linear`.
  [[nodiscard]] bool linear_pieces_fit_order(const graph::TensorShape& shape) const noexcept;
};

// Compared for equality and hashed only (part of the cost model's memoisation keys).
struct TensorType {
  graph::TensorShape shape;
  TensorFormat format;
  ZEL_RECORD_EQ(TensorType, shape, format)

  // The layout an 8-bit (`F8F143`) copy of this tensor can take, or none when the layout cannot be kept for
  // 8-bit data. Implemented in mid/resolved.
  [[nodiscard]] std::optional<Layout> fp8_cast_layout() const;
};

// Every failure of applying a layout to a shape.
struct LayoutError {
  struct TileCapacity {
    std::uint16_t declared = 0;
    std::uint16_t available = 0;
    ZEL_RECORD(TileCapacity, declared, available)
  };
  struct EmptyTileGroup {
    ZEL_UNIT(EmptyTileGroup)
  };
  struct EmptyAxisTiling {
    ZEL_UNIT(EmptyAxisTiling)
  };
  struct TileCountOverflow {
    ZEL_UNIT(TileCountOverflow)
  };
  struct AxisOutOfRange {
    TensorAxis axis;
    std::uint64_t rank = 0;
    ZEL_RECORD(AxisOutOfRange, axis, rank)
  };
  struct DuplicateAxis {
    std::uint64_t axis = 0;
    ZEL_TUPLE(DuplicateAxis, axis)
  };
  struct IndivisibleAxis {
    std::uint64_t axis = 0;
    std::uint32_t extent = 0;
    std::uint32_t block_size = 0;
    ZEL_RECORD(IndivisibleAxis, axis, extent, block_size)
  };
  struct IndivisibleShard {
    std::uint32_t extent = 0;
    std::uint32_t block_size = 0;
    ZEL_RECORD(IndivisibleShard, extent, block_size)
  };
  struct InvalidPaddingGroups {
    std::uint16_t groups = 0;
    std::uint16_t partitions = 0;
    std::uint32_t extent = 0;
    ZEL_RECORD(InvalidPaddingGroups, groups, partitions, extent)
  };
  struct ExtentOverflow {
    std::uint64_t axis = 0;
    ZEL_TUPLE(ExtentOverflow, axis)
  };
  struct TileCountMismatch {
    std::uint16_t declared = 0;
    std::uint32_t implied = 0;
    ZEL_RECORD(TileCountMismatch, declared, implied)
  };
  struct InvalidTileMapping {
    ZEL_UNIT(InvalidTileMapping)
  };
  std::variant<TileCapacity, EmptyTileGroup, EmptyAxisTiling, TileCountOverflow, AxisOutOfRange,
               DuplicateAxis, IndivisibleAxis, IndivisibleShard, InvalidPaddingGroups, ExtentOverflow,
               TileCountMismatch, InvalidTileMapping>
      value;
  ZEL_UNION(LayoutError, value)

  void write_display(std::string& out) const;
};

}  // namespace zel_codegen::mid::layout
