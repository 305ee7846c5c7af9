#include "zel_codegen/mid/mod.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "zel_codegen/low/expand/mod.hpp"
#include "zel_codegen/mid/elementwise.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/ownership.hpp"
#include "zel_codegen/mid/packing.hpp"

namespace zel_codegen::mid {

std::expected<std::shared_ptr<const low::graph::TileGraph>, low::expand::ExpansionError> expand_tiles(
    const MidProgram& program) {
  // Expansion takes resolved programs only; an operator whose plan cannot be resolved is an invalid plan.
  std::optional<MidProgram> resolved = implementation::resolve(program);
  if (!resolved) return low::expand::invalid_plan();
  return low::expand::expand_tiles(*resolved, /*emit_checkpoints=*/true);
}

}  // namespace zel_codegen::mid

// Planning with configuration variants and the post-selection rewrites.

namespace zel_codegen::mid::detail {

namespace {

// Whether an operation of `operations`, also inside a repeat body, is of kind `Kind`.
template <class Kind>
bool holds_operation(std::span<const graph::Operation> operations) {
  return std::any_of(operations.begin(), operations.end(), [](const graph::Operation& operation) {
    if (std::holds_alternative<Kind>(operation.kind.kind)) return true;
    const auto* repeat = std::get_if<graph::OperationKind::Repeat>(&operation.kind.kind);
    return repeat != nullptr && holds_operation<Kind>(repeat->body.operations);
  });
}

}  // namespace

std::vector<PipelineConfig> planning_variants(const graph::ComputeGraph& graph,
                                              const PipelineConfig& config) {
  std::vector<PipelineConfig> variants{config};
  if (config.packed_output_mode == PipelineConfig::PACKED_OUTPUT_AUTOMATIC &&
      holds_operation<graph::OperationKind::View>(graph.operations())) {
    PipelineConfig unpacked = config;
    unpacked.packed_output_mode = PipelineConfig::PACKED_OUTPUT_OFF;
    variants.push_back(std::move(unpacked));
  }
  if (config.attention_products == AttentionProducts::Automatic &&
      config.attention_strategy != AttentionStrategy::Flash &&
      holds_operation<graph::OperationKind::FlashAttention>(graph.operations())) {
    const std::size_t planned = variants.size();
    for (std::size_t i = 0; i < planned; ++i) {
      PipelineConfig shared = variants[i];
      shared.attention_products = AttentionProducts::SharedRows;
      variants.push_back(std::move(shared));
    }
  }
  return variants;
}

std::expected<std::vector<MidProgram>, LoweringError> merge_planned(
    std::vector<std::expected<std::vector<MidProgram>, LoweringError>> planned) {
  std::vector<MidProgram> kept;
  std::optional<LoweringError> failure;
  std::optional<graph::OperationId> unbuildable;
  for (auto& result : planned) {
    if (!result.has_value()) {
      ZEL_LOG_INFO("zel_codegen::mid", "skipped infeasible planner configuration",
                   ZEL_FIELD_DISPLAY(error, result.error()));
      failure = std::move(result).error();
      continue;
    }
    for (MidProgram& program : *result) {
      // Planning prices a cast whether or not a kernel carries it out: a program that asks for one that
      // none does cannot be built, and the next finalist takes its place.
      if (const auto operation = first_unbuildable_cast(program.operations, program.values)) {
        unbuildable = unbuildable.value_or(*operation);
        continue;
      }
      if (std::find(kept.begin(), kept.end(), program) == kept.end()) kept.push_back(std::move(program));
    }
  }
  if (!kept.empty()) return kept;
  if (unbuildable.has_value())
    return std::unexpected(LoweringError{LoweringError::NoCandidate{*unbuildable}});
  if (failure.has_value()) return std::unexpected(std::move(*failure));
  return std::unexpected(LoweringError{LoweringError::InvalidImplementation{}});
}

std::expected<std::vector<MidProgram>, LoweringError> resolve_all(std::span<const MidProgram> programs) {
  std::vector<MidProgram> resolved;
  resolved.reserve(programs.size());
  for (const MidProgram& program : programs) {
    auto done = implementation::resolve(program);
    if (!done.has_value()) return std::unexpected(LoweringError{LoweringError::InvalidImplementation{}});
    resolved.push_back(std::move(*done));
  }
  return resolved;
}

std::vector<MidProgram> with_rewrites(std::vector<MidProgram> resolved, const PipelineConfig& config) {
  std::vector<MidProgram> output;
  output.reserve(resolved.size() * 2);
  for (MidProgram& program : resolved) {
    MidProgram chosen = std::move(program);
    if (!config.diagnostic_checkpoints) {
      if (auto fused = elementwise::with_elementwise_fusions(chosen)) chosen = std::move(*fused);
      if (auto packed = packing::with_distributed_packing(chosen)) output.push_back(std::move(*packed));
      // A group holds at most one sum per operation, so a depth beyond the operation count yields nothing
      // new; stopping there also keeps a huge configured depth from looping for ever.
      const std::uint64_t deepest = std::min<std::uint64_t>(
          config.overlapped_reduction_depth, std::max<std::uint64_t>(chosen.operations.size(), 2));
      for (std::uint64_t depth = 2; depth <= deepest; ++depth) {
        auto overlapped = ownership::with_overlapped_reductions(chosen, depth);
        if (overlapped.has_value() && std::find(output.begin(), output.end(), *overlapped) == output.end())
          output.push_back(std::move(*overlapped));
      }
    }
    if (auto disjoint = ownership::with_disjoint_copy_sources(chosen, config.diagnostic_checkpoints))
      output.push_back(std::move(*disjoint));
    output.push_back(std::move(chosen));
  }
  return output;
}

}  // namespace zel_codegen::mid::detail
