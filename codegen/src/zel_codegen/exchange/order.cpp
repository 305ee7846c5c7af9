#include "zel_codegen/exchange/order.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <queue>
#include <ranges>
#include <tuple>

#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/heap.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::exchange::order {

namespace {

constexpr std::size_t NO_RANK = std::numeric_limits<std::size_t>::max();

std::uint16_t receiver_of(const PendingTransfer& transfer) {
  return transfer.destinations.front().first;
}

// An entry of lists sorted per tile: the tile, a key within the tile and the transfer, compared in that
// order.
struct TileEntry {
  std::uint16_t tile = 0;
  std::size_t key = 0;
  std::size_t index = 0;
  friend auto operator<=>(const TileEntry&, const TileEntry&) = default;
};

// Indexing whose bounds are a caller's contract: a violation stops the process.
template <class Table>
auto& entry(Table& table, std::size_t index, const char* what) {
  ZEL_ENSURE(index < table.size(), what);
  return table[index];
}

// The transfers one walk over a phase covers: every transfer, or the members of one tile part. A walk's
// tables hold what it covers at their places among them.
struct Covered {
  std::size_t transfers = 0;                 // of the whole phase
  std::span<const std::uint32_t> members;    // empty: every transfer
  std::span<const std::uint32_t> positions;  // per transfer of the phase: its place among `members`

  // Every transfer of a phase of `transfers`.
  [[nodiscard]] static Covered every(std::size_t transfers) {
    return Covered{.transfers = transfers, .members = {}, .positions = {}};
  }

  [[nodiscard]] std::size_t size() const noexcept { return members.empty() ? transfers : members.size(); }
  // The transfer at place `k`, and the place of transfer `index`.
  [[nodiscard]] std::size_t member(std::size_t k) const noexcept { return members.empty() ? k : members[k]; }
  [[nodiscard]] std::size_t slot(std::size_t index) const noexcept {
    return members.empty() ? index : positions[index];
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Matching waves

MatchingState::MatchingState(std::uint16_t tile_count)
    : sender_transfer(tile_count), receiver_sender(tile_count), layer(tile_count, UNSET) {}

namespace {

// The matching, with `receiver_of_transfer(transfer)` giving a transfer's receiving tile. The wave order
// reads it from a flat table of its own: every phase of the search reads the receiver of every candidate,
// and through the transfer that is a pointer chase to its destinations.
template <class Receiver>
bool augment_matching(std::uint16_t sender, const Receiver& receiver_of_transfer,
                      std::span<const std::vector<std::size_t>> candidates, MatchingState& state) {
  for (const std::size_t transfer : candidates[sender]) {
    const std::uint16_t receiver = receiver_of_transfer(transfer);
    const auto matched = entry(state.receiver_sender, receiver, "tile is below the tile count");
    const bool free_path = !matched || (state.layer[*matched] == state.layer[sender] + 1 &&
                                        augment_matching(*matched, receiver_of_transfer, candidates, state));
    if (free_path) {
      state.sender_transfer[sender] = transfer;
      state.receiver_sender[receiver] = sender;
      return true;
    }
  }
  state.layer[sender] = MatchingState::UNSET;
  return false;
}

template <class Receiver>
std::vector<std::size_t> maximum_matching(const Receiver& receiver_of_transfer,
                                          std::span<const std::vector<std::size_t>> candidates,
                                          std::span<const std::uint16_t> senders, std::uint16_t tile_count) {
  MatchingState state(tile_count);
  while (true) {
    state.queue.clear();
    for (const std::uint16_t sender : senders) {
      if (entry(state.sender_transfer, sender, "tile is below the tile count")) {
        state.layer[sender] = MatchingState::UNSET;
      } else {
        state.layer[sender] = 0;
        state.queue.push_back(sender);
      }
    }
    if (state.queue.empty()) break;
    bool found = false;
    for (std::size_t head = 0; head < state.queue.size(); ++head) {
      const std::uint16_t u = state.queue[head];
      for (const std::size_t transfer : candidates[u]) {
        const auto matched =
            entry(state.receiver_sender, receiver_of_transfer(transfer), "tile is below the tile count");
        if (!matched) {
          found = true;
        } else if (state.layer[*matched] == MatchingState::UNSET) {
          state.layer[*matched] = state.layer[u] + 1;
          state.queue.push_back(*matched);
        }
      }
    }
    if (!found) break;
    bool augmented = false;
    for (const std::uint16_t sender : senders) {
      if (!state.sender_transfer[sender] &&
          augment_matching(sender, receiver_of_transfer, candidates, state)) {
        augmented = true;
      }
    }
    if (!augmented) break;
  }
  std::vector<std::size_t> matching;
  for (const auto& transfer : state.sender_transfer) {
    if (transfer) matching.push_back(*transfer);
  }
  return matching;
}

}  // namespace

bool augment_ready_matching(std::uint16_t sender, std::span<const PendingTransfer> transfers,
                            std::span<const std::vector<std::size_t>> candidates, MatchingState& state) {
  return augment_matching(
      sender, [&](std::size_t transfer) { return receiver_of(transfers[transfer]); }, candidates, state);
}

std::vector<std::size_t> maximum_ready_matching(std::span<const PendingTransfer> transfers,
                                                std::span<const std::vector<std::size_t>> candidates,
                                                std::span<const std::uint16_t> senders,
                                                std::uint16_t tile_count) {
  return maximum_matching([&](std::size_t transfer) { return receiver_of(transfers[transfer]); }, candidates,
                          senders, tile_count);
}

namespace {

// What the waves of one phase read of it and never change: the two endpoints of every transfer (all the
// waves read of a transfer once it is released), each transfer's place in the incumbent order and each
// tile's sends (the most its ready list holds).
struct WaveTables {
  std::vector<std::uint16_t> sender;
  std::vector<std::uint16_t> receiver;
  std::vector<std::size_t> rank;
  std::vector<std::size_t> sends;  // per tile

  // The (rank, index) order: ranks are distinct for a complete incumbent, and the index settles transfers
  // it does not list.
  [[nodiscard]] bool before(std::size_t a, std::size_t b) const noexcept {
    return rank[a] != rank[b] ? rank[a] < rank[b] : a < b;
  }
};

// The tables of a phase suited to waves; none when it is not.
std::optional<WaveTables> wave_tables(const SchedulingProblem& problem,
                                      std::span<const std::size_t> incumbent) {
  const auto transfers = problem.transfers;
  const std::size_t n = transfers.size();
  const std::uint16_t tiles = problem.tile_count;
  if (n < 2) return std::nullopt;
  for (const PendingTransfer& transfer : transfers) {
    if (transfer.destinations.size() != 1) return std::nullopt;
    if (transfer.words == 0 || (transfer.width == ExchangeItemWidth::Paired64 && transfer.words % 2 != 0)) {
      return std::nullopt;
    }
  }
  WaveTables tables{.sender = std::vector<std::uint16_t>(n),
                    .receiver = std::vector<std::uint16_t>(n),
                    .rank = std::vector<std::size_t>(n, NO_RANK),
                    .sends = std::vector<std::size_t>(tiles, 0)};
  for (std::size_t i = 0; i < n; ++i) {
    tables.sender[i] = transfers[i].source;
    tables.receiver[i] = receiver_of(transfers[i]);
  }

  // Balance: no tile may carry more than twice the even share of the busier side.
  std::vector<std::size_t> receives(tiles, 0);
  for (const PendingTransfer& transfer : transfers) {
    ++entry(tables.sends, transfer.source, "tile is below the tile count");
    ++entry(receives, receiver_of(transfer), "tile is below the tile count");
  }
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::size_t largest = 0;
  for (std::size_t t = 0; t < tiles; ++t) {
    senders += tables.sends[t] != 0;
    receivers += receives[t] != 0;
    largest = std::max({largest, tables.sends[t], receives[t]});
  }
  const std::size_t share = zel_platform::div_ceil(n, std::max<std::size_t>(1, std::min(senders, receivers)));
  if (largest > 2 * share) return std::nullopt;

  for (std::size_t position = 0; position < incumbent.size(); ++position)
    entry(tables.rank, incumbent[position], "transfer index is below the transfer count") = position;
  return tables;
}

// The waves over the transfers `members` (every transfer when empty; `positions` gives a member's place
// among them), each wave in (rank, index) order; none when a wave finds nothing ready while transfers are
// left. With a `feed`, each wave is pushed to it as it is ordered. A wave matches only senders and receivers
// that share its transfers, so the waves of a part that shares no tile with the rest are the whole phase's
// waves restricted to the part, wave by wave.
std::optional<std::vector<std::vector<std::size_t>>> waves_of(const SchedulingProblem& problem,
                                                              const WaveTables& tables,
                                                              const Covered& covered, OrderFeed* feed) {
  const std::uint16_t tiles = problem.tile_count;
  const std::size_t m = covered.size();
  const std::vector<std::size_t>& rank = tables.rank;
  std::vector<std::size_t> remaining(m);
  for (std::size_t k = 0; k < m; ++k) remaining[k] = problem.predecessors[covered.member(k)].size();

  // Ready transfers per sending tile, sorted by receiving tile and then best (rank, index) first: one list
  // per sender, kept sorted by insertion, instead of a set per sender and receiver. A sender has few ready
  // transfers, and its list never holds more than it sends.
  std::vector<std::vector<TileEntry>> ready(tiles);
  const auto ready_entry = [&](std::size_t i) {
    return TileEntry{.tile = tables.receiver[i], .key = rank[i], .index = i};
  };
  const auto by_rank = [&tables](std::size_t a, std::size_t b) { return tables.before(a, b); };
  // Each sender offers, per receiver, only its best-ranked ready transfer, in (rank, index) order. The
  // offers change only where a ready list does, so they are kept up to date at each change instead of being
  // collected from every ready list at each wave; (rank, index) is a total order, so each list is the one a
  // sort of the same offers gives.
  std::vector<std::vector<std::size_t>> candidates(tiles);
  const auto best_towards = [&](std::uint16_t sender, std::uint16_t receiver) -> std::optional<std::size_t> {
    const auto& list = ready[sender];
    const auto it =
        std::lower_bound(list.begin(), list.end(), TileEntry{.tile = receiver, .key = 0, .index = 0});
    if (it == list.end() || it->tile != receiver) return std::nullopt;
    return it->index;
  };
  // Applies `change` to the ready list of transfer `i`'s sender and updates that sender's offer towards
  // `i`'s receiver.
  const auto change_ready = [&](std::size_t i, const auto& change) {
    const std::uint16_t sender = tables.sender[i];
    const std::uint16_t receiver = tables.receiver[i];
    const std::optional<std::size_t> before = best_towards(sender, receiver);
    if (ready[sender].capacity() == 0) ready[sender].reserve(tables.sends[sender]);
    change(ready[sender]);
    const std::optional<std::size_t> after = best_towards(sender, receiver);
    if (before == after) return;
    auto& offers = candidates[sender];
    if (before) offers.erase(std::lower_bound(offers.begin(), offers.end(), *before, by_rank));
    if (after) offers.insert(std::upper_bound(offers.begin(), offers.end(), *after, by_rank), *after);
  };
  const auto make_ready = [&](std::size_t i) {
    change_ready(i, [&](std::vector<TileEntry>& list) {
      const TileEntry added = ready_entry(i);
      list.insert(std::upper_bound(list.begin(), list.end(), added), added);
    });
  };
  for (std::size_t k = 0; k < m; ++k) {
    if (remaining[k] == 0) make_ready(covered.member(k));
  }

  std::vector<std::vector<std::size_t>> waves;
  std::size_t ordered = 0;
  std::vector<std::uint16_t> sender_list;
  while (ordered < m) {
    // The offers of this wave are fixed here, so transfers released during the wave wait for the next one.
    sender_list.clear();
    for (std::uint16_t sender = 0; sender < tiles; ++sender) {
      if (!candidates[sender].empty()) sender_list.push_back(sender);
    }
    std::stable_sort(sender_list.begin(), sender_list.end(), [&](std::uint16_t a, std::uint16_t b) {
      return rank[candidates[a].front()] < rank[candidates[b].front()];
    });
    std::vector<std::size_t> wave = maximum_matching(
        [&](std::size_t transfer) { return tables.receiver[transfer]; }, candidates, sender_list, tiles);
    if (wave.empty()) return std::nullopt;
    std::sort(wave.begin(), wave.end(), by_rank);
    for (const std::size_t t : wave) {
      change_ready(t, [&](std::vector<TileEntry>& list) {
        list.erase(std::lower_bound(list.begin(), list.end(), ready_entry(t)));
      });
      if (feed != nullptr) feed->push(t);
      for (const std::size_t successor : problem.successors[t]) {
        if (--remaining[covered.slot(successor)] == 0) make_ready(successor);
      }
    }
    ordered += wave.size();
    waves.push_back(std::move(wave));
  }
  return waves;
}

std::optional<std::vector<std::size_t>> wave_order(const SchedulingProblem& problem,
                                                   std::span<const std::size_t> incumbent, OrderFeed* feed,
                                                   const TileParts* parts) {
  const std::optional<WaveTables> tables = wave_tables(problem, incumbent);
  if (!tables) return std::nullopt;
  std::vector<std::size_t> order;
  order.reserve(problem.transfers.size());
  if (parts == nullptr || parts->members.size() < 2) {
    const auto waves = waves_of(problem, *tables, Covered::every(problem.transfers.size()), feed);
    if (!waves) return std::nullopt;
    for (const auto& wave : *waves) order.insert(order.end(), wave.begin(), wave.end());
    return order;
  }
  // The parts' waves side by side; wave k of the phase is the parts' waves k together, in (rank, index)
  // order, and a part that stalls stalls the phase.
  const auto part_waves = zel_platform::pool::map_indices(
      parts->members.size(), zel_platform::pool::in_caller_span([&](std::size_t p) {
        const Covered part{.transfers = problem.transfers.size(),
                           .members = parts->members[p],
                           .positions = parts->positions};
        return waves_of(problem, *tables, part, nullptr);
      }));
  std::size_t count = 0;
  for (const auto& waves : part_waves) {
    if (!waves) return std::nullopt;
    count = std::max(count, waves->size());
  }
  const auto by_rank = [&](std::size_t a, std::size_t b) { return tables->before(a, b); };
  for (std::size_t k = 0; k < count; ++k) {
    const auto begin = order.end() - order.begin();
    for (const auto& waves : part_waves) {
      if (k < waves->size()) order.insert(order.end(), (*waves)[k].begin(), (*waves)[k].end());
    }
    std::sort(order.begin() + begin, order.end(), by_rank);
  }
  if (feed != nullptr) {
    for (const std::size_t t : order) feed->push(t);
  }
  return order;
}

}  // namespace

std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(
    const SchedulingProblem& problem, std::span<const std::size_t> incumbent, OrderFeed* feed,
    const TileParts* parts) {
  auto order = wave_order(problem, incumbent, feed, parts);
  if (feed != nullptr) feed->finish(order);
  return order;
}

// ---------------------------------------------------------------------------------------------------------
// Critical-neighbourhood repair

namespace {

// The earliest start and the pressure of a transfer's endpoints, into `ready`: its sender, the partner it
// borrows and each receiving tile as listed (a tile listed twice counts twice). Maxima and saturating sums,
// so the order of the tiles does not matter.
template <class Tiles>
void set_endpoint_load(RepairReady& ready, std::uint16_t source, std::optional<std::uint16_t> partner,
                       const Tiles& tiles, const RepairState& state) noexcept {
  std::uint32_t start = state.tile_free[source].transmit;
  std::uint64_t pressure = state.pressure[source];
  if (partner) {
    start = std::max(start, state.tile_free[*partner].transmit);
    pressure = zel_platform::saturating_add(pressure, state.pressure[*partner]);
  }
  for (const std::uint16_t tile : tiles) {
    start = std::max(start, state.tile_free[tile].receive);
    pressure = zel_platform::saturating_add(pressure, state.pressure[tile]);
  }
  ready.earliest_start = start;
  ready.endpoint_pressure = pressure;
}

// The priority of transfer `index` from its endpoints; the one body behind `repair_ready` and
// `RepairEndpoints::priority`, which differ only in where they read the endpoints.
RepairReady priority_of(std::size_t index, std::uint16_t source, std::optional<std::uint16_t> partner,
                        std::span<const std::pair<std::uint16_t, std::uint32_t>> destinations,
                        const RepairState& state) noexcept {
  RepairReady ready = repair_static_key(index, state);
  set_endpoint_load(ready, source, partner, destinations | std::views::keys, state);
  for (const auto& [tile, address] : destinations) {
    const auto& next = state.next_receive[tile];
    if (next && *next == address) ++ready.contiguous_receivers;
  }
  return ready;
}

}  // namespace

RepairReady repair_ready(std::span<const PendingTransfer> transfers, std::size_t index,
                         const RepairState& state) {
  const PendingTransfer& transfer = transfers[index];
  return priority_of(index, transfer.source, transfer.partner, transfer.destinations, state);
}

RepairEndpoints::RepairEndpoints(std::span<const PendingTransfer> transfers) {
  entries_.reserve(transfers.size());
  std::size_t total = 0;
  for (const PendingTransfer& transfer : transfers) total += transfer.destinations.size();
  ZEL_ENSURE(total <= 0xFFFFFFFFu, "a repaired phase's destinations are indexed by 32 bits");
  destinations_.reserve(total);
  for (const PendingTransfer& transfer : transfers) {
    entries_.push_back(
        Entry{.begin = static_cast<std::uint32_t>(destinations_.size()),
              .end = static_cast<std::uint32_t>(destinations_.size() + transfer.destinations.size()),
              .source = transfer.source,
              .partner = transfer.partner.value_or(0),
              .has_partner = transfer.partner.has_value()});
    destinations_.insert(destinations_.end(), transfer.destinations.begin(), transfer.destinations.end());
  }
}

RepairReady RepairEndpoints::priority(std::size_t index, const RepairState& state) const noexcept {
  const Entry& entry = entries_[index];
  return priority_of(index, entry.source, entry.has_partner ? std::optional(entry.partner) : std::nullopt,
                     destinations(index), state);
}

RepairReady repair_static_key(std::size_t index, const RepairState& state) {
  RepairReady key;
  key.window = key.epoch = state.rank[index] / state.window_size;
  key.in_neighborhood = (*state.neighborhood)[index];
  key.incumbent_rank = state.rank[index];
  key.index = index;
  return key;
}

namespace {

// The best fresh priority of a group whose greatest static key is `leader` (none when no member is ready).
// `priority(index)` is `repair_ready` of a member and `destinations(index)` its destinations;
// `receivers(tile, address)` lists the members receiving at that address; `ready(index)` tells whether a
// member is ready and unplaced. Members share every tile, hence their earliest start and pressure: only the
// static parts and contiguity differ, and only members on the leader's epoch that continue a receive pointer
// can beat the leader.
template <class Priority, class Destinations, class Receivers, class Ready>
std::optional<RepairReady> group_best(const RepairState& state, bool local, std::optional<std::size_t> leader,
                                      const Priority& priority, const Destinations& destinations,
                                      const Receivers& receivers, const Ready& ready) {
  if (!leader) return std::nullopt;
  const auto evaluate = [&](std::size_t index) {
    RepairReady fresh = priority(index);
    if (!local) fresh.window = 0;
    return fresh;
  };
  RepairReady best = evaluate(*leader);
  for (const auto& [tile, address] : destinations(*leader)) {
    const auto& next = state.next_receive[tile];
    if (!next) continue;
    for (const std::size_t candidate : receivers(tile, *next)) {
      if (state.rank[candidate] / state.window_size != best.epoch) continue;
      if (!ready(candidate)) continue;
      const RepairReady fresh = evaluate(candidate);
      if (!(fresh < best)) best = fresh;
    }
  }
  return best;
}

}  // namespace

std::optional<RepairReady> RepairGroup::best(std::span<const PendingTransfer> transfers,
                                             const RepairState& state, bool local) const {
  const auto receivers = [this](std::uint16_t tile, std::uint32_t address) {
    const auto found = by_receive.find({tile, address});
    return found == by_receive.end() ? std::span<const std::size_t>() : std::span(found->second);
  };
  const auto ready = [&](std::size_t index) { return ready_keys.contains(repair_static_key(index, state)); };
  const std::optional<std::size_t> leader =
      ready_keys.empty() ? std::nullopt : std::optional(ready_keys.rbegin()->index);
  const auto priority = [&](std::size_t index) { return repair_ready(transfers, index, state); };
  const auto destinations = [&](std::size_t index) -> const auto& {
    return transfers[index].destinations;
  };
  return group_best(state, local, leader, priority, destinations, receivers, ready);
}

namespace {

// A queue entry: a group's best priority packed into words compared in turn, each greater when better, and
// the generation of the group it was computed in. Every field of a priority but the earliest start, the
// contiguous receivers and the pressure follows from the transfer (window and epoch from its rank, the
// neighbourhood flag), so the words hold exactly what the record comparison reads, in its order: the window
// and earliest start (local: the window is the epoch, then the start; broader: the window is 0, then the
// start and the epoch), contiguous receivers and neighbourhood flag, pressure, rank and index. The record
// order then compares the group, which the index fixes, and the generation. Ranks, indices and epochs fit 32
// bits: a phase that reaches the repair has materialised, and materialisation refuses transfer indices from
// 2^32 on. The entry also names its group, which is otherwise one more lookup by index, and which the order
// does not read.
struct QueueEntry {
  std::uint64_t head = 0;
  std::uint64_t receivers = 0;
  std::uint64_t pressure = 0;
  std::uint64_t tail = 0;
  std::uint32_t generation = 0;
  std::uint32_t group = 0;

  QueueEntry(const RepairReady& ready, bool local, std::uint32_t group_in, std::uint32_t generation_in)
      : receivers((std::uint64_t{ready.contiguous_receivers} << 1) | std::uint64_t{ready.in_neighborhood}),
        pressure(ready.endpoint_pressure),
        tail((inverse(ready.incumbent_rank) << 32) | inverse(ready.index)),
        generation(generation_in),
        group(group_in) {
    const std::uint64_t start = ~ready.earliest_start;
    head = local ? (inverse(ready.epoch) << 32) | start : (start << 32) | inverse(ready.epoch);
  }

  [[nodiscard]] std::size_t index() const noexcept { return inverse(tail); }
  // Whether `other` holds the same priority, whatever its generation.
  [[nodiscard]] bool same_priority(const QueueEntry& other) const noexcept {
    return head == other.head && receivers == other.receivers && pressure == other.pressure &&
           tail == other.tail;
  }

 private:
  static std::uint64_t inverse(std::uint64_t value) noexcept { return ~value & 0xFFFFFFFFu; }
};

struct QueueLess {
  bool operator()(const QueueEntry& a, const QueueEntry& b) const noexcept {
    if (a.head != b.head) return a.head < b.head;
    if (a.receivers != b.receivers) return a.receivers < b.receivers;
    if (a.pressure != b.pressure) return a.pressure < b.pressure;
    if (a.tail != b.tail) return a.tail < b.tail;
    return a.generation < b.generation;
  }
};

// The bucket of a queue entry: its first word, the earliest start and the epoch. A broader walk's entries
// spread over a few starts and many epochs, some tens of entries per bucket.
struct QueuePrimary {
  std::uint64_t operator()(const QueueEntry& entry) const noexcept { return entry.head; }
};

// The transfers within √m positions of a critical transfer in some tile's list of m transfers (in incumbent
// order), the critical ones included. The lists are one flat table that lives only for this.
std::vector<bool> critical_neighborhood(const SchedulingProblem& problem,
                                        std::span<const std::size_t> incumbent_order,
                                        std::vector<bool> critical) {
  const auto transfers = problem.transfers;
  std::vector<std::size_t> list_begin(std::size_t{problem.tile_count} + 1, 0);
  for (const std::size_t t : incumbent_order) {
    transfers[t].for_each_tile([&](std::uint16_t tile) {
      ZEL_ENSURE(tile < problem.tile_count, "tile is below the tile count");
      ++list_begin[std::size_t{tile} + 1];
    });
  }
  for (std::size_t tile = 0; tile < problem.tile_count; ++tile) list_begin[tile + 1] += list_begin[tile];
  std::vector<std::uint32_t> lists(list_begin.back());
  {
    std::vector<std::size_t> fill(list_begin.begin(), list_begin.end() - 1);
    for (const std::size_t t : incumbent_order) {
      transfers[t].for_each_tile(
          [&](std::uint16_t tile) { lists[fill[tile]++] = static_cast<std::uint32_t>(t); });
    }
  }
  std::vector<bool> neighborhood = critical;
  for (std::size_t tile = 0; tile < problem.tile_count; ++tile) {
    const std::span<const std::uint32_t> list(lists.data() + list_begin[tile],
                                              lists.data() + list_begin[tile + 1]);
    const std::size_t m = list.size();
    if (m == 0) continue;
    const std::size_t r = zel_platform::isqrt(m);
    for (std::size_t p = 0; p < m; ++p) {
      if (!critical[list[p]]) continue;
      for (std::size_t q = p > r ? p - r : 0; q <= std::min(m - 1, p + r); ++q) neighborhood[list[q]] = true;
    }
  }
  return neighborhood;
}

// The static key of a ready member (`repair_static_key`) in 16 bytes instead of a whole `RepairReady`: the
// epoch, which is also its window, the neighbourhood flag, the rank and the index; its other fields are
// zero. A phase has one key per transfer, and several repairs run side by side.
struct StaticKey {
  std::uint32_t epoch = 0;
  std::uint32_t rank = 0;
  std::uint32_t index = 0;
  bool in_neighborhood = false;

  // The compact form of `repair_static_key(index, state)`; indices and ranks of a repaired phase fit 32 bits.
  static StaticKey of(const RepairReady& key) noexcept {
    return StaticKey{.epoch = static_cast<std::uint32_t>(key.epoch),
                     .rank = static_cast<std::uint32_t>(key.incumbent_rank),
                     .index = static_cast<std::uint32_t>(key.index),
                     .in_neighborhood = key.in_neighborhood};
  }

  // The `repair_static_key` it stands for.
  [[nodiscard]] RepairReady ready() const noexcept {
    RepairReady key;
    key.window = key.epoch = epoch;
    key.in_neighborhood = in_neighborhood;
    key.incumbent_rank = rank;
    key.index = index;
    return key;
  }
};

// Whether `a` is the worse key: `RepairReady::compare(a, b) < 0` on the keys they stand for.
bool worse_static_key(const StaticKey& a, const StaticKey& b) noexcept {
  if (a.epoch != b.epoch) return a.epoch > b.epoch;
  if (a.in_neighborhood != b.in_neighborhood) return b.in_neighborhood;
  if (a.rank != b.rank) return a.rank > b.rank;
  return a.index > b.index;
}

// What the repair walk keeps of one endpoint group: where its ready keys, its receive entries and its
// destination tiles begin in their shared tables, how many ready keys it has, its generation, which every
// change of its members advances so that its older queue entries are known stale, and the sending tiles
// its members share.
struct GroupSlot {
  std::uint32_t key_begin = 0;
  std::uint32_t key_count = 0;
  std::uint32_t receive_begin = 0;
  std::uint32_t generation = 0;
  std::uint32_t tiles_begin = 0;
  std::uint16_t source = 0;
  std::uint16_t partner = 0;
  bool has_partner = false;
};

// A group member's receive: the receiving tile and the address in one word (the tile above), then the
// member, compared in that order. One word makes the lookup at a tile's next address a single comparison.
struct ReceiveEntry {
  std::uint64_t receive = 0;
  std::uint32_t index = 0;
  friend auto operator<=>(const ReceiveEntry&, const ReceiveEntry&) = default;

  static std::uint64_t receive_of(std::uint16_t tile, std::uint32_t address) noexcept {
    return (std::uint64_t{tile} << 32) | address;
  }
};

void log_finished(std::size_t transfers, std::size_t visits, bool local) {
  ZEL_LOG(zel_platform::log::Level::Debug, "zel_codegen::exchange::order",
          "finished exchange repair ordering", ZEL_FIELD(transfers, transfers), ZEL_FIELD(visits, visits),
          ZEL_FIELD(local, local));
}

// What every walk over one incumbent reads and none changes: the neighbourhood of its critical chain, each
// transfer's position in its order, the window size and the transfers' destinations. None when the walk
// keeps the incumbent's order at once.
struct RepairStatics {
  std::vector<bool> neighborhood;
  std::vector<std::size_t> rank;
  std::size_t window_size = 1;
  RepairEndpoints endpoints;
};

std::optional<RepairStatics> repair_statics(const SchedulingProblem& problem,
                                            std::span<const std::size_t> incumbent_order,
                                            std::span<const std::optional<TransferPlacement>> placements) {
  const std::size_t n = problem.transfers.size();
  if (n <= 1) return std::nullopt;

  // The critical chain: back from the latest-ending placement along critical predecessors.
  std::vector<bool> critical(n, false);
  std::optional<std::size_t> latest;
  for (std::size_t i = 0; i < n && i < placements.size(); ++i) {
    if (placements[i] && (!latest || placements[i]->end_cycle >= placements[*latest]->end_cycle)) latest = i;
  }
  for (std::optional<std::size_t> at = latest; at;) {
    ZEL_ENSURE(*at < n, "critical predecessor is a transfer of the phase");
    if (critical[*at]) break;
    critical[*at] = true;
    if (*at >= placements.size() || !placements[*at]) break;
    at = placements[*at]->critical_predecessor;
  }

  // A group's generation advances at most once per placement: below 2^32 transfers, it fits 32 bits too.
  ZEL_ENSURE(n < std::size_t{1} << 32 && incumbent_order.size() <= std::size_t{1} << 32,
             "a repaired phase has materialised, so its transfer indices fit 32 bits");
  std::vector<bool> neighborhood = critical_neighborhood(problem, incumbent_order, std::move(critical));
  if (std::count(neighborhood.begin(), neighborhood.end(), true) < 2) return std::nullopt;
  RepairStatics statics{.neighborhood = std::move(neighborhood),
                        .rank = std::vector<std::size_t>(n, 0),
                        .window_size = std::max<std::size_t>(1, zel_platform::isqrt(n)),
                        .endpoints = RepairEndpoints(problem.transfers)};
  for (std::size_t position = 0; position < incumbent_order.size(); ++position) {
    entry(statics.rank, incumbent_order[position], "transfer index is below the transfer count") = position;
  }
  return statics;
}

// The broader walk's budget of visits.
std::size_t broader_budget(std::size_t transfers) {
  return std::max<std::size_t>(8 * transfers, 65536);
}

void log_gave_up(std::size_t transfers) {
  // The report names the visit at which the budget runs out, whether reached or foreseen.
  const std::size_t exceeded_at = broader_budget(transfers) + 1;
  ZEL_LOG(zel_platform::log::Level::Debug, "zel_codegen::exchange::order",
          "broader exchange repair reached its queue-work budget", ZEL_FIELD(transfers, transfers),
          ZEL_FIELD(visits, exceeded_at));
}

// Whether the visits of a walk are bounded below by the visits made plus the placements left (see `walk`).
// Every transfer is placed in a visit of its own, and the walk ends before placing them all only on an
// overflow or when nothing is ready. When every release names a later transfer and each transfer is
// released as often as it waits, the least unplaced transfer is always ready; and payloads whose words,
// and whose total, fit the cycle counter cannot overflow (an end cycle never exceeds the words placed so
// far). Then the visits made plus the placements left bound the visits from below, and once that bound
// passes the budget the broader walk is certain to give up: it gives up at once, with the same answer and
// the same report.
bool visits_bounded_below(const SchedulingProblem& problem) {
  const auto transfers = problem.transfers;
  const std::size_t n = transfers.size();
  std::uint64_t words = 0;
  std::vector<std::size_t> releases(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (transfers[i].words > zel_platform::ZEL21_MAX_ADDRESS_WORDS) return false;
    words += transfers[i].width_adjusted_words();
    if (words > 0xFFFFFFFFu) return false;
    for (const std::size_t successor : problem.successors[i]) {
      if (successor <= i || successor >= n) return false;
      ++releases[successor];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (releases[i] != problem.predecessors[i].size()) return false;
  }
  return true;
}

// A walk over one tile part (see `walk_in_parts`).
struct PartWalk {
  Covered covered;
  // When counting: shared by the parts, their visits beyond their placements so far, published in batches.
  // Every visit either places or adds one to it, so once it and the placements of the whole phase pass the
  // budget, the whole walk is certain to give up.
  std::atomic<std::size_t>* excess = nullptr;
  // When recording: the top entry of every visit, whether the visit placed its transfer, and the
  // placements in order.
  bool record = false;
  std::vector<QueueEntry> tops;
  std::vector<bool> placing;
  std::vector<std::size_t> repaired;
  std::size_t visits = 0;
  bool certain = false;  // stopped on that certainty
  bool counted = false;  // placed every member and emptied its queue
  bool bailed = false;   // met what makes the whole walk keep the incumbent at once
};

// The repair walk over every transfer, or, with `part`, over the part's members only, counting or recording.
std::optional<std::vector<std::size_t>> walk(const SchedulingProblem& problem, const RepairStatics& statics,
                                             std::span<const std::size_t> incumbent_order, bool local,
                                             OrderFeed* feed, PartWalk* part) {
  const auto transfers = problem.transfers;
  const std::size_t n = transfers.size();
  const Covered covered = part != nullptr ? part->covered : Covered::every(n);
  const std::size_t m = covered.size();
  const auto member = [&covered](std::size_t k) { return covered.member(k); };
  const auto slot_of = [&covered](std::size_t index) { return covered.slot(index); };
  const auto incumbent = [&] {
    return std::vector<std::size_t>(incumbent_order.begin(), incumbent_order.end());
  };
  const std::vector<bool>& neighborhood = statics.neighborhood;
  const std::vector<std::size_t>& rank = statics.rank;
  std::vector<std::uint32_t> remaining(m);
  for (std::size_t k = 0; k < m; ++k)
    remaining[k] = static_cast<std::uint32_t>(problem.predecessors[member(k)].size());
  std::vector<std::uint64_t> pressure = problem.endpoint_work;
  std::vector<TileFree> tile_free(problem.tile_count);
  std::vector<std::optional<std::uint32_t>> next_receive(problem.tile_count);
  const RepairState state{.tile_free = tile_free,
                          .next_receive = next_receive,
                          .pressure = pressure,
                          .rank = statics.rank,
                          .window_size = statics.window_size,
                          .neighborhood = &neighborhood};

  // Groups by endpoint signature (sender, partner, sorted destination tiles), numbered by first appearance.
  // Each group's members and receive entries live in one slice of shared arrays: the same data as a
  // `RepairGroup`, without a node allocation per member. A group's ready keys form a heap on its slice;
  // placed members are dropped lazily from the top.
  const SignatureGroups signatures =
      detail::endpoint_signature_groups(transfers, covered.members, std::vector<bool>(m, true));
  const std::vector<std::uint32_t>& group_of = signatures.group_of;  // per slot
  const std::size_t group_count = signatures.count;
  // A group's slices, ready-key count and generation sit together, as a visit reads them all; one slot past
  // the last group closes the last slices. The total of destinations, and so every receive slice bound, fits
  // 32 bits (`RepairEndpoints`), and a generation grows at most once per placement.
  std::vector<GroupSlot> groups(group_count + 1);
  for (std::size_t k = 0; k < m; ++k) {
    ++groups[group_of[k] + 1].key_begin;
    groups[group_of[k] + 1].receive_begin +=
        static_cast<std::uint32_t>(transfers[member(k)].destinations.size());
  }
  for (std::size_t g = 0; g < group_count; ++g) {
    groups[g + 1].key_begin += groups[g].key_begin;
    groups[g + 1].receive_begin += groups[g].receive_begin;
  }
  const RepairEndpoints& endpoints = statics.endpoints;
  std::vector<ReceiveEntry> receive_entries(groups[group_count].receive_begin);
  std::vector<StaticKey> keys(m);
  {
    std::vector<std::uint32_t> receive_fill(group_count);
    for (std::size_t g = 0; g < group_count; ++g) receive_fill[g] = groups[g].receive_begin;
    for (std::size_t k = 0; k < m; ++k) {
      const std::size_t i = member(k);
      for (const auto& [tile, address] : transfers[i].destinations) {
        receive_entries[receive_fill[group_of[k]]++] = {.receive = ReceiveEntry::receive_of(tile, address),
                                                        .index = static_cast<std::uint32_t>(i)};
      }
    }
  }
  for (std::size_t g = 0; g < group_count; ++g) {
    std::sort(receive_entries.begin() + groups[g].receive_begin,
              receive_entries.begin() + groups[g + 1].receive_begin);
  }
  // The destination tiles of each group, sorted, as its first member lists them: every member has them.
  std::vector<std::uint16_t> group_tiles;
  {
    std::uint32_t filled = 0;
    for (std::size_t k = 0; k < m && filled < group_count; ++k) {
      const std::size_t i = member(k);
      if (group_of[k] != filled) continue;
      GroupSlot& slot = groups[filled++];
      slot.tiles_begin = static_cast<std::uint32_t>(group_tiles.size());
      slot.source = transfers[i].source;
      slot.partner = transfers[i].partner.value_or(0);
      slot.has_partner = transfers[i].partner.has_value();
      for (const auto& destination : transfers[i].destinations) group_tiles.push_back(destination.first);
      std::sort(group_tiles.begin() + slot.tiles_begin, group_tiles.end());
    }
    ZEL_ENSURE(filled == group_count, "groups are numbered by first appearance");
    groups[group_count].tiles_begin = static_cast<std::uint32_t>(group_tiles.size());
  }
  std::vector<bool> placed(m, false);
  const auto add_ready = [&](std::size_t index) {
    GroupSlot& slot = groups[group_of[slot_of(index)]];
    StaticKey* const first = keys.data() + slot.key_begin;
    first[slot.key_count++] = StaticKey::of(repair_static_key(index, state));
    std::push_heap(first, first + slot.key_count, worse_static_key);
  };
  // The receive entries a group visit reads, one range per distinct destination tile with a next address.
  std::vector<std::pair<const ReceiveEntry*, const ReceiveEntry*>> continuing;
  // `group_best` over the group's slices, in one pass: members share their sender, partner and destination
  // tiles, so the earliest start and pressure are computed once for all; the receive entries at each tile's
  // next address are looked up once, to count the leader's contiguous receives and then to list the
  // candidates. A tile listed twice names the same candidates twice, and the best of a set does not depend on
  // repeats or on the order of its members, as priorities are distinct.
  const auto best_of = [&](std::size_t g) -> std::optional<RepairReady> {
    GroupSlot& slot = groups[g];
    StaticKey* const first = keys.data() + slot.key_begin;
    while (slot.key_count > 0 && placed[slot_of(first->index)]) {
      std::pop_heap(first, first + slot.key_count, worse_static_key);
      --slot.key_count;
    }
    if (slot.key_count == 0) return std::nullopt;
    const std::span<const std::uint16_t> tiles(group_tiles.data() + slot.tiles_begin,
                                               group_tiles.data() + groups[g + 1].tiles_begin);
    RepairReady best = first->ready();
    set_endpoint_load(best, slot.source, slot.has_partner ? std::optional(slot.partner) : std::nullopt, tiles,
                      state);
    const ReceiveEntry* const slice_first = receive_entries.data() + slot.receive_begin;
    const ReceiveEntry* const slice_last = receive_entries.data() + groups[g + 1].receive_begin;
    continuing.clear();
    for (std::size_t k = 0; k < tiles.size(); ++k) {
      if (k > 0 && tiles[k - 1] == tiles[k]) continue;
      const auto next = state.next_receive[tiles[k]];
      if (!next) continue;
      const std::uint64_t receive = ReceiveEntry::receive_of(tiles[k], *next);
      const ReceiveEntry* const lower =
          std::lower_bound(slice_first, slice_last, receive,
                           [](const ReceiveEntry& e, std::uint64_t value) { return e.receive < value; });
      const ReceiveEntry* upper = lower;
      for (; upper != slice_last && upper->receive == receive; ++upper)
        best.contiguous_receivers += upper->index == first->index;
      if (upper != lower) continuing.emplace_back(lower, upper);
    }
    if (!local) best.window = 0;
    const std::uint32_t leader = first->index;
    for (const auto& [lower, upper] : continuing) {
      for (const ReceiveEntry* e = lower; e != upper; ++e) {
        const std::size_t candidate = e->index;
        if (candidate == leader) continue;
        if (rank[candidate] / state.window_size != best.epoch) continue;
        if (remaining[slot_of(candidate)] != 0 || placed[slot_of(candidate)]) continue;
        RepairReady fresh = repair_static_key(candidate, state);
        if (!local) fresh.window = 0;
        fresh.earliest_start = best.earliest_start;
        fresh.endpoint_pressure = best.endpoint_pressure;
        for (const auto& [tile, address] : endpoints.destinations(candidate)) {
          const auto& next = state.next_receive[tile];
          if (next && *next == address) ++fresh.contiguous_receivers;
        }
        if (!(fresh < best)) best = fresh;
      }
    }
    return best;
  };
  for (std::size_t k = 0; k < m; ++k) {
    if (remaining[k] == 0) add_ready(member(k));
  }

  zel_platform::BucketHeap<QueueEntry, QueueLess, QueuePrimary> queue;
  for (std::size_t g = 0; g < group_count; ++g) {
    if (const auto best = best_of(g)) queue.push(QueueEntry(*best, local, static_cast<std::uint32_t>(g), 0));
  }

  const std::size_t budget = broader_budget(n);
  const bool bounded_below = !local && part == nullptr && visits_bounded_below(problem);
  std::size_t visits = 0;
  std::size_t published = 0;  // a part's excess published so far
  std::vector<std::size_t> repaired;
  repaired.reserve(m);
  std::vector<std::size_t> touched;
  while (true) {
    if (queue.empty()) {
      if (part != nullptr) {
        part->visits = visits;
        part->counted = repaired.size() == m;
        part->repaired = std::move(repaired);
        return std::nullopt;
      }
      log_finished(n, visits, local);
      return repaired.size() == n ? repaired : incumbent();
    }
    // The top leaves the queue at the end of this visit; where the visit pushes an entry, that entry takes
    // the top's place. Entries are distinct under a total order, so the queue pops the same sequence
    // whichever way it is kept.
    const QueueEntry top = queue.top();
    ++visits;
    // This visit and one per placement left: `visits - 1 + (n - placed)` at least.
    const bool certain_to_exceed = bounded_below && visits + (n - repaired.size()) > budget + 1;
    if (part != nullptr && part->record) {
      part->tops.push_back(top);
      part->placing.push_back(false);
    }
    if (part != nullptr && part->excess != nullptr && visits % 1024 == 0) {
      // The visits before this one beyond the placements so far.
      const std::size_t excess = visits - 1 - repaired.size();
      const std::size_t total =
          part->excess->fetch_add(excess - published, std::memory_order_relaxed) + (excess - published);
      published = excess;
      if (total + n > budget + 1) {
        part->certain = true;
        return std::nullopt;
      }
    } else if (part == nullptr && ((visits > budget && !local) || certain_to_exceed)) {
      log_gave_up(n);
      return std::nullopt;
    }
    const std::size_t top_group = top.group;
    if (top.generation != groups[top_group].generation) {
      queue.pop();
      continue;
    }
    const auto best = best_of(top_group);
    if (!best) {
      queue.pop();
      continue;
    }
    if (const QueueEntry fresh(*best, local, top.group, top.generation); !fresh.same_priority(top)) {
      queue.replace_top(fresh);
      continue;
    }

    const std::size_t t = best->index;
    const PendingTransfer& transfer = transfers[t];
    // Where the whole walk would keep the incumbent, a part leaves the answer to it.
    const auto bail = [&]() -> std::optional<std::vector<std::size_t>> {
      if (part == nullptr) return incumbent();
      part->bailed = true;
      return std::nullopt;
    };
    if (part != nullptr && part->record) part->placing.back() = true;
    placed[slot_of(t)] = true;
    const std::uint32_t words = transfer.width_adjusted_words();
    const auto end = zel_platform::checked_add(best->earliest_start, words);
    if (!end) return bail();
    tile_free[transfer.source].transmit = *end;
    if (transfer.partner) tile_free[*transfer.partner].transmit = *end;
    if (transfer.words > zel_platform::ZEL21_MAX_ADDRESS_WORDS) return bail();
    for (const auto& [tile, address] : transfer.destinations) {
      tile_free[tile].receive = *end;
      const auto next = zel_platform::checked_add(address, transfer.words * 4u);
      next_receive[tile] = next;
    }
    transfer.for_each_tile([&](std::uint16_t tile) {
      pressure[tile] = zel_platform::saturating_sub<std::uint64_t>(pressure[tile], words);
    });
    repaired.push_back(t);
    if (feed != nullptr) feed->push(t);

    touched.assign(1, group_of[slot_of(t)]);
    for (const std::size_t successor : problem.successors[t]) {
      if (--remaining[slot_of(successor)] == 0) {
        add_ready(successor);
        touched.push_back(group_of[slot_of(successor)]);
      }
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    bool top_queued = true;
    for (const std::size_t g : touched) {
      const std::uint32_t generation = ++groups[g].generation;
      const auto fresh = best_of(g);
      if (!fresh) continue;
      const QueueEntry entry(*fresh, local, static_cast<std::uint32_t>(g), generation);
      if (top_queued) {
        queue.replace_top(entry);
        top_queued = false;
      } else {
        queue.push(entry);
      }
    }
    if (top_queued) queue.pop();
  }
}

// The walks of the tile parts, side by side, each counting (with the shared excess) or recording.
std::vector<PartWalk> part_walks(const SchedulingProblem& problem, const RepairStatics& statics,
                                 std::span<const std::size_t> incumbent_order, bool local,
                                 const TileParts& parts, std::atomic<std::size_t>* excess) {
  return zel_platform::pool::map_indices(
      parts.members.size(), zel_platform::pool::in_caller_span([&](std::size_t p) {
        PartWalk part;
        part.covered = {
            .transfers = problem.transfers.size(), .members = parts.members[p], .positions = parts.positions};
        part.excess = excess;
        part.record = excess == nullptr;
        (void)walk(problem, statics, incumbent_order, local, nullptr, &part);
        return part;
      }));
}

// The repair walk of a phase in tile parts that share no tile, found side by side. A visit reads and changes
// only the state of its group's tiles, so each part's walk makes, in the same states, the visits the whole
// walk makes to its groups; and the whole walk's next visit is always that of the part whose top entry is the
// greatest. So the whole walk is the parts' visits merged by their top entries (entries are distinct under
// their order), and it makes their visits in all. None when the parts cannot tell (a walk that would keep the
// incumbent at once, or a broader walk without its lower bound on visits), where the whole walk must run;
// else the walk's answer.
std::optional<std::optional<std::vector<std::size_t>>> walk_in_parts(
    const SchedulingProblem& problem, const RepairStatics& statics,
    std::span<const std::size_t> incumbent_order, bool local, const TileParts& parts) {
  const std::size_t n = problem.transfers.size();
  if (!local) {
    // Counting first: the broader walk gives up exactly when the visits in all pass its budget, and then
    // no order is needed.
    if (!visits_bounded_below(problem)) return std::nullopt;
    std::atomic<std::size_t> excess{0};
    std::size_t visits = 0;
    bool certain = false;
    for (const PartWalk& part : part_walks(problem, statics, incumbent_order, local, parts, &excess)) {
      if (part.bailed || (!part.certain && !part.counted)) return std::nullopt;
      certain = certain || part.certain;
      visits = zel_platform::saturating_add(visits, part.visits);
    }
    if (certain || visits > broader_budget(n)) {
      log_gave_up(n);
      return std::optional<std::vector<std::size_t>>();
    }
  }
  std::vector<PartWalk> walks = part_walks(problem, statics, incumbent_order, local, parts, nullptr);
  std::size_t visits = 0;
  for (const PartWalk& part : walks) {
    if (part.bailed) return std::nullopt;
    visits += part.visits;
  }
  // The greatest top entry is visited first.
  const auto later = [&walks](const std::pair<std::size_t, std::size_t>& a,
                              const std::pair<std::size_t, std::size_t>& b) {
    return QueueLess{}(walks[a.first].tops[a.second], walks[b.first].tops[b.second]);
  };
  std::priority_queue<std::pair<std::size_t, std::size_t>, std::vector<std::pair<std::size_t, std::size_t>>,
                      decltype(later)>
      heads(later);
  std::vector<std::size_t> placed(walks.size(), 0);
  for (std::size_t p = 0; p < walks.size(); ++p) {
    if (!walks[p].tops.empty()) heads.emplace(p, 0);
  }
  std::vector<std::size_t> repaired;
  repaired.reserve(n);
  while (!heads.empty()) {
    const auto [p, visit] = heads.top();
    heads.pop();
    PartWalk& part = walks[p];
    if (part.placing[visit]) repaired.push_back(part.repaired[placed[p]++]);
    if (visit + 1 < part.tops.size()) heads.emplace(p, visit + 1);
  }
  log_finished(n, visits, local);
  if (repaired.size() != n) return std::vector<std::size_t>(incumbent_order.begin(), incumbent_order.end());
  return repaired;
}

}  // namespace

std::optional<std::vector<std::size_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, std::span<const std::size_t> incumbent_order,
    std::span<const std::optional<TransferPlacement>> placements, bool local, OrderFeed* feed,
    const TileParts* parts) {
  const std::optional<RepairStatics> statics = repair_statics(problem, incumbent_order, placements);
  std::optional<std::vector<std::size_t>> order;
  if (!statics) {
    order = std::vector<std::size_t>(incumbent_order.begin(), incumbent_order.end());
  } else if (auto in_parts = parts != nullptr && parts->members.size() >= 2
                                 ? walk_in_parts(problem, *statics, incumbent_order, local, *parts)
                                 : std::nullopt) {
    order = std::move(*in_parts);
    if (feed != nullptr && order) {
      for (const std::size_t t : *order) feed->push(t);
    }
  } else {
    order = walk(problem, *statics, incumbent_order, local, feed, nullptr);
  }
  if (feed != nullptr) feed->finish(order);
  return order;
}

}  // namespace zel_codegen::exchange::order
