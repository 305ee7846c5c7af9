#include "zel_codegen/exchange/optimize.hpp"

#include <algorithm>
#include <map>

#include "zel_codegen/exchange/order.hpp"
#include "zel_codegen/exchange/problem.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::exchange {

std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> pending, std::uint16_t tile_count) {
  std::vector<std::uint64_t> send(tile_count, 0);
  std::vector<std::uint64_t> receive(tile_count, 0);
  const auto at = [tile_count](std::vector<std::uint64_t>& loads, std::uint16_t tile) -> std::uint64_t& {
    ZEL_ENSURE(tile < tile_count, "transfer tile is below the tile count");
    return loads[tile];
  };
  for (const PendingTransfer& transfer : pending) {
    const std::uint64_t words = transfer.width_adjusted_words();
    auto& sender = at(send, transfer.source);
    sender = zel_platform::saturating_add(sender, words);
    if (transfer.partner) {
      auto& partner = at(send, *transfer.partner);
      partner = zel_platform::saturating_add(partner, words);
    }
    for (const auto& destination : transfer.destinations) {
      auto& load = at(receive, destination.first);
      load = zel_platform::saturating_add(load, words);
    }
  }
  std::uint64_t bound = 0;
  for (std::size_t t = 0; t < tile_count; ++t) bound = std::max({bound, send[t], receive[t]});
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, 0xFFFFFFFFu));
}

namespace {

// A candidate schedule: none when it failed or could not end strictly below the incumbent. Failure and a
// horizon at or above the incumbent's both drop a candidate, so it may stop as soon as the latter is certain
// (see `materialize_order_below`) without changing the choice.
using Candidate = std::optional<MaterializedSchedule>;

Candidate candidate_below(const PhaseInputs& phase, std::span<const std::size_t> order,
                          std::uint32_t incumbent) {
  auto candidate = materialize_order_below(phase, order, incumbent);
  if (!candidate.has_value()) return std::nullopt;
  return std::move(candidate).value();
}

// An order and its candidate, materialised while the order is computed.
struct FedOrder {
  std::optional<std::vector<std::size_t>> order;
  Candidate candidate;
};

// One neighbourhood repair of an incumbent: its order (the broad one when that stays within its work limit,
// else the local one) and that order's candidate, unless the order is the incumbent's own.
struct Repair {
  std::vector<std::size_t> order;
  bool unchanged = true;
  Candidate candidate;
};

// The two repair modes of one incumbent, each with its candidate. Which one counts depends only on whether
// the broad mode stayed within its limit, so they run side by side and the result is the one a sequential
// try of broad, then local, gives.
struct RepairTries {
  std::optional<Repair> broad;
  std::optional<Repair> local;

  [[nodiscard]] Repair chosen() && {
    if (broad) return std::move(*broad);
    ZEL_ENSURE(local.has_value(), "local repair has no work limit");
    return std::move(*local);
  }
};

class PhaseOptimizer {
 public:
  explicit PhaseOptimizer(const PhaseInputs& phase)
      : phase_(phase),
        parts_(side_by_side_parts(phase.problem.transfers, phase.problem.tile_count, phase.topology)) {}

  // The greedy schedule, placed part by part on a phase in tile parts.
  [[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> greedy() const {
    return materialize_greedy_placements(phase_, parts());
  }

  // The order `compute(feed)` gives, with the candidate of that order below `incumbent` when the order
  // exists. Its materialisation follows the order as it grows, as a second task; its outcome depends only on
  // the transfers it has read, so it is the candidate of the whole order whenever the feed ends complete,
  // and it is dropped otherwise. Stopping early never stops the order, which the caller reads in full.
  template <class Compute>
  [[nodiscard]] FedOrder fed_order(const Compute& compute, std::uint32_t incumbent) const {
    FedOrder result;
    // A phase in tile parts places the order part by part once it is known, which ends sooner than one task
    // following it.
    if (parts_) {
      result.order = compute(nullptr);
      if (result.order) {
        auto candidate = materialize_order_below(phase_, *result.order, incumbent, parts());
        if (candidate.has_value()) result.candidate = std::move(candidate).value();
      }
      return result;
    }
    OrderFeed feed(phase_.problem.transfers.size());
    Candidate followed;
    // Whichever task comes first computes the order, so the reader never waits for one not started.
    const auto compute_first = [&] { (void)feed.compute_if_first([&] { result.order = compute(&feed); }); };
    zel_platform::pool::join(compute_first, [&] {
      compute_first();
      auto candidate = materialize_feed_below(phase_, feed, incumbent);
      if (candidate.has_value()) followed = std::move(candidate).value();
    });
    if (result.order) {
      result.candidate =
          feed.complete() ? std::move(followed) : candidate_below(phase_, *result.order, incumbent);
    }
    return result;
  }

  // The matching-wave candidate of the greedy schedule; none when it has no wave order or does not win.
  [[nodiscard]] Candidate waves(const MaterializedSchedule& greedy) const {
    return fed_order(
               [&](OrderFeed* feed) {
                 return order::point_to_point_matching_wave_order(phase_.problem, greedy.order(), feed,
                                                                  parts());
               },
               greedy.horizon())
        .candidate;
  }

  // One repair mode of `incumbent`; none only for a broad repair beyond its work limit. The order's
  // candidate counts only when the order differs from the incumbent's.
  [[nodiscard]] std::optional<Repair> repair(const MaterializedSchedule& incumbent, bool local) const {
    FedOrder fed = fed_order(
        [&](OrderFeed* feed) {
          return order::critical_neighborhood_order(phase_.problem, incumbent, local, feed, parts());
        },
        incumbent.horizon());
    if (!fed.order) return std::nullopt;
    Repair repair;
    repair.order = std::move(*fed.order);
    repair.unchanged = repair.order == incumbent.order();
    if (!repair.unchanged) repair.candidate = std::move(fed.candidate);
    return repair;
  }

  [[nodiscard]] RepairTries repairs(const MaterializedSchedule& incumbent) const {
    RepairTries tries;
    zel_platform::pool::join([&] { tries.broad = repair(incumbent, /*local=*/false); },
                             [&] { tries.local = repair(incumbent, /*local=*/true); });
    return tries;
  }

  // The first step after the greedy schedule, all of it side by side: the wave candidate and both repairs of
  // the greedy schedule. The repairs count only when the waves lose, as they would have been tried next.
  // Beside them the greedy schedule, which the candidates read only for its order, placements and horizon,
  // gets its records and, when it has none, its programs: the phase needs both when it stays. A failing
  // encoding is left to the caller that needs the programs, which meets it again.
  void first_step(MaterializedSchedule& greedy, Candidate& waves, RepairTries& tries) const {
    zel_platform::pool::join([&] { waves = this->waves(greedy); },
                             [&] { tries.broad = repair(greedy, /*local=*/false); },
                             [&] { tries.local = repair(greedy, /*local=*/true); },
                             [&] {
                               greedy.build_records(phase_.problem.transfers);
                               (void)greedy.keep_programs();
                             });
  }

 private:
  // The phase's tile parts, if it is worth placing part by part.
  [[nodiscard]] const TileParts* parts() const { return parts_ ? &*parts_ : nullptr; }

  PhaseInputs phase_;
  std::optional<TileParts> parts_;
};

}  // namespace

std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_pending_schedule(
    const zel_exchange::Topology& topology, std::span<const PendingTransfer> pending,
    const ReceiveConfiguration& receive, std::uint16_t tile_count) {
  const SchedulingProblem problem(pending, tile_count);
  const PhaseOptimizer optimizer({topology, problem, receive});
  ZEL_TRY(MaterializedSchedule greedy, optimizer.greedy());
  OptimizedSchedule result{.schedule = std::move(greedy),
                           .selected_kind = "full-duplex",
                           .neighborhood_improvements = 0,
                           .initial_horizon = 0,
                           .endpoint_lower_bound = endpoint_work_lower_bound(pending, tile_count)};
  result.initial_horizon = result.schedule.horizon();

  // The matching-wave try, then repeated repair, each candidate kept only when it ends strictly earlier.
  // The next repair reads the incumbent's full placements, which a taken candidate always has.
  Candidate waves;
  RepairTries tries;
  optimizer.first_step(result.schedule, waves, tries);
  if (waves) {
    result.schedule = std::move(*waves);
    result.selected_kind = "matching-waves";
    tries = optimizer.repairs(result.schedule);
  }
  while (true) {
    Repair repair = std::move(tries).chosen();
    if (repair.unchanged || !repair.candidate) break;
    result.schedule = std::move(*repair.candidate);
    ++result.neighborhood_improvements;
    result.selected_kind = "critical-neighborhood";
    tries = optimizer.repairs(result.schedule);
  }
  return result;
}

std::expected<ScheduledPending, ExchangeLoweringError> optimize_owned_pending(
    const zel_exchange::Topology& topology, std::vector<PendingTransfer> pending, std::uint16_t tile_count) {
  ZEL_TRY(ReceiveConfiguration receive, receive_configuration(pending, tile_count));
  ZEL_TRY(OptimizedSchedule optimized, optimize_pending_schedule(topology, pending, receive, tile_count));
  return ScheduledPending{
      .pending = std::move(pending), .receive = std::move(receive), .optimized = std::move(optimized)};
}

namespace {

// The shortest transfer, in words, that gets a double-width alternative.
constexpr std::uint32_t PAIRED_MINIMUM_WORDS = 128;

// The double-width alternative of one transfer, or none. Fails only for tiles outside the topology.
std::expected<std::optional<PendingTransfer>, ExchangeLoweringError> paired_alternative(
    const PendingTransfer& transfer, const zel_exchange::Topology& topology, std::uint16_t tile_count) {
  if (transfer.width != ExchangeItemWidth::Ordinary32 || transfer.words < PAIRED_MINIMUM_WORDS ||
      transfer.words % 2 != 0 ||
      !std::all_of(transfer.source_addresses.begin(), transfer.source_addresses.end(),
                   [](std::uint32_t a) { return a % 8 == 0; })) {
    return std::nullopt;
  }
  // A sender of the topology without a partner (the last tile of an odd prefix) simply has no alternative.
  if (!topology.contains(transfer.source))
    return std::unexpected(zel_exchange::ExchangeError::tile(transfer.source));
  const auto partner = topology.paired_logical(transfer.source);
  if (!partner.has_value() || *partner >= tile_count) return std::nullopt;

  std::map<std::uint16_t, std::vector<std::pair<std::uint16_t, std::uint32_t>>> groups;
  for (const auto& destination : transfer.destinations) {
    if (!topology.contains(destination.first)) {
      return std::unexpected(zel_exchange::ExchangeError::tile(destination.first));
    }
    groups[topology.physical(destination.first) & 0xFFFD].push_back(destination);
  }
  std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
  destinations.reserve(transfer.destinations.size());
  for (const auto& [key, members] : groups) {
    if (members.size() != 2) return std::nullopt;
    const auto& [first, first_address] = members[0];
    const auto& [second, second_address] = members[1];
    // A failed partner lookup means the two are not partners, never an error.
    const auto first_partner = topology.paired_logical(first);
    if (!first_partner.has_value() || *first_partner != second) return std::nullopt;
    if (first == *partner || second == *partner) return std::nullopt;
    if (first_address % 8 != 0 || first_address != second_address) return std::nullopt;
    destinations.insert(destinations.end(), members.begin(), members.end());
  }
  std::vector<std::uint16_t> receivers;
  receivers.reserve(destinations.size());
  for (const auto& destination : destinations) receivers.push_back(destination.first);
  if (!topology.paired_multicast(transfer.source, receivers, transfer.words / 2).has_value())
    return std::nullopt;

  PendingTransfer alternative = transfer;
  alternative.width = ExchangeItemWidth::Paired64;
  alternative.partner = *partner;
  alternative.destinations = std::move(destinations);
  return alternative;
}

}  // namespace

std::expected<std::vector<std::optional<PendingTransfer>>, ExchangeLoweringError>
paired_transfer_alternatives(std::span<const PendingTransfer> pending, const zel_exchange::Topology& topology,
                             std::uint16_t tile_count) {
  ZEL_TRY(auto indexed, indexed_paired_alternatives(pending, topology, tile_count));
  std::vector<std::optional<PendingTransfer>> alternatives(pending.size());
  for (auto& [index, alternative] : indexed) alternatives[index] = std::move(alternative);
  return alternatives;
}

std::expected<std::vector<std::pair<std::size_t, PendingTransfer>>, ExchangeLoweringError>
indexed_paired_alternatives(std::span<const PendingTransfer> pending, const zel_exchange::Topology& topology,
                            std::uint16_t tile_count) {
  std::vector<std::pair<std::size_t, PendingTransfer>> alternatives;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    ZEL_TRY(auto alternative, paired_alternative(pending[i], topology, tile_count));
    if (alternative) alternatives.emplace_back(i, std::move(*alternative));
  }
  return alternatives;
}

std::expected<ScheduledPending, ExchangeLoweringError> select_transfer_widths(
    std::uint32_t phase, const zel_exchange::Topology& topology, std::vector<PendingTransfer> pending,
    std::uint16_t tile_count) {
  ZEL_TRY(auto alternatives, indexed_paired_alternatives(pending, topology, tile_count));
  const std::size_t candidates = alternatives.size();
  if (candidates == 0) return optimize_owned_pending(topology, std::move(pending), tile_count);

  std::vector<PendingTransfer> paired_list;
  paired_list.reserve(pending.size());
  auto next = alternatives.begin();
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (next != alternatives.end() && next->first == i) {
      paired_list.push_back(std::move(next->second));
      ++next;
    } else {
      paired_list.push_back(pending[i]);
    }
  }
  alternatives = {};  // moved from; its slots would stay allocated through both optimisations
  // The two variants share nothing but the topology: optimise them as two tasks, each under the caller's
  // span, and compare them afterwards in a fixed order.
  auto [ordinary, paired] = zel_platform::pool::join(
      [&] { return optimize_owned_pending(topology, std::move(pending), tile_count); },
      [&] { return optimize_owned_pending(topology, std::move(paired_list), tile_count); });
  if (!paired.has_value()) {
    ZEL_LOG(zel_platform::log::Level::Debug, "zel_codegen::exchange",
            "paired exchange candidate is not encodable", ZEL_FIELD(phase, phase),
            ZEL_FIELD_DISPLAY(error, paired.error()));
    return std::move(ordinary);
  }
  if (!ordinary.has_value()) {
    ZEL_LOG(zel_platform::log::Level::Debug, "zel_codegen::exchange",
            "ordinary exchange candidate is not encodable", ZEL_FIELD(phase, phase),
            ZEL_FIELD_DISPLAY(error, ordinary.error()));
    return std::move(paired);
  }
  const std::uint32_t ordinary_horizon = ordinary->optimized.schedule.horizon();
  const std::uint32_t paired_horizon = paired->optimized.schedule.horizon();
  const bool use_paired = paired_horizon < ordinary_horizon;
  ZEL_LOG(zel_platform::log::Level::Info, "zel_codegen::exchange",
          "compared ordinary and paired exchange schedules", ZEL_FIELD(phase, phase),
          ZEL_FIELD(candidates, candidates), ZEL_FIELD(ordinary_horizon, ordinary_horizon),
          ZEL_FIELD(paired_horizon, paired_horizon), ZEL_FIELD(use_paired, use_paired));
  return use_paired ? std::move(paired) : std::move(ordinary);
}

}  // namespace zel_codegen::exchange
