// Zero fills of shard byte ranges, the clears of copy destinations, and the choice of source shards that
// cover a target region.
#include <algorithm>
#include <iterator>
#include <utility>

#include "zel_codegen/low/copy.hpp"
#include "zel_codegen/low/expand/mapping.hpp"
#include "zel_codegen/low/expand/mod.hpp"

namespace zel_codegen::low::expand {

using graph::BlockValue;
using graph::BlockValueId;
using mid::layout::ShardExtent;
using mid::operator_::TileKernelSpec;

namespace {

// Ranges closer than this are cleared by one run together with the gap between them: one more fill launch
// costs more than zeroing the gap.
constexpr std::uint32_t kBridgedGapBytes = 528;

}  // namespace

std::expected<void, ExpansionError> TileGraphBuilder::append_zero_range(
    std::vector<graph::BlockOperation>& operations, BlockValueId id, std::uint32_t offset,
    std::uint32_t bytes, bool padding_only, const graph::WorkProvenance& provenance) {
  const std::uint16_t tile = shard(id).tile;
  ZEL_TRY(graph::KernelRun run,
          kernel_run(provenance, TileKernelSpec{TileKernelSpec::FillZero{offset, bytes, padding_only}}, {},
                     full_view(id)));
  return append_kernel(operations, tile, std::move(run));
}

std::expected<void, ExpansionError> TileGraphBuilder::append_copy_clears(
    std::vector<graph::BlockOperation>& operations, BlockValueId id,
    std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges,
    const graph::WorkProvenance& provenance) {
  if (ranges.empty()) return {};
  bool padding_only = false;
  {
    const BlockValue& record = shard(id);
    // The bytes no logical element occupies: a full-extent copy of the shard onto itself in logical order.
    // The destinations of a batch are mostly alike shards, whose walk the span cache makes once.
    const storage::ShardStorage storage{record.tensor_type->format, record.extents};
    const copy::CopyMapping itself{storage, record.extents, record.extents};
    ZEL_TRY_WITH(
        const std::vector<storage::ByteSpan> padding,
        copy::uncovered_copy_bytes(storage, std::span(&itself, 1), copy::CopyOrder::Semantic, &span_cache),
        ExpansionError::storage);
    padding_only = !padding.empty() && padding.size() == ranges.size();
    for (std::size_t i = 0; padding_only && i < ranges.size(); ++i) {
      padding_only = padding[i].offset == ranges[i].first && padding[i].bytes == ranges[i].second;
    }
  }
  std::uint32_t run_offset = ranges.front().first;
  std::uint32_t run_bytes = ranges.front().second;
  for (const auto& [offset, bytes] : ranges.subspan(1)) {
    // Unsigned 32-bit on purpose: the ranges ascend, so the gap never wraps for a valid list.
    const std::uint32_t gap = offset - (run_offset + run_bytes);
    if (gap > kBridgedGapBytes) {
      ZEL_TRY_VOID(append_zero_range(operations, id, run_offset, run_bytes, padding_only, provenance));
      run_offset = offset;
      run_bytes = bytes;
    } else {
      run_bytes = offset + bytes - run_offset;
    }
  }
  return append_zero_range(operations, id, run_offset, run_bytes, padding_only, provenance);
}

std::expected<std::vector<std::pair<graph::ShardExtents, BlockValueId>>, ExpansionError>
TileGraphBuilder::intersecting_shard_set(std::span<const BlockValueId> candidates,
                                         std::span<const ShardExtent> target,
                                         std::uint16_t preferred_tile) const {
  // Every intersection in candidate order, then ordered by its extents, equal ones in candidate order: a
  // conversion meets millions of them, and a list sorted once (nearly always found sorted already) costs a
  // fraction of a tree that allocates a node for each.
  struct Found {
    graph::ShardExtents extents;
    BlockValueId candidate;
    bool preferred = false;
  };
  std::vector<Found> found;
  for (const BlockValueId candidate : candidates) {
    const BlockValue& record = shard(candidate);
    if (record.extents.size() != target.size()) continue;
    // Most candidates miss the target: reject them before building the intersection.
    const bool overlaps =
        std::ranges::equal(record.extents, target, [](const ShardExtent& a, const ShardExtent& b) {
          return std::max(a.start, b.start) < std::min(a.logical_end, b.logical_end);
        });
    if (!overlaps) continue;
    auto common = mapping::intersect_extents(record.extents, target);
    if (!common) continue;
    found.push_back(Found{std::move(*common), candidate, record.tile == preferred_tile});
  }
  const auto by_extents = [](const Found& a, const Found& b) { return a.extents < b.extents; };
  if (!std::ranges::is_sorted(found, by_extents)) std::ranges::stable_sort(found, by_extents);
  // Per distinct intersection: the first candidate on the preferred tile, else the first candidate. The list
  // takes exactly its room: a region's lists are all held until its copies are planned.
  const auto same_extents = [](const Found& a, const Found& b) { return a.extents == b.extents; };
  std::size_t distinct = found.empty() ? 0 : 1;
  for (std::size_t i = 1; i < found.size(); ++i) distinct += same_extents(found[i - 1], found[i]) ? 0 : 1;
  std::vector<std::pair<graph::ShardExtents, BlockValueId>> result;
  result.reserve(distinct);
  for (auto group = found.begin(); group != found.end();) {
    const auto end = std::find_if(std::next(group), found.end(),
                                  [&](const Found& next) { return !same_extents(next, *group); });
    const auto preferred = std::find_if(group, end, [](const Found& entry) { return entry.preferred; });
    const BlockValueId chosen = preferred != end ? preferred->candidate : group->candidate;
    result.emplace_back(std::move(group->extents), chosen);
    group = end;
  }
  return result;
}

}  // namespace zel_codegen::low::expand
