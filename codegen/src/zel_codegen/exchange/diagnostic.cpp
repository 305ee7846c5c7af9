/*
 * Keeps running totals of recorded transfers, condenses them into one log event, and separately
 * tests where a tile's program row collides with the memory its activities use. Each recorded
 * transfer stores the index of the transfer last recorded on its bottleneck tile, so the order of
 * `record` calls shapes the chain that `emit` later walks backwards. `emit` combines those totals
 * with the caller's final horizon, free cycles and builder, so it belongs after the last `record`.
 * The row checks share no state with the statistics: both entry points validate the phase, compare
 * memory elements and decode the row.
 */
#include "zel_codegen/exchange/diagnostic.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/log.hpp"

namespace zel_codegen::exchange::diagnostic {

// Counts, per tile, how often `for_each_tile` visits it over the pending transfers, and keeps just
// the largest count. It also fixes the size of `tiles_`, which bounds the tiles that `record`
// accepts.
PhaseDiagnostics::PhaseDiagnostics(std::uint16_t tile_count, std::span<const PendingTransfer> pending)
    : tiles_(tile_count) {
  std::vector<std::size_t> roles(tile_count, 0);
  for (const PendingTransfer& transfer : pending) {
    transfer.for_each_tile([&](std::uint16_t tile) {
      // Must precede the increment, since `roles` has exactly `tile_count` entries.
      ZEL_ENSURE(tile < tile_count, "transfer tile is below the tile count");
      ++roles[tile];
    });
  }
  for (const std::size_t count : roles) maximum_endpoint_roles_ = std::max(maximum_endpoint_roles_, count);
}

// Appends one transfer and charges its words to the sender once and to each listed destination in
// full. Words and fan-out totals saturate instead of wrapping. Calls have to follow scheduling
// order, because "last transfer" means the last one recorded here, not the one with the latest
// cycle.
void PhaseDiagnostics::record(std::uint16_t sender, std::uint32_t source_address,
                              std::span<const std::pair<std::uint16_t, std::uint32_t>> destinations,
                              std::uint32_t words, std::uint32_t start_cycle, std::uint32_t end_cycle,
                              std::uint16_t bottleneck_tile) {
  ZEL_ENSURE(sender < tiles_.size() && bottleneck_tile < tiles_.size(),
             "diagnostic tile is below the tile count");
  // Read before the updates below: the bottleneck tile is often the sender or a receiver, and
  // reading it afterwards would make the transfer its own predecessor.
  const std::optional<std::size_t> predecessor = tiles_[bottleneck_tile].last_transfer;
  // The index this transfer gets from the `push_back` at the end; nothing in between may append to
  // `transfers_`.
  const std::size_t k = transfers_.size();
  TilePressure& source = tiles_[sender];
  ++source.sends;
  source.source_words = zel_platform::saturating_add<std::uint64_t>(source.source_words, words);
  source.last_transfer = k;
  for (const auto& destination : destinations) {
    ZEL_ENSURE(destination.first < tiles_.size(), "diagnostic tile is below the tile count");
    TilePressure& receiver = tiles_[destination.first];
    ++receiver.receives;
    receiver.destination_words =
        zel_platform::saturating_add<std::uint64_t>(receiver.destination_words, words);
    receiver.last_transfer = k;
  }
  // One destination is a plain send; two or more count as one multicast, whatever the fan-out.
  if (destinations.size() >= 2) ++multicast_chunks_;
  source_words_ = zel_platform::saturating_add<std::uint64_t>(source_words_, words);
  // Counts delivered words, so 10 words to 3 destinations add 30 here but 10 to `source_words_`.
  destination_words_ = zel_platform::saturating_add(
      destination_words_, zel_platform::saturating_mul<std::uint64_t>(words, destinations.size()));
  maximum_fanout_ = std::max(maximum_fanout_, destinations.size());
  transfers_.push_back({.predecessor = predecessor,
                        .destinations = {destinations.begin(), destinations.end()},
                        .source_address = source_address,
                        .words = words,
                        .start_cycle = start_cycle,
                        .end_cycle = end_cycle,
                        .sender = sender,
                        .bottleneck_tile = bottleneck_tile});
}

namespace {

using zel_platform::saturating_sub;

// A busy tile as the report shows it: tile, sends, receives, source and destination words, transmit and
// receive free cycles, own horizon and final padding.
using Busy = std::tuple<std::uint16_t, std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t,
                        std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
// A transfer of the critical chain as the report shows it: index, sender, source address, destinations,
// words, start and end cycles, bottleneck tile.
using Link = std::tuple<std::size_t, std::uint16_t, std::uint32_t,
                        std::vector<std::pair<std::uint16_t, std::uint32_t>>, std::uint32_t, std::uint32_t,
                        std::uint32_t, std::uint16_t>;

// The event horizon of `tile` in the builder, 0 for a tile it does not have.
std::uint32_t tile_horizon(const zel_exchange::PhaseProgramBuilder& builder, std::size_t tile) {
  // The bound is tested first because the diagnostics and the builder may be sized for different
  // tile counts.
  return tile < builder.tile_count() ? builder.tile_event_horizon(static_cast<std::uint16_t>(tile)) : 0;
}

// The eight busiest tiles: most words moved, then latest free, then lowest tile.
std::vector<Busy> busiest_tiles(std::span<const TilePressure> tiles, std::uint32_t horizon,
                                std::span<const TileFree> tile_free,
                                const zel_exchange::PhaseProgramBuilder& builder) {
  std::vector<Busy> busiest;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const TilePressure& tile = tiles[i];
    // Idle tiles are left out, so the result can hold fewer than eight entries or none.
    if (tile.sends == 0 && tile.receives == 0) continue;
    ZEL_ENSURE(i < tile_free.size(), "availability table covers every busy tile");
    // A tile whose own horizon lies beyond the phase horizon gets a padding of 0 through the
    // saturating subtraction, not a wrapped value.
    const std::uint32_t own = tile_horizon(builder, i);
    busiest.emplace_back(static_cast<std::uint16_t>(i), tile.sends, tile.receives, tile.source_words,
                         tile.destination_words, tile_free[i].transmit, tile_free[i].receive, own,
                         saturating_sub(horizon, own));
  }
  // A tile with 60 words sent and 40 received (100) precedes one with 99 sent. Each tile occurs
  // once, so the final comparison by tile number leaves no ties and the order is the same on every
  // run, although `std::sort` is not stable.
  std::sort(busiest.begin(), busiest.end(), [](const Busy& a, const Busy& b) {
    const std::uint64_t total_a = zel_platform::saturating_add(std::get<3>(a), std::get<4>(a));
    const std::uint64_t total_b = zel_platform::saturating_add(std::get<3>(b), std::get<4>(b));
    if (total_a != total_b) return total_a > total_b;
    // A tile is free when both directions are, hence the later of its transmit and receive cycles.
    const std::uint32_t free_a = std::max(std::get<5>(a), std::get<6>(a));
    const std::uint32_t free_b = std::max(std::get<5>(b), std::get<6>(b));
    if (free_a != free_b) return free_a > free_b;
    return std::get<0>(a) < std::get<0>(b);
  });
  if (busiest.size() > 8) busiest.resize(8);
  return busiest;
}

// The chain of bottleneck predecessors that ends at the last transfer to end, in order.
std::vector<std::size_t> critical_chain(std::span<const ScheduledTransferDiagnostic> transfers) {
  std::vector<std::size_t> chain;
  if (transfers.empty()) return chain;
  std::size_t at = 0;
  for (std::size_t i = 1; i < transfers.size(); ++i) {
    // `>=` lets the later recorded transfer win a tie: end cycles 40, 90, 90 select index 2.
    if (transfers[i].end_cycle >= transfers[at].end_cycle) at = i;
  }
  // `record` stores predecessors with smaller indices, so the walk ends at a transfer without one;
  // the size test also bounds it should the links ever form a loop.
  for (std::optional<std::size_t> next = at; next && chain.size() <= transfers.size();
       next = transfers[*next].predecessor) {
    chain.push_back(*next);
  }
  // The walk collects from the last transfer back to the first, so it is turned into schedule
  // order here.
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// The last twelve links of `chain`.
std::vector<Link> chain_tail(std::span<const ScheduledTransferDiagnostic> transfers,
                             std::span<const std::size_t> chain) {
  std::vector<Link> tail;
  // A chain of 15 starts at position 3; one of 12 or fewer is taken whole. The explicit test
  // avoids an unsigned wrap for short chains.
  for (std::size_t i = chain.size() > 12 ? chain.size() - 12 : 0; i < chain.size(); ++i) {
    const ScheduledTransferDiagnostic& d = transfers[chain[i]];
    tail.emplace_back(chain[i], d.sender, d.source_address, d.destinations, d.words, d.start_cycle,
                      d.end_cycle, d.bottleneck_tile);
  }
  return tail;
}

}  // namespace

void PhaseDiagnostics::emit(std::uint32_t phase, const low::graph::WorkProvenance& provenance,
                            std::uint32_t horizon, std::span<const TileFree> tile_free,
                            const zel_exchange::PhaseProgramBuilder& builder) const {
  // Takes the larger of a tile's sent and received words, not their sum, so the two directions are
  // treated as able to overlap. A tile with 60 sent and 40 received contributes 60.
  std::uint64_t role_bound = 0;
  for (const TilePressure& tile : tiles_)
    role_bound = std::max({role_bound, tile.source_words, tile.destination_words});
  const std::vector<Busy> busiest = busiest_tiles(tiles_, horizon, tile_free, builder);

  std::uint64_t padding_total = 0;
  std::uint32_t padding_maximum = 0;
  for (std::size_t t = 0; t < builder.tile_count(); ++t) {
    const std::uint32_t own = tile_horizon(builder, t);
    // A horizon of 0 means no events on the tile; counting it would add the whole phase length as
    // padding.
    if (own == 0) continue;
    const std::uint32_t padding = saturating_sub(horizon, own);
    padding_total = zel_platform::saturating_add<std::uint64_t>(padding_total, padding);
    padding_maximum = std::max(padding_maximum, padding);
  }
  const std::size_t active = builder.active_tile_count();
  // Integer division drops the fraction, and a builder without active tiles yields 0 instead of
  // dividing by zero.
  const std::uint64_t padding_mean = active == 0 ? 0 : padding_total / active;

  // The loop below indexes `tile_free` for idle tiles too, whereas `busiest_tiles` checked the
  // busy ones alone.
  ZEL_ENSURE(tile_free.size() >= tiles_.size(), "availability table covers every tile");
  std::uint64_t maximum_wait = 0;
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    // Compares a free cycle with a word count, one cycle per word: a transmitter free at 120 after
    // 100 words waited 20. The maximum covers both directions of each tile.
    maximum_wait =
        std::max({maximum_wait, saturating_sub<std::uint64_t>(tile_free[i].transmit, tiles_[i].source_words),
                  saturating_sub<std::uint64_t>(tile_free[i].receive, tiles_[i].destination_words)});
  }
  const std::vector<std::size_t> chain = critical_chain(transfers_);
  const std::vector<Link> tail = chain_tail(transfers_, chain);

  // `critical_chain_length` reports the full chain, even where the logged tail is cut to twelve
  // links.
  ZEL_LOG(zel_platform::log::Level::Info, "zel_codegen::exchange::diagnostic",
          "exchange scheduler diagnostics", ZEL_FIELD(phase, phase), ZEL_FIELD_DEBUG(provenance, provenance),
          ZEL_FIELD(scheduled_chunks, transfers_.size()), ZEL_FIELD(multicast_chunks, multicast_chunks_),
          ZEL_FIELD(maximum_fanout, maximum_fanout_),
          ZEL_FIELD(maximum_endpoint_roles, maximum_endpoint_roles_), ZEL_FIELD(source_words, source_words_),
          ZEL_FIELD(destination_words, destination_words_),
          ZEL_FIELD(role_word_lower_bound_cycles, role_bound), ZEL_FIELD(scheduled_horizon_cycles, horizon),
          ZEL_FIELD(scheduler_excess_cycles, saturating_sub<std::uint64_t>(horizon, role_bound)),
          ZEL_FIELD(maximum_scheduled_wait_cycles, maximum_wait),
          ZEL_FIELD(mean_final_padding_cycles, padding_mean),
          ZEL_FIELD(maximum_final_padding_cycles, padding_maximum),
          ZEL_FIELD(critical_chain_length, chain.size()), ZEL_FIELD_DEBUG(critical_chain_tail, tail),
          ZEL_FIELD_DEBUG(busiest_tiles, busiest));
}

namespace {

// Tile `tile`'s row of `phase`, once the phase is known to hold the tile's row and activities.
std::expected<std::span<const std::uint32_t>, ExchangeLoweringError> diagnosed_row(
    const PhysicalExchangePhase& phase, std::uint16_t tile) {
  // The programs and activities tables are checked separately, as their lengths may differ; either
  // being too short gives the same error. Callers index `activities[tile]` on the strength of this
  // check.
  if (tile >= phase.programs.size()) return std::unexpected(ExchangeLoweringError::DiagnosticTile{tile});
  const auto& row = phase.programs[tile];
  if (row.size() > 0xFFFFFFFFu) return std::unexpected(ExchangeLoweringError::Overflow{});
  if (tile >= phase.activities.size()) return std::unexpected(ExchangeLoweringError::DiagnosticTile{tile});
  // The span borrows the phase's storage, so the phase must outlive it.
  return std::span<const std::uint32_t>(row);
}

// The memory elements that `row` occupies at `row_address`.
std::vector<ExchangeMemoryElement> row_elements(std::span<const std::uint32_t> row,
                                                std::uint32_t row_address) {
  // The size is widened before the multiplication: 0x40000000 words are 2^32 bytes, which 32 bits
  // would wrap to 0.
  return byte_range_memory_elements(row_address, std::uint64_t{row.size()} * 4);
}

// Whether `activity` touches one of `row_elements`.
bool touches_row(const ExchangeActivity& activity, std::span<const ExchangeMemoryElement> row_elements) {
  bool touches = false;
  for_each_memory_element(
      activity.address, std::uint64_t{activity.words} * 4, [&](const ExchangeMemoryElement& element) {
        // Once set, the flag stays set, so a later element outside the row cannot clear it, and
        // the search is skipped from then on.
        touches =
            touches || std::find(row_elements.begin(), row_elements.end(), element) != row_elements.end();
      });
  return touches;
}

}  // namespace

// Lists the tile's activities in their stored order, conflicting or not; a conflict is a flag in
// the result, not an error.
std::expected<ExchangeTileDiagnostic, ExchangeLoweringError> diagnose_exchange_tile(
    const PhysicalExchangePhase& phase, std::uint16_t tile, std::uint32_t row_address) {
  ZEL_TRY(const std::span<const std::uint32_t> row, diagnosed_row(phase, tile));
  ExchangeTileDiagnostic diagnostic;
  diagnostic.tile = tile;
  diagnostic.phase = phase.id.value;
  diagnostic.row_address = row_address;
  // Filled before the loop, which tests every activity against it.
  diagnostic.row_elements = row_elements(row, row_address);
  for (const ExchangeActivity& activity : phase.activities[tile]) {
    diagnostic.activities.push_back(
        {.activity = activity,
         .elements = byte_range_memory_elements(activity.address, std::uint64_t{activity.words} * 4),
         .conflicts = touches_row(activity, diagnostic.row_elements)});
  }
  // A row that cannot be decoded fails the whole call, and the activities gathered so far are
  // dropped with it.
  ZEL_TRY(diagnostic.program, zel_exchange::diagnostic::diagnose_plan_program(row, row_address));
  return diagnostic;
}

// Stops at the first match and builds no per-activity element lists, but keeps the validation and
// decoding of `diagnose_exchange_tile`.
std::expected<std::optional<ExchangeActivity>, ExchangeLoweringError> first_row_conflict(
    const PhysicalExchangePhase& phase, std::uint16_t tile, std::uint32_t row_address) {
  ZEL_TRY(const std::span<const std::uint32_t> row, diagnosed_row(phase, tile));
  const std::vector<ExchangeMemoryElement> elements = row_elements(row, row_address);
  std::optional<ExchangeActivity> conflict;
  for (const ExchangeActivity& activity : phase.activities[tile]) {
    if (!touches_row(activity, elements)) continue;
    conflict = activity;
    break;
  }
  // Decoded for its error alone, and also after a conflict was found: returning early from the
  // loop would hide an undecodable row that `diagnose_exchange_tile` reports.
  ZEL_TRY_VOID(zel_exchange::diagnostic::diagnose_plan_program(row, row_address));
  return conflict;
}

}  // namespace zel_codegen::exchange::diagnostic
