// The free-range map of one tile's memory: named exact reservations (`reserve`), aligned first-fit
// allocations with padding and end alignment (`allocate`), and the free ranges clipped to a window
// (`free_ranges`). Independent of shard placement, which keeps its own lifetime-aware arena; the reservation
// of linked code and the self-checks use it.
//
// Every failure leaves the map exactly as it was. Arithmetic never wraps: an overflow while rounding up a
// start or a reserved end is `Invalid`; an overflow of start + bytes or end + padding skips that free range.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zel_platform/record.hpp"

namespace zel_codegen::memory {

// A half-open byte range start..end of tile memory; its debug form is `start..end`.
struct AddressRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const AddressRange&, const AddressRange&) = default;
  friend auto operator<=>(const AddressRange&, const AddressRange&) = default;
  void write_debug(std::string& out) const;
};

// The record of one taken range: what the caller asked for (`range`) and what left the free list
// (`reserved`: the range plus padding, rounded up to the end alignment).
struct MemoryAllocation {
  std::string name;
  AddressRange range;
  AddressRange reserved;
  ZEL_RECORD(MemoryAllocation, name, range, reserved)
};

// One aligned first-fit request inside the window lower..upper (the reserved end stays at or below `upper`).
struct MemoryRequest {
  std::string name;
  std::uint32_t lower = 0;
  std::uint32_t upper = 0;
  std::uint32_t bytes = 0;          // at least 1
  std::uint32_t alignment = 1;      // power of two: the start is a multiple of it
  std::uint32_t end_alignment = 1;  // power of two: the reserved end is a multiple of it
  std::uint32_t padding = 0;        // reserved after start + bytes, before the end alignment
  ZEL_RECORD(MemoryRequest, name, lower, upper, bytes, alignment, end_alignment, padding)
};

struct MemoryLayoutError {
  struct Invalid {
    std::string name;
    ZEL_TUPLE(Invalid, name)
  };
  struct Overlap {
    std::string name;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    ZEL_RECORD(Overlap, name, start, end)
  };
  struct OutOfMemory {
    std::string name;
    std::uint32_t bytes = 0;
    ZEL_RECORD(OutOfMemory, name, bytes)
  };
  std::variant<Invalid, Overlap, OutOfMemory> value;
  ZEL_UNION(MemoryLayoutError, value)

  void write_display(std::string& out) const;
};

class TileMemoryMap {
 public:
  // A map managing the one range start..end, with no allocations.
  TileMemoryMap(std::uint32_t start, std::uint32_t end);
  // A map over a given free list (sorted by start here) and allocation records.
  explicit TileMemoryMap(std::vector<AddressRange> free, std::vector<MemoryAllocation> allocations = {});

  // Takes exactly start..end, which must lie inside one free range.
  [[nodiscard]] std::expected<MemoryAllocation, MemoryLayoutError> reserve(std::string name,
                                                                           std::uint32_t start,
                                                                           std::uint32_t end);
  // Takes the lowest aligned place where the request fits.
  [[nodiscard]] std::expected<MemoryAllocation, MemoryLayoutError> allocate(const MemoryRequest& request);
  // The free ranges clipped to window_start..window_end, empty pieces dropped, in ascending order.
  [[nodiscard]] std::vector<std::pair<std::uint32_t, std::uint32_t>> free_ranges(
      std::uint32_t window_start, std::uint32_t window_end) const;

  [[nodiscard]] const std::vector<AddressRange>& free() const noexcept { return free_; }
  [[nodiscard]] const std::vector<MemoryAllocation>& allocations() const noexcept { return allocations_; }

 private:
  std::vector<AddressRange> free_;
  std::vector<MemoryAllocation> allocations_;
};

}  // namespace zel_codegen::memory
