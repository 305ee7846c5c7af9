/*
 * Expands one materialized attention plan into copies that differ in the tile grids of their two
 * products. product_variants builds a list of score grids and a list of result grids through
 * product_grids, then pairs them with the score list as the outer loop, so the order of variants
 * is fixed by the inputs. Because the output is a cross product, an empty list on either side
 * leaves no variants at all.
 */
#include "zel_codegen/mid/candidates/attention.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_platform/arith.hpp"

namespace zel_codegen::mid::candidates::attention {

using operator_::OperatorDispatch;
using operator_::OperatorPlan;
using operator_::ProductGrid;

std::vector<ProductGrid> product_grids(std::uint32_t query_rows, std::uint32_t key_rows,
                                       std::uint16_t tiles_per_head, std::uint32_t extent,
                                       std::span<const std::uint16_t> inner_splits) {
  // Rounded up so that a partial block still earns a column: an extent of 40 gives 3. An extent of
  // 0 gives 0, and then no grid is offered.
  const std::uint32_t column_cap = zel_platform::div_ceil(extent, 16U);
  std::vector<ProductGrid> grids;
  for (const std::uint16_t rows : {1, 2, 4, 8, 16}) {
    // Row splits ascend, so the first one above the query's rows rules out the rest as well.
    if (query_rows < rows) break;
    for (const std::uint16_t inner : inner_splits) {
      // Every inner part must hold keys: the product shares the key panels out in whole groups.
      if (!implementation::distributed_inner_block(key_rows, inner)) continue;
      // Both divisions truncate, so tiles may stay idle. With 32 tiles, 2 rows and inner 2, 8
      // columns are possible and an extent of 64 caps them at 4; with 16 rows and inner 4 the
      // quotient is 0 and the grid is dropped. The quotient never exceeds tiles_per_head, so the
      // cast below loses nothing.
      const std::uint32_t columns = std::min<std::uint32_t>(tiles_per_head / rows / inner, column_cap);
      if (columns >= 1) grids.push_back(ProductGrid{rows, static_cast<std::uint16_t>(columns), inner});
    }
  }
  return grids;
}

std::vector<OperatorPlan> product_variants(OperatorPlan plan, std::span<const layout::TensorType> inputs,
                                           std::uint16_t tile_count, AttentionProducts products) {
  std::vector<OperatorPlan> variants;
  const auto* dispatch = plan.dispatch.get_if<OperatorDispatch::Attention>();
  if (dispatch == nullptr || products == AttentionProducts::SharedRows ||
      (!dispatch->materialized && products == AttentionProducts::Automatic)) {
    variants.push_back(std::move(plan));
    return variants;
  }
  if (!dispatch->materialized) return variants;

  // Inputs are indexed only after the early returns, so plans returned above may come with fewer
  // than three inputs.
  const layout::TensorType& query = inputs[0];
  const layout::TensorType& key = inputs[1];
  const layout::TensorType& value = inputs[2];
  const auto heads = static_cast<std::uint16_t>(query.shape[0]);
  const std::uint16_t tiles_per_head = heads == 0 ? 0 : static_cast<std::uint16_t>(tile_count / heads);
  const std::uint32_t query_rows = query.shape[1];
  const std::uint32_t key_rows = key.shape[1];

  static constexpr std::array<std::uint16_t, 1> kScoreInner{1};
  static constexpr std::array<std::uint16_t, 4> kResultInner{1, 2, 4, 8};
  const bool scores = products != AttentionProducts::PvOnly;
  const bool results = products != AttentionProducts::QkOnly;
  const bool automatic = products == AttentionProducts::Automatic;

  std::vector<std::optional<ProductGrid>> score_grids;
  if (scores) {
    for (const ProductGrid& grid :
         product_grids(query_rows, key_rows, tiles_per_head, key_rows, kScoreInner)) {
      score_grids.emplace_back(grid);
    }
  }
  // A product that is not varied still needs one entry, or the cross product would be empty. Under
  // Automatic the entry must come last to keep the pair without grids at the back.
  if (!scores || automatic) score_grids.emplace_back(std::nullopt);
  std::vector<std::optional<ProductGrid>> result_grids;
  if (results) {
    for (const ProductGrid& grid :
         product_grids(query_rows, key_rows, tiles_per_head, value.shape[2], kResultInner)) {
      result_grids.emplace_back(grid);
    }
  }
  if (!results || automatic) result_grids.emplace_back(std::nullopt);

  variants.reserve(score_grids.size() * result_grids.size());
  for (const auto& score : score_grids) {
    for (const auto& result : result_grids) {
      OperatorPlan variant = plan;
      auto& attention = *variant.dispatch.get_if<OperatorDispatch::Attention>();
      // Both fields are overwritten, so a grid already present in the incoming plan does not carry
      // over.
      attention.query_key = score;
      attention.probability_value = result;
      variants.push_back(std::move(variant));
    }
  }
  return variants;
}

}  // namespace zel_codegen::mid::candidates::attention
