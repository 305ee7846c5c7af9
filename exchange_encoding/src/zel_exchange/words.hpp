// The target's exchange instruction words: word classes, their cycle costs, and the small operations that
// read or patch them.
//
// Word classes (disjoint; a count field holds the cycles the word takes minus one):
//   return       0x43A00000, 0 cycles
//   delay        0x40A00000 | (n - 1), n cycles (n <= 0x80000)
//   XPIC control 0x64000000 | (a - 1) << 14 | 14-bit value, a cycles (a <= 4096)
//   PIC control  0x60000000 | (a - 1) << 19 | 19-bit value, a cycles (a <= 128)
//   SENDPICP     a first word >= 0xF0000000 and one operand word, bits 21..26 + 1 cycles
//   send         0x78000000 | (count - 1) << 21 | address << 3 | control
//   long-send continuation (mask 0xF8100000 = 0x70000000), control continuation (= 0x70100000)
//   sync         0x41800000..0x418000FF
// XPIC controls choose the source of incoming data (a physical tile id, or 0x640 for a teardown; bit 13 marks
// a paired receive); PIC controls set the receive pointer (bit 18 clear: address / 4 in bits 0..17) or
// bracket a paired receive (bit 18 set: 0 ends it, 1 or 2 starts it). A single control word takes effect at
// the end of its cycles; the controls of a SENDPICP or a control continuation one cycle after it starts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zel_exchange/error.hpp"
#include "zel_platform/record.hpp"

namespace zel_exchange {

// An assembled exchange row: nine words, starting with the sync word and ending with the return word,
// zero after it.
inline constexpr std::size_t ROW_WORDS = 9;
using Row = std::array<std::uint32_t, ROW_WORDS>;

// The phase-entry synchronisation: first word of every assembled row, never part of an encoded program.
inline constexpr std::uint32_t SYNC_SUPERVISOR_INSTRUCTION = 0x41800003;
// Ends every row and every encoded program; the one-word program [RETURN_INSTRUCTION] is an idle tile.
inline constexpr std::uint32_t RETURN_INSTRUCTION = 0x43A00000;
inline constexpr std::uint32_t DELAY_INSTRUCTION = 0x40A00000;
inline constexpr std::uint32_t MAX_DELAY_CYCLES = 0x80000;
inline constexpr std::uint32_t XPIC_CONTROL = 0x64000000;
inline constexpr std::uint32_t PIC_CONTROL = 0x60000000;
inline constexpr std::uint32_t SEND_INSTRUCTION = 0x78000000;
inline constexpr std::uint32_t LONG_SEND_CONTINUATION = 0x70000000;
inline constexpr std::uint32_t CONTROL_CONTINUATION = 0x70100000;
inline constexpr std::uint32_t SENDPICP_INSTRUCTION = 0xF0000000;
inline constexpr std::uint32_t MAX_XPIC_ADVANCE = 4096;
inline constexpr std::uint32_t MAX_PIC_ADVANCE = 128;
inline constexpr std::uint32_t MAX_SEND_WORDS = 64;
inline constexpr std::uint32_t MAX_CONTINUATION_WORDS = 4096;
// XPIC source value that marks the end of a receive.
inline constexpr std::uint32_t XPIC_TEARDOWN = 0x640;
inline constexpr std::uint32_t XPIC_PAIRED = 0x2000;
inline constexpr std::uint32_t PIC_PAIRED_FORMAT = 0x40000;

enum class WordClass : std::uint8_t {
  Return,
  Delay,
  XpicControl,
  PicControl,
  Sendpicp,  // first word of the two-word form
  ControlContinuation,
  Send,
  LongContinuation,
  Sync,
  Other,
};

[[nodiscard]] constexpr WordClass classify_word(std::uint32_t word) noexcept {
  if (word == RETURN_INSTRUCTION) return WordClass::Return;
  if ((word & 0xFFF80000u) == DELAY_INSTRUCTION) return WordClass::Delay;
  if ((word & 0xFC000000u) == XPIC_CONTROL) return WordClass::XpicControl;
  if ((word & 0xFC000000u) == PIC_CONTROL) return WordClass::PicControl;
  if (word >= SENDPICP_INSTRUCTION) return WordClass::Sendpicp;
  if ((word & 0xF8100000u) == CONTROL_CONTINUATION) return WordClass::ControlContinuation;
  if ((word & 0xF8000000u) == SEND_INSTRUCTION) return WordClass::Send;
  if ((word & 0xF8100000u) == LONG_SEND_CONTINUATION) return WordClass::LongContinuation;
  if (word >= 0x41800000u && word <= 0x418000FFu) return WordClass::Sync;
  return WordClass::Other;
}

[[nodiscard]] constexpr bool is_pic_control(std::uint32_t word) noexcept {
  return (word & 0xFC000000u) == PIC_CONTROL;
}
[[nodiscard]] constexpr bool is_xpic_control(std::uint32_t word) noexcept {
  return (word & 0xFC000000u) == XPIC_CONTROL;
}
[[nodiscard]] constexpr bool is_send_word(std::uint32_t word) noexcept {
  return (word & 0xF8000000u) == SEND_INSTRUCTION;
}
[[nodiscard]] constexpr bool is_long_continuation(std::uint32_t word) noexcept {
  return (word & 0xF8100000u) == LONG_SEND_CONTINUATION;
}

// The source address field of a send word or a sending SENDPICP: bits 3..20, holding the byte address in
// 8-byte units when bit 2 (paired format) is set, else in 4-byte units.
inline constexpr std::uint32_t MAX_SOURCE_ADDRESS_UNITS = 0x3FFFF;
inline constexpr std::uint32_t SOURCE_ADDRESS_FIELD = MAX_SOURCE_ADDRESS_UNITS << 3;

// `word` with its source address field reading from byte `address`; none when the address is not a
// multiple of the word's unit or exceeds the field.
[[nodiscard]] constexpr std::optional<std::uint32_t> with_source_address_field(
    std::uint32_t word, std::uint32_t address) noexcept {
  const std::uint32_t unit = (word & 4u) != 0 ? 8 : 4;
  if (address % unit != 0 || address / unit > MAX_SOURCE_ADDRESS_UNITS) return std::nullopt;
  return (word & ~SOURCE_ADDRESS_FIELD) | ((address / unit) << 3);
}

// Cycles of a 6-bit count field at bits 21..26 (sends, SENDPICP, control continuations).
[[nodiscard]] constexpr std::uint32_t short_count(std::uint32_t word) noexcept {
  return ((word >> 21) & 0x3F) + 1;
}
// Cycles of a long-send continuation: 12-bit count split over bits 21..26 (low) and 14..19 (high).
[[nodiscard]] constexpr std::uint32_t long_count(std::uint32_t word) noexcept {
  return ((word >> 21) & 0x3F) + (((word >> 14) & 0x3F) << 6) + 1;
}

// Cycles taken by one word read on its own (a SENDPICP first word counts the whole instruction).
[[nodiscard]] constexpr std::uint32_t word_cycles(std::uint32_t word) noexcept {
  switch (classify_word(word)) {
    case WordClass::Delay:
      return (word & 0x7FFFF) + 1;
    case WordClass::XpicControl:
      return ((word >> 14) & 0xFFF) + 1;
    case WordClass::PicControl:
      return ((word >> 19) & 0x7F) + 1;
    case WordClass::Sendpicp:
    case WordClass::ControlContinuation:
    case WordClass::Send:
      return short_count(word);
    case WordClass::LongContinuation:
      return long_count(word);
    case WordClass::Return:
    case WordClass::Sync:
    case WordClass::Other:
      return 0;
  }
  return 0;
}

// Builders of single words (the caller keeps each count within its field).
[[nodiscard]] constexpr std::uint32_t delay_word(std::uint32_t cycles) noexcept {
  return DELAY_INSTRUCTION | (cycles - 1);
}
[[nodiscard]] constexpr std::uint32_t long_continuation_word(std::uint32_t words,
                                                             std::uint32_t control) noexcept {
  return LONG_SEND_CONTINUATION | (control & 7) | (((words - 1) & 0x3F) << 21) |
         ((((words - 1) >> 6) & 0x3F) << 14);
}

// The point-to-point receiver row before its source is known: patch_index names the XPIC source control
// that `finalize_point_receiver` completes.
struct PointReceiverRow {
  std::uint32_t patch_index;
  std::array<std::uint32_t, 8> words;
  ZEL_RECORD(PointReceiverRow, patch_index, words)
};

// One address-bearing word of an outgoing message and the byte offset of the payload it starts at.
struct SenderAddressWord {
  std::size_t word_index;
  std::uint32_t byte_offset;
  ZEL_RECORD(SenderAddressWord, word_index, byte_offset)
};

// Total cycles of a word stream (a SENDPICP and its operand word count once).
// Fails: Schedule "plan event horizon overflow".
[[nodiscard]] ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words);

// Rewrites the control bits 0..2 of every sending word of the row (sends, long-send continuations, sending
// SENDPICPs). Fails: Schedule "send control" (control outside 1..7), "sender payload" (nothing to rewrite);
// the row is unchanged on failure.
[[nodiscard]] ExchangeResult<void> set_sender_control(Row& row, std::uint8_t control);

// Stores the source byte address in the row's first send word (in 8-byte units for a paired send, else
// 4-byte units). Fails: Address (no send word, misaligned, or above 0x3FFFF units).
[[nodiscard]] ExchangeResult<void> patch_sender_address(Row& row, std::uint32_t address);

// Fills the 13-bit source field of the point receiver's XPIC source control (exchange scheduling passes the
// sender's physical id) and returns the nine-word row. Fails: Schedule "point receiver patch index".
[[nodiscard]] ExchangeResult<Row> finalize_point_receiver(const PointReceiverRow& receiver,
                                                          std::uint16_t value);

// The words with every source and destination address field cleared and every other bit kept: rows equal
// after it differ only in addresses. Cannot fail; same length as the input.
[[nodiscard]] std::vector<std::uint32_t> normalized_exchange_address_words(
    std::span<const std::uint32_t> words);

// Per outgoing message (opened by a send word), the words whose source address a repeat iteration patches
// and the byte offset each starts at. Fails: Schedule "SENDPICP precedes initial outgoing SEND",
// "SENDPICP outgoing group", "sender byte offset overflow", "sender word offset overflow".
[[nodiscard]] ExchangeResult<std::vector<std::vector<SenderAddressWord>>> sender_address_instruction_groups(
    std::span<const std::uint32_t> words);

}  // namespace zel_exchange
