// Textual forms of values. Every value has a debug form, the one messages and log fields show:
//   records `Name { field: value, … }`, tuple variants `Name(value)`, unit variants `Name`, ids
//   `OperationId(7)`, optionals `None` / `Some(v)`, lists `[a, b]`, tuples `(a, b)`, maps `{k: v}`, text
//   double-quoted with escapes, floats as the shortest round-tripping digits without exponent (`0.125`, `1`,
//   `NaN`, `inf`, `-inf`).
// Errors also have a display form, their fixed message with values inserted, given by a member
// `void write_display(std::string&) const`. `fmt::format("{}", v)` gives the display form of errors and the
// debug form of every other record, union, enum and id (see record.hpp); `zel_platform::debug(v)` forces the
// debug form of anything, including standard containers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zel_platform/hash.hpp"

namespace zel_platform {

namespace detail {
enum class RecordStyle { Named, Tuple, Unit };

template <class T>
concept HasWriteDebug = requires(const T& v, std::string& out) {
  v.write_debug(out);
};
template <class T>
concept HasWriteDisplay = requires(const T& v, std::string& out) {
  v.write_display(out);
};
template <class T>
concept IsRecord = requires(const T& v) {
  { T::zel_record_style } -> std::convertible_to<RecordStyle>;
  T::zel_type_name;
};
template <class T>
concept IsUnion = requires(const T& v) {
  v.zel_alternatives();
};
template <class T>
concept IsNamedEnum = std::is_enum_v<T> && requires(T v) {
  { zel_enum_name(v) } -> std::convertible_to<std::string_view>;
};
template <class T>
struct IsMapLike : std::false_type {};
template <class K, class V, class C, class A>
struct IsMapLike<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsSetLike : std::false_type {};
template <class K, class C, class A>
struct IsSetLike<std::set<K, C, A>> : std::true_type {};

void write_float(std::string& out, double value, bool is_f32);
void write_quoted(std::string& out, std::string_view text);
void write_unsigned(std::string& out, unsigned __int128 value);
void write_signed(std::string& out, __int128 value);
}  // namespace detail

// Appends the debug form of `value` to `out`.
template <class T>
void write_debug(std::string& out, const T& value);

namespace detail {
template <class Tuple, std::size_t... I>
void write_named_fields(std::string& out, const std::string_view* names, const Tuple& fields,
                        std::index_sequence<I...>) {
  ((out += (I == 0 ? " { " : ", "), out += names[I], out += ": ", write_debug(out, std::get<I>(fields))),
   ...);
  out += " }";
}
template <class Tuple, std::size_t... I>
void write_tuple_fields(std::string& out, const Tuple& fields, std::index_sequence<I...>) {
  ((out += (I == 0 ? "" : ", "), write_debug(out, std::get<I>(fields))), ...);
}
template <class Range>
void write_sequence(std::string& out, const Range& range, char open, char close) {
  out += open;
  bool first = true;
  for (const auto& element : range) {
    if (!first) out += ", ";
    first = false;
    write_debug(out, element);
  }
  out += close;
}
}  // namespace detail

template <class T>
void write_debug(std::string& out, const T& value) {
  using detail::RecordStyle;
  if constexpr (detail::HasWriteDebug<T>) {
    value.write_debug(out);
  } else if constexpr (detail::IsRecord<T>) {
    out += T::zel_type_name;
    if constexpr (T::zel_record_style == RecordStyle::Named) {
      const auto fields = value.zel_tie();
      constexpr auto count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
      detail::write_named_fields(out, T::zel_field_names.data(), fields, std::make_index_sequence<count>{});
    } else if constexpr (T::zel_record_style == RecordStyle::Tuple) {
      const auto fields = value.zel_tie();
      constexpr auto count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
      out += '(';
      detail::write_tuple_fields(out, fields, std::make_index_sequence<count>{});
      out += ')';
    }
  } else if constexpr (detail::IsUnion<T>) {
    write_debug(out, value.zel_alternatives());
  } else if constexpr (detail::IsNamedEnum<T>) {
    out += zel_enum_name(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += '\'';
    out += value;
    out += '\'';
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    detail::write_unsigned(out, value);
  } else if constexpr (std::is_integral_v<T>) {
    detail::write_signed(out, value);
  } else if constexpr (std::is_floating_point_v<T>) {
    detail::write_float(out, static_cast<double>(value), std::is_same_v<T, float>);
  } else if constexpr (detail::StringLike<T>) {
    detail::write_quoted(out, std::string_view(value));
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    out += "()";
  } else if constexpr (detail::IsStdOptional<T>::value) {
    if (value) {
      out += "Some(";
      write_debug(out, *value);
      out += ')';
    } else {
      out += "None";
    }
  } else if constexpr (detail::IsStdVariant<T>::value) {
    std::visit([&out](const auto& alternative) { write_debug(out, alternative); }, value);
  } else if constexpr (detail::IsTupleLike<T>::value) {
    out += '(';
    detail::write_tuple_fields(out, value, std::make_index_sequence<std::tuple_size_v<T>>{});
    out += ')';
  } else if constexpr (detail::IsSmartPointer<T>::value) {
    if (value) {
      write_debug(out, *value);
    } else {
      out += "None";
    }
  } else if constexpr (detail::IsMapLike<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, mapped] : value) {
      if (!first) out += ", ";
      first = false;
      write_debug(out, key);
      out += ": ";
      write_debug(out, mapped);
    }
    out += '}';
  } else if constexpr (detail::IsSetLike<T>::value) {
    detail::write_sequence(out, value, '{', '}');
  } else if constexpr (detail::Range<T>) {
    detail::write_sequence(out, value, '[', ']');
  } else {
    static_assert(sizeof(T) == 0, "type has no debug form");
  }
}

// Appends the display form: the message of an error, raw text for strings, the debug form otherwise.
template <class T>
void write_display(std::string& out, const T& value) {
  if constexpr (detail::HasWriteDisplay<T>) {
    value.write_display(out);
  } else if constexpr (detail::StringLike<T> && !std::is_same_v<T, char>) {
    out += std::string_view(value);
  } else {
    write_debug(out, value);
  }
}

template <class T>
[[nodiscard]] std::string debug_string(const T& value) {
  std::string out;
  write_debug(out, value);
  return out;
}

template <class T>
[[nodiscard]] std::string display_string(const T& value) {
  std::string out;
  write_display(out, value);
  return out;
}

// Wrapper that makes fmt print the debug form of any value: `fmt::format("{}", zel_platform::debug(v))`.
template <class T>
struct DebugRef {
  const T& value;
};
template <class T>
[[nodiscard]] DebugRef<T> debug(const T& value) {
  return DebugRef<T>{value};
}

}  // namespace zel_platform
