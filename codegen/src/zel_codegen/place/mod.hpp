// Tile memory placement: every shard of a per-tile program gets a byte address in its tile's memory, in
// standard memory (below 0x80000, 16 KiB elements) or interleaved memory (from 0x80000, 32 KiB elements),
// reusing the storage of groups whose last use is over.
//
//   Placement, PlacementError    the result and the stage's error
//   DisjointSets, analyses       alias groups, iterated repeat groups, requirements, lifetimes (analysis.cpp)
//   AllocationRequest, Arena     the per-tile lifetime-aware first-fit allocator (arena.cpp)
//   place_with_offset            the driver: analyses on the calling thread, then one task per tile
//   (place.cpp)
//
// The union-find representative of an alias group (the shard `DisjointSets::find` returns) decides the
// group order and so the addresses; it is not the storage root that alias links lead to.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::place {

using low::graph::BlockValueId;
using mid::layout::MemoryClass;

// A half-open address range (start, end) of tile memory.
using AddressPair = std::pair<std::uint32_t, std::uint32_t>;

// The result of placement.
struct Placement {
  // The tile byte address of every placed shard; the members of an alias group share one address.
  std::map<BlockValueId, std::uint32_t> shard_addresses;
  // Per tile, the parts of the placement regions that no allocation ever touched, in region order.
  std::vector<std::vector<AddressPair>> tile_auxiliary_ranges;
  ZEL_RECORD(Placement, shard_addresses, tile_auxiliary_ranges)
};

struct PlacementError {
  struct Storage {
    storage::StorageError error;
    ZEL_TUPLE(Storage, error)
  };
  struct InvalidAlias {
    std::uint32_t shard = 0;
    ZEL_TUPLE(InvalidAlias, shard)
  };
  struct IncompatibleAlias {
    ZEL_UNIT(IncompatibleAlias)
  };
  struct IteratedOverlap {
    ZEL_UNIT(IteratedOverlap)
  };
  struct IteratedStride {
    ZEL_UNIT(IteratedStride)
  };
  struct OutOfMemory {
    std::uint16_t tile = 0;
    MemoryClass memory_class = MemoryClass::Zel21Standard;  // shown as `class`
    std::uint32_t bytes = 0;
    ZEL_RECORD(OutOfMemory, tile, memory_class, bytes)
    void write_debug(std::string& out) const;
  };
  struct Overflow {
    ZEL_UNIT(Overflow)
  };
  std::variant<Storage, InvalidAlias, IncompatibleAlias, IteratedOverlap, IteratedStride, OutOfMemory,
               Overflow>
      value;
  ZEL_UNION(PlacementError, value)

  void write_display(std::string& out) const;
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
  MemoryClass memory_class = MemoryClass::Zel21Standard;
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
  [[nodiscard]] const std::vector<ActiveAllocation>& active() const noexcept { return active_; }
  [[nodiscard]] const std::vector<AddressPair>& occupied() const noexcept { return occupied_; }
  [[nodiscard]] std::uint32_t interleaved_offset() const noexcept { return interleaved_offset_; }

 private:
  void expire_before(std::uint32_t first);

  std::vector<AddressPair> regions_;
  std::vector<AddressPair> free_;
  std::vector<ActiveAllocation> active_;
  std::vector<AddressPair> occupied_;
  std::uint32_t interleaved_offset_ = 0;
};

}  // namespace zel_codegen::place
