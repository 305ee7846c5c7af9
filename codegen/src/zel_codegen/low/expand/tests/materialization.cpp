// Self-check of the builder's materialisation joins, taken through placement: a same-tile copy joins a
// batch's existing multicast only when it is compatible, and a joined copy never shares a memory element
// with the bytes it is sent from.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/exchange/types.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/low/expand/conversion.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/expand/tests/support.hpp"
#include "zel_codegen/low/initialization.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/place/mod.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::low::expand::tests {

namespace {

using mid::layout::MemoryClass;
using zel_codegen::graph::GraphInputKind;
using zel_platform::check::unwrap;

// The placed address of `shard`; a shard without one stops the check.
std::uint32_t placed(const place::Placement& placement, graph::BlockValueId shard) {
  const auto found = placement.shard_addresses.find(shard);
  if (!found) ZEL_FAIL("shard {} has no placed address", shard.value);
  return *found;
}

}  // namespace

// Copies one source shard to staging shards on tiles 0, 1 and so on, and checks whether the copy
// on tile 0 is received through the multicast or stays a local copy. Joined cases are then placed
// in memory to compare addresses.
ZEL_CHECK(low::expand::tests, local_materialization_joins_only_compatible_existing_multicasts) {
  struct Case {
    std::uint16_t destinations;  // on tiles 0 .. destinations - 1
    // Memory class given to the destinations; the source keeps its own.
    MemoryClass memory;
    // Passed to `prepare_mapped_views`. The last case differs from the first in this flag alone.
    bool same_order;
    // Expected outcome. With three destinations, tiles 1 and 2 form a multicast that tile 0 can
    // join; with two, only tile 1 is remote.
    bool joins;
  };
  const Case cases[] = {
      {3, MemoryClass::Zel21Interleaved, true, true},    // all four conditions hold
      {1, MemoryClass::Zel21Interleaved, true, false},   // no multicast of the source view
      {2, MemoryClass::Zel21Interleaved, true, false},   // the multicast has one destination
      {3, MemoryClass::Zel21Standard, true, true},       // all four conditions hold
      {3, MemoryClass::Zel21Interleaved, false, false},  // multicast filed under the logical order
  };
  // 256 elements of two bytes are 512 bytes, or 128 words of four bytes.
  constexpr std::uint32_t kWords = 128;  // the 16 × 16 F16 tensor
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const Case& row = cases[c];
    zel_codegen::graph::ComputeGraph graph;
    const auto input = unwrap(graph.input("input", GraphInputKind::Host, {16, 16}));
    (void)unwrap(graph.set_outputs({input}));
    // Three tiles leave room for the largest case, while the input itself is laid out in one part.
    mid::PipelineConfig config(3);
    config.set_input_format(input, row_split(1));
    const mid::MidProgram program =
        unwrap(mid::planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));

    TileGraphBuilder builder = unwrap(TileGraphBuilder::create(program));
    ZEL_ASSERT(!builder.shards.empty(), "case {}: empty shard table", c);
    // Taken by value, because the loop below pushes more shards into the same table.
    const graph::BlockValue source = builder.shards.at(0);
    const graph::ShardView source_view = builder.full_view(source.id);
    std::vector<conversion::CopyPair> pairs;
    for (std::uint16_t i = 0; i < row.destinations; ++i) {
      graph::BlockValue destination = source;
      // Changes the memory class on a copy of the type, so the source's shared type is left alone.
      destination.tensor_type = builder.share_type([&] {
        mid::layout::TensorType type = *source.tensor_type;
        type.format.layout.memory_class = row.memory;
        return type;
      }());
      destination.definition = graph::ShardDefinition{graph::ShardDefinition::Staging{}};
      // The next free index of the shard table serves as the id.
      destination.id = graph::BlockValueId{static_cast<std::uint32_t>(builder.shards.size())};
      // Destination 0 is the same-tile copy under test; the others are there to create remote
      // receivers.
      destination.tile = i;
      const graph::BlockValueId id = unwrap(builder.push_shard(std::move(destination)));
      pairs.emplace_back(source_view, builder.full_view(id));
    }
    const graph::WorkProvenance provenance{std::nullopt, std::nullopt,
                                           graph::WorkReason::LayoutRearrangement};
    conversion::MaterializationBatch batch;
    std::vector<graph::BlockOperation> operations;
    unwrap(
        builder.prepare_mapped_views(std::move(pairs), true, row.same_order, provenance, batch, operations));
    unwrap(builder.append_materialization(std::move(batch), provenance, operations));

    // A joined copy must leave no local copy behind, and a refused one must leave at least one.
    ZEL_ASSERT(builder.local_copies.empty() == row.joins, "case {}: local copies", c);
    std::size_t on_tile_zero = 0;
    for (const graph::ExchangePhase& phase : builder.exchange_phases) {
      for (const graph::LogicalExchangeRef transfer : phase.transfers) {
        on_tile_zero += static_cast<std::size_t>(
            std::count_if(transfer.destinations.begin(), transfer.destinations.end(),
                          [&](graph::ShardViewRef view) { return builder.shard(view.shard).tile == 0; }));
      }
    }
    // Counts receivers on tile 0 over all phases. Exactly one is right for a joined copy: zero
    // would mean the data never arrives, two that it is delivered twice.
    ZEL_ASSERT_EQ(on_tile_zero, row.joins ? 1U : 0U);
    if (!row.joins) continue;

    // Starts from a normal expansion of the same program and replaces its tables with the
    // builder's. Shards, phases, kernel runs, copies and body operations have to be replaced
    // together, since they refer to each other by id.
    graph::TileGraph edited = *unwrap(mid::expand_tiles(program));
    edited.shards.assign(builder.shards.begin(), builder.shards.end());
    edited.exchange_phases.assign(builder.exchange_phases.begin(), builder.exchange_phases.end());
    edited.kernel_runs.assign(builder.kernel_runs.begin(), builder.kernel_runs.end());
    edited.local_copies.assign(builder.local_copies.begin(), builder.local_copies.end());
    edited.body.operations = std::move(operations);
    const LowProgram lowered = initialization::project_and_reuse_padding(
        std::make_shared<graph::TileGraph>(std::move(edited)), /*emit_checkpoints=*/false);
    const place::Placement placement = unwrap(place::place_with_offset(
        lowered, place::AddressPair{zel_platform::ZEL21_DATA_BASE, zel_platform::ZEL21_DATA_BASE + 4}, 0));
    for (const graph::ExchangePhase& phase : lowered.graph().exchange_phases) {
      for (const graph::LogicalExchangeRef transfer : phase.transfers) {
        // Both ranges are measured with the full tensor size, as source and destination each hold
        // all of it.
        const auto sent =
            exchange::effective_memory_elements(placed(placement, transfer.source.shard), kWords);
        for (const graph::ShardViewRef view : transfer.destinations) {
          // Only tile 0 both sends and receives here; on other tiles the destination lies in a
          // different memory from the source.
          if (lowered.graph().shard(view.shard).tile != 0) continue;
          for (const auto& element :
               exchange::effective_memory_elements(placed(placement, view.shard), kWords)) {
            // A joined tile reads the source while it writes the received copy, so the two address
            // ranges must have no memory element in common.
            ZEL_ASSERT(std::find(sent.begin(), sent.end(), element) == sent.end(),
                       "case {}: the received copy shares a memory element with its source", c);
          }
        }
      }
    }
  }
}

}  // namespace zel_codegen::low::expand::tests
