// Cells that are written once and then read freely from any thread.
//
//   OnceCell<T>     blocking: exactly one caller runs the initialiser, concurrent callers wait for its value.
//                   For work that must happen once (a price per cache key, an estimate per beam branch).
//   SetOnceCell<T>  lock-free: racing writers may each compute a value; the first one stored wins and the
//                   others are dropped. For caches whose value is the same whoever computes it.
//
// Both offer `get()` (null until set), `set(value)` (false when a value was already there),
// `get_or_init(f)` and the fallible `get_or_try_set(f)`: `f` returns `std::expected<T, E>`; on failure
// nothing is stored, the error is returned and a later call tries again (a waiting caller of OnceCell then
// takes its turn). Copying a cell copies its value (or its emptiness); moving one moves the value and leaves
// the source empty. Copy, move and assignment need exclusive access to the source and target, as for any
// object.
//
// Rule with the pools: never start parallel work inside an initialiser, and never hold a lock across parallel
// work. The items of that parallel work may wait for the very cell (or lock) the waiting thread holds, and
// deadlock. Compute the parallel part first, then store its result. An initialiser must not read the cell it
// initialises.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "zel_platform/expected.hpp"

namespace zel_platform {

namespace detail {
template <class F>
using InitError = typename ExpectedTraits<std::remove_cvref_t<std::invoke_result_t<F&>>>::error_type;
template <class F>
concept FallibleInit = ExpectedTraits<std::remove_cvref_t<std::invoke_result_t<F&>>>::value;
}  // namespace detail

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  explicit OnceCell(T value) : value_(std::move(value)), state_(kReady) {}
  OnceCell(const OnceCell& other)
      : value_(other.get() != nullptr ? std::optional<T>(*other.get()) : std::nullopt),
        state_(value_.has_value() ? kReady : kEmpty) {}
  OnceCell(OnceCell&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
      : value_(other.take()), state_(value_.has_value() ? kReady : kEmpty) {}
  OnceCell& operator=(const OnceCell& other) {
    if (this != &other) {
      clear();
      if (const T* value = other.get()) {
        value_.emplace(*value);
        state_.store(kReady, std::memory_order_relaxed);
      }
    }
    return *this;
  }
  OnceCell& operator=(OnceCell&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &other) {
      value_ = other.take();
      state_.store(value_.has_value() ? kReady : kEmpty, std::memory_order_relaxed);
    }
    return *this;
  }
  ~OnceCell() = default;

  [[nodiscard]] const T* get() const noexcept {
    return state_.load(std::memory_order_acquire) == kReady ? &*value_ : nullptr;
  }

  // Stores `value` unless the cell holds one (waiting for a running initialiser first). True when stored.
  bool set(T value) {
    bool stored = false;
    (void)get_or_init([&]() -> T {
      stored = true;
      return std::move(value);
    });
    return stored;
  }

  // The value, computed by `init()` in exactly one caller; concurrent callers block until it is there.
  template <class F>
  const T& get_or_init(F&& init) {
    auto result = get_or_try_set([&]() -> std::expected<T, Never> { return T(std::invoke(init)); });
    return result->get();
  }

  // As get_or_init, for an initialiser returning `std::expected<T, E>`; a failure stores nothing.
  template <class F>
  requires detail::FallibleInit<F> std::expected<std::reference_wrapper<const T>, detail::InitError<F>>
  get_or_try_set(F&& init) {
    for (;;) {
      std::uint32_t state = state_.load(std::memory_order_acquire);
      if (state == kReady) return std::cref(*value_);
      if (state == kEmpty && state_.compare_exchange_strong(state, kRunning, std::memory_order_acquire,
                                                            std::memory_order_acquire)) {
        // Whatever happens below, waiters must be woken and the cell left either ready or empty.
        struct Finish {
          OnceCell& cell;
          std::uint32_t final_state = kEmpty;
          ~Finish() {
            cell.state_.store(final_state, std::memory_order_release);
            cell.state_.notify_all();
          }
        } finish{*this};
        auto result = std::invoke(init);
        if (!result.has_value()) return std::unexpected(std::move(result).error());
        value_.emplace(std::move(*result));
        finish.final_state = kReady;
        return std::cref(*value_);
      }
      if (state == kRunning) state_.wait(kRunning, std::memory_order_acquire);
    }
  }

 private:
  struct Never {};
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kRunning = 1;
  static constexpr std::uint32_t kReady = 2;

  void clear() noexcept {
    value_.reset();
    state_.store(kEmpty, std::memory_order_relaxed);
  }
  // Moves the value out and leaves this cell empty.
  std::optional<T> take() noexcept(std::is_nothrow_move_constructible_v<T>) {
    std::optional<T> taken;
    if (state_.load(std::memory_order_acquire) == kReady) taken.emplace(std::move(*value_));
    clear();
    return taken;
  }

  std::optional<T> value_;
  std::atomic<std::uint32_t> state_{kEmpty};
};

template <class T>
class SetOnceCell {
 public:
  SetOnceCell() = default;
  explicit SetOnceCell(T value) : value_(new T(std::move(value))) {}
  SetOnceCell(const SetOnceCell& other) : value_(copy_of(other)) {}
  SetOnceCell(SetOnceCell&& other) noexcept
      : value_(other.value_.exchange(nullptr, std::memory_order_acq_rel)) {}
  SetOnceCell& operator=(const SetOnceCell& other) {
    if (this != &other) delete value_.exchange(copy_of(other), std::memory_order_acq_rel);
    return *this;
  }
  SetOnceCell& operator=(SetOnceCell&& other) noexcept {
    if (this != &other) {
      delete value_.exchange(other.value_.exchange(nullptr, std::memory_order_acq_rel),
                             std::memory_order_acq_rel);
    }
    return *this;
  }
  ~SetOnceCell() { delete value_.load(std::memory_order_acquire); }

  [[nodiscard]] const T* get() const noexcept { return value_.load(std::memory_order_acquire); }

  // Stores `value` unless the cell holds one. True when stored.
  bool set(T value) {
    auto candidate = std::make_unique<T>(std::move(value));
    const T* candidate_address = candidate.get();
    return publish(std::move(candidate)) == candidate_address;
  }

  // The stored value; when empty, computes one and stores it unless another caller stored first.
  template <class F>
  const T& get_or_init(F&& init) {
    if (const T* value = get()) return *value;
    return *publish(std::make_unique<T>(std::invoke(init)));
  }

  // As get_or_init, for an initialiser returning `std::expected<T, E>`; a failure stores nothing.
  template <class F>
  requires detail::FallibleInit<F> std::expected<std::reference_wrapper<const T>, detail::InitError<F>>
  get_or_try_set(F&& init) {
    if (const T* value = get()) return std::cref(*value);
    auto result = std::invoke(init);
    if (!result.has_value()) return std::unexpected(std::move(result).error());
    return std::cref(*publish(std::make_unique<T>(std::move(*result))));
  }

 private:
  static T* copy_of(const SetOnceCell& other) {
    const T* value = other.get();
    return value != nullptr ? new T(*value) : nullptr;
  }
  // Stores `candidate` if the cell is empty; returns the value the cell holds afterwards.
  const T* publish(std::unique_ptr<T> candidate) {
    T* expected = nullptr;
    if (value_.compare_exchange_strong(expected, candidate.get(), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      return candidate.release();
    }
    return expected;
  }

  std::atomic<T*> value_{nullptr};
};

}  // namespace zel_platform
