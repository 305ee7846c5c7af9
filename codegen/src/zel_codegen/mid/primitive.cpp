/*
 * Merges two successive tensor copies into one when a single window and a single factor view can
 * read the same elements. Both entry points first work out the source's shape as its view shows
 * it, then test windows against that shape in overflow-checked 32-bit arithmetic. Composition is
 * built on the window test, which tells whether either copy pads; only then are views and offsets
 * combined. A pair that cannot be merged gives an empty result.
 */
#include "zel_codegen/mid/primitive.hpp"

#include <algorithm>

#include "zel_platform/arith.hpp"

namespace zel_codegen::mid::primitive {

using zel_codegen::graph::TensorShape;
using zel_codegen::graph::view::AxisFactorView;

namespace {

using zel_platform::checked_add;
using zel_platform::checked_mul;

// The source as the mapping's view shows it (the source itself without a view).
std::optional<TensorShape> viewed_shape(const std::optional<AxisFactorView>& view,
                                        const TensorShape& source) {
  if (!view) return source;
  return view->output_shape(source);
}

// Offset lists may be shorter than the rank, so an axis past the end of the list counts as offset
// 0.
std::uint32_t offset_at(std::span<const std::uint32_t> offsets, std::size_t axis) {
  return axis < offsets.size() ? offsets[axis] : 0;
}

}  // namespace

bool CoordinateMapping::fits(const CoordinateMapping& mapping, const TensorShape& source,
                             std::span<const std::uint32_t> extents) {
  const auto viewed = viewed_shape(mapping.view, source);
  if (!viewed) return false;
  const auto& bounds = viewed->dims;
  // The ranks must agree before the loop indexes `extents` and `bounds` together; surplus offsets
  // are refused even when they are zero.
  if (extents.size() != bounds.size() || mapping.offsets.size() > bounds.size()) return false;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const auto end = checked_add<std::uint32_t>(offset_at(mapping.offsets, i), extents[i]);
    if (!end || *end > bounds[i]) return false;
  }
  return true;
}

std::optional<CoordinateMapping> CoordinateMapping::compose(const CoordinateMapping& second,
                                                            const TensorShape& source,
                                                            const TensorShape& intermediate,
                                                            const TensorShape& output) const {
  const CoordinateMapping& first = *this;
  if (second.view && (second.view->reversed || (first.view && first.view->reversed))) return std::nullopt;
  // The first copy must not pad: padded zeros are not source elements.
  if (!fits(first, source, intermediate.dims)) return std::nullopt;

  const auto second_viewed = viewed_shape(second.view, intermediate);
  if (!second_viewed) return std::nullopt;
  const std::size_t rank = second_viewed->dims.size();
  const auto& output_extents = output.dims;
  if (output_extents.size() != rank || second.offsets.size() > rank) return std::nullopt;
  // An overflowing sum has to be refused here: `fits` answers false both for overflow and for
  // padding, and the branch below takes its false to mean padding.
  for (std::size_t k = 0; k < second.offsets.size(); ++k) {
    if (!checked_add<std::uint32_t>(second.offsets[k], output_extents[k])) return std::nullopt;
  }
  if (!fits(second, intermediate, output_extents)) {
    // The second copy pads; that composes only when the first copy is the whole viewed source.
    const auto first_viewed = viewed_shape(first.view, source);
    const bool whole =
        first_viewed && *first_viewed == intermediate &&
        std::all_of(first.offsets.begin(), first.offsets.end(), [](std::uint32_t o) { return o == 0; });
    if (!whole) return std::nullopt;
  }

  std::vector<std::uint32_t> offsets = first.offsets;
  if (offsets.size() < rank) offsets.resize(rank, 0);
  std::optional<AxisFactorView> view = first.view;
  if (second.view) {
    const auto& v2 = *second.view;
    const auto split = static_cast<std::size_t>(v2.split_axis);
    const auto merge = static_cast<std::size_t>(v2.merge_axis);
    if (!first.view) {
      // The first copy must keep the whole split axis; its offset on the merged axis counts in whole factors.
      if (source.dims[split] != intermediate.dims[split]) return std::nullopt;
      // One intermediate step along the merged axis spans `factor` viewed steps: offset 1 under a
      // factor of 2 becomes 2, because viewed row 2 lies in source row 1.
      const auto scaled = checked_mul<std::uint32_t>(offsets[merge], v2.factor);
      if (!scaled) return std::nullopt;
      offsets[merge] = *scaled;
      view = v2;
    } else {
      const auto& v1 = *first.view;
      if (v1.split_axis != v2.split_axis || v1.merge_axis != v2.merge_axis) return std::nullopt;
      if (offsets[split] != 0 || offsets[merge] != 0) return std::nullopt;
      const auto first_viewed = viewed_shape(first.view, source);
      if (!first_viewed || first_viewed->dims[split] != intermediate.dims[split]) return std::nullopt;
      // Splitting by 2 and then by 3 equals splitting by 6 only while the split axis is whole and
      // neither of the two axes is shifted, hence the checks above.
      const auto factor = checked_mul<std::uint32_t>(v1.factor, v2.factor);
      if (!factor) return std::nullopt;
      view = AxisFactorView{v1.split_axis, v1.merge_axis, *factor, false};
    }
  }
  for (std::size_t k = 0; k < second.offsets.size(); ++k) {
    const auto sum = checked_add<std::uint32_t>(offsets[k], second.offsets[k]);
    if (!sum) return std::nullopt;
    offsets[k] = *sum;
  }
  while (!offsets.empty() && offsets.back() == 0) offsets.pop_back();
  // With trailing zeros removed, {1, 0, 0} and {1} end up as the same value, and `is_identity` can
  // rely on an empty list.
  return CoordinateMapping{std::move(offsets), view};
}

}  // namespace zel_codegen::mid::primitive
