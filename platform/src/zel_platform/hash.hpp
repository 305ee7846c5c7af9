// One hashing protocol for every value: `hash_append(hasher, value)` feeds a value field by field, in
// declaration order, into any hasher that offers `write_u64` and `write_bytes`. Records made with the
// record macros take part through their `zel_hash` member; `FastHash<T>` adapts the protocol to the
// standard unordered containers.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zel_platform {

template <class H>
concept Hasher = requires(H& h, std::uint64_t v, const void* p, std::size_t n) {
  h.write_u64(v);
  h.write_bytes(p, n);
};

// Multiply-rotate hasher with a fixed seed: fast, deterministic across runs and platforms.
class FastHasher {
 public:
  void write_u64(std::uint64_t v) noexcept { state_ = (std::rotl(state_, 5) ^ v) * kMultiplier; }
  void write_bytes(const void* data, std::size_t size) noexcept;
  // Final avalanche so that the low bits used by bucket selection depend on every input bit.
  [[nodiscard]] std::uint64_t finish() const noexcept {
    std::uint64_t x = state_;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }

 private:
  static constexpr std::uint64_t kMultiplier = 0x517cc1b727220a95ULL;
  std::uint64_t state_ = 0;
};

namespace detail {
template <class T>
struct IsStdVariant : std::false_type {};
template <class... Ts>
struct IsStdVariant<std::variant<Ts...>> : std::true_type {};
template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsTupleLike : std::false_type {};
template <class... Ts>
struct IsTupleLike<std::tuple<Ts...>> : std::true_type {};
template <class A, class B>
struct IsTupleLike<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsSmartPointer : std::false_type {};
template <class T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
concept Range = requires(const T& v) {
  std::begin(v);
  std::end(v);
  v.size();
};
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept HasZelHash = requires(const T& v, FastHasher& h) {
  v.zel_hash(h);
};
}  // namespace detail

template <Hasher H, class T>
void hash_append(H& h, const T& value) {
  if constexpr (detail::HasZelHash<T>) {
    value.zel_hash(h);
  } else if constexpr (std::is_same_v<T, bool>) {
    h.write_u64(value ? 1 : 0);
  } else if constexpr (std::is_enum_v<T>) {
    h.write_u64(static_cast<std::uint64_t>(static_cast<std::underlying_type_t<T>>(value)));
  } else if constexpr (std::is_integral_v<T> && sizeof(T) > 8) {
    const auto bits = static_cast<unsigned __int128>(value);
    h.write_u64(static_cast<std::uint64_t>(bits));
    h.write_u64(static_cast<std::uint64_t>(bits >> 64));
  } else if constexpr (std::is_integral_v<T>) {
    h.write_u64(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_same_v<T, float>) {
    h.write_u64(std::bit_cast<std::uint32_t>(value));
  } else if constexpr (std::is_same_v<T, double>) {
    h.write_u64(std::bit_cast<std::uint64_t>(value));
  } else if constexpr (detail::StringLike<T>) {
    const std::string_view text = value;
    h.write_u64(text.size());
    h.write_bytes(text.data(), text.size());
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    h.write_u64(0);
  } else if constexpr (detail::IsStdOptional<T>::value) {
    h.write_u64(value.has_value() ? 1 : 0);
    if (value) hash_append(h, *value);
  } else if constexpr (detail::IsStdVariant<T>::value) {
    h.write_u64(value.index());
    std::visit([&h](const auto& alternative) { hash_append(h, alternative); }, value);
  } else if constexpr (detail::IsTupleLike<T>::value) {
    std::apply([&h](const auto&... fields) { (hash_append(h, fields), ...); }, value);
  } else if constexpr (detail::IsSmartPointer<T>::value) {
    h.write_u64(value ? 1 : 0);
    if (value) hash_append(h, *value);
  } else if constexpr (detail::Range<T>) {
    h.write_u64(value.size());
    for (const auto& element : value) hash_append(h, element);
  } else {
    static_assert(sizeof(T) == 0, "type does not take part in hash_append");
  }
}

// Hash functor for std::unordered_map / std::unordered_set keyed by any hashable value.
template <class T>
struct FastHash {
  std::size_t operator()(const T& value) const noexcept {
    FastHasher hasher;
    hash_append(hasher, value);
    return static_cast<std::size_t>(hasher.finish());
  }
};

}  // namespace zel_platform
