/*
 * Defines the library's log events as functions with empty bodies and unnamed parameters. A call
 * evaluates its arguments and then has no effect, so callers must not rely on these events for
 * reporting or control flow.
 */
#include "zel_exchange/detail/log.hpp"

namespace zel_exchange::detail {

// Wired to the platform's logging facade once it is available.
void log_point_to_point(std::uint16_t, std::uint16_t, std::uint32_t) {}
void log_multicast(std::uint16_t, std::span<const std::uint16_t>, std::uint32_t, std::uint32_t) {}
void log_incoming_control_mismatch(std::size_t, std::size_t, std::size_t, std::size_t,
                                   const std::optional<TimedControl>&, const std::optional<TimedControl>&,
                                   const std::optional<std::vector<TimedControl>>&,
                                   const std::optional<std::vector<TimedControl>>&) {}

}  // namespace zel_exchange::detail
