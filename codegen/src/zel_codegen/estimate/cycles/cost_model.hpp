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

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <oneapi/tbb/concurrent_unordered_map.h>
#include <oneapi/tbb/concurrent_unordered_set.h>
#include <oneapi/tbb/enumerable_thread_specific.h>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/hash.hpp"
#include "zel_platform/once.hpp"
#include "zel_platform/pool.hpp"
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
// Models are copyable. The configuration variants of one planning run share one model, since its answers
// depend on nothing that differs between them (see `mid::detail::plan_variants`).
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

// The same hash for the concurrent maps, which take heterogeneous lookups from a hasher naming its equality.
template <class Key, class Equal>
struct PrecomputedTransparentHash : PrecomputedHash<Key> {
  using transparent_key_equal = Equal;
};

// The implementation cache key as one run of bytes: the plan without its deferred output (which is never part
// of the key), then the operand types and the output type, written through the hashing protocol, so that the
// records' own field lists say what a key holds. Integers go in as variable-length words (seven bits a byte,
// the high bit marking that another byte follows), ranges and strings carry their length, variants and
// optionals their tag: no key's bytes are a prefix of another's, and two keys have equal bytes exactly when
// they are equal (floats compare by their bits). Keys of common plans fit the inline buffer; a lookup that
// hits builds nothing else.
class ImplementationKeyBytes {
 public:
  ImplementationKeyBytes(const zel_codegen::mid::operator_::OperatorPlan& plan,
                         std::span<const zel_codegen::mid::layout::TensorType> inputs,
                         const zel_codegen::mid::layout::TensorType& output);
  ImplementationKeyBytes(const ImplementationKeyBytes&) = delete;
  ImplementationKeyBytes& operator=(const ImplementationKeyBytes&) = delete;

  [[nodiscard]] std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
  [[nodiscard]] std::size_t hash() const noexcept { return hash_; }

 private:
  class Writer;
  static constexpr std::size_t kInlineBytes = 1024;

  std::byte* data_ = inline_.data();
  std::size_t size_ = 0;
  std::size_t capacity_ = kInlineBytes;
  std::size_t hash_ = 0;
  std::unique_ptr<std::byte[]> heap_;
  std::array<std::byte, kInlineBytes> inline_;
};

// A key's bytes and hash, looked up without copying them.
struct ImplementationKeyView {
  std::span<const std::byte> bytes;
  std::size_t hash = 0;

  explicit ImplementationKeyView(const ImplementationKeyBytes& key) noexcept
      : bytes(key.bytes()), hash(key.hash()) {}
  ImplementationKeyView(std::span<const std::byte> bytes, std::size_t hash) noexcept
      : bytes(bytes), hash(hash) {}
};

// A cached implementation with its key's bytes in a block of its own. Entries live in the list of the thread
// that built them; the cache indexes them.
struct ImplementationEntry {
  std::unique_ptr<std::byte[]> key;
  std::size_t key_size = 0;
  std::size_t hash = 0;
  std::shared_ptr<const zel_codegen::mid::MidProgram> program;

  ImplementationEntry(const ImplementationKeyBytes& key_bytes,
                      std::shared_ptr<const zel_codegen::mid::MidProgram> built);
  [[nodiscard]] ImplementationKeyView view() const noexcept { return {{key.get(), key_size}, hash}; }
};

struct ImplementationKeyEqual {
  using is_transparent = void;
  [[nodiscard]] bool operator()(const ImplementationKeyView& a,
                                const ImplementationKeyView& b) const noexcept {
    return a.hash == b.hash && a.bytes.size() == b.bytes.size() &&
           std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) == 0;
  }
  [[nodiscard]] bool operator()(const ImplementationEntry* a, const ImplementationEntry* b) const noexcept {
    return (*this)(a->view(), b->view());
  }
  [[nodiscard]] bool operator()(const ImplementationKeyView& a, const ImplementationEntry* b) const noexcept {
    return (*this)(a, b->view());
  }
  [[nodiscard]] bool operator()(const ImplementationEntry* a, const ImplementationKeyView& b) const noexcept {
    return (*this)(a->view(), b);
  }
};
struct ImplementationEntryHash {
  using transparent_key_equal = ImplementationKeyEqual;
  [[nodiscard]] std::size_t operator()(const ImplementationKeyView& key) const noexcept { return key.hash; }
  [[nodiscard]] std::size_t operator()(const ImplementationEntry* entry) const noexcept {
    return entry->hash;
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

// Hit, miss and build counts of a memoising model, kept in a few cache-line stripes picked by thread so that
// counting does not make the threads of a planning run fight over one line.
class CacheCounters {
 public:
  struct Counts {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t built = 0;
    ZEL_RECORD(Counts, hits, misses, built)
  };
  enum class Event : std::uint8_t { Hit, Miss, Built };

  CacheCounters() = default;
  // A copy starts from zero, like the caches it counts.
  CacheCounters(const CacheCounters& /*other*/) noexcept {}
  CacheCounters& operator=(const CacheCounters&) = delete;

  void count(Event event) noexcept {
    Stripe& stripe = stripes_[stripe_index()];
    std::atomic<std::uint64_t>& counter = event == Event::Hit    ? stripe.hits
                                          : event == Event::Miss ? stripe.misses
                                                                 : stripe.built;
    counter.fetch_add(1, std::memory_order_relaxed);
  }
  [[nodiscard]] Counts counts() const noexcept {
    Counts total;
    for (const Stripe& stripe : stripes_) {
      total.hits += stripe.hits.load(std::memory_order_relaxed);
      total.misses += stripe.misses.load(std::memory_order_relaxed);
      total.built += stripe.built.load(std::memory_order_relaxed);
    }
    return total;
  }

 private:
  static constexpr std::size_t kStripes = 16;
  struct alignas(64) Stripe {
    std::atomic<std::uint64_t> hits{0};
    std::atomic<std::uint64_t> misses{0};
    std::atomic<std::uint64_t> built{0};
  };
  [[nodiscard]] static std::size_t stripe_index() noexcept {
    const std::size_t id = std::hash<std::thread::id>{}(std::this_thread::get_id());
    return static_cast<std::size_t>((std::uint64_t{id} * 0x9E3779B97F4A7C15ULL) >> 60) % kStripes;
  }
  std::array<Stripe, kStripes> stripes_{};
};

// One planning run's memoising model over `Inner`. Both caches are concurrent maps whose lookups take no
// lock, so threads that hit scale; no lock is held while an implementation is built or a price is computed (a
// thread waiting inside a nested parallel map may pick up outer work). Implementations: several threads may
// build the same one at once (the first insert wins and every caller gets the stored program); failures are
// never cached. Rearrangement prices: computed exactly once per key (later callers of the key wait for the
// first) and scaled to the run's tile count. Each call hashes its key once. Each thread keeps the
// implementations it stored in a list of its own, which the cache indexes: dropping the model frees the lists
// in parallel, each in the order it was built.
template <CostModel Inner>
class MemoizedCostModel final {
 public:
  MemoizedCostModel(Inner inner, std::uint16_t tile_count)
      : inner_(std::move(inner)), tile_count_(tile_count) {}
  // A copy shares nothing: it starts with empty caches and zero counts.
  MemoizedCostModel(const MemoizedCostModel& other) : inner_(other.inner_), tile_count_(other.tile_count_) {}
  MemoizedCostModel& operator=(const MemoizedCostModel&) = delete;
  // Frees each thread's list in build order, the lists (and the index) side by side on the pool: memory goes
  // back in the order, and mostly to the malloc arena, it came from. Freed through the index, in hash order,
  // every free would touch a random cold line of a random arena. Holds no lock, so it may run inside a task.
  ~MemoizedCostModel() {
    std::vector<BuiltEntries*> lists;
    for (BuiltEntries& list : built_) lists.push_back(&list);
    zel_platform::pool::join([&] { implementations_.clear(); },
                             [&] {
                               (void)zel_platform::pool::map(lists, [](BuiltEntries* list) {
                                 [[maybe_unused]] const BuiltEntries released = std::move(*list);
                                 return 0;
                               });
                             });
  }

  [[nodiscard]] const Inner& inner() const noexcept { return inner_; }
  [[nodiscard]] std::uint16_t tile_count() const noexcept { return tile_count_; }

  [[nodiscard]] std::shared_ptr<const zel_codegen::mid::MidProgram> implementation(
      const zel_codegen::mid::operator_::OperatorPlan& plan,
      std::span<const zel_codegen::mid::layout::TensorType> inputs,
      const zel_codegen::mid::layout::TensorType& output) const {
    // Plans that differ only in their deferred output share one entry: the key never looks at it, and the
    // built program comes from the plan without it.
    const detail::ImplementationKeyBytes key(plan, inputs, output);
    if (const auto found = implementations_.find(detail::ImplementationKeyView(key));
        found != implementations_.end()) {
      implementation_counts_.count(CacheCounters::Event::Hit);
      return (*found)->program;
    }
    implementation_counts_.count(CacheCounters::Event::Miss);
    // The plan is copied only when its deferred output must go.
    std::optional<zel_codegen::mid::operator_::OperatorPlan> stripped;
    if (plan.deferred_output.has_value()) {
      stripped.emplace(plan);
      stripped->deferred_output.reset();
    }
    std::shared_ptr<const zel_codegen::mid::MidProgram> program =
        inner_.implementation(stripped ? *stripped : plan, inputs, output);
    if (program == nullptr) return nullptr;
    implementation_counts_.count(CacheCounters::Event::Built);
    // Only this thread appends to its list and nothing runs between the append and the insert, so an entry
    // that lost the race to another thread's is still the list's last when it is taken back.
    BuiltEntries& built = built_.local();
    const detail::ImplementationEntry& entry = built.emplace_back(key, std::move(program));
    const auto [stored, inserted] = implementations_.insert(&entry);
    if (inserted) return entry.program;
    std::shared_ptr<const zel_codegen::mid::MidProgram> first = (*stored)->program;
    built.pop_back();
    return first;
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
    const detail::RearrangementKeyView view(shape, precision, strategy, from, to);
    auto found = rearrangements_.find(view);
    if (found != rearrangements_.end()) {
      if (const RearrangementCost* cost = found->second.get()) return *cost;
    } else {
      // Another thread may insert the key first: then its cell is the one every caller waits on.
      found = rearrangements_
                  .emplace(detail::RearrangementKey{shape, precision, strategy, from, to, view.hash},
                           RearrangementCell{})
                  .first;
    }
    return found->second.get_or_init([&] {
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
  [[nodiscard]] std::size_t cached_implementations() const { return implementations_.size(); }
  // Hits, misses and built implementations of the implementation cache so far (built counts successful
  // builds, several per key when threads race).
  [[nodiscard]] CacheCounters::Counts implementation_counts() const noexcept {
    return implementation_counts_.counts();
  }

 private:
  using RearrangementCell = zel_platform::OnceCell<RearrangementCost>;
  // A deque: appending never moves the entries the index points to.
  using BuiltEntries = std::deque<detail::ImplementationEntry>;

  Inner inner_;
  std::uint16_t tile_count_;
  mutable tbb::enumerable_thread_specific<BuiltEntries> built_;
  mutable tbb::concurrent_unordered_set<const detail::ImplementationEntry*, detail::ImplementationEntryHash,
                                        detail::ImplementationKeyEqual>
      implementations_;
  mutable tbb::concurrent_unordered_map<
      detail::RearrangementKey, RearrangementCell,
      detail::PrecomputedTransparentHash<detail::RearrangementKey, detail::RearrangementKeyEqual>,
      detail::RearrangementKeyEqual>
      rearrangements_;
  mutable CacheCounters implementation_counts_;
};

static_assert(CostModel<MemoizedCostModel<Zel21CostModel>>);

}  // namespace zel_codegen::estimate::cycles
