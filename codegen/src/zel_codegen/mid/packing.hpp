// Distributed packing: a copy of a row-major half-precision tensor straight into a packed (block-major,
// 16-column panel) layout packs on the few tiles that own the destination. It is rewritten into a copy onto
// more tiles, a per-tile `Rearrange` into panels, and a copy of the packed panels into the destination,
// when that is cheaper. Pure functions; nothing is reported.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zel_codegen/mid/program.hpp"

namespace zel_codegen::mid::packing {

// Row blocks of the packed intermediate, tried in this order; each must be below the destination's.
inline constexpr std::uint16_t PACKED_ROW_BLOCKS[] = {32, 64, 128, 256};
// Panel width of the packed layouts.
inline constexpr std::uint16_t PANEL_COLUMNS = 16;

// Rewrites every distributable copy of `operations` (and of every repeat body inside) in place, appending the
// two intermediate values of each rewritten copy to `values`; `tile_count` is the program's. Returns whether
// any copy was rewritten. Every id must index `values`.
[[nodiscard]] bool distribute_region(std::vector<MidOperation>& operations, std::vector<MidValue>& values,
                                     std::uint16_t tile_count);

// A copy of a resolved program with its copies distributed and fresh estimates, or none when nothing was
// rewritten, an estimate fails, or the rewritten program is not strictly faster by a fresh estimate of both.
[[nodiscard]] std::optional<MidProgram> with_distributed_packing(const MidProgram& program);

}  // namespace zel_codegen::mid::packing
