// The pricing interface of planning and its models. Part of module `estimate::cycles`.
//
//   CostModel           the interface, a concept: planning and candidate search are templates over it, so
//                       every price is a direct (inlinable) call; no virtual dispatch on the hot path.
//   CostModelDefaults   the default answers a model may inherit (implementation by `implement`, the plan's
//                       cycle price from its implementation); a model overrides one by declaring its own.
//   Zel21CostModel      the target's model: stateless, copied freely.
//   MemoizedCostModel   one planning run's shared cache over any model: implementations and rearrangement
//                       prices are asked far more often than they differ. Shared by reference between the
//                       planning threads; a copy starts with empty caches.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/hash.hpp"
#include "zel_platform/once.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::estimate::cycles {

// Cycles of re-laying a tensor; the exchange part is included in the total.
struct RearrangementCost {
  std::uint64_t total = 0;
  std::uint64_t exchange = 0;
  ZEL_RECORD(RearrangementCost, total, exchange)
};

// A cost model:
//   implementation(plan, inputs, output)   the plan implemented as a shared, immutable, estimated program, or
//                                           null when it cannot be implemented for these types;
//   plan_cycles(plan, implementation)      the cycle price of an implemented plan (callers ask it only with a
//                                           program; without one a plan costs 2^64 − 1 cycles, whatever the
//                                           model);
//   rearrangement_cost(shape, precision, strategy, from, to)
//   cast_cycles(type, target)              per-tile cycles of converting the tensor's shard to `target`.
// Models are copyable: every configuration variant of a planning run gets its own copy.
template <class Model>
concept CostModel = std::copy_constructible<Model> &&
    requires(const Model& model, const zel_codegen::mid::operator_::OperatorPlan& plan,
             std::span<const zel_codegen::mid::layout::TensorType> inputs,
             const zel_codegen::mid::layout::TensorType& type, const zel_codegen::mid::MidProgram& program,
             const graph::TensorShape& shape, const zel_codegen::mid::layout::Precision& precision,
             zel_codegen::mid::operator_::ConversionStrategy strategy,
             const zel_codegen::mid::layout::Layout& layout) {
  {
    model.implementation(plan, inputs, type)
    } -> std::same_as<std::shared_ptr<const zel_codegen::mid::MidProgram>>;
  { model.plan_cycles(plan, program) } -> std::same_as<std::uint64_t>;
  { model.rearrangement_cost(shape, precision, strategy, layout, layout) } -> std::same_as<RearrangementCost>;
  { model.cast_cycles(type, precision) } -> std::same_as<std::uint64_t>;
};

// Default answers shared by the models. A model that inherits this and declares an operation of the same name
// overrides the default (the planner calls the model's own type, so no virtual function is needed).
struct CostModelDefaults {
  [[nodiscard]] std::shared_ptr<const zel_codegen::mid::MidProgram> implementation(
      const zel_codegen::mid::operator_::OperatorPlan& plan,
      std::span<const zel_codegen::mid::layout::TensorType> inputs,
      const zel_codegen::mid::layout::TensorType& output) const {
    return ::zel_codegen::mid::implementation::implement(plan, inputs, output);
  }
  [[nodiscard]] std::uint64_t plan_cycles(const zel_codegen::mid::operator_::OperatorPlan& /*plan*/,
                                          const zel_codegen::mid::MidProgram& implementation) const noexcept {
    return implementation.estimated_cycles;
  }
};

// The target processor's prices.
struct Zel21CostModel final : CostModelDefaults {
  // From the conversion traffic of the two layouts: the busiest exchange endpoint plus the local copy work;
  // unpriceable (both parts) when the layouts do not resolve or a staged transform has no row-major side.
  [[nodiscard]] RearrangementCost rearrangement_cost(const graph::TensorShape& shape,
                                                     const zel_codegen::mid::layout::Precision& precision,
                                                     zel_codegen::mid::operator_::ConversionStrategy strategy,
                                                     const zel_codegen::mid::layout::Layout& from,
                                                     const zel_codegen::mid::layout::Layout& to) const;
  // The cast kernel's price over the largest shard, with the row width of the tensor's element order.
  [[nodiscard]] std::uint64_t cast_cycles(const zel_codegen::mid::layout::TensorType& tensor_type,
                                          const zel_codegen::mid::layout::Precision& target) const;
};

static_assert(CostModel<Zel21CostModel>);

namespace detail {

// Cache keys carry their hash, computed before the cache lock is taken: under the lock only the bucket walk
// and the comparisons remain. A key view looks an entry up without copying the plan or the layouts.
template <class Key>
struct PrecomputedHash {
  using is_transparent = void;
  template <class K>
  [[nodiscard]] std::size_t operator()(const K& key) const noexcept {
    return key.hash;
  }
};

// The implementation cache key; the plan's deferred output is never part of it (and never stored).
struct ImplementationKey {
  zel_codegen::mid::operator_::OperatorPlan plan;
  std::vector<zel_codegen::mid::layout::TensorType> inputs;
  zel_codegen::mid::layout::TensorType output;
  std::size_t hash = 0;
};
struct ImplementationKeyView {
  const zel_codegen::mid::operator_::OperatorPlan& plan;
  std::span<const zel_codegen::mid::layout::TensorType> inputs;
  const zel_codegen::mid::layout::TensorType& output;
  std::size_t hash = 0;

  ImplementationKeyView(const zel_codegen::mid::operator_::OperatorPlan& plan,
                        std::span<const zel_codegen::mid::layout::TensorType> inputs,
                        const zel_codegen::mid::layout::TensorType& output);
  explicit ImplementationKeyView(const ImplementationKey& key)
      : plan(key.plan), inputs(key.inputs), output(key.output), hash(key.hash) {}
};
struct ImplementationKeyEqual {
  using is_transparent = void;
  [[nodiscard]] bool operator()(const ImplementationKeyView& a,
                                const ImplementationKeyView& b) const noexcept;
  template <class A, class B>
  [[nodiscard]] bool operator()(const A& a, const B& b) const noexcept {
    return (*this)(ImplementationKeyView(a), ImplementationKeyView(b));
  }
};

struct RearrangementKey {
  graph::TensorShape shape;
  zel_codegen::mid::layout::Precision precision;
  zel_codegen::mid::operator_::ConversionStrategy strategy;
  zel_codegen::mid::layout::Layout from;
  zel_codegen::mid::layout::Layout to;
  std::size_t hash = 0;
};
// Hashed with the fixed-seed fast hash: the rearrangement cache is the hottest map of planning.
struct RearrangementKeyView {
  const graph::TensorShape& shape;
  const zel_codegen::mid::layout::Precision& precision;
  zel_codegen::mid::operator_::ConversionStrategy strategy;
  const zel_codegen::mid::layout::Layout& from;
  const zel_codegen::mid::layout::Layout& to;
  std::size_t hash = 0;

  RearrangementKeyView(const graph::TensorShape& shape, const zel_codegen::mid::layout::Precision& precision,
                       zel_codegen::mid::operator_::ConversionStrategy strategy,
                       const zel_codegen::mid::layout::Layout& from,
                       const zel_codegen::mid::layout::Layout& to);
  explicit RearrangementKeyView(const RearrangementKey& key)
      : shape(key.shape),
        precision(key.precision),
        strategy(key.strategy),
        from(key.from),
        to(key.to),
        hash(key.hash) {}
};
struct RearrangementKeyEqual {
  using is_transparent = void;
  [[nodiscard]] bool operator()(const RearrangementKeyView& a, const RearrangementKeyView& b) const noexcept;
  template <class A, class B>
  [[nodiscard]] bool operator()(const A& a, const B& b) const noexcept {
    return (*this)(RearrangementKeyView(a), RearrangementKeyView(b));
  }
};

// ⌈total × run tiles / max(from tiles, to tiles, 1)⌉, exact in 128 bits, saturated to 64 bits.
[[nodiscard]] std::uint64_t scale_to_run(std::uint64_t total, std::uint16_t run_tiles,
                                         std::uint16_t from_tiles, std::uint16_t to_tiles) noexcept;

}  // namespace detail

// One planning run's memoising model over `Inner`. Each cache has its own lock, and no lock is held while an
// implementation is built or a price is computed. Implementations: several threads may build the same one at
// once (the last insert wins); failures are never cached. Rearrangement prices: computed exactly once per key
// (later callers of the key wait for the first) and scaled to the run's tile count.
template <CostModel Inner>
class MemoizedCostModel final {
 public:
  MemoizedCostModel(Inner inner, std::uint16_t tile_count)
      : inner_(std::move(inner)), tile_count_(tile_count) {}
  // A copy shares nothing: it starts with empty caches.
  MemoizedCostModel(const MemoizedCostModel& other) : inner_(other.inner_), tile_count_(other.tile_count_) {}
  MemoizedCostModel& operator=(const MemoizedCostModel&) = delete;

  [[nodiscard]] const Inner& inner() const noexcept { return inner_; }
  [[nodiscard]] std::uint16_t tile_count() const noexcept { return tile_count_; }

  [[nodiscard]] std::shared_ptr<const zel_codegen::mid::MidProgram> implementation(
      const zel_codegen::mid::operator_::OperatorPlan& plan,
      std::span<const zel_codegen::mid::layout::TensorType> inputs,
      const zel_codegen::mid::layout::TensorType& output) const {
    // Plans that differ only in their deferred output share one entry, built from the plan without it.
    const zel_codegen::mid::operator_::OperatorPlan* key_plan = &plan;
    std::optional<zel_codegen::mid::operator_::OperatorPlan> plain;
    if (plan.deferred_output) {
      plain = plan;
      plain->deferred_output.reset();
      key_plan = &*plain;
    }
    const detail::ImplementationKeyView view(*key_plan, inputs, output);
    {
      std::lock_guard lock(implementation_mutex_);
      const auto found = implementations_.find(view);
      if (found != implementations_.end()) return found->second;
    }
    std::shared_ptr<const zel_codegen::mid::MidProgram> program =
        inner_.implementation(*key_plan, inputs, output);
    if (program == nullptr) return nullptr;
    detail::ImplementationKey key{
        plain ? std::move(*plain) : plan, {inputs.begin(), inputs.end()}, output, view.hash};
    std::lock_guard lock(implementation_mutex_);
    implementations_.insert_or_assign(std::move(key), program);
    return program;
  }

  // Forwarded: the price of an implemented plan is cheap and model-specific.
  [[nodiscard]] std::uint64_t plan_cycles(const zel_codegen::mid::operator_::OperatorPlan& plan,
                                          const zel_codegen::mid::MidProgram& implementation) const {
    return inner_.plan_cycles(plan, implementation);
  }

  [[nodiscard]] RearrangementCost rearrangement_cost(const graph::TensorShape& shape,
                                                     const zel_codegen::mid::layout::Precision& precision,
                                                     zel_codegen::mid::operator_::ConversionStrategy strategy,
                                                     const zel_codegen::mid::layout::Layout& from,
                                                     const zel_codegen::mid::layout::Layout& to) const {
    std::shared_ptr<RearrangementCell> cell;
    const detail::RearrangementKeyView view(shape, precision, strategy, from, to);
    {
      std::lock_guard lock(rearrangement_mutex_);
      auto found = rearrangements_.find(view);
      if (found == rearrangements_.end()) {
        found = rearrangements_
                    .emplace(detail::RearrangementKey{shape, precision, strategy, from, to, view.hash},
                             std::make_shared<RearrangementCell>())
                    .first;
      }
      cell = found->second;
    }
    return cell->get_or_init([&] {
      const RearrangementCost cost = inner_.rearrangement_cost(shape, precision, strategy, from, to);
      return RearrangementCost{
          detail::scale_to_run(cost.total, tile_count_, from.tiling.tile_count, to.tiling.tile_count),
          cost.exchange};
    });
  }

  [[nodiscard]] std::uint64_t cast_cycles(const zel_codegen::mid::layout::TensorType& tensor_type,
                                          const zel_codegen::mid::layout::Precision& target) const {
    return inner_.cast_cycles(tensor_type, target);
  }

  // Entries of the implementation cache (for tests and diagnostics).
  [[nodiscard]] std::size_t cached_implementations() const {
    std::lock_guard lock(implementation_mutex_);
    return implementations_.size();
  }

 private:
  using RearrangementCell = zel_platform::OnceCell<RearrangementCost>;

  Inner inner_;
  std::uint16_t tile_count_;
  mutable std::mutex implementation_mutex_;
  mutable std::unordered_map<detail::ImplementationKey, std::shared_ptr<const zel_codegen::mid::MidProgram>,
                             detail::PrecomputedHash<detail::ImplementationKey>,
                             detail::ImplementationKeyEqual>
      implementations_;
  mutable std::mutex rearrangement_mutex_;
  mutable std::unordered_map<detail::RearrangementKey, std::shared_ptr<RearrangementCell>,
                             detail::PrecomputedHash<detail::RearrangementKey>, detail::RearrangementKeyEqual>
      rearrangements_;
};

static_assert(CostModel<MemoizedCostModel<Zel21CostModel>>);

}  // namespace zel_codegen::estimate::cycles
