// The prepared work of a batch of independent parallel-reduction sums, between `prepare_sum` and
// `append_sum_batch` of the tile-graph builder.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "zel_codegen/low/graph.hpp"

namespace zel_codegen::low::expand {

// One multicast per key: the source view and its destination views.
using MulticastMap = std::map<graph::ShardView, std::vector<graph::ShardView>>;

struct SumBatch {
  // Before everything else: the cleared tails of padded buffers, then the pieces packed for sending.
  std::vector<std::pair<std::uint16_t, graph::KernelRun>> clears;
  std::vector<std::pair<std::uint16_t, graph::LocalCopy>> staging_copies;
  std::vector<MulticastMap> exchanges;                                           // one map per round
  std::vector<std::pair<std::uint16_t, graph::LocalCopy>> packing_copies;        // before round 0's kernels
  std::vector<std::vector<std::pair<std::uint16_t, graph::KernelRun>>> kernels;  // one list per round
  std::vector<std::pair<std::uint16_t, graph::LocalCopy>> result_copies;
};

}  // namespace zel_codegen::low::expand
