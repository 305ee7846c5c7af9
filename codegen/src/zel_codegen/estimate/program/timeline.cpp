#include "zel_codegen/estimate/program/timeline.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/cycles.hpp"
#include "zel_codegen/estimate/primitive.hpp"
#include "zel_codegen/low/expand/copies.hpp"
#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::estimate::program {

namespace {
using low::expand::ExpansionError;
using low::graph::BlockOperation;
using low::graph::TileGraph;
using zel_platform::saturating::add;
using zel_platform::saturating::mul;

constexpr std::uint64_t kMessageBytes = zel_platform::ZEL21_MAX_MESSAGE_BYTES;
// The least cost of one message fragment at the busiest endpoint.
constexpr std::uint64_t kFragmentCycles = cycles::EXCHANGE_FRAGMENT_CYCLES;
// Local copy routine: call overhead, then 8 bytes a cycle; strided rows spread over the six workers.
constexpr std::uint64_t kCopyCallCycles = 288;
constexpr std::uint64_t kCopyWordBytes = 8;
constexpr std::uint64_t kStridedRowCycles = 5;

std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) {
  return value / divisor + (value % divisor != 0);
}

std::uint64_t largest(const std::vector<std::uint64_t>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::uint64_t copy_cycles(const low::graph::LocalCopy& copy) {
  if (const auto* strided = copy.pattern.get_if<low::copy::CopyPattern::Strided>()) {
    const std::uint64_t workers = zel_platform::ZEL21_WORKERS_PER_TILE;
    const std::uint64_t row =
        add(mul(workers, ceil_div(strided->row_bytes, kCopyWordBytes)), kStridedRowCycles);
    return add(kCopyCallCycles, mul(mul(workers, ceil_div(strided->rows, workers)), row));
  }
  return add(kCopyCallCycles, ceil_div(copy.bytes, kCopyWordBytes));
}

mid::layout::TensorType view_type(low::graph::ShardViewRef view, const mid::layout::TensorFormat& format) {
  return mid::layout::TensorType{graph::TensorShape(low::call::view_sizes(view.extents)), format};
}

std::uint64_t run_cycles(low::graph::KernelRunRef run) {
  const auto& requirements = run.requirements();
  std::vector<mid::layout::TensorType> inputs;
  const std::size_t pairs = std::min(run.inputs.size(), requirements.inputs.size());
  inputs.reserve(pairs);
  for (std::size_t operand = 0; operand < pairs; ++operand) {
    if (run.inputs[operand].views.empty()) continue;
    inputs.push_back(view_type(run.inputs[operand].views.front(), requirements.inputs[operand].format));
  }
  return primitive::kernel_cycles(run.kernel(), inputs, view_type(run.output, requirements.output.format));
}

// The kernel runs a walk of `region` prices, in walk order (a repeat's body once).
void collect_runs(const low::graph::BlockRegion& region, std::vector<low::graph::KernelRunId>& runs) {
  for (const BlockOperation& operation : region.operations) {
    if (const auto* compute = operation.get_if<BlockOperation::Compute>()) {
      runs.push_back(compute->run);
    } else if (const auto* repeat = operation.get_if<BlockOperation::Repeat>()) {
      collect_runs(repeat->repeat->body, runs);
    }
  }
}

// Walks the program with its kernel runs priced beforehand, `run_cycles[k]` for the k-th run met.
class Walk {
 public:
  Walk(const TileGraph& graph, std::span<const std::uint64_t> phase_cycles,
       std::span<const std::uint64_t> run_cycles)
      : graph_(graph), phase_cycles_(phase_cycles), run_cycles_(run_cycles) {}

  void walk(const low::graph::BlockRegion& region, Timeline& timeline) {
    for (const BlockOperation& operation : region.operations) {
      if (const auto* exchange = operation.get_if<BlockOperation::Exchange>()) {
        ZEL_ENSURE(exchange->phase.index() < phase_cycles_.size(),
                   "exchange phase outside the phase cost table");
        timeline.exchange(phase_cycles_[exchange->phase.index()]);
      } else if (const auto* copy = operation.get_if<BlockOperation::Copy>()) {
        timeline.work(copy->tile, copy_cycles(graph_.local_copy(copy->copy)));
      } else if (const auto* compute = operation.get_if<BlockOperation::Compute>()) {
        ZEL_ENSURE(next_run_ < run_cycles_.size(), "a kernel run the pricing pass did not meet");
        timeline.work(compute->tile, run_cycles_[next_run_++]);
      } else if (const auto* repeat = operation.get_if<BlockOperation::Repeat>()) {
        Timeline body(graph_.tile_count);
        walk(repeat->repeat->body, body);
        timeline.repeat(body, repeat->repeat->count);
      }
    }
  }

  [[nodiscard]] bool used_every_run() const { return next_run_ == run_cycles_.size(); }

 private:
  const TileGraph& graph_;
  std::span<const std::uint64_t> phase_cycles_;
  std::span<const std::uint64_t> run_cycles_;
  std::size_t next_run_ = 0;
};
}  // namespace

void Timeline::work(std::size_t tile, std::uint64_t cycles) {
  std::vector<std::uint64_t>& clocks = synchronized_span ? tail : lead;
  ZEL_ENSURE(tile < clocks.size(), "timeline work on a tile beyond its tile count");
  clocks[tile] = add(clocks[tile], cycles);
}

void Timeline::exchange(std::uint64_t cycles) {
  synchronized_span = synchronized_span ? add(add(*synchronized_span, largest(tail)), cycles) : cycles;
  std::fill(tail.begin(), tail.end(), 0);
  exchange_cycles = add(exchange_cycles, cycles);
}

void Timeline::repeat(const Timeline& body, std::uint64_t count) {
  if (count == 0) return;
  std::vector<std::uint64_t>& clocks = synchronized_span ? tail : lead;
  ZEL_ENSURE(body.lead.size() == clocks.size(), "repeated timeline of another tile count");
  if (!body.synchronized_span) {
    for (std::size_t tile = 0; tile < clocks.size(); ++tile)
      clocks[tile] = add(clocks[tile], mul(count, body.lead[tile]));
    return;
  }
  for (std::size_t tile = 0; tile < clocks.size(); ++tile) clocks[tile] = add(clocks[tile], body.lead[tile]);
  std::uint64_t wait = 0;
  for (std::size_t tile = 0; tile < body.lead.size(); ++tile)
    wait = std::max(wait, add(body.lead[tile], body.tail[tile]));
  const std::uint64_t span = *body.synchronized_span;
  const std::uint64_t iterations = add(span, mul(add(span, wait), count - 1));
  synchronized_span =
      synchronized_span ? add(add(*synchronized_span, largest(clocks)), iterations) : iterations;
  tail = body.tail;
  exchange_cycles = add(exchange_cycles, mul(count, body.exchange_cycles));
}

ProgramCycles Timeline::cycles() const {
  return ProgramCycles{add(add(largest(lead), synchronized_span.value_or(0)), largest(tail)),
                       exchange_cycles};
}

std::uint64_t phase_cycles_from_traffic(const traffic::ExchangeEndpointTraffic& traffic) {
  std::uint64_t fragments = 0;
  for (const auto* loads : {&traffic.outgoing_lanes, &traffic.incoming_tiles}) {
    for (const traffic::ExchangeEndpointLoad& load : *loads) fragments = std::max(fragments, load.fragments);
  }
  return std::max(cycles::exchange_endpoint_cycles(traffic, 1), mul(kFragmentCycles, fragments));
}

namespace {

// Whether two views lie alike in their shards' storage (equal formats, shard extents and view extents), and
// so have equal byte spans.
bool stored_alike(const TileGraph& graph, low::graph::ShardViewRef first, low::graph::ShardViewRef second) {
  const low::graph::BlockValue& one = graph.shard(first.shard);
  const low::graph::BlockValue& other = graph.shard(second.shard);
  return one.id == first.shard && other.id == second.shard && first.extents == second.extents &&
         one.extents == other.extents && one.tensor_type->format == other.tensor_type->format;
}

// The traffic of consecutive transfers of one phase.
std::expected<traffic::ExchangeEndpointTraffic, ExpansionError> transfers_traffic(
    const TileGraph& graph, const low::graph::ExchangeTransfers& transfers, std::size_t first,
    std::size_t end) {
  traffic::ExchangeEndpointTraffic result;
  // The sources and destinations of a phase are mostly alike views of alike shards on many tiles.
  storage::span_cache::SpanCache cache;
  for (std::size_t index = first; index < end; ++index) {
    const low::graph::LogicalExchangeRef exchange = transfers[index];
    const bool physical = exchange.span_order(graph.shards);
    const auto spans = [physical, &graph, &cache](low::graph::ShardViewRef view) {
      return low::expand::copies::cached_view_byte_spans(cache, graph.shard(view.shard), view, physical);
    };
    ZEL_TRY_WITH(const std::vector<storage::ByteSpan>* source, spans(exchange.source),
                 ExpansionError::storage);
    std::uint64_t bytes = 0;
    for (const storage::ByteSpan& span : *source) bytes += span.bytes;
    std::uint64_t most_fragments = 0;
    // The destinations of a multicast mostly receive the same view of alike shards, one per tile: the
    // fragments of the last destination measured serve every following one stored alike.
    std::optional<low::graph::ShardViewRef> measured;
    std::uint64_t measured_fragments = 0;
    for (const low::graph::ShardViewRef destination : exchange.destinations) {
      if (!measured || !stored_alike(graph, *measured, destination)) {
        ZEL_TRY_WITH(const std::vector<storage::ByteSpan>* received, spans(destination),
                     ExpansionError::storage);
        measured_fragments = 0;
        ZEL_TRY_VOID_WITH(
            low::copy::for_each_copy_span(*source, *received,
                                          [&measured_fragments](const low::copy::CopyPiece& piece) {
                                            measured_fragments =
                                                add(measured_fragments, ceil_div(piece.bytes, kMessageBytes));
                                          }),
            ExpansionError::storage);
        measured.emplace(destination);
      }
      const std::uint64_t fragments = measured_fragments;
      if (bytes != 0 || fragments != 0)
        result.add_incoming(graph.shard(destination.shard).tile, bytes, fragments);
      most_fragments = std::max(most_fragments, fragments);
    }
    if (bytes != 0 || most_fragments != 0) {
      result.add_outgoing(static_cast<std::uint16_t>(graph.shard(exchange.source.shard).tile / 2), bytes,
                          most_fragments);
    }
  }
  return result;
}

// Adds every load of `part` to `total`. Loads add saturating, so the sum over runs of transfers equals one
// pass over them all; the zero loads that pad a part change nothing.
void add_traffic(traffic::ExchangeEndpointTraffic& total, const traffic::ExchangeEndpointTraffic& part) {
  for (std::size_t lane = 0; lane < part.outgoing_lanes.size(); ++lane) {
    const traffic::ExchangeEndpointLoad& load = part.outgoing_lanes[lane];
    total.add_outgoing(static_cast<std::uint16_t>(lane), load.bytes, load.fragments);
  }
  for (std::size_t tile = 0; tile < part.incoming_tiles.size(); ++tile) {
    const traffic::ExchangeEndpointLoad& load = part.incoming_tiles[tile];
    total.add_incoming(static_cast<std::uint16_t>(tile), load.bytes, load.fragments);
  }
}

// A run of transfers priced as one map item: weighed by endpoints, at least this many and at most this many
// runs a phase.
constexpr std::size_t kTrafficRunEndpoints = 4096;
constexpr std::size_t kTrafficRuns = 16;

}  // namespace

std::expected<traffic::ExchangeEndpointTraffic, ExpansionError> phase_traffic(
    const TileGraph& graph, const low::graph::ExchangePhase& phase) {
  const low::graph::ExchangeTransfers& transfers = phase.transfers;
  // A large phase (a broadcast to every tile) is most of a program's pricing: its transfers are priced in
  // runs side by side, each with a span cache of its own, and summed in order; the error is the first
  // failing transfer's.
  const std::vector<std::size_t> starts = zel_platform::pool::weighted_runs(
      transfers.size(), [&](std::size_t index) { return 1 + transfers[index].destinations.size(); },
      kTrafficRunEndpoints, kTrafficRuns);
  if (starts.size() <= 2) return transfers_traffic(graph, transfers, 0, transfers.size());
  using Part = std::expected<traffic::ExchangeEndpointTraffic, ExpansionError>;
  std::vector<std::optional<Part>> parts = zel_platform::pool::map_indices_until(
      starts.size() - 1,
      [&](std::size_t run) { return transfers_traffic(graph, transfers, starts[run], starts[run + 1]); },
      [](const Part& part) { return !part.has_value(); });
  traffic::ExchangeEndpointTraffic result;
  for (std::optional<Part>& part : parts) {
    ZEL_ENSURE(part.has_value(), "a skipped run of transfers follows a run that failed");
    if (!*part) return std::unexpected(std::move(part->error()));
    add_traffic(result, **part);
  }
  return result;
}

std::expected<std::vector<std::uint64_t>, ExpansionError> estimated_phase_cycles(const TileGraph& graph) {
  // Phases are priced side by side; the error is that of the first failing phase, as a walk in order meets.
  using Price = std::expected<std::uint64_t, ExpansionError>;
  std::vector<std::optional<Price>> prices = zel_platform::pool::map_indices_until(
      graph.exchange_phases.size(),
      [&graph](std::size_t phase) -> Price {
        ZEL_TRY(const traffic::ExchangeEndpointTraffic traffic,
                phase_traffic(graph, graph.exchange_phases[phase]));
        return phase_cycles_from_traffic(traffic);
      },
      [](const Price& price) { return !price.has_value(); });
  std::vector<std::uint64_t> table;
  table.reserve(prices.size());
  for (std::optional<Price>& price : prices) {
    ZEL_ENSURE(price.has_value(), "a skipped phase follows a phase that failed");
    if (!*price) return std::unexpected(std::move(price->error()));
    table.push_back(**price);
  }
  return table;
}

std::expected<ProgramCycles, ExpansionError> program_cycles(
    const TileGraph& graph, std::optional<std::span<const std::uint64_t>> phase_cycles) {
  std::vector<std::uint64_t> estimated;
  if (!phase_cycles) {
    ZEL_TRY(estimated, estimated_phase_cycles(graph));
    phase_cycles = estimated;
  }
  // Pricing a kernel run (its operand shapes and formats) costs far more than its step on the timeline, and
  // depends on nothing else: the runs are priced side by side, then the walk adds them up in order.
  std::vector<low::graph::KernelRunId> runs;
  collect_runs(graph.body, runs);
  const std::vector<std::uint64_t> run_prices = zel_platform::pool::map(
      runs, [&graph](low::graph::KernelRunId run) { return run_cycles(graph.kernel_run(run)); });
  Timeline timeline(graph.tile_count);
  Walk walk(graph, *phase_cycles, run_prices);
  walk.walk(graph.body, timeline);
  ZEL_ENSURE(walk.used_every_run(), "the walk met fewer kernel runs than the pricing pass");
  return timeline.cycles();
}

std::expected<std::pair<std::size_t, std::uint64_t>, ExpansionError> program_footprint(
    const TileGraph& graph) {
  std::uint64_t total = 0;
  for (const low::graph::ExchangePhase& phase : graph.exchange_phases) {
    ZEL_TRY(const traffic::ExchangeEndpointTraffic traffic, phase_traffic(graph, phase));
    std::uint64_t heaviest = 0;
    for (const auto* loads : {&traffic.outgoing_lanes, &traffic.incoming_tiles}) {
      for (const traffic::ExchangeEndpointLoad& load : *loads) heaviest = std::max(heaviest, load.bytes);
    }
    total = add(total, heaviest);
  }
  return std::pair(graph.exchange_phases.size(), total);
}

namespace detail {
std::vector<std::uint64_t> zero_phase_table(const TileGraph& graph) {
  return std::vector<std::uint64_t>(graph.exchange_phases.size(), 0);
}

void set_scheduled_phase(std::vector<std::uint64_t>& table, std::size_t phase, std::uint32_t event_cycles) {
  ZEL_ENSURE(phase < table.size(), "scheduled phase outside the tile graph's phases");
  table[phase] = add(event_cycles, zel_platform::ZEL21_EXCHANGE_PHASE_OVERHEAD_CYCLES);
}
}  // namespace detail

}  // namespace zel_codegen::estimate::program
