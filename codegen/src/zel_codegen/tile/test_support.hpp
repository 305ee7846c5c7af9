// Hand-built exchange phases and the row-memory replay of laid-out rows, for the tests of the tile stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/exchange/types.hpp"
#include "zel_codegen/tile/mod.hpp"
#include "zel_exchange/words.hpp"

namespace zel_codegen::tile::test_support {

using exchange::PhysicalExchangePhase;
using low::graph::ExchangePhaseId;

inline constexpr std::uint32_t RETURN = zel_exchange::RETURN_INSTRUCTION;

// A send word of one word with address field `units` (the field that address normalisation clears).
inline std::uint32_t send(std::uint32_t units) {
  return zel_exchange::SEND_INSTRUCTION | units << 3 | 1;
}
inline std::uint32_t delay(std::uint32_t cycles) {
  return zel_exchange::delay_word(cycles);
}

// A phase with one row per tile; a tile is active when its row holds more than the return word. Incoming
// bases are distinct per phase and tile.
inline PhysicalExchangePhase phase(std::uint32_t id, std::vector<std::vector<std::uint32_t>> programs) {
  PhysicalExchangePhase result;
  result.id = ExchangePhaseId{id};
  const std::size_t tiles = programs.size();
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    result.active.push_back(programs[tile].size() > 1);
    result.incoming_bases.push_back(0x60000 + 0x1000 * id + 0x10 * static_cast<std::uint32_t>(tile));
  }
  result.programs = std::move(programs);
  result.tile_event_cycles.assign(tiles, 0);
  result.activities.resize(tiles);
  result.repeat_patches.resize(tiles);
  return result;
}

// Replays the layout of `tile` on one row memory: every placed row and table is written once (two different
// words at one address fail), then the phases run in order, each applying its setup patch and, per
// iteration, its repeat patches. Each phase must then find exactly its own row (`programs[tile]`, with the
// iteration's patched words). Returns the first fault, or an empty text.
inline std::string replay_layout(const std::vector<PhysicalExchangePhase>& phases, std::uint16_t tile,
                                 std::uint16_t scheduled, std::uint32_t base,
                                 const ExchangeRowLayout& layout) {
  std::map<std::uint32_t, std::uint32_t> memory;
  const std::uint32_t start = (base + 7) & ~7u;
  std::string fault;
  const auto place = [&](std::uint32_t address, const std::vector<std::uint32_t>& words, const char* what) {
    if (address % 4 != 0) fault = fmt::format("{} at unaligned 0x{:x}", what, address);
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::uint32_t at = address + 4 * static_cast<std::uint32_t>(i);
      if (at < start || at >= layout.end) fault = fmt::format("{} word at 0x{:x} outside the area", what, at);
      const auto [entry, inserted] = memory.emplace(at, words[i]);
      if (!inserted && entry->second != words[i]) fault = fmt::format("{} overlaps at 0x{:x}", what, at);
    }
  };
  for (const auto& [id, placed] : layout.phases) {
    if (placed.row_address % 8 != 0) fault = "row not 8-aligned";
    place(placed.row_address, placed.row, "row");
    if (const auto& setup = placed.setup_patch) {
      if (setup->offsets.empty() || setup->offsets.size() != setup->values.size()) fault = "setup shape";
      for (const std::uint32_t offset : setup->offsets) {
        if (offset % 4 != 0 || offset / 4 >= placed.row.size()) fault = "setup offset outside the row";
      }
      place(setup->offsets_address, setup->offsets, "offsets table");
      place(setup->values_address, setup->values, "values table");
    }
    for (const ExchangePatch& patch : placed.patches) place(patch.address, patch.values, "patch table");
  }
  if (!fault.empty()) return fault;
  for (const PhysicalExchangePhase& phase : phases) {
    const PlacedExchange& placed = layout.phases.at(phase.id);
    const bool scheduled_tile = tile < scheduled;
    std::vector<std::uint32_t> expected = scheduled_tile ? phase.programs[tile] : std::vector{RETURN};
    if (const auto& setup = placed.setup_patch) {
      for (std::size_t i = 0; i < setup->offsets.size(); ++i) {
        memory[placed.row_address + setup->offsets[i]] = setup->values[i];
      }
    }
    const std::size_t iterations = placed.patches.empty() ? 1 : placed.patches.front().values.size();
    for (std::size_t k = 0; k < iterations; ++k) {
      for (const ExchangePatch& patch : placed.patches) {
        memory[placed.row_address + 4 * patch.word_offset] = patch.values[k];
        expected[patch.word_offset] = patch.values[k];
      }
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::uint32_t word = memory[placed.row_address + 4 * static_cast<std::uint32_t>(i)];
        if (word != expected[i]) {
          return fmt::format("phase {} iteration {} runs word {} = 0x{:x}, not 0x{:x}", phase.id.value, k, i,
                             word, expected[i]);
        }
      }
    }
  }
  return {};
}

}  // namespace zel_codegen::tile::test_support
