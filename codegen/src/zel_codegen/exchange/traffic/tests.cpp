// Named checks of the exchange traffic model.
#include <cstdint>
#include <set>
#include <vector>

#include "zel_codegen/exchange/snapshot.hpp"
#include "zel_codegen/exchange/test_support.hpp"
#include "zel_codegen/exchange/traffic.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::exchange {

using zel_codegen::low::graph::BlockValueId;
using zel_codegen::low::graph::ExchangePhaseId;

namespace {

using zel_platform::CheckRng;
using zel_platform::check::unwrap;

}  // namespace

namespace traffic::tests {

// Builds an unpaired transfer whose source element is filled in by hand, so it must agree with the
// source address: elements span 0x4000 bytes, and 0x40000 / 0x4000 = 16. Changing the address, or
// the words so far that the range leaves element 16, means changing the list too. All destinations
// share one address, which lets partner tiles match.
PendingTransfer transfer(std::uint16_t sender, std::vector<std::uint16_t> destinations, std::uint32_t words) {
  PendingTransfer t{.source = sender,
                    .destinations = {},
                    .source_addresses = {0x40000},
                    .source_elements = {ExchangeMemoryElement{.interleaved = false, .index = 16}},
                    .partner = std::nullopt,
                    .source_shard = BlockValueId(0),
                    .source_offset = 0,
                    .words = words,
                    .width = ExchangeItemWidth::Ordinary32};
  for (const std::uint16_t d : destinations) t.destinations.emplace_back(d, 0x50000);
  return t;
}

// Sums only the cycles of the phase scores, each weighted by `repeats`; pressure and the fixed
// cost per phase stay out, so one phase of 100 words gives exactly 100.
std::uint64_t total_cycles(const traffic::MappingTraffic& model, std::vector<std::uint16_t> mapping,
                           std::uint64_t repeats) {
  std::uint64_t total = 0;
  for (const auto& score : model.phase_scores(mapping)) {
    total = zel_platform::saturating_add(total, zel_platform::saturating_mul(score.first, repeats));
  }
  return total;
}

}  // namespace traffic::tests

ZEL_CHECK(exchange::traffic::tests, mapping_prices_independent_lanes_and_borrowed_pairing) {
  using traffic::tests::total_cycles;
  using traffic::tests::transfer;
  traffic::MappingTraffic model{.phases = {}, .tile_count = 4};
  model.phases.emplace_back(std::vector{transfer(0, {2}, 100), transfer(1, {3}, 100)}, 4);
  const auto run = unwrap(schedule_exchange_problem(
      4, schedule_problem(ExchangePhaseId(0), std::vector{transfer(0, {2}, 100), transfer(1, {3}, 100)})));
  const auto send = [&](std::uint16_t tile) {
    for (const auto& a : run.phase.activities[tile]) {
      if (a.kind == ExchangeActivityKind::Send) return a;
    }
    ZEL_FAIL("tile {} sends nothing", tile);
  };
  // The scheduler is the reference here: the two sends must really overlap for the model to be
  // right in taking the largest lane load, 100, and not the sum, 200.
  const std::uint32_t overlap_end = std::min(send(0).end_cycle, send(1).end_cycle);
  const std::uint32_t overlap_start = std::max(send(0).start_cycle, send(1).start_cycle);
  // Saturation turns disjoint sends into 0; a wrapped unsigned difference would be huge and pass
  // the check.
  ZEL_ASSERT(zel_platform::saturating_sub(overlap_end, overlap_start) > 50);
  ZEL_ASSERT_EQ(total_cycles(model, {0, 1, 2, 3}, 1), 100u);
  // Tiles 0 and 2 are now partners, as are 1 and 3, but a single destination has no alike one to
  // pair with, so the price stays 100.
  ZEL_ASSERT_EQ(total_cycles(model, {0, 2, 1, 3}, 1), 100u);
  ZEL_ASSERT_EQ(total_cycles(model, {0, 2, 1, 3}, 3), 300u);
  traffic::MappingTraffic borrowing{.phases = {}, .tile_count = 4};
  borrowing.phases.emplace_back(std::vector{transfer(0, {2, 3}, 128)}, 4);
  // Tiles 2 and 3 sit at partner positions, so the transfer also uses the idle lane of tile 1 and
  // each lane carries 128 / 2 = 64.
  ZEL_ASSERT_EQ(total_cycles(borrowing, {0, 1, 2, 3}, 1), 64u);
  // Tiles 2 and 3 move to positions 1 and 3, which are not partners, so the full 128 words stay on
  // one lane.
  ZEL_ASSERT_EQ(total_cycles(borrowing, {0, 2, 1, 3}, 1), 128u);
}

ZEL_CHECK(exchange::traffic::tests, resource_scores_preserve_all_four_tile_pairings) {
  struct Row {
    std::uint32_t address;
    std::uint32_t words;
  };
  // The addresses vary the memory elements reached: 0x53FF8 leaves two words in element 20 before
  // running into 21, and 0x90000 lies in interleaved memory.
  const Row rows[] = {{0x50000, 100}, {0x50000, 128}, {0x53FF8, 256}, {0x50004, 256}, {0x90000, 512}};
  std::vector<PendingTransfer> list;
  for (std::uint16_t s = 0; s < 4; ++s) {
    for (std::uint32_t mask = 1; mask <= 15; ++mask) {
      for (const Row& row : rows) {
        std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
        for (std::uint16_t t = 0; t < 4; ++t) {
          if ((mask >> t) & 1) destinations.emplace_back(t, row.address);
        }
        // The extra term gives tiles unequal loads, so that the pairings score differently. Counts
        // stay even and fit 16 bits: the largest is 512 + 15 * 2 * 3 = 602.
        const auto words = static_cast<std::uint16_t>(row.words + mask * 2 * s);
        list.push_back(
            test_support::ordinary_transfer(s, {0x40000}, std::move(destinations), words, BlockValueId(s)));
      }
    }
  }
  traffic::MappingTraffic model{.phases = {}, .tile_count = 4};
  model.phases.emplace_back(std::move(list), 4);
  // Cycles and pressure, indexed by the partner of tile 0: tile 1, 2 or 3. That choice also fixes
  // the other pair, so the 24 permutations share three scores.
  const std::pair<std::uint64_t, std::uint64_t> expected[] = {{44652, 36274}, {44558, 36201}, {44539, 36195}};
  for (std::uint16_t a = 0; a < 4; ++a) {
    for (std::uint16_t b = 0; b < 4; ++b) {
      for (std::uint16_t c = 0; c < 4; ++c) {
        for (std::uint16_t d = 0; d < 4; ++d) {
          const std::vector<std::uint16_t> mapping{a, b, c, d};
          if (std::set<std::uint16_t>(mapping.begin(), mapping.end()).size() != 4) continue;
          // Partner positions differ only in their lowest bit. The search ends because a
          // permutation of 0 to 3 holds the partner position of tile 0; {0, 2, 1, 3} gives j = 2
          // and so the second row.
          std::size_t j = 1;
          while ((mapping[j] ^ mapping[0]) != 1) ++j;
          const auto scores = model.phase_scores(mapping);
          ZEL_ASSERT(scores.size() == 1 && scores[0].first == expected[j - 1].first &&
                         scores[0].second == expected[j - 1].second,
                     "mapping {}: got ({}, {})", zel_platform::debug_string(mapping), scores[0].first,
                     static_cast<std::uint64_t>(scores[0].second));
        }
      }
    }
  }
}

}  // namespace zel_codegen::exchange
