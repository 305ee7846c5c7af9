// Tile-program lowering: the per-tile work of a placed, exchange-scheduled program becomes one `TileProgram`
// per execution tile, every operand resolved to a tile-memory address and the tile's exchange rows laid out
// in its exchange code area.
//
// - `layout_exchange_rows` (tile/rows.cpp) places one tile's rows, one per phase: rows that differ only in
//   their address fields are stored once, normalised, and every phase that calls such a shared row first
//   writes its own address words into it through a setup patch; rows of structured repeats get per-iteration
//   patch tables.
// - `TileProgramLowering` (tile/lower.cpp) is created once per program. It checks that the execution tiles
//   cover the scheduled ones and that every tile's rows end at or below executable tile memory; `lower_tile`
//   then lowers one tile. Tiles beyond the scheduled ones only keep pace with tile 0's phases and repeats.
//
// Lowering reads its inputs and writes nothing shared, so `lower_tile` may run for many tiles at once.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zel_codegen/exchange/types.hpp"
#include "zel_codegen/kernel/build.hpp"
#include "zel_codegen/kernel/mod.hpp"
#include "zel_codegen/lib.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/place/mod.hpp"
#include "zel_codegen/tile/error.hpp"
#include "zel_platform/record.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::tile {

// The end of executable tile memory: exchange rows and their tables must end at or below it. Executable
// memory is standard memory, which ends where interleaved memory begins.
inline constexpr std::uint32_t EXECUTABLE_MEMORY_LIMIT = zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE;

// ---------------------------------------------------------------------------------------------------------
// Exchange row layout

// One phase of one tile as laid out: the words stored at `row_address` (normalised for a shared row), the
// per-iteration tables, the setup patch of a shared row, the phase's incoming base and participation.
struct PlacedExchange {
  std::vector<std::uint32_t> row;
  std::uint32_t row_address = 0;
  std::vector<ExchangePatch> patches;
  std::optional<ExchangeSetupPatch> setup_patch;
  std::uint32_t incoming_base = 0;
  bool active = false;
  ZEL_RECORD(PlacedExchange, row, row_address, patches, setup_patch, incoming_base, active)
};

// One tile's laid-out rows by phase, and the first address after everything laid out.
struct ExchangeRowLayout {
  std::map<low::graph::ExchangePhaseId, PlacedExchange> phases;
  std::uint32_t end = 0;
  ZEL_RECORD(ExchangeRowLayout, phases, end)
};

// Lays out the rows of `tile` for every phase from `base` (rounded up to 8). Tiles at or above
// `scheduled_tiles` take part in no phase: every phase shares one bare return row. With `diagnose`, every
// active row is checked against the tile's transfers of its phase.
//
// Every phase that calls a shared row writes the row's address words through its setup patch: the words
// that differ from their normalised form in any phase sharing the row, so each phase runs exactly its own
// row whatever ran before it.
[[nodiscard]] std::expected<ExchangeRowLayout, TileLoweringError> layout_exchange_rows(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tile,
    std::uint16_t scheduled_tiles, std::uint32_t base, bool diagnose);

// The `end` of `layout_exchange_rows` without diagnosis, measured without laying out any row.
[[nodiscard]] std::expected<std::uint32_t, TileLoweringError> exchange_rows_end(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tile,
    std::uint16_t scheduled_tiles, std::uint32_t base);

// ---------------------------------------------------------------------------------------------------------
// Local copies

// The exact copy codelets that tile code calls for local copies.
namespace copy_symbols {
inline constexpr std::string_view COPY_U64 = "copy_u64";
inline constexpr std::string_view STATIC_COPY_U32 = "static_copy_u32";
inline constexpr std::string_view STATIC_COPY_U16 = runtime_symbols::STATIC_COPY_U16;
inline constexpr std::string_view COPY_STRIDED_U64 = "copy_strided_u64";
inline constexpr std::string_view COPY_STRIDED_U32 = "copy_strided_u32";
}  // namespace copy_symbols

// The on-tile routine of one copy and its scalar arguments.
struct LocalCopyCall {
  std::string_view symbol;
  std::vector<std::uint32_t> arguments;
  ZEL_RECORD(LocalCopyCall, symbol, arguments)
};

// The routine that performs `copy` (offsets within their shards), chosen by alignment and size; none when no
// routine can.
[[nodiscard]] std::optional<LocalCopyCall> local_copy_call(const low::graph::LocalCopy& copy);

// ---------------------------------------------------------------------------------------------------------
// Tile programs

// The lowering context of one program. It borrows `program`, `placement`, `phases` and `kernels`: they must
// outlive the context and stay unchanged.
class TileProgramLowering {
 public:
  // Checks that `execution_tiles` covers the scheduled tiles and that every execution tile's rows, laid out
  // from `exchange_code_base`, end at or below `EXECUTABLE_MEMORY_LIMIT`.
  [[nodiscard]] static std::expected<TileProgramLowering, TileLoweringError> create(
      const low::LowProgram& program, const place::Placement& placement,
      std::span<const exchange::PhysicalExchangePhase> phases, const kernel::build::KernelBuildPlan& kernels,
      std::uint32_t exchange_code_base, std::uint16_t execution_tiles, bool diagnose_exchange_rows);

  // The first address after the largest tile's rows and tables (the base rounded up to 8 plus the largest
  // layout).
  [[nodiscard]] std::uint32_t exchange_code_end() const noexcept { return exchange_code_end_; }
  [[nodiscard]] std::uint32_t exchange_code_base() const noexcept { return exchange_code_base_; }
  [[nodiscard]] std::uint16_t execution_tiles() const noexcept { return execution_tiles_; }

  // The program of `tile`; nothing partial on failure.
  [[nodiscard]] std::expected<TileProgram, TileLoweringError> lower_tile(std::uint16_t tile) const;

 private:
  TileProgramLowering() = default;

  const low::LowProgram* program_ = nullptr;
  const place::Placement* placement_ = nullptr;
  const kernel::build::KernelBuildPlan* kernels_ = nullptr;
  std::span<const exchange::PhysicalExchangePhase> phases_;
  std::map<low::graph::ExchangePhaseId, const exchange::PhysicalExchangePhase*> phase_index_;
  std::uint32_t exchange_code_base_ = 0;
  std::uint32_t exchange_code_end_ = 0;
  std::uint16_t execution_tiles_ = 0;
  bool diagnose_exchange_rows_ = false;
};

}  // namespace zel_codegen::tile
