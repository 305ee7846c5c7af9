// Attention codelets: one flash-attention compilation per attention shape, and the softmax and merge stages
// of the split form (`KernelBuildPlan::add_attention_stages`, defined here). Dimensions and the score scale
// are fixed at compile time; the scale enters names as its bit pattern and defines as decimal text.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "zel_codegen/kernel/build.hpp"
#include "zel_codegen/low/call.hpp"

namespace zel_codegen::kernel::attention {

// The 32-bit float with bit pattern `bits` as the shortest decimal text that reads back to it, never in
// exponent form ("0.125", "1", "NaN", "inf", "-inf").
[[nodiscard]] std::string scale_text(std::uint32_t bits);

// The bits of 1 / √head_dimension, square root and division in 32-bit float arithmetic.
[[nodiscard]] std::uint32_t softmax_scale_bits(std::uint32_t head_dimension) noexcept;

// Appends one flash-attention codelet per shape, in ascending order, and records its symbol.
void add_flash_attention_shapes(build::KernelBuildPlan& plan,
                                const std::set<low::call::AttentionKernelShape>& shapes);

}  // namespace zel_codegen::kernel::attention
