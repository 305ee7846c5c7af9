/*
 * Decodes a tile's encoded exchange words into timed instructions and checks them against the
 * schedule they should carry out. diagnose_plan_program walks the words with a running cycle
 * count, while decode_one fills each operation and reports how far to advance.
 * validate_tile_program builds on that walk and compares the horizon, then the incoming controls,
 * then the sending intervals. check_structure runs last because it relies on those results. The
 * first failed check ends the validation with an error.
 */
#include "zel_exchange/diagnostic.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/log.hpp"

namespace zel_exchange::diagnostic {

using zel_exchange::encoding::ScheduledSenderRow;
using zel_exchange::encoding::TileProgramSchedule;

namespace {

using Operation = DecodedPlanOperation;

// Cycles and words taken by one decoded instruction.
struct Extent {
  // Zero for return, sync and unknown words, which leave the clock where it was.
  std::uint32_t cycles;
  // At least 1, so the decoding loop always moves on; 2 only for a SENDPICP, which owns the
  // payload word after it.
  std::uint32_t words;
};

// Fits only layouts that keep the control in the low three bits. A control continuation uses those
// bits for other fields, so decode_one does not call this for it.
[[nodiscard]] std::uint8_t send_control(std::uint32_t word) noexcept {
  return static_cast<std::uint8_t>(word & 7u);
}

// Decodes the instruction at `index` into `operation`.
[[nodiscard]] ExchangeResult<Extent> decode_one(std::span<const std::uint32_t> words, std::size_t index,
                                                Operation& operation) {
  // The index must be inside the span; the loop in diagnose_plan_program guarantees that.
  const std::uint32_t word = words[index];
  auto& kind = operation.kind;
  switch (classify_word(word)) {
    case WordClass::Return:
      kind.emplace<Operation::Return>();
      return Extent{0, 1};
    case WordClass::Delay:
      kind.emplace<Operation::Delay>();
      return Extent{word_cycles(word), 1};
    case WordClass::XpicControl:
      kind.emplace<Operation::Control>(IncomingControl{IncomingControlStream::Xpic, word & 0x3FFFu});
      return Extent{word_cycles(word), 1};
    case WordClass::PicControl:
      kind.emplace<Operation::Control>(IncomingControl{IncomingControlStream::Pic, word & 0x7FFFFu});
      return Extent{word_cycles(word), 1};
    case WordClass::Sendpicp: {
      // A SENDPICP as the last word has no payload word, and reading one would run past the span.
      if (index + 1 >= words.size()) return schedule_failure("truncated SENDPICP payload");
      const std::uint32_t operand = words[index + 1];
      auto& sending = kind.emplace<Operation::Outgoing>();
      // The operand packs both controls: its top 14 bits are the Xpic one and its low 18 bits the
      // Pic one. The Pic control is 19 bits wide, so its highest bit comes from bit 27 of the
      // instruction word. Operand 0x00080003 with that bit set gives Xpic 2 and Pic 0x40003.
      sending.controls = {
          IncomingControl{IncomingControlStream::Xpic, operand >> 18},
          IncomingControl{IncomingControlStream::Pic, (operand & 0x3FFFFu) | (((word >> 27) & 1u) << 18)}};
      sending.cycles = short_count(word);
      sending.address = (word >> 3) & 0x3FFFFu;
      sending.control = send_control(word);
      sending.encoding = SendEncoding::Sendpicp;
      return Extent{sending.cycles, 2};
    }
    case WordClass::ControlContinuation: {
      auto& sending = kind.emplace<Operation::Outgoing>();
      // Bit 19 picks the stream. A Pic control is the low 19 bits as they stand, while an Xpic
      // control is split: 13 low bits, with bit 18 moved down to bit 13. Low bits 5 with bit 18
      // set and bit 19 clear give Xpic 0x2005.
      sending.controls = {
          (word & (1u << 19)) != 0
              ? IncomingControl{IncomingControlStream::Pic, word & 0x7FFFFu}
              : IncomingControl{IncomingControlStream::Xpic, (word & 0x1FFFu) | (((word >> 18) & 1u) << 13)}};
      sending.cycles = short_count(word);
      // Kept for the diagnostic only: expected_operands returns nothing for this encoding, so the
      // address is never compared.
      sending.address = word & 0x3FFFFu;
      sending.encoding = SendEncoding::ControlContinuation;
      return Extent{sending.cycles, 1};
    }
    case WordClass::Send:
    case WordClass::LongContinuation: {
      const bool send = classify_word(word) == WordClass::Send;
      auto& sending = kind.emplace<Operation::Outgoing>();
      sending.cycles = send ? short_count(word) : long_count(word);
      // Both address fields start at bit 3, but a SEND has 18 bits and a long continuation 11. Low
      // bits 0x82 mean address 0x10 with control 2.
      sending.address = send ? (word >> 3) & 0x3FFFFu : (word >> 3) & 0x7FFu;
      sending.control = send_control(word);
      sending.encoding = send ? SendEncoding::Send : SendEncoding::LongContinuation;
      return Extent{sending.cycles, 1};
    }
    case WordClass::Sync:
      kind.emplace<Operation::Sync>(static_cast<std::uint8_t>(word & 0xFFu));
      return Extent{0, 1};
    case WordClass::Other:
      break;
  }
  // An unknown word is not an error here, so a diagnosis can go on past it; validate_tile_program
  // is what rejects it.
  kind.emplace<Operation::Unknown>(word);
  return Extent{0, 1};
}

using TimedControl = std::pair<std::uint32_t, IncomingControl>;

// A half-open range of cycles: an interval ending at 14 and one starting at 14 touch without
// overlapping.
struct OutgoingInterval {
  std::uint32_t start;
  std::uint32_t end;
  SendEncoding encoding;
};

// Returns up to three elements before the mismatch, the mismatch itself and three after it. With
// 20 controls and a mismatch at 5, that is indices 2 to 8.
[[nodiscard]] std::optional<std::vector<TimedControl>> window_of(const std::vector<TimedControl>& controls,
                                                                 std::size_t first_mismatch,
                                                                 std::size_t longest) {
  const std::size_t from = first_mismatch >= 3 ? first_mismatch - 3 : 0;
  const std::size_t to = std::min({controls.size(), longest, first_mismatch + 4});
  // Happens for an empty list, where both bounds are 0.
  if (from >= to) return std::nullopt;
  return std::vector<TimedControl>(controls.begin() + static_cast<std::ptrdiff_t>(from),
                                   controls.begin() + static_cast<std::ptrdiff_t>(to));
}

[[nodiscard]] std::optional<TimedControl> element_at(const std::vector<TimedControl>& controls,
                                                     std::size_t index) {
  // Reached when this list is a prefix of the other, since the mismatch index then equals its
  // size.
  if (index >= controls.size()) return std::nullopt;
  return controls[index];
}

// A failure that names the offending word and its index.
[[nodiscard]] std::unexpected<ExchangeError> word_failure(std::span<const std::uint32_t> words,
                                                          const DecodedPlanInstruction& instruction,
                                                          std::string_view what) {
  // For a SENDPICP this names the instruction word, not its payload word.
  return schedule_failure(fmt::format("encoded exchange word {:#010x} at index {} {}",
                                      words[instruction.word_index], instruction.word_index, what));
}

// The source address field and control a sending instruction must carry inside `row`: a SEND the row's own,
// a long-send continuation an empty address field and the row's control, a SENDPICP the address of the
// payload word it sends first. None for a control continuation, which carries neither.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint8_t>> expected_operands(
    const DecodedPlanInstruction& instruction, SendEncoding encoding, const ScheduledSenderRow& row) {
  // The row's first SEND supplies the address and control for the whole message; later words of
  // the row are not consulted.
  std::optional<std::uint32_t> send_word;
  for (const std::uint32_t word : row.row) {
    if (is_send_word(word)) {
      send_word = word;
      break;
    }
  }
  const std::uint32_t address = send_word ? (*send_word >> 3) & 0x3FFFFu : 0;
  const std::uint8_t control = send_word ? send_control(*send_word) : 0;
  switch (encoding) {
    case SendEncoding::Send:
      return std::pair(address, control);
    case SendEncoding::LongContinuation:
      return std::pair(std::uint32_t{0}, control);
    case SendEncoding::Sendpicp:
      // The address advances by one per cycle. In a row starting at cycle 10 from address 0x100, a
      // SENDPICP at cycle 14 must carry 0x104. The unsigned subtraction needs an instruction that
      // starts no earlier than its row.
      return std::pair(address + (instruction.start_cycle - row.start), control);
    case SendEncoding::ControlContinuation:
      break;
  }
  return std::nullopt;
}

// What the cycle, control and interval checks cannot see: the program is one straight run of words ending in
// its only return word, without sync words, and every message opens with its SEND at the scheduled start,
// continues without a gap and sends from its row's source address with its row's control. Runs after those
// checks, so every outgoing instruction lies inside one scheduled message.
[[nodiscard]] ExchangeResult<void> check_structure(const PlanProgramDiagnostic& diagnostic,
                                                   std::span<const std::uint32_t> words,
                                                   const TileProgramSchedule& schedule) {
  const auto& instructions = diagnostic.instructions;
  bool sending = false;  // the previous instruction sent payload
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    const DecodedPlanInstruction& instruction = instructions[i];
    const auto& kind = instruction.operation.kind;
    if (std::holds_alternative<Operation::Return>(kind) && i + 1 < instructions.size()) {
      return word_failure(words, instruction, "returns before the end of the program");
    }
    if (std::holds_alternative<Operation::Sync>(kind))
      return word_failure(words, instruction, "is a sync word");
    const auto* outgoing = std::get_if<Operation::Outgoing>(&kind);
    // A SENDPICP with control 0 sends no payload, so it breaks a message just as a delay does, and
    // a continuation after it is refused.
    if (outgoing == nullptr || (outgoing->encoding == SendEncoding::Sendpicp && outgoing->control == 0)) {
      sending = false;
      continue;
    }
    // The row whose interval holds this instruction.
    const std::size_t row_index = schedule.senders.partition_point(
        [&](const ScheduledSenderRow& r) { return r.end <= instruction.start_cycle; });
    // The search takes the first row ending after this cycle, which needs rows ordered by end.
    // With rows [0, 4) and [4, 8), cycle 4 selects the second. Past the last row there is none.
    const ScheduledSenderRow* row =
        row_index < schedule.senders.size() ? &schedule.senders[row_index] : nullptr;
    const bool opens = row != nullptr && row->start == instruction.start_cycle;
    if (outgoing->encoding == SendEncoding::Send && !opens) {
      return word_failure(words, instruction, "is a second SEND inside one message");
    }
    // A continuation needs payload directly before it and may not stand at a row's start. Without
    // the second condition, a message following another back to back could open without its own
    // SEND.
    if (outgoing->encoding != SendEncoding::Send && (!sending || opens)) {
      return word_failure(words, instruction, "continues no SEND");
    }
    if (row != nullptr) {
      if (const auto expected = expected_operands(instruction, outgoing->encoding, *row);
          expected && (expected->first != outgoing->address || expected->second != outgoing->control)) {
        return word_failure(
            words, instruction,
            fmt::format("sends from address field {:#x} with control {} instead of {:#x} with "
                        "control {}",
                        outgoing->address, outgoing->control.value_or(0), expected->first, expected->second));
      }
    }
    sending = true;
  }
  // The emptiness test comes first because back() needs an element; a program without words passes
  // this check.
  if (!instructions.empty() &&
      !std::holds_alternative<Operation::Return>(instructions.back().operation.kind)) {
    return word_failure(words, instructions.back(), "ends the program instead of the return word");
  }
  return {};
}

}  // namespace

// With a row base, each instruction also gets the address of its first word, four bytes per word:
// base 0x1000 and word 3 give 0x100C. Without one, the addresses stay unset.
ExchangeResult<PlanProgramDiagnostic> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                            std::optional<std::uint32_t> row_base) {
  PlanProgramDiagnostic diagnostic{{}, 0, static_cast<std::uint32_t>(words.size())};
  std::uint32_t cycle = 0;
  std::size_t index = 0;
  // Every instruction takes at least one word, so the word count is an upper bound.
  diagnostic.instructions.reserve(words.size());
  while (index < words.size()) {
    DecodedPlanInstruction& instruction = diagnostic.instructions.emplace_back();
    ZEL_TRY(const Extent extent, decode_one(words, index, instruction.operation));
    // Checked, because a wrapped cycle count would make later instructions appear to start early.
    const auto end = zel_platform::checked_add(cycle, extent.cycles);
    if (!end) return schedule_failure("diagnostic event horizon overflow");
    if (row_base) {
      // Multiplied in 64 bits so that an offset too large for 32 is caught before the narrowing
      // cast below.
      const auto offset = zel_platform::checked_mul<std::uint64_t>(index, 4);
      if (!offset || *offset > 0xFFFFFFFFu) return schedule_failure("diagnostic row address overflow");
      instruction.row_address = zel_platform::checked_add(*row_base, static_cast<std::uint32_t>(*offset));
      if (!instruction.row_address) return schedule_failure("diagnostic row address overflow");
    }
    // Differs from the position in the instruction list once a SENDPICP has been decoded, as that
    // takes two words. After one at word 0 lasting 4 cycles, the next instruction has word index 2
    // and start cycle 4.
    instruction.word_index = static_cast<std::uint32_t>(index);
    instruction.start_cycle = cycle;
    instruction.end_cycle = *end;
    cycle = *end;
    index += extent.words;
  }
  diagnostic.horizon = cycle;
  return diagnostic;
}

// On success the caller gets the decoded program back. The tile number serves only the debug log.
ExchangeResult<PlanProgramDiagnostic> validate_tile_program(std::size_t tile,
                                                            const TileProgramSchedule& schedule,
                                                            std::span<const std::uint32_t> words) {
  ZEL_TRY(PlanProgramDiagnostic diagnostic, diagnose_plan_program(words, std::nullopt));
  if (diagnostic.horizon != schedule.horizon) return schedule_failure("encoded tile horizon mismatch");

  // A valid program has a control per event and an interval or more per message: room for those at once.
  std::vector<TimedControl> actual;
  actual.reserve(schedule.receive_events.size());
  std::vector<OutgoingInterval> intervals;
  intervals.reserve(schedule.senders.size());
  for (const DecodedPlanInstruction& instruction : diagnostic.instructions) {
    const auto& kind = instruction.operation.kind;
    // Unknown words take no cycles, so the horizon check cannot reveal them.
    if (std::holds_alternative<Operation::Unknown>(kind)) {
      return schedule_failure("unknown encoded exchange instruction");
    }
    if (const auto* control = std::get_if<Operation::Control>(&kind)) {
      // A control on its own counts at the end of its instruction, but one carried by a send
      // counts one cycle after the start, however long the send lasts. A control word over cycles
      // 10 to 13 is recorded at 13; a SENDPICP starting at 10 records both of its controls at 11.
      actual.emplace_back(instruction.end_cycle, control->control);
    } else if (const auto* sending = std::get_if<Operation::Outgoing>(&kind)) {
      for (const IncomingControl& control : sending->controls)
        actual.emplace_back(instruction.start_cycle + 1, control);
      // A SENDPICP with control 0 only carries controls. Any other form sends, even with the invalid
      // control 0, so a corrupted send word cannot hide from the interval checks.
      if (!(sending->encoding == SendEncoding::Sendpicp && sending->control == 0)) {
        intervals.push_back(
            OutgoingInterval{instruction.start_cycle, instruction.end_cycle, sending->encoding});
      }
    }
  }

  std::vector<TimedControl> expected;
  expected.reserve(schedule.receive_events.size());
  for (const ReceiveEvent& event : schedule.receive_events) {
    // The masks match the widths decode_one extracts, so equal controls compare equal.
    expected.emplace_back(event.cycle,
                          is_xpic_kind(event.kind)
                              ? IncomingControl{IncomingControlStream::Xpic, event.word & 0x3FFFu}
                              : IncomingControl{IncomingControlStream::Pic, event.word & 0x7FFFFu});
  }
  // Both lists are sorted by cycle and then control, so the order of controls within one cycle
  // does not matter. Duplicates still count, because the lengths must agree.
  std::sort(actual.begin(), actual.end());
  std::sort(expected.begin(), expected.end());
  if (actual != expected) {
    const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    // The search stops at the end of the shorter list, so this index can equal one list's size. If
    // the actual list lacks only the third and last expected control, it is 2.
    const auto first_mismatch = static_cast<std::size_t>(mismatch.first - actual.begin());
    const std::size_t longest = std::max(actual.size(), expected.size());
    ZEL_LOG_DEBUG("zel_exchange::diagnostic", "encoded incoming controls differ from the phase schedule",
                  ZEL_FIELD(tile, tile), ZEL_FIELD(first_mismatch, first_mismatch),
                  ZEL_FIELD(actual_len, actual.size()), ZEL_FIELD(expected_len, expected.size()),
                  ZEL_FIELD_DEBUG(actual, element_at(actual, first_mismatch)),
                  ZEL_FIELD_DEBUG(expected, element_at(expected, first_mismatch)),
                  ZEL_FIELD_DEBUG(actual_window, window_of(actual, first_mismatch, longest)),
                  ZEL_FIELD_DEBUG(expected_window, window_of(expected, first_mismatch, longest)));
    return schedule_failure("encoded incoming-control mismatch");
  }

  for (const ScheduledSenderRow& row : schedule.senders) {
    // Intervals are in program order, so those overlapping [start, end) are one contiguous run.
    const auto first =
        std::partition_point(intervals.begin(), intervals.end(),
                             [&](const OutgoingInterval& interval) { return interval.end <= row.start; });
    auto last = first;
    while (last != intervals.end() && last->start < row.end) ++last;
    // The run must start and end exactly with the row, and each interval must end where the next
    // starts. For a row [10, 20), [10, 14) and [14, 20) match, but [10, 14) and [15, 20) leave a
    // gap. A row without intervals fails first, which also keeps last - 1 valid.
    bool matches = first != last && first->start == row.start && (last - 1)->end == row.end;
    for (auto it = first; matches && it + 1 < last; ++it) matches = it->end == (it + 1)->start;
    if (!matches) return schedule_failure("encoded sender interval mismatch");
  }
  // Some row contains an interval when the rows starting at or before it reach its end. Intervals come in
  // program order and the rows by start, so one walk over both keeps the largest end of the rows so far.
  std::size_t row = 0;
  // Stays empty until a row starts at or before the interval, so sending ahead of the first row is
  // refused.
  std::optional<std::uint32_t> reach;
  for (const OutgoingInterval& interval : intervals) {
    for (; row < schedule.senders.size() && schedule.senders[row].start <= interval.start; ++row)
      reach = std::max(reach.value_or(0), schedule.senders[row].end);
    // The loop over the rows finds missing sends; this one finds extra ones. With rows [0, 8) and
    // [8, 12), an interval [12, 14) fails because the reach is only 12.
    if (!reach || *reach < interval.end) return schedule_failure("unexpected encoded outgoing interval");
  }
  ZEL_TRY_VOID(check_structure(diagnostic, words, schedule));
  return diagnostic;
}

}  // namespace zel_exchange::diagnostic
