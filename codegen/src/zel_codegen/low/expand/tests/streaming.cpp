// Self-checks of retiles and streamed conversions expanded onto tiles: same-order retiles exchange straight
// into the final values, and conversions that the consumer reads slice by slice are never materialised.
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/low/expand/tests/support.hpp"
#include "zel_codegen/mid/catalogue.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/mid/test_support/expansion.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::low::expand::tests {

using graph::ShardDefinition;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Padding;
using mid::layout::Precision;
using mid::layout::TensorFormat;
using mid::layout::TensorTiling;
using mid::operator_::OperandMaterialization;
using mid::operator_::TileKernelSpec;
using zel_codegen::graph::GraphInputKind;
using zel_platform::CheckRng;
using zel_platform::check::unwrap;

namespace {

const Precision kF32{Precision::F32{}};

// The values that streamed conversions produce, with the positions of those conversions, in program order.
std::vector<std::pair<std::size_t, mid::MidValueId>> streamed_values(const mid::MidProgram& program) {
  // The position is kept beside the value so that a caller can look at the operation that follows
  // the conversion.
  std::vector<std::pair<std::size_t, mid::MidValueId>> streamed;
  for (std::size_t i = 0; i < program.operations.size(); ++i) {
    // Operations that are not conversions yield a null plan and are passed over. Of the
    // conversions, only those whose output is marked for slice-wise dispatch count as streamed.
    const auto* plan = program.operations[i].conversion_plan();
    if (plan != nullptr && plan->output.materialization == OperandMaterialization::DispatchSlices)
      streamed.emplace_back(i, program.operations[i].results.at(0));
  }
  return streamed;
}

// Whether every shard of `value` in the graph's value table is unmaterialised (a value without an entry
// passes).
bool unmaterialized(const graph::TileGraph& tile_graph, mid::MidValueId value) {
  // The entry is found by a linear search on the value id; its shard ids are then resolved through
  // the graph's shard table.
  const auto entry = std::ranges::find_if(
      tile_graph.values, [&](const graph::ValueBlocks& blocks) { return blocks.value == value; });
  if (entry == tile_graph.values.end()) return true;
  return std::ranges::all_of(entry->shards, [&](graph::BlockValueId shard) {
    return tile_graph.shards.at(shard.index()).definition.is<ShardDefinition::Unmaterialized>();
  });
}

}  // namespace

ZEL_CHECK(low::expand::tests, randomized_same_order_retiles_exchange_into_final_values) {
  CheckRng rng(0x6469726563747265);
  for (int c = 0; c < 32; ++c) {
    const std::uint32_t a = rng.uniform_inclusive(0U, 3U);
    const std::uint32_t b = rng.uniform_inclusive(0U, 3U);
    const std::uint32_t cc = rng.uniform_inclusive(0U, 3U);
    const std::uint32_t d = rng.uniform_inclusive(0U, 3U);
    // The larger exponent decides the divisibility of the shape below, because each axis is split
    // into 2^a parts in one format and 2^b in the other.
    const std::uint32_t m = std::max(a, b);
    const auto tiles = static_cast<std::uint16_t>(1U << (a + b));
    const auto grid = [&](std::uint32_t rows, std::uint32_t columns) {
      return TensorFormat{kF16,
                          Layout{ElementOrder{ElementOrder::RowMajor{}},
                                 TensorTiling{tiles,
                                              1,
                                              {tiling(2, static_cast<std::uint16_t>(1U << rows)),
                                               tiling(1, static_cast<std::uint16_t>(1U << columns), 4)}},
                                 MemoryClass::Zel21Standard}};
    };
    // The two formats transpose the tile grid and keep the element order and tile count. With a =
    // 1 and b = 3, 16 tiles go from 2 by 8 to 8 by 2.
    const TensorFormat in = grid(a, b);
    const TensorFormat out = grid(b, a);
    zel_codegen::graph::ComputeGraph graph;
    // Shifting by m makes both axes divisible by either split, and the factor 4 keeps column parts
    // at multiples of the grid's 4-column setting. For a = 1, b = 3, cc = 0 and d = 1 the shape is
    // 8 by 64, whose columns split into 8 parts of 8 or 2 parts of 32.
    const auto input =
        unwrap(graph.input("input", GraphInputKind::Host, {(cc + 1) << m, (4 * (d + 1)) << m}));
    (void)unwrap(graph.set_outputs(unwrap(graph.gelu(input))));
    mid::PipelineConfig config(tiles);
    config.set_input_format(input, in);
    // The sole candidate demands the transposed format for its input while the host input arrives
    // in the other, so the planner has to put a retile before the GeLU whenever the two differ.
    const mid::operator_::OperandRequirement inputs[] = {mid::operator_::OperandRequirement{out, 8, 0}};
    config.operator_candidates = {mid::catalogue::OperatorCandidate{
        mid::catalogue::OperatorCandidate::Concrete{mid::catalogue::ConcreteOperatorCandidate(
            mid::operator_::MidOperator{mid::operator_::MidOperator::Gelu{}}, inputs,
            mid::operator_::OperandRequirement{out, 8, 0})}}};
    const mid::MidProgram program =
        unwrap(mid::planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));
    const LowProgram lowered =
        unwrap(mid::test_support::lower_to_tiles(program, config.diagnostic_checkpoints));
    const graph::TileGraph& tile_graph = lowered.graph();
    std::size_t retiles = 0;
    for (const graph::ExchangePhase& phase : tile_graph.exchange_phases) {
      // Only phases recorded as layout rearrangement belong to the retile; phases with other
      // reasons are not held to the rule below.
      if (phase.provenance.reason != graph::WorkReason::LayoutRearrangement) continue;
      ++retiles;
      for (const graph::LogicalExchangeRef transfer : phase.transfers)
        for (const graph::ShardViewRef destination : transfer.destinations)
          ZEL_ASSERT(tile_graph.shard(destination.shard).definition.is<ShardDefinition::Value>());
    }
    // Transposing the tile grid moves data between tiles; without such a phase the property above is empty.
    if (a != b) ZEL_ASSERT(retiles > 0, "case {}", c);
    // This looks at every shard of the graph, not just at destinations, so a staging buffer that
    // no rearrangement phase names would be caught too.
    for (const graph::BlockValue& shard : tile_graph.shards)
      ZEL_ASSERT(!shard.definition.is<ShardDefinition::ExchangeStaging>(), "case {}", c);
    // A local copy never crosses tiles; moving data between tiles is left to the exchange phases.
    for (const graph::LocalCopy& copy : tile_graph.local_copies)
      ZEL_ASSERT_EQ(tile_graph.shard(copy.source).tile, tile_graph.shard(copy.destination).tile);
  }
}

ZEL_CHECK(low::expand::tests, streamed_conversion_does_not_require_an_adjacent_consumer) {
  zel_codegen::graph::ComputeGraph graph;
  const auto left = unwrap(graph.input("left", GraphInputKind::Host, {8, 128}));
  const auto right = unwrap(graph.input("right", GraphInputKind::Parameter, {128, 64}));
  (void)unwrap(graph.set_outputs(unwrap(graph.gemm(left, right, zel_codegen::graph::GemmOptions{}))));
  mid::PipelineConfig config(4);
  // Both inputs arrive as F32 while the candidates kept below multiply in F16, so each operand
  // needs a conversion before the product.
  config.set_input_format(left, row_split(4, kF32));
  config.set_input_format(right, row_split(4, kF32));
  config.dispatch_slice_mode = mid::PipelineConfig::DISPATCH_SLICE_PLAN_ONLY;
  // The filter keeps two kinds of entry: a concrete Gemm and a parallel Gemm family, each only if
  // it multiplies in F16. An entry of any other kind gives a null pointer in both lookups and is
  // erased.
  std::erase_if(config.operator_candidates, [](const mid::catalogue::OperatorCandidate& entry) {
    if (const auto* concrete = entry.get_if<mid::catalogue::OperatorCandidate::Concrete>()) {
      const auto* gemm = concrete->candidate.plan.operator_.get_if<mid::operator_::MidOperator::Gemm>();
      return gemm == nullptr || gemm->multiply != kF16;
    }
    const auto* family = entry.get_if<mid::catalogue::OperatorCandidate::ParallelGemmFamily>();
    return family == nullptr || family->multiply != kF16;
  });
  const mid::MidProgram program =
      unwrap(mid::planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));
  const auto streamed = streamed_values(program);
  // With two converted operands, one conversion can stand between the other and the product. If
  // left is converted at position 5, right at 6 and the product is at 7, the operation after
  // left's conversion does not read it. At least one streamed value must be in this position.
  bool apart = false;
  for (const auto& [position, value] : streamed) {
    // A streamed conversion is expected to have a later reader, so position + 1 is in range; the
    // bounds-checked access guards that expectation.
    const auto& next = program.operations.at(position + 1);
    if (std::ranges::find(next.inputs, value) == next.inputs.end()) {
      apart = true;
      break;
    }
  }
  ZEL_ASSERT(apart);
  const LowProgram lowered =
      unwrap(mid::test_support::lower_to_tiles(program, config.diagnostic_checkpoints));
  // The distance to the consumer must not matter: adjacent and separated streamed values alike
  // have to stay without storage.
  for (const auto& [position, value] : streamed) ZEL_ASSERT(unmaterialized(lowered.graph(), value));
}

ZEL_CHECK(low::expand::tests, randomized_dispatch_streaming_defers_one_use_rearrangements) {
  CheckRng rng(0x73747265616d);
  for (int c = 0; c < 8; ++c) {
    const std::uint32_t batches = rng.uniform_inclusive(1U, 4U);
    zel_codegen::graph::ComputeGraph graph;
    // The shapes chain through both products: [batches, 16, 64] times [1, 64, 256] gives the
    // hidden [batches, 16, 256], and the GeLU of that times [1, 256, 64] gives [batches, 16, 64].
    // Both parameters have a batch axis of 1 and serve every batch.
    const auto input = unwrap(graph.input("input", GraphInputKind::Host, {batches, 16, 64}));
    const auto up = unwrap(graph.input("up", GraphInputKind::Parameter, {1, 64, 256}));
    const auto down = unwrap(graph.input("down", GraphInputKind::Parameter, {1, 256, 64}));
    const zel_codegen::graph::GemmOptions plain{};
    const auto hidden = unwrap(graph.gemm(input, up, plain));
    (void)unwrap(graph.set_outputs(unwrap(graph.gemm(unwrap(graph.gelu(hidden)), down, plain))));
    const std::uint16_t counts[] = {16};
    mid::PipelineConfig config = mid::PipelineConfig(16).with_active_tile_counts(counts);
    config.set_input_format(input, row_split(16));
    // The parameters are given a precision but no layout, unlike the host input, whose row split
    // is fixed.
    config.set_automatic_input(up, kF16);
    config.set_automatic_input(down, kF16);
    config.dispatch_slice_mode = mid::PipelineConfig::DISPATCH_SLICE_PLAN_ONLY;
    const mid::MidProgram program =
        unwrap(mid::planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));
    std::set<mid::MidValueId> streamed;
    for (const auto& [position, value] : streamed_values(program)) streamed.insert(value);
    // Without a streamed value the consumer set would be empty and the later checks would have
    // nothing to examine.
    ZEL_ASSERT(!streamed.empty(), "case {}", c);
    std::set<zel_codegen::graph::OperationId> consumers;
    for (const mid::MidOperation& operation : program.operations) {
      // Consumers are recorded by their source graph operation, because that is the id a kernel
      // run carries in its provenance. Operations without a source could not be matched to a run
      // and are skipped.
      if (!operation.source) continue;
      if (std::ranges::any_of(operation.inputs,
                              [&](mid::MidValueId value) { return streamed.contains(value); }))
        consumers.insert(*operation.source);
    }
    const LowProgram lowered =
        unwrap(mid::test_support::lower_to_tiles(program, config.diagnostic_checkpoints));
    const graph::TileGraph& tile_graph = lowered.graph();

    for (const TileWorkList& list : lowered.tiles) {
      for (const TileWorkRef& item : lowered.work(list)) {
        const auto* kernel = item.get_if<TileWorkRef::Kernel>();
        if (kernel == nullptr || !kernel->run.kernel().is<TileKernelSpec::Gemm>()) continue;
        const auto& order = tile_graph.shard(kernel->run.output.shard).tensor_type->format.layout.order;
        // Outputs in these two AMP orders are exempt from the extent check below.
        if (order.is_amp(mid::layout::AmpOrder::Left) || order.is_amp(mid::layout::AmpOrder::Output))
          continue;
        const auto& extents = kernel->run.output.extents;
        ZEL_ASSERT(extents.size() >= 2, "case {}", c);
        // All axes before the last two must have extent 1, so each such run computes one matrix of
        // the batch. Writing the bound as axis + 2 < size avoids an unsigned subtraction; for
        // three axes only axis 0 is checked, for two axes none.
        for (std::size_t axis = 0; axis + 2 < extents.size(); ++axis)
          ZEL_ASSERT(extents[axis].physical_end - extents[axis].start == 1, "case {}", c);
      }
    }
    // The streamed rearrangements must not show up as exchanges of their own. Together with the
    // next check this means that their data moves in the phases that gather operator inputs.
    ZEL_ASSERT(std::ranges::none_of(tile_graph.exchange_phases,
                                    [](const graph::ExchangePhase& phase) {
                                      return phase.provenance.reason ==
                                             graph::WorkReason::LayoutRearrangement;
                                    }),
               "case {}", c);
    ZEL_ASSERT(std::ranges::any_of(tile_graph.exchange_phases,
                                   [](const graph::ExchangePhase& phase) {
                                     return phase.provenance.reason == graph::WorkReason::OperatorInputs;
                                   }),
               "case {}", c);
    for (const graph::ValueBlocks& blocks : tile_graph.values) {
      // Values that are not streamed may own storage, so only the streamed ones are held to the
      // unmaterialised rule.
      if (!streamed.contains(blocks.value)) continue;
      for (const graph::BlockValueId shard : blocks.shards)
        ZEL_ASSERT(tile_graph.shards.at(shard.index()).definition.is<ShardDefinition::Unmaterialized>(),
                   "case {}", c);
    }
    std::size_t consuming_runs = 0;
    for (const graph::KernelRunRef run : tile_graph.kernel_runs) {
      const auto& operation = run.provenance().operation;
      // A run is matched by its source operation, so all runs that stem from a consuming operation
      // are examined, whatever their kernel.
      if (!operation || !consumers.contains(*operation)) continue;
      ++consuming_runs;
      // Even though the streamed value itself has no storage, the shard that the run reads as its
      // first input must be a real one, filled for that run.
      const graph::ShardViewRef view = run.inputs.at(0).views.at(0);
      const auto& definition = tile_graph.shards.at(view.shard.index()).definition;
      if (definition.is<ShardDefinition::Unmaterialized>())
        ZEL_FAIL("case {}: {} reads {}", c, zel_platform::debug_string(run.output.shard),
                 zel_platform::debug_string(definition));
      ZEL_ASSERT(!view.extents.empty());
      // For a product the last axis of the first input is the one summed over. Its physical width
      // must fit the kernel's inner block, which shows that the run reads a slice and not the full
      // operand.
      if (const auto* gemm = run.kernel().get_if<TileKernelSpec::Gemm>())
        ZEL_ASSERT(view.extents.back().physical_end - view.extents.back().start <= gemm->inner_block,
                   "case {}", c);
    }
    // The properties of the consuming runs hold trivially without one.
    ZEL_ASSERT(consuming_runs > 0, "case {}", c);
  }
}

}  // namespace zel_codegen::low::expand::tests
