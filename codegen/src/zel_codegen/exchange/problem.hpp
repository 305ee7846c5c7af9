// The dependency graph of one exchange phase and the ready-list scheduler that draws from it.
//
// - `memory_dependencies`: edges between transfers that touch the same bytes of one tile (read after write,
//   write after write, write after read), derived per tile from elementary byte segments.
// - `SchedulingProblem`: both adjacency lists and each tile's endpoint work; read-only once built.
// - `TransferScheduler`: a ready queue ordered by estimated ready cycle and a fixed chain of tie-breaks,
//   refreshed lazily against the caller's tile availability, with one representative per group of
//   interchangeable initially ready transfers; without multicasts its queue is `detail::ReadyBuckets`
//   (ready_queue.hpp).
// - `OrderFeed`: a transfer order handed, as it grows, from the task that computes it to a task that
//   materialises it.
//
// Tuning knobs (they change how fast, never what):
// - `SIDE_BY_SIDE_TRANSFERS` (problem.cpp, 4,096 transfers): from this size a phase's set-up steps run as
//   tasks side by side, and its tile parts (at most `MAX_PARTS`, 32) are placed side by side;
// - `DEPENDENCY_RUN_ACCESSES` and `DEPENDENCY_RUNS` (problem.cpp, 8,192 accesses, 64 runs): the runs of tiles
//   whose memory dependencies are found as one task;
// - `OrderFeed::BATCH` (256 transfers): how often a growing order wakes its reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "zel_codegen/exchange/ready_queue.hpp"
#include "zel_codegen/exchange/types.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/heap.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::exchange {

// The availability of one tile's exchange hardware: cycles from which its transmit lane and its receive side
// are free.
struct TileFree {
  std::uint32_t transmit = 0;
  std::uint32_t receive = 0;
  ZEL_RECORD(TileFree, transmit, receive)
};

// Where and when one placed transfer runs (filled by materialisation, read by repair and diagnostics).
struct TransferPlacement {
  // The transfer that last used the bottleneck endpoint in the same role.
  std::optional<std::size_t> critical_predecessor;
  std::uint32_t start_cycle = 0;
  // The latest of the sender end and every receiver end.
  std::uint32_t end_cycle = 0;
  std::uint16_t bottleneck_tile = 0;
  ZEL_RECORD(TransferPlacement, critical_predecessor, start_cycle, end_cycle, bottleneck_tile)
};

// Dependency edges (earlier, later), sorted ascending and without duplicates; earlier < later always.
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> memory_dependencies(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

// Groups of transfers with one endpoint signature (sender, partner, destination tiles in ascending order),
// numbered by first appearance in index order. `group_of[i]` is the group of transfer i, or
// NO_SIGNATURE_GROUP when `include(i)` is false.
inline constexpr std::uint32_t NO_SIGNATURE_GROUP = 0xFFFFFFFFu;
struct SignatureGroups {
  std::vector<std::uint32_t> group_of;
  std::size_t count = 0;
};

template <class Include>
[[nodiscard]] SignatureGroups endpoint_signature_groups(std::span<const PendingTransfer> transfers,
                                                        Include&& include);

struct SchedulingProblem {
  // Borrowed: the caller keeps the transfer list alive as long as the problem.
  std::span<const PendingTransfer> transfers;
  std::uint16_t tile_count = 0;
  std::vector<std::vector<std::size_t>> predecessors;  // ascending
  std::vector<std::vector<std::size_t>> successors;    // ascending
  // Per tile, the width-adjusted words of every transfer, once per occurrence of the tile among its tiles.
  std::vector<std::uint64_t> endpoint_work;

  SchedulingProblem(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);
};

// A phase's transfers in parts that share no tile: transfers that share a tile, directly or through other
// transfers, are in one part, and so are the two ends of every dependency. Whole components go to at most
// `max_parts` parts, balanced by transfer count; which component goes where changes nothing that depends on
// the parts (see `TransferScheduler`).
struct TileParts {
  std::vector<std::vector<std::uint32_t>> members;  // per part: its transfers, ascending
  std::vector<std::vector<std::uint16_t>> tiles;    // per part: the tiles its transfers touch, ascending
  std::vector<std::uint32_t> positions;             // per transfer: its place in its part's `members`
  bool multicast = false;                           // whether any transfer has several destinations
};
[[nodiscard]] TileParts tile_parts(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                                   std::size_t max_parts);
// The tile parts of a phase worth placing part by part: at least 4,096 transfers, in two parts or more, and
// every paired transfer naming as its partner the lane `topology` lends it (the tiles a transfer lists must
// be every tile its placement touches).
[[nodiscard]] std::optional<TileParts> side_by_side_parts(std::span<const PendingTransfer> transfers,
                                                          std::uint16_t tile_count,
                                                          const zel_exchange::Topology& topology);

// One entry of the ready queue. The greater entry is served first: smaller ready cycle, then larger endpoint
// work, more receivers, larger width-adjusted words, smaller sender, smaller index.
struct ReadyTransfer {
  std::uint32_t ready_cycle = 0;
  std::uint64_t endpoint_work = 0;
  std::uint16_t receivers = 0;
  std::uint32_t words = 0;
  std::uint16_t sender = 0;
  std::size_t index = 0;
  ZEL_RECORD_EQ(ReadyTransfer, ready_cycle, endpoint_work, receivers, words, sender, index)

  friend std::strong_ordering operator<=>(const ReadyTransfer& a, const ReadyTransfer& b) noexcept {
    // Fields where the smaller value is served first are compared from `b` to `a`.
    return std::tie(b.ready_cycle, a.endpoint_work, a.receivers, a.words, b.sender, b.index) <=>
           std::tie(a.ready_cycle, b.endpoint_work, b.receivers, b.words, a.sender, a.index);
  }
};

class TransferScheduler {
 public:
  explicit TransferScheduler(const SchedulingProblem& problem);
  // The scheduler of one part of the problem (`TileParts`): its transfers `members`, ascending, each at its
  // `positions` entry in that list, under the whole problem's keys (`multicast`: whether the whole problem
  // has a multicast). While availability only grows, it serves the part's transfers in the order the whole
  // problem's scheduler serves them.
  TransferScheduler(const SchedulingProblem& problem, std::span<const std::uint32_t> members,
                    std::span<const std::uint32_t> positions, bool multicast);

  // The next transfer to place and its dependency-ready cycle; it leaves the queue. None when nothing is
  // ready.
  [[nodiscard]] std::optional<std::pair<std::size_t, std::uint32_t>> next(
      std::span<const TileFree> tile_free);
  // Reports that a transfer finished at `end_cycle` and releases its successors.
  void complete(std::size_t index, std::uint32_t end_cycle);
  [[nodiscard]] bool is_complete() const noexcept { return completed_ == index_of_.size(); }
  // The entry the last transfer `next` gave was served by, fresh: the scheduler serves the greatest fresh
  // entry, so parts that share no tile serve their transfers in the order of these entries merged.
  [[nodiscard]] ReadyTransfer last_served() const;

 private:
  // The transfer at a position of the scheduler's list, and back.
  [[nodiscard]] std::size_t index_at(std::size_t position) const noexcept {
    return members_.empty() ? position : members_[position];
  }
  [[nodiscard]] std::size_t position_of(std::size_t index) const noexcept {
    return positions_.empty() ? index : positions_[index];
  }
  // Builds the scheduler over the positions set up by the constructors.
  void set_up(const SchedulingProblem& problem);
  // Pushes the transfer at `position` onto the main heap with the given ready cycle.
  void push_ready(std::size_t position, std::uint32_t ready_cycle);

  // A queue entry: a `ReadyTransfer` packed into two words that compare in its order. The fields other than
  // the ready cycle and the endpoint work never change, so they enter as the transfer's static rank: its
  // position among all transfers under the tie-break chain that follows the endpoint work. `high` holds the
  // ready cycle and the upper half of the inverted work, `low` the lower half and the rank; the smaller key
  // is served first.
  struct QueueKey {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    friend bool operator==(const QueueKey&, const QueueKey&) = default;
    [[nodiscard]] std::uint32_t ready_cycle() const noexcept {
      return static_cast<std::uint32_t>(high >> 32);
    }
    [[nodiscard]] std::uint64_t endpoint_work() const noexcept {
      return ~(((high & 0xFFFFFFFFu) << 32) | (low >> 32));
    }
    [[nodiscard]] std::uint32_t rank() const noexcept { return static_cast<std::uint32_t>(low); }
  };
  // The heap's order: the greater key is the one served first.
  struct ServedLater {
    bool operator()(const QueueKey& a, const QueueKey& b) const noexcept {
      return a.high != b.high ? a.high > b.high : a.low > b.low;
    }
  };
  // Without a multicast nothing changes the endpoint work (only the completion of a multicast does), so every
  // transfer keeps the work it had at construction and the work joins the static rank: ranks then follow
  // (larger work, the tie-break chain), and an entry is one word, the ready cycle above the rank. Two such
  // words compare as the two-word keys of the same entries do, so every heap operation makes the choice it
  // would make on those keys and moves the entries alike: the pop sequence is the same, whatever the
  // availability does.
  [[nodiscard]] static std::uint64_t flat_key(std::uint32_t ready_cycle, std::uint32_t rank) noexcept {
    return (std::uint64_t{ready_cycle} << 32) | rank;
  }
  [[nodiscard]] static std::uint32_t flat_rank(std::uint64_t entry) noexcept {
    return static_cast<std::uint32_t>(entry);
  }
  [[nodiscard]] static std::uint32_t flat_ready_cycle(std::uint64_t entry) noexcept {
    return static_cast<std::uint32_t>(entry >> 32);
  }
  // What a refresh reads of the transfer of one rank, in one place: 16 bytes on a 16-byte boundary, so a
  // refresh, which lands on a slot of any rank, reads one cache line.
  struct alignas(16) Slot {
    std::uint32_t release = 0;             // its `ready_cycles_` entry once it is ready
    std::uint32_t receive_begin : 31 = 0;  // its further receivers in `receive_tiles_`
    std::uint32_t has_partner : 1 = 0;
    std::uint16_t sender = 0;
    std::uint16_t partner = 0;  // the sender when it has none
    std::uint16_t first_receiver = 0;
    std::uint16_t receivers = 0;
  };
  static_assert(sizeof(Slot) == 16);
  // A group of interchangeable initially ready transfers: its members' ranks, best first, and the next one.
  struct ReadyGroup {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::uint32_t next = 0;
    std::uint64_t endpoint_work = 0;  // every member's work at construction
  };

  [[nodiscard]] static QueueKey key(std::uint32_t ready_cycle, std::uint64_t endpoint_work,
                                    std::uint32_t rank) noexcept {
    const std::uint64_t work = ~endpoint_work;
    return {(std::uint64_t{ready_cycle} << 32) | (work >> 32), (work << 32) | rank};
  }
  [[nodiscard]] std::uint64_t current_endpoint_work(const Slot& slot) const;
  [[nodiscard]] std::uint32_t ready_cycle(const Slot& slot, std::span<const TileFree> tile_free) const;
  // The latest availability of the slot's transmit lanes and receive sides, read from every tile.
  [[nodiscard]] std::uint32_t tile_ready(const Slot& slot, std::span<const TileFree> tile_free) const;
  // The current endpoint work of the transfer of `rank`: kept up to date when tracked.
  [[nodiscard]] std::uint64_t endpoint_work_of(std::uint32_t rank) const {
    return tracked_ ? tracked_work_[rank] : current_endpoint_work(slots_[rank]);
  }
  // Sets up the tracking of every rank's fresh values when it pays (see `tracked_`).
  void set_up_tracking();
  // Brings the tracked tile availability up to `tile_free`, visiting only the ranks of the tiles that
  // changed.
  void track(std::span<const TileFree> tile_free);
  [[nodiscard]] QueueKey refreshed(const QueueKey& entry, std::span<const TileFree> tile_free) const;
  [[nodiscard]] std::uint64_t refreshed(std::uint64_t entry, std::span<const TileFree> tile_free) const;
  // Ranks every transfer (by its static work first without a multicast, see `flat_key`) and fills the
  // slots in rank order.
  void rank(std::size_t n);
  // `next` on either queue.
  template <class Queue>
  [[nodiscard]] std::optional<std::pair<std::size_t, std::uint32_t>> serve(
      Queue& queue, std::span<const TileFree> tile_free);

  std::span<const PendingTransfer> transfers_;
  std::span<const std::uint32_t> members_;    // empty: every transfer, at its index
  std::span<const std::uint32_t> positions_;  // per transfer; empty with `members_`
  const std::vector<std::vector<std::size_t>>* successors_;
  std::uint16_t tile_count_ = 0;
  std::vector<std::uint64_t> remaining_work_;
  std::vector<std::size_t> remaining_predecessors_;
  std::vector<std::uint32_t> ready_cycles_;
  std::vector<std::uint32_t> rank_of_;   // per transfer
  std::vector<Slot> slots_;              // per rank
  std::vector<std::uint32_t> index_of_;  // per rank: the transfer
  std::vector<std::uint16_t> receive_tiles_;
  zel_platform::BinaryHeap<QueueKey, ServedLater> ready_;  // with a multicast
  detail::ReadyBuckets flat_ready_;                        // without
  std::vector<ReadyGroup> groups_;
  std::vector<std::uint32_t> group_members_;  // ranks, group by group
  std::vector<std::uint32_t> group_of_;       // per rank; NO_GROUP for transfers outside the groups
  bool has_multicast_ = false;
  std::size_t completed_ = 0;
  // With a multicast, a completion lowers the endpoint work of every transfer that shares a tile with it, and
  // a placement delays every transfer waiting on its tiles: on a phase of wide multicasts most stored keys go
  // stale at each step and the queue refreshes nearly all of them every time it serves. Tracked, each rank's
  // fresh work and tile availability follow the tiles that changed, so that a refresh reads two numbers
  // instead of every tile of its transfer. The keys, and so the order served, are the same either way.
  bool tracked_ = false;
  bool tracking_started_ = false;
  std::vector<std::uint32_t> tracked_tile_ready_;  // per rank
  std::vector<std::uint64_t> tracked_work_;        // per rank
  // Per tile, the ranks that read its transmit lane (sender, and partner when it has one) and its receive
  // side (once per destination): `*_begin_[tile]` to `*_begin_[tile + 1]`.
  std::vector<std::uint32_t> transmit_begin_;
  std::vector<std::uint32_t> transmit_ranks_;
  std::vector<std::uint32_t> receive_begin_;
  std::vector<std::uint32_t> receive_ranks_;
  std::vector<TileFree> tracked_free_;     // the availability the tracked values follow
  std::vector<std::uint32_t> fell_ranks_;  // scratch of `track`
  // What `last_served` needs of the last transfer served that changes afterwards.
  struct Served {
    std::uint32_t rank = 0;
    std::uint32_t ready_cycle = 0;
    std::uint64_t work = 0;
  };
  Served last_served_;

  static constexpr std::uint32_t NO_GROUP = 0xFFFFFFFFu;
};

// A transfer order passed on while it is computed: the task that computes it (the one that wins `claim`)
// pushes each transfer as it orders it and ends with `finish`; another task reads the transfers in order
// with `at`, which waits for the next one. A reader that wins `claim` computes the order itself before
// reading, so it never waits for a computation that has not started: on one thread the two tasks simply
// run one after the other.
class OrderFeed {
 public:
  // Room for an order of `capacity` transfers.
  explicit OrderFeed(std::size_t capacity) : items_(capacity) {}

  // Whether the caller is the first to claim the computation, which it must then run.
  [[nodiscard]] bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }

  // Runs `compute()`, which pushes and finishes the order, when the caller wins `claim`; whether it did. A
  // computation that throws still ends the feed, withdrawn, so that its reader stops instead of waiting for
  // ever; the exception goes on to the caller.
  template <class Compute>
  bool compute_if_first(Compute&& compute) {
    if (!claim()) return false;
    try {
      std::forward<Compute>(compute)();
    } catch (...) {
      finish(std::nullopt);
      throw;
    }
    return true;
  }

  // Appends the next transfer of the order; at most `capacity` of them.
  void push(std::size_t index);
  // Ends the computation with its answer: the transfers pushed are the order when `order` equals them
  // (`complete`); otherwise the reader's work on them is to be dropped.
  void finish(const std::optional<std::vector<std::size_t>>& order);

  // Whether the computation has ended with exactly the transfers pushed; only meaningful after it ended.
  [[nodiscard]] bool complete() const noexcept {
    return (word_.load(std::memory_order_acquire) & COMPLETE) != 0;
  }
  // Transfer `k` of the order, waiting until it is pushed; none when the computation ends without it or
  // ends not complete.
  [[nodiscard]] std::optional<std::size_t> at(std::size_t k) const;

 private:
  // The transfers pushed, in the low bits, and the end flags; waiting readers are woken at each batch.
  static constexpr std::uint64_t ENDED = std::uint64_t{1} << 63;
  static constexpr std::uint64_t COMPLETE = std::uint64_t{1} << 62;
  static constexpr std::uint64_t COUNT = COMPLETE - 1;
  static constexpr std::size_t BATCH = 256;

  std::vector<std::size_t> items_;
  std::size_t pushed_ = 0;  // the computing task's own count
  std::atomic<bool> claimed_{false};
  std::atomic<std::uint64_t> word_{0};
};

namespace detail {
// The grouping of the transfers `members` (every transfer when empty) whose `included` flag is set; both
// the flags and the groups are per position in that list.
[[nodiscard]] SignatureGroups endpoint_signature_groups(std::span<const PendingTransfer> transfers,
                                                        std::span<const std::uint32_t> members,
                                                        const std::vector<bool>& included);
}  // namespace detail

template <class Include>
SignatureGroups endpoint_signature_groups(std::span<const PendingTransfer> transfers, Include&& include) {
  std::vector<bool> included(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) included[i] = include(i);
  return detail::endpoint_signature_groups(transfers, {}, included);
}

}  // namespace zel_codegen::exchange
