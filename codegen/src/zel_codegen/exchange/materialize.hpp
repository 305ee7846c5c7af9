// Schedule materialisation: placing the transfers of one phase, one at a time, each at the earliest send
// cycle at which it encodes on all its endpoints and touches no memory element that another transfer is
// reading or writing at the same time.
//
// - `MaterializedSchedule::append`: the placement of one transfer (assembly, address patching, offset search
//   against encoding and memory hazards, commit, activities, availability).
// - `materialize_greedy_schedule`: the list schedule driven by `TransferScheduler`; the pass with incremental
//   instruction-alignment validation runs beside it and is taken when the deferred check finds an alignment
//   failure. `materialize_greedy_placements` leaves its records to the caller. A large phase whose transfers
//   fall into parts that share no tile places each part as a task of its own (see `TileParts`).
// - `materialize_schedule_order`: a caller-given order, which must be a topological permutation;
//   `materialize_order_below` stops it early once it cannot beat an incumbent horizon, and
//   `materialize_feed_below` does so while the order is still being computed.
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

// The memory-element busy histories of one tile: source reads of its sends, destination writes into it.
struct TileMemorySchedule {
  hazards::MemoryHistory reads;
  hazards::MemoryHistory writes;
};

// Per tile, the last transfer placed that used its transmit lane (as sender or partner) and the last one
// received on it; lives for one materialisation pass.
struct LastUse {
  std::vector<std::optional<std::size_t>> transmit;
  std::vector<std::optional<std::size_t>> receive;
  explicit LastUse(std::uint16_t tile_count) : transmit(tile_count), receive(tile_count) {}
};

struct MaterializedSchedule {
  zel_exchange::PhaseProgramBuilder builder;
  std::vector<TileFree> tile_free;
  std::vector<TileMemorySchedule> memory;
  // Per tile, its activities in placement order; filled when placing ends.
  std::vector<std::vector<ExchangeActivity>> activities;
  // Per tile, (source shard, source offset) of every transfer sent from it, in placement order; filled when
  // placing ends.
  std::vector<std::vector<std::pair<low::graph::BlockValueId, std::uint32_t>>> source_provenance;
  std::vector<std::size_t> order;
  std::vector<std::optional<TransferPlacement>> placements;
  // Per transfer, where `placements` keeps it: a part's schedule keeps only its own transfers' (see
  // `TileParts`). Empty: at its index.
  std::span<const std::uint32_t> positions;
  // Whether a commit ever moved a tile's availability back (a transfer placed in an earlier gap of a lane).
  bool availability_fell = false;
  // The builder's event horizon once materialisation has ended; 0 while placing.
  std::uint32_t horizon = 0;
  // What the builder's `finish` gave when materialisation validated the schedule with it; none otherwise.
  // `finish` is const and repeatable, so a caller reads these instead of encoding and validating again; a
  // caller that changes the builder afterwards must reset them.
  std::optional<zel_exchange::PhasePrograms> programs;

  // Buffers of `append`, kept between transfers so that placing one allocates nothing of its own: the
  // destinations' memory elements back to back (`element_ends[i]` ends destination i), the receivers, the
  // borrowed lane, the assembled rows, the prepared timing, the timing and the receive window of the offset
  // search. Their contents mean nothing between calls.
  struct AppendScratch {
    std::vector<ExchangeMemoryElement> elements;
    std::vector<std::size_t> element_ends;
    std::vector<std::uint16_t> receivers;
    std::vector<std::uint16_t> borrowed;
    zel_exchange::MulticastPlan plan;
    zel_exchange::PreparedTransfer prepared;  // points at `plan` as the call that filled it left it
    zel_exchange::PhaseTransferTiming timing;
    zel_exchange::encoding::ScheduledReceiverWindow window;
  };
  AppendScratch scratch;

  // While placing, the timing of every committed transfer in placement order (entry k is `order[k]`'s), and
  // the receive windows of all of them back to back. `end_placing` turns them into `activities` and
  // `source_provenance`: a schedule that is dropped before it ends (a candidate that cannot win, say) never
  // builds those, and the log takes 16 bytes per transfer and 12 per window where the activities take 32
  // per send, lend and receive, in one list per tile.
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

  // An empty schedule whose builder's validation budget grows with the square of each tile's traffic.
  MaterializedSchedule(std::uint16_t tile_count, std::span<const PendingTransfer> transfers);
  // An empty schedule of one part of a phase, the transfers `members` (see `TileParts` for `positions`),
  // drawing on the validation budget of the phase's builder `whole`.
  MaterializedSchedule(const zel_exchange::PhaseProgramBuilder& whole,
                       std::span<const PendingTransfer> transfers, std::span<const std::uint32_t> members,
                       std::span<const std::uint32_t> positions);

  // Places transfer `index`, ready from `ready_cycle`; returns its completion cycle.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeLoweringError> append(
      const zel_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
      std::span<const std::uint32_t> bases, std::span<const std::uint64_t> counts, std::size_t index,
      std::uint32_t ready_cycle, bool incremental, LastUse& last_use);

  // Ends placing: sets the horizon, builds the activities and send provenance of the placed `transfers`
  // (those given to `append`) and releases what only placing reads (the memory histories, the commit log and
  // the buffers of `append`), which a kept schedule would otherwise carry. No transfer is appended
  // afterwards.
  void end_placing(std::span<const PendingTransfer> transfers);

  // Builds the activities and send provenance of the placed `transfers` from the commit log, which it
  // releases: for a schedule that ended placing without them (`materialize_greedy_placements`).
  void build_records(std::span<const PendingTransfer> transfers);

  // A summary: the placement order and the horizon.
  void write_debug(std::string& out) const;
};

// The greedy list schedule of the problem's transfers.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule(
    const zel_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> bases, std::span<const std::uint64_t> counts);

// The greedy list schedule without its activities and send provenance, which `build_records` builds: a
// caller can build them beside work that reads only the order, the placements, the horizon and the builder.
// With the phase's tile parts (`side_by_side_parts`), each part is placed as a task of its own, with the
// same schedule.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_placements(
    const zel_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> bases, std::span<const std::uint64_t> counts, const TileParts* parts);

// The schedule of the given order, which must list every transfer once, after all its predecessors.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const zel_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> bases, std::span<const std::uint64_t> counts,
    std::span<const std::size_t> order, bool incremental);

// The deferred-validation schedule of `order` only if its horizon ends strictly below `incumbent`: none as
// soon as a lower bound of the finished horizon is at or above it. Two bounds hold for every prefix: a tile's
// event horizon only grows as transfers are appended (every commit takes the maximum), and a receiving tile's
// streams follow each other, so its last pointer ends no earlier than its current pointer end plus the words
// it has still to receive. The phase horizon is at least either, so the complete schedule would lose to the
// incumbent under a strict `<`, ties included. Errors are those of `materialize_schedule_order` met before
// the cutoff, and the encoding failure of a tile that no transfer left to place touches, which the complete
// schedule's validation would meet as well. With the phase's tile parts (see `TileParts`), each part is
// placed as a task of its own, with the same outcome.
[[nodiscard]] std::expected<std::optional<MaterializedSchedule>, ExchangeLoweringError>
materialize_order_below(const zel_exchange::Topology& topology, const SchedulingProblem& problem,
                        std::span<const std::uint32_t> bases, std::span<const std::uint64_t> counts,
                        std::span<const std::size_t> order, std::uint32_t incumbent,
                        const TileParts* parts = nullptr);

// `materialize_order_below` of the order a feed passes on, following it as it grows; none as well when the
// feed ends without transfers still to place (its order is withdrawn). The result stands for the order only
// when the feed ends `complete`.
[[nodiscard]] std::expected<std::optional<MaterializedSchedule>, ExchangeLoweringError>
materialize_feed_below(const zel_exchange::Topology& topology, const SchedulingProblem& problem,
                       std::span<const std::uint32_t> bases, std::span<const std::uint64_t> counts,
                       const OrderFeed& feed, std::uint32_t incumbent);

}  // namespace zel_codegen::exchange
