#include "zel_codegen/mid/candidates/search.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>

#include "zel_codegen/mid/candidates/unique.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/pool.hpp"

namespace zel_codegen::mid::candidates::search {

using zel_codegen::mid::candidates::demand::OutputDemand;
using zel_codegen::mid::layout::ElementOrder;
using zel_codegen::mid::layout::Precision;
using zel_codegen::mid::layout::TensorType;
using zel_codegen::mid::operator_::OperatorPlan;
namespace {

using catalogue::CandidateExpansion;
using catalogue::OperatorCandidate;
using graph::OperationKind;
using layout::AmpOrder;
using layout::MicroPanelOrder;
using operator_::OperandMaterialization;

// The format-preserving catalogue entry, when `entry` is one.
const CandidateExpansion::FollowInput* follow_input(const OperatorCandidate& entry) {
  const auto* concrete = entry.get_if<OperatorCandidate::Concrete>();
  return concrete == nullptr ? nullptr
                             : concrete->candidate.expansion.get_if<CandidateExpansion::FollowInput>();
}

bool transposed_block_major(const ElementOrder& order) {
  const auto* block_major = order.get_if<ElementOrder::BlockMajor>();
  return block_major != nullptr && block_major->order.is_transposed();
}

// A required order that transposes the operand while reading it.
bool transposing(const ElementOrder& required) {
  return transposed_block_major(required) || required.is_amp(AmpOrder::TransposedRight);
}

// An input of `actual` order and precision can be re-blocked into the required order on its tiles: same
// precision (not 32-bit) and a row-then-column panel order.
bool reblockable(const TensorType& actual, const operator_::OperandRequirement& required) {
  return actual.format.precision == required.format.precision &&
         !actual.format.precision.is<Precision::F32>() &&
         actual.format.layout.order.micro_panel_order() == MicroPanelOrder::RowsThenColumns;
}

}  // namespace

CandidateSearch::CandidateSearch(const graph::Operation& operation,
                                 std::span<const graph::Operation> operations, bool graph_output,
                                 const std::map<graph::ValueId, std::uint64_t>& use_counts,
                                 const PipelineConfig& config, const demand::OutputDemands& demands,
                                 bool buildable_casts_only, PlanListMemo* shared_lists)
    : operation_(&operation),
      operations_(operations),
      use_counts_(&use_counts),
      config_(&config),
      demands_(&demands),
      shared_lists_(shared_lists),
      graph_output_(graph_output),
      buildable_casts_only_(buildable_casts_only) {
  if (!operation.results.empty()) {
    const graph::ValueId result = operation.results.front();
    const auto uses = use_counts.find(result);
    if (graph_output) {
      distributed_result_allowed_ = true;
    } else if (uses != use_counts.end() && uses->second == 1 && !operations.empty()) {
      const auto consumer =
          std::find_if(operations.begin(), operations.end(), [&](const graph::Operation& other) {
            return std::find(other.inputs.begin(), other.inputs.end(), result) != other.inputs.end();
          });
      if (consumer != operations.end()) {
        distributed_result_allowed_ =
            std::any_of(config.operator_candidates.begin(), config.operator_candidates.end(),
                        [&](const OperatorCandidate& entry) {
                          return follow_input(entry) != nullptr && operator_matches(consumer->kind, entry);
                        });
      }
    }
  }
  if (operation.kind.is<OperationKind::View>() || operation.kind.is<OperationKind::Slice>()) {
    for (std::size_t input = 0; input < operation.inputs.size(); ++input) key_inputs_.insert(input);
  } else {
    for (const OperatorCandidate& entry : config.operator_candidates) {
      if (const auto* follow = follow_input(entry);
          follow != nullptr && operator_matches(operation.kind, entry)) {
        key_inputs_.insert(follow->index);
      }
    }
  }
}

VariantChoices VariantChoices::of(const PipelineConfig& config, const OperationKind& kind, bool grouped) {
  VariantChoices choices;
  choices.packed_output_mode =
      config.packed_output_mode == PipelineConfig::PACKED_OUTPUT_AUTOMATIC && !grouped
          ? PipelineConfig::PACKED_OUTPUT_OFF
          : config.packed_output_mode;
  if (kind.is<OperationKind::FlashAttention>()) {
    choices.attention_strategy = config.attention_strategy;
    choices.attention_products = config.attention_products;
  }
  return choices;
}

bool PlanLists::admits(const PipelineConfig& config, const PlanPricing& pricing) {
  PipelineConfig neutral = config;
  neutral.packed_output_mode = PipelineConfig::PACKED_OUTPUT_AUTOMATIC;
  neutral.attention_strategy = AttentionStrategy::Automatic;
  neutral.attention_products = AttentionProducts::Automatic;
  const std::lock_guard lock(mutex_);
  if (!admitted_.has_value()) {
    admitted_ = std::move(neutral);
    pricing_ = pricing;
    return true;
  }
  return *admitted_ == neutral && pricing_->same_model(pricing);
}

std::shared_ptr<CachedPlans> PlanLists::get_or_enumerate(
    PlanListKey key, const std::function<std::shared_ptr<CachedPlans>()>& enumerate) {
  std::shared_ptr<Cell> cell;
  {
    const std::lock_guard lock(mutex_);
    std::shared_ptr<Cell>& slot = lists_[std::move(key)];
    if (slot == nullptr) slot = std::make_shared<Cell>();
    cell = slot;
  }
  // The enumeration runs parallel work. The configuration variants' searches reach a step together and ask
  // for one list: a caller that blocked here would leave the enumeration with no thread to run its items,
  // so every caller waits by running them. No thread can wait here for a list that it makes itself: no item
  // of that work asks for a list, and a thread waiting inside an item for its nested map runs only that
  // map's items.
  tbb::collaborative_call_once(cell->flag, [&] { cell->value = enumerate(); });
  return cell->value;
}

PlanListMemo::PlanListMemo(const PipelineConfig& config, const PlanPricing& pricing, PlanLists* shared)
    : config_(&config), pricing_(pricing) {
  if (shared != nullptr && shared->admits(config, pricing)) {
    lists_ = shared;
  } else {
    own_ = std::make_unique<PlanLists>();
    lists_ = own_.get();
  }
}

bool passes_order_filter(const OperatorPlan& plan, std::span<const TensorType> input_types,
                         std::span<const std::uint8_t> automatic_inputs, std::uint8_t dispatch_slice_mode) {
  const std::size_t count =
      std::min({plan.requirements.inputs.size(), input_types.size(), automatic_inputs.size()});
  const bool strict = dispatch_slice_mode == PipelineConfig::DISPATCH_SLICE_PLAN_ONLY;
  for (std::size_t i = 0; i < count; ++i) {
    if (automatic_inputs[i] != 0) continue;
    const operator_::OperandRequirement& required = plan.requirements.inputs[i];
    const ElementOrder& wanted = required.format.layout.order;
    const ElementOrder& actual = input_types[i].format.layout.order;
    if (actual == wanted) continue;
    const bool unusable = strict || !reblockable(input_types[i], required);
    if (transposed_block_major(wanted) && unusable) return false;
    if (wanted.is_amp(AmpOrder::TransposedRight) && !actual.is<ElementOrder::RowMajor>() && unusable)
      return false;
  }
  return true;
}

namespace {

// Hands `emit` the operand-materialization variants of `plan` (copied only when both are listed), in order.
template <class Emit>
void materialization_variants(const OperatorPlan& plan, std::span<const TensorType> input_types,
                              std::uint8_t dispatch_slice_mode, Emit&& emit) {
  const std::size_t count = std::min(plan.requirements.inputs.size(), input_types.size());
  bool reblocked = false;
  for (std::size_t i = 0; i < count && !reblocked; ++i) {
    const operator_::OperandRequirement& required = plan.requirements.inputs[i];
    reblocked = transposing(required.format.layout.order) &&
                input_types[i].format.layout.order != required.format.layout.order &&
                reblockable(input_types[i], required);
  }
  // The complete variant differs from the plan only in its operands' materialization, so it is the plan
  // itself when every operand is already complete.
  const auto complete = [](OperatorPlan variant) {
    for (operator_::OperandRequirement& input : variant.requirements.inputs)
      input.materialization = OperandMaterialization::Complete;
    return variant;
  };
  const std::uint8_t mode = dispatch_slice_mode;
  if (reblocked || mode == PipelineConfig::DISPATCH_SLICE_COMPLETE) {
    emit(complete(plan));
  } else if (mode == PipelineConfig::DISPATCH_SLICE_COMPLETE_AND_PLAN) {
    const bool already_complete =
        std::all_of(plan.requirements.inputs.begin(), plan.requirements.inputs.end(),
                    [](const operator_::OperandRequirement& input) {
                      return input.materialization == OperandMaterialization::Complete;
                    });
    if (!already_complete) emit(complete(plan));
    emit(OperatorPlan(plan));
  } else {
    emit(OperatorPlan(plan));
  }
}

}  // namespace

void append_materialization_variants(const OperatorPlan& plan, std::span<const TensorType> input_types,
                                     std::uint8_t dispatch_slice_mode, std::vector<OperatorPlan>& out) {
  materialization_variants(plan, input_types, dispatch_slice_mode,
                           [&](OperatorPlan&& variant) { out.push_back(std::move(variant)); });
}

std::vector<OperatorPlan> CandidateSearch::enumerate(std::span<const TensorType> input_types,
                                                     std::span<const std::uint8_t> parameter_inputs,
                                                     const graph::TensorShape& output_shape,
                                                     const PlanPricing& pricing) const {
  ZEL_ENSURE(!operation_->results.empty(), "candidate generation needs an operation with a result");
  const graph::ValueId output = operation_->results.front();
  const std::span<const OutputDemand> demands = demands_->get(output);
  const std::vector<layout::Layout> direct =
      direct_consumer_layouts(operations_, output, output_shape, config_->tile_count);
  std::vector<OperatorPlan> collected;
  detail::UniquePlans unique(collected);
  for (const std::optional<GroupedOutputLayout>& option : output_groupings(output_shape)) {
    const PlanRequest request{*operation_,  input_types, parameter_inputs,
                              output_shape, *config_,    distributed_result_allowed_,
                              option,       direct,      demands};
    std::vector<OperatorPlan> priced = priced_plans(request, pricing);
    // Hashed side by side, added in order.
    const std::vector<std::uint64_t> hashes = zel_platform::pool::map(
        priced, [](const OperatorPlan& plan) { return detail::UniquePlans::hash(plan); });
    for (std::size_t index = 0; index < priced.size(); ++index)
      unique.add(std::move(priced[index]), hashes[index]);
  }
  return collected;
}

std::vector<std::optional<GroupedOutputLayout>> CandidateSearch::output_groupings(
    const graph::TensorShape& output_shape) const {
  ZEL_ENSURE(!operation_->results.empty(), "candidate generation needs an operation with a result");
  const graph::ValueId output = operation_->results.front();

  std::set<std::uint16_t> counts;
  for (const OutputDemand& demand : demands_->get(output)) {
    if (demand.column_groups >= 2) counts.insert(demand.column_groups);
  }
  // A single head-splitting consumer asks for one column group per head.
  const auto uses = use_counts_->find(output);
  if (uses != use_counts_->end() && uses->second == 1 && output_shape.rank() >= 1) {
    const auto consumer =
        std::find_if(operations_.begin(), operations_.end(), [&](const graph::Operation& other) {
          return std::find(other.inputs.begin(), other.inputs.end(), output) != other.inputs.end();
        });
    if (consumer != operations_.end()) {
      if (const auto* view = consumer->kind.get_if<OperationKind::View>()) {
        const graph::view::AxisFactorView& split = view->view;
        const std::uint32_t factor = split.factor;
        if (split.split_axis == output_shape.rank() - 1 && split.merge_axis == 0 && !split.reversed &&
            factor >= 1 && factor <= 65535 && output_shape[output_shape.rank() - 1] % factor == 0) {
          counts.insert(static_cast<std::uint16_t>(factor));
        }
      }
    }
  }
  std::vector<std::optional<GroupedOutputLayout>> options;
  for (const std::uint16_t groups : counts) options.emplace_back(GroupedOutputLayout{16, groups});
  if (options.empty()) options.emplace_back(std::nullopt);
  return options;
}

namespace {

// Whether every input reaches the precision the plan reads it in by a cast that some kernel carries out (an
// automatic input keeps its precision: only its layout is chosen). A plan that asks for another cast (a 16 →
// 32-bit widening) cannot be built.
bool casts_buildable(const OperatorPlan& plan, std::span<const TensorType> input_types) {
  const std::size_t count = std::min(plan.requirements.inputs.size(), input_types.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (!operator_::castable(input_types[i].format.precision, plan.requirements.inputs[i].format.precision))
      return false;
  }
  return true;
}

// What the filters of `generate` read of the inputs (see `UsableKey`): `passes_order_filter` reads a fixed
// input's order and precision, `casts_buildable` every input's precision.
std::vector<UsableKey::Input> usable_inputs(std::span<const TensorType> input_types,
                                            std::span<const std::uint8_t> automatic_inputs) {
  std::vector<UsableKey::Input> inputs;
  inputs.reserve(input_types.size());
  for (std::size_t i = 0; i < input_types.size(); ++i) {
    const layout::TensorFormat& format = input_types[i].format;
    UsableKey::Input& input = inputs.emplace_back(UsableKey::Input{
        i < automatic_inputs.size() ? automatic_inputs[i] : std::uint8_t{2}, format.precision, {}});
    if (input.automatic == 0) input.order = format.layout.order;
  }
  return inputs;
}

// The flags of `key` in `entry`, made by `filter` when no branch made them before. Branches side by side may
// make one key's flags at once: the first stored stays (they are equal).
template <class Filter>
std::shared_ptr<const std::vector<std::uint8_t>> usable_flags(CachedPlans& entry, UsableKey key,
                                                              Filter&& filter) {
  const auto find = [&]() -> std::shared_ptr<const std::vector<std::uint8_t>> {
    const auto found =
        std::ranges::find(entry.usable, key, [](const auto& kept) -> const UsableKey& { return kept.first; });
    return found == entry.usable.end() ? nullptr : found->second;
  };
  {
    const std::lock_guard lock(entry.shortlists_mutex);
    if (auto kept = find()) return kept;
  }
  auto made = std::make_shared<const std::vector<std::uint8_t>>(filter());
  const std::lock_guard lock(entry.shortlists_mutex);
  if (auto kept = find()) return kept;
  entry.usable.emplace_back(std::move(key), made);
  return made;
}

// The evaluations of the usable plans of `entry` (by index into its list) for the shortlist, or none when the
// shortlist keeps the list whole.
std::vector<const PlanEvaluation*> shared_evaluations(CachedPlans& entry, std::span<const std::size_t> usable,
                                                      std::span<const TensorType> input_types,
                                                      const graph::TensorShape& output_shape,
                                                      const PlanPricing& pricing, std::size_t width) {
  // A list the shortlist keeps whole is never priced.
  if (usable.size() <= width) return {};
  // The plans no branch evaluated yet, in parallel; each task fills the cell of its own plan.
  (void)zel_platform::pool::map(usable, [&](std::size_t index) -> std::uint8_t {
    (void)entry.evaluations[index].get_or_init(
        [&] { return evaluate_plan(entry.plans[index], input_types, output_shape, pricing); });
    return 0;
  });
  std::vector<const PlanEvaluation*> evaluated;
  evaluated.reserve(usable.size());
  for (const std::size_t index : usable) evaluated.push_back(entry.evaluations[index].get());
  return evaluated;
}

}  // namespace

std::shared_ptr<CachedPlans> CandidateSearch::shared_or_enumerated(
    const PlanCacheKey& key, std::span<const TensorType> input_types,
    std::span<const std::uint8_t> parameter_inputs, const graph::TensorShape& output_shape,
    const PlanPricing& pricing) {
  const auto enumerated = [&] {
    ++generated_plan_sets_;
    auto listed = std::make_shared<CachedPlans>();
    listed->plans = enumerate(input_types, parameter_inputs, output_shape, pricing);
    listed->evaluations = std::vector<zel_platform::SetOnceCell<PlanEvaluation>>(listed->plans.size());
    return listed;
  };
  if (shared_lists_ == nullptr || !shared_lists_->serves(*config_, pricing)) return enumerated();
  const std::vector<std::optional<GroupedOutputLayout>> groupings = output_groupings(output_shape);
  const bool grouped =
      std::any_of(groupings.begin(), groupings.end(),
                  [](const std::optional<GroupedOutputLayout>& option) { return option.has_value(); });
  const std::uint64_t generated = generated_plan_sets_;
  std::shared_ptr<CachedPlans> listed = shared_lists_->get_or_enumerate(
      PlanListKey{reinterpret_cast<std::uintptr_t>(operation_), operations_.size(), graph_output_,
                  buildable_casts_only_, VariantChoices::of(*config_, operation_->kind, grouped), key},
      enumerated);
  if (generated_plan_sets_ == generated) ++plan_cache_hits_;
  return listed;
}

std::expected<std::vector<OperatorPlan>, LoweringError> CandidateSearch::generate_priced(
    std::span<const TensorType> input_types, std::span<const std::uint8_t> parameter_inputs,
    std::span<const std::uint8_t> automatic_inputs, const graph::TensorShape& output_shape,
    const PlanPricing& pricing) {
  const bool gemm = operation_->kind.is<OperationKind::Gemm>();
  if (gemm && input_types.size() >= 2) {
    const graph::TensorShape& right = input_types[1].shape;
    for (std::size_t axis = 0; axis + 2 < right.rank(); ++axis) {
      if (right[axis] != 1)
        return std::unexpected(LoweringError{LoweringError::UnsupportedGemmBatching{operation_->id}});
    }
  }

  PlanCacheKey key;
  key.input_shapes.reserve(input_types.size());
  for (const TensorType& type : input_types) key.input_shapes.push_back(type.shape);
  key.output_shape = output_shape;
  key.parameter_inputs.assign(parameter_inputs.begin(), parameter_inputs.end());
  for (const std::size_t position : key_inputs_) {
    if (position < input_types.size()) key.key_formats.emplace_back(position, input_types[position].format);
  }
  // Lists priced with another model are enumerated and priced afresh.
  if (priced_with_.has_value() && !priced_with_->same_model(pricing)) plan_cache_.clear();
  priced_with_ = pricing;
  auto cached = plan_cache_.find(key);
  if (cached != plan_cache_.end()) {
    ++plan_cache_hits_;
  } else {
    std::shared_ptr<CachedPlans> listed =
        shared_or_enumerated(key, input_types, parameter_inputs, output_shape, pricing);
    cached = plan_cache_.emplace(std::move(key), std::move(listed)).first;
  }

  // The cached plans are read in place: only the ones this branch keeps are copied. The filter and the
  // copies run in parallel; both keep the cached order.
  CachedPlans& entry = *cached->second;
  const std::vector<OperatorPlan>& listed = entry.plans;
  const std::uint8_t mode = config_->dispatch_slice_mode;
  const std::shared_ptr<const std::vector<std::uint8_t>> filtered = usable_flags(
      entry, UsableKey{mode, buildable_casts_only_, usable_inputs(input_types, automatic_inputs)}, [&] {
        return zel_platform::pool::map_indices(listed.size(), [&](std::size_t index) -> std::uint8_t {
          const OperatorPlan& plan = listed[index];
          return passes_order_filter(plan, input_types, automatic_inputs, mode) &&
                         (!buildable_casts_only_ || casts_buildable(plan, input_types))
                     ? 1
                     : 0;
        });
      });
  const std::vector<std::uint8_t>& passes = *filtered;
  std::vector<const OperatorPlan*> usable;
  std::vector<std::size_t> usable_index;
  for (std::size_t index = 0; index < listed.size(); ++index) {
    if (passes[index] != 0) {
      usable.push_back(&listed[index]);
      usable_index.push_back(index);
    }
  }
  std::vector<std::size_t> kept;
  if (gemm) {
    {
      const std::lock_guard lock(entry.shortlists_mutex);
      if (const auto found = entry.shortlists.find(passes); found != entry.shortlists.end())
        kept = found->second;
    }
    if (kept.empty()) {
      const std::size_t width = std::max<std::uint64_t>(config_->planning_beam_width, 1);
      kept = shortlist_evaluated_positions(
          usable, shared_evaluations(entry, usable_index, input_types, output_shape, pricing, width),
          output_shape, width, demands_->get(operation_->results.front()));
      // Searches side by side may make one shortlist at once: the first stored stays (they are equal).
      const std::lock_guard lock(entry.shortlists_mutex);
      entry.shortlists.try_emplace(passes, kept);
    }
  } else {
    kept.resize(usable.size());
    std::iota(kept.begin(), kept.end(), std::size_t{0});
  }
  // At most two variants per kept plan, filled in parallel in place and then moved out in order: no list is
  // allocated per plan.
  using Variants = std::array<std::optional<OperatorPlan>, 2>;
  std::vector<Variants> expanded = zel_platform::pool::map(kept, [&](std::size_t position) {
    Variants out;
    materialization_variants(*usable[position], input_types, mode,
                             [&](OperatorPlan&& plan) { out[out[0] ? 1 : 0].emplace(std::move(plan)); });
    return out;
  });
  std::size_t total = 0;
  for (const Variants& plans : expanded) total += plans[1] ? 2 : 1;
  std::vector<OperatorPlan> variants;
  variants.reserve(total);
  for (Variants& plans : expanded) {
    for (std::optional<OperatorPlan>& plan : plans) {
      if (plan) variants.push_back(std::move(*plan));
    }
  }
  return variants;
}

}  // namespace zel_codegen::mid::candidates::search
