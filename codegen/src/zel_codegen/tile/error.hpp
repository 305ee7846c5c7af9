// The error of tile-program lowering, on its own so that the stages wrapping it need not include the
// lowering itself.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "zel_codegen/exchange/types.hpp"
#include "zel_codegen/kernel/mod.hpp"
#include "zel_codegen/low/graph/shards.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::tile {

// One failure of tile lowering, with a separate struct for each cause so that callers can tell
// causes apart by type and read the values involved without parsing the message.
struct TileLoweringError {
  struct Kernel {
    kernel::KernelMaterializationError error;
    ZEL_TUPLE(Kernel, error)
  };
  // Keeps the exchange stage's error whole, so its detail survives and its own text is what gets
  // displayed.
  struct ExchangeDiagnostic {
    exchange::ExchangeLoweringError error;
    ZEL_TUPLE_EQ(ExchangeDiagnostic, error)
  };
  // Carries no data, like the other unit causes below, so its message is a fixed sentence.
  struct UnknownExchange {
    ZEL_UNIT(UnknownExchange)
  };
  struct MissingExchangeRow {
    std::uint16_t tile = 0;
    ZEL_TUPLE(MissingExchangeRow, tile)
  };
  struct NestedRepeat {
    ZEL_UNIT(NestedRepeat)
  };
  struct Overflow {
    ZEL_UNIT(Overflow)
  };
  struct InvalidRepeat {
    ZEL_UNIT(InvalidRepeat)
  };
  // Both counts are kept because the failure lies in their relation: the execution covers fewer
  // tiles than the schedule.
  struct MissingExecutionTiles {
    std::uint16_t scheduled = 0;
    std::uint16_t execution = 0;
    ZEL_RECORD(MissingExecutionTiles, scheduled, execution)
  };
  // Byte addresses: the span occupied by the exchange rows and the bound of executable memory it
  // passes.
  struct ExchangeCodeMemory {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t limit = 0;
    ZEL_RECORD(ExchangeCodeMemory, start, end, limit)
  };
  // The tile's row lies in a memory element that one of the phase's transfers reads or writes.
  struct ExchangeRowDataConflict {
    std::uint16_t tile = 0;
    low::graph::ExchangePhaseId phase;
    std::uint32_t row_address = 0;
    std::uint32_t transfer = 0;
    exchange::ExchangeActivityKind kind = exchange::ExchangeActivityKind::Send;
    std::uint32_t data_address = 0;
    ZEL_RECORD(ExchangeRowDataConflict, tile, phase, row_address, transfer, kind, data_address)
  };
  // Each offset belongs to the shard of the same side, while the one byte count applies to both.
  struct InvalidLocalCopy {
    std::uint16_t tile = 0;
    low::graph::BlockValueId source_shard;
    low::graph::BlockValueId destination_shard;
    std::uint32_t source_offset = 0;
    std::uint32_t destination_offset = 0;
    std::uint32_t bytes = 0;
    ZEL_RECORD(InvalidLocalCopy, tile, source_shard, destination_shard, source_offset, destination_offset,
               bytes)
  };
  // Exactly one cause is held at a time; `write_display` picks its text by which one it is.
  std::variant<Kernel, ExchangeDiagnostic, UnknownExchange, MissingExchangeRow, NestedRepeat, Overflow,
               InvalidRepeat, MissingExecutionTiles, ExchangeCodeMemory, ExchangeRowDataConflict,
               InvalidLocalCopy>
      value;
  ZEL_UNION_EQ(TileLoweringError, value)

  void write_display(std::string& out) const;
};

}  // namespace zel_codegen::tile
