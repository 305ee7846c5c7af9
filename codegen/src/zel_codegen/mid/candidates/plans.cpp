// Plan enumeration: templates, linear re-tilings, the catalogue pass with its variants, and the filters.
#include <algorithm>

#include "zel_codegen/mid/candidates.hpp"
#include "zel_codegen/mid/candidates/templates.hpp"
#include "zel_codegen/mid/candidates/unique.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::mid::candidates {

using zel_codegen::graph::TensorShape;
using zel_codegen::mid::layout::ElementOrder;
using zel_codegen::mid::layout::Layout;
using zel_codegen::mid::layout::MemoryClass;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorAxis;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::GemmOrientation;
using zel_codegen::mid::operator_::LocalOperandStaging;
using zel_codegen::mid::operator_::MidOperator;
using zel_codegen::mid::operator_::OperatorPlan;
namespace {

using catalogue::CandidateExpansion;
using catalogue::ConcreteOperatorCandidate;
using catalogue::OperatorCandidate;
using detail::UniquePlans;
using graph::OperationKind;
using layout::AmpOrder;
using layout::AxisTiling;
using layout::Padding;
using layout::TensorTiling;
using operator_::GemmDistribution;
using operator_::OperandRequirement;
using operator_::OperatorDispatch;
using operator_::OutputAliasing;

// Takes the format by value and moves it in, so the two calls made for each retiled plan give its
// input and its output separate copies of the same format.
OperandRequirement requirement(layout::TensorFormat format) {
  return OperandRequirement{std::move(format), 8, 0, LocalOperandStaging::Direct,
                            operator_::OperandMaterialization::Complete};
}

// Shard boundaries of an even split of `elements` / `units` whole units over `tiles` shards that cut a row of
// `row` elements.
std::uint64_t row_cuts(std::uint64_t elements, std::uint32_t units, std::uint16_t tiles, std::uint32_t row) {
  // With fewer than two tiles there is no interior boundary, and a zero row would make the modulo
  // below divide by zero. `units` isn't checked here, so the caller must pass a nonzero value.
  if (tiles < 2 || row == 0) return 0;
  const std::uint64_t n = elements / units;
  // The first r shards get q + 1 units and the others q. For 24 elements in units of 2 over 5
  // tiles, n = 12, q = 2 and r = 2, so the shards hold 3, 3, 2, 2 and 2 units.
  const std::uint64_t q = n / tiles;
  const std::uint64_t r = n % tiles;
  std::uint64_t cuts = 0;
  for (std::uint64_t j = 1; j < tiles; ++j) {
    // Shard j starts after j * q units plus one extra for each larger shard before it. In the
    // 24-element example the starts are 6, 12, 16 and 20; with a row of 6 the last two fall inside
    // a row, giving 2 cuts.
    const auto start = zel_platform::saturating_mul<std::uint64_t>(j * q + std::min(j, r), units);
    if (start % row != 0) ++cuts;
  }
  return cuts;
}

// Linear re-tilings of a single-input operator that preserves its input's shape and format.
void append_linear_retilings(const PlanRequest& request, std::vector<OperatorPlan>& result) {
  const std::span<const TensorType> inputs = request.input_types;
  if (inputs.size() != 1 || inputs[0].shape != request.output_shape ||
      request.config.dispatch_slice_mode == PipelineConfig::DISPATCH_SLICE_PLAN_ONLY)
    return;
  const TensorType& input = inputs[0];
  const TensorShape& output = request.output_shape;
  const auto elements = output.element_count();
  // A rank-0 output has no last dimension to read as the row, and the element count is
  // dereferenced from here on.
  if (output.rank() == 0 || !elements) return;
  const std::uint32_t row = output[output.rank() - 1];

  // Keyed by tile count, so each count holds one catalogue plan and the frontier is walked in
  // ascending tile order. The map must outlive the loop below, because the frontier returns
  // pointers to the plans stored in it.
  std::map<std::uint16_t, FrontierEntry> entries;
  for (const OperatorCandidate& entry : request.config.operator_candidates) {
    const auto* concrete = entry.get_if<OperatorCandidate::Concrete>();
    if (concrete == nullptr) continue;
    const OperatorPlan& plan = concrete->candidate.plan;
    const auto* follow = concrete->candidate.expansion.get_if<CandidateExpansion::FollowInput>();
    // Only a pointwise, one-input entry that follows input 0 qualifies, and its precision must
    // already equal the input's: the retiled plan uses the input's precision on both sides, so no
    // cast is possible.
    if (follow == nullptr || follow->index != 0 || plan.requirements.inputs.size() != 1 ||
        !plan.dispatch.is<OperatorDispatch::Pointwise>() ||
        plan.requirements.inputs[0].format.precision != input.format.precision ||
        !operator_matches(request.operation.kind, plan.operator_)) {
      continue;
    }
    // The smallest whole number of elements that covers the operand's alignment. An alignment of 8
    // with an element size of 2 gives units of 4.
    const std::uint32_t units =
        zel_platform::div_ceil(plan.requirements.inputs[0].alignment, input.format.precision.element_size());
    // A zero alignment gives zero units, which must be caught before the modulo. Outputs that end
    // in a partial unit are skipped, such as 10 elements in units of 4.
    if (units == 0 || *elements % units != 0) continue;
    const std::uint16_t tiles = plan.requirements.output.format.layout.tiling.tile_count;
    // The first catalogue entry for a tile count wins, so catalogue order decides which plan is
    // retiled when several share a count.
    if (entries.contains(tiles)) continue;
    entries.emplace(tiles, FrontierEntry{row_cuts(*elements, units, tiles, row), units, plan});
  }

  UniquePlans unique(result);
  for (const auto& [units, plan] : format_following_frontier(entries)) {
    const std::uint16_t tiles = plan->requirements.output.format.layout.tiling.tile_count;
    // One linear axis is cut into as many partitions as there are tiles. `block` is the
    // granularity of the cut, while order and memory class are left to the two options below.
    const auto linear = [&](std::uint32_t block, ElementOrder order, MemoryClass memory_class) {
      return Layout{std::move(order),
                    TensorTiling{tiles,
                                 1,
                                 {AxisTiling::simple({.axis = TensorAxis{TensorAxis::Linear{}},
                                                      .partitions = tiles,
                                                      .block_size = block})}},
                    memory_class};
    };
    std::vector<Layout> options{
        linear(units, ElementOrder{ElementOrder::RowMajor{}}, MemoryClass::Zel21Standard)};
    // The input's own order is kept only if its granule is a whole number of units and divides
    // both the tensor and the row. With a granule of 16 and units of 4, 96 elements in rows of 32
    // pass, but the same 96 in rows of 24 fail because 24 % 16 = 8.
    if (const auto granule = input.format.order_granule();
        granule && *granule % units == 0 && *elements % *granule == 0 && row % *granule == 0) {
      options.push_back(linear(*granule, input.format.layout.order, input.format.layout.memory_class));
    }
    for (Layout& layout : options) {
      const layout::TensorFormat format{input.format.precision, std::move(layout)};
      // Operator and dispatch come from the catalogue plan, but its storage requirements are
      // rebuilt. Input and output share one format, which is what lets the output be declared as
      // possibly aliasing input 0.
      OperatorPlan retiled{plan->operator_, plan->dispatch,
                           operator_::StorageRequirements{{requirement(format)},
                                                          requirement(format),
                                                          OutputAliasing{OutputAliasing::MayAliasInputs{{0}}},
                                                          {}},
                           std::nullopt};
      unique.add(std::move(retiled));
    }
  }
}

// The input requirements of an element-wise plan laid out like its output (each keeping its precision);
// `require_tiling` rejects the plan when an input cannot follow the output's tiling.
bool inputs_like_output(OperatorPlan& plan, const PlanRequest& request, bool require_tiling) {
  const layout::TensorFormat& output_format = plan.requirements.output.format;
  const TensorType output_type{request.output_shape, output_format};
  const std::size_t count = std::min(request.input_types.size(), plan.requirements.inputs.size());
  // Inputs are rewritten in place one by one, so when this returns false the earlier ones have
  // already changed and the caller must discard the plan.
  for (std::size_t i = 0; i < count; ++i) {
    Layout& layout = plan.requirements.inputs[i].format.layout;
    // The whole layout is copied first, then only the tiling is replaced by one derived for this
    // input's shape. If none can be derived and `require_tiling` is off, the input keeps the
    // output's tiling.
    layout = output_format.layout;
    auto tiling = implementation::pointwise_input_tiling(request.input_types[i].shape, output_type);
    if (tiling) {
      layout.tiling = std::move(*tiling);
    } else if (require_tiling) {
      return false;
    }
  }
  return true;
}

// The template re-gridded over the actual output: rows first (outermost last), then the last axis.
std::optional<OperatorPlan> regrid(const OperatorPlan& template_plan, const PlanRequest& request,
                                   bool pointwise) {
  const TensorShape& output = request.output_shape;
  const std::size_t rank = output.rank();
  if (rank == 0 || output[rank - 1] == 0) return std::nullopt;
  const std::uint32_t tiles = template_plan.requirements.output.format.layout.tiling.tile_count;
  std::uint32_t stride = 1;
  TensorTiling::AxisTilings axes;
  for (std::size_t a = rank - 1; a-- > 0;) {
    const std::uint32_t extent = output[a];
    // Axes of extent 1 are left out because they can't be split, except the row axis, which is
    // listed even when its extent is 1.
    if (extent == 0 || (extent == 1 && a != rank - 2)) continue;
    // `stride` is the product of the partitions chosen so far, so tiles / stride is what remains
    // for this axis. With 64 tiles and output [3, 10, 100], the rows take min(64, 10) = 10, then
    // the outer axis takes min(64 / 10, 3) = 3, leaving stride 30.
    const std::uint32_t partitions = std::min(tiles / stride, extent);
    axes.push_back(AxisTiling::simple({.axis = TensorAxis::from_end(static_cast<std::uint16_t>(rank - a)),
                                       .partitions = static_cast<std::uint16_t>(partitions),
                                       .tile_stride = static_cast<std::uint16_t>(stride)}));
    stride *= partitions;
  }
  const Precision& precision = template_plan.requirements.output.format.precision;
  const std::uint32_t units = 8 / precision.element_size();
  // A pointwise plan spends the leftover tiles on the last axis, in blocks of 8 bytes. For 100
  // two-byte elements and stride 30 out of 64, that is min(25, 2) = 2 partitions. Otherwise the
  // last axis stays whole, and `feature_parts` may split it later.
  const std::uint32_t last =
      pointwise ? std::min(zel_platform::div_ceil(output[rank - 1], units), tiles / stride) : 1;
  // The last axis is innermost with stride 1, so the other axes must step over all its partitions.
  // With last = 2, strides 1 and 10 become 2 and 20, and the grid uses 30 * 2 = 60 tiles.
  for (AxisTiling& tiling : axes) tiling.tile_stride = static_cast<std::uint16_t>(*tiling.tile_stride * last);
  axes.push_back(AxisTiling::simple({.axis = TensorAxis::from_end(1),
                                     .partitions = static_cast<std::uint16_t>(last),
                                     .block_size = units,
                                     .tile_stride = 1}));

  OperatorPlan plan = template_plan;
  plan.requirements.output.format.layout =
      Layout{ElementOrder{ElementOrder::RowMajor{}},
             TensorTiling{static_cast<std::uint16_t>(stride * last), 1, std::move(axes)},
             MemoryClass::Zel21Standard};
  // The result is ignored because nothing is rejected when tilings are optional; `priced_plans`
  // tests the finished plan with `supports` instead.
  inputs_like_output(plan, request, false);
  return plan;
}

// The layer-normalisation plan with its feature axis split into `parts` partial moment sets.
std::optional<OperatorPlan> feature_parts(const OperatorPlan& plan, const PlanRequest& request,
                                          std::uint16_t parts, std::uint16_t template_tiles) {
  const TensorShape& output = request.output_shape;
  const std::size_t rank = output.rank();
  const std::uint16_t tiles = plan.requirements.output.format.layout.tiling.tile_count;
  // Each part must receive a multiple of 4 features, and the enlarged grid must stay within the
  // template's tiles. With 64 template tiles and a 10-tile plan, 4 parts pass (64 / 4 = 16) and
  // use 40 tiles, while 8 parts fail (64 / 8 = 8).
  if (rank == 0 || output[rank - 1] % (4U * parts) != 0 || template_tiles / parts < tiles)
    return std::nullopt;
  OperatorPlan variant = plan;
  variant.dispatch = OperatorDispatch{OperatorDispatch::LayerNorm{parts}};
  Layout& layout = variant.requirements.output.format.layout;
  layout.tiling.tile_count = static_cast<std::uint16_t>(tiles * parts);
  // Expects the grid built by `regrid` with an unsplit last axis. That axis takes the parts at
  // stride 1, so every other stride is multiplied by `parts` to keep the shards on distinct tiles;
  // a linear tiling has no feature axis to split and is refused.
  for (AxisTiling& tiling : layout.tiling.axes) {
    const auto index = tiling.axis.index_in(rank);
    if (tiling.axis.is_linear() || !index) return std::nullopt;
    if (*index == rank - 1) {
      tiling.partitions = parts;
    } else if (tiling.tile_stride) {
      tiling.tile_stride = static_cast<std::uint16_t>(*tiling.tile_stride * parts);
    }
  }
  if (!inputs_like_output(variant, request, true)) return std::nullopt;
  return variant;
}

// The format-preserving template adopting the actual format of input `position`.
std::optional<OperatorPlan> follow_input(const OperatorPlan& template_plan, const PlanRequest& request,
                                         std::size_t position) {
  const std::span<const TensorType> inputs = request.input_types;
  if (position >= inputs.size() || position >= template_plan.requirements.inputs.size()) return std::nullopt;
  const layout::TensorFormat& format = inputs[position].format;
  const layout::Precision& precision = template_plan.requirements.inputs[position].format.precision;
  // Input and output are about to share one layout, so a template that changes precision between
  // them isn't format-preserving and can't follow.
  if (template_plan.requirements.output.format.precision != precision) return std::nullopt;
  // A unary operation has no plan but the ones that follow its input, so an input of another precision (a
  // GeLU of an F32 or 8-bit graph input) is followed in layout only and cast in place to the template's
  // precision, the only one its kernel computes in. An addition keeps its fixed plan for that.
  if (format.precision != precision && template_plan.requirements.inputs.size() != 1) return std::nullopt;
  OperatorPlan plan = template_plan;
  // Only the layouts are replaced; the precisions stay those of the template.
  plan.requirements.inputs[position].format.layout = format.layout;
  plan.requirements.output.format.layout = format.layout;
  if (plan.operator_.is<MidOperator::Add>()) {
    // The output takes the followed input's layout, so in an addition that input must have the
    // full output shape. If another input has a different shape, only row-major order is accepted.
    if (inputs[position].shape != request.output_shape) return std::nullopt;
    if (!format.layout.order.is<ElementOrder::RowMajor>() &&
        std::any_of(inputs.begin(), inputs.end(),
                    [&](const TensorType& input) { return input.shape != request.output_shape; })) {
      return std::nullopt;
    }
    // All operands of the addition share the followed layout, including those of a different
    // shape.
    for (OperandRequirement& input : plan.requirements.inputs) input.format.layout = format.layout;
  }
  return plan;
}

// Appends to `list` the independently stored weight variant of every listed plan, once per parameter input.
void append_parameter_storage(std::vector<OperatorPlan>& list, const PlanRequest& request) {
  for (std::size_t input = 0; input < request.parameter_inputs.size(); ++input) {
    if (request.parameter_inputs[input] == 0) continue;
    UniquePlans unique(list);
    // The size is fixed before variants are appended, so this pass doesn't revisit its own
    // additions. The next parameter input does see them: one plan with two parameter inputs and
    // one new variant each grows to 2, then 4.
    const std::size_t current = list.size();
    for (std::size_t index = 0; index < current; ++index) {
      for (OperatorPlan& variant :
           independent_parameter_storage(list[index], request.input_types, input, request.config)) {
        unique.add(std::move(variant));
      }
    }
  }
}

// Carries a plan with the hash computed on the pool, so the sequential merge doesn't have to
// compute it again.
struct HashedPlan {
  OperatorPlan plan;
  std::uint64_t hash = 0;
};

// Automatic mode wants packed variants only when the request has a grouping. Off never does, and
// any other mode, packed-only included, always does.
bool packed_variants_wanted(const PlanRequest& request) {
  const std::uint8_t mode = request.config.packed_output_mode;
  return mode != PipelineConfig::PACKED_OUTPUT_OFF &&
         !(mode == PipelineConfig::PACKED_OUTPUT_AUTOMATIC && !request.grouping);
}

// The plans of one catalogue entry before the support filter.
std::vector<OperatorPlan> entry_plans(const OperatorCandidate& entry, const PlanRequest& request,
                                      const PlanPricing& pricing, const GemmPlanConstraint* constraint) {
  std::vector<OperatorPlan> list;
  if (const auto* family = entry.get_if<OperatorCandidate::ParallelGemmFamily>()) {
    const MidOperator gemm{MidOperator::Gemm{family->options, family->multiply, family->accumulate}};
    const GridRequest grid{gemm,
                           family->tile_count,
                           request.input_types,
                           request.output_shape,
                           request.config,
                           request.distributed_result_allowed,
                           constraint,
                           request.grouping,
                           request.demands};
    list = priced_parallel_reduction_candidates(grid, pricing);
  } else {
    // An entry that isn't a GEMM family must be a concrete candidate, since the pointer is
    // dereferenced unchecked. The same holds for `FollowInput` below, once the fixed and grid
    // expansions are ruled out.
    const ConcreteOperatorCandidate& candidate = entry.get_if<OperatorCandidate::Concrete>()->candidate;
    const CandidateExpansion& expansion = candidate.expansion;
    const bool layer_norm = expansion.is<CandidateExpansion::LayerNormGrid>();
    std::optional<OperatorPlan> adjusted;
    if (expansion.is<CandidateExpansion::Fixed>()) {
      adjusted = candidate.plan;
    } else if (expansion.is<CandidateExpansion::PointwiseGrid>() || layer_norm) {
      adjusted = regrid(candidate.plan, request, !layer_norm);
    } else {
      adjusted =
          follow_input(candidate.plan, request, expansion.get_if<CandidateExpansion::FollowInput>()->index);
    }
    // A template that can't be adapted to this request contributes nothing, not even packed or
    // parameter storage variants.
    if (!adjusted) return list;
    list.push_back(std::move(*adjusted));
    if (layer_norm) {
      const std::uint16_t template_tiles = candidate.plan.requirements.output.format.layout.tiling.tile_count;
      // Each split starts from the front plan, whose feature axis is whole, not from the previous
      // split. The limit is the template's tile count, because the regridded plan may use fewer
      // tiles.
      for (const std::uint16_t parts : {2, 4, 8, 16, 32}) {
        if (auto variant = feature_parts(list.front(), request, parts, template_tiles))
          list.push_back(std::move(*variant));
      }
    }
  }
  if (packed_variants_wanted(request)) {
    const std::size_t current = list.size();
    for (std::size_t index = 0; index < current; ++index) {
      // This pointer refers into `list`, and the push below may reallocate it, so it is fetched
      // anew each round and not used after the push. Only output-stationary blocked GEMMs get a
      // packed variant.
      const auto* blocked = list[index].dispatch.get_if<OperatorDispatch::BlockedGemm>();
      if (blocked == nullptr || !blocked->distribution.is<GemmDistribution::OutputStationary>()) continue;
      if (auto packed = packed_gemm_output(list[index], request.output_shape))
        list.push_back(std::move(*packed));
    }
  }
  // Runs last so that the layer-norm splits and packed plans also get their parameter storage
  // variants.
  append_parameter_storage(list, request);
  return list;
}

}  // namespace

std::vector<std::pair<std::uint32_t, const OperatorPlan*>> format_following_frontier(
    const std::map<std::uint16_t, FrontierEntry>& entries) {
  std::vector<std::pair<std::uint32_t, const OperatorPlan*>> kept;
  for (const auto& [tiles, entry] : entries) {
    // An entry is dropped when another has at least as many tiles and no larger measure, and is
    // strictly better in one of them. With measures 0, 3 and 3 at 16, 32 and 64 tiles, 32 goes
    // because 64 matches its measure, while 16 and 64 stay. The strict part keeps an entry from
    // dominating itself.
    const bool dominated = std::any_of(entries.begin(), entries.end(), [&](const auto& other) {
      return other.first >= tiles && other.second.measure <= entry.measure &&
             (other.first > tiles || other.second.measure < entry.measure);
    });
    if (!dominated) kept.emplace_back(entry.value, &entry.plan);
  }
  return kept;
}

// Gathers template plans, then linear re-tilings, then catalogue plans, and filters the combined
// list without reordering it. The returned list may be empty.
std::vector<OperatorPlan> priced_plans(const PlanRequest& request, const PlanPricing& pricing) {
  std::vector<OperatorPlan> result;
  const GemmPlanConstraint* constraint = gemm_plan_constraint(request.config, request.operation.id);

  // A false return ends enumeration: the plans gathered so far are returned without re-tilings,
  // catalogue entries, the memory filter or the GEMM constraint.
  if (!detail::append_template_plans(request, result)) return result;
  append_linear_retilings(request, result);

  // The entries are independent: each one's plans are built, filtered and hashed on the pool, and the merge
  // takes them in entry order, so the list is the same on any thread count.
  std::vector<const OperatorCandidate*> matching;
  for (const OperatorCandidate& entry : request.config.operator_candidates) {
    if (operator_matches(request.operation.kind, entry)) matching.push_back(&entry);
  }
  std::vector<std::vector<HashedPlan>> per_entry = zel_platform::pool::map(
      matching, zel_platform::pool::in_caller_span([&](const OperatorCandidate* entry) {
        std::vector<OperatorPlan> plans = entry_plans(*entry, request, pricing, constraint);
        std::vector<HashedPlan> supported;
        supported.reserve(plans.size());
        for (OperatorPlan& plan : plans) {
          // Only catalogue plans pass this check; templates and re-tilings are already in `result`
          // and meet just the later filters.
          if (!plan.supports(request.input_types, request.output_shape)) continue;
          // Aliasing is resolved before hashing, so the hash is taken from the plan in the state
          // in which it is merged.
          plan.requirements.output_aliasing =
              resolved_output_aliasing(plan, request.input_types, request.output_shape);
          // Computed in its own statement because the plan is moved away on the next line.
          const std::uint64_t hash = UniquePlans::hash(plan);
          supported.push_back(HashedPlan{std::move(plan), hash});
        }
        return supported;
      }));
  // An upper bound, as duplicates found during the merge take no slot.
  std::size_t merged = result.size();
  for (const std::vector<HashedPlan>& plans : per_entry) merged += plans.size();
  UniquePlans unique(result);
  unique.reserve(merged);
  for (std::vector<HashedPlan>& plans : per_entry) {
    for (HashedPlan& hashed : plans) unique.add(std::move(hashed.plan), hashed.hash);
  }

  // Judged in parallel, removed in order.
  const bool packed_only = request.config.packed_output_mode == PipelineConfig::PACKED_OUTPUT_ONLY;
  const std::vector<std::uint8_t> fits = zel_platform::pool::map(result, [&](const OperatorPlan& plan) {
    // Packed-only mode rejects GEMM plans whose output order has no GEMM output group. Other
    // operators are still judged by memory alone.
    if (packed_only && plan.operator_.is<MidOperator::Gemm>() &&
        !plan.requirements.output.format.layout.order.gemm_output_group()) {
      return std::uint8_t{0};
    }
    return static_cast<std::uint8_t>(
        planner::plan_fits_operator_memory(plan, request.input_types, request.output_shape, request.config));
  });
  // Stable in-place compaction: `kept` never passes `index`, so no unread plan is overwritten. For
  // fits 1, 0, 1 the third plan moves to slot 1 and everything from slot 2 is erased. The
  // inequality test avoids moving a plan onto itself.
  std::size_t kept = 0;
  for (std::size_t index = 0; index < result.size(); ++index) {
    if (fits[index] == 0) continue;
    if (kept != index) result[kept] = std::move(result[index]);
    ++kept;
  }
  result.erase(result.begin() + static_cast<std::ptrdiff_t>(kept), result.end());

  // The constraint is applied after the memory filter, so the logged count covers plans that both
  // fit and match, and it can be zero.
  if (constraint != nullptr) {
    std::erase_if(
        result, [&](const OperatorPlan& plan) { return !satisfies_gemm_plan_constraint(plan, *constraint); });
    ZEL_LOG_INFO("zel_codegen::mid::candidates", "applied GEMM plan constraint",
                 ZEL_FIELD(source_operation, constraint->source_operation),
                 ZEL_FIELD(matching_plans, result.size()), ZEL_FIELD_DEBUG(constraint, *constraint));
  }
  return result;
}

}  // namespace zel_codegen::mid::candidates
