// An allocator that gives every large block its own mapping of fresh pages and returns it to the system the
// moment it is freed; small blocks go to the ordinary heap.
//
// The process heap keeps freed blocks for reuse, and after it unmaps one large block it raises the size
// from which it maps blocks of their own (up to tens of megabytes). From then on, large short-lived buffers
// are carved from the per-thread heaps, and what they leave behind when freed stays resident. Tables and
// temporaries that grow to megabytes while several expansions run side by side are the peak of resident
// memory; giving them mappings of their own keeps that peak at what is live.
//
// Stateless: any two instances are equal, and a block may be freed through any of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

namespace zel_platform {

// Blocks of at least this many bytes are mapped on their own: large enough that the system calls and the
// fresh-page faults cost little next to filling the block.
inline constexpr std::size_t kMappedBlockBytes = std::size_t{1} << 20;

namespace mapped_detail {

// A mapping of at least `bytes` (rounded to whole pages); throws std::bad_alloc when none can be had.
[[nodiscard]] void* map_block(std::size_t bytes);
void unmap_block(void* block, std::size_t bytes) noexcept;

}  // namespace mapped_detail

template <class T>
class MappedAllocator {
 public:
  using value_type = T;

  MappedAllocator() noexcept = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] T* allocate(std::size_t count) {
    if (count > max_size()) throw std::bad_array_new_length();
    const std::size_t bytes = count * sizeof(T);
    if (bytes >= kMappedBlockBytes) return static_cast<T*>(mapped_detail::map_block(bytes));
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return static_cast<T*>(::operator new (bytes, std::align_val_t{alignof(T)}));
    } else {
      return static_cast<T*>(::operator new(bytes));
    }
  }

  void deallocate(T* block, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    if (bytes >= kMappedBlockBytes) {
      mapped_detail::unmap_block(block, bytes);
    } else if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete (block, bytes, std::align_val_t{alignof(T)});
    } else {
      ::operator delete(block, bytes);
    }
  }

  [[nodiscard]] static constexpr std::size_t max_size() noexcept {
    return static_cast<std::size_t>(-1) / sizeof(T);
  }

  template <class U>
  friend bool operator==(const MappedAllocator&, const MappedAllocator<U>&) noexcept {
    return true;
  }
};

// A vector whose blocks of a megabyte or more are mapped on their own.
template <class T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

// A table that only grows gets room this large at once when it first needs a mapping: the pages past its last
// element are never touched, so they take no memory, and its elements are seldom moved (every move touches
// fresh pages, which the threads in flight fault in one at a time). Beyond it, the room doubles.
inline constexpr std::size_t kMappedTableBytes = std::size_t{64} << 20;

// Room for one more element of `table`.
template <class T>
void make_room(MappedVector<T>& table) {
  if (table.size() < table.capacity()) return;
  std::size_t elements = 2 * table.size() + 256;
  if (elements * sizeof(T) >= kMappedBlockBytes) elements = std::max(elements, kMappedTableBytes / sizeof(T));
  table.reserve(elements);
}

// Gives back the room beyond the elements of a table in the heap; a table in a mapping of its own keeps it,
// since pages never touched hold no memory and shrinking would copy the table.
template <class T>
void shrink_unmapped(MappedVector<T>& table) {
  if (table.capacity() * sizeof(T) < kMappedBlockBytes) table.shrink_to_fit();
}

// The bytes of a table's block that can be resident, each heap block counted as `block_bytes(requested
// bytes)`: a mapped block only up to its last element.
template <class T, class F>
[[nodiscard]] std::size_t table_bytes(const MappedVector<T>& table, F&& block_bytes) {
  if (table.capacity() * sizeof(T) >= kMappedBlockBytes) return table.size() * sizeof(T);
  return block_bytes(table.capacity() * sizeof(T));
}

// Gives the pages of freed heap blocks back to the system. Each thread allocates from a heap of its own and
// a heap keeps what is freed in it for its own threads: when one group of threads (planning) hands over to
// another (expansion), what the first freed stays resident beside all that the second allocates. Called
// between such stages, it keeps the peak at what each stage itself holds. Costs a walk of the free blocks
// and, later, fresh-page faults; a no-op where the heap cannot do it.
void release_free_heap() noexcept;

}  // namespace zel_platform
