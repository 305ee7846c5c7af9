// The per-tile arena: expiry of allocations whose last step lies before the new request, then the lowest
// (window, start, free-range index) candidate over the standard window (below 0x80000) and the interleaved
// window (from 0x80000, plus the interleaved offset for interleaved-class requests).
#include <algorithm>
#include <bit>
#include <tuple>

#include "zel_codegen/place/mod.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::place {

using mid::layout::MemoryClass;

namespace {

using zel_platform::checked_add;
using zel_platform::checked_align_up;
using zel_platform::checked_mul;
using zel_platform::TILE_MEMORY_ELEMENT_SIZE;
using zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE;
using zel_platform::ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE;

struct Candidate {
  std::uint8_t window = 0;  // 0 standard, 1 interleaved
  std::uint32_t start = 0;
  std::size_t free_index = 0;
  std::uint32_t end = 0;

  [[nodiscard]] bool before(const Candidate& other) const {
    return std::tie(window, start, free_index) < std::tie(other.window, other.start, other.free_index);
  }
};

// The candidate of size `size` at the lowest multiple of `alignment` in window_start..window_end, if any.
std::optional<Candidate> fit(std::uint8_t window, std::size_t free_index, std::uint32_t window_start,
                             std::uint32_t window_end, std::uint32_t alignment,
                             std::optional<std::uint32_t> size) {
  if (!size || !std::has_single_bit(alignment)) return std::nullopt;
  const auto start = checked_align_up(window_start, alignment);
  if (!start) return std::nullopt;
  const auto end = checked_add(*start, *size);
  if (!end || *end > window_end) return std::nullopt;
  return Candidate{window, *start, free_index, *end};
}

void sort_ranges(std::vector<AddressPair>& ranges) {
  std::sort(ranges.begin(), ranges.end());
}

}  // namespace

Arena::Arena(std::vector<AddressPair> regions, std::uint32_t interleaved_offset)
    : regions_(std::move(regions)), free_(regions_), interleaved_offset_(interleaved_offset) {}

void Arena::expire_before(std::uint32_t first) {
  bool released = false;
  std::erase_if(active_, [&](const ActiveAllocation& allocation) {
    if (allocation.last >= first) return false;
    // offset + bytes was checked when the allocation was made.
    free_.emplace_back(allocation.offset, allocation.offset + allocation.bytes);
    released = true;
    return true;
  });
  if (!released) return;
  sort_ranges(free_);
  std::vector<AddressPair> merged;
  merged.reserve(free_.size());
  for (const AddressPair& range : free_) {
    if (!merged.empty() && merged.back().second == range.first) {
      merged.back().second = range.second;
    } else {
      merged.push_back(range);
    }
  }
  free_ = std::move(merged);
}

std::optional<std::uint32_t> Arena::allocate(const AllocationRequest& request) {
  expire_before(request.first);

  const bool standard_class = request.memory_class == MemoryClass::Zel21Standard;
  const std::uint32_t plain_alignment = std::max<std::uint32_t>(request.alignment, 1);
  // Standard window: separated requests take whole 16 KiB elements.
  const std::uint32_t standard_alignment =
      request.separated ? std::max(request.alignment, TILE_MEMORY_ELEMENT_SIZE) : plain_alignment;
  const std::optional<std::uint32_t> standard_size =
      request.separated ? checked_align_up(request.bytes, TILE_MEMORY_ELEMENT_SIZE)
                        : std::optional<std::uint32_t>(request.bytes);
  // Interleaved window: separated requests take whole 32 KiB elements; an iterated group with an interleaved
  // stride takes one stride per block.
  const std::uint32_t interleaved_alignment =
      request.separated ? std::max(request.alignment, ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE)
                        : plain_alignment;
  std::optional<std::uint32_t> interleaved_size;
  if (request.interleaved_stride) {
    if (zel_platform::fits_in<std::uint32_t>(request.blocks.size())) {
      interleaved_size =
          checked_mul(static_cast<std::uint32_t>(request.blocks.size()), *request.interleaved_stride);
    }
  } else if (request.separated) {
    interleaved_size = checked_align_up(request.bytes, ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE);
  } else {
    interleaved_size = request.bytes;
  }
  const std::uint32_t interleaved_floor =
      standard_class ? ZEL21_INTERLEAVED_MEMORY_BASE
                     : checked_add(ZEL21_INTERLEAVED_MEMORY_BASE, interleaved_offset_).value_or(0xFFFFFFFF);

  std::optional<Candidate> best;
  const auto consider = [&best](std::optional<Candidate> candidate) {
    if (candidate && (!best || candidate->before(*best))) best = candidate;
  };
  for (std::size_t index = 0; index < free_.size(); ++index) {
    const auto [start, end] = free_[index];
    if (standard_class) {
      consider(fit(0, index, start, std::min(end, ZEL21_INTERLEAVED_MEMORY_BASE), standard_alignment,
                   standard_size));
    }
    consider(fit(1, index, std::max(start, interleaved_floor), end, interleaved_alignment, interleaved_size));
  }
  if (!best) return std::nullopt;

  const auto [range_start, range_end] = free_[best->free_index];
  free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best->free_index));
  if (range_start < best->start) free_.emplace_back(range_start, best->start);
  if (best->end < range_end) free_.emplace_back(best->end, range_end);
  sort_ranges(free_);
  active_.push_back({request.last, best->start, best->end - best->start});
  occupied_.emplace_back(best->start, best->end);
  return best->start;
}

std::vector<AddressPair> Arena::unused_ranges() const {
  std::vector<AddressPair> covered = occupied_;
  sort_ranges(covered);
  std::vector<AddressPair> merged;
  merged.reserve(covered.size());
  for (const AddressPair& range : covered) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  std::vector<AddressPair> unused;
  for (const auto& [region_start, region_end] : regions_) {
    std::uint32_t cursor = region_start;
    // The first merged range that ends after the region starts.
    auto it = std::lower_bound(
        merged.begin(), merged.end(), region_start,
        [](const AddressPair& range, std::uint32_t address) { return range.second <= address; });
    for (; it != merged.end() && it->first < region_end; ++it) {
      if (it->first > cursor) unused.emplace_back(cursor, it->first);
      cursor = std::max(cursor, it->second);
    }
    if (cursor < region_end) unused.emplace_back(cursor, region_end);
  }
  return unused;
}

}  // namespace zel_codegen::place
