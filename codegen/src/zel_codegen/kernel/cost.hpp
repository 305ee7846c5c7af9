// Cycle models of the half-precision tile kernels, calibrated against hardware samples. Pure functions of
// their arguments; every intermediate saturates at the 64-bit maximum, so absurd inputs price as "never".
#pragma once

#include <cstdint>

#include "zel_codegen/mid/operator.hpp"

namespace zel_codegen::kernel::cost {

// GeLU over `elements` half-precision values on one tile.
[[nodiscard]] std::uint64_t f16_gelu_cycles(std::uint64_t elements) noexcept;

// Attention softmax over `rows` rows of `key_columns` scores stored `padded_key_columns` wide: the cheaper of
// the unsplit kernel and, from 128 key columns on, the row-split kernel.
[[nodiscard]] std::uint64_t f16_softmax_cycles(std::uint64_t rows, std::uint64_t key_columns,
                                               std::uint64_t padded_key_columns) noexcept;

// Whether the softmax kernel runs its row-split variant (strictly cheaper only; a tie keeps the unsplit one).
[[nodiscard]] bool f16_softmax_split_rows(std::uint64_t rows, std::uint64_t key_columns,
                                          std::uint64_t padded_key_columns) noexcept;

// The packed GEMM kernel over `rows` output rows, `inner` and `columns` counted in 16-wide panels.
[[nodiscard]] std::uint64_t f16_packed_gemm_cycles(std::uint64_t rows, std::uint64_t inner,
                                                   std::uint64_t columns,
                                                   mid::operator_::GemmWeightLoad weights) noexcept;

// Packing `groups` row-block groups of `columns` columns into GEMM coefficient order.
[[nodiscard]] std::uint64_t f16_coefficient_pack_cycles(std::uint64_t groups, std::uint16_t row_block,
                                                        std::uint64_t columns) noexcept;

}  // namespace zel_codegen::kernel::cost
