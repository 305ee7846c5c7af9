// Exchange row layout of one tile (see tile/mod.hpp).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "zel_codegen/exchange/diagnostic.hpp"
#include "zel_codegen/tile/mod.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::tile {

namespace {

using exchange::PhysicalExchangePhase;
using low::graph::ExchangePhaseId;
using Error = TileLoweringError;

// Word indices from this one on have no 32-bit byte offset.
constexpr std::size_t WORD_INDEX_LIMIT = 0x40000000;
// The highest cursor that still rounds up to a multiple of 8 in 32 bits.
constexpr std::uint32_t ALIGNABLE_LIMIT = 0xFFFFFFF8;

std::unexpected<Error> overflow() {
  return std::unexpected(Error{Error::Overflow{}});
}

std::optional<std::uint32_t> align8(std::uint32_t address) {
  if (address > ALIGNABLE_LIMIT) return std::nullopt;
  return zel_platform::checked_align_up<std::uint32_t>(address, 8);
}

// Advances `cursor` past a table of `words` words; fails on 32-bit overflow.
bool advance(std::uint32_t& cursor, std::size_t words) {
  if (words >= WORD_INDEX_LIMIT) return false;
  const auto next = zel_platform::checked_add(cursor, static_cast<std::uint32_t>(4 * words));
  if (!next) return false;
  cursor = *next;
  return true;
}

// The words of the bare return row of a tile that takes part in no phase.
const std::vector<std::uint32_t>& idle_row() {
  static const std::vector<std::uint32_t> row{zel_exchange::RETURN_INSTRUCTION};
  return row;
}

// Rows equal after address normalisation share one key; a row with repeat patches also carries its phase, so
// it is never shared.
using RowKey = std::pair<std::vector<std::uint32_t>, std::optional<ExchangePhaseId>>;

struct RowState {
  const std::vector<std::uint32_t>* normalized = nullptr;  // the key's words
  std::size_t uses = 0;
  // The word indices that differ from their normalised form in any phase using the row: each of those
  // phases writes all of them, so no phase runs another phase's address words.
  std::vector<bool> address_words;
  // Set once the row is laid out.
  std::optional<std::uint32_t> address;
  std::optional<std::pair<std::vector<std::uint32_t>, std::uint32_t>> offsets;
};

// One phase as this tile sees it.
struct PhaseRow {
  const std::vector<std::uint32_t>* words = nullptr;
  RowState* state = nullptr;
  bool active = false;
  bool patched = false;
};

void mark_address_words(RowState& state, const std::vector<std::uint32_t>& words,
                        const std::vector<std::uint32_t>& normalized) {
  if (state.address_words.empty()) state.address_words.assign(words.size(), false);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != normalized[i]) state.address_words[i] = true;
  }
}

// Lays out the rows of `tile` from `base` as `layout_exchange_rows` does and returns the first address after
// them. With `layout`, every phase's placed row is recorded in it; without, only the end is measured, and no
// row, table or patch is copied.
std::expected<std::uint32_t, TileLoweringError> lay_out_rows(std::span<const PhysicalExchangePhase> phases,
                                                             std::uint16_t tile,
                                                             std::uint16_t scheduled_tiles,
                                                             std::uint32_t base, bool diagnose,
                                                             ExchangeRowLayout* layout) {
  const std::optional<std::uint32_t> start = align8(base);
  if (!start) return overflow();
  std::uint32_t cursor = *start;
  if (phases.empty()) return cursor;

  const bool scheduled = tile < scheduled_tiles;
  // Counting pass: the key of every phase's row, how often it is used and its address words.
  std::map<RowKey, RowState> rows;
  std::vector<PhaseRow> phase_rows(phases.size());
  for (std::size_t index = 0; index < phases.size(); ++index) {
    const PhysicalExchangePhase& phase = phases[index];
    PhaseRow& entry = phase_rows[index];
    if (!scheduled) {
      entry.words = &idle_row();
      const auto position = rows.try_emplace(RowKey{idle_row(), std::nullopt}).first;
      position->second.normalized = &position->first.first;
      entry.state = &position->second;
      continue;
    }
    if (tile >= phase.programs.size() || tile >= phase.active.size()) {
      return std::unexpected(Error{Error::MissingExchangeRow{tile}});
    }
    ZEL_ENSURE(tile < phase.repeat_patches.size() && tile < phase.incoming_bases.size(),
               "exchange phase lacks the repeat patches or incoming base of a tile with a row");
    entry.words = &phase.programs[tile];
    entry.active = phase.active[tile];
    entry.patched = !phase.repeat_patches[tile].empty();
    std::vector<std::uint32_t> normalized = zel_exchange::normalized_exchange_address_words(*entry.words);
    RowKey key{std::move(normalized), entry.patched ? std::optional(phase.id) : std::nullopt};
    const auto position = rows.try_emplace(std::move(key)).first;
    RowState& state = position->second;
    state.normalized = &position->first.first;
    ++state.uses;
    mark_address_words(state, *entry.words, position->first.first);
    entry.state = &state;
  }
  for (std::size_t index = 0; index < phases.size(); ++index) {
    const PhysicalExchangePhase& phase = phases[index];
    const PhaseRow& entry = phase_rows[index];
    RowState& state = *entry.state;
    const std::vector<std::uint32_t>& words = *entry.words;
    const bool shared = state.uses >= 2;

    // Setup entries: this phase's value of every address word of the shared row. Measuring needs only
    // their number.
    std::size_t setup_words = 0;
    std::vector<std::uint32_t> setup_offsets;
    std::vector<std::uint32_t> setup_values;
    if (shared) {
      for (std::size_t i = 0; i < state.address_words.size(); ++i) {
        if (!state.address_words[i]) continue;
        if (i >= WORD_INDEX_LIMIT) return overflow();
        ++setup_words;
        if (layout == nullptr) continue;
        setup_offsets.push_back(static_cast<std::uint32_t>(4 * i));
        setup_values.push_back(words[i]);
      }
    }

    if (!state.address) {
      const std::optional<std::uint32_t> address = align8(cursor);
      if (!address) return overflow();
      cursor = *address;
      const std::vector<std::uint32_t>& stored = shared ? *state.normalized : words;
      if (!advance(cursor, stored.size())) return overflow();
      state.address = *address;
      if (setup_words != 0) {
        const std::uint32_t offsets_address = cursor;
        if (!advance(cursor, setup_words)) return overflow();
        state.offsets.emplace(setup_offsets, offsets_address);
      }
    }

    const std::uint32_t values_address = cursor;
    if (setup_words != 0 && !advance(cursor, setup_words)) return overflow();
    if (layout == nullptr) {
      if (scheduled) {
        for (const exchange::ExchangeRowPatch& patch : phase.repeat_patches[tile]) {
          if (!advance(cursor, patch.values.size())) return overflow();
        }
      }
      continue;
    }

    PlacedExchange placed;
    placed.row = shared ? *state.normalized : words;
    placed.row_address = *state.address;
    placed.active = entry.active;
    if (setup_words != 0) {
      // Every sharer's offsets equal the table laid out with the row: one union of address words per row.
      ZEL_ENSURE(state.offsets && state.offsets->first == setup_offsets,
                 "shared exchange row lacks its offsets table");
      placed.setup_patch = ExchangeSetupPatch{state.offsets->first, state.offsets->second,
                                              std::move(setup_values), values_address};
    }
    if (scheduled) {
      for (const exchange::ExchangeRowPatch& patch : phase.repeat_patches[tile]) {
        const std::uint32_t address = cursor;
        if (!advance(cursor, patch.values.size())) return overflow();
        placed.patches.push_back(ExchangePatch{patch.values, address, patch.word_offset});
      }
    }
    if (diagnose && entry.active) {
      auto conflict = exchange::diagnostic::first_row_conflict(phase, tile, placed.row_address);
      if (!conflict) return std::unexpected(Error{Error::ExchangeDiagnostic{std::move(conflict).error()}});
      if (*conflict) {
        return std::unexpected(
            Error{Error::ExchangeRowDataConflict{tile, phase.id, placed.row_address, (*conflict)->transfer,
                                                 (*conflict)->kind, (*conflict)->address}});
      }
    }
    placed.incoming_base = scheduled ? phase.incoming_bases[tile] : 0;
    layout->phases.insert_or_assign(phase.id, std::move(placed));
  }
  return cursor;
}

}  // namespace

std::expected<ExchangeRowLayout, TileLoweringError> layout_exchange_rows(
    std::span<const PhysicalExchangePhase> phases, std::uint16_t tile, std::uint16_t scheduled_tiles,
    std::uint32_t base, bool diagnose) {
  ExchangeRowLayout layout;
  ZEL_TRY(layout.end, lay_out_rows(phases, tile, scheduled_tiles, base, diagnose, &layout));
  return layout;
}

std::expected<std::uint32_t, TileLoweringError> exchange_rows_end(
    std::span<const PhysicalExchangePhase> phases, std::uint16_t tile, std::uint16_t scheduled_tiles,
    std::uint32_t base) {
  return lay_out_rows(phases, tile, scheduled_tiles, base, /*diagnose=*/false, nullptr);
}

}  // namespace zel_codegen::tile
