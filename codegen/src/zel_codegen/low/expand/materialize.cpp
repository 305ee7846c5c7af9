// Copy preparation: a primitive copy becomes copy pairs (window copies, factor views, micro-panel pieces)
// filed into a materialisation batch.
#include "zel_codegen/low/expand/materialize.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "zel_codegen/low/copy.hpp"
#include "zel_codegen/low/expand/copies.hpp"
#include "zel_codegen/low/expand/mapping.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/mid/view.hpp"
#include "zel_codegen/storage/span_cache.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::low::expand {

using conversion::CopyPair;
using graph::BlockValue;
using graph::BlockValueId;
using graph::ShardView;
using mid::layout::AmpOrder;
using mid::layout::ElementOrder;
using mid::layout::ShardExtent;

namespace {

using copies::word_aligned;

std::uint32_t offset_at(std::span<const std::uint32_t> offsets, std::size_t position) {
  return position < offsets.size() ? offsets[position] : 0;
}

// The extents moved up by the window offsets (position by position); a coordinate past 32 bits is
// `IdOverflow`.
std::expected<graph::ShardExtents, ExpansionError> shifted(std::span<const ShardExtent> extents,
                                                           std::span<const std::uint32_t> offsets) {
  graph::ShardExtents result(extents.begin(), extents.end());
  for (std::size_t i = 0; i < result.size() && i < offsets.size(); ++i) {
    ShardExtent& extent = result[i];
    const auto start = zel_platform::checked_add<std::uint32_t>(extent.start, offsets[i]);
    const auto logical_end = zel_platform::checked_add<std::uint32_t>(extent.logical_end, offsets[i]);
    const auto physical_end = zel_platform::checked_add<std::uint32_t>(extent.physical_end, offsets[i]);
    if (!start || !logical_end || !physical_end) {
      return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
    }
    extent = ShardExtent{extent.axis, *start, *logical_end, *physical_end};
  }
  return result;
}

// The inverse of `shifted` on extents that lie inside the shifted window.
void unshift(graph::ShardExtents& extents, std::span<const std::uint32_t> offsets) {
  for (std::size_t i = 0; i < extents.size(); ++i) {
    const std::uint32_t offset = offset_at(offsets, i);
    ZEL_ENSURE(extents[i].start >= offset, "copy piece lies inside its shifted window");
    extents[i].start -= offset;
    extents[i].logical_end -= offset;
    extents[i].physical_end -= offset;
  }
}

// The panel family of a micro-panel order: orders of one family store the same 16 × 16 panels.
enum class PanelFamily : std::uint8_t { Rows, Columns };

std::optional<PanelFamily> panel_family(const ElementOrder& order) {
  if (const auto* block = order.get_if<ElementOrder::BlockMajor>()) {
    return block->order.is_transposed() ? PanelFamily::Columns : PanelFamily::Rows;
  }
  if (const auto amp = order.amp()) {
    switch (*amp) {
      case AmpOrder::TransposedLeft:
        return PanelFamily::Rows;
      case AmpOrder::Left:
      case AmpOrder::TransposedRight:
        return PanelFamily::Columns;
      case AmpOrder::Output:
      case AmpOrder::TransposedOutput:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::uint32_t total_bytes(std::span<const storage::ByteSpan> spans) {
  std::uint32_t total = 0;
  for (const storage::ByteSpan& span : spans) total += span.bytes;  // wraps like the storage sizes it checks
  return total;
}

// The pair of the intersection `source` of source shard `shard` (read through its substitute's storage),
// with the destination extents `destination` of destination shard `target`.
CopyPair pair_of(const TileGraphBuilder& builder, BlockValueId shard, graph::ShardExtents source,
                 BlockValueId target, graph::ShardExtents destination) {
  return CopyPair{ShardView{builder.full_view(shard).shard, std::move(source)},
                  ShardView{target, std::move(destination)}};
}

}  // namespace

namespace materialize {

std::expected<std::vector<CopyPair>, ExpansionError> offset_copy_mappings(
    TileGraphBuilder& builder, const mid::MidOperation& operation, std::span<const BlockValueId> sources,
    std::span<const BlockValueId> destinations, std::span<const std::uint32_t> offsets, bool reuse_local,
    std::vector<graph::BlockOperation>& operations) {
  const bool no_offset = std::ranges::all_of(offsets, [](std::uint32_t offset) { return offset == 0; });
  std::vector<CopyPair> pairs;
  const mapping::ShardCandidates candidates(builder.shards, sources);
  std::vector<BlockValueId> near;
  for (const BlockValueId destination : destinations) {
    // The shard table only changes definitions here (no shard is appended), so the reference stays valid.
    const BlockValue& target = builder.shard(destination);
    ZEL_TRY(const graph::ShardExtents window, shifted(target.extents, offsets));
    candidates.overlapping(window, near);
    ZEL_TRY(auto intersections, builder.intersecting_shard_set(near, window, target.tile));
    for (auto& [extents, source] : intersections) {
      auto padded = mapping::intersect_extents_with_shared_padding(builder.shard(source).extents, window);
      ZEL_ENSURE(padded && padded->size() == window.size(), "selected intersection remains nonempty");
      extents = std::move(*padded);
    }

    if (reuse_local && no_offset && intersections.size() == 1) {
      const auto& [extents, source] = intersections.front();
      const BlockValue& record = builder.shard(source);
      if (extents == target.extents && record.tile == target.tile &&
          record.tensor_type->format.precision == target.tensor_type->format.precision &&
          record.tensor_type->format.layout.order == target.tensor_type->format.layout.order) {
        // The destination reads the source's storage in place, where that storage lies as the destination's
        // own would: in one run of bytes. A part of a larger shard that its storage order cuts into several
        // runs (rows of AMP column groups, say) is copied instead: kernels read every operand as one run.
        ShardView in_place{builder.full_view(source).shard, extents};
        ZEL_TRY_WITH(const std::vector<storage::ByteSpan> spans,
                     copies::view_byte_spans(builder.shard(in_place.shard), in_place),
                     ExpansionError::storage);
        if (spans.size() == 1) {
          builder.shard_substitutions.insert_or_assign(destination, std::move(in_place));
          builder.shards[destination.index()].definition =
              graph::ShardDefinition{graph::ShardDefinition::Unmaterialized{}};
          continue;
        }
      }
    }

    if (intersections.empty()) {
      ZEL_TRY_WITH(const std::uint32_t bytes,
                   copy::storage_bytes(storage::ShardStorage{target.tensor_type->format, target.extents}),
                   ExpansionError::storage);
      ZEL_TRY_VOID(builder.append_zero_range(operations, destination, 0, bytes, /*padding_only=*/false,
                                             operation_provenance(operation)));
      continue;
    }

    for (auto& [extents, source] : intersections) {
      graph::ShardExtents written = extents;
      unshift(written, offsets);
      pairs.push_back(pair_of(builder, source, std::move(extents), destination, std::move(written)));
    }
  }
  return pairs;
}

// Whether the pair splits into one pair per matrix: views of equal rank, at least 2, whose leading axes
// (every axis before the last two) have equal lengths.
bool splits_per_matrix(const CopyPair& pair) {
  const std::size_t rank = pair.first.extents.size();
  if (rank < 2 || pair.second.extents.size() != rank) return false;
  // Splitting an axis leaves the others as they are, so every leading axis is checked once, on the pair.
  for (std::size_t axis = 0; axis + 2 < rank; ++axis) {
    const ShardExtent& source_axis = pair.first.extents[axis];
    const ShardExtent& destination_axis = pair.second.extents[axis];
    if (source_axis.logical_end < source_axis.start ||
        source_axis.logical_end - source_axis.start !=
            destination_axis.logical_end - destination_axis.start) {
      return false;
    }
  }
  return true;
}

// The matrices of a pair that `splits_per_matrix` splits: the product of its leading axes' lengths.
std::size_t matrix_count(const CopyPair& pair) {
  std::size_t count = 1;
  for (std::size_t axis = 0; axis + 2 < pair.first.extents.size(); ++axis) {
    count *= pair.first.extents[axis].logical_end - pair.first.extents[axis].start;
  }
  return count;
}

// Appends a pair that `splits_per_matrix` split into one pair per matrix: one element of every axis before
// the last two, the same index of both views.
void append_per_matrix(const CopyPair& pair, std::vector<CopyPair>& out) {
  const std::size_t rank = pair.first.extents.size();
  // A single matrix is the pair itself: one copy, no intermediate lists.
  if (rank == 2) {
    out.push_back(pair);
    return;
  }
  std::vector<CopyPair> result;
  result.push_back(pair);
  for (std::size_t axis = 0; axis + 2 < rank; ++axis) {
    const std::uint32_t length = pair.first.extents[axis].logical_end - pair.first.extents[axis].start;
    std::vector<CopyPair> split;
    split.reserve(result.size() * length);
    for (const auto& [from, to] : result) {
      for (std::uint32_t k = 0; k < length; ++k) {
        CopyPair one{from, to};
        for (ShardExtent* extent : {&one.first.extents[axis], &one.second.extents[axis]}) {
          extent->start += k;
          extent->logical_end = extent->physical_end = extent->start + 1;
        }
        split.push_back(std::move(one));
      }
    }
    result = std::move(split);
  }
  std::move(result.begin(), result.end(), std::back_inserter(out));
}

}  // namespace materialize

namespace {

// The outcome of micro-panel mapping for a run of pairs: their pieces in pair order, none when one of them
// refuses, or the error of the first pair that fails.
using PanelPieces = std::expected<std::optional<std::vector<CopyPair>>, ExpansionError>;

// The pieces of `pairs`, each split into its matrices only when its turn comes, so that the matrices of the
// whole run never sit beside the caller's pairs and the pieces.
PanelPieces panel_pieces(std::span<const BlockValue> shards, std::span<const CopyPair> pairs,
                         storage::span_cache::SpanCache& spans) {
  std::vector<CopyPair> pieces;
  std::size_t matrix_total = 0;
  for (const CopyPair& pair : pairs) matrix_total += materialize::matrix_count(pair);
  pieces.reserve(matrix_total);
  std::vector<CopyPair> matrices;
  for (const CopyPair& pair : pairs) {
    matrices.clear();
    materialize::append_per_matrix(pair, matrices);
    for (auto& [source_view, destination_view] : matrices) {
      ZEL_ENSURE(source_view.shard.index() < shards.size() && destination_view.shard.index() < shards.size(),
                 "copy pair names a shard outside the shard table");
      const BlockValue& source = shards[source_view.shard.index()];
      const BlockValue& destination = shards[destination_view.shard.index()];
      const auto& precision = source.tensor_type->format.precision;
      // Precision equality compares the 8-bit scale exponent too.
      if (precision != destination.tensor_type->format.precision ||
          precision.is<mid::layout::Precision::F32>()) {
        return std::nullopt;
      }
      const auto family = panel_family(source.tensor_type->format.layout.order);
      if (!family || family != panel_family(destination.tensor_type->format.layout.order))
        return std::nullopt;
      ZEL_TRY(auto split, mapping::split_mapping_at_panel_boundaries(
                              source, std::move(source_view), destination, std::move(destination_view)));
      for (auto& piece : split) {
        // `view_byte_spans` refuses a view of another shard with `WrongShard`.
        ZEL_TRY_WITH(const std::vector<storage::ByteSpan>* source_spans,
                     copies::cached_view_byte_spans(spans, source, piece.first, /*physical=*/true),
                     ExpansionError::storage);
        ZEL_TRY_WITH(const std::vector<storage::ByteSpan>* destination_spans,
                     copies::cached_view_byte_spans(spans, destination, piece.second, /*physical=*/true),
                     ExpansionError::storage);
        if (!word_aligned(*source_spans) || !word_aligned(*destination_spans) ||
            total_bytes(*source_spans) != total_bytes(*destination_spans)) {
          return std::nullopt;
        }
        pieces.push_back(std::move(piece));
      }
    }
  }
  return pieces;
}

// Runs of at least this many matrices are mapped side by side, at most about `kPanelRuns` of them: enough
// runs to spread a large copy over the threads, each long enough that its span cache is worth keeping.
constexpr std::size_t kPanelRunMatrices = 128;
constexpr std::size_t kPanelRuns = 32;

}  // namespace

namespace materialize {

std::expected<std::optional<std::vector<CopyPair>>, ExpansionError> micro_panel_mappings(
    std::span<const BlockValue> shards, const std::vector<CopyPair>& batched) {
  // Panels are laid out per matrix, so a batched pair is split into its matrices first; every pair is
  // checked before any is split.
  if (!std::ranges::all_of(batched, splits_per_matrix)) return std::nullopt;
  // Runs of consecutive pairs, cut by their matrix counts, mapped side by side, each with a span cache of its
  // own. The answer is that of the first run that refuses or fails, as the list would have stopped there.
  const std::vector<std::size_t> starts = zel_platform::pool::weighted_runs(
      batched.size(), [&](std::size_t index) { return matrix_count(batched[index]); }, kPanelRunMatrices,
      kPanelRuns);
  std::vector<std::optional<PanelPieces>> runs = zel_platform::pool::map_indices_until(
      starts.size() - 1, zel_platform::pool::in_caller_span([&](std::size_t run) {
        storage::span_cache::SpanCache spans;
        return panel_pieces(shards, std::span(batched).subspan(starts[run], starts[run + 1] - starts[run]),
                            spans);
      }),
      [](const PanelPieces& outcome) { return !outcome || !*outcome; });

  std::size_t piece_total = 0;
  for (std::optional<PanelPieces>& run : runs) {
    ZEL_ENSURE(run.has_value(), "a skipped panel run follows a run that stopped the list");
    if (!*run) return std::unexpected(std::move(run->error()));
    if (!**run) return std::nullopt;
    piece_total += (**run)->size();
  }
  if (runs.size() == 1) return std::move(*runs.front());
  std::vector<CopyPair> pieces;
  pieces.reserve(piece_total);
  for (std::optional<PanelPieces>& run : runs) {
    std::vector<CopyPair> part = std::move(***run);
    std::move(part.begin(), part.end(), std::back_inserter(pieces));
  }
  return pieces;
}

std::expected<std::vector<CopyPair>, ExpansionError> window_view_mappings(
    const TileGraphBuilder& builder, std::span<const BlockValueId> sources,
    std::span<const BlockValueId> destinations, const zel_codegen::graph::view::AxisFactorView& view,
    std::span<const std::uint32_t> offsets) {
  std::vector<CopyPair> pairs;
  if (destinations.empty()) return pairs;
  ZEL_ENSURE(!sources.empty(), "a factor-view copy has source shards");
  const zel_codegen::graph::TensorShape source_shape = builder.shard(sources.front()).tensor_type->shape;
  const auto output_shape = view.output_shape(source_shape);
  if (!output_shape) return invalid_plan();
  const std::size_t merge_axis = view.merge_axis;
  const std::size_t split_axis = view.split_axis;
  const mapping::ShardCandidates candidates(builder.shards, sources);
  std::vector<BlockValueId> near;

  for (const BlockValueId destination : destinations) {
    const BlockValue& target = builder.shard(destination);
    const std::uint16_t tile = target.tile;
    ZEL_TRY(graph::ShardExtents window, shifted(target.extents, offsets));
    for (std::size_t i = 0; i < window.size() && i < output_shape->rank(); ++i) {
      window[i].logical_end = std::min(window[i].logical_end, (*output_shape)[i]);
    }
    if (merge_axis >= window.size() || split_axis >= window.size()) return invalid_plan();
    // A destination of padding only has no slice to map; `prepare_copy_tensor` clears it.
    if (std::ranges::any_of(window,
                            [](const ShardExtent& extent) { return extent.start >= extent.logical_end; })) {
      continue;
    }
    const ShardExtent merge = window[merge_axis];
    const ShardExtent split = window[split_axis];

    if (!view.reversed) {
      const std::uint32_t width = (*output_shape)[split_axis];
      for (std::uint32_t m = merge.start; m < merge.logical_end; ++m) {
        graph::ShardExtents slice = window;
        slice[merge_axis] = ShardExtent{merge.axis, m, m + 1, m + 1};
        auto mapped = mid::view::source_extents(view, source_shape, *output_shape, slice);
        if (!mapped) return invalid_plan();
        const std::uint32_t shift = mapped->second;
        candidates.overlapping(mapped->first, near);
        ZEL_TRY(auto intersections, builder.intersecting_shard_set(near, mapped->first, tile));
        for (auto& [extents, source] : intersections) {
          graph::ShardExtents written = extents;
          written[merge_axis] = ShardExtent{written[merge_axis].axis, m, m + 1, m + 1};
          ShardExtent& along = written[split_axis];
          along.start -= shift;
          along.logical_end -= shift;
          along.physical_end -= shift;
          // Rows that span the whole split range of both the slice and the source shard carry the padding
          // both have.
          const ShardExtent& held = builder.shard(source).extents[split_axis];
          ShardExtent& read = extents[split_axis];
          const std::uint64_t full_end = std::uint64_t{shift} + width;
          if (read.start == shift && read.logical_end == full_end && held.start == shift &&
              held.logical_end == full_end) {
            const std::uint32_t padding =
                std::min(zel_platform::saturating_sub<std::uint32_t>(held.physical_end, read.logical_end),
                         zel_platform::saturating_sub(split.physical_end, split.logical_end));
            read.physical_end += padding;
            along.physical_end += padding;
          }
          unshift(written, offsets);
          pairs.push_back(pair_of(builder, source, std::move(extents), destination, std::move(written)));
        }
      }
      continue;
    }

    if (split_axis >= source_shape.rank()) return invalid_plan();
    const std::uint32_t factor = source_shape[split_axis];
    if (merge.start >= merge.logical_end || split.start >= split.logical_end) continue;
    if (factor == 0) return invalid_plan();
    std::vector<zel_codegen::graph::view::AxisRange> slice(window.size());
    for (std::uint32_t m = merge.start; m < merge.logical_end; ++m) {
      for (std::uint32_t chunk = split.start; chunk < split.logical_end;) {
        const std::uint32_t base = chunk - chunk % factor;
        const std::uint32_t end = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{base} + factor, split.logical_end));
        for (std::size_t i = 0; i < window.size(); ++i) slice[i] = {window[i].start, window[i].logical_end};
        slice[merge_axis] = {m, m + 1};
        slice[split_axis] = {chunk, end};
        const auto ranges = view.map_slice(source_shape, *output_shape, slice);
        if (!ranges) return invalid_plan();
        graph::ShardExtents source_extents;
        source_extents.reserve(ranges->size());
        for (std::size_t i = 0; i < ranges->size(); ++i) {
          const auto [from, to] = (*ranges)[i];
          source_extents.push_back(ShardExtent{static_cast<std::uint16_t>(i), from, to, to});
        }
        candidates.overlapping(source_extents, near);
        ZEL_TRY(auto intersections, builder.intersecting_shard_set(near, source_extents, tile));
        for (auto& [extents, source] : intersections) {
          graph::ShardExtents written = extents;
          written[merge_axis] = ShardExtent{written[merge_axis].axis, m, m + 1, m + 1};
          ZEL_TRY(auto moved, shifted(std::span(&written[split_axis], 1), std::span(&base, 1)));
          written[split_axis] = moved.front();
          unshift(written, offsets);
          pairs.push_back(pair_of(builder, source, std::move(extents), destination, std::move(written)));
        }
        chunk = end;
      }
    }
  }
  return pairs;
}

}  // namespace materialize

std::expected<void, ExpansionError> TileGraphBuilder::prepare_copy_tensor(
    const mid::MidOperation& operation, const mid::primitive::CoordinateMapping& mapping, bool reuse_local,
    conversion::MaterializationBatch& batch, std::vector<graph::BlockOperation>& operations) {
  if (operation.inputs.size() != 1 || operation.results.size() != 1) {
    return std::unexpected(ExpansionError{ExpansionError::ResultArity{}});
  }
  const auto shards_of =
      [this](mid::MidValueId value) -> std::expected<std::vector<BlockValueId>, ExpansionError> {
    if (value.index() >= value_shards_.size() || value_shards_[value.index()].empty()) {
      return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
    }
    return value_shards_[value.index()];
  };
  ZEL_TRY(const std::vector<BlockValueId> sources, shards_of(operation.inputs[0]));
  ZEL_TRY(const std::vector<BlockValueId> destinations, shards_of(operation.results[0]));
  // The first shards decide the orders (copies: pushes may move the table).
  const ElementOrder source_order = shard(sources.front()).tensor_type->format.layout.order;
  const ElementOrder destination_order = shard(destinations.front()).tensor_type->format.layout.order;
  const graph::WorkProvenance provenance = operation_provenance(operation);

  if (!mapping.view) {
    ZEL_TRY(std::vector<CopyPair> pairs,
            materialize::offset_copy_mappings(*this, operation, sources, destinations, mapping.offsets,
                                              reuse_local, operations));
    // Equal row-major orders pair every view's bytes element for element in storage order. Equal packed
    // orders do so only for pieces cut at panel boundaries, which the micro-panel test of
    // `prepare_mapped_views` finds (in physical order when it succeeds).
    const bool same = source_order == destination_order && source_order.is<ElementOrder::RowMajor>();
    return prepare_mapped_views(std::move(pairs), same, same, provenance, batch, operations);
  }

  // Destinations that no slice maps to (padding only) are cleared like the uncovered ones of a window copy.
  const auto clear_unmapped = [&](const std::vector<CopyPair>& pairs) -> std::expected<void, ExpansionError> {
    std::vector<BlockValueId> mapped;
    mapped.reserve(pairs.size());
    for (const CopyPair& pair : pairs) mapped.push_back(pair.second.shard);
    std::ranges::sort(mapped);
    for (const BlockValueId destination : destinations) {
      if (std::ranges::binary_search(mapped, destination)) continue;
      const BlockValue& target = shard(destination);
      ZEL_TRY_WITH(const std::uint32_t bytes,
                   copy::storage_bytes(storage::ShardStorage{target.tensor_type->format, target.extents}),
                   ExpansionError::storage);
      ZEL_TRY_VOID(append_zero_range(operations, destination, 0, bytes, /*padding_only=*/false, provenance));
    }
    return {};
  };
  ZEL_TRY(std::vector<CopyPair> pairs,
          materialize::window_view_mappings(*this, sources, destinations, *mapping.view, mapping.offsets));
  ZEL_TRY_VOID(clear_unmapped(pairs));
  ZEL_TRY(auto panel, materialize::micro_panel_mappings(shards, pairs));
  if (panel)
    return prepare_mapped_views(std::move(*panel), /*physical_mappings=*/true, /*physical_exchange=*/true,
                                provenance, batch, operations);
  const auto amp = source_order.amp();
  const bool semantic_source = source_order.is<ElementOrder::RowMajor>() ||
                               (amp && (*amp == AmpOrder::Left || *amp == AmpOrder::TransposedRight ||
                                        *amp == AmpOrder::TransposedOutput));
  if (semantic_source)
    return prepare_mapped_views(std::move(pairs), /*physical_mappings=*/false, /*physical_exchange=*/false,
                                provenance, batch, operations);

  graph::WorkProvenance unpacking = provenance;
  unpacking.reason = graph::WorkReason::LayoutRearrangement;
  ZEL_TRY(const auto staged, unpack_amp_to_row_major(operation.inputs[0], unpacking, operations));
  if (!staged) return invalid_plan();
  ZEL_TRY(std::vector<CopyPair> staged_pairs,
          materialize::window_view_mappings(*this, *staged, destinations, *mapping.view, mapping.offsets));
  return prepare_mapped_views(std::move(staged_pairs), /*physical_mappings=*/false,
                              /*physical_exchange=*/false, provenance, batch, operations);
}

}  // namespace zel_codegen::low::expand
