// The transfers of an exchange phase. A model-sized layer's tile graph has over two hundred thousand
// multicasts and three times as many destinations, each with extents of its own, yet its views share few
// distinct sets of extents (a phase about one for every six views, the phases of a graph fewer still). So
// each distinct set is kept once, in a table that the phases of one graph share, and a phase keeps per
// transfer its source shard, the position of its source's set and its order, with all destinations of the
// phase in one list: about 16 bytes a transfer and 8 a destination, where a record with its own source and
// list of destinations took over 150 and a heap block for each multicast. A transfer reads as a
// `LogicalExchangeRef`; the list compares, hashes and prints as the vector of `LogicalExchange` it stands
// for.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zel_codegen/low/copy.hpp"
#include "zel_codegen/low/graph/exchange_destinations.hpp"
#include "zel_codegen/low/graph/extent_sets.hpp"
#include "zel_codegen/low/graph/shards.hpp"
#include "zel_platform/hash.hpp"
#include "zel_platform/index_iterator.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::low::graph {

struct LogicalExchangeRef;

// One multicast of an exchange phase, as it is built and written in fixtures.
struct LogicalExchange {
  ShardView source;
  ExchangeDestinations destinations;  // each on its own tile
  copy::CopyOrder order = copy::CopyOrder::Semantic;
  ZEL_RECORD(LogicalExchange, source, destinations, order)

  // See `LogicalExchangeRef::span_order`.
  [[nodiscard]] bool span_order(std::span<const BlockValue> shards) const;
};

// One multicast read where it is stored; it lives no longer than the list or record it came from.
struct LogicalExchangeRef {
  ShardViewRef source;
  DestinationViews destinations;  // each on its own tile
  copy::CopyOrder order = copy::CopyOrder::Semantic;

  LogicalExchangeRef(ShardViewRef source, DestinationViews destinations, copy::CopyOrder order) noexcept
      : source(source), destinations(destinations), order(order) {}
  LogicalExchangeRef(const LogicalExchange& exchange) noexcept  // NOLINT: reads a record in place
      : source(exchange.source), destinations(exchange.destinations.views()), order(exchange.order) {}
  // A copy of the multicast; explicit, since it copies the views.
  [[nodiscard]] explicit operator LogicalExchange() const {
    return LogicalExchange{static_cast<ShardView>(source), ExchangeDestinations(destinations), order};
  }

  // Whether the bytes may be paired in physical storage order: always for `Physical`; for `Semantic` when
  // every destination shard has the source shard's element order and its view starts at the same place
  // within that order's panels or lane groups as the source view (also with no destinations).
  [[nodiscard]] bool span_order(std::span<const BlockValue> shards) const;

  friend bool operator==(const LogicalExchangeRef& left, const LogicalExchangeRef& right) {
    return left.source == right.source && left.destinations == right.destinations &&
           left.order == right.order;
  }
  friend std::strong_ordering operator<=>(const LogicalExchangeRef& left, const LogicalExchangeRef& right) {
    if (const auto by_source = left.source <=> right.source; by_source != 0) return by_source;
    if (const auto by_destinations = left.destinations <=> right.destinations; by_destinations != 0)
      return by_destinations;
    return left.order <=> right.order;
  }
  // The hash of the record: its source's shard and extents, its destinations, its order.
  template <class H>
  void zel_hash(H& hasher) const {
    zel_platform::hash_append(hasher, source.shard);
    zel_platform::hash_append(hasher, source.extents);
    zel_platform::hash_append(hasher, destinations);
    zel_platform::hash_append(hasher, order);
  }
  void write_debug(std::string& out) const;
};

class ExchangeTransfers {
 public:
  using const_iterator = zel_platform::IndexIterator<ExchangeTransfers, LogicalExchange, LogicalExchangeRef>;
  using iterator = const_iterator;
  using value_type = LogicalExchange;
  using size_type = std::size_t;

  ExchangeTransfers() noexcept = default;
  // An empty list that keeps its sets of extents in `sets`, which other lists may share. Copies of a list
  // share its table too. A table only grows while it is open, so the positions a list holds stay valid as
  // other lists add to it; lists that share an open table are filled by one thread, and a transfer read from
  // one of them is copied (`LogicalExchange`) before it is added to another, since adding may move the table.
  explicit ExchangeTransfers(std::shared_ptr<ExtentSets> sets) noexcept : extents_(std::move(sets)) {}
  ExchangeTransfers(std::initializer_list<LogicalExchange> transfers) {
    for (const LogicalExchange& transfer : transfers) push_back(transfer);
  }
  // Implicit like the vector of records it stands for, so that lists built as vectors convert.
  ExchangeTransfers(const std::vector<LogicalExchange>& transfers) {  // NOLINT
    reserve(transfers.size());
    for (const LogicalExchange& transfer : transfers) push_back(transfer);
  }

  [[nodiscard]] std::size_t size() const noexcept { return transfers_.size(); }
  [[nodiscard]] bool empty() const noexcept { return transfers_.empty(); }
  [[nodiscard]] const_iterator begin() const noexcept { return {this, 0}; }
  [[nodiscard]] const_iterator end() const noexcept { return {this, transfers_.size()}; }
  // The transfer at `index`, read in place; past the end stops the process.
  [[nodiscard]] LogicalExchangeRef operator[](std::size_t index) const;
  // A copy of every transfer, for an edit of the list.
  [[nodiscard]] std::vector<LogicalExchange> records() const;

  // Appends a transfer; each set of extents of its views is kept once with every earlier one equal to it in
  // the list's table (in a copy of its own when the table is sealed).
  void push_back(LogicalExchangeRef transfer);
  // Room for `transfers` transfers with `destinations` destinations in all.
  void reserve(std::size_t transfers, std::size_t destinations = 0) {
    transfers_.reserve(transfers);
    destinations_.reserve(destinations);
  }
  [[nodiscard]] std::size_t destination_count() const noexcept { return destinations_.size(); }
  void clear() noexcept { *this = ExchangeTransfers(); }
  // Gives back the room beyond the transfers and their destinations, and seals the table of sets (its room
  // and the index that finds equal sets given back; see `ExtentSets::seal`).
  void shrink_to_fit();

  // The bytes of the heap blocks of the list's transfers and destinations, each block counted as
  // `block_bytes(requested bytes)`: for memory accounting. Its table of sets, which other lists may share,
  // is counted through `extent_table`.
  template <class F>
  [[nodiscard]] std::size_t heap_bytes(F&& block_bytes) const {
    return block_bytes(transfers_.capacity() * sizeof(Transfer)) +
           block_bytes(destinations_.capacity() * sizeof(DestinationEntry));
  }
  // The table of sets of extents the list reads (none before its first transfer), and how many sets it holds.
  [[nodiscard]] const ExtentSets* extent_table() const noexcept { return extents_.get(); }
  [[nodiscard]] std::size_t extent_sets() const noexcept { return extents_ ? extents_->size() : 0; }

  friend bool operator==(const ExchangeTransfers& left, const ExchangeTransfers& right);
  friend std::strong_ordering operator<=>(const ExchangeTransfers& left, const ExchangeTransfers& right);
  // The hash of the vector of records: its length, then each record.
  template <class H>
  void zel_hash(H& hasher) const {
    hasher.write_u64(size());
    for (const LogicalExchangeRef transfer : *this) transfer.zel_hash(hasher);
  }
  void write_debug(std::string& out) const;

 private:
  struct Transfer {
    BlockValueId source;
    std::uint32_t source_extents = 0;    // position in `extents_`
    std::uint32_t destinations_end = 0;  // its destinations end here in `destinations_`; the previous begin
    copy::CopyOrder order = copy::CopyOrder::Semantic;
  };

  std::vector<Transfer> transfers_;
  std::vector<DestinationEntry> destinations_;
  std::shared_ptr<ExtentSets> extents_;
};

}  // namespace zel_codegen::low::graph
