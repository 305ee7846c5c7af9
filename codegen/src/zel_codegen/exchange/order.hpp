// Alternative transfer orders for one exchange phase, proposed to the optimiser:
//
// - `point_to_point_matching_wave_order`: waves of maximum bipartite matchings between sending and receiving
//   tiles over the ready transfers (Hopcroft–Karp: `maximum_ready_matching`, `augment_ready_matching`), for
//   balanced point-to-point phases (no tile carries more than twice the even share of the busier side).
// - `critical_neighborhood_order`: the repair walk, a simulated list schedule that favours the transfers near
//   the incumbent's critical chain (within √m places of it in a tile's list of m transfers). Transfers are
//   grouped by endpoint signature, and the walk's queue holds one entry per group: its best `RepairReady`
//   priority, chosen by one selection rule that `RepairGroup::best` applies to plain containers. Broader mode
//   may move a transfer anywhere and gives up beyond a budget of max(8n, 65536) visits; local mode keeps
//   windows of ⌊√n⌋ incumbent places and always answers.
//
// Both take the phase's tile parts where it has them (`side_by_side_parts`: 4,096 transfers or more, in two
// parts or more), find the parts' answers side by side and merge them into the whole phase's answer.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "zel_codegen/exchange/materialize.hpp"
#include "zel_codegen/exchange/problem.hpp"
#include "zel_codegen/exchange/types.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::exchange::order {

// A wave order for a balanced point-to-point phase, preferring earlier transfers of `incumbent` wherever the
// matching has a choice; none when the phase is not suited to waves. With a `feed`, each wave is pushed to
// it as it is ordered, and the feed is finished with the answer. With the phase's tile parts (see
// `TileParts`), the parts' waves are found side by side and merged into the same order, which then reaches
// the feed all at once.
[[nodiscard]] std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(
    const SchedulingProblem& problem, std::span<const std::size_t> incumbent, OrderFeed* feed = nullptr,
    const TileParts* parts = nullptr);

// The working state of one maximum matching; every array has one slot per tile.
struct MatchingState {
  static constexpr std::size_t UNSET = static_cast<std::size_t>(-1);
  std::vector<std::optional<std::size_t>> sender_transfer;    // matched transfer of a sending tile
  std::vector<std::optional<std::uint16_t>> receiver_sender;  // matched sending tile of a receiving tile
  std::vector<std::size_t> layer;
  std::vector<std::uint16_t> queue;

  explicit MatchingState(std::uint16_t tile_count);
};

// A maximum matching over the candidate lists (indexed by sending tile, in preference order) of the sending
// tiles in `senders` (in preference order): one transfer per matched sending tile, ascending by sending tile.
[[nodiscard]] std::vector<std::size_t> maximum_ready_matching(
    std::span<const PendingTransfer> transfers, std::span<const std::vector<std::size_t>> candidates,
    std::span<const std::uint16_t> senders, std::uint16_t tile_count);

// Tries to match `sender` along a layered augmenting path.
bool augment_ready_matching(std::uint16_t sender, std::span<const PendingTransfer> transfers,
                            std::span<const std::vector<std::size_t>> candidates, MatchingState& state);

// The repair priority of one transfer; the greater record is the better candidate.
struct RepairReady {
  std::size_t window = 0;                // smaller is better
  std::uint32_t earliest_start = 0;      // smaller is better
  std::size_t epoch = 0;                 // smaller is better
  std::size_t contiguous_receivers = 0;  // larger is better
  bool in_neighborhood = false;          // set is better
  std::uint64_t endpoint_pressure = 0;   // larger is better
  std::size_t incumbent_rank = 0;        // smaller is better
  std::size_t index = 0;                 // smaller is better
  ZEL_RECORD_EQ(RepairReady, window, earliest_start, epoch, contiguous_receivers, in_neighborhood,
                endpoint_pressure, incumbent_rank, index)

  friend constexpr std::strong_ordering operator<=>(const RepairReady& a, const RepairReady& b) noexcept {
    return compare(a, b) <=> 0;
  }
  friend constexpr bool operator<(const RepairReady& a, const RepairReady& b) noexcept {
    return compare(a, b) < 0;
  }
  // Negative when `a` is the worse candidate, zero when equal. Spelled out field by field: the repair's queue
  // and sets compare these millions of times, and most comparisons end at the first or second field. Fields
  // where the smaller value is better are compared from `b` to `a`.
  [[gnu::always_inline]] static constexpr int compare(const RepairReady& a, const RepairReady& b) noexcept {
    const auto order = [](const auto& x, const auto& y) { return x < y ? -1 : 1; };
    if (a.window != b.window) return order(b.window, a.window);
    if (a.earliest_start != b.earliest_start) return order(b.earliest_start, a.earliest_start);
    if (a.epoch != b.epoch) return order(b.epoch, a.epoch);
    if (a.contiguous_receivers != b.contiguous_receivers)
      return order(a.contiguous_receivers, b.contiguous_receivers);
    if (a.in_neighborhood != b.in_neighborhood) return order(a.in_neighborhood, b.in_neighborhood);
    if (a.endpoint_pressure != b.endpoint_pressure) return order(a.endpoint_pressure, b.endpoint_pressure);
    if (a.incumbent_rank != b.incumbent_rank) return order(b.incumbent_rank, a.incumbent_rank);
    if (a.index != b.index) return order(b.index, a.index);
    return 0;
  }
};

// The simulated scheduling state that repair priorities are computed from.
struct RepairState {
  std::span<const TileFree> tile_free;
  std::span<const std::optional<std::uint32_t>> next_receive;  // next receive address per tile
  std::span<const std::uint64_t> pressure;                     // remaining endpoint work per tile
  std::span<const std::size_t> rank;                           // incumbent position per transfer
  std::size_t window_size = 1;                                 // nonzero
  const std::vector<bool>* neighborhood = nullptr;             // per transfer
};

// The full priority of transfer `index` under `state` (`window` kept).
[[nodiscard]] RepairReady repair_ready(std::span<const PendingTransfer> transfers, std::size_t index,
                                       const RepairState& state);

// The endpoints of every transfer in two flat tables, which is all that `repair_ready` reads of a transfer:
// the repair walk reads the destinations of candidates millions of times in no particular order, and a
// whole `PendingTransfer` with its destinations behind a pointer costs two or three cache misses where an
// entry here costs one.
class RepairEndpoints {
 public:
  explicit RepairEndpoints(std::span<const PendingTransfer> transfers);

  [[nodiscard]] std::span<const std::pair<std::uint16_t, std::uint32_t>> destinations(
      std::size_t index) const noexcept {
    const Entry& entry = entries_[index];
    return {destinations_.data() + entry.begin, destinations_.data() + entry.end};
  }

  // Equals `repair_ready(transfers, index, state)` for the transfers given to the constructor.
  [[nodiscard]] RepairReady priority(std::size_t index, const RepairState& state) const noexcept;

 private:
  struct Entry {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::uint16_t source = 0;
    std::uint16_t partner = 0;
    bool has_partner = false;
  };
  std::vector<Entry> entries_;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations_;
};

// The ready transfers of one endpoint signature in plain containers. The repair walk keeps the same data in
// flat tables, and `best` applies the walk's own selection rule to these.
struct RepairGroup {
  std::set<RepairReady> ready_keys;  // static keys of the ready, unplaced members
  std::map<std::pair<std::uint16_t, std::uint32_t>, std::vector<std::size_t>> by_receive;

  // The greatest fresh priority among the ready members, or none; `local` clear zeroes every `window`.
  [[nodiscard]] std::optional<RepairReady> best(std::span<const PendingTransfer> transfers,
                                                const RepairState& state, bool local) const;
};

// The static key of a ready transfer: its rank-derived fields and flags, zero elsewhere.
[[nodiscard]] RepairReady repair_static_key(std::size_t index, const RepairState& state);

// A repaired order of the incumbent (a permutation respecting every dependency), or none when broader mode
// runs out of its work budget. With a `feed`, each transfer is pushed to it as it is placed, and the feed is
// finished with the answer. With the phase's tile parts (see `TileParts`), the parts are walked side by side
// and merged into the same answer, which then reaches the feed all at once.
[[nodiscard]] std::optional<std::vector<std::size_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, std::span<const std::size_t> incumbent_order,
    std::span<const std::optional<TransferPlacement>> placements, bool local, OrderFeed* feed = nullptr,
    const TileParts* parts = nullptr);
// The same, reading the incumbent's order and placements from its schedule.
[[nodiscard]] std::optional<std::vector<std::size_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, const MaterializedSchedule& incumbent, bool local,
    OrderFeed* feed = nullptr, const TileParts* parts = nullptr);

}  // namespace zel_codegen::exchange::order
