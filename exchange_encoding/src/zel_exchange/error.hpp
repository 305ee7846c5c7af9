// The exchange-encoding library's single error type. Every layer above shows these messages unchanged
// (exchange lowering) or behind a prefix (code emission, packaging).
//
// What a caller must know:
// - `Schedule` carries a reason text and compares by content; code emission raises it with reasons of its
//   own. Test a particular reason with `has_reason` (exchange scheduling retries on
//   "SENDPICP instruction alignment").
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

// The largest payload of one exchange message, in 32-bit words.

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
  struct Schedule {
    std::string reason;
    ZEL_TUPLE(Schedule, reason)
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
    return {Schedule{std::string(reason)}};
  }
  [[nodiscard]] static ExchangeError address(std::uint32_t byte_address) { return {Address{byte_address}}; }

  // Whether this is `Schedule` with exactly this reason.
  [[nodiscard]] bool has_reason(std::string_view reason) const noexcept {
    const auto* schedule = std::get_if<Schedule>(&kind);
    return schedule != nullptr && schedule->reason == reason;
  }

  void write_display(std::string& out) const;
};

// `std::unexpected` of a `Schedule` error, for `return schedule_failure("…");` in fallible functions.
[[nodiscard]] inline std::unexpected<ExchangeError> schedule_failure(std::string_view reason) {
  return std::unexpected(ExchangeError::schedule(reason));
}

template <class T>
using ExchangeResult = std::expected<T, ExchangeError>;

}  // namespace zel_exchange
