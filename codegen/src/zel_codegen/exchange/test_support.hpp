// Builders shared by the exchange tests and benchmarks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "zel_codegen/exchange/problem.hpp"
#include "zel_codegen/exchange/snapshot.hpp"
#include "zel_codegen/exchange/types.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::exchange::test_support {

// An ordinary 32-bit transfer of `words` words from `source_addresses` on tile `source`, with its memory
// elements filled in.
inline PendingTransfer ordinary_transfer(
    std::uint16_t source, std::vector<std::uint32_t> source_addresses,
    std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations, std::uint32_t words,
    low::graph::BlockValueId source_shard = low::graph::BlockValueId(0)) {
  PendingTransfer t{.source = source,
                    .destinations = std::move(destinations),
                    .source_addresses = std::move(source_addresses),
                    .source_elements = {},
                    .partner = std::nullopt,
                    .source_shard = source_shard,
                    .source_offset = 0,
                    .words = words,
                    .width = ExchangeItemWidth::Ordinary32};
  t.refresh_source_elements();
  return t;
}

// The same from the one address `source_address`, in the argument order the scheduling tests use.
inline PendingTransfer transfer(std::uint16_t source,
                                std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations,
                                std::uint32_t source_address, std::uint32_t words) {
  return ordinary_transfer(source, {source_address}, std::move(destinations), words);
}

// A stored transfer of a scheduling problem: `words` words from `source_addresses` on tile `source`, 32-bit
// unless `paired`.
inline ExchangeScheduleTransfer stored_transfer(std::uint16_t source,
                                                std::vector<ExchangeScheduleDestination> destinations,
                                                std::vector<std::uint32_t> source_addresses,
                                                std::uint32_t words, bool paired = false) {
  return {.source = source,
          .source_addresses = std::move(source_addresses),
          .destinations = std::move(destinations),
          .words = words,
          .width = paired ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Ordinary32};
}

// A phase on 8 tiles whose greedy order encodes only with incremental instruction-alignment validation. Each
// transfer moves slot s of its sender (0x10000 + 128 s) to slot s of its destinations (0x40000 + 128 s).
inline ExchangeScheduleProblem alignment_retry_problem() {
  struct Row {
    std::uint16_t sender;
    std::uint32_t slot;
    std::vector<std::uint16_t> tiles;
    std::uint32_t words;
  };
  const Row table[] = {{3, 3, {5, 6}, 10}, {0, 7, {4, 5, 6, 7}, 4}, {2, 8, {4, 6}, 9},
                       {2, 9, {6, 7}, 13}, {0, 10, {5, 6, 7}, 15},  {2, 12, {4, 5, 6, 7}, 10},
                       {1, 17, {6}, 18},   {2, 18, {5, 6, 7}, 2}};
  ExchangeScheduleProblem problem{.phase = low::graph::ExchangePhaseId(0), .transfers = {}};
  for (const Row& row : table) {
    std::vector<ExchangeScheduleDestination> destinations;
    for (const std::uint16_t tile : row.tiles) destinations.push_back({tile, 0x40000 + 128 * row.slot});
    problem.transfers.push_back(
        stored_transfer(row.sender, std::move(destinations), {0x10000 + 128 * row.slot}, row.words));
  }
  return problem;
}

// The transfers of a problem of ordinary 32-bit transfers as `ordinary_transfer` builds them (all from
// shard 0), without the checks of `pending_from_problem`.
inline std::vector<PendingTransfer> ordinary_transfers(const ExchangeScheduleProblem& problem) {
  std::vector<PendingTransfer> pending;
  pending.reserve(problem.transfers.size());
  for (const ExchangeScheduleTransfer& stored : problem.transfers) {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
    for (const ExchangeScheduleDestination& destination : stored.destinations)
      destinations.emplace_back(destination.tile, destination.address);
    pending.push_back(
        ordinary_transfer(stored.source, stored.source_addresses, std::move(destinations), stored.words));
  }
  return pending;
}

// Logical tiles 0..tile_count−1 of the Q500 order, as stand-alone scheduling uses them.
inline zel_exchange::Topology q500_prefix(std::uint16_t tile_count) {
  const zel_exchange::Topology full = zel_exchange::Topology::q500();
  const auto& ids = full.physical_ids();
  return zel_exchange::Topology::create(std::vector<std::uint16_t>(ids.begin(), ids.begin() + tile_count))
      .value();
}

// A random phase on `tiles` tiles (even, at least 4) of every transfer shape: point-to-point, multicast,
// loopback multicast of any word count, double-width, several source addresses.
inline ExchangeScheduleProblem random_schedule_problem(zel_platform::CheckRng& rng,
                                                       low::graph::ExchangePhaseId phase,
                                                       std::uint16_t tiles) {
  ExchangeScheduleProblem problem{.phase = phase, .transfers = {}};
  const auto n = rng.uniform_inclusive<std::size_t>(1, 24);
  for (std::size_t i = 0; i < n; ++i) {
    const auto sender = rng.uniform<std::uint16_t>(0, tiles);
    const std::uint32_t slot = 0x200 * static_cast<std::uint32_t>(i);
    std::vector<ExchangeScheduleDestination> destinations;
    bool paired = false;
    std::uint32_t words = rng.uniform_inclusive<std::uint32_t>(1, 96);
    switch (rng.uniform<int>(0, 4)) {
      case 0:  // point to point
        destinations.push_back(
            {static_cast<std::uint16_t>((sender + 1 + rng.uniform<std::uint16_t>(0, tiles - 1)) % tiles),
             0x40000 + slot});
        break;
      case 1: {  // multicast, possibly back to the sender in another element
        const bool loopback = rng.coin();
        // Any count, also the one that puts the loopback teardown on the send's second cycle (scheduling
        // fails on it unless the transfer is split first).
        if (loopback) destinations.push_back({sender, 0x98000 + slot});
        for (std::uint16_t t = 0; t < tiles && destinations.size() < 3; ++t) {
          if (t != sender && rng.coin()) destinations.push_back({t, 0x40000 + slot});
        }
        for (std::uint16_t t = 0; destinations.size() < 2; ++t) {
          const bool taken = t == sender || std::any_of(destinations.begin(), destinations.end(),
                                                        [t](const auto& d) { return d.tile == t; });
          if (!taken) destinations.push_back({t, 0x40000 + slot});
        }
        break;
      }
      case 2: {  // double width to one partner pair that excludes the sender's pair
        const auto pair = static_cast<std::uint16_t>(
            2 * ((sender / 2 + 1 + rng.uniform<std::uint16_t>(0, tiles / 2 - 1)) % (tiles / 2)));
        destinations = {{pair, 0x48000 + slot}, {static_cast<std::uint16_t>(pair + 1), 0x48000 + slot}};
        paired = true;
        words = 2 * rng.uniform_inclusive<std::uint32_t>(64, 128);
        break;
      }
      default:  // point to point with a second iteration's source address
        destinations.push_back({static_cast<std::uint16_t>((sender + 1) % tiles), 0x40000 + slot});
        break;
    }
    std::vector<std::uint32_t> sources{0x10000 + slot};
    if (!paired && rng.coin()) sources.push_back(0x20000 + slot);
    problem.transfers.push_back(
        stored_transfer(sender, std::move(destinations), std::move(sources), words, paired));
  }
  return problem;
}

// What a reference ready queue in the tests keeps beside its queue, as the scheduler does: the predecessors
// each transfer still waits for, its release cycle, and the endpoint work left on each tile (it shrinks only
// in phases with a multicast).
class ReadyBookkeeping {
 public:
  explicit ReadyBookkeeping(const SchedulingProblem& problem)
      : problem_(problem),
        remaining_(problem.transfers.size()),
        release_(problem.transfers.size(), 0),
        work_(problem.endpoint_work) {
    for (std::size_t i = 0; i < remaining_.size(); ++i) {
      remaining_[i] = problem.predecessors[i].size();
      if (problem.transfers[i].destinations.size() >= 2) multicast_ = true;
    }
  }

  [[nodiscard]] const SchedulingProblem& problem() const { return problem_; }
  [[nodiscard]] std::size_t size() const { return remaining_.size(); }
  [[nodiscard]] bool ready(std::size_t index) const { return remaining_[index] == 0; }
  [[nodiscard]] std::uint32_t release(std::size_t index) const { return release_[index]; }
  [[nodiscard]] bool multicast() const { return multicast_; }

  // The endpoint work left on the tiles of transfer `index`.
  [[nodiscard]] std::uint64_t work_of(std::size_t index) const {
    std::uint64_t work = 0;
    problem_.transfers[index].for_each_tile(
        [&](std::uint16_t tile) { work = zel_platform::saturating_add(work, work_[tile]); });
    return work;
  }

  // Transfer `index` ended at `end`: calls `released(successor)` for each successor it was the last wait of.
  template <class Released>
  void complete(std::size_t index, std::uint32_t end, Released&& released) {
    const PendingTransfer& transfer = problem_.transfers[index];
    if (multicast_) {
      transfer.for_each_tile([&](std::uint16_t tile) {
        work_[tile] =
            zel_platform::saturating_sub(work_[tile], std::uint64_t{transfer.width_adjusted_words()});
      });
    }
    for (const std::size_t successor : problem_.successors[index]) {
      release_[successor] = std::max(release_[successor], end);
      if (--remaining_[successor] == 0) released(successor);
    }
  }

 private:
  const SchedulingProblem& problem_;
  std::vector<std::size_t> remaining_;
  std::vector<std::uint32_t> release_;
  std::vector<std::uint64_t> work_;
  bool multicast_ = false;
};

}  // namespace zel_codegen::exchange::test_support
