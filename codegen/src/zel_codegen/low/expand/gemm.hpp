// The split of a batched matrix-product run into one run per batch matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/low/graph.hpp"

namespace zel_codegen::low::expand::gemm {

// Appends to `runs` one copy of `run` per index of the output view's first `batch_axes` axes (first axis
// outermost), with the output and every input view narrowed to that batch index; input batch axes are aligned
// from the right, and an axis of physical length 1 stays unnarrowed (broadcast). `positions` holds one entry
// per batch axis; `depth` is 0 on the outer call. `InvalidOperatorPlan` when an output batch axis is padded,
// a view has more batch axes than the output, or an index lies outside a view.
[[nodiscard]] std::expected<void, ExpansionError> split_gemm_matrices(const graph::KernelRun& run,
                                                                      std::size_t depth,
                                                                      std::span<std::uint32_t> positions,
                                                                      std::size_t batch_axes,
                                                                      std::vector<graph::KernelRun>& runs);

}  // namespace zel_codegen::low::expand::gemm
