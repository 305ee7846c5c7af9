// Self-checks of planned pointwise operators expanded onto tiles: runs only where the output holds data,
// tile-local reordering, in-place runs over several linear shards per tile and broadcast bias rows.
#include <cstdint>
#include <optional>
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
using mid::layout::AmpOrder;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Padding;
using mid::layout::Precision;
using mid::layout::TensorFormat;
using mid::operator_::OperandRequirement;
using mid::operator_::TileKernelSpec;
using zel_codegen::graph::GraphInputKind;
using zel_platform::CheckRng;
using zel_platform::check::unwrap;

namespace {

// The format is taken by value and moved into the requirement, so callers can hand over a format
// they own without copying it. Input and output operands built here share the same two trailing
// settings and differ only in format.
OperandRequirement requirement(TensorFormat format) {
  return OperandRequirement{std::move(format), 8, 0};
}

// The one-candidate catalogue of a GeLU from `input` to `output`.
std::vector<mid::catalogue::OperatorCandidate> gelu_catalogue(
    TensorFormat input, TensorFormat output,
    std::optional<mid::operator_::OutputAliasing> aliasing = std::nullopt) {
  // GeLU has a single operand, so the array has one entry. Both formats are moved from here and
  // below and must not be read again in this function.
  const OperandRequirement inputs[] = {requirement(std::move(input))};
  mid::catalogue::ConcreteOperatorCandidate candidate(
      mid::operator_::MidOperator{mid::operator_::MidOperator::Gelu{}}, inputs,
      requirement(std::move(output)));
  // The aliasing rule is written only when the caller passes one; otherwise the plan keeps
  // whatever the candidate's constructor put there.
  if (aliasing) candidate.plan.requirements.output_aliasing = std::move(*aliasing);
  return {
      mid::catalogue::OperatorCandidate{mid::catalogue::OperatorCandidate::Concrete{std::move(candidate)}}};
}

// Plans and lowers a GeLU of one host input of `shape` and `format` over `tiles` tiles with `catalogue`.
LowProgram lowered_gelu(std::uint16_t tiles, zel_codegen::graph::TensorShape shape, TensorFormat format,
                        std::vector<mid::catalogue::OperatorCandidate> catalogue) {
  zel_codegen::graph::ComputeGraph graph;
  // The input's id serves twice: it is the operand of the GeLU, and further down the key under
  // which the configuration stores the host format.
  const auto input = unwrap(graph.input("input", GraphInputKind::Host, std::move(shape)));
  (void)unwrap(graph.set_outputs(unwrap(graph.gelu(input))));
  mid::PipelineConfig config(tiles);
  // The host format is pinned separately from the catalogue's input format. When the two differ
  // the planner has to bridge them; when they are equal the GeLU can read the input as it stands.
  config.set_input_format(input, std::move(format));
  // Assigning replaces the configured candidate list instead of extending it, so the planner can
  // only pick the variant the test describes.
  config.operator_candidates = std::move(catalogue);
  const mid::MidProgram program =
      unwrap(mid::planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));
  return unwrap(mid::test_support::lower_to_tiles(program, config.diagnostic_checkpoints));
}

// Calls `visit(list, run)` for every kernel run of every tile's top-level work.
template <class Visit>
void for_each_kernel(const LowProgram& lowered, Visit visit) {
  // Only the items directly in a tile's list are looked at: a kernel inside a repeat body is not
  // visited. The tile's list is passed along with the run so that a visitor can compare shard
  // owners with the executing tile.
  for (const TileWorkList& list : lowered.tiles) {
    for (const TileWorkRef& item : lowered.work(list)) {
      if (const auto* kernel = item.get_if<TileWorkRef::Kernel>()) visit(list, kernel->run);
    }
  }
}

}  // namespace

ZEL_CHECK(low::expand::tests, randomized_pointwise_dispatch_skips_empty_output_shards) {
  CheckRng rng(0x656d7074);
  for (int c = 0; c < 32; ++c) {
    const auto tiles = rng.uniform_inclusive<std::uint16_t>(2, 32);
    // At most tiles - 1 rows are drawn, so a split by rows leaves at least one tile without data.
    // The lower bound of 2 tiles keeps this range non-empty. With 8 tiles and 5 rows, three tiles
    // stay empty and five runs are expected.
    const std::uint32_t rows = rng.uniform_inclusive<std::uint32_t>(1, tiles - 1U);
    const std::uint32_t columns = 2 * rng.uniform_inclusive(1U, 32U);
    const LowProgram lowered = lowered_gelu(tiles, {rows, columns}, row_split(tiles),
                                            gelu_catalogue(row_split(tiles), row_split(tiles)));
    std::size_t runs = 0;
    for_each_kernel(lowered, [&](const TileWorkList&, const graph::KernelRunRef run) {
      ++runs;
      // Extents are half-open, so start < physical_end on each axis means that the run writes at
      // least one element.
      for (const auto& extent : run.output.extents) ZEL_ASSERT(extent.start < extent.physical_end);
    });
    // There are fewer rows than tiles, so the expected count is one run per row. A larger count
    // would mean work on empty tiles or a row cut into several runs, a smaller one that some row
    // is never computed.
    ZEL_ASSERT(runs == rows, "random case {}", c);
  }
}

ZEL_CHECK(low::expand::tests, randomized_tile_local_gelu_reorders_without_exchange) {
  CheckRng rng(0x67656c75);
  for (int c = 0; c < 32; ++c) {
    // The first two draws are exponents, which keeps the row parts and replicas at powers of two
    // from 1 to 8 and the tile count at 64 or less. For t = 1 and v = 2 there are 2 row parts, 4
    // replicas and 8 tiles.
    const std::uint32_t t = rng.uniform_inclusive(0U, 3U);
    const std::uint32_t v = rng.uniform_inclusive(0U, 3U);
    const std::uint32_t m = rng.uniform_inclusive(1U, 8U);
    const std::uint32_t n = rng.uniform_inclusive(1U, 4U);
    const auto row_parts = static_cast<std::uint16_t>(1U << t);
    const auto replicas = static_cast<std::uint16_t>(1U << v);
    const auto tiles = static_cast<std::uint16_t>(row_parts * replicas);
    const TensorFormat grid{kF16, Layout::amp_output_replicated_grid(tiles, row_parts, replicas)};
    // The target uses the same tiles, row parts and replica count as the grid but another element
    // order, so the conversion can be done within each tile. Without replication (v = 0) the row
    // axis gets no replica entry at all, not an entry of 1.
    const TensorFormat reordered{
        kF16, Layout{ElementOrder::amp(AmpOrder::Left),
                     mid::layout::TensorTiling{
                         tiles,
                         replicas,
                         {tiling(2, row_parts, 1, Padding::Reject,
                                 v > 0 ? std::optional<std::uint16_t>(replicas) : std::nullopt),
                          tiling(1, 1, 64, Padding::Zero)}},
                     MemoryClass::Zel21Standard}};
    // Rows are a multiple of the row parts, as Padding::Reject on that axis needs, and columns are
    // a multiple of the 64-wide blocks. For t = 1, v = 2, m = 3 and n = 1 the shape is 6 by 256.
    const LowProgram lowered =
        lowered_gelu(tiles, {m * row_parts, n * 64 * replicas}, grid, gelu_catalogue(grid, reordered));
    const graph::TileGraph& tile_graph = lowered.graph();
    // An empty phase list covers the whole program, not just the GeLU: no data crosses between
    // tiles at any point.
    ZEL_ASSERT(tile_graph.exchange_phases.empty(), "random case {}", c);
    std::size_t runs = 0;
    for_each_kernel(lowered, [&](const TileWorkList& list, const graph::KernelRunRef run) {
      ++runs;
      // Both the shard that is read and the shard that is written must belong to the tile whose
      // list holds the run.
      ZEL_ASSERT_EQ(tile_graph.shard(run.inputs.at(0).views.at(0).shard).tile, list.tile);
      ZEL_ASSERT_EQ(tile_graph.shard(run.output.shard).tile, list.tile);
    });
    // The tile-locality properties hold trivially without a kernel run.
    ZEL_ASSERT(runs > 0, "random case {}", c);
  }
}

ZEL_CHECK(low::expand::tests, in_place_pointwise_handles_multiple_linear_shards_per_tile) {
  // One linear axis tiling spans the whole tensor, in place of separate row and column tilings.
  // Input and output use this same format, which is what lets a result shard take over the storage
  // of its input shard.
  const TensorFormat linear{
      kF16, Layout{ElementOrder::amp(AmpOrder::Left),
                   mid::layout::TensorTiling{
                       4,
                       1,
                       {mid::layout::AxisTiling{mid::layout::TensorAxis{mid::layout::TensorAxis::Linear{}}, 4,
                                                1, 16, 16, 1, Padding::Reject, std::nullopt}}},
                   MemoryClass::Zel21Standard}};
  // The shape has 3 * 17 = 51 rows of 32 elements. As 51 is not divisible by 4, four equal linear
  // parts would have to cut inside a row. The aliasing rule names input 0, the GeLU's only
  // operand, as the storage that may be reused.
  const LowProgram lowered = lowered_gelu(
      4, {3, 17, 32}, linear,
      gelu_catalogue(linear, linear,
                     mid::operator_::OutputAliasing{mid::operator_::OutputAliasing::MayAliasInputs{{0}}}));
  const graph::TileGraph& tile_graph = lowered.graph();
  // More than 4 runs on 4 tiles means that at least one tile has several, which is the case under
  // test. With one run per tile the loop below would prove nothing about multiple shards.
  ZEL_ASSERT(tile_graph.kernel_runs.size() > 4);
  for (const graph::KernelRunRef run : tile_graph.kernel_runs) {
    const graph::BlockValue& output = tile_graph.shard(run.output.shard);
    const auto* alias = output.definition.get_if<ShardDefinition::WritableAlias>();
    // A result with storage of its own stops the check here and prints the shard, before the null
    // alias is dereferenced.
    if (alias == nullptr) ZEL_FAIL("expected in-place GeLU: {}", zel_platform::debug_string(output));
    // Equal extents mean that the output covers exactly the region of the shard it overwrites, so
    // no run spills into a neighbouring shard on the tile.
    ZEL_ASSERT_EQ(tile_graph.shard(alias->shard).extents, output.extents);
  }
}

ZEL_CHECK(low::expand::tests, randomized_broadcast_adds_schedule_remote_singleton_views) {
  CheckRng rng(0x62726463);
  for (int c = 0; c < 32; ++c) {
    // The exponent starts at 1, giving 2, 4 or 8 tiles. A single tile would hold the bias row
    // itself and need no exchange.
    const auto tiles = static_cast<std::uint16_t>(1U << rng.uniform_inclusive(1U, 3U));
    const std::uint32_t rows = rng.uniform_inclusive(1U, 8U) * tiles;
    const std::uint32_t columns = 16 * rng.uniform_inclusive(1U, 8U);
    zel_codegen::graph::ComputeGraph graph;
    const auto bias = unwrap(graph.input("bias", GraphInputKind::Host, {1, columns}));
    const auto tensor = unwrap(graph.input("tensor", GraphInputKind::Host, {rows, columns}));
    (void)unwrap(graph.set_outputs(unwrap(graph.add(bias, tensor))));
    mid::PipelineConfig config(tiles);
    // The bias has just one row, which a row split cannot divide, while the tensor's row count is
    // a multiple of the tile count. Tiles that add tensor rows without holding the bias row must
    // fetch it first.
    config.set_input_format(bias, row_split(tiles));
    config.set_input_format(tensor, row_split(tiles));
    const mid::MidProgram program =
        unwrap(mid::planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));
    const LowProgram lowered =
        unwrap(mid::test_support::lower_to_tiles(program, config.diagnostic_checkpoints));
    const graph::TileGraph& tile_graph = lowered.graph();
    // The bias row has to travel in a phase recorded as gathering operator inputs; a phase with
    // any other reason does not count.
    const bool gathers =
        std::ranges::any_of(tile_graph.exchange_phases, [](const graph::ExchangePhase& phase) {
          return phase.provenance.reason == graph::WorkReason::OperatorInputs;
        });
    ZEL_ASSERT(gathers, "case {}", c);
    std::size_t adds = 0;
    for_each_kernel(lowered, [&](const TileWorkList& list, const graph::KernelRunRef run) {
      if (!run.kernel().is<TileKernelSpec::Add>()) return;
      ++adds;
      // Input 0 is the bias because it is the first argument of the graph's add. Its row range
      // must end at 1: the view keeps the singleton row and is not widened to the tensor's rows.
      const graph::ShardViewRef view = run.inputs.at(0).views.at(0);
      ZEL_ASSERT_EQ(view.extents.at(0).logical_end, std::uint32_t{1});
      const graph::BlockValue& shard = tile_graph.shard(view.shard);
      // The view must name a shard that has storage on the executing tile, not a placeholder for
      // the remote row. This holds both for a tile that owns the row and for one that received it.
      ZEL_ASSERT(!shard.definition.is<ShardDefinition::Unmaterialized>(),
                 "broadcast must resolve locally reused input views");
      ZEL_ASSERT_EQ(shard.tile, list.tile);
    });
    // The bias-view properties hold trivially without an addition run.
    ZEL_ASSERT(adds > 0, "case {}", c);
  }
}

}  // namespace zel_codegen::low::expand::tests
