#include "zel_codegen/storage.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/overloaded.hpp"
#include "zel_platform/radix_sort.hpp"
#include "zel_platform/small_vector.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::storage {

using zel_codegen::mid::layout::AmpOrder;
using zel_codegen::mid::layout::BlockMajorOrder;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::ShardExtent;
using zel_codegen::mid::layout::TensorFormat;

using mid::layout::ElementOrder;
using zel_platform::checked_add;
using zel_platform::checked_mul;

void StorageError::write_display(std::string& out) const {
  std::visit(
      zel_platform::Overloaded{
          [&out](const WrongShard&) { out += "view does not refer to the supplied shard"; },
          [&out](const InvalidView&) { out += "view extents are not a valid subset of the shard"; },
          [&out](const MatrixRank&) { out += "matrix storage requires a tensor of rank at least two"; },
          [&out](const AmpBlock& error) {
            out += fmt::format("AMP {} storage dimensions are incompatible with its block shape",
                               zel_platform::debug_string(error.role));
          },
          [&out](const BlockMajorBlock& error) {
            out += fmt::format("block-major {} storage dimensions are incompatible with its block shape",
                               zel_platform::debug_string(error.order));
          },
          [&out](const Overflow&) { out += "tensor storage size overflowed"; },
      },
      value);
}

namespace {

std::unexpected<StorageError> fail(auto error) {
  return std::unexpected(StorageError{std::move(error)});
}
std::unexpected<StorageError> invalid_view() {
  return fail(StorageError::InvalidView{});
}
std::unexpected<StorageError> overflow() {
  return fail(StorageError::Overflow{});
}

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// The most spans a walk reserves room for before it knows how many runs merge (512 KiB of spans).
constexpr std::uint64_t kMaxReservedSpans = std::uint64_t{1} << 16;

// Per-axis scratch of a view walk, inline for the ranks tensors have: the walk runs for every view that
// expansion, pricing and exchange lowering address, so it allocates nothing but its result.
template <class T>
using AxisValues = zel_platform::SmallVector<T, 8>;

// Lane of column offset x (0..15) in an AMP output row: bits x0, x3, x1, x2 from lowest to highest, so that
// element pairs 2k, 2k + 1 sit in adjacent lanes.
constexpr std::uint32_t lane(std::uint32_t x) {
  return (x & 1U) | (((x >> 3) & 1U) << 1) | (((x >> 1) & 3U) << 2);
}
constexpr std::uint32_t column_of_lane(std::uint32_t l) {
  return (l & 1U) | (((l >> 2) & 1U) << 1) | (((l >> 3) & 1U) << 2) | (((l >> 1) & 1U) << 3);
}

std::expected<std::uint32_t, StorageError> narrow(std::uint64_t value) {
  if (value > kU32Max) return overflow();
  return static_cast<std::uint32_t>(value);
}

// The row-major index of `coordinates` over `dimensions` (a coordinate out of range is `InvalidView`).
std::expected<std::uint64_t, StorageError> row_major_index(std::span<const std::uint32_t> dimensions,
                                                           std::span<const std::uint32_t> coordinates) {
  std::uint64_t index = 0;
  for (std::size_t i = 0; i < dimensions.size(); ++i) {
    if (coordinates[i] >= dimensions[i]) return invalid_view();
    const auto scaled = checked_mul<std::uint64_t>(index, dimensions[i]);
    const auto next = scaled ? checked_add<std::uint64_t>(*scaled, coordinates[i]) : std::nullopt;
    if (!next) return overflow();
    index = *next;
  }
  return index;
}

// Splits a row-major index over `dimensions` (all nonzero), last axis fastest.
void split_row_major(std::uint64_t index, std::span<const std::uint32_t> dimensions,
                     std::span<std::uint32_t> out) {
  for (std::size_t i = dimensions.size(); i-- > 0;) {
    out[i] = static_cast<std::uint32_t>(index % dimensions[i]);
    index /= dimensions[i];
  }
}

// AMP orders whose leading axes fold into the matrix rows instead of forming a batch offset.
bool folds_leading_axes(const ElementOrder& order) {
  return order.is_amp(AmpOrder::Left) || order.is_amp(AmpOrder::Output);
}

std::expected<std::uint32_t, StorageError> matrix_index(const ElementOrder& order, const Precision& precision,
                                                        std::uint32_t rows, std::uint32_t columns,
                                                        std::uint32_t row, std::uint32_t column) {
  if (const auto* block_major = order.get_if<ElementOrder::BlockMajor>()) {
    return block_major_matrix_index(block_major->order, precision, rows, columns, row, column);
  }
  return amp_matrix_index(*order.amp(), precision, rows, columns, row, column);
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, StorageError> matrix_coordinates(
    const ElementOrder& order, const Precision& precision, std::uint32_t rows, std::uint32_t columns,
    std::uint32_t index) {
  if (const auto* block_major = order.get_if<ElementOrder::BlockMajor>()) {
    return block_major_matrix_coordinates(block_major->order, precision, rows, columns, index);
  }
  return amp_matrix_coordinates(*order.amp(), precision, rows, columns, index);
}

std::expected<std::uint64_t, StorageError> element_count(std::span<const std::uint32_t> dimensions) {
  std::uint64_t count = 1;
  for (const std::uint32_t d : dimensions) {
    const auto next = checked_mul<std::uint64_t>(count, d);
    if (!next) return overflow();
    count = *next;
  }
  return count;
}

// Decoding needs an existing element: every dimension nonzero and the index below the element count.
std::expected<void, StorageError> check_element_exists(std::span<const std::uint32_t> dimensions,
                                                       std::uint64_t index) {
  if (std::find(dimensions.begin(), dimensions.end(), 0U) != dimensions.end()) return invalid_view();
  ZEL_TRY(const std::uint64_t count, element_count(dimensions));
  if (index >= count) return invalid_view();
  return {};
}

// The index formulas on dimensions and coordinates already checked (64-bit, below rows × columns).
// Block-major `Matrix`: blocks row by row; inside a block, packets of g rows; inside a packet, column by
// column, g elements each.
std::uint64_t block_major_formula(std::uint64_t rb, std::uint64_t cb, std::uint64_t g, std::uint64_t columns,
                                  std::uint64_t row, std::uint64_t column) {
  const std::uint64_t packets_per_block = rb / g;
  const std::uint64_t packet =
      (row / rb) * (columns / cb) * packets_per_block + (column / cb) * packets_per_block + (row % rb) / g;
  return packet * (cb * g) + (column % cb) * g + row % g;
}

// Inlined into the span walk, which evaluates it once per run.
[[gnu::always_inline]] inline std::uint64_t amp_formula(AmpOrder order, std::uint64_t m, std::uint64_t rows,
                                                        std::uint64_t columns, std::uint64_t r,
                                                        std::uint64_t c) {
  switch (order) {
    case AmpOrder::Left:
      return (c / m) * rows * m + r * m + c % m;
    case AmpOrder::TransposedLeft:
      return (r / m) * columns * m + c * m + r % m;
    case AmpOrder::TransposedRight:
      return ((r / 16) * (columns / m) + c / m) * 16 * m + (r % 16) * m + c % m;
    case AmpOrder::Output:
      return (c / 16) * 16 * rows + 16 * r + lane(static_cast<std::uint32_t>(c % 16));
    case AmpOrder::TransposedOutput:
      return (r / 16) * 16 * columns + 16 * c + lane(static_cast<std::uint32_t>(r % 16));
  }
  return 0;
}

// Whether rb × cb blocks tile a rows × columns matrix and each block's rows hold whole groups of g.
bool block_major_blocks_fit(std::uint64_t rb, std::uint64_t cb, std::uint64_t g, std::uint64_t rows,
                            std::uint64_t columns) {
  return rb != 0 && cb != 0 && rows % rb == 0 && columns % cb == 0 && rb % g == 0;
}

// The block shape an AMP order needs of a rows × columns matrix whose groups hold m elements.
std::expected<void, StorageError> check_amp_blocks(AmpOrder order, std::uint64_t m, std::uint64_t rows,
                                                   std::uint64_t columns) {
  switch (order) {
    case AmpOrder::Left:
      if (columns % m != 0) return fail(StorageError::AmpBlock{AmpOrder::Left});
      break;
    case AmpOrder::TransposedLeft:
      if (rows % m != 0) return fail(StorageError::AmpBlock{AmpOrder::Left});
      break;
    case AmpOrder::TransposedRight:
      if (rows % 16 != 0 || columns % m != 0) return invalid_view();
      break;
    case AmpOrder::Output:
      if (columns % 16 != 0) return fail(StorageError::AmpBlock{AmpOrder::Output});
      break;
    case AmpOrder::TransposedOutput:
      if (rows % 16 != 0) return fail(StorageError::AmpBlock{AmpOrder::Output});
      break;
  }
  return {};
}

}  // namespace

// What `physical_index` says of any coordinates inside storage of `dimensions` (all nonzero) whose every
// element index fits 32 bits: then no index can overflow, and the answer is only whether the order accepts
// the dimensions. The walks ask this once per view instead of indexing the view's first element.
std::expected<void, StorageError> validate_order(const TensorFormat& format,
                                                 std::span<const std::uint32_t> dimensions) {
  const ElementOrder& order = format.layout.order;
  if (order.is<ElementOrder::RowMajor>()) return {};
  const std::size_t n = dimensions.size();
  if (n < 2) return fail(StorageError::MatrixRank{});
  const std::uint64_t rows = dimensions[n - 2];
  const std::uint64_t columns = dimensions[n - 1];
  const std::uint64_t g = format.precision.group_width();
  if (const auto* block_major = order.get_if<ElementOrder::BlockMajor>()) {
    // A transposed order is the plain one on swapped axes.
    const bool transposed = block_major->order.is_transposed();
    const BlockMajorOrder plain = block_major->order.as_matrix();
    if (!block_major_blocks_fit(plain.row_block(), plain.column_block(), g, transposed ? columns : rows,
                                transposed ? rows : columns)) {
      return fail(StorageError::BlockMajorBlock{block_major->order});
    }
    return {};
  }
  // The orders that fold the leading axes into the rows constrain only the columns: the matrix's own rows
  // give the same answer.
  return check_amp_blocks(*order.amp(), g, rows, columns);
}

namespace {

// Element indices of one shard for coordinates inside it, once `physical_index` has accepted the shard's
// dimensions and the storage is known to fit 32-bit byte offsets: then no step can fail, and each one is
// plain arithmetic with the same formulas.
class ShardIndexer {
 public:
  ShardIndexer(const TensorFormat& format, std::span<const std::uint32_t> dimensions)
      : group_(format.precision.group_width()), rank_(dimensions.size()) {
    // The order is decided once here: the walk asks an index of every run.
    const ElementOrder& order = format.layout.order;
    if (const auto* block_major = order.get_if<ElementOrder::BlockMajor>()) {
      kind_ = Kind::BlockMajor;
      transposed_ = block_major->order.is_transposed();
      row_block_ = block_major->order.row_block();
      column_block_ = block_major->order.column_block();
    } else if (const auto amp = order.amp()) {
      kind_ = folds_leading_axes(order) ? Kind::FoldedAmp : Kind::Amp;
      amp_ = *amp;
    }
    // Row-major strides, of all axes (row-major order) or of the leading axes (matrix orders).
    const std::size_t strided = kind_ == Kind::RowMajor ? rank_ : rank_ - 2;
    strides_.assign(strided, 1);
    for (std::size_t i = strided; i-- > 1;) strides_[i - 1] = strides_[i] * dimensions[i];
    if (kind_ == Kind::RowMajor) return;
    rows_ = dimensions[rank_ - 2];
    columns_ = dimensions[rank_ - 1];
    folded_rows_ = rows_;
    for (std::size_t i = 0; i + 2 < rank_; ++i) folded_rows_ *= dimensions[i];
  }

  [[nodiscard]] std::uint64_t operator()(const std::uint32_t* x) const {
    std::uint64_t leading = 0;
    const std::uint64_t* const strides = strides_.data();
    for (std::size_t i = 0; i < strides_.size(); ++i) leading += x[i] * strides[i];
    if (kind_ == Kind::RowMajor) return leading;
    const std::uint64_t r = x[rank_ - 2];
    const std::uint64_t c = x[rank_ - 1];
    switch (kind_) {
      case Kind::BlockMajor:
        return leading * rows_ * columns_ +
               (transposed_ ? block_major_formula(row_block_, column_block_, group_, rows_, c, r)
                            : block_major_formula(row_block_, column_block_, group_, columns_, r, c));
      case Kind::FoldedAmp:
        return amp_formula(amp_, group_, folded_rows_, columns_, leading * rows_ + r, c);
      case Kind::Amp:
      case Kind::RowMajor:
        break;
    }
    return leading * rows_ * columns_ + amp_formula(amp_, group_, rows_, columns_, r, c);
  }

 private:
  enum class Kind : std::uint8_t { RowMajor, BlockMajor, Amp, FoldedAmp };
  Kind kind_ = Kind::RowMajor;
  bool transposed_ = false;  // block-major
  AmpOrder amp_ = AmpOrder::Left;
  std::uint64_t row_block_ = 0;  // block-major
  std::uint64_t column_block_ = 0;
  std::uint64_t group_;
  std::size_t rank_;
  AxisValues<std::uint64_t> strides_;
  std::uint64_t rows_ = 0;
  std::uint64_t columns_ = 0;
  std::uint64_t folded_rows_ = 0;
};

// A transposed order is computed as the plain order on swapped axes; its refusal names the order asked for.
template <class T>
std::expected<T, StorageError> naming_order(std::expected<T, StorageError> result,
                                            const BlockMajorOrder& order) {
  if (!result && result.error().template is<StorageError::BlockMajorBlock>()) {
    return fail(StorageError::BlockMajorBlock{order});
  }
  return result;
}

}  // namespace

std::expected<std::uint32_t, StorageError> block_major_matrix_index(const BlockMajorOrder& order,
                                                                    const Precision& precision,
                                                                    std::uint32_t rows, std::uint32_t columns,
                                                                    std::uint32_t row, std::uint32_t column) {
  if (order.is_transposed()) {
    return naming_order(block_major_matrix_index(order.as_matrix(), precision, columns, rows, column, row),
                        order);
  }
  const std::uint64_t rb = order.row_block();
  const std::uint64_t cb = order.column_block();
  const std::uint64_t g = precision.group_width();
  if (row >= rows || column >= columns || !block_major_blocks_fit(rb, cb, g, rows, columns)) {
    return fail(StorageError::BlockMajorBlock{order});
  }
  return narrow(block_major_formula(rb, cb, g, columns, row, column));
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, StorageError> block_major_matrix_coordinates(
    const BlockMajorOrder& order, const Precision& precision, std::uint32_t rows, std::uint32_t columns,
    std::uint32_t index) {
  if (order.is_transposed()) {
    ZEL_TRY(const auto swapped,
            naming_order(block_major_matrix_coordinates(order.as_matrix(), precision, columns, rows, index),
                         order));
    return std::pair{swapped.second, swapped.first};
  }
  const std::uint64_t rb = order.row_block();
  const std::uint64_t cb = order.column_block();
  const std::uint64_t g = precision.group_width();
  if (!block_major_blocks_fit(rb, cb, g, rows, columns)) return fail(StorageError::BlockMajorBlock{order});
  const std::uint32_t dimensions[] = {rows, columns};
  ZEL_TRY_VOID(check_element_exists(dimensions, index));
  const std::uint64_t packets_per_block = rb / g;
  const std::uint64_t packets_per_block_row = (columns / cb) * packets_per_block;
  const std::uint64_t packet = index / (cb * g);
  const std::uint64_t within = index % (cb * g);
  const std::uint64_t in_row = packet % packets_per_block_row;
  const std::uint64_t row =
      rb * (packet / packets_per_block_row) + g * (in_row % packets_per_block) + within % g;
  const std::uint64_t column = cb * (in_row / packets_per_block) + within / g;
  return std::pair{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(column)};
}

std::expected<std::uint32_t, StorageError> amp_matrix_index(AmpOrder order, const Precision& precision,
                                                            std::uint32_t rows, std::uint32_t columns,
                                                            std::uint32_t row, std::uint32_t column) {
  if (row >= rows || column >= columns) return invalid_view();
  const std::uint64_t m = precision.group_width();
  const std::uint64_t r = row;
  const std::uint64_t c = column;
  const std::uint64_t big_r = rows;
  const std::uint64_t big_c = columns;
  ZEL_TRY_VOID(check_amp_blocks(order, m, big_r, big_c));
  // Every term is below rows × columns < 2^64, and the sums grow monotonically: checking the final index for
  // 32 bits is checking every step.
  return narrow(amp_formula(order, m, big_r, big_c, r, c));
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, StorageError> amp_matrix_coordinates(
    AmpOrder order, const Precision& precision, std::uint32_t rows, std::uint32_t columns,
    std::uint32_t index) {
  const std::uint64_t m = precision.group_width();
  const std::uint64_t big_r = rows;
  const std::uint64_t big_c = columns;
  const std::uint64_t i = index;
  const std::uint32_t dimensions[] = {rows, columns};
  const auto result = [](std::uint64_t r, std::uint64_t c) {
    return std::pair{static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c)};
  };
  ZEL_TRY_VOID(check_amp_blocks(order, m, big_r, big_c));
  switch (order) {
    case AmpOrder::Left: {
      if (big_r * m > kU32Max) return overflow();
      ZEL_TRY_VOID(check_element_exists(dimensions, index));
      const std::uint64_t panel = i / (big_r * m);
      const std::uint64_t within = i % (big_r * m);
      return result(within / m, panel * m + within % m);
    }
    case AmpOrder::TransposedLeft: {
      if (big_c * m > kU32Max) return overflow();
      ZEL_TRY_VOID(check_element_exists(dimensions, index));
      const std::uint64_t panel = i / (big_c * m);
      const std::uint64_t within = i % (big_c * m);
      return result(panel * m + within % m, within / m);
    }
    case AmpOrder::TransposedRight: {
      ZEL_TRY_VOID(check_element_exists(dimensions, index));
      const std::uint64_t panel = i / (16 * m);
      const std::uint64_t within = i % (16 * m);
      const std::uint64_t panels_per_row = big_c / m;
      return result((panel / panels_per_row) * 16 + within / m, (panel % panels_per_row) * m + within % m);
    }
    case AmpOrder::Output: {
      if (16 * big_r > kU32Max) return overflow();
      ZEL_TRY_VOID(check_element_exists(dimensions, index));
      const std::uint64_t group = i / (16 * big_r);
      const std::uint64_t within = i % (16 * big_r);
      return result(within / 16, group * 16 + column_of_lane(static_cast<std::uint32_t>(within % 16)));
    }
    case AmpOrder::TransposedOutput: {
      if (16 * big_c > kU32Max) return overflow();
      ZEL_TRY_VOID(check_element_exists(dimensions, index));
      const std::uint64_t group = i / (16 * big_c);
      const std::uint64_t within = i % (16 * big_c);
      return result(group * 16 + column_of_lane(static_cast<std::uint32_t>(within % 16)), within / 16);
    }
  }
  return invalid_view();
}

std::expected<std::uint64_t, StorageError> physical_index(const ShardStorage& storage,
                                                          std::span<const std::uint32_t> dimensions,
                                                          std::span<const std::uint32_t> coordinates) {
  if (coordinates.size() != dimensions.size()) return invalid_view();
  const ElementOrder& order = storage.format.layout.order;
  if (order.is<ElementOrder::RowMajor>()) return row_major_index(dimensions, coordinates);

  const std::size_t n = dimensions.size();
  if (n < 2) return fail(StorageError::MatrixRank{});
  const std::uint32_t rows = dimensions[n - 2];
  const std::uint32_t columns = dimensions[n - 1];
  ZEL_TRY(const std::uint64_t batch, row_major_index(dimensions.first(n - 2), coordinates.first(n - 2)));
  const Precision& precision = storage.format.precision;
  if (folds_leading_axes(order)) {
    // The leading axes fold into the rows: check the row here, the folded matrix cannot tell batches apart.
    if (coordinates[n - 2] >= rows || coordinates[n - 1] >= columns) return invalid_view();
    ZEL_TRY(const std::uint64_t leading, element_count(dimensions.first(n - 2)));
    const auto all_rows = checked_mul<std::uint64_t>(leading, rows);
    if (!all_rows || *all_rows > kU32Max) return overflow();
    const auto batch_rows = checked_mul<std::uint64_t>(batch, rows);
    const auto row = batch_rows ? checked_add<std::uint64_t>(*batch_rows, coordinates[n - 2]) : std::nullopt;
    if (!row || *row > kU32Max) return overflow();
    return matrix_index(order, precision, static_cast<std::uint32_t>(*all_rows), columns,
                        static_cast<std::uint32_t>(*row), coordinates[n - 1]);
  }
  ZEL_TRY(const std::uint32_t within,
          matrix_index(order, precision, rows, columns, coordinates[n - 2], coordinates[n - 1]));
  const auto matrix = checked_mul<std::uint64_t>(rows, columns);
  const auto offset = matrix ? checked_mul<std::uint64_t>(batch, *matrix) : std::nullopt;
  const auto index = offset ? checked_add<std::uint64_t>(*offset, within) : std::nullopt;
  if (!index) return overflow();
  return *index;
}

std::expected<std::vector<std::uint32_t>, StorageError> physical_coordinates(
    const ShardStorage& storage, std::span<const std::uint32_t> dimensions, std::uint64_t index) {
  const ElementOrder& order = storage.format.layout.order;
  const std::size_t n = dimensions.size();
  if (!order.is<ElementOrder::RowMajor>() && n < 2) return fail(StorageError::MatrixRank{});
  ZEL_TRY_VOID(check_element_exists(dimensions, index));
  std::vector<std::uint32_t> coordinates(n, 0);
  if (order.is<ElementOrder::RowMajor>()) {
    split_row_major(index, dimensions, coordinates);
    return coordinates;
  }
  const std::uint32_t rows = dimensions[n - 2];
  const std::uint32_t columns = dimensions[n - 1];
  const Precision& precision = storage.format.precision;
  const auto leading_dimensions = dimensions.first(n - 2);
  const auto leading = std::span(coordinates).first(n - 2);
  if (folds_leading_axes(order)) {
    ZEL_TRY(const std::uint32_t folded_index, narrow(index));
    ZEL_TRY(const std::uint64_t leading_count, element_count(leading_dimensions));
    ZEL_TRY(const std::uint32_t folded_rows,
            narrow(leading_count * rows));  // < index bound: no 64-bit overflow
    ZEL_TRY(const auto position, matrix_coordinates(order, precision, folded_rows, columns, folded_index));
    coordinates[n - 2] = position.first % rows;
    coordinates[n - 1] = position.second;
    split_row_major(position.first / rows, leading_dimensions, leading);
    return coordinates;
  }
  const std::uint64_t matrix = std::uint64_t{rows} * columns;  // ≤ the element count, which fits 64 bits
  ZEL_TRY(const std::uint32_t within, narrow(index % matrix));
  ZEL_TRY(const auto position, matrix_coordinates(order, precision, rows, columns, within));
  coordinates[n - 2] = position.first;
  coordinates[n - 1] = position.second;
  split_row_major(index / matrix, leading_dimensions, leading);
  return coordinates;
}

namespace {

// The single error-level diagnostic of this module, written just before a view is refused.
void report_view_outside_shard(const ShardStorage& storage, std::span<const ShardExtent> view) {
  ZEL_LOG_ERROR("zel_codegen::storage", "tensor view falls outside its storage shard",
                ZEL_FIELD_DEBUG(layout, storage.format.layout),
                ZEL_FIELD_DEBUG(shard_extents, storage.extents), ZEL_FIELD_DEBUG(view_extents, view));
}

AxisValues<std::uint32_t> dimensions_of(std::span<const ShardExtent> extents) {
  AxisValues<std::uint32_t> dimensions(extents.size(), 0);
  std::uint32_t* const out = dimensions.data();
  for (std::size_t i = 0; i < extents.size(); ++i) out[i] = extents[i].physical_size();
  return dimensions;
}

// Appends a run of bytes, growing the last span when the run continues it.
std::expected<void, StorageError> append_span(std::vector<ByteSpan>& spans, std::uint64_t offset,
                                              std::uint64_t bytes) {
  ZEL_TRY(const std::uint32_t start, narrow(offset));
  ZEL_TRY(const std::uint32_t length, narrow(bytes));
  // Every byte of a run lies at a 32-bit offset: a run that starts below 2^32 and ends past it would wrap.
  if (offset + bytes > kU32Max + 1) return overflow();
  if (!spans.empty()) {
    ByteSpan& last = spans.back();
    if (const auto end = checked_add<std::uint32_t>(last.offset, last.bytes); end && *end == start) {
      const auto grown = checked_add<std::uint32_t>(last.bytes, length);
      if (!grown) return overflow();
      last.bytes = *grown;
      return {};
    }
  }
  spans.push_back(ByteSpan{start, length});
  return {};
}

// `append_span` of a run inside storage whose every byte lies at a 32-bit offset: no sum can overflow.
void append_span_in_storage(std::vector<ByteSpan>& spans, std::uint32_t offset, std::uint32_t bytes) {
  if (!spans.empty() && spans.back().offset + spans.back().bytes == offset) {
    spans.back().bytes += bytes;
    return;
  }
  spans.push_back(ByteSpan{offset, bytes});
}

// How `byte_spans` walks a view: the axis that varies fastest, the order of the others (slowest first), and
// the run width (elements of the fast axis that are contiguous in storage when aligned to the width).
struct Walk {
  std::size_t fast_axis = 0;
  AxisValues<std::size_t> slow_axes;
  std::optional<std::uint64_t> run_width;  // none: unlimited
};

Walk walk_for(const TensorFormat& format, std::size_t rank, bool physical_order) {
  const ElementOrder& order = format.layout.order;
  const std::uint64_t m = format.precision.group_width();
  const bool physical = physical_order && rank >= 2;
  bool by_columns = false;
  std::optional<std::uint64_t> width;
  if (const auto* block_major = order.get_if<ElementOrder::BlockMajor>()) {
    if (block_major->order.is_transposed()) {
      width = m;
    } else {
      by_columns = physical;
      width = physical ? m : 1;
    }
  } else if (const auto amp = order.amp()) {
    switch (*amp) {
      case AmpOrder::Left:
      case AmpOrder::TransposedRight:
        width = m;
        break;
      case AmpOrder::TransposedLeft:
        by_columns = physical;
        width = physical ? m : 1;
        break;
      case AmpOrder::Output:
        width = 2;
        break;
      case AmpOrder::TransposedOutput:
        by_columns = physical;
        width = physical ? 2 : 1;
        break;
    }
  }
  Walk walk;
  walk.run_width = width;
  if (rank == 0) return walk;
  if (by_columns) {
    // Second-to-last axis fastest, then the last axis, then the leading axes row-major.
    for (std::size_t i = 0; i + 2 < rank; ++i) walk.slow_axes.push_back(i);
    walk.slow_axes.push_back(rank - 1);
    walk.fast_axis = rank - 2;
  } else {
    for (std::size_t i = 0; i + 1 < rank; ++i) walk.slow_axes.push_back(i);
    walk.fast_axis = rank - 1;
  }
  return walk;
}

// One digit of a storage index: `(coordinate / weight) % extent` of one axis's shard-relative coordinate.
// A lane digit (weight 1, extent 16) stores its value v at position `lane(v)` instead of v.
struct Digit {
  std::size_t axis = 0;
  std::uint64_t weight = 1;
  std::uint64_t extent = 1;
  bool lanes = false;
};
using Digits = zel_platform::SmallVector<Digit, 16>;

// The element index of every order as a mixed-radix number over digits of the coordinates, most significant
// first, each axis's digits in falling weight. The lanes of the output orders permute the bits of a
// coordinate's offset in its group of 16: that offset is the lowest digit, a lane digit. `dimensions` are
// accepted by `physical_index`, so every block divides its matrix.
// Writes the digits from `out` on and returns their end: at most three more than the axes.
Digit* fill_storage_digits(const TensorFormat& format, std::span<const std::uint32_t> dimensions,
                           Digit* out) {
  const std::size_t rank = dimensions.size();
  const auto add = [&out](std::size_t axis, std::uint64_t weight, std::uint64_t extent) {
    *out++ = Digit{axis, weight, extent, false};
  };
  const auto add_leading = [&] {
    for (std::size_t i = 0; i + 2 < rank; ++i) add(i, 1, dimensions[i]);
  };
  const auto add_lanes = [&out](std::size_t axis) { *out++ = Digit{axis, 1, 16, true}; };
  const ElementOrder& order = format.layout.order;
  if (order.is<ElementOrder::RowMajor>()) {
    for (std::size_t i = 0; i < rank; ++i) add(i, 1, dimensions[i]);
    return out;
  }
  const std::size_t r = rank - 2;
  const std::size_t c = rank - 1;
  const std::uint64_t rows = dimensions[r];
  const std::uint64_t columns = dimensions[c];
  const std::uint64_t m = format.precision.group_width();
  if (const auto* block_major = order.get_if<ElementOrder::BlockMajor>()) {
    // A transposed order is the plain one with the two matrix axes swapped.
    const bool transposed = block_major->order.is_transposed();
    const std::size_t row = transposed ? c : r;
    const std::size_t column = transposed ? r : c;
    const std::uint64_t rb = block_major->order.row_block();
    const std::uint64_t cb = block_major->order.column_block();
    add_leading();
    add(row, rb, dimensions[row] / rb);
    add(column, cb, dimensions[column] / cb);
    add(row, m, rb / m);
    add(column, 1, cb);
    add(row, 1, m);
    return out;
  }
  switch (*order.amp()) {
    case AmpOrder::Left:  // the leading axes fold into the rows
      add(c, m, columns / m);
      add_leading();
      add(r, 1, rows);
      add(c, 1, m);
      return out;
    case AmpOrder::TransposedLeft:
      add_leading();
      add(r, m, rows / m);
      add(c, 1, columns);
      add(r, 1, m);
      return out;
    case AmpOrder::TransposedRight:
      add_leading();
      add(r, 16, rows / 16);
      add(c, m, columns / m);
      add(r, 1, 16);
      add(c, 1, m);
      return out;
    case AmpOrder::Output:  // the leading axes fold into the rows
      add(c, 16, columns / 16);
      add_leading();
      add(r, 1, rows);
      add_lanes(c);
      return out;
    case AmpOrder::TransposedOutput:
      add_leading();
      add(r, 16, rows / 16);
      add(c, 1, columns);
      add_lanes(r);
      return out;
  }
  return out;
}

Digits storage_digits(const TensorFormat& format, std::span<const std::uint32_t> dimensions) {
  // Filled in place, then cut to its length.
  Digits digits(dimensions.size() + 3);
  Digit* const end = fill_storage_digits(format, dimensions, digits.data());
  digits.resize(static_cast<std::size_t>(end - digits.data()));
  return digits;
}

// The runs of lanes that the offsets [from, to) of a group of 16 occupy, in lane order.
class LaneRuns {
 public:
  // Runs of the offsets [from, to) (0 ≤ from < to ≤ 16); the last offsets asked are kept.
  std::span<const std::pair<std::uint8_t, std::uint8_t>> of(std::uint64_t from, std::uint64_t to) {
    if (from != from_ || to != to_) {
      from_ = from;
      to_ = to;
      std::uint32_t occupied = 0;
      for (std::uint64_t x = from; x < to; ++x) occupied |= 1U << lane(static_cast<std::uint32_t>(x));
      count_ = 0;
      for (std::uint8_t l = 0; l < 16;) {
        if ((occupied >> l & 1U) == 0) {
          ++l;
          continue;
        }
        const std::uint8_t start = l;
        while (l < 16 && (occupied >> l & 1U) != 0) ++l;
        runs_[count_++] = std::pair(start, l);
      }
    }
    return std::span(runs_).first(count_);
  }

  // The most runs a set of 16 lanes has.
  static constexpr std::uint64_t kMostRuns = 8;

 private:
  std::uint64_t from_ = 0;
  std::uint64_t to_ = 0;
  std::array<std::pair<std::uint8_t, std::uint8_t>, kMostRuns> runs_{};
  std::size_t count_ = 0;
};

// The spans of the view whose coordinates lie in [low, high) per axis, walked in storage order: sorted, and
// each maximal run one span. The digits below the last varying one are whole for every position of the walk
// (the view is aligned to their block on their axis), so each step appends one run of those digits, or,
// when the last varying digit is a lane digit, the runs of the lanes its offsets occupy. Requires the
// storage to fit 32-bit byte offsets.
void append_storage_order_spans(std::span<const Digit> digit_list, std::span<const std::uint64_t> low_list,
                                std::span<const std::uint64_t> high_list, std::uint64_t element_size,
                                std::vector<ByteSpan>& spans) {
  const std::size_t count = digit_list.size();
  // Plain pointers: the walk indexes these in its innermost steps.
  const Digit* const digits = digit_list.data();
  const std::uint64_t* const low = low_list.data();
  const std::uint64_t* const high = high_list.data();
  if (count == 0) {
    append_span_in_storage(spans, 0, static_cast<std::uint32_t>(element_size));
    return;
  }
  AxisValues<std::uint64_t> strides(count, 1);
  std::uint64_t* const stride = strides.data();
  for (std::size_t j = count - 1; j-- > 0;) stride[j] = stride[j + 1] * digits[j + 1].extent;
  // A digit is whole for every position when the view's range on its axis is aligned to the digit's block.
  const auto whole = [&](std::size_t j) {
    const std::uint64_t block = digits[j].weight * digits[j].extent;
    return low[digits[j].axis] % block == 0 && high[digits[j].axis] % block == 0;
  };
  std::size_t last = count - 1;
  while (last > 0 && whole(last)) --last;
  // The lanes of a varying lane digit are runs of their own.
  const bool lanes = digits[last].lanes;
  LaneRuns lane_runs;
  // At most one span per position of the digits above the last varying one (a few per lane digit).
  std::uint64_t runs = lanes ? LaneRuns::kMostRuns : 1;
  for (std::size_t j = 0; j < last; ++j) {
    const Digit& digit = digits[j];
    const std::uint64_t reach = (high[digit.axis] - low[digit.axis]) / digit.weight + 2;
    runs = std::min(runs * std::min(digit.extent, reach), kMaxReservedSpans);
  }
  spans.reserve(spans.size() + runs);

  // The coordinate that the chosen higher digits of each axis fix, and per level the digit's range and the
  // index of the digits above it.
  AxisValues<std::uint64_t> prefixes(low_list.size(), 0);
  AxisValues<std::uint64_t> ats(count, 0);
  AxisValues<std::uint64_t> ends(count, 0);
  AxisValues<std::uint64_t> bases(count + 1, 0);
  std::uint64_t* const prefix = prefixes.data();
  std::uint64_t* const at = ats.data();
  std::uint64_t* const end = ends.data();
  std::uint64_t* const base = bases.data();
  const auto enter = [&](std::size_t j) {
    const Digit& digit = digits[j];
    const std::uint64_t fixed = prefix[digit.axis];
    // Digits whose block [fixed + d * weight, + weight) meets the view's range (the block of the higher
    // digits does, so the range is not empty).
    at[j] = low[digit.axis] > fixed ? (low[digit.axis] - fixed) / digit.weight : 0;
    end[j] = std::min(digit.extent, (high[digit.axis] - fixed + digit.weight - 1) / digit.weight);
  };
  std::size_t level = 0;
  enter(0);
  while (true) {
    if (level == last) {
      if (lanes) {
        // The lowest digit: its stride is 1.
        for (const auto& [from, to] : lane_runs.of(at[level], end[level])) {
          append_span_in_storage(spans, static_cast<std::uint32_t>((base[level] + from) * element_size),
                                 static_cast<std::uint32_t>((to - from) * element_size));
        }
      } else {
        const std::uint64_t first = base[level] + at[level] * stride[level];
        append_span_in_storage(
            spans, static_cast<std::uint32_t>(first * element_size),
            static_cast<std::uint32_t>((end[level] - at[level]) * stride[level] * element_size));
      }
      // Step the odometer of the levels above.
      while (true) {
        if (level == 0) return;
        --level;
        const Digit& digit = digits[level];
        prefix[digit.axis] -= at[level] * digit.weight;
        if (++at[level] < end[level]) break;
      }
    }
    const Digit& digit = digits[level];
    prefix[digit.axis] += at[level] * digit.weight;
    base[level + 1] = base[level] + at[level] * stride[level];
    ++level;
    enter(level);
  }
}

}  // namespace

std::expected<void, StorageError> validate_view(const ShardStorage& storage,
                                                std::span<const ShardExtent> view) {
  bool valid = view.size() == storage.extents.size();
  for (std::size_t i = 0; valid && i < view.size(); ++i) valid = extent_within(storage.extents[i], view[i]);
  if (valid) return {};
  report_view_outside_shard(storage, view);
  return invalid_view();
}

namespace {

// The order of a walk's spans: logical and physical as `byte_spans` lists them, or storage order, sorted and
// maximally merged as `physical_byte_spans` lists them.
enum class SpanOrder : std::uint8_t { Logical, Physical, Storage };

// Sorts spans by offset and merges each run that continues the one before it.
std::expected<void, StorageError> sort_and_merge(std::vector<ByteSpan>& spans) {
  sort_byte_spans(spans);
  std::size_t kept = 0;
  for (std::size_t i = 1; i < spans.size(); ++i) {
    ByteSpan& last = spans[kept];
    if (last.offset + std::uint64_t{last.bytes} == spans[i].offset) {
      const auto grown = checked_add<std::uint32_t>(last.bytes, spans[i].bytes);
      if (!grown) return overflow();
      last.bytes = *grown;
    } else {
      spans[++kept] = spans[i];
    }
  }
  if (!spans.empty()) spans.resize(kept + 1);
  return {};
}

// The spans of a view that `validate_view` has accepted, in `order`, appended to `spans` (empty on entry).
// `dimensions` are the storage's (`dimensions_of` its extents).
std::expected<void, StorageError> walk_byte_spans(const ShardStorage& storage,
                                                  std::span<const ShardExtent> view,
                                                  std::span<const std::uint32_t> dimensions,
                                                  SpanOrder span_order, std::vector<ByteSpan>& spans) {
  const bool physical_order = span_order != SpanOrder::Logical;
  const std::size_t rank = view.size();
  const AxisValues<std::uint32_t> sizes = dimensions_of(view);
  ZEL_TRY(const std::uint64_t total, element_count(sizes));
  if (total == 0) return {};

  const std::uint64_t element_size = storage.format.precision.element_size();
  // The view's start relative to the shard.
  AxisValues<std::uint32_t> coordinates(rank, 0);
  for (std::size_t i = 0; i < rank; ++i) coordinates[i] = view[i].start - storage.extents[i].start;
  // When the whole storage fits 32-bit byte offsets no step of the walk can fail once the order accepts the
  // dimensions, and the walk indexes and appends without re-checking.
  const auto storage_elements = element_count(dimensions);
  const bool fits = storage_elements && *storage_elements <= kU32Max / element_size;
  if (fits) {
    ZEL_TRY_VOID(validate_order(storage.format, dimensions));
  } else {
    // The first element proves the dimensions fit the order.
    ZEL_TRY_VOID(physical_index(storage, dimensions, coordinates));
    // Distinct elements have distinct indices, so a view of more bytes than 32-bit offsets reach puts one of
    // its elements beyond them: the walk would fail there, and nothing after the first element can fail
    // otherwise. Say so before walking or allocating anything for its size.
    if (const auto last_offset = checked_mul<std::uint64_t>(total - 1, element_size);
        !last_offset || *last_offset > kU32Max) {
      return overflow();
    }
    if (!storage_elements) return std::unexpected(storage_elements.error());
    // The view's far corner is an element the walk meets, and in row-major storage the furthest one: one
    // beyond 32-bit offsets there fails the walk, which might take seconds to get that far.
    AxisValues<std::uint32_t> corner(rank, 0);
    for (std::size_t i = 0; i < rank; ++i) corner[i] = coordinates[i] + sizes[i] - 1;
    ZEL_TRY(const std::uint64_t furthest, physical_index(storage, dimensions, corner));
    if (const auto offset = checked_mul<std::uint64_t>(furthest, element_size);
        !offset || *offset > kU32Max) {
      return overflow();
    }
  }
  if (span_order == SpanOrder::Storage) {
    AxisValues<std::uint64_t> low(rank, 0);
    AxisValues<std::uint64_t> high(rank, 0);
    for (std::size_t i = 0; i < rank; ++i) {
      low[i] = coordinates[i];
      high[i] = std::uint64_t{coordinates[i]} + sizes[i];
    }
    if (fits) {
      append_storage_order_spans(storage_digits(storage.format, dimensions), low, high, element_size, spans);
      return {};
    }
    ZEL_TRY_VOID(walk_byte_spans(storage, view, dimensions, SpanOrder::Physical, spans));
    return sort_and_merge(spans);
  }
  const Walk walk = walk_for(storage.format, rank, physical_order);
  // Position of the walk relative to the view's start; `coordinates` is the same position relative to the
  // shard.
  AxisValues<std::uint32_t> position(rank, 0);
  const std::uint32_t line_length = rank == 0 ? 1 : sizes[walk.fast_axis];
  const std::uint32_t line_start = rank == 0 ? 0 : coordinates[walk.fast_axis];
  std::optional<ShardIndexer> indexer;
  if (fits) indexer.emplace(storage.format, dimensions);
  // At most one span per run: reserve that once instead of growing the list step by step. Runs that merge
  // make the bound loose for large views, which grow the list as they go instead.
  const std::uint64_t lines = total / line_length;
  const std::uint64_t runs_per_line = walk.run_width ? line_length / *walk.run_width + 2 : 1;
  spans.reserve(static_cast<std::size_t>(
      std::min({zel_platform::saturating_mul(lines, runs_per_line), total, kMaxReservedSpans})));
  // The scratch never grows, so its elements stay where they are: the loops below use plain pointers into it
  // (an inline small vector checks where its elements live on every access).
  std::uint32_t* const at = coordinates.data();
  std::uint32_t* const step = position.data();
  const std::uint32_t* const size_of = sizes.data();
  // Each axis's view start relative to the shard, once.
  AxisValues<std::uint32_t> origin(rank, 0);
  for (std::size_t i = 0; i < rank; ++i) origin[i] = at[i];
  const std::uint32_t* const start_of = origin.data();
  const std::size_t* const slow = walk.slow_axes.data();
  const std::size_t slow_count = walk.slow_axes.size();
  const std::size_t fast = walk.fast_axis;
  const std::uint64_t width = walk.run_width && rank > 0 ? *walk.run_width : 0;  // 0: unlimited
  while (true) {
    for (std::uint32_t done = 0; done < line_length;) {
      if (rank > 0) at[fast] = line_start + done;
      const std::uint64_t left = line_length - done;
      const std::uint64_t run = width != 0 ? std::min(left, width - at[fast] % width) : left;
      if (indexer) {
        append_span_in_storage(spans, static_cast<std::uint32_t>((*indexer)(at)*element_size),
                               static_cast<std::uint32_t>(run * element_size));
      } else {
        ZEL_TRY(const std::uint64_t element, physical_index(storage, dimensions, coordinates));
        ZEL_TRY_VOID(append_span(spans, element * element_size, run * element_size));
      }
      done += static_cast<std::uint32_t>(run);
    }
    // Step the slower axes like an odometer (the last listed is the fastest of them).
    bool finished = true;
    for (std::size_t j = slow_count; j-- > 0;) {
      const std::size_t axis = slow[j];
      if (++step[axis] < size_of[axis]) {
        at[axis] = start_of[axis] + step[axis];
        finished = false;
        break;
      }
      step[axis] = 0;
      at[axis] = start_of[axis];
    }
    if (finished) break;
  }
  return {};
}

}  // namespace

std::expected<void, StorageError> byte_spans_into(const ShardStorage& storage,
                                                  std::span<const ShardExtent> view, bool physical_order,
                                                  std::vector<ByteSpan>& spans) {
  spans.clear();
  ZEL_TRY_VOID(validate_view(storage, view));
  return walk_byte_spans(storage, view, dimensions_of(storage.extents),
                         physical_order ? SpanOrder::Physical : SpanOrder::Logical, spans);
}

std::expected<std::vector<ByteSpan>, StorageError> byte_spans(const ShardStorage& storage,
                                                              std::span<const ShardExtent> view,
                                                              bool physical_order) {
  std::vector<ByteSpan> spans;
  ZEL_TRY_VOID(byte_spans_into(storage, view, physical_order, spans));
  return spans;
}

std::expected<void, StorageError> physical_byte_spans_into(const ShardStorage& storage,
                                                           std::span<const ShardExtent> view,
                                                           std::vector<ByteSpan>& spans) {
  spans.clear();
  ZEL_TRY_VOID(validate_view(storage, view));
  const AxisValues<std::uint32_t> dimensions = dimensions_of(storage.extents);
  const bool whole = std::equal(view.begin(), view.end(), storage.extents.begin(), storage.extents.end(),
                                [](const ShardExtent& part, const ShardExtent& shard) {
                                  return part.start == shard.start && part.physical_end == shard.physical_end;
                                });
  if (whole) {
    ZEL_TRY(const std::uint64_t count, element_count(dimensions));
    // The order must hold the shard, as the walk of any part of it requires; an empty shard has no element
    // to place and is the one span of 0 bytes.
    if (count != 0 && count <= kU32Max / storage.format.precision.element_size()) {
      ZEL_TRY_VOID(validate_order(storage.format, dimensions));
    } else if (count != 0) {
      const AxisValues<std::uint32_t> origin(dimensions.size(), 0);
      ZEL_TRY_VOID(physical_index(storage, dimensions, origin));
    }
    const auto bytes = checked_mul<std::uint64_t>(count, storage.format.precision.element_size());
    if (!bytes) return overflow();
    ZEL_TRY(const std::uint32_t length, narrow(*bytes));
    spans.push_back(ByteSpan{0, length});
    return {};
  }
  return walk_byte_spans(storage, view, dimensions, SpanOrder::Storage, spans);
}

std::expected<std::vector<ByteSpan>, StorageError> physical_byte_spans(const ShardStorage& storage,
                                                                       std::span<const ShardExtent> view) {
  std::vector<ByteSpan> spans;
  ZEL_TRY_VOID(physical_byte_spans_into(storage, view, spans));
  return spans;
}

void comparison_sort_byte_spans(std::span<ByteSpan> spans) {
  const auto by_offset = [](const ByteSpan& a, const ByteSpan& b) { return a.offset < b.offset; };
  if (spans.size() <= 20) {
    for (std::size_t i = 1; i < spans.size(); ++i) {
      const ByteSpan moving = spans[i];
      std::size_t j = i;
      for (; j > 0 && moving.offset < spans[j - 1].offset; --j) spans[j] = spans[j - 1];
      spans[j] = moving;
    }
    return;
  }
  std::sort(spans.begin(), spans.end(), by_offset);
}

void radix_sort_byte_spans(std::span<ByteSpan> spans) {
  zel_platform::radix_sort_by_key(spans, [](const ByteSpan& span) { return span.offset; });
}

void sort_byte_spans(std::vector<ByteSpan>& spans) {
  if (spans.size() <= 255) {
    comparison_sort_byte_spans(spans);
    return;
  }
  const bool ordered = std::is_sorted(
      spans.begin(), spans.end(), [](const ByteSpan& a, const ByteSpan& b) { return a.offset < b.offset; });
  if (!ordered) radix_sort_byte_spans(spans);
}

}  // namespace zel_codegen::storage
