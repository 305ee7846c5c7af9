// Named checks of the finalist rule.
#include <set>
#include <vector>

#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_codegen/mid/planner/test_support.hpp"
#include "zel_platform/check.hpp"

namespace zel_codegen::mid::planner {

ZEL_CHECK(mid::planner, finalists_keep_resource_extremes_and_the_fastest_plan) {
  const std::vector<MemoryPeaks> peaks = test_support::five_peaks();
  ZEL_ASSERT_EQ(finalist_indices(peaks, 1), (std::set<std::size_t>{0}));
  ZEL_ASSERT_EQ(finalist_indices(peaks, 2), (std::set<std::size_t>{0, 3}));
  ZEL_ASSERT_EQ(finalist_indices(peaks, 4), (std::set<std::size_t>{0, 1, 3, 4}));
  ZEL_ASSERT_EQ(finalist_indices(peaks, 20).size(), std::size_t{5});
}

}  // namespace zel_codegen::mid::planner
