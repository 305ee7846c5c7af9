// Self-checks of tile ownership: the rotation chooser scored without a per-tile load array agrees with the
// full array over random load profiles.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "zel_codegen/mid/ownership.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::mid::ownership::tests {

ZEL_CHECK(mid::ownership::tests, rotations_match_full_load_array_scoring) {
  zel_platform::CheckRng rng(0x74696c6573);  // "tiles"
  for (int round = 0; round < 1000; ++round) {
    const auto tiles = rng.uniform_inclusive<std::size_t>(1, 64);
    std::vector<std::uint64_t> base(tiles);
    for (std::uint64_t& load : base) load = rng.uniform_inclusive<std::uint64_t>(0, 4095);
    std::vector<std::uint64_t> items(rng.uniform_inclusive<std::size_t>(0, tiles));
    for (std::uint64_t& load : items) load = rng.uniform_inclusive<std::uint64_t>(0, 4095);

    const std::uint16_t chosen = best_rotation(base, items);

    std::uint64_t best_score = UINT64_MAX;
    std::uint16_t reference = 0;
    for (std::size_t rotation = 0; rotation < tiles; ++rotation) {
      std::vector<std::uint64_t> loads = base;
      for (std::size_t j = 0; j < items.size(); ++j) {
        std::uint64_t& load = loads[(j + rotation) % tiles];
        load = zel_platform::saturating_add(load, items[j]);
      }
      const std::uint64_t score = *std::ranges::max_element(loads);
      if (score < best_score) {
        best_score = score;
        reference = static_cast<std::uint16_t>(rotation);
      }
    }
    ZEL_ASSERT_EQ(chosen, reference);
  }
}

}  // namespace zel_codegen::mid::ownership::tests
