// Mapped views into a materialisation batch, row-major staging of packed values, and the emission of a batch
// (local copies, one exchange phase, conversion kernels).
#include "zel_codegen/low/expand/conversion.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "zel_codegen/low/expand/copies.hpp"
#include "zel_codegen/low/expand/materialize.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::low::expand {

using conversion::CopyPair;
using conversion::MaterializationBatch;
using conversion::PackedRoute;
using copy::CopyOrder;
using graph::BlockValue;
using graph::BlockValueId;
using graph::ShardView;
using mid::layout::AmpOrder;
using mid::layout::ElementOrder;
using mid::layout::ShardExtent;
using mid::operator_::TileKernelSpec;

namespace {

using copies::word_aligned;

// The exchanges of one source, appended to `exchanges`: its destinations sorted and without repeats. A
// multicast reaches each tile once, so destinations that share a tile (one source feeding two layouts on a
// tile) go to further exchanges of the same source: each destination joins the first exchange that has none
// on its tile. `destination_tiles` is scratch.
void append_source_exchanges(std::span<const BlockValue> shards, const ShardView& source,
                             std::vector<ShardView>& destinations, CopyOrder order,
                             std::vector<std::uint16_t>& destination_tiles,
                             std::vector<graph::LogicalExchange>& exchanges) {
  const auto tile_of = [&](const ShardView& view) {
    ZEL_ENSURE(view.shard.index() < shards.size(), "exchange destination outside the shard table");
    return shards[view.shard.index()].tile;
  };
  std::ranges::sort(destinations);
  destinations.erase(std::unique(destinations.begin(), destinations.end()), destinations.end());
  // Nearly always every destination is on a tile of its own: then the list is the one exchange, taken
  // whole, without a tile set per exchange or a list grown one destination at a time.
  destination_tiles.clear();
  for (const ShardView& destination : destinations) destination_tiles.push_back(tile_of(destination));
  std::ranges::sort(destination_tiles);
  if (!destinations.empty() && std::ranges::adjacent_find(destination_tiles) == destination_tiles.end()) {
    exchanges.push_back(graph::LogicalExchange{source, destinations, order});
    return;
  }
  const std::size_t first = exchanges.size();
  std::vector<std::set<std::uint16_t>> tiles;
  for (ShardView& destination : destinations) {
    const std::uint16_t tile = tile_of(destination);
    std::size_t k = 0;
    while (k < tiles.size() && tiles[k].contains(tile)) ++k;
    if (k == tiles.size()) {
      tiles.emplace_back();
      exchanges.push_back(graph::LogicalExchange{source, {}, order});
    }
    tiles[k].insert(tile);
    exchanges[first + k].destinations.push_back(destination);
  }
}

// Sources are turned into exchanges side by side in runs of at least this many destinations, at most about
// `kExchangeRuns` of them.
constexpr std::size_t kExchangeRunDestinations = 2048;
constexpr std::size_t kExchangeRuns = 32;

// The exchanges of every entry, in key order (see `append_source_exchanges`), appended to `exchanges`.
void append_exchanges(std::span<const BlockValue> shards, MulticastMap transfers, CopyOrder order,
                      std::vector<graph::LogicalExchange>& exchanges) {
  // Runs of consecutive entries, cut by their destination counts.
  std::vector<MulticastMap::iterator> entries;
  entries.reserve(transfers.size());
  for (auto entry = transfers.begin(); entry != transfers.end(); ++entry) entries.push_back(entry);
  const std::vector<std::size_t> runs = zel_platform::pool::weighted_runs(
      entries.size(), [&](std::size_t index) { return entries[index]->second.size(); },
      kExchangeRunDestinations, kExchangeRuns);
  const auto append_run = [&](std::size_t run, std::vector<graph::LogicalExchange>& out) {
    out.reserve(out.size() + runs[run + 1] - runs[run]);  // nearly always one exchange per source
    std::vector<std::uint16_t> destination_tiles;
    for (std::size_t index = runs[run]; index < runs[run + 1]; ++index) {
      append_source_exchanges(shards, entries[index]->first, entries[index]->second, order, destination_tiles,
                              out);
    }
  };
  if (runs.size() <= 2) {
    if (runs.size() == 2) append_run(0, exchanges);
    return;
  }
  std::vector<std::vector<graph::LogicalExchange>> made =
      zel_platform::pool::map_indices(runs.size() - 1, [&](std::size_t run) {
        std::vector<graph::LogicalExchange> out;
        append_run(run, out);
        return out;
      });
  for (std::vector<graph::LogicalExchange>& run : made) {
    std::ranges::move(run, std::back_inserter(exchanges));
    run = {};  // the moved-from records go as soon as their run is taken
  }
}

void drop_padding(graph::ShardExtents& extents) {
  for (ShardExtent& extent : extents) extent.physical_end = extent.logical_end;
}

// The copy mappings of one destination's pairs, borrowing the source shards' storage from the table.
std::vector<copy::CopyMapping> copy_mappings(std::span<const BlockValue> shards,
                                             std::span<const CopyPair> pairs) {
  std::vector<copy::CopyMapping> mappings;
  mappings.reserve(pairs.size());
  for (const auto& [source, destination] : pairs) {
    ZEL_ENSURE(source.shard.index() < shards.size(), "copy source outside the shard table");
    const BlockValue& record = shards[source.shard.index()];
    mappings.push_back(copy::CopyMapping{storage::ShardStorage{record.tensor_type->format, record.extents},
                                         source.extents, destination.extents});
  }
  return mappings;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> as_ranges(std::span<const storage::ByteSpan> spans) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  ranges.reserve(spans.size());
  for (const storage::ByteSpan& span : spans) ranges.emplace_back(span.offset, span.bytes);
  return ranges;
}

// A value whose every shard is stored in 16 × 16 panels of 16-bit elements can be unpacked by one kernel run
// per shard.
bool unpackable(const BlockValue& shard) {
  const std::size_t rank = shard.extents.size();
  if (rank < 2 || !shard.tensor_type->format.precision.is<mid::layout::Precision::F16>()) return false;
  const ElementOrder& order = shard.tensor_type->format.layout.order;
  if (order.is<ElementOrder::BlockMajor>()) return true;
  if (order.is_amp(AmpOrder::TransposedLeft)) return shard.extents[rank - 2].physical_size() % 16 == 0;
  if (order.is_amp(AmpOrder::Output)) return shard.extents[rank - 1].physical_size() % 16 == 0;
  return false;
}

// One exchange phase from the two multicast maps of a batch: the semantic transfers, then the physical ones.
std::expected<void, ExpansionError> append_mixed_phase(TileGraphBuilder& builder, MulticastMap semantic,
                                                       MulticastMap physical,
                                                       graph::WorkProvenance provenance,
                                                       std::vector<graph::BlockOperation>& operations) {
  std::vector<graph::LogicalExchange> exchanges;
  exchanges.reserve(semantic.size() + physical.size());
  append_exchanges(builder.shards, std::move(semantic), CopyOrder::Semantic, exchanges);
  append_exchanges(builder.shards, std::move(physical), CopyOrder::Physical, exchanges);
  return builder.append_exchange_phase(std::move(exchanges), std::move(provenance), operations);
}

// What one destination's pairs need of its storage, found before the destinations are filed in order: its
// copy plan and, when it is not staged, which pairs cross tiles in whole words (the common case: such a pair
// joins a multicast as it is). Any other pair is looked at again as it is filed, failures included.
struct PreparedGroup {
  std::expected<copy::CopyPlan, storage::StorageError> plan;
  std::vector<bool> whole_words;  // by pair of the group; empty when staged
};

PreparedGroup prepare_group(std::span<const BlockValue> shards, std::span<const CopyPair> group,
                            CopyOrder held_order, bool exchange_physical,
                            storage::span_cache::SpanCache& spans) {
  const BlockValueId destination = group.front().second.shard;
  ZEL_ENSURE(destination.index() < shards.size(), "copy destination outside the shard table");
  const BlockValue& target = shards[destination.index()];
  const std::vector<copy::CopyMapping> mappings = copy_mappings(shards, group);
  PreparedGroup prepared{
      copy::CopyPlan::for_destination(*target.tensor_type, target.extents, mappings, held_order, &spans), {}};
  if (!prepared.plan || prepared.plan->staging) return prepared;
  prepared.whole_words.resize(group.size());
  for (std::size_t index = 0; index < group.size(); ++index) {
    const auto& [source, to] = group[index];
    const BlockValue& from = shards[source.shard.index()];
    if (from.tile == target.tile) continue;
    const auto source_spans = copies::cached_view_byte_spans(spans, from, source, exchange_physical);
    if (!source_spans || !word_aligned(**source_spans)) continue;
    const auto target_spans = copies::cached_view_byte_spans(spans, target, to, exchange_physical);
    prepared.whole_words[index] = target_spans && word_aligned(**target_spans);
  }
  return prepared;
}

// Destinations are prepared side by side in runs of at least this many pairs, at most about `kGroupRuns` of
// them, each run with a span cache of its own.
constexpr std::size_t kGroupRunPairs = 512;
constexpr std::size_t kGroupRuns = 32;

// The prepared groups of the destinations that begin at `begins` (the last entry ends the list), in order.
std::vector<PreparedGroup> prepare_groups(std::span<const BlockValue> shards, std::span<const CopyPair> pairs,
                                          std::span<const std::size_t> begins, CopyOrder held_order,
                                          bool exchange_physical) {
  // Runs of whole groups, cut by their pair counts.
  const std::vector<std::size_t> runs = zel_platform::pool::weighted_runs(
      begins.size() - 1, [&](std::size_t group) { return begins[group + 1] - begins[group]; }, kGroupRunPairs,
      kGroupRuns);
  std::vector<std::vector<PreparedGroup>> prepared = zel_platform::pool::map_indices(
      runs.size() - 1, zel_platform::pool::in_caller_span([&](std::size_t run) {
        storage::span_cache::SpanCache spans;
        std::vector<PreparedGroup> groups;
        groups.reserve(runs[run + 1] - runs[run]);
        for (std::size_t group = runs[run]; group < runs[run + 1]; ++group) {
          groups.push_back(prepare_group(shards,
                                         pairs.subspan(begins[group], begins[group + 1] - begins[group]),
                                         held_order, exchange_physical, spans));
        }
        return groups;
      }));
  std::vector<PreparedGroup> groups;
  groups.reserve(begins.size() - 1);
  for (std::vector<PreparedGroup>& run : prepared) {
    std::move(run.begin(), run.end(), std::back_inserter(groups));
    run = {};
  }
  return groups;
}

}  // namespace

std::expected<void, ExpansionError> TileGraphBuilder::append_ordered_phase(
    MulticastMap transfers, CopyOrder order, graph::WorkProvenance provenance,
    std::vector<graph::BlockOperation>& operations) {
  std::vector<graph::LogicalExchange> exchanges;
  exchanges.reserve(transfers.size());
  append_exchanges(shards, std::move(transfers), order, exchanges);
  return append_exchange_phase(std::move(exchanges), std::move(provenance), operations);
}

std::expected<void, ExpansionError> TileGraphBuilder::prepare_mapped_views(
    std::vector<CopyPair> pairs, bool physical_mappings, bool physical_exchange,
    const graph::WorkProvenance& provenance, MaterializationBatch& batch,
    std::vector<graph::BlockOperation>& operations) {
  bool panels = false;
  if (!physical_mappings) {
    ZEL_TRY(auto pieces, materialize::micro_panel_mappings(shards, pairs));
    if (pieces) {
      pairs = std::move(*pieces);
      panels = true;
    }
  }
  const bool physical = physical_mappings || panels;
  const bool exchange_physical = physical_exchange || panels;
  const CopyOrder held_order = physical ? CopyOrder::Physical : CopyOrder::Semantic;
  MulticastMap& multicasts = exchange_physical ? batch.physical_multicasts : batch.semantic_multicasts;

  // The pairs of each destination shard, destinations ascending and pairs in list order, grouped in place
  // (the callers list them by destination already): a second list of the pairs would double the largest
  // transient of an expansion.
  const auto destination_of = [](const CopyPair& pair) { return pair.second.shard; };
  if (!std::ranges::is_sorted(pairs, {}, destination_of)) std::ranges::stable_sort(pairs, {}, destination_of);

  std::vector<std::size_t> begins;
  for (std::size_t begin = 0; begin < pairs.size(); ++begin) {
    if (begin == 0 || pairs[begin].second.shard != pairs[begin - 1].second.shard) begins.push_back(begin);
  }
  begins.push_back(pairs.size());
  std::vector<PreparedGroup> prepared = prepare_groups(shards, pairs, begins, held_order, exchange_physical);

  // Each destination's sources come in ascending order and the map mostly holds them already (one
  // multicast serves many destinations): the entry after the last one filed is offered as the place to look,
  // which saves a descent of the tree for nearly every pair. The map decides; a wrong guess only costs the
  // descent.
  auto filed = multicasts.end();
  const auto file_multicast = [&](ShardView& source, ShardView& target) {
    filed = multicasts.try_emplace(filed == multicasts.end() ? filed : std::next(filed), std::move(source));
    filed->second.push_back(std::move(target));
  };
  for (std::size_t group_index = 0; group_index + 1 < begins.size(); ++group_index) {
    const std::span<CopyPair> group =
        std::span(pairs).subspan(begins[group_index], begins[group_index + 1] - begins[group_index]);
    const BlockValueId destination = group.front().second.shard;
    PreparedGroup& ready = prepared[group_index];
    std::optional<copy::CopyStaging> staging;
    {
      ZEL_TRY_WITH(copy::CopyPlan plan, std::move(ready.plan), ExpansionError::storage);
      ZEL_TRY_VOID(append_copy_clears(operations, destination, as_ranges(plan.clears), provenance));
      staging = std::move(plan.staging);
    }
    const std::uint16_t tile = shard(destination).tile;
    std::optional<BlockValueId> staged;
    std::map<std::pair<BlockValueId, BlockValueId>, PackedRoute> packed;  // by (source, target) shard
    if (staging) {
      // Staging data is row-major: an exchange in physical order would deliver it in the wrong order.
      ZEL_ENSURE(!exchange_physical, "a staged copy destination is exchanged in physical order");
      ZEL_TRY(staged, push_shard(tile, share_type(std::move(staging->tensor_type)), staging->extents,
                                 graph::ShardDefinition{graph::ShardDefinition::Staging{}}));
      const BlockValue& buffer = shard(*staged);
      const std::vector<copy::CopyMapping> mappings = copy_mappings(shards, group);
      ZEL_TRY_WITH(
          const std::vector<storage::ByteSpan> uncovered,
          copy::uncovered_copy_bytes(storage::ShardStorage{buffer.tensor_type->format, buffer.extents},
                                     mappings, CopyOrder::Semantic, &span_cache),
          ExpansionError::storage);
      ZEL_TRY_VOID(append_copy_clears(operations, *staged, as_ranges(uncovered), provenance));
    }

    for (std::size_t index = 0; index < group.size(); ++index) {
      auto& [source, target] = group[index];
      if (!staged && !ready.whole_words.empty() && ready.whole_words[index]) {
        file_multicast(source, target);
        continue;
      }
      if (staged) {
        target.shard = *staged;
        drop_padding(source.extents);
        drop_padding(target.extents);
      }
      const BlockValue& from = shard(source.shard);
      if (from.tile != shard(target.shard).tile) {
        // The bytes the exchange would pair, in its order: storage order when physical, else logical.
        ZEL_TRY_WITH(const std::vector<storage::ByteSpan>* source_spans,
                     copies::cached_view_byte_spans(span_cache, from, source, exchange_physical),
                     ExpansionError::storage);
        ZEL_TRY_WITH(
            const std::vector<storage::ByteSpan>* target_spans,
            copies::cached_view_byte_spans(span_cache, shard(target.shard), target, exchange_physical),
            ExpansionError::storage);
        // Packing copies move 16-bit units at least, and the exchange whole words: single bytes move neither
        // way.
        if (!copies::spans_aligned(*source_spans, 2) || !copies::spans_aligned(*target_spans, 2)) {
          return std::unexpected(ExpansionError{ExpansionError::OddByteMove{provenance.operation}});
        }
        if (!word_aligned(*source_spans) || !word_aligned(*target_spans)) {
          PackedRoute& route = packed[std::pair(source.shard, target.shard)];
          route.source.insert(route.source.end(), source_spans->begin(), source_spans->end());
          route.target.insert(route.target.end(), target_spans->begin(), target_spans->end());
          continue;
        }
        file_multicast(source, target);
        continue;
      }
      const bool interleaved =
          from.tensor_type->format.layout.memory_class == mid::layout::MemoryClass::Zel21Interleaved;
      if (staged || physical != exchange_physical || interleaved) {
        ZEL_TRY_VOID(copies::append_span_copies(
            shards, source, target, from.tile, staged ? batch.staging_copies : batch.final_copies, physical));
      } else {
        batch.pending_local_pairs.emplace_back(std::move(source), std::move(target), held_order);
      }
    }

    for (const auto& [shards_of_route, route] : packed) {
      ZEL_TRY_VOID(
          send_packed(shards_of_route.first, shards_of_route.second, route, provenance, batch, operations));
    }

    if (staged) {
      ShardView logical = full_view(destination);
      drop_padding(logical.extents);
      const ShardView buffer = full_view(*staged);
      if (!staging->rearrangement) {
        ZEL_TRY_VOID(copies::append_span_copies(shards, buffer, logical, tile, batch.final_copies,
                                                /*physical=*/false));
      } else {
        auto [staging_layout, destination_layout] = std::move(*staging->rearrangement);
        ZEL_TRY(graph::KernelRun run,
                kernel_run(provenance,
                           TileKernelSpec{TileKernelSpec::Rearrange{std::move(staging_layout),
                                                                    std::move(destination_layout)}},
                           {graph::KernelOperand{{buffer}}}, full_view(destination)));
        batch.conversion_kernels.emplace_back(tile, std::move(run));
      }
    }
  }
  // A later batch seldom asks the same views again: its spans are not worth the memory they hold.
  span_cache = storage::span_cache::SpanCache{};
  return {};
}

std::expected<void, ExpansionError> TileGraphBuilder::send_packed(
    BlockValueId source, BlockValueId target, const PackedRoute& route,
    const graph::WorkProvenance& provenance, MaterializationBatch& batch,
    std::vector<graph::BlockOperation>& operations) {
  std::uint64_t bytes = 0;
  for (const storage::ByteSpan& span : route.source) bytes += span.bytes;
  const std::optional<std::uint64_t> padded = zel_platform::checked_align_up<std::uint64_t>(bytes, 8);
  if (!padded || *padded / 2 > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
  }
  const auto elements = static_cast<std::uint32_t>(*padded / 2);
  const std::uint16_t from = shard(source).tile;
  const std::uint16_t to = shard(target).tile;
  const graph::ShardDefinition staging{graph::ShardDefinition::Staging{}};
  ZEL_TRY(const BlockValueId outgoing, push_packed_buffer(from, elements, staging));
  ZEL_TRY(const BlockValueId incoming, push_packed_buffer(to, elements, staging));
  // The word that the packed bytes end in is sent whole: its tail is cleared rather than left unset.
  const auto whole = static_cast<std::uint32_t>(bytes);
  if (whole % 8 != 0) {
    ZEL_TRY_VOID(
        append_zero_range(operations, outgoing, whole - whole % 8, 8, /*padding_only=*/false, provenance));
  }
  const storage::ByteSpan all{0, whole};
  ZEL_TRY_WITH(std::vector<graph::LocalCopy> pack,
               graph::LocalCopy::from_spans(source, outgoing, route.source, std::span(&all, 1)),
               ExpansionError::storage);
  ZEL_TRY_WITH(std::vector<graph::LocalCopy> unpack,
               graph::LocalCopy::from_spans(incoming, target, std::span(&all, 1), route.target),
               ExpansionError::storage);
  for (graph::LocalCopy& copy : pack) batch.staging_copies.emplace_back(from, std::move(copy));
  batch.semantic_multicasts[full_view(outgoing)].push_back(full_view(incoming));
  for (graph::LocalCopy& copy : unpack) batch.final_copies.emplace_back(to, std::move(copy));
  return {};
}

std::expected<std::optional<std::vector<BlockValueId>>, ExpansionError>
TileGraphBuilder::unpack_amp_to_row_major(mid::MidValueId value, const graph::WorkProvenance& provenance,
                                          std::vector<graph::BlockOperation>& operations) {
  if (value.index() >= value_shards_.size() || value_shards_[value.index()].empty()) {
    return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
  }
  const std::vector<BlockValueId>& packed = value_shards_[value.index()];
  for (const BlockValueId id : packed) {
    const BlockValue& record = shard(id);
    if (unpackable(record)) continue;
    ZEL_LOG_DEBUG("zel_codegen::low::expand::conversion", "cannot unpack source storage into row-major order",
                  ZEL_FIELD(shard, id.value), ZEL_FIELD(rank, std::uint64_t{record.extents.size()}),
                  ZEL_FIELD_DEBUG(precision, record.tensor_type->format.precision),
                  ZEL_FIELD_DEBUG(order, record.tensor_type->format.layout.order),
                  ZEL_FIELD_DEBUG(extents, record.extents));
    return std::nullopt;
  }
  std::vector<BlockValueId> staged;
  staged.reserve(packed.size());
  for (const BlockValueId id : packed) {
    BlockValue buffer = shard(id);
    mid::layout::TensorType row_major_type = *buffer.tensor_type;
    row_major_type.format.layout =
        mid::layout::Layout{ElementOrder{ElementOrder::RowMajor{}}, mid::layout::TensorTiling{1, 1, {}},
                            mid::layout::MemoryClass::Zel21Standard};
    buffer.tensor_type = share_type(std::move(row_major_type));
    buffer.definition = graph::ShardDefinition{graph::ShardDefinition::Staging{}};
    TileKernelSpec kernel{
        TileKernelSpec::Rearrange{shard(id).tensor_type->format.layout, buffer.tensor_type->format.layout}};
    const std::uint16_t tile = buffer.tile;
    ZEL_TRY(const BlockValueId row_major, push_shard(std::move(buffer)));
    ZEL_TRY(graph::KernelRun run, kernel_run(provenance, std::move(kernel),
                                             {graph::KernelOperand{{full_view(id)}}}, full_view(row_major)));
    ZEL_TRY_VOID(append_kernel(operations, tile, std::move(run)));
    staged.push_back(row_major);
  }
  return staged;
}

std::expected<void, ExpansionError> TileGraphBuilder::append_materialization(
    MaterializationBatch batch, const graph::WorkProvenance& provenance,
    std::vector<graph::BlockOperation>& operations) {
  for (auto& [source, target, order] : batch.pending_local_pairs) {
    const bool physical = order == CopyOrder::Physical;
    const auto spans_of = [this, physical](const ShardView& view) {
      const BlockValue& record = shard(view.shard);
      return physical ? copies::view_byte_spans(record, view) : copies::logical_view_byte_spans(record, view);
    };
    ZEL_TRY_WITH(const std::vector<storage::ByteSpan> source_spans, spans_of(source),
                 ExpansionError::storage);
    ZEL_TRY_WITH(const std::vector<storage::ByteSpan> target_spans, spans_of(target),
                 ExpansionError::storage);
    const std::uint16_t tile = shard(source.shard).tile;
    MulticastMap& multicasts = physical ? batch.physical_multicasts : batch.semantic_multicasts;
    const auto entry = multicasts.find(source);
    bool joined = false;
    if (same_tile_pairs == conversion::SameTilePairs::JoinMulticast && entry != multicasts.end() &&
        entry->second.size() >= 2 && word_aligned(source_spans) && word_aligned(target_spans)) {
      std::vector<ShardView>& destinations = entry->second;
      const auto same_lengths = [&](const ShardView& existing) {
        const auto spans = spans_of(existing);
        return spans && spans->size() == target_spans.size() &&
               std::ranges::equal(*spans, target_spans, {}, &storage::ByteSpan::bytes,
                                  &storage::ByteSpan::bytes);
      };
      if (std::ranges::any_of(destinations, same_lengths)) {
        // The source tile then receives its own data through the exchange, unless it already does.
        const bool source_tile_served = std::ranges::any_of(
            destinations, [&](const ShardView& existing) { return shard(existing.shard).tile == tile; });
        if (!source_tile_served) {
          destinations.push_back(std::move(target));
          joined = true;
        }
      }
    }
    if (!joined)
      ZEL_TRY_VOID(copies::append_span_copies(shards, source, target, tile, batch.final_copies, physical));
  }
  // The copy routines move 16-bit units at least.
  const auto odd = [](const std::pair<std::uint16_t, graph::LocalCopy>& entry) {
    const graph::LocalCopy& copy = entry.second;
    return (copy.source_offset | copy.destination_offset | copy.bytes) % 2 != 0;
  };
  if (std::ranges::any_of(batch.staging_copies, odd) || std::ranges::any_of(batch.final_copies, odd)) {
    return std::unexpected(ExpansionError{ExpansionError::OddByteMove{provenance.operation}});
  }
  for (auto& [tile, copy] : batch.staging_copies)
    ZEL_TRY_VOID(append_local_copy(tile, std::move(copy), operations));
  ZEL_TRY_VOID(append_mixed_phase(*this, std::move(batch.semantic_multicasts),
                                  std::move(batch.physical_multicasts), provenance, operations));
  for (auto& [tile, copy] : batch.final_copies)
    ZEL_TRY_VOID(append_local_copy(tile, std::move(copy), operations));
  for (auto& [tile, run] : batch.conversion_kernels)
    ZEL_TRY_VOID(append_kernel(operations, tile, std::move(run)));
  return {};
}

}  // namespace zel_codegen::low::expand
