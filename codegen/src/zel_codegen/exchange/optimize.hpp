// How one exchange phase is scheduled: the greedy list schedule, one matching-wave try, then repeated
// critical-neighbourhood repair, each candidate kept only when it strictly lowers the horizon; and, for the
// whole phase at once, ordinary versus double-width (paired) transfers, keeping the paired variant only when
// it is strictly faster. Internal to the exchange stage (see mod.hpp).
//
// - `optimize_pending_schedule`: the greedy schedule, then its first step (the wave candidate and both
//   repairs side by side, beside the greedy schedule's records), then one repair after another; a candidate
//   follows its order as the order is computed, and stops once it cannot end below the incumbent.
// - `select_transfer_widths`: both widths optimised side by side (`optimize_owned_pending`), compared in a
//   fixed order; `paired_transfer_alternatives` gives each eligible transfer's double-width form.
//
// Knobs: a broad repair's work budget of max(8n, 65536) pops and a local repair's windows of about √n
// transfers (order.cpp); the phases placed part by part, from 4,096 transfers in at most 32 parts
// (`side_by_side_parts`, problem.cpp); double-width alternatives for transfers of at least 128 words
// (`PAIRED_MINIMUM_WORDS`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zel_codegen/exchange/materialize.hpp"
#include "zel_codegen/exchange/types.hpp"
#include "zel_exchange/topology.hpp"

namespace zel_codegen::exchange {

struct OptimizedSchedule {
  MaterializedSchedule schedule;
  // "full-duplex", "matching-waves", "critical-neighborhood" or "reused".
  std::string_view selected_kind;
  std::size_t neighborhood_improvements = 0;
  std::uint32_t initial_horizon = 0;
  std::uint32_t endpoint_lower_bound = 0;
};

// A phase's transfers at their chosen widths, their receive configuration and their schedule.
struct ScheduledPending {
  std::vector<PendingTransfer> pending;
  ReceiveConfiguration receive;
  OptimizedSchedule optimized;
};

// The largest per-tile send or receive load in width-adjusted words, capped at 0xFFFFFFFF.
[[nodiscard]] std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> pending,
                                                      std::uint16_t tile_count);

[[nodiscard]] std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_pending_schedule(
    const zel_exchange::Topology& topology, std::span<const PendingTransfer> pending,
    const ReceiveConfiguration& receive, std::uint16_t tile_count);

[[nodiscard]] std::expected<ScheduledPending, ExchangeLoweringError> optimize_owned_pending(
    const zel_exchange::Topology& topology, std::vector<PendingTransfer> pending, std::uint16_t tile_count);

// Per transfer, its double-width alternative when it is eligible.
[[nodiscard]] std::expected<std::vector<std::optional<PendingTransfer>>, ExchangeLoweringError>
paired_transfer_alternatives(std::span<const PendingTransfer> pending, const zel_exchange::Topology& topology,
                             std::uint16_t tile_count);

// The double-width alternatives of the eligible transfers only, each with its index, in index order. Large
// phases often have none: a slot per transfer would cost a large, untouched allocation for nothing.
[[nodiscard]] std::expected<std::vector<std::pair<std::size_t, PendingTransfer>>, ExchangeLoweringError>
indexed_paired_alternatives(std::span<const PendingTransfer> pending, const zel_exchange::Topology& topology,
                            std::uint16_t tile_count);

// The phase scheduled at ordinary widths or, where eligible and strictly faster, at double width. `phase`
// only labels log events.
[[nodiscard]] std::expected<ScheduledPending, ExchangeLoweringError> select_transfer_widths(
    std::uint32_t phase, const zel_exchange::Topology& topology, std::vector<PendingTransfer> pending,
    std::uint16_t tile_count);

}  // namespace zel_codegen::exchange
