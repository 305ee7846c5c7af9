// The placement driver: the analyses on the calling thread, then one task per tile that turns the tile's
// iterated groups and alias groups into requests, sorts them and hands them to the tile's arena.
#include <algorithm>
#include <bit>
#include <chrono>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "zel_codegen/place/detail.hpp"
#include "zel_codegen/place/mod.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/log.hpp"
#include "zel_platform/pool.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::place {

using low::LowProgram;
using low::graph::BlockValueId;
using low::graph::ShardAddresses;
using low::graph::TileGraph;
using mid::layout::MemoryClass;

namespace {

using low::graph::BlockValue;
using zel_platform::checked_add;
using zel_platform::checked_align_up;
using zel_platform::checked_mul;
using zel_platform::TILE_MEMORY_ELEMENT_SIZE;
using zel_platform::ZEL21_APPLICATION_MEMORY_LIMIT;
using zel_platform::ZEL21_DATA_BASE;
using zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE;
using zel_platform::ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE;

constexpr std::string_view kTarget = "zel_codegen::place";

using detail::fail;
using detail::memory_class_of;
// Besides arithmetic that leaves 32 bits, this error also reports a tile index above 0xFFFF, an
// alignment that is not a power of two and an interleaved offset of a whole element or more.
std::unexpected<PlacementError> overflow() {
  return fail(PlacementError::Overflow{});
}

// The size that `group_alignment` raises a separated group's alignment to: 16 KiB for standard
// memory, 32 KiB for interleaved memory.
std::uint32_t element_size(MemoryClass memory_class) {
  return memory_class == MemoryClass::Zel21Interleaved ? ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE
                                                       : TILE_MEMORY_ELEMENT_SIZE;
}

// What one tile contributes to the placement.
struct TilePlacement {
  // One entry per group member rather than per group, so the members of an alias group repeat the
  // same address here.
  std::vector<std::pair<BlockValueId, std::uint32_t>> addresses;
  std::vector<AddressPair> unused;
};

// Holds only references, so the program, analysis and regions must outlive it. Its methods are
// const and keep their working state in locals, which lets all tile tasks share one instance
// without locking.
class TilePlacer {
 public:
  TilePlacer(const LowProgram& program, const PlacementAnalysis& analysis,
             const std::vector<AddressPair>& regions, std::uint32_t interleaved_offset)
      : program_(program),
        graph_(program.graph()),
        analysis_(analysis),
        regions_(regions),
        interleaved_offset_(interleaved_offset) {}

  std::expected<TilePlacement, PlacementError> place(std::size_t tile) const;

 private:
  // Members are ascending, so this is the group's lowest shard. The argument must be a
  // representative: any other shard has an empty member list, and `front()` on that is undefined.
  [[nodiscard]] const BlockValue& first_member(std::uint32_t representative) const {
    return graph_.shards[analysis_.members(representative).front()];
  }
  // The group's alignment, raised to its class's element size when it must be separated.
  [[nodiscard]] std::uint32_t group_alignment(std::uint32_t representative) const {
    const Requirement& requirement = analysis_.requirements[representative];
    // May be 0, meaning no demand; the callers raise it or treat it as 1.
    if (!requirement.separated) return requirement.alignment;
    return std::max(requirement.alignment, element_size(memory_class_of(first_member(representative))));
  }
  std::expected<AllocationRequest, PlacementError> iterated_request(const IteratedGroup& group) const;
  std::expected<AllocationRequest, PlacementError> group_request(std::uint32_t representative) const;

  const LowProgram& program_;
  const TileGraph& graph_;
  const PlacementAnalysis& analysis_;
  const std::vector<AddressPair>& regions_;
  std::uint32_t interleaved_offset_;
};

// Folds all blocks of an iterated group into one request, so that block k lies k strides after the
// start. The stride is the largest of the group's own stride and every block's allocation size,
// rounded up to the strictest alignment. With a stride of 2048, alignment 64 and 8 blocks of which
// the largest needs 2056 bytes, the stride becomes 2112, the offsets 0, 2112, 4224 and so on, and
// the request 16896 bytes.
std::expected<AllocationRequest, PlacementError> TilePlacer::iterated_request(
    const IteratedGroup& group) const {
  AllocationRequest request;
  // The first block's class stands for the whole request, so the group must have at least one
  // input.
  request.memory_class = memory_class_of(graph_.shard(group.inputs.front()));
  std::vector<std::uint32_t> roots;
  roots.reserve(group.inputs.size());
  std::uint32_t alignment = group.alignment;
  std::uint32_t stride = group.stride_bytes;
  for (const BlockValueId input : group.inputs) {
    const std::uint32_t root = analysis_.representatives[input.index()];
    roots.push_back(root);
    // One separated block makes the whole request separated, because the blocks are allocated as a
    // single range.
    request.separated = request.separated || analysis_.requirements[root].separated;
    alignment = std::max(alignment, group_alignment(root));
    ZEL_TRY(const std::uint32_t bytes,
            allocation_bytes(program_, analysis_.members(root), analysis_.requirements[root]));
    // A block's allocation can exceed the declared stride, for instance through its tail bytes;
    // without widening, it would run into the next block.
    stride = std::max(stride, bytes);
  }
  // Alignment 0 means no demand and becomes 1 for the rounding.
  const std::uint32_t unit = std::max<std::uint32_t>(alignment, 1);
  if (!std::has_single_bit(unit)) return overflow();
  const auto aligned_stride = checked_align_up(stride, unit);
  if (!aligned_stride || !zel_platform::fits_in<std::uint32_t>(roots.size())) return overflow();
  // The padding after the last block is counted too: the size is the stride times the number of
  // blocks.
  const auto bytes = checked_mul(*aligned_stride, static_cast<std::uint32_t>(roots.size()));
  if (!bytes) return overflow();
  request.bytes = *bytes;
  request.blocks.reserve(roots.size());
  for (std::uint32_t index = 0; index < roots.size(); ++index) {
    const auto offset = checked_mul(*aligned_stride, index);
    if (!offset) return overflow();
    // The position in `blocks` is the iteration index. `place` multiplies that position by the
    // interleaved stride, so the order must stay that of the inputs.
    request.blocks.emplace_back(roots[index], *offset);
  }
  // The hull of the blocks' lifetimes, over the blocks that are used at all.
  bool touched = false;
  for (const std::uint32_t root : roots) {
    const Lifetime& lifetime = analysis_.lifetimes[root];
    if (!lifetime.touched) continue;
    // The first touched block sets both ends; taking the minimum with the initial 0 would stretch
    // every lifetime back to step 0. Blocks live over 5..9 and 7..12 give 5..12, and if no block
    // is touched the request stays at 0..0.
    request.first = touched ? std::min(request.first, lifetime.first) : lifetime.first;
    request.last = touched ? std::max(request.last, lifetime.last) : lifetime.last;
    touched = true;
  }
  // A standard request may end up in interleaved memory, where elements are twice as large. At a
  // 16 KiB stride two separated blocks would share one 32 KiB element there, so a second stride
  // rounded up to 32 KiB is kept for that case.
  if (request.separated) {
    const auto interleaved_stride = checked_align_up(*aligned_stride, ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE);
    if (!interleaved_stride) return overflow();
    request.interleaved_stride = *interleaved_stride;
  }
  request.alignment = alignment;
  return request;
}

// Turns a single alias group into a request with one block at offset 0. Its alignment is at least
// 4 bytes, even when the group demands none.
std::expected<AllocationRequest, PlacementError> TilePlacer::group_request(
    std::uint32_t representative) const {
  const Requirement& requirement = analysis_.requirements[representative];
  const Lifetime& lifetime = analysis_.lifetimes[representative];
  ZEL_TRY(const std::uint32_t bytes,
          allocation_bytes(program_, analysis_.members(representative), requirement));
  return AllocationRequest{.blocks = {{representative, 0}},
                           .interleaved_stride = std::nullopt,
                           .first = lifetime.first,
                           .last = lifetime.last,
                           .bytes = bytes,
                           .alignment = std::max<std::uint32_t>(group_alignment(representative), 4),
                           .memory_class = memory_class_of(first_member(representative)),
                           .separated = requirement.separated};
}

// Builds the tile's requests, sorts them, finds a start for each and then spreads every start over
// the blocks and their alias members. `starts` runs parallel to the sorted `requests`, so the
// requests must not be reordered after the sort.
std::expected<TilePlacement, PlacementError> TilePlacer::place(std::size_t tile) const {
  // Tile numbers are 16 bits wide; this check keeps the narrowing cast in the error path lossless.
  if (tile > 0xFFFF) return overflow();
  const auto& iterated_indices = analysis_.tile_iterated[tile];
  std::vector<std::uint32_t> iterated_roots;
  for (const std::size_t index : iterated_indices) {
    for (const BlockValueId input : analysis_.iterated[index].inputs) {
      iterated_roots.push_back(analysis_.representatives[input.index()]);
    }
  }
  // Sorting brings duplicates together for the check below and is also what the later
  // `binary_search` relies on.
  std::sort(iterated_roots.begin(), iterated_roots.end());
  // A group has one address, so it cannot serve as two blocks at different offsets. Roots 7, 12, 7
  // sort to 7, 7, 12 and fail here.
  if (std::adjacent_find(iterated_roots.begin(), iterated_roots.end()) != iterated_roots.end()) {
    return fail(PlacementError::IteratedOverlap{});
  }

  std::vector<AllocationRequest> requests;
  requests.reserve(iterated_indices.size() + analysis_.tile_groups[tile].size());
  for (const std::size_t index : iterated_indices) {
    ZEL_TRY(AllocationRequest request, iterated_request(analysis_.iterated[index]));
    requests.push_back(std::move(request));
  }
  for (const std::uint32_t representative : analysis_.tile_groups[tile]) {
    // Untouched groups get no request and therefore no address, unless they are a block of an
    // iterated group, which needs its slot to keep the stride.
    if (!analysis_.lifetimes[representative].touched) continue;
    // Groups that serve as iterated blocks already have storage in their iterated request; a
    // second one would give them two addresses.
    if (std::binary_search(iterated_roots.begin(), iterated_roots.end(), representative)) continue;
    ZEL_TRY(AllocationRequest request, group_request(representative));
    requests.push_back(std::move(request));
  }
  // Earliest first; interleaved before standard; then the hardest to fit.
  std::stable_sort(requests.begin(), requests.end(),
                   [](const AllocationRequest& a, const AllocationRequest& b) {
                     const auto key = [](const AllocationRequest& r) {
                       // The first step must lead the key: the arena releases allocations that end
                       // before the current request starts, so a request with an earlier start
                       // coming later could find its space already reused. False sorts before
                       // true, which puts interleaved requests first, and the complement turns
                       // ascending order into largest first: ~64 is less than ~4. Full ties keep
                       // the order in which the requests were built.
                       return std::make_tuple(r.first, r.memory_class != MemoryClass::Zel21Interleaved,
                                              ~r.alignment, ~r.bytes, r.last);
                     };
                     return key(a) < key(b);
                   });

  TilePlacement placed;
  std::vector<std::uint32_t> starts;
  starts.reserve(requests.size());
  bool laid_out_again = false;
  Arena arena(regions_, interleaved_offset_);
  for (const AllocationRequest& request : requests) {
    const std::optional<std::uint32_t> start = arena.allocate(request);
    if (start) {
      starts.push_back(*start);
      continue;
    }
    // First fit committed early to places that block this request; the tile is laid out again with every
    // lifetime known. Only a tile that first fit cannot place is laid out differently.
    LifetimePlacement retried = place_by_lifetimes(regions_, interleaved_offset_, requests);
    // The second layout covers all requests, so it replaces the starts found so far as a whole and
    // the loop ends.
    if (!retried.unplaced) {
      starts = std::move(retried.starts);
      placed.unused = std::move(retried.unused);
      laid_out_again = true;
      break;
    }
    const auto tile_number = static_cast<std::uint16_t>(tile);
    // The log and the error describe the request at which first fit stopped, which may differ from
    // the one the second layout could not place.
    ZEL_LOG_ERROR(kTarget, "tile allocation does not fit", ZEL_FIELD(tile, tile_number),
                  ZEL_FIELD_DEBUG(class, request.memory_class), ZEL_FIELD(bytes, request.bytes),
                  ZEL_FIELD(alignment, request.alignment), ZEL_FIELD(first, request.first),
                  ZEL_FIELD(last, request.last), ZEL_FIELD_DEBUG(free, arena.free()),
                  ZEL_FIELD_DEBUG(active, arena.active()),
                  ZEL_FIELD_DEBUG(tensor_type, first_member(request.blocks.front().first).tensor_type));
    return fail(PlacementError::OutOfMemory{tile_number, request.memory_class, request.bytes});
  }
  // After a second layout the arena's record no longer matches the addresses in use, so its unused
  // ranges count only when first fit placed everything.
  if (!laid_out_again) placed.unused = arena.unused_ranges();
  for (std::size_t position = 0; position < requests.size(); ++position) {
    const AllocationRequest& request = requests[position];
    const std::uint32_t start = starts[position];
    // The address decides here, not the memory class: a standard request that landed at or above
    // the interleaved base uses the wider stride as well.
    const bool interleaved_blocks = start >= ZEL21_INTERLEAVED_MEMORY_BASE && request.interleaved_stride;
    for (std::uint32_t index = 0; index < request.blocks.size(); ++index) {
      const auto& [representative, stored_offset] = request.blocks[index];
      std::optional<std::uint32_t> offset = stored_offset;
      if (interleaved_blocks) offset = checked_mul(*request.interleaved_stride, index);
      const auto address = offset ? checked_add(start, *offset) : std::nullopt;
      if (!address) return overflow();
      for (const std::uint32_t member : analysis_.members(representative)) {
        placed.addresses.emplace_back(BlockValueId(member), *address);
      }
    }
  }
  return placed;
}

}  // namespace

// Validates the arguments, runs the analyses once, places the tiles in parallel and merges their
// results on the calling thread, so the tasks never write to the shared address table.
std::expected<Placement, PlacementError> place_with_offset(const LowProgram& program,
                                                           std::optional<AddressPair> data_range,
                                                           std::uint32_t interleaved_offset) {
  const auto started = std::chrono::steady_clock::now();
  if (interleaved_offset >= ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE) return overflow();
  if (data_range && (data_range->first >= data_range->second || data_range->first < ZEL21_DATA_BASE ||
                     data_range->second > ZEL21_INTERLEAVED_MEMORY_BASE)) {
    // An empty, reversed or out-of-bounds data range is reported as out of memory on tile 0 with 0
    // bytes, before any analysis runs.
    return fail(PlacementError::OutOfMemory{0, MemoryClass::Zel21Standard, 0});
  }
  ZEL_TRY(const PlacementAnalysis analysis, PlacementAnalysis::create(program));

  std::vector<AddressPair> regions;
  // The data range comes first, and the unused ranges of each tile follow this region order.
  // Without it, the interleaved region is the only one and takes standard groups too.
  if (data_range) regions.push_back(*data_range);
  regions.emplace_back(ZEL21_INTERLEAVED_MEMORY_BASE, ZEL21_APPLICATION_MEMORY_LIMIT);
  const TileGraph& graph = program.graph();
  const TilePlacer placer(program, analysis, regions, interleaved_offset);
  ZEL_TRY(std::vector<TilePlacement> tiles,
          zel_platform::pool::try_map_indices(graph.tile_count,
                                              [&placer](std::size_t tile) { return placer.place(tile); }));

  Placement placement{.shard_addresses = ShardAddresses(graph.shards.size()), .tile_auxiliary_ranges = {}};
  placement.tile_auxiliary_ranges.reserve(tiles.size());
  for (TilePlacement& tile : tiles) {
    // Every shard belongs to one group of one tile, so no tile overwrites another's address.
    for (const auto& [shard, address] : tile.addresses) placement.shard_addresses.assign(shard, address);
    // Appended in tile order, so the index into the auxiliary ranges is the tile number.
    placement.tile_auxiliary_ranges.push_back(std::move(tile.unused));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
          .count();
  ZEL_LOG_DEBUG(kTarget, "placed tile storage", ZEL_FIELD(tiles, graph.tile_count),
                ZEL_FIELD(shards, graph.shards.size()),
                ZEL_FIELD(elapsed_us, static_cast<std::uint64_t>(elapsed)));
  return placement;
}

}  // namespace zel_codegen::place
