#include "zel_platform/mapped_allocator.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zel_platform {
namespace {

// Whether any page of [block, block + bytes) is still mapped into the process.
bool mapped(const void* block, std::size_t bytes) {
  errno = 0;
  return ::msync(const_cast<void*>(block), bytes, MS_ASYNC) == 0 || errno != ENOMEM;
}

struct alignas(64) Wide {
  std::uint64_t word[8];
};

// Blocks on both sides of the mapping threshold hold what is written to them, keep the type's alignment,
// and a mapped block leaves the address space as soon as it is freed.
TEST(MappedAllocator, BlocksOnBothSidesOfTheThresholdAreUsableAndMappedOnesAreReturned) {
  constexpr std::size_t kLimit = kMappedBlockBytes;
  for (const std::size_t bytes : {std::size_t{64}, kLimit - 64, kLimit, kLimit + 4096 + 64, 8 * kLimit}) {
    SCOPED_TRACE(bytes);
    MappedAllocator<Wide> allocator;
    const std::size_t count = bytes / sizeof(Wide);
    Wide* block = allocator.allocate(count);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(Wide), 0U);
    std::memset(static_cast<void*>(block), 0x5a, count * sizeof(Wide));
    EXPECT_EQ(block[count - 1].word[7], 0x5a5a5a5a5a5a5a5aULL);
    const bool own_mapping = count * sizeof(Wide) >= kLimit;
    allocator.deallocate(block, count);
    if (own_mapping) {
      EXPECT_FALSE(mapped(block, count * sizeof(Wide)));
    }
  }
}

// A table grown element by element past the threshold and then emptied keeps its elements through every
// move between small and mapped blocks, and converts between element types.
TEST(MappedAllocator, GrowingTableKeepsItsElements) {
  std::vector<std::string, MappedAllocator<std::string>> table;
  std::vector<std::string> expected;
  const std::size_t count = 3 * kMappedBlockBytes / sizeof(std::string);
  for (std::size_t i = 0; i < count; ++i) {
    table.push_back("element " + std::to_string(i) + std::string(i % 40, 'x'));
    expected.push_back(table.back());
  }
  EXPECT_TRUE(std::equal(table.begin(), table.end(), expected.begin(), expected.end()));
  std::vector<std::string, MappedAllocator<std::string>> moved = std::move(table);
  moved.resize(10);
  moved.shrink_to_fit();
  EXPECT_TRUE(std::equal(moved.begin(), moved.end(), expected.begin(), expected.begin() + 10));
  EXPECT_TRUE(MappedAllocator<int>{} == MappedAllocator<std::string>{});
}

}  // namespace
}  // namespace zel_platform
