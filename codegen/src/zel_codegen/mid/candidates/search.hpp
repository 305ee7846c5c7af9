// The candidate search of one graph operation across the branches of one beam step. It caches the enumerated
// plan list per `PlanCacheKey` (branches often present the same input shapes and formats), shares it with the
// other searches of the operation in one planning run through a `PlanListMemo`, and, on every call, filters
// the cached list against the branch's fixed input orders (and, when asked, against the casts of its inputs),
// shortlists GEMM plans and adds the operand-materialization variants.
#pragma once

#include <oneapi/tbb/collaborative_call_once.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/cycles/cost_model.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/candidates.hpp"
#include "zel_codegen/mid/candidates/demand.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_platform/once.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::mid::candidates::search {

// Branches with equal keys share one enumerated plan list; formats of inputs outside the search's
// format-relevant set do not enter the key.
struct PlanCacheKey {
  std::vector<graph::TensorShape> input_shapes;
  graph::TensorShape output_shape;
  std::vector<std::uint8_t> parameter_inputs;
  std::vector<std::pair<std::uint64_t, layout::TensorFormat>> key_formats;
  ZEL_RECORD(PlanCacheKey, input_shapes, output_shape, parameter_inputs, key_formats)
};

// Which plans pass the filters of `generate` depends only on the filters' settings and, per input, on its
// automatic flag, its precision and a fixed input's order (`UsableKey`): the branches of a step present few
// such keys, so the flags are kept per key, each made by the first branch that asks.
struct UsableKey {
  // What the filters read of one input; `automatic` is 2 for an input past the flags given.
  struct Input {
    std::uint8_t automatic = 0;
    layout::Precision precision;
    std::optional<layout::ElementOrder> order;  // of a fixed input only
    bool operator==(const Input&) const = default;
  };
  std::uint8_t dispatch_slice_mode = 0;
  bool buildable_casts_only = false;
  std::vector<Input> inputs;
  bool operator==(const UsableKey&) const = default;
};

// One enumerated plan list and, per plan, its shortlist evaluation once a branch needed it: an evaluation
// reads only the plan, the key's shapes and the cost model, so every branch of the key shares it. Searches
// that share the list through a `PlanListMemo` may evaluate at once: each evaluation is kept by whichever
// stores it first (they are equal).
//
// A GEMM's shortlist reads only the usable plans, their evaluations, the key's output shape, the beam width
// and the operation's output demands: every branch of the key that finds the same plans usable keeps the same
// shortlist, made once and kept by which plans were usable (a flag per plan).
struct CachedPlans {
  std::vector<operator_::OperatorPlan> plans;
  std::vector<zel_platform::SetOnceCell<PlanEvaluation>> evaluations;  // one per plan
  std::mutex shortlists_mutex;  // guards `shortlists` and `usable`, never held while either is made
  std::map<std::vector<std::uint8_t>, std::vector<std::size_t>> shortlists;
  // Per key, a flag per plan: whether it passes the filters (few keys, compared in turn).
  std::vector<std::pair<UsableKey, std::shared_ptr<const std::vector<std::uint8_t>>>> usable;
};

// The choices in which the configurations that one run plans side by side differ (see
// `mid::detail::planning_variants`), as far as the enumeration of one operation reads them: the packed-output
// mode, an automatic one counting as off where no output grouping is asked for (it adds packed plans only
// for grouped outputs), and the attention choices of an attention (no other operation reads them).
struct VariantChoices {
  std::uint8_t packed_output_mode = PipelineConfig::PACKED_OUTPUT_OFF;
  AttentionStrategy attention_strategy = AttentionStrategy::Automatic;
  AttentionProducts attention_products = AttentionProducts::Automatic;
  ZEL_RECORD(VariantChoices, packed_output_mode, attention_strategy, attention_products)

  // The choices of `config` that the enumeration of an operation of `kind` reads, `grouped` telling whether
  // any of its requests asks for grouped outputs.
  [[nodiscard]] static VariantChoices of(const PipelineConfig& config, const graph::OperationKind& kind,
                                         bool grouped);
};

// What one enumerated plan list depends on besides the configuration's other fields and the cost model: the
// operation with the operations after it in its region (which fix its use counts and output demands), whether
// its result is an output of the region, the cast filter, the variant choices it reads and its
// `PlanCacheKey`.
struct PlanListKey {
  std::uintptr_t operation = 0;  // the address of the graph operation, fixed for the run
  std::size_t followers = 0;
  bool graph_output = false;
  bool buildable_casts_only = false;
  VariantChoices choices;
  PlanCacheKey plans;
  ZEL_RECORD(PlanListKey, operation, followers, graph_output, buildable_casts_only, choices, plans)
};

// The plan lists of one planning run by key, each enumerated once. The memos of the configuration variants
// that one run plans side by side may keep their lists in one such table: variants that agree in everything
// but their choices enumerate one list for one key, since the key holds the choices the list reads. Usable
// from several threads at once.
class PlanLists {
 public:
  PlanLists() = default;
  PlanLists(const PlanLists&) = delete;
  PlanLists& operator=(const PlanLists&) = delete;

  // Whether the memo of `config` and `pricing` may keep its lists here: the first memo to ask fixes the
  // configuration (its variant choices aside) and the model that every later one must share.
  [[nodiscard]] bool admits(const PipelineConfig& config, const PlanPricing& pricing);
  // The list of `key`, made by `enumerate` when no search made it before (see `PlanListMemo`). A caller that
  // asks while another makes the list helps with the parallel work of `enumerate` until the list is there.
  [[nodiscard]] std::shared_ptr<CachedPlans> get_or_enumerate(
      PlanListKey key, const std::function<std::shared_ptr<CachedPlans>()>& enumerate);
  // The keys asked for so far, each enumerated once.
  [[nodiscard]] std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return lists_.size();
  }

 private:
  // A list made once; its callers wait by running the enumeration's tasks, not by blocking their thread.
  struct Cell {
    tbb::collaborative_once_flag flag;
    std::shared_ptr<CachedPlans> value;
  };

  mutable std::mutex mutex_;                // guards every member, never held while a list is made
  std::optional<PipelineConfig> admitted_;  // with neutral choices
  std::optional<PlanPricing> pricing_;
  std::map<PlanListKey, std::shared_ptr<Cell>> lists_;
};

// The plan lists that the candidate searches of one planning run enumerated, shared between them. A repeat's
// body is searched several times over (plainly, with compact storage, once per try for fewer stored so), and
// every search enumerates the same lists again. The memo serves one configuration and one model, and keys by
// the rest (`PlanListKey`); its lists are its own, or kept in a table shared with the other configuration
// variants of the run. Usable from several threads at once: each list is enumerated once, and a search that
// asks for a list another is enumerating waits for it (the searches run side by side start together, and
// would otherwise enumerate every list twice).
class PlanListMemo {
 public:
  using Key = PlanListKey;

  // Borrows `config` and the model of `pricing`, which must outlive the memo. With `shared`, which must
  // outlive it too, the lists are kept there when it admits the configuration and model.
  PlanListMemo(const PipelineConfig& config, const PlanPricing& pricing, PlanLists* shared = nullptr);

  // Whether a search with this configuration and model may use the memo.
  [[nodiscard]] bool serves(const PipelineConfig& config, const PlanPricing& pricing) const noexcept {
    return &config == config_ && pricing.same_model(pricing_);
  }
  // Whether the lists are kept in a shared table.
  [[nodiscard]] bool shared() const noexcept { return own_ == nullptr; }
  // The list of `key`, made by `enumerate` when no search made it before. `enumerate` may run parallel work:
  // none of its items may ask the memo for a list.
  [[nodiscard]] std::shared_ptr<CachedPlans> get_or_enumerate(
      Key key, const std::function<std::shared_ptr<CachedPlans>()>& enumerate) {
    return lists_->get_or_enumerate(std::move(key), enumerate);
  }
  // The keys asked for so far (of every memo sharing the table), each enumerated once.
  [[nodiscard]] std::size_t size() const { return lists_->size(); }

 private:
  const PipelineConfig* config_;
  PlanPricing pricing_;
  std::unique_ptr<PlanLists> own_;
  PlanLists* lists_;
};

// Whether a cached plan stays usable for inputs of these types: no fixed (non-automatic) input arrives in an
// order the plan cannot read, a required transposed order being readable through re-blocking from an equally
// precise (not 32-bit) row-then-column panel order unless `dispatch_slice_mode` is
// `DISPATCH_SLICE_PLAN_ONLY`, and a required transposed-right order also from row-major data.
[[nodiscard]] bool passes_order_filter(const operator_::OperatorPlan& plan,
                                       std::span<const layout::TensorType> input_types,
                                       std::span<const std::uint8_t> automatic_inputs,
                                       std::uint8_t dispatch_slice_mode);

// Appends the operand-materialization variants of `plan` to `out`: the variant with every operand complete
// alone when an input must be re-blocked, else by `dispatch_slice_mode` (`PipelineConfig::DISPATCH_SLICE_*`:
// complete; complete, then the plan when it differs; the plan).
void append_materialization_variants(const operator_::OperatorPlan& plan,
                                     std::span<const layout::TensorType> input_types,
                                     std::uint8_t dispatch_slice_mode,
                                     std::vector<operator_::OperatorPlan>& out);

// Owned by one beam step and used by one thread at a time; borrows the operation, its followers, the use
// counts, the configuration and the demands, which must outlive it. The prices it keeps are those of the
// model it was last asked with; a call with another model object prices the list again.
class CandidateSearch {
 public:
  // `operations` are the operations after `operation` (its possible consumers); `graph_output` tells whether
  // the operation's first result is an output of the planned list. With `buildable_casts_only`, no plan is
  // kept whose inputs need a cast that no kernel carries out (see `generate`). With `shared_lists`, which
  // must outlive the search, plan lists come from and go to it wherever it serves the configuration and
  // model.
  CandidateSearch(const graph::Operation& operation, std::span<const graph::Operation> operations,
                  bool graph_output, const std::map<graph::ValueId, std::uint64_t>& use_counts,
                  const PipelineConfig& config, const demand::OutputDemands& demands,
                  bool buildable_casts_only = false, PlanListMemo* shared_lists = nullptr);

  // The plans this branch may use: enumerated (or taken from the cache) for these input types and flags, then
  // filtered by the fixed inputs' orders (and with `buildable_casts_only` by the casts of the inputs: only
  // those a kernel carries out), shortlisted for GEMMs, and expanded into materialization variants.
  // `parameter_inputs` and `automatic_inputs` hold one flag per input.
  template <estimate::cycles::CostModel Model>
  [[nodiscard]] std::expected<std::vector<operator_::OperatorPlan>, LoweringError> generate(
      std::span<const layout::TensorType> input_types, std::span<const std::uint8_t> parameter_inputs,
      std::span<const std::uint8_t> automatic_inputs, const graph::TensorShape& output_shape,
      const Model& cost) {
    return generate_priced(input_types, parameter_inputs, automatic_inputs, output_shape, PlanPricing(cost));
  }

  [[nodiscard]] std::expected<std::vector<operator_::OperatorPlan>, LoweringError> generate_priced(
      std::span<const layout::TensorType> input_types, std::span<const std::uint8_t> parameter_inputs,
      std::span<const std::uint8_t> automatic_inputs, const graph::TensorShape& output_shape,
      const PlanPricing& pricing);

  // Cache misses (plan lists enumerated) and cache hits (of this search's cache or the shared lists) so far.
  [[nodiscard]] std::uint64_t generated_plan_sets() const noexcept { return generated_plan_sets_; }
  [[nodiscard]] std::uint64_t plan_cache_hits() const noexcept { return plan_cache_hits_; }
  // Whether result grids other than 1 × 1 may be generated: the result is an output of the list, or its
  // single consumer adopts its format.
  [[nodiscard]] bool distributed_result_allowed() const noexcept { return distributed_result_allowed_; }
  [[nodiscard]] const std::set<std::size_t>& key_inputs() const noexcept { return key_inputs_; }

 private:
  // The output grouping of each request the enumeration makes, in order: the column groups that the
  // result's demands and a head-splitting consumer ask for, or one request without grouping.
  [[nodiscard]] std::vector<std::optional<GroupedOutputLayout>> output_groupings(
      const graph::TensorShape& output_shape) const;
  [[nodiscard]] std::vector<operator_::OperatorPlan> enumerate(
      std::span<const layout::TensorType> input_types, std::span<const std::uint8_t> parameter_inputs,
      const graph::TensorShape& output_shape, const PlanPricing& pricing) const;
  // The list of `key` from the shared lists, or enumerated (and shared when the memo serves `pricing`).
  [[nodiscard]] std::shared_ptr<CachedPlans> shared_or_enumerated(
      const PlanCacheKey& key, std::span<const layout::TensorType> input_types,
      std::span<const std::uint8_t> parameter_inputs, const graph::TensorShape& output_shape,
      const PlanPricing& pricing);

  const graph::Operation* operation_;
  std::span<const graph::Operation> operations_;
  const std::map<graph::ValueId, std::uint64_t>* use_counts_;
  const PipelineConfig* config_;
  const demand::OutputDemands* demands_;
  std::set<std::size_t> key_inputs_;
  PlanListMemo* shared_lists_;
  // The lists of this search, all priced with `priced_with_`.
  std::map<PlanCacheKey, std::shared_ptr<CachedPlans>> plan_cache_;
  std::optional<PlanPricing> priced_with_;
  std::uint64_t generated_plan_sets_ = 0;
  std::uint64_t plan_cache_hits_ = 0;
  bool distributed_result_allowed_ = false;
  bool graph_output_ = false;
  bool buildable_casts_only_ = false;
};

}  // namespace zel_codegen::mid::candidates::search
