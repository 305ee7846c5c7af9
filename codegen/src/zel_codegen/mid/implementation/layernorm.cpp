// Split layer normalisation: each tile computes the two moments of its part of the feature axis, the partial
// moments of a row are gathered onto every tile of that row, and each tile normalises its part.
#include <algorithm>

#include "zel_codegen/mid/implementation/detail.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::mid::implementation {

using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::OperatorPlan;
using zel_codegen::mid::operator_::TileKernelSpec;

using detail::fit16;
using detail::from_start;
using layout::AxisTiling;
using layout::TensorAxis;
using operator_::OperatorDispatch;

std::optional<MidValueId> Builder::layernorm(const OperatorPlan& plan, const TensorType& output) {
  const std::uint16_t parts = plan.dispatch.get_if<OperatorDispatch::LayerNorm>()->parts;
  const std::size_t rank = output.shape.rank();
  if (parts < 2 || rank == 0) return std::nullopt;
  const std::uint64_t features = output.shape[rank - 1];
  if (features % (4 * std::uint64_t{parts}) != 0) return std::nullopt;
  ZEL_ENSURE(input_count_ >= 3, "layer normalisation needs its input, scale and shift");

  auto inputs = inputs_like_output(3, output);
  if (!inputs) return std::nullopt;

  // Partial moments [..., parts, 2] tiled like the output, a cut of the features becoming a cut of the parts.
  TensorType moments = output;
  moments.shape.dims.back() = parts;
  moments.shape.dims.push_back(2);
  moments.format.precision = layout::Precision{layout::Precision::F32{}};
  for (AxisTiling& tiling : moments.format.layout.tiling.axes) {
    const auto named = tiling.axis.index_in(rank);
    if (!named) return std::nullopt;
    tiling.axis = from_start(*named);
    if (*named == rank - 1) {
      // One part per partition: a padding multiple inherited from the features would pad the parts and move
      // them onto the wrong tiles.
      tiling.block_size = 1;
      tiling.padding_multiple = 1;
      tiling.shard_padding_multiple = 1;
    }
  }
  const MidValueId partial =
      compute({(*inputs)[0]}, moments, TileKernelSpec{TileKernelSpec::LayerNormMoments{}}, std::nullopt,
              std::nullopt);

  // Every tile of a row gets all partial moments of that row.
  TensorType gathered = std::move(moments);
  auto& axes = gathered.format.layout.tiling.axes;
  const TensorAxis feature_axis = from_start(rank - 1);
  axes.erase(std::remove_if(axes.begin(), axes.end(),
                            [&](const AxisTiling& tiling) { return tiling.axis == feature_axis; }),
             axes.end());
  const auto replicas = fit16(std::uint64_t{gathered.format.layout.tiling.replicas} * parts);
  if (!replicas) return std::nullopt;
  gathered.format.layout.tiling.replicas = *replicas;
  const MidValueId all_moments = materialize(partial, gathered, {}, true);

  return compute({(*inputs)[0], (*inputs)[1], (*inputs)[2], all_moments}, output,
                 TileKernelSpec{TileKernelSpec::LayerNormApply{parts}}, std::nullopt, std::nullopt);
}

}  // namespace zel_codegen::mid::implementation
