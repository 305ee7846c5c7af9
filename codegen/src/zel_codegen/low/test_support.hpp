// Small builders of hand-made tile-graph records for the tests and checks of the tile-graph modules.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/mid/layout.hpp"

namespace zel_codegen::low::test_support {

using graph::BlockValue;
using graph::BlockValueId;
using graph::ShardDefinition;
using graph::ShardView;
using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Precision;
using mid::layout::ShardExtent;
using mid::layout::TensorFormat;
using mid::layout::TensorTiling;
using mid::layout::TensorType;

inline const Precision kF8{Precision::F8F143{0}};
inline const Precision kF16{Precision::F16{}};
inline const Precision kF32{Precision::F32{}};

inline ElementOrder row_major() {
  return ElementOrder{ElementOrder::RowMajor{}};
}
inline ElementOrder amp(AmpOrder order) {
  return ElementOrder{ElementOrder::Amp{order}};
}
inline ElementOrder block_major(std::uint16_t row_block, std::uint16_t column_block) {
  return ElementOrder{
      ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{row_block, column_block}}}};
}
inline ElementOrder transposed_block_major(std::uint16_t row_block, std::uint16_t column_block) {
  return ElementOrder{
      ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::TransposedMatrix{row_block, column_block}}}};
}

// A one-tile layout without axis tilings in standard memory.
inline Layout layout(ElementOrder order) {
  return Layout{std::move(order), TensorTiling{1, 1, {}}, MemoryClass::Zel21Standard};
}
inline TensorFormat format(Precision precision, ElementOrder order) {
  return TensorFormat{std::move(precision), layout(std::move(order))};
}
inline TensorType tensor(Precision precision, ElementOrder order, std::vector<std::uint32_t> shape) {
  return TensorType{zel_codegen::graph::TensorShape(std::move(shape)),
                    format(std::move(precision), std::move(order))};
}

// Extents [0, n) without padding on every axis.
inline std::vector<ShardExtent> whole(const zel_codegen::graph::TensorShape::Extents& shape) {
  std::vector<ShardExtent> extents;
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    extents.push_back(ShardExtent{static_cast<std::uint16_t>(axis), 0, shape[axis], shape[axis]});
  }
  return extents;
}
// Extents from (start, logical_end, physical_end) triples, axes numbered in order.
inline std::vector<ShardExtent> extents(
    std::initializer_list<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> bounds) {
  std::vector<ShardExtent> result;
  std::uint16_t axis = 0;
  for (const auto& [start, logical_end, physical_end] : bounds) {
    result.push_back(ShardExtent{axis++, start, logical_end, physical_end});
  }
  return result;
}

inline BlockValue shard(std::uint32_t id, std::uint16_t tile, TensorType type,
                        std::vector<ShardExtent> extents,
                        ShardDefinition definition = ShardDefinition{
                            ShardDefinition::Value{mid::MidValueId{0}}}) {
  return BlockValue{BlockValueId{id}, tile, std::make_shared<const TensorType>(std::move(type)),
                    std::move(extents), std::move(definition)};
}
// Gives `record` a tensor type of its own, changed by `edit` (shards share their types).
template <class Edit>
void edit_tensor_type(BlockValue& record, Edit edit) {
  TensorType type = *record.tensor_type;
  edit(type);
  record.tensor_type = std::make_shared<const TensorType>(std::move(type));
}
// Gives `record` extents of its own, changed by `edit` (shards share their extents).
template <class Edit>
void edit_extents(BlockValue& record, Edit edit) {
  graph::ShardExtents extents = record.extents;
  edit(extents);
  record.extents = std::move(extents);
}
// The view of a shard over all its extents.
inline ShardView full_view(const BlockValue& value) {
  return ShardView{value.id, value.extents};
}

}  // namespace zel_codegen::low::test_support
