#include "zel_codegen/exchange/problem.hpp"

#include <algorithm>
#include <bit>
#include <compare>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <type_traits>

#include "zel_platform/arith.hpp"
#include "zel_platform/disjoint_sets.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/radix_sort.hpp"

namespace zel_codegen::exchange {

namespace {

// 16 bytes: a large phase has hundreds of thousands.
struct TransferAccess {
  std::uint32_t transfer = 0;
  std::uint32_t start = 0;
  std::uint64_t end : 63 = 0;
  std::uint64_t write : 1 = 0;
};

struct AccessFrontier {
  std::optional<std::size_t> last_writer;
  std::vector<std::size_t> readers;
};

void add_tile_edges(std::span<const TransferAccess> accesses,
                    std::vector<std::pair<std::size_t, std::size_t>>& edges,
                    std::vector<std::uint64_t>& boundaries, std::vector<AccessFrontier>& segments) {
  boundaries.clear();
  for (const TransferAccess& access : accesses) {
    boundaries.push_back(access.start);
    boundaries.push_back(access.end);
  }
  std::sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
  segments.assign(boundaries.empty() ? 0 : boundaries.size() - 1, AccessFrontier{});

  const auto locate = [&boundaries](std::uint64_t value, const char* what) {
    const auto it = std::lower_bound(boundaries.begin(), boundaries.end(), value);
    ZEL_ENSURE(it != boundaries.end() && *it == value, what);
    return static_cast<std::size_t>(it - boundaries.begin());
  };
  for (const TransferAccess& access : accesses) {
    const std::size_t first = locate(access.start, "access start is a boundary");
    const std::size_t last = locate(access.end, "access end is a boundary");
    for (std::size_t segment = first; segment < last; ++segment) {
      AccessFrontier& frontier = segments[segment];
      if (frontier.last_writer && *frontier.last_writer != access.transfer) {
        edges.emplace_back(*frontier.last_writer, access.transfer);
      }
      if (access.write) {
        for (const std::size_t reader : frontier.readers) {
          if (reader != access.transfer) edges.emplace_back(reader, access.transfer);
        }
        frontier.readers.clear();
        frontier.last_writer = access.transfer;
      } else if (frontier.readers.empty() || frontier.readers.back() != access.transfer) {
        frontier.readers.push_back(access.transfer);
      }
    }
  }
}

// A phase of this many transfers or more has setup steps worth a task each.
constexpr std::size_t SIDE_BY_SIDE_TRANSFERS = 4096;
// The tiles whose memory dependencies one task finds: runs of at least this many accesses, at most this
// many runs.
constexpr std::size_t DEPENDENCY_RUN_ACCESSES = 8192;
constexpr std::size_t DEPENDENCY_RUNS = 64;
// A phase placed side by side is cut into at most this many tile parts: each part's schedule keeps tables
// for every tile while it places, and this many keep the threads busy.
constexpr std::size_t MAX_PARTS = 32;

// Runs `first` and `second`: in turn on a smaller phase, side by side on a larger one.
template <class First, class Second>
void in_turn_or_side_by_side(std::size_t transfers, const First& first, const Second& second) {
  if (transfers < SIDE_BY_SIDE_TRANSFERS) {
    first();
    second();
    return;
  }
  zel_platform::pool::join(first, second);
}

}  // namespace

namespace {

// Every tile's accesses back to back, in the order a walk over the transfers meets them (the order the
// frontier replays them in): a count, then a fill, instead of a growing list per tile. Every edge has a write
// at one end (a read or a write after a write, a write after a read), so a tile that nothing writes has none
// and its reads are left out: a repeat's weights are read on their own tiles, once per iteration, and written
// elsewhere, and such reads made most of a large phase's accesses.
struct TileAccesses {
  std::vector<std::size_t> begin;  // tile t's accesses are [begin[t], begin[t + 1])
  std::vector<TransferAccess> accesses;

  [[nodiscard]] std::size_t count(std::size_t tile) const { return begin[tile + 1] - begin[tile]; }
  [[nodiscard]] std::span<const TransferAccess> of(std::size_t tile) const {
    return std::span<const TransferAccess>(accesses.data() + begin[tile], count(tile));
  }
};

TileAccesses tile_accesses(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  TileAccesses tiles;
  tiles.begin.assign(std::size_t{tile_count} + 1, 0);
  const auto checked = [&](std::uint16_t tile) {
    ZEL_ENSURE(tile < tile_count, "transfer tile is below the tile count");
    return tile;
  };
  // Writes are counted where they land, reads aside until it is known which tiles are written.
  std::vector<std::size_t> reads(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    reads[checked(transfer.source)] += transfer.source_addresses.size();
    for (const auto& destination : transfer.destinations) ++tiles.begin[checked(destination.first)];
  }
  std::vector<bool> written(tile_count, false);
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    written[tile] = tiles.begin[tile] != 0;
    if (written[tile]) tiles.begin[tile] += reads[tile];
  }
  std::size_t total = 0;
  for (std::size_t& begin : tiles.begin) total += std::exchange(begin, total);
  ZEL_ENSURE(transfers.size() <= 0xFFFFFFFFu, "transfer indices fit 32 bits");
  tiles.accesses.resize(total);
  std::vector<std::size_t> cursor(tiles.begin.begin(), tiles.begin.end() - 1);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const PendingTransfer& transfer = transfers[i];
    const std::uint64_t bytes = std::uint64_t{transfer.words} * 4;
    const auto index = static_cast<std::uint32_t>(i);
    if (written[transfer.source]) {
      for (const std::uint32_t address : transfer.source_addresses)
        tiles.accesses[cursor[transfer.source]++] = {
            .transfer = index, .start = address, .end = address + bytes, .write = 0};
    }
    for (const auto& [tile, address] : transfer.destinations)
      tiles.accesses[cursor[tile]++] = {
          .transfer = index, .start = address, .end = address + bytes, .write = 1};
  }
  return tiles;
}

// The dependency edges of the tiles [first, last), tile by tile.
std::vector<std::pair<std::size_t, std::size_t>> edges_of_tiles(const TileAccesses& tiles, std::size_t first,
                                                                std::size_t last) {
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> boundaries;
  std::vector<AccessFrontier> segments;
  for (std::size_t tile = first; tile < last; ++tile) {
    const auto tile_list = tiles.of(tile);
    // Only accesses that share a byte make an edge, and most tiles have none: nonempty ranges in order of
    // their starts (each start above its position in the list) share none when each starts at or after the
    // end of the one before, a check much cheaper than the segment replay.
    ZEL_ENSURE(tile_list.size() <= 0xFFFFFFFFu, "a tile's access positions fit 32 bits");
    starts.clear();
    for (std::size_t k = 0; k < tile_list.size(); ++k) {
      if (tile_list[k].start < tile_list[k].end)
        starts.push_back((std::uint64_t{tile_list[k].start} << 32) | k);
    }
    std::sort(starts.begin(), starts.end());
    bool shared = false;
    for (std::size_t k = 1; k < starts.size() && !shared; ++k) {
      shared = (starts[k] >> 32) < tile_list[static_cast<std::uint32_t>(starts[k - 1])].end;
    }
    if (shared) add_tile_edges(tile_list, edges, boundaries, segments);
  }
  return edges;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> memory_dependencies(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  const TileAccesses tiles = tile_accesses(transfers, tile_count);
  // Tiles are independent: runs of tiles of about equal access counts side by side, their edges gathered in
  // tile order (the sort below would hide any other order anyway).
  const std::vector<std::size_t> runs = zel_platform::pool::weighted_runs(
      tile_count, [&](std::size_t tile) { return tiles.count(tile); }, DEPENDENCY_RUN_ACCESSES,
      DEPENDENCY_RUNS);
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  if (runs.size() <= 2) {
    edges = edges_of_tiles(tiles, 0, tile_count);
  } else {
    const auto parts = zel_platform::pool::map_indices(
        runs.size() - 1, [&](std::size_t run) { return edges_of_tiles(tiles, runs[run], runs[run + 1]); });
    std::size_t count = 0;
    for (const auto& part : parts) count += part.size();
    edges.reserve(count);
    for (const auto& part : parts) edges.insert(edges.end(), part.begin(), part.end());
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return edges;
}

TileParts tile_parts(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                     std::size_t max_parts) {
  ZEL_ENSURE(max_parts > 0 && transfers.size() <= 0xFFFFFFFFu, "parts are asked for and indexable");
  // Tiles joined by union-find, one transfer at a time; a component is known by its representative tile.
  zel_platform::DisjointSets tiles(tile_count);
  TileParts parts;
  for (const PendingTransfer& transfer : transfers) {
    if (transfer.destinations.size() >= 2) parts.multicast = true;
    transfer.for_each_tile([&](std::uint16_t tile) {
      ZEL_ENSURE(tile < tile_count, "transfer tile is below the tile count");
      tiles.unite(transfer.source, tile);
    });
  }
  // Components numbered by first appearance, then placed largest first on the least loaded part (ties to
  // the earlier component and the lower part), so the parts depend only on the transfers.
  constexpr std::uint32_t NONE = 0xFFFFFFFFu;
  std::vector<std::uint32_t> component_of_root(tile_count, NONE);
  std::vector<std::uint32_t> component_of(transfers.size());
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    std::uint32_t& component = component_of_root[tiles.find(transfers[i].source)];
    if (component == NONE) {
      component = static_cast<std::uint32_t>(sizes.size());
      sizes.push_back(0);
    }
    component_of[i] = component;
    ++sizes[component];
  }
  const std::size_t part_count = std::min(max_parts, sizes.size());
  std::vector<std::uint32_t> by_size(sizes.size());
  for (std::uint32_t c = 0; c < by_size.size(); ++c) by_size[c] = c;
  std::stable_sort(by_size.begin(), by_size.end(),
                   [&sizes](std::uint32_t a, std::uint32_t b) { return sizes[a] > sizes[b]; });
  std::vector<std::uint32_t> part_of_component(sizes.size());
  std::vector<std::size_t> loads(part_count, 0);
  for (const std::uint32_t component : by_size) {
    const auto least = std::min_element(loads.begin(), loads.end());
    part_of_component[component] = static_cast<std::uint32_t>(least - loads.begin());
    *least += sizes[component];
  }
  parts.members.resize(part_count);
  parts.tiles.resize(part_count);
  for (std::size_t p = 0; p < part_count; ++p) parts.members[p].reserve(loads[p]);
  parts.positions.resize(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    std::vector<std::uint32_t>& members = parts.members[part_of_component[component_of[i]]];
    parts.positions[i] = static_cast<std::uint32_t>(members.size());
    members.push_back(static_cast<std::uint32_t>(i));
  }
  for (std::size_t t = 0; t < tile_count; ++t) {
    const std::uint32_t component = component_of_root[tiles.find(static_cast<std::uint32_t>(t))];
    if (component != NONE) parts.tiles[part_of_component[component]].push_back(static_cast<std::uint16_t>(t));
  }
  return parts;
}

std::optional<TileParts> side_by_side_parts(std::span<const PendingTransfer> transfers,
                                            std::uint16_t tile_count,
                                            const zel_exchange::Topology& topology) {
  if (transfers.size() < SIDE_BY_SIDE_TRANSFERS) return std::nullopt;
  for (const PendingTransfer& transfer : transfers) {
    if (transfer.width != ExchangeItemWidth::Paired64) continue;
    const auto lane = topology.paired_logical(transfer.source);
    if (!lane.has_value() || transfer.partner != *lane) return std::nullopt;
  }
  TileParts parts = tile_parts(transfers, tile_count, MAX_PARTS);
  if (parts.members.size() < 2) return std::nullopt;
  return parts;
}

namespace {

// The groups of the endpoint signatures met so far, numbered by first appearance. Equal signatures are found
// through a hash table of the groups (a lookup only, never walked), keyed by a packed prefix that settles a
// signature of at most one destination; only a group of several destinations keeps its sorted tiles, to
// compare in full.
class SignatureTable {
 public:
  // The group of the signature of `prefix` (and, with `several` destinations, the `sorted` tiles); a
  // signature not met before opens the next group.
  std::uint32_t group(std::uint64_t prefix, std::span<const std::uint32_t> sorted, bool several) {
    Entry& entry = find(hash_of(prefix, sorted), prefix, sorted, several);
    if (entry.group != NONE) return entry.group;
    ZEL_ENSURE(count_ < NONE, "signature groups fit 32 bits");
    entry = {.prefix = prefix, .group = static_cast<std::uint32_t>(count_++), .tiles = NONE};
    if (several) {
      ZEL_ENSURE(tiles_.size() < NONE, "grouped tiles fit 32 bits");
      entry.tiles = static_cast<std::uint32_t>(tiles_.size());
      tiles_.push_back(static_cast<std::uint32_t>(sorted.size()));
      tiles_.insert(tiles_.end(), sorted.begin(), sorted.end());
    }
    // At most half full: grow and place every group again.
    if (2 * count_ > table_.size()) grow();
    return static_cast<std::uint32_t>(count_ - 1);
  }

  [[nodiscard]] std::size_t count() const noexcept { return count_; }

 private:
  static constexpr std::uint32_t NONE = NO_SIGNATURE_GROUP;
  struct Entry {
    std::uint64_t prefix = 0;    // sender, partner, first destination tile, destination count
    std::uint32_t group = NONE;  // NONE marks a free slot
    std::uint32_t tiles = NONE;  // where its sorted tiles start in `tiles_`, after their count
  };

  static std::uint64_t hash_of(std::uint64_t prefix, std::span<const std::uint32_t> list) {
    std::uint64_t h = prefix;
    for (const std::uint32_t tile : list) h = std::rotl(h, 17) ^ (tile * 0x9E3779B97F4A7C15u);
    return h * 0xD6E8FEB86659FD93u;
  }
  [[nodiscard]] std::span<const std::uint32_t> tiles_at(std::uint32_t at) const {
    return std::span<const std::uint32_t>(tiles_.data() + at + 1, tiles_[at]);
  }
  Entry& find(std::uint64_t hash, std::uint64_t prefix, std::span<const std::uint32_t> list, bool several) {
    for (std::size_t slot = hash >> (64 - bits_);; slot = (slot + 1) & (table_.size() - 1)) {
      Entry& entry = table_[slot];
      if (entry.group == NONE) return entry;
      if (entry.prefix != prefix) continue;
      if (!several) return entry;
      const auto other = tiles_at(entry.tiles);
      if (std::equal(other.begin(), other.end(), list.begin(), list.end())) return entry;
    }
  }
  void grow() {
    std::vector<Entry> old = std::exchange(table_, std::vector<Entry>(2 * table_.size()));
    ++bits_;
    for (const Entry& moved : old) {
      if (moved.group == NONE) continue;
      const auto list = moved.tiles != NONE ? tiles_at(moved.tiles) : std::span<const std::uint32_t>();
      for (std::size_t slot = hash_of(moved.prefix, list) >> (64 - bits_);;
           slot = (slot + 1) & (table_.size() - 1)) {
        if (table_[slot].group == NONE) {
          table_[slot] = moved;
          break;
        }
      }
    }
  }

  std::vector<Entry> table_ = std::vector<Entry>(std::size_t{1} << 10);
  std::size_t bits_ = 10;
  std::vector<std::uint32_t> tiles_;  // per group of several destinations: the count, then the tiles
  std::size_t count_ = 0;
};

// The packed prefix of a transfer's signature: sender, partner, first destination tile and destination
// count; with several destinations, `sorted` gets their tiles in order (and is emptied otherwise).
std::uint64_t signature_prefix(const PendingTransfer& transfer, std::vector<std::uint32_t>& sorted) {
  const bool several = transfer.destinations.size() >= 2;
  sorted.clear();
  if (several) {
    for (const auto& destination : transfer.destinations) sorted.push_back(destination.first);
    std::sort(sorted.begin(), sorted.end());
  }
  const std::uint64_t partner = transfer.partner ? std::uint64_t{*transfer.partner} + 1 : 0;
  const std::uint64_t first_tile =
      transfer.destinations.empty()
          ? 0
          : std::uint64_t{several ? sorted.front() : transfer.destinations.front().first} + 1;
  const std::uint64_t count = std::min<std::uint64_t>(transfer.destinations.size(), 0x3FFF);
  return (std::uint64_t{transfer.source} << 48) | (partner << 31) | (first_tile << 14) | count;
}

}  // namespace

SignatureGroups detail::endpoint_signature_groups(std::span<const PendingTransfer> transfers,
                                                  std::span<const std::uint32_t> members,
                                                  const std::vector<bool>& included) {
  // One walk in index order: a transfer joins the group of an equal signature met before, or opens the next
  // group, so groups are numbered by first appearance.
  const std::size_t n = members.empty() ? transfers.size() : members.size();
  std::vector<std::uint32_t> group_of(n, NO_SIGNATURE_GROUP);
  SignatureTable table;
  std::vector<std::uint32_t> sorted;  // the current transfer's tiles
  for (std::size_t i = 0; i < n; ++i) {
    if (!included[i]) continue;
    const PendingTransfer& transfer = transfers[members.empty() ? i : members[i]];
    const std::uint64_t prefix = signature_prefix(transfer, sorted);
    group_of[i] = table.group(prefix, sorted, transfer.destinations.size() >= 2);
  }
  return SignatureGroups{.group_of = std::move(group_of), .count = table.count()};
}

void OrderFeed::push(std::size_t index) {
  ZEL_ENSURE(pushed_ < items_.size(), "an order feed holds at most its capacity");
  items_[pushed_++] = index;
  if (pushed_ % BATCH == 0) {
    word_.store(pushed_, std::memory_order_release);
    word_.notify_all();
  }
}

void OrderFeed::finish(const std::optional<std::vector<std::size_t>>& order) {
  const bool complete =
      order && std::equal(order->begin(), order->end(), items_.begin(), items_.begin() + pushed_);
  word_.store(pushed_ | ENDED | (complete ? COMPLETE : 0), std::memory_order_release);
  word_.notify_all();
}

std::optional<std::size_t> OrderFeed::at(std::size_t k) const {
  for (;;) {
    const std::uint64_t word = word_.load(std::memory_order_acquire);
    // A withdrawn order stops its reader at once, whatever it has read.
    if ((word & ENDED) != 0 && (word & COMPLETE) == 0) return std::nullopt;
    if (k < (word & COUNT)) return items_[k];
    if ((word & ENDED) != 0) return std::nullopt;
    word_.wait(word, std::memory_order_acquire);
  }
}

SchedulingProblem::SchedulingProblem(std::span<const PendingTransfer> transfers_in,
                                     std::uint16_t tile_count_in)
    : transfers(transfers_in), tile_count(tile_count_in), endpoint_work(tile_count_in, 0) {
  const std::size_t n = transfers.size();
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  const auto find_edges = [&] { edges = memory_dependencies(transfers, tile_count); };
  // The empty lists are mostly fresh memory to fault in, and the work one walk of the transfers: both go
  // beside the edges on a large phase.
  const auto set_up = [&] {
    predecessors.resize(n);
    successors.resize(n);
    for (const PendingTransfer& transfer : transfers) {
      const std::uint64_t words = transfer.width_adjusted_words();
      transfer.for_each_tile([&](std::uint16_t tile) {
        ZEL_ENSURE(tile < tile_count, "transfer tile is below the tile count");
        endpoint_work[tile] = zel_platform::saturating_add(endpoint_work[tile], words);
      });
    }
  };
  in_turn_or_side_by_side(n, find_edges, set_up);
  if (!edges.empty()) {
    // Each list at its final size up front, not grown edge by edge.
    std::vector<std::uint32_t> before(n, 0);
    std::vector<std::uint32_t> after(n, 0);
    for (const auto& [earlier, later] : edges) {
      ++after[earlier];
      ++before[later];
    }
    for (std::size_t i = 0; i < n; ++i) {
      predecessors[i].reserve(before[i]);
      successors[i].reserve(after[i]);
    }
  }
  for (const auto& [earlier, later] : edges) {
    predecessors[later].push_back(earlier);
    successors[earlier].push_back(later);
  }
}

// Exactness of the lazy, grouped queue (the pop sequence equals that of an eager scan of every ready entry
// refreshed against the current availability, as long as availability only grows):
// - Stale keys are optimistic. Availability cycles only grow and remaining work only shrinks between
//   refreshes, so a stored entry never orders below its fresh value. When the refreshed top equals the stored
//   top, no other entry's fresh value can exceed it, and it is the eager choice.
// - A group holds initially ready transfers with one endpoint signature (sender, partner, destination tiles
//   in order). Its members have no predecessors, so their dependency-ready cycle stays 0; sharing every tile,
//   they refresh to the same ready cycle and endpoint work and have the same receiver count and sender. They
//   differ only in words and index, which never change, so their static rank is their fresh order and the
//   group's best member is its eager choice. Only that member sits in the main heap; the member promoted
//   after a pop inherits the popped entry's fresh ready cycle and keeps the group's initial endpoint work.
// Every heap operation is the one the plain record heap would make, on keys that compare alike, so the pop
// sequence is that heap's whatever the availability does.
TransferScheduler::TransferScheduler(const SchedulingProblem& problem)
    : transfers_(problem.transfers),
      successors_(&problem.successors),
      tile_count_(problem.tile_count),
      remaining_work_(problem.endpoint_work) {
  set_up(problem);
}

// A part shares no tile with the rest, and dependencies join only transfers that share a tile, so its
// transfers' fresh keys depend on its own placements alone. While availability only grows, every scheduler
// serves its least fresh key (see above): the whole problem's scheduler serves, at each step, the least of
// the parts' next keys, and each part's transfers in the order its own scheduler serves them.
TransferScheduler::TransferScheduler(const SchedulingProblem& problem, std::span<const std::uint32_t> members,
                                     std::span<const std::uint32_t> positions, bool multicast)
    : transfers_(problem.transfers),
      members_(members),
      positions_(positions),
      successors_(&problem.successors),
      tile_count_(problem.tile_count),
      remaining_work_(problem.endpoint_work),
      has_multicast_(multicast) {
  ZEL_ENSURE(!members.empty() && positions.size() == transfers_.size(),
             "a part has transfers and its positions cover every transfer");
  set_up(problem);
}

void TransferScheduler::set_up(const SchedulingProblem& problem) {
  // Positions: the scheduler's own list of transfers, which `index_at` maps to the problem's.
  const std::size_t n = members_.empty() ? transfers_.size() : members_.size();
  ZEL_ENSURE(n <= NO_GROUP && transfers_.size() <= NO_GROUP, "transfer ranks fit 32 bits");

  // The ranking writes the per-rank tables and the grouping of the initially ready transfers the per-transfer
  // ones, each allocating its own (fresh memory to fault in, as much as the work on a large phase): on a
  // large phase they run side by side.
  SignatureGroups signatures;
  const auto group = [&] {
    remaining_predecessors_.resize(n);
    std::vector<bool> ready(n);
    for (std::size_t i = 0; i < n; ++i) {
      remaining_predecessors_[i] = problem.predecessors[index_at(i)].size();
      ready[i] = remaining_predecessors_[i] == 0;
    }
    signatures = detail::endpoint_signature_groups(transfers_, members_, ready);
    ready_cycles_.assign(n, 0);
    group_of_.assign(n, NO_GROUP);
  };
  const auto rank = [&] { this->rank(n); };
  in_turn_or_side_by_side(n, rank, group);

  // Group the initially ready transfers by endpoint signature, numbered in order of first appearance; the
  // main heap starts with every group's best member, in group order.
  groups_.resize(signatures.count);
  for (const std::uint32_t g : signatures.group_of) {
    if (g != NO_SIGNATURE_GROUP) ++groups_[g].end;
  }
  std::uint32_t offset = 0;
  for (ReadyGroup& group : groups_) {
    group.begin = group.next = offset;
    offset += group.end;
    group.end = group.begin;
  }
  group_members_.resize(offset);
  for (std::size_t rank = 0; rank < n; ++rank) {
    const std::uint32_t g = signatures.group_of[index_of_[rank]];
    if (g == NO_SIGNATURE_GROUP) continue;
    group_members_[groups_[g].end++] = static_cast<std::uint32_t>(rank);
    group_of_[rank] = g;
  }
  set_up_tracking();
  for (ReadyGroup& group : groups_) group.endpoint_work = endpoint_work_of(group_members_[group.begin]);
  if (has_multicast_) {
    std::vector<QueueKey> tops;
    tops.reserve(groups_.size());
    for (const ReadyGroup& group : groups_)
      tops.push_back(key(0, group.endpoint_work, group_members_[group.begin]));
    ready_ = zel_platform::BinaryHeap<QueueKey, ServedLater>(std::move(tops));
  } else {
    std::vector<std::uint64_t> tops;
    tops.reserve(groups_.size());
    for (const ReadyGroup& group : groups_) tops.push_back(flat_key(0, group_members_[group.begin]));
    flat_ready_ = detail::ReadyBuckets(tops, n);
  }
}

void TransferScheduler::rank(std::size_t n) {
  // Static ranks: more receivers, larger words, smaller sender, smaller index first; without a multicast,
  // larger work before all of these (see `flat_key`). Stable radix passes, the work's last, over keys read
  // in one walk of the transfers; the slots are then filled once, in rank order.
  struct Ranked {
    std::uint64_t key = 0;
    std::uint32_t index = 0;
  };
  std::vector<Ranked> ranked(n);
  std::vector<std::uint64_t> inverted_work(n);
  std::uint64_t least_inverted_work = ~std::uint64_t{0};
  for (std::size_t i = 0; i < n; ++i) {
    const PendingTransfer& transfer = transfers_[index_at(i)];
    ZEL_ENSURE(transfer.destinations.size() <= 0xFFFF, "receivers fit tile count");
    if (transfer.destinations.size() >= 2) has_multicast_ = true;
    transfer.for_each_tile(
        [&](std::uint16_t tile) { ZEL_ENSURE(tile < tile_count_, "transfer tile is below the tile count"); });
    const std::uint64_t receivers = 0xFFFF - transfer.destinations.size();
    const std::uint64_t words = 0xFFFFFFFFu - transfer.width_adjusted_words();
    ranked[i] = {.key = (receivers << 48) | (words << 16) | transfer.source,
                 .index = static_cast<std::uint32_t>(i)};
    // The work `current_endpoint_work` gives the transfer's slot, summed in the same order; it ranks only
    // without a multicast, known at the end of the walk.
    std::uint64_t work = remaining_work_[transfer.source];
    if (transfer.partner) work = zel_platform::saturating_add(work, remaining_work_[*transfer.partner]);
    for (const auto& destination : transfer.destinations)
      work = zel_platform::saturating_add(work, remaining_work_[destination.first]);
    inverted_work[i] = ~work;
    least_inverted_work = std::min(least_inverted_work, ~work);
  }
  std::vector<Ranked> scratch;
  zel_platform::radix_sort_by_key(std::span<Ranked>(ranked), scratch,
                                  [](const Ranked& r) { return static_cast<std::uint32_t>(r.key); });
  zel_platform::radix_sort_by_key(std::span<Ranked>(ranked), scratch,
                                  [](const Ranked& r) { return static_cast<std::uint32_t>(r.key >> 32); });
  if (!has_multicast_) {
    for (Ranked& r : ranked) r.key = inverted_work[r.index];
    zel_platform::radix_sort_by_key(std::span<Ranked>(ranked), scratch,
                                    [](const Ranked& r) { return static_cast<std::uint32_t>(r.key); });
    // Works below 2^32 (as a rule) leave every upper half the same: that pass would keep the order.
    if ((least_inverted_work >> 32) != 0xFFFFFFFFu) {
      zel_platform::radix_sort_by_key(std::span<Ranked>(ranked), scratch, [](const Ranked& r) {
        return static_cast<std::uint32_t>(r.key >> 32);
      });
    }
  }
  rank_of_.resize(n);
  slots_.resize(n);
  index_of_.resize(n);
  for (std::size_t rank = 0; rank < n; ++rank) {
    const std::uint32_t index = ranked[rank].index;
    const PendingTransfer& transfer = transfers_[index_at(index)];
    rank_of_[index] = static_cast<std::uint32_t>(rank);
    Slot& slot = slots_[rank];
    index_of_[rank] = index;
    slot.sender = transfer.source;
    slot.partner = transfer.partner.value_or(transfer.source);
    slot.has_partner = transfer.partner.has_value() ? 1 : 0;
    slot.receivers = static_cast<std::uint16_t>(transfer.destinations.size());
    ZEL_ENSURE(receive_tiles_.size() < 0x80000000u, "further receivers fit 31 bits");
    slot.receive_begin = static_cast<std::uint32_t>(receive_tiles_.size()) & 0x7FFFFFFFu;
    if (!transfer.destinations.empty()) slot.first_receiver = transfer.destinations.front().first;
    for (std::size_t d = 1; d < transfer.destinations.size(); ++d)
      receive_tiles_.push_back(transfer.destinations[d].first);
  }
}

std::uint64_t TransferScheduler::current_endpoint_work(const Slot& slot) const {
  std::uint64_t work = remaining_work_[slot.sender];
  if (slot.has_partner) work = zel_platform::saturating_add(work, remaining_work_[slot.partner]);
  if (slot.receivers > 0) {
    work = zel_platform::saturating_add(work, remaining_work_[slot.first_receiver]);
    for (std::uint32_t d = 1; d < slot.receivers; ++d)
      work = zel_platform::saturating_add(work, remaining_work_[receive_tiles_[slot.receive_begin + d - 1]]);
  }
  return work;
}

std::uint32_t TransferScheduler::tile_ready(const Slot& slot, std::span<const TileFree> tile_free) const {
  std::uint32_t cycle = std::max(tile_free[slot.sender].transmit, tile_free[slot.partner].transmit);
  if (slot.receivers > 0) {
    cycle = std::max(cycle, tile_free[slot.first_receiver].receive);
    for (std::uint32_t d = 1; d < slot.receivers; ++d)
      cycle = std::max(cycle, tile_free[receive_tiles_[slot.receive_begin + d - 1]].receive);
  }
  return cycle;
}

std::uint32_t TransferScheduler::ready_cycle(const Slot& slot, std::span<const TileFree> tile_free) const {
  return std::max(slot.release, tile_ready(slot, tile_free));
}

// Tracking pays from this many transfers, with on average at least this many destinations: below, the stored
// keys mostly stay fresh, and following every change of the tiles costs more than the refreshes it saves.
constexpr std::size_t TRACKED_TRANSFERS = 512;
constexpr std::size_t TRACKED_DESTINATIONS = 4;

void TransferScheduler::set_up_tracking() {
  const std::size_t n = slots_.size();
  if (!has_multicast_ || n < TRACKED_TRANSFERS || receive_tiles_.size() + n < TRACKED_DESTINATIONS * n)
    return;
  // A tracked work changes by the differences of the tile works, which equals the saturating sum read
  // afresh only while no sum saturates: every sum stays below the total work times the most times a tile
  // appears in one transfer (at most 2^17).
  std::uint64_t total = 0;
  for (const std::uint64_t work : remaining_work_) total = zel_platform::saturating_add(total, work);
  if (total >= (std::uint64_t{1} << 46)) return;
  tracked_ = true;
  transmit_begin_.assign(std::size_t{tile_count_} + 1, 0);
  receive_begin_.assign(std::size_t{tile_count_} + 1, 0);
  const auto for_each_lane = [&](const Slot& slot, auto&& transmit, auto&& receive) {
    transmit(slot.sender);
    if (slot.has_partner) transmit(slot.partner);
    if (slot.receivers == 0) return;
    receive(slot.first_receiver);
    for (std::uint32_t d = 1; d < slot.receivers; ++d) receive(receive_tiles_[slot.receive_begin + d - 1]);
  };
  for (const Slot& slot : slots_) {
    for_each_lane(
        slot, [&](std::uint16_t tile) { ++transmit_begin_[tile + 1]; },
        [&](std::uint16_t tile) { ++receive_begin_[tile + 1]; });
  }
  std::partial_sum(transmit_begin_.begin(), transmit_begin_.end(), transmit_begin_.begin());
  std::partial_sum(receive_begin_.begin(), receive_begin_.end(), receive_begin_.begin());
  transmit_ranks_.resize(transmit_begin_.back());
  receive_ranks_.resize(receive_begin_.back());
  std::vector<std::uint32_t> transmit_fill(transmit_begin_.begin(), transmit_begin_.end() - 1);
  std::vector<std::uint32_t> receive_fill(receive_begin_.begin(), receive_begin_.end() - 1);
  tracked_work_.resize(n);
  for (std::uint32_t rank = 0; rank < n; ++rank) {
    for_each_lane(
        slots_[rank], [&](std::uint16_t tile) { transmit_ranks_[transmit_fill[tile]++] = rank; },
        [&](std::uint16_t tile) { receive_ranks_[receive_fill[tile]++] = rank; });
    tracked_work_[rank] = current_endpoint_work(slots_[rank]);
  }
}

void TransferScheduler::track(std::span<const TileFree> tile_free) {
  if (!tracking_started_) {
    tracking_started_ = true;
    tracked_free_.assign(tile_free.begin(), tile_free.begin() + tile_count_);
    tracked_tile_ready_.resize(slots_.size());
    for (std::size_t rank = 0; rank < slots_.size(); ++rank)
      tracked_tile_ready_[rank] = tile_ready(slots_[rank], tile_free);
    return;
  }
  // A lane that moved later raises the ranks that read it; one that moved earlier (a transfer placed in an
  // earlier gap) has each of its ranks read afresh once every lane is up to date.
  fell_ranks_.clear();
  const auto follow = [&](std::uint32_t& seen, std::uint32_t now, std::span<const std::uint32_t> ranks) {
    if (now > seen) {
      for (const std::uint32_t rank : ranks)
        tracked_tile_ready_[rank] = std::max(tracked_tile_ready_[rank], now);
    } else {
      fell_ranks_.insert(fell_ranks_.end(), ranks.begin(), ranks.end());
    }
    seen = now;
  };
  // A placement changes a few lanes: runs of unchanged tiles are skipped a block at a time.
  constexpr std::size_t BLOCK = 32;
  for (std::size_t tile = 0; tile < tile_count_; ++tile) {
    if (tile % BLOCK == 0) {
      const std::size_t length = std::min<std::size_t>(BLOCK, tile_count_ - tile);
      if (std::memcmp(&tracked_free_[tile], &tile_free[tile], length * sizeof(TileFree)) == 0) {
        tile += length - 1;
        continue;
      }
    }
    TileFree& seen = tracked_free_[tile];
    const TileFree& now = tile_free[tile];
    if (seen.transmit == now.transmit && seen.receive == now.receive) continue;
    if (seen.transmit != now.transmit) {
      follow(seen.transmit, now.transmit,
             std::span(transmit_ranks_)
                 .subspan(transmit_begin_[tile], transmit_begin_[tile + 1] - transmit_begin_[tile]));
    }
    if (seen.receive != now.receive) {
      follow(seen.receive, now.receive,
             std::span(receive_ranks_)
                 .subspan(receive_begin_[tile], receive_begin_[tile + 1] - receive_begin_[tile]));
    }
  }
  for (const std::uint32_t rank : fell_ranks_)
    tracked_tile_ready_[rank] = tile_ready(slots_[rank], tile_free);
}

TransferScheduler::QueueKey TransferScheduler::refreshed(const QueueKey& entry,
                                                         std::span<const TileFree> tile_free) const {
  const std::uint32_t rank = entry.rank();
  const Slot& slot = slots_[rank];
  if (tracked_) return key(std::max(slot.release, tracked_tile_ready_[rank]), tracked_work_[rank], rank);
  const std::uint64_t work = has_multicast_ ? current_endpoint_work(slot) : entry.endpoint_work();
  return key(ready_cycle(slot, tile_free), work, rank);
}

std::uint64_t TransferScheduler::refreshed(std::uint64_t entry, std::span<const TileFree> tile_free) const {
  const std::uint32_t rank = flat_rank(entry);
  return flat_key(ready_cycle(slots_[rank], tile_free), rank);
}

void TransferScheduler::push_ready(std::size_t position, std::uint32_t ready_cycle) {
  const std::uint32_t rank = rank_of_[position];
  Slot& slot = slots_[rank];
  slot.release = ready_cycles_[position];
  if (has_multicast_) {
    ready_.push(key(ready_cycle, endpoint_work_of(rank), rank));
  } else {
    flat_ready_.push(flat_key(ready_cycle, rank));
  }
}

std::optional<std::pair<std::size_t, std::uint32_t>> TransferScheduler::next(
    std::span<const TileFree> tile_free) {
  // Every tile of every transfer is below the tile count.
  ZEL_ENSURE(tile_free.size() >= tile_count_, "transfer tile is inside the availability table");
  if (tracked_) track(tile_free);
  return has_multicast_ ? serve(ready_, tile_free) : serve(flat_ready_, tile_free);
}

template <class Queue>
std::optional<std::pair<std::size_t, std::uint32_t>> TransferScheduler::serve(
    Queue& queue, std::span<const TileFree> tile_free) {
  constexpr bool flat = std::is_same_v<std::remove_cvref_t<decltype(queue.top())>, std::uint64_t>;
  // Refreshing every entry at once pays after this many single refreshes (`length / (4 log2 length)`,
  // rounded up); the length stays put while the queue refreshes.
  const std::size_t length = queue.size();
  const std::size_t refresh_all_after =
      length >= 128 ? (length + 4 * zel_platform::ilog2(length) - 1) / (4 * zel_platform::ilog2(length))
                    : std::numeric_limits<std::size_t>::max();
  std::size_t refreshes = 0;
  while (!queue.empty()) {
    const auto top = queue.top();
    const auto fresh = refreshed(top, tile_free);
    if (fresh == top) {
      std::uint32_t rank = 0;
      std::uint32_t ready = 0;
      if constexpr (flat) {
        rank = flat_rank(top);
        ready = flat_ready_cycle(top);
      } else {
        rank = top.rank();
        ready = top.ready_cycle();
      }
      const std::size_t position = index_of_[rank];
      const std::size_t index = index_at(position);
      // The rest of the served entry is static: `last_served` reads it from the transfer when asked.
      last_served_ = {.rank = rank, .ready_cycle = ready, .work = endpoint_work_of(rank)};
      if (const std::uint32_t g = group_of_[rank]; g != NO_GROUP) {
        ReadyGroup& group = groups_[g];
        ZEL_ENSURE(group.next < group.end && group_members_[group.next] == rank, "nonempty ready group");
        if (++group.next < group.end) {
          if constexpr (flat) {
            queue.replace_top(flat_key(flat_ready_cycle(fresh), group_members_[group.next]));
          } else {
            queue.replace_top(key(fresh.ready_cycle(), group.endpoint_work, group_members_[group.next]));
          }
        } else {
          (void)queue.pop();
        }
      } else {
        (void)queue.pop();
      }
      return std::pair{index, ready_cycles_[position]};
    }
    if (++refreshes >= refresh_all_after) {
      if constexpr (flat) {
        queue.edit_all([&](std::uint64_t& entry) { entry = refreshed(entry, tile_free); });
      } else {
        for (auto& entry : queue.entries_mut()) entry = refreshed(entry, tile_free);
        queue.rebuild();
      }
    } else {
      queue.replace_top(fresh);
    }
  }
  return std::nullopt;
}

ReadyTransfer TransferScheduler::last_served() const {
  const std::size_t index = index_at(index_of_[last_served_.rank]);
  const PendingTransfer& transfer = transfers_[index];
  return ReadyTransfer{.ready_cycle = last_served_.ready_cycle,
                       .endpoint_work = last_served_.work,
                       .receivers = static_cast<std::uint16_t>(transfer.destinations.size()),
                       .words = transfer.width_adjusted_words(),
                       .sender = transfer.source,
                       .index = index};
}

void TransferScheduler::complete(std::size_t index, std::uint32_t end_cycle) {
  ++completed_;
  const PendingTransfer& transfer = transfers_[index];
  if (has_multicast_) {
    const std::uint64_t words = transfer.width_adjusted_words();
    transfer.for_each_tile([&](std::uint16_t tile) {
      const std::uint64_t before = remaining_work_[tile];
      remaining_work_[tile] = zel_platform::saturating_sub(before, words);
      if (!tracked_) return;
      const std::uint64_t fall = before - remaining_work_[tile];
      for (std::uint32_t i = transmit_begin_[tile]; i < transmit_begin_[tile + 1]; ++i)
        tracked_work_[transmit_ranks_[i]] -= fall;
      for (std::uint32_t i = receive_begin_[tile]; i < receive_begin_[tile + 1]; ++i)
        tracked_work_[receive_ranks_[i]] -= fall;
    });
  }
  for (const std::size_t successor : (*successors_)[index]) {
    const std::size_t position = position_of(successor);
    ZEL_ENSURE(members_.empty() || members_[position] == successor, "a part holds its transfers' successors");
    ready_cycles_[position] = std::max(ready_cycles_[position], end_cycle);
    if (--remaining_predecessors_[position] == 0) push_ready(position, ready_cycles_[position]);
  }
}

}  // namespace zel_codegen::exchange
