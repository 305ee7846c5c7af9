// Emission of kernel runs (requirements, GEMM batch split, metadata sharing) and of exchange phases.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "zel_codegen/low/expand/gemm.hpp"
#include "zel_codegen/low/expand/mod.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/sorted.hpp"

namespace zel_codegen::low::expand {

using graph::BlockOperation;
using graph::BlockValueId;
using graph::KernelRun;
using mid::layout::AmpOrder;
using mid::operator_::TileKernelSpec;

std::expected<KernelRun, ExpansionError> TileGraphBuilder::kernel_run(
    graph::WorkProvenance provenance, TileKernelSpec kernel, std::vector<graph::KernelOperand> inputs,
    graph::ShardView output) const {
  std::vector<mid::layout::TensorFormat> formats;
  formats.reserve(inputs.size());
  for (const graph::KernelOperand& operand : inputs) {
    if (operand.views.empty()) return std::unexpected(ExpansionError{ExpansionError::InvalidOperatorPlan{}});
    formats.push_back(shard(operand.views.front().shard).tensor_type->format);
  }
  call::KernelRequirements requirements(kernel, std::move(formats), shard(output.shard).tensor_type->format);
  return KernelRun(std::move(provenance), std::move(kernel), std::move(inputs), std::move(output),
                   std::move(requirements));
}

std::expected<void, ExpansionError> TileGraphBuilder::append_kernel(std::vector<BlockOperation>& operations,
                                                                    std::uint16_t tile, KernelRun run) {
  const std::size_t rank = run.output.extents.size();
  const auto& order = shard(run.output.shard).tensor_type->format.layout.order;
  const bool split = run.kernel().is<TileKernelSpec::Gemm>() && rank > 2 && !order.is_amp(AmpOrder::Left) &&
                     !order.is_amp(AmpOrder::Output);
  if (!split) return append_single_kernel(operations, tile, std::move(run));
  std::vector<KernelRun> pieces;
  std::vector<std::uint32_t> positions(rank - 2, 0);
  ZEL_TRY_VOID(gemm::split_gemm_matrices(run, 0, positions, rank - 2, pieces));
  // One piece is kept too: it is the run narrowed to the output's batch index, which the unsplit run is not
  // when an input view holds several batches.
  if (pieces.empty()) return append_single_kernel(operations, tile, std::move(run));
  for (KernelRun& piece : pieces) ZEL_TRY_VOID(append_single_kernel(operations, tile, std::move(piece)));
  return {};
}

std::expected<void, ExpansionError> TileGraphBuilder::append_single_kernel(
    std::vector<BlockOperation>& operations, std::uint16_t tile, KernelRun run) {
  const auto id = graph::KernelRunId::from_index(kernel_runs.size());
  if (!id) return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
  // The kept records are pairwise distinct, so the first equal record of a linear scan is the only one.
  const std::size_t hash = zel_platform::FastHash<graph::KernelRunMetadata>{}(*run.metadata);
  bool shared = false;
  for (auto [at, end] = metadata_index_.equal_range(hash); at != end; ++at) {
    if (*kernel_metadata[at->second] == *run.metadata) {
      run.metadata = kernel_metadata[at->second];
      shared = true;
      break;
    }
  }
  if (!shared) {
    metadata_index_.emplace(hash, kernel_metadata.size());
    kernel_metadata.push_back(run.metadata);
  }
  kernel_runs.push_back(run);
  operations.push_back(BlockOperation{BlockOperation::Compute{tile, *id}});
  return {};
}

namespace {

// The sorted, deduplicated storage roots of every shard the transfers name.
template <class Transfers>
void collect_roots(std::span<const graph::BlockValue> shards, const Transfers& transfers,
                   std::vector<BlockValueId>& roots) {
  for (const graph::LogicalExchangeRef transfer : transfers) {
    roots.push_back(graph::storage_root(shards, transfer.source.shard));
    for (const graph::ShardViewRef destination : transfer.destinations) {
      roots.push_back(graph::storage_root(shards, destination.shard));
    }
  }
  if (roots.size() < shards.size() / 8) {
    std::ranges::sort(roots);
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    return;
  }
  // A phase that names a good part of the shard table (a broadcast to every tile) is ordered by a mark per
  // shard: sorting its hundreds of thousands of ids was most of a large expansion's serial sorting.
  std::vector<bool> named(shards.size(), false);
  for (const BlockValueId root : roots) named[root.index()] = true;
  roots.clear();
  for (std::size_t index = 0; index < named.size(); ++index) {
    if (named[index]) roots.emplace_back(static_cast<std::uint32_t>(index));
  }
}

bool contains(std::span<const BlockValueId> sorted, BlockValueId id) {
  return std::ranges::binary_search(sorted, id);
}

std::size_t destination_count(std::span<const graph::LogicalExchange> transfers) {
  std::size_t count = 0;
  for (const graph::LogicalExchange& transfer : transfers) count += transfer.destinations.size();
  return count;
}

}  // namespace

std::expected<void, ExpansionError> TileGraphBuilder::append_exchange_phase(
    std::vector<graph::LogicalExchange> transfers, graph::WorkProvenance provenance,
    std::vector<BlockOperation>& operations) {
  if (transfers.empty()) return {};
  // The transfers may join the last phase only when it has the same source operation and only local copies
  // came after it; their storage roots, a sort of every shard they name, are collected for those alone.
  std::vector<BlockValueId> roots;
  bool rooted = false;

  if (!exchange_phases.empty()) {
    graph::ExchangePhase& last = exchange_phases.back();
    bool merge = last.provenance.operation && provenance.operation &&
                 *last.provenance.operation == *provenance.operation;
    std::size_t copies_since = 0;  // the local copies after the last phase's exchange step
    if (merge) {
      merge = false;
      for (auto at = operations.rbegin(); at != operations.rend(); ++at) {
        if (const auto* exchange = at->get_if<BlockOperation::Exchange>()) {
          merge = exchange->phase == last.id;
          break;
        }
        const auto* copy = at->get_if<BlockOperation::Copy>();
        if (copy == nullptr || copy->copy.index() >= local_copies.size()) break;
        ++copies_since;
      }
    }
    if (merge) {
      collect_roots(shards, transfers, roots);
      rooted = true;
      const auto since = std::span<const BlockOperation>(operations).last(copies_since);
      merge = std::ranges::none_of(since, [&](const BlockOperation& operation) {
        const graph::LocalCopy& local = local_copies[operation.get_if<BlockOperation::Copy>()->copy.index()];
        return contains(roots, graph::storage_root(shards, local.source)) ||
               contains(roots, graph::storage_root(shards, local.destination));
      });
    }
    if (merge) {
      // The root set of the last phase is kept and extended, so that a phase absorbing many batches costs
      // linear time overall.
      if (last_phase_ != last.id || last_phase_transfers_ != last.transfers.size()) {
        last_phase_roots_.clear();
        collect_roots(shards, last.transfers, last_phase_roots_);
        last_phase_ = last.id;
      }
      merge = !zel_platform::sorted_ranges_intersect(roots, last_phase_roots_);
    }
    if (merge) {
      last.transfers.reserve(last.transfers.size() + transfers.size(),
                             last.transfers.destination_count() + destination_count(transfers));
      for (const graph::LogicalExchange& transfer : transfers) last.transfers.push_back(transfer);
      last_phase_transfers_ = last.transfers.size();
      if (last.provenance.value != provenance.value || last.provenance.reason != provenance.reason) {
        last.provenance =
            graph::WorkProvenance{provenance.operation, std::nullopt, graph::WorkReason::OperatorInputs};
      }
      std::vector<BlockValueId> merged;
      merged.reserve(roots.size() + last_phase_roots_.size());
      std::ranges::set_union(last_phase_roots_, roots, std::back_inserter(merged));
      last_phase_roots_ = std::move(merged);
      ZEL_LOG_DEBUG("zel_codegen::low::expand", "consolidated independent exchange transfers",
                    ZEL_FIELD(phase, last.id.value), ZEL_FIELD_DEBUG(operation, provenance.operation));
      return {};
    }
  }

  const auto id = graph::ExchangePhaseId::from_index(exchange_phases.size());
  if (!id) return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
  ZEL_LOG_DEBUG("zel_codegen::low::expand", "scheduled exchange phase", ZEL_FIELD(phase, id->value),
                ZEL_FIELD_DEBUG(operation, provenance.operation), ZEL_FIELD_DEBUG(value, provenance.value),
                ZEL_FIELD_DEBUG(reason, provenance.reason));
  // Lists of their exact size: a phase is seldom extended, and room left by doubling lived as long as the
  // graph's tables were built.
  graph::ExchangeTransfers list(phase_extent_sets);
  list.reserve(transfers.size(), destination_count(transfers));
  for (const graph::LogicalExchange& transfer : transfers) list.push_back(transfer);
  exchange_phases.push_back(graph::ExchangePhase{*id, std::move(provenance), std::move(list)});
  operations.push_back(BlockOperation{BlockOperation::Exchange{*id}});
  // Roots not collected here are collected from the phase should later transfers of its operation be offered.
  last_phase_roots_ = std::move(roots);
  last_phase_ = rooted ? std::optional(*id) : std::nullopt;
  last_phase_transfers_ = exchange_phases.back().transfers.size();
  return {};
}

std::expected<void, ExpansionError> TileGraphBuilder::append_local_copy(
    std::uint16_t tile, graph::LocalCopy copy, std::vector<BlockOperation>& operations) {
  const auto id = graph::LocalCopyId::from_index(local_copies.size());
  if (!id) return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
  zel_platform::make_room(local_copies);
  local_copies.push_back(std::move(copy));
  operations.push_back(BlockOperation{BlockOperation::Copy{tile, *id}});
  return {};
}

}  // namespace zel_codegen::low::expand
