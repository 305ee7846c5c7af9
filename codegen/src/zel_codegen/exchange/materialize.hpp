// Schedule materialisation: placing the transfers of one phase, one at a time, each at the earliest send
// cycle at which it encodes on all its endpoints and touches no memory element that another transfer is
// reading or writing at the same time. Internal to the exchange stage (see mod.hpp).
//
// - `SchedulePlacer`: placing. `place` puts one transfer (assembly, address patching, offset search against
//   encoding and memory hazards, commit, availability); `stop` and `end` end placing and give the schedule
//   placed. The memory histories, the buffers of `place` and the commit log are the placer's own.
// - `MaterializedSchedule`: what placing gave, read-only: the order, the placements, the horizon, the
//   builder; the records (each tile's activities and send provenance), built once from the commit log it
//   carries until then; the programs of the builder's `finish`, kept once computed.
// - `materialize_greedy_schedule`: the list schedule driven by `TransferScheduler`; the pass with incremental
//   instruction-alignment validation runs beside it and is taken when the deferred check finds an alignment
//   failure. `materialize_greedy_placements` leaves the records to the caller. A large phase whose transfers
//   fall into parts that share no tile places each part as a task of its own (see `TileParts`).
// - `materialize_schedule_order`: a caller-given order, which must be a topological permutation;
//   `materialize_order_below` stops it early once it cannot beat an incumbent horizon, and
//   `materialize_feed_below` does so while the order is still being computed.
//
// Knobs: the builder's validation budget, four times the sum over tiles of (sends + receives) ×
// (sends + 3 receives + 1), and at least 2^29 units (`MINIMUM_VALIDATION_BUDGET`, materialize.cpp); the
// phases placed part by part, from 4,096 transfers in at most 32 parts (`side_by_side_parts`, problem.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zel_codegen/exchange/hazards.hpp"
#include "zel_codegen/exchange/problem.hpp"
#include "zel_codegen/exchange/types.hpp"
#include "zel_exchange/builder.hpp"
#include "zel_exchange/topology.hpp"

namespace zel_codegen::exchange {

// Per tile: how many destinations land on it, and the base address of its only point-to-point incoming
// transfer (0 otherwise).
struct ReceiveConfiguration {
  std::vector<std::uint64_t> counts;
  std::vector<std::uint32_t> bases;
};

[[nodiscard]] std::expected<ReceiveConfiguration, ExchangeLoweringError> receive_configuration(
    std::span<const PendingTransfer> pending, std::uint16_t tile_count);

// What scheduling one phase reads and no step of it changes: the topology, the phase's problem and its
// receive configuration, all borrowed from the caller.
struct PhaseInputs {
  const zel_exchange::Topology& topology;
  const SchedulingProblem& problem;
  const ReceiveConfiguration& receive;
};

namespace detail {
// The timing of every committed transfer in placement order, and the receive windows of all of them back to
// back: what the records are built from. It takes 16 bytes per transfer and 12 per window, where the
// activities take 32 per send, lend and receive, in one list per tile.
struct CommitLog {
  struct Committed {
    std::uint32_t send_start = 0;
    std::uint32_t send_end = 0;
    std::uint32_t sender_horizon = 0;
    std::uint16_t borrowed = NO_TILE;  // the tile whose transmit lane the transfer borrows, if any
    std::uint16_t windows = 0;         // receive windows, one per destination from the first
    static constexpr std::uint16_t NO_TILE = 0xFFFF;
  };
  struct Window {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t horizon = 0;
  };
  std::vector<Committed> committed;
  std::vector<Window> windows;
};
}  // namespace detail

class SchedulePlacer;

// The transfers of one phase as placed (see `SchedulePlacer`). Only its records and its kept programs change
// after placing, each once; a schedule dropped before (a candidate that cannot win) never builds them.
class MaterializedSchedule {
 public:
  // The transfers in placement order.
  [[nodiscard]] const std::vector<std::size_t>& order() const noexcept { return order_; }
  // Per transfer, where and when it runs.
  [[nodiscard]] const std::vector<std::optional<TransferPlacement>>& placements() const noexcept {
    return placements_;
  }
  // The builder's event horizon.
  [[nodiscard]] std::uint32_t horizon() const noexcept { return horizon_; }
  // Per tile, when its lanes are free after the transfers placed.
  [[nodiscard]] const std::vector<TileFree>& tile_free() const noexcept { return tile_free_; }
  // The events of every tile, which encode into its row.
  [[nodiscard]] const zel_exchange::PhaseProgramBuilder& builder() const noexcept { return builder_; }

  // Whether the records are built (and the commit log released).
  [[nodiscard]] bool has_records() const noexcept { return has_records_; }
  // Per tile, its activities in placement order, and the (source shard, source offset) of every transfer sent
  // from it, in placement order: the records, empty until built.
  [[nodiscard]] const std::vector<std::vector<ExchangeActivity>>& activities() const noexcept {
    return activities_;
  }
  [[nodiscard]] const std::vector<std::vector<std::pair<low::graph::BlockValueId, std::uint32_t>>>&
  source_provenance() const noexcept {
    return source_provenance_;
  }
  // Builds the records of the placed `transfers` (those the placer was given) from the commit log, which it
  // releases; once. A caller may build them beside work that reads only the order, the placements, the
  // horizon and the builder.
  void build_records(std::span<const PendingTransfer> transfers);

  // What the builder's `finish` gave, once kept: `finish` is const and repeatable, so a caller reads these
  // instead of encoding and validating again.
  [[nodiscard]] const std::optional<zel_exchange::PhasePrograms>& programs() const noexcept {
    return programs_;
  }
  // Keeps what the builder's `finish` gives unless kept already; fails as `finish` fails, keeping nothing.
  [[nodiscard]] zel_exchange::ExchangeResult<void> keep_programs();
  // Hand the kept programs and the records' activities over to the lowered phase; the schedule keeps
  // neither.
  [[nodiscard]] zel_exchange::PhasePrograms take_programs();
  [[nodiscard]] std::vector<std::vector<ExchangeActivity>> take_activities();

  // A summary: the placement order and the horizon.
  void write_debug(std::string& out) const;

 private:
  friend class SchedulePlacer;
  MaterializedSchedule(zel_exchange::PhaseProgramBuilder builder, std::vector<TileFree> tile_free,
                       std::vector<std::size_t> order,
                       std::vector<std::optional<TransferPlacement>> placements, detail::CommitLog log);

  zel_exchange::PhaseProgramBuilder builder_;
  std::vector<TileFree> tile_free_;
  std::vector<std::size_t> order_;
  std::vector<std::optional<TransferPlacement>> placements_;
  std::uint32_t horizon_ = 0;
  detail::CommitLog log_;  // until the records are built
  bool has_records_ = false;
  std::vector<std::vector<ExchangeActivity>> activities_;
  std::vector<std::vector<std::pair<low::graph::BlockValueId, std::uint32_t>>> source_provenance_;
  std::optional<zel_exchange::PhasePrograms> programs_;
};

// Places the transfers of one phase, or of one tile part of it, one at a time, and ends as the schedule
// placed. What only placing reads stays here and goes with the placer: each tile's memory-element busy
// histories, the last transfer on each lane, and the buffers of `place`, kept between transfers so that
// placing one allocates nothing of its own.
class SchedulePlacer {
 public:
  // An empty schedule of the whole phase, whose builder's validation budget grows with the square of each
  // tile's traffic.
  explicit SchedulePlacer(const PhaseInputs& phase);
  // An empty schedule of one part of the phase, the transfers `members` (see `TileParts` for `positions`),
  // drawing on the validation budget of `whole`, the placer of the whole phase.
  SchedulePlacer(const SchedulePlacer& whole, std::span<const std::uint32_t> members,
                 std::span<const std::uint32_t> positions);

  // Places transfer `index`, ready from `ready_cycle`, at the earliest offset free of encoding conflicts
  // (proved by a trial encoding with `incremental`, else checked once placing ends) and memory hazards;
  // returns its completion cycle.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeLoweringError> place(std::size_t index,
                                                                          std::uint32_t ready_cycle,
                                                                          bool incremental);

  [[nodiscard]] PhaseInputs phase() const noexcept { return {*topology_, *problem_, *receive_}; }
  [[nodiscard]] std::span<const TileFree> tile_free() const noexcept { return tile_free_; }
  [[nodiscard]] const zel_exchange::PhaseProgramBuilder& builder() const noexcept { return builder_; }
  // Whether a placement ever moved a tile's availability back (a transfer placed in an earlier gap of a
  // lane).
  [[nodiscard]] bool availability_fell() const noexcept { return availability_fell_; }
  // When transfer `index` completes; none while it is not placed.
  [[nodiscard]] std::optional<std::uint32_t> completion(std::size_t index) const {
    const auto& placement = placements_[positions_.empty() ? index : positions_[index]];
    return placement ? std::optional(placement->end_cycle) : std::nullopt;
  }

  // Fills this empty placer of the whole phase from its parts' placers (one per part of `parts`): their
  // placements in the whole phase's sequence, which `sequence` gives as the part of each in turn, and the
  // state of each part's tiles.
  void merge(const TileParts& parts, std::span<SchedulePlacer* const> placers,
             std::span<const std::uint32_t> sequence);

  // Ends placing, giving the schedule placed without its records (see `MaterializedSchedule::build_records`)
  // or with them.
  [[nodiscard]] MaterializedSchedule stop() &&;
  [[nodiscard]] MaterializedSchedule end() &&;

 private:
  // Per tile, the last transfer placed that used its transmit lane (as sender or partner) and the last one
  // received on it.
  struct LastUse {
    std::vector<std::optional<std::size_t>> transmit;
    std::vector<std::optional<std::size_t>> receive;
  };
  // The buffers of `place`: the destinations' memory elements back to back (`element_ends[i]` ends
  // destination i), the receivers, the borrowed lane, the assembled rows, the prepared timing, the timing and
  // the receive window of the offset search. Their contents mean nothing between calls.
  struct Scratch {
    std::vector<ExchangeMemoryElement> elements;
    std::vector<std::size_t> element_ends;
    std::vector<std::uint16_t> receivers;
    std::vector<std::uint16_t> borrowed;
    zel_exchange::MulticastPlan plan;
    zel_exchange::PreparedTransfer prepared;  // points at `plan` as the call that filled it left it
    zel_exchange::PhaseTransferTiming timing;
    zel_exchange::encoding::ScheduledReceiverWindow window;
  };

  SchedulePlacer(const PhaseInputs& phase, zel_exchange::PhaseProgramBuilder builder, std::size_t placements,
                 std::span<const std::uint32_t> positions);

  // Room in the memory histories for the records of `sources` source elements and `receives` destinations.
  void reserve_histories(std::size_t sources, std::size_t receives);
  // The memory elements of destination `i`, as `checked_payload` left them in the buffers.
  [[nodiscard]] std::span<const ExchangeMemoryElement> destination_elements(std::size_t i) const;
  // Checks the payload and that a loopback destination shares no memory element with the source, leaving the
  // destinations' memory elements in the buffers. Returns the item count: the words, or the word pairs of a
  // paired transfer.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeLoweringError> checked_payload(
      const PendingTransfer& transfer);
  // The rows of a transfer of `count` items with its addresses written in, left in the buffers with the
  // receivers and the borrowed transmit lane.
  [[nodiscard]] std::expected<void, ExchangeLoweringError> addressed_rows(const PendingTransfer& transfer,
                                                                          std::uint32_t count);
  // Whether every memory interval that could meet the transfer has ended by `cycle`.
  [[nodiscard]] bool clear_of_hazards(const PendingTransfer& transfer, std::uint32_t cycle) const;
  // The earliest offset from `ready_cycle` on at which the prepared transfer encodes and meets no memory
  // hazard.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeLoweringError> hazard_free_offset(
      const PendingTransfer& transfer, std::uint32_t count, std::uint32_t ready_cycle, bool incremental);
  // Records a committed transfer at the timing in the buffers: memory use, its commit record, endpoint
  // availability and last use.
  [[nodiscard]] std::expected<void, ExchangeLoweringError> record_committed(const PendingTransfer& transfer,
                                                                            std::size_t index);

  // The phase's inputs (see `PhaseInputs`), held so that placers can be moved into place.
  const zel_exchange::Topology* topology_;
  const SchedulingProblem* problem_;
  const ReceiveConfiguration* receive_;
  zel_exchange::PhaseProgramBuilder builder_;
  std::vector<TileFree> tile_free_;
  // The memory-element busy histories of every tile: source reads of its sends, destination writes into it.
  hazards::MemoryHistories reads_;
  hazards::MemoryHistories writes_;
  std::vector<std::size_t> order_;
  std::vector<std::optional<TransferPlacement>> placements_;
  // Per transfer, where `placements_` keeps it: a part's placer keeps only its own transfers' (see
  // `TileParts`). Empty: at its index.
  std::span<const std::uint32_t> positions_;
  bool availability_fell_ = false;
  LastUse last_use_;
  Scratch scratch_;
  detail::CommitLog log_;
};

// The greedy list schedule of the phase's transfers.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule(
    const PhaseInputs& phase);

// The greedy list schedule without its records, which `build_records` builds: a caller can build them beside
// work that reads only the order, the placements, the horizon and the builder. With the phase's tile parts
// (`side_by_side_parts`), each part is placed as a task of its own, with the same schedule.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_placements(
    const PhaseInputs& phase, const TileParts* parts);

// The schedule of the given order, which must list every transfer once, after all its predecessors.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const PhaseInputs& phase, std::span<const std::size_t> order, bool incremental);

// The schedule of the order with deferred validation, or with incremental validation when the deferred one
// fails for instruction alignment alone: what the two in turn give. They run side by side, so that a phase
// that needs the second waits for the longer of the two instead of both; the incremental one stops once the
// deferred outcome makes it unneeded, and on one thread it stops at once unless it is needed.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order_aligned(
    const PhaseInputs& phase, std::span<const std::size_t> order);

// The deferred-validation schedule of `order` only if its horizon ends strictly below `incumbent`: none as
// soon as a lower bound of the finished horizon is at or above it. Two bounds hold for every prefix: a tile's
// event horizon only grows as transfers are placed (every commit takes the maximum), and a receiving tile's
// streams follow each other, so its last pointer ends no earlier than its current pointer end plus the words
// it has still to receive. The phase horizon is at least either, so the complete schedule would lose to the
// incumbent under a strict `<`, ties included. Errors are those of `materialize_schedule_order` met before
// the cutoff, and the encoding failure of a tile that no transfer left to place touches, which the complete
// schedule's validation would meet as well. With the phase's tile parts (see `TileParts`), each part is
// placed as a task of its own, with the same outcome.
[[nodiscard]] std::expected<std::optional<MaterializedSchedule>, ExchangeLoweringError>
materialize_order_below(const PhaseInputs& phase, std::span<const std::size_t> order, std::uint32_t incumbent,
                        const TileParts* parts = nullptr);

// `materialize_order_below` of the order a feed passes on, following it as it grows; none as well when the
// feed ends without transfers still to place (its order is withdrawn). The result stands for the order only
// when the feed ends `complete`.
[[nodiscard]] std::expected<std::optional<MaterializedSchedule>, ExchangeLoweringError>
materialize_feed_below(const PhaseInputs& phase, const OrderFeed& feed, std::uint32_t incumbent);

}  // namespace zel_codegen::exchange
