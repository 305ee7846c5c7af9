// The matrix product that the whole-road checks plan, expand, project, pad and place: rows of the left
// operand split over the tiles, 64-column panels of the right operand over the tiles (test code only).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/low/initialization.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/place/mod.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::tests::gemm_road {

inline mid::layout::AxisTiling axis(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block,
                                    mid::layout::Padding padding, std::optional<std::uint16_t> stride) {
  using mid::layout::TensorAxis;
  return mid::layout::AxisTiling{
      TensorAxis{TensorAxis::FromEnd{from_end}}, partitions, 1, block, block, 1, padding, stride};
}

// Rows split over the tiles, 64-column blocks, in the left operand's lane order.
inline mid::layout::TensorFormat split_row_left(std::uint16_t tiles) {
  using namespace mid::layout;
  return TensorFormat{Precision{Precision::F16{}},
                      Layout{ElementOrder{ElementOrder::Amp{AmpOrder::Left}},
                             TensorTiling{tiles,
                                          1,
                                          {axis(2, tiles, 1, Padding::Reject, std::nullopt),
                                           axis(1, 1, 64, Padding::Zero, std::nullopt)}},
                             MemoryClass::Zel21Standard}};
}

// 64-column panels over the tiles, 64 × 16 blocks.
inline mid::layout::TensorFormat split_column_right(std::uint16_t tiles) {
  using namespace mid::layout;
  return TensorFormat{
      Precision{Precision::F16{}},
      Layout{
          ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{64, 16}}}},
          TensorTiling{
              tiles, 1, {axis(1, tiles, 64, Padding::Zero, 1), axis(2, 1, 64, Padding::Zero, std::nullopt)}},
          MemoryClass::Zel21Standard}};
}

struct PlacedGemm {
  std::shared_ptr<const low::graph::TileGraph> graph;
  low::LowProgram program;
  place::Placement placement;
};

// Plans left × right on `tiles` tiles with the operands' formats fixed, then expands, projects, reuses finite
// padding and places it in the whole data window, interleaved memory from `interleaved_offset`. With
// `only_tile_count`, the catalogue keeps the candidates of exactly `tiles` tiles. Every stage must succeed.
inline PlacedGemm place_gemm(std::uint16_t tiles, std::vector<std::uint32_t> left_shape,
                             std::vector<std::uint32_t> right_shape, bool only_tile_count,
                             std::uint32_t interleaved_offset = 0) {
  using zel_platform::check::unwrap;
  graph::ComputeGraph graph;
  const auto left =
      unwrap(graph.input("left", graph::GraphInputKind::Host, graph::TensorShape(std::move(left_shape))));
  const auto right = unwrap(
      graph.input("right", graph::GraphInputKind::Parameter, graph::TensorShape(std::move(right_shape))));
  (void)unwrap(graph.set_outputs(unwrap(graph.gemm(left, right, graph::GemmOptions{}))));
  mid::PipelineConfig config(tiles);
  if (only_tile_count) config = std::move(config).with_active_tile_counts(std::vector<std::uint16_t>{tiles});
  config.set_input_format(left, split_row_left(tiles));
  config.set_input_format(right, split_column_right(tiles));
  const mid::MidProgram program =
      unwrap(mid::planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));
  std::shared_ptr<const low::graph::TileGraph> tile_graph = unwrap(mid::expand_tiles(program));
  low::LowProgram projected = low::LowProgram::project(tile_graph, false);
  low::initialization::reuse_finite_padding(projected);
  place::Placement placement = unwrap(place::place_with_offset(
      projected,
      place::AddressPair{zel_platform::ZEL21_DATA_BASE, zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE},
      interleaved_offset));
  return {std::move(tile_graph), std::move(projected), std::move(placement)};
}

}  // namespace zel_codegen::tests::gemm_road
