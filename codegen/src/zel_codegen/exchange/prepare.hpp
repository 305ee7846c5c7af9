// Preparation of pending transfers: every logical exchange of a phase becomes messages of at most
// `zel_platform::ZEL21_MAX_MESSAGE_WORDS` words, each contiguous on the sender and on every destination, with
// the tile addresses of a placement.
//
// Preparation reads only the placement's shard addresses, so that the traffic model of tile mapping and the
// lowering of placed programs (a later stage) share it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <vector>

#include "zel_codegen/exchange/types.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/graph/shard_addresses.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_codegen/storage/span_cache.hpp"

namespace zel_codegen::exchange {

// The tile byte address of every placed shard (the placement's `shard_addresses`).
using ShardAddresses = low::graph::ShardAddresses;

// The byte spans of shard views, each walked once per class of alike views (see `SpanCache`): the views of
// alike shards on every tile share one walk. The spans handed out stay where they are for the cache's life;
// it serves one thread.
class ViewSpanCache {
 public:
  // The spans of `view` of `shard`: storage order when `span_order`, else logical order.
  [[nodiscard]] std::expected<const std::vector<storage::ByteSpan>*, ExchangeLoweringError> spans(
      const low::graph::BlockValue& shard, low::graph::ShardViewRef view, bool span_order);

 private:
  storage::span_cache::SpanCache cache_;
};

// The largest message in bytes: a chunk ends here, at every span end of the source or of any destination.
inline constexpr std::uint32_t MAX_MESSAGE_BYTES = zel_platform::ZEL21_MAX_MESSAGE_BYTES;

// The pending transfers of one logical exchange, in byte order of its source; empty for zero bytes. A shard
// id outside the graph's shard table stops the process.
[[nodiscard]] std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_transfer(
    const low::graph::TileGraph& graph, const ShardAddresses& addresses,
    low::graph::LogicalExchangeRef exchange);
// The same with the spans from `spans`, appended to `transfers`, but with the source elements left empty: a
// caller that coalesces refreshes them once a transfer is whole. After a failure `transfers` may hold part of
// the exchange's transfers.
[[nodiscard]] std::expected<void, ExchangeLoweringError> append_prepared_transfers(
    const low::graph::TileGraph& graph, const ShardAddresses& addresses,
    low::graph::LogicalExchangeRef exchange, ViewSpanCache& spans, std::vector<PendingTransfer>& transfers);

// The transfers of every logical exchange of `phase`, prepared in parallel (runs of neighbouring exchanges
// share a span cache) and concatenated in logical-exchange order. Each failing exchange logs an error event
// and ends its run; the failure returned is the first one recorded.
[[nodiscard]] std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_phase(
    const low::graph::TileGraph& graph, const ShardAddresses& addresses,
    const low::graph::ExchangePhase& phase);

}  // namespace zel_codegen::exchange
