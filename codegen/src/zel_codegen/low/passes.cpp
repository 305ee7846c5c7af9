/*
 * Merges byte-adjacent local copies and drops the absorbed entries from the copy table. `simplify`
 * derives the storage roots, then `merge_copies` rewrites the operation lists in place while the
 * table keeps its positions, because later operations still index it. Only after that does
 * `compact_copies` renumber the ids. Both recurse into repeat bodies, and all nesting levels share
 * one table.
 */
#include "zel_codegen/low/passes.hpp"

#include <cstdint>
#include <limits>
#include <map>

#include "zel_platform/fatal.hpp"
#include "zel_platform/log.hpp"

namespace zel_codegen::low::passes {

namespace {
using graph::BlockOperation;
using graph::LocalCopy;
using graph::LocalCopyId;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

graph::BlockValueId root_of(std::span<const graph::BlockValueId> roots, graph::BlockValueId shard) {
  ZEL_ENSURE(shard.index() < roots.size(), "copy names a shard without a storage root");
  return roots[shard.index()];
}

// Whether `next` continues `previous` as one contiguous copy.
bool continues(const LocalCopy& previous, const LocalCopy& next, std::span<const graph::BlockValueId> roots) {
  const auto contiguous = [](const LocalCopy& copy) {
    return copy.pattern.is<copy::CopyPattern::Contiguous>();
  };
  // The roots must differ because, within one storage, the second copy could read bytes the first
  // has just written. Sums are taken in 64 bits: 0xFFFFFFF8 + 8 would wrap to 0 in 32 bits and
  // falsely match a next offset of 0.
  return contiguous(previous) && contiguous(next) && previous.source == next.source &&
         previous.destination == next.destination &&
         root_of(roots, previous.source) != root_of(roots, previous.destination) &&
         static_cast<std::uint64_t>(previous.source_offset) + previous.bytes == next.source_offset &&
         static_cast<std::uint64_t>(previous.destination_offset) + previous.bytes ==
             next.destination_offset &&
         static_cast<std::uint64_t>(previous.bytes) + next.bytes <= kU32Max;
}
}  // namespace

std::size_t merge_copies(std::vector<BlockOperation>& operations, std::vector<LocalCopy>& copies,
                         std::span<const graph::BlockValueId> roots) {
  std::size_t merged = 0;
  // Holds, per tile, the copy that the tile's next copy may still extend; a tile without an entry
  // has none.
  std::map<std::uint16_t, LocalCopyId> chains;
  std::size_t kept = 0;
  for (std::size_t position = 0; position < operations.size(); ++position) {
    BlockOperation& operation = operations[position];
    bool keep = true;
    if (const auto* copy = operation.get_if<BlockOperation::Copy>()) {
      ZEL_ENSURE(copy->copy.index() < copies.size(), "copy operation names a copy outside the copy table");
      const auto chain = chains.find(copy->tile);
      if (chain != chains.end() &&
          continues(copies[chain->second.index()], copies[copy->copy.index()], roots)) {
        // The chain keeps naming the grown copy, so further copies can join it. `continues` has
        // already checked that this sum fits 32 bits.
        copies[chain->second.index()].bytes += copies[copy->copy.index()].bytes;
        ++merged;
        keep = false;
      } else {
        chains.insert_or_assign(copy->tile, copy->copy);
      }
    } else if (const auto* compute = operation.get_if<BlockOperation::Compute>()) {
      chains.erase(compute->tile);
    } else if (auto* repeat = operation.get_if<BlockOperation::Repeat>()) {
      // The recursive call has its own `chains`, so no chain enters or leaves the body. A merge
      // across that edge would change how often the bytes are copied.
      chains.clear();
      merged += merge_copies(repeat->repeat->body.operations, copies, roots);
    } else {
      chains.clear();
    }
    if (keep) {
      if (kept != position) operations[kept] = std::move(operation);
      ++kept;
    }
  }
  operations.erase(operations.begin() + static_cast<std::ptrdiff_t>(kept), operations.end());
  return merged;
}

void compact_copies(std::vector<BlockOperation>& operations, std::span<const LocalCopy> copies,
                    std::vector<LocalCopy>& compacted) {
  for (BlockOperation& operation : operations) {
    if (auto* copy = operation.get_if<BlockOperation::Copy>()) {
      ZEL_ENSURE(copy->copy.index() < copies.size(), "copy operation names a copy outside the copy table");
      // The size before the append is the position the copy is about to take.
      const auto id = LocalCopyId::from_index(compacted.size());
      ZEL_ENSURE(id.has_value(), "compacted copy table outgrew its ids");
      compacted.push_back(copies[copy->copy.index()]);
      copy->copy = *id;
    } else if (auto* repeat = operation.get_if<BlockOperation::Repeat>()) {
      compact_copies(repeat->repeat->body.operations, copies, compacted);
    }
  }
}

void simplify(graph::TileGraph& graph) {
  const std::vector<graph::BlockValueId> roots = graph::storage_roots(graph.shards);
  const std::size_t merged = merge_copies(graph.body.operations, graph.local_copies, roots);
  if (merged == 0) return;
  // Moved aside because the operations still carry ids into the old table while the new one is
  // being filled.
  const std::vector<LocalCopy> old = std::move(graph.local_copies);
  graph.local_copies.clear();
  compact_copies(graph.body.operations, old, graph.local_copies);
  ZEL_LOG_DEBUG("zel_codegen::low::passes", "merged adjacent mid copies", ZEL_FIELD(merged, merged));
}

}  // namespace zel_codegen::low::passes
