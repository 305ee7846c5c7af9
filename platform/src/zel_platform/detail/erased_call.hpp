// Calls `f()` through a runner that takes a type-erased body (`run(void* context, void (*body)(void*))`),
// such as a oneTBB arena hidden behind a source file. The result and any exception come back to the caller.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace zel_platform::detail {

template <class Runner, class F>
auto call_erased(Runner&& run, F& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  struct Context {
    F& f;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    std::exception_ptr exception;
  } context{f, std::nullopt, nullptr};
  std::forward<Runner>(run)(&context, [](void* raw) {
    auto& ctx = *static_cast<Context*>(raw);
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(ctx.f);
        ctx.result.emplace(true);
      } else {
        ctx.result.emplace(std::invoke(ctx.f));
      }
    } catch (...) {
      ctx.exception = std::current_exception();
    }
  });
  if (context.exception) std::rethrow_exception(context.exception);
  if constexpr (!std::is_void_v<R>) return std::move(*context.result);
}

}  // namespace zel_platform::detail
