#include "zel_platform/mapped_allocator.hpp"

#include <sys/mman.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "zel_platform/fatal.hpp"

namespace zel_platform::mapped_detail {

namespace {

std::size_t whole_pages(std::size_t bytes) noexcept {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* map_block(std::size_t bytes) {
  void* block =
      ::mmap(nullptr, whole_pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void unmap_block(void* block, std::size_t bytes) noexcept {
  // Unmapping a block this allocator mapped fails only on a broken contract (a foreign pointer or size).
  ZEL_ENSURE(::munmap(block, whole_pages(bytes)) == 0, "unmapping a block that was not mapped whole");
}

}  // namespace zel_platform::mapped_detail

namespace zel_platform {

void release_free_heap() noexcept {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace zel_platform
