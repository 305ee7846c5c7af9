/*
 * Turns a layout and a tensor shape into the slice of each axis that a tile holds. Work starts in
 * `pad_extents`, which checks the tiling and pads the extents; the arithmetic after it relies on
 * those checks having passed. `AxisDealing` then deals one axis out with unchecked 32-bit
 * arithmetic, and `AxisTiling::shard_bounds` covers the cases it declines and names their errors.
 * `Layout::resolve` stores one extent list and one stride per axis, from which `shard_extents`
 * picks by tile index. `largest_shard`, `shard_summary` and `same_shards` answer narrower
 * questions by the same rules without building those lists. `Linear` tilings bypass the axes and
 * are dealt as runs of blocks over the flattened tensor.
 */
#include "zel_codegen/mid/resolved.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::mid {

using zel_codegen::mid::layout::LayoutError;
using zel_codegen::mid::layout::ShardExtent;
namespace {
// Axis indices of resolved extents are 16-bit; ranks up to 65536 resolve.
constexpr std::size_t kAxisLimit = std::size_t{1} << 16;
}  // namespace

namespace layout {
namespace {

using zel_platform::checked_add;
using zel_platform::checked_mul;

// Wraps one error alternative so that it converts to whichever `std::expected` the caller returns.
std::unexpected<LayoutError> fail(auto error) {
  return std::unexpected(LayoutError{std::move(error)});
}

// Whether a single `Linear` tiling fits the shape: whole blocks, at least one per tile.
bool linear_tiling_fits(const AxisTiling& linear, std::uint16_t tile_count, const graph::TensorShape& shape) {
  if (shape.dims.empty() || linear.block_size == 0) return false;
  const auto count = shape.element_count();
  if (!count) return false;
  // With 96 elements and blocks of 8 there are 12 blocks, so up to 12 tiles fit; 100 elements
  // leave a remainder of 4 and are refused.
  return *count % linear.block_size == 0 && *count / linear.block_size >= tile_count;
}

}  // namespace
}  // namespace layout

namespace resolved::detail {
namespace {

// A few values on the stack, more on the heap: tilings and ranks are small, and resolution runs for every
// value of every priced plan, where an allocation costs more than the arithmetic.
template <class T, std::size_t N = 8>
class SmallBuffer {
 public:
  // Both stores start out value-initialised, so entries read as zero until written. The test
  // against `N` must stay the same as the one in `span`.
  explicit SmallBuffer(std::size_t size) : size_(size) {
    if (size > N) heap_.resize(size);
  }
  // Spans handed out point into the object itself, so it must stay in place and outlive them;
  // deleting the copies also suppresses the implicit moves.
  SmallBuffer(const SmallBuffer&) = delete;
  SmallBuffer& operator=(const SmallBuffer&) = delete;

  [[nodiscard]] std::span<T> span() noexcept { return {size_ > N ? heap_.data() : local_.data(), size_}; }

 private:
  std::array<T, N> local_{};
  std::vector<T> heap_;
  std::size_t size_;
};

}  // namespace

// Prepares an axis for dealing, or returns nullopt when it does not divide evenly or its bounds
// might not fit 32 bits. Nullopt is no error in itself: callers fall back to `shard_bounds`, which
// reports the precise one. Zero partitions must be ruled out beforehand, because `per_group` is a
// divisor below; `pad_extents` and the partition test in `shard_bounds` do that.
std::optional<AxisDealing> AxisDealing::of(const layout::AxisTiling& axis, std::uint32_t padded_extent,
                                           std::uint32_t logical_extent) noexcept {
  const std::uint32_t groups = axis.padding_groups;
  if (groups == 0 || axis.partitions % groups != 0 || padded_extent % groups != 0 ||
      logical_extent % groups != 0 || axis.block_size == 0 || axis.shard_padding_multiple == 0) {
    return std::nullopt;
  }
  const std::uint32_t padded_group = padded_extent / groups;
  if (padded_group % axis.block_size != 0) return std::nullopt;
  // Every bound below is at most logical + 2 × padded + shard padding multiple.
  const std::uint64_t bound = std::uint64_t{logical_extent} + 2 * std::uint64_t{padded_extent} +
                              std::uint64_t{axis.shard_padding_multiple};
  // This single 64-bit test is what allows `bounds` and `maximum_physical_size` to add and
  // multiply without checking each step.
  if (bound > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  AxisDealing dealing;
  dealing.per_group = axis.partitions / groups;
  dealing.logical_group = logical_extent / groups;
  dealing.block_size = axis.block_size;
  const std::uint32_t blocks = padded_group / axis.block_size;
  // Each position gets `base` blocks and the first `extra` positions get one more: 10 blocks over
  // 4 positions give base 2 and extra 2, hence 3, 3, 2, 2.
  dealing.base = blocks / dealing.per_group;
  dealing.extra = blocks % dealing.per_group;
  dealing.shard_padding_multiple = axis.shard_padding_multiple;
  dealing.padding = axis.padding;
  return dealing;
}

// Returns start, logical end and physical end of one partition, which must be below the axis's
// partition count. For one group with logical extent 10, padded extent 12, blocks of 4 and 2
// partitions, there are 3 blocks: partition 0 gets (0, 8, 8) and partition 1 gets (8, 10, 12).
std::expected<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, layout::LayoutError>
AxisDealing::bounds(std::uint32_t partition) const {
  const std::uint32_t group = partition / per_group;
  const std::uint32_t position = partition % per_group;
  // `min(position, extra)` counts the additional blocks already handed to lower positions.
  const std::uint32_t first_block = position * base + std::min(position, extra);
  const std::uint32_t offset = first_block * block_size;
  const std::uint32_t size = (base + (position < extra ? 1 : 0)) * block_size;
  std::uint32_t physical_size = size;
  // Shard padding is applied to the physical size only; the start and the logical end do not move.
  if (size % shard_padding_multiple != 0) {
    if (padding == layout::Padding::Reject) {
      return std::unexpected(
          layout::LayoutError{layout::LayoutError::IndivisibleShard{size, shard_padding_multiple}});
    }
    physical_size = (size / shard_padding_multiple + 1) * shard_padding_multiple;
  }
  // Groups are spaced by their logical size, not the padded one, so starts are logical
  // coordinates. With logical extent 10 padded to 16 in 2 groups, the second group starts at 5,
  // not at 8.
  const std::uint32_t group_start = group * logical_group;
  const std::uint32_t start = group_start + offset;
  // The inner minimum cuts off the group's padding. The outer maximum keeps a shard made only of
  // padding empty instead of negative: with a logical group of 5, offset 8 and size 4 it gives 8,
  // so the logical end equals the start.
  const std::uint32_t logical_end = group_start + std::max(offset, std::min(logical_group, offset + size));
  return std::tuple{start, logical_end, start + physical_size};
}

// Finds the largest shard without walking the partitions. Nullopt means that at least one
// partition would be refused by `bounds`.
std::optional<std::uint32_t> AxisDealing::maximum_physical_size() const noexcept {
  // Position 0 holds the most blocks, and padding never shrinks a shard.
  const std::uint32_t largest = (base + (extra > 0 ? 1 : 0)) * block_size;
  const std::uint32_t m = shard_padding_multiple;
  if (padding == layout::Padding::Reject) {
    // Only two sizes occur, `base` blocks and one block more, and the smaller one always occurs
    // because `extra` is below `per_group`. Both need testing: with blocks of 4, base 1, extra 1
    // and a multiple of 8, the largest shard of 8 passes but the shard of 4 does not.
    if (largest % m != 0 || (base * block_size) % m != 0) return std::nullopt;
    return largest;
  }
  return largest % m == 0 ? largest : (largest / m + 1) * m;
}

}  // namespace resolved::detail

namespace layout {
namespace {

// The last check of `padded_shape`: irregular strides must still give every partition combination exactly
// `replicas` tiles.
std::expected<void, LayoutError> check_tile_mapping(const TensorTiling& tiling,
                                                    std::span<const std::uint32_t> strides) {
  // Counts how many tiles land on each partition combination, which takes time and memory in
  // proportion to the tile count. The strides must be nonzero, as `write_axis_strides` ensures,
  // since they divide the tile index.
  std::uint64_t combinations = 1;
  for (const auto& axis : tiling.axes) {
    const auto next = checked_mul<std::uint64_t>(combinations, axis.partitions);
    if (!next) return fail(LayoutError::TileCountOverflow{});
    combinations = *next;
  }
  // The implied tile count matched the declared one, so the combinations number at most 65535.
  std::vector<std::uint16_t> counts(combinations, 0);
  const std::size_t axis_count = std::min(tiling.axes.size(), strides.size());
  for (std::uint32_t tile = 0; tile < tiling.tile_count; ++tile) {
    // The per-axis partition numbers are folded into one mixed-radix index: with 2 and 3
    // partitions, the digits 1 and 2 give 1 × 3 + 2 = 5.
    std::uint64_t index = 0;
    for (std::size_t i = 0; i < axis_count; ++i) {
      const std::uint32_t partitions = tiling.axes[i].partitions;
      const auto scaled = checked_mul<std::uint64_t>(index, partitions);
      const auto next =
          scaled ? checked_add<std::uint64_t>(*scaled, (tile / strides[i]) % partitions) : std::nullopt;
      if (!next) return fail(LayoutError::TileCountOverflow{});
      index = *next;
    }
    // Guards both the table access and the 16-bit counter, which would otherwise wrap.
    if (index >= counts.size() || counts[index] == std::numeric_limits<std::uint16_t>::max()) {
      return fail(LayoutError::TileCountOverflow{});
    }
    ++counts[index];
  }
  for (const std::uint16_t count : counts) {
    // Two axes of 2 partitions that both have stride 1 over 4 tiles reach only the combinations
    // (0,0) and (1,1). The counts are then 2, 0, 0, 2 instead of 1 each, and the mapping is
    // refused.
    if (count != tiling.replicas) return fail(LayoutError::InvalidTileMapping{});
  }
  return {};
}

// Strides that nest (sorted, each a multiple of the block below it, the tile count a multiple of the top
// block) split every tile index into independent digits, one per cut axis: every partition combination then
// gets tile count / partitions product tiles, which the tile count check already made the replica count.
bool has_nested_tile_mapping(const TensorTiling& tiling, std::span<const std::uint32_t> strides) {
  const std::size_t count = std::min(tiling.axes.size(), strides.size());
  resolved::detail::SmallBuffer<std::pair<std::uint64_t, std::uint64_t>> buffer(count);
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // An axis with one partition contributes digit 0 for every tile, so its stride has no
    // influence on the mapping.
    if (tiling.axes[i].partitions <= 1) continue;
    buffer.span()[used++] = {strides[i], tiling.axes[i].partitions};
  }
  const auto pairs = buffer.span().first(used);
  std::sort(pairs.begin(), pairs.end());
  std::uint64_t block = 1;
  for (std::size_t i = 0; i < used; ++i) {
    const auto [stride, partitions] = pairs[i];
    // Gaps between strides are allowed as long as they nest. For the pairs (1, 2) and (4, 3) the
    // block grows to 2, stride 4 is a multiple of it, and the block becomes 12, which divides a
    // tile count of 12; each of the 6 combinations gets 2 tiles.
    if (stride == 0 || stride % block != 0) return false;
    block = stride * partitions;  // both below 2^32: cannot overflow
  }
  return tiling.tile_count % block == 0;
}

// `TensorTiling::axis_strides` into `strides` (one entry per axis tiling).
std::expected<void, LayoutError> write_axis_strides(const TensorTiling& tiling,
                                                    std::span<std::uint32_t> strides) {
  // Default strides make the first axis vary fastest, above the replicas: 2 replicas with 3 and 4
  // partitions give strides 2 and 6. `strides` must have room for every axis tiling.
  std::uint32_t running = tiling.replicas;
  for (std::size_t i = 0; i < tiling.axes.size(); ++i) {
    const AxisTiling& axis = tiling.axes[i];
    const auto next = checked_mul<std::uint32_t>(running, axis.partitions);
    if (!next) return fail(LayoutError::TileCountOverflow{});
    // An explicit stride replaces the default for this axis only; `running` still advances by the
    // partitions, so the defaults of later axes do not depend on it.
    const std::uint32_t stride = axis.tile_stride ? *axis.tile_stride : running;
    // Strides are used as divisors. Zero can come from an explicit stride or from an earlier axis
    // with zero partitions, which drives `running` to zero.
    if (stride == 0) return fail(LayoutError::EmptyAxisTiling{});
    strides[i] = stride;
    running = *next;
  }
  return {};
}

// `Layout::padded_shape` in place: `padded_extents` holds the shape's extents and receives the padded ones.
std::expected<void, LayoutError> pad_extents(const Layout& layout, const graph::TensorShape& shape,
                                             std::span<std::uint32_t> padded_extents) {
  // Checks the whole tiling as well as padding it, so success is the precondition for dealing any
  // axis. On failure `padded_extents` may already be partly overwritten and should be discarded.
  const TensorTiling& tiling = layout.tiling;
  if (tiling.tile_count == 0 || tiling.replicas == 0) return fail(LayoutError::EmptyTileGroup{});
  // A `Linear` tiling has no per-axis padding, so the extents stay as they came in.
  if (const AxisTiling* linear = tiling.single_linear()) {
    if (!linear_tiling_fits(*linear, tiling.tile_count, shape)) return fail(LayoutError::EmptyAxisTiling{});
    return {};
  }

  const std::size_t rank = padded_extents.size();
  // Collects replicas times all partitions, the tile count that the tiling actually describes.
  std::uint32_t implied = tiling.replicas;
  for (auto current = tiling.axes.begin(); current != tiling.axes.end(); ++current) {
    const AxisTiling& axis = *current;
    // These values become divisors or factors further down, so zeros have to be refused before any
    // of them is used.
    if (axis.partitions == 0 || axis.padding_groups == 0 || axis.block_size == 0 ||
        axis.padding_multiple == 0 || axis.shard_padding_multiple == 0) {
      return fail(LayoutError::EmptyAxisTiling{});
    }
    const auto next_implied = checked_mul<std::uint32_t>(implied, axis.partitions);
    if (!next_implied) return fail(LayoutError::TileCountOverflow{});
    ZEL_TRY(const std::size_t index, axis.axis.resolve(rank));
    // Tilings are few: look back instead of keeping a set (resolution runs for every priced plan).
    if (std::any_of(tiling.axes.begin(), current,
                    [&](const AxisTiling& earlier) { return earlier.axis.index_in(rank) == index; })) {
      return fail(LayoutError::DuplicateAxis{index});
    }

    const std::uint32_t extent = padded_extents[index];
    const std::uint32_t groups = axis.padding_groups;
    if (axis.partitions % groups != 0 || extent % groups != 0) {
      return fail(LayoutError::InvalidPaddingGroups{axis.padding_groups, axis.partitions, extent});
    }
    // Each group is padded separately: extent 10 in 2 groups with a multiple of 4 gives groups of
    // 5, rounded up to 8, and a padded extent of 16. Rounding the whole extent would give 12
    // instead.
    std::uint32_t group_extent = extent / groups;
    if (group_extent % axis.padding_multiple != 0) {
      if (axis.padding == Padding::Reject) {
        return fail(LayoutError::IndivisibleAxis{index, group_extent, axis.padding_multiple});
      }
      const auto rounded = zel_platform::checked_align_up(group_extent, axis.padding_multiple);
      const auto total = rounded ? checked_mul<std::uint32_t>(*rounded, groups) : std::nullopt;
      if (!total) return fail(LayoutError::ExtentOverflow{index});
      group_extent = *rounded;
      padded_extents[index] = *total;
    }
    implied = *next_implied;
    // Groups are padded only to their padding multiple, never up to the block size.
    if (group_extent % axis.block_size != 0) {
      return fail(LayoutError::IndivisibleAxis{index, group_extent, axis.block_size});
    }
  }
  // 2 replicas with cuts of 3 and 4 describe 24 tiles, and any other declared count is refused.
  // This has to precede the mapping checks, which derive the replica share and the size of the
  // counting table from the match.
  if (implied != tiling.tile_count) return fail(LayoutError::TileCountMismatch{tiling.tile_count, implied});
  resolved::detail::SmallBuffer<std::uint32_t> buffer(tiling.axes.size());
  const std::span<std::uint32_t> strides = buffer.span();
  ZEL_TRY_VOID(write_axis_strides(tiling, strides));
  // The two pattern tests are cheap and sufficient but not necessary, so a tiling that fails both
  // may still be valid; only then is every tile counted.
  if (!resolved::has_regular_tile_mapping(tiling, strides) && !has_nested_tile_mapping(tiling, strides)) {
    ZEL_TRY_VOID(check_tile_mapping(tiling, strides));
  }
  return {};
}
}  // namespace

// Computes strides alone, without the checks of `pad_extents`: success here does not mean that the
// tiling is valid for some shape.
std::expected<std::vector<std::uint32_t>, LayoutError> TensorTiling::axis_strides() const {
  std::vector<std::uint32_t> strides(axes.size());
  ZEL_TRY_VOID(write_axis_strides(*this, strides));
  return strides;
}

// Pads a copy, so the caller's shape is untouched; for a `Linear` tiling the result equals the
// input.
std::expected<graph::TensorShape, LayoutError> Layout::padded_shape(const graph::TensorShape& shape) const {
  graph::TensorShape padded = shape;
  ZEL_TRY_VOID(pad_extents(*this, shape, padded.dims));
  return padded;
}

std::expected<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, LayoutError> AxisTiling::shard_bounds(
    std::uint32_t padded_extent, std::uint32_t logical_extent, std::uint32_t partition) const {
  // Partition numbers out of range skip the short path, because `AxisDealing::bounds` does not
  // check them. The test also implies that there is at least one partition, as `AxisDealing::of`
  // needs.
  if (partition < partitions) {
    if (const auto dealing = resolved::detail::AxisDealing::of(*this, padded_extent, logical_extent)) {
      // A refused shard is returned as it is; the checked path below would find the same error.
      return dealing->bounds(partition);
    }
  }
  // From here on the arithmetic is the same as in `AxisDealing`, but with each overflow checked.
  // It serves axes that were declined, either to name the reason or because the coarse bound was
  // exceeded although the exact values still fit.
  const std::uint32_t total_partitions = partitions;
  const std::uint32_t groups = padding_groups;
  if (groups == 0 || partition >= total_partitions || total_partitions % groups != 0 ||
      padded_extent % groups != 0 || logical_extent % groups != 0) {
    return fail(LayoutError::InvalidPaddingGroups{padding_groups, partitions, logical_extent});
  }
  const std::uint32_t per_group = total_partitions / groups;
  const std::uint32_t group = partition / per_group;
  const std::uint32_t position = partition % per_group;
  const std::uint32_t padded_group = padded_extent / groups;
  const std::uint32_t logical_group = logical_extent / groups;
  if (block_size == 0 || padded_group % block_size != 0) {
    // The rank is not known here, so the axis reference cannot be turned into an index and the
    // error carries 0; the same goes for the overflow errors below.
    return fail(LayoutError::IndivisibleAxis{0, padded_group, block_size});
  }
  // A zero shard padding multiple pads to nothing; refuse it like the other empty tilings.
  if (shard_padding_multiple == 0) return fail(LayoutError::EmptyAxisTiling{});

  // The group's blocks are dealt out in contiguous runs, the lower positions taking the remainder.
  const std::uint32_t blocks = padded_group / block_size;
  const std::uint32_t base = blocks / per_group;
  const std::uint32_t extra = blocks % per_group;
  const std::uint32_t first_block = position * base + std::min(position, extra);  // ≤ blocks: cannot overflow
  const std::uint32_t block_count = base + (position < extra ? 1 : 0);
  const auto overflow = [] { return fail(LayoutError::ExtentOverflow{0}); };
  const auto offset = checked_mul<std::uint32_t>(first_block, block_size);
  const auto size = checked_mul<std::uint32_t>(block_count, block_size);
  if (!offset || !size) return overflow();

  std::uint32_t physical_size = *size;
  if (*size % shard_padding_multiple != 0) {
    if (padding == Padding::Reject) return fail(LayoutError::IndivisibleShard{*size, shard_padding_multiple});
    const auto rounded = zel_platform::checked_align_up(*size, shard_padding_multiple);
    if (!rounded) return overflow();
    physical_size = *rounded;
  }
  const auto group_start = checked_mul<std::uint32_t>(group, logical_group);
  if (!group_start) return overflow();
  const auto start = checked_add<std::uint32_t>(*group_start, *offset);
  const auto offset_end = checked_add<std::uint32_t>(*offset, *size);
  if (!start || !offset_end) return overflow();
  // Clamped as in `AxisDealing::bounds`: padding is excluded, and a shard lying wholly in padding
  // ends where it starts.
  const auto logical_end =
      checked_add<std::uint32_t>(*group_start, std::max(*offset, std::min(logical_group, *offset_end)));
  const auto physical_end = checked_add<std::uint32_t>(*start, physical_size);
  if (!logical_end || !physical_end) return overflow();
  return std::tuple{*start, *logical_end, *physical_end};
}

std::expected<resolved::ResolvedLayout, LayoutError> Layout::resolve(const graph::TensorShape& shape) const {
  // Runs first because the code below trusts its checks: nonzero divisors, no axis cut twice and a
  // valid tile mapping.
  ZEL_TRY(graph::TensorShape padded, padded_shape(shape));
  resolved::ResolvedLayout result;
  result.tile_count = tiling.tile_count;
  result.replicas = tiling.replicas;
  // A `Linear` result has no axes. The stored block size marks it as linear, and `shard_extents`
  // works the runs out from that on demand.
  if (const AxisTiling* linear = tiling.single_linear()) {
    result.padded_shape = std::move(padded);
    result.shape = shape;
    result.linear_block_size = linear->block_size;
    return result;
  }

  resolved::detail::SmallBuffer<std::uint32_t> stride_buffer(tiling.axes.size());
  const std::span<std::uint32_t> strides = stride_buffer.span();
  ZEL_TRY_VOID(write_axis_strides(tiling, strides));
  const auto& logical = shape.dims;
  const auto& padded_extents = padded.dims;
  const std::size_t rank = logical.size();
  result.axes.reserve(rank);
  for (std::size_t d = 0; d < rank; ++d) {
    // Tested before the cast below, which would otherwise wrap axis 65536 to 0.
    if (d == kAxisLimit) return fail(LayoutError::ExtentOverflow{d});
    const auto axis_number = static_cast<std::uint16_t>(d);
    const auto cut = std::find_if(tiling.axes.begin(), tiling.axes.end(),
                                  [&](const AxisTiling& axis) { return axis.axis.index_in(rank) == d; });
    resolved::ResolvedAxis axis;
    if (cut == tiling.axes.end()) {
      // An uncut axis is one unpadded extent. Its stride does not matter, since any quotient
      // modulo one extent selects index 0.
      axis.extents.push_back(ShardExtent{axis_number, 0, logical[d], logical[d]});
    } else {
      axis.tile_stride = strides[static_cast<std::size_t>(cut - tiling.axes.begin())];
      axis.extents.reserve(cut->partitions);
      // The divisions are done once per axis and shared by all its partitions.
      const auto dealing = resolved::detail::AxisDealing::of(*cut, padded_extents[d], logical[d]);
      for (std::uint32_t p = 0; p < cut->partitions; ++p) {
        // Without a dealing, `shard_bounds` either computes the partition with checked arithmetic
        // or supplies the error to return.
        ZEL_TRY(const auto bounds,
                dealing ? dealing->bounds(p) : cut->shard_bounds(padded_extents[d], logical[d], p));
        const auto [start, logical_end, physical_end] = bounds;
        axis.extents.push_back(ShardExtent{axis_number, start, logical_end, physical_end});
      }
    }
    result.axes.push_back(std::move(axis));
  }
  // Moved only now, because `padded_extents` refers into `padded` throughout the loop.
  result.padded_shape = std::move(padded);
  result.shape = shape;
  return result;
}

std::expected<std::vector<resolved::TileShardExtents>, LayoutError> Layout::shard_extents(
    const graph::TensorShape& shape) const {
  ZEL_TRY(const auto resolved, resolve(shape));
  return resolved.shard_extents();
}

// Returns the layout to use for an 8-bit cast: the present one if its panels already suit, one
// with more shard padding if that is enough, or nullopt if neither works.
std::optional<Layout> TensorType::fp8_cast_layout() const {
  const Layout& layout = format.layout;
  const auto& order = layout.order;
  if (order.is<ElementOrder::RowMajor>()) return layout;
  if (const auto* block_major = order.get_if<ElementOrder::BlockMajor>()) {
    if (block_major->order.row_block() % 32 == 0) return layout;
    return std::nullopt;
  }
  // The row-major and block-major orders have returned above, so an AMP order is expected here;
  // dereferencing relies on that.
  const AmpOrder amp = *order.amp();
  if (amp == AmpOrder::Output || amp == AmpOrder::TransposedOutput) return layout;

  const auto resolved = layout.resolve(shape);
  if (!resolved || resolved->is_linear()) return std::nullopt;
  const std::size_t rank = resolved->axes.size();
  // `TransposedLeft` has its panels along the second-to-last axis, the other orders that get here
  // along the last one.
  const std::size_t axes_needed = amp == AmpOrder::TransposedLeft ? 2 : 1;
  if (rank < axes_needed) return std::nullopt;
  const resolved::ResolvedAxis& panel_axis = resolved->axes[rank - axes_needed];
  // Physical sizes are tested, so existing shard padding counts towards whole panels.
  if (panel_axis.extents_are_multiple_of(32)) return layout;
  // Only a left order whose last shard alone falls short can be repaired by padding.
  if (amp != AmpOrder::Left || !panel_axis.complete_panels_except_tail(32)) return std::nullopt;

  // An 8-bit left panel is 32 columns wide: pad the tail shard of the last axis to whole panels. The multiple
  // is rounded up to a multiple of 32 (a larger multiple that is not one would leave unusable 8-bit panels).
  Layout result = layout;
  const auto last =
      std::find_if(result.tiling.axes.begin(), result.tiling.axes.end(),
                   [&](const AxisTiling& axis) { return axis.axis.index_in(rank) == rank - 1; });
  // An uncut last axis has no tiling entry, and so no shard padding multiple that could be raised.
  if (last == result.tiling.axes.end()) return std::nullopt;
  // A multiple of 16 becomes 32 and one of 48 becomes 64.
  const auto multiple = zel_platform::checked_align_up(last->shard_padding_multiple, std::uint32_t{32});
  if (!multiple) return std::nullopt;
  last->shard_padding_multiple = *multiple;
  // The changed tiling must resolve again: with `Padding::Reject`, for instance, the short tail
  // shard is now refused instead of padded.
  if (!result.resolve(shape)) return std::nullopt;
  return result;
}

}  // namespace layout

namespace resolved {

using layout::AxisTiling;
using zel_platform::saturating_mul;

std::uint32_t ResolvedAxis::maximum_extent() const noexcept {
  std::uint32_t largest = 0;
  for (const auto& extent : extents) largest = std::max(largest, extent.physical_size());
  return largest;
}

std::uint32_t ResolvedAxis::minimum_extent() const noexcept {
  // Without this, an axis with no extents would report the largest 32-bit value as its minimum.
  if (extents.empty()) return 0;
  std::uint32_t smallest = std::numeric_limits<std::uint32_t>::max();
  for (const auto& extent : extents) smallest = std::min(smallest, extent.physical_size());
  return smallest;
}

bool ResolvedAxis::same_partitioning(const ResolvedAxis& other) const noexcept {
  if (extents != other.extents) return false;
  // With at most one extent every tile selects the same one, so differing strides do not matter.
  return extents.size() <= 1 || tile_stride == other.tile_stride;
}

namespace {
bool is_multiple(std::uint32_t size, std::uint32_t m) {
  // Zero has only itself as a multiple; handling it apart also avoids a modulo by zero.
  return m == 0 ? size == 0 : size % m == 0;
}
}  // namespace

bool ResolvedAxis::extents_are_multiple_of(std::uint32_t m) const noexcept {
  return std::all_of(extents.begin(), extents.end(),
                     [m](const ShardExtent& extent) { return is_multiple(extent.physical_size(), m); });
}

bool ResolvedAxis::complete_panels_except_tail(std::uint32_t m) const noexcept {
  // A single extent is itself the tail. The early return also keeps `end() - 1` valid for an empty
  // list.
  if (extents.size() <= 1) return true;
  return std::all_of(extents.begin(), extents.end() - 1,
                     [m](const ShardExtent& extent) { return is_multiple(extent.physical_size(), m); });
}

bool ResolvedLayout::has_empty_shards() const noexcept {
  // A shard that holds only padding counts as empty even though its physical size is above zero. A
  // `Linear` layout has no axes and yields false.
  return std::any_of(axes.begin(), axes.end(), [](const ResolvedAxis& axis) {
    return std::any_of(axis.extents.begin(), axis.extents.end(),
                       [](const ShardExtent& extent) { return extent.start == extent.logical_end; });
  });
}

namespace {
// The most elements a tile of a `Linear` tiling holds: its share of whole blocks.
std::uint64_t linear_tile_elements(const graph::TensorShape& shape, std::uint64_t block,
                                   std::uint16_t tile_count) noexcept {
  // Tiles with the larger share decide: 96 elements in blocks of 8 over 5 tiles are 12 blocks, so
  // some tile holds 3 blocks, or 24 elements.
  std::uint64_t count = 1;
  for (const std::uint32_t extent : shape.dims) count = saturating_mul<std::uint64_t>(count, extent);
  if (block == 0 || tile_count == 0) return 0;
  const std::uint64_t blocks = count / block;
  return saturating_mul<std::uint64_t>(zel_platform::div_ceil<std::uint64_t>(blocks, tile_count), block);
}

std::uint64_t product(std::span<const std::uint32_t> extents) noexcept {
  // No extents give 1, the element count of a scalar; large products stick at the 64-bit maximum
  // instead of wrapping.
  std::uint64_t elements = 1;
  for (const std::uint32_t extent : extents) elements = saturating_mul<std::uint64_t>(elements, extent);
  return elements;
}
}  // namespace

std::uint64_t ResolvedLayout::maximum_tile_elements() const noexcept {
  if (linear_block_size) return linear_tile_elements(shape, *linear_block_size, tile_count);
  std::uint64_t elements = 1;
  // The product of the per-axis maxima is really reached by a tile, because a valid mapping gives
  // every partition combination at least one tile. Padding is included.
  for (const auto& axis : axes) elements = saturating_mul<std::uint64_t>(elements, axis.maximum_extent());
  return elements;
}

// Gives the same answer as resolving the layout and taking maxima, but usually without building an
// extent list for each axis.
std::expected<LargestShard, LayoutError> largest_shard(const layout::Layout& layout,
                                                       const graph::TensorShape& shape) {
  // The fallback for whatever the short path cannot settle. It goes through `resolve`, so a
  // failing shard is reported with the same error as there.
  const auto from_resolution = [&]() -> std::expected<LargestShard, LayoutError> {
    ZEL_TRY(const ResolvedLayout resolved, layout.resolve(shape));
    LargestShard largest;
    largest.linear = resolved.is_linear();
    largest.extents.reserve(resolved.axes.size());
    for (const auto& axis : resolved.axes) largest.extents.push_back(axis.maximum_extent());
    largest.elements = resolved.maximum_tile_elements();
    return largest;
  };
  detail::SmallBuffer<std::uint32_t> padded_buffer(shape.dims.size());
  const std::span<std::uint32_t> padded = padded_buffer.span();
  // `pad_extents` works in place and expects the logical extents as its input.
  std::ranges::copy(shape.dims, padded.begin());
  ZEL_TRY_VOID(layout::pad_extents(layout, shape, padded));
  const layout::TensorTiling& tiling = layout.tiling;
  LargestShard largest;
  if (const AxisTiling* linear = tiling.single_linear()) {
    largest.linear = true;
    largest.elements = linear_tile_elements(shape, linear->block_size, tiling.tile_count);
    return largest;
  }
  const std::size_t rank = shape.dims.size();
  if (rank > kAxisLimit) return from_resolution();
  // An uncut axis is one whole extent; a cut one takes its largest shard.
  largest.extents.assign(shape.dims.begin(), shape.dims.end());
  for (const AxisTiling& axis : tiling.axes) {
    const auto index = axis.axis.index_in(rank);
    if (!index) return from_resolution();
    const auto dealing = detail::AxisDealing::of(axis, padded[*index], shape.dims[*index]);
    const auto size = dealing ? dealing->maximum_physical_size() : std::nullopt;
    if (!size) return from_resolution();
    // Overwrites the logical extent with the padded size of the largest shard; a later fallback
    // discards `largest` as a whole.
    largest.extents[*index] = *size;
  }
  largest.elements = product(largest.extents);
  return largest;
}

bool ShardSummary::has_empty_shards() const noexcept {
  return std::any_of(axes.begin(), axes.end(), [](const AxisShardSummary& axis) { return axis.empty_shard; });
}

namespace {

// The summary of a dealt axis whose every shard resolves. Positions below `extra` hold one block more, every
// group has a position at or above `extra`, and offsets grow with the position: the smallest shard is a base
// one, and a shard is empty when it has no block or its group's last one starts past the logical extent.
AxisShardSummary dealt_summary(const detail::AxisDealing& dealing, std::uint32_t largest) {
  // Expects `largest` from a successful `maximum_physical_size`. Under `Padding::Reject` the
  // smallest size is then already a multiple, so the rounding below changes nothing.
  const std::uint32_t m = dealing.shard_padding_multiple;
  const std::uint32_t smallest = dealing.base * dealing.block_size;
  const std::uint64_t last = dealing.per_group - 1;
  // With 2 positions, base 1, extra 1 and blocks of 4, the last shard starts at (1 × 1 + 1) × 4 =
  // 8. A logical group of 10 leaves it 2 elements, while one of 8 leaves it empty, hence the `<=`
  // below.
  const std::uint64_t last_offset =
      (last * dealing.base + std::min<std::uint64_t>(last, dealing.extra)) * dealing.block_size;
  return AxisShardSummary{smallest % m == 0 ? smallest : (smallest / m + 1) * m, largest,
                          dealing.base == 0 || dealing.logical_group <= last_offset};
}

}  // namespace

// Gathers minimum, maximum and emptiness per axis without storing shards. For a `Linear` tiling it
// sets only the flag and the padded shape, leaving `axes` empty.
std::expected<ShardSummary, LayoutError> shard_summary(const layout::Layout& layout,
                                                       const graph::TensorShape& shape) {
  ShardSummary summary;
  summary.padded_shape = shape;
  ZEL_TRY_VOID(layout::pad_extents(layout, shape, summary.padded_shape.dims));
  const layout::TensorTiling& tiling = layout.tiling;
  if (tiling.single_linear() != nullptr) {
    summary.linear = true;
    return summary;
  }
  detail::SmallBuffer<std::uint32_t> stride_buffer(tiling.axes.size());
  ZEL_TRY_VOID(layout::write_axis_strides(tiling, stride_buffer.span()));
  const auto& logical = shape.dims;
  const std::size_t rank = logical.size();
  summary.axes.reserve(rank);
  for (std::size_t d = 0; d < rank; ++d) {
    if (d == kAxisLimit) return std::unexpected(LayoutError{LayoutError::ExtentOverflow{d}});
    const auto cut = std::find_if(tiling.axes.begin(), tiling.axes.end(),
                                  [&](const AxisTiling& axis) { return axis.axis.index_in(rank) == d; });
    if (cut == tiling.axes.end()) {
      // An uncut axis has one shard without padding, which is empty only if the axis itself is.
      summary.axes.push_back(AxisShardSummary{logical[d], logical[d], logical[d] == 0});
      continue;
    }
    const std::uint32_t padded = summary.padded_shape.dims[d];
    const auto dealing = detail::AxisDealing::of(*cut, padded, logical[d]);
    if (const auto largest = dealing ? dealing->maximum_physical_size() : std::nullopt) {
      summary.axes.push_back(dealt_summary(*dealing, *largest));
      continue;
    }
    // Irregular axes and failing shards: every partition as `Layout::resolve` deals it, for the same error.
    AxisShardSummary axis{std::numeric_limits<std::uint32_t>::max(), 0, false};
    for (std::uint32_t p = 0; p < cut->partitions; ++p) {
      ZEL_TRY(const auto bounds, dealing ? dealing->bounds(p) : cut->shard_bounds(padded, logical[d], p));
      const auto [start, logical_end, physical_end] = bounds;
      // Sizes are measured to the physical end and include padding, whereas emptiness is judged by
      // the logical end.
      axis.minimum_extent = std::min(axis.minimum_extent, physical_end - start);
      axis.maximum_extent = std::max(axis.maximum_extent, physical_end - start);
      axis.empty_shard = axis.empty_shard || start == logical_end;
    }
    if (cut->partitions == 0) axis.minimum_extent = 0;
    summary.axes.push_back(axis);
  }
  return summary;
}

// Lists what each tile holds. Cut axes yield exactly one entry per tile in tile order; a `Linear`
// tiling yields one entry per row that a tile touches, so a tile may appear several times.
std::expected<std::vector<TileShardExtents>, LayoutError> ResolvedLayout::shard_extents() const {
  std::vector<TileShardExtents> result;
  if (!linear_block_size) {
    result.reserve(tile_count);
    for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
      std::vector<ShardExtent> extents;
      extents.reserve(axes.size());
      for (const auto& axis : axes) {
        // Both values are divisors in the next statement, so a malformed axis has to stop here.
        ZEL_ENSURE(!axis.extents.empty() && axis.tile_stride != 0, "resolved axis without extents");
        // Dividing by the stride and wrapping at the extent count gives the partition: with stride
        // 2 and 3 extents, tile 5 takes 5 / 2 = 2, and 2 % 3 selects extent 2. Tiles that differ
        // only by replica select the same extents.
        extents.push_back(axis.extents[(tile / axis.tile_stride) % axis.extents.size()]);
      }
      result.emplace_back(static_cast<std::uint16_t>(tile), std::move(extents));
    }
    return result;
  }

  // A `Linear` tiling deals the flattened tensor out in blocks, each tile a contiguous run of blocks,
  // reported row by row (rows are the runs of the last axis).
  const auto& dims = shape.dims;
  const std::size_t rank = dims.size();
  // Rows are runs of the last axis, so a scalar has nothing to split.
  if (rank == 0) return std::unexpected(LayoutError{LayoutError::EmptyAxisTiling{}});
  if (rank > kAxisLimit) return std::unexpected(LayoutError{LayoutError::ExtentOverflow{rank}});
  const auto element_count = shape.element_count();
  if (!element_count) return std::unexpected(LayoutError{LayoutError::EmptyAxisTiling{}});
  const std::uint64_t count = *element_count;
  const std::uint64_t block = *linear_block_size;
  const std::uint64_t width = dims.back();
  if (block == 0 || tile_count == 0) return std::unexpected(LayoutError{LayoutError::EmptyAxisTiling{}});
  // A tensor without columns holds no elements: the result is empty rather than an error, and the
  // divisions by `width` are avoided.
  if (width == 0) return result;
  const std::uint64_t blocks = count / block;
  const std::uint64_t per_tile = blocks / tile_count;
  const std::uint64_t extra = blocks % tile_count;
  const auto last_axis = static_cast<std::uint16_t>(rank - 1);
  std::vector<std::uint32_t> leading(rank - 1, 0);
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    // Lower tiles take the remainder, so `min(tile, extra)` adds the blocks they received in
    // excess of `per_tile`.
    const std::uint64_t first = tile * per_tile + std::min<std::uint64_t>(tile, extra);
    const std::uint64_t blocks_here = per_tile + (tile < extra ? 1 : 0);
    // A tile without blocks gets no entry. Going on would also make `end - 1` wrap when `end` is
    // 0.
    if (blocks_here == 0) continue;
    const std::uint64_t begin = first * block;  // ≤ count: cannot overflow
    const std::uint64_t end = (first + blocks_here) * block;
    // For a 3 × 10 tensor in blocks of 5 over 2 tiles, each tile gets 3 blocks. Tile 1 covers
    // elements 15 to 30, that is row 1 from column 5 and the whole of row 2.
    const std::uint64_t first_row = begin / width;
    const std::uint64_t last_row = (end - 1) / width;
    // Leading coordinates of the first row, last leading axis fastest; later rows step them like an odometer.
    std::uint64_t rest = first_row;
    // Counts down from the second-to-last axis and does nothing for rank 1. Leading dimensions
    // cannot be zero here, since the tensor would then have no blocks and the tile would have been
    // skipped. For a 2 × 3 × 10 tensor, row 4 has the coordinates 4 % 3 = 1 and 4 / 3 = 1.
    for (std::size_t i = rank - 1; i-- > 0;) {
      leading[i] = static_cast<std::uint32_t>(rest % dims[i]);
      rest /= dims[i];
    }
    for (std::uint64_t row = first_row; row <= last_row; ++row) {
      std::vector<ShardExtent> extents;
      extents.reserve(rank);
      for (std::size_t i = 0; i + 1 < rank; ++i) {
        extents.push_back(
            ShardExtent{static_cast<std::uint16_t>(i), leading[i], leading[i] + 1, leading[i] + 1});
      }
      // Only the first row can start and only the last can end inside the tensor's width; rows
      // between them are whole. When both are the same row, both limits apply.
      const auto start_column = static_cast<std::uint32_t>(row == first_row ? begin - row * width : 0);
      const auto end_column = static_cast<std::uint32_t>(row == last_row ? end - row * width : width);
      extents.push_back(ShardExtent{last_axis, start_column, end_column, end_column});
      result.emplace_back(static_cast<std::uint16_t>(tile), std::move(extents));
      for (std::size_t i = rank - 1; i-- > 0;) {
        // Stops at the first coordinate that does not wrap; those that reach their dimension
        // restart at 0 and carry into the axis before.
        if (++leading[i] < dims[i]) break;
        leading[i] = 0;
      }
    }
  }
  return result;
}

namespace {

// The extent of partition `p` of axis `d` as `Layout::resolve` deals it: the whole axis when no tiling cuts
// it.
std::expected<ShardExtent, LayoutError> dealt_extent(std::uint16_t d, const AxisTiling* cut,
                                                     const std::optional<detail::AxisDealing>& dealing,
                                                     std::uint32_t padded, std::uint32_t logical,
                                                     std::uint32_t p) {
  // The partition number is ignored for an uncut axis, which has just one extent.
  if (cut == nullptr) return ShardExtent{d, 0, logical, logical};
  ZEL_TRY(const auto bounds, dealing ? dealing->bounds(p) : cut->shard_bounds(padded, logical, p));
  const auto [start, logical_end, physical_end] = bounds;
  return ShardExtent{d, start, logical_end, physical_end};
}

}  // namespace

// True only if both layouts are shown to deal equal extents with equal strides. False also covers
// layouts that fail to resolve, so it does not prove a difference.
bool same_shards(const layout::Layout& a, const layout::Layout& b, const graph::TensorShape& shape) {
  // `Linear` tilings have no per-axis extents to compare and give false, even for two identical
  // layouts.
  if (a.tiling.single_linear() != nullptr || b.tiling.single_linear() != nullptr) return false;
  const std::size_t rank = shape.dims.size();
  if (rank > kAxisLimit) return false;
  detail::SmallBuffer<std::uint32_t> padded_a_buffer(rank);
  detail::SmallBuffer<std::uint32_t> padded_b_buffer(rank);
  const std::span<std::uint32_t> padded_a = padded_a_buffer.span();
  const std::span<std::uint32_t> padded_b = padded_b_buffer.span();
  std::ranges::copy(shape.dims, padded_a.begin());
  std::ranges::copy(shape.dims, padded_b.begin());
  if (!layout::pad_extents(a, shape, padded_a) || !layout::pad_extents(b, shape, padded_b)) return false;
  // Equal shard extents are not enough: the padded shapes have to agree as well, and the loop
  // below then uses one padded extent for both sides.
  if (!std::ranges::equal(padded_a, padded_b)) return false;
  detail::SmallBuffer<std::uint32_t> strides_a_buffer(a.tiling.axes.size());
  detail::SmallBuffer<std::uint32_t> strides_b_buffer(b.tiling.axes.size());
  const std::span<std::uint32_t> strides_a = strides_a_buffer.span();
  const std::span<std::uint32_t> strides_b = strides_b_buffer.span();
  if (!layout::write_axis_strides(a.tiling, strides_a) || !layout::write_axis_strides(b.tiling, strides_b)) {
    return false;
  }

  const auto cut_of = [rank](const layout::TensorTiling& tiling, std::size_t d) -> std::ptrdiff_t {
    const auto cut = std::find_if(tiling.axes.begin(), tiling.axes.end(),
                                  [&](const AxisTiling& axis) { return axis.axis.index_in(rank) == d; });
    // The position in the tiling list is returned because strides are stored in that order, not by
    // axis.
    return cut == tiling.axes.end() ? -1 : cut - tiling.axes.begin();
  };
  for (std::size_t d = 0; d < rank; ++d) {
    const std::ptrdiff_t i = cut_of(a.tiling, d);
    const std::ptrdiff_t j = cut_of(b.tiling, d);
    const AxisTiling* cut_a = i < 0 ? nullptr : &a.tiling.axes[static_cast<std::size_t>(i)];
    const AxisTiling* cut_b = j < 0 ? nullptr : &b.tiling.axes[static_cast<std::size_t>(j)];
    // An uncut axis counts as one partition, so it can match an axis that is cut into a single
    // one.
    const std::uint32_t count = cut_a == nullptr ? 1 : cut_a->partitions;
    if (count != (cut_b == nullptr ? 1U : cut_b->partitions)) return false;
    // Strides matter only when there is a choice between partitions. A count above 1 also means
    // that both axes are cut, so neither index is -1 here.
    if (count > 1 && strides_a[static_cast<std::size_t>(i)] != strides_b[static_cast<std::size_t>(j)]) {
      return false;
    }
    if (cut_a == nullptr && cut_b == nullptr) continue;
    const std::uint32_t padded = padded_a[d];
    const std::uint32_t logical = shape.dims[d];
    std::optional<detail::AxisDealing> dealing_a;
    std::optional<detail::AxisDealing> dealing_b;
    if (cut_a != nullptr) dealing_a = detail::AxisDealing::of(*cut_a, padded, logical);
    if (cut_b != nullptr) dealing_b = detail::AxisDealing::of(*cut_b, padded, logical);
    // Equal dealings deal equal extents: only whether every shard resolves remains.
    if (dealing_a && dealing_b && *dealing_a == *dealing_b) {
      // Equal dealings may still both refuse a shard, and layouts that do not resolve must not
      // count as the same.
      if (!dealing_a->maximum_physical_size()) return false;
      continue;
    }
    const auto axis = static_cast<std::uint16_t>(d);
    // Different parameters can still deal equal extents, for instance when the shards already are
    // multiples of two different shard paddings, so the partitions are compared one by one.
    for (std::uint32_t p = 0; p < count; ++p) {
      const auto left = dealt_extent(axis, cut_a, dealing_a, padded, logical, p);
      const auto right = dealt_extent(axis, cut_b, dealing_b, padded, logical, p);
      if (!left || !right || *left != *right) return false;
    }
  }
  return true;
}

// Recognises strides that follow each other without gaps, whatever order the axes are listed in.
// It proves an even mapping only if the tile count equals replicas times partitions, which
// `pad_extents` checks beforehand.
bool has_regular_tile_mapping(const layout::TensorTiling& tiling, std::span<const std::uint32_t> strides) {
  const std::size_t count = std::min(tiling.axes.size(), strides.size());
  detail::SmallBuffer<std::pair<std::uint32_t, std::uint32_t>> buffer(count);
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (tiling.axes[i].partitions > 1) buffer.span()[used++] = {strides[i], tiling.axes[i].partitions};
  }
  if (used == 0) return true;
  const auto pairs = buffer.span().first(used);
  std::sort(pairs.begin(), pairs.end());
  const std::uint32_t smallest = pairs.front().first;
  // Replicas may lie below the smallest stride, above the top block or both, but the smallest
  // stride has to divide them for the top block to divide the tile count. With 2 replicas and 12
  // combinations, a smallest stride of 1 or 2 fits 24 tiles.
  if (smallest == 0 || tiling.replicas % smallest != 0) return false;
  std::uint32_t expected = smallest;
  for (const auto& [stride, partitions] : pairs) {
    // The pairs (2, 3) and (6, 4) pass, as 2 × 3 = 6 is the next stride. The pairs (1, 2) and (4,
    // 3) leave a gap and fail here, though `has_nested_tile_mapping` can still accept them.
    if (stride != expected) return false;
    const auto next = zel_platform::checked_mul<std::uint32_t>(expected, partitions);
    if (!next) return false;
    expected = *next;
  }
  return true;
}

}  // namespace resolved
}  // namespace zel_codegen::mid
