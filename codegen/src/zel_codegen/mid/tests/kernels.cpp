// Named checks that carry a planned graph to the tile graph and hold its kernel runs to the contracts of the
// kernels they call: a short layer normalisation in two stages with 32-bit moments, and attention whose
// profile flop counts are exact under every strategy and product arrangement.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/kernel/abi.hpp"
#include "zel_codegen/kernel/build.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/low/initialization.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/mod.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::mid::tests {
namespace {

using estimate::cycles::Zel21CostModel;
using graph::GraphInputKind;
using operator_::TileKernelSpec;
using zel_platform::check::unwrap;

const layout::Precision kHalf{layout::Precision::F16{}};

// Projects the tile graph onto its tiles without checkpoints and reuses finite padding.
low::LowProgram project(std::shared_ptr<const low::graph::TileGraph> graph) {
  low::LowProgram program = low::LowProgram::project(std::move(graph), false);
  low::initialization::reuse_finite_padding(program);
  return program;
}

}  // namespace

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
        const auto* kind = op.kind.template get_if<MidOperationKind::Primitive>();
        if (kind == nullptr) return false;
        const auto* compute = kind->primitive.template get_if<primitive::Primitive::Compute>();
        return compute != nullptr && compute->kernel.template is<TileKernelSpec::LayerNormApply>();
      });
  ZEL_ASSERT(applies, "no operation applies a layer normalisation");

  const low::LowProgram lowered = project(unwrap(expand_tiles(program)));
  std::size_t moments = 0;
  std::size_t applied = 0;
  for (const low::graph::KernelRun& run : lowered.graph().kernel_runs) {
    if (run.kernel().is<TileKernelSpec::LayerNormMoments>()) {
      ZEL_ASSERT_EQ(run.requirements().output.format.precision, layout::Precision{layout::Precision::F32{}});
      (void)unwrap(kernel::abi::validate_kernel_run(run));
      ++moments;
    } else if (run.kernel().is<TileKernelSpec::LayerNormApply>()) {
      (void)unwrap(kernel::abi::validate_kernel_run(run));
      ++applied;
    }
  }
  ZEL_ASSERT(moments > 2, "{} moment runs", moments);
  ZEL_ASSERT_EQ(moments, applied);
}

ZEL_CHECK(mid::tests, attention_profile_flops_exclude_scratch_padding_and_key_tails) {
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
    ZEL_ASSERT_EQ(program.values.at(program.outputs.front().value).tensor_type.format.precision, kHalf);

    const low::LowProgram lowered = project(unwrap(low::expand::expand_tiles(program, true)));
    (void)unwrap(kernel::build::KernelBuildPlan::from_program(lowered));
    const low::graph::TileGraph& tiles = lowered.graph();
    for (const low::graph::ExchangePhase& phase : tiles.exchange_phases) {
      for (const low::graph::LogicalExchange& exchange : phase.transfers) {
        const low::graph::BlockValue& source = tiles.shards.at(exchange.source.shard.index());
        const storage::ShardStorage storage{source.tensor_type.format, source.extents};
        const auto spans = exchange.span_order(tiles.shards)
                               ? unwrap(storage::physical_byte_spans(storage, exchange.source.extents))
                               : unwrap(storage::byte_spans(storage, exchange.source.extents, false));
        for (const storage::ByteSpan& span : spans) {
          ZEL_ASSERT(span.bytes % 4 == 0, "half-word transfer: {} {}", zel_platform::debug_string(products),
                     zel_platform::debug_string(exchange));
        }
      }
    }
    std::uint64_t useful = 0;
    std::uint64_t total = 0;
    for (const low::graph::KernelRun& run : tiles.kernel_runs) {
      if (!run.product_flops) continue;
      ZEL_ASSERT(run.product_flops->first <= run.product_flops->second, "more useful than executed flops");
      useful += run.product_flops->first;
      total += run.product_flops->second;
    }
    ZEL_ASSERT(useful == 1429632, "{}/{}: {} useful flops", zel_platform::debug_string(strategy),
               zel_platform::debug_string(products), useful);
    ZEL_ASSERT(total > useful, "{}/{}: no padded work", zel_platform::debug_string(strategy),
               zel_platform::debug_string(products));
  }
}

}  // namespace zel_codegen::mid::tests
