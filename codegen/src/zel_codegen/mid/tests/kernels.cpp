// Named checks that carry a planned graph to the tile graph and hold its kernel runs to the contracts of the
// kernels they call: head-splitting views claimed by the attention that consumes them, a short layer
// normalisation in two stages with 32-bit moments, and attention whose profile flop counts are exact under
// every strategy and product arrangement.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/estimate/program/timeline.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/kernel/abi.hpp"
#include "zel_codegen/kernel/build.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/initialization.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/mid/test_support/expansion.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_codegen/tests/perceptron.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::mid::tests {
namespace {

using estimate::cycles::Zel21CostModel;
using graph::GraphInputKind;
using operator_::TileKernelSpec;
using zel_platform::check::unwrap;

const layout::Precision kHalf{layout::Precision::F16{}};

}  // namespace

// The attention's exchange phases are bounded by the copies that carry its movement: the resolved copies that
// serve the attention's own graph operation. (Bounding them by copies without a source operation could never
// hold together with "deferred movement must be priced": resolution gives every copy the operation it
// serves.)
ZEL_CHECK(mid::tests, randomized_single_use_views_are_claimed_by_slice_consumers) {
  zel_platform::CheckRng rng(0x6465666572726564);
  for (std::uint32_t c = 0; c < 4; ++c) {
    // Channels are a multiple of the head count, so the split is exact, and the tiles are a
    // multiple of the heads. With 3 heads of width 20 and a multiple of 2 there are 60 channels,
    // 128 rows and 6 tiles.
    const std::uint32_t heads = rng.uniform_inclusive(2U, 6U);
    const std::uint32_t width = 8 + 2 * rng.uniform_inclusive(0U, 36U);
    const std::uint32_t multiple = rng.uniform_inclusive(1U, 3U);
    const std::uint32_t channels = heads * width;
    const auto tiles = static_cast<std::uint16_t>(heads * multiple);

    graph::ComputeGraph graph;
    const auto input = unwrap(graph.input("input", GraphInputKind::Host, {1, 64 * multiple, channels}));
    std::vector<graph::ValueId> inputs{input};
    std::vector<graph::ValueId> split;
    // Builds the three attention operands the same way: the shared input times its own parameter,
    // then split into heads. Each split has the attention as its single user, which is the
    // situation under test.
    for (int i = 0; i < 3; ++i) {
      const auto projection = unwrap(graph.parameter(fmt::format("projection.{}", i), {channels, channels}));
      inputs.push_back(projection);
      split.push_back(unwrap(graph.split_heads(unwrap(graph.gemm(input, projection, {})), heads)));
    }
    (void)unwrap(graph.set_outputs(unwrap(graph.attention(split[0], split[1], split[2], {}))));
    PipelineConfig config(tiles);
    config.attention_products = AttentionProducts::SharedRows;
    for (const auto value : inputs) config.set_automatic_input(value, kHalf);
    // The unchanged plans only: views stay deferred for their consumers to claim.
    config.dispatch_slice_mode = PipelineConfig::DISPATCH_SLICE_PLAN_ONLY;
    const MidProgram program = unwrap(planner::lower(graph, config, Zel21CostModel{}));

    // First pass, over the planned program: counts the views and finds the attention. A view must
    // cost nothing and carry a deferred output, since its movement is left to whoever reads it.
    std::size_t views = 0;
    const MidOperation* attention = nullptr;
    for (const MidOperation& operation : program.operations) {
      const operator_::OperatorPlan* plan = operation.operator_plan();
      if (plan == nullptr) continue;
      if (plan->operator_.is<operator_::MidOperator::View>()) {
        ++views;
        ZEL_ASSERT(operation.estimated_cycles == 0 && plan->deferred_output.has_value(), "random case {}", c);
      } else if (attention == nullptr && plan->operator_.is<operator_::MidOperator::FlashAttention>()) {
        attention = &operation;
      }
    }
    ZEL_ASSERT(views == 3, "random case {}", c);
    ZEL_ASSERT(attention != nullptr, "random case {}: no attention operation", c);
    // One optional claim per attention input. The reference points into `program`, which stays
    // alive for the comparisons with the resolved program below.
    const auto& claims = attention->kind.get_if<MidOperationKind::Operator>()->deferred_inputs;
    ZEL_ASSERT(claims.size() == 3, "random case {}", c);
    for (const auto& claim : claims) ZEL_ASSERT(claim.has_value(), "random case {}", c);

    // Second pass, over the resolved program, where no operator may remain: what is left must have
    // been turned into primitives or other non-operator kinds.
    const auto resolved = implementation::resolve(program);
    ZEL_ASSERT(resolved.has_value(), "random case {}: the planned program does not resolve", c);
    bool view_copy = false;
    bool softmax = false;
    std::size_t attention_copies = 0;
    for (const MidOperation& operation : resolved->operations) {
      // If an operation still produced the claimed view's value, the data would be moved once for
      // the view and again for the attention.
      for (const auto& claim : claims) {
        ZEL_ASSERT(std::find(operation.results.begin(), operation.results.end(), claim->producer) ==
                       operation.results.end(),
                   "claimed view must not be separately materialized");
      }
      ZEL_ASSERT(!operation.kind.is<MidOperationKind::Operator>(), "random case {}: an operator remains", c);
      const auto* kind = operation.kind.get_if<MidOperationKind::Primitive>();
      if (kind == nullptr) continue;
      if (const auto* copy = kind->primitive.get_if<primitive::Primitive::Copy>()) {
        // A copy whose mapping holds a view shows where the claimed movement went: it reads
        // straight through the view.
        view_copy = view_copy || copy->mapping.view.has_value();
        // Two empty optionals compare equal, so without the `has_value` test a copy lacking a
        // source would count as the attention's whenever the attention lacked one too.
        if (operation.source.has_value() && operation.source == attention->source) ++attention_copies;
      } else if (const auto* compute = kind->primitive.get_if<primitive::Primitive::Compute>()) {
        softmax = softmax || compute->kernel.is<TileKernelSpec::AttentionSoftmax>();
        if (compute->kernel.is<TileKernelSpec::Gemm>() ||
            compute->kernel.is<TileKernelSpec::AttentionSoftmax>()) {
          // Products and softmax must both read half precision, as the graph inputs were
          // configured.
          ZEL_ASSERT_EQ(resolved->values.at(operation.inputs.front().value).tensor_type.format.precision,
                        kHalf);
        }
      }
    }
    ZEL_ASSERT(view_copy, "random case {}: no copy through a view", c);
    ZEL_ASSERT(softmax, "random case {}: no softmax", c);

    const std::shared_ptr<const low::graph::TileGraph> tile_graph = unwrap(expand_tiles(program));
    // Recomputes the cycles from the tile graph and requires the totals stored in it to agree,
    // both overall and for exchange alone.
    const estimate::program::ProgramCycles cycles =
        unwrap(estimate::program::program_cycles(*tile_graph, std::nullopt));
    ZEL_ASSERT_EQ(tile_graph->estimated_cycles, cycles.total);
    ZEL_ASSERT_EQ(tile_graph->estimated_exchange_cycles, cycles.exchange);
    const low::LowProgram lowered =
        low::initialization::project_and_reuse_padding(tile_graph, /*emit_checkpoints=*/false);
    // Succeeds only if a kernel build plan can be made from the lowered program, so a kernel
    // request that cannot be built shows up here.
    const auto plan = kernel::build::KernelBuildPlan::from_program(lowered);
    ZEL_ASSERT(plan.has_value(), "random case {}: {}", c, zel_platform::display_string(plan.error()));

    const auto& shards = tile_graph->shards;
    // Holds each kernel run to its stated requirements: the shards behind its inputs and output
    // must have exactly the formats asked for. For an input made of several views, the first one
    // is compared.
    for (const low::graph::KernelRunRef run : tile_graph->kernel_runs) {
      const auto& requirements = run.requirements();
      ZEL_ASSERT_EQ(run.inputs.size(), requirements.inputs.size());
      for (std::size_t i = 0; i < run.inputs.size(); ++i) {
        ZEL_ASSERT_EQ(shards.at(run.inputs[i].views.at(0).shard.index()).tensor_type->format,
                      requirements.inputs[i].format);
      }
      ZEL_ASSERT_EQ(shards.at(run.output.shard.index()).tensor_type->format, requirements.output.format);
    }
    const std::size_t phases = std::count_if(
        tile_graph->exchange_phases.begin(), tile_graph->exchange_phases.end(),
        [&](const low::graph::ExchangePhase& phase) {
          // The same guard as for the copies: a phase without an operation must not match an empty
          // source.
          return phase.provenance.operation.has_value() && phase.provenance.operation == attention->source;
        });
    ZEL_ASSERT(phases > 0, "random case {}: deferred movement must be priced", c);
    // Several copies may share a phase, but there cannot be more phases than copies to fill them.
    ZEL_ASSERT(phases <= attention_copies, "random case {}: {} attention exchange phases", c, phases);
  }
}

// Normalises just two rows of 1152 features on 64 tiles. Splitting by row could occupy two tiles
// at most, so using more means dividing the features, which in turn requires moments to be
// computed before they are applied.
ZEL_CHECK(mid::tests, short_layernorm_selects_feature_shards_and_fp32_moments) {
  graph::ComputeGraph graph;
  const auto x = unwrap(graph.input("x", GraphInputKind::Host, {2, 1, 1152}));
  const auto gamma = unwrap(graph.input("gamma", GraphInputKind::Parameter, {1152}));
  const auto beta = unwrap(graph.input("beta", GraphInputKind::Parameter, {1152}));
  (void)unwrap(graph.set_outputs(unwrap(graph.layer_norm(x, gamma, beta))));
  PipelineConfig config(64);
  for (const auto input : {x, gamma, beta}) config.set_automatic_input(input, kHalf);
  const MidProgram program = unwrap(planner::lower(graph, config, Zel21CostModel{}));

  const auto resolved = implementation::resolve(program);
  ZEL_ASSERT(resolved.has_value(), "the planned program does not resolve");
  const bool applies =
      std::any_of(resolved->operations.begin(), resolved->operations.end(), [](const auto& op) {
        // The lambda is generic, so the type of `op` is dependent and the member templates need
        // the `template` keyword.
        const auto* kind = op.kind.template get_if<MidOperationKind::Primitive>();
        if (kind == nullptr) return false;
        const auto* compute = kind->primitive.template get_if<primitive::Primitive::Compute>();
        return compute != nullptr && compute->kernel.template is<TileKernelSpec::LayerNormApply>();
      });
  ZEL_ASSERT(applies, "no operation applies a layer normalisation");

  const low::LowProgram lowered = unwrap(test_support::lower_to_tiles(program, /*emit_checkpoints=*/false));
  std::size_t moments = 0;
  std::size_t applied = 0;
  for (const low::graph::KernelRunRef run : lowered.graph().kernel_runs) {
    // Counts both stages among the kernel runs and validates each run against the kernel
    // interface. The moments must come out in F32 although all three graph inputs are F16.
    if (run.kernel().is<TileKernelSpec::LayerNormMoments>()) {
      ZEL_ASSERT_EQ(run.requirements().output.format.precision, layout::Precision{layout::Precision::F32{}});
      (void)unwrap(kernel::abi::validate_kernel_run(run));
      ++moments;
    } else if (run.kernel().is<TileKernelSpec::LayerNormApply>()) {
      (void)unwrap(kernel::abi::validate_kernel_run(run));
      ++applied;
    }
  }
  // One run per row would give exactly 2, so a larger number shows that the feature axis was
  // split.
  ZEL_ASSERT(moments > 2, "{} moment runs", moments);
  // Each run that computes moments is matched in number by one that applies them.
  ZEL_ASSERT_EQ(moments, applied);
}

// Runs the same attention under five settings and expects one and the same count of useful
// operations, since neither strategy nor product arrangement changes the mathematics. The extents
// 17 and 73 are odd on purpose of the check: they do not fill even blocks, so padding has to
// appear in the executed count.
ZEL_CHECK(mid::tests, attention_profile_flops_exclude_scratch_padding_and_key_tails) {
  // Flash is paired with shared rows alone, while the materialized strategy is tried with all four
  // arrangements listed here.
  const std::pair<AttentionStrategy, AttentionProducts> settings[] = {
      {AttentionStrategy::Flash, AttentionProducts::SharedRows},
      {AttentionStrategy::Materialized, AttentionProducts::SharedRows},
      {AttentionStrategy::Materialized, AttentionProducts::QkOnly},
      {AttentionStrategy::Materialized, AttentionProducts::PvOnly},
      {AttentionStrategy::Materialized, AttentionProducts::Independent},
  };
  for (const auto& [strategy, products] : settings) {
    graph::ComputeGraph graph;
    const auto q = unwrap(graph.input("q", GraphInputKind::Host, {4, 17, 72}));
    const auto k = unwrap(graph.input("k", GraphInputKind::Host, {4, 73, 72}));
    const auto v = unwrap(graph.input("v", GraphInputKind::Host, {4, 73, 72}));
    (void)unwrap(graph.set_outputs(unwrap(graph.attention(q, k, v, graph::AttentionOptions{}))));
    PipelineConfig config(64);
    config.attention_strategy = strategy;
    config.attention_products = products;
    for (const auto input : {q, k, v}) config.set_automatic_input(input, kHalf);
    const MidProgram program = unwrap(lower_finalists(graph, config, Zel21CostModel{}, 1)).front();
    // The result must stay in half precision whatever arrangement was chosen.
    ZEL_ASSERT_EQ(program.values.at(program.outputs.front().value).tensor_type.format.precision, kHalf);

    const low::LowProgram lowered = low::initialization::project_and_reuse_padding(
        unwrap(low::expand::expand_tiles(program, /*emit_checkpoints=*/true)), /*emit_checkpoints=*/false);
    (void)unwrap(kernel::build::KernelBuildPlan::from_program(lowered));
    const low::graph::TileGraph& tiles = lowered.graph();
    // Looks at the source bytes of each transfer and requires whole 4-byte words. This is not
    // automatic for 2-byte elements: 73 of them take 146 bytes, which leaves half a word over.
    for (const low::graph::ExchangePhase& phase : tiles.exchange_phases) {
      for (const low::graph::LogicalExchangeRef exchange : phase.transfers) {
        const low::graph::BlockValue& source = tiles.shards.at(exchange.source.shard.index());
        // The storage describes the whole source shard, while the exchange's own extents select
        // the part that is sent.
        const storage::ShardStorage storage{source.tensor_type->format, source.extents};
        // The exchange decides which listing applies, so the spans tested are those that
        // correspond to its own ordering.
        const auto spans = exchange.span_order(tiles.shards)
                               ? unwrap(storage::physical_byte_spans(storage, exchange.source.extents))
                               : unwrap(storage::byte_spans(storage, exchange.source.extents, false));
        for (const storage::ByteSpan& span : spans) {
          ZEL_ASSERT(span.bytes % 4 == 0, "half-word transfer: {} {}", zel_platform::debug_string(products),
                     zel_platform::debug_string(exchange));
        }
      }
    }
    // Each pair holds the useful operations first and the executed ones second; runs without a
    // pair are left out of both sums.
    std::uint64_t useful = 0;
    std::uint64_t total = 0;
    for (const low::graph::KernelRunRef run : tiles.kernel_runs) {
      if (!run.product_flops) continue;
      ZEL_ASSERT(run.product_flops->first <= run.product_flops->second, "more useful than executed flops");
      useful += run.product_flops->first;
      total += run.product_flops->second;
    }
    // Query times key takes 4 × 17 × 73 × 72 = 357408 multiply-adds, and weights times value takes
    // the same. Two products at two operations each give 1429632. Counting padding or key tails as
    // useful would raise the sum.
    ZEL_ASSERT(useful == 1429632, "{}/{}: {} useful flops", zel_platform::debug_string(strategy),
               zel_platform::debug_string(products), useful);
    // Strictly greater, so that a profile which left out the padding altogether would fail as
    // well.
    ZEL_ASSERT(total > useful, "{}/{}: no padded work", zel_platform::debug_string(strategy),
               zel_platform::debug_string(products));
  }
}

// Lowers a perceptron whose extents do not divide evenly and checks two things: the useful
// operations add up to the exact mathematical total, and each product multiplies slices that
// belong together.
ZEL_CHECK(mid::tests, uneven_mlp_products_preserve_global_coordinates) {
  const zel_codegen::tests::perceptron::Problem problem =
      zel_codegen::tests::perceptron::problem({1, 729, 1152});
  std::vector<MidProgram> finalists =
      unwrap(lower_finalists(problem.graph, problem.config, Zel21CostModel{}, 1));
  ZEL_ASSERT(!finalists.empty(), "no finalist");
  // The finalist is expanded straight to tiles; kernel runs are inspected as the expansion leaves
  // them.
  const auto tiles = unwrap(low::expand::expand_tiles(finalists.front(), true));

  std::uint64_t useful = 0;
  for (const low::graph::KernelRunRef run : tiles->kernel_runs) {
    // Useful work only. A block computed twice or left out would move this sum away from the total
    // below.
    if (run.product_flops) useful += run.product_flops->first;
  }
  // Two products of 729 × 1152 × 4304 multiply-adds, two operations each.
  ZEL_ASSERT_EQ(useful, std::uint64_t{14458134528});
  // (start, logical end, physical end) of one axis.
  const auto axis = [](const low::graph::ShardExtents& extents, std::size_t from_end) {
    // Counting from the end makes the same numbers work for operands with leading batch axes: 1 is
    // the last axis, 2 the one before it.
    const layout::ShardExtent& extent = extents.at(extents.size() - from_end);
    return std::tuple(extent.start, extent.logical_end, extent.physical_end);
  };
  for (const low::graph::KernelRunRef run : tiles->kernel_runs) {
    if (!run.kernel().is<TileKernelSpec::Gemm>()) continue;
    // Takes the first view of each operand as its position in the whole tensor.
    const auto& left = run.inputs.at(0).views.at(0).extents;
    const auto& right = run.inputs.at(1).views.at(0).extents;
    const auto& output = run.output.extents;
    // Comparing starts as well as ends catches a mismatch that sizes would hide: inner ranges 288
    // to 576 on the left and 0 to 288 on the right have equal length but do not belong together.
    // The physical end makes both sides agree on padding too.
    ZEL_ASSERT(axis(left, 2) == axis(output, 2), "left/output rows {}", zel_platform::debug_string(run));
    ZEL_ASSERT(axis(left, 1) == axis(right, 2), "inner {}", zel_platform::debug_string(run));
    ZEL_ASSERT(axis(right, 1) == axis(output, 1), "right/output columns {}", zel_platform::debug_string(run));
  }
}

}  // namespace zel_codegen::mid::tests
