/*
 * Prints a message to stderr, flushes it and aborts.
 */
#include "zel_platform/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace zel_platform {

void unreachable(std::string_view what) noexcept {
  // The explicit length is needed because a `string_view` need not end in a null character.
  std::fprintf(stderr, "internal error: entered unreachable code: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::fflush(stderr);
  std::abort();
}

void fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zel_platform
