// Diagnostics of exchange scheduling:
// - `PhaseDiagnostics`: per-phase statistics of a finished schedule (tile loads, multicast use, the critical
//   chain), reported in one info event "exchange scheduler diagnostics"; they change no schedule.
// - `diagnose_exchange_tile`: which memory elements one tile's row occupies at a given address, which of the
//   tile's activities touch them, and the decoded row; `first_row_conflict` finds only the first such
//   activity, for checks that need no more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/exchange/problem.hpp"
#include "zel_codegen/exchange/types.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_exchange/builder.hpp"
#include "zel_exchange/diagnostic.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::exchange::diagnostic {

struct TilePressure {
  std::optional<std::size_t> last_transfer;
  std::uint64_t source_words = 0;
  std::uint64_t destination_words = 0;
  std::uint32_t sends = 0;
  std::uint32_t receives = 0;
  ZEL_RECORD(TilePressure, last_transfer, source_words, destination_words, sends, receives)
};

struct ScheduledTransferDiagnostic {
  std::optional<std::size_t> predecessor;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
  std::uint32_t source_address = 0;
  std::uint32_t words = 0;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  std::uint16_t sender = 0;
  std::uint16_t bottleneck_tile = 0;
  ZEL_RECORD(ScheduledTransferDiagnostic, predecessor, destinations, source_address, words, start_cycle,
             end_cycle, sender, bottleneck_tile)
};

class PhaseDiagnostics {
 public:
  PhaseDiagnostics(std::uint16_t tile_count, std::span<const PendingTransfer> pending);

  void record(std::uint16_t sender, std::uint32_t source_address,
              std::span<const std::pair<std::uint16_t, std::uint32_t>> destinations, std::uint32_t words,
              std::uint32_t start_cycle, std::uint32_t end_cycle, std::uint16_t bottleneck_tile);

  void emit(std::uint32_t phase, const low::graph::WorkProvenance& provenance, std::uint32_t horizon,
            std::span<const TileFree> tile_free, const zel_exchange::PhaseProgramBuilder& builder) const;

  [[nodiscard]] const std::vector<TilePressure>& tiles() const noexcept { return tiles_; }
  [[nodiscard]] const std::vector<ScheduledTransferDiagnostic>& transfers() const noexcept {
    return transfers_;
  }

 private:
  std::vector<TilePressure> tiles_;
  std::vector<ScheduledTransferDiagnostic> transfers_;
  std::uint64_t source_words_ = 0;
  std::uint64_t destination_words_ = 0;
  std::size_t multicast_chunks_ = 0;
  std::size_t maximum_fanout_ = 0;
  std::size_t maximum_endpoint_roles_ = 0;
};

struct ExchangeActivityDiagnostic {
  ExchangeActivity activity;
  std::vector<ExchangeMemoryElement> elements;
  bool conflicts = false;
  ZEL_RECORD_EQ(ExchangeActivityDiagnostic, activity, elements, conflicts)
};

struct ExchangeTileDiagnostic {
  std::uint16_t tile = 0;
  std::uint32_t phase = 0;
  std::uint32_t row_address = 0;
  std::vector<ExchangeMemoryElement> row_elements;
  zel_exchange::diagnostic::PlanProgramDiagnostic program;
  std::vector<ExchangeActivityDiagnostic> activities;
  ZEL_RECORD_EQ(ExchangeTileDiagnostic, tile, phase, row_address, row_elements, program, activities)
};

// Explains tile `tile` of a lowered phase whose row is to be placed at `row_address`.
[[nodiscard]] std::expected<ExchangeTileDiagnostic, ExchangeLoweringError> diagnose_exchange_tile(
    const PhysicalExchangePhase& phase, std::uint16_t tile, std::uint32_t row_address);

// The first activity, in the tile's order, that `diagnose_exchange_tile` finds conflicting with the row, none
// when no activity does; the same failures, without building the diagnostic.
[[nodiscard]] std::expected<std::optional<ExchangeActivity>, ExchangeLoweringError> first_row_conflict(
    const PhysicalExchangePhase& phase, std::uint16_t tile, std::uint32_t row_address);

}  // namespace zel_codegen::exchange::diagnostic
