/*
 * Checks copy composition against a separate model that follows one destination coordinate back to
 * its source coordinate. For small shapes the model is run over the whole output, once through the
 * two copies in turn and once through the composed mapping, and the answers must agree, including
 * where zero is read. Fixed cases pin down padding, reversed views, trimmed offsets and window
 * limits, while a random test covers mixtures of them. A last test covers equality and debug text
 * of the plain value types.
 */
#include "zel_codegen/mid/primitive.hpp"

#include <gtest/gtest.h>

#include "zel_platform/check_rng.hpp"
#include "zel_platform/testing.hpp"

namespace zel_codegen::mid::primitive {

using zel_codegen::graph::TensorShape;
using zel_codegen::graph::view::AxisFactorView;
namespace {

using zel_platform::testing::HasDebug;

// The source coordinate that destination coordinate `x` reads through `mapping`, or none when it reads zero;
// written from the element correspondence of factor views, independently of `compose`.
std::optional<std::vector<std::uint32_t>> read(const CoordinateMapping& mapping, const TensorShape& source,
                                               const std::vector<std::uint32_t>& x) {
  // A view that does not apply to the source gives no shape, which this function reports in the
  // same way as a zero read.
  const std::optional<TensorShape> viewed = mapping.view ? mapping.view->output_shape(source) : source;
  if (!viewed || viewed->rank() != x.size()) return std::nullopt;
  // The sums are held in 64 bits so that a large offset cannot wrap round and land inside the
  // bounds.
  std::vector<std::uint64_t> y(x.begin(), x.end());
  for (std::size_t i = 0; i < mapping.offsets.size() && i < y.size(); ++i) y[i] += mapping.offsets[i];
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (y[i] >= (*viewed)[i]) return std::nullopt;
  }
  std::vector<std::uint32_t> result(y.begin(), y.end());
  if (!mapping.view) return result;
  const auto s = static_cast<std::size_t>(mapping.view->split_axis);
  const auto m = static_cast<std::size_t>(mapping.view->merge_axis);
  const std::uint64_t f = mapping.view->factor;
  if (!mapping.view->reversed) {
    // With a split axis of 8 and a factor of 2, `part` is 4: viewed position 5 on the merged axis
    // and 1 on the split axis reads source position 2 on the merged axis and 1 * 4 + 1 = 5 on the
    // split axis.
    const std::uint64_t part = source[s] / f;
    result[m] = static_cast<std::uint32_t>(y[m] / f);
    result[s] = static_cast<std::uint32_t>((y[m] % f) * part + y[s]);
  } else {
    // The reversed view goes the other way. For a 4 by 4 source and a factor of 2, viewed position
    // (1, 6) with the merged axis first reads row 1 * 2 + 6 / 4 = 3 and column 6 % 4 = 2.
    const std::uint64_t part = source[s];
    result[m] = static_cast<std::uint32_t>(y[m] * f + y[s] / part);
    result[s] = static_cast<std::uint32_t>(y[s] % part);
  }
  return result;
}

// Every coordinate of a shape, row-major.
std::vector<std::vector<std::uint32_t>> coordinates_of(const TensorShape& shape) {
  // The list starts with one empty prefix, which each axis extends by all its positions; starting
  // from an empty list would leave nothing to extend. An axis of extent 0 empties the result.
  std::vector<std::vector<std::uint32_t>> all{{}};
  for (std::size_t axis = 0; axis < shape.rank(); ++axis) {
    std::vector<std::vector<std::uint32_t>> next;
    for (const auto& prefix : all) {
      for (std::uint32_t i = 0; i < shape[axis]; ++i) {
        next.push_back(prefix);
        next.back().push_back(i);
      }
    }
    all = std::move(next);
  }
  return all;
}

// Composition is exact: the composed mapping reads, for every output coordinate, what the two copies read.
void expect_composition_exact(const CoordinateMapping& first, const CoordinateMapping& second,
                              const CoordinateMapping& composed, const TensorShape& a, const TensorShape& b,
                              const TensorShape& c) {
  for (const auto& x : coordinates_of(c)) {
    // The second copy is undone first, because `x` is an output coordinate. If that copy already
    // reads zero, the first copy has no say and the expected answer is none.
    const auto middle = read(second, b, x);
    const auto expected = middle ? read(first, a, *middle) : std::nullopt;
    ASSERT_EQ(read(composed, a, x), expected) << zel_platform::debug_string(x);
  }
}

TEST(CoordinateMapping, IdentityComposesToIdentity) {
  const TensorShape shape{2, 3};
  const auto composed = CoordinateMapping{}.compose(CoordinateMapping{}, shape, shape, shape);
  ASSERT_TRUE(composed.has_value());
  EXPECT_TRUE(composed->is_identity());
}

TEST(CoordinateMapping, CropThenPadDoesNotCompose) {
  // The first copy keeps columns 1..3 of 5; the second pads them back to 5: the padded zeros are not source
  // data.
  const CoordinateMapping crop{{0, 1}, std::nullopt};
  // The output asks for 5 columns of an intermediate that has 3, and the intermediate is not the
  // whole source, so no composition is allowed. Reading straight through would fetch real source
  // columns where zeros belong.
  EXPECT_EQ(crop.compose(CoordinateMapping{}, TensorShape{2, 5}, TensorShape{2, 3}, TensorShape{2, 5}),
            std::nullopt);
  // A whole view of the source followed by a padding window composes; the padding still reads zero.
  const CoordinateMapping heads{{}, AxisFactorView(1, 0, 2)};
  // Splitting the 8 columns in two gives 4 rows of 4, exactly the intermediate shape. The output's
  // fifth row then lies outside both the intermediate and the viewed source, so it reads zero
  // either way.
  const TensorShape a{2, 8};
  const TensorShape b{4, 4};
  const TensorShape c{5, 4};
  const auto composed = heads.compose(CoordinateMapping{}, a, b, c);
  ASSERT_TRUE(composed.has_value());
  expect_composition_exact(heads, CoordinateMapping{}, *composed, a, b, c);
}

TEST(CoordinateMapping, ReversedViews) {
  const TensorShape a{4, 4};
  const CoordinateMapping reversed{{}, AxisFactorView(1, 0, 2, true)};
  const TensorShape b{2, 8};
  // A reversed view in the second mapping never composes.
  EXPECT_EQ(CoordinateMapping{}.compose(reversed, a, a, b), std::nullopt);
  // A reversed view in the first composes with a second mapping without view, not with one with a view.
  const CoordinateMapping window{{1, 2}, std::nullopt};
  // The window fits the 2 by 8 intermediate: 1 + 1 is within 2 and 2 + 4 is within 8. Its offsets
  // pass through unscaled because they already count in viewed coordinates.
  const TensorShape c{1, 4};
  const auto composed = reversed.compose(window, a, b, c);
  ASSERT_TRUE(composed.has_value());
  EXPECT_EQ(*composed, (CoordinateMapping{{1, 2}, AxisFactorView(1, 0, 2, true)}));
  expect_composition_exact(reversed, window, *composed, a, b, c);
  // These two views undo each other, yet the pair is still refused: a reversed first view rules
  // out any second view, even one that would lead back to the source.
  EXPECT_EQ(reversed.compose(CoordinateMapping{{}, AxisFactorView(1, 0, 2)}, a, b, a), std::nullopt);
}

TEST(CoordinateMapping, OffsetsAreTrimmed) {
  const CoordinateMapping first{{1, 0, 0}, std::nullopt};
  const CoordinateMapping second{{0, 0, 0}, std::nullopt};
  const auto composed =
      first.compose(second, TensorShape{3, 2, 2}, TensorShape{2, 2, 2}, TensorShape{2, 2, 2});
  ASSERT_TRUE(composed.has_value());
  // Only the trailing zeros go; the leading 1 has to stay in place because an offset's position in
  // the list names its axis.
  EXPECT_EQ(composed->offsets, (std::vector<std::uint32_t>{1}));
  EXPECT_THAT(*composed, HasDebug("CoordinateMapping { offsets: [1], view: None }"));
}

TEST(CoordinateMapping, Fits) {
  const TensorShape source{4, 6};
  // This window touches both limits exactly, 1 + 3 = 4 and 2 + 4 = 6; the next case moves one
  // column further, to 7 of 6, and fails.
  EXPECT_TRUE(CoordinateMapping::fits(CoordinateMapping{{1, 2}, std::nullopt}, source,
                                      std::vector<std::uint32_t>{3, 4}));
  EXPECT_FALSE(CoordinateMapping::fits(CoordinateMapping{{1, 3}, std::nullopt}, source,
                                       std::vector<std::uint32_t>{3, 4}));
  EXPECT_FALSE(CoordinateMapping::fits(CoordinateMapping{{0, 0, 0}, std::nullopt}, source,
                                       std::vector<std::uint32_t>{1, 1}));
  EXPECT_FALSE(CoordinateMapping::fits(CoordinateMapping{}, source, std::vector<std::uint32_t>{1, 1, 1}));
  // Adding 1 to the largest 32-bit value would wrap to 0 and seem to fit, so the sum has to be
  // checked.
  EXPECT_FALSE(CoordinateMapping::fits(CoordinateMapping{{4294967295U}, std::nullopt}, source,
                                       std::vector<std::uint32_t>{1, 1}));
  EXPECT_TRUE(CoordinateMapping::fits(CoordinateMapping{{}, AxisFactorView(1, 0, 2)}, source,
                                      std::vector<std::uint32_t>{8, 3}));
  // Six columns do not divide into 4 parts. If the division were rounded down, the view would be
  // 16 by 1 and this window would fit, so the case tells the two behaviours apart.
  EXPECT_FALSE(CoordinateMapping::fits(CoordinateMapping{{}, AxisFactorView(1, 0, 4)}, source,
                                       std::vector<std::uint32_t>{16, 1}));
}

std::optional<AxisFactorView> random_view(zel_platform::CheckRng& rng, std::size_t rank,
                                          bool allow_reversed) {
  if (rng.below(3) != 0) return std::nullopt;
  const auto split = rng.uniform<std::uint64_t>(0, rank);
  auto merge = rng.uniform<std::uint64_t>(0, rank);
  // Moving on by one, modulo the rank, keeps the two axes different; this needs a rank of at least
  // 2.
  if (merge == split) merge = (merge + 1) % rank;
  return AxisFactorView(split, merge, rng.uniform_inclusive(1U, 3U), allow_reversed && rng.below(4) == 0);
}

// A mapping from `source` and the destination extents it copies into (within the viewed source, or beyond
// it).
std::optional<std::pair<CoordinateMapping, TensorShape>> random_mapping(zel_platform::CheckRng& rng,
                                                                        const TensorShape& source) {
  CoordinateMapping mapping;
  mapping.view = random_view(rng, source.rank(), true);
  const std::optional<TensorShape> viewed = mapping.view ? mapping.view->output_shape(source) : source;
  if (!viewed) return std::nullopt;
  std::vector<std::uint32_t> extents;
  for (std::size_t i = 0; i < source.rank(); ++i) {
    const std::uint32_t offset = rng.uniform_inclusive(0U, (*viewed)[i] / 2);
    // The list grows only as far as the last axis that got an offset, so lists shorter than the
    // rank and explicit zeros both occur.
    if (rng.coin()) mapping.offsets.resize(i + 1, 0), mapping.offsets[i] = offset;
    const std::uint32_t used = i < mapping.offsets.size() ? mapping.offsets[i] : 0;
    // The subtraction cannot go below zero, because an offset is at most half of the viewed
    // extent.
    const std::uint32_t fitting = (*viewed)[i] - used;
    // Some extents run 1 or 2 past the viewed source to force padding. Otherwise the extent is at
    // least 1, unless nothing fits, when the lower bound drops to 0 to keep the range valid.
    extents.push_back(rng.below(4) == 0 ? fitting + rng.uniform_inclusive(1U, 2U)
                                        : rng.uniform_inclusive(std::min(fitting, 1U), fitting));
  }
  return std::pair{mapping, TensorShape(extents)};
}

TEST(CoordinateMapping, RandomCompositionsReadTheSameElements) {
  zel_platform::CheckRng rng(0x636F6D70);
  int composed_count = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const std::size_t rank = rng.uniform_inclusive<std::size_t>(2, 3);
    std::vector<std::uint32_t> extents;
    for (std::size_t i = 0; i < rank; ++i) extents.push_back(rng.pick({1U, 2U, 3U, 4U, 6U}));
    const TensorShape a(extents);
    const auto first = random_mapping(rng, a);
    if (!first) continue;
    const TensorShape& b = first->second;
    const auto second = random_mapping(rng, b);
    if (!second) continue;
    const TensorShape& c = second->second;
    const auto composed = first->first.compose(second->first, a, b, c);
    // A refusal is not counted as a failure, since many random pairs have no single equivalent
    // mapping; only the pairs that do compose are checked.
    if (!composed) continue;
    ++composed_count;
    SCOPED_TRACE(zel_platform::debug_string(std::tuple(first->first, second->first, a, b, c)));
    expect_composition_exact(first->first, second->first, *composed, a, b, c);
    EXPECT_TRUE(composed->offsets.empty() || composed->offsets.back() != 0);
  }
  // Without this floor, a `compose` that refused everything would pass the test, as no pair would
  // ever be compared.
  EXPECT_GT(composed_count, 300);
}

TEST(Primitive, PlainValues) {
  const Primitive copy{Primitive::Copy{CoordinateMapping{{2}, std::nullopt}, true}};
  Primitive other = copy;
  EXPECT_EQ(copy, other);
  // Changing one flag in the copy must leave the original as it was and make the two unequal,
  // which shows that the flag takes part in comparison.
  other.get_if<Primitive::Copy>()->reuse_local = false;
  EXPECT_NE(copy, other);
  const Primitive sum{
      Primitive::Sum{1, operator_::ReductionStaging{operator_::ReductionStaging::Complete{}}}};
  EXPECT_THAT(sum, HasDebug("Sum { axis: 1, staging: Complete }"));
  const OperandWindow window{{{0, 2, 4}}};
  EXPECT_THAT(window, HasDebug("OperandWindow { entries: [Entry { axis: 0, start: 2, end: 4 }] }"));
}

}  // namespace
}  // namespace zel_codegen::mid::primitive
