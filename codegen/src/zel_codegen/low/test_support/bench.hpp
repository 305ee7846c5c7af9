// The tile graph that the projection and timeline benchmarks share: 1472 tiles, 64 exchange phases each
// sending a 64 × 64 F16 view of every tile's shard to the next tile; between two phases two GEMM runs and two
// contiguous 4 KiB local copies per tile; the last 32 phases inside one repeat of count 8 bound on every
// tile.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::low::test_support {

inline constexpr std::uint16_t kTiles = 1472;
inline constexpr std::uint32_t kPhases = 64;
inline constexpr std::uint32_t kRepeatedPhases = 32;
inline constexpr std::uint32_t kRepeatCount = 8;

[[nodiscard]] inline std::shared_ptr<const graph::TileGraph> timeline_graph(std::uint64_t seed) {
  namespace ts = test_support;
  using graph::BlockOperation;
  zel_platform::CheckRng rng(seed);
  auto tile_graph = std::make_shared<graph::TileGraph>();
  tile_graph->tile_count = kTiles;
  const auto type = ts::tensor(ts::kF16, ts::row_major(), {64, 64});
  const auto extents = ts::whole({64, 64});
  // Per tile: the sent shard, the received shard, the product.
  for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
    for (std::uint32_t k = 0; k < 3; ++k) {
      tile_graph->shards.push_back(ts::shard(3 * tile + k, static_cast<std::uint16_t>(tile), type, extents));
    }
  }
  const auto shard_of = [](std::uint32_t tile, std::uint32_t k) { return graph::BlockValueId{3 * tile + k}; };
  const mid::layout::TensorFormat format = type.format;
  const mid::operator_::TileKernelSpec gemm{mid::operator_::TileKernelSpec::Gemm{
      ts::kF16, mid::operator_::AccumulationPrecision::F32, {}, {}, 64, 64}};
  for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
    for (std::uint32_t k = 0; k < 2; ++k) {
      tile_graph->kernel_runs.push_back(
          graph::KernelRun(graph::WorkProvenance{}, gemm,
                           {graph::KernelOperand{{graph::ShardView{shard_of(tile, 0), extents}}},
                            graph::KernelOperand{{graph::ShardView{shard_of(tile, 1), extents}}}},
                           graph::ShardView{shard_of(tile, 2), extents},
                           call::KernelRequirements(gemm, {format, format}, format)));
      // A 4 KiB half of one shard into the other, the half drawn at random.
      const std::uint32_t half = 4096 * static_cast<std::uint32_t>(rng.uniform_inclusive(0U, 1U));
      tile_graph->local_copies.push_back(
          graph::LocalCopy{shard_of(tile, 1), half, shard_of(tile, 2), half, 4096, {}});
    }
  }
  for (std::uint32_t phase = 0; phase < kPhases; ++phase) {
    graph::ExchangePhase exchange{graph::ExchangePhaseId{phase}, {}, {}};
    exchange.transfers.reserve(kTiles);
    for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
      exchange.transfers.push_back(
          graph::LogicalExchange{graph::ShardView{shard_of(tile, 0), extents},
                                 {graph::ShardView{shard_of((tile + 1) % kTiles, 1), extents}},
                                 copy::CopyOrder::Semantic});
    }
    tile_graph->exchange_phases.push_back(std::move(exchange));
  }
  const auto interval = [](std::vector<BlockOperation>& operations) {
    for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
      const auto on = static_cast<std::uint16_t>(tile);
      for (std::uint32_t k = 0; k < 2; ++k) {
        operations.push_back(BlockOperation{BlockOperation::Compute{on, graph::KernelRunId{2 * tile + k}}});
        operations.push_back(BlockOperation{BlockOperation::Copy{on, graph::LocalCopyId{2 * tile + k}}});
      }
    }
  };
  auto& body = tile_graph->body.operations;
  for (std::uint32_t phase = 0; phase < kPhases - kRepeatedPhases; ++phase) {
    body.push_back(BlockOperation{BlockOperation::Exchange{graph::ExchangePhaseId{phase}}});
    interval(body);
  }
  graph::BlockRepeat repeat{
      graph::WorkProvenance{std::nullopt, std::nullopt, graph::WorkReason::Repeat}, kRepeatCount, {}, {}};
  for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
    repeat.bindings.push_back(graph::BlockRepeatBinding{static_cast<std::uint16_t>(tile), {}, {}, {}});
  }
  for (std::uint32_t phase = kPhases - kRepeatedPhases; phase < kPhases; ++phase) {
    repeat.body.operations.push_back(BlockOperation{BlockOperation::Exchange{graph::ExchangePhaseId{phase}}});
    interval(repeat.body.operations);
  }
  body.push_back(BlockOperation{BlockOperation::Repeat{std::move(repeat)}});
  return tile_graph;
}

// The operations a walk of the body visits once (a repeat body once, as the timeline walks it).
[[nodiscard]] inline std::size_t walked_operations(const graph::BlockRegion& region) {
  std::size_t count = 0;
  for (const graph::BlockOperation& operation : region.operations) {
    ++count;
    if (const auto* repeat = operation.get_if<graph::BlockOperation::Repeat>()) {
      count += walked_operations(repeat->repeat->body);
    }
  }
  return count;
}

}  // namespace zel_codegen::low::test_support
