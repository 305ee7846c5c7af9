// Named checks of the memory histories of exchange hazards.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "zel_codegen/exchange/hazards.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::exchange {

namespace {

using zel_platform::CheckRng;

}  // namespace

// Two kinds of insertion order: arbitrary starts, which mostly land inside an element's run, and starts that
// mostly move forward with an occasional step back, as placement gives them, which mostly extend a run at its
// end. Both must answer every query, and the latest end of the queried elements, as a scan of all insertions
// does. The insertions go to a few tiles in turn, so that the runs and intervals of one tile outgrow their
// room while those of others lie behind and after them in the shared lists.
ZEL_CHECK(exchange::hazards::tests, indexed_hazards_match_exhaustive_queries_after_arbitrary_insertions) {
  std::array<ExchangeMemoryElement, 8> universe;
  for (std::uint32_t k = 0; k < 8; ++k) universe[k] = {.interleaved = k % 2 == 0, .index = k};
  constexpr std::size_t TILES = 3;
  struct Insertion {
    std::size_t tile;
    std::vector<ExchangeMemoryElement> elements;
    std::uint32_t start;
    std::uint32_t end;
  };
  const auto draw_elements = [&](CheckRng& rng) {
    std::vector<ExchangeMemoryElement> elements;
    for (const auto& e : universe) {
      if (rng.coin()) elements.push_back(e);
    }
    return elements;
  };
  for (const bool forward : {false, true}) {
    CheckRng rng(forward ? 0x666f7277617264 : 0x68617a617264);
    hazards::MemoryHistories histories(TILES);
    std::vector<Insertion> insertions;
    std::uint32_t clock = 0;
    for (int i = 0; i < 2048; ++i) {
      auto elements = draw_elements(rng);
      std::uint32_t start = rng.uniform_inclusive<std::uint32_t>(0, 4095);
      if (forward) {
        clock += rng.uniform_inclusive<std::uint32_t>(0, 3);
        start =
            rng.below(8) == 0 ? clock - std::min(clock, rng.uniform_inclusive<std::uint32_t>(0, 64)) : clock;
      }
      const auto end = start + rng.uniform_inclusive<std::uint32_t>(1, 511);
      const std::size_t tile = rng.below(TILES);
      histories.record(tile, elements, start, end);
      insertions.push_back({tile, std::move(elements), start, end});
      for (int q = 0; q < 8; ++q) {
        const std::size_t tile = rng.below(TILES);
        const auto query = draw_elements(rng);
        const auto qs = forward ? clock - std::min(clock, rng.uniform_inclusive<std::uint32_t>(0, 600))
                                : rng.uniform_inclusive<std::uint32_t>(0, 4607);
        const auto qe = qs + rng.uniform_inclusive<std::uint32_t>(1, 511);
        std::optional<std::uint32_t> reference;
        std::uint32_t latest = 0;
        for (const auto& insertion : insertions) {
          const bool shared =
              insertion.tile == tile && std::any_of(query.begin(), query.end(), [&](const auto& e) {
                return std::find(insertion.elements.begin(), insertion.elements.end(), e) !=
                       insertion.elements.end();
              });
          if (shared) latest = std::max(latest, insertion.end);
          if (shared && insertion.start < qe && insertion.end > qs)
            reference = std::max(reference.value_or(0), insertion.end);
        }
        ZEL_ASSERT_EQ(histories.conflict_end(tile, query, qs, qe), reference);
        ZEL_ASSERT_EQ(histories.latest_end(tile, query), latest);
      }
    }
  }
  hazards::MemoryHistories fresh(2);
  fresh.record(1, universe, 10, 20);
  fresh.record(1, universe, 20, 30);
  ZEL_ASSERT_EQ(fresh.conflict_end(1, universe, 0, 10), std::optional<std::uint32_t>());
  ZEL_ASSERT_EQ(fresh.conflict_end(1, universe, 15, 20), std::optional<std::uint32_t>(20));
  ZEL_ASSERT_EQ(fresh.conflict_end(1, universe, 30, 40), std::optional<std::uint32_t>());
  ZEL_ASSERT_EQ(fresh.conflict_end(0, universe, 15, 20), std::optional<std::uint32_t>());
  ZEL_ASSERT_EQ(fresh.latest_end(0, universe), 0u);
}

}  // namespace zel_codegen::exchange
