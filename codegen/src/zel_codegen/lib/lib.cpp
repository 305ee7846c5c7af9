/*
 * Builds the machine words of a tile's code and supplies the small helpers around them: access to
 * the sample slots of a step, error text, and the search for active exchanges. The instruction
 * methods check their operands and then append to one shared word list, so a refused operand
 * leaves the list unchanged. A forward branch takes two calls: a placeholder is appended first
 * and, once the skipped code follows it, resolved to the current end of the list. Addresses come
 * from word indices plus a code base, which has to be the same for the whole program. At the end
 * the list is turned into bytes.
 */
#include "zel_codegen/lib.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "zel_codegen/low/copy.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/overloaded.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen {

namespace {

// Wraps an operand failure as an exchange-encoding error. The operand text becomes its reason,
// which callers can test for, so changing a string changes what they match.
CodegenError operand_error(std::string_view operand) {
  return CodegenError{CodegenError::Exchange{zel_exchange::ExchangeError::schedule(operand)}};
}

CodegenError invalid(std::string_view message) {
  return CodegenError{CodegenError::Invalid{std::string(message)}};
}

// The sample slots of `Exchange` and `Compute` live in their step records, those of the others in the
// alternative itself.
template <bool End, class Step>
auto& sample_slot(Step& step) {
  // Visiting requires the same return type from each alternative, so all slots must be the same
  // optional type. The reference keeps the constness of the step, which lets one template serve
  // both the const and the mutable accessors.
  return std::visit(
      [](auto& alternative) -> auto& {
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        // The lambda is called on the spot because a reference must be bound when it is declared,
        // and the choice depends on the type. The branch not taken is discarded at compile time,
        // so alternatives without a step member still compile.
        auto& holder = [&alternative]() -> auto& {
          if constexpr (std::is_same_v<Alternative, TileStep::Exchange> ||
                        std::is_same_v<Alternative, TileStep::Compute>) {
            return alternative.step;
          } else {
            return alternative;
          }
        }
        ();
        if constexpr (End) {
          return holder.end_sample;
        } else {
          return holder.start_sample;
        }
      },
      step.value);
}

}  // namespace

const std::optional<std::uint32_t>& TileStep::start_sample() const noexcept {
  return sample_slot<false>(*this);
}
std::optional<std::uint32_t>& TileStep::start_sample() noexcept {
  return sample_slot<false>(*this);
}
const std::optional<std::uint32_t>& TileStep::end_sample() const noexcept {
  return sample_slot<true>(*this);
}
std::optional<std::uint32_t>& TileStep::end_sample() noexcept {
  return sample_slot<true>(*this);
}

void CodegenError::write_display(std::string& out) const {
  std::visit(zel_platform::Overloaded{
                 [&out](const Exchange& exchange) {
                   fmt::format_to(std::back_inserter(out), "exchange encoding failed: {}", exchange.error);
                 },
                 [&out](const Invalid& invalid) {
                   fmt::format_to(std::back_inserter(out), "invalid tile program: {}", invalid.message);
                 },
                 [&out](const CodeMemory& e) {
                   fmt::format_to(std::back_inserter(out),
                                  "invalid tile program: tile {} code occupies 0x{:x}..0x{:x}, beyond "
                                  "executable tile SRAM at 0x{:x}",
                                  e.tile, e.start, e.end, e.limit);
                 },
             },
             value);
}

// A repeat counts as active if anything in its body is, at whatever depth. An empty body and all
// other step kinds give false.
bool active_exchange(const TileStep& step) noexcept {
  if (const auto* exchange = step.get_if<TileStep::Exchange>()) return exchange->step.active;
  if (const auto* repeat = step.get_if<TileStep::Repeat>()) {
    return std::any_of(repeat->body.begin(), repeat->body.end(),
                       [](const TileStep& inner) { return active_exchange(inner); });
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------------
// TileCode

std::expected<void, zel_exchange::ExchangeError> TileCode::setzi(std::uint32_t reg, std::uint32_t value) {
  // The register is checked before anything is appended. Small values take one word and larger
  // ones the long form, so the code size depends on the value and later addresses must be taken
  // from the list, not computed ahead.
  if (reg > words::MAX_REGISTER) {
    return std::unexpected(zel_exchange::ExchangeError::schedule("setzi operand"));
  }
  if (value <= words::SETZI_SHORT_LIMIT) {
    words_.push_back(words::setzi_short(reg, value));
  } else {
    const auto long_form = words::setzi_long(reg, value);
    words_.insert(words_.end(), long_form.begin(), long_form.end());
  }
  return {};
}

std::expected<void, CodegenError> TileCode::add(std::uint32_t reg, std::uint32_t amount) {
  if (reg > words::MAX_REGISTER) return std::unexpected(operand_error("add immediate operand"));
  // Splits a large amount into several additions to the same register: twice ADD_IMMEDIATE_STEP
  // plus 5 gives three words, adding the step, the step and 5. Zero emits nothing. The step limit
  // must fit 16 bits because of the cast.
  while (amount != 0) {
    const std::uint32_t step = std::min(amount, words::ADD_IMMEDIATE_STEP);
    words_.push_back(words::add_immediate(reg, reg, static_cast<std::uint16_t>(step)));
    amount -= step;
  }
  return {};
}

std::expected<void, CodegenError> TileCode::ld32(std::uint32_t reg, std::uint64_t frame_word) {
  // The index arrives as 64 bits and is compared before narrowing; otherwise an oversized index
  // could wrap to a valid one and load the wrong word.
  if (reg > words::MAX_REGISTER || frame_word > words::FRAME_WORD_LIMIT) {
    return std::unexpected(operand_error("ld32 operand"));
  }
  words_.push_back(words::ld32(reg, static_cast<std::uint32_t>(frame_word)));
  return {};
}

std::expected<void, CodegenError> TileCode::st32(std::uint64_t frame_word) {
  if (frame_word > words::FRAME_WORD_LIMIT) return std::unexpected(operand_error("st32 operand"));
  words_.push_back(words::st32(static_cast<std::uint32_t>(frame_word)));
  return {};
}

std::expected<void, CodegenError> TileCode::call(std::uint32_t link, std::uint32_t target) {
  // An empty result means that the target cannot be encoded. It is checked together with the link
  // register before the word is used.
  const auto word = words::call(link, target);
  if (link > words::MAX_REGISTER || !word) return std::unexpected(operand_error("call operand"));
  words_.push_back(*word);
  return {};
}

// Overwrites the scratch register, so no live value may be kept there across a jump.
void TileCode::jump(std::uint32_t target) {
  // Register 0 is always encodable.
  (void)setzi(words::SCRATCH_REGISTER, target);
  words_.push_back(words::JUMP_R0);
}

// Appends a branch with target 0 and returns its index for resolve_branch. The register is masked
// rather than refused, which works only while MAX_REGISTER is a run of one bits.
std::size_t TileCode::branch_placeholder(std::uint32_t reg) {
  words_.push_back(*words::brz(reg & words::MAX_REGISTER, 0));
  return words_.size() - 1;
}

// Points the placeholder at the next word to be appended, so call it right after the last word to
// be skipped. With 9 words in the list and a code base of 0x40000, the target is 0x40000 + 36 =
// 0x40024. The register is read back from the placeholder, so the index must be one that
// branch_placeholder returned.
std::expected<void, CodegenError> TileCode::resolve_branch(std::size_t index, std::uint32_t code_base) {
  if (index >= words_.size()) zel_platform::unreachable("branch placeholder outside the code");
  auto target = address(words_.size(), code_base);
  if (!target) return std::unexpected(std::move(target).error());
  const std::uint32_t reg = (words_[index] >> 20) & words::MAX_REGISTER;
  const auto word = words::brz(reg, *target);
  if (!word) return std::unexpected(operand_error("brz operand"));
  words_[index] = *word;
  return {};
}

// Turns a word index into a byte address; index 3 at base 0x40000 gives 0x4000C. The order
// matters: the index must pass both limits before it is narrowed and multiplied by 4, and the
// final addition is checked separately because a high base can overflow even with little code.
std::expected<std::uint32_t, CodegenError> TileCode::address(std::uint64_t index, std::uint32_t code_base) {
  if (index > 0xFFFFFFFFu) return std::unexpected(invalid("generated code exceeds u32"));
  if (index > zel_platform::ZEL21_MAX_ADDRESS_WORDS)
    return std::unexpected(invalid("generated code size overflow"));
  const auto offset = static_cast<std::uint32_t>(index) * 4u;
  const auto result = zel_platform::checked_add<std::uint32_t>(code_base, offset);
  if (!result) return std::unexpected(invalid("generated code address overflow"));
  return *result;
}

// Writes each word with its lowest byte first, whatever the byte order of the host: 0x12345678
// becomes 78 56 34 12.
std::vector<std::uint8_t> TileCode::bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(words_.size() * 4);
  for (const std::uint32_t word : words_) {
    out.push_back(static_cast<std::uint8_t>(word));
    out.push_back(static_cast<std::uint8_t>(word >> 8));
    out.push_back(static_cast<std::uint8_t>(word >> 16));
    out.push_back(static_cast<std::uint8_t>(word >> 24));
  }
  return out;
}

// The size uses the format of the tensor but the extents of the shard itself, so it covers this
// block and not the whole tensor. The tensor type must be set, as it is dereferenced unchecked.
std::expected<std::uint32_t, storage::StorageError> shard_storage_bytes(const low::graph::BlockValue& shard) {
  return low::copy::storage_bytes(storage::ShardStorage{shard.tensor_type->format, shard.extents});
}

}  // namespace zel_codegen
