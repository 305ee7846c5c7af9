// Elementwise fusion: an addition whose only reader is a GeLU or a layer normalisation on the same tiles
// becomes one fused kernel (`BiasGelu` for a bias vector, `AddLayerNorm` for a residual) when the kernel
// prices say the fused kernel is cheaper, and the fused program is offered only when it is cheaper as a
// whole. Pure functions; nothing is reported.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "zel_codegen/mid/program.hpp"

namespace zel_codegen::mid::elementwise {

// Fuses the pairs of `operations` (and of every repeat body inside, whose yields are its outputs) in place;
// `outputs` are the values the region hands out, which are never fused away. Returns whether any pair was
// fused. Every id must index `values`.
[[nodiscard]] bool fuse_region(std::vector<MidOperation>& operations, std::span<const MidValue> values,
                               std::span<const MidValueId> outputs);

// `rewritten` with the estimates of a fresh estimate, when that is strictly below a fresh estimate of `given`
// (the estimates stored in either program are ignored); none otherwise or when either cannot be estimated.
// The frame of every rewrite that must pay for itself.
[[nodiscard]] std::optional<MidProgram> faster_variant(const MidProgram& given, MidProgram rewritten);

// A copy of a resolved program with its pairs fused and fresh estimates, or none when nothing fused, an
// estimate fails, or the fused program is not strictly faster by a fresh estimate of both.
[[nodiscard]] std::optional<MidProgram> with_elementwise_fusions(const MidProgram& program);

}  // namespace zel_codegen::mid::elementwise
