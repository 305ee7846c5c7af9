// Factor views: reinterpret a tensor by moving a factor between two axes without moving data (head splitting
// is the forward view with split axis 2, merge axis 0 and factor = heads), and the geometry that maps a
// rectangular region of a view's output back onto its source.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zel_platform/record.hpp"

namespace zel_codegen::graph {
struct TensorShape;
}  // namespace zel_codegen::graph

namespace zel_codegen::graph::view {

// One half-open range [first, second) per axis, axis 0 first.
using AxisRange = std::pair<std::uint32_t, std::uint32_t>;

struct AxisFactorView {
  // Forward (`reversed` false): the split axis is divided by `factor` and the merge axis multiplied by it; an
  // output element with merge index n and split index c is the source element with merge index n / factor and
  // split index (n mod factor) * (split extent / factor) + c. Reversed: the exact inverse.
  std::uint64_t split_axis = 0;
  std::uint64_t merge_axis = 0;
  std::uint32_t factor = 0;
  bool reversed = false;

  AxisFactorView() = default;
  // The view that moves `by` from axis `split` into axis `merge` (forward unless `reverse`).
  AxisFactorView(std::uint64_t split, std::uint64_t merge, std::uint32_t by, bool reverse = false)
      : split_axis(split), merge_axis(merge), factor(by), reversed(reverse) {}

  // The shape seen through the view, or none when the factor is 0, the axes coincide or lie outside the
  // rank, the divided extent is not a multiple of the factor, or the multiplied extent passes 32 bits.
  [[nodiscard]] std::optional<TensorShape> output_shape(const TensorShape& source) const;

  // The source region holding exactly the elements of `slice` (a region of the view's output `output`), or
  // none when `output` is not this view of `source`, the slice is not one non-empty in-bounds range per
  // output axis, it covers more than one index of the merge axis, or (reversed) its split range crosses a
  // block of the source's split extent. A slice refused for one of the last two reasons may still be one
  // rectangle of the source (all merge indices that make up whole source rows, say): callers then move the
  // data another way.
  [[nodiscard]] std::optional<std::vector<AxisRange>> map_slice(const TensorShape& source,
                                                                const TensorShape& output,
                                                                std::span<const AxisRange> slice) const;

  ZEL_RECORD(AxisFactorView, split_axis, merge_axis, factor, reversed)
};

}  // namespace zel_codegen::graph::view

// TensorShape completes the declarations above; graph.hpp includes this header first for the view payload.
#include "zel_codegen/graph.hpp"
