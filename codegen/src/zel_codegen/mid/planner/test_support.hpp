// Fixtures shared by the planner's unit tests and named checks (test code only).
#pragma once

#include <cstdint>
#include <vector>

#include "zel_codegen/mid/planner/detail.hpp"

namespace zel_codegen::mid::planner::test_support {

// Memory peaks with only the total and the exchange-row bytes set.
inline MemoryPeaks peaks(std::uint64_t total, std::uint64_t exchange_rows) {
  return MemoryPeaks{0, 0, total, exchange_rows, 0};
}

// Five peaks standing for a final beam in order of preference (index 0 the fastest): the fewest
// exchange-row bytes are at index 3, the smallest total at index 4.
inline std::vector<MemoryPeaks> five_peaks() {
  return {peaks(100, 100), peaks(95, 95), peaks(90, 90), peaks(120, 20), peaks(40, 80)};
}

}  // namespace zel_codegen::mid::planner::test_support
