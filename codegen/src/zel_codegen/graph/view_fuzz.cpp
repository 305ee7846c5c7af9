// Fuzz driver of the view geometry (`AxisFactorView::output_shape`, `AxisFactorView::map_slice`,
// `AxisSlice::output_shape`). Each case draws a source shape (rank 0 to 4, extents from 0 to 2^32 - 1), a
// factor view and a slice (axes from the whole 64-bit range, factors from 0 to 2^32 - 1) and a region of the
// view's output (mostly valid, sometimes empty, past the extents, of the wrong rank or against another
// output shape). Properties:
// - no crash, no sanitizer report, every call within the case's time limit;
// - `output_shape` of either record is what an independent model of its rule gives;
// - `map_slice` refuses exactly where its contract says (the output is not this view of the source, the
//   region is not one non-empty in-bounds range per axis, covers more than one merge index, or, reversed,
//   crosses a block of the source's split extent); a mapped region lies inside the source, has the region's
//   volume, and holds the source element of every sampled element of the region (its corners and random
//   ones), so that being the same volume it holds exactly the region's elements.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/graph/view.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/fuzz.hpp"

namespace zel_codegen::graph::view::geometry_fuzz {
namespace {

using zel_platform::CheckRng;
using Coordinates = std::vector<std::uint32_t>;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t draw_extent(CheckRng& rng) {
  switch (rng.uniform_inclusive(0, 9)) {
    case 0:
      return rng.pick({0U, 4294967295U, 2147483648U, 65536U, 4294967294U});
    case 1:
      return rng.uniform_inclusive(1U, 1000000U);
    default:
      return rng.pick({1U, 2U, 3U, 4U, 6U, 8U, 12U, 16U, 24U});
  }
}

std::optional<std::vector<std::uint32_t>> model_output(const AxisFactorView& v, const TensorShape& source) {
  if (v.factor == 0 || v.split_axis == v.merge_axis || v.split_axis >= source.rank() ||
      v.merge_axis >= source.rank()) {
    return std::nullopt;
  }
  const std::size_t divided = v.reversed ? v.merge_axis : v.split_axis;
  const std::size_t multiplied = v.reversed ? v.split_axis : v.merge_axis;
  if (source[divided] % v.factor != 0 || std::uint64_t{source[multiplied]} * v.factor > kU32Max) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> output(source.dims.begin(), source.dims.end());
  output[divided] /= v.factor;
  output[multiplied] *= v.factor;
  return output;
}

// The source element of output element `at`: forward, merge index n and split index c come from source
// merge n / F and split (n mod F) * s + c (s the output's split extent); reversed, the inverse.
Coordinates source_of(const AxisFactorView& v, const TensorShape& source, const TensorShape& output,
                      Coordinates at) {
  if (!v.reversed) {
    const std::uint32_t n = at[v.merge_axis];
    at[v.merge_axis] = n / v.factor;
    at[v.split_axis] = (n % v.factor) * output[v.split_axis] + at[v.split_axis];
  } else {
    const std::uint32_t c = source[v.split_axis];
    const std::uint32_t a = at[v.split_axis];
    at[v.merge_axis] = at[v.merge_axis] * v.factor + a / c;
    at[v.split_axis] = a % c;
  }
  return at;
}

void one_case(CheckRng& rng) {
  TensorShape source;
  for (std::size_t i = rng.uniform_inclusive<std::size_t>(0, 4); i > 0; --i)
    source.dims.push_back(draw_extent(rng));
  const auto axis = [&] {
    return rng.uniform_inclusive(0, 9) == 0
               ? rng.pick({std::uint64_t{7}, std::uint64_t{1} << 40, ~std::uint64_t{0}})
               : rng.uniform_inclusive<std::uint64_t>(0, 3);
  };
  const std::uint32_t factor = rng.uniform_inclusive(0, 4) == 0
                                   ? rng.pick({0U, 4294967295U, 65536U, rng.next_u32()})
                                   : rng.pick({1U, 2U, 3U, 4U, 6U});
  const AxisFactorView v(axis(), axis(), factor, rng.coin());
  const AxisSlice slice{axis(), rng.coin() ? 0U : rng.next_u32(), rng.pick({0U, 1U, 2U, rng.next_u32()})};
  SCOPED_TRACE(fmt::format("source {} view {} slice {}", zel_platform::debug_string(source),
                           zel_platform::debug_string(v), zel_platform::debug_string(slice)));

  const auto sliced = slice.output_shape(source);
  bool slice_fits = slice.length != 0 && slice.axis < source.rank() &&
                    std::uint64_t{slice.start} + slice.length <= source[slice.axis];
  EXPECT_EQ(sliced.has_value(), slice_fits);
  if (sliced && slice_fits) {
    TensorShape expected = source;
    expected.dims[slice.axis] = slice.length;
    EXPECT_EQ(*sliced, expected);
  }

  const auto output = v.output_shape(source);
  const auto expected_output = model_output(v, source);
  ASSERT_EQ(output.has_value(), expected_output.has_value());
  if (!output) return;
  EXPECT_EQ(std::vector<std::uint32_t>(output->dims.begin(), output->dims.end()), *expected_output);

  // A region of the output, mostly one merge index wide and inside one source block.
  std::vector<AxisRange> region;
  bool valid = true;
  for (std::size_t a = 0; a < output->rank(); ++a) {
    const std::uint32_t extent = (*output)[a];
    std::uint32_t start = extent == 0 ? 0 : rng.uniform(0U, extent);
    std::uint32_t end =
        start + (extent == 0 ? 0 : rng.uniform_inclusive(1U, std::min<std::uint32_t>(extent - start, 5)));
    if (a == v.merge_axis && rng.coin()) end = start + 1;
    if (rng.uniform_inclusive(0, 15) == 0)
      end = rng.coin()
                ? start
                : static_cast<std::uint32_t>(std::min<std::uint64_t>(kU32Max, std::uint64_t{extent} + 1));
    valid = valid && start < end && end <= extent;
    region.emplace_back(start, end);
  }
  TensorShape claimed = *output;
  if (rng.uniform_inclusive(0, 15) == 0 && claimed.rank() > 0) {
    claimed.dims[0] ^= 1;
  }
  if (rng.uniform_inclusive(0, 15) == 0) {
    region.emplace_back(0, 1);
    valid = false;
  }
  const bool same_output = claimed == *output;
  const auto mapped = v.map_slice(source, claimed, region);
  if (!same_output || !valid) {
    EXPECT_EQ(mapped, std::nullopt);
    return;
  }
  const AxisRange merge = region[v.merge_axis];
  const AxisRange split = region[v.split_axis];
  bool contract = merge.second == merge.first + 1;
  if (v.reversed) {
    const std::uint32_t block = source[v.split_axis];
    contract = contract && split.first / block == (split.second - 1) / block;
  }
  ASSERT_EQ(mapped.has_value(), contract) << zel_platform::debug_string(region);
  if (!mapped) return;
  ASSERT_EQ(mapped->size(), region.size());
  unsigned __int128 volume = 1;
  unsigned __int128 mapped_volume = 1;
  for (std::size_t a = 0; a < region.size(); ++a) {
    volume *= region[a].second - region[a].first;
    const AxisRange& range = (*mapped)[a];
    EXPECT_LT(range.first, range.second);
    EXPECT_LE(range.second, source[a]);
    mapped_volume *= range.second - range.first;
  }
  EXPECT_TRUE(volume == mapped_volume);
  for (int sample = 0; sample < 16; ++sample) {
    Coordinates at(region.size());
    for (std::size_t a = 0; a < region.size(); ++a) {
      at[a] = sample == 0   ? region[a].first
              : sample == 1 ? region[a].second - 1
                            : rng.uniform(region[a].first, region[a].second);
    }
    const Coordinates image = source_of(v, source, *output, at);
    for (std::size_t a = 0; a < image.size(); ++a) {
      EXPECT_GE(image[a], (*mapped)[a].first) << zel_platform::debug_string(at);
      EXPECT_LT(image[a], (*mapped)[a].second) << zel_platform::debug_string(at);
    }
  }
}

TEST(ViewFuzz, FactorViewsAndSlices) {
  const auto report =
      zel_platform::fuzz::run("graph.view", one_case, {.case_limit = std::chrono::seconds(10)});
  EXPECT_GT(report.cases, 0U);
}

}  // namespace
}  // namespace zel_codegen::graph::view::geometry_fuzz
