#include "zel_codegen/mid/candidates/attention.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "zel_platform/record.hpp"

namespace zel_codegen::mid::candidates::attention {

namespace {

using operator_::OperatorDispatch;
using operator_::OperatorPlan;
using operator_::ProductGrid;

const layout::TensorFormat kFormat{layout::Precision{layout::Precision::F16{}},
                                   layout::Layout::attention_key(1, 1)};

layout::TensorType tensor(std::uint32_t heads, std::uint32_t rows, std::uint32_t width) {
  return layout::TensorType{{heads, rows, width}, kFormat};
}

OperatorPlan attention_plan(bool materialized) {
  return OperatorPlan{
      operator_::MidOperator{operator_::MidOperator::FlashAttention{}},
      OperatorDispatch{OperatorDispatch::Attention{std::nullopt, std::nullopt, materialized, 64, 64, 64}},
      operator_::StorageRequirements{{}, operator_::OperandRequirement{kFormat}, {}, {}}, std::nullopt};
}

const OperatorDispatch::Attention& dispatch(const OperatorPlan& plan) {
  return *plan.dispatch.get_if<OperatorDispatch::Attention>();
}

TEST(ProductVariantsTest, ArrangementDecidesWhichGridsAreOffered) {
  const std::vector<layout::TensorType> inputs{tensor(2, 128, 64), tensor(2, 64, 64), tensor(2, 64, 64)};
  struct Case {
    const char* name;
    bool materialized;
    AttentionProducts products;
    std::size_t count;
  };
  // 64 tiles over 2 heads: 5 score grids (row splits 1..16) and 14 result grids (inner splits 1, 2, 4; the
  // 16-row split leaves no column for inner split 4).
  const Case cases[] = {
      {"streamed, automatic", false, AttentionProducts::Automatic, 1},
      {"streamed, shared rows", false, AttentionProducts::SharedRows, 1},
      {"streamed, QK only", false, AttentionProducts::QkOnly, 0},
      {"streamed, independent", false, AttentionProducts::Independent, 0},
      {"materialized, shared rows", true, AttentionProducts::SharedRows, 1},
      {"materialized, automatic", true, AttentionProducts::Automatic, 6 * 15},
      {"materialized, QK only", true, AttentionProducts::QkOnly, 5},
      {"materialized, PV only", true, AttentionProducts::PvOnly, 14},
      {"materialized, independent", true, AttentionProducts::Independent, 5 * 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto variants = product_variants(attention_plan(c.materialized), inputs, 64, c.products);
    EXPECT_EQ(variants.size(), c.count);
    if (c.products == AttentionProducts::Automatic && !variants.empty()) {
      EXPECT_EQ(variants.back(), attention_plan(c.materialized));
    }
  }
  const auto variants = product_variants(attention_plan(true), inputs, 64, AttentionProducts::Independent);
  EXPECT_EQ(dispatch(variants.front()).query_key, (ProductGrid{1, 4, 1}));
  EXPECT_EQ(dispatch(variants.front()).probability_value, (ProductGrid{1, 4, 1}));
  EXPECT_EQ(dispatch(variants[1]).probability_value, (ProductGrid{1, 4, 2}));
  EXPECT_EQ(dispatch(variants[2]).probability_value, (ProductGrid{1, 4, 4}));
  EXPECT_EQ(dispatch(variants[3]).probability_value, (ProductGrid{2, 4, 1}));

  OperatorPlan view = attention_plan(true);
  view.dispatch = OperatorDispatch{OperatorDispatch::View{}};
  EXPECT_EQ(product_variants(view, inputs, 64, AttentionProducts::Independent),
            std::vector<OperatorPlan>{view});
}

TEST(ProductVariantsTest, GridListsFollowRowsKeyPanelsAndTiles) {
  const std::array<std::uint16_t, 4> inner{1, 2, 4, 8};
  // Q = 3 allows row splits 1 and 2; K = 40 has 3 key panels, so inner splits 4 and 8 are skipped.
  const auto grids = product_grids(3, 40, 32, 64, inner);
  const std::vector<ProductGrid> expected{{1, 4, 1}, {1, 4, 2}, {2, 4, 1}, {2, 4, 2}};
  EXPECT_EQ(grids, expected);
  EXPECT_EQ(product_grids(16, 512, 16, 512, std::span(inner).first(1)).size(), 5U);
  EXPECT_TRUE(product_grids(16, 512, 0, 512, inner).empty());

  // The product shares the key panels out over the inner parts in whole groups, so a split is offered only
  // when every part gets keys: 13 panels (197 keys) in groups of 2 fill 7 of 8 parts, 5 panels (72 keys) in
  // groups of 2 fill 3 of 4.
  const auto inner_splits = [&](std::uint32_t keys) {
    std::vector<std::uint16_t> splits;
    for (const ProductGrid& grid : product_grids(1, keys, 64, 64, inner)) splits.push_back(grid.inner);
    return splits;
  };
  EXPECT_EQ(inner_splits(384), (std::vector<std::uint16_t>{1, 2, 4, 8}));
  EXPECT_EQ(inner_splits(197), (std::vector<std::uint16_t>{1, 2, 4}));
  EXPECT_EQ(inner_splits(72), (std::vector<std::uint16_t>{1, 2}));

  // More heads than tiles: no grid; automatic keeps only the plan without grids, independent nothing.
  const std::vector<layout::TensorType> inputs{tensor(128, 16, 64), tensor(128, 64, 64), tensor(128, 64, 64)};
  EXPECT_EQ(product_variants(attention_plan(true), inputs, 64, AttentionProducts::Automatic),
            std::vector<OperatorPlan>{attention_plan(true)});
  EXPECT_TRUE(product_variants(attention_plan(true), inputs, 64, AttentionProducts::Independent).empty());
}

}  // namespace
}  // namespace zel_codegen::mid::candidates::attention
