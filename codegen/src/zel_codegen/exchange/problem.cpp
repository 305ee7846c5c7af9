#include "zel_codegen/exchange/problem.hpp"

#include <algorithm>
#include <compare>
#include <functional>
#include <numeric>

#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/radix_sort.hpp"

namespace zel_codegen::exchange {

namespace {

struct TransferAccess {
  std::size_t transfer;
  std::uint64_t start;
  std::uint64_t end;
  bool write;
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

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> memory_dependencies(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  std::vector<std::vector<TransferAccess>> per_tile(tile_count);
  const auto tile_list = [&](std::uint16_t tile) -> std::vector<TransferAccess>& {
    ZEL_ENSURE(tile < tile_count, "transfer tile is below the tile count");
    return per_tile[tile];
  };
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const PendingTransfer& transfer = transfers[i];
    const std::uint64_t bytes = std::uint64_t{transfer.words} * 4;
    auto& sender = tile_list(transfer.source);
    for (const std::uint32_t address : transfer.source_addresses) {
      sender.push_back({i, address, address + bytes, false});
    }
    for (const auto& [tile, address] : transfer.destinations) {
      tile_list(tile).push_back({i, address, address + bytes, true});
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  std::vector<std::uint64_t> boundaries;
  std::vector<AccessFrontier> segments;
  for (const auto& accesses : per_tile) {
    if (!accesses.empty()) add_tile_edges(accesses, edges, boundaries, segments);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return edges;
}

SignatureGroups detail::endpoint_signature_groups(std::span<const PendingTransfer> transfers,
                                                  const std::vector<bool>& included) {
  // The destination tiles of every included transfer, sorted, back to back; then the included transfers
  // sorted by a packed prefix of their signature, the full signature on equal prefixes, and the index last,
  // so that each group is one run whose first member is its first appearance. No allocation per transfer,
  // unlike a map keyed by the signature; the prefix settles most comparisons without reading the tile lists.
  const std::size_t n = transfers.size();
  std::vector<std::size_t> begin(n + 1, 0);
  std::vector<std::uint16_t> tiles;
  struct Member {
    std::uint64_t prefix = 0;  // sender, partner, first destination tile, destination count
    std::size_t index = 0;
  };
  std::vector<Member> members;
  for (std::size_t i = 0; i < n; ++i) {
    begin[i] = tiles.size();
    if (!included[i]) continue;
    const PendingTransfer& transfer = transfers[i];
    for (const auto& destination : transfer.destinations) tiles.push_back(destination.first);
    std::sort(tiles.begin() + static_cast<std::ptrdiff_t>(begin[i]), tiles.end());
    const std::uint64_t partner = transfer.partner ? std::uint64_t{*transfer.partner} + 1 : 0;
    const std::uint64_t first_tile = transfer.destinations.empty() ? 0 : std::uint64_t{tiles[begin[i]]} + 1;
    const std::uint64_t count = std::min<std::uint64_t>(transfer.destinations.size(), 0x3FFF);
    members.push_back(
        {.prefix = (std::uint64_t{transfer.source} << 48) | (partner << 31) | (first_tile << 14) | count,
         .index = i});
  }
  begin[n] = tiles.size();
  const auto tiles_of = [&](std::size_t i) {
    return std::span<const std::uint16_t>(tiles.data() + begin[i], begin[i + 1] - begin[i]);
  };
  // Only called on equal prefixes: the sender and partner agree already.
  const auto tile_order = [&](const Member& a, const Member& b) {
    const auto p = tiles_of(a.index);
    const auto q = tiles_of(b.index);
    return std::lexicographical_compare_three_way(p.begin(), p.end(), q.begin(), q.end());
  };
  // Two stable radix passes order the members by prefix and keep index order within equal prefixes; only a
  // run of equal prefixes of transfers with several destinations still needs its tile lists compared.
  std::vector<Member> scratch;
  zel_platform::radix_sort_by_key(std::span<Member>(members), scratch,
                                  [](const Member& m) { return static_cast<std::uint32_t>(m.prefix); });
  zel_platform::radix_sort_by_key(std::span<Member>(members), scratch,
                                  [](const Member& m) { return static_cast<std::uint32_t>(m.prefix >> 32); });
  for (std::size_t first = 0; first < members.size();) {
    std::size_t last = first + 1;
    while (last < members.size() && members[last].prefix == members[first].prefix) ++last;
    if (last - first > 1 && (members[first].prefix & 0x3FFF) > 1) {
      std::stable_sort(members.begin() + static_cast<std::ptrdiff_t>(first),
                       members.begin() + static_cast<std::ptrdiff_t>(last),
                       [&](const Member& a, const Member& b) { return tile_order(a, b) < 0; });
    }
    first = last;
  }
  // Each run of equal signatures is a group; groups are numbered by their smallest index, in index order.
  constexpr std::size_t UNSET = static_cast<std::size_t>(-1);
  std::vector<std::size_t> run_of(n, UNSET);
  std::size_t runs = 0;
  for (std::size_t r = 0; r < members.size(); ++r) {
    if (r > 0 && (members[r - 1].prefix != members[r].prefix || tile_order(members[r - 1], members[r]) != 0))
      ++runs;
    run_of[members[r].index] = runs;
  }
  if (!members.empty()) ++runs;
  std::vector<std::size_t> number(runs, UNSET);
  SignatureGroups groups{.group_of = std::vector<std::optional<std::size_t>>(n), .count = 0};
  for (std::size_t i = 0; i < n; ++i) {
    if (run_of[i] == UNSET) continue;
    std::size_t& g = number[run_of[i]];
    if (g == UNSET) g = groups.count++;
    groups.group_of[i] = g;
  }
  return groups;
}

SchedulingProblem::SchedulingProblem(std::span<const PendingTransfer> transfers_in,
                                     std::uint16_t tile_count_in)
    : transfers(transfers_in),
      tile_count(tile_count_in),
      predecessors(transfers_in.size()),
      successors(transfers_in.size()),
      endpoint_work(tile_count_in, 0) {
  for (const auto& [earlier, later] : memory_dependencies(transfers, tile_count)) {
    predecessors[later].push_back(earlier);
    successors[earlier].push_back(later);
  }
  for (const PendingTransfer& transfer : transfers) {
    const std::uint64_t words = transfer.width_adjusted_words();
    transfer.for_each_tile([&](std::uint16_t tile) {
      ZEL_ENSURE(tile < tile_count, "transfer tile is below the tile count");
      endpoint_work[tile] = zel_platform::saturating_add(endpoint_work[tile], words);
    });
  }
}

// Exactness of the lazy, grouped queue (the pop sequence equals that of an eager scan of every ready entry
// refreshed against the current availability):
// - Stale keys are optimistic. Availability cycles only grow and remaining work only shrinks between
//   refreshes, so a stored entry never orders below its fresh value. When the refreshed top equals the stored
//   top, no other entry's fresh value can exceed it, and it is the eager choice.
// - A group holds initially ready transfers with one endpoint signature (sender, partner, destination tiles
// in
//   order). Its members have no predecessors, so their dependency-ready cycle stays 0; sharing every tile,
//   they refresh to the same ready cycle and endpoint work and have the same receiver count and sender. They
//   differ only in words and index, which never change, so the group heap's order is the members' fresh order
//   and its top is the group's eager choice. Only that top sits in the main heap; the member promoted after a
//   pop inherits the popped entry's fresh ready cycle and keeps an optimistic endpoint work.
TransferScheduler::TransferScheduler(const SchedulingProblem& problem)
    : transfers_(problem.transfers),
      successors_(&problem.successors),
      remaining_work_(problem.endpoint_work),
      remaining_predecessors_(problem.transfers.size()),
      ready_cycles_(problem.transfers.size(), 0),
      group_of_(problem.transfers.size()) {
  for (std::size_t i = 0; i < transfers_.size(); ++i) {
    remaining_predecessors_[i] = problem.predecessors[i].size();
    if (transfers_[i].destinations.size() >= 2) has_multicast_ = true;
  }

  // Group the initially ready entries by endpoint signature, numbered in order of first appearance.
  const SignatureGroups groups = endpoint_signature_groups(
      transfers_, [this](std::size_t i) { return remaining_predecessors_[i] == 0; });
  std::vector<std::vector<ReadyTransfer>> members(groups.count);
  for (std::size_t i = 0; i < transfers_.size(); ++i) {
    if (!groups.group_of[i]) continue;
    members[*groups.group_of[i]].push_back(ready_entry(i, 0));
  }
  group_of_ = groups.group_of;
  ready_groups_.reserve(members.size());
  std::vector<ReadyTransfer> tops;
  tops.reserve(members.size());
  for (auto& group : members) {
    tops.push_back(ready_groups_.emplace_back(std::move(group)).top());
  }
  ready_ = zel_platform::BinaryHeap<ReadyTransfer>(std::move(tops));
}

std::uint64_t TransferScheduler::current_endpoint_work(const PendingTransfer& transfer) const {
  std::uint64_t work = 0;
  transfer.for_each_tile([&](std::uint16_t tile) {
    ZEL_ENSURE(tile < remaining_work_.size(), "transfer tile is below the tile count");
    work = zel_platform::saturating_add(work, remaining_work_[tile]);
  });
  return work;
}

ReadyTransfer TransferScheduler::ready_entry(std::size_t index, std::uint32_t ready_cycle) const {
  const PendingTransfer& transfer = transfers_[index];
  ZEL_ENSURE(transfer.destinations.size() <= 0xFFFF, "receivers fit tile count");
  return {.ready_cycle = ready_cycle,
          .endpoint_work = current_endpoint_work(transfer),
          .receivers = static_cast<std::uint16_t>(transfer.destinations.size()),
          .words = transfer.width_adjusted_words(),
          .sender = transfer.source,
          .index = index};
}

void TransferScheduler::push_ready(std::size_t index, std::uint32_t ready_cycle) {
  ready_.push(ready_entry(index, ready_cycle));
}

ReadyTransfer TransferScheduler::refresh(const ReadyTransfer& entry,
                                         std::span<const TileFree> tile_free) const {
  const PendingTransfer& transfer = transfers_[entry.index];
  const auto free_of = [&](std::uint16_t tile) -> const TileFree& {
    ZEL_ENSURE(tile < tile_free.size(), "transfer tile is inside the availability table");
    return tile_free[tile];
  };
  ReadyTransfer refreshed = entry;
  std::uint32_t cycle = std::max(ready_cycles_[entry.index], free_of(transfer.source).transmit);
  if (transfer.partner) cycle = std::max(cycle, free_of(*transfer.partner).transmit);
  for (const auto& destination : transfer.destinations)
    cycle = std::max(cycle, free_of(destination.first).receive);
  refreshed.ready_cycle = cycle;
  if (has_multicast_) refreshed.endpoint_work = current_endpoint_work(transfer);
  return refreshed;
}

std::optional<std::pair<std::size_t, std::uint32_t>> TransferScheduler::next(
    std::span<const TileFree> tile_free) {
  std::size_t refreshes = 0;
  while (!ready_.empty()) {
    const ReadyTransfer refreshed = refresh(ready_.top(), tile_free);
    if (refreshed == ready_.top()) {
      const std::size_t index = refreshed.index;
      if (const auto group = group_of_[index]) {
        auto& heap = ready_groups_[*group];
        (void)heap.pop();
        if (!heap.empty()) {
          ReadyTransfer promoted = heap.top();
          promoted.ready_cycle = refreshed.ready_cycle;
          ready_.replace_top(promoted);
        } else {
          (void)ready_.pop();
        }
      } else {
        (void)ready_.pop();
      }
      return std::pair{index, ready_cycles_[index]};
    }
    ++refreshes;
    const std::size_t length = ready_.size();
    if (length >= 128 && refreshes * 4 * zel_platform::ilog2(length) >= length) {
      for (ReadyTransfer& entry : ready_.entries_mut()) entry = refresh(entry, tile_free);
      ready_.rebuild();
    } else {
      ready_.replace_top(refreshed);
    }
  }
  return std::nullopt;
}

void TransferScheduler::complete(std::size_t index, std::uint32_t end_cycle) {
  ++completed_;
  const PendingTransfer& transfer = transfers_[index];
  if (has_multicast_) {
    const std::uint64_t words = transfer.width_adjusted_words();
    transfer.for_each_tile([&](std::uint16_t tile) {
      ZEL_ENSURE(tile < remaining_work_.size(), "transfer tile is below the tile count");
      remaining_work_[tile] = zel_platform::saturating_sub(remaining_work_[tile], words);
    });
  }
  for (const std::size_t successor : (*successors_)[index]) {
    ready_cycles_[successor] = std::max(ready_cycles_[successor], end_cycle);
    if (--remaining_predecessors_[successor] == 0) push_ready(successor, ready_cycles_[successor]);
  }
}

}  // namespace zel_codegen::exchange
