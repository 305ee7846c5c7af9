// Named checks of the exchange cycle price.
#include <algorithm>
#include <cstdint>

#include "zel_codegen/estimate/cycles.hpp"
#include "zel_codegen/estimate/traffic.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace {

using zel_codegen::estimate::cycles::exchange_endpoint_cycles;
using zel_codegen::estimate::traffic::ExchangeEndpointLoad;
using zel_codegen::estimate::traffic::ExchangeEndpointTraffic;

// The two maxima are independent: the largest byte count and the largest fragment count may come
// from different loads.
struct Maxima {
  std::uint64_t bytes = 0;
  std::uint64_t fragments = 0;
};

// An empty list gives zero for both fields.
Maxima maxima(const std::vector<ExchangeEndpointLoad>& loads) {
  Maxima result;
  for (const ExchangeEndpointLoad& load : loads) {
    result.bytes = std::max(result.bytes, load.bytes);
    result.fragments = std::max(result.fragments, load.fragments);
  }
  return result;
}

}  // namespace

// The expected price is 600 cycles per phase plus a quarter cycle per byte of the busiest
// endpoint, rounded up. Opposite directions overlap, so the larger one counts, not their sum: 1000
// bytes out and 4001 in over 2 phases give 1200 + 1001 = 2201.
ZEL_CHECK(estimate::cycles::tests, randomized_exchange_endpoint_costs_overlap_opposite_directions) {
  zel_platform::CheckRng rng(0x66756C6C6475706CULL);
  for (int index = 0; index < 32; ++index) {
    ExchangeEndpointTraffic traffic;
    const auto last_lane = rng.uniform<std::uint16_t>(0, 32);
    // The bound is inclusive, so a draw of zero still leaves one lane with traffic.
    for (std::uint16_t lane = 0; lane <= last_lane; ++lane) {
      const auto bytes = rng.uniform_inclusive<std::uint64_t>(1, 1U << 20);
      const auto fragments = rng.uniform_inclusive<std::uint64_t>(1, 256);
      traffic.add_outgoing(lane, bytes, fragments);
    }
    const auto last_tile = rng.uniform<std::uint16_t>(0, 64);
    for (std::uint16_t tile = 0; tile <= last_tile; ++tile) {
      const auto bytes = rng.uniform_inclusive<std::uint64_t>(1, 1U << 20);
      const auto fragments = rng.uniform_inclusive<std::uint64_t>(1, 256);
      traffic.add_incoming(tile, bytes, fragments);
    }
    const auto phases = rng.uniform_inclusive<std::uint64_t>(1, 32);

    const std::uint64_t cycles = exchange_endpoint_cycles(traffic, phases);
    const Maxima outgoing = maxima(traffic.outgoing_lanes);
    const Maxima incoming = maxima(traffic.incoming_tiles);
    const std::uint64_t busiest = std::max(outgoing.bytes, incoming.bytes);
    // Saturation turns a price below the phase overhead into zero instead of a huge wrapped
    // number. Zero still fails, because each load has at least one byte and the right side is
    // therefore at least 1.
    ZEL_ASSERT(zel_platform::saturating_sub<std::uint64_t>(cycles, 600 * phases) ==
                   zel_platform::div_ceil<std::uint64_t>(busiest, 4),
               "case {}", index);

    // The directions exchanged: the busiest endpoint, and so the price, stays the same.
    const ExchangeEndpointTraffic swapped = ExchangeEndpointTraffic::from_maxima(
        incoming.bytes, outgoing.bytes, incoming.fragments, outgoing.fragments);
    // The swapped traffic is built from the four maxima alone, so equality also shows that the
    // number of lanes or tiles does not change the price.
    ZEL_ASSERT(exchange_endpoint_cycles(swapped, phases) == cycles, "case {}", index);
  }
}
