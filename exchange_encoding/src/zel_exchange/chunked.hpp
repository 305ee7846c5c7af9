// A copy-on-write sequence of shared chunks (128 elements unless the element type asks for fewer), for the
// per-tile lists that trial copies share (scheduled sender rows, receive events, encoded words, encoder
// checkpoints).
//
// What a caller must know:
// - Copying a `Chunked` copies one handle per chunk; no element is copied. A change copies only the
//   chunks it touches, and only when another sequence still holds them: a shared chunk is never written.
// - Reference counts are atomic, so copies of one sequence may be read, changed and dropped on different
//   threads; one sequence value is changed by one thread at a time.
// - `insert` and `remove` at index i shift every chunk from i / chunk size on; `push` and `truncate` copy at
//   most one shared chunk.
// - Elements are trivially copyable: a chunk keeps them in the heap block of its count and moves them
//   bytewise.
// - Contract violations (index out of range) stop the process; they are not error values.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <ranges>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "zel_platform/fatal.hpp"
#include "zel_platform/index_iterator.hpp"
#include "zel_platform/small_vector.hpp"
#include "zel_platform/text.hpp"

namespace zel_exchange::chunked {

inline constexpr std::size_t CHUNK_SIZE = 128;
inline constexpr std::size_t CHUNK_SHIFT = 7;
// Chunk handles kept inside the sequence: most per-tile lists span a few chunks, and a sequence that keeps
// their handles in place costs no heap block of its own when it is made, reserved or copied.
inline constexpr std::size_t INLINE_CHUNKS = 4;

// The chunk size of a sequence of T, as a power of two: CHUNK_SIZE unless specialised. A change to a shared
// chunk copies the whole chunk, so element types that are large and that trial copies change for every
// transfer take smaller chunks; the size changes the cost of copies, never the elements.
template <class T>
inline constexpr std::size_t chunk_shift = CHUNK_SHIFT;

namespace detail {

// One chunk: its reference count and length with the elements right behind them, in one heap block, so that
// making a chunk costs one allocation and reading an element follows one pointer from the handle. Elements
// are trivially copyable (rows, events, words, checkpoints) and move bytewise.
template <class T>
struct Chunk {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  std::atomic<std::size_t> references{1};
  std::uint32_t size = 0;
  std::uint32_t capacity = 0;

  // The elements start at the first multiple of their alignment past the header.
  static constexpr std::size_t HEADER =
      (sizeof(std::atomic<std::size_t>) + 2 * sizeof(std::uint32_t) + alignof(T) - 1) / alignof(T) *
      alignof(T);

  [[nodiscard]] T* data() noexcept {
    return reinterpret_cast<T*>(reinterpret_cast<std::byte*>(this) + HEADER);
  }
  [[nodiscard]] const T* data() const noexcept {
    return reinterpret_cast<const T*>(reinterpret_cast<const std::byte*>(this) + HEADER);
  }

  // A chunk with room for `capacity` elements holding the `count` elements at `source`.
  [[nodiscard]] static Chunk* make(std::size_t capacity, const T* source, std::size_t count) {
    void* memory = ::operator new(HEADER + capacity * sizeof(T));
    Chunk* chunk = ::new (memory) Chunk;
    chunk->size = static_cast<std::uint32_t>(count);
    chunk->capacity = static_cast<std::uint32_t>(capacity);
    if (count != 0) std::memcpy(chunk->data(), source, count * sizeof(T));
    return chunk;
  }
  static void destroy(Chunk* chunk) noexcept {
    chunk->~Chunk();
    ::operator delete(static_cast<void*>(chunk));
  }
};

// Shared ownership of one chunk with an atomic count. Unlike std::shared_ptr, uniqueness is read with acquire
// ordering, so a chunk released by another thread is seen as released only after that thread's reads. The
// changes (only for a unique handle) keep every element before the change in place.
template <class T>
class ChunkHandle {
  static constexpr std::size_t SIZE = std::size_t{1} << chunk_shift<T>;

 public:
  // A first chunk grows as an ordinary vector (most per-tile lists are short), with room for a few more
  // elements: a private copy is usually made to append to it. A later chunk belongs to a list that has
  // filled one already, so it takes its full size at once instead of growing to it a heap block at a time.
  // `room` is what the list's owner expects the first chunk to take (see `Chunked::reserve`).
  static ChunkHandle fresh(bool later, std::size_t room) {
    return ChunkHandle(
        Chunk<T>::make(later ? SIZE : std::min(SIZE, std::max<std::size_t>(room, 8)), nullptr, 0));
  }
  static ChunkHandle copy_of(std::span<const T> source, bool later, std::size_t room) {
    return ChunkHandle(Chunk<T>::make(later ? SIZE : std::min(SIZE, std::max(room, source.size() + 8)),
                                      source.data(), source.size()));
  }

  ChunkHandle(const ChunkHandle& other) noexcept : chunk_(other.chunk_) {
    chunk_->references.fetch_add(1, std::memory_order_relaxed);
  }
  ChunkHandle(ChunkHandle&& other) noexcept : chunk_(std::exchange(other.chunk_, nullptr)) {}
  ChunkHandle& operator=(const ChunkHandle& other) noexcept {
    ChunkHandle copy(other);
    std::swap(chunk_, copy.chunk_);
    return *this;
  }
  ChunkHandle& operator=(ChunkHandle&& other) noexcept {
    std::swap(chunk_, other.chunk_);
    return *this;
  }
  ~ChunkHandle() { release(); }

  [[nodiscard]] bool unique() const noexcept {
    return chunk_->references.load(std::memory_order_acquire) == 1;
  }
  [[nodiscard]] std::span<const T> items() const noexcept { return {chunk_->data(), chunk_->size}; }
  [[nodiscard]] bool same_chunk(const ChunkHandle& other) const noexcept { return chunk_ == other.chunk_; }

  // The changes below are only for a unique handle.
  [[nodiscard]] std::size_t size() const noexcept { return chunk_->size; }
  [[nodiscard]] std::size_t capacity() const noexcept { return chunk_->capacity; }
  [[nodiscard]] T& operator[](std::size_t index) noexcept { return chunk_->data()[index]; }
  [[nodiscard]] T& back() noexcept { return chunk_->data()[chunk_->size - 1]; }
  // Room for `count` elements in all, moving the elements to a larger chunk when needed.
  void reserve(std::size_t count) {
    if (count <= chunk_->capacity) return;
    Chunk<T>* grown = Chunk<T>::make(count, chunk_->data(), chunk_->size);
    Chunk<T>::destroy(std::exchange(chunk_, grown));
  }
  void push_back(const T& value) { insert(chunk_->size, value); }
  void pop_back() noexcept { --chunk_->size; }
  // Puts `value` at `index` (at most the size, which is below the chunk size), moving the later elements one
  // place back; doubles the room when full, as a vector does, up to the chunk size.
  void insert(std::size_t index, const T& value) {
    const T copy = value;  // `value` may be an element that growing moves
    const std::size_t size = chunk_->size;
    if (size == chunk_->capacity) reserve(std::min(SIZE, std::max<std::size_t>(1, 2 * size)));
    T* const items = chunk_->data();
    if (index != size) std::memmove(items + index + 1, items + index, (size - index) * sizeof(T));
    items[index] = copy;
    ++chunk_->size;
  }
  void erase(std::size_t index) noexcept {
    T* const items = chunk_->data();
    std::memmove(items + index, items + index + 1, (chunk_->size - index - 1) * sizeof(T));
    --chunk_->size;
  }
  // Keeps the first `count` elements (at most the size).
  void shrink_to(std::size_t count) noexcept { chunk_->size = static_cast<std::uint32_t>(count); }

 private:
  explicit ChunkHandle(Chunk<T>* chunk) noexcept : chunk_(chunk) {}
  void release() noexcept {
    if (chunk_ != nullptr && chunk_->references.fetch_sub(1, std::memory_order_release) == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      Chunk<T>::destroy(chunk_);
    }
    chunk_ = nullptr;
  }

  Chunk<T>* chunk_;
};

}  // namespace detail

// Elements of a range: borrowed from one chunk when the range lies in it, else an owned copy.
template <class T>
class Slice {
 public:
  using value_type = T;
  using const_iterator = typename std::span<const T>::iterator;
  explicit Slice(std::span<const T> borrowed) : view_(borrowed) {}
  explicit Slice(std::vector<T> owned) : owned_(std::move(owned)) {}
  [[nodiscard]] std::span<const T> span() const noexcept {
    return owned_ ? std::span<const T>(*owned_) : view_;
  }
  [[nodiscard]] bool is_borrowed() const noexcept { return !owned_.has_value(); }
  [[nodiscard]] std::size_t size() const noexcept { return span().size(); }
  [[nodiscard]] const T& operator[](std::size_t index) const { return span()[index]; }
  [[nodiscard]] auto begin() const noexcept { return span().begin(); }
  [[nodiscard]] auto end() const noexcept { return span().end(); }

 private:
  std::span<const T> view_;
  std::optional<std::vector<T>> owned_;
};

template <class T>
class Chunked {
  static constexpr std::size_t SHIFT = chunk_shift<T>;
  static constexpr std::size_t SIZE = std::size_t{1} << SHIFT;

 public:
  // Each step looks the element up by index.
  using const_iterator = zel_platform::IndexIterator<Chunked, T>;
  using iterator = const_iterator;
  using value_type = T;

  Chunked() = default;

  [[nodiscard]] std::size_t size() const noexcept { return len_; }
  [[nodiscard]] std::size_t len() const noexcept { return len_; }
  [[nodiscard]] bool empty() const noexcept { return len_ == 0; }
  [[nodiscard]] std::size_t chunk_count() const noexcept { return chunks_.size(); }
  // Whether chunk `chunk` is the very chunk that `other` holds at that position (shared, not copied).
  [[nodiscard]] bool shares_chunk_with(const Chunked& other, std::size_t chunk) const {
    return chunk < chunks_.size() && chunk < other.chunks_.size() &&
           chunks_[chunk].same_chunk(other.chunks_[chunk]);
  }

  [[nodiscard]] const T& operator[](std::size_t index) const { return element(index); }
  // The index of the first element for which `pred` fails, the elements being partitioned by it (every one
  // it holds for first): the chunk by its last element, then within the chunk, without per-element lookups.
  // Every chunk but the last holds exactly SIZE elements and none is empty.
  template <class Pred>
  [[nodiscard]] std::size_t partition_point(Pred pred) const {
    // Schedules mostly ask past their last element (a search from a cycle beyond every placed event): when
    // `pred` holds for the last element it holds for all, and one look answers.
    if (len_ == 0) return 0;
    const std::span<const T> last = chunks_.back().items();
    if (pred(last.back())) return len_;
    std::size_t low = 0;
    std::size_t high = chunks_.size() - 1;
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (pred(chunks_[middle].items().back())) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    const std::span<const T> items = chunks_[low].items();
    return (low << SHIFT) +
           static_cast<std::size_t>(std::partition_point(items.begin(), items.end(), pred) - items.begin());
  }
  [[nodiscard]] const T& back() const { return element(len_ - 1); }
  // Mutable access makes the element's chunk private first.
  [[nodiscard]] T& get_mut(std::size_t index) {
    check_index(index);
    return make_private(index >> SHIFT)[index & (SIZE - 1)];
  }

  [[nodiscard]] const_iterator begin() const noexcept { return const_iterator(this, 0); }
  [[nodiscard]] const_iterator end() const noexcept { return const_iterator(this, len_); }

  // The elements start..end in order.
  [[nodiscard]] std::ranges::subrange<const_iterator> range(std::size_t start, std::size_t end) const {
    if (!(start <= end && end <= len_))
      zel_platform::fatal("assertion failed: range.start <= range.end && range.end <= self.len");
    return {const_iterator(this, start), const_iterator(this, end)};
  }

  // Room for `count` elements: handles for their chunks, and the first chunk's elements, which otherwise grow
  // from a few as a vector does. An owner that knows about how long its list gets (an encoding redone from an
  // earlier one) saves the regrowth steps, a heap block each. Later chunks take their full size when they
  // are made; elements never change.
  void reserve(std::size_t count) {
    chunks_.reserve((count + SIZE - 1) >> SHIFT);
    room_ = std::min(count, SIZE);
    if (chunks_.size() == 1 && chunks_[0].unique()) {
      // At least doubling: an owner asking for a little more room each time (an encoding redone after every
      // trial adds a few words) would otherwise take a heap block per call.
      detail::ChunkHandle<T>& first = chunks_[0];
      if (room_ > first.capacity()) first.reserve(std::max(room_, std::min(SIZE, 2 * first.capacity())));
    }
  }

  void push(T value) {
    if (len_ % SIZE == 0) chunks_.emplace_back(detail::ChunkHandle<T>::fresh(!chunks_.empty(), room_));
    make_private(chunks_.size() - 1).push_back(std::move(value));
    ++len_;
  }

  template <class Range>
  void extend(Range&& values) {
    for (auto&& value : values) push(T(value));
  }

  void insert(std::size_t index, T value) {
    if (index > len_) zel_platform::fatal("assertion failed: index <= self.len");
    if (index == len_) {
      push(std::move(value));
      return;
    }
    std::size_t chunk = index >> SHIFT;
    detail::ChunkHandle<T>* items = &make_private(chunk);
    // Carry the last element of every full chunk into the next one, so no chunk grows past its size.
    std::optional<T> carry;
    if (items->size() == SIZE) {
      carry.emplace(items->back());
      items->pop_back();
    }
    items->insert(index & (SIZE - 1), value);
    while (carry) {
      ++chunk;
      if (chunk == chunks_.size()) chunks_.emplace_back(detail::ChunkHandle<T>::fresh(true, room_));
      items = &make_private(chunk);
      std::optional<T> next;
      if (items->size() == SIZE) {
        next.emplace(items->back());
        items->pop_back();
      }
      items->insert(0, *carry);
      carry = next;
    }
    ++len_;
  }

  T remove(std::size_t index) {
    if (index >= len_) zel_platform::fatal("assertion failed: index < self.len");
    const std::size_t chunk = index >> SHIFT;
    detail::ChunkHandle<T>& items = make_private(chunk);
    const std::size_t position = index & (SIZE - 1);
    T removed = items[position];
    items.erase(position);
    for (std::size_t later = chunk + 1; later < chunks_.size(); ++later) {
      detail::ChunkHandle<T>& next = make_private(later);
      const T moved = next[0];
      next.erase(0);
      make_private(later - 1).push_back(moved);
    }
    --len_;
    if (len_ % SIZE == 0) chunks_.pop_back();
    return removed;
  }

  void truncate(std::size_t new_len) {
    if (new_len > len_) zel_platform::fatal("assertion failed: len <= self.len");
    const std::size_t kept = (new_len + SIZE - 1) >> SHIFT;
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(kept), chunks_.end());
    if (new_len % SIZE != 0) make_private(chunks_.size() - 1).shrink_to(new_len % SIZE);
    len_ = new_len;
  }

  [[nodiscard]] Slice<T> slice(std::size_t start, std::size_t end) const {
    if (!(start <= end && end <= len_))
      zel_platform::fatal("assertion failed: range.start <= range.end && range.end <= self.len");
    if (start == end) return Slice<T>(std::span<const T>());
    if ((start >> SHIFT) == ((end - 1) >> SHIFT)) {
      const std::span<const T> items = chunks_[start >> SHIFT].items();
      const std::size_t offset = start & (SIZE - 1);
      const std::size_t count = std::min(end - start, items.size() - offset);
      return Slice<T>(std::span<const T>(items.data() + offset, count));
    }
    std::vector<T> owned;
    owned.reserve(end - start);
    for (const T& value : range(start, end)) owned.push_back(value);
    return Slice<T>(std::move(owned));
  }

  // A plain vector of all elements.
  [[nodiscard]] std::vector<T> to_vector() const {
    std::vector<T> result;
    result.reserve(len_);
    for (const auto& chunk : chunks_) result.insert(result.end(), chunk.items().begin(), chunk.items().end());
    return result;
  }

  friend bool operator==(const Chunked& a, const Chunked& b) {
    if (a.len_ != b.len_) return false;
    for (std::size_t chunk = 0; chunk < a.chunks_.size(); ++chunk) {
      if (!a.chunks_[chunk].same_chunk(b.chunks_[chunk]) &&
          !std::ranges::equal(a.chunks_[chunk].items(), b.chunks_[chunk].items())) {
        return false;
      }
    }
    return true;
  }

  void write_debug(std::string& out) const {
    out += '[';
    for (std::size_t index = 0; index < len_; ++index) {
      if (index != 0) out += ", ";
      zel_platform::write_debug(out, element(index));
    }
    out += ']';
  }

 private:
  // Every chunk but the last is full and the last holds the rest, so the length alone bounds an index.
  void check_index(std::size_t index) const {
    ZEL_ENSURE(index < len_, "chunked sequence index out of bounds");
  }
  [[nodiscard]] const T& element(std::size_t index) const {
    check_index(index);
    return chunks_[index >> SHIFT].items()[index & (SIZE - 1)];
  }
  // Inline for the usual unique chunk; the copy stays out of line.
  detail::ChunkHandle<T>& make_private(std::size_t chunk) {
    detail::ChunkHandle<T>& handle = chunks_[chunk];
    if (!handle.unique()) [[unlikely]]
      copy_chunk(handle, chunk != 0, room_);
    return handle;
  }
  [[gnu::noinline]] static void copy_chunk(detail::ChunkHandle<T>& handle, bool later, std::size_t room) {
    handle = detail::ChunkHandle<T>::copy_of(handle.items(), later, room);
  }

  zel_platform::SmallVector<detail::ChunkHandle<T>, INLINE_CHUNKS> chunks_;
  std::size_t len_ = 0;
  std::size_t room_ = 0;  // the first chunk's expected length (see `reserve`)
};

}  // namespace zel_exchange::chunked
