#include "zel_codegen/graph/view.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "zel_codegen/graph.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::graph::view {
namespace {

using Coordinates = std::vector<std::uint32_t>;
using Region = std::vector<AxisRange>;

TEST(AxisFactorView, OutputShape) {
  const TensorShape source{2, 4, 12};
  EXPECT_EQ(AxisFactorView(2, 0, 3).output_shape(source), (TensorShape{6, 4, 4}));
  EXPECT_EQ(AxisFactorView(2, 0, 3, true).output_shape(TensorShape{6, 4, 4}), source);
  EXPECT_EQ(AxisFactorView(0, 2, 2).output_shape(source), (TensorShape{1, 4, 24}));
  // A zero extent on the divided axis is a multiple of every factor.
  EXPECT_EQ(AxisFactorView(2, 0, 7).output_shape(TensorShape{2, 4, 0}), (TensorShape{14, 4, 0}));
  EXPECT_EQ(AxisFactorView(2, 0, 3).output_shape(TensorShape{4294967295u, 4, 12}), std::nullopt);
  EXPECT_EQ(AxisFactorView(2, 0, 3).output_shape(TensorShape{1431655765u, 4, 12}),
            (TensorShape{4294967295u, 4, 4}));
  EXPECT_EQ(AxisFactorView(2, 0, 3, true).output_shape(source), std::nullopt);  // 2 is not divisible by 3
}

TEST(AxisFactorView, MapSliceExamples) {
  const AxisFactorView forward(2, 0, 3);
  const TensorShape source{2, 4, 12};
  const TensorShape output{6, 4, 4};
  EXPECT_EQ(forward.map_slice(source, output, Region{{4, 5}, {0, 4}, {1, 3}}),
            (Region{{1, 2}, {0, 4}, {5, 7}}));
  // The output must be exactly this view of the source, and the slice must have one range per axis.
  EXPECT_EQ(forward.map_slice(source, TensorShape{6, 4, 5}, Region{{4, 5}, {0, 4}, {1, 3}}), std::nullopt);
  EXPECT_EQ(forward.map_slice(source, output, Region{{4, 5}, {0, 4}}), std::nullopt);

  const AxisFactorView reversed(2, 0, 3, true);
  EXPECT_EQ(reversed.map_slice(output, source, Region{{1, 2}, {0, 4}, {5, 7}}),
            (Region{{4, 5}, {0, 4}, {1, 3}}));
  EXPECT_EQ(reversed.map_slice(output, source, Region{{1, 2}, {0, 4}, {3, 5}}), std::nullopt);  // two blocks
  EXPECT_EQ(reversed.map_slice(output, source, Region{{0, 2}, {0, 4}, {0, 4}}), std::nullopt);
}

// The source coordinates of an output element: forward, merge index n and split index c come from source
// merge n / F and split (n mod F) * s + c (s the output's split extent); reversed, the inverse.
Coordinates source_of(const AxisFactorView& view, const TensorShape& source, const TensorShape& output,
                      Coordinates at) {
  const std::uint32_t f = view.factor;
  if (!view.reversed) {
    const std::uint32_t n = at[view.merge_axis];
    at[view.merge_axis] = n / f;
    at[view.split_axis] = (n % f) * output[view.split_axis] + at[view.split_axis];
  } else {
    const std::uint32_t c = source[view.split_axis];
    const std::uint32_t a = at[view.split_axis];
    at[view.merge_axis] = at[view.merge_axis] * f + a / c;
    at[view.split_axis] = a % c;
  }
  return at;
}

// Every region of `output` (all combinations of non-empty ranges), compared with the images of its elements.
// A mapped region is exactly the set of images; a region on one merge index whose images fill their bounding
// box is always mapped (regions over several merge indices, or reversed over several source blocks of the
// split axis, are refused even when rectangular).
void check_every_region(const AxisFactorView& view, const TensorShape& source) {
  const auto output = view.output_shape(source);
  ASSERT_TRUE(output.has_value());
  std::vector<std::vector<AxisRange>> ranges(output->rank());
  for (std::size_t axis = 0; axis < output->rank(); ++axis) {
    for (std::uint32_t start = 0; start < (*output)[axis]; ++start) {
      for (std::uint32_t end = start + 1; end <= (*output)[axis]; ++end)
        ranges[axis].emplace_back(start, end);
    }
  }
  std::vector<std::size_t> choice(output->rank(), 0);
  while (true) {
    Region region;
    for (std::size_t axis = 0; axis < choice.size(); ++axis) region.push_back(ranges[axis][choice[axis]]);

    std::set<Coordinates> images;
    Coordinates at(region.size());
    const auto visit = [&](auto&& self, std::size_t axis) -> void {
      if (axis == region.size()) {
        images.insert(source_of(view, source, *output, at));
        return;
      }
      for (std::uint32_t i = region[axis].first; i < region[axis].second; ++i) {
        at[axis] = i;
        self(self, axis + 1);
      }
    };
    visit(visit, 0);
    Region box(region.size(), {UINT32_MAX, 0});
    for (const Coordinates& image : images) {
      for (std::size_t axis = 0; axis < image.size(); ++axis) {
        box[axis].first = std::min(box[axis].first, image[axis]);
        box[axis].second = std::max(box[axis].second, image[axis] + 1);
      }
    }
    std::uint64_t volume = 1;
    for (const AxisRange& range : box) volume *= range.second - range.first;
    const bool rectangular = volume == images.size();
    const std::uint32_t block = source[view.split_axis];
    const AxisRange split = region[view.split_axis];
    const bool mappable = region[view.merge_axis].second == region[view.merge_axis].first + 1 &&
                          (!view.reversed || split.first / block == (split.second - 1) / block);
    const auto mapped = view.map_slice(source, *output, region);
    if (mapped.has_value() || (rectangular && mappable)) {
      ASSERT_TRUE(rectangular && mappable) << zel_platform::debug_string(region);
      ASSERT_EQ(mapped, std::optional<Region>(box)) << zel_platform::debug_string(region);
    }

    std::size_t axis = 0;
    while (axis < choice.size() && ++choice[axis] == ranges[axis].size()) choice[axis++] = 0;
    if (axis == choice.size()) break;
  }
}

TEST(AxisFactorView, MapSliceMatchesTheElementCorrespondenceOnEveryRegion) {
  const TensorShape source{2, 3, 6};
  for (std::uint64_t split = 0; split < 3; ++split) {
    for (std::uint64_t merge = 0; merge < 3; ++merge) {
      if (split == merge) continue;
      for (const std::uint32_t factor : {1u, 2u, 3u, 6u}) {
        for (const bool reversed : {false, true}) {
          const AxisFactorView view(split, merge, factor, reversed);
          if (!view.output_shape(source).has_value()) continue;
          SCOPED_TRACE(zel_platform::debug_string(view));
          check_every_region(view, source);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zel_codegen::graph::view
