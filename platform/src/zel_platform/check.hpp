// Named self-checks. A check is a function without arguments registered next to its code:
//
//   ZEL_CHECK(graph::tests, slices_validate_bounds_and_preserve_other_axes) { … }
//   ZEL_CHECK_IGNORED(storage::sort_bench, benchmark_span_sort, "manual CPU benchmark") { … }
//
// The check runner hands every registered check to GoogleTest: suite = module path with `::` as `.`,
// test = the check's name, prefixed DISABLED_ when ignored. It lists and filters with the framework's rules
// (a filter may also use the `::` names) and runs the selected checks on a pool of threads, reporting them
// in table order; with one thread, or when the framework is asked for a report file or for one of its run
// modes (repeat, shuffle, shards, fail fast), the framework runs them one after another. A check stops at its
// first violated condition, even inside helper functions: the assertion macros record the failure and throw a
// private stop exception that the registry's wrapper catches. They may be used only on the check's own thread
// (inside pool tasks, return an error value and assert after the map).
#pragma once

#include <expected>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "zel_platform/pp.hpp"
#include "zel_platform/record.hpp"
#include "zel_platform/text.hpp"

namespace zel_platform::check {

using CheckFunction = void (*)();

struct CheckEntry {
  std::string_view module_path;  // "graph::tests"
  std::string_view name;         // "slices_validate_bounds_and_preserve_other_axes"
  const char* file;
  int line;
  bool ignored;
  std::string_view ignore_message;
  CheckFunction function;
};

// Adds a check to the process-wide table (used by the macros during static initialisation).
bool register_check(const CheckEntry& entry);

// Every registered check, sorted by module path and name.
[[nodiscard]] std::span<const CheckEntry> registered_checks();

// Runs the check runner on the process arguments; returns the process exit status (0 or 101). The checks run
// on `--threads N` threads (default: the hardware threads); see `--help` for every option.
[[nodiscard]] int run_checks_main(int argc, char** argv);

// The framework's filter for `filter`, in which check names may be written in their own `::` form:
// "graph::tests::*" becomes "graph.tests.*". Colons pair from the left: every "::" becomes ".", and a single
// ':' left over still separates patterns ("a::x:b::y" is "a.x:b.y").
[[nodiscard]] std::string framework_filter(std::string_view filter);

// Whether the framework filter `filter` ("POSITIVE[-NEGATIVE]", ':'-separated patterns with '*' and '?')
// selects the test named `full_name` ("suite.test"), as the test framework itself decides.
[[nodiscard]] bool filter_selects(std::string_view filter, std::string_view full_name);

// Records a failure at `file:line` with `message` and stops the current check.
[[noreturn]] void fail(const char* file, int line, std::string_view message);

namespace detail {
template <class T>
concept Debuggable = requires(std::string& out, const T& value) {
  ::zel_platform::write_debug(out, value);
};

template <class T>
std::string debug_or_placeholder(const T& value) {
  if constexpr (Debuggable<T>) {
    return ::zel_platform::debug_string(value);
  } else {
    return "<value>";
  }
}

inline std::string assert_message(const char* expression) {
  return fmt::format("assertion failed: {}", expression);
}
template <class... Args>
std::string assert_message(const char*, fmt::format_string<Args...> format, Args&&... args) {
  return fmt::format(format, std::forward<Args>(args)...);
}

template <class A, class B>
void assert_eq(const A& left, const B& right, const char* file, int line) {
  if (!(left == right)) {
    fail(file, line,
         fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", debug_or_placeholder(left),
                     debug_or_placeholder(right)));
  }
}
template <class A, class B>
void assert_ne(const A& left, const B& right, const char* file, int line) {
  if (left == right) {
    fail(file, line,
         fmt::format("assertion `left != right` failed\n  left: {}\n right: {}", debug_or_placeholder(left),
                     debug_or_placeholder(right)));
  }
}
}  // namespace detail

// The value of a successful result; otherwise stops the check with
// "called `Result::unwrap()` on an `Err` value: <error>".
template <class T, class E>
T unwrap(std::expected<T, E> result, std::source_location where = std::source_location::current()) {
  if (!result.has_value()) {
    fail(where.file_name(), static_cast<int>(where.line()),
         fmt::format("called `Result::unwrap()` on an `Err` value: {}",
                     detail::debug_or_placeholder(result.error())));
  }
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

// The value of a present optional; otherwise stops with "called `Option::unwrap()` on a `None` value".
template <class T>
T unwrap(std::optional<T> value, std::source_location where = std::source_location::current()) {
  if (!value.has_value()) {
    fail(where.file_name(), static_cast<int>(where.line()), "called `Option::unwrap()` on a `None` value");
  }
  return std::move(value).value();
}

// The error of a failed result; otherwise stops with "called `Result::unwrap_err()` on an `Ok` value:
// <value>".
template <class T, class E>
E unwrap_err(std::expected<T, E> result, std::source_location where = std::source_location::current()) {
  if (result.has_value()) {
    if constexpr (std::is_void_v<T>) {
      fail(where.file_name(), static_cast<int>(where.line()),
           "called `Result::unwrap_err()` on an `Ok` value: ()");
    } else {
      fail(where.file_name(), static_cast<int>(where.line()),
           fmt::format("called `Result::unwrap_err()` on an `Ok` value: {}",
                       detail::debug_or_placeholder(result.value())));
    }
  }
  return std::move(result).error();
}

}  // namespace zel_platform::check

#define ZEL_DETAIL_CHECK(path, name, ignored, message)                                                 \
  static void ZEL_PP_CONCAT(zel_check_body_, name)();                                                  \
  [[maybe_unused]] static const bool ZEL_PP_CONCAT(zel_check_registered_, name) =                      \
      ::zel_platform::check::register_check(::zel_platform::check::CheckEntry{                         \
          #path, #name, __FILE__, __LINE__, ignored, message, &ZEL_PP_CONCAT(zel_check_body_, name)}); \
  static void ZEL_PP_CONCAT(zel_check_body_, name)()

#define ZEL_CHECK(path, name) ZEL_DETAIL_CHECK(path, name, false, "")
#define ZEL_CHECK_IGNORED(path, name, message) ZEL_DETAIL_CHECK(path, name, true, message)

#define ZEL_ASSERT(condition, ...)                                                               \
  do {                                                                                           \
    if (!(condition)) [[unlikely]]                                                               \
      ::zel_platform::check::fail(                                                               \
          __FILE__, __LINE__,                                                                    \
          ::zel_platform::check::detail::assert_message(#condition __VA_OPT__(, ) __VA_ARGS__)); \
  } while (false)

#define ZEL_ASSERT_EQ(left, right) \
  ::zel_platform::check::detail::assert_eq((left), (right), __FILE__, __LINE__)
#define ZEL_ASSERT_NE(left, right) \
  ::zel_platform::check::detail::assert_ne((left), (right), __FILE__, __LINE__)
#define ZEL_FAIL(...) ::zel_platform::check::fail(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
