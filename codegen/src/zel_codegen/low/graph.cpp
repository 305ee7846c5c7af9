#include "zel_codegen/low/graph.hpp"

#include "zel_platform/fatal.hpp"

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

bool LogicalExchange::span_order(std::span<const BlockValue> shards) const {
  if (order == copy::CopyOrder::Physical) return true;
  const auto& source_order = at(shards, source.shard.index(), "exchange source outside the shard table")
                                 .tensor_type.format.layout.order;
  for (const ShardView& destination : destinations) {
    const auto& destination_order =
        at(shards, destination.shard.index(), "exchange destination outside the shard table")
            .tensor_type.format.layout.order;
    if (!(destination_order == source_order)) return false;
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

TileGraph& edit_tile_graph(std::shared_ptr<const TileGraph>& graph) {
  ZEL_ENSURE(graph != nullptr, "editing a tile graph through a null handle");
  if (graph.use_count() != 1) graph = std::make_shared<TileGraph>(*graph);
  return const_cast<TileGraph&>(*graph);  // created mutable; see the declaration
}

}  // namespace zel_codegen::low::graph
