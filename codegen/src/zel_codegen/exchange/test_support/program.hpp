// Hand-built placed programs for the tests and benchmarks of transfer preparation and exchange lowering:
// one-axis f32 shards in row-major order, each placed at an address chosen by the test.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zel_codegen/exchange/prepare.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/low/test_support.hpp"

namespace zel_codegen::exchange::test_support {

struct PlacedProgram {
  low::graph::TileGraph graph;
  ShardAddresses addresses;
  std::vector<low::RepeatRun> repeat_runs;

  explicit PlacedProgram(std::uint16_t tile_count) { graph.tile_count = tile_count; }

  // A shard of `elements` values (f32 unless told) on `tile`, placed at `address` unless none.
  low::graph::BlockValueId add_shard(
      std::uint16_t tile, std::uint32_t elements, std::optional<std::uint32_t> address,
      low::graph::ShardDefinition definition = low::graph::ShardDefinition{low::graph::ShardDefinition::Value{
          mid::MidValueId{0}}},
      const mid::layout::Precision& precision = low::test_support::kF32) {
    return add_tensor(tile, low::test_support::tensor(precision, low::test_support::row_major(), {elements}),
                      address, std::move(definition));
  }
  // A shard holding all of `type` on `tile`, placed at `address` unless none.
  low::graph::BlockValueId add_tensor(std::uint16_t tile, mid::layout::TensorType type,
                                      std::optional<std::uint32_t> address,
                                      low::graph::ShardDefinition definition = low::graph::ShardDefinition{
                                          low::graph::ShardDefinition::Value{mid::MidValueId{0}}}) {
    const auto id = static_cast<std::uint32_t>(graph.shards.size());
    std::vector<mid::layout::ShardExtent> extents = low::test_support::whole(type.shape.dims);
    graph.shards.push_back(
        low::test_support::shard(id, tile, std::move(type), std::move(extents), std::move(definition)));
    if (address) addresses.assign(low::graph::BlockValueId{id}, *address);
    return low::graph::BlockValueId{id};
  }

  // Elements [start, end) of a shard.
  [[nodiscard]] static low::graph::ShardView view(low::graph::BlockValueId shard, std::uint32_t start,
                                                  std::uint32_t end) {
    return low::graph::ShardView{shard, {mid::layout::ShardExtent{0, start, end, end}}};
  }
  // The whole shard.
  [[nodiscard]] low::graph::ShardView whole(low::graph::BlockValueId shard) const {
    return low::test_support::full_view(graph.shard(shard));
  }

  low::graph::ExchangePhaseId add_phase(std::vector<low::graph::LogicalExchange> exchanges) {
    const low::graph::ExchangePhaseId id{static_cast<std::uint32_t>(graph.exchange_phases.size())};
    graph.exchange_phases.push_back({.id = id, .provenance = {}, .transfers = std::move(exchanges)});
    return id;
  }

  // The per-tile program: one empty work list per tile and the repeat runs.
  [[nodiscard]] low::LowProgram program() const {
    std::vector<low::TileWorkList> tiles;
    for (std::uint16_t tile = 0; tile < graph.tile_count; ++tile) tiles.push_back({.tile = tile, .work = {}});
    return low::LowProgram(std::make_shared<low::graph::TileGraph>(graph), std::move(tiles), repeat_runs);
  }
};

[[nodiscard]] inline low::graph::LogicalExchange logical_exchange(
    low::graph::ShardView source, std::vector<low::graph::ShardView> destinations) {
  return {.source = std::move(source),
          .destinations = std::move(destinations),
          .order = low::copy::CopyOrder::Semantic};
}

}  // namespace zel_codegen::exchange::test_support
