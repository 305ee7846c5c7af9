/*
 * Keeps the free byte ranges of one tile's memory in a list ordered by start and turns requests
 * into allocation records. Both ways of taking memory end in `reserve`, which cuts the taken span
 * out of the one free range that holds it; `allocate` first works out an aligned place and then
 * calls it. First fit means lowest address only while the list stays sorted, so the constructor
 * and `reserve` both sort it again. Nothing gives memory back or merges neighbouring ranges.
 */
#include "zel_codegen/memory.hpp"

#include <algorithm>
#include <bit>
#include <optional>

#include <fmt/format.h>

#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::memory {

using zel_platform::checked_add;

void AddressRange::write_debug(std::string& out) const {
  out += fmt::format("{}..{}", start, end);
}

void MemoryLayoutError::write_display(std::string& out) const {
  std::visit(
      [&out](const auto& error) {
        using E = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<E, Invalid>) {
          out += fmt::format("invalid tile-memory request for {}", error.name);
        } else if constexpr (std::is_same_v<E, Overlap>) {
          out += fmt::format("tile-memory region {} at 0x{:x}..0x{:x} overlaps another allocation",
                             error.name, error.start, error.end);
        } else {
          // Stops the build when the variant gains an alternative that has no message here.
          static_assert(std::is_same_v<E, OutOfMemory>);
          out += fmt::format("no tile-memory range can satisfy {} ({} bytes)", error.name, error.bytes);
        }
      },
      value);
}

namespace {

void sort_by_start(std::vector<AddressRange>& ranges) {
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const AddressRange& a, const AddressRange& b) { return a.start < b.start; });
}

// value rounded up to a multiple of the power of two `alignment`, or none on overflow.
std::optional<std::uint32_t> round_up(std::uint32_t value, std::uint32_t alignment) {
  // Needs a nonzero power of two, which `allocate` checks beforehand. For example 0x1004 at
  // alignment 0x100 becomes 0x1103, and clearing the low eight bits gives 0x1100.
  const auto biased = checked_add<std::uint32_t>(value, alignment - 1);
  if (!biased) return std::nullopt;
  return *biased & ~(alignment - 1);
}

}  // namespace

TileMemoryMap::TileMemoryMap(std::uint32_t start, std::uint32_t end) {
  if (start < end) free_.push_back({start, end});
}

TileMemoryMap::TileMemoryMap(std::vector<AddressRange> free, std::vector<MemoryAllocation> allocations)
    : free_(std::move(free)), allocations_(std::move(allocations)) {
  // Empty and reversed ranges go, since the other methods take each entry to hold at least one
  // byte.
  std::erase_if(free_, [](const AddressRange& range) { return range.start >= range.end; });
  sort_by_start(free_);
}

std::expected<MemoryAllocation, MemoryLayoutError> TileMemoryMap::reserve(std::string name,
                                                                          std::uint32_t start,
                                                                          std::uint32_t end) {
  // Tested before the search, because an empty span inside a free range would otherwise count as
  // held.
  if (start >= end) return std::unexpected(MemoryLayoutError{MemoryLayoutError::Invalid{std::move(name)}});
  const auto holder = std::find_if(free_.begin(), free_.end(), [start, end](const AddressRange& range) {
    return range.start <= start && range.end >= end;
  });
  // Also the answer for a span outside the managed memory or one that crosses two touching free
  // ranges.
  if (holder == free_.end()) {
    return std::unexpected(MemoryLayoutError{MemoryLayoutError::Overlap{std::move(name), start, end}});
  }
  // Copied because the erase invalidates `holder`, while both bounds are still needed for the
  // remainders.
  const AddressRange taken = *holder;
  free_.erase(holder);
  if (taken.start < start) free_.push_back({taken.start, start});
  if (taken.end > end) free_.push_back({end, taken.end});
  // The remainders were appended at the end, so the order must be restored before the next
  // first-fit walk.
  sort_by_start(free_);
  allocations_.push_back({std::move(name), {start, end}, {start, end}});
  return allocations_.back();
}

std::expected<MemoryAllocation, MemoryLayoutError> TileMemoryMap::allocate(const MemoryRequest& request) {
  const auto invalid = [&request] {
    return std::unexpected(MemoryLayoutError{MemoryLayoutError::Invalid{request.name}});
  };
  if (request.bytes == 0 || !std::has_single_bit(request.alignment) ||
      !std::has_single_bit(request.end_alignment) || request.lower >= request.upper) {
    return invalid();
  }
  const auto out_of_memory = [&request] {
    return std::unexpected(MemoryLayoutError{MemoryLayoutError::OutOfMemory{request.name, request.bytes}});
  };
  // The ranges are only read until one is chosen, so the live list serves as the snapshot.
  for (const AddressRange& range : free_) {
    const auto start = round_up(std::max(request.lower, range.start), request.alignment);
    // Giving up at once loses no fit: starts ascend along the list, so a later range would
    // overflow as well.
    if (!start) return invalid();
    const auto end = checked_add<std::uint32_t>(*start, request.bytes);
    if (!end) continue;
    const auto padded_end = checked_add<std::uint32_t>(*end, request.padding);
    if (!padded_end) continue;
    const auto reserved_end = round_up(*padded_end, request.end_alignment);
    if (!reserved_end) return invalid();
    // The padded and rounded end must fit, not just the requested bytes, and the window may end
    // before the free range does.
    if (*reserved_end > std::min(request.upper, range.end)) continue;

    const std::uint32_t chosen_start = *start;
    const std::uint32_t chosen_end = *end;
    const std::uint32_t chosen_reserved_end = *reserved_end;
    // Changes `free_`, so `range` must not be used from here on; both outcomes leave the loop.
    auto reserved = reserve(request.name, chosen_start, chosen_reserved_end);
    if (!reserved) return reserved;
    if (allocations_.empty()) zel_platform::unreachable("reserve records allocation");
    MemoryAllocation& record = allocations_.back();
    // `reserve` recorded the whole reserved span as the range, so it is narrowed here to the
    // requested bytes before the record is returned.
    record.range = {chosen_start, chosen_end};
    record.reserved = {chosen_start, chosen_reserved_end};
    return record;
  }
  return out_of_memory();
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> TileMemoryMap::free_ranges(
    std::uint32_t window_start, std::uint32_t window_end) const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> clipped;
  for (const AddressRange& range : free_) {
    const std::uint32_t start = std::max(range.start, window_start);
    const std::uint32_t end = std::min(range.end, window_end);
    // The strict comparison drops ranges that miss the window or only touch its edge.
    if (start < end) clipped.emplace_back(start, end);
  }
  return clipped;
}

}  // namespace zel_codegen::memory
