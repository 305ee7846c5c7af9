// Preparation of pending transfers from a placed program's exchanges.
//
// Tuning knob (it changes how fast, never what): `RUN_EXCHANGES` (64 exchanges), the neighbouring exchanges
// of a phase that one task prepares with one span cache.
#include "zel_codegen/exchange/prepare.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "zel_codegen/low/expand/copies.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::exchange {

namespace {

using low::graph::BlockValue;
using low::graph::ShardDefinition;
using low::graph::ShardViewRef;
using storage::ByteSpan;

using Spans = std::vector<ByteSpan>;

// The neighbouring exchanges that one task prepares.
constexpr std::size_t RUN_EXCHANGES = 64;

// The sum of the span lengths, or none above 32 bits.
std::optional<std::uint32_t> total_bytes(const Spans& spans) {
  std::uint64_t total = 0;
  for (const ByteSpan& span : spans) total += span.bytes;
  if (total > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(total);
}

// Whether `view` of `shard` has the byte spans of `other_view` of `other`: the spans depend only on the
// storage (format and shard extents) and the view's extents.
bool same_spans(const BlockValue& shard, ShardViewRef view, const BlockValue& other,
                ShardViewRef other_view) {
  return view.shard == shard.id && view.extents == other_view.extents && shard.extents == other.extents &&
         shard.tensor_type->format == other.tensor_type->format;
}

struct Destination {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  const Spans* spans = nullptr;  // shared by destinations whose storage and view are alike
  std::size_t span = 0;
  std::uint32_t offset = 0;
};

std::expected<std::uint32_t, ExchangeLoweringError> add(std::uint32_t a, std::uint32_t b) {
  const auto sum = zel_platform::checked_add(a, b);
  if (!sum) return std::unexpected(ExchangeLoweringError::Overflow{});
  return *sum;
}

// Where a preparation takes its spans from: walked for this exchange alone, or from a cache.
class SpanSource {
 public:
  SpanSource(std::size_t destinations, ViewSpanCache* cache) : cache_(cache) {
    // Reserved up front, so the lists never move.
    if (cache_ == nullptr) walked_.reserve(destinations + 1);
  }

  std::expected<const Spans*, ExchangeLoweringError> spans(const BlockValue& shard, ShardViewRef view,
                                                           bool span_order) {
    if (cache_ != nullptr) return cache_->spans(shard, view, span_order);
    Spans& spans = walked_.emplace_back();
    ZEL_TRY_VOID(low::expand::copies::view_byte_spans_into(shard, view, span_order, spans));
    return &spans;
  }

 private:
  ViewSpanCache* cache_;
  std::vector<Spans> walked_;
};

// The destinations of `exchange`, each with its address and spans. A multicast's destinations are mostly
// alike: one that repeats the previous one's storage and view shares its spans instead of walking the storage
// again.
std::expected<std::vector<Destination>, ExchangeLoweringError> destinations_of(
    const low::graph::TileGraph& graph, const ShardAddresses& addresses,
    low::graph::LogicalExchangeRef exchange, bool span_order, SpanSource& span_source) {
  std::vector<Destination> destinations;
  destinations.reserve(exchange.destinations.size());
  const BlockValue* previous = nullptr;
  std::optional<ShardViewRef> previous_view;
  const Spans* previous_spans = nullptr;
  for (const ShardViewRef view : exchange.destinations) {
    const BlockValue& shard = graph.shard(view.shard);
    if (std::holds_alternative<ShardDefinition::Alias>(shard.definition.value)) {
      return std::unexpected(ExchangeLoweringError::InvalidDestination{});
    }
    const std::optional<std::uint32_t> address = addresses.find(shard.id);
    if (!address) return std::unexpected(ExchangeLoweringError::UnplacedShard{});
    if (previous == nullptr || !same_spans(shard, view, *previous, *previous_view)) {
      ZEL_TRY(previous_spans, span_source.spans(shard, view, span_order));
    }
    previous = &shard;
    previous_view.emplace(view);
    destinations.push_back({.tile = shard.tile, .address = *address, .spans = previous_spans});
  }
  return destinations;
}

// The messages that move `source_spans` of `source` (placed at `source_base`) to the destinations: a chunk
// ends at every span end of any side and at the largest message. Every destination is used up exactly.
std::expected<void, ExchangeLoweringError> append_chunks(const BlockValue& source, std::uint32_t source_base,
                                                         const Spans& source_spans,
                                                         std::vector<Destination>& destinations,
                                                         bool source_elements,
                                                         std::vector<PendingTransfer>& transfers) {
  std::size_t span = 0;
  std::uint32_t offset = 0;
  while (span < source_spans.size()) {
    const ByteSpan& current = source_spans[span];
    if (current.bytes == 0 || current.offset % 4 != 0) {
      return std::unexpected(ExchangeLoweringError::UnalignedPayload{});
    }
    std::uint32_t chunk = std::min(current.bytes - offset, MAX_MESSAGE_BYTES);
    for (const Destination& destination : destinations) {
      if (destination.span >= destination.spans->size()) {
        return std::unexpected(ExchangeLoweringError::SizeMismatch{});
      }
      const ByteSpan& target = (*destination.spans)[destination.span];
      if (target.offset % 4 != 0) return std::unexpected(ExchangeLoweringError::UnalignedPayload{});
      chunk = std::min(chunk, target.bytes - destination.offset);
    }
    if (chunk == 0 || chunk % 4 != 0) return std::unexpected(ExchangeLoweringError::UnalignedPayload{});

    ZEL_TRY(const std::uint32_t span_address, add(current.offset, source_base));
    ZEL_TRY(const std::uint32_t source_address, add(span_address, offset));
    PendingTransfer transfer{.source = source.tile,
                             .destinations = {},
                             .source_addresses = {source_address},
                             .source_elements = source_elements
                                                    ? effective_memory_elements(source_address, chunk / 4)
                                                    : std::vector<ExchangeMemoryElement>{},
                             .partner = std::nullopt,
                             .source_shard = source.id,
                             .source_offset = 0,
                             .words = chunk / 4,
                             .width = ExchangeItemWidth::Ordinary32};
    transfer.destinations.reserve(destinations.size());
    for (const Destination& destination : destinations) {
      ZEL_TRY(const std::uint32_t base,
              add((*destination.spans)[destination.span].offset, destination.address));
      ZEL_TRY(const std::uint32_t address, add(base, destination.offset));
      transfer.destinations.emplace_back(destination.tile, address);
    }
    ZEL_TRY(transfer.source_offset, add(current.offset, offset));
    transfers.push_back(std::move(transfer));

    offset += chunk;
    if (offset == current.bytes) {
      offset = 0;
      ++span;
    }
    for (Destination& destination : destinations) {
      destination.offset += chunk;
      if (destination.offset == (*destination.spans)[destination.span].bytes) {
        destination.offset = 0;
        ++destination.span;
      }
    }
  }
  for (const Destination& destination : destinations) {
    if (destination.span != destination.spans->size() || destination.offset != 0) {
      return std::unexpected(ExchangeLoweringError::SizeMismatch{});
    }
  }
  return {};
}

std::expected<void, ExchangeLoweringError> prepare_with(const low::graph::TileGraph& graph,
                                                        const ShardAddresses& addresses,
                                                        low::graph::LogicalExchangeRef exchange,
                                                        ViewSpanCache* cache, bool source_elements,
                                                        std::vector<PendingTransfer>& transfers) {
  // The source shard and its address, then the destinations, each with its spans.
  const BlockValue& source = graph.shard(exchange.source.shard);
  const bool span_order = exchange.span_order(graph.shards);
  const std::optional<std::uint32_t> source_base = addresses.find(source.id);
  if (!source_base) return std::unexpected(ExchangeLoweringError::UnplacedShard{});
  SpanSource span_source(exchange.destinations.size(), cache);
  ZEL_TRY(std::vector<Destination> destinations,
          destinations_of(graph, addresses, exchange, span_order, span_source));
  if (destinations.empty()) return std::unexpected(ExchangeLoweringError::SizeMismatch{});

  // The source spans and the byte totals.
  ZEL_TRY(const Spans* const source_list, span_source.spans(source, exchange.source, span_order));
  const Spans& source_spans = *source_list;
  const std::optional<std::uint32_t> total = total_bytes(source_spans);
  if (!total) return std::unexpected(ExchangeLoweringError::Overflow{});
  for (const Destination& destination : destinations) {
    const std::optional<std::uint32_t> destination_total = total_bytes(*destination.spans);
    if (!destination_total) return std::unexpected(ExchangeLoweringError::Overflow{});
    if (*destination_total != *total) return std::unexpected(ExchangeLoweringError::SizeMismatch{});
  }
  // An empty view may come back as one empty run (physical order) or as no span (logical order): either way
  // nothing moves.
  if (*total == 0) return {};
  return append_chunks(source, *source_base, source_spans, destinations, source_elements, transfers);
}

}  // namespace

std::expected<const Spans*, ExchangeLoweringError> ViewSpanCache::spans(const BlockValue& shard,
                                                                        ShardViewRef view, bool span_order) {
  ZEL_TRY(const Spans* spans, low::expand::copies::cached_view_byte_spans(cache_, shard, view, span_order));
  return spans;
}

std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_transfer(
    const low::graph::TileGraph& graph, const ShardAddresses& addresses,
    low::graph::LogicalExchangeRef exchange) {
  std::vector<PendingTransfer> transfers;
  ZEL_TRY_VOID(prepare_with(graph, addresses, exchange, nullptr, /*source_elements=*/true, transfers));
  return transfers;
}

std::expected<void, ExchangeLoweringError> append_prepared_transfers(
    const low::graph::TileGraph& graph, const ShardAddresses& addresses,
    low::graph::LogicalExchangeRef exchange, ViewSpanCache& spans, std::vector<PendingTransfer>& transfers) {
  return prepare_with(graph, addresses, exchange, &spans, /*source_elements=*/false, transfers);
}

std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_phase(
    const low::graph::TileGraph& graph, const ShardAddresses& addresses,
    const low::graph::ExchangePhase& phase) {
  // Runs of neighbouring exchanges, each prepared on one thread with its own span cache (neighbours mostly
  // move alike views), its error events under the caller's span. A failure ends its run, as a failure skips
  // the items not yet started; the error is the first failing exchange's.
  const std::size_t exchanges = phase.transfers.size();
  auto prepared = zel_platform::pool::try_map_indices(
      (exchanges + RUN_EXCHANGES - 1) / RUN_EXCHANGES,
      zel_platform::pool::in_caller_span(
          [&](std::size_t run) -> std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> {
            ViewSpanCache spans;
            std::vector<PendingTransfer> transfers;
            for (std::size_t position = run * RUN_EXCHANGES;
                 position < std::min(exchanges, (run + 1) * RUN_EXCHANGES); ++position) {
              low::graph::LogicalExchangeRef exchange = phase.transfers[position];
              auto appended =
                  prepare_with(graph, addresses, exchange, &spans, /*source_elements=*/true, transfers);
              if (!appended) {
                ZEL_LOG_ERROR("zel_codegen::exchange", "failed to prepare logical exchange transfer",
                              ZEL_FIELD(phase, phase.id.value), ZEL_FIELD(transfer, position),
                              ZEL_FIELD_DEBUG(provenance, phase.provenance),
                              ZEL_FIELD_DEBUG(source, exchange.source),
                              ZEL_FIELD_DEBUG(destinations, exchange.destinations),
                              ZEL_FIELD_DEBUG(error, appended.error()));
                return std::unexpected(std::move(appended).error());
              }
            }
            return transfers;
          }));
  if (!prepared) return std::unexpected(std::move(prepared).error());
  // The runs' transfers, moved into one list side by side: a repeat's iterated weights make a phase of
  // a hundred thousand transfers, whose move in one walk would hold its lowering back.
  std::vector<std::size_t> starts(prepared->size() + 1, 0);
  for (std::size_t run = 0; run < prepared->size(); ++run)
    starts[run + 1] = starts[run] + (*prepared)[run].size();
  std::vector<PendingTransfer> all(starts.back());
  (void)zel_platform::pool::map_indices(prepared->size(), [&](std::size_t run) {
    std::vector<PendingTransfer>& transfers = (*prepared)[run];
    std::move(transfers.begin(), transfers.end(), all.begin() + static_cast<std::ptrdiff_t>(starts[run]));
    transfers = {};
    return true;
  });
  return all;
}

}  // namespace zel_codegen::exchange
