// Self-checks of planned matrix products on dictated grids: packed parallel reductions, resident and
// partially sharded weights, parameter owner groups, and tile counts that are not powers of two.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/lib.hpp"
#include "zel_codegen/low/expand/tests/support.hpp"
#include "zel_codegen/mid/catalogue.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/mid/test_support/expansion.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::low::expand::tests {

using mid::layout::AmpOrder;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Padding;
using mid::layout::Precision;
using mid::layout::TensorFormat;
using mid::layout::TensorTiling;
using mid::operator_::AccumulationPrecision;
using mid::operator_::GemmDistribution;
using mid::operator_::LocalOperandStaging;
using mid::operator_::OperandRequirement;
using mid::operator_::OperatorDispatch;
using mid::operator_::ReductionStaging;
using mid::operator_::TileKernelSpec;
using zel_codegen::graph::GraphInputKind;
using zel_platform::CheckRng;
using zel_platform::check::unwrap;

namespace {

// Used both to build the dictated weights and to compare planned formats, so both follow a change
// made here. The rows of a weight run along the inner axis, which the dictated grids cut into
// multiples of 64.
ElementOrder weight_blocks() {
  return ElementOrder{
      ElementOrder::BlockMajor{mid::layout::BlockMajorOrder{mid::layout::BlockMajorOrder::Matrix{64, 16}}}};
}

// The callers keep tiles equal to replicas times the product of the partition counts in axes;
// nothing here checks it. For the left operand of a parallel reduction with pi = 2, pc = 3 and pr
// = 4, the axes give 2 * 4 = 8 shards, and 3 replicas of them make the 24 tiles.
TensorFormat format(ElementOrder order, MemoryClass memory_class, std::uint16_t tiles, std::uint16_t replicas,
                    std::vector<mid::layout::AxisTiling> axes) {
  return TensorFormat{kF16,
                      Layout{std::move(order), TensorTiling{tiles, replicas, std::move(axes)}, memory_class}};
}

// The result-grid output layout with the AMP left order (it stays in interleaved memory).
TensorFormat result_grid(std::uint32_t block, std::uint16_t tiles, std::uint16_t rows,
                         std::uint16_t columns) {
  Layout layout = Layout::amp_output_grid(block, tiles, rows, columns, false);
  layout.order = ElementOrder::amp(AmpOrder::Left);
  return TensorFormat{kF16, std::move(layout)};
}

OperandRequirement requirement(TensorFormat format, std::uint32_t alignment, std::uint32_t tail) {
  return OperandRequirement{std::move(format), alignment, tail};
}

// Input 0 is the left operand and input 1 the weight. The checks rely on that order when they read
// requirements.inputs[1] for the weight format and inputs[1] of a Gemm kernel for its weight
// views.
mid::catalogue::ConcreteOperatorCandidate gemm_candidate(AccumulationPrecision accumulate,
                                                         OperandRequirement left, OperandRequirement weight,
                                                         OperandRequirement output) {
  const OperandRequirement inputs[] = {std::move(left), std::move(weight)};
  return mid::catalogue::ConcreteOperatorCandidate(
      mid::operator_::MidOperator{
          mid::operator_::MidOperator::Gemm{zel_codegen::graph::GemmOptions{}, kF16, accumulate}},
      inputs, std::move(output));
}

// A config given this one-entry list has no other operator to plan with, so a product uses the
// dictated formats or planning fails.
std::vector<mid::catalogue::OperatorCandidate> only(mid::catalogue::ConcreteOperatorCandidate candidate) {
  return {
      mid::catalogue::OperatorCandidate{mid::catalogue::OperatorCandidate::Concrete{std::move(candidate)}}};
}

// A graph of "left" [rows, inner] (host) by "right" [inner, columns] (parameter).
struct Product {
  zel_codegen::graph::ComputeGraph graph;
  zel_codegen::graph::ValueId left;
  zel_codegen::graph::ValueId right;
  Product(zel_codegen::graph::TensorShape left_shape, zel_codegen::graph::TensorShape right_shape) {
    left = unwrap(graph.input("left", GraphInputKind::Host, std::move(left_shape)));
    right = unwrap(graph.input("right", GraphInputKind::Parameter, std::move(right_shape)));
    (void)unwrap(graph.set_outputs(unwrap(graph.gemm(left, right, zel_codegen::graph::GemmOptions{}))));
  }
};

}  // namespace

// Dictates a pr x pc x pi grid that splits the inner axis too, so pi partial products must be
// summed for a result block. The resolved program must show that sum, the tile graph must hold
// reduction kernels that fit the staging, and a distributed result must receive the packed sums by
// local copies.
ZEL_CHECK(low::expand::tests, randomized_parallel_reduction_gemms_lower_to_packed_reductions) {
  // The constant seed repeats the same draws in each run, so the case number in a failure is
  // enough to find the grid again. Adding or moving a draw changes the cases after it.
  CheckRng rng(0x747265655f6b7370);
  for (int c = 0; c < 32; ++c) {
    const std::uint32_t block = rng.coin() ? 64 : 128;
    const auto pi = rng.uniform_inclusive<std::uint16_t>(2, 4);
    const auto pc = rng.uniform_inclusive<std::uint16_t>(1, 3);
    // Drawing pr from pi upwards keeps pr / pi at 1 or more, so the range of k below is not empty.
    // With pi = 3 and pr = 8, k is 1 or 2 and inner is at most 64 * 2 * 3 = 384.
    const auto pr = rng.uniform_inclusive<std::uint16_t>(pi, 8);
    const std::uint32_t u = rng.uniform_inclusive(1U, 4U);
    const std::uint32_t k = rng.uniform_inclusive(1U, std::uint32_t{pr} / pi);
    std::uint16_t rr = 1;
    std::uint16_t rc = 1;
    // One outcome of the first coin leaves the result undistributed. Otherwise it is spread over
    // pi parts, by rows if the second coin says so and a row part has at least pi rows, else by
    // columns. With u = 2 and pi = 3, two rows cannot fill three parts, so rc becomes 3.
    if (!rng.coin()) {
      if (rng.coin() && pi <= u) {
        rr = pi;
      } else {
        rc = pi;
      }
    }
    const bool complete = rng.coin();
    // The row tiling rejects padding, so rows has to divide evenly by pr; a row part holds exactly
    // u rows.
    const std::uint32_t rows = u * pr;
    const std::uint32_t inner = 64 * k * pi;
    const std::uint32_t columns = block * pc;
    const auto tiles = static_cast<std::uint16_t>(pi * pc * pr);

    Product product({1, rows, inner}, {1, inner, columns});
    const TensorFormat left = format(ElementOrder::amp(AmpOrder::Left), MemoryClass::Zel21Standard, tiles, pc,
                                     {tiling(1, pi, 64, Padding::Zero), tiling(2, pr)});
    // The weight has one copy on pi * pc tiles, fewer than the compute tiles because pr is at
    // least 2. With pi = 2, pc = 3 and pr = 4 it sits on 6 of 24 tiles.
    const TensorFormat weight =
        format(weight_blocks(), MemoryClass::Zel21Interleaved, static_cast<std::uint16_t>(pi * pc), 1,
               {tiling(1, pc, block, Padding::Zero, 1), tiling(2, pi, 64, Padding::Zero)});
    // Once rc splits a column block, a result shard no longer holds a whole block, so the grid
    // goes down to units of 16 columns. A 64-column block has four of them, enough for the largest
    // rc of 4.
    const TensorFormat output =
        result_grid(rc >= 2 ? 16 : block, static_cast<std::uint16_t>(rr * pr * rc * pc),
                    static_cast<std::uint16_t>(rr * pr), static_cast<std::uint16_t>(rc * pc));
    const ReductionStaging staging = complete ? ReductionStaging{ReductionStaging::Complete{}}
                                              : ReductionStaging{ReductionStaging::Streamed{}};
    auto candidate = gemm_candidate(AccumulationPrecision::F32, requirement(left, 32, 0),
                                    requirement(weight, 32, 0), requirement(output, 32, 0));
    // The grid numbers must agree with the tilings above: pr splits the rows, pc the columns and
    // pi the inner axis.
    candidate.plan.dispatch = OperatorDispatch{OperatorDispatch::BlockedGemm{
        64, block, mid::operator_::GemmOrientation::Normal,
        GemmDistribution{GemmDistribution::ParallelReduction{pr, pc, pi, rr, rc, staging}}}};
    mid::PipelineConfig config(tiles);
    config.operator_candidates = only(std::move(candidate));
    config.set_input_format(product.left, left);
    config.set_input_format(product.right, weight);
    auto planned = mid::planner::lower(product.graph, config, estimate::cycles::Zel21CostModel{});
    if (!planned) ZEL_FAIL("case {}: {}", c, zel_platform::display_string(planned.error()));
    const mid::MidProgram& program = *planned;

    const mid::MidProgram resolved = unwrap(mid::implementation::resolve(program));
    // The partial products are stacked along axis 0, so the reduction appears as a Sum over that
    // axis, with an input extent of pi there.
    const auto sum = std::ranges::find_if(resolved.operations, [](const mid::MidOperation& operation) {
      const auto* primitive = operation.kind.get_if<mid::MidOperationKind::Primitive>();
      const auto* summed =
          primitive ? primitive->primitive.get_if<mid::primitive::Primitive::Sum>() : nullptr;
      return summed != nullptr && summed->axis == 0;
    });
    ZEL_ASSERT(sum != resolved.operations.end());
    ZEL_ASSERT_EQ(resolved.values.at(sum->inputs.at(0).index()).tensor_type.shape.dims.at(0),
                  std::uint32_t{pi});
    // The grids have between 4 and 96 tiles, so on the larger ones a limit of 8 operations catches
    // a program that grows with the tile count.
    ZEL_ASSERT(resolved.operations.size() < 9, "distributed GEMM must not enumerate tiles");

    auto expanded = mid::test_support::lower_to_tiles(program, config.diagnostic_checkpoints);
    if (!expanded) {
      ZEL_FAIL("case {}: {}; rows={} inner={} columns={} grid={}x{}x{}", c,
               zel_platform::display_string(expanded.error()), rows, inner, columns, pr, pc, pi);
    }
    const LowProgram& lowered = *expanded;
    const graph::TileGraph& tile_graph = lowered.graph();
    std::size_t sums = 0;
    for (const graph::KernelRunRef run : tile_graph.kernel_runs) {
      const auto* reduction = run.kernel().get_if<TileKernelSpec::ReductionSum>();
      if (reduction == nullptr) continue;
      ++sums;
      // The partials field belongs to the kernel spec and is not the operand count. With pi = 4 a
      // complete reduction reports 4 partials and a streamed one 2, while both runs have two
      // inputs.
      ZEL_ASSERT(reduction->partials == (complete ? pi : 2) && run.inputs.size() == 2, "case {}", c);
    }
    ZEL_ASSERT(sums > 0, "case {}", c);
    // The bound depends on pi alone: with pi = 4 at most 6 phases, however many row and column
    // parts the grid has.
    ZEL_ASSERT(tile_graph.exchange_phases.size() <= std::size_t{pi} + 2, "case {}", c);

    const auto parameter = std::ranges::find_if(tile_graph.inputs, [](const graph::ProgramInput& input) {
      return input.kind == GraphInputKind::Parameter;
    });
    ZEL_ASSERT(parameter != tile_graph.inputs.end());
    // One Gemm kernel that reads its weight straight from a parameter shard is enough, because the
    // weight lies on just some of the compute tiles. The size test keeps inputs[1] in range.
    const bool in_place = std::ranges::any_of(tile_graph.kernel_runs, [&](const graph::KernelRunRef run) {
      if (!run.kernel().is<TileKernelSpec::Gemm>() || run.inputs.size() < 2) return false;
      return std::ranges::any_of(run.inputs[1].views, [&](const graph::ShardViewRef view) {
        return std::ranges::find(parameter->shards, view.shard) != parameter->shards.end();
      });
    });
    ZEL_ASSERT(in_place, "case {}", c);

    if (rr != 1 || rc != 1) {
      std::set<graph::BlockValueId> packed;
      for (const graph::KernelRunRef run : tile_graph.kernel_runs)
        if (run.kernel().is<TileKernelSpec::ReductionSum>()) packed.insert(run.output.shard);
      // The copy must be direct: a result shard filled through an intermediate shard fails,
      // because the source itself has to be the output of a reduction kernel.
      for (const graph::BlockValueId shard : tile_graph.outputs.at(0).shards) {
        const bool received = std::ranges::any_of(tile_graph.local_copies, [&](const graph::LocalCopy& copy) {
          return copy.destination == shard && packed.contains(copy.source);
        });
        ZEL_ASSERT(received, "case {}: every distributed result shard must receive a packed result", c);
      }
    }
  }
}

// Lets the planner choose the formats but cuts its catalogue down to plans that keep blocked
// weights in interleaved memory across the full tile count. The lowered tiles must then have
// neither local copies nor exchanges in their work, and some Gemm kernel must load its weights
// interleaved.
ZEL_CHECK(low::expand::tests, randomized_resident_blocked_weights_lower_without_panel_copies) {
  CheckRng rng(0x72657369);
  const std::uint32_t inner_choices[] = {128, 192, 256};
  for (int c = 0; c < 48; ++c) {
    const auto tiles = static_cast<std::uint16_t>(1U << rng.uniform_inclusive(0U, 3U));
    const std::uint32_t rows = rng.uniform_inclusive(1U, 4U) * tiles;
    const std::uint32_t inner = rng.pick(inner_choices);
    const std::uint32_t columns = 64 * rng.uniform_inclusive(1U, 4U);
    Product product({rows, inner}, {inner, columns});
    mid::PipelineConfig config(tiles);
    // Fixes the precision and leaves the format open, so the planner can store both inputs the way
    // the chosen operator reads them.
    config.set_automatic_input(product.left, kF16);
    config.set_automatic_input(product.right, kF16);
    // The predicate returns true for entries to drop. What remains is a concrete,
    // output-stationary blocked Gemm whose weight is in weight_blocks() order, spread over as many
    // tiles as the config has, in interleaved memory.
    std::erase_if(config.operator_candidates, [&](const mid::catalogue::OperatorCandidate& entry) {
      const auto* concrete = entry.get_if<mid::catalogue::OperatorCandidate::Concrete>();
      if (concrete == nullptr) return true;
      const auto& plan = concrete->candidate.plan;
      const auto* blocked = plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
      if (blocked == nullptr || !blocked->distribution.is<GemmDistribution::OutputStationary>()) return true;
      if (plan.requirements.inputs.size() < 2) return true;
      const auto& weight = plan.requirements.inputs[1].format.layout;
      return !(weight.order == weight_blocks() && weight.tiling.tile_count == tiles &&
               weight.memory_class == MemoryClass::Zel21Interleaved);
    });
    const mid::MidProgram program =
        unwrap(mid::planner::lower(product.graph, config, estimate::cycles::Zel21CostModel{}));
    const LowProgram lowered =
        unwrap(mid::test_support::lower_to_tiles(program, config.diagnostic_checkpoints));

    const auto gemm = std::ranges::find_if(program.operations, [](const mid::MidOperation& operation) {
      return operation.kind.is<mid::MidOperationKind::Operator>();
    });
    ZEL_ASSERT(gemm != program.operations.end());
    ZEL_ASSERT(program.values.at(gemm->inputs.at(1).index()).tensor_type.format.layout.order ==
               weight_blocks());
    bool interleaved_load = false;
    for (const TileWorkList& list : lowered.tiles) {
      for (const TileWorkRef& item : lowered.work(list)) {
        ZEL_ASSERT(!item.is<TileWorkRef::LocalCopy>() && !item.is<TileWorkRef::Exchange>());
        if (const auto* kernel = item.get_if<TileWorkRef::Kernel>()) {
          const auto* spec = kernel->run.kernel().get_if<TileKernelSpec::Gemm>();
          interleaved_load =
              interleaved_load ||
              (spec != nullptr && spec->weights == mid::operator_::GemmWeightLoad::Interleaved);
        }
      }
    }
    ZEL_ASSERT(interleaved_load);
  }
}

// Covers grids with no more inner parts than row parts, which leaves row_parts / inner_parts
// replicas of a weight block. Under either staging the parameter shards must keep the size that
// the dictated tiling gives them.
ZEL_CHECK(low::expand::tests, randomized_partially_sharded_weight_grids_preserve_storage) {
  CheckRng rng(0x7374726d67656d6d);
  for (int c = 0; c < 32; ++c) {
    const std::uint32_t a = rng.uniform_inclusive(1U, 2U);
    // Keeping b at or below a makes inner_parts divide row_parts, so the replica count is whole.
    // With a = 2, b = 1 and cexp = 1 there are 4 row, 2 inner and 2 column parts: 4 distinct
    // weight shards in 2 replicas make up the 8 tiles.
    const std::uint32_t b = rng.uniform_inclusive(1U, a);
    const std::uint32_t cexp = rng.uniform_inclusive(0U, 2U);
    const auto row_parts = static_cast<std::uint16_t>(1U << a);
    const auto inner_parts = static_cast<std::uint16_t>(1U << b);
    const auto column_parts = static_cast<std::uint16_t>(1U << cexp);
    const std::uint32_t rows = rng.uniform_inclusive(1U, 4U) * row_parts;
    const std::uint32_t inner = 64 * rng.uniform_inclusive(1U, 2U) * row_parts;
    const LocalOperandStaging staging =
        rng.coin() ? LocalOperandStaging::Direct : LocalOperandStaging::MatchRemote;
    const auto tiles = static_cast<std::uint16_t>(row_parts * column_parts);
    const std::uint32_t columns = 64 * column_parts;

    Product product({rows, inner}, {inner, columns});
    // The stride sets row parts column_parts tiles apart; with a single column part none is given.
    // The inner axis stays whole, so a left shard holds full rows.
    const TensorFormat left =
        format(ElementOrder::amp(AmpOrder::Left), MemoryClass::Zel21Standard, tiles, column_parts,
               {tiling(2, row_parts, 1, Padding::Reject,
                       column_parts > 1 ? std::optional<std::uint16_t>(column_parts) : std::nullopt),
                tiling(1, 1, 64, Padding::Zero)});
    const TensorFormat weight =
        format(weight_blocks(), MemoryClass::Zel21Standard, tiles,
               static_cast<std::uint16_t>(row_parts / inner_parts),
               {tiling(1, column_parts, 64, Padding::Zero, 1), tiling(2, inner_parts, 64, Padding::Zero)});
    OperandRequirement weight_requirement = requirement(weight, 32, 0);
    weight_requirement.local_staging = staging;
    mid::PipelineConfig config(tiles);
    config.operator_candidates = only(
        gemm_candidate(AccumulationPrecision::F32, requirement(left, 32, 16), std::move(weight_requirement),
                       requirement(result_grid(64, tiles, row_parts, column_parts), 32, 0)));
    config.set_input_format(product.left, left);
    config.set_input_format(product.right, weight);
    const mid::MidProgram program =
        unwrap(mid::planner::lower(product.graph, config, estimate::cycles::Zel21CostModel{}));
    const LowProgram lowered =
        unwrap(mid::test_support::lower_to_tiles(program, config.diagnostic_checkpoints));
    const graph::TileGraph& tile_graph = lowered.graph();
    // Rows of one shard times 64 columns of two bytes. With inner = 512 and two inner parts this
    // is 256 * 128 = 32768 bytes. Replicas do not enter, since the size is per shard.
    const std::uint32_t expected = (inner + inner_parts - 1) / inner_parts * 128;
    ZEL_ASSERT(tile_graph.inputs.size() >= 2);
    for (const graph::BlockValueId shard : tile_graph.inputs[1].shards) {
      const auto bytes = shard_storage_bytes(tile_graph.shard(shard));
      ZEL_ASSERT(bytes.has_value() && *bytes == expected);
    }
  }
}

// Two products share the left operand but have separate weights, each dictated onto half as many
// tiles as compute. Planning must keep these owner groups at that size, and lowering must put them
// on disjoint tiles.
ZEL_CHECK(low::expand::tests, randomized_parameter_owner_groups_pack_independently_of_compute_tiles) {
  CheckRng rng(0x706172616d73);
  for (int c = 0; c < 32; ++c) {
    const auto owners = static_cast<std::uint16_t>(1U << (rng.uniform_inclusive(0U, 2U) + 1));
    // Two owner groups fit side by side exactly. With owners = 4 there are 8 tiles, and a weight
    // of 256 x 64 is cut into four shards of 64 x 64.
    const auto tiles = static_cast<std::uint16_t>(2 * owners);
    const std::uint32_t rows = rng.uniform_inclusive(1U, 4U) * tiles;
    zel_codegen::graph::ComputeGraph graph;
    const auto left = unwrap(graph.input("left", GraphInputKind::Host, {rows, 64U * owners}));
    const auto right0 = unwrap(graph.input("right.0", GraphInputKind::Parameter, {64U * owners, 64}));
    const auto right1 = unwrap(graph.input("right.1", GraphInputKind::Parameter, {64U * owners, 64}));
    const zel_codegen::graph::GemmOptions plain{};
    (void)unwrap(
        graph.set_outputs(unwrap(graph.gemm(left, right0, plain)), unwrap(graph.gemm(left, right1, plain))));
    const auto row_tilings = [&] { return std::vector{tiling(2, tiles), tiling(1, 1, 64, Padding::Zero)}; };
    const TensorFormat left_format =
        format(ElementOrder::amp(AmpOrder::Left), MemoryClass::Zel21Standard, tiles, 1, row_tilings());
    const TensorFormat weight =
        format(weight_blocks(), MemoryClass::Zel21Standard, owners, 1,
               {tiling(1, 1, 64, Padding::Zero, 1), tiling(2, owners, 64, Padding::Zero)});
    const TensorFormat output =
        format(ElementOrder::amp(AmpOrder::Left), MemoryClass::Zel21Interleaved, tiles, 1, row_tilings());
    mid::PipelineConfig config(tiles);
    config.operator_candidates =
        only(gemm_candidate(AccumulationPrecision::F16, requirement(left_format, 32, 16),
                            requirement(weight, 32, 0), requirement(output, 32, 0)));
    config.set_input_format(left, left_format);
    config.set_input_format(right0, weight);
    config.set_input_format(right1, weight);
    const mid::MidProgram program =
        unwrap(mid::planner::lower(graph, config, estimate::cycles::Zel21CostModel{}));
    const LowProgram lowered =
        unwrap(mid::test_support::lower_to_tiles(program, config.diagnostic_checkpoints));
    // Operations without an operator plan are passed over. A weight count equal to the output
    // count would mean that the owner group had been widened to the compute tiles.
    for (const mid::MidOperation& operation : program.operations) {
      const auto* plan = operation.operator_plan();
      if (plan == nullptr) continue;
      ZEL_ASSERT_EQ(plan->requirements.inputs.at(1).format.layout.tiling.tile_count, owners);
      ZEL_ASSERT_EQ(plan->requirements.output.format.layout.tiling.tile_count, tiles);
    }
    const graph::TileGraph& tile_graph = lowered.graph();
    const auto tiles_of = [&](const char* name) {
      const auto input = std::ranges::find_if(
          tile_graph.inputs, [&](const graph::ProgramInput& entry) { return entry.name == name; });
      ZEL_ASSERT(input != tile_graph.inputs.end());
      std::set<std::uint16_t> found;
      // A set drops repeats, so its size reaches owners when the shards lie on that many different
      // tiles; two shards sharing a tile would make it smaller.
      for (const graph::BlockValueId shard : input->shards) found.insert(tile_graph.shard(shard).tile);
      ZEL_ASSERT(found.size() == owners, "case {}", c);
      return found;
    };
    const std::set<std::uint16_t> first = tiles_of("right.0");
    const std::set<std::uint16_t> second = tiles_of("right.1");
    ZEL_ASSERT(std::ranges::none_of(first, [&](std::uint16_t tile) { return second.contains(tile); }),
               "case {}", c);
  }
}

// Gives the planner more tiles than the product has rows, so a split by rows cannot use them all.
// It may select fewer tiles, but the result shards must then hold elements, and the tile graph
// must still report the full capacity.
ZEL_CHECK(low::expand::tests, randomized_odd_capacities_use_nonempty_active_tile_subsets) {
  CheckRng rng(0x737562736574);
  for (int c = 0; c < 16; ++c) {
    const std::uint32_t base = 4U << rng.uniform_inclusive(0U, 3U);
    // Yields base + 1 to 2 * base - 1, so the count is not a power of two, though it may be even:
    // base = 8 gives 9 to 15.
    const std::uint32_t capacity = base + rng.uniform_inclusive(1U, base - 1);
    // With base = 8 and a capacity of 11, one row per tile would already leave three tiles without
    // rows.
    Product product({base, 64}, {64, 64});
    mid::PipelineConfig config(static_cast<std::uint16_t>(capacity));
    config.set_automatic_input(product.left, kF16);
    config.set_automatic_input(product.right, kF16);
    const mid::MidProgram program =
        unwrap(mid::planner::lower(product.graph, config, estimate::cycles::Zel21CostModel{}));
    const LowProgram lowered =
        unwrap(mid::test_support::lower_to_tiles(program, config.diagnostic_checkpoints));
    const mid::MidValue& result = program.values.at(program.operations.back().results.at(0).index());
    const std::uint16_t selected = result.tensor_type.format.layout.tiling.tile_count;
    ZEL_ASSERT(selected <= capacity, "case {}", c);
    const graph::TileGraph& tile_graph = lowered.graph();
    ZEL_ASSERT(tile_graph.tile_count == capacity, "case {}", c);
    const graph::ValueBlocks& output = tile_graph.outputs.at(0);
    // Ties the shard list to the selected count, so an empty shard cannot be hidden by leaving it
    // out of the list.
    ZEL_ASSERT_EQ(output.shards.size(), std::size_t{selected});
    for (const graph::BlockValueId shard : output.shards) {
      const auto& extents = tile_graph.shard(shard).extents;
      for (const auto& extent : extents) {
        // An axis whose start reaches logical_end has no logical elements, and one such axis makes
        // the whole shard empty.
        if (extent.start >= extent.logical_end) {
          ZEL_FAIL(
              "case {} capacity={} selected={} shard={} type={}", c, capacity, selected,
              zel_platform::debug_string(extents),
              zel_platform::debug_string(tile_graph.logical_values.at(output.value.index()).tensor_type));
        }
      }
    }
    // Compares with the capacity and not with the selected count, so the active tiles need not be
    // the lowest-numbered ones.
    for (const TileWorkList& list : lowered.tiles) ZEL_ASSERT(list.tile < tile_graph.tile_count);
  }
}

}  // namespace zel_codegen::low::expand::tests
