// Runs emitted tile code on the test interpreter and holds it to the tile's lowered program and to the
// exchange phases it was scheduled for (test code only; GoogleTest expectations).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zel_codegen/exchange/types.hpp"
#include "zel_codegen/lib.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/tests/expected_trace.hpp"
#include "zel_codegen/tests/interpreter.hpp"
#include "zel_codegen/tile/mod.hpp"
#include "zel_exchange/words.hpp"

namespace zel_codegen::tile::test_support {

// The phases that a work list runs, in execution order with repeat bodies unrolled, each with its iteration.
using PhaseSequence = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
inline void phase_sequence(const low::LowProgram& program, const low::TileWorkList& list, PhaseSequence& out,
                           std::uint32_t iteration = 0) {
  for (const low::TileWorkRef item : program.work(list)) {
    if (const auto* exchange = item.get_if<low::TileWorkRef::Exchange>()) {
      out.emplace_back(exchange->phase.value, iteration);
    } else if (const auto* repeat = item.get_if<low::TileWorkRef::Repeat>()) {
      for (std::uint32_t k = 0; k < repeat->run.count; ++k) phase_sequence(program, repeat->run.body, out, k);
    }
  }
}

// Runs the code emitted for `lowered` (the program of `tile`, emitted with `options`) and compares its trace
// with the program's own. The tile must run the phases of tile 0 (`tile0_phases`, filled at tile 0) in the
// same order, and every row must run with exactly the words its phase scheduled for the tile, patched for the
// iteration (an extra tile: the bare return). Every placed row lies in the lowering's exchange area.
inline void expect_runs_as_lowered(const low::LowProgram& program,
                                   std::span<const exchange::PhysicalExchangePhase> phases,
                                   const TileProgramLowering& lowering, const SymbolTable& symbols,
                                   const tests::KernelArity& arity, const TileProgram& lowered,
                                   const GeneratedProgram& generated, const CodegenOptions& options,
                                   std::vector<std::uint32_t>& tile0_phases) {
  const std::uint16_t tile = lowered.tile;
  SCOPED_TRACE(testing::Message() << "tile " << tile);
  const auto trace = tests::run_tile_code(generated, symbols, arity, options.code_base);
  ASSERT_TRUE(trace.has_value()) << trace.error();
  tests::ExpectedTrace expected(lowered);
  EXPECT_EQ(generated.rows, expected.rows());
  EXPECT_EQ(tests::trace_text(*trace), tests::trace_text(expected.build(lowered, HostProgram{}, options)));
  for (const PlacedExchangeRow& row : generated.rows) {
    EXPECT_GE(row.address, lowering.exchange_code_base());
    EXPECT_LE(row.address + 4 * row.words.size(), lowering.exchange_code_end());
  }

  const bool scheduled = tile < program.graph().tile_count;
  PhaseSequence sequence;
  phase_sequence(program, program.tiles[scheduled ? tile : 0], sequence);
  std::vector<std::uint32_t> order;
  for (const auto& [phase, iteration] : sequence) order.push_back(phase);
  if (tile == 0) tile0_phases = order;
  EXPECT_EQ(order, tile0_phases);
  std::vector<std::vector<std::uint32_t>> rows;
  for (const tests::TraceEvent& event : *trace) {
    if (const auto* row = event.get_if<tests::TraceEvent::Row>()) rows.push_back(row->words);
  }
  ASSERT_EQ(rows.size(), sequence.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto [phase, iteration] = sequence[i];
    std::vector<std::uint32_t> wanted{zel_exchange::RETURN_INSTRUCTION};
    if (scheduled) {
      const auto& scheduled_phase =
          *std::find_if(phases.begin(), phases.end(), [&](const auto& p) { return p.id.value == phase; });
      wanted = scheduled_phase.programs[tile];
      for (const auto& patch : scheduled_phase.repeat_patches[tile]) {
        wanted[patch.word_offset] = patch.values[iteration];
      }
    }
    EXPECT_EQ(rows[i], wanted) << "row " << i << " of phase " << phase;
  }
}

}  // namespace zel_codegen::tile::test_support
