// Cycle prices shared by the cost models: packing into non-row-major element orders and per-endpoint
// exchange loads.
#pragma once

#include <cstdint>

#include "zel_codegen/estimate/traffic.hpp"
#include "zel_codegen/mid/layout.hpp"

namespace zel_codegen::estimate::cycles {

// Cycles of packing `elements` row-major elements into the element order of `tensor_type` (0 for row-major).
[[nodiscard]] std::uint64_t row_major_pack_cycles(const ::zel_codegen::mid::layout::TensorType& tensor_type,
                                                  std::uint64_t elements) noexcept;

// Exchange cycles of `phases` phases carrying `traffic`: the busiest endpoint's larger direction, one word
// per cycle, plus 600 cycles per phase; 0 without phases or bytes. Fragments do not enter the price.
[[nodiscard]] std::uint64_t exchange_endpoint_cycles(const traffic::ExchangeEndpointTraffic& traffic,
                                                     std::uint64_t phases) noexcept;

}  // namespace zel_codegen::estimate::cycles
