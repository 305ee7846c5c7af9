// A record field holding a shared, immutable value that takes part in the record's equality, hash and
// textual form by what it points to. It is a `std::shared_ptr<const T>` in every other respect.
//
// Equality looks at identity first: the same pointer (or two nulls) is equal without a deep look, a null
// and a non-null pointer differ, and otherwise the pointees are compared. The hash and the text are those of
// the pointee (`None` and a marker when null), so equal values hash alike.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "zel_platform/hash.hpp"
#include "zel_platform/text.hpp"

namespace zel_platform {

template <class T>
struct SharedDeep : std::shared_ptr<const T> {
  using Pointer = std::shared_ptr<const T>;
  using Pointer::Pointer;
  SharedDeep() noexcept = default;
  SharedDeep(Pointer pointer) noexcept : Pointer(std::move(pointer)) {}  // NOLINT: a plain shared pointer

  friend bool operator==(const SharedDeep& left, const SharedDeep& right) {
    if (left.get() == right.get()) return true;
    if (left == nullptr || right == nullptr) return false;
    return *left == *right;
  }
  friend bool operator==(const SharedDeep& value, std::nullptr_t) noexcept {
    return static_cast<const Pointer&>(value) == nullptr;
  }

  template <class H>
  void zel_hash(H& hasher) const {
    hash_append(hasher, static_cast<const Pointer&>(*this));
  }
  void write_debug(std::string& out) const {
    ::zel_platform::write_debug(out, static_cast<const Pointer&>(*this));
  }
};

}  // namespace zel_platform
