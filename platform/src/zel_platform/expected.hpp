// Propagation of error values through std::expected (g++ 12's expected has no and_then/transform).
//
//   ZEL_TRY(auto shape, infer_shape(graph, operation));            // returns the error unchanged
//   ZEL_TRY_WITH(auto spans, byte_spans(storage), wrap_storage);  // returns wrap_storage(error)
//   ZEL_TRY_VOID(validate(program));
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "zel_platform/pp.hpp"

#define ZEL_DETAIL_TRY_NAME ZEL_PP_CONCAT(zel_try_result_, __LINE__)

#define ZEL_TRY(declaration, expression)                                \
  auto ZEL_DETAIL_TRY_NAME = (expression);                              \
  if (!ZEL_DETAIL_TRY_NAME.has_value()) [[unlikely]]                    \
    return ::std::unexpected(::std::move(ZEL_DETAIL_TRY_NAME).error()); \
  declaration = ::std::move(ZEL_DETAIL_TRY_NAME).value()

#define ZEL_TRY_WITH(declaration, expression, wrap)                           \
  auto ZEL_DETAIL_TRY_NAME = (expression);                                    \
  if (!ZEL_DETAIL_TRY_NAME.has_value()) [[unlikely]]                          \
    return ::std::unexpected(wrap(::std::move(ZEL_DETAIL_TRY_NAME).error())); \
  declaration = ::std::move(ZEL_DETAIL_TRY_NAME).value()

#define ZEL_TRY_VOID(expression)                                          \
  do {                                                                    \
    auto zel_try_void_result = (expression);                              \
    if (!zel_try_void_result.has_value()) [[unlikely]]                    \
      return ::std::unexpected(::std::move(zel_try_void_result).error()); \
  } while (false)

#define ZEL_TRY_VOID_WITH(expression, wrap)                                     \
  do {                                                                          \
    auto zel_try_void_result = (expression);                                    \
    if (!zel_try_void_result.has_value()) [[unlikely]]                          \
      return ::std::unexpected(wrap(::std::move(zel_try_void_result).error())); \
  } while (false)

namespace zel_platform {

// Tells a std::expected apart from every other type and names its value and error types.
template <class T>
struct ExpectedTraits : std::false_type {};
template <class V, class E>
struct ExpectedTraits<std::expected<V, E>> : std::true_type {
  using value_type = V;
  using error_type = E;
};

}  // namespace zel_platform
