// A record field that keeps a large value out of line, so that the record (and every variant holding it)
// stays small. It behaves as the value itself: equality, the hash and the textual form are those of the
// value, so a record is unchanged in every observable way by boxing one of its fields.
//
// Copies share the value until one of them is written: reading goes through `*` and `->`, which are const,
// and writing through `mutate()`, which first gives the box a value of its own when another box shares it.
// Records holding a box are copied by the thousand while a search branches, and most copies are only read.
// A reference from `mutate()` is the box's alone only until the box is next copied: write, then copy.
//
// A box always holds a value, except after it was moved from; a moved-from box may only be assigned to or
// destroyed (copying one gives another empty box).
#pragma once

#include <atomic>
#include <compare>
#include <concepts>
#include <cstddef>
#include <string>
#include <utility>

#include "zel_platform/hash.hpp"
#include "zel_platform/text.hpp"

namespace zel_platform {

template <class T>
class Boxed {
 public:
  Boxed() : block_(new Block(T{})) {}
  Boxed(const T& value) : block_(new Block(value)) {}        // NOLINT: stands for the value
  Boxed(T&& value) : block_(new Block(std::move(value))) {}  // NOLINT: stands for the value
  Boxed(const Boxed& other) noexcept : block_(other.block_) { acquire(); }
  Boxed(Boxed&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Boxed& operator=(const Boxed& other) noexcept {
    Boxed copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  Boxed& operator=(Boxed&& other) noexcept {
    Boxed moved(std::move(other));
    std::swap(block_, moved.block_);
    return *this;
  }
  ~Boxed() { release(); }

  [[nodiscard]] const T& operator*() const noexcept { return block_->value; }
  [[nodiscard]] const T* operator->() const noexcept { return &block_->value; }
  // The value for writing, first copied when another box shares it.
  [[nodiscard]] T& mutate() {
    // Another box in another thread may just have dropped its hold after reading the value: the acquiring
    // load orders those reads before this box's writes.
    if (block_->holders.load(std::memory_order_acquire) != 1) {
      Boxed own(block_->value);
      std::swap(block_, own.block_);
    }
    return block_->value;
  }

  // Boxes sharing one value are equal without a deep look.
  friend bool operator==(const Boxed& left, const Boxed& right) {
    if (left.block_ == right.block_) return true;
    if (left.block_ == nullptr || right.block_ == nullptr) return false;
    return left.block_->value == right.block_->value;
  }
  // Ordered as the value; an empty (moved-from) box before every value.
  friend auto operator<=>(const Boxed& left, const Boxed& right) requires std::three_way_comparable<T> {
    using Ordering = std::compare_three_way_result_t<T>;
    if (left.block_ == nullptr || right.block_ == nullptr) {
      return Ordering((left.block_ != nullptr) <=> (right.block_ != nullptr));
    }
    return Ordering(left.block_->value <=> right.block_->value);
  }

  template <class H>
  void zel_hash(H& hasher) const {
    hash_append(hasher, block_->value);
  }
  void write_debug(std::string& out) const { ::zel_platform::write_debug(out, block_->value); }

 private:
  struct Block {
    explicit Block(const T& held) : value(held) {}
    explicit Block(T&& held) : value(std::move(held)) {}
    std::atomic<std::size_t> holders{1};
    T value;
  };

  void acquire() const noexcept {
    if (block_ != nullptr) block_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (block_ != nullptr && block_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
  }

  Block* block_ = nullptr;
};

}  // namespace zel_platform
