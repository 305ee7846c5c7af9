// Named checks of exchange recipe reuse.
#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/exchange/materialize.hpp"
#include "zel_codegen/exchange/reuse/detail.hpp"
#include "zel_codegen/exchange/snapshot.hpp"
#include "zel_codegen/exchange/test_support.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::exchange {

using zel_codegen::low::graph::BlockValueId;
using zel_codegen::low::graph::ExchangePhaseId;

namespace {

using test_support::stored_transfer;
using zel_platform::check::unwrap;
using zel_platform::check::unwrap_err;

}  // namespace

namespace reuse::tests {

// Two transfers between disjoint tile pairs, 0 to 2 and 1 to 3, on four tiles. Neither reads what
// the other writes, so both orders are valid until a check edits them.
std::vector<PendingTransfer> transfers() {
  ExchangeScheduleProblem problem{.phase = ExchangePhaseId(0), .transfers = {}};
  problem.transfers.push_back(stored_transfer(0, {{2, 0x64000}}, {0x60000}, 64));
  problem.transfers.push_back(stored_transfer(1, {{3, 0x64000}}, {0x60000}, 64));
  return unwrap(pending_from_problem(problem, 4));
}

}  // namespace reuse::tests

// A recipe whose order passes only with incremental alignment must still replay. The greedy
// schedule supplies such an order, and the recipe is built by hand from it, so the check reaches
// `replay` directly.
ZEL_CHECK(exchange::reuse::tests, replay_preserves_incrementally_aligned_rows) {
  const zel_exchange::Topology topology = zel_exchange::Topology::q500();
  const ExchangeScheduleProblem problem = test_support::alignment_retry_problem();
  const auto pending = unwrap(pending_from_problem(problem, 8));
  const auto configuration = unwrap(receive_configuration(pending, 8));
  const SchedulingProblem graph(pending, 8);
  const auto aligned = unwrap(materialize_greedy_schedule({topology, graph, configuration}));
  // Guards the premise: if this order also materialised without incremental alignment, the replay
  // below would no longer exercise the retry.
  const auto unaligned = materialize_schedule_order({topology, graph, configuration}, aligned.order(), false);
  ZEL_ASSERT_EQ(zel_platform::debug_string(unwrap_err(unaligned)),
                std::string("Exchange(Schedule(\"SENDPICP instruction alignment\"))"));
  // Eight ordinary widths, one per transfer, since `replay` refuses a recipe whose width count
  // differs from the transfer count.
  const reuse::ScheduleRecipe recipe{.widths = std::vector(8, ExchangeItemWidth::Ordinary32),
                                     .order = aligned.order(),
                                     .rows = unwrap(reuse::normalized_rows(aligned)),
                                     .fingerprint = reuse::structure_fingerprint(pending, 8)};
  // A copy, because a successful replay moves the transfers out of the vector it is given.
  auto replayed = pending;
  ZEL_ASSERT(unwrap(reuse::replay(recipe, topology, replayed, 8)).has_value());
}

// Replay materialises a recipe's order with both validations side by side: it must give what the deferred
// one gives, or the incremental one's schedule after an alignment failure, on any thread count.
ZEL_CHECK(exchange::reuse::tests, replay_materialises_as_deferred_then_incremental_at_any_thread_count) {
  const zel_exchange::Topology topology = zel_exchange::Topology::q500();
  // `needs_incremental` states which path the input must take, so an input that drifts to the
  // other path fails instead of silently testing the same path twice.
  const auto expect_same = [&](const std::vector<PendingTransfer>& pending, std::uint16_t tiles,
                               bool needs_incremental) {
    const auto configuration = unwrap(receive_configuration(pending, tiles));
    const SchedulingProblem graph(pending, tiles);
    const PhaseInputs phase{topology, graph, configuration};
    const auto order = unwrap(materialize_greedy_schedule(phase)).order();
    const auto deferred = materialize_schedule_order(phase, order, false);
    ZEL_ASSERT_EQ(deferred.has_value(), !needs_incremental);
    // The reference comes from the two separate modes, deferred first and incremental only when
    // that failed, and not from the aligned function under test.
    const MaterializedSchedule expected =
        deferred.has_value() ? *deferred : unwrap(materialize_schedule_order(phase, order, true));
    // Names transfer 0 twice, so it is no permutation of the transfers and has to be refused.
    const std::vector<std::size_t> looping{0, 0};
    for (const std::size_t threads : {1, 8}) {
      // Both calls run inside the thread limit, so the success and the refusal are each compared
      // at a limit of one and of eight.
      const auto [aligned, refused] = zel_platform::pool::with_thread_limit(threads, [&] {
        return std::pair{materialize_schedule_order_aligned(phase, order),
                         materialize_schedule_order_aligned(phase, looping)};
      });
      ZEL_ASSERT_EQ(unwrap(aligned).horizon(), expected.horizon());
      // Equal horizons alone could hide different instructions, so the masked rows of each tile
      // are compared as well.
      ZEL_ASSERT_EQ(unwrap(reuse::normalized_rows(unwrap(aligned))),
                    unwrap(reuse::normalized_rows(expected)));
      // A refused order must report the deferred mode's error, whichever validation ends first.
      ZEL_ASSERT_EQ(fmt::format("{}", unwrap_err(refused)),
                    fmt::format("{}", unwrap_err(materialize_schedule_order(phase, looping, false))));
    }
  };
  // The first input fails deferred alignment and needs the incremental schedule; the second
  // succeeds deferred.
  expect_same(unwrap(pending_from_problem(test_support::alignment_retry_problem(), 8)), 8, true);
  expect_same(reuse::tests::transfers(), 4, false);
}

ZEL_CHECK(exchange::reuse::tests, replay_rejects_orders_that_violate_new_alias_dependencies) {
  const zel_exchange::Topology topology = zel_exchange::Topology::q500();
  auto pending = reuse::tests::transfers();
  // Captures `pending` by reference and rebuilds the receive configuration and the problem on each
  // call, so the edits made between calls take effect.
  const auto materialize = [&](std::vector<std::size_t> order) {
    const auto configuration = unwrap(receive_configuration(pending, 4));
    return materialize_schedule_order({topology, SchedulingProblem(pending, 4), configuration}, order, false);
  };
  // Before the edit the transfers are independent, so the reversed order is accepted. This shows
  // that the later refusal comes from the new dependency.
  unwrap(materialize({1, 0}));
  // Transfer 1 now sends from tile 2 at 0x64000, exactly where transfer 0 delivers, so it has to
  // come after transfer 0.
  pending[1].source = pending[0].destinations[0].first;
  pending[1].source_addresses[0] = pending[0].destinations[0].second;
  pending[1].refresh_source_elements();
  unwrap(materialize({0, 1}));
  // Three ways to be invalid with two transfers: the dependency reversed, an index repeated, and
  // index 2 out of range. All give the same error.
  for (const auto& order :
       {std::vector<std::size_t>{1, 0}, std::vector<std::size_t>{0, 0}, std::vector<std::size_t>{0, 2}}) {
    ZEL_ASSERT_EQ(
        fmt::format("{}", unwrap_err(materialize(order))),
        std::string("exchange-schedule invariant failed: exchange order is not a topological permutation"));
  }
}

ZEL_CHECK(exchange::reuse::tests, reuses_rows_after_relocation_and_reoptimizes_changed_transfers) {
  const zel_exchange::Topology topology = zel_exchange::Topology::q500();
  reuse::ExchangeScheduleCache cache;
  auto pending = reuse::tests::transfers();
  const auto first = unwrap(reuse::select_cached(cache, ExchangePhaseId(0), topology, pending, 4));
  for (auto& t : pending) {
    // Sources move from 0x60000 to 0x64000 and destinations from 0x64000 to 0x68000. Tiles and
    // word counts stay, so the fingerprint still matches and the replay is tried.
    t.source_addresses[0] += 0x4000;
    t.destinations[0].second += 0x4000;
    t.refresh_source_elements();
  }
  const auto second = unwrap(reuse::select_cached(cache, ExchangePhaseId(0), topology, pending, 4));
  ZEL_ASSERT_EQ(second.optimized.selected_kind, std::string_view("reused"));
  ZEL_ASSERT_EQ(unwrap(reuse::normalized_rows(first.optimized.schedule)),
                unwrap(reuse::normalized_rows(second.optimized.schedule)));
  // The reused schedule carries the new address, 0x60000 + 0x4000, and not the one from the first
  // lowering.
  ZEL_ASSERT_EQ(second.pending[0].source_addresses[0], 0x64000u);
  // The word count enters the fingerprint, so going from 64 to 32 rules the recipe out before any
  // replay.
  pending[0].words = 32;
  const auto third = unwrap(reuse::select_cached(cache, ExchangePhaseId(0), topology, std::move(pending), 4));
  ZEL_ASSERT_NE(third.optimized.selected_kind, std::string_view("reused"));
}

}  // namespace zel_codegen::exchange
