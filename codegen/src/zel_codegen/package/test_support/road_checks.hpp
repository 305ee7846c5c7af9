// The expectations every end-to-end run holds its selected plan and tile code to: unique kernel objects and
// symbols, rows that decode, and every tile's code run on the interpreter against its lowered program, its
// scheduled rows and the tile-memory map (test code only; GoogleTest expectations).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zel_codegen/package/test_support/road.hpp"
#include "zel_codegen/tile/test_support/run.hpp"
#include "zel_exchange/diagnostic.hpp"
#include "zel_platform/target.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::package::test_support {

// The argument registers of every kernel symbol the programs call, as the calls use them.
inline tests::KernelArity arity_of(const std::vector<TileCode>& tiles) {
  tests::KernelArity arity;
  const auto visit = [&](const auto& self, const std::vector<TileStep>& steps) -> void {
    for (const TileStep& step : steps) {
      if (const auto* compute = step.get_if<TileStep::Compute>()) {
        const ComputeStep& c = compute->step;
        if (c.symbol == runtime_symbols::STATIC_COPY_U16) continue;
        const std::size_t registers = 1 + c.inputs.size() + c.arguments.size();
        const auto [entry, inserted] = arity.emplace(c.symbol, registers);
        EXPECT_EQ(entry->second, registers) << c.symbol << " is called with two register counts";
      } else if (const auto* repeat = step.get_if<TileStep::Repeat>()) {
        self(self, repeat->body);
      }
    }
  };
  for (const TileCode& tile : tiles) visit(visit, tile.program.steps);
  return arity;
}

// Everything a run must show of its selected plan and tile code.
inline void expect_sound_tile_code(const Selected& selected) {
  const selection::ScheduledPlan& plan = selected.plan;
  const TileCodeBuild& build = selected.packaged;
  const std::uint16_t scheduled = plan.program.graph().tile_count;

  // Unique objects and symbols in the build plan.
  std::vector<std::string> objects;
  std::vector<std::string> symbols;
  for (const auto& compilation : build.kernels.compilations) objects.push_back(compilation.object);
  for (const std::string& symbol : build.kernels.retained_symbols()) symbols.push_back(symbol);
  std::sort(objects.begin(), objects.end());
  std::sort(symbols.begin(), symbols.end());
  EXPECT_EQ(std::adjacent_find(objects.begin(), objects.end()), objects.end()) << "an object twice";
  EXPECT_EQ(std::adjacent_find(symbols.begin(), symbols.end()), symbols.end()) << "a symbol twice";

  // Every placed row decodes.
  for (const exchange::PhysicalExchangePhase& phase : plan.phases) {
    for (std::size_t tile = 0; tile < phase.programs.size(); ++tile) {
      EXPECT_TRUE(
          zel_exchange::diagnostic::diagnose_plan_program(phase.programs[tile], std::nullopt).has_value())
          << "phase " << phase.id.value << " tile " << tile;
    }
  }

  const auto lowering = tile::TileProgramLowering::create(
      plan.program, plan.placement, plan.phases, build.kernels, test_support::EXCHANGE_CODE_BASE,
      static_cast<std::uint16_t>(build.tiles.size()), false);
  ASSERT_TRUE(lowering.has_value()) << zel_platform::display_string(lowering.error());
  EXPECT_LE(build.exchange_code_end, build.code_base) << "exchange rows run into the code";
  const tests::KernelArity arity = arity_of(build.tiles);
  CodegenOptions options;
  options.code_base = build.code_base;
  std::vector<std::uint32_t> tile0_phases;
  for (const TileCode& tile : build.tiles) {
    tile::test_support::expect_runs_as_lowered(plan.program, plan.phases, *lowering, build.symbols, arity,
                                               tile.program, tile.code, options, tile0_phases);
    EXPECT_LE(build.code_base + tile.code.bytes.size(), plan.data_range.first)
        << "the code of tile " << tile.program.tile << " runs into the data window";
    // The profile table lies in a range that placement left unused, so it meets neither data nor rows.
    const std::uint64_t table_end = tile.profile_base + 4 * (std::uint64_t{tile.profile.steps.size()} + 1);
    EXPECT_GE(tile.profile_base, plan.data_range.first);
    if (tile.program.tile < scheduled) {
      const auto& unused = plan.placement.tile_auxiliary_ranges[tile.program.tile];
      EXPECT_TRUE(std::any_of(
          unused.begin(), unused.end(),
          [&](const auto& range) { return range.first <= tile.profile_base && table_end <= range.second; }))
          << "the profile table of tile " << tile.program.tile << " overlaps placed data";
    }
  }
}

}  // namespace zel_codegen::package::test_support
