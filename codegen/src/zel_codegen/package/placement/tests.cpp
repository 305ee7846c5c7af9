// Named check of tile mapping: renumbering an expanded, planned GeLU graph by a permutation moves its shards
// and per-tile work lists and changes nothing else.
#include <memory>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/low/initialization.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/package/placement.hpp"
#include "zel_platform/check.hpp"

namespace zel_codegen::package::placement {

// Projects the program once before and once after renumbering the same expanded graph, then
// compares the two results tile by tile through the mapping.
ZEL_CHECK(package::placement::tests, tile_mapping_preserves_shards_and_projected_work) {
  using zel_platform::check::unwrap;
  graph::ComputeGraph source;
  const graph::ValueId input =
      unwrap(source.input("input", graph::GraphInputKind::Host, graph::TensorShape({32, 16})));
  const graph::ValueId result =
      unwrap(source.inferred_result(graph::OperationKind{graph::OperationKind::Gelu{}}, input));
  unwrap(source.set_outputs(result));
  mid::PipelineConfig config(4);
  config.set_automatic_input(input, mid::layout::Precision{mid::layout::Precision::F16{}});

  const mid::MidProgram planned =
      unwrap(mid::planner::lower(source, config, estimate::cycles::Zel21CostModel{}));
  std::shared_ptr<const low::graph::TileGraph> working = unwrap(mid::expand_tiles(planned));
  const low::LowProgram unmapped_program =
      low::initialization::project_and_reuse_padding(working, /*emit_checkpoints=*/false);

  // A second holder makes `map_tiles` copy the graph, so this one keeps the old numbering as the
  // reference.
  const std::shared_ptr<const low::graph::TileGraph> unmapped = working;
  // Sends 0 to 2, 2 to 3, 3 to 1 and 1 to 0: no tile stays in place, so a shard that was skipped
  // would show.
  const std::vector<std::uint16_t> mapping{2, 0, 3, 1};
  unwrap(map_tiles(working, mapping));
  ZEL_ASSERT(working.get() != unmapped.get(), "the shared graph was renumbered in place");
  const low::LowProgram mapped_program =
      low::initialization::project_and_reuse_padding(working, /*emit_checkpoints=*/false);

  const std::size_t shards = std::min(working->shards.size(), unmapped->shards.size());
  for (std::size_t index = 0; index < shards; ++index) {
    low::graph::BlockValue expected = unmapped->shards[index];
    expected.tile = mapping[expected.tile];
    ZEL_ASSERT_EQ(working->shards[index], expected);
  }
  // The work of tile 0 must turn up unchanged in the list of tile 2, and so on for the others.
  for (std::size_t tile = 0; tile < unmapped_program.tiles.size(); ++tile) {
    const std::size_t target = mapping[tile];
    ZEL_ASSERT(target < mapped_program.tiles.size(), "tile {} has no mapped work list", target);
    ZEL_ASSERT_EQ(mapped_program.tiles[target].work, unmapped_program.tiles[tile].work);
  }
  ZEL_ASSERT_EQ(working->exchange_phases, unmapped->exchange_phases);

  // Kept by value, because a second pointer to the graph would also show an edit made in place.
  const low::graph::TileGraph before = *working;
  const std::vector<std::uint16_t> repeated{0, 0, 2, 3};
  ZEL_ASSERT(!map_tiles(working, repeated).has_value(), "a repeated tile was accepted");
  ZEL_ASSERT_EQ(*working, before);
  // Fails on its length alone; its entries are in range and distinct, unlike `repeated`, which has
  // the right length but names tile 0 twice.
  const std::vector<std::uint16_t> short_mapping{0, 1};
  ZEL_ASSERT(!map_tiles(working, short_mapping).has_value(), "a mapping of two tiles was accepted");
}

}  // namespace zel_codegen::package::placement
