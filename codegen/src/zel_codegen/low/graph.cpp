/*
 * Stores the parts of a tile graph compactly and reads them back. Kernel runs and exchange
 * transfers are flattened into arrays, with equal sets of extents kept once and named by position.
 * Entries record where their range ends, so a range starts at the end of the entry before it, and
 * adding is done at the back. Indexing returns refs that point into these arrays, while records()
 * builds owning copies. Once a graph is built, release_spare_capacity trims it, and
 * edit_tile_graph gives write access without disturbing other holders.
 */
#include "zel_codegen/low/graph.hpp"

#include "zel_codegen/low/graph/compact.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/hash.hpp"
#include "zel_platform/overloaded.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::low::graph {

namespace {
template <class Table>
const auto& at(const Table& table, std::size_t index, std::string_view what) {
  ZEL_ENSURE(index < table.size(), what);
  return table[index];
}
}  // namespace

// Follows both kinds of alias until a shard that is not an alias. If shard 5 aliases 3 and 3 is a
// writable alias of 1, which has its own storage, the result is 1. A chain without repeats is
// shorter than the table, so the step limit matters just for aliases that form a ring, where it
// ends the loop.
BlockValueId storage_root(std::span<const BlockValue> shards, BlockValueId shard) {
  BlockValueId id = shard;
  for (std::size_t step = 0; step <= shards.size(); ++step) {
    const ShardDefinition& definition =
        at(shards, id.index(), "storage root of a shard outside the table").definition;
    if (const auto* alias = definition.get_if<ShardDefinition::Alias>()) {
      id = alias->shard;
    } else if (const auto* writable = definition.get_if<ShardDefinition::WritableAlias>()) {
      id = writable->shard;
    } else {
      break;
    }
  }
  return id;
}

std::vector<BlockValueId> storage_roots(std::span<const BlockValue> shards) {
  std::vector<BlockValueId> roots;
  roots.reserve(shards.size());
  for (std::size_t index = 0; index < shards.size(); ++index) {
    roots.push_back(storage_root(shards, BlockValueId(static_cast<std::uint32_t>(index))));
  }
  return roots;
}

// The metadata sits behind a shared pointer to const, so copies of a run can share one record.
// KernelRuns relies on this and recognises a shared record by its handle.
KernelRun::KernelRun(WorkProvenance provenance, mid::operator_::TileKernelSpec kernel,
                     std::vector<KernelOperand> inputs, ShardView output,
                     call::KernelRequirements requirements)
    : metadata(std::make_shared<const KernelRunMetadata>(
          KernelRunMetadata{provenance, std::move(kernel), std::move(requirements)})),
      inputs(std::move(inputs)),
      output(std::move(output)) {}

// Copies the views out of the table, so the result outlives it, but passes on the metadata handle
// itself. Adding the record to the same table again therefore finds the metadata already there.
// The constructor takes no product_flops, hence the separate assignment.
KernelRunRef::operator KernelRun() const {
  std::vector<KernelOperand> operands;
  operands.reserve(inputs.size());
  for (const KernelOperandRef operand : inputs) {
    ShardViews views;
    views.reserve(operand.views.size());
    for (const ShardViewRef view : operand.views) views.push_back(static_cast<ShardView>(view));
    operands.push_back(KernelOperand{std::move(views)});
  }
  KernelRun run(metadata, std::move(operands), static_cast<ShardView>(output));
  run.product_flops = product_flops;
  return run;
}

void KernelRunRef::write_debug(std::string& out) const {
  zel_platform::write_debug(out, static_cast<KernelRun>(*this));
}

// Rebuilds the ranges from stored end positions. If run 0 ends at operand 2 and run 1 at operand
// 3, with operand_ends_ = {1, 3, 4}, then run 1 has the single operand 2, whose views start at
// operand_ends_[1] = 3 and end before 4. The ref points into the tables, so growing them can leave
// it dangling.
KernelRunRef KernelRuns::operator[](std::size_t index) const {
  ZEL_ENSURE(index < runs_.size(), "kernel run id outside the kernel-run table");
  const Run& run = runs_[index];
  const std::uint32_t first_operand = index == 0 ? 0 : runs_[index - 1].operands_end;
  const std::uint32_t first_view = first_operand == 0 ? 0 : operand_ends_[first_operand - 1];
  // A run marked kNoProduct has no entry in product_flops_; this static empty value serves for it
  // and outlives the returned ref.
  static const std::optional<std::pair<std::uint64_t, std::uint64_t>> no_product;
  return {run.product_flops == kNoProduct ? no_product : product_flops_[run.product_flops],
          metadata_[run.metadata],
          KernelOperandsRef(std::span(operand_ends_).subspan(first_operand, run.operands_end - first_operand),
                            first_view, views_.data(), sets_.data()),
          {run.output.shard, sets_[run.output.extents]}};
}

std::vector<KernelRun> KernelRuns::records() const {
  std::vector<KernelRun> records;
  records.reserve(size());
  for (const KernelRunRef run : *this) records.push_back(static_cast<KernelRun>(run));
  return records;
}

// Views go in first, then operand ends, then the run, because an end position is known once its
// parts have been added. An operand without views repeats the end before it and reads back as
// empty.
void KernelRuns::push_back(KernelRunRef run) {
  constexpr std::string_view kWhat =
      "a kernel-run table with more sets of extents than 32-bit positions reach";
  for (const KernelOperandRef operand : run.inputs) {
    for (const ShardViewRef view : operand.views) {
      zel_platform::make_room(views_);
      views_.push_back({view.shard, sets_.intern(view.extents, kWhat)});
    }
    const auto end = zel_platform::checked_narrow<std::uint32_t>(views_.size());
    ZEL_ENSURE(end.has_value(), "a kernel-run table with more views than 32-bit positions reach");
    zel_platform::make_room(operand_ends_);
    operand_ends_.push_back(*end);
  }
  const auto operands_end = zel_platform::checked_narrow<std::uint32_t>(operand_ends_.size());
  ZEL_ENSURE(operands_end.has_value(), "a kernel-run table with more operands than 32-bit positions reach");
  const DestinationEntry output{run.output.shard, sets_.intern(run.output.extents, kWhat)};
  std::uint32_t product = kNoProduct;
  if (run.product_flops) {
    const auto position = zel_platform::checked_narrow<std::uint32_t>(product_flops_.size());
    // The value kNoProduct marks runs without a product, so it is refused as a position even
    // though it fits in 32 bits.
    ZEL_ENSURE(position.has_value() && *position != kNoProduct,
               "a kernel-run table with more product runs than 32-bit positions reach");
    product = *position;
    zel_platform::make_room(product_flops_);
    product_flops_.push_back(run.product_flops);
  }
  const std::uint32_t metadata = metadata_position(run.metadata);
  zel_platform::make_room(runs_);
  runs_.push_back({metadata, product, *operands_end, output});
}

// Finds metadata by the address of the record and not by its contents, so equal records behind
// different handles get separate positions.
std::uint32_t KernelRuns::metadata_position(const std::shared_ptr<const KernelRunMetadata>& metadata) {
  // Runs in a row mostly share one handle.
  if (!metadata_.empty() && metadata_.back() == metadata)
    return static_cast<std::uint32_t>(metadata_.size() - 1);
  // The index is built when first needed, and again after shrink_to_fit has dropped it, so that
  // records added earlier are still found. Raw pointers can serve as keys because metadata_ holds
  // the handles, which keeps an address from being reused by another record.
  if (metadata_index_.empty()) {
    for (std::size_t position = 0; position < metadata_.size(); ++position)
      metadata_index_.emplace(metadata_[position].get(), static_cast<std::uint32_t>(position));
  }
  const auto position = zel_platform::checked_narrow<std::uint32_t>(metadata_.size());
  ZEL_ENSURE(position.has_value(),
             "a kernel-run table with more metadata records than 32-bit positions reach");
  const auto [found, added] = metadata_index_.try_emplace(metadata.get(), *position);
  if (added) metadata_.push_back(metadata);
  return found->second;
}

void KernelRuns::shrink_to_fit() {
  zel_platform::shrink_unmapped(runs_);
  zel_platform::shrink_unmapped(operand_ends_);
  zel_platform::shrink_unmapped(views_);
  zel_platform::shrink_unmapped(product_flops_);
  sets_.shrink_to_fit();
  metadata_.shrink_to_fit();
  metadata_index_ = {};
}

void KernelRuns::write_debug(std::string& out) const {
  zel_platform::write_debug(out, records());
}

namespace {

using mid::layout::AmpOrder;
using mid::layout::ElementOrder;

// The periods of an element order's storage pattern along the last two axes (rows, columns): panels, blocks
// and lane groups repeat with them, counted from the shard's start. 1 where the order has no pattern.
std::pair<std::uint32_t, std::uint32_t> storage_periods(const ElementOrder& order,
                                                        const mid::layout::Precision& precision) {
  using Periods = std::pair<std::uint32_t, std::uint32_t>;
  if (const auto* block = order.get_if<ElementOrder::BlockMajor>()) {
    return std::visit(zel_platform::Overloaded{
                          [](const mid::layout::BlockMajorOrder::Matrix& matrix) {
                            return Periods{matrix.row_block, matrix.column_block};
                          },
                          [](const mid::layout::BlockMajorOrder::TransposedMatrix& matrix) {
                            // The transposed order swaps the periods: a row block of 64 and a
                            // column block of 16 give {16, 64}, where the plain matrix gives {64,
                            // 16}.
                            return Periods{matrix.column_block, matrix.row_block};
                          },
                      },
                      block->order.value);
  }
  const std::optional<AmpOrder> amp = order.amp();
  if (!amp) return {1, 1};
  // The group width follows the precision, while the periods of 16 below are the same for all
  // precisions.
  const std::uint32_t group = precision.group_width();
  switch (*amp) {
    case AmpOrder::Left:
      return {1, group};
    case AmpOrder::TransposedLeft:
      return {group, 1};
    case AmpOrder::TransposedRight:
      return {16, group};
    case AmpOrder::Output:
      return {1, 16};
    case AmpOrder::TransposedOutput:
      return {16, 1};
  }
  zel_platform::unreachable("unknown AMP order");
}

// Where `view` starts within the storage pattern of `shard` along axis `axis`.
std::uint32_t phase_in(const BlockValue& shard, ShardViewRef view, std::size_t axis, std::uint32_t period) {
  // Counts from the start of the shard, not of the tensor. With a shard starting at 8, a view at
  // 40 and a period of 16 the phase is (40 - 8) % 16 = 0, though 40 % 16 is 8. The subtraction is
  // unsigned, so the view must not start before its shard.
  if (period <= 1 || axis >= view.extents.size() || axis >= shard.extents.size()) return 0;
  return (view.extents[axis].start - shard.extents[axis].start) % period;
}

}  // namespace

bool LogicalExchange::span_order(std::span<const BlockValue> shards) const {
  return LogicalExchangeRef(*this).span_order(shards);
}

// Tells whether the views can be sent as stored: the copy is physical, or the destinations share
// the element order of the source and start at the same phase of its pattern. One destination that
// differs makes the answer false for the whole transfer.
bool LogicalExchangeRef::span_order(std::span<const BlockValue> shards) const {
  if (order == copy::CopyOrder::Physical) return true;
  const BlockValue& from = at(shards, source.shard.index(), "exchange source outside the shard table");
  const auto& source_order = from.tensor_type->format.layout.order;
  // Equal orders store equal views alike only when each view starts at the same place within its shard's
  // panels or lane groups: a shard need not start on a panel boundary of the tensor (a shifted AMP output
  // shard keeps its lane groups 16 columns wide from its own start).
  const auto [row_period, column_period] = storage_periods(source_order, from.tensor_type->format.precision);
  const std::size_t rank = source.extents.size();
  for (const ShardViewRef destination : destinations) {
    const BlockValue& to =
        at(shards, destination.shard.index(), "exchange destination outside the shard table");
    if (!(to.tensor_type->format.layout.order == source_order)) return false;
    // Below two axes the row and column phases do not exist, and rank - 2 would wrap around.
    if (rank < 2) continue;
    if (phase_in(from, source, rank - 2, row_period) != phase_in(to, destination, rank - 2, row_period) ||
        phase_in(from, source, rank - 1, column_period) !=
            phase_in(to, destination, rank - 1, column_period)) {
      return false;
    }
  }
  return true;
}

void LogicalExchangeRef::write_debug(std::string& out) const {
  zel_platform::write_debug(out, static_cast<LogicalExchange>(*this));
}

LogicalExchangeRef ExchangeTransfers::operator[](std::size_t index) const {
  ZEL_ENSURE(index < transfers_.size(), "exchange transfer index past the end of the list");
  const Transfer& transfer = transfers_[index];
  // If transfer 0 ends at destination 3 and transfer 1 at 5, transfer 1 has destinations 3 and 4.
  const std::size_t first = index == 0 ? 0 : transfers_[index - 1].destinations_end;
  return {{transfer.source, (*extents_)[transfer.source_extents]},
          {std::span(destinations_).subspan(first, transfer.destinations_end - first), extents_->data()},
          transfer.order};
}

std::vector<LogicalExchange> ExchangeTransfers::records() const {
  std::vector<LogicalExchange> records;
  records.reserve(size());
  for (const LogicalExchangeRef transfer : *this) records.push_back(static_cast<LogicalExchange>(transfer));
  return records;
}

void ExchangeTransfers::push_back(LogicalExchangeRef transfer) {
  constexpr std::string_view kWhat =
      "an exchange phase with more sets of extents than 32-bit positions reach";
  // A sealed table stays alive until the transfer, which may read it, has been added to the copy.
  std::shared_ptr<ExtentSets> sealed;
  if (extents_ == nullptr) {
    extents_ = std::make_shared<ExtentSets>();
  } else if (extents_->sealed()) {
    sealed = std::move(extents_);
    // The copy has to keep the positions of its sets, because the transfers and destinations
    // already stored go on using them as indexes.
    extents_ = std::make_shared<ExtentSets>(sealed->unsealed_copy());
  }
  ExtentSets& extents = *extents_;
  const std::uint32_t source_extents = extents.intern(transfer.source.extents, kWhat);
  for (const ShardViewRef destination : transfer.destinations)
    destinations_.push_back({destination.shard, extents.intern(destination.extents, kWhat)});
  // Checked before the count is narrowed to 32 bits for destinations_end below.
  ZEL_ENSURE(destinations_.size() <= std::numeric_limits<std::uint32_t>::max(),
             "an exchange phase with more destinations than 32-bit positions reach");
  transfers_.push_back({transfer.source.shard, source_extents,
                        static_cast<std::uint32_t>(destinations_.size()), transfer.order});
}

namespace {
std::size_t extents_hash(const ShardExtents& extents) {
  zel_platform::FastHasher hasher;
  zel_platform::hash_append(hasher, extents);
  return static_cast<std::size_t>(hasher.finish());
}
}  // namespace

// Returns the position of an equal set, adding it if there is none. The index is a hash table with
// linear probing whose slots hold position + 1, so that 0 can mean empty. Different sets may land
// in neighbouring slots, so a match is settled by comparing the extents themselves.
std::uint32_t ExtentSets::intern(const ShardExtents& extents, std::string_view what) {
  // Keeps the index at most half full, so probing reaches an empty slot and ends. It also creates
  // the first 16 slots before the mask is computed. With 8 sets stored, 2 * 9 exceeds 16 and the
  // index grows to 64 slots, the first doubling not below 4 * 9 = 36.
  if (2 * (sets_.size() + 1) > index_.size()) rebuild_index();
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = extents_hash(extents) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = index_[slot];
    if (entry == 0) {
      ZEL_ENSURE(sets_.size() < std::numeric_limits<std::uint32_t>::max(), what);
      zel_platform::make_room(sets_);
      sets_.push_back(extents);
      index_[slot] = static_cast<std::uint32_t>(sets_.size());
      return index_[slot] - 1;
    }
    if (sets_[entry - 1] == extents) return entry - 1;
  }
}

void ExtentSets::rebuild_index() {
  // The size stays a power of two because the mask in both probing loops depends on it. The stored
  // sets are distinct, so filling needs no comparison.
  std::size_t slots = 16;
  while (slots < 4 * (sets_.size() + 1)) slots *= 2;
  index_.assign(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::size_t position = 0; position < sets_.size(); ++position) {
    std::size_t slot = extents_hash(sets_[position]) & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::uint32_t>(position + 1);
  }
}

void ExchangeTransfers::shrink_to_fit() {
  transfers_.shrink_to_fit();
  destinations_.shrink_to_fit();
  // Sealing does not end the list's growth: the next push_back works on an unsealed copy of the
  // table.
  if (extents_ != nullptr) extents_->seal();
}

// Compares the transfers as read back, so two lists can be equal even if their sets of extents
// were stored in a different order.
bool operator==(const ExchangeTransfers& left, const ExchangeTransfers& right) {
  return std::ranges::equal(left, right);
}

std::strong_ordering operator<=>(const ExchangeTransfers& left, const ExchangeTransfers& right) {
  return std::lexicographical_compare_three_way(left.begin(), left.end(), right.begin(), right.end());
}

void ExchangeTransfers::write_debug(std::string& out) const {
  zel_platform::write_debug(out, records());
}

const BlockValue& TileGraph::shard(BlockValueId id) const {
  return at(shards, id.index(), "shard id outside the shard table");
}
KernelRunRef TileGraph::kernel_run(KernelRunId id) const {
  // The range check is made by the table's own operator[].
  return kernel_runs[id.index()];
}
const LocalCopy& TileGraph::local_copy(LocalCopyId id) const {
  return at(local_copies, id.index(), "local copy id outside the copy table");
}
const ExchangePhase& TileGraph::exchange_phase(ExchangePhaseId id) const {
  return at(exchange_phases, id.index(), "exchange phase id outside the phase table");
}

namespace {

// Descends into the bodies of repeats, so nested regions are trimmed at any depth.
void release_spare_capacity(BlockRegion& region) {
  region.operations.shrink_to_fit();
  for (BlockOperation& operation : region.operations) {
    auto* repeat = operation.get_if<BlockOperation::Repeat>();
    if (repeat == nullptr) continue;
    repeat->repeat->bindings.shrink_to_fit();
    release_spare_capacity(repeat->repeat->body);
  }
}

}  // namespace

// Changes capacity and not contents, so ids and positions stay valid. It is meant for a finished
// graph: adding to a trimmed table means allocating again.
void release_spare_capacity(TileGraph& graph) {
  zel_platform::shrink_unmapped(graph.shards);
  for (ExchangePhase& phase : graph.exchange_phases) {
    phase.transfers.shrink_to_fit();
  }
  graph.exchange_phases.shrink_to_fit();
  release_spare_capacity(graph.body);
  graph.kernel_runs.shrink_to_fit();
  graph.local_copies.shrink_to_fit();
  graph.values.shrink_to_fit();
  for (ValueBlocks& value : graph.values) value.shards.shrink_to_fit();
  graph.checkpoints.shrink_to_fit();
}

TileGraph& edit_tile_graph(std::shared_ptr<const TileGraph>& graph) {
  ZEL_ENSURE(graph != nullptr, "editing a tile graph through a null handle");
  // Copies the graph when another handle shares it and points this handle at the copy, so the
  // other holders keep the old state. A second edit through the same unshared handle finds a count
  // of 1 and copies nothing.
  if (graph.use_count() != 1) graph = std::make_shared<TileGraph>(*graph);
  return const_cast<TileGraph&>(*graph);  // created mutable; see the declaration
}

}  // namespace zel_codegen::low::graph
