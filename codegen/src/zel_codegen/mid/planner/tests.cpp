// Named checks of the finalist rule.
#include <set>
#include <vector>

#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/check.hpp"

namespace zel_codegen::mid::planner {

ZEL_CHECK(mid::planner, finalists_keep_resource_extremes_and_the_fastest_plan) {
  std::vector<MemoryPeaks> peaks;
  for (const auto& [total, rows] :
       {std::pair<std::uint64_t, std::uint64_t>{100, 100}, {95, 95}, {90, 90}, {120, 20}, {40, 80}}) {
    peaks.push_back(MemoryPeaks{0, 0, total, rows, 0});
  }
  ZEL_ASSERT_EQ(finalist_indices(peaks, 1), (std::set<std::size_t>{0}));
  // Index 3 has the fewest row bytes, 20, and takes the second place ahead of index 4, whose total
  // of 40 is the smallest.
  ZEL_ASSERT_EQ(finalist_indices(peaks, 2), (std::set<std::size_t>{0, 3}));
  // Both extremes, 3 and 4, now fit beside 0; the place left goes to 1, the earliest remaining, so
  // 2 drops out.
  ZEL_ASSERT_EQ(finalist_indices(peaks, 4), (std::set<std::size_t>{0, 1, 3, 4}));
  ZEL_ASSERT_EQ(finalist_indices(peaks, 20).size(), std::size_t{5});
}

}  // namespace zel_codegen::mid::planner
