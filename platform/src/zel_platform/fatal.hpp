// Broken internal contracts stop the process; they are not error values.
#pragma once

#include <string_view>

namespace zel_platform {

// Prints "internal error: entered unreachable code: <what>" and aborts.
[[noreturn]] void unreachable(std::string_view what) noexcept;

// Prints `message` and aborts.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace zel_platform

// Always-on contract check (also in optimised builds).
#define ZEL_ENSURE(condition, what)      \
  do {                                   \
    if (!(condition)) [[unlikely]]       \
      ::zel_platform::unreachable(what); \
  } while (false)
