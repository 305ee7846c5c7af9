// Attention product variants: the plans that differ from one attention plan only in the tile grids of its two
// matrix products (scores = query × keyᵀ, result = probabilities × value), as the configured arrangement
// allows. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_codegen/mid/program.hpp"

namespace zel_codegen::mid::candidates::attention {

// The grids of one product: row splits 1, 2, 4, 8, 16 (while the query has that many rows), then the given
// inner splits (those that leave keys in every part when the key's 16-row panels are shared out in whole
// groups, `implementation::distributed_inner_block`), each with as many column splits as the tiles of one
// head allow, capped at the product's 16-column blocks. Row split first; never sorted or deduplicated.
[[nodiscard]] std::vector<operator_::ProductGrid> product_grids(std::uint32_t query_rows,
                                                                std::uint32_t key_rows,
                                                                std::uint16_t tiles_per_head,
                                                                std::uint32_t extent,
                                                                std::span<const std::uint16_t> inner_splits);

// The variants of `plan` by `products`: a non-attention plan alone; a streamed plan alone under `Automatic`
// and `SharedRows`, nothing otherwise; a materialized plan alone under `SharedRows`, else the cross product
// of its score grids and result grids (under `Automatic` each list ends with "no grid", so the last variant
// is the plan itself). `inputs` are query, key and value [heads, rows, width]; `tile_count` is the run's.
[[nodiscard]] std::vector<operator_::OperatorPlan> product_variants(
    operator_::OperatorPlan plan, std::span<const layout::TensorType> inputs, std::uint16_t tile_count,
    AttentionProducts products);

}  // namespace zel_codegen::mid::candidates::attention
