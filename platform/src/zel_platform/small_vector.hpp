// A vector of a few values kept inside the object, spilling to the heap beyond `N`. Shapes and tilings are
// copied with every tensor type that pricing builds, compares and caches; with their handful of elements
// inline, those copies cost no allocation, and a tile graph's lists of one view each cost no heap block.
// Trivially copyable elements are moved bytewise; others (a view holding its own small vector of extents)
// are constructed, moved and destroyed one by one. The interface is the part of std::vector the code uses;
// it converts to std::span like any contiguous range, and equality, ordering, hashing and the textual form
// are those of a std::vector of the same elements.
#pragma once

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "zel_platform/fatal.hpp"

namespace zel_platform {

template <class T, std::size_t N>
class SmallVector {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_destructible_v<T>,
                "moving the elements between inline and heap storage must not fail half-way");
  static_assert(N > 0 && N < std::numeric_limits<std::uint32_t>::max());

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  static constexpr size_type inline_capacity = N;

  SmallVector() noexcept = default;
  explicit SmallVector(size_type count) { resize(count); }
  SmallVector(size_type count, const T& value) { assign(count, value); }
  SmallVector(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
  template <std::input_iterator It, std::sentinel_for<It> S>
  SmallVector(It first, S last) {
    assign(std::move(first), std::move(last));
  }
  // Implicit like a copy of the vector, so that fixtures built as vectors keep working.
  SmallVector(const std::vector<T>& values) { assign(values.begin(), values.end()); }
  SmallVector(std::vector<T>&& values) {
    reserve(values.size());
    std::uninitialized_move(values.begin(), values.end(), data());
    size_ = static_cast<std::uint32_t>(values.size());
  }

  SmallVector(const SmallVector& other) { copy_from(other.data(), other.size_); }
  SmallVector(SmallVector&& other) noexcept { take(other); }
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  SmallVector& operator=(std::initializer_list<T> values) {
    assign(values.begin(), values.end());
    return *this;
  }
  ~SmallVector() { release(); }

  void assign(size_type count, const T& value) {
    // `value` may live in this vector: copy it before the storage can move.
    const T copy = value;
    clear();
    reserve(count);
    std::uninitialized_fill_n(data(), count, copy);
    size_ = static_cast<std::uint32_t>(count);
  }
  template <std::input_iterator It, std::sentinel_for<It> S>
  void assign(It first, S last) {
    if constexpr (kBytewise && std::contiguous_iterator<It> && std::sized_sentinel_for<S, It> &&
                  std::is_same_v<std::iter_value_t<It>, T>) {
      const auto count = static_cast<size_type>(last - first);
      const T* source = std::to_address(first);
      if (count > capacity()) {
        // Allocate before letting go of the old elements, which `source` may point into.
        SmallVector fresh;
        fresh.copy_from(source, count);
        *this = std::move(fresh);
      } else if (count != 0) {
        std::memmove(data(), source, count * sizeof(T));
        size_ = static_cast<std::uint32_t>(count);
      } else {
        size_ = 0;
      }
    } else if constexpr (kBytewise) {
      clear();
      for (; first != last; ++first) emplace_back(*first);
    } else {
      // Built aside: the source range may lie inside this vector.
      SmallVector fresh;
      if constexpr (std::sized_sentinel_for<S, It>) fresh.reserve(static_cast<size_type>(last - first));
      for (; first != last; ++first) fresh.emplace_back(*first);
      *this = std::move(fresh);
    }
  }
  void assign(std::initializer_list<T> values) { assign(values.begin(), values.end()); }

  [[nodiscard]] size_type size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] size_type capacity() const noexcept { return capacity_; }
  [[nodiscard]] static constexpr size_type max_size() noexcept {
    return std::numeric_limits<std::uint32_t>::max();
  }
  // Whether the elements live on the heap (past the inline capacity at some point).
  [[nodiscard]] bool spilled() const noexcept { return capacity_ > N; }

  [[nodiscard]] T* data() noexcept { return spilled() ? storage_.heap : storage_.local; }
  [[nodiscard]] const T* data() const noexcept { return spilled() ? storage_.heap : storage_.local; }

  [[nodiscard]] iterator begin() noexcept { return data(); }
  [[nodiscard]] iterator end() noexcept { return data() + size_; }
  [[nodiscard]] const_iterator begin() const noexcept { return data(); }
  [[nodiscard]] const_iterator end() const noexcept { return data() + size_; }
  [[nodiscard]] const_iterator cbegin() const noexcept { return begin(); }
  [[nodiscard]] const_iterator cend() const noexcept { return end(); }
  [[nodiscard]] reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  [[nodiscard]] reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  [[nodiscard]] const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  [[nodiscard]] const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  [[nodiscard]] T& operator[](size_type index) noexcept { return data()[index]; }
  [[nodiscard]] const T& operator[](size_type index) const noexcept { return data()[index]; }
  [[nodiscard]] T& at(size_type index) {
    ZEL_ENSURE(index < size_, "small vector index out of range");
    return data()[index];
  }
  [[nodiscard]] const T& at(size_type index) const {
    ZEL_ENSURE(index < size_, "small vector index out of range");
    return data()[index];
  }
  [[nodiscard]] T& front() noexcept { return data()[0]; }
  [[nodiscard]] const T& front() const noexcept { return data()[0]; }
  [[nodiscard]] T& back() noexcept { return data()[size_ - 1]; }
  [[nodiscard]] const T& back() const noexcept { return data()[size_ - 1]; }

  // An owning copy, for the few interfaces that take one.
  [[nodiscard]] std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  void reserve(size_type wanted) {
    if (wanted > capacity_) reallocate(wanted);
  }
  void clear() noexcept {
    std::destroy_n(data(), size_);
    size_ = 0;
  }
  void resize(size_type count) { resize(count, T{}); }
  void resize(size_type count, const T& value) {
    if (count > size_) {
      const T copy = value;
      grow_for(count);
      std::uninitialized_fill(data() + size_, data() + count, copy);
    } else {
      std::destroy(data() + count, data() + size_);
    }
    size_ = static_cast<std::uint32_t>(count);
  }
  void push_back(const T& value) { emplace_back(value); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    // Build the element first: an argument may refer to an element that growing would move.
    T element(std::forward<Args>(args)...);
    if (size_ == capacity_) grow_for(size_ + size_type{1});
    T* slot = std::construct_at(data() + size_, std::move(element));
    ++size_;
    return *slot;
  }
  void pop_back() noexcept {
    --size_;
    std::destroy_at(data() + size_);
  }

  iterator insert(const_iterator position, const T& value) { return insert(position, size_type{1}, value); }
  iterator insert(const_iterator position, size_type count, const T& value) {
    const T copy = value;
    const size_type index = open_gap(position, count);
    std::uninitialized_fill_n(data() + index, count, copy);
    return data() + index;
  }
  template <std::forward_iterator It, std::sentinel_for<It> S>
  iterator insert(const_iterator position, It first, S last) {
    // Copied aside first: the source range may lie inside this vector.
    const SmallVector values(first, last);
    const size_type index = open_gap(position, values.size());
    std::uninitialized_copy(values.begin(), values.end(), data() + index);
    return data() + index;
  }
  iterator insert(const_iterator position, std::initializer_list<T> values) {
    return insert(position, values.begin(), values.end());
  }
  iterator erase(const_iterator position) noexcept { return erase(position, position + 1); }
  iterator erase(const_iterator first, const_iterator last) noexcept {
    T* const base = data();
    const auto from = static_cast<size_type>(first - base);
    const auto to = static_cast<size_type>(last - base);
    if (from != to) {
      if constexpr (kBytewise) {
        std::memmove(base + from, base + to, (size_ - to) * sizeof(T));
      } else {
        std::destroy(std::move(base + to, base + size_, base + from), base + size_);
      }
      size_ -= static_cast<std::uint32_t>(to - from);
    }
    return base + from;
  }

  friend bool operator==(const SmallVector& left, const SmallVector& right) {
    return std::equal(left.begin(), left.end(), right.begin(), right.end());
  }
  friend auto operator<=>(const SmallVector& left,
                          const SmallVector& right) requires std::three_way_comparable<T> {
    return std::lexicographical_compare_three_way(left.begin(), left.end(), right.begin(), right.end());
  }

 private:
  static constexpr bool kBytewise = std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>;

  // Moves `count` elements from `source` into uninitialized storage at `target` and destroys the originals;
  // the two ranges do not overlap.
  static void relocate(T* source, size_type count, T* target) noexcept {
    if constexpr (kBytewise) {
      if (count != 0) std::memcpy(target, source, count * sizeof(T));
    } else {
      std::uninitialized_move_n(source, count, target);
      std::destroy_n(source, count);
    }
  }

  // The inline elements, or the heap buffer's address once the vector has spilled (`capacity_ > N`).
  union Storage {
    Storage() noexcept {}
    ~Storage() {}
    T local[N];
    T* heap;
  };

  void copy_from(const T* source, size_type count) {
    reserve(count);
    if constexpr (kBytewise) {
      if (count != 0) std::memcpy(data(), source, count * sizeof(T));
    } else {
      std::uninitialized_copy_n(source, count, data());
    }
    size_ = static_cast<std::uint32_t>(count);
  }
  // Moves `other`'s elements here (this vector holds no heap buffer) and leaves `other` empty.
  void take(SmallVector& other) noexcept {
    if (other.spilled()) {
      storage_.heap = other.storage_.heap;
      capacity_ = other.capacity_;
      other.capacity_ = N;
    } else {
      capacity_ = N;
      relocate(other.storage_.local, other.size_, storage_.local);
    }
    size_ = other.size_;
    other.size_ = 0;
  }
  void release() noexcept {
    std::destroy_n(data(), size_);
    size_ = 0;
    if (spilled()) std::allocator<T>().deallocate(storage_.heap, capacity_);
    capacity_ = N;
  }
  // Room for at least `count` elements, at least doubling so that repeated appends stay linear.
  void grow_for(size_type count) {
    if (count > capacity_) reallocate(std::max(count, std::min(size_type{capacity_} * 2, max_size())));
  }
  void reallocate(size_type wanted) {
    ZEL_ENSURE(wanted <= max_size(), "small vector grew past its size limit");
    T* const fresh = std::allocator<T>().allocate(wanted);
    relocate(data(), size_, fresh);
    if (spilled()) std::allocator<T>().deallocate(storage_.heap, capacity_);
    storage_.heap = fresh;
    capacity_ = static_cast<std::uint32_t>(wanted);
  }
  // Moves the elements from `position` on `count` places back and returns the index of the gap.
  size_type open_gap(const_iterator position, size_type count) {
    const auto index = static_cast<size_type>(position - data());
    grow_for(size_ + count);
    T* const base = data();
    if (count != 0 && index != size_) {
      if constexpr (kBytewise) {
        std::memmove(base + index + count, base + index, (size_ - index) * sizeof(T));
      } else {
        // From the back, each element into the uninitialized place past it; the gap is left uninitialized.
        for (size_type at = size_; at-- > index;) {
          std::construct_at(base + at + count, std::move(base[at]));
          std::destroy_at(base + at);
        }
      }
    }
    size_ += static_cast<std::uint32_t>(count);
    return index;
  }

  Storage storage_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = N;
};

}  // namespace zel_platform
