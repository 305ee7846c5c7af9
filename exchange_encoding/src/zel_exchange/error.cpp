/*
 * Builds the two texts of an exchange error by appending to the caller's string, which is never
 * cleared, so a prefix already in it survives. The message form picks its wording by the active
 * variant; the debug form here covers the schedule variant alone.
 */
#include "zel_exchange/error.hpp"

#include <fmt/format.h>

#include "zel_platform/overloaded.hpp"

namespace zel_exchange {

// The failure code is not printed, so two values with the same debug text can still compare
// unequal.
void ExchangeError::Schedule::write_debug(std::string& out) const {
  out += "Schedule(";
  zel_platform::write_debug(out, reason);
  out += ')';
}

void ExchangeError::write_display(std::string& out) const {
  // No catch-all handler exists: a new variant alternative fails to compile until it gets its own
  // message here.
  std::visit(
      zel_platform::Overloaded{
          [&](const ValidationBudgetExceeded&) {
            out += "exchange incremental-encoding work budget exhausted";
          },
          [&](const Tile& e) {
            fmt::format_to(std::back_inserter(out), "logical tile {} is out of range", e.tile);
          },
          [&](const DuplicateTile&) { out += "exchange endpoints must be distinct"; },
          [&](const Count& e) {
            // The limit in the text is the message limit, also for paired counts.
            fmt::format_to(std::back_inserter(out), "exchange count {} is outside 1..={}", e.count,
                           zel_platform::ZEL21_MAX_MESSAGE_WORDS);
          },
          [&](const ReceiverSet&) { out += "invalid multicast receiver set"; },
          [&](const Schedule& e) {
            // The reason goes in unquoted, unlike in the debug form: "sender delay" ends the
            // message as `encodable: sender delay`.
            fmt::format_to(std::back_inserter(out), "exchange schedule is not encodable: {}", e.reason);
          },
          [&](const PlanOffsetRange& e) {
            // The limit comes from the error value, not from a constant as for counts.
            fmt::format_to(std::back_inserter(out),
                           "exchange event offset {} cycles from the phase-entry sync exceeds the encodable "
                           "maximum of {} cycles",
                           e.cycles, e.maximum);
          },
          [&](const Address& e) {
            // Lowercase hex without padding: 4096 prints as 0x1000.
            fmt::format_to(std::back_inserter(out), "tile address 0x{:x} is not encodable", e.address);
          },
          [&](const HostPacket&) { out += "host exchange address or length is not encodable"; },
      },
      kind);
}

}  // namespace zel_exchange
