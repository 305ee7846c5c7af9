// The per-tile arena: expiry of allocations whose last step lies before the new request, then the lowest
// (window, start, free-range index) candidate over the standard window (below 0x80000) and the interleaved
// window (from 0x80000, plus the interleaved offset for interleaved-class requests).
#include <algorithm>
#include <bit>
#include <iterator>
#include <numeric>
#include <span>
#include <tuple>
#include <vector>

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
  std::uint8_t window = 0;   // 0 standard, 1 interleaved
  std::uint32_t broken = 0;  // wholly free memory elements it splits (counted only when keeping them)
  std::uint32_t start = 0;
  std::size_t free_index = 0;
  std::uint32_t end = 0;

  [[nodiscard]] bool before(const Candidate& other) const {
    return std::tie(window, broken, start, free_index) <
           std::tie(other.window, other.broken, other.start, other.free_index);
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
  return Candidate{window, 0, *start, free_index, *end};
}

// The candidate of size `size` at the highest multiple of `alignment` in window_start..window_end, if any.
std::optional<Candidate> fit_top(std::uint8_t window, std::size_t free_index, std::uint32_t window_start,
                                 std::uint32_t window_end, std::uint32_t alignment, std::uint32_t size) {
  if (!std::has_single_bit(alignment) || window_end < size) return std::nullopt;
  const std::uint32_t start = (window_end - size) & ~(alignment - 1);
  if (start < window_start) return std::nullopt;
  return Candidate{window, 0, start, free_index, start + size};
}

// How many memory elements of `element` bytes that lie wholly inside free..free_end the range start..end
// touches.
std::uint32_t split_elements(std::uint32_t start, std::uint32_t end, std::uint32_t free,
                             std::uint32_t free_end, std::uint32_t element) {
  if (start >= end) return 0;
  const std::uint64_t size = element;
  // Whole elements of the free range: [first_whole, last_whole).
  const std::uint64_t first_whole = (std::uint64_t{free} + size - 1) / size * size;
  const std::uint64_t last_whole = std::uint64_t{free_end} / size * size;
  // Elements the range touches: [first_touched, last_touched).
  const std::uint64_t first_touched = std::uint64_t{start} / size * size;
  const std::uint64_t last_touched = (std::uint64_t{end} + size - 1) / size * size;
  const std::uint64_t low = std::max(first_whole, first_touched);
  const std::uint64_t high = std::min(last_whole, last_touched);
  return high > low ? static_cast<std::uint32_t>((high - low) / size) : 0;
}

void sort_ranges(std::vector<AddressPair>& ranges) {
  std::sort(ranges.begin(), ranges.end());
}

// The place for `request` in the free ranges `free`: the smallest (window, split whole elements, start,
// free-range index), where split elements count only with `keep_elements` and then concern only requests
// that take no whole elements themselves; those also try the top of every free range. `ascending` says the
// ranges are sorted, which lets the scan stop once nothing further can win.
std::optional<Candidate> best_place(const AllocationRequest& request, std::span<const AddressPair> free,
                                    std::uint32_t interleaved_offset, bool keep_elements, bool ascending) {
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
                     : checked_add(ZEL21_INTERLEAVED_MEMORY_BASE, interleaved_offset).value_or(0xFFFFFFFF);

  const bool splits = keep_elements && !request.separated && !request.interleaved_stride;
  std::optional<Candidate> best;
  const auto consider = [&](std::optional<Candidate> candidate, std::uint32_t free_start,
                            std::uint32_t free_end, std::uint32_t element) {
    if (!candidate) return;
    if (splits)
      candidate->broken = split_elements(candidate->start, candidate->end, free_start, free_end, element);
    if (!best || candidate->before(*best)) best = candidate;
  };
  for (std::size_t index = 0; index < free.size(); ++index) {
    const auto [start, end] = free[index];
    // Without split elements a window's candidate sits at its free range's aligned start, which never falls
    // as ascending ranges rise: the first candidate of a window is its best, a standard one is the best of
    // all, and an interleaved one can only be beaten by a standard one from a range that starts low enough.
    // A tile that holds many long-lived values has many free ranges.
    if (ascending && !splits && best &&
        (best->window == 0 || !standard_class || start > ZEL21_INTERLEAVED_MEMORY_BASE))
      break;
    if (standard_class) {
      const std::uint32_t standard_end = std::min(end, ZEL21_INTERLEAVED_MEMORY_BASE);
      consider(fit(0, index, start, standard_end, standard_alignment, standard_size), start, standard_end,
               TILE_MEMORY_ELEMENT_SIZE);
      if (splits) {
        consider(fit_top(0, index, start, standard_end, standard_alignment, request.bytes), start,
                 standard_end, TILE_MEMORY_ELEMENT_SIZE);
      }
    }
    const std::uint32_t interleaved_start = std::max(start, interleaved_floor);
    const std::uint32_t element_start = std::max(start, ZEL21_INTERLEAVED_MEMORY_BASE);
    consider(fit(1, index, interleaved_start, end, interleaved_alignment, interleaved_size), element_start,
             end, ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE);
    if (splits) {
      consider(fit_top(1, index, interleaved_start, end, interleaved_alignment, request.bytes), element_start,
               end, ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE);
    }
  }
  return best;
}

// The parts of `regions` (in order) that no range of `occupied` covers, each region in ascending address.
std::vector<AddressPair> uncovered(std::span<const AddressPair> regions, std::vector<AddressPair> occupied) {
  sort_ranges(occupied);
  std::vector<AddressPair> merged;
  merged.reserve(occupied.size());
  for (const AddressPair& range : occupied) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  std::vector<AddressPair> unused;
  for (const auto& [region_start, region_end] : regions) {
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

}  // namespace

Arena::Arena(std::vector<AddressPair> regions, std::uint32_t interleaved_offset)
    : regions_(std::move(regions)),
      free_(regions_),
      ascending_(std::ranges::is_sorted(free_)),
      interleaved_offset_(interleaved_offset) {}

void Arena::expire_before(std::uint32_t first) {
  // Nothing expires before the earliest last step of the live allocations: most requests start at a step
  // that frees nothing.
  if (live_.empty() || first <= live_.front().allocation.last) return;
  while (!live_.empty() && live_.front().allocation.last < first) {
    std::ranges::pop_heap(live_, ends_later);
    const ActiveAllocation& allocation = live_.back().allocation;
    // offset + bytes was checked when the allocation was made.
    free_.emplace_back(allocation.offset, allocation.offset + allocation.bytes);
    live_.pop_back();
  }
  sort_ranges(free_);
  ascending_ = true;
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
  const std::optional<Candidate> best = best_place(request, free_, interleaved_offset_, false, ascending_);
  if (!best) return std::nullopt;

  // The range's remainders take its place, which keeps the list ascending but for ranges that the taken
  // one contains (empty ones); those, and a list not yet sorted, are sorted as a whole.
  const auto [range_start, range_end] = free_[best->free_index];
  const auto taken = free_.begin() + static_cast<std::ptrdiff_t>(best->free_index);
  if (range_start < best->start) {
    *taken = {range_start, best->start};
    if (best->end < range_end) free_.insert(std::next(taken), {best->end, range_end});
  } else if (best->end < range_end) {
    *taken = {best->end, range_end};
  } else {
    free_.erase(taken);
  }
  if (!ascending_ || !std::ranges::is_sorted(free_)) sort_ranges(free_);
  ascending_ = true;
  live_.push_back(Live{{request.last, best->start, best->end - best->start}, made_++});
  std::ranges::push_heap(live_, ends_later);
  occupied_.emplace_back(best->start, best->end);
  return best->start;
}

std::vector<ActiveAllocation> Arena::active() const {
  std::vector<Live> live = live_;
  std::ranges::sort(live, {}, &Live::made);
  std::vector<ActiveAllocation> active;
  active.reserve(live.size());
  for (const Live& entry : live) active.push_back(entry.allocation);
  return active;
}

std::vector<AddressPair> Arena::unused_ranges() const {
  return uncovered(regions_, occupied_);
}

namespace {

// The requests placed one by one in `order`, each where nothing placed before it lies at any step of its
// lifetime: where it splits the fewest whole elements with `keep_elements`, else at the lowest address.
LifetimePlacement place_in_order(std::span<const AddressPair> regions, std::uint32_t interleaved_offset,
                                 std::span<const AllocationRequest> requests,
                                 std::span<const std::size_t> order, bool keep_elements) {
  LifetimePlacement placement;
  placement.starts.assign(requests.size(), 0);
  std::vector<std::size_t> placed;
  placed.reserve(requests.size());
  std::vector<AddressPair> ends(requests.size());
  std::vector<AddressPair> busy;
  std::vector<AddressPair> free;
  for (const std::size_t index : order) {
    const AllocationRequest& request = requests[index];
    // The address ranges held at some step of this request's lifetime.
    busy.clear();
    for (const std::size_t other : placed) {
      const AllocationRequest& held = requests[other];
      if (held.first <= request.last && request.first <= held.last && ends[other].first < ends[other].second)
        busy.push_back(ends[other]);
    }
    free = uncovered(regions, busy);
    std::sort(free.begin(), free.end());
    const std::optional<Candidate> best = best_place(request, free, interleaved_offset, keep_elements, true);
    if (!best) {
      placement.unplaced = index;
      return placement;
    }
    placement.starts[index] = best->start;
    ends[index] = {best->start, best->end};
    placed.push_back(index);
  }
  std::vector<AddressPair> occupied;
  occupied.reserve(ends.size());
  for (const AddressPair& range : ends) {
    if (range.first < range.second) occupied.push_back(range);
  }
  placement.unused = uncovered(regions, std::move(occupied));
  return placement;
}

// How many times a request that fits nowhere is moved to the front before the tile is given up.
constexpr int kPromotions = 8;

// Whether the standard window of `regions` cannot hold `request`, a standard-class request, so that it must
// go to interleaved memory.
bool spills(const AllocationRequest& request, std::span<const AddressPair> regions) {
  if (request.memory_class != MemoryClass::Zel21Standard) return false;
  const std::optional<std::uint32_t> bytes =
      request.separated ? checked_align_up(request.bytes, TILE_MEMORY_ELEMENT_SIZE) : request.bytes;
  return !bytes || std::none_of(regions.begin(), regions.end(), [&](const AddressPair& region) {
    const std::uint32_t end = std::min(region.second, ZEL21_INTERLEAVED_MEMORY_BASE);
    return region.first < end && *bytes <= end - region.first;
  });
}

}  // namespace

LifetimePlacement place_by_lifetimes(std::span<const AddressPair> regions, std::uint32_t interleaved_offset,
                                     std::span<const AllocationRequest> requests) {
  // Interleaved-class requests have one window only; then the longest-lived, then the largest.
  std::vector<std::size_t> order(requests.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto key = [&](const AllocationRequest& r) {
      return std::make_tuple(r.memory_class != MemoryClass::Zel21Interleaved, ~(r.last - r.first), ~r.bytes);
    };
    return key(requests[a]) < key(requests[b]);
  });
  LifetimePlacement placement = place_in_order(regions, interleaved_offset, requests, order, true);
  // One order can fail where another succeeds: of two values that the standard window cannot hold at once,
  // the one placed first takes it even when only the other one leaves room in interleaved memory. The request
  // that fits nowhere moves to the front and the tile is placed again, a few times at most.
  for (int round = 0; round < kPromotions && placement.unplaced; ++round) {
    const auto unplaced = std::find(order.begin(), order.end(), *placement.unplaced);
    if (unplaced == order.begin()) break;  // it fits nowhere even alone
    std::rotate(order.begin(), unplaced, unplaced + 1);
    placement = place_in_order(regions, interleaved_offset, requests, order, true);
  }
  if (!placement.unplaced) return placement;
  // Values live at once may still fit side by side in an order their lifetimes do not suggest: the largest
  // first, or first the standard values that only interleaved memory holds, which alone may use its bottom
  // below the interleaved offset. Each order is tried keeping whole elements, then packed at the lowest
  // address; the first that places everything wins, else the refusal above stands.
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return requests[a].bytes > requests[b].bytes; });
  std::vector<std::size_t> spilled_first = order;
  std::stable_partition(spilled_first.begin(), spilled_first.end(),
                        [&](std::size_t index) { return spills(requests[index], regions); });
  const bool distinct = spilled_first != order;
  for (const bool keep_elements : {true, false}) {
    for (const std::vector<std::size_t>* tried : {&order, &spilled_first}) {
      if (tried == &spilled_first && !distinct) continue;
      LifetimePlacement side_by_side =
          place_in_order(regions, interleaved_offset, requests, *tried, keep_elements);
      if (!side_by_side.unplaced) return side_by_side;
    }
  }
  return placement;
}

}  // namespace zel_codegen::place
