// Storage orders of tile shards: where every element of a shard lies in its tile's memory for each
// `ElementOrder`, and the contiguous byte runs (`ByteSpan`) that hold a view of a shard. Kernel operands,
// local copies, exchanges and the padding passes address shard bytes through these functions.
//
// The index formulas are the storage contract with the kernels and the matrix unit: the `Amp` orders are the
// operand and result panel orders of the matrix unit, the block-major orders the weight storage of GEMM
// kernels. Element indices are 64-bit. Everything is pure; `validate_view` logs one error event per
// rejection.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zel_codegen/mid/layout.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::storage {

// A contiguous run of bytes of a shard's storage.
struct ByteSpan {
  std::uint32_t offset = 0;
  std::uint32_t bytes = 0;
  ZEL_RECORD(ByteSpan, offset, bytes)
};

// The storage of one shard, borrowed: its format and its extents (one per axis, in axis order). Its storage
// dimensions are the extents' physical sizes; coordinates inside it are relative to the extents' starts.
struct ShardStorage {
  const mid::layout::TensorFormat& format;
  std::span<const mid::layout::ShardExtent> extents;
};

struct StorageError {
  // A view paired with the storage description of another shard.
  struct WrongShard {
    ZEL_UNIT(WrongShard)
  };
  struct InvalidView {
    ZEL_UNIT(InvalidView)
  };
  struct MatrixRank {
    ZEL_UNIT(MatrixRank)
  };
  struct AmpBlock {
    mid::layout::AmpOrder role = mid::layout::AmpOrder::Left;
    ZEL_RECORD(AmpBlock, role)
  };
  struct BlockMajorBlock {
    mid::layout::BlockMajorOrder order;
    ZEL_RECORD(BlockMajorBlock, order)
  };
  struct Overflow {
    ZEL_UNIT(Overflow)
  };
  std::variant<WrongShard, InvalidView, MatrixRank, AmpBlock, BlockMajorBlock, Overflow> value;
  ZEL_UNION(StorageError, value)

  void write_display(std::string& out) const;
};

// The element index of shard-relative `coordinates` in storage of `dimensions` under the format's order.
[[nodiscard]] std::expected<std::uint64_t, StorageError> physical_index(
    const ShardStorage& storage, std::span<const std::uint32_t> dimensions,
    std::span<const std::uint32_t> coordinates);
// The inverse of `physical_index`. A zero dimension or an index beyond the element count is `InvalidView`.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, StorageError> physical_coordinates(
    const ShardStorage& storage, std::span<const std::uint32_t> dimensions, std::uint64_t index);

[[nodiscard]] std::expected<std::uint32_t, StorageError> block_major_matrix_index(
    const mid::layout::BlockMajorOrder& order, const mid::layout::Precision& precision, std::uint32_t rows,
    std::uint32_t columns, std::uint32_t row, std::uint32_t column);
[[nodiscard]] std::expected<std::pair<std::uint32_t, std::uint32_t>, StorageError>
block_major_matrix_coordinates(const mid::layout::BlockMajorOrder& order,
                               const mid::layout::Precision& precision, std::uint32_t rows,
                               std::uint32_t columns, std::uint32_t index);

[[nodiscard]] std::expected<std::uint32_t, StorageError> amp_matrix_index(
    mid::layout::AmpOrder order, const mid::layout::Precision& precision, std::uint32_t rows,
    std::uint32_t columns, std::uint32_t row, std::uint32_t column);
[[nodiscard]] std::expected<std::pair<std::uint32_t, std::uint32_t>, StorageError> amp_matrix_coordinates(
    mid::layout::AmpOrder order, const mid::layout::Precision& precision, std::uint32_t rows,
    std::uint32_t columns, std::uint32_t index);

// Whether the format's order lays out storage of `dimensions` (all nonzero): the rank and the block shape
// that a matrix order needs. Every element of such storage whose index fits 32 bits then has an index.
[[nodiscard]] std::expected<void, StorageError> validate_order(const mid::layout::TensorFormat& format,
                                                               std::span<const std::uint32_t> dimensions);

// Whether a view's extent `part` lies within the shard's extent `whole` on the same axis (padding included):
// what `validate_view` asks of every axis.
[[nodiscard]] constexpr bool extent_within(const mid::layout::ShardExtent& whole,
                                           const mid::layout::ShardExtent& part) noexcept {
  return part.axis == whole.axis && whole.start <= part.start && part.start <= part.logical_end &&
         part.logical_end <= part.physical_end && part.physical_end <= whole.physical_end;
}

// A view is valid when it has the shard's axes and every extent lies within the shard's (padding included).
// A rejected view logs "tensor view falls outside its storage shard".
[[nodiscard]] std::expected<void, StorageError> validate_view(const ShardStorage& storage,
                                                              std::span<const mid::layout::ShardExtent> view);

// The spans of a view. With `physical_order` clear they list the view's bytes in logical row-major element
// order (so two views of equal shape pair element for element); set, in an order that gives longer runs.
[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError> byte_spans(
    const ShardStorage& storage, std::span<const mid::layout::ShardExtent> view, bool physical_order);

// The sorted, maximally merged byte runs of a view.
[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError> physical_byte_spans(
    const ShardStorage& storage, std::span<const mid::layout::ShardExtent> view);

// `byte_spans` and `physical_byte_spans` into `spans`, which they clear first: a caller that walks many views
// keeps one list and its capacity. After an error the list holds nothing of use.
[[nodiscard]] std::expected<void, StorageError> byte_spans_into(
    const ShardStorage& storage, std::span<const mid::layout::ShardExtent> view, bool physical_order,
    std::vector<ByteSpan>& spans);
[[nodiscard]] std::expected<void, StorageError> physical_byte_spans_into(
    const ShardStorage& storage, std::span<const mid::layout::ShardExtent> view,
    std::vector<ByteSpan>& spans);

// Sorts spans by offset in place: a comparison sort up to 255 spans; above, nothing when already in order,
// otherwise a radix sort on the 32-bit offset.
void sort_byte_spans(std::vector<ByteSpan>& spans);
// The two sorts `sort_byte_spans` chooses between, usable on their own (the span-sort timing run compares
// them).
void comparison_sort_byte_spans(std::span<ByteSpan> spans);
void radix_sort_byte_spans(std::span<ByteSpan> spans);

}  // namespace zel_codegen::storage
