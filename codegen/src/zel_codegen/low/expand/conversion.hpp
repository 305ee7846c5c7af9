// The copy pairs and the materialisation batch that the copy steps of the tile-graph builder fill
// (`prepare_copy_tensor`, `prepare_mapped_views`) and that `append_materialization` emits.
#pragma once

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "zel_codegen/low/copy.hpp"
#include "zel_codegen/low/expand/reduce.hpp"
#include "zel_codegen/low/graph.hpp"

namespace zel_codegen::low::expand::conversion {

// A source view and a destination view that hold the same tensor elements, each in its value's coordinates.
using CopyPair = std::pair<graph::ShardView, graph::ShardView>;

// The bytes of the cross-tile pairs from one source shard to one destination shard that are not whole words:
// the source spans in pair order, and the destination spans they fill.
struct PackedRoute {
  std::vector<storage::ByteSpan> source;
  std::vector<storage::ByteSpan> target;
};

// What becomes of a same-tile pair whose source view a multicast already sends to other tiles. Joining the
// multicast moves it with the exchange, but an exchange from a tile to itself holds both ends in whole memory
// elements of their own; a local copy takes no such room.
enum class SameTilePairs : std::uint8_t { JoinMulticast, LocalCopy };

// The work of a run of independent copies, emitted at once so that all their transfers share one exchange
// phase. An empty batch is valid and emits nothing.
struct MaterializationBatch {
  // Same-tile copies into staging shards: emitted before the exchange phase.
  std::vector<std::pair<std::uint16_t, graph::LocalCopy>> staging_copies;
  // Same-tile copies into final destinations, staging-to-destination copies and held-back pairs that joined
  // no multicast: emitted after the exchange phase.
  std::vector<std::pair<std::uint16_t, graph::LocalCopy>> final_copies;
  // Kernel runs that convert a staging shard into its destination: emitted last.
  std::vector<std::pair<std::uint16_t, graph::KernelRun>> conversion_kernels;
  // Same-tile pairs held back so that they can join an existing multicast of the same source.
  std::vector<std::tuple<graph::ShardView, graph::ShardView, copy::CopyOrder>> pending_local_pairs;
  // Cross-tile transfers by order; destination lists keep insertion order until emission sorts them.
  MulticastMap semantic_multicasts;
  MulticastMap physical_multicasts;

  [[nodiscard]] bool empty() const noexcept {
    return staging_copies.empty() && final_copies.empty() && conversion_kernels.empty() &&
           pending_local_pairs.empty() && semantic_multicasts.empty() && physical_multicasts.empty();
  }
};

}  // namespace zel_codegen::low::expand::conversion
