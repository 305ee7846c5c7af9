// Schedule equality: seeded random phases of every transfer shape, scheduled fresh and replayed, reduced to
// one digest of every finished row word, horizon, selected kind, chosen width and placement order. The digest
// was recorded before the scheduling core was made faster; any change to a schedule changes it.
#include <algorithm>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "zel_codegen/exchange/optimize.hpp"
#include "zel_codegen/exchange/reuse/detail.hpp"
#include "zel_codegen/exchange/test_support.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/hash.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::exchange {
namespace {

using zel_codegen::low::graph::ExchangePhaseId;
using zel_platform::testing::IsOk;

// The snapshot tests' shapes as ordinary transfers: point to point, multicast (with loopback), broadcasts to
// partner pairs that may be sent double width, and transfers with a second source address.
std::vector<PendingTransfer> random_phase(zel_platform::CheckRng& rng, std::uint16_t tiles, std::size_t n) {
  // Transfer i draws from the shared generator in a fixed order, and some draws happen only on
  // certain branches. Adding, dropping or reordering a draw changes every later transfer and
  // phase, and with them the recorded digest.
  std::vector<PendingTransfer> transfers;
  for (std::size_t i = 0; i < n; ++i) {
    const auto sender = rng.uniform<std::uint16_t>(0, tiles);
    // Each transfer gets its own 0x400-byte step within the address regions, so ordinary blocks of
    // at most 160 words, 640 bytes, never run into the next transfer's.
    const std::uint32_t slot = 0x400 * static_cast<std::uint32_t>(i);
    std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
    std::uint32_t words = rng.uniform_inclusive<std::uint32_t>(1, 160);
    bool pairable = false;
    switch (rng.uniform<int>(0, 4)) {
      case 0:
        // The offset 1 + draw lies in 1..tiles-1, so the receiver is never the sender: with 8
        // tiles and sender 7, draw 0 gives tile 0 and draw 6 gives tile 6.
        destinations.emplace_back(
            static_cast<std::uint16_t>((sender + 1 + rng.uniform<std::uint16_t>(0, tiles - 1)) % tiles),
            0x40000 + slot);
        break;
      case 1: {
        if (rng.coin()) {
          // The loopback copy goes to a region above all the source and other destination
          // addresses used here, so it cannot overlap the block it copies.
          destinations.emplace_back(sender, 0x98000 + slot);
          if (words >= 26 && words <= 30) words += 5;  // keeps the loopback encodable
        }
        for (std::uint16_t t = 0; t < tiles && destinations.size() < 4; ++t) {
          if (t != sender && rng.below(4) == 0) destinations.emplace_back(t, 0x40000 + slot);
        }
        // Tops the list up to two destinations with the lowest free tiles when the random pass
        // chose too few. It ends because a phase has at least 8 tiles.
        for (std::uint16_t t = 0; destinations.size() < 2; ++t) {
          const bool taken = t == sender || std::any_of(destinations.begin(), destinations.end(),
                                                        [t](const auto& d) { return d.first == t; });
          if (!taken) destinations.emplace_back(t, 0x40000 + slot);
        }
        break;
      }
      case 2: {
        // Works on pair indices, so the receivers are tiles 2k and 2k+1 of a pair other than the
        // sender's. With 8 tiles and sender 5, which is in pair 2, draw 2 gives pair (2+1+2) % 4 =
        // 1, tiles 2 and 3.
        const auto pair = static_cast<std::uint16_t>(
            2 * ((sender / 2 + 1 + rng.uniform<std::uint16_t>(0, tiles / 2 - 1)) % (tiles / 2)));
        destinations = {{pair, 0x48000 + slot}, {static_cast<std::uint16_t>(pair + 1), 0x48000 + slot}};
        // Replaces the earlier draw with an even count of 128 to 320 words, since a paired payload
        // needs at least 128 words and an even number of them.
        words = 2 * rng.uniform_inclusive<std::uint32_t>(64, 160);
        pairable = true;
        break;
      }
      default:
        destinations.emplace_back(static_cast<std::uint16_t>((sender + 1) % tiles), 0x40000 + slot);
        break;
    }
    std::vector<std::uint32_t> sources{0x10000 + slot};
    if (!pairable && rng.coin()) sources.push_back(0x20000 + slot);
    transfers.push_back(test_support::ordinary_transfer(sender, std::move(sources), std::move(destinations),
                                                        words, low::graph::BlockValueId(i)));
  }
  return transfers;
}

void digest(zel_platform::FastHasher& hasher, const ScheduledPending& scheduled) {
  // Finishing the builder yields the row words themselves, so the digest covers what the tiles
  // would run and not just the placement.
  const auto programs = scheduled.optimized.schedule.builder().finish();
  ASSERT_THAT(programs, IsOk());
  for (const auto& program : programs->programs) {
    // The size in front of the words marks where each program starts, and the 0xFFFFFFFF marker
    // keeps a tile without a program distinct from one with an empty program.
    hasher.write_u64(program ? program->size() : 0xFFFFFFFFu);
    if (program)
      for (const std::uint32_t word : *program) hasher.write_u64(word);
  }
  hasher.write_u64(programs->event_cycles);
  hasher.write_u64(scheduled.optimized.schedule.horizon());
  hasher.write_u64(scheduled.optimized.initial_horizon);
  hasher.write_u64(scheduled.optimized.neighborhood_improvements);
  hasher.write_bytes(scheduled.optimized.selected_kind.data(), scheduled.optimized.selected_kind.size());
  for (const PendingTransfer& transfer : scheduled.pending)
    hasher.write_u64(static_cast<int>(transfer.width));
  for (const std::size_t index : scheduled.optimized.schedule.order()) hasher.write_u64(index);
}

TEST(ScheduleDigestTest, SeededRandomPhasesKeepTheirSchedules) {
  zel_platform::CheckRng rng(0x7370656564);
  zel_platform::FastHasher hasher;
  std::map<std::string, int> kinds;
  for (std::uint32_t c = 0; c < 16; ++c) {
    // Always even, 8 to 48, because the pair broadcasts need every tile to have its neighbour
    // inside the phase.
    const auto tiles = static_cast<std::uint16_t>(2 * rng.uniform_inclusive<std::uint16_t>(4, 24));
    const auto n = rng.uniform_inclusive<std::size_t>(tiles, 4 * static_cast<std::size_t>(tiles));
    const auto topology = test_support::q500_prefix(tiles);
    auto transfers = random_phase(rng, tiles, n);
    SCOPED_TRACE(testing::Message() << "phase " << c);
    // A new cache for each phase makes the first selection a fresh one; the second call below then
    // finds the recipe this one left.
    reuse::ExchangeScheduleCache cache;
    const auto fresh = reuse::select_cached(cache, ExchangePhaseId(0), topology, transfers, tiles);
    ASSERT_THAT(fresh, IsOk());
    digest(hasher, *fresh);
    ++kinds[std::string(fresh->optimized.selected_kind)];
    // Moving every address by the same 0x4000 keeps alignment and relative positions, so only the
    // absolute addresses differ from the recorded phase.
    for (auto& transfer : transfers) {
      for (auto& address : transfer.source_addresses) address += 0x4000;
      for (auto& destination : transfer.destinations) destination.second += 0x4000;
      // The source elements derive from the addresses and would be stale after the move.
      transfer.refresh_source_elements();
    }
    const auto replayed = reuse::select_cached(cache, ExchangePhaseId(0), topology, transfers, tiles);
    ASSERT_THAT(replayed, IsOk());
    digest(hasher, *replayed);
  }
  // The set exercises the repair as well as the greedy schedule.
  EXPECT_GT(kinds["critical-neighborhood"], 0);
  // One hasher runs through all 16 phases, fresh and replayed, so a mismatch shows that something
  // changed but not in which phase.
  EXPECT_EQ(hasher.finish(), 9915542689659078913u);
}

}  // namespace
}  // namespace zel_codegen::exchange
