// Work estimates of profile steps: how many cycles the kernels of one profile step would need at the
// target's arithmetic rate, on the logical elements (useful) and on the padded elements actually processed
// (physical), with a short text naming the basis of the estimate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zel_codegen/low/mod.hpp"
#include "zel_package/profile.hpp"

namespace zel_codegen::package::profile_work {

// The estimate of one work.
struct WorkEstimate {
  double useful = 0.0;
  double physical = 0.0;
  std::string_view basis;
};

// Which end of a shard extent counts.
enum class ElementBound { Logical, Physical };

// The element count of one view: the product of its extents' sizes up to the chosen end (0 for an end below
// the start), saturating at the largest 64-bit value; 1 for a view without extents.
[[nodiscard]] std::uint64_t view_elements(std::span<const mid::layout::ShardExtent> extents,
                                          ElementBound bound);

// The estimate of one work, or none when it is not a kernel run or its kernel has no estimate.
[[nodiscard]] std::optional<WorkEstimate> work_estimate(const low::TileWorkRef& work);

// Appends ("usefulCycles", …), ("physicalWorkCycles", …) and ("workEstimateBasis", …) summed over `works`,
// the basis of the last; nothing at all when any work has no estimate.
void append_work_estimate(std::vector<zel_package::ProfileMetadata>& metadata,
                          std::span<const low::TileWorkRef> works);

// The same over any range of work references (a profile group resolved lazily).
template <class Works>
void append_work_estimate_over(std::vector<zel_package::ProfileMetadata>& metadata, const Works& works);

namespace detail {
void append_estimate(std::vector<zel_package::ProfileMetadata>& metadata, double useful, double physical,
                     std::string_view basis);
}  // namespace detail

template <class Works>
void append_work_estimate_over(std::vector<zel_package::ProfileMetadata>& metadata, const Works& works) {
  double useful = 0.0;
  double physical = 0.0;
  std::string_view basis;
  for (const low::TileWorkRef& work : works) {
    const std::optional<WorkEstimate> estimate = work_estimate(work);
    if (!estimate) return;
    useful += estimate->useful;
    physical += estimate->physical;
    basis = estimate->basis;
  }
  detail::append_estimate(metadata, useful, physical, basis);
}

}  // namespace zel_codegen::package::profile_work
