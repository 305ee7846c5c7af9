// Named checks of per-tile storage estimates and of the conversion-traffic estimate, which is held to an
// independent, ordered reference computation of the same record.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/tensor.hpp"
#include "zel_codegen/estimate/traffic.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_codegen/mid/resolved.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::estimate::tests {

using graph::TensorShape;
using mid::layout::AmpOrder;
using mid::layout::AxisTiling;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Padding;
using mid::layout::Precision;
using mid::layout::TensorAxis;
using mid::layout::TensorFormat;
using mid::layout::TensorTiling;
using mid::layout::TensorType;
using traffic::AxisRanges;
using traffic::ConversionTraffic;
using zel_platform::check::unwrap;

// Doubles as the failure value of the helpers below: a layout that does not resolve or a count
// that overflows yields a number no expected size matches.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The traffic of re-laying a half-precision tensor, computed tile by tile with ordered containers: a piece
// the destination tile holds itself is local; otherwise the first source in layout order supplies it.
ConversionTraffic conversion_traffic_reference(const TensorShape& shape, const Layout& source_layout,
                                               const Layout& destination_layout) {
  // Each entry pairs a tile with the ranges it holds. Their order matters, since the first source
  // listed becomes the default supplier of a piece.
  const auto sources = unwrap(traffic::layout_extents(shape, source_layout));
  const auto destinations = unwrap(traffic::layout_extents(shape, destination_layout));
  // The leading 2 is the byte size of a half-precision element, so the reference is valid only for
  // F16 conversions. A piece of 4 by 64 elements comes to 512 bytes.
  const auto piece_bytes = [](const AxisRanges& piece) {
    std::uint64_t elements = 1;
    for (const auto& [start, end] : piece)
      elements = zel_platform::saturating_mul<std::uint64_t>(elements, end - start);
    return zel_platform::saturating_mul<std::uint64_t>(2, elements);
  };

  ConversionTraffic result;
  // A set, because a piece sent by one tile to several destinations is a multicast: the sender is
  // charged for it once, while each receiver counts it in full.
  std::set<std::pair<std::uint16_t, AxisRanges>> outgoing;
  for (const auto& [destination, destination_ranges] : destinations) {
    // Keyed by the ranges themselves, so identical pieces offered by replicated sources collapse
    // into one entry and the destination counts their bytes once.
    std::map<AxisRanges, std::uint16_t> pieces;
    for (const auto& [source, source_ranges] : sources) {
      // Ranges of different rank cannot be compared axis by axis, so such a pair contributes
      // nothing.
      if (source_ranges.size() != destination_ranges.size()) continue;
      const auto piece = traffic::intersect_ranges(source_ranges, destination_ranges);
      if (!piece.has_value()) continue;
      // try_emplace leaves an existing supplier in place, which keeps the first source; the next
      // line then overrides it if the destination holds the piece. With holders 0 and 3 and
      // destination 3, the entry goes from 0 to 3 and the piece becomes local. A later holder
      // cannot undo that, as try_emplace no longer inserts.
      pieces.try_emplace(*piece, source);
      if (source == destination) pieces[*piece] = destination;
    }
    std::uint64_t total = 0;
    std::uint64_t local_bytes = 0;
    std::uint64_t local_count = 0;
    std::uint64_t remote_count = 0;
    for (const auto& [piece, supplier] : pieces) {
      const std::uint64_t bytes = piece_bytes(piece);
      total = zel_platform::saturating_add(total, bytes);
      if (supplier == destination) {
        local_bytes = zel_platform::saturating_add(local_bytes, bytes);
        ++local_count;
      } else {
        outgoing.emplace(supplier, piece);
        ++remote_count;
      }
    }
    // The total includes local pieces, so this maximum measures what a destination shard needs,
    // not what it receives over the exchange.
    result.maximum_destination_bytes = std::max(result.maximum_destination_bytes, total);
    result.exchange.add_incoming(destination, total > local_bytes ? total - local_bytes : 0, remote_count);
    result.maximum_local_bytes = std::max(result.maximum_local_bytes, local_bytes);
    result.maximum_intersections = std::max<std::uint64_t>(result.maximum_intersections, pieces.size());
    result.maximum_local_intersections = std::max(result.maximum_local_intersections, local_count);
  }
  // Outgoing load can be charged only after every destination has been visited, when the set holds
  // each supplier and piece pair exactly once.
  for (const auto& [tile, piece] : outgoing) result.exchange.add_outgoing(tile, piece_bytes(piece), 1);
  return result;
}

namespace {

// Every tensor built here is F16, which is why the checks below turn element counts into bytes
// with a factor of 2.
TensorType f16_tensor(std::vector<std::uint32_t> shape, Layout layout) {
  return TensorType{TensorShape(std::move(shape)),
                    TensorFormat{Precision{Precision::F16{}}, std::move(layout)}};
}

// Elements the layout stores over all tiles, replicas and padding included.
std::uint64_t stored_elements(const TensorType& tensor) {
  const auto resolved = tensor.format.layout.resolve(tensor.shape);
  if (!resolved.has_value()) return kMax;
  // A linear layout takes its count straight from the shape, without the per-axis extents used
  // below.
  if (resolved->is_linear()) return tensor.shape.element_count().value_or(kMax);
  // Multiplying the per-axis sums equals adding up all shards of the grid: rows cut 3 + 3 and
  // columns cut 64 + 64 give 6 * 128 = 768, the same as four shards of 192. Physical ends bring
  // the padding in, and replicas scale the result.
  std::uint64_t total = resolved->replicas;
  for (const auto& axis : resolved->axes) {
    std::uint64_t sum = 0;
    for (const auto& extent : axis.extents) sum += extent.physical_end - extent.start;
    total = zel_platform::saturating_mul(total, sum);
  }
  return total;
}

// Adds up the sending side only, where a multicast piece counts once per supplier, whatever the
// number of receivers.
std::uint64_t fragment_sum(const ConversionTraffic& traffic) {
  std::uint64_t sum = 0;
  for (const auto& load : traffic.exchange.outgoing_lanes) sum += load.fragments;
  return sum;
}

// The three 32-bit arguments are neighbours, as are the two 16-bit ones, so swapping two of them
// still compiles; keep to the order block, padding multiple, shard multiple.
AxisTiling axis_tiling(TensorAxis axis, std::uint16_t partitions, std::uint16_t groups, std::uint32_t block,
                       std::uint32_t padding_multiple, std::uint32_t shard_multiple, Padding padding,
                       std::optional<std::uint16_t> stride) {
  return AxisTiling{.axis = std::move(axis),
                    .partitions = partitions,
                    .padding_groups = groups,
                    .block_size = block,
                    .padding_multiple = padding_multiple,
                    .shard_padding_multiple = shard_multiple,
                    .padding = padding,
                    .tile_stride = stride};
}

}  // namespace

ZEL_CHECK(estimate::tests, randomized_conversion_traffic_counts_fragmented_multicasts) {
  // The seed is fixed, so the case index in a failure message identifies the same inputs on every
  // run.
  zel_platform::CheckRng rng(0x667261676d656e74ULL);
  for (int index = 0; index < 32; ++index) {
    const std::uint32_t rows = 2U << rng.uniform_inclusive<std::uint32_t>(0, 3);
    const std::uint32_t columns = 2U << rng.uniform_inclusive<std::uint32_t>(0, 3);
    const std::uint32_t a = rng.uniform_inclusive<std::uint32_t>(1, 4);
    const std::uint32_t b = rng.uniform_inclusive<std::uint32_t>(1, 4);
    // Both counts are powers of two, so the larger is a multiple of the smaller and the shape
    // divides evenly under either grid. For rows = 4, columns = 16 and a = b = 1 the shape is 16
    // by 1024, that is 16 rows and 16 blocks of 64 columns, and both 4 and 16 divide 16.
    const std::uint32_t m = std::max(rows, columns);
    const TensorShape shape{a * m, 64 * b * m};
    const auto tiles = static_cast<std::uint16_t>(rows * columns);
    const auto r = static_cast<std::uint16_t>(rows);
    const auto c = static_cast<std::uint16_t>(columns);
    const Layout first = Layout::amp_output_grid(64, tiles, r, c, false);
    // Uses the swapped counts c and r, the same ones the destination is built with, whereas the
    // first layout has them the other way round.
    const Layout second = Layout::amp_output_grid(64, tiles, c, r, false);
    const Layout destination = Layout::amp_output_replicated_grid(tiles, c, r);
    const Precision f16{Precision::F16{}};

    const ConversionTraffic t1 = unwrap(traffic::conversion_traffic(shape, f16, first, destination));
    const ConversionTraffic t2 = unwrap(traffic::conversion_traffic(shape, f16, second, destination));
    ZEL_ASSERT(t1 == conversion_traffic_reference(shape, first, destination), "case {}", index);
    ZEL_ASSERT(t2 == conversion_traffic_reference(shape, second, destination), "case {}", index);
    // Back from the replicated grid: every source shard has several holders.
    ZEL_ASSERT(unwrap(traffic::conversion_traffic(shape, f16, destination, first)) ==
                   conversion_traffic_reference(shape, destination, first),
               "case {}", index);
    // What a destination tile needs depends on its own shard, not on how the source was cut, so
    // both totals must agree.
    ZEL_ASSERT(t1.maximum_destination_bytes == t2.maximum_destination_bytes, "case {}", index);
    // The source whose grid matches the destination must not need more fragments than the
    // transposed one. The comparison is not strict because rows and columns may be drawn equal,
    // and then both sources are the same layout.
    ZEL_ASSERT(fragment_sum(t1) >= fragment_sum(t2), "case {}: {} {}", index, t1, t2);
    ZEL_ASSERT(t1.maximum_intersections >= t2.maximum_intersections, "case {}: {} {}", index, t1, t2);
  }
}

ZEL_CHECK(estimate::tests, randomized_average_shard_storage_covers_spatial_work) {
  zel_platform::CheckRng rng(0x7370617469616c77ULL);
  for (int index = 0; index < 32; ++index) {
    const std::uint32_t m = 1U << rng.uniform_inclusive<std::uint32_t>(0, 4);
    const std::uint32_t n = 1U << rng.uniform_inclusive<std::uint32_t>(0, 4);
    const std::uint32_t r = rng.uniform_inclusive<std::uint32_t>(1, 8);
    const std::uint32_t c = rng.uniform_inclusive<std::uint32_t>(1, 4);
    const auto tiles = static_cast<std::uint16_t>(m * n);
    const TensorType tensor =
        f16_tensor({r * m, 64 * c * n}, Layout::amp_output_grid(64, tiles, static_cast<std::uint16_t>(m),
                                                                static_cast<std::uint16_t>(n), false));
    const std::uint64_t total = zel_platform::saturating_mul<std::uint64_t>(2, stored_elements(tensor));
    // Rounding up keeps average times tiles from falling below the total. With m = 2, n = 4, r = 3
    // and c = 1 the shape is 6 by 256: 1536 elements take 3072 bytes before any padding, or 384
    // for each of the 8 tiles.
    const std::uint64_t average = zel_platform::div_ceil<std::uint64_t>(total, tiles);
    // An overflowing product passes the next check, since a value beyond 64 bits certainly covers
    // the total.
    const auto spread = zel_platform::checked_mul<std::uint64_t>(average, tiles);
    ZEL_ASSERT(!spread.has_value() || *spread >= total, "case {}", index);
    // The largest shard cannot be smaller than the mean, and as a whole number it cannot be
    // smaller than the rounded-up mean either.
    ZEL_ASSERT(tensor::maximum_shard_bytes(tensor) >= average, "case {}", index);
  }
}

ZEL_CHECK(estimate::tests, randomized_resolved_capacity_matches_physical_storage) {
  zel_platform::CheckRng rng(0x7265736f6c766564ULL);
  for (int index = 0; index < 128; ++index) {
    const std::uint32_t g = rng.uniform_inclusive<std::uint32_t>(1, 4);
    const std::uint32_t k = rng.uniform_inclusive<std::uint32_t>(1, 4);
    const std::uint32_t r = rng.uniform_inclusive<std::uint32_t>(1, 3);
    const std::uint32_t rows = rng.uniform_inclusive<std::uint32_t>(1, 8);
    const std::uint32_t f = rng.uniform_inclusive<std::uint32_t>(17, 96);
    // The tile count is partitions times replicas, g * k * r, at most 48. The second dimension is
    // g * f, so the g padding groups split it evenly, while f itself need not be a multiple of the
    // block size 4.
    const Layout grouped{
        ElementOrder{ElementOrder::RowMajor{}},
        TensorTiling{static_cast<std::uint16_t>(g * k * r),
                     static_cast<std::uint16_t>(r),
                     {axis_tiling(TensorAxis::from_end(1), static_cast<std::uint16_t>(g * k),
                                  static_cast<std::uint16_t>(g), 4, 4, 16, Padding::Zero, std::nullopt)}},
        MemoryClass::Zel21Standard};
    const Layout linear{ElementOrder{ElementOrder::RowMajor{}},
                        TensorTiling{4,
                                     1,
                                     {axis_tiling(TensorAxis{TensorAxis::Linear{}}, 4, 1, 1, 1, 1,
                                                  Padding::Reject, std::nullopt)}},
                        MemoryClass::Zel21Standard};
    // The two layouts exercise both branches of stored_elements: the grouped one multiplies axis
    // sums, the linear one uses the element count of the shape.
    for (const Layout& layout : {grouped, linear}) {
      const TensorType tensor = f16_tensor({rows, g * f}, layout);
      const auto resolved = unwrap(layout.resolve(tensor.shape));
      // Starting from zero lets a tile without a shard count as empty, and adding rather than
      // assigning lets a tile appear more than once in the extents.
      std::vector<std::uint64_t> per_tile(layout.tiling.tile_count, 0);
      for (const auto& [tile, extents] : unwrap(resolved.shard_extents())) {
        std::uint64_t bytes = 2;
        for (const auto& extent : extents) bytes *= extent.physical_end - extent.start;
        ZEL_ASSERT(bytes <= std::numeric_limits<std::uint32_t>::max(), "case {}: shard bytes overflow",
                   index);
        ZEL_ASSERT(tile < per_tile.size(), "case {}: tile {} outside the layout", index, tile);
        per_tile[tile] += bytes;
      }
      std::uint64_t sum = 0;
      for (const std::uint64_t bytes : per_tile) sum += bytes;
      // The estimate must equal the fullest tile, not merely bound it. For 17 elements in the
      // linear layout the four tiles together hold 34 bytes, and the fullest needs at least 5
      // elements, or 10 bytes.
      ZEL_ASSERT_EQ(2 * resolved.maximum_tile_elements(),
                    *std::max_element(per_tile.begin(), per_tile.end()));
      ZEL_ASSERT_EQ(2 * stored_elements(tensor), sum);
    }
  }
}

ZEL_CHECK(estimate::tests, parallel_gemm_partial_capacity_uses_selected_ownership_grain) {
  namespace op = mid::operator_;
  // Both orientations describe the same output with its axes exchanged, 8 by 160 or 160 by 8, so
  // one set of expected numbers serves both.
  for (const op::GemmOrientation orientation : {op::GemmOrientation::Normal, op::GemmOrientation::Swapped}) {
    const bool normal = orientation == op::GemmOrientation::Normal;
    Layout layout = Layout::amp_output_grid(16, 4, 1, 4, false);
    std::vector<std::uint32_t> shape{8, 160};
    std::size_t selected = 1;
    if (normal) {
      layout.order = ElementOrder::amp(AmpOrder::Left);
    } else {
      shape = {160, 8};
      selected = 0;
      layout = Layout{ElementOrder::amp(AmpOrder::TransposedLeft),
                      TensorTiling{4,
                                   1,
                                   {axis_tiling(TensorAxis::from_end(2), 4, 1, 16, 16, 1, Padding::Zero, 1),
                                    axis_tiling(TensorAxis::from_end(1), 1, 1, 1, 1, 1, Padding::Reject, 4)}},
                      MemoryClass::Zel21Interleaved};
    }
    // The tiling of the selected axis gets its shard grain.
    const auto addressed = std::find_if(layout.tiling.axes.begin(), layout.tiling.axes.end(),
                                        [&](const AxisTiling& t) { return t.axis.index_in(2) == selected; });
    // Must come before the write below, which would otherwise go through the end iterator.
    ZEL_ASSERT(addressed != layout.tiling.axes.end(), "no tiling addresses the selected axis");
    addressed->shard_padding_multiple = 16;
    const TensorType output = f16_tensor(shape, layout);

    const op::OperatorDispatch dispatch{op::OperatorDispatch::BlockedGemm{
        64, 64, orientation,
        op::GemmDistribution{op::GemmDistribution::ParallelReduction{
            1, 4, 2, 1, 1, op::ReductionStaging{op::ReductionStaging::Streamed{}}}}}};
    const TensorType partial = dispatch.gemm_partial_tensor(output);

    const auto resolved = partial.format.layout.resolve(partial.shape);
    // Stays at kMax if the partial does not resolve, is linear or lacks the selected axis, so the
    // comparison with 48 fails instead of an invalid access taking place.
    std::uint64_t grain = kMax;
    if (resolved.has_value() && !resolved->is_linear() && selected < resolved->axes.size()) {
      grain = resolved->axes[selected].maximum_extent();
    }
    // The 160 elements form 10 grains of 16. Over 4 partitions the largest share is 3 grains, or
    // 48 elements, and with the other axis of 8 at 2 bytes each that makes 48 * 8 * 2 = 768 bytes.
    ZEL_ASSERT_EQ(grain, 48u);
    ZEL_ASSERT_EQ(tensor::maximum_shard_bytes(partial), 768u);
    // This is 160 * 8, so smaller shards are not stored at the size of the largest; four shards of
    // 48 by 8 would come to 1536.
    ZEL_ASSERT_EQ(stored_elements(partial), 1280u);
    ZEL_ASSERT(!unwrap(partial.format.layout.resolve(partial.shape)).has_empty_shards());
  }
}

}  // namespace zel_codegen::estimate::tests
