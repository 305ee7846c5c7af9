// A shared, immutable value behind a handle of one pointer. The count of its holders sits in the value's own
// block, where a shared pointer keeps a second pointer in every holder: for fields of records kept by the
// hundred thousand (each shard of a tile graph holds two). It compares, hashes and prints as a `SharedDeep`
// field does: identity first, then the values; a null handle hashes and prints as a null pointer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "zel_platform/hash.hpp"
#include "zel_platform/text.hpp"

namespace zel_platform {

template <class T>
class SharedValue {
 public:
  SharedValue() noexcept = default;
  SharedValue(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor): like a null pointer
  // A block of its own holding `value`.
  explicit SharedValue(T value) : block_(new Block(std::move(value))) {}
  // A block of its own holding a copy of what `value` points to (null stays null): records written with a
  // shared pointer convert.
  SharedValue(const std::shared_ptr<const T>& value)  // NOLINT(google-explicit-constructor)
      : block_(value ? new Block(*value) : nullptr) {}

  SharedValue(const SharedValue& other) noexcept : block_(other.block_) { acquire(); }
  SharedValue(SharedValue&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedValue& operator=(const SharedValue& other) noexcept {
    SharedValue copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  SharedValue& operator=(SharedValue&& other) noexcept {
    SharedValue moved(std::move(other));
    std::swap(block_, moved.block_);
    return *this;
  }
  ~SharedValue() { release(); }

  [[nodiscard]] const T* get() const noexcept { return block_ == nullptr ? nullptr : &block_->value; }
  [[nodiscard]] const T& operator*() const noexcept { return block_->value; }
  [[nodiscard]] const T* operator->() const noexcept { return &block_->value; }
  [[nodiscard]] explicit operator bool() const noexcept { return block_ != nullptr; }

  friend bool operator==(const SharedValue& left, const SharedValue& right) {
    if (left.block_ == right.block_) return true;
    if (left.block_ == nullptr || right.block_ == nullptr) return false;
    return left.block_->value == right.block_->value;
  }
  friend bool operator==(const SharedValue& value, std::nullptr_t) noexcept {
    return value.block_ == nullptr;
  }

  template <class H>
  void zel_hash(H& hasher) const {
    hasher.write_u64(block_ != nullptr ? 1 : 0);
    if (block_ != nullptr) hash_append(hasher, block_->value);
  }
  void write_debug(std::string& out) const {
    if (block_ != nullptr) {
      ::zel_platform::write_debug(out, block_->value);
    } else {
      out += "None";
    }
  }

 private:
  struct Block {
    explicit Block(T held) : value(std::move(held)) {}
    mutable std::atomic<std::size_t> holders{1};
    T value;
  };

  void acquire() const noexcept {
    if (block_ != nullptr) block_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (block_ != nullptr && block_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
  }

  const Block* block_ = nullptr;
};

}  // namespace zel_platform
