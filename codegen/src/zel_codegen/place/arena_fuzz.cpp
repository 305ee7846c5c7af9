// Fuzz driver of the lifetime re-layout (`place_by_lifetimes`). Each case draws a tile's regions (a data
// range somewhere in standard memory, or none, then interleaved memory), an interleaved offset, and up to a
// dozen requests of either class whose sizes add up to about the memory there is, most aligned to a few
// bytes, some to more, now and then separated; either all live at one step or with lifetimes drawn at random.
// Properties:
// - a placement it returns is valid: every request inside one region and the window of its class, aligned,
//   whole elements when separated, no two requests live at one step overlapping, no unused range over one;
// - when every request is live at one step and laying them side by side fits, in the order largest first or
//   with the standard requests that only interleaved memory holds first, it places every request.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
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

}  // namespace
}  // namespace zel_codegen::place::lifetime_fuzz
