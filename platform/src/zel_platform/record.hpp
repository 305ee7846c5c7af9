// One line per type gives equality, ordering, hashing and the textual form:
//
//   struct ShardExtent {
//     std::uint32_t axis; std::uint32_t start;
//     ZEL_RECORD(ShardExtent, axis, start)          // ShardExtent { axis: 0, start: 16 }
//   };
//   struct TensorAxis {
//     struct FromStart { std::uint32_t n; ZEL_TUPLE(FromStart, n) };   // FromStart(3)
//     struct Linear { ZEL_UNIT(Linear) };                               // Linear
//     std::variant<FromStart, Linear> value;
//     ZEL_UNION(TensorAxis, value)                                     // the active alternative's form
//   };
//   ZEL_ENUM(Padding, std::uint8_t, Reject, Zero)                      // Reject
//
// Ordering compares the listed fields lexicographically in the listed order; unions compare the alternative
// index first, then the alternative. The `_EQ` forms give equality without ordering, for fields that have
// none. Errors add `void write_display(std::string&) const` for their message; fmt then prints that message.
//
// The field list must name every data member, in declaration order: each macro binds the record to one
// structured-binding name per listed field, so a member missing from the list (or a listed name too many)
// fails to compile where the record is declared. This works for records with constructors as well; it
// needs all data members declared directly in the record (none in a base class, no anonymous union). A
// type that cannot meet that, or that deliberately leaves a member out of its identity, is not a record:
// write its comparisons by hand and say why. (Records declared inside a class template are checked only
// when the check is instantiated, so keep records out of templates.)
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "zel_platform/hash.hpp"
#include "zel_platform/pp.hpp"
#include "zel_platform/text.hpp"

#define ZEL_DETAIL_FIELD_BINDING(field) zel_field_##field

// Compiled once the record is complete: the structured binding needs exactly one name per data member.
#define ZEL_DETAIL_CHECK_FIELD_LIST(...)                                                       \
  void zel_check_field_list() const noexcept {                                                 \
    [[maybe_unused]] const auto& [ZEL_PP_LIST(ZEL_DETAIL_FIELD_BINDING, __VA_ARGS__)] = *this; \
  }

#define ZEL_DETAIL_RECORD_COMMON(Type, style, ...)                        \
  ZEL_DETAIL_CHECK_FIELD_LIST(__VA_ARGS__)                                \
  [[nodiscard]] auto zel_tie() const noexcept {                           \
    return ::std::tie(ZEL_PP_LIST(ZEL_PP_IDENT, __VA_ARGS__));            \
  }                                                                       \
  static constexpr ::zel_platform::detail::RecordStyle zel_record_style = \
      ::zel_platform::detail::RecordStyle::style;                         \
  static constexpr ::std::string_view zel_type_name = #Type;              \
  template <class ZelHasher>                                              \
  void zel_hash(ZelHasher& zel_hasher) const {                            \
    ::std::apply(                                                         \
        [&zel_hasher](const auto&... zel_fields) {                        \
          (::zel_platform::hash_append(zel_hasher, zel_fields), ...);     \
        },                                                                \
        zel_tie());                                                       \
  }                                                                       \
  friend bool operator==(const Type& zel_l, const Type& zel_r) {          \
    return zel_l.zel_tie() == zel_r.zel_tie();                            \
  }

#define ZEL_DETAIL_RECORD_ORDER(Type)                             \
  friend auto operator<=>(const Type& zel_l, const Type& zel_r) { \
    return zel_l.zel_tie() <=> zel_r.zel_tie();                   \
  }

#define ZEL_DETAIL_FIELD_NAMES(...)                                                             \
  static constexpr ::std::array<::std::string_view, ZEL_PP_COUNT(__VA_ARGS__)> zel_field_names{ \
      ZEL_PP_LIST(ZEL_PP_STR, __VA_ARGS__)};

// A record with named fields: `Type { a: 1, b: 2 }`.
#define ZEL_RECORD(Type, ...)                        \
  ZEL_DETAIL_RECORD_COMMON(Type, Named, __VA_ARGS__) \
  ZEL_DETAIL_FIELD_NAMES(__VA_ARGS__)                \
  ZEL_DETAIL_RECORD_ORDER(Type)
#define ZEL_RECORD_EQ(Type, ...)                     \
  ZEL_DETAIL_RECORD_COMMON(Type, Named, __VA_ARGS__) \
  ZEL_DETAIL_FIELD_NAMES(__VA_ARGS__)

// A variant alternative with unnamed fields: `Type(1, 2)`.
#define ZEL_TUPLE(Type, ...)                         \
  ZEL_DETAIL_RECORD_COMMON(Type, Tuple, __VA_ARGS__) \
  ZEL_DETAIL_RECORD_ORDER(Type)
#define ZEL_TUPLE_EQ(Type, ...) ZEL_DETAIL_RECORD_COMMON(Type, Tuple, __VA_ARGS__)

// A variant alternative without fields: `Type`.
#define ZEL_UNIT(Type)                                                    \
  [[nodiscard]] ::std::tuple<> zel_tie() const noexcept {                 \
    return {};                                                            \
  }                                                                       \
  static constexpr ::zel_platform::detail::RecordStyle zel_record_style = \
      ::zel_platform::detail::RecordStyle::Unit;                          \
  static constexpr ::std::string_view zel_type_name = #Type;              \
  template <class ZelHasher>                                              \
  void zel_hash(ZelHasher&) const {}                                      \
  friend bool operator==(const Type&, const Type&) {                      \
    return true;                                                          \
  }                                                                       \
  friend ::std::strong_ordering operator<=>(const Type&, const Type&) {   \
    return ::std::strong_ordering::equal;                                 \
  }

// A tagged union over the std::variant `member`; its form is the active alternative's.
#define ZEL_UNION_EQ(Type, member)                               \
  [[nodiscard]] const auto& zel_alternatives() const noexcept {  \
    return member;                                               \
  }                                                              \
  template <class ZelHasher>                                     \
  void zel_hash(ZelHasher& zel_hasher) const {                   \
    ::zel_platform::hash_append(zel_hasher, member);             \
  }                                                              \
  template <class ZelAlternative>                                \
  [[nodiscard]] bool is() const noexcept {                       \
    return ::std::holds_alternative<ZelAlternative>(member);     \
  }                                                              \
  template <class ZelAlternative>                                \
  [[nodiscard]] const ZelAlternative* get_if() const noexcept {  \
    return ::std::get_if<ZelAlternative>(&member);               \
  }                                                              \
  template <class ZelAlternative>                                \
  [[nodiscard]] ZelAlternative* get_if() noexcept {              \
    return ::std::get_if<ZelAlternative>(&member);               \
  }                                                              \
  friend bool operator==(const Type& zel_l, const Type& zel_r) { \
    return zel_l.member == zel_r.member;                         \
  }
#define ZEL_UNION(Type, member)                                   \
  ZEL_UNION_EQ(Type, member)                                      \
  friend auto operator<=>(const Type& zel_l, const Type& zel_r) { \
    return zel_l.member <=> zel_r.member;                         \
  }

#define ZEL_DETAIL_ENUM_NAME_BODY(...)                                                                  \
  {                                                                                                     \
    constexpr ::std::string_view zel_names[] = {ZEL_PP_LIST(ZEL_PP_STR, __VA_ARGS__)};                  \
    const auto zel_index = static_cast<::std::size_t>(zel_value);                                       \
    return zel_index < ::std::size(zel_names) ? zel_names[zel_index] : ::std::string_view("<invalid>"); \
  }

// `enum class Name : Underlying { values… }` whose form is the bare name; declare at namespace scope.
#define ZEL_ENUM(Name, Underlying, ...)                        \
  enum class Name : Underlying { __VA_ARGS__ };                \
  [[maybe_unused]] constexpr ::std::string_view zel_enum_name( \
      Name zel_value) noexcept ZEL_DETAIL_ENUM_NAME_BODY(__VA_ARGS__)
// The same inside a class.
#define ZEL_NESTED_ENUM(Name, Underlying, ...)                                                          \
  enum class Name : Underlying { __VA_ARGS__ };                                                         \
  friend constexpr ::std::string_view zel_enum_name(Name zel_value) noexcept ZEL_DETAIL_ENUM_NAME_BODY( \
      __VA_ARGS__)

namespace zel_platform::detail {
template <class T>
concept ZelFormattable =
    IsRecord<T> || IsUnion<T> || IsNamedEnum<T> || HasWriteDebug<T> || HasWriteDisplay<T>;

// `{}` gives the display form (errors) or the debug form (everything else); `{:?}` always the debug form.
struct ZelFormatterBase {
  bool force_debug = false;
  constexpr auto parse(fmt::format_parse_context& context) {
    auto it = context.begin();
    if (it != context.end() && *it == '?') {
      force_debug = true;
      ++it;
    }
    return it;
  }
};
}  // namespace zel_platform::detail

template <class T>
requires zel_platform::detail::ZelFormattable<T>
struct fmt::formatter<T, char, void> : zel_platform::detail::ZelFormatterBase {
  auto format(const T& value, fmt::format_context& context) const {
    std::string text;
    if (force_debug) {
      zel_platform::write_debug(text, value);
    } else {
      zel_platform::write_display(text, value);
    }
    return std::copy(text.begin(), text.end(), context.out());
  }
};

template <class T>
struct fmt::formatter<zel_platform::DebugRef<T>, char, void> : zel_platform::detail::ZelFormatterBase {
  auto format(const zel_platform::DebugRef<T>& ref, fmt::format_context& context) const {
    std::string text;
    zel_platform::write_debug(text, ref.value);
    return std::copy(text.begin(), text.end(), context.out());
  }
};
