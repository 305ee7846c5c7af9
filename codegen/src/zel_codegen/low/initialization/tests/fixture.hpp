// The fixture of the load-time padding checks: the smallest program whose padding clear the pass removes.
#pragma once

#include <cstdint>
#include <vector>

#include "zel_codegen/low/mod.hpp"

namespace zel_codegen::low::initialization::tests {

// One tile; shards 0 (GEMM left operand), 1 (the parameter "weights") and 2 (the result), each F16 row-major
// with two rows of 50 columns padded to 64; run 0 clears the padding words of row 0 of shard 0 (bytes
// 96..128), run 1 is the GEMM. The work list is [Kernel 0, Kernel 1]. Built afresh on every call.
[[nodiscard]] LowProgram fixture();
// The fixture's shard extents: two rows of 50 data columns padded to 64.
[[nodiscard]] std::vector<mid::layout::ShardExtent> padded_rows();
// A 32-byte clear from `offset`.
[[nodiscard]] mid::operator_::TileKernelSpec fill(std::uint32_t offset, bool padding_only);

}  // namespace zel_codegen::low::initialization::tests
