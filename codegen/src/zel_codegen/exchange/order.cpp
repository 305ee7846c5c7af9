// Exchange orders. Waves: `WaveTables` (what the waves of a phase read), `WaveOffers` (the ready transfers
// and each sender's offers), `waves_of` (the waves of the phase or of one tile part) and `wave_order`.
// Repair: `RepairStatics` (what every walk over one incumbent reads), `group_best` (the one selection rule of
// a group) and `RepairWalk` (its groups in flat tables, `WalkGroups`; `best`, `place` and `release`), run
// under a policy: `WholeBudget` (the whole phase), `SharedExcess` (counting the tile parts of a broader walk)
// or `Recorder` (recording the parts for `merged_placements`). `whole_walk` and `walk_in_parts` answer with
// a `Repair`: an order, gave up, or (from the parts alone) undecided.
//
// Knobs: the broader walk's budget, max(8n, 65536) visits (`broader_budget`); the local window, ⌊√n⌋
// incumbent places (`RepairStatics::window_size`); the critical neighbourhood, √m places of a tile's list of
// m transfers (`critical_neighborhood`); the counting parts' shared excess, published every 1,024 visits
// (`SharedExcess::BATCH`); the wave balance, twice the even share (`wave_tables`). The tile parts come from
// the caller (`side_by_side_parts`: 4,096 transfers or more).
#include "zel_codegen/exchange/order.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <queue>
#include <ranges>
#include <tuple>

#include "zel_codegen/exchange/materialize.hpp"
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

// `f(covered)` for each of the tile parts of `problem`, side by side; the results in part order.
template <class F>
auto on_parts(const SchedulingProblem& problem, const TileParts& parts, const F& f) {
  return zel_platform::pool::map_indices(parts.members.size(),
                                         zel_platform::pool::in_caller_span([&](std::size_t p) {
                                           return f(Covered{.transfers = problem.transfers.size(),
                                                            .members = parts.members[p],
                                                            .positions = parts.positions});
                                         }));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Matching waves

MatchingState::MatchingState(std::uint16_t tile_count)
    : sender_transfer(tile_count), receiver_sender(tile_count), layer(tile_count, UNSET) {}

namespace {

// The matching, with `receiver_of_transfer(transfer)` giving a transfer's receiving tile. The wave order
// reads it from a flat table of its own: every phase of the search reads the receiver of every candidate,
// and through the transfer that is a pointer chase to its destinations.
// `candidates[sender]` lists what a sender offers, best first.
template <class Receiver, class Candidates>
bool augment_matching(std::uint16_t sender, const Receiver& receiver_of_transfer,
                      const Candidates& candidates, MatchingState& state) {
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

template <class Receiver, class Candidates>
std::vector<std::size_t> maximum_matching(const Receiver& receiver_of_transfer, const Candidates& candidates,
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

// Lists of a known greatest length side by side in one block: list `l` holds its items from `begin[l]`, with
// room up to `begin[l + 1]`.
template <class T>
class FlatLists {
 public:
  explicit FlatLists(std::span<const std::size_t> begin)
      : begin_(begin), items_(begin.back()), counts_(begin.size() - 1, 0) {}

  [[nodiscard]] std::span<const T> operator[](std::size_t l) const noexcept {
    return {items_.data() + begin_[l], counts_[l]};
  }

  void insert(std::size_t l, std::size_t at, const T& value) {
    ZEL_ENSURE(begin_[l] + counts_[l] < begin_[l + 1], "a list holds no more than its room");
    const auto first = items_.begin() + static_cast<std::ptrdiff_t>(begin_[l]);
    const auto last = first + static_cast<std::ptrdiff_t>(counts_[l]);
    std::copy_backward(first + static_cast<std::ptrdiff_t>(at), last, last + 1);
    first[static_cast<std::ptrdiff_t>(at)] = value;
    ++counts_[l];
  }

  void erase(std::size_t l, std::size_t at) {
    const auto first = items_.begin() + static_cast<std::ptrdiff_t>(begin_[l]);
    std::copy(first + static_cast<std::ptrdiff_t>(at) + 1, first + static_cast<std::ptrdiff_t>(counts_[l]),
              first + static_cast<std::ptrdiff_t>(at));
    --counts_[l];
  }

 private:
  std::span<const std::size_t> begin_;
  std::vector<T> items_;
  std::vector<std::size_t> counts_;
};

// The ready transfers of a wave walk and what each sender offers of them. Ready transfers are listed per
// sending tile, sorted by receiving tile and then best (rank, index) first: one list per sender, kept sorted
// by insertion, instead of a set per sender and receiver. A sender has few ready transfers, and its list
// never holds more than it sends. Each sender offers, per receiver, only its best-ranked ready transfer, in
// (rank, index) order. The offers change only where a ready list does, so they are kept up to date at each
// change instead of being collected from every ready list at each wave; (rank, index) is a total order, so
// each list is the one a sort of the same offers gives. Neither list of a sender holds more than its sends
// among the transfers walked, so all senders' lists of a kind share one block, each in that room: a walk
// takes a handful of heap blocks, not two per sender.
class WaveOffers {
 public:
  WaveOffers(const WaveTables& tables, std::uint16_t tiles, const Covered& covered)
      : tables_(tables), begin_(room_of(tables, tiles, covered)), ready_(begin_), offers_(begin_) {}
  // The lists read the room of their senders in `begin_`: a copy would read the original's.
  WaveOffers(const WaveOffers&) = delete;
  WaveOffers& operator=(const WaveOffers&) = delete;

  // The offers of a sending tile, best first: its candidates in a matching.
  [[nodiscard]] std::span<const std::size_t> operator[](std::size_t sender) const noexcept {
    return offers_[sender];
  }

  void add(std::size_t i) {
    change(i, [this, i](std::uint16_t sender) {
      const TileEntry added = entry_of(i);
      const auto list = ready_[sender];
      ready_.insert(
          sender, static_cast<std::size_t>(std::upper_bound(list.begin(), list.end(), added) - list.begin()),
          added);
    });
  }

  void remove(std::size_t i) {
    change(i, [this, i](std::uint16_t sender) {
      const auto list = ready_[sender];
      ready_.erase(sender, static_cast<std::size_t>(std::lower_bound(list.begin(), list.end(), entry_of(i)) -
                                                    list.begin()));
    });
  }

 private:
  // Where each sender's room begins, by its sends among `covered`; the last entry ends the block.
  [[nodiscard]] static std::vector<std::size_t> room_of(const WaveTables& tables, std::uint16_t tiles,
                                                        const Covered& covered) {
    std::vector<std::size_t> begin(std::size_t{tiles} + 1, 0);
    for (std::size_t k = 0; k < covered.size(); ++k) ++begin[tables.sender[covered.member(k)] + 1];
    for (std::size_t t = 0; t < tiles; ++t) begin[t + 1] += begin[t];
    return begin;
  }

  [[nodiscard]] TileEntry entry_of(std::size_t i) const noexcept {
    return TileEntry{.tile = tables_.receiver[i], .key = tables_.rank[i], .index = i};
  }

  [[nodiscard]] std::optional<std::size_t> best_towards(std::uint16_t sender, std::uint16_t receiver) const {
    const auto list = ready_[sender];
    const auto it =
        std::lower_bound(list.begin(), list.end(), TileEntry{.tile = receiver, .key = 0, .index = 0});
    if (it == list.end() || it->tile != receiver) return std::nullopt;
    return it->index;
  }

  // Applies `edit` to the ready list of transfer `i`'s sender and updates that sender's offer towards `i`'s
  // receiver.
  template <class Edit>
  void change(std::size_t i, const Edit& edit) {
    const std::uint16_t sender = tables_.sender[i];
    const std::uint16_t receiver = tables_.receiver[i];
    const std::optional<std::size_t> before = best_towards(sender, receiver);
    edit(sender);
    const std::optional<std::size_t> after = best_towards(sender, receiver);
    if (before == after) return;
    const auto by_rank = [this](std::size_t a, std::size_t b) { return tables_.before(a, b); };
    if (before) {
      const auto offers = offers_[sender];
      offers_.erase(
          sender, static_cast<std::size_t>(std::lower_bound(offers.begin(), offers.end(), *before, by_rank) -
                                           offers.begin()));
    }
    if (after) {
      const auto offers = offers_[sender];
      offers_.insert(sender,
                     static_cast<std::size_t>(
                         std::upper_bound(offers.begin(), offers.end(), *after, by_rank) - offers.begin()),
                     *after);
    }
  }

  const WaveTables& tables_;
  std::vector<std::size_t> begin_;
  FlatLists<TileEntry> ready_;
  FlatLists<std::size_t> offers_;
};

// The waves over the transfers `covered` names, each wave in (rank, index) order; none when a wave finds
// nothing ready while transfers are left. With a `feed`, each wave is pushed to it as it is ordered. A wave
// matches only senders and receivers that share its transfers, so the waves of a part that shares no tile
// with the rest are the whole phase's waves restricted to the part, wave by wave.
std::optional<std::vector<std::vector<std::size_t>>> waves_of(const SchedulingProblem& problem,
                                                              const WaveTables& tables,
                                                              const Covered& covered, OrderFeed* feed) {
  const std::uint16_t tiles = problem.tile_count;
  const std::size_t m = covered.size();
  std::vector<std::size_t> remaining(m);
  for (std::size_t k = 0; k < m; ++k) remaining[k] = problem.predecessors[covered.member(k)].size();
  WaveOffers offers(tables, tiles, covered);
  for (std::size_t k = 0; k < m; ++k) {
    if (remaining[k] == 0) offers.add(covered.member(k));
  }

  std::vector<std::vector<std::size_t>> waves;
  std::size_t ordered = 0;
  std::vector<std::uint16_t> sender_list;
  while (ordered < m) {
    // The offers of this wave are fixed here, so transfers released during the wave wait for the next one.
    sender_list.clear();
    for (std::uint16_t sender = 0; sender < tiles; ++sender) {
      if (!offers[sender].empty()) sender_list.push_back(sender);
    }
    std::stable_sort(sender_list.begin(), sender_list.end(), [&](std::uint16_t a, std::uint16_t b) {
      return tables.rank[offers[a].front()] < tables.rank[offers[b].front()];
    });
    std::vector<std::size_t> wave = maximum_matching(
        [&](std::size_t transfer) { return tables.receiver[transfer]; }, offers, sender_list, tiles);
    if (wave.empty()) return std::nullopt;
    std::sort(wave.begin(), wave.end(),
              [&tables](std::size_t a, std::size_t b) { return tables.before(a, b); });
    for (const std::size_t t : wave) {
      offers.remove(t);
      if (feed != nullptr) feed->push(t);
      for (const std::size_t successor : problem.successors[t]) {
        if (--remaining[covered.slot(successor)] == 0) offers.add(successor);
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
  const auto part_waves = on_parts(
      problem, *parts, [&](const Covered& part) { return waves_of(problem, *tables, part, nullptr); });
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

// The best fresh priority of one endpoint group, or none when no member is ready: the one selection rule,
// which the repair walk follows and `RepairGroup::best` shows. Members share every tile, hence their earliest
// start and pressure: only the static parts and contiguity differ, and only members on the leader's epoch
// that continue a receive pointer can beat the leader. The members receiving at each tile's next address are
// looked up once, to count the leader's contiguous receives and then to list the candidates. A tile listed
// twice is looked up once, and the best of a set does not depend on repeats or on the order of its members,
// as priorities are distinct.
//
// `group` gives `leader()`, the static key of its greatest ready member (or none); the tiles its members
// share, `source()`, `partner()` and `tiles()` (the destination tiles, sorted); `receivers(tile, address)`,
// the entries of the members receiving there, each naming its member through `member(entry)`;
// `ready(index)`, whether a member is ready and unplaced; and `destinations(index)`. `continuing` is scratch
// space for the looked-up entries. Inlined into its caller, which then reads the group's tables directly.
template <class Group, class Entries>
[[gnu::always_inline]] inline std::optional<RepairReady> group_best(const RepairState& state, bool local,
                                                                    Group& group,
                                                                    std::vector<Entries>& continuing) {
  const std::optional<RepairReady> leader = group.leader();
  if (!leader) return std::nullopt;
  RepairReady best = *leader;
  const std::span<const std::uint16_t> tiles = group.tiles();
  set_endpoint_load(best, group.source(), group.partner(), tiles, state);
  continuing.clear();
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    if (k > 0 && tiles[k - 1] == tiles[k]) continue;
    const auto next = state.next_receive[tiles[k]];
    if (!next) continue;
    const Entries entries = group.receivers(tiles[k], *next);
    if (entries.empty()) continue;
    for (const auto& receive : entries) best.contiguous_receivers += group.member(receive) == leader->index;
    continuing.push_back(entries);
  }
  if (!local) best.window = 0;
  for (const Entries& entries : continuing) {
    for (const auto& receive : entries) {
      const std::size_t candidate = group.member(receive);
      if (candidate == leader->index) continue;
      if (state.rank[candidate] / state.window_size != best.epoch) continue;
      if (!group.ready(candidate)) continue;
      RepairReady fresh = repair_static_key(candidate, state);
      if (!local) fresh.window = 0;
      fresh.earliest_start = best.earliest_start;
      fresh.endpoint_pressure = best.endpoint_pressure;
      for (const auto& [tile, address] : group.destinations(candidate)) {
        const auto& next = state.next_receive[tile];
        if (next && *next == address) ++fresh.contiguous_receivers;
      }
      if (!(fresh < best)) best = fresh;
    }
  }
  return best;
}

// A `RepairGroup` as `group_best` reads it; its shared tiles are its leader's.
class PlainGroup {
 public:
  PlainGroup(const RepairGroup& group, std::span<const PendingTransfer> transfers, const RepairState& state)
      : group_(group), transfers_(transfers), state_(state) {}

  [[nodiscard]] std::optional<RepairReady> leader() {
    if (group_.ready_keys.empty()) return std::nullopt;
    leader_ = &transfers_[group_.ready_keys.rbegin()->index];
    tiles_.clear();
    for (const auto& destination : leader_->destinations) tiles_.push_back(destination.first);
    std::sort(tiles_.begin(), tiles_.end());
    return repair_static_key(group_.ready_keys.rbegin()->index, state_);
  }
  [[nodiscard]] std::uint16_t source() const noexcept { return leader_->source; }
  [[nodiscard]] std::optional<std::uint16_t> partner() const noexcept { return leader_->partner; }
  [[nodiscard]] std::span<const std::uint16_t> tiles() const noexcept { return tiles_; }
  [[nodiscard]] std::span<const std::size_t> receivers(std::uint16_t tile, std::uint32_t address) const {
    const auto found = group_.by_receive.find({tile, address});
    return found == group_.by_receive.end() ? std::span<const std::size_t>() : std::span(found->second);
  }
  [[nodiscard]] static std::size_t member(std::size_t index) noexcept { return index; }
  [[nodiscard]] bool ready(std::size_t index) const {
    return group_.ready_keys.contains(repair_static_key(index, state_));
  }
  [[nodiscard]] const auto& destinations(std::size_t index) const noexcept {
    return transfers_[index].destinations;
  }

 private:
  const RepairGroup& group_;
  std::span<const PendingTransfer> transfers_;
  const RepairState& state_;
  const PendingTransfer* leader_ = nullptr;
  std::vector<std::uint16_t> tiles_;
};

}  // namespace

std::optional<RepairReady> RepairGroup::best(std::span<const PendingTransfer> transfers,
                                             const RepairState& state, bool local) const {
  PlainGroup group(*this, transfers, state);
  std::vector<std::span<const std::size_t>> continuing;
  return group_best(state, local, group, continuing);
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

// The endpoint groups of one walk: the transfers it covers grouped by endpoint signature (sender, partner,
// sorted destination tiles), numbered by first appearance. Each group's ready keys, receive entries and
// destination tiles are one slice of shared tables: the same data as a `RepairGroup`, without a node
// allocation per member. A group's ready keys form a heap on its slice; placed members are dropped lazily
// from the top. The total of destinations, and so every receive slice bound, fits 32 bits
// (`RepairEndpoints`).
struct WalkGroups {
  std::vector<std::uint32_t> group_of;  // per place among the covered transfers
  // A group's slices, ready-key count and generation sit together, as a visit reads them all; one slot past
  // the last group closes the last slices.
  std::vector<GroupSlot> slots;
  std::vector<StaticKey> keys;
  std::vector<ReceiveEntry> receives;  // each group's sorted
  std::vector<std::uint16_t> tiles;    // each group's destination tiles, sorted

  [[nodiscard]] std::size_t count() const noexcept { return slots.size() - 1; }
};

// The slots of `count` groups, with the bounds of their key and receive slices.
std::vector<GroupSlot> group_slices(std::span<const PendingTransfer> transfers, const Covered& covered,
                                    std::span<const std::uint32_t> group_of, std::size_t count) {
  std::vector<GroupSlot> slots(count + 1);
  const std::size_t m = covered.size();
  for (std::size_t k = 0; k < m; ++k) {
    ++slots[group_of[k] + 1].key_begin;
    slots[group_of[k] + 1].receive_begin +=
        static_cast<std::uint32_t>(transfers[covered.member(k)].destinations.size());
  }
  for (std::size_t g = 0; g < count; ++g) {
    slots[g + 1].key_begin += slots[g].key_begin;
    slots[g + 1].receive_begin += slots[g].receive_begin;
  }
  return slots;
}

// Every receive of every member in its group's slice, each slice sorted.
std::vector<ReceiveEntry> group_receives(std::span<const PendingTransfer> transfers, const Covered& covered,
                                         const WalkGroups& groups) {
  std::vector<ReceiveEntry> receives(groups.slots[groups.count()].receive_begin);
  std::vector<std::uint32_t> fill(groups.count());
  for (std::size_t g = 0; g < groups.count(); ++g) fill[g] = groups.slots[g].receive_begin;
  const std::size_t m = covered.size();
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t i = covered.member(k);
    for (const auto& [tile, address] : transfers[i].destinations) {
      receives[fill[groups.group_of[k]]++] = {.receive = ReceiveEntry::receive_of(tile, address),
                                              .index = static_cast<std::uint32_t>(i)};
    }
  }
  for (std::size_t g = 0; g < groups.count(); ++g) {
    std::sort(receives.begin() + groups.slots[g].receive_begin,
              receives.begin() + groups.slots[g + 1].receive_begin);
  }
  return receives;
}

// The destination tiles of each group, sorted, as its first member lists them (every member has them), and
// the sending tiles its members share, into the groups' slots.
void fill_group_tiles(std::span<const PendingTransfer> transfers, const Covered& covered,
                      WalkGroups& groups) {
  std::uint32_t filled = 0;
  const std::size_t m = covered.size();
  for (std::size_t k = 0; k < m && filled < groups.count(); ++k) {
    const std::size_t i = covered.member(k);
    if (groups.group_of[k] != filled) continue;
    GroupSlot& slot = groups.slots[filled++];
    slot.tiles_begin = static_cast<std::uint32_t>(groups.tiles.size());
    slot.source = transfers[i].source;
    slot.partner = transfers[i].partner.value_or(0);
    slot.has_partner = transfers[i].partner.has_value();
    for (const auto& destination : transfers[i].destinations) groups.tiles.push_back(destination.first);
    std::sort(groups.tiles.begin() + slot.tiles_begin, groups.tiles.end());
  }
  ZEL_ENSURE(filled == groups.count(), "groups are numbered by first appearance");
  groups.slots[groups.count()].tiles_begin = static_cast<std::uint32_t>(groups.tiles.size());
}

// The groups of the transfers `covered` names, with no ready key yet.
WalkGroups walk_groups(std::span<const PendingTransfer> transfers, const Covered& covered) {
  SignatureGroups signatures =
      detail::endpoint_signature_groups(transfers, covered.members, std::vector<bool>(covered.size(), true));
  WalkGroups groups;
  groups.slots = group_slices(transfers, covered, signatures.group_of, signatures.count);
  groups.group_of = std::move(signatures.group_of);
  groups.keys.resize(covered.size());
  groups.receives = group_receives(transfers, covered, groups);
  fill_group_tiles(transfers, covered, groups);
  return groups;
}

// How a walk ended: its queue emptied, its policy stopped it, or a placement overflowed the cycle counter
// (where the whole walk keeps the incumbent at once).
enum class WalkStop : std::uint8_t { Emptied, Stopped, Overflowed };

// The repair walk over the transfers a `Covered` names: a list schedule simulated on the tiles' free cycles,
// receive pointers and pressure. Each group has one entry in a queue; a visit takes the top entry and places
// its group's best member if the entry still holds the group's best priority, and otherwise drops the entry
// (its group changed since, or has no ready member) or puts the fresh priority in its place. A placement
// releases its successors and gives the groups it touched fresh entries.
class RepairWalk {
 public:
  RepairWalk(const SchedulingProblem& problem, const RepairStatics& statics, const Covered& covered,
             bool local);
  // Not copied: its `RepairState` points into its own tables.
  RepairWalk(const RepairWalk&) = delete;
  RepairWalk& operator=(const RepairWalk&) = delete;

  // Visits until the queue empties, `policy` stops the walk or a placement overflows. Each visit first asks
  // `policy.visit(top, visits, placed)` (the top entry, the visits so far with this one, the placements
  // before it) whether to go on, and each placement is told to `policy.placed(index)`.
  template <class Policy>
  [[nodiscard]] WalkStop run(Policy& policy);

  [[nodiscard]] std::size_t visits() const noexcept { return visits_; }
  // Whether every transfer the walk covers is placed.
  [[nodiscard]] bool complete() const noexcept { return placed_order_.size() == covered_.size(); }
  // The transfers placed, in order.
  [[nodiscard]] std::vector<std::size_t> take_placed() noexcept { return std::move(placed_order_); }

 private:
  class Group;

  void add_ready(std::size_t index);
  [[nodiscard]] std::optional<RepairReady> best(std::size_t group);
  [[nodiscard]] bool place(const RepairReady& chosen);
  void release(std::size_t placed);

  const SchedulingProblem& problem_;
  const RepairStatics& statics_;
  const Covered covered_;
  const bool local_;
  std::vector<std::uint64_t> pressure_;  // per tile
  std::vector<TileFree> tile_free_;
  std::vector<std::optional<std::uint32_t>> next_receive_;
  RepairState state_;
  // Per place among the covered transfers: predecessors not yet placed, and whether placed.
  std::vector<std::uint32_t> remaining_;
  std::vector<bool> placed_;
  WalkGroups groups_;
  zel_platform::BucketHeap<QueueEntry, QueueLess, QueuePrimary> queue_;
  std::vector<std::size_t> placed_order_;
  std::size_t visits_ = 0;
  // Scratch space of a visit: the receive entries a group's best reads, and the groups a placement touched.
  std::vector<std::span<const ReceiveEntry>> continuing_;
  std::vector<std::size_t> touched_;
};

// One group of a walk as `group_best` reads it.
class RepairWalk::Group {
 public:
  Group(RepairWalk& walk, std::size_t g) noexcept
      : walk_(walk), slot_(walk.groups_.slots[g]), next_(walk.groups_.slots[g + 1]) {}

  // Drops the placed members from the top of the ready keys first.
  [[nodiscard]] std::optional<RepairReady> leader() noexcept {
    StaticKey* const first = walk_.groups_.keys.data() + slot_.key_begin;
    while (slot_.key_count > 0 && walk_.placed_[walk_.covered_.slot(first->index)]) {
      std::pop_heap(first, first + slot_.key_count, worse_static_key);
      --slot_.key_count;
    }
    if (slot_.key_count == 0) return std::nullopt;
    return first->ready();
  }
  [[nodiscard]] std::uint16_t source() const noexcept { return slot_.source; }
  [[nodiscard]] std::optional<std::uint16_t> partner() const noexcept {
    return slot_.has_partner ? std::optional(slot_.partner) : std::nullopt;
  }
  [[nodiscard]] std::span<const std::uint16_t> tiles() const noexcept {
    return {walk_.groups_.tiles.data() + slot_.tiles_begin, walk_.groups_.tiles.data() + next_.tiles_begin};
  }
  [[nodiscard]] std::span<const ReceiveEntry> receivers(std::uint16_t tile, std::uint32_t address) const {
    const ReceiveEntry* const first = walk_.groups_.receives.data() + slot_.receive_begin;
    const ReceiveEntry* const last = walk_.groups_.receives.data() + next_.receive_begin;
    const std::uint64_t receive = ReceiveEntry::receive_of(tile, address);
    const ReceiveEntry* const lower = std::lower_bound(
        first, last, receive, [](const ReceiveEntry& e, std::uint64_t value) { return e.receive < value; });
    const ReceiveEntry* upper = lower;
    while (upper != last && upper->receive == receive) ++upper;
    return {lower, upper};
  }
  [[nodiscard]] static std::size_t member(const ReceiveEntry& receive) noexcept { return receive.index; }
  [[nodiscard]] bool ready(std::size_t index) const noexcept {
    const std::size_t at = walk_.covered_.slot(index);
    return walk_.remaining_[at] == 0 && !walk_.placed_[at];
  }
  [[nodiscard]] auto destinations(std::size_t index) const noexcept {
    return walk_.statics_.endpoints.destinations(index);
  }

 private:
  RepairWalk& walk_;
  GroupSlot& slot_;
  const GroupSlot& next_;
};

RepairWalk::RepairWalk(const SchedulingProblem& problem, const RepairStatics& statics, const Covered& covered,
                       bool local)
    : problem_(problem),
      statics_(statics),
      covered_(covered),
      local_(local),
      pressure_(problem.endpoint_work),
      tile_free_(problem.tile_count),
      next_receive_(problem.tile_count),
      state_{.tile_free = tile_free_,
             .next_receive = next_receive_,
             .pressure = pressure_,
             .rank = statics.rank,
             .window_size = statics.window_size,
             .neighborhood = &statics.neighborhood},
      remaining_(covered.size()),
      placed_(covered.size(), false),
      groups_(walk_groups(problem.transfers, covered)) {
  const std::size_t m = covered_.size();
  for (std::size_t k = 0; k < m; ++k)
    remaining_[k] = static_cast<std::uint32_t>(problem.predecessors[covered_.member(k)].size());
  for (std::size_t k = 0; k < m; ++k) {
    if (remaining_[k] == 0) add_ready(covered_.member(k));
  }
  for (std::size_t g = 0; g < groups_.count(); ++g) {
    if (const auto found = best(g)) queue_.push(QueueEntry(*found, local_, static_cast<std::uint32_t>(g), 0));
  }
  placed_order_.reserve(m);
}

void RepairWalk::add_ready(std::size_t index) {
  GroupSlot& slot = groups_.slots[groups_.group_of[covered_.slot(index)]];
  StaticKey* const first = groups_.keys.data() + slot.key_begin;
  first[slot.key_count++] = StaticKey::of(repair_static_key(index, state_));
  std::push_heap(first, first + slot.key_count, worse_static_key);
}

std::optional<RepairReady> RepairWalk::best(std::size_t group) {
  Group view(*this, group);
  return group_best(state_, local_, view, continuing_);
}

// Places the transfer `chosen` names at its earliest start: its tiles are busy until its end, its receive
// pointers move past it and its endpoints' pressure drops. False on an overflow.
bool RepairWalk::place(const RepairReady& chosen) {
  const std::size_t t = chosen.index;
  const PendingTransfer& transfer = problem_.transfers[t];
  placed_[covered_.slot(t)] = true;
  const std::uint32_t words = transfer.width_adjusted_words();
  const auto end = zel_platform::checked_add(chosen.earliest_start, words);
  if (!end) return false;
  tile_free_[transfer.source].transmit = *end;
  if (transfer.partner) tile_free_[*transfer.partner].transmit = *end;
  if (transfer.words > zel_platform::ZEL21_MAX_ADDRESS_WORDS) return false;
  for (const auto& [tile, address] : transfer.destinations) {
    tile_free_[tile].receive = *end;
    next_receive_[tile] = zel_platform::checked_add(address, transfer.words * 4u);
  }
  transfer.for_each_tile([&](std::uint16_t tile) {
    pressure_[tile] = zel_platform::saturating_sub<std::uint64_t>(pressure_[tile], words);
  });
  placed_order_.push_back(t);
  return true;
}

// After placing `placed`: the successors it releases become ready, and its group and theirs get a fresh
// generation and entry. The top entry leaves the queue with this visit, and the first fresh entry takes its
// place.
void RepairWalk::release(std::size_t placed) {
  touched_.assign(1, groups_.group_of[covered_.slot(placed)]);
  for (const std::size_t successor : problem_.successors[placed]) {
    if (--remaining_[covered_.slot(successor)] == 0) {
      add_ready(successor);
      touched_.push_back(groups_.group_of[covered_.slot(successor)]);
    }
  }
  std::sort(touched_.begin(), touched_.end());
  touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
  bool top_queued = true;
  for (const std::size_t g : touched_) {
    const std::uint32_t generation = ++groups_.slots[g].generation;
    const auto fresh = best(g);
    if (!fresh) continue;
    const QueueEntry entry(*fresh, local_, static_cast<std::uint32_t>(g), generation);
    if (top_queued) {
      queue_.replace_top(entry);
      top_queued = false;
    } else {
      queue_.push(entry);
    }
  }
  if (top_queued) queue_.pop();
}

template <class Policy>
WalkStop RepairWalk::run(Policy& policy) {
  while (!queue_.empty()) {
    // The top leaves the queue at the end of this visit; where the visit pushes an entry, that entry takes
    // the top's place. Entries are distinct under a total order, so the queue pops the same sequence
    // whichever way it is kept.
    const QueueEntry top = queue_.top();
    ++visits_;
    if (!policy.visit(top, visits_, placed_order_.size())) return WalkStop::Stopped;
    if (top.generation != groups_.slots[top.group].generation) {
      queue_.pop();
      continue;
    }
    const std::optional<RepairReady> chosen = best(top.group);
    if (!chosen) {
      queue_.pop();
      continue;
    }
    if (const QueueEntry fresh(*chosen, local_, top.group, top.generation); !fresh.same_priority(top)) {
      queue_.replace_top(fresh);
      continue;
    }
    if (!place(*chosen)) return WalkStop::Overflowed;
    policy.placed(chosen->index);
    release(chosen->index);
  }
  return WalkStop::Emptied;
}

// The policy of a walk over the whole phase: a broader walk gives up once its visits pass its budget, or as
// soon as they are certain to (see `visits_bounded_below`); a local walk always answers. Each placement goes
// to the feed, if any.
class WholeBudget {
 public:
  WholeBudget(const SchedulingProblem& problem, bool local, OrderFeed* feed)
      : transfers_(problem.transfers.size()),
        budget_(broader_budget(transfers_)),
        limited_(!local),
        bounded_below_(!local && visits_bounded_below(problem)),
        feed_(feed) {}

  [[nodiscard]] bool visit(const QueueEntry& /*top*/, std::size_t visits, std::size_t placed) const noexcept {
    // This visit and one per placement left: `visits - 1 + (n - placed)` at least.
    const bool certain_to_exceed = bounded_below_ && visits + (transfers_ - placed) > budget_ + 1;
    return !((visits > budget_ && limited_) || certain_to_exceed);
  }
  void placed(std::size_t index) const {
    if (feed_ != nullptr) feed_->push(index);
  }

 private:
  std::size_t transfers_;
  std::size_t budget_;
  bool limited_;
  bool bounded_below_;
  OrderFeed* feed_;
};

// The policy of the counting walks of a broader walk's tile parts: they share their visits beyond their
// placements so far, published every `BATCH` visits. Every visit either places or adds one to that excess,
// so once it and the placements of the whole phase pass the budget, the whole walk is certain to give up,
// and the part stops.
class SharedExcess {
 public:
  static constexpr std::size_t BATCH = 1024;

  SharedExcess(std::atomic<std::size_t>& excess, std::size_t transfers)
      : excess_(excess), transfers_(transfers), budget_(broader_budget(transfers)) {}

  [[nodiscard]] bool visit(const QueueEntry& /*top*/, std::size_t visits, std::size_t placed) noexcept {
    if (visits % BATCH != 0) return true;
    // The visits before this one beyond the placements so far.
    const std::size_t excess = visits - 1 - placed;
    const std::size_t total =
        excess_.fetch_add(excess - published_, std::memory_order_relaxed) + (excess - published_);
    published_ = excess;
    return total + transfers_ <= budget_ + 1;
  }
  void placed(std::size_t /*index*/) const noexcept {}

 private:
  std::atomic<std::size_t>& excess_;
  std::size_t transfers_;
  std::size_t budget_;
  std::size_t published_ = 0;  // this part's excess published so far
};

// The policy of the recording walks of tile parts, which have no budget (counting settles it): the top entry
// of every visit, and whether the visit placed.
struct Recorder {
  std::vector<QueueEntry> tops;
  std::vector<bool> placing;

  [[nodiscard]] bool visit(const QueueEntry& top, std::size_t /*visits*/, std::size_t /*placed*/) {
    tops.push_back(top);
    placing.push_back(false);
    return true;
  }
  void placed(std::size_t /*index*/) { placing.back() = true; }
};

// What a repair found: an order; that the broader walk gave up on its budget; or, from tile parts alone,
// nothing certain, where the whole walk must run.
enum class Outcome : std::uint8_t { Order, GaveUp, Undecided };
struct Repair {
  Outcome outcome = Outcome::Undecided;
  std::vector<std::size_t> order;  // with `Outcome::Order`

  [[nodiscard]] static Repair of(std::vector<std::size_t> order) {
    return Repair{.outcome = Outcome::Order, .order = std::move(order)};
  }
  [[nodiscard]] static Repair keeping(std::span<const std::size_t> incumbent) {
    return of(std::vector<std::size_t>(incumbent.begin(), incumbent.end()));
  }
  [[nodiscard]] static Repair gave_up() { return Repair{.outcome = Outcome::GaveUp, .order = {}}; }
};

// The repair walk over the whole phase, each placement pushed to `feed` as it is made.
Repair whole_walk(const SchedulingProblem& problem, const RepairStatics& statics,
                  std::span<const std::size_t> incumbent_order, bool local, OrderFeed* feed) {
  const std::size_t n = problem.transfers.size();
  RepairWalk walk(problem, statics, Covered::every(n), local);
  WholeBudget budget(problem, local, feed);
  switch (walk.run(budget)) {
    case WalkStop::Emptied:
      log_finished(n, walk.visits(), local);
      return walk.complete() ? Repair::of(walk.take_placed()) : Repair::keeping(incumbent_order);
    case WalkStop::Stopped:
      log_gave_up(n);
      return Repair::gave_up();
    case WalkStop::Overflowed:
      return Repair::keeping(incumbent_order);
  }
  zel_platform::unreachable("a walk stops in one of three ways");
}

// Whether the broader walk of a phase in tile parts gives up, from the parts' counting walks side by side:
// gave up where the whole walk would; an order where every part placed all its members within the budget
// (the recording walks then find it); undecided where a part overflows or leaves members unplaced.
Outcome count_parts(const SchedulingProblem& problem, const RepairStatics& statics, const TileParts& parts) {
  const std::size_t n = problem.transfers.size();
  struct Count {
    WalkStop stop = WalkStop::Emptied;
    bool complete = false;
    std::size_t visits = 0;
  };
  std::atomic<std::size_t> excess{0};
  const std::vector<Count> counts = on_parts(problem, parts, [&](const Covered& covered) {
    RepairWalk walk(problem, statics, covered, /*local=*/false);
    SharedExcess shared(excess, n);
    const WalkStop stop = walk.run(shared);
    return Count{.stop = stop, .complete = walk.complete(), .visits = walk.visits()};
  });
  bool certain = false;
  std::size_t visits = 0;
  for (const Count& count : counts) {
    if (count.stop == WalkStop::Overflowed || (count.stop == WalkStop::Emptied && !count.complete))
      return Outcome::Undecided;
    certain = certain || count.stop == WalkStop::Stopped;
    visits = zel_platform::saturating_add(visits, count.visits);
  }
  return certain || visits > broader_budget(n) ? Outcome::GaveUp : Outcome::Order;
}

// A recording walk of one tile part: how it ended, its visits and its placements in order.
struct PartRecord {
  WalkStop stop = WalkStop::Emptied;
  Recorder visits;
  std::vector<std::size_t> placed;
};

// The parts' placements in the order of the whole walk, which visits the part whose top entry is the
// greatest next.
std::vector<std::size_t> merged_placements(std::span<const PartRecord> records, std::size_t transfers) {
  const auto later = [records](const std::pair<std::size_t, std::size_t>& a,
                               const std::pair<std::size_t, std::size_t>& b) {
    return QueueLess{}(records[a.first].visits.tops[a.second], records[b.first].visits.tops[b.second]);
  };
  std::priority_queue<std::pair<std::size_t, std::size_t>, std::vector<std::pair<std::size_t, std::size_t>>,
                      decltype(later)>
      heads(later);
  std::vector<std::size_t> placed(records.size(), 0);
  for (std::size_t p = 0; p < records.size(); ++p) {
    if (!records[p].visits.tops.empty()) heads.emplace(p, 0);
  }
  std::vector<std::size_t> order;
  order.reserve(transfers);
  while (!heads.empty()) {
    const auto [p, visit] = heads.top();
    heads.pop();
    const PartRecord& record = records[p];
    if (record.visits.placing[visit]) order.push_back(record.placed[placed[p]++]);
    if (visit + 1 < record.visits.tops.size()) heads.emplace(p, visit + 1);
  }
  return order;
}

// The repair walk of a phase in tile parts that share no tile, found side by side. A visit reads and changes
// only the state of its group's tiles, so each part's walk makes, in the same states, the visits the whole
// walk makes to its groups; and the whole walk's next visit is always that of the part whose top entry is the
// greatest. So the whole walk is the parts' visits merged by their top entries (entries are distinct under
// their order), and it makes their visits in all. Undecided when the parts cannot tell (a walk that would
// keep the incumbent at once, or a broader walk without its lower bound on visits), where the whole walk must
// run.
Repair walk_in_parts(const SchedulingProblem& problem, const RepairStatics& statics,
                     std::span<const std::size_t> incumbent_order, bool local, const TileParts& parts) {
  const std::size_t n = problem.transfers.size();
  if (!local) {
    // Counting first: the broader walk gives up exactly when the visits in all pass its budget, and then
    // no order is needed.
    if (!visits_bounded_below(problem)) return Repair{};
    const Outcome counted = count_parts(problem, statics, parts);
    if (counted == Outcome::Undecided) return Repair{};
    if (counted == Outcome::GaveUp) {
      log_gave_up(n);
      return Repair::gave_up();
    }
  }
  const std::vector<PartRecord> records = on_parts(problem, parts, [&](const Covered& covered) {
    RepairWalk walk(problem, statics, covered, local);
    PartRecord record;
    record.stop = walk.run(record.visits);
    record.placed = walk.take_placed();
    return record;
  });
  std::size_t visits = 0;
  for (const PartRecord& record : records) {
    if (record.stop != WalkStop::Emptied) return Repair{};
    visits += record.visits.tops.size();
  }
  std::vector<std::size_t> order = merged_placements(records, n);
  log_finished(n, visits, local);
  return order.size() == n ? Repair::of(std::move(order)) : Repair::keeping(incumbent_order);
}

}  // namespace

std::optional<std::vector<std::size_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, std::span<const std::size_t> incumbent_order,
    std::span<const std::optional<TransferPlacement>> placements, bool local, OrderFeed* feed,
    const TileParts* parts) {
  const std::optional<RepairStatics> statics = repair_statics(problem, incumbent_order, placements);
  Repair repair = statics ? Repair{} : Repair::keeping(incumbent_order);
  if (statics && parts != nullptr && parts->members.size() >= 2) {
    repair = walk_in_parts(problem, *statics, incumbent_order, local, *parts);
    // The parts' answer reaches the feed all at once.
    if (feed != nullptr && repair.outcome == Outcome::Order) {
      for (const std::size_t t : repair.order) feed->push(t);
    }
  }
  if (repair.outcome == Outcome::Undecided) {
    repair = whole_walk(problem, *statics, incumbent_order, local, feed);
  }
  std::optional<std::vector<std::size_t>> order;
  if (repair.outcome == Outcome::Order) order = std::move(repair.order);
  if (feed != nullptr) feed->finish(order);
  return order;
}

std::optional<std::vector<std::size_t>> critical_neighborhood_order(const SchedulingProblem& problem,
                                                                    const MaterializedSchedule& incumbent,
                                                                    bool local, OrderFeed* feed,
                                                                    const TileParts* parts) {
  return critical_neighborhood_order(problem, incumbent.order(), incumbent.placements(), local, feed, parts);
}

}  // namespace zel_codegen::exchange::order
