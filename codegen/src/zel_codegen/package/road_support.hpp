// The finishing work that the end-to-end runs hand to finalist selection as its packaging step: the kernel
// build plan, tile-program lowering of every execution tile, profile instrumentation and emission, so that
// one selection call drives a graph the whole road to tile code (test and benchmark code only).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zel_codegen/kernel/build.hpp"
#include "zel_codegen/kernel/specialization.hpp"
#include "zel_codegen/lib.hpp"
#include "zel_codegen/package/mod.hpp"
#include "zel_codegen/package/profile.hpp"
#include "zel_codegen/package/selection.hpp"
#include "zel_codegen/tile/mod.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::package::road {

// Where the end-to-end runs put each tile's exchange rows.
inline constexpr std::uint32_t EXCHANGE_CODE_BASE = 0x4D000;

struct TileCode {
  TileProgram program;  // lowered and instrumented
  GeneratedProgram code;
  profile::TileProfile profile;
  std::uint32_t profile_base = 0;  // slot n at profile_base + 4 n, one slot past the last step
};

struct TileCodeBuild {
  kernel::build::KernelBuildPlan kernels;
  std::uint32_t exchange_code_end = 0;
  SymbolTable symbols;
  std::vector<TileCode> tiles;  // one per execution tile
};

// Every symbol tile code may call a distinct address: the runtime helpers, the copy routines, the exact
// symbols of every kernel run and every retained symbol of the build plan.
inline SymbolTable symbol_table(const low::LowProgram& program,
                                const kernel::build::KernelBuildPlan& kernels) {
  std::vector<std::string> names{std::string(runtime_symbols::COMPLETE),
                                 std::string(runtime_symbols::WORKER_BARRIER),
                                 std::string(runtime_symbols::HOST_RUN),
                                 std::string(runtime_symbols::REPEAT_CALL),
                                 std::string(runtime_symbols::SAMPLE_CYCLE),
                                 std::string(runtime_symbols::PATCH_WORD),
                                 std::string(runtime_symbols::PATCH_ROW),
                                 std::string(runtime_symbols::STATIC_COPY_U16),
                                 std::string(tile::copy_symbols::COPY_U64),
                                 std::string(tile::copy_symbols::STATIC_COPY_U32),
                                 std::string(tile::copy_symbols::COPY_STRIDED_U64),
                                 std::string(tile::copy_symbols::COPY_STRIDED_U32)};
  kernel::specialization::KernelInventory inventory;
  for (const low::TileWorkList& list : program.tiles) (void)inventory.collect(program, list);
  names.insert(names.end(), inventory.exact_symbols.begin(), inventory.exact_symbols.end());
  for (const std::string& symbol : kernels.retained_symbols()) names.push_back(symbol);
  SymbolTable table;
  std::uint32_t address = 0x40000;
  for (std::string& name : names) {
    if (table.emplace(std::move(name), address).second) address += 4;
  }
  return table;
}

// The profile table of `tile`: the start of the largest address range that placement left unused on it (the
// data window on a tile that placement does not know). `None` when no range holds `slots` slots.
inline std::optional<std::uint32_t> profile_table(const place::Placement& placement, std::uint16_t tile,
                                                  std::size_t slots) {
  if (tile >= placement.tile_auxiliary_ranges.size()) return zel_platform::ZEL21_DATA_BASE;
  const auto& ranges = placement.tile_auxiliary_ranges[tile];
  const auto largest = std::max_element(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
    return a.second - a.first < b.second - b.first;
  });
  if (largest == ranges.end() || largest->second - largest->first < 4 * slots) return std::nullopt;
  return largest->first;
}

// Builds, lowers, instruments and emits every execution tile of the selected plan.
inline std::expected<TileCodeBuild, PackageBuildError> build_tile_code(const selection::ScheduledPlan& plan,
                                                                       std::uint16_t execution_tiles) {
  auto kernels = kernel::build::KernelBuildPlan::from_program(plan.program);
  if (!kernels) return std::unexpected(PackageBuildError{PackageBuildError::Kernel{kernels.error()}});
  const auto lowering = tile::TileProgramLowering::create(plan.program, plan.placement, plan.phases, *kernels,
                                                          EXCHANGE_CODE_BASE, execution_tiles, true);
  if (!lowering) return std::unexpected(PackageBuildError{PackageBuildError::TileLowering{lowering.error()}});
  SymbolTable symbols = symbol_table(plan.program, *kernels);
  auto tiles = zel_platform::pool::try_map_indices(
      execution_tiles, [&](std::size_t index) -> std::expected<TileCode, PackageBuildError> {
        const auto tile = static_cast<std::uint16_t>(index);
        auto program = lowering->lower_tile(tile);
        if (!program)
          return std::unexpected(PackageBuildError{PackageBuildError::TileLowering{program.error()}});
        // Instrumented once at 0 to count the slots, then at the table that holds them.
        std::vector<TileStep> counted = program->steps;
        auto probe = profile::instrument_profile(plan.program, plan.phases, tile, 0, counted, 0);
        if (!probe) return std::unexpected(std::move(probe.error()));
        const auto base = profile_table(plan.placement, tile, probe->steps.size() + 1);
        if (!base)
          return std::unexpected(PackageBuildError::invalid("no unused range holds the profile table"));
        auto profile = profile::instrument_profile(plan.program, plan.phases, tile, 0, program->steps, *base);
        if (!profile) return std::unexpected(std::move(profile.error()));
        auto code = emit(*program, symbols, HostProgram{}, CodegenOptions{});
        if (!code)
          return std::unexpected(PackageBuildError{PackageBuildError::Codegen{std::move(code.error())}});
        return TileCode{std::move(*program), std::move(*code), std::move(*profile), *base};
      });
  if (!tiles) return std::unexpected(std::move(tiles.error()));
  return TileCodeBuild{std::move(*kernels), lowering->exchange_code_end(), std::move(symbols),
                       std::move(*tiles)};
}

}  // namespace zel_codegen::package::road
