#include "zel_codegen/low/graph.hpp"

#include "zel_codegen/low/graph/compact.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "zel_platform/fatal.hpp"
#include "zel_platform/overloaded.hpp"

namespace zel_codegen::low::graph {

namespace {
template <class Table>
const auto& at(const Table& table, std::size_t index, std::string_view what) {
  ZEL_ENSURE(index < table.size(), what);
  return table[index];
}
}  // namespace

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

KernelRun::KernelRun(WorkProvenance provenance, mid::operator_::TileKernelSpec kernel,
                     std::vector<KernelOperand> inputs, ShardView output,
                     call::KernelRequirements requirements)
    : metadata(std::make_shared<const KernelRunMetadata>(
          KernelRunMetadata{provenance, std::move(kernel), std::move(requirements)})),
      inputs(std::move(inputs)),
      output(std::move(output)) {}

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
                            return Periods{matrix.column_block, matrix.row_block};
                          },
                      },
                      block->order.value);
  }
  const std::optional<AmpOrder> amp = order.amp();
  if (!amp) return {1, 1};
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
  if (period <= 1 || axis >= view.extents.size() || axis >= shard.extents.size()) return 0;
  return (view.extents[axis].start - shard.extents[axis].start) % period;
}

}  // namespace

bool LogicalExchange::span_order(std::span<const BlockValue> shards) const {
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
    if (rank < 2) continue;
    if (phase_in(from, source, rank - 2, row_period) != phase_in(to, destination, rank - 2, row_period) ||
        phase_in(from, source, rank - 1, column_period) !=
            phase_in(to, destination, rank - 1, column_period)) {
      return false;
    }
  }
  return true;
}

const BlockValue& TileGraph::shard(BlockValueId id) const {
  return at(shards, id.index(), "shard id outside the shard table");
}
const KernelRun& TileGraph::kernel_run(KernelRunId id) const {
  return at(kernel_runs, id.index(), "kernel run id outside the kernel-run table");
}
const LocalCopy& TileGraph::local_copy(LocalCopyId id) const {
  return at(local_copies, id.index(), "local copy id outside the copy table");
}
const ExchangePhase& TileGraph::exchange_phase(ExchangePhaseId id) const {
  return at(exchange_phases, id.index(), "exchange phase id outside the phase table");
}

namespace {

// A copy holds the views inline, or in a heap block of exactly their number.
void release_spare_capacity(ShardViews& views) {
  if (views.capacity() > std::max(views.size(), ShardViews::inline_capacity)) views = ShardViews(views);
}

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

void release_spare_capacity(TileGraph& graph) {
  graph.shards.shrink_to_fit();
  for (ExchangePhase& phase : graph.exchange_phases) {
    phase.transfers.shrink_to_fit();
    for (LogicalExchange& transfer : phase.transfers) transfer.destinations.shrink_to_fit();
  }
  graph.exchange_phases.shrink_to_fit();
  release_spare_capacity(graph.body);
  graph.kernel_runs.shrink_to_fit();
  for (KernelRun& run : graph.kernel_runs) {
    run.inputs.shrink_to_fit();
    for (KernelOperand& operand : run.inputs) release_spare_capacity(operand.views);
  }
  graph.local_copies.shrink_to_fit();
  graph.values.shrink_to_fit();
  for (ValueBlocks& value : graph.values) value.shards.shrink_to_fit();
  graph.checkpoints.shrink_to_fit();
}

TileGraph& edit_tile_graph(std::shared_ptr<const TileGraph>& graph) {
  ZEL_ENSURE(graph != nullptr, "editing a tile graph through a null handle");
  if (graph.use_count() != 1) graph = std::make_shared<TileGraph>(*graph);
  return const_cast<TileGraph&>(*graph);  // created mutable; see the declaration
}

}  // namespace zel_codegen::low::graph
