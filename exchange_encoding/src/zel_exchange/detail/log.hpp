// The library's log events, kept in one place so the call sites stay one line each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zel_exchange/diagnostic.hpp"

namespace zel_exchange::detail {

// Both ends are passed as 16-bit numbers by value, so the call borrows nothing from its caller.
void log_point_to_point(std::uint16_t sender, std::uint16_t receiver, std::uint32_t count);
// The receivers arrive as a view, not a copy: the caller's array must stay alive and unchanged for
// the length of the call.
void log_multicast(std::uint16_t sender, std::span<const std::uint16_t> receivers, std::uint32_t count,
                   std::uint32_t schedule_offset);

using TimedControl = std::pair<std::uint32_t, diagnostic::IncomingControl>;
// The optionals let a caller report a mismatch where one list has already ended and so has no
// element at that index.
void log_incoming_control_mismatch(std::size_t tile, std::size_t first_mismatch, std::size_t actual_len,
                                   std::size_t expected_len, const std::optional<TimedControl>& actual,
                                   const std::optional<TimedControl>& expected,
                                   const std::optional<std::vector<TimedControl>>& actual_window,
                                   const std::optional<std::vector<TimedControl>>& expected_window);

}  // namespace zel_exchange::detail
