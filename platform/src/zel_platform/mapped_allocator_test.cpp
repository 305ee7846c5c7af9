#include "zel_platform/mapped_allocator.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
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

// The resident memory of the process (Linux: VmRSS), in KiB.
std::uint64_t resident_kib_for_release_test() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// A table grown through `make_room` takes its room in one mapping once it needs one, and only the pages of
// its elements become resident; that room is kept when the table is shrunk and left out of its counted bytes,
// while a table in the heap shrinks to its elements and counts its block.
TEST(MappedAllocator, RoomOfGrowingTablesIsMappedOnceAndNeverTouched) {
  const auto block_bytes = [](std::size_t bytes) { return bytes + 1; };
  MappedVector<std::uint64_t> small;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    make_room(small);
    small.push_back(i);
  }
  EXPECT_LT(small.capacity() * sizeof(std::uint64_t), kMappedBlockBytes);
  shrink_unmapped(small);
  EXPECT_EQ(small.capacity(), small.size());
  EXPECT_EQ(table_bytes(small, block_bytes), small.size() * sizeof(std::uint64_t) + 1);

  const std::uint64_t before = resident_kib_for_release_test();
  MappedVector<std::uint64_t> large;
  const std::size_t count = 2 * kMappedBlockBytes / sizeof(std::uint64_t);
  for (std::uint64_t i = 0; i < count; ++i) {
    make_room(large);
    large.push_back(i);
  }
  EXPECT_EQ(large.capacity() * sizeof(std::uint64_t), kMappedTableBytes);
  EXPECT_EQ(large[count - 1], count - 1);
  shrink_unmapped(large);
  EXPECT_EQ(large.capacity() * sizeof(std::uint64_t), kMappedTableBytes);
  EXPECT_EQ(table_bytes(large, block_bytes), count * sizeof(std::uint64_t));
  const std::uint64_t after = resident_kib_for_release_test();
  const std::uint64_t grown = after > before ? after - before : 0;
  EXPECT_LT(grown, kMappedTableBytes / 1024 / 4) << "resident growth " << grown << " KiB";
}

// Small blocks freed below one that stays allocated are kept resident by the heap (nothing lies at its top
// to cut off) until they are released; released, the pages leave, and the heap still serves and frees.
TEST(MappedAllocator, ReleasingTheFreeHeapReturnsItsPages) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's heap keeps freed blocks in quarantine";
#else
  constexpr std::size_t kBlock = 1024;
  constexpr std::size_t kBlocks = 48 * 1024;  // 48 MiB
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::make_unique<char[]>(kBlock));
    std::memset(blocks.back().get(), 0x5a, kBlock);
  }
  std::unique_ptr<char[]> last = std::make_unique<char[]>(kBlock);
  blocks.clear();
  blocks.shrink_to_fit();
  const std::uint64_t kept = resident_kib_for_release_test();
  release_free_heap();
  const std::uint64_t released = resident_kib_for_release_test();
  EXPECT_GE(kept, released + 24 * 1024) << "kept " << kept << " KiB, after release " << released << " KiB";
  auto again = std::make_unique<char[]>(kBlock);
  std::memset(again.get(), 0x5a, kBlock);
  EXPECT_EQ(again[kBlock - 1], 0x5a);
#endif
}

}  // namespace
}  // namespace zel_platform
