/*
 * Walks exchange words to total their cycles, patch their control, address and source fields,
 * blank their addresses, and list where each outgoing message takes its payload from. Functions
 * that follow a whole stream step over the operand word after a SENDPICP, since its bits would
 * otherwise be classified as an instruction. The row patchers check their input before the first
 * write, and sums that could exceed 32 bits are reported as schedule failures.
 */
#include "zel_exchange/words.hpp"

#include "zel_platform/arith.hpp"

namespace zel_exchange {

ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words) {
  std::uint32_t total = 0;
  for (std::size_t index = 0; index < words.size(); ++index) {
    const std::uint32_t word = words[index];
    // For example, a 10-cycle delay followed by a 64-word send totals 74.
    const auto sum = zel_platform::checked_add(total, word_cycles(word));
    if (!sum) return schedule_failure("plan event horizon overflow");
    total = *sum;
    if (word >= SENDPICP_INSTRUCTION) ++index;  // its operand word takes no cycles of its own
  }
  return total;
}

namespace {
[[nodiscard]] bool is_sending_word(std::uint32_t word) noexcept {
  return is_send_word(word) || is_long_continuation(word) ||
         (word >= SENDPICP_INSTRUCTION && (word & 3) != 0);
}
}  // namespace

ExchangeResult<void> set_sender_control(Row& row, std::uint8_t control) {
  if (control < 1 || control > 7) return schedule_failure("send control");
  bool rewritten = false;
  for (std::uint32_t& word : row) {
    if (!is_sending_word(word)) continue;
    word = (word & ~std::uint32_t{7}) | control;
    rewritten = true;
  }
  // Getting here with nothing rewritten means no word was changed, which keeps the row intact on
  // failure.
  if (!rewritten) return schedule_failure("sender payload");
  return {};
}

ExchangeResult<void> patch_sender_address(Row& row, std::uint32_t address) {
  for (std::uint32_t& word : row) {
    if (!is_send_word(word)) continue;
    // Address 0x10000 is stored as 0x4000 in 4-byte units, or as 0x2000 when bit 2 of the word is
    // set.
    const std::optional<std::uint32_t> patched = with_source_address_field(word, address);
    if (!patched) return std::unexpected(ExchangeError::address(address));
    word = *patched;
    return {};
  }
  return std::unexpected(ExchangeError::address(address));
}

ExchangeResult<Row> finalize_point_receiver(const PointReceiverRow& receiver, std::uint16_t value) {
  // A larger value would spill out of the 13-bit field into bit 13, the paired marker.
  if (receiver.patch_index >= receiver.words.size() || value >= 8192) {
    return schedule_failure("point receiver patch index");
  }
  Row row{};
  for (std::size_t index = 0; index < receiver.words.size(); ++index) row[index] = receiver.words[index];
  row[receiver.patch_index] = (row[receiver.patch_index] & ~std::uint32_t{0x1FFF}) | value;
  return row;
}

std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words) {
  std::vector<std::uint32_t> result(words.begin(), words.end());
  std::size_t index = 0;
  while (index < result.size()) {
    std::uint32_t& word = result[index];
    if (word >= SENDPICP_INSTRUCTION) {
      if ((word & 7) != 0) word &= ~(std::uint32_t{0x3FFFF} << 3);
      // bit 27 clear: the operand word carries a receive pointer, not a paired-format control
      if ((word & (1u << 27)) == 0 && index + 1 < result.size()) result[index + 1] &= ~std::uint32_t{0x3FFFF};
      index += 2;
      continue;
    }
    if (is_send_word(word)) {
      // Keeps the opcode, the count in bits 21..26 and the control in bits 0..2.
      word &= 0x7FE00007u;
    } else if ((word & 0xFC040000u) == PIC_CONTROL || (word & 0xF81C0000u) == 0x70180000u) {
      // Reached only by words that carry a receive pointer; a PIC control with bit 18 set brackets
      // a paired receive and is kept whole.
      word &= ~std::uint32_t{0x3FFFF};
    }
    ++index;
  }
  return result;
}

ExchangeResult<std::vector<std::vector<SenderAddressWord>>> sender_address_instruction_groups(
    std::span<const std::uint32_t> words) {
  std::vector<std::vector<SenderAddressWord>> groups;
  std::uint32_t offset = 0;
  bool inside = false;
  std::size_t index = 0;
  while (index < words.size()) {
    const std::uint32_t word = words[index];
    if (is_send_word(word)) {
      groups.push_back({SenderAddressWord{index, 0}});
      // Each send restarts the payload count, so a send of 64 followed by a sending SENDPICP
      // records byte offset 256, or 512 in paired format.
      offset = short_count(word);
      inside = true;
      ++index;
    } else if (word >= SENDPICP_INSTRUCTION && (word & 7) != 0) {
      if (!inside) return schedule_failure("SENDPICP precedes initial outgoing SEND");
      if (groups.empty()) return schedule_failure("SENDPICP outgoing group");
      const auto byte_offset = zel_platform::checked_mul<std::uint32_t>(offset, (word & 4) != 0 ? 8 : 4);
      if (!byte_offset) return schedule_failure("sender byte offset overflow");
      groups.back().push_back(SenderAddressWord{index, *byte_offset});
      const auto next = zel_platform::checked_add(offset, short_count(word));
      if (!next) return schedule_failure("sender word offset overflow");
      offset = *next;
      index += 2;
    } else if (is_long_continuation(word) || classify_word(word) == WordClass::ControlContinuation) {
      // Continuations are not listed for patching but use up payload, so they only move the
      // offset; before the first send there is no message to count for.
      if (inside) {
        const auto next = zel_platform::checked_add(offset, word_cycles(word));
        if (!next) return schedule_failure("sender word offset overflow");
        offset = *next;
      }
      ++index;
    } else {
      // Delays and pure controls leave the offset alone, as does a SENDPICP with no control bits,
      // whose operand is still skipped.
      index += word >= SENDPICP_INSTRUCTION ? 2 : 1;
    }
  }
  return groups;
}

}  // namespace zel_exchange
