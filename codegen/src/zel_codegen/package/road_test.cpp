// End-to-end runs: a graph planned, selected among its finalists, lowered to tile programs, profiled and
// emitted in one selection call, then every tile's code run on the interpreter and held to its program, its
// scheduled rows and the tile-memory map.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zel_codegen/estimate/program/timeline.hpp"
#include "zel_codegen/package/test_support/road.hpp"
#include "zel_codegen/tile/test_support/run.hpp"
#include "zel_exchange/diagnostic.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/planning_pool.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/target.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::package {
namespace {

using test_support::drive;
using test_support::perceptron;
using test_support::Road;
using test_support::Selected;
using test_support::TileCode;
using test_support::TileCodeBuild;
using test_support::transformer_layer;

// The argument registers of every kernel symbol the programs call, as the calls use them.
tests::KernelArity arity_of(const std::vector<TileCode>& tiles) {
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
void expect_sound_tile_code(const Selected& selected) {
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
  EXPECT_LE(build.exchange_code_end, DEFAULT_CODE_BASE) << "exchange rows run into the code";
  const tests::KernelArity arity = arity_of(build.tiles);
  std::vector<std::uint32_t> tile0_phases;
  for (const TileCode& tile : build.tiles) {
    tile::test_support::expect_runs_as_lowered(plan.program, plan.phases, *lowering, build.symbols, arity,
                                               tile.program, tile.code, CodegenOptions{}, tile0_phases);
    EXPECT_LE(DEFAULT_CODE_BASE + tile.code.bytes.size(), zel_platform::ZEL21_DATA_BASE)
        << "the code of tile " << tile.program.tile << " runs into the data window";
    // The profile table lies in a range that placement left unused, so it meets neither data nor rows.
    const std::uint64_t table_end = tile.profile_base + 4 * (std::uint64_t{tile.profile.steps.size()} + 1);
    EXPECT_GE(tile.profile_base, zel_platform::ZEL21_DATA_BASE);
    if (tile.program.tile < scheduled) {
      const auto& unused = plan.placement.tile_auxiliary_ranges[tile.program.tile];
      EXPECT_TRUE(std::any_of(
          unused.begin(), unused.end(),
          [&](const auto& range) { return range.first <= tile.profile_base && table_end <= range.second; }))
          << "the profile table of tile " << tile.program.tile << " overlaps placed data";
    }
  }
}

// The parts of a run that must not depend on the thread count.
std::string digest(const Selected& selected) {
  std::string text = selected.packaged.kernels.text();
  for (const TileCode& tile : selected.packaged.tiles) {
    text += zel_platform::debug_string(tile.code);
    text += zel_platform::debug_string(tile.profile);
  }
  return text;
}

// Runs the road at 1 and at 8 threads; both must select, lower and emit the same code. Returns the selection
// of the 8-thread run.
std::optional<Selected> run_road(const Road& road) {
  // The planning pool exists before any thread limit, so the 8-thread run plans on 8 threads.
  EXPECT_TRUE(zel_platform::planning_pool().has_value());
  const auto capture = std::make_shared<zel_platform::log::CaptureSubscriber>(zel_platform::log::Level::Info);
  std::optional<Selected> first;
  {
    const zel_platform::log::ScopedSubscriber scoped(capture);
    auto selected = zel_platform::pool::with_thread_limit(8, [&] { return drive(road); });
    EXPECT_TRUE(selected.has_value()) << zel_platform::display_string(selected.error());
    if (!selected) return std::nullopt;
    first = std::move(*selected);
  }
  EXPECT_FALSE(capture->events_with_message("selected physically scheduled operator-plan finalist").empty());
  expect_sound_tile_code(*first);

  auto serial = zel_platform::pool::with_thread_limit(1, [&] { return drive(road); });
  EXPECT_TRUE(serial.has_value()) << zel_platform::display_string(serial.error());
  if (serial) {
    EXPECT_EQ(digest(*serial), digest(*first));
  }
  return first;
}

TEST(EndToEnd, TransformerLayerReachesTileCode) {
  run_road(transformer_layer(test_support::SMALL_TRANSFORMER));
}

// The full-size perceptron takes minutes under the sanitizers: run on request.
TEST(EndToEnd, DISABLED_PerceptronReachesTileCode) {
  const std::optional<Selected> selected = run_road(perceptron());
  ASSERT_TRUE(selected.has_value());
  const low::graph::TileGraph& graph = selected->plan.program.graph();
  std::uint64_t useful = 0;
  for (const low::graph::KernelRun& run : graph.kernel_runs) {
    if (run.product_flops) useful += run.product_flops->first;
  }
  // 2 × 729 × 1152 × 4304 operations in each of the two products.
  EXPECT_EQ(useful, 14'458'134'528U);
  const auto refined = estimate::program::scheduled_program_cycles(graph, selected->plan.phases);
  ASSERT_TRUE(refined.has_value());
  // The half-precision peak: 128 operations per tile and cycle.
  const double roofline = 14'458'134'528.0 / (1472.0 * 128.0);
  std::printf("modelled %llu, refined %llu, exchange %llu cycles; roofline %.0f (refined %.2fx)\n",
              static_cast<unsigned long long>(graph.estimated_cycles),
              static_cast<unsigned long long>(refined->total),
              static_cast<unsigned long long>(refined->exchange), roofline,
              static_cast<double>(refined->total) / roofline);
}

}  // namespace
}  // namespace zel_codegen::package
