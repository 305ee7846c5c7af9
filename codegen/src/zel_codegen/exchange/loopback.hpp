// Multicasts that deliver to their own sender. The loopback receive row's teardown follows the payload, so
// for one word count per sender (minus the mux latency of the sender to itself) it lands one cycle after the
// transfer's own initial send, where no control can be encoded at any offset. Such a transfer is scheduled
// as two: all words but the last, then the last word.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zel_codegen/exchange/types.hpp"
#include "zel_exchange/rows.hpp"
#include "zel_exchange/topology.hpp"

namespace zel_codegen::exchange {

// Whether a prepared multicast from `sender` to `receivers` (in row order) has an event of the sender's own
// receive row one cycle after the initial send.
[[nodiscard]] bool loopback_receive_collides(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                             const zel_exchange::PreparedTransfer& prepared);

// Every ordinary multicast with a destination on its sender tile whose loopback receive collides with its
// own send, replaced in place by its first n − 1 words and its last word; every other transfer unchanged. A
// transfer whose rows cannot be assembled is kept as it is (scheduling reports that failure).
[[nodiscard]] std::vector<PendingTransfer> split_colliding_loopbacks(const zel_exchange::Topology& topology,
                                                                     std::vector<PendingTransfer> transfers);

}  // namespace zel_codegen::exchange
