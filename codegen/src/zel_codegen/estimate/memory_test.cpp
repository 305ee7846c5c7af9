// Where placement can put the storage of one tile at one moment: the standard data window first, interleaved
// memory for what the window cannot hold.
#include "zel_codegen/estimate/memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zel_platform/target.hpp"

namespace zel_codegen::estimate::memory {
namespace {

// 162080 bytes: ZEL21_DATA_BASE..ZEL21_INTERLEAVED_MEMORY_BASE.
constexpr std::uint64_t kWindow = zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE - zel_platform::ZEL21_DATA_BASE;
// Interleaved memory holds twelve whole 32 KiB elements: a demand of thirteen does not fit it.
static_assert(12 * 32768 <= zel_platform::ZEL21_INTERLEAVED_CAPACITY &&
              13 * 32768 > zel_platform::ZEL21_INTERLEAVED_CAPACITY);

struct Storage {
  std::uint64_t bytes = 0;
  bool interleaved = false;
  bool separated = false;    // in whole elements of the memory it lies in
  std::uint64_t blocks = 1;  // blocks of `bytes` at one stride, one allocation
};

TEST(DataWindowsTest, InterleavedDemandCountsWhatTheStandardWindowCannotHold) {
  struct Case {
    std::string name;
    std::vector<Storage> storage;
    std::uint64_t demand = 0;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 0},
      {"standard within the window stays there", {{kWindow, false, false}, {5000, true, false}}, 5000},
      {"plain standard larger than the window", {{kWindow + 1, false, false}}, kWindow + 1},
      // 200000 bytes in whole 32 KiB elements: 7 of them.
      {"separated standard larger than the window takes whole elements", {{200000, false, true}}, 7 * 32768},
      {"the overflow of plain storage", {{100000, false, false}, {100000, false, false}}, 200000 - kWindow},
      // Overflow 20688 bytes: two 16 KiB separated elements move, each into a 32 KiB one.
      {"separated storage moves first, element by element",
       {{150000, false, false}, {32768, false, true}},
       2 * 32768},
      // Overflow 34304 bytes: the one separated element and 17920 plain bytes.
      {"then plain storage",
       {{160000, false, false}, {16384, false, true}, {20000, false, false}},
       32768 + 17920},
      // Interleaved memory ends 31664 bytes past its twelfth whole element: separated storage has twelve
      // elements, and plain storage beside it that those 31664 bytes cannot hold counts in whole elements.
      {"plain interleaved storage fills the memory", {{424880, true, false}}, 424880},
      {"separated interleaved storage takes whole elements", {{20000, true, true, 12}}, 12 * 32768},
      {"plain storage past the last whole element",
       {{32768, true, true, 12}, {31664, true, false}},
       12 * 32768 + 31664},
      {"larger plain storage beside separated storage takes whole elements",
       {{32768, true, true, 11}, {40000, true, false}},
       13 * 32768},
      {"standard storage moved beside it too",
       {{32768, true, true, 10}, {kWindow, false, false}, {40000, false, false}},
       12 * 32768},
      // A repeat's sequence of three 128 KiB values is one allocation that the window cannot hold, although
      // each of its blocks would fit there.
      {"blocks of one allocation move together", {{131072, false, false, 3}}, 3 * 131072},
      {"blocks that the window holds stay there", {{50000, false, false, 3}, {5000, true, false}}, 5000},
      // Ten separated blocks of one 16 KiB element, 163840 bytes together: in interleaved memory each block
      // takes a 32 KiB element of its own, not half of one.
      {"separated blocks take whole elements each", {{16384, false, true, 10}}, 10 * 32768},
      {"sums saturate",
       {{~std::uint64_t{0}, true, false}, {1, true, false}, {~std::uint64_t{0}, false, false}},
       ~std::uint64_t{0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataWindows windows;
    for (const Storage& s : c.storage) {
      if (s.interleaved) {
        windows.add_interleaved(s.bytes, s.separated, s.blocks);
      } else {
        windows.add_standard(s.bytes, s.separated, s.blocks);
      }
    }
    EXPECT_EQ(windows.interleaved_demand(), c.demand);
  }
}

}  // namespace
}  // namespace zel_codegen::estimate::memory
