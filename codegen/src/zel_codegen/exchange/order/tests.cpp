// Named checks of the repair priorities of exchange ordering.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/exchange/order.hpp"
#include "zel_codegen/exchange/problem.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::exchange {

using zel_codegen::low::graph::BlockValueId;
using zel_codegen::low::graph::ExchangePhaseId;

namespace {

using zel_platform::CheckRng;
using zel_platform::check::unwrap;

}  // namespace

namespace order::tests {

// Each transfer sends one word from tile 0 to tile 1, so only the receive address differs. The
// addresses rise by 4 without gaps: transfer 2 lands at 0x80008, right where transfer 1 ends.
std::vector<PendingTransfer> transfers(std::size_t n) {
  std::vector<PendingTransfer> list;
  list.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    list.push_back(
        PendingTransfer{.source = 0,
                        .destinations = {{1, static_cast<std::uint32_t>(0x80000 + 4 * i)}},
                        .source_addresses = {0x40000},
                        .source_elements = {ExchangeMemoryElement{.interleaved = false, .index = 16}},
                        .partner = std::nullopt,
                        .source_shard = BlockValueId(0),
                        .source_offset = 0,
                        .words = 1,
                        .width = ExchangeItemWidth::Ordinary32});
  }
  return list;
}

}  // namespace order::tests

// Compares the grouped selection with a plain scan of every ready transfer, over 128 random mixes
// of ready sets, neighbourhoods and receive positions.
ZEL_CHECK(exchange::order::tests, grouped_repair_priority_matches_exhaustive_ready_selection) {
  auto list = order::tests::transfers(256);
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].partner = 3;
    // Tile 2's addresses fall while tile 1's rise: transfer 0 gets 0x907F8 and transfer 255 gets
    // 0x90000. The two tiles therefore usually continue at different transfers, and the selection
    // has to weigh one against the other.
    list[i].destinations.emplace_back(2, static_cast<std::uint32_t>(0x907F8 - 8 * i));
  }
  std::vector<std::size_t> rank(256);
  for (std::size_t i = 0; i < rank.size(); ++i) rank[i] = i;
  const std::vector<TileFree> tile_free(4);
  const std::vector<std::uint64_t> pressure{13, 47, 31, 19};
  // The fixed seed makes a failing round repeatable.
  CheckRng rng(0x67726f75705f7265);
  for (int c = 0; c < 128; ++c) {
    std::vector<bool> neighborhood(256);
    for (std::size_t i = 0; i < 256; ++i) neighborhood[i] = rng.coin();
    order::RepairGroup group;
    for (std::size_t i = 0; i < 256; ++i) {
      // Transfers go in whether ready or not, so `best` must not return an address match that is
      // absent from `ready_keys`.
      for (const auto& d : list[i].destinations) group.by_receive[d].push_back(i);
      if (rng.coin()) {
        // Only the static fields are filled, as `repair_static_key` describes. The divisor 16 must
        // equal `window_size` below: transfer 35 falls in window 2.
        group.ready_keys.insert(order::RepairReady{.window = i / 16,
                                                   .earliest_start = 0,
                                                   .epoch = i / 16,
                                                   .contiguous_receivers = 0,
                                                   .in_neighborhood = neighborhood[i],
                                                   .endpoint_pressure = 0,
                                                   .incumbent_rank = i,
                                                   .index = i});
      }
    }
    // `u` selects transfer `u` as the next on tile 1, and `v` selects transfer 255 - `v` on tile
    // 2. They agree only when `u` + `v` is 255, as with 10 and 245.
    const auto u = rng.uniform_inclusive<std::uint32_t>(0, 255);
    const auto v = rng.uniform_inclusive<std::uint32_t>(0, 255);
    const std::vector<std::optional<std::uint32_t>> next{std::nullopt, 0x80000 + 4 * u, 0x90000 + 8 * v,
                                                         std::nullopt};
    // The state only views these locals, so they must outlive it.
    const order::RepairState state{.tile_free = tile_free,
                                   .next_receive = next,
                                   .pressure = pressure,
                                   .rank = rank,
                                   .window_size = 16,
                                   .neighborhood = &neighborhood};
    // Stays empty if no transfer is ready, in which case `best` must return none too.
    std::optional<order::RepairReady> reference;
    for (const auto& key : group.ready_keys) {
      const auto fresh = order::repair_ready(list, key.index, state);
      // Ties cannot occur, because `index` is the last field compared and differs for every
      // transfer.
      if (!reference || *reference < fresh) reference = fresh;
    }
    // `local` must be set here: clear, it would zero `window`, while the reference keeps it.
    ZEL_ASSERT_EQ(group.best(list, state, true), reference);
  }
}

ZEL_CHECK_IGNORED(exchange::order::tests, repair_queue_scaling, "manual repair-queue scaling benchmark") {
  for (const std::size_t n : {std::size_t{4096}, std::size_t{16384}, std::size_t{65536}}) {
    const auto list = order::tests::transfers(n);
    std::vector<std::size_t> incumbent(n);
    std::vector<std::optional<TransferPlacement>> placements(n);
    for (std::size_t k = 0; k < n; ++k) {
      incumbent[k] = k;
      // Links all transfers into a single critical chain, each starting as its predecessor ends:
      // transfer 5 follows 4 and runs from cycle 5 to 6. The first has no predecessor, which also
      // keeps `k - 1` from wrapping.
      placements[k] = TransferPlacement{.critical_predecessor = k == 0 ? std::nullopt : std::optional(k - 1),
                                        .start_cycle = static_cast<std::uint32_t>(k),
                                        .end_cycle = static_cast<std::uint32_t>(k + 1),
                                        .bottleneck_tile = 0};
    }
    // The clock starts before the problem is built, so the reported time includes that
    // construction as well as the walk.
    const auto started = std::chrono::steady_clock::now();
    const SchedulingProblem problem(list, 2);
    // Local mode always answers, so `unwrap` is sound here; broader mode may run out of budget and
    // return none.
    const auto repaired = unwrap(order::critical_neighborhood_order(problem, incumbent, placements, true));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string elapsed;
    const auto trim = [](double value, const char* unit) {
      std::string text = fmt::format("{:.6f}", value);
      // Drops trailing zeros, then a bare point: 2.500000 becomes 2.5, and 2.000000 becomes 2. The
      // point itself stops the search, so whole numbers such as 10 keep their zeros.
      text.erase(text.find_last_not_of('0') + 1);
      if (text.back() == '.') text.pop_back();
      return text + unit;
    };
    if (seconds >= 1) {
      elapsed = trim(seconds, "s");
    } else if (seconds >= 1e-3) {
      elapsed = trim(seconds * 1e3, "ms");
    } else if (seconds >= 1e-6) {
      elapsed = trim(seconds * 1e6, "µs");
    } else {
      elapsed = trim(seconds * 1e9, "ns");
    }
    // Printed before the assertion, so the timing is shown even if the order check fails.
    fmt::print(stderr, "repair_queue transfers={} elapsed={}\n", n, elapsed);
    // The incumbent already receives at consecutive addresses, and the repair must hand it back
    // unchanged.
    ZEL_ASSERT_EQ(repaired, incumbent);
  }
}

}  // namespace zel_codegen::exchange
