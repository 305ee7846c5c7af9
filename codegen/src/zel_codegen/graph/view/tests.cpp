// Named checks of factor views: rejection of invalid views and of slices that do not map back to one
// rectangle.
#include <array>
#include <cstdint>
#include <optional>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/graph/view.hpp"
#include "zel_platform/check.hpp"

namespace {

using zel_codegen::graph::TensorShape;
using zel_codegen::graph::view::AxisFactorView;
using zel_codegen::graph::view::AxisRange;

}  // namespace

ZEL_CHECK(graph::view::tests, factor_views_reject_invalid_shapes_and_nonrectangular_slices) {
  const TensorShape source{2, 4, 12};
  const std::array<AxisFactorView, 5> invalid{
      AxisFactorView(2, 0, 0, false),  // zero factor
      AxisFactorView(2, 2, 3, false),  // the axes coincide
      AxisFactorView(3, 0, 3, false),  // split axis outside the rank
      AxisFactorView(2, 3, 3, false),  // merge axis outside the rank
      AxisFactorView(2, 0, 5, false),  // 12 is not divisible by 5
  };
  for (const AxisFactorView& view : invalid) {
    ZEL_ASSERT(!view.output_shape(source).has_value(), "{:?} gives an output shape", view);
  }

  const AxisFactorView view(2, 0, 3, false);
  const TensorShape output = zel_platform::check::unwrap(view.output_shape(source));
  ZEL_ASSERT_EQ(output, (TensorShape{6, 4, 4}));
  const std::array<std::array<AxisRange, 3>, 4> refused_slices{{
      {{{0, 2}, {0, 4}, {0, 4}}},  // two merge indices: not one source rectangle
      {{{6, 7}, {0, 4}, {0, 4}}},  // beyond the merged extent 6
      {{{0, 1}, {2, 1}, {0, 4}}},  // an empty range
      {{{0, 1}, {0, 4}, {0, 5}}},  // beyond the extent 4 of axis 2
  }};
  for (const auto& slice : refused_slices) {
    ZEL_ASSERT(!view.map_slice(source, output, slice).has_value(), "slice {:?} maps back",
               zel_platform::debug(slice));
  }

  ZEL_ASSERT(!view.output_shape(TensorShape{4294967295u, 4, 12}).has_value(), "the merged extent overflows");
}
