// The program timeline: prices a tile graph on a per-tile timeline. Kernel runs and local copies advance
// their tile's clock, an exchange phase synchronises all tiles, and a structured repeat is priced by
// composing its body's timeline instead of unrolling it. Exchange phases cost a given table entry or, without
// a table, a price from their traffic. Part of module `estimate::program` (whose `ProgramCycles` is in
// estimate/program.hpp, in the model stage), in the expansion stage because it reads tile graphs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/program.hpp"
#include "zel_codegen/estimate/traffic.hpp"
#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::estimate::program {

// Per-tile clocks of a program walk. Every sum saturates.
struct Timeline {
  // Absent until the first exchange; then the cycles from the start of the first exchange to the end of the
  // latest one.
  std::optional<std::uint64_t> synchronized_span;
  std::vector<std::uint64_t> lead;  // per tile: cycles before the first exchange (before now while none)
  std::vector<std::uint64_t> tail;  // per tile: cycles since the latest exchange
  std::uint64_t exchange_cycles = 0;
  ZEL_RECORD(Timeline, synchronized_span, lead, tail, exchange_cycles)

  explicit Timeline(std::size_t tile_count) : lead(tile_count, 0), tail(tile_count, 0) {}

  // `cycles` of work on one tile (below the tile count).
  void work(std::size_t tile, std::uint64_t cycles);
  // An exchange phase of `cycles` that synchronises every tile.
  void exchange(std::uint64_t cycles);
  // Appends `count` executions of `body` (a timeline of the same tile count); the result equals walking the
  // body that often. A count of 0 changes nothing.
  void repeat(const Timeline& body, std::uint64_t count);
  // Total: the largest lead, plus the span, plus the largest tail; exchange: the accumulated exchange cycles.
  [[nodiscard]] ProgramCycles cycles() const;
};

// The unscheduled price of a phase with this traffic: the endpoint price of one phase, but at least
// `cycles::EXCHANGE_FRAGMENT_CYCLES` for every fragment of the busiest endpoint.
[[nodiscard]] std::uint64_t phase_cycles_from_traffic(const traffic::ExchangeEndpointTraffic& traffic);

// The endpoint traffic of one exchange phase: per destination the bytes and message fragments it receives,
// per source lane (tile / 2) the bytes and the largest fragment count it sends.
[[nodiscard]] std::expected<traffic::ExchangeEndpointTraffic, low::expand::ExpansionError> phase_traffic(
    const low::graph::TileGraph& graph, const low::graph::ExchangePhase& phase);

// The price of every exchange phase from its traffic, in phase order; the first failing phase's error.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, low::expand::ExpansionError> estimated_phase_cycles(
    const low::graph::TileGraph& graph);

// The program's cycles on a timeline of its tiles; each exchange phase costs its entry of `phase_cycles`
// (indexed by phase id) or, without a table, its traffic price.
[[nodiscard]] std::expected<ProgramCycles, low::expand::ExpansionError> program_cycles(
    const low::graph::TileGraph& graph, std::optional<std::span<const std::uint64_t>> phase_cycles);

// (number of exchange phases, sum over phases of the largest byte load of any endpoint).
[[nodiscard]] std::expected<std::pair<std::size_t, std::uint64_t>, low::expand::ExpansionError>
program_footprint(const low::graph::TileGraph& graph);

namespace detail {
// One zero cost per exchange phase of the graph.
[[nodiscard]] std::vector<std::uint64_t> zero_phase_table(const low::graph::TileGraph& graph);
// Sets the cost of a scheduled phase: its event cycles plus the phase's fixed 600 cycles. A phase outside the
// table stops the process.
void set_scheduled_phase(std::vector<std::uint64_t>& table, std::size_t phase, std::uint32_t event_cycles);
}  // namespace detail

// The program's cycles with every scheduled phase costing its event cycles + 600 and every phase that no
// scheduled record names costing 0. `phases` is any range of records with an `id` (`ExchangePhaseId`) and
// `event_cycles` (u32), such as the physical exchange phases. Returns what `program_cycles` returns.
template <class Phases>
requires requires(const Phases& phases) {
  phases.begin()->id.index();
  phases.begin()->event_cycles;
}
[[nodiscard]] std::expected<ProgramCycles, low::expand::ExpansionError> scheduled_program_cycles(
    const low::graph::TileGraph& graph, const Phases& phases) {
  std::vector<std::uint64_t> table = detail::zero_phase_table(graph);
  for (const auto& phase : phases) detail::set_scheduled_phase(table, phase.id.index(), phase.event_cycles);
  return program_cycles(graph, std::span<const std::uint64_t>(table));
}

}  // namespace zel_codegen::estimate::program
