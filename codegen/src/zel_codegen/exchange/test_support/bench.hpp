// Synthetic 1472-tile exchange phases shared by the scheduling and lowering benchmarks: equal-size
// derangements, random sizes, multicasts of fanout 2 to 8 and a paired-eligible broadcast, about 16 transfers
// per tile each.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "zel_codegen/exchange/test_support.hpp"
#include "zel_codegen/exchange/types.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::exchange::test_support {

inline constexpr std::uint16_t TILES = zel_platform::ZEL21_TILE_COUNT;  // the full processor
// Transfers sent per tile in scenarios 0 and 1; the other two have loop counts of their own
// because a multicast reaches several receivers.
inline constexpr std::uint32_t ROUNDS = 16;

// The source tile doubles as the shard id, so transfers from one tile belong to one shard and
// different tiles never share one.
inline PendingTransfer bench_transfer(std::uint16_t source, std::uint32_t source_address,
                                      std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations,
                                      std::uint32_t words) {
  return test_support::ordinary_transfer(source, {source_address}, std::move(destinations), words,
                                         low::graph::BlockValueId(source));
}

// A permutation of the tiles without fixed points.
inline std::vector<std::uint16_t> derangement(zel_platform::CheckRng& rng) {
  std::vector<std::uint16_t> perm(TILES);
  std::iota(perm.begin(), perm.end(), std::uint16_t{0});
  for (std::size_t i = perm.size() - 1; i > 0; --i)
    std::swap(perm[i], perm[rng.uniform_inclusive<std::size_t>(0, i)]);
  for (std::size_t i = 0; i < perm.size(); ++i) {
    // The shuffle can leave tiles mapped to themselves. Swapping such an entry with its right
    // neighbour, wrapping at the end, clears it without making a new one, since the values are
    // distinct: {0, 2, 1} becomes {2, 0, 1}.
    if (perm[i] == i) std::swap(perm[i], perm[(i + 1) % perm.size()]);
  }
  return perm;
}

// Each receiving tile gets its own 2 KiB slot per incoming transfer.
struct Slots {
  std::vector<std::uint32_t> next = std::vector<std::uint32_t>(TILES, 0x40000);
  std::uint32_t take(std::uint16_t tile) {
    // 0x800 bytes hold 512 words of 4 bytes, the largest transfer `bench_phase` creates, so slots
    // on one tile can't overlap.
    const std::uint32_t address = next[tile];
    next[tile] += 0x800;
    return address;
  }
};

inline std::vector<PendingTransfer> bench_phase(int scenario) {
  // The seed depends on the scenario alone, so repeated calls build the same phase and timings
  // stay comparable.
  zel_platform::CheckRng rng(0x62656e6368 + static_cast<std::uint64_t>(scenario));
  std::vector<PendingTransfer> transfers;
  Slots slots;
  switch (scenario) {
    case 0:  // equal-size derangements
      for (std::uint32_t round = 0; round < ROUNDS; ++round) {
        const auto perm = derangement(rng);
        for (std::uint16_t t = 0; t < TILES; ++t) {
          transfers.push_back(
              bench_transfer(t, 0x10000 + 0x800 * round, {{perm[t], slots.take(perm[t])}}, 256));
        }
      }
      break;
    case 1:  // random sizes to random tiles
      for (std::uint32_t round = 0; round < ROUNDS; ++round) {
        for (std::uint16_t t = 0; t < TILES; ++t) {
          // Draws from one tile fewer and then steps over the sender: for t = 5, 4 stays 4 and 5
          // becomes 6. This needs no redraw and keeps the other tiles equally likely.
          auto r = rng.uniform<std::uint16_t>(0, TILES - 1);
          if (r >= t) ++r;
          transfers.push_back(bench_transfer(t, 0x10000 + 0x800 * round, {{r, slots.take(r)}},
                                             rng.uniform_inclusive<std::uint32_t>(1, 512)));
        }
      }
      break;
    case 2:  // multicasts of fanout 2 to 8; a tile sends 16 / fanout of them on average
      for (std::uint16_t t = 0; t < TILES; ++t) {
        for (std::uint32_t round = 0; round < 4; ++round) {
          const auto fanout = rng.uniform_inclusive<std::size_t>(2, 8);
          std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
          while (destinations.size() < fanout) {
            const auto r = rng.uniform<std::uint16_t>(0, TILES);
            // The rejection comes before `slots.take`, so a discarded draw uses up no address.
            if (r == t || std::any_of(destinations.begin(), destinations.end(),
                                      [r](const auto& d) { return d.first == r; })) {
              continue;
            }
            destinations.emplace_back(r, slots.take(r));
          }
          transfers.push_back(bench_transfer(t, 0x10000 + 0x800 * round, std::move(destinations), 256));
        }
      }
      break;
    default:  // paired-eligible broadcasts: every tile sends to 8 partner pairs at one 8-aligned address each
      for (std::uint16_t t = 0; t < TILES; ++t) {
        for (std::uint32_t round = 0; round < 8; ++round) {
          std::uint16_t pair;
          do {
            pair = static_cast<std::uint16_t>(2 * rng.uniform<std::uint16_t>(0, TILES / 2));
          } while (pair / 2 == t / 2);
          const auto partner = static_cast<std::uint16_t>(pair + 1);
          // Both tiles of a pair get one address, so their cursors move together; taking the
          // larger keeps this right even if they had drifted apart. Steps of 0x800 from 0x40000
          // keep it a multiple of 8.
          const std::uint32_t address = std::max(slots.next[pair], slots.next[partner]);
          slots.next[pair] = slots.next[partner] = address + 0x800;
          transfers.push_back(
              bench_transfer(t, 0x10000 + 0x800 * round, {{pair, address}, {partner, address}}, 256));
        }
      }
      break;
  }
  return transfers;
}

// Indexed by the scenario number of `bench_phase`, so the order must follow the switch; entry 3
// names the default branch.
inline const char* const BENCH_PHASE_NAMES[] = {"derangements", "random_sizes", "multicasts",
                                                "paired_broadcast"};

}  // namespace zel_codegen::exchange::test_support
