// Transfers of an exchange phase for tests: assembly as exchange scheduling does it, random phases (also
// placed and finished), and the check that a builder's incremental encodings are the encodings from nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_exchange/builder.hpp"
#include "zel_exchange/test_support.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/expected.hpp"

namespace zel_exchange::test_support {

// Replaces the first receive pointer of a receiver row by `address`, as exchange scheduling does.
inline void patch_receive_pointer(Row& row, std::uint32_t address) {
  for (std::uint32_t& word : row) {
    if ((word & 0xFC040000u) == PIC_CONTROL) {
      word = (word & 0x63F80000u) | (address / 4);
      return;
    }
  }
}

struct Transfer {
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;
  std::uint32_t words;  // assembled count (8-byte units when paired)
  bool paired = false;
  std::uint32_t source_address = 0x10000;
  std::vector<std::uint32_t> destinations;  // one address per receiver
};

// Assembles a transfer the way exchange scheduling does on the Q500 rows: point-to-point for one receiver,
// paired rows for a paired transfer, a multicast otherwise; then patches the addresses.
inline ExchangeResult<MulticastPlan> assemble(const Transfer& transfer) {
  MulticastPlan plan;
  if (transfer.paired) {
    ZEL_TRY(plan, q500().paired_multicast(transfer.sender, transfer.receivers, transfer.words));
  } else if (transfer.receivers.size() == 1 && transfer.receivers[0] != transfer.sender) {
    ZEL_TRY(const PointToPointRows rows,
            q500().point_to_point(transfer.sender, transfer.receivers[0], transfer.words));
    ZEL_TRY(const Row receiver, finalize_point_receiver(rows.receiver, q500().physical(transfer.sender)));
    plan = MulticastPlan{{receiver}, rows.sender};
  } else {
    ZEL_TRY(plan, q500().multicast(transfer.sender, transfer.receivers, transfer.words, 0));
  }
  ZEL_TRY_VOID(patch_sender_address(plan.sender, transfer.source_address));
  for (std::size_t i = 0; i < plan.receivers.size(); ++i)
    patch_receive_pointer(plan.receivers[i], transfer.destinations[i]);
  return plan;
}

// The tiles whose transmit lane the transfer borrows: the sender's partner for a paired transfer.
inline std::vector<std::uint16_t> borrowed_of(const Transfer& transfer) {
  if (!transfer.paired) return {};
  return {q500().paired_logical(transfer.sender).value()};
}

inline Transfer ordinary(std::uint16_t sender, std::vector<std::uint16_t> receivers, std::uint32_t words,
                         std::uint32_t destination = 0x40000) {
  Transfer transfer{sender, std::move(receivers), words, false, 0x10000, {}};
  transfer.destinations.assign(transfer.receivers.size(), destination);
  return transfer;
}

struct RandomPhase {
  std::uint16_t tiles;
  std::vector<std::pair<Transfer, std::uint32_t>> transfers;  // with their ready cycle
};

// 4 to 24 tiles and 1 to 40 transfers: ordinary ones to one to three receivers (sometimes with a loopback),
// paired ones to one or two partner pairs, of every size class; destinations sometimes continue where the
// receiver's last receive ended.
inline RandomPhase random_phase(zel_platform::CheckRng& rng) {
  RandomPhase phase;
  phase.tiles = rng.uniform_inclusive<std::uint16_t>(4, 24);
  std::vector<std::uint32_t> phase_ends(phase.tiles, 0);
  const std::size_t count = rng.uniform_inclusive<std::size_t>(1, 40);
  for (std::size_t i = 0; i < count; ++i) {
    Transfer transfer;
    transfer.sender = rng.uniform<std::uint16_t>(0, phase.tiles);
    if (rng.uniform_inclusive(0, 5) == 0 && phase.tiles >= 6 && (transfer.sender ^ 1) < phase.tiles) {
      // Paired: complete partner pairs other than the sender's.
      transfer.paired = true;
      const std::uint16_t own = transfer.sender / 2;
      const std::size_t pairs = rng.uniform_inclusive<std::size_t>(1, 2);
      while (transfer.receivers.size() < 2 * pairs) {
        const std::uint16_t pair = rng.uniform<std::uint16_t>(0, phase.tiles / 2);
        if (pair == own || std::find(transfer.receivers.begin(), transfer.receivers.end(), 2 * pair) !=
                               transfer.receivers.end()) {
          continue;
        }
        transfer.receivers.push_back(static_cast<std::uint16_t>(2 * pair));
        transfer.receivers.push_back(static_cast<std::uint16_t>(2 * pair + 1));
      }
      transfer.words = rng.uniform_inclusive<std::uint32_t>(64, 300);
      transfer.source_address = 0x10000;
    } else {
      const std::size_t receivers = rng.uniform_inclusive<std::size_t>(1, 3);
      const bool loopback = rng.uniform_inclusive(0, 7) == 0;
      if (loopback) transfer.receivers.push_back(transfer.sender);
      while (transfer.receivers.size() < receivers + (loopback ? 1 : 0)) {
        const std::uint16_t tile = rng.uniform<std::uint16_t>(0, phase.tiles);
        if (tile == transfer.sender || std::find(transfer.receivers.begin(), transfer.receivers.end(),
                                                 tile) != transfer.receivers.end()) {
          continue;
        }
        transfer.receivers.push_back(tile);
      }
      const int size_class = rng.uniform_inclusive(0, 3);
      transfer.words = size_class == 0   ? rng.uniform_inclusive<std::uint32_t>(1, 4148)
                       : size_class == 1 ? rng.uniform_inclusive<std::uint32_t>(1, 300)
                                         : rng.uniform_inclusive<std::uint32_t>(1, 80);
      transfer.source_address = 0x10000 + 4 * rng.uniform_inclusive<std::uint32_t>(0, 64);
    }
    for (std::size_t r = 0; r < transfer.receivers.size(); ++r) {
      transfer.destinations.push_back(0x40000 + 0x4000 * rng.uniform_inclusive<std::uint32_t>(0, 3));
    }
    if (rng.coin()) {
      // continue where the receiver's last receive ended, so that its pointer control drops out
      for (std::size_t r = 0; r < transfer.receivers.size(); ++r) {
        auto& end = phase_ends[transfer.receivers[r]];
        if (end) transfer.destinations[r] = end;
        end = transfer.destinations[r] + transfer.words * (transfer.paired ? 8 : 4);
      }
    }
    const std::uint32_t ready = rng.coin() ? 0 : rng.uniform_inclusive<std::uint32_t>(0, 3000);
    phase.transfers.emplace_back(std::move(transfer), ready);
  }
  return phase;
}

// A random phase whose every transfer was placed at its validated earliest offset, with its programs; none
// (after a test failure) when a validated offset did not commit or the phase did not finish.
struct ValidPhase {
  PhaseProgramBuilder builder{0};
  PhasePrograms programs;
};

inline std::optional<ValidPhase> valid_phase(zel_platform::CheckRng& rng) {
  const RandomPhase random = random_phase(rng);
  ValidPhase phase;
  phase.builder = PhaseProgramBuilder(random.tiles);
  for (const auto& [transfer, ready] : random.transfers) {
    const auto plan = assemble(transfer);
    if (!plan) continue;
    const auto prepared = plan->prepare();
    if (!prepared) continue;
    const auto borrowed = borrowed_of(transfer);
    const auto offset = phase.builder.earliest_transfer_offset(transfer.sender, borrowed, transfer.receivers,
                                                               *prepared, transfer.words, ready);
    if (!offset) continue;
    if (!phase.builder.append_transfer_at(transfer.sender, borrowed, transfer.receivers, *prepared, *offset,
                                          transfer.words)) {
      ADD_FAILURE() << "a validated offset did not commit";
      return std::nullopt;
    }
  }
  auto programs = phase.builder.finish();
  if (!programs) {
    ADD_FAILURE() << "validated placements did not finish: " << fmt::format("{}", programs.error());
    return std::nullopt;
  }
  phase.programs = std::move(*programs);
  return phase;
}

// The incremental encoding of every tile equals its encoding from nothing.
inline void expect_incremental_equals_scratch(const PhaseProgramBuilder& builder) {
  for (std::size_t tile = 0; tile < builder.tile_count(); ++tile) {
    const encoding::TileProgramSchedule& schedule = builder.schedules()[tile];
    const auto incremental = schedule.encoded();
    const auto scratch = encoding::build_scheduled_program(schedule.senders, schedule.receive_events,
                                                           schedule.horizon, encoding::EncodingBase{});
    ASSERT_EQ(incremental.has_value(), scratch.has_value()) << "tile " << tile;
    if (incremental) {
      ASSERT_EQ((*incremental)->words.to_vector(), scratch->words.to_vector()) << "tile " << tile;
    } else {
      ASSERT_EQ(incremental.error(), scratch.error()) << "tile " << tile;
    }
  }
}

}  // namespace zel_exchange::test_support
