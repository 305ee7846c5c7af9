#include "zel_codegen/exchange/materialize.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <queue>

#include "zel_codegen/exchange/loopback.hpp"
#include "zel_exchange/rows.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::exchange {

namespace {

using zel_exchange::ExchangeError;
using zel_exchange::Row;

constexpr std::uint64_t MINIMUM_VALIDATION_BUDGET = 0x20000000;

// Per tile, how many transfers it sends, receives and lends its transmit lane to.
struct TileTraffic {
  std::vector<std::uint64_t> sends;
  std::vector<std::uint64_t> receives;
  std::vector<std::uint64_t> lends;
};

TileTraffic tile_traffic(std::uint16_t tile_count, std::span<const PendingTransfer> transfers) {
  TileTraffic traffic{.sends = std::vector<std::uint64_t>(tile_count, 0),
                      .receives = std::vector<std::uint64_t>(tile_count, 0),
                      .lends = std::vector<std::uint64_t>(tile_count, 0)};
  for (const PendingTransfer& transfer : transfers) {
    ZEL_ENSURE(transfer.source < tile_count, "transfer sender is below the tile count");
    ++traffic.sends[transfer.source];
    if (transfer.partner && *transfer.partner < tile_count) ++traffic.lends[*transfer.partner];
    for (const auto& destination : transfer.destinations) {
      ZEL_ENSURE(destination.first < tile_count, "transfer destination is below the tile count");
      ++traffic.receives[destination.first];
    }
  }
  return traffic;
}

std::uint64_t validation_budget(const TileTraffic& traffic) {
  using zel_platform::saturating_add;
  using zel_platform::saturating_mul;
  std::uint64_t sum = 0;
  for (std::size_t t = 0; t < traffic.sends.size(); ++t) {
    const std::uint64_t sends = traffic.sends[t];
    const std::uint64_t receives = traffic.receives[t];
    const std::uint64_t roles = saturating_add(sends, receives);
    const std::uint64_t weight =
        saturating_add(saturating_add(sends, saturating_mul<std::uint64_t>(3, receives)), std::uint64_t{1});
    sum = saturating_add(sum, saturating_mul(roles, weight));
  }
  return std::max(saturating_mul<std::uint64_t>(4, sum), MINIMUM_VALIDATION_BUDGET);
}

// Writes `address` into the first receive pointer of a multicast or paired receiver row.
std::expected<void, ExchangeError> patch_receive_pointer(Row& row, std::uint32_t address) {
  if (address % 4 != 0 || address > 0xFFFFC) return std::unexpected(ExchangeError::address(address));
  for (std::size_t i = 0; i < row.size();) {
    const std::uint32_t word = row[i];
    if (word >= zel_exchange::SENDPICP_INSTRUCTION) {
      if ((word & (1u << 27)) == 0) {
        if (i + 1 >= row.size()) return zel_exchange::schedule_failure("truncated SENDPICP payload");
        row[i + 1] = (row[i + 1] & ~0x3FFFFu) | (address / 4);
        return {};
      }
      i += 2;
      continue;
    }
    if ((word & 0xFC040000u) == zel_exchange::PIC_CONTROL) {
      row[i] = (word & 0x63F80000u) | (address / 4);
      return {};
    }
    ++i;
  }
  return std::unexpected(ExchangeError::address(address));
}

ExchangeLoweringError loopback_alias() {
  return ExchangeLoweringError::invariant(
      "multicast loopback requires separate source and destination memory elements");
}

std::uint32_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return static_cast<std::uint32_t>(std::min<std::int64_t>(ms.count(), 0xFFFFFFFF));
}

// The endpoint of a transfer that is free last, and whether it is busy transmitting there (else receiving).
struct Bottleneck {
  std::uint16_t tile = 0;
  bool transmits = true;
};

// The bottleneck: the endpoint free last (the lower tile on a tie), the sender unless that is at or after
// the ready cycle.
Bottleneck bottleneck_of(std::span<const TileFree> tile_free, const PendingTransfer& transfer,
                         std::uint32_t ready_cycle) {
  const auto tile_checked = [&tile_free](std::uint16_t tile) {
    ZEL_ENSURE(tile < tile_free.size(), "transfer tile is below the tile count");
    return tile;
  };
  const std::uint16_t sender = tile_checked(transfer.source);
  Bottleneck bottleneck{.tile = sender, .transmits = true};
  std::uint32_t latest = tile_free[sender].transmit;
  const auto consider = [&](std::uint16_t tile, std::uint32_t cycle, bool transmits) {
    if (cycle > latest || (cycle == latest && tile < bottleneck.tile)) {
      bottleneck = Bottleneck{.tile = tile, .transmits = transmits};
      latest = cycle;
    }
  };
  if (transfer.partner) {
    const std::uint16_t partner = tile_checked(*transfer.partner);
    consider(partner, tile_free[partner].transmit, /*transmits=*/true);
  }
  for (const auto& destination : transfer.destinations) {
    const std::uint16_t receiver = tile_checked(destination.first);
    consider(receiver, tile_free[receiver].receive, /*transmits=*/false);
  }
  if (latest < ready_cycle) return Bottleneck{.tile = sender, .transmits = true};
  return bottleneck;
}

}  // namespace

std::expected<ReceiveConfiguration, ExchangeLoweringError> receive_configuration(
    std::span<const PendingTransfer> pending, std::uint16_t tile_count) {
  ReceiveConfiguration configuration{.counts = std::vector<std::uint64_t>(tile_count, 0),
                                     .bases = std::vector<std::uint32_t>(tile_count, 0)};
  for (const PendingTransfer& transfer : pending) {
    for (const auto& destination : transfer.destinations) {
      if (destination.first >= tile_count)
        return std::unexpected(ExchangeLoweringError::InvalidDestination{});
      ++configuration.counts[destination.first];
    }
  }
  for (const PendingTransfer& transfer : pending) {
    if (transfer.destinations.size() != 1) continue;
    const auto& [tile, address] = transfer.destinations.front();
    if (configuration.counts[tile] == 1) configuration.bases[tile] = address;
  }
  return configuration;
}

// ---------------------------------------------------------------------------------------------------------
// MaterializedSchedule

MaterializedSchedule::MaterializedSchedule(zel_exchange::PhaseProgramBuilder builder,
                                           std::vector<TileFree> tile_free, std::vector<std::size_t> order,
                                           std::vector<std::optional<TransferPlacement>> placements,
                                           detail::CommitLog log)
    : builder_(std::move(builder)),
      tile_free_(std::move(tile_free)),
      order_(std::move(order)),
      placements_(std::move(placements)),
      horizon_(builder_.event_cycles()),
      log_(std::move(log)) {}

void MaterializedSchedule::build_records(std::span<const PendingTransfer> transfers) {
  ZEL_ENSURE(!has_records_, "the records are built once");
  ZEL_ENSURE(log_.committed.size() == order_.size(), "one commit record per placed transfer");
  using Committed = detail::CommitLog::Committed;
  // Each tile's lists get their final size first, then the records in placement order, as they were placed.
  const std::size_t tile_count = tile_free_.size();
  activities_.resize(tile_count);
  source_provenance_.resize(tile_count);
  std::vector<std::size_t> activity_count(tile_count, 0);
  std::vector<std::size_t> send_count(tile_count, 0);
  for (std::size_t k = 0; k < order_.size(); ++k) {
    const PendingTransfer& transfer = transfers[order_[k]];
    const Committed& commit = log_.committed[k];
    ++activity_count[transfer.source];
    ++send_count[transfer.source];
    if (commit.borrowed != Committed::NO_TILE) ++activity_count[commit.borrowed];
    for (std::size_t i = 0; i < commit.windows; ++i) ++activity_count[transfer.destinations[i].first];
  }
  for (std::size_t t = 0; t < tile_count; ++t) {
    activities_[t].reserve(activity_count[t]);
    source_provenance_[t].reserve(send_count[t]);
  }
  std::size_t window = 0;
  for (std::size_t k = 0; k < order_.size(); ++k) {
    const std::size_t index = order_[k];
    const PendingTransfer& transfer = transfers[index];
    const Committed& commit = log_.committed[k];
    const std::uint16_t sender = transfer.source;
    source_provenance_[sender].emplace_back(transfer.source_shard, transfer.source_offset);
    const ExchangeActivity base{.fanout = static_cast<std::uint16_t>(transfer.destinations.size()),
                                .paired = transfer.width == ExchangeItemWidth::Paired64,
                                .transfer = static_cast<std::uint32_t>(index),
                                .kind = ExchangeActivityKind::Send,
                                .start_cycle = commit.send_start,
                                .end_cycle = commit.send_end,
                                .memory_end_cycle = commit.sender_horizon,
                                .address = transfer.source_addresses.front(),
                                .words = transfer.words};
    activities_[sender].push_back(base);
    if (commit.borrowed != Committed::NO_TILE) {
      ExchangeActivity busy = base;
      busy.kind = ExchangeActivityKind::PartnerBusy;
      busy.end_cycle = commit.sender_horizon;
      activities_[commit.borrowed].push_back(busy);
    }
    for (std::size_t i = 0; i < commit.windows; ++i, ++window) {
      ExchangeActivity receive = base;
      receive.kind = ExchangeActivityKind::Receive;
      receive.start_cycle = log_.windows[window].start;
      receive.end_cycle = log_.windows[window].end;
      receive.memory_end_cycle = log_.windows[window].horizon;
      receive.address = transfer.destinations[i].second;
      activities_[transfer.destinations[i].first].push_back(receive);
    }
  }
  log_ = {};
  has_records_ = true;
}

zel_exchange::ExchangeResult<void> MaterializedSchedule::keep_programs() {
  if (programs_) return {};
  ZEL_TRY(programs_, builder_.finish());
  return {};
}

zel_exchange::PhasePrograms MaterializedSchedule::take_programs() {
  ZEL_ENSURE(programs_.has_value(), "the programs are kept before they are taken");
  zel_exchange::PhasePrograms programs = std::move(*programs_);
  programs_.reset();
  return programs;
}

std::vector<std::vector<ExchangeActivity>> MaterializedSchedule::take_activities() {
  ZEL_ENSURE(has_records_, "the records are built before they are taken");
  return std::move(activities_);
}

void MaterializedSchedule::write_debug(std::string& out) const {
  out += "MaterializedSchedule { order: ";
  zel_platform::write_debug(out, order_);
  out += ", horizon: ";
  zel_platform::write_debug(out, horizon_);
  out += " }";
}

// ---------------------------------------------------------------------------------------------------------
// SchedulePlacer

SchedulePlacer::SchedulePlacer(const PhaseInputs& phase, zel_exchange::PhaseProgramBuilder builder,
                               std::size_t placements, std::span<const std::uint32_t> positions)
    : topology_(&phase.topology),
      problem_(&phase.problem),
      receive_(&phase.receive),
      builder_(std::move(builder)),
      tile_free_(phase.problem.tile_count),
      reads_(phase.problem.tile_count),
      writes_(phase.problem.tile_count),
      placements_(placements),
      positions_(positions),
      last_use_{.transmit = std::vector<std::optional<std::size_t>>(phase.problem.tile_count),
                .receive = std::vector<std::optional<std::size_t>>(phase.problem.tile_count)} {
  // Every list gets its final size at once: no regrowth while placing, and no slack kept afterwards.
  order_.reserve(placements);
  log_.committed.reserve(placements);
}

SchedulePlacer::SchedulePlacer(const PhaseInputs& phase)
    : SchedulePlacer(phase, zel_exchange::PhaseProgramBuilder(phase.problem.tile_count),
                     phase.problem.transfers.size(), {}) {
  const TileTraffic traffic = tile_traffic(phase.problem.tile_count, phase.problem.transfers);
  builder_ = std::move(builder_).with_validation_budget(validation_budget(traffic));
  std::size_t receives = 0;
  for (const std::uint64_t count : traffic.receives) receives += count;
  log_.windows.reserve(receives);
  std::size_t sources = 0;
  for (const PendingTransfer& transfer : phase.problem.transfers) sources += transfer.source_elements.size();
  reserve_histories(sources, receives);
}

SchedulePlacer::SchedulePlacer(const SchedulePlacer& whole, std::span<const std::uint32_t> members,
                               std::span<const std::uint32_t> positions)
    : SchedulePlacer(whole.phase(), whole.builder_.sharing_budget(), members.size(), positions) {
  std::size_t receives = 0;
  std::size_t sources = 0;
  for (const std::uint32_t index : members) {
    receives += problem_->transfers[index].destinations.size();
    sources += problem_->transfers[index].source_elements.size();
  }
  log_.windows.reserve(receives);
  reserve_histories(sources, receives);
}

// A send records each of its source elements, a receive mostly one element per destination.
void SchedulePlacer::reserve_histories(std::size_t sources, std::size_t receives) {
  reads_.reserve(sources);
  writes_.reserve(receives);
}

std::span<const ExchangeMemoryElement> SchedulePlacer::destination_elements(std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : scratch_.element_ends[i - 1];
  return {scratch_.elements.data() + begin, scratch_.element_ends[i] - begin};
}

std::expected<std::uint32_t, ExchangeLoweringError> SchedulePlacer::checked_payload(
    const PendingTransfer& transfer) {
  if (transfer.source_elements.empty() || transfer.words == 0)
    return std::unexpected(ExchangeLoweringError::UnalignedPayload{});
  ZEL_ENSURE(!transfer.source_addresses.empty(), "pending transfer has a source address");
  const bool paired = transfer.width == ExchangeItemWidth::Paired64;
  std::vector<ExchangeMemoryElement>& elements = scratch_.elements;
  elements.clear();
  scratch_.element_ends.clear();
  for (const auto& [tile, address] : transfer.destinations) {
    for_each_memory_element(address, word_bytes(transfer.words),
                            [&elements](ExchangeMemoryElement element) { elements.push_back(element); });
    scratch_.element_ends.push_back(elements.size());
  }
  for (std::size_t i = 0; i < transfer.destinations.size(); ++i) {
    if (transfer.destinations[i].first != transfer.source) continue;
    if (transfer.destinations.size() == 1 || paired) return std::unexpected(loopback_alias());
    for (const ExchangeMemoryElement& element : destination_elements(i)) {
      if (std::binary_search(transfer.source_elements.begin(), transfer.source_elements.end(), element)) {
        return std::unexpected(loopback_alias());
      }
    }
  }
  if (paired && transfer.words % 2 != 0) return std::unexpected(ExchangeLoweringError::UnalignedPayload{});
  return paired ? transfer.words >> 1 : transfer.words;
}

// A lone destination that its tile's only receive base already points at gets point-to-point rows, which
// need no receive pointer.
std::expected<void, ExchangeLoweringError> SchedulePlacer::addressed_rows(const PendingTransfer& transfer,
                                                                          std::uint32_t count) {
  const zel_exchange::Topology& topology = *topology_;
  const ReceiveConfiguration& receive = *receive_;
  const std::uint16_t sender = transfer.source;
  std::vector<std::uint16_t>& receivers = scratch_.receivers;
  receivers.clear();
  for (const auto& destination : transfer.destinations) receivers.push_back(destination.first);
  scratch_.borrowed.clear();
  zel_exchange::MulticastPlan& plan = scratch_.plan;
  bool point_to_point = false;
  if (transfer.width == ExchangeItemWidth::Paired64) {
    ZEL_TRY(const std::uint16_t partner, topology.paired_logical(sender));
    ZEL_TRY(plan, topology.paired_multicast(sender, receivers, count));
    scratch_.borrowed.push_back(partner);
  } else if (transfer.destinations.size() == 1 && receive.counts[receivers[0]] == 1 &&
             receive.bases[receivers[0]] == transfer.destinations[0].second) {
    ZEL_TRY(const auto rows, topology.point_to_point(sender, receivers[0], count));
    if (!topology.contains(sender)) return std::unexpected(ExchangeError::tile(sender));
    ZEL_TRY(const Row receiver,
            zel_exchange::finalize_point_receiver(rows.receiver, topology.physical(sender)));
    plan.sender = rows.sender;
    plan.receivers.assign(1, receiver);
    point_to_point = true;
  } else {
    ZEL_TRY_VOID(topology.multicast_into(sender, receivers, count, 0, plan));
  }

  ZEL_TRY_VOID(zel_exchange::patch_sender_address(plan.sender, transfer.source_addresses.front()));
  if (!point_to_point) {
    const std::size_t rows = std::min(transfer.destinations.size(), plan.receivers.size());
    for (std::size_t i = 0; i < rows; ++i) {
      ZEL_TRY_VOID(patch_receive_pointer(plan.receivers[i], transfer.destinations[i].second));
    }
  }
  return {};
}

// The intervals that could meet the transfer: writes of its source elements on the sender, reads of each
// destination's elements on its tile.
bool SchedulePlacer::clear_of_hazards(const PendingTransfer& transfer, std::uint32_t cycle) const {
  if (writes_.latest_end(transfer.source, transfer.source_elements) > cycle) return false;
  for (std::size_t i = 0; i < scratch_.receivers.size(); ++i) {
    if (reads_.latest_end(scratch_.receivers[i], destination_elements(i)) > cycle) return false;
  }
  return true;
}

std::expected<std::uint32_t, ExchangeLoweringError> SchedulePlacer::hazard_free_offset(
    const PendingTransfer& transfer, std::uint32_t count, std::uint32_t ready_cycle, bool incremental) {
  const std::uint16_t sender = transfer.source;
  const std::vector<std::uint16_t>& receivers = scratch_.receivers;
  std::uint32_t lower = ready_cycle;
  while (true) {
    std::expected<std::uint32_t, ExchangeError> found =
        incremental
            ? builder_.earliest_transfer_offset(sender, scratch_.borrowed, receivers, scratch_.prepared,
                                                count, lower)
            : builder_.earliest_transfer_offset_deferred(sender, scratch_.borrowed, receivers,
                                                         scratch_.prepared, count, lower, scratch_.window);
    ZEL_TRY(const std::uint32_t offset, std::move(found));
    // The send starts at the offset plus the row's send cycle and each receive at the offset plus its
    // pointer cycle, so when every interval of the elements involved has ended by the offset no hazard can
    // arise, and the timing is not needed: the commit computes it again (failing as it would fail here).
    if (clear_of_hazards(transfer, offset)) return offset;
    zel_exchange::PhaseTransferTiming& timing = scratch_.timing;
    ZEL_TRY_VOID(builder_.transfer_timing_into(sender, receivers, scratch_.prepared, offset, count, timing,
                                               scratch_.window));
    std::uint32_t delay = 0;
    if (const auto end = writes_.conflict_end(sender, transfer.source_elements, timing.send_start,
                                              timing.sender_horizon)) {
      delay = std::max(delay, zel_platform::saturating_sub(*end, timing.send_start));
    }
    const std::size_t windows = std::min(transfer.destinations.size(), timing.receive_starts.size());
    for (std::size_t i = 0; i < windows; ++i) {
      if (const auto end = reads_.conflict_end(receivers[i], destination_elements(i),
                                               timing.receive_starts[i], timing.receive_horizons[i])) {
        delay = std::max(delay, zel_platform::saturating_sub(*end, timing.receive_starts[i]));
      }
    }
    // Without a hazard the offset found is the answer: the search is a fixed point over monotone lower
    // bounds, so searching again from it returns it, with the same timing and again no hazard.
    if (delay == 0) return offset;
    const auto next = zel_platform::checked_add(offset, delay);
    if (!next) return std::unexpected(ExchangeLoweringError::Overflow{});
    lower = *next;
  }
}

std::expected<void, ExchangeLoweringError> SchedulePlacer::record_committed(const PendingTransfer& transfer,
                                                                            std::size_t index) {
  using Committed = detail::CommitLog::Committed;
  const zel_exchange::PhaseTransferTiming& timing = scratch_.timing;
  const std::uint16_t sender = transfer.source;
  const std::vector<std::uint16_t>& receivers = scratch_.receivers;
  const std::vector<std::uint16_t>& borrowed = scratch_.borrowed;
  const std::size_t windows = std::min(transfer.destinations.size(), timing.receive_starts.size());
  reads_.record(sender, transfer.source_elements, timing.send_start, timing.sender_horizon);
  for (std::size_t i = 0; i < windows; ++i) {
    writes_.record(receivers[i], destination_elements(i), timing.receive_starts[i],
                   timing.receive_horizons[i]);
  }
  if (index > 0xFFFFFFFFu || transfer.destinations.size() > 0xFFFF) {
    return std::unexpected(ExchangeLoweringError::Overflow{});
  }
  log_.committed.push_back(Committed{.send_start = timing.send_start,
                                     .send_end = timing.send_end,
                                     .sender_horizon = timing.sender_horizon,
                                     .borrowed = borrowed.empty() ? Committed::NO_TILE : borrowed.front(),
                                     .windows = static_cast<std::uint16_t>(windows)});
  for (std::size_t i = 0; i < windows; ++i) {
    log_.windows.push_back(detail::CommitLog::Window{.start = timing.receive_starts[i],
                                                     .end = timing.receive_ends[i],
                                                     .horizon = timing.receive_horizons[i]});
  }
  // Availability moves back when a transfer fills an earlier gap of a lane; placers of parts stand for the
  // whole phase's only while it never does (see `TransferScheduler`).
  const auto set_free = [this](std::uint32_t& free, std::uint32_t cycle) {
    availability_fell_ |= cycle < free;
    free = cycle;
  };
  set_free(tile_free_[sender].transmit, timing.send_end);
  for (const std::uint16_t partner : borrowed) set_free(tile_free_[partner].transmit, timing.sender_horizon);
  for (std::size_t i = 0; i < windows; ++i)
    set_free(tile_free_[receivers[i]].receive, timing.receive_ends[i]);
  last_use_.transmit[sender] = index;
  for (const std::uint16_t partner : borrowed) last_use_.transmit[partner] = index;
  for (const std::uint16_t receiver : receivers) last_use_.receive[receiver] = index;
  return {};
}

std::expected<std::uint32_t, ExchangeLoweringError> SchedulePlacer::place(std::size_t index,
                                                                          std::uint32_t ready_cycle,
                                                                          bool incremental) {
  const PendingTransfer& transfer = problem_->transfers[index];
  const std::uint16_t sender = transfer.source;

  // 1. The bottleneck and the transfer that last used it in the same role.
  const Bottleneck bottleneck = bottleneck_of(tile_free_, transfer, ready_cycle);
  const std::optional<std::size_t> critical_predecessor =
      bottleneck.transmits ? last_use_.transmit[bottleneck.tile] : last_use_.receive[bottleneck.tile];

  // 2.-4. Payload and loopback checks.
  ZEL_TRY(const std::uint32_t count, checked_payload(transfer));

  // 5.-6. Assembly and addresses.
  ZEL_TRY_VOID(addressed_rows(transfer, count));

  // 7. Timing.
  zel_exchange::PreparedTransfer& prepared = scratch_.prepared;
  ZEL_TRY_VOID(scratch_.plan.prepare_into(prepared));

  // A loopback receive whose own control lands one cycle after its initial send cannot be encoded at any
  // offset (both are relative to the offset), and the offset search only sees events already placed: say so
  // here instead of failing deep in the encoder. Lowering splits such transfers beforehand.
  if (loopback_receive_collides(sender, scratch_.receivers, prepared)) {
    return std::unexpected(
        ExchangeLoweringError::invariant("multicast loopback receive control collides with its own send"));
  }

  // 8. The earliest offset free of encoding conflicts and memory hazards.
  ZEL_TRY(const std::uint32_t offset, hazard_free_offset(transfer, count, ready_cycle, incremental));

  // 9. Commit.
  const zel_exchange::PhaseTransferTiming& timing = scratch_.timing;
  ZEL_TRY_VOID(builder_.append_transfer_at(sender, scratch_.borrowed, scratch_.receivers, prepared, offset,
                                           count, scratch_.timing));
  const std::size_t windows = std::min(transfer.destinations.size(), timing.receive_starts.size());
  std::uint32_t completion = timing.send_end;
  for (std::size_t i = 0; i < windows; ++i) completion = std::max(completion, timing.receive_ends[i]);

  // 10.-14. Memory use, commit record (the records once placing ends), availability, last use.
  ZEL_TRY_VOID(record_committed(transfer, index));

  // 15. Placement.
  order_.push_back(index);
  placements_[positions_.empty() ? index : positions_[index]] =
      TransferPlacement{.critical_predecessor = critical_predecessor,
                        .start_cycle = timing.send_start,
                        .end_cycle = completion,
                        .bottleneck_tile = bottleneck.tile};
  return completion;
}

void SchedulePlacer::merge(const TileParts& parts, std::span<SchedulePlacer* const> placers,
                           std::span<const std::uint32_t> sequence) {
  std::vector<std::size_t> placed(placers.size(), 0);
  std::vector<std::size_t> windows(placers.size(), 0);
  for (const std::uint32_t p : sequence) {
    const SchedulePlacer& part = *placers[p];
    const std::size_t k = placed[p]++;
    const detail::CommitLog::Committed& commit = part.log_.committed[k];
    order_.push_back(part.order_[k]);
    log_.committed.push_back(commit);
    const auto first = part.log_.windows.begin() + static_cast<std::ptrdiff_t>(windows[p]);
    log_.windows.insert(log_.windows.end(), first, first + commit.windows);
    windows[p] += commit.windows;
  }
  for (std::size_t p = 0; p < placers.size(); ++p) {
    SchedulePlacer& part = *placers[p];
    const std::vector<std::uint32_t>& members = parts.members[p];
    for (std::size_t q = 0; q < members.size(); ++q) placements_[members[q]] = part.placements_[q];
    for (const std::uint16_t tile : parts.tiles[p]) tile_free_[tile] = part.tile_free_[tile];
    builder_.adopt_tiles(part.builder_, parts.tiles[p]);
  }
}

MaterializedSchedule SchedulePlacer::stop() && {
  // What only placing reads goes at once, not with the placer: the caller may go on to encode the schedule.
  reads_ = {};
  writes_ = {};
  scratch_ = {};
  return MaterializedSchedule(std::move(builder_), std::move(tile_free_), std::move(order_),
                              std::move(placements_), std::move(log_));
}

MaterializedSchedule SchedulePlacer::end() && {
  const std::span<const PendingTransfer> transfers = problem_->transfers;
  MaterializedSchedule schedule = std::move(*this).stop();
  schedule.build_records(transfers);
  return schedule;
}

// ---------------------------------------------------------------------------------------------------------
// The greedy schedule

namespace {

// A greedy pass, or none when `cancel` was set before it ended.
using GreedyPass = std::expected<std::optional<MaterializedSchedule>, ExchangeLoweringError>;

// One part's greedy pass, with the entry each of its transfers was served by, in placement order; no placer
// when it stopped early.
struct PartPass {
  std::optional<SchedulePlacer> placer;
  std::vector<ReadyTransfer> keys;
};

// The part of each placement of the whole phase in turn: the order of the parts' entries, which is the order
// the whole phase's scheduler serves them in.
std::vector<std::uint32_t> merged_sequence(std::span<const PartPass> passes) {
  // The greatest entry is served first.
  using Head = std::pair<ReadyTransfer, std::uint32_t>;
  std::priority_queue<Head> heads;
  std::vector<std::size_t> placed(passes.size(), 0);
  std::size_t total = 0;
  for (std::size_t p = 0; p < passes.size(); ++p) {
    total += passes[p].keys.size();
    if (!passes[p].keys.empty()) heads.emplace(passes[p].keys.front(), static_cast<std::uint32_t>(p));
  }
  std::vector<std::uint32_t> sequence;
  sequence.reserve(total);
  while (!heads.empty()) {
    const std::uint32_t p = heads.top().second;
    heads.pop();
    sequence.push_back(p);
    const std::size_t next = ++placed[p];
    if (next < passes[p].keys.size()) heads.emplace(passes[p].keys[next], p);
  }
  return sequence;
}

// Part `p`'s greedy pass; it stops early (without a placer) when `cancel` or `stop` is set, or when a
// placement fails or moves availability back, which sets `stop`.
PartPass greedy_part(const SchedulePlacer& whole, const TileParts& parts, std::size_t p, bool incremental,
                     const std::atomic<bool>& cancel, std::atomic<bool>& stop) {
  const SchedulingProblem& problem = whole.phase().problem;
  const std::span<const std::uint32_t> members = parts.members[p];
  PartPass pass;
  SchedulePlacer placer(whole, members, parts.positions);
  TransferScheduler scheduler(problem, members, parts.positions, parts.multicast);
  pass.keys.reserve(members.size());
  while (const auto next = scheduler.next(placer.tile_free())) {
    if (cancel.load(std::memory_order_relaxed) || stop.load(std::memory_order_relaxed)) return pass;
    const auto end = placer.place(next->first, next->second, incremental);
    if (!end.has_value() || placer.availability_fell()) {
      stop.store(true, std::memory_order_relaxed);
      return pass;
    }
    pass.keys.push_back(scheduler.last_served());
    scheduler.complete(next->first, *end);
  }
  pass.placer.emplace(std::move(placer));
  return pass;
}

// The greedy pass as one task per part, merged; none when a part moved availability back or failed, where
// the parts need not stand for the whole phase: the caller then places the phase as one.
std::optional<GreedyPass> greedy_pass_in_parts(const PhaseInputs& phase, const TileParts& parts,
                                               bool incremental, const std::atomic<bool>& cancel) {
  // The parts draw on the whole phase's validation budget, as its one pass would.
  SchedulePlacer whole(phase);
  std::atomic<bool> stop{false};
  std::vector<PartPass> passes = zel_platform::pool::map_indices(
      parts.members.size(), zel_platform::pool::in_caller_span([&](std::size_t p) {
        return greedy_part(whole, parts, p, incremental, cancel, stop);
      }));
  if (stop.load(std::memory_order_relaxed)) return std::nullopt;
  std::vector<SchedulePlacer*> placers;
  placers.reserve(passes.size());
  for (PartPass& pass : passes) {
    if (!pass.placer) return GreedyPass(std::nullopt);  // cancelled
    placers.push_back(&*pass.placer);
  }
  whole.merge(parts, placers, merged_sequence(passes));
  return GreedyPass(std::optional<MaterializedSchedule>(std::move(whole).stop()));
}

GreedyPass greedy_pass(const PhaseInputs& phase, const TileParts* parts, bool incremental,
                       const std::atomic<bool>& cancel) {
  // A pass cancelled before it starts builds nothing, neither the schedule nor the ready queue: on one
  // thread, or behind other work, the incremental pass starts once the deferred one has ended, which
  // mostly leaves it unneeded.
  if (cancel.load(std::memory_order_relaxed)) return std::nullopt;
  if (parts != nullptr) {
    if (auto in_parts = greedy_pass_in_parts(phase, *parts, incremental, cancel)) return std::move(*in_parts);
  }
  SchedulePlacer placer(phase);
  TransferScheduler scheduler(phase.problem);
  while (const auto next = scheduler.next(placer.tile_free())) {
    if (cancel.load(std::memory_order_relaxed)) return std::nullopt;
    ZEL_TRY(const std::uint32_t end, placer.place(next->first, next->second, incremental));
    scheduler.complete(next->first, end);
  }
  // The records wait for the outcome: a deferred pass that fails validation is dropped without them.
  return std::optional<MaterializedSchedule>(std::move(placer).stop());
}

// The deferred pass validated by `finish`; an alignment failure is the one outcome that asks for the
// incremental pass.
struct DeferredOutcome {
  std::expected<MaterializedSchedule, ExchangeLoweringError> schedule;
  bool alignment_failed = false;
};

DeferredOutcome deferred_greedy(const PhaseInputs& phase, const TileParts* parts) {
  const std::atomic<bool> never{false};
  GreedyPass pass = greedy_pass(phase, parts, /*incremental=*/false, never);
  if (!pass.has_value()) return {.schedule = std::unexpected(std::move(pass).error())};
  MaterializedSchedule schedule = std::move(**pass);
  auto kept = schedule.keep_programs();
  if (kept.has_value()) return {.schedule = std::move(schedule)};
  const bool alignment = kept.error().has_failure(zel_exchange::ScheduleFailure::InstructionAlignment);
  return {.schedule = std::unexpected(std::move(kept).error()), .alignment_failed = alignment};
}

}  // namespace

// The incremental pass gives the same schedule whether it runs after the deferred one or beside it, so the
// two run as two tasks: a deferred pass that ends in anything but an alignment failure cancels the
// incremental one, whose result is then never read. The choice depends only on the deferred outcome, so the
// schedule is the same at any thread count; on one thread the deferred task runs first and the incremental
// one stops at once unless it is needed.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_placements(
    const PhaseInputs& phase, const TileParts* parts) {
  // With parts, both passes place each part as a task.
  const TileParts* parts_or_none = parts != nullptr && parts->members.size() >= 2 ? parts : nullptr;
  std::atomic<bool> cancel{false};
  std::optional<DeferredOutcome> deferred;
  GreedyPass incremental = std::nullopt;
  std::uint32_t incremental_ms = 0;
  zel_platform::pool::join(
      [&] {
        deferred = deferred_greedy(phase, parts_or_none);
        if (!deferred->alignment_failed) cancel.store(true, std::memory_order_relaxed);
      },
      [&] {
        const auto started = std::chrono::steady_clock::now();
        incremental = greedy_pass(phase, parts_or_none, /*incremental=*/true, cancel);
        incremental_ms = elapsed_ms(started);
      });
  if (!deferred->alignment_failed) return std::move(deferred->schedule);

  const std::size_t transfers = phase.problem.transfers.size();
  ZEL_LOG(zel_platform::log::Level::Info, "zel_codegen::exchange",
          "retrying exchange schedule with incremental instruction-alignment validation",
          ZEL_FIELD(transfers, transfers));
  // Only a deferred outcome other than an alignment failure cancels, so this pass ran to its end.
  ZEL_ENSURE(!incremental.has_value() || incremental->has_value(),
             "the needed incremental pass ran to its end");
  ZEL_LOG(zel_platform::log::Level::Info, "zel_codegen::exchange",
          "finished incremental instruction-alignment validation", ZEL_FIELD(transfers, transfers),
          ZEL_FIELD(elapsed_ms, incremental_ms), ZEL_FIELD(success, incremental.has_value()));
  if (!incremental.has_value()) return std::unexpected(std::move(incremental).error());
  return std::move(**incremental);
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule(
    const PhaseInputs& phase) {
  const std::optional<TileParts> parts =
      side_by_side_parts(phase.problem.transfers, phase.problem.tile_count, phase.topology);
  ZEL_TRY(MaterializedSchedule schedule, materialize_greedy_placements(phase, parts ? &*parts : nullptr));
  schedule.build_records(phase.problem.transfers);
  return schedule;
}

// ---------------------------------------------------------------------------------------------------------
// Given orders

namespace {

// Where following an order stopped: at a position of the order, with none (the order was withdrawn, or its
// schedule cannot end below the cutoff) or an error; or nowhere, when every transfer followed was placed.
struct FollowStop {
  std::size_t at = 0;
  std::optional<ExchangeLoweringError> error;
};
using FollowEnd = std::optional<FollowStop>;

// What the cutoff reads per tile (see `materialize_order_until`). Each entry changes only as transfers that
// touch its tile are placed, so followers of parts that share no tile can share one table.
struct CutoffTables {
  // The receive words of the transfers not yet placed. A tile's receive streams are placed one after
  // another (a window starts its pointer no earlier than the previous one ends, which the builder refuses
  // to break), so its last pointer ends no earlier than the current pointer end plus these words, and the
  // phase horizon is at least that: a bound on the finished horizon that is known long before the tile's
  // own horizon gets there.
  std::vector<std::uint64_t> receive_left;
  // The transfers still to place that send from the tile, borrow its transmit lane or land on it. Once none
  // is left the tile's schedule is final, and so is its encoding: the finished schedule's validation encodes
  // every tile with events, so a tile that fails to encode now fails it then, whatever comes after. Encoding
  // it here stops a losing order long before its end.
  std::vector<std::uint32_t> roles_left;
};

// Calls `visit` with every tile a placed transfer keeps busy: its sender, the lane `place` borrows (a sender
// without a partner fails to place) and its destinations.
template <class Visit>
void for_each_role(const zel_exchange::Topology& topology, std::uint16_t tile_count,
                   const PendingTransfer& transfer, const Visit& visit) {
  if (transfer.source < tile_count) visit(transfer.source);
  if (transfer.width == ExchangeItemWidth::Paired64) {
    if (const auto partner = topology.paired_logical(transfer.source);
        partner.has_value() && *partner < tile_count)
      visit(*partner);
  }
  for (const auto& destination : transfer.destinations) {
    if (destination.first < tile_count) visit(destination.first);
  }
}

// The cutoff tables of every transfer of the problem.
CutoffTables cutoff_tables(const zel_exchange::Topology& topology, const SchedulingProblem& problem) {
  CutoffTables tables{.receive_left = std::vector<std::uint64_t>(problem.tile_count, 0),
                      .roles_left = std::vector<std::uint32_t>(problem.tile_count, 0)};
  for (const PendingTransfer& transfer : problem.transfers) {
    for (const auto& destination : transfer.destinations) {
      if (destination.first >= problem.tile_count) continue;  // placing it fails
      auto& left = tables.receive_left[destination.first];
      left = zel_platform::saturating_add<std::uint64_t>(left, transfer.width_adjusted_words());
    }
    for_each_role(topology, problem.tile_count, transfer,
                  [&](std::uint16_t tile) { ++tables.roles_left[tile]; });
  }
  return tables;
}

// A tile's last pointer end is at least this (see `CutoffTables::receive_left`).
std::uint64_t receive_bound(const SchedulePlacer& placer, const CutoffTables& tables, std::uint16_t tile) {
  const auto& state = placer.builder().schedules()[tile].receive_state;
  return zel_platform::saturating_add<std::uint64_t>(state ? state->pointer_end : 0,
                                                     tables.receive_left[tile]);
}

// What following an order with a cutoff tracks beside the placer: the horizon reached, the tables, and the
// encoding failure of a tile whose transfers are all placed.
class Cutoff {
 public:
  Cutoff(std::uint32_t cutoff, CutoffTables& tables) : cutoff_(cutoff), tables_(tables) {}

  // After `transfer` was placed: whether the schedule can no longer end below the cutoff, or a tile whose
  // transfers are now all placed fails to encode (`encoding_failure`).
  [[nodiscard]] bool reached(const SchedulePlacer& placer, const PendingTransfer& transfer) {
    const zel_exchange::PhaseProgramBuilder& builder = placer.builder();
    reached_ = std::max(reached_, builder.tile_event_horizon(transfer.source));
    if (transfer.partner) reached_ = std::max(reached_, builder.tile_event_horizon(*transfer.partner));
    for (const auto& destination : transfer.destinations) {
      reached_ = std::max(reached_, builder.tile_event_horizon(destination.first));
      // A placed transfer names only tiles below the tile count.
      auto& left = tables_.receive_left[destination.first];
      left = zel_platform::saturating_sub<std::uint64_t>(left, transfer.width_adjusted_words());
      if (receive_bound(placer, tables_, destination.first) >= cutoff_) return true;
    }
    if (reached_ >= cutoff_) return true;
    const PhaseInputs phase = placer.phase();
    for_each_role(phase.topology, phase.problem.tile_count, transfer,
                  [&](std::uint16_t tile) { settle(builder, tile); });
    return encoding_failure_.has_value();
  }
  [[nodiscard]] std::optional<ExchangeLoweringError>& encoding_failure() noexcept {
    return encoding_failure_;
  }

 private:
  // One transfer fewer on `tile`; encodes it once it has none left.
  void settle(const zel_exchange::PhaseProgramBuilder& builder, std::uint16_t tile) {
    if (--tables_.roles_left[tile] != 0 || encoding_failure_) return;
    const auto& tile_schedule = builder.schedules()[tile];
    if (tile_schedule.horizon == 0) return;
    if (auto encoded = tile_schedule.encoded(); !encoded.has_value())
      encoding_failure_ = ExchangeLoweringError(std::move(encoded).error());
  }

  std::uint32_t cutoff_;
  CutoffTables& tables_;
  std::uint32_t reached_ = 0;
  std::optional<ExchangeLoweringError> encoding_failure_;
};

// Places with `placer`, in the order whose transfer k `order_at(k)` gives (for k below the transfer count),
// the transfers for which `mine` holds; the others only pass by. With a cutoff, it stops once the schedule's
// horizon reaches it (see `materialize_order_below`), or once a tile whose transfers are all placed fails to
// encode. What happens at position k depends only on the transfers up to k that share a tile with it, so
// followers of parts that share no tile, each stopping where it stops, stop the whole order at the first
// of their stops (the horizon reached is the greatest of theirs).
template <class OrderAt, class Mine>
FollowEnd follow_order(const OrderAt& order_at, const Mine& mine, bool incremental, Cutoff* cutoff,
                       SchedulePlacer& placer) {
  const SchedulingProblem& problem = placer.phase().problem;
  const std::size_t n = problem.transfers.size();
  const auto stop = [](std::size_t k, std::optional<ExchangeLoweringError> error = std::nullopt) {
    return FollowEnd(FollowStop{.at = k, .error = std::move(error)});
  };
  const auto not_topological = [&stop](std::size_t k) {
    return stop(k, ExchangeLoweringError::invariant("exchange order is not a topological permutation"));
  };
  for (std::size_t k = 0; k < n; ++k) {
    const std::optional<std::size_t> next = order_at(k);
    if (!next) return stop(k);
    const std::size_t index = *next;
    if (index >= n) return not_topological(k);
    if (!mine(index)) continue;
    if (placer.completion(index)) return not_topological(k);
    std::uint32_t ready = 0;
    for (const std::size_t predecessor : problem.predecessors[index]) {
      const std::optional<std::uint32_t> completion = placer.completion(predecessor);
      if (!completion) return not_topological(k);
      ready = std::max(ready, *completion);
    }
    auto end = placer.place(index, ready, incremental);
    if (!end) return stop(k, std::move(end).error());
    if (cutoff != nullptr && cutoff->reached(placer, problem.transfers[index]))
      return stop(k, std::move(cutoff->encoding_failure()));
  }
  return std::nullopt;
}

// Whether some tile's bound already reaches the cutoff, before anything is placed.
bool loses_at_once(const CutoffTables& tables, std::uint32_t cutoff) {
  return std::any_of(tables.receive_left.begin(), tables.receive_left.end(),
                     [cutoff](std::uint64_t words) { return words >= cutoff; });
}

// A placer that has placed every transfer: none when it loses to the cutoff, else ended and validated.
std::expected<std::optional<MaterializedSchedule>, ExchangeLoweringError> finish_followed(
    SchedulePlacer placer, std::optional<std::uint32_t> cutoff) {
  // A schedule that loses is dropped before its records are built.
  if (cutoff && placer.builder().event_cycles() >= *cutoff) return std::nullopt;
  MaterializedSchedule schedule = std::move(placer).end();
  ZEL_TRY_VOID(schedule.keep_programs());
  return std::optional<MaterializedSchedule>(std::move(schedule));
}

std::expected<std::optional<MaterializedSchedule>, ExchangeLoweringError> stopped(FollowStop stop) {
  if (stop.error) return std::unexpected(std::move(*stop.error));
  return std::nullopt;
}

// The schedule of the order whose transfer k `order_at(k)` gives, for k below the transfer count; none once
// its horizon reaches `cutoff` (see `materialize_order_below`), or when `order_at` gives none (the order is
// withdrawn). What happens to transfer k depends only on the transfers up to k.
template <class OrderAt>
std::expected<std::optional<MaterializedSchedule>, ExchangeLoweringError> materialize_order_until(
    const PhaseInputs& phase, const OrderAt& order_at, bool incremental,
    std::optional<std::uint32_t> cutoff) {
  SchedulePlacer placer(phase);
  CutoffTables tables;
  std::optional<Cutoff> below;
  if (cutoff) {
    tables = cutoff_tables(phase.topology, phase.problem);
    if (loses_at_once(tables, *cutoff)) return std::nullopt;
    below.emplace(*cutoff, tables);
  }
  const auto every = [](std::size_t) { return true; };
  if (FollowEnd end = follow_order(order_at, every, incremental, below ? &*below : nullptr, placer))
    return stopped(std::move(*end));
  return finish_followed(std::move(placer), cutoff);
}

// One part's follower of an order: its placer, and where it stopped.
struct PartFollow {
  std::optional<SchedulePlacer> placer;
  FollowEnd end;
};

// Follows `order` with the placer of part `p`. Once one part stops, a part that has gone past that position
// stops too (`first_stop`): what it places from there on is never read.
PartFollow follow_part(const SchedulePlacer& whole, const TileParts& parts,
                       std::span<const std::uint32_t> part_of, std::size_t p,
                       std::span<const std::size_t> order, Cutoff cutoff,
                       std::atomic<std::size_t>& first_stop) {
  PartFollow follow;
  follow.placer.emplace(whole, parts.members[p], parts.positions);
  const auto order_at = [&](std::size_t k) -> std::optional<std::size_t> {
    if (k > first_stop.load(std::memory_order_relaxed)) return std::nullopt;
    return order[k];
  };
  const auto mine = [&](std::size_t index) { return part_of[index] == p; };
  follow.end = follow_order(order_at, mine, /*incremental=*/false, &cutoff, *follow.placer);
  if (follow.end) {
    std::size_t seen = first_stop.load(std::memory_order_relaxed);
    while (follow.end->at < seen &&
           !first_stop.compare_exchange_weak(seen, follow.end->at, std::memory_order_relaxed)) {
    }
  }
  return follow;
}

// `materialize_order_until` of a whole order with a cutoff, each tile part followed as a task of its own, the
// parts' placements then merged in the order's sequence.
std::expected<std::optional<MaterializedSchedule>, ExchangeLoweringError> materialize_order_in_parts(
    const PhaseInputs& phase, const TileParts& parts, std::span<const std::size_t> order,
    std::uint32_t cutoff) {
  CutoffTables tables = cutoff_tables(phase.topology, phase.problem);
  if (loses_at_once(tables, cutoff)) return std::nullopt;
  std::vector<std::uint32_t> part_of(phase.problem.transfers.size());
  for (std::size_t p = 0; p < parts.members.size(); ++p) {
    for (const std::uint32_t index : parts.members[p]) part_of[index] = static_cast<std::uint32_t>(p);
  }
  SchedulePlacer whole(phase);
  std::atomic<std::size_t> first_stop{order.size()};
  std::vector<PartFollow> follows = zel_platform::pool::map_indices(
      parts.members.size(), zel_platform::pool::in_caller_span([&](std::size_t p) {
        return follow_part(whole, parts, part_of, p, order, Cutoff(cutoff, tables), first_stop);
      }));
  // The first stop is the whole order's; a part cut short by another's stop stopped after it.
  std::optional<FollowStop> first;
  for (PartFollow& follow : follows) {
    if (follow.end && (!first || follow.end->at < first->at)) first = std::move(*follow.end);
  }
  if (first) return stopped(std::move(*first));
  std::vector<std::uint32_t> sequence;
  sequence.reserve(order.size());
  for (const std::size_t index : order) sequence.push_back(part_of[index]);
  std::vector<SchedulePlacer*> placers;
  placers.reserve(follows.size());
  for (PartFollow& follow : follows) placers.push_back(&*follow.placer);
  whole.merge(parts, placers, sequence);
  return finish_followed(std::move(whole), cutoff);
}

// Transfer k of a whole order.
auto in_order(std::span<const std::size_t> order) {
  return [order](std::size_t k) { return std::optional<std::size_t>(order[k]); };
}

}  // namespace

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const PhaseInputs& phase, std::span<const std::size_t> order, bool incremental) {
  if (order.size() != phase.problem.transfers.size())
    return std::unexpected(ExchangeLoweringError::Overflow{});
  ZEL_TRY(std::optional<MaterializedSchedule> schedule,
          materialize_order_until(phase, in_order(order), incremental, std::nullopt));
  ZEL_ENSURE(schedule.has_value(), "a materialisation without cutoff always completes");
  return std::move(schedule).value();
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order_aligned(
    const PhaseInputs& phase, std::span<const std::size_t> order) {
  if (order.size() != phase.problem.transfers.size())
    return std::unexpected(ExchangeLoweringError::Overflow{});
  using Followed = std::expected<std::optional<MaterializedSchedule>, ExchangeLoweringError>;
  std::atomic<bool> cancel{false};
  std::optional<Followed> deferred;
  std::optional<Followed> incremental;
  bool alignment_failed = false;
  zel_platform::pool::join(
      [&] {
        deferred = materialize_order_until(phase, in_order(order), /*incremental=*/false, std::nullopt);
        if (!deferred->has_value()) {
          const auto* wrapped = deferred->error().get_if<ExchangeLoweringError::Exchange>();
          alignment_failed = wrapped != nullptr &&
                             wrapped->error.has_failure(zel_exchange::ScheduleFailure::InstructionAlignment);
        }
        if (!alignment_failed) cancel.store(true, std::memory_order_relaxed);
      },
      [&] {
        // A cancelled order reads as withdrawn, which stops the materialisation without a schedule.
        const auto until_cancelled = [&](std::size_t k) -> std::optional<std::size_t> {
          if (cancel.load(std::memory_order_relaxed)) return std::nullopt;
          return order[k];
        };
        incremental = materialize_order_until(phase, until_cancelled, /*incremental=*/true, std::nullopt);
      });
  Followed& taken = alignment_failed ? *incremental : *deferred;
  if (!taken.has_value()) return std::unexpected(std::move(taken).error());
  // Only a deferred outcome other than an alignment failure cancels, so the schedule taken ran to its end.
  ZEL_ENSURE(taken->has_value(), "the schedule taken ran to its end");
  return std::move(**taken);
}

std::expected<std::optional<MaterializedSchedule>, ExchangeLoweringError> materialize_order_below(
    const PhaseInputs& phase, std::span<const std::size_t> order, std::uint32_t incumbent,
    const TileParts* parts) {
  if (order.size() != phase.problem.transfers.size())
    return std::unexpected(ExchangeLoweringError::Overflow{});
  if (parts != nullptr && parts->members.size() >= 2)
    return materialize_order_in_parts(phase, *parts, order, incumbent);
  return materialize_order_until(phase, in_order(order), /*incremental=*/false, incumbent);
}

std::expected<std::optional<MaterializedSchedule>, ExchangeLoweringError> materialize_feed_below(
    const PhaseInputs& phase, const OrderFeed& feed, std::uint32_t incumbent) {
  // A schedule is set up only for an order that gets under way.
  if (!phase.problem.transfers.empty() && !feed.at(0)) return std::nullopt;
  return materialize_order_until(
      phase, [&feed](std::size_t k) { return feed.at(k); }, /*incremental=*/false, incumbent);
}

}  // namespace zel_codegen::exchange
