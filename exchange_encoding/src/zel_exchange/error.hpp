// The exchange-encoding library's single error type. Every layer above shows these messages unchanged
// (exchange lowering) or behind a prefix (code emission, packaging).
//
// What a caller must know:
// - `Schedule` carries a reason text and compares by content; code emission raises it with reasons of its
//   own. A failure that callers act on also carries a `ScheduleFailure` code, and code tests that, never the
//   text: exchange scheduling retries on `InstructionAlignment` ("SENDPICP instruction alignment"), which
//   `instruction_alignment()` raises. `has_reason` compares the text, for tests.
// - `fmt::format("{}", error)` gives the message, `zel_platform::debug_string(error)` the variant form
//   (`Schedule("sender delay")`, `PlanOffsetRange { cycles: 1, maximum: 2 }`).
// - `PlanOffsetRange` and `HostPacket` belong to the vocabulary only: nothing in this library raises them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "zel_platform/record.hpp"
#include "zel_platform/target.hpp"

namespace zel_exchange {

// The schedule failures that callers act on, beside the reason text that every message shows; `Other` for the
// rest.
ZEL_ENUM(ScheduleFailure, std::uint8_t, Other, InstructionAlignment)

struct ExchangeError {
  struct ValidationBudgetExceeded {
    ZEL_UNIT(ValidationBudgetExceeded)
  };
  struct Tile {
    std::uint16_t tile;
    ZEL_TUPLE(Tile, tile)
  };
  struct DuplicateTile {
    ZEL_UNIT(DuplicateTile)
  };
  struct Count {
    std::uint32_t count;
    ZEL_TUPLE(Count, count)
  };
  struct ReceiverSet {
    ZEL_UNIT(ReceiverSet)
  };
  // Not a record: its form is the reason alone (`Schedule("sender delay")`), which names the failure already,
  // while comparisons and hashes take both fields in declaration order.
  struct Schedule {
    std::string reason;
    ScheduleFailure failure = ScheduleFailure::Other;
    friend bool operator==(const Schedule&, const Schedule&) = default;
    friend auto operator<=>(const Schedule&, const Schedule&) = default;
    template <class Hasher>
    void zel_hash(Hasher& hasher) const {
      zel_platform::hash_append(hasher, reason);
      zel_platform::hash_append(hasher, failure);
    }
    void write_debug(std::string& out) const;
  };
  struct PlanOffsetRange {
    std::uint32_t cycles;
    std::uint32_t maximum;
    ZEL_RECORD(PlanOffsetRange, cycles, maximum)
  };
  struct Address {
    std::uint32_t address;
    ZEL_TUPLE(Address, address)
  };
  struct HostPacket {
    ZEL_UNIT(HostPacket)
  };

  std::variant<ValidationBudgetExceeded, Tile, DuplicateTile, Count, ReceiverSet, Schedule, PlanOffsetRange,
               Address, HostPacket>
      kind;
  ZEL_UNION(ExchangeError, kind)

  // Shorthands for the variants.
  [[nodiscard]] static ExchangeError validation_budget_exceeded() { return {ValidationBudgetExceeded{}}; }
  [[nodiscard]] static ExchangeError tile(std::uint16_t logical) { return {Tile{logical}}; }
  [[nodiscard]] static ExchangeError duplicate_tile() { return {DuplicateTile{}}; }
  [[nodiscard]] static ExchangeError count(std::uint32_t words) { return {Count{words}}; }
  [[nodiscard]] static ExchangeError receiver_set() { return {ReceiverSet{}}; }
  [[nodiscard]] static ExchangeError schedule(std::string_view reason) {
    return {Schedule{std::string(reason), ScheduleFailure::Other}};
  }
  // A send whose SENDPICP instructions cannot all start on an even word, where a later offset may succeed.
  [[nodiscard]] static ExchangeError instruction_alignment() {
    return {Schedule{"SENDPICP instruction alignment", ScheduleFailure::InstructionAlignment}};
  }
  [[nodiscard]] static ExchangeError address(std::uint32_t byte_address) { return {Address{byte_address}}; }

  // Whether this is `Schedule` with exactly this reason text.
  [[nodiscard]] bool has_reason(std::string_view reason) const noexcept {
    const auto* schedule = std::get_if<Schedule>(&kind);
    return schedule != nullptr && schedule->reason == reason;
  }
  // Whether this is `Schedule` of this failure.
  [[nodiscard]] bool has_failure(ScheduleFailure failure) const noexcept {
    const auto* schedule = std::get_if<Schedule>(&kind);
    return schedule != nullptr && schedule->failure == failure;
  }

  void write_display(std::string& out) const;
};

// `std::unexpected` of a `Schedule` error, for `return schedule_failure("…");` in fallible functions.
[[nodiscard]] inline std::unexpected<ExchangeError> schedule_failure(std::string_view reason) {
  return std::unexpected(ExchangeError::schedule(reason));
}
// Likewise for `ExchangeError::instruction_alignment`.
[[nodiscard]] inline std::unexpected<ExchangeError> instruction_alignment_failure() {
  return std::unexpected(ExchangeError::instruction_alignment());
}

template <class T>
using ExchangeResult = std::expected<T, ExchangeError>;

}  // namespace zel_exchange
