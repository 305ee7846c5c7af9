/*
 * Computes the shape seen through a factor view and maps a rectangle of that shape back to the
 * source rectangle holding the same elements. map_slice calls output_shape first, and its later
 * divisions and axis lookups rely on that call having refused a zero factor and axes outside the
 * rank. Neither method keeps state, and both answer nullopt where a 32-bit result would wrap.
 */
#include "zel_codegen/graph/view.hpp"

#include <limits>

#include "zel_codegen/graph.hpp"
#include "zel_platform/arith.hpp"

namespace zel_codegen::graph::view {

using zel_platform::checked_add;
using zel_platform::checked_mul;

std::optional<TensorShape> AxisFactorView::output_shape(const TensorShape& source) const {
  if (factor == 0 || split_axis == merge_axis || split_axis >= source.rank() || merge_axis >= source.rank()) {
    return std::nullopt;
  }
  // Reversing only swaps the two roles. With split 2, merge 0 and factor 3, {2, 4, 12} becomes {6,
  // 4, 4}; the reversed view divides axis 0 of {6, 4, 4} and multiplies axis 2, giving {2, 4, 12}
  // again.
  const std::uint64_t divided = reversed ? merge_axis : split_axis;
  const std::uint64_t multiplied = reversed ? split_axis : merge_axis;
  if (source[divided] % factor != 0) return std::nullopt;
  const auto grown = checked_mul<std::uint32_t>(source[multiplied], factor);
  if (!grown.has_value()) return std::nullopt;
  TensorShape output = source;
  output.dims[divided] = source[divided] / factor;
  output.dims[multiplied] = *grown;
  return output;
}

std::optional<std::vector<AxisRange>> AxisFactorView::map_slice(const TensorShape& source,
                                                                const TensorShape& output,
                                                                std::span<const AxisRange> slice) const {
  const auto expected_output = output_shape(source);
  if (!expected_output.has_value() || !(*expected_output == output)) return std::nullopt;
  if (slice.size() != output.rank()) return std::nullopt;
  for (std::size_t axis = 0; axis < slice.size(); ++axis) {
    const auto [start, end] = slice[axis];
    if (!(start < end) || end > output[axis]) return std::nullopt;
  }
  // output_shape succeeded, so both axes are below the rank and the factor is nonzero.
  const AxisRange merge_range = slice[merge_axis];
  if (merge_range.second != merge_range.first + 1) return std::nullopt;  // exactly one merge index
  const AxisRange split_range = slice[split_axis];
  std::vector<AxisRange> mapped(slice.begin(), slice.end());

  if (!reversed) {
    // For source {2, 4, 12} and factor 3, merge index 4 lies in source index 4 / 3 = 1 at offset
    // (4 % 3) * 4 = 4, so split range [1, 3) maps to [5, 7).
    const std::uint32_t n = merge_range.first;
    mapped[merge_axis] = {n / factor, n / factor + 1};
    const auto offset = checked_mul<std::uint32_t>(n % factor, output[split_axis]);
    if (!offset.has_value()) return std::nullopt;
    const auto start = checked_add<std::uint32_t>(split_range.first, *offset);
    const auto end = checked_add<std::uint32_t>(split_range.second, *offset);
    if (!start.has_value() || !end.has_value()) return std::nullopt;
    mapped[split_axis] = {*start, *end};
    return mapped;
  }

  // Reversed: the output's split axis holds `factor` consecutive blocks of the source's split extent C.
  const std::uint32_t c = source[split_axis];  // nonzero: the output range on this axis is non-empty
  const auto [a, b] = split_range;
  // b is exclusive, so b - 1 is the last index covered. With c = 4, [5, 7) stays in block 1, while
  // [3, 5) touches blocks 0 and 1 and is refused.
  if (a / c != (b - 1) / c) return std::nullopt;
  const std::uint32_t q = a / c;
  // b % c would give 0 for a range ending on a block boundary: with c = 4, [4, 8) must become [0,
  // 4).
  mapped[split_axis] = {a % c, (b - 1) % c + 1};
  const auto scaled = checked_mul<std::uint32_t>(merge_range.first, factor);
  if (!scaled.has_value()) return std::nullopt;
  const auto index = checked_add<std::uint32_t>(*scaled, q);
  // The largest 32-bit index is refused because the exclusive end, index + 1, would wrap to 0.
  if (!index.has_value() || *index == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  mapped[merge_axis] = {*index, *index + 1};
  return mapped;
}

}  // namespace zel_codegen::graph::view
