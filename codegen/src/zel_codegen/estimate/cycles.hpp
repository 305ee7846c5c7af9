// Cycle prices shared by the cost models: packing into non-row-major element orders and per-endpoint
// exchange loads.
#pragma once

#include <cstdint>

#include "zel_codegen/estimate/traffic.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_platform/arith.hpp"

namespace zel_codegen::estimate::cycles {

// The fixed cycles of one call of most tile kernels, beyond the work over their elements.
inline constexpr std::uint64_t KERNEL_CALL_CYCLES = 11;

// Cycles of one call of a kernel that spends `factor` cycles on each of `elements` elements.
[[nodiscard]] constexpr std::uint64_t per_element_cycles(std::uint64_t factor,
                                                         std::uint64_t elements) noexcept {
  return zel_platform::saturating::add(zel_platform::saturating::mul(factor, elements), KERNEL_CALL_CYCLES);
}

// Cycles of packing `elements` row-major elements into the element order of `tensor_type` (0 for row-major).
[[nodiscard]] std::uint64_t row_major_pack_cycles(const ::zel_codegen::mid::layout::TensorType& tensor_type,
                                                  std::uint64_t elements) noexcept;

// The row length a conversion kernel works in over a tile's shard of `tensor_type`, taken from its element
// order: the column block of a block-major order; for the AMP orders the product of all extents but the last
// (`Left`), the last extent (`TransposedLeft`, 1 for rank 0) or 16 (`TransposedRight`); 0 for row-major data
// and the AMP output orders.
[[nodiscard]] std::uint64_t conversion_row_width(
    const ::zel_codegen::mid::layout::TensorType& tensor_type) noexcept;

// Exchange cycles of `phases` phases carrying `traffic`: the busiest endpoint's larger direction, one word
// per cycle, plus 600 cycles per phase; 0 without phases or bytes. Fragments do not enter the price.
[[nodiscard]] std::uint64_t exchange_endpoint_cycles(const traffic::ExchangeEndpointTraffic& traffic,
                                                     std::uint64_t phases) noexcept;

// The least cycles that one message fragment costs its endpoint in an unscheduled exchange estimate,
// whatever its size: each fragment pays its own setup, so a phase of many small fragments is priced by
// their number rather than by its bytes. The mid-level estimate and the tile graph's phase estimate both
// floor their endpoint price with it.
inline constexpr std::uint64_t EXCHANGE_FRAGMENT_CYCLES = 160;

}  // namespace zel_codegen::estimate::cycles
