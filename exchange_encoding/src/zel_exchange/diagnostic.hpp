// Reading encoded exchange programs back: the decoder of instruction words with their cycle intervals, and
// the validator that proves an encoded tile program does exactly what its schedule asked for.
//
// What a caller must know:
// - `diagnose_plan_program` decodes every word (it does not stop at a return word); with a row base it also
//   gives each instruction's byte address.
// - `validate_tile_program` checks the length in cycles, the incoming controls (same stream, value and
//   cycle), the outgoing intervals (exactly the scheduled send intervals) and, for every word that sends, the
//   source address field and control that its message's sender row fixes. A mismatch of controls is logged
//   at debug level before the error is returned. Bits that no schedule fixes are not checked: the source
//   address field of a SENDPICP with control 0, which sends nothing, and bits 13..17 of a control
//   continuation carrying an XPIC value, which lie outside the 14-bit value; the encoder writes both as 0.
// - Every failure is `ExchangeError::Schedule` with a fixed reason.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "zel_exchange/encoding.hpp"
#include "zel_exchange/error.hpp"
#include "zel_platform/record.hpp"
#include "zel_platform/small_vector.hpp"

namespace zel_exchange::diagnostic {

ZEL_ENUM(IncomingControlStream, std::uint8_t, Pic, Xpic)

// One incoming control: the 19-bit PIC value or the 14-bit XPIC value.
struct IncomingControl {
  IncomingControlStream stream;
  std::uint32_t value;
  ZEL_RECORD(IncomingControl, stream, value)
};

ZEL_ENUM(SendEncoding, std::uint8_t, Send, LongContinuation, ControlContinuation, Sendpicp)

struct DecodedPlanOperation {
  struct Delay {
    ZEL_UNIT(Delay)
  };
  struct Control {
    IncomingControl control;
    ZEL_TUPLE(Control, control)
  };
  struct Sync {
    std::uint8_t operand;
    ZEL_TUPLE(Sync, operand)
  };
  struct Return {
    ZEL_UNIT(Return)
  };
  struct Unknown {
    std::uint32_t word;
    ZEL_TUPLE(Unknown, word)
  };
  struct Outgoing {
    // At most two (a SENDPICP's pair), kept in place: every decoded send would otherwise take a heap block.
    zel_platform::SmallVector<IncomingControl, 2> controls;
    std::uint32_t cycles = 0;
    std::uint32_t address = 0;
    std::optional<std::uint8_t> control;  // send control; absent for a control continuation
    SendEncoding encoding = SendEncoding::Send;
    ZEL_RECORD(Outgoing, controls, cycles, address, control, encoding)
  };
  std::variant<Delay, Control, Sync, Return, Unknown, Outgoing> kind;
  ZEL_UNION(DecodedPlanOperation, kind)
};

struct DecodedPlanInstruction {
  DecodedPlanOperation operation;
  std::optional<std::uint32_t> row_address;  // byte address of its first word, with a row base
  std::uint32_t word_index = 0;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  ZEL_RECORD(DecodedPlanInstruction, operation, row_address, word_index, start_cycle, end_cycle)
};

struct PlanProgramDiagnostic {
  std::vector<DecodedPlanInstruction> instructions;  // word order
  std::uint32_t horizon;
  std::uint32_t word_count;
  ZEL_RECORD(PlanProgramDiagnostic, instructions, horizon, word_count)
};

// Decodes a word stream. Fails: "truncated SENDPICP payload", "diagnostic event horizon overflow",
// "diagnostic row address overflow".
[[nodiscard]] ExchangeResult<PlanProgramDiagnostic> diagnose_plan_program(
    std::span<const std::uint32_t> words, std::optional<std::uint32_t> row_base);

// Proves that `words` encode `schedule` (tile `tile` of its phase). Fails with the decoding reasons and
// "encoded tile horizon mismatch", "unknown encoded exchange instruction", "encoded incoming-control
// mismatch", "encoded sender interval mismatch", "unexpected encoded outgoing interval".
[[nodiscard]] ExchangeResult<PlanProgramDiagnostic> validate_tile_program(
    std::size_t tile, const encoding::TileProgramSchedule& schedule, std::span<const std::uint32_t> words);

}  // namespace zel_exchange::diagnostic
