// Planning state: the value table of a branch, its two operations, and the first state of a run.
#include <algorithm>
#include <bit>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::mid::planner {

namespace {

// Entries are compared by key.
constexpr auto kByKey = [](const GraphValueMap::value_type& entry, graph::ValueId key) noexcept {
  return entry.first < key;
};

}  // namespace

// For a key listed twice the first entry stays, since emplace does not overwrite.
GraphValueMap::GraphValueMap(std::initializer_list<value_type> entries) {
  for (const value_type& entry : entries) emplace(entry.first, entry.second);
}

// Reserves before assigning, so that the copy and up to room further keys fit into one allocation.
GraphValueMap::GraphValueMap(const GraphValueMap& other, std::size_t room) {
  entries_.reserve(other.entries_.size() + room);
  entries_.assign(other.entries_.begin(), other.entries_.end());
}

// Relies on the entries being sorted by key with no key twice; both inserting methods place a new
// entry at its lower bound to keep it so.
GraphValueMap::const_iterator GraphValueMap::find(graph::ValueId key) const noexcept {
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), key, kByKey);
  return found != entries_.end() && found->first == key ? found : entries_.end();
}

MidValueId GraphValueMap::at(graph::ValueId key) const {
  const auto found = find(key);
  if (found == end()) zel_platform::unreachable("graph value missing from the branch");
  return found->second;
}

// An existing key keeps its old value and yields false; insert_or_assign is the variant that
// overwrites. Inserting may shift entries, so iterators obtained earlier must not be used
// afterwards.
std::pair<GraphValueMap::const_iterator, bool> GraphValueMap::emplace(graph::ValueId key, MidValueId value) {
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), key, kByKey);
  if (found != entries_.end() && found->first == key) return {found, false};
  return {entries_.insert(found, value_type{key, value}), true};
}

std::pair<GraphValueMap::const_iterator, bool> GraphValueMap::insert_or_assign(graph::ValueId key,
                                                                               MidValueId value) {
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), key, kByKey);
  if (found != entries_.end() && found->first == key) {
    found->second = value;
    return {found, false};
  }
  return {entries_.insert(found, value_type{key, value}), true};
}

ValueIdSet::ValueIdSet(std::initializer_list<MidValueId> ids) {
  for (const MidValueId id : ids) insert(id);
}

// Finds the first member at or after from. The result words.size() * kBits means there is none, so
// a caller can use it as the end position. If kBits is 64, a start of 70 begins in word 1 with its
// lowest 6 bits ignored.
std::size_t ValueIdSet::next_set(std::span<const std::uint64_t> words, std::size_t from) noexcept {
  std::size_t word = from / kBits;
  if (word >= words.size()) return words.size() * kBits;
  // The bits below `from` in its word are masked off.
  std::uint64_t bits = words[word] & (~std::uint64_t{0} << (from % kBits));
  while (bits == 0) {
    if (++word == words.size()) return words.size() * kBits;
    bits = words[word];
  }
  return word * kBits + static_cast<std::size_t>(std::countr_zero(bits));
}

// Gives write access to the words, with room for the bit of id. Words that another set also holds
// are copied first, so a change here does not show up there.
std::vector<std::uint64_t>& ValueIdSet::writable(MidValueId id) {
  const std::size_t needed = id.index() / kBits + 1;
  if (words_ == nullptr) {
    words_ = std::make_shared<std::vector<std::uint64_t>>(needed, 0);
  } else if (!sole_holder(words_)) {
    auto copy = std::make_shared<std::vector<std::uint64_t>>();
    // Reserving the larger of the two sizes lets the resize below grow the copy without a second
    // allocation.
    copy->reserve(std::max(needed, words_->size()));
    copy->assign(words_->begin(), words_->end());
    words_ = std::move(copy);
  }
  if (words_->size() < needed) words_->resize(needed, 0);
  return *words_;
}

bool ValueIdSet::insert(MidValueId id) {
  // Checked before asking for writable words: a repeated id must not raise size_, and it would
  // otherwise copy shared words for no change.
  if (contains(id)) return false;
  writable(id)[id.index() / kBits] |= std::uint64_t{1} << (id.index() % kBits);
  ++size_;
  return true;
}

std::size_t ValueIdSet::erase(MidValueId id) {
  // An absent id leaves shared words uncopied and size_ untouched. For a present id the word
  // already exists, so writable does not have to grow anything.
  if (!contains(id)) return 0;
  writable(id)[id.index() / kBits] &= ~(std::uint64_t{1} << (id.index() % kBits));
  --size_;
  return 1;
}

// An id is the index of its value in the table, which is why one bounds check is enough here.
const MidValue& LoweringState::get(MidValueId id) const {
  if (id.index() >= values.size()) zel_platform::unreachable("mid-level value id outside the value table");
  return values[id.index()];
}

// Appends a value that differs from its source in type but keeps its origin, storage group and
// parameter status. The new id is the table size before the append, which keeps ids equal to
// indexes.
MidValueId LoweringState::derived_value(MidValueId source, layout::TensorType type) {
  const MidValue& from = get(source);
  const MidValueId id(static_cast<std::uint32_t>(values.size()));
  MidValue value{id, 0, std::move(type), from.origin, from.storage_group};
  // Everything needed from the source has been copied by now; the append may move the table's
  // storage and leave the reference from dangling.
  values.push_back(std::move(value));
  if (parameters.contains(source)) parameters.insert(id);
  return id;
}

bool LoweringState::retarget_automatic_input(MidValueId value, layout::Layout layout) {
  // Erasing is both the test and the consumption of the permission: the first call for an
  // automatic input succeeds, and a later call for the same value returns false and leaves its
  // layout alone.
  if (automatic_inputs.erase(value) == 0) return false;
  if (value.index() >= values.size()) zel_platform::unreachable("mid-level value id outside the value table");
  values.mutable_at(value.index()).tensor_type.format.layout = std::move(layout);
  return true;
}

// Folds one operation into the running facts. Calls must come in list order with ascending
// positions, because the order of makers with equal values depends on it.
void OperationFacts::add(const MidOperation& operation, std::size_t position) {
  cycles = zel_platform::saturating::add(cycles, operation.estimated_cycles);
  if (!operation.results.empty()) {
    // After every maker of an equal value: those were added at earlier positions.
    const MidValueId made = operation.results.front();
    // With makers (3, 0) and (5, 1), adding value 3 at position 2 gives (3, 0), (3, 2), (5, 1).
    const auto at = std::upper_bound(makers.begin(), makers.end(), made,
                                     [](MidValueId value, const auto& maker) { return value < maker.first; });
    makers.insert(at, {made, position});
  }
  const auto* kind = std::get_if<MidOperationKind::Operator>(&operation.kind.value);
  if (kind == nullptr) return;
  if (kind->plan->deferred_output.has_value() && !operation.results.empty() &&
      !std::binary_search(claimed.begin(), claimed.end(), operation.results.front()))
    unclaimed_deferring.emplace_back(operation.results.front(), position);
  for (const auto& input : kind->deferred_inputs) {
    if (!input.has_value()) continue;
    // Inserting at the lower bound keeps claimed sorted and free of duplicates, as the binary
    // searches here and in OperationList::claims require. A producer already present needs no
    // further work, since its first claim removed its entries from the unclaimed list.
    const auto found = std::lower_bound(claimed.begin(), claimed.end(), input->producer);
    if (found != claimed.end() && *found == input->producer) continue;
    claimed.insert(found, input->producer);
    std::erase_if(unclaimed_deferring, [&](const auto& entry) { return entry.first == input->producer; });
  }
  // Counts operators that have a result but no implementation yet. OperationList::complete applies
  // the same condition to the tail, so the two must change together.
  if (kind->implementation == nullptr && !operation.results.empty()) ++incomplete;
}

// An index in the tail is reached directly, while one in the shared prefix first turns the whole
// prefix into tail operations. With 4 shared operations, index 5 is tail_[1], but index 2 triggers
// that copy or move.
MidOperation& OperationList::mutable_at(std::size_t index) {
  if (index >= size()) zel_platform::unreachable("operation index outside the branch");
  const std::size_t shared = shared_size();
  return index >= shared ? tail_[index - shared] : unshared()[index];
}

// Brings every operation into tail_ and lets go of the prefix together with its facts. Dropping
// the facts matters: the caller may now edit any operation, and the next freeze computes them anew
// from the edited ones.
std::vector<MidOperation>& OperationList::unshared() {
  if (shared_ == nullptr) return tail_;
  std::vector<MidOperation> all;
  // The operations can be moved out only when a single block holds them all and no other list
  // shares it; otherwise they are copied.
  if (shared_->earlier == nullptr && sole_holder(shared_)) {
    // Nothing else holds the prefix, and nothing can take a new hold of it while this list is written.
    all = std::move(shared_->own);
  } else {
    all.reserve(shared_->all.size() + tail_.size());
    shared_->copy_into(all);
  }
  shared_.reset();
  // The prefix is already in all, so appending the tail preserves every operation's index.
  all.insert(all.end(), std::make_move_iterator(tail_.begin()), std::make_move_iterator(tail_.end()));
  tail_ = std::move(all);
  return tail_;
}

// Turns the tail into shared prefix, which copies of this list can hold together, and extends the
// facts by the tail's operations. An empty tail leaves everything as it is.
void OperationList::freeze() {
  if (tail_.empty()) return;
  // Taken before the tail joins, as the base of the recorded positions: with 5 shared operations
  // and 2 in the tail, the facts receive positions 5 and 6.
  const std::size_t before = shared_size();
  if (shared_ == nullptr || !sole_holder(shared_)) {
    // A block of its own behind the shared prefix (if any), which stays as it is.
    OperationFacts facts = shared_ != nullptr ? shared_->facts : OperationFacts{};
    // The facts were copied beforehand because the old prefix is handed over here. The new block
    // starts from them, so its facts cover the earlier blocks as well as its own operations.
    shared_ = Shared::behind(std::move(shared_), tail_.size());
    shared_->facts = std::move(facts);
  }
  // The prefix is this list's alone here: the tail joins its last block.
  for (std::size_t index = 0; index < tail_.size(); ++index) shared_->facts.add(tail_[index], before + index);
  shared_->append(tail_);
  tail_.clear();
}

// Offers the operations as one contiguous span. Depending on the list, the span points into the
// list itself or into scratch, so both must outlive its use and stay unmodified meanwhile.
std::span<const MidOperation> OperationList::view(std::vector<MidOperation>& scratch) const {
  if (shared_ == nullptr || shared_->all.empty()) return tail_;
  // A lone block is already contiguous; several blocks, or a block and a tail, have to be gathered
  // in scratch.
  if (tail_.empty() && shared_->earlier == nullptr) return shared_->own;
  scratch.clear();
  scratch.reserve(size());
  shared_->copy_into(scratch);
  scratch.insert(scratch.end(), tail_.begin(), tail_.end());
  return scratch;
}

// Avoids copying operations where view would have to: only pointers are gathered, and they refer
// to the operations inside the list. They serve only until the list is changed.
std::span<const MidOperation* const> OperationList::addresses(
    std::vector<const MidOperation*>& scratch) const {
  if (shared_ != nullptr && tail_.empty()) return shared_->all;
  scratch.clear();
  scratch.reserve(size());
  if (shared_ != nullptr) scratch.assign(shared_->all.begin(), shared_->all.end());
  for (const MidOperation& operation : tail_) scratch.push_back(&operation);
  return scratch;
}

// The prefix's sum comes ready from its facts, leaving only the tail to walk. Saturating addition
// pins an overflowing total at the maximum instead of wrapping to a small, attractive score.
std::uint64_t OperationList::summed_cycles() const noexcept {
  std::uint64_t cycles = shared_ == nullptr ? 0 : shared_->facts.cycles;
  for (const MidOperation& operation : tail_)
    cycles = zel_platform::saturating::add(cycles, operation.estimated_cycles);
  return cycles;
}

// The facts cover the prefix only, so operations added since the last freeze are searched one by
// one.
bool OperationList::claims(MidValueId producer) const {
  if (shared_ != nullptr &&
      std::binary_search(shared_->facts.claimed.begin(), shared_->facts.claimed.end(), producer))
    return true;
  return tail_claims(producer);
}

bool OperationList::tail_claims(MidValueId producer) const {
  return std::any_of(tail_.begin(), tail_.end(), [&](const MidOperation& operation) {
    const auto* kind = std::get_if<MidOperationKind::Operator>(&operation.kind.value);
    return kind != nullptr &&
           std::any_of(kind->deferred_inputs.begin(), kind->deferred_inputs.end(),
                       [&](const auto& input) { return input && input->producer == producer; });
  });
}

// An operator without results does not count as incomplete, nor does an operation of another kind.
bool OperationList::complete() const noexcept {
  if (shared_ != nullptr && shared_->facts.incomplete != 0) return false;
  return std::none_of(tail_.begin(), tail_.end(), [](const MidOperation& operation) {
    const auto* kind = std::get_if<MidOperationKind::Operator>(&operation.kind.value);
    return kind != nullptr && kind->implementation == nullptr && !operation.results.empty();
  });
}

// Reports prefix positions only, in ascending order; makers still in the tail are not included.
// The span points into the shared facts and is empty when there is no prefix.
std::span<const std::pair<MidValueId, std::size_t>> OperationList::shared_makers(MidValueId value) const {
  if (shared_ == nullptr) return {};
  const auto& makers = shared_->facts.makers;
  // The comparison looks at the value alone, so the zero position in the search key has no effect.
  const auto [first, last] = std::equal_range(makers.begin(), makers.end(), std::pair(value, std::size_t{0}),
                                              [](const auto& a, const auto& b) { return a.first < b.first; });
  return {first, last};
}

// After unshared the tail holds the full list, so moving it out hands over all operations in
// order.
std::vector<MidOperation> OperationList::take() && {
  return std::move(unshared());
}

namespace {

// The entry of `position` in changed copies by ascending position, or where it would go.
template <class Changed>
auto changed_entry(Changed& changed, std::size_t position) {
  return std::lower_bound(changed.begin(), changed.end(), position,
                          [](const auto& entry, std::size_t at) { return entry.first < at; });
}

}  // namespace

// A changed copy of this list takes precedence over the prefix's value. The index must lie inside
// the prefix, since it is not checked here.
const MidValue& ValueList::shared_value(std::size_t index) const noexcept {
  const auto found = changed_entry(changed_, index);
  return found != changed_.end() && found->first == index ? found->second : *shared_->all[index];
}

// Unlike the operation list, a write into the prefix copies just the one value and leaves the
// prefix shared. A later first write to another shared value may move these copies, so the
// reference should not be kept.
MidValue& ValueList::mutable_at(std::size_t index) {
  if (index >= size()) zel_platform::unreachable("mid-level value id outside the value table");
  const std::size_t shared = shared_size();
  if (index >= shared) return tail_[index - shared];
  const auto found = changed_entry(changed_, index);
  if (found != changed_.end() && found->first == index) return found->second;
  return changed_.insert(found, {index, *shared_->all[index]})->second;
}

void ValueList::freeze() {
  // Changes alone are reason enough to go on, even when no value was appended.
  if (tail_.empty() && changed_.empty()) return;
  const bool changes = !changed_.empty();
  if (shared_ == nullptr || !sole_holder(shared_)) {
    // A block of its own behind the shared prefix (if any), which stays as it is: its changed copies stand
    // in for the prefix's values.
    shared_ = Shared::behind(std::move(shared_), tail_.size());
    // The new block has no values of its own yet, so each changed index refers to an earlier block
    // and can be kept as it is.
    shared_->changed = std::move(changed_);
  } else if (changes) {
    // The prefix is this list's alone here: a change to a value of its last block is written in place; one to
    // a value of an earlier block joins the block's changed copies, whose addresses are then taken again.
    Shared& block = *shared_;
    // The last block's values end the address list: with 10 addresses and 4 own values this is 6,
    // so a change at index 7 goes to own[1] and one at index 3 to the changed copies.
    const std::size_t first_own = block.all.size() - block.own.size();
    for (auto& [index, value] : changed_) {
      if (index >= first_own) {
        block.own[index - first_own] = std::move(value);
        continue;
      }
      const auto found = changed_entry(block.changed, index);
      if (found != block.changed.end() && found->first == index) {
        found->second = std::move(value);
      } else {
        block.changed.insert(found, {index, std::move(value)});
      }
    }
  }
  if (changes) {
    // All changed copies are visited, not just the new ones, because an insertion can shift the
    // copies already there.
    for (const auto& [index, value] : shared_->changed) shared_->all[index] = &value;
  }
  shared_->append(tail_);
  changed_.clear();
  tail_.clear();
}

// Returns stored values directly when they are contiguous and unchanged, and otherwise assembles
// them in scratch. As with the operation list, the span depends on whichever of the two it points
// into.
std::span<const MidValue> ValueList::view(std::vector<MidValue>& scratch) const {
  if (shared_ == nullptr || shared_->all.empty()) return tail_;
  if (tail_.empty() && changed_.empty() && shared_->earlier == nullptr && shared_->changed.empty())
    return shared_->own;
  scratch.clear();
  scratch.reserve(size());
  shared_->copy_into(scratch);
  // The prefix was copied to the front of scratch, so shared indexes fit directly; this list's
  // changes overwrite it before the tail follows.
  for (const auto& [index, value] : changed_) scratch[index] = value;
  scratch.insert(scratch.end(), tail_.begin(), tail_.end());
  return scratch;
}

std::vector<MidValue> ValueList::take() && {
  // Freezing first moves the tail and pending changes into the blocks, so that only the prefix is
  // left to hand over.
  freeze();
  if (shared_ == nullptr) return {};
  std::vector<MidValue> all;
  // Moving is possible only for a single block without changed copies and without another holder.
  // In the other cases the values are copied and the remaining holders keep theirs.
  if (shared_->earlier == nullptr && shared_->changed.empty() && sole_holder(shared_)) {
    all = std::move(shared_->own);
  } else {
    all.reserve(shared_->all.size());
    shared_->copy_into(all);
  }
  shared_.reset();
  return all;
}

// Returns null when there is no estimate slot, when the slot is empty, or when its estimate is not
// usable. The pointer refers to the stored estimate and is not a copy.
const BranchEstimate* BeamBranch::cached_estimate() const noexcept {
  const std::optional<BranchEstimate>* stored = estimate.get();
  if (stored == nullptr || !stored->has_value() || !(*stored)->usable) return nullptr;
  return &**stored;
}

layout::Layout default_automatic_layout(std::uint16_t tile_count, std::size_t rank) {
  layout::Layout result{layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                        layout::TensorTiling{tile_count, 1, {}}, layout::MemoryClass::Zel21Standard};
  // The second-to-last axis does not exist below rank 2: a vector is cut along its only axis, and a scalar
  // lives on one tile, so that every automatic input resolves and can be estimated before its first use.
  if (rank == 0) {
    result.tiling.tile_count = 1;
    return result;
  }
  // Counted from the end, so a shape of rank 2 or more is cut along its second-to-last axis and a
  // vector along axis 1 from the end, its only one.
  const std::uint16_t axis = rank >= 2 ? 2 : 1;
  result.tiling.axes.push_back(layout::AxisTiling{layout::TensorAxis{layout::TensorAxis::FromEnd{axis}},
                                                  tile_count, 1, 1, 1, 1, layout::Padding::Reject,
                                                  std::nullopt});
  return result;
}

// Returns no layout unless the shape is a matrix whose sides are multiples of 16 and every strip
// can have a tile. For 64 × 32 on 7 tiles there are 2 strips and min(7 / 2, 64 / 16) = 3 row
// parts, so 6 tiles are used.
std::optional<layout::Layout> compact_layout(const layout::TensorType& type, std::uint16_t tile_count) {
  const graph::TensorShape& shape = type.shape;
  const std::size_t rank = shape.rank();
  // Row-major pieces of whole 16 × 16 blocks, each one strip of 16 columns wide: a piece is one run of bytes,
  // and so is its part of any block of 16 columns, so that a blocked reader gathers each of its blocks in a
  // few runs, whatever its block rows.
  constexpr std::uint32_t kBlock = 16;
  if (rank != 2 || shape[0] % kBlock != 0 || shape[1] % kBlock != 0) return std::nullopt;
  const std::uint32_t strips = shape[1] / kBlock;
  // Zero strips would divide by zero below, and more strips than tiles would make the quotient
  // zero.
  if (strips == 0 || strips > tile_count) return std::nullopt;
  const std::uint32_t row_parts = std::min<std::uint32_t>(tile_count / strips, shape[0] / kBlock);
  layout::TensorTiling::AxisTilings axes;
  // Stepping by strips between row parts puts the strips of one row part on neighbouring tiles:
  // with 2 strips, row part 1 starts at tile 2.
  axes.push_back(layout::AxisTiling::simple({.axis = layout::TensorAxis::from_end(2),
                                             .partitions = static_cast<std::uint16_t>(row_parts),
                                             .block_size = kBlock,
                                             .tile_stride = static_cast<std::uint16_t>(strips)}));
  axes.push_back(layout::AxisTiling::simple({.axis = layout::TensorAxis::from_end(1),
                                             .partitions = static_cast<std::uint16_t>(strips),
                                             .block_size = kBlock,
                                             .tile_stride = 1}));
  return layout::Layout{
      layout::ElementOrder{layout::ElementOrder::RowMajor{}},
      layout::TensorTiling{static_cast<std::uint16_t>(row_parts * strips), 1, std::move(axes)},
      layout::MemoryClass::Zel21Standard};
}

// Creates one value per graph input, in the graph's order. The first input without a configured
// type ends the run with an error, and no partial state is returned.
std::expected<InitialState, LoweringError> initial_state(const graph::ComputeGraph& graph,
                                                         const PipelineConfig& config) {
  InitialState initial;
  for (const graph::GraphInput& input : graph.inputs()) {
    std::optional<layout::TensorFormat> format;
    bool automatic = false;
    // A fixed type is looked up first and wins when the input is also listed as automatic. An
    // automatic input gets its configured precision with a default layout, which
    // retarget_automatic_input can replace once.
    if (const auto fixed = config.input_types.find(input.value); fixed != config.input_types.end()) {
      format = fixed->second;
    } else if (const auto open = config.automatic_inputs.find(input.value);
               open != config.automatic_inputs.end()) {
      format =
          layout::TensorFormat{open->second, default_automatic_layout(config.tile_count, input.shape.rank())};
      automatic = true;
    } else {
      return std::unexpected(LoweringError{LoweringError::MissingInputType{input.value}});
    }
    const MidValueId id(static_cast<std::uint32_t>(initial.state.values.size()));
    // The id closes the entry as its storage group: an input starts a group of its own, which
    // values derived from it then inherit.
    initial.state.values.push_back(
        MidValue{id, 0, layout::TensorType{input.shape, std::move(*format)}, input.value, id});
    if (input.kind == graph::GraphInputKind::Parameter) initial.state.parameters.insert(id);
    if (automatic) initial.state.automatic_inputs.insert(id);
    initial.values.insert_or_assign(input.value, id);
    initial.inputs.push_back(MidInput{input.name, input.kind, id});
  }
  return initial;
}

// Lists the direct inputs first and, for a repeat, the members of its sequences after them in
// sequence order. A value used more than once appears more than once.
std::vector<graph::ValueId> operation_graph_inputs(const graph::Operation& operation,
                                                   const graph::ComputeGraph& graph) {
  std::vector<graph::ValueId> result = operation.inputs;
  if (const auto* repeat = std::get_if<graph::OperationKind::Repeat>(&operation.kind.kind)) {
    for (const graph::ValueSequenceId id : repeat->sequences) {
      if (id.index() >= graph.sequences().size()) zel_platform::unreachable("value sequence id out of range");
      const auto& values = graph.sequences()[id.index()].values;
      result.insert(result.end(), values.begin(), values.end());
    }
  }
  return result;
}

}  // namespace zel_codegen::mid::planner
