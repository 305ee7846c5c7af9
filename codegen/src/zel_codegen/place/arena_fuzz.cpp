// Fuzz drivers of the per-tile allocators.
//
// The lifetime re-layout (`place_by_lifetimes`). Each case draws a tile's regions (a data range somewhere in
// standard memory, or none, then interleaved memory), an interleaved offset, and up to a dozen requests of
// either class whose sizes add up to about the memory there is, most aligned to a few bytes, some to more,
// now and then separated; either all live at one step or with lifetimes drawn at random. Properties:
// - a placement it returns is valid: every request inside one region and the window of its class, aligned,
//   whole elements when separated, no two requests live at one step overlapping, no unused range over one;
// - when every request is live at one step and laying them side by side fits, in the order largest first or
//   with the standard requests that only interleaved memory holds first, it places every request.
//
// The first-fit arena (`Arena`). Each case draws regions (in either order, the data range now and then
// ending where interleaved memory starts), an offset, and a few dozen requests in step order, of either
// class, some long-lived, some empty, some separated or iterated at an interleaved stride. Property: after
// every request the arena's answer, free ranges and live allocations are those of the rule it states, kept
// here the plain way: every live allocation checked for expiry and the free list sorted and merged after
// every release, every free range tried for the lowest (window, start, range), the list sorted after every
// allocation.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_codegen/place/mod.hpp"
#include "zel_codegen/place/test_support.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/fuzz.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::place::lifetime_fuzz {
namespace {

using test_support::kInterleaved;
using test_support::kStandard;
using zel_platform::CheckRng;
using zel_platform::TILE_MEMORY_ELEMENT_SIZE;
using zel_platform::ZEL21_APPLICATION_MEMORY_LIMIT;
using zel_platform::ZEL21_DATA_BASE;
using zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE;
using zel_platform::ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE;

std::uint64_t align_up(std::uint64_t value, std::uint64_t unit) {
  return (value + unit - 1) / unit * unit;
}

// Whether the requests, laid one after another in `order` (each in the data range after the ones before it
// when it is of standard class and fits there, else in interleaved memory after the ones before it, from
// the interleaved offset for interleaved-class requests), all fit.
bool side_by_side(const std::optional<AddressPair>& data_range, std::uint32_t offset,
                  const std::vector<AllocationRequest>& requests, const std::vector<std::size_t>& order) {
  std::uint64_t standard = data_range ? data_range->first : 0;
  std::uint64_t interleaved = ZEL21_INTERLEAVED_MEMORY_BASE;
  for (const std::size_t index : order) {
    const AllocationRequest& request = requests[index];
    const std::uint64_t alignment = std::max<std::uint32_t>(request.alignment, 1);
    if (request.memory_class == kStandard && data_range) {
      const std::uint64_t unit =
          request.separated ? std::max<std::uint64_t>(alignment, TILE_MEMORY_ELEMENT_SIZE) : alignment;
      const std::uint64_t start = align_up(standard, unit);
      const std::uint64_t end =
          start + (request.separated ? align_up(request.bytes, TILE_MEMORY_ELEMENT_SIZE) : request.bytes);
      if (end <= data_range->second) {
        standard = end;
        continue;
      }
    }
    const std::uint64_t unit = request.separated
                                   ? std::max<std::uint64_t>(alignment, ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE)
                                   : alignment;
    const std::uint64_t floor = request.memory_class == kInterleaved ? ZEL21_INTERLEAVED_MEMORY_BASE + offset
                                                                     : ZEL21_INTERLEAVED_MEMORY_BASE;
    const std::uint64_t start = align_up(std::max(interleaved, floor), unit);
    const std::uint64_t end =
        start +
        (request.separated ? align_up(request.bytes, ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE) : request.bytes);
    if (end > ZEL21_APPLICATION_MEMORY_LIMIT) return false;
    interleaved = end;
  }
  return true;
}

void one_case(CheckRng& rng) {
  std::optional<AddressPair> data_range;
  if (rng.uniform_inclusive(0, 7) != 0) {
    const std::uint32_t start = rng.uniform_inclusive(ZEL21_DATA_BASE, ZEL21_INTERLEAVED_MEMORY_BASE - 4);
    data_range = AddressPair{start, rng.uniform_inclusive(start + 4, ZEL21_INTERLEAVED_MEMORY_BASE)};
  }
  const std::uint32_t offset =
      rng.coin() ? 0 : rng.uniform_inclusive(0U, ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE - 1);
  std::vector<AddressPair> regions;
  if (data_range) regions.push_back(*data_range);
  regions.emplace_back(ZEL21_INTERLEAVED_MEMORY_BASE, ZEL21_APPLICATION_MEMORY_LIMIT);

  // Sizes that add up to about the memory of the regions, cut at random points.
  const std::uint64_t memory = (data_range ? data_range->second - data_range->first : 0) +
                               (ZEL21_APPLICATION_MEMORY_LIMIT - ZEL21_INTERLEAVED_MEMORY_BASE);
  const std::uint64_t total = memory * rng.uniform_inclusive(60U, 105U) / 100;
  const std::size_t count = rng.uniform_inclusive<std::size_t>(1, 12);
  std::vector<std::uint64_t> cuts{0, total};
  for (std::size_t k = 1; k < count; ++k) cuts.push_back(rng.uniform_inclusive<std::uint64_t>(0, total));
  std::sort(cuts.begin(), cuts.end());
  const bool at_once = rng.coin();
  std::vector<AllocationRequest> requests;
  for (std::size_t k = 0; k < count; ++k) {
    const auto bytes = static_cast<std::uint32_t>(std::max<std::uint64_t>(cuts[k + 1] - cuts[k], 1));
    const std::uint32_t alignment =
        rng.uniform_inclusive(0, 3) != 0 ? rng.pick({4U, 8U}) : 4U << rng.uniform_inclusive(0U, 10U);
    const std::uint32_t first = at_once ? 0 : rng.uniform_inclusive(0U, 5U);
    const std::uint32_t last = at_once ? 0 : first + rng.uniform_inclusive(0U, 5U);
    requests.push_back(test_support::request(rng.coin() ? kInterleaved : kStandard, bytes, alignment, first,
                                             last, rng.uniform_inclusive(0, 7) == 0));
  }
  std::string described = fmt::format("regions {} offset {:#x}", zel_platform::debug_string(regions), offset);
  for (const AllocationRequest& request : requests) {
    described +=
        fmt::format("\n  {} {} bytes, alignment {}, steps {}..{}{}",
                    zel_platform::debug_string(request.memory_class), request.bytes, request.alignment,
                    request.first, request.last, request.separated ? ", separated" : "");
  }
  SCOPED_TRACE(described);

  const LifetimePlacement placed = place_by_lifetimes(regions, offset, requests);
  if (!placed.unplaced) {
    EXPECT_EQ(test_support::lifetime_placement_violation(regions, offset, requests, placed), std::nullopt);
  }
  if (!at_once) return;
  std::vector<std::size_t> largest(requests.size());
  std::iota(largest.begin(), largest.end(), 0);
  std::stable_sort(largest.begin(), largest.end(),
                   [&](std::size_t a, std::size_t b) { return requests[a].bytes > requests[b].bytes; });
  std::vector<std::size_t> spilled_first = largest;
  std::stable_partition(spilled_first.begin(), spilled_first.end(), [&](std::size_t index) {
    const AllocationRequest& request = requests[index];
    const std::uint64_t bytes =
        request.separated ? align_up(request.bytes, TILE_MEMORY_ELEMENT_SIZE) : request.bytes;
    return request.memory_class == kStandard &&
           (!data_range || bytes > data_range->second - data_range->first);
  });
  for (const auto* order : {&largest, &spilled_first}) {
    if (side_by_side(data_range, offset, requests, *order)) {
      EXPECT_EQ(placed.unplaced, std::nullopt)
          << "side by side in order " << fmt::format("{}", fmt::join(*order, " "));
      return;
    }
  }
}

TEST(LifetimePlacementFuzz, PlacesValidlyAndWhatFitsSideBySide) {
  const auto report = zel_platform::fuzz::run("place.place_by_lifetimes", one_case);
  EXPECT_GT(report.cases, 0U);
}

// The first-fit arena the plain way (see the header).
class PlainArena {
 public:
  PlainArena(std::vector<AddressPair> regions, std::uint32_t offset)
      : free_(std::move(regions)), offset_(offset) {}

  std::optional<std::uint32_t> allocate(const AllocationRequest& request) {
    bool released = false;
    std::erase_if(active_, [&](const ActiveAllocation& allocation) {
      if (allocation.last >= request.first) return false;
      free_.emplace_back(allocation.offset, allocation.offset + allocation.bytes);
      released = true;
      return true;
    });
    if (released) std::sort(free_.begin(), free_.end());
    // A range that ends where the next starts absorbs it.
    for (std::size_t next = 1; released && next < free_.size();) {
      if (free_[next - 1].second != free_[next].first) {
        ++next;
        continue;
      }
      free_[next - 1].second = free_[next].second;
      free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(next));
    }
    // (window, start, range index, end) of the best place.
    std::optional<std::tuple<int, std::uint64_t, std::size_t, std::uint64_t>> best;
    const auto consider = [&](int window, std::size_t index, std::uint64_t low, std::uint64_t high,
                              std::uint64_t alignment, std::uint64_t size) {
      const std::uint64_t start = align_up(low, alignment);
      if (start + size > high) return;
      const auto candidate = std::make_tuple(window, start, index, start + size);
      if (!best || candidate < *best) best = candidate;
    };
    const std::uint64_t alignment = std::max<std::uint32_t>(request.alignment, 1);
    for (std::size_t index = 0; index < free_.size(); ++index) {
      const auto [low, high] = free_[index];
      if (request.memory_class == kStandard) {
        consider(0, index, low, std::min(high, ZEL21_INTERLEAVED_MEMORY_BASE),
                 request.separated ? std::max<std::uint64_t>(alignment, TILE_MEMORY_ELEMENT_SIZE) : alignment,
                 request.separated ? align_up(request.bytes, TILE_MEMORY_ELEMENT_SIZE) : request.bytes);
      }
      const std::uint64_t floor = request.memory_class == kStandard
                                      ? ZEL21_INTERLEAVED_MEMORY_BASE
                                      : std::uint64_t{ZEL21_INTERLEAVED_MEMORY_BASE} + offset_;
      std::uint64_t size = request.bytes;
      if (request.interleaved_stride) {
        size = std::uint64_t{*request.interleaved_stride} * request.blocks.size();
      } else if (request.separated) {
        size = align_up(request.bytes, ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE);
      }
      consider(1, index, std::max<std::uint64_t>(low, floor), high,
               request.separated ? std::max<std::uint64_t>(alignment, ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE)
                                 : alignment,
               size);
    }
    if (!best) return std::nullopt;
    const auto [window, start, index, end] = *best;
    const auto [range_start, range_end] = free_[index];
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(index));
    if (range_start < start) free_.emplace_back(range_start, static_cast<std::uint32_t>(start));
    if (end < range_end) free_.emplace_back(static_cast<std::uint32_t>(end), range_end);
    std::sort(free_.begin(), free_.end());
    active_.push_back(
        {request.last, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start)});
    return static_cast<std::uint32_t>(start);
  }

  const std::vector<AddressPair>& free() const { return free_; }
  const std::vector<ActiveAllocation>& active() const { return active_; }

 private:
  std::vector<AddressPair> free_;
  std::vector<ActiveAllocation> active_;
  std::uint32_t offset_;
};

void one_arena_case(CheckRng& rng) {
  std::vector<AddressPair> regions;
  if (rng.uniform_inclusive(0, 7) != 0) {
    const std::uint32_t start = rng.uniform_inclusive(ZEL21_DATA_BASE, ZEL21_INTERLEAVED_MEMORY_BASE - 4);
    const std::uint32_t end = rng.coin() ? ZEL21_INTERLEAVED_MEMORY_BASE
                                         : rng.uniform_inclusive(start + 4, ZEL21_INTERLEAVED_MEMORY_BASE);
    regions.emplace_back(start, end);
  }
  regions.emplace_back(ZEL21_INTERLEAVED_MEMORY_BASE, ZEL21_APPLICATION_MEMORY_LIMIT);
  if (rng.coin()) std::reverse(regions.begin(), regions.end());
  const std::uint32_t offset =
      rng.coin() ? 0 : rng.uniform_inclusive(0U, ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE - 1);
  Arena arena(regions, offset);
  PlainArena plain(regions, offset);
  std::string described = fmt::format("regions {} offset {:#x}", zel_platform::debug_string(regions), offset);
  const std::size_t count = rng.uniform_inclusive<std::size_t>(1, 48);
  std::uint32_t step = 0;
  for (std::size_t k = 0; k < count; ++k) {
    step += rng.uniform_inclusive(0U, 2U);
    const std::uint32_t lifetime = rng.uniform_inclusive(0, 5) == 0 ? 1000 : rng.uniform_inclusive(0U, 4U);
    const std::uint32_t bytes = rng.uniform_inclusive(0, 9) == 0 ? 0 : rng.uniform_inclusive(1U, 0x6000U);
    const std::uint32_t alignment =
        rng.uniform_inclusive(0, 3) != 0 ? rng.pick({0U, 4U, 8U}) : 4U << rng.uniform_inclusive(0U, 10U);
    AllocationRequest request =
        test_support::request(rng.coin() ? kInterleaved : kStandard, bytes, alignment, step, step + lifetime,
                              rng.uniform_inclusive(0, 5) == 0);
    if (request.separated && rng.coin()) {
      request.blocks.assign(rng.uniform_inclusive<std::size_t>(1, 3), {0, 0});
      request.interleaved_stride = static_cast<std::uint32_t>(
          align_up(std::max<std::uint32_t>(bytes, 1), ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE));
    }
    described += fmt::format("\n  {}", zel_platform::debug_string(request));
    SCOPED_TRACE(described);
    ASSERT_EQ(arena.allocate(request), plain.allocate(request));
    ASSERT_EQ(arena.free(), plain.free());
    ASSERT_EQ(arena.active(), plain.active());
  }
}

TEST(ArenaFuzz, AllocatesAsThePlainRuleDoes) {
  const auto report = zel_platform::fuzz::run("place.arena", one_arena_case);
  EXPECT_GT(report.cases, 0U);
}

}  // namespace
}  // namespace zel_codegen::place::lifetime_fuzz
