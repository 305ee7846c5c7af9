/*
 * Supports mid-level planning at its edges: it builds and inspects operations, words the lowering
 * errors, adjusts the pipeline configuration and checks a graph with its configuration before
 * planning. The check runs from global limits through constraints and input formats to the
 * operations themselves, and returns the first problem it meets as an error value. Operations
 * nested in repeat bodies are reached by recursion, both there and in the search for impossible
 * casts.
 */
#include "zel_codegen/mid/program.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "zel_codegen/mid/resolved.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_platform/expected.hpp"

#include "zel_platform/overloaded.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::mid {

// Wraps a primitive as an operation with exactly one result. The inputs and the primitive are
// taken by value and moved in, so a caller can hand over its own without copying.
MidOperation MidOperation::from_primitive(std::optional<graph::OperationId> source,
                                          std::vector<MidValueId> inputs, MidValueId result,
                                          primitive::Primitive primitive) {
  return MidOperation{source,   std::move(inputs),
                      {result}, MidOperationKind{MidOperationKind::Primitive{std::move(primitive)}},
                      0,        0};
}

// Gives none for the other kinds of operation. The pointer refers to the plan that the operation
// refers to, so it must not be used after that plan is gone, and an operator must have its plan
// set before this is called.
const operator_::OperatorPlan* MidOperation::operator_plan() const noexcept {
  const auto* op = kind.get_if<MidOperationKind::Operator>();
  return op == nullptr ? nullptr : &*op->plan;
}

// The counterpart for conversions, under the same conditions; `first_unbuildable_cast` uses it to
// pick out the operations that change a format.
const operator_::ConversionPlan* MidOperation::conversion_plan() const noexcept {
  const auto* convert = kind.get_if<MidOperationKind::Convert>();
  return convert == nullptr ? nullptr : &*convert->plan;
}

// Searches in program order and enters a repeat body at the point where the repeat stands, so the
// result is the earliest bad cast. Body operations index the same `values` table as the outer
// ones, and their indices must lie within it.
std::optional<graph::OperationId> first_unbuildable_cast(std::span<const MidOperation> operations,
                                                         std::span<const MidValue> values) {
  for (const MidOperation& operation : operations) {
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      if (auto found = first_unbuildable_cast(repeat->repeat->body.operations, values)) return found;
      continue;
    }
    // The emptiness tests guard the `front()` calls below, which need at least one input and one
    // result.
    if (operation.conversion_plan() == nullptr || operation.inputs.empty() || operation.results.empty())
      continue;
    const layout::Precision& from = values[operation.inputs.front().index()].tensor_type.format.precision;
    const layout::Precision& to = values[operation.results.front().index()].tensor_type.format.precision;
    if (!operator_::castable(from, to)) {
      // An empty result means that all casts can be built, so a bad cast without a source
      // operation still has to return some id; it returns 0.
      return operation.source.value_or(graph::OperationId(0));
    }
  }
  return std::nullopt;
}

// Appends to `out` and leaves its earlier content alone. The visitor has one lambda for each kind
// of error, so a new kind without its own lambda does not compile.
void LoweringError::write_display(std::string& out) const {
  using zel_platform::debug_string;
  std::visit(
      zel_platform::Overloaded{
          [&out](const InvalidImplementation&) { out += "selected operator implementation is invalid"; },
          [&out](const PlanningThreads& error) {
            out += fmt::format("cannot create planning worker pool: {}", error.message);
          },
          [&out](const Layout& error) { zel_platform::write_display(out, error.error); },
          [&out](const Storage& error) { zel_platform::write_display(out, error.error); },
          [&out](const EmptyTileGroup&) { out += "mid-level lowering requires a nonzero tile count"; },
          [&out](const MissingInputType& error) {
            out += fmt::format("no tensor type was supplied for graph input {}", debug_string(error.value));
          },
          [&out](const MissingShape& error) {
            out += fmt::format("graph has no stored shape for value {}", debug_string(error.value));
          },
          [&out](const NoCandidate& error) {
            out += fmt::format("operation {} has no legal format candidate", debug_string(error.operation));
          },
          [&out](const InsufficientMemory& error) {
            // The exchange tables are printed after the total they are part of.
            out += fmt::format(
                "operation {} has no candidate within tile SRAM (smallest rejected peak: standard {} bytes "
                "plus {} "
                "bytes package support, interleaved {} bytes, total {} bytes including {} bytes estimated "
                "exchange "
                "tables, contiguous-standard overflow {} bytes)",
                debug_string(error.operation), error.standard, error.standard_reservation, error.interleaved,
                error.total, error.exchange_rows, error.standard_contiguous_overflow);
          },
          [&out](const UnsupportedGemmBatching& error) {
            out += fmt::format(
                "GEMM operation {} has per-batch right operands; only weights broadcast across every batch "
                "dimension "
                "are currently supported",
                debug_string(error.operation));
          },
          [&out](const UnknownValue& error) {
            out += fmt::format("internal lowering error: value {} is unavailable", debug_string(error.value));
          },
          [&out](const InvalidConfiguration& error) {
            out += fmt::format("invalid pipeline configuration: {}", error.reason);
          },
          [&out](const UnsupportedOperation& error) {
            // The text for causal attention is the default and the tests below replace it. A new
            // `UnsupportedFeature` value without its own branch would therefore be reported as a
            // causal attention.
            const char* what = "a causal attention";
            if (error.feature == UnsupportedFeature::TransposedGemm)
              what = "a GEMM with a transposed operand";
            if (error.feature == UnsupportedFeature::OddLayerNormWidth)
              what = "a layer normalisation over an odd feature width";
            out += fmt::format("operation {} is {}, which is not supported", debug_string(error.operation),
                               what);
          },
      },
      value);
}

// Inside the initialisers `tile_count` means the parameter, not the member, so the candidates are
// right whichever member is declared first.
PipelineConfig::PipelineConfig(std::uint16_t tile_count)
    : operator_candidates(catalogue::default_operator_candidates(tile_count)), tile_count(tile_count) {}

// Rebuilds the catalogue from the given counts, in their order, and gives up the object it is
// called on: the configuration is moved into the return value.
PipelineConfig PipelineConfig::with_active_tile_counts(std::span<const std::uint16_t> counts) && {
  std::vector<catalogue::OperatorCandidate> candidates;
  for (const std::uint16_t count : counts) {
    // Counts that the configuration cannot hold are skipped without an error. With 64 tiles, the
    // counts 0, 32 and 100 leave only 32; if none is left, the catalogue is empty and
    // `validate_planning` rejects it.
    if (count < 1 || count > tile_count) continue;
    for (catalogue::OperatorCandidate& candidate : catalogue::operator_candidates_for_tile_count(count)) {
      // Only consecutive duplicates are dropped.
      if (!candidates.empty() && candidates.back() == candidate) continue;
      candidates.push_back(std::move(candidate));
    }
  }
  // The old catalogue is replaced, not extended, and the flag for shape-aware counts is cleared
  // with it.
  operator_candidates = std::move(candidates);
  shape_aware_tile_counts = false;
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_active_tile_counts(std::span<const std::uint16_t> counts) const& {
  // The copy is a temporary, so this call picks the overload above and does not call itself; the
  // original configuration stays unchanged.
  return PipelineConfig(*this).with_active_tile_counts(counts);
}

// The two setters exclude each other: each removes the input from the other's map before storing
// its own entry. The last call for an input wins, and an input never ends up with both a fixed
// format and an automatic one through them.
void PipelineConfig::set_input_format(graph::ValueId input, layout::TensorFormat format) {
  automatic_inputs.erase(input);
  input_types.insert_or_assign(input, std::move(format));
}

void PipelineConfig::set_automatic_input(graph::ValueId input, layout::Precision precision) {
  input_types.erase(input);
  automatic_inputs.insert_or_assign(input, std::move(precision));
}

}  // namespace zel_codegen::mid

namespace zel_codegen::mid {

namespace {

// Returning the bare error part lets the same call serve in functions with different success
// types, and the format string is checked against its arguments at compile time.
template <class... Args>
std::unexpected<LoweringError> invalid(fmt::format_string<Args...> reason, Args&&... args) {
  return std::unexpected(
      LoweringError{LoweringError::InvalidConfiguration{fmt::format(reason, std::forward<Args>(args)...)}});
}

// Calls `visit` on every operation of `operations` and of the repeat bodies inside them, in order, with the
// shapes of the operation's region, until it returns false.
template <class Visit>
bool each_operation(std::span<const graph::Operation> operations, const graph::ShapeMap& shapes,
                    Visit&& visit) {
  for (const graph::Operation& operation : operations) {
    // A repeat is visited before its body. A false from the visitor has to pass up through each
    // level of recursion, or the walk would go on after the repeat that contained the stop.
    if (!visit(operation, shapes)) return false;
    if (const auto* repeat = operation.kind.get_if<graph::OperationKind::Repeat>()) {
      // The body brings its own shape map, so a visitor looks up values in the region they belong
      // to. `visit` is handed on as the same object, so what it records is shared across the
      // levels.
      if (!each_operation(repeat->body.operations, repeat->body.shapes, visit)) return false;
    }
  }
  return true;
}

std::expected<void, LoweringError> check_scale(const layout::Precision& precision, graph::ValueId input) {
  const auto* f8 = precision.get_if<layout::Precision::F8F143>();
  // Other precisions have no scale to check. Both limits are included: -32 and 31 pass, -33 and 32
  // do not.
  if (f8 == nullptr || (f8->scale_exponent >= -32 && f8->scale_exponent <= 31)) return {};
  return invalid("8-bit scale exponent {} of graph input {} is outside -32..=31", f8->scale_exponent,
                 zel_platform::debug_string(input));
}

std::expected<void, LoweringError> check_gemm_constraint(const graph::ComputeGraph& graph,
                                                         const GemmPlanConstraint& constraint) {
  const graph::OperationId operation(constraint.source_operation);
  // The logic is inverted: the visitor returns false on a match to stop the walk, so a walk that
  // runs to its end means that no GEMM has this id. Both the id and the kind must match, and GEMMs
  // inside repeat bodies count.
  const bool names_gemm = !each_operation(
      graph.operations(), graph.shapes(), [&](const graph::Operation& candidate, const auto&) {
        return !(candidate.id == operation && candidate.kind.is<graph::OperationKind::Gemm>());
      });
  if (!names_gemm) {
    return invalid("GEMM plan constraint names {}, which is no GEMM of the graph",
                   zel_platform::debug_string(operation));
  }
  // Each count is paired with the word used for it in the message; the loop reports the first zero
  // in this order. A count of 1 is valid and leaves that axis undivided.
  const std::pair<const char*, std::uint16_t> partitions[] = {
      {"row", constraint.row_partitions},
      {"column", constraint.column_partitions},
      {"inner", constraint.inner_partitions},
      {"result row", constraint.result_row_partitions},
      {"result column", constraint.result_column_partitions}};
  for (const auto& [name, count] : partitions) {
    if (count == 0) {
      return invalid("GEMM plan constraint of {} has 0 {} partitions", zel_platform::debug_string(operation),
                     name);
    }
  }
  if (constraint.output_column_block == 0) {
    return invalid("GEMM plan constraint of {} has an output column block of 0",
                   zel_platform::debug_string(operation));
  }
  return {};
}

// Why the storage order of `format` cannot lay out one of the shards, or none: its block shape must divide
// each shard (padding included), or no kernel, copy or exchange can address the shard's elements. A shard
// without elements is never addressed.
std::optional<std::string> order_misfit(const layout::TensorFormat& format,
                                        std::span<const resolved::TileShardExtents> shards) {
  // One buffer serves all shards to save allocations, so it must be cleared for each of them.
  std::vector<std::uint32_t> dimensions;
  for (const auto& [tile, extents] : shards) {
    dimensions.clear();
    for (const layout::ShardExtent& extent : extents) dimensions.push_back(extent.physical_size());
    // A single zero among the sizes means that the shard has no elements, so its order is not
    // checked.
    if (std::find(dimensions.begin(), dimensions.end(), 0U) != dimensions.end()) continue;
    if (const auto accepted = storage::validate_order(format, dimensions); !accepted)
      return zel_platform::display_string(accepted.error());
  }
  return std::nullopt;
}

}  // namespace

// Returns nothing on success and stops at the first failure. The order matters: the tile count is
// checked before formats are measured against it, and the cheap configuration checks come before
// the walks over the graph.
std::expected<void, LoweringError> validate_planning(const graph::ComputeGraph& graph,
                                                     const PipelineConfig& config) {
  using zel_platform::debug_string;
  if (config.tile_count == 0) return std::unexpected(LoweringError{LoweringError::EmptyTileGroup{}});
  if (config.tile_count > zel_platform::ZEL21_TILE_COUNT) {
    return invalid("tile count {} exceeds the {} tiles of the topology", config.tile_count,
                   zel_platform::ZEL21_TILE_COUNT);
  }
  // The configured memory can only lower the limit of the tile, never raise it.
  const std::uint64_t budget = std::min(config.tile_memory, zel_platform::ZEL21_TILE_MEMORY_BUDGET);
  if (budget == 0) return invalid("tile memory budget is 0 bytes");
  // A reservation equal to the budget is refused as well, since it would leave 0 bytes.
  if (config.standard_reservation >= budget) {
    return invalid("standard reservation of {} bytes leaves nothing of the tile memory budget of {} bytes",
                   config.standard_reservation, budget);
  }
  if (config.operator_candidates.empty()) return invalid("operator catalogue is empty");
  // The mode is a plain number here, so values above the last known mode have to be caught before
  // anything branches on it.
  if (config.packed_output_mode > PipelineConfig::PACKED_OUTPUT_ONLY) {
    return invalid("packed output mode {} is none of 0 (automatic), 1 (off) and 2 (only)",
                   config.packed_output_mode);
  }
  if (config.dispatch_slice_mode > PipelineConfig::DISPATCH_SLICE_PLAN_ONLY) {
    return invalid("dispatch slice mode {} is none of 0, 1 and 2", config.dispatch_slice_mode);
  }
  // An enum can hold a number that none of its names stands for, for example after a cast. The
  // comparison relies on `Materialized` being the last enumerator; one added after it needs this
  // bound moved and the message extended.
  if (static_cast<std::uint8_t>(config.attention_strategy) >
      static_cast<std::uint8_t>(AttentionStrategy::Materialized)) {
    return invalid("attention strategy {} is none of Automatic, Flash and Materialized",
                   static_cast<unsigned>(config.attention_strategy));
  }
  // The same bound applies here, with `Independent` as the last enumerator.
  if (static_cast<std::uint8_t>(config.attention_products) >
      static_cast<std::uint8_t>(AttentionProducts::Independent)) {
    return invalid("attention products {} is none of Automatic, SharedRows, QkOnly, PvOnly and Independent",
                   static_cast<unsigned>(config.attention_products));
  }
  for (const GemmPlanConstraint& constraint : config.gemm_plan_constraints) {
    ZEL_TRY_VOID(check_gemm_constraint(graph, constraint));
  }

  // The map stores pointers, not copies, so the inputs of the graph must stay in place while it is
  // used. It serves both loops below, the first for membership alone and the second also for the
  // shape.
  std::map<graph::ValueId, const graph::GraphInput*> inputs;
  for (const graph::GraphInput& input : graph.inputs()) inputs.emplace(input.value, &input);
  for (const auto& [value, precision] : config.automatic_inputs) {
    if (!inputs.contains(value))
      return invalid("precision given for {}, which is no graph input", debug_string(value));
    ZEL_TRY_VOID(check_scale(precision, value));
  }
  for (const auto& [value, format] : config.input_types) {
    const auto found = inputs.find(value);
    if (found == inputs.end())
      return invalid("format given for {}, which is no graph input", debug_string(value));
    ZEL_TRY_VOID(check_scale(format.precision, value));
    const graph::TensorShape& shape = found->second->shape;
    const layout::Layout& layout = format.layout;
    std::optional<std::string> misfit;
    // The steps build on each other: the layout is resolved only if its tiles are available,
    // extents need a resolved layout, and the storage order is tested on those extents. At most
    // one misfit is therefore recorded, from the earliest step that fails.
    if (layout.tiling.tile_count > config.tile_count) {
      // The layout error is created only for its text, so that a lack of tiles reads the same here
      // as elsewhere.
      misfit = zel_platform::display_string(layout::LayoutError{
          layout::LayoutError::TileCapacity{layout.tiling.tile_count, config.tile_count}});
    } else if (const auto resolved = layout.resolve(shape); !resolved) {
      misfit = zel_platform::display_string(resolved.error());
    } else if (const auto extents = resolved->shard_extents(); !extents) {
      misfit = zel_platform::display_string(extents.error());
    } else {
      misfit = order_misfit(format, *extents);
    }
    // The misfits share one message, which adds the input and its shape to the reason.
    if (misfit) {
      return invalid("format of graph input {} does not fit its shape {}: {}", debug_string(value),
                     debug_string(shape.dims), *misfit);
    }
  }

  // No plan computes these, whatever the catalogue: the attention plans and the kernel are non-causal, GEMM
  // plans take untransposed operands, and the normalisation kernels take feature rows of even width.
  std::optional<LoweringError::UnsupportedOperation> unsupported;
  // The walk's own result is ignored, because the visitor leaves its finding in `unsupported`.
  each_operation(
      graph.operations(), graph.shapes(),
      [&](const graph::Operation& operation, const graph::ShapeMap& shapes) {
        if (const auto* attention = operation.kind.get_if<graph::OperationKind::FlashAttention>();
            attention != nullptr && attention->options.causal) {
          unsupported =
              LoweringError::UnsupportedOperation{operation.id, UnsupportedFeature::CausalAttention};
        } else if (const auto* gemm = operation.kind.get_if<graph::OperationKind::Gemm>();
                   gemm != nullptr && (gemm->options.transpose_left || gemm->options.transpose_right)) {
          unsupported = LoweringError::UnsupportedOperation{operation.id, UnsupportedFeature::TransposedGemm};
        } else if (operation.kind.is<graph::OperationKind::LayerNorm>() && !operation.inputs.empty()) {
          // Only the last axis of the first input matters: a width of 8 passes and 7 is refused. A
          // missing shape or a rank of 0 is not reported here; the rank test also keeps `rank() -
          // 1` from wrapping.
          const auto shape = shapes.find(operation.inputs[0]);
          if (shape != shapes.end() && shape->second.rank() > 0 &&
              shape->second[shape->second.rank() - 1] % 2 != 0)
            unsupported =
                LoweringError::UnsupportedOperation{operation.id, UnsupportedFeature::OddLayerNormWidth};
        }
        // Stopping at the first finding keeps a later operation from overwriting it, so the error
        // names the earliest one in program order.
        return !unsupported.has_value();
      });
  if (unsupported) return std::unexpected(LoweringError{*unsupported});
  return {};
}

}  // namespace zel_codegen::mid
