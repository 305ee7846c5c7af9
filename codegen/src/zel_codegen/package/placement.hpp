// Tile mapping, under the module name `package::placement`: it renumbers logical tiles and never assigns
// memory, unlike the place/ stage (tile-memory placement, whose result is `place::Placement`).
//
// Renumbering the tiles of an expanded program by a permutation (`map_tiles`), counting how
// often each exchange phase runs (`count_exchanges`), and pricing a placed program with the exchange traffic
// model, optionally searching a small family of block-transpose permutations for one that lowers the
// modelled exchange cost (`model_mapping`).
//
// Where the mapping model lives: the choice is made here, in the stage that selects finalists (execution
// counts, the block-transpose candidates, the comparison and the modelled program cycles); the price of each
// exchange phase under a candidate is `exchange::traffic::MappingTraffic`, which stands in the exchange stage
// because it is built on that stage's transfer preparation (`exchange/prepare`), the same one exchange
// lowering uses. Calls run one way: selection → `model_mapping` → the traffic model and the program timeline.
//
// A mapping has one entry per tile of the graph: tile t becomes tile mapping[t]. `model_mapping` only reads
// the program and may run for several programs at once; the traffic model prices phases in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "zel_codegen/exchange/traffic.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/package/mod.hpp"
#include "zel_codegen/place/mod.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::package::placement {

using TileMapping = std::vector<std::uint16_t>;

// Applies `mapping` to every shard, operation and repeat binding of the graph. No mapping leaves the graph
// untouched. A mapping that is not a permutation of 0 to tile_count - 1 fails with `Invalid` and changes
// nothing. The edit goes through `low::graph::edit_tile_graph`: a graph that another holder shares is copied
// first; a sole holder's graph is edited in place.
[[nodiscard]] std::expected<void, PackageBuildError> map_tiles(
    std::shared_ptr<const low::graph::TileGraph>& graph,
    std::optional<std::span<const std::uint16_t>> mapping);

// Renumbers the tiles of the region's copies, computations and repeat bindings, nested repeats included.
void map_region(low::graph::BlockRegion& region, std::span<const std::uint16_t> mapping);

// Adds `multiplier` executions of every exchange phase of `works` to `counts` (one entry per phase), repeat
// bodies multiplied by their counts; saturating.
void count_exchanges(const low::LowProgram& program, const low::TileWorkList& works, std::uint64_t multiplier,
                     std::vector<std::uint64_t>& counts);

// The result of modelling: the program's total cycles with every exchange phase priced by the traffic model
// under `mapping`, and the permutation chosen (none when the identity was kept).
struct MappingModel {
  std::uint64_t modelled_cycles = 0;
  std::optional<TileMapping> mapping;
  ZEL_RECORD(MappingModel, modelled_cycles, mapping)
};

// Prices the placed program with the traffic model built from it; with `search` set, screens the
// block-transpose candidates and keeps the best one that is strictly cheaper than the identity.
[[nodiscard]] std::expected<MappingModel, PackageBuildError> model_mapping(const low::LowProgram& program,
                                                                           const place::Placement& placement,
                                                                           bool search);

// The per-phase (cycles, pressure) of the program's exchange phases under a mapping, in phase order.
using PhaseScorer =
    std::function<std::vector<exchange::traffic::PhaseScore>(std::span<const std::uint16_t> mapping)>;

// The same with the traffic model's scoring given (`MappingTraffic::phase_scores` of the program's model).
// The candidates are scored side by side, so `phase_scores` is called from several threads at once; they are
// compared in screening order, so the choice never depends on the thread count. Like the traffic model's,
// the scores must depend only on which tiles a mapping makes partners (positions 2k and 2k + 1): a candidate
// that pairs the tiles as an earlier one is not scored again but takes that one's scores.
[[nodiscard]] std::expected<MappingModel, PackageBuildError> model_mapping_with(
    const low::LowProgram& program, const PhaseScorer& phase_scores, bool search);

// The block sizes of the search: the tile count and the tile strides (and stride x partitions) of the shard
// layouts between 2 and the tile count, ascending.
[[nodiscard]] std::set<std::uint16_t> block_sizes(const low::graph::TileGraph& graph);

// The candidate that transposes a (block / width) x width arrangement inside every complete block of
// `block` tiles; the tiles of a trailing partial block keep their ids.
[[nodiscard]] TileMapping block_transpose(std::uint16_t tile_count, std::uint16_t block, std::uint16_t width);

}  // namespace zel_codegen::package::placement
