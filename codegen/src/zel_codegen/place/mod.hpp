// Tile memory placement: every shard of a per-tile program gets a byte address in its tile's memory, in
// standard memory (below 0x80000, 16 KiB elements) or interleaved memory (from 0x80000, 32 KiB elements),
// reusing the storage of groups whose last use is over. Not to be confused with `package::placement`, which
// maps logical tiles to other tile numbers and places no memory.
//
//   Placement, PlacementError    the result and the stage's error (place/error.hpp)
//   alias_sets, analyses         alias groups, iterated repeat groups, requirements, lifetimes (analysis.cpp)
//   AllocationRequest, Arena     the per-tile lifetime-aware first-fit allocator (arena.cpp)
//   place_with_offset            the driver: analyses on the calling thread, then one task per tile
//   (place.cpp)
//
// The union-find representative of an alias group (the shard `zel_platform::DisjointSets::find` returns;
// uniting keeps the first argument's, so the lowest shard of an alias chain built in table order represents
// its group) decides the group order and so the addresses; it is not the storage root that alias links lead
// to.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/graph/shard_addresses.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/place/error.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_platform/disjoint_sets.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::place {

// A half-open address range (start, end) of tile memory.
using AddressPair = std::pair<std::uint32_t, std::uint32_t>;

// The result of placement.
struct Placement {
  // The tile byte address of every placed shard; the members of an alias group share one address.
  low::graph::ShardAddresses shard_addresses;
  // Per tile, the parts of the placement regions that no allocation ever touched, in region order.
  std::vector<std::vector<AddressPair>> tile_auxiliary_ranges;
  ZEL_RECORD(Placement, shard_addresses, tile_auxiliary_ranges)
};

// ---- Analyses ----

// One iterated binding of a projected repeat run: blocks laid out at one stride.
struct IteratedGroup {
  std::vector<low::graph::BlockValueId> inputs;  // block k serves iteration k
  std::uint32_t stride_bytes = 0;
  std::uint32_t alignment = 0;
  std::uint16_t tile = 0;  // the tile of the work list that holds the run
  ZEL_RECORD(IteratedGroup, inputs, stride_bytes, alignment, tile)
};

// What kernels, copies and tile-local exchanges demand of a shard (then of its alias group).
struct Requirement {
  std::uint32_t alignment = 0;   // 0: none
  std::uint32_t tail_bytes = 0;  // readable bytes after the storage
  bool separated = false;        // occupies whole memory elements of its own
  ZEL_RECORD(Requirement, alignment, tail_bytes, separated)
};

// The first and last work step at which a shard (or a member of an alias group) is touched on its tile.
struct Lifetime {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool touched = false;
  ZEL_RECORD(Lifetime, first, last, touched)

  // Widens the lifetime to step `step` (the first touch sets it).
  void touch(std::uint32_t step) noexcept;
};

// Unites every `Alias`/`WritableAlias` shard (first) with its target (second).
[[nodiscard]] std::expected<zel_platform::DisjointSets, PlacementError> alias_sets(
    const low::graph::TileGraph& graph);
// Unites the carried and invariant bindings and the first iterated input with its argument, and appends one
// iterated group per iterated binding of the list's repeat runs, repeat bodies included.
[[nodiscard]] std::expected<void, PlacementError> collect_repeat_constraints(
    const low::LowProgram& program, const low::TileWorkList& work_list, zel_platform::DisjointSets& sets,
    std::vector<IteratedGroup>& groups);
// Raises the requirements (indexed by shard id) that the list's copies and kernel runs impose.
void collect_requirements(const low::LowProgram& program, const low::TileWorkList& work_list,
                          std::vector<Requirement>& requirements);
// Marks both ends of every exchange from a tile to itself separated.
void mark_tile_local_exchanges(const low::graph::TileGraph& graph, std::vector<Requirement>& requirements);
// Whether some exchange of the graph sends from `tile` to `tile` (whose ends then take whole elements).
[[nodiscard]] bool exchanges_within_tile(const low::graph::TileGraph& graph, std::uint16_t tile);
// Per shard: its first and last work step on its tile. Steps count from 1 per tile; program inputs are
// touched at 0 and outputs at their own tile's end; an untouched materialized shard gets (0, 0); an
// untouched unmaterialized one stays untouched.
[[nodiscard]] std::vector<Lifetime> collect_lifetimes(const low::LowProgram& program);
// The storage of one alias group: the largest member's bytes plus the tail, whole elements when separated.
[[nodiscard]] std::expected<std::uint32_t, PlacementError> allocation_bytes(
    const low::LowProgram& program, std::span<const std::uint32_t> members, const Requirement& requirement);

// Everything placement knows before it allocates, shared read-only by the per-tile tasks. Per-group tables
// are indexed by shard id and meaningful at representatives.
struct PlacementAnalysis {
  std::vector<std::uint32_t> representatives;           // per shard
  std::vector<std::uint32_t> group_offsets;             // per shard + 1: where its group's members start
  std::vector<std::uint32_t> group_members;             // every group's members, ascending
  std::vector<Requirement> requirements;                // merged per group
  std::vector<Lifetime> lifetimes;                      // merged per group
  std::vector<IteratedGroup> iterated;                  // in discovery order
  std::vector<std::vector<std::uint32_t>> tile_groups;  // per tile: representatives, ascending
  std::vector<std::vector<std::size_t>> tile_iterated;  // per tile: indices into `iterated`

  // The members of the group represented by `representative`, ascending (empty for a non-representative).
  [[nodiscard]] std::span<const std::uint32_t> members(std::uint32_t representative) const {
    return std::span(group_members)
        .subspan(group_offsets[representative],
                 group_offsets[representative + 1] - group_offsets[representative]);
  }

  // Runs the analyses in placement order; the first failure is returned.
  [[nodiscard]] static std::expected<PlacementAnalysis, PlacementError> create(
      const low::LowProgram& program);
};

// ---- Allocation ----

// One request of a tile: an alias group, or an iterated repeat group laid out as blocks at one stride.
struct AllocationRequest {
  // (representative shard index, byte offset from the request's start) of every alias group placed here.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
  // The per-block stride in interleaved memory of an iterated group with a separated block.
  std::optional<std::uint32_t> interleaved_stride;
  std::uint32_t first = 0;  // first work step (inclusive)
  std::uint32_t last = 0;   // last work step (inclusive)
  std::uint32_t bytes = 0;
  std::uint32_t alignment = 0;  // 0 acts as 1
  mid::layout::MemoryClass memory_class = mid::layout::MemoryClass::Zel21Standard;
  bool separated = false;  // occupies whole memory elements of its own
  ZEL_RECORD(AllocationRequest, blocks, interleaved_stride, first, last, bytes, alignment, memory_class,
             separated)
};

// A live allocation of an arena.
struct ActiveAllocation {
  std::uint32_t last = 0;    // the last step of its request
  std::uint32_t offset = 0;  // start address
  std::uint32_t bytes = 0;   // reserved size
  ZEL_RECORD(ActiveAllocation, last, offset, bytes)
};

// The lifetime-aware first-fit allocator of one tile. An allocation for steps first..last stays reserved
// until a later request starts after step last; `occupied` keeps every range ever handed out.
class Arena {
 public:
  Arena(std::vector<AddressPair> regions, std::uint32_t interleaved_offset);

  // The start address chosen for the request, or none when it fits nowhere (only expiry has happened then).
  [[nodiscard]] std::optional<std::uint32_t> allocate(const AllocationRequest& request);
  // The parts of the regions that no allocation ever covered, region by region in ascending address.
  [[nodiscard]] std::vector<AddressPair> unused_ranges() const;

  [[nodiscard]] const std::vector<AddressPair>& regions() const noexcept { return regions_; }
  [[nodiscard]] const std::vector<AddressPair>& free() const noexcept { return free_; }
  // Live allocations, newest last.
  [[nodiscard]] std::vector<ActiveAllocation> active() const;
  [[nodiscard]] const std::vector<AddressPair>& occupied() const noexcept { return occupied_; }
  [[nodiscard]] std::uint32_t interleaved_offset() const noexcept { return interleaved_offset_; }

 private:
  void expire_before(std::uint32_t first);

  std::vector<AddressPair> regions_;
  std::vector<AddressPair> free_;
  bool ascending_ = false;  // `free_` is sorted (the regions may come in any order)
  // A live allocation and when it was made. The live ones form a heap with the earliest last step on top:
  // a tile's long-lived values (weights used late) stay live across most requests, and expiry takes only
  // what ends instead of looking at all of them each time.
  struct Live {
    ActiveAllocation allocation;
    std::uint64_t made = 0;
  };
  // The heap order: the allocation that ends first on top.
  static bool ends_later(const Live& a, const Live& b) { return a.allocation.last > b.allocation.last; }
  std::vector<Live> live_;
  std::uint64_t made_ = 0;
  std::vector<AddressPair> occupied_;
  std::uint32_t interleaved_offset_ = 0;
};

// The requests of one tile placed all at once, each where nothing placed before it lies at any step of its
// lifetime: what first fit cannot do when an early choice blocks a later request. Interleaved-class requests
// go first (they have one window), then the longest-lived, then the largest; a request that need not be
// separated goes where it splits the fewest wholly free memory elements (also at the top of a free range),
// so that separated requests find whole elements. A request that fits nowhere in that order moves to the
// front and the tile is placed again (a few times at most); then the largest first, and the standard
// requests that only interleaved memory holds first, are tried, each also packed at the lowest address.
struct LifetimePlacement {
  std::vector<std::uint32_t> starts;    // per request, in request order
  std::optional<std::size_t> unplaced;  // the request that fits nowhere; nothing else is meaningful then
  std::vector<AddressPair> unused;      // as `Arena::unused_ranges`
};
[[nodiscard]] LifetimePlacement place_by_lifetimes(std::span<const AddressPair> regions,
                                                   std::uint32_t interleaved_offset,
                                                   std::span<const AllocationRequest> requests);

// ---- Driver ----

// Places every shard of the program: standard-class groups in the data range (when given) or else from
// 0x80000, interleaved-class groups from 0x80000 + `interleaved_offset` up to 0xE7BB0. The offset must be
// below 0x8000; the data range must be non-empty and inside 0x586E0..0x80000. Tiles are placed in parallel;
// the result does not depend on the thread count.
[[nodiscard]] std::expected<Placement, PlacementError> place_with_offset(
    const low::LowProgram& program, std::optional<AddressPair> data_range, std::uint32_t interleaved_offset);

// ---- Verification ----

// Checks a placement of `program` made by `place_with_offset` with these arguments against the analyses;
// returns the first violation as an `Invariant` error (or the analyses' own error). The placement tests run
// it on every placement they make; it needs only the stage's own analyses, so the road can run it as well. A
// group's extent is its allocation bytes from its address.
//   - every materialized shard is placed; the members of a group share its address (iterated blocks aside);
//   - every touched group is aligned to its requirement and lies inside its class's region;
//   - groups whose lifetimes intersect on one tile do not overlap;
//   - a separated group starts on an element boundary and shares no element with a group live with it;
//   - the blocks of an iterated group sit at one stride;
//   - no auxiliary range overlaps a placed group.
[[nodiscard]] std::expected<void, PlacementError> validate_placement(const low::LowProgram& program,
                                                                     const Placement& placement,
                                                                     std::optional<AddressPair> data_range,
                                                                     std::uint32_t interleaved_offset);

}  // namespace zel_codegen::place
