#include "zel_codegen/exchange/traffic.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <span>

#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::exchange::traffic {

namespace {

// Indexing whose bounds are a caller's contract: a violation stops the process.
template <class Table>
auto& entry(Table& table, std::size_t index, const char* what) {
  ZEL_ENSURE(index < table.size(), what);
  return table[index];
}

PhaseScore measure(std::span<const std::uint64_t> loads, std::size_t tile_count) {
  std::uint64_t cycles = 0;
  for (const std::uint64_t load : loads) cycles = std::max(cycles, load);
  u128 squares = 0;
  u128 sum = 0;
  for (std::size_t lane = 0; lane < 2 * tile_count && lane < loads.size(); ++lane) {
    squares += u128{loads[lane]} * loads[lane];
    sum += loads[lane];
  }
  return {cycles, squares / std::max<u128>(sum, 1)};
}

constexpr std::size_t kTableElements = 64;
constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();

}  // namespace

MappingPhaseBuilder::MappingPhaseBuilder(std::size_t tile_count)
    : table_lanes_(tile_count * kTableElements, kAbsent) {
  phase_.tile_count = tile_count;
  phase_.loads.assign(2 * tile_count, 0);
}

std::size_t MappingPhaseBuilder::element_lane(std::uint16_t tile, ExchangeMemoryElement element) {
  std::vector<std::uint64_t>& loads = phase_.loads;
  const std::size_t slot = element.interleaved ? kTableElements / 2 + element.index : element.index;
  if (tile < phase_.tile_count && element.index < kTableElements / 2) {
    std::uint32_t& lane = table_lanes_[tile * kTableElements + slot];
    if (lane == kAbsent) {
      ZEL_ENSURE(loads.size() < kAbsent, "memory element lanes beyond 32-bit numbers");
      lane = static_cast<std::uint32_t>(loads.size());
      loads.push_back(0);
    }
    return std::size_t{lane};
  }
  const auto [it, inserted] = other_lanes_.try_emplace({tile, element}, loads.size());
  if (inserted) loads.push_back(0);
  return it->second;
}

void MappingPhaseBuilder::add(PendingTransfer transfer) {
  lanes_.assign(1, transfer.source);
  for (const ExchangeMemoryElement& element : transfer.source_elements) {
    lanes_.push_back(element_lane(transfer.source, element));
  }
  add_destinations(transfer);
}

void MappingPhaseBuilder::add_prepared(PendingTransfer& transfer) {
  if (transfer.source_addresses.size() != 1) {
    transfer.refresh_source_elements();
    add(std::move(transfer));
    return;
  }
  // One range's elements come in address order, each once: the sorted list that refreshing would make.
  lanes_.assign(1, transfer.source);
  for_each_memory_element(
      transfer.source_addresses.front(), word_bytes(transfer.words),
      [&](ExchangeMemoryElement element) { lanes_.push_back(element_lane(transfer.source, element)); });
  add_destinations(transfer);
}

void MappingPhaseBuilder::add_destinations(PendingTransfer& transfer) {
  const std::size_t tile_count = phase_.tile_count;
  for (const auto& [tile, address] : transfer.destinations) {
    for_each_memory_element(address, word_bytes(transfer.words), [&](ExchangeMemoryElement element) {
      lanes_.push_back(element_lane(tile, element));
    });
  }
  for (const auto& destination : transfer.destinations) lanes_.push_back(tile_count + destination.first);
  for (const std::size_t lane : lanes_)
    entry(phase_.loads, lane, "transfer tile is below the tile count") += transfer.words;

  const bool aligned = std::all_of(transfer.source_addresses.begin(), transfer.source_addresses.end(),
                                   [](std::uint32_t a) { return a % 8 == 0; }) &&
                       std::all_of(transfer.destinations.begin(), transfer.destinations.end(),
                                   [](const auto& d) { return d.second % 8 == 0; });
  if (transfer.words < 128 || transfer.words % 2 != 0 || !aligned) return;
  std::sort(transfer.destinations.begin(), transfer.destinations.end());
  // Pairing maps each destination to its partner's alike one, an involution without fixed points: over
  // distinct destinations it needs an even count, so an odd one never pairs under any mapping.
  const bool distinct = std::adjacent_find(transfer.destinations.begin(), transfer.destinations.end()) ==
                        transfer.destinations.end();
  if (distinct && transfer.destinations.size() % 2 != 0) return;
  // Whether a mapping pairs a list depends only on its tiles and on which of its addresses are equal, so
  // lists that differ by one address shift (the pieces of one exchange, alike exchanges of a phase) share a
  // group and are decided once: each address is keyed by its distance from the first one's, modulo 2^32
  // (a key only, where wrapping keeps equal addresses equal and distinct ones distinct).
  group_key_.assign(transfer.destinations.begin(), transfer.destinations.end());
  const std::uint32_t shift = group_key_.empty() ? 0 : group_key_.front().second;
  for (auto& [tile, address] : group_key_) address -= shift;
  const std::size_t group = groups_.try_emplace(group_key_, groups_.size()).first->second;
  // The tile lanes first: scoring walks only them unless the element peak may move.
  std::vector<std::size_t> lanes;
  lanes.reserve(lanes_.size());
  std::copy_if(lanes_.begin(), lanes_.end(), std::back_inserter(lanes),
               [&](std::size_t lane) { return lane < 2 * tile_count; });
  const std::size_t tile_lanes = lanes.size();
  std::copy_if(lanes_.begin(), lanes_.end(), std::back_inserter(lanes),
               [&](std::size_t lane) { return lane >= 2 * tile_count; });
  phase_.transfers.push_back({.destinations = std::move(transfer.destinations),
                              .lanes = std::move(lanes),
                              .tile_lanes = tile_lanes,
                              .words = transfer.words,
                              .sender = transfer.source,
                              .destination_group = group,
                              .reaches_element_peak = false});
}

MappingPhase MappingPhaseBuilder::finish() && {
  phase_.destination_groups = groups_.size();
  std::tie(phase_.cycles, phase_.pressure) = measure(phase_.loads, phase_.tile_count);
  const std::span<const std::uint64_t> element_loads =
      std::span<const std::uint64_t>(phase_.loads).subspan(2 * phase_.tile_count);
  phase_.element_peak = element_loads.empty() ? 0 : std::ranges::max(element_loads);
  for (MappingTransfer& transfer : phase_.transfers) {
    transfer.reaches_element_peak = std::any_of(
        transfer.lanes.begin() + static_cast<std::ptrdiff_t>(transfer.tile_lanes), transfer.lanes.end(),
        [&](std::size_t lane) { return phase_.loads[lane] == phase_.element_peak; });
  }
  return std::move(phase_);
}

MappingPhase::MappingPhase(std::vector<PendingTransfer> pending, std::size_t tile_count_in) {
  MappingPhaseBuilder builder(tile_count_in);
  for (PendingTransfer& transfer : pending) builder.add(std::move(transfer));
  *this = std::move(builder).finish();
}

namespace {

// Calls `pair(transfer, half, borrowed)` for every transfer of `phase` that `mapping` (with inverse
// `inverse`) makes double-width: half its words come off each of its lanes and go onto the transmit lane of
// the borrowed tile.
template <class Pair>
void for_each_paired(const MappingPhase& phase, std::span<const std::uint16_t> mapping,
                     std::span<const std::uint16_t> inverse, Pair&& pair) {
  const std::size_t tile_count = phase.tile_count;
  // Per destination group: whether every destination has its partner position's alike destination in the
  // list (0 no, 1 yes, 2 not yet decided).
  std::vector<std::uint8_t> closed(phase.destination_groups, 2);
  // Where each tile's destinations start in the list being decided, valid where `marked` holds its number:
  // a lookup by tile instead of a search of the whole list.
  std::vector<std::uint32_t> marked(tile_count, 0);
  std::vector<std::uint32_t> run_start(tile_count, 0);
  std::uint32_t list_number = 0;
  const auto pairs_every_destination = [&](const MappingTransfer& transfer) {
    const auto& destinations = transfer.destinations;
    ++list_number;
    for (std::size_t index = destinations.size(); index-- > 0;) {
      const std::uint16_t tile = destinations[index].first;
      if (tile >= tile_count) return false;
      marked[tile] = list_number;
      run_start[tile] = static_cast<std::uint32_t>(index);
    }
    return std::all_of(destinations.begin(), destinations.end(), [&](const auto& d) {
      const std::size_t partner = std::size_t{mapping[d.first]} ^ 1u;
      if (partner >= tile_count) return false;
      const std::uint16_t partner_tile = inverse[partner];
      if (marked[partner_tile] != list_number) return false;
      for (std::size_t at = run_start[partner_tile]; at < destinations.size(); ++at) {
        if (destinations[at].first != partner_tile || destinations[at].second > d.second) return false;
        if (destinations[at].second == d.second) return true;
      }
      return false;
    });
  };
  for (const MappingTransfer& transfer : phase.transfers) {
    const std::size_t partner_position = std::size_t{mapping[transfer.sender]} ^ 1u;
    if (partner_position >= tile_count) continue;
    std::uint8_t& group = entry(closed, transfer.destination_group, "destination group outside the phase");
    if (group == 2) group = pairs_every_destination(transfer) ? 1 : 0;
    if (group == 0) continue;
    // The sender borrows its partner's lane: the partner must not be a destination.
    const std::uint16_t borrowed = inverse[partner_position];
    const auto first = std::lower_bound(transfer.destinations.begin(), transfer.destinations.end(),
                                        std::pair<std::uint16_t, std::uint32_t>{borrowed, 0});
    if (first != transfer.destinations.end() && first->first == borrowed) continue;
    pair(transfer, std::uint64_t{transfer.words / 2}, borrowed);
  }
}

}  // namespace

PhaseScore MappingPhase::score(std::span<const std::uint16_t> mapping,
                               std::span<const std::uint16_t> inverse) const {
  // Without a pairable transfer every mapping scores as the unpaired phase.
  if (transfers.empty()) return {cycles, pressure};
  const std::size_t tile_lanes = std::min(2 * tile_count, loads.size());
  std::vector<std::uint64_t> scored(loads.begin(), loads.begin() + static_cast<std::ptrdiff_t>(tile_lanes));
  bool peak_reached = false;
  for_each_paired(*this, mapping, inverse,
                  [&](const MappingTransfer& transfer, std::uint64_t half, std::uint16_t borrowed) {
                    for (std::size_t use = 0; use < transfer.tile_lanes; ++use)
                      scored[transfer.lanes[use]] -= half;
                    scored[borrowed] += half;
                    peak_reached = peak_reached || transfer.reaches_element_peak;
                  });
  PhaseScore result = measure(scored, tile_count);
  // An element lane that keeps the peak keeps the largest element load; one that loses it leaves a largest
  // below it, which matters only above the tile lanes' largest.
  if (peak_reached && element_peak > result.first) return score_every_lane(mapping, inverse);
  result.first = std::max(result.first, element_peak);
  const PhaseScore unpaired{cycles, pressure};
  return result < unpaired ? result : unpaired;
}

PhaseScore MappingPhase::score_every_lane(std::span<const std::uint16_t> mapping,
                                          std::span<const std::uint16_t> inverse) const {
  if (transfers.empty()) return {cycles, pressure};
  std::vector<std::uint64_t> scored = loads;
  for_each_paired(*this, mapping, inverse,
                  [&](const MappingTransfer& transfer, std::uint64_t half, std::uint16_t borrowed) {
                    for (const std::size_t lane : transfer.lanes) scored[lane] -= half;
                    scored[borrowed] += half;
                  });
  const PhaseScore result = measure(scored, tile_count);
  const PhaseScore unpaired{cycles, pressure};
  return result < unpaired ? result : unpaired;
}

std::expected<MappingTraffic, ExchangeLoweringError> MappingTraffic::create(const low::LowProgram& program,
                                                                            const ShardAddresses& addresses) {
  const low::graph::TileGraph& graph = program.graph();
  // Phases are modelled side by side, each in exchange order; the first failure in phase order is returned,
  // as a walk of the phases one after another would find it.
  auto modelled = zel_platform::pool::map(
      graph.exchange_phases,
      [&](const low::graph::ExchangePhase& phase) -> std::expected<MappingPhase, ExchangeLoweringError> {
        // Coalescing merges a transfer only into the one before it, so the phase streams: each exchange's
        // transfers are coalesced after the last unfinished one, and every transfer before the new last is
        // whole. The pieces come without source elements, which coalescing leaves empty, so they are made
        // for whole transfers.
        MappingPhaseBuilder builder(graph.tile_count);
        ViewSpanCache spans;
        std::vector<PendingTransfer> pending;
        const auto add_whole = [&builder](PendingTransfer& transfer) {
          std::sort(transfer.destinations.begin(), transfer.destinations.end());
          builder.add_prepared(transfer);
        };
        for (low::graph::LogicalExchangeRef exchange : phase.transfers) {
          ZEL_TRY_VOID(append_prepared_transfers(graph, addresses, exchange, spans, pending));
          pending = coalesce_pending_transfers(std::move(pending));
          for (std::size_t whole = 0; whole + 1 < pending.size(); ++whole) add_whole(pending[whole]);
          if (pending.size() > 1) pending.erase(pending.begin(), pending.end() - 1);
        }
        for (PendingTransfer& transfer : pending) add_whole(transfer);
        return std::move(builder).finish();
      });
  MappingTraffic traffic{.phases = {}, .tile_count = graph.tile_count};
  traffic.phases.reserve(modelled.size());
  for (auto& phase : modelled) {
    if (!phase) return std::unexpected(std::move(phase.error()));
    traffic.phases.push_back(std::move(*phase));
  }
  return traffic;
}

std::vector<PhaseScore> MappingTraffic::phase_scores(std::span<const std::uint16_t> mapping) const {
  std::vector<std::uint16_t> inverse(tile_count, 0);
  for (std::size_t i = 0; i < mapping.size(); ++i)
    entry(inverse, mapping[i], "mapping position is below the tile count") = static_cast<std::uint16_t>(i);
  // Phases score independently; the map returns them in phase order.
  return zel_platform::pool::map(phases,
                                 [&](const MappingPhase& phase) { return phase.score(mapping, inverse); });
}

std::vector<std::uint64_t> MappingTraffic::phase_cycles(std::vector<PhaseScore> scores) {
  std::vector<std::uint64_t> cycles;
  cycles.reserve(scores.size());
  for (const auto& score : scores)
    cycles.push_back(zel_platform::saturating_add<std::uint64_t>(score.first, 600));
  return cycles;
}

}  // namespace zel_codegen::exchange::traffic
