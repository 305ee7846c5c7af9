// A record field that keeps a large value out of line, so that the record (and every variant holding it)
// stays small. It behaves as the value itself: copies are deep, and equality, the hash and the textual form
// are those of the value, so a record is unchanged in every observable way by boxing one of its fields.
//
// A box always holds a value, except after it was moved from; a moved-from box may only be assigned to or
// destroyed (copying one gives another empty box).
#pragma once

#include <compare>
#include <concepts>
#include <memory>
#include <string>
#include <utility>

#include "zel_platform/hash.hpp"
#include "zel_platform/text.hpp"

namespace zel_platform {

template <class T>
class Boxed {
 public:
  Boxed() : value_(std::make_unique<T>()) {}
  Boxed(const T& value) : value_(std::make_unique<T>(value)) {}        // NOLINT: stands for the value
  Boxed(T&& value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: stands for the value
  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  [[nodiscard]] T& operator*() noexcept { return *value_; }
  [[nodiscard]] const T& operator*() const noexcept { return *value_; }
  [[nodiscard]] T* operator->() noexcept { return value_.get(); }
  [[nodiscard]] const T* operator->() const noexcept { return value_.get(); }

  friend bool operator==(const Boxed& left, const Boxed& right) {
    if (left.value_ == nullptr || right.value_ == nullptr) return left.value_ == right.value_;
    return *left.value_ == *right.value_;
  }
  // Ordered as the value; an empty (moved-from) box before every value.
  friend auto operator<=>(const Boxed& left, const Boxed& right) requires std::three_way_comparable<T> {
    using Ordering = std::compare_three_way_result_t<T>;
    if (left.value_ == nullptr || right.value_ == nullptr) {
      return Ordering((left.value_ != nullptr) <=> (right.value_ != nullptr));
    }
    return Ordering(*left.value_ <=> *right.value_);
  }

  template <class H>
  void zel_hash(H& hasher) const {
    hash_append(hasher, *value_);
  }
  void write_debug(std::string& out) const { ::zel_platform::write_debug(out, *value_); }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace zel_platform
