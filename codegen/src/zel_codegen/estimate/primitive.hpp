// Per-tile cycles of one tile-kernel invocation and of precision conversions. Pure functions; every
// intermediate saturates at the 64-bit maximum.
#pragma once

#include <cstdint>
#include <span>

#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"

namespace zel_codegen::estimate::primitive {

// Cycles of one tile running `kernel` once on operands of these types (inputs in the kernel's operand order).
// The 64-bit maximum marks a kernel that cannot run on such operands.
[[nodiscard]] std::uint64_t kernel_cycles(const ::zel_codegen::mid::operator_::TileKernelSpec& kernel,
                                          std::span<const ::zel_codegen::mid::layout::TensorType> inputs,
                                          const ::zel_codegen::mid::layout::TensorType& output);

// Cycles of one reduction-sum call adding `partials` partials of `elements` elements on one tile; 0 with
// fewer than two partials or no elements.
[[nodiscard]] std::uint64_t reduction_sum_cycles(std::uint64_t partials, std::uint64_t elements) noexcept;

// Cycles of converting `elements` elements on one tile; `row_width` is the row length of the stored data, 0
// when it has no row structure.
[[nodiscard]] std::uint64_t cast_cycles(const ::zel_codegen::mid::layout::Precision& from,
                                        const ::zel_codegen::mid::layout::Precision& to,
                                        std::uint64_t elements, std::uint64_t row_width) noexcept;

}  // namespace zel_codegen::estimate::primitive
