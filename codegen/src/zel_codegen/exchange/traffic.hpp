// The exchange traffic model used to choose a tile mapping: every phase is priced by the word loads of its
// lanes (each tile's transmit and receive lane, and each (tile, memory element) it reads or writes), and
// re-priced under a candidate mapping without scheduling anything. A mapping changes only which tiles are
// pair partners, hence which transfers could borrow the sender's partner lane as double-width transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/exchange/prepare.hpp"
#include "zel_codegen/exchange/types.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::exchange::traffic {

using zel_platform::u128;

// A transfer that could run double-width under some mapping.
struct MappingTransfer {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;  // sorted by (tile, address)
  // One entry per use (sender lane, source elements, destination elements, receive lanes): first the
  // `tile_lanes` below 2T, then the memory-element lanes, each part in that order.
  std::vector<std::size_t> lanes;
  std::size_t tile_lanes = 0;
  std::uint32_t words = 0;
  std::uint16_t sender = 0;
  // The number of this transfer's destination list among the phase's distinct lists, alike lists shifted in
  // address counted as one: whether a mapping pairs the destinations is decided once for all of them.
  std::size_t destination_group = 0;
  // Whether one of its memory-element lanes carries the phase's `element_peak`.
  bool reaches_element_peak = false;
  ZEL_RECORD(MappingTransfer, destinations, lanes, tile_lanes, words, sender, destination_group,
             reaches_element_peak)
};

// The score of a phase: its largest lane load and its lane pressure.
using PhaseScore = std::pair<std::uint64_t, u128>;

struct MappingPhase {
  std::uint64_t cycles = 0;  // largest load over all lanes, unpaired
  u128 pressure = 0;         // Σ load² / max(Σ load, 1) over the 2T tile lanes, unpaired
  std::size_t tile_count = 0;
  std::vector<MappingTransfer> transfers;  // the transfers some mapping could pair, in transfer order
  std::vector<std::uint64_t> loads;        // every lane's load, unpaired
  std::size_t destination_groups = 0;      // distinct destination lists among `transfers`, up to a shift
  std::uint64_t element_peak = 0;          // the largest load of a lane from 2T on, unpaired

  MappingPhase(std::vector<PendingTransfer> transfers, std::size_t tile_count);

  // The phase's (cycles, pressure) under mapping `mapping` (tile → position) with inverse `inverse`; never
  // worse than the unpaired phase. Pairing only takes load off the lanes from 2T on: their largest load stays
  // `element_peak` unless a paired transfer reaches a lane that holds it, and then matters only above the
  // tile lanes' largest. Only the 2T tile lanes are walked, unless both hold; then it is `score_every_lane`.
  [[nodiscard]] PhaseScore score(std::span<const std::uint16_t> mapping,
                                 std::span<const std::uint16_t> inverse) const;
  // The same score with every lane's load walked.
  [[nodiscard]] PhaseScore score_every_lane(std::span<const std::uint16_t> mapping,
                                            std::span<const std::uint16_t> inverse) const;

 private:
  friend class MappingPhaseBuilder;
  MappingPhase() = default;
};

// Builds the phase of `MappingPhase(transfers, tile_count)` one transfer at a time, in transfer order, so
// that a phase's transfers need not all be held at once.
class MappingPhaseBuilder {
 public:
  explicit MappingPhaseBuilder(std::size_t tile_count);

  void add(PendingTransfer transfer);
  // The same for a transfer as preparation and coalescing leave it, its source elements not made yet: with
  // one source address they are walked here rather than listed (a list per transfer was a heap block each).
  // The transfer's destinations are taken when the phase keeps it.
  void add_prepared(PendingTransfer& transfer);
  [[nodiscard]] MappingPhase finish() &&;

 private:
  std::size_t element_lane(std::uint16_t tile, ExchangeMemoryElement element);
  // Adds the uses that follow the source elements (already in `lanes_`) and keeps the transfer if some
  // mapping could pair it.
  void add_destinations(PendingTransfer& transfer);

  MappingPhase phase_;
  // A lane per (tile, memory element), numbered in first use. The elements of ordinary tile memory and the
  // first interleaved ones sit in a table by tile; any other pair (far interleaved addresses, a tile beyond
  // the count) in an ordered map.
  std::vector<std::uint32_t> table_lanes_;
  std::map<std::pair<std::uint16_t, ExchangeMemoryElement>, std::size_t> other_lanes_;
  // The destination lists seen, each shifted to start at address 0, and the group of each.
  std::map<std::vector<std::pair<std::uint16_t, std::uint32_t>>, std::size_t> groups_;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> group_key_;
  std::vector<std::size_t> lanes_;
};

struct MappingTraffic {
  std::vector<MappingPhase> phases;
  std::size_t tile_count = 0;

  // The model of every exchange phase of the program's tile graph, in phase order, with the shard addresses
  // of a placement (`Placement::shard_addresses`). Each phase's logical exchanges are prepared one after the
  // other, coalesced, given the source elements of their merged ranges, and their destinations sorted. The
  // first preparation failure is returned.
  [[nodiscard]] static std::expected<MappingTraffic, ExchangeLoweringError> create(
      const low::LowProgram& program, const ShardAddresses& addresses);

  // One score per phase, in phase order, under `mapping` (tile t at position mapping[t]).
  [[nodiscard]] std::vector<PhaseScore> phase_scores(std::span<const std::uint16_t> mapping) const;
  // Each phase's cycles plus the fixed 600-cycle cost of a phase, saturating.
  [[nodiscard]] static std::vector<std::uint64_t> phase_cycles(std::vector<PhaseScore> scores);
};

}  // namespace zel_codegen::exchange::traffic
