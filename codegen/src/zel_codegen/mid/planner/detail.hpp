// The planner's internals: the planning state, the beam branch and the steps of the search, shared by the
// planner's sources and tested one by one. Not part of the planner's interface (mid/planner.hpp, which holds
// only what other stages call); only the planner's sources and tests include this header.
//
//   lower_operation_candidates      the beam step over a list of operations (beam.cpp)
//   apply_selected_plan             one operator plan applied to a copy of a branch (apply.cpp)
//   ensure_format                   conversions on demand (convert.cpp)
//   lower_repeat                    a structured repeat planned by a recursive search (repeat.cpp)
//   beam_memory_peak, memory test   per-tile peaks, cached per branch, and the memory filter (memory.cpp)
//   future_beam_state, …            the id-independent summary that groups branches (future.cpp)
//   deferred_aware_branch_score, …  scores with deferred views (scoring.cpp)
//   retain_pareto_beam              Pareto retention with representatives (retention.cpp)
//   finalist_indices, …             the choice of finalists and their programs (finalists.cpp)
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <oneapi/tbb/collaborative_call_once.h>

#include "zel_codegen/estimate/memory.hpp"
#include "zel_codegen/estimate/mid.hpp"
#include "zel_codegen/estimate/program.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/candidates/demand.hpp"
#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/mid/planner/metrics.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_platform/index_iterator.hpp"
#include "zel_platform/once.hpp"
#include "zel_platform/record.hpp"
#include "zel_platform/small_vector.hpp"

namespace zel_codegen::mid::candidates::search {
class PlanListMemo;
}  // namespace zel_codegen::mid::candidates::search

namespace zel_codegen::mid::planner {

// The memory figures that every step of the search compares, under the planner's own short name.
using MemoryPeaks = estimate::memory::MemoryPeaks;

// ---------------------------------------------------------------------------------------------------------------
// Planning state and beam branches

using UseCounts = std::map<graph::ValueId, std::uint64_t>;

// Graph value -> the mid-level value standing for it, in graph-value order. Every plan of a beam step makes
// a branch with a copy of its parent's map, so the entries lie in one block: a copy is one allocation.
class GraphValueMap {
 public:
  using value_type = std::pair<graph::ValueId, MidValueId>;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;

  GraphValueMap() = default;
  GraphValueMap(std::initializer_list<value_type> entries);
  // A copy with room for `room` more entries: a branch made from another adds its results without moving
  // the whole copy once more.
  GraphValueMap(const GraphValueMap& other, std::size_t room);

  [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const_iterator find(graph::ValueId key) const noexcept;
  [[nodiscard]] bool contains(graph::ValueId key) const noexcept { return find(key) != end(); }
  // The value of `key`; a missing key stops the process.
  [[nodiscard]] MidValueId at(graph::ValueId key) const;
  // Adds the entry unless the key is there; the entry of the key and whether it was added.
  std::pair<const_iterator, bool> emplace(graph::ValueId key, MidValueId value);
  std::pair<const_iterator, bool> insert_or_assign(graph::ValueId key, MidValueId value);
  friend bool operator==(const GraphValueMap&, const GraphValueMap&) = default;

 private:
  std::vector<value_type> entries_;
};

// A set of mid-level values, one bit per id, in one block that copies share until one of them is written:
// every plan of a beam step makes a branch with a copy of its parent's sets, and few of those branches change
// them. A bit per id keeps asking cheap and a written copy small, however many values the set holds (the
// parameters of every layer of a long program, and every value derived from them).
class ValueIdSet {
 public:
  // The ids in the set, ascending.
  class const_iterator {
   public:
    // Ids are made on reading: a forward range, read by value.
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = MidValueId;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = MidValueId;

    const_iterator() = default;
    [[nodiscard]] MidValueId operator*() const noexcept {
      return MidValueId(static_cast<std::uint32_t>(position_));
    }
    const_iterator& operator++() noexcept {
      position_ = next_set(words_, position_ + 1);
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.position_ == b.position_;
    }

   private:
    friend class ValueIdSet;
    const_iterator(std::span<const std::uint64_t> words, std::size_t position) noexcept
        : words_(words), position_(position) {}

    std::span<const std::uint64_t> words_;
    std::size_t position_ = 0;  // the id, or one past every bit at the end
  };

  ValueIdSet() = default;
  ValueIdSet(std::initializer_list<MidValueId> ids);

  [[nodiscard]] const_iterator begin() const noexcept { return {words(), next_set(words(), 0)}; }
  [[nodiscard]] const_iterator end() const noexcept { return {words(), words().size() * kBits}; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] bool contains(MidValueId id) const noexcept {
    const std::span<const std::uint64_t> all = words();
    const std::size_t word = id.index() / kBits;
    return word < all.size() && ((all[word] >> (id.index() % kBits)) & 1U) != 0;
  }
  // Whether `id` was added (it was not there).
  bool insert(MidValueId id);
  // How many were removed (0 or 1).
  std::size_t erase(MidValueId id);
  void clear() noexcept {
    words_.reset();
    size_ = 0;
  }
  friend bool operator==(const ValueIdSet& a, const ValueIdSet& b) noexcept {
    return a.words_ == b.words_ || (a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin()));
  }

 private:
  static constexpr std::size_t kBits = 64;

  // The first id at or after `from` in `words`, or one past every bit.
  [[nodiscard]] static std::size_t next_set(std::span<const std::uint64_t> words, std::size_t from) noexcept;
  [[nodiscard]] std::span<const std::uint64_t> words() const noexcept {
    return words_ != nullptr ? std::span<const std::uint64_t>(*words_) : std::span<const std::uint64_t>();
  }
  // The block for writing, with room for the bit of `id`: this set's alone (copied first when another set
  // shares it).
  [[nodiscard]] std::vector<std::uint64_t>& writable(MidValueId id);

  // None while nothing was added; never modified while another set holds it.
  std::shared_ptr<std::vector<std::uint64_t>> words_;
  std::size_t size_ = 0;
};

// Whether this holder alone holds `shared`. Another holder in another thread may just have dropped its hold
// after reading the block: the fence orders those reads before this holder's writes.
template <class T>
[[nodiscard]] bool sole_holder(const std::shared_ptr<T>& shared) noexcept {
  if (shared.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

// A block of a list's shared prefix: elements of its own behind the blocks of `earlier`, which it keeps
// alive (and which, held by this block, no list modifies), and the address of every element of the prefix
// in order, so that reading an element of a long chain is one look-up. `Block` derives from this one and
// adds what its list keeps beside.
template <class T, class Block>
struct ChainedBlock {
  ChainedBlock() = default;
  ChainedBlock(const ChainedBlock&) = delete;
  ChainedBlock& operator=(const ChainedBlock&) = delete;
  // Each block held by this one alone is taken apart here, so that releasing a chain as long as the region
  // nests no deeper than one block.
  ~ChainedBlock() {
    std::shared_ptr<Block> next = std::move(earlier);
    while (next != nullptr && sole_holder(next)) {
      std::shared_ptr<Block> after = std::move(next->earlier);
      next = std::move(after);
    }
  }

  // A block behind `prefix` (none for the first), reading every element of it: the table of addresses is
  // copied, the elements never are.
  static std::shared_ptr<Block> behind(std::shared_ptr<Block> prefix, std::size_t room) {
    auto block = std::make_shared<Block>();
    if (prefix != nullptr) {
      block->all.reserve(prefix->all.size() + room);
      block->all = prefix->all;
      block->earlier = std::move(prefix);
    }
    return block;
  }
  // Appends `elements` to this block's own, whose addresses are then taken again (the block may move as it
  // grows); the addresses of earlier blocks stay.
  void append(std::vector<T>& elements) {
    const std::size_t before = all.size() - own.size();
    own.insert(own.end(), std::make_move_iterator(elements.begin()), std::make_move_iterator(elements.end()));
    all.resize(before);
    for (const T& element : own) all.push_back(&element);
  }
  // Appends a copy of every element of the prefix to `out`, in order.
  void copy_into(std::vector<T>& out) const {
    for (const T* element : all) out.push_back(*element);
  }

  std::shared_ptr<Block> earlier;
  std::vector<T> own;         // this block's own elements, following those of `earlier`
  std::vector<const T*> all;  // every element of the prefix, in order
};

// The values of one partial plan. A beam step makes many branches from one, each adding a value or a few, and
// changing a value of the parent now and then (the layout of an automatic input, a storage group): the
// branches made from one share its values (a prefix that is never modified while shared) and keep their own
// appended values and their own copies of the shared values they change, so that making a branch copies
// those only. Freezing a list whose prefix another list shares puts its own values and changed copies in a
// block of its own behind that prefix (as `OperationList` does), so that no branch ever copies the values of
// the branches it was made from. Reading never copies.
class ValueList {
 public:
  using Iterator = zel_platform::IndexIterator<ValueList, MidValue>;

  ValueList() = default;
  explicit ValueList(std::vector<MidValue> values) noexcept : tail_(std::move(values)) {}

  [[nodiscard]] std::size_t size() const noexcept { return shared_size() + tail_.size(); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] const MidValue& operator[](std::size_t index) const noexcept {
    const std::size_t shared = shared_size();
    if (index >= shared) return tail_[index - shared];
    return changed_.empty() ? *shared_->all[index] : shared_value(index);
  }
  [[nodiscard]] const MidValue& back() const noexcept { return (*this)[size() - 1]; }
  [[nodiscard]] Iterator begin() const noexcept { return Iterator(this, 0); }
  [[nodiscard]] Iterator end() const noexcept { return Iterator(this, size()); }

  void push_back(MidValue value) { tail_.push_back(std::move(value)); }
  // The value for writing; a shared one is first copied (for this list alone).
  [[nodiscard]] MidValue& mutable_at(std::size_t index);
  // Makes the whole list one shared prefix, so that copies of it share every value. Moves this list's own
  // values and changed copies only: into the prefix's last block when this list alone holds it, else into a
  // block of their own behind it.
  void freeze();
  // The values as one span: the list's own when they lie in one block in order, else copied into `scratch`.
  [[nodiscard]] std::span<const MidValue> view(std::vector<MidValue>& scratch) const;
  // The values as a vector, moved out where this list alone holds them in one block.
  [[nodiscard]] std::vector<MidValue> take() &&;

  friend bool operator==(const ValueList& a, const ValueList& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  // The changed copies of a block stand in for values of earlier blocks, by ascending position.
  using Changed = std::vector<std::pair<std::size_t, MidValue>>;
  struct Shared : ChainedBlock<MidValue, Shared> {
    Changed changed;
  };

  [[nodiscard]] std::size_t shared_size() const noexcept { return shared_ ? shared_->all.size() : 0; }
  [[nodiscard]] const MidValue& shared_value(std::size_t index) const noexcept;

  // Never modified while another list holds it.
  std::shared_ptr<Shared> shared_;
  // This list's copies of shared values, by ascending position.
  Changed changed_;
  std::vector<MidValue> tail_;
};

// The value table of one partial plan. Values are only appended; a value's id is its position.
struct LoweringState {
  ValueList values;
  ValueIdSet automatic_inputs;  // graph inputs whose layout is still open
  ValueIdSet parameters;        // parameter inputs and every value derived from one
  ZEL_RECORD_EQ(LoweringState, values, automatic_inputs, parameters)

  // The value `id`; another id stops the process.
  [[nodiscard]] const MidValue& get(MidValueId id) const;
  // Appends a value holding the source's data as `type` (origin and storage group of the source, offset 0;
  // a parameter when the source is one). Never reuses an earlier value.
  MidValueId derived_value(MidValueId source, layout::TensorType type);
  // Fixes the layout of an automatic input (precision and shape kept); false, changing nothing, for any
  // other value or an input already fixed.
  bool retarget_automatic_input(MidValueId value, layout::Layout layout);
};

// A branch's program estimate: total and exchange cycles and memory peaks. `usable` tells whether its cycles
// may stand in for the branch's summed prices (see `prices_like_program_estimate`); its peaks always may.
struct BranchEstimate {
  estimate::program::ProgramCycles cycles;
  MemoryPeaks peaks;
  bool usable = true;
  // The largest interleaved storage that placement needs at one operation, standard storage that the
  // standard data window cannot hold included (`estimate::memory::DataWindows`).
  std::uint64_t interleaved_demand = 0;
  // Where the peaks count parameters on the tiles that ownership gives them (after a repeat), the peaks and
  // the demand with every parameter on the tiles it was planned on.
  std::optional<MemoryPeaks> planned_peaks;
  std::uint64_t planned_demand = 0;
  ZEL_RECORD(BranchEstimate, cycles, peaks, usable, interleaved_demand, planned_peaks, planned_demand)
};
// Empty until computed; then an estimate, or none when the branch cannot be estimated.
using EstimateCell = zel_platform::OnceCell<std::optional<BranchEstimate>>;

// What the search asks of a branch's operations at every step, gathered for a list's shared prefix as it is
// made, so that asking reads the few operations past the prefix only and not every operation before them.
struct OperationFacts {
  std::uint64_t cycles = 0;  // estimated cycles, summed saturating
  // (first result, position) of every operator with a result whose plan defers its output view and whose
  // view no operator added so far claims, by position: the views claimed long ago are not walked again.
  std::vector<std::pair<MidValueId, std::size_t>> unclaimed_deferring;
  std::vector<MidValueId> claimed;  // producers whose deferred view an operator claims, ascending
  std::vector<std::pair<MidValueId, std::size_t>> makers;  // (first result, position), ascending
  std::size_t incomplete = 0;                              // operators with a result and no implementation

  // Adds the operation at `position`, past every position added before.
  void add(const MidOperation& operation, std::size_t position);
};

// The operations of a branch. A beam step makes many branches from one, each adding an operation or two, and
// keeps few of them: the branches made from one share its operations (a prefix that is never modified while
// shared) and append to a tail of their own, so that making a branch copies its tail only. Freezing a list
// whose prefix another list shares makes its tail a block of its own behind that prefix, so that no branch
// ever copies the operations of the branches it was made from. Reading never copies; writing to a shared
// operation first gives the list its own copy of every operation. The questions below read the prefix's
// `OperationFacts` and the tail.
class OperationList {
 public:
  using Iterator = zel_platform::IndexIterator<OperationList, MidOperation>;

  OperationList() = default;
  explicit OperationList(std::vector<MidOperation> operations) noexcept : tail_(std::move(operations)) {}

  [[nodiscard]] std::size_t size() const noexcept { return shared_size() + tail_.size(); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] const MidOperation& operator[](std::size_t index) const noexcept {
    const std::size_t shared = shared_size();
    return index < shared ? *shared_->all[index] : tail_[index - shared];
  }
  [[nodiscard]] const MidOperation& back() const noexcept { return (*this)[size() - 1]; }
  [[nodiscard]] Iterator begin() const noexcept;
  [[nodiscard]] Iterator end() const noexcept;
  [[nodiscard]] std::reverse_iterator<Iterator> rbegin() const noexcept;
  [[nodiscard]] std::reverse_iterator<Iterator> rend() const noexcept;

  void push_back(MidOperation operation) { tail_.push_back(std::move(operation)); }
  // The operation for writing; a shared one is first copied (see `unshared`).
  [[nodiscard]] MidOperation& mutable_at(std::size_t index);
  [[nodiscard]] MidOperation& mutable_back() { return mutable_at(size() - 1); }
  // Every operation in one vector of this list's own, copied out of the shared prefix when another list
  // still shares it.
  [[nodiscard]] std::vector<MidOperation>& unshared();
  // Makes the whole list one shared prefix, so that copies of it share every operation. Moves the tail
  // only: behind the prefix when this list alone holds it, else into a block of its own behind it.
  void freeze();
  // The operations as one span: the list's own when they lie in one block, else copied into `scratch`.
  [[nodiscard]] std::span<const MidOperation> view(std::vector<MidOperation>& scratch) const;
  // The addresses of the operations, in order: the prefix's own table when the tail is empty, else copied
  // into `scratch` (addresses only; the operations are never copied).
  [[nodiscard]] std::span<const MidOperation* const> addresses(
      std::vector<const MidOperation*>& scratch) const;
  // The operations as a vector, moved out where this list alone holds them.
  [[nodiscard]] std::vector<MidOperation> take() &&;

  // The estimated cycles of every operation, summed saturating.
  [[nodiscard]] std::uint64_t summed_cycles() const noexcept;
  // Calls `visit` with every operator with a result whose plan defers its output view and whose view no
  // operator of the list claims, in list order.
  template <class Visit>
  void for_each_unclaimed_deferring(Visit&& visit) const;
  // Whether an operator claims the deferred output view of `producer`.
  [[nodiscard]] bool claims(MidValueId producer) const;
  // The position of the first (or the last) operation whose first result is `value` and that `accept`s.
  template <class Accept>
  [[nodiscard]] std::optional<std::size_t> first_maker(MidValueId value, Accept&& accept) const;
  template <class Accept>
  [[nodiscard]] std::optional<std::size_t> last_maker(MidValueId value, Accept&& accept) const;
  // Whether every operator with a result has its implementation.
  [[nodiscard]] bool complete() const noexcept;

 private:
  // A block of the shared prefix, with the facts of every operation of the prefix.
  struct Shared : ChainedBlock<MidOperation, Shared> {
    OperationFacts facts;
  };

  [[nodiscard]] std::size_t shared_size() const noexcept { return shared_ ? shared_->all.size() : 0; }
  // Whether an operator of the tail claims the deferred output view of `producer`.
  [[nodiscard]] bool tail_claims(MidValueId producer) const;
  // The prefix's makers of `value`, ascending by position.
  [[nodiscard]] std::span<const std::pair<MidValueId, std::size_t>> shared_makers(MidValueId value) const;

  // Never modified while another list holds it.
  std::shared_ptr<Shared> shared_;
  std::vector<MidOperation> tail_;
};

template <class Visit>
void OperationList::for_each_unclaimed_deferring(Visit&& visit) const {
  if (shared_ != nullptr) {
    for (const auto& [result, position] : shared_->facts.unclaimed_deferring) {
      if (!tail_claims(result)) visit(*shared_->all[position]);
    }
  }
  for (const MidOperation& operation : tail_) {
    const operator_::OperatorPlan* plan = operation.operator_plan();
    if (plan != nullptr && plan->deferred_output.has_value() && !operation.results.empty() &&
        !claims(operation.results.front()))
      visit(operation);
  }
}

template <class Accept>
std::optional<std::size_t> OperationList::first_maker(MidValueId value, Accept&& accept) const {
  for (const auto& [made, position] : shared_makers(value)) {
    if (accept(*shared_->all[position])) return position;
  }
  const std::size_t shared = shared_size();
  for (std::size_t index = 0; index < tail_.size(); ++index) {
    const MidOperation& operation = tail_[index];
    if (!operation.results.empty() && operation.results.front() == value && accept(operation))
      return shared + index;
  }
  return std::nullopt;
}

template <class Accept>
std::optional<std::size_t> OperationList::last_maker(MidValueId value, Accept&& accept) const {
  const std::size_t shared = shared_size();
  for (std::size_t index = tail_.size(); index-- > 0;) {
    const MidOperation& operation = tail_[index];
    if (!operation.results.empty() && operation.results.front() == value && accept(operation))
      return shared + index;
  }
  const auto makers = shared_makers(value);
  for (auto maker = makers.rbegin(); maker != makers.rend(); ++maker) {
    if (accept(*shared_->all[maker->second])) return maker->second;
  }
  return std::nullopt;
}

inline OperationList::Iterator OperationList::begin() const noexcept {
  return Iterator(this, 0);
}
inline OperationList::Iterator OperationList::end() const noexcept {
  return Iterator(this, size());
}
inline std::reverse_iterator<OperationList::Iterator> OperationList::rbegin() const noexcept {
  return std::reverse_iterator<Iterator>(end());
}
inline std::reverse_iterator<OperationList::Iterator> OperationList::rend() const noexcept {
  return std::reverse_iterator<Iterator>(begin());
}

// One partial plan of the beam. Copying copies every container but the operations' shared prefix, and the
// estimate cell's content (an empty cell stays empty); it never fills the cell, so one branch can be read by
// many tasks at once.
struct BeamBranch {
  GraphValueMap values;  // graph value -> the mid-level value standing for it
  LoweringState state;
  OperationList operations;
  MemoryPeaks memory;
  // A cache of what the branch already determines; filled through a const branch (thread-safe).
  mutable EstimateCell estimate;

  // The estimate when it is usable, or null when the cell is empty, holds none or holds one whose cycles are
  // not the cost model's.
  [[nodiscard]] const BranchEstimate* cached_estimate() const noexcept;
};

// Format constraints and allocation copies of the region being planned (empty for a whole graph).
struct RegionPlanningConstraints {
  // Graph values that must end the region in the same format (a repeat body's yield and its argument).
  std::vector<std::pair<graph::ValueId, graph::ValueId>> equal_formats;
  // Storage copies a value needs (an iterated argument once per iteration); absent means 1.
  std::map<graph::ValueId, std::uint32_t> allocation_copies;
  ZEL_RECORD(RegionPlanningConstraints, equal_formats, allocation_copies)
};

// The default layout of an automatic input of rank `rank` on `tile_count` tiles: row-major in standard
// memory, cut along its second-to-last axis over every tile (its last axis at rank 1; untiled on one tile at
// rank 0).
[[nodiscard]] layout::Layout default_automatic_layout(std::uint16_t tile_count, std::size_t rank);

// A layout that spreads a matrix over at most `tile_count` tiles, one copy, in row-major strips of 16 columns
// cut into pieces of whole 16-row blocks: about the least a tile holds of it. None for another rank, extents
// that are not whole blocks, or more strips than tiles.
[[nodiscard]] std::optional<layout::Layout> compact_layout(const layout::TensorType& type,
                                                           std::uint16_t tile_count);

// The first state of a run: one value per graph input in graph order, with the driver's graph-value map and
// input list. `MissingInputType` for an input without a format.
struct InitialState {
  LoweringState state;
  GraphValueMap values;
  std::vector<MidInput> inputs;
};
[[nodiscard]] std::expected<InitialState, LoweringError> initial_state(const graph::ComputeGraph& graph,
                                                                       const PipelineConfig& config);

// The graph values an operation reads: its inputs, then, for a repeat, every value of its sequences.
[[nodiscard]] std::vector<graph::ValueId> operation_graph_inputs(const graph::Operation& operation,
                                                                 const graph::ComputeGraph& graph);

// ---------------------------------------------------------------------------------------------------------------
// Conversions and plan application

// The value in the `required` format: itself when nothing is to be done or it is an automatic input that
// can adopt the layout, else the result of a chain of `Convert` operations appended to `operations` (a cast
// and rearrangements, priced by `cost`, each with `source`). Earlier conversions are never reused.
MidValueId ensure_format(MidValueId value, layout::TensorFormat required,
                         operator_::OperandMaterialization materialization, graph::OperationId source,
                         const PlanningCost& cost, LoweringState& state, OperationList& operations);

// The branch with `operation` carried out by `plan`: conversions, the operator, its price, deferred claims
// and outputs, and raised memory figures. Never fails. An in-place position of the plan survives only where
// its effective input dies here; `protected_values` (parameter inputs, invariant and iterated body
// arguments) are never overwritten. The automatic inputs in `stored_layouts` are stored in the layout given
// there and converted to the plan's formats, where otherwise they would adopt them. With `memos` (the
// planning run's, see `PlanningContext`), operand sizes are taken from there; the branch is the same without.
using StoredLayouts = std::map<MidValueId, layout::Layout>;
[[nodiscard]] BeamBranch apply_selected_plan(const BeamBranch& branch, const graph::Operation& operation,
                                             const graph::TensorShape& output_shape,
                                             const UseCounts& use_counts, const PlanningCost& cost,
                                             operator_::OperatorPlan plan,
                                             const std::set<MidValueId>& protected_values,
                                             const StoredLayouts& stored_layouts = {},
                                             estimate::mid::FactsMemos* memos = nullptr);

// The automatic parameters that `operation` reads in `branch` (only those of `among`, when given) and that
// `plan` would store larger than their `compact_layout` on `tile_count` tiles: each may be stored so and
// converted where it is read.
[[nodiscard]] StoredLayouts compactly_stored_inputs(const BeamBranch& branch,
                                                    const graph::Operation& operation,
                                                    const operator_::OperatorPlan& plan,
                                                    std::uint16_t tile_count,
                                                    const std::set<MidValueId>* among = nullptr);

// ---------------------------------------------------------------------------------------------------------------
// Scoring

// The producers whose deferred outputs some operator claims.
[[nodiscard]] std::set<MidValueId> deferred_claims(std::span<const MidOperation> operations);
// The cached total cycles when the branch's estimate is usable; else the operations' cycles plus the unfused
// cycles of every deferred output that is unclaimed and whose graph value is not in `live` (saturating).
// Reads the estimate cell and never fills it.
[[nodiscard]] std::uint64_t deferred_aware_branch_score(const BeamBranch& branch,
                                                        const std::set<graph::ValueId>& live);
// Prices every unclaimed deferred output at its unfused cost and drops it; whether anything changed.
bool restore_unclaimed_deferred_costs(std::vector<MidOperation>& operations);
// Cycles of the conversions the equal-format pairs still need (saturating).
[[nodiscard]] std::uint64_t pending_conversion_cost(const BeamBranch& branch,
                                                    const RegionPlanningConstraints& constraints,
                                                    const PlanningCost& cost);
// The deferred-aware score plus the pending conversion cost.
[[nodiscard]] std::uint64_t rank_score(const BeamBranch& branch, const std::set<graph::ValueId>& live,
                                       const RegionPlanningConstraints& constraints,
                                       const PlanningCost& cost);

// ---------------------------------------------------------------------------------------------------------------
// Future state

struct FutureValueState {
  graph::ValueId origin;
  layout::TensorType tensor_type;
  bool automatic_input = false;
  bool parameter = false;
  std::uint32_t allocation_copies = 1;
  std::uint32_t storage_class = 0;  // storage group, renumbered in order of first use
  ZEL_RECORD_EQ(FutureValueState, origin, tensor_type, automatic_input, parameter, allocation_copies,
                storage_class)
};

struct FutureDeferredState {
  graph::ValueId origin;
  layout::TensorType source_type;
  bool source_automatic_input = false;
  bool source_parameter = false;
  std::uint32_t source_storage_class = 0;
  graph::view::AxisFactorView transform;
  std::uint64_t unfused_cycles = 0;
  bool claimed = false;
  ZEL_RECORD_EQ(FutureDeferredState, origin, source_type, source_automatic_input, source_parameter,
                source_storage_class, transform, unfused_cycles, claimed)
};

// What a branch leaves the rest of the region, independent of its own value ids: branches with equal states
// are interchangeable and compete on their metrics alone.
struct FutureBeamState {
  std::vector<FutureValueState> values;
  std::vector<FutureDeferredState> deferred;
  std::vector<std::tuple<graph::ValueId, graph::ValueId, bool>> equal_formats_satisfied;
  ZEL_RECORD_EQ(FutureBeamState, values, deferred, equal_formats_satisfied)
};

ZEL_ENUM(FutureFormatRole, std::uint8_t, Value, DeferredSource)

// One format a branch offers later operations; refers into the branch.
struct FutureFormatEntry {
  graph::ValueId origin;
  FutureFormatRole role = FutureFormatRole::Value;
  const MidValue* value = nullptr;
};

[[nodiscard]] FutureBeamState future_beam_state(const BeamBranch& branch,
                                                const std::set<graph::ValueId>& live,
                                                const RegionPlanningConstraints& constraints);
[[nodiscard]] std::vector<FutureFormatEntry> future_formats(const BeamBranch& branch,
                                                            const std::set<graph::ValueId>& live);
// Both of the above from one walk over the live values the branch holds (its formats inline: ranking makes
// an outlook of every new branch and keeps only what it derives from them).
struct FutureOutlook {
  FutureBeamState state;
  zel_platform::SmallVector<FutureFormatEntry, 32> formats;
};
[[nodiscard]] FutureOutlook future_outlook(const BeamBranch& branch, const std::set<graph::ValueId>& live,
                                           const RegionPlanningConstraints& constraints);
// Every format the future state offers later operations, in the order of `future_formats`: each held value's,
// then that of its deferred output's source when it has one.
void for_each_future_format(
    const FutureBeamState& state,
    const std::function<void(graph::ValueId, FutureFormatRole, const layout::TensorFormat&)>& visit);
// Whether two future states offer formats of one family: the same values and roles, each of the same
// precision, element order, memory class and cut axes with their padding groups and shard paddings; tile
// counts, partitions and other paddings left out.
[[nodiscard]] bool same_format_family(const FutureBeamState& a, const FutureBeamState& b);

// The least one tile holds of an input whose layout is still open: one copy spread evenly over the tiles of
// its layout, in whole 32-bit words (0 for an empty tensor).
[[nodiscard]] std::uint64_t open_layout_floor(const layout::TensorType& type);
// The branch's values as its memory estimate should see them: every automatic input that no operation of the
// branch reads yet and that later operations read (`read_later`, ascending) stands in at its
// `open_layout_floor`, not at the placeholder layout it holds until its first reader chooses one. The
// branch's own values when there is none, else a copy in `scratch`.
[[nodiscard]] std::span<const MidValue> values_as_foreseen(const BeamBranch& branch,
                                                           std::span<const MidValueId> read_later,
                                                           std::vector<MidValue>& scratch);

// ---------------------------------------------------------------------------------------------------------------
// Retention

struct RetainedBeam {
  std::vector<BeamBranch> beam;
  std::uint64_t pareto_dominated = 0;
  std::uint64_t equivalent = 0;
  std::uint64_t diversity_representatives = 0;
};

// The beam cut to `width` (at least 1): equivalent and dominated branches of equal future state removed, then
// the best-ranked branch, the fewest exchange rows, representatives of demanded formats and format families,
// resource extremes, and the rest by rank. The result is ordered by (rank score, input position).
//
// `untouched` (of `live`) are values that every branch holds alike, as the same unchanged value whose storage
// no other value it holds shares, or that no branch holds: future states, format families and demand patterns
// are compared without them, which decides as the whole comparison would (their entries are equal in every
// branch, or absent from all, and storage classes, renumbered in order of first use, number the other values'
// classes alike), in time that does not grow with the values the rest of the region has yet to touch or
// make.
[[nodiscard]] RetainedBeam retain_pareto_beam(std::vector<BeamBranch> beam,
                                              const std::set<graph::ValueId>& live,
                                              const RegionPlanningConstraints& constraints,
                                              const PlanningCost& cost, std::uint64_t width,
                                              const candidates::demand::OutputDemands& demands,
                                              const std::set<graph::ValueId>& untouched = {});

// Per future format of a branch that later operations demand: which of the demands its layout meets (a value
// has few demands: kept inline, since every branch ranked makes a pattern).
using DemandPattern = std::vector<std::pair<graph::ValueId, zel_platform::SmallVector<bool, 4>>>;

// What retention reads of one branch. It depends on the branch and the retention's arguments alone, so a
// step that cuts its new branches several times with the same arguments ranks each branch once.
struct BranchRanking {
  FutureBeamState state;
  std::size_t state_hash = 0;
  DemandPattern demand_matches;
  PlanMetrics metrics;
  // The hashes of `demand_matches` and of the format family of `state`, once a cut that chooses
  // representatives needed them (a branch kept is a survivor of every later cut of its step).
  mutable std::optional<std::pair<std::size_t, std::size_t>> representative_hashes;
};

// `retain_pareto_beam` for a beam whose first `rankings.size()` branches are ranked already (by the same
// arguments); `rankings` becomes that of the beam kept, in its order.
[[nodiscard]] RetainedBeam retain_ranked_beam(
    std::vector<BeamBranch> beam, std::vector<BranchRanking>& rankings, const std::set<graph::ValueId>& live,
    const RegionPlanningConstraints& constraints, const PlanningCost& cost, std::uint64_t width,
    const candidates::demand::OutputDemands& demands, const std::set<graph::ValueId>& untouched = {});

// ---------------------------------------------------------------------------------------------------------------
// Memory

// The peaks used when a branch cannot be estimated; they never fit.
[[nodiscard]] MemoryPeaks no_estimate_peaks() noexcept;

// Every graph value that an operation of a region reads (`operation_graph_inputs`), with the position of its
// last reader, by graph value.
using LastReads = std::vector<std::pair<graph::ValueId, std::size_t>>;
[[nodiscard]] LastReads last_reads(std::span<const graph::Operation> operations,
                                   const graph::ComputeGraph& graph);

// The region whose operations a beam step plans, as the memory step needs it.
struct RegionView {
  std::span<const MidValueId> entry_values;
  std::span<const graph::Operation> operations;
  std::span<const graph::ValueId> outputs;
  const graph::ComputeGraph* graph = nullptr;
  // The storage the region holds several times (an iterated body argument once per iteration), by the value
  // that holds it on entry. Values derived from it within the region are temporaries and count once.
  const estimate::mid::StorageMultipliers* resident_copies = nullptr;
  // `last_reads` of the operations, made once for every step of a search; when absent, each estimate makes
  // them.
  const LastReads* last_reads = nullptr;
  // The planning run's resolved layouts (`PlanningContext::facts_memos`), which the estimates share.
  estimate::mid::FactsMemos* facts_memos = nullptr;
  // The implementations that the search's estimates build afresh in resolution, which they share.
  implementation::ResolutionMemo* resolutions = nullptr;
  // The program's tile count: after a repeat, its parameters count on the tiles ownership gives them (see
  // `tile_resident_estimate`); 0 counts them as planned.
  std::uint16_t tile_count = 0;
};

// The region's allocation copies by the values that hold them on entry (`values`, the region's graph-value
// map on entry).
[[nodiscard]] estimate::mid::StorageMultipliers resident_copies(const RegionPlanningConstraints& constraints,
                                                                const GraphValueMap& values);

// The branch's peaks after operation `index` of the region; computes and caches its estimate on first use.
MemoryPeaks beam_memory_peak(const PlanningCost& cost, const BeamBranch& branch, const RegionView& region,
                             std::size_t index);

// Whether peaks fit: interleaved and the largest standard allocation within the interleaved capacity, and
// total less exchange tables plus the reservation within the budget.
[[nodiscard]] bool branch_fits_memory(const MemoryPeaks& peaks, const PipelineConfig& config) noexcept;
// The bytes that the budget `branch_fits_memory` tests the total against leaves beside these peaks (0 when
// the total exceeds it).
[[nodiscard]] std::uint64_t spare_tile_memory(const MemoryPeaks& peaks,
                                              const PipelineConfig& config) noexcept;
// `branch_fits_memory`, and interleaved memory holds the interleaved demand (`BranchEstimate`): placement
// moves there the standard storage that the standard data window cannot hold.
[[nodiscard]] bool fits_tile_memory(const MemoryPeaks& peaks, std::uint64_t interleaved_demand,
                                    const PipelineConfig& config) noexcept;
// Whether the branch holds an operation whose plan the caller pinned (exempt from the memory test).
[[nodiscard]] bool holds_pinned_gemm(const BeamBranch& branch, const PipelineConfig& config) noexcept;
// A branch the memory filter rejected, with the peaks it was rejected for.
struct RejectedPeak {
  MemoryPeaks peaks;
  BeamBranch branch;
};
// The largest allocations alive at a rejected branch's total peak, largest first.
using PeakBreakdown = std::function<std::vector<PeakValue>(const BeamBranch&)>;
// The largest allocations at the total peak of the branch after operation `index` of the region, largest
// first: its estimate run again with the list asked for (the beam's estimates leave it out, since only a
// refusal shows it). Empty when the branch cannot be estimated.
[[nodiscard]] std::vector<PeakValue> peak_breakdown(const BeamBranch& branch, const RegionView& region,
                                                    std::size_t index);
// The error for an operation whose every branch was rejected: the smallest rejected peak by (total,
// interleaved, standard), the first on ties, with the `breakdown` of its branch. `rejected` must not be
// empty.
[[nodiscard]] LoweringError insufficient_memory(graph::OperationId operation,
                                                std::span<const RejectedPeak> rejected,
                                                const PipelineConfig& config, const PeakBreakdown& breakdown);

// ---------------------------------------------------------------------------------------------------------------
// The beam step, repeats and finalists

// A list of operations to plan (the graph's, or a repeat body's) with what its search must respect.
struct RegionToPlan {
  std::span<const graph::Operation> operations;
  std::span<const graph::ValueId> outputs;
  const GraphValueMap& values;  // graph value -> its mid-level value on entry
  const graph::ShapeMap& shapes;
  const RegionPlanningConstraints& constraints;
  const std::set<MidValueId>& protected_values;  // values the region's operations must not overwrite
  // Automatic parameters that every plan reading them in a layout larger than their compact one stores
  // compactly (`compactly_stored_inputs`).
  std::set<MidValueId> stored_compactly = {};
};

// The steps of a planning run whose plain expansion kept no branch that fits, so that the step was expanded
// once more with compact storage (see `with_compact_storage` in beam.cpp): each an operation of the graph or
// of a repeat body, and whether its region stores an input of it compactly. A repeat body is searched several
// times over (plain, compact, fewer compact), and mostly the same steps need the retry each time: a later
// search starts such a step's compact expansion beside its plain one. Only when work starts depends on it,
// never a plan. Safe to use from any thread.
class CompactRetriedSteps {
 public:
  void note(const graph::Operation& operation, bool reads_stored_compactly);
  [[nodiscard]] bool noted(const graph::Operation& operation, bool reads_stored_compactly) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::pair<const graph::Operation*, bool>> steps_;
};

// What a search up to its first step that reads the attention-products choice reads (see `VariantPrefixes`):
// the region (its operations, outputs and shapes by address, in the one graph that the variants plan), its
// entry map, constraints, protected and compactly stored values, the entry state, the configuration with
// that choice left out, the cost model and the cast switch.
struct PrefixKey {
  const graph::Operation* operations = nullptr;
  std::size_t steps = 0;  // the operations searched
  const graph::ValueId* outputs = nullptr;
  std::size_t output_count = 0;
  const graph::ShapeMap* shapes = nullptr;
  GraphValueMap values;
  RegionPlanningConstraints constraints;
  std::set<MidValueId> protected_values;
  std::set<MidValueId> stored_compactly;
  LoweringState state;
  PipelineConfig config;
  const PlanningCost* cost = nullptr;
  bool buildable_casts_only = false;
  friend bool operator==(const PrefixKey&, const PrefixKey&) = default;
};

// A beam made once for its key; its callers wait by running the search's tasks. Empty when the search that
// made it was abandoned (see `PlanningContext`): a caller then searches on its own.
struct PrefixEntry {
  explicit PrefixEntry(PrefixKey made_for) : key(std::move(made_for)) {}

  PrefixKey key;
  tbb::collaborative_once_flag flag;
  std::optional<std::expected<std::vector<BeamBranch>, LoweringError>> beam;
};

// What a planning run's searches share. A search started on speculation gets `abandoned`: once it is set, the
// search stops with `NoCandidate` at its next step (or batch of plans), a result its caller has undertaken to
// throw away. With `buildable_casts_only`, the candidate searches, also those of repeat bodies, keep no plan
// whose inputs need a cast that no kernel carries out (a run planned again after every finalist asked for
// one). The candidate searches share the plan lists they enumerate through `plan_lists` when it is given, the
// branch estimates the layouts they resolved through `facts_memos`, and the searches the steps that needed
// compact storage through `compact_retried`, and with the other variants' runs their beams up to a region's
// first attention through `prefixes`.
struct PlanningContext {
  const graph::ComputeGraph& graph;
  const PipelineConfig& config;
  const PlanningCost& cost;
  const std::atomic<bool>* abandoned = nullptr;
  bool buildable_casts_only = false;
  candidates::search::PlanListMemo* plan_lists = nullptr;
  estimate::mid::FactsMemos* facts_memos = nullptr;
  CompactRetriedSteps* compact_retried = nullptr;
  VariantPrefixes* prefixes = nullptr;
};

// Plans the region's operations in order, from `state`, and returns the final beam, best first (never
// empty).
[[nodiscard]] std::expected<std::vector<BeamBranch>, LoweringError> lower_operation_candidates(
    const RegionToPlan& region, const PlanningContext& context, const LoweringState& state);

template <class Model>
requires(!std::same_as<Model, PlanningCost>) &&
    estimate::cycles::CostModel<Model> [[nodiscard]] std::expected<
        std::vector<BeamBranch>, LoweringError> lower_operation_candidates(const RegionToPlan& region,
                                                                           const graph::ComputeGraph& graph,
                                                                           const PipelineConfig& config,
                                                                           const Model& cost,
                                                                           const LoweringState& state) {
  const PlanningCost erased(cost);
  return lower_operation_candidates(region, PlanningContext{graph, config, erased}, state);
}

// Whether the enclosing region can hold a branch that carries out a repeat (may fill its estimate).
using RepeatFits = std::function<bool(const BeamBranch&)>;
// The bytes of a tile that the enclosing region leaves free beside a branch that carries out a repeat: a
// guess of what may still fit, which decides no plan (may fill the branch's estimate).
using RepeatRoom = std::function<std::uint64_t(const BeamBranch&)>;

// One repeat planned for one branch: the body by a recursive search, conversions of iterated values and
// yields, the repeat priced as count times its body. The body is the best of the body's beam that `fits`
// accepts (any, when `fits` is empty), else the best. The given branch is not changed. A carried initial
// value is copied first unless the repeat is its last reader (`use_counts` of the enclosing region) and it is
// neither parameter data nor one of `protected_values`. With `compact_storage`, the body stores its invariant
// and iterated automatic parameters compactly (`RegionToPlan::stored_compactly`), and then, where `fits`
// holds the repeat with fewer of them stored so, only those fewer; in those tries, a carried initial value
// whose layout is still open enters in the layout the held body first converts it to, which spares that
// conversion in every iteration. `room` only guides which searches for fewer run side by side; the repeat
// planned is the same without it. With `searched`, the body's search is not run: `searched` stands for it
// (see `search_repeat_body`). The body's searches run in `context` (graph, configuration, cost,
// `buildable_casts_only`, `plan_lists`) but are never abandoned: their result is used.
[[nodiscard]] std::expected<BeamBranch, LoweringError> lower_repeat(
    const BeamBranch& branch, const graph::Operation& repeat, const PlanningContext& context,
    const UseCounts& use_counts, const std::set<MidValueId>& protected_values, const RepeatFits& fits = {},
    bool compact_storage = false, const RepeatRoom& room = {},
    std::optional<std::expected<std::vector<BeamBranch>, LoweringError>> searched = std::nullopt);

// The body search that `lower_repeat` runs first for the same arguments, alone, in `context`: what it
// returns, passed to `lower_repeat` as `searched`, stands for that search. It stops once `context.abandoned`
// is set (see `PlanningContext`).
[[nodiscard]] std::expected<std::vector<BeamBranch>, LoweringError> search_repeat_body(
    const BeamBranch& branch, const graph::Operation& repeat, const PlanningContext& context,
    const UseCounts& use_counts, const std::set<MidValueId>& protected_values, bool compact_storage);

// A halving over the counts [1, `end`) for the fewest that hold, where holding is taken to be monotone: it
// tries the middle count, goes below it when that holds and above it when not, and returns the counts it
// tried in its order. Each step calls `search` with the counts to search side by side before `holds` is
// asked about them: the step's own count and, where `foresee` tells whether that count will hold, the count
// of the step that then follows. Which counts are read depends on `holds` alone, whatever is foreseen.
[[nodiscard]] std::vector<std::size_t> halve_side_by_side(
    std::size_t end, const std::function<void(std::span<const std::size_t>)>& search,
    const std::function<bool(std::size_t)>& holds,
    const std::function<std::optional<bool>(std::size_t)>& foresee);

// The finalists among branches with these peaks: the best, the fewest exchange rows, the smallest total,
// then the lowest indices, up to max(limit, 1).
[[nodiscard]] std::set<std::size_t> finalist_indices(std::span<const MemoryPeaks> peaks, std::size_t limit);

// The configuration with the default catalogue widened by the shape-aware tile counts of the graph's
// shapes, or none when the switch is off or the catalogue is not the default one.
[[nodiscard]] std::optional<PipelineConfig> widened_catalogue(const PipelineConfig& config,
                                                              std::span<const graph::TensorShape> shapes);

// ---------------------------------------------------------------------------------------------------------------
// Pieces of the beam step and the finalists

// The graph values read by `operations[from..]`, with the region's outputs, format pairs and copy keys.
[[nodiscard]] std::set<graph::ValueId> live_values(std::span<const graph::Operation> operations,
                                                   std::size_t from, std::span<const graph::ValueId> outputs,
                                                   const RegionPlanningConstraints& constraints,
                                                   const graph::ComputeGraph& graph);

// The memory filter of one beam step, in beam order: branches that fit or hold a pinned GEMM survive; the
// others are appended to `rejected` with their peaks.
[[nodiscard]] std::vector<BeamBranch> memory_filter(std::vector<std::pair<BeamBranch, MemoryPeaks>> peaks,
                                                    const PipelineConfig& config,
                                                    std::vector<RejectedPeak>& rejected);

// The final pass over a region's beam: unclaimed deferred prices restored, peaks recomputed after the last
// operation, branches that no longer fit dropped (pinned GEMMs exempt).
[[nodiscard]] std::vector<BeamBranch> final_memory_pass(std::vector<BeamBranch> beam,
                                                        const RegionView& region,
                                                        const PipelineConfig& config,
                                                        const PlanningCost& cost);

// The storage groups of the replicated invariant and iterated arguments of the repeats in `operations`
// (nested ones included) that a matrix product of a body operator reads as they are: moved off the tiles
// they were planned on, every replica would be copied back onto them in every iteration.
[[nodiscard]] std::set<MidValueId> replicated_factors_of_every_iteration(
    std::span<const MidOperation> operations, std::span<const MidValue> values);

// Gives the values the tile offsets that a finalist program of `tiles` tiles gives them: the storage groups
// of the parameters (inputs of the origins `parameter_origins`) spread over the tiles by ownership, the
// replicated factors of every iteration left where they were planned.
[[nodiscard]] std::expected<void, LoweringError> resident_tile_offsets(
    std::span<MidValue> values, std::span<const MidOperation> operations,
    const std::set<graph::ValueId>& parameter_origins, std::uint16_t tiles);

// The origins of the graph's parameter inputs.
[[nodiscard]] std::set<graph::ValueId> parameter_origins(const graph::ComputeGraph& graph);

// `estimate::mid::region_estimate` with the storage of the `spread` storage groups counted only on the tiles
// it lies on (from each value's tile offset, over a program of `tiles` tiles): the largest peaks, demand
// and cycles of any tile. Every other value counts on every tile, as the plain estimate counts it.
[[nodiscard]] std::optional<std::pair<estimate::program::ProgramCycles, MemoryPeaks>> tile_resident_estimate(
    std::span<const MidValueId> inputs, std::span<const MidOperation> operations,
    std::span<const MidValueId> outputs, std::span<const MidValue> values,
    const estimate::mid::StorageMultipliers& copies, const std::set<MidValueId>& spread, std::uint16_t tiles,
    std::uint64_t* interleaved_demand = nullptr, std::vector<PeakValue>* largest_values = nullptr,
    estimate::mid::FactsMemos* memos = nullptr, implementation::ResolutionMemo* resolutions = nullptr);

// `tile_resident_estimate` of a region of a program of `tiles` tiles planned from `graph` with its parameters
// on the tiles that `resident_tile_offsets` gives them; none when it cannot give them any.
[[nodiscard]] std::optional<std::pair<estimate::program::ProgramCycles, MemoryPeaks>>
parameters_resident_estimate(std::span<const MidValueId> inputs, std::span<const MidOperation> operations,
                             std::span<const MidValueId> outputs, std::vector<MidValue> values,
                             const estimate::mid::StorageMultipliers& copies,
                             const graph::ComputeGraph& graph, std::uint16_t tiles,
                             std::uint64_t* interleaved_demand, std::vector<PeakValue>* largest_values,
                             estimate::mid::FactsMemos* memos, implementation::ResolutionMemo* resolutions);

// The program estimate a finished region's branch reports: the cached one, else its summed prices with the
// peaks of its region estimate.
[[nodiscard]] BranchEstimate finalist_estimate(const BeamBranch& branch, std::span<const MidValueId> inputs,
                                               std::span<const MidValueId> outputs);

// The program of one chosen branch (finalist number `finalist`), with its estimate and log events.
[[nodiscard]] std::expected<MidProgram, LoweringError> finalist_program(
    BeamBranch branch, std::size_t finalist, const graph::ComputeGraph& graph, const PipelineConfig& config,
    std::span<const MidInput> inputs, std::span<const MidValueId> input_ids);

}  // namespace zel_codegen::mid::planner
