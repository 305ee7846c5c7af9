// The shared fixture of the end-to-end expansion checks, which build their per-tile programs with
// `mid::test_support::lower_to_tiles` (check code only).
#pragma once

#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/mod.hpp"

namespace zel_codegen::low::expand::tests {

// Whether `list`'s top-level work, or the body of any repeat in it (recursively), holds the exchange `phase`.
[[nodiscard]] bool contains_phase(const LowProgram& program, const TileWorkList& list,
                                  graph::ExchangePhaseId phase);

}  // namespace zel_codegen::low::expand::tests
