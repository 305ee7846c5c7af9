// Strong 32-bit identifiers: `ZEL_ID(ValueId);` declares a distinct type that is ordered by its number,
// hashed, and renders as `ValueId(7)`. Ids that index a table are made with the checked `from_index`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "zel_platform/record.hpp"

// The explicit constructor keeps plain numbers and other id types from converting silently. It
// takes 32 bits, so a larger table position passed to it directly would be truncated; `from_index`
// checks first, accepting 4294967295 and returning none for 4294967296. A default id equals the id
// of position 0, so it cannot serve as a "no id" mark. `hash_append` picks up the `zel_hash`
// member, which feeds only the number: equal numbers of two id types hash alike. The macro ends
// without a semicolon, which the user writes. Comments inside it must use the block form, since a
// line comment would swallow the continued lines.
#define ZEL_ID(Name)                                                                                \
  struct Name {                                                                                     \
    ::std::uint32_t value = 0;                                                                      \
    constexpr Name() noexcept = default;                                                            \
    constexpr explicit Name(::std::uint32_t number) noexcept : value(number) {}                     \
    /* The id of table position `index`, or none when the table has outgrown 32-bit ids. */         \
    [[nodiscard]] static constexpr ::std::optional<Name> from_index(::std::size_t index) noexcept { \
      if (index > ::std::numeric_limits<::std::uint32_t>::max()) return ::std::nullopt;             \
      return Name(static_cast<::std::uint32_t>(index));                                             \
    }                                                                                               \
    [[nodiscard]] constexpr ::std::size_t index() const noexcept { return value; }                  \
    friend constexpr bool operator==(Name, Name) noexcept = default;                                \
    friend constexpr auto operator<=>(Name, Name) noexcept = default;                               \
    template <class ZelHasher>                                                                      \
    void zel_hash(ZelHasher& zel_hasher) const {                                                    \
      zel_hasher.write_u64(value);                                                                  \
    }                                                                                               \
    void write_debug(::std::string& zel_out) const {                                                \
      zel_out += #Name "(";                                                                         \
      ::zel_platform::write_debug(zel_out, value);                                                  \
      zel_out += ')';                                                                               \
    }                                                                                               \
  }
