// Structured logging: events and spans with a level, a target (module path), a fixed message and named
// fields.
//
//   ZEL_LOG(zel_platform::log::Level::Info, "zel_codegen::storage", "placed shard",
//           ZEL_FIELD(tile, tile_index),                 // integer (up to 128 bits), bool or text: by type
//           ZEL_FIELD_DEBUG(shard, shard_record),         // debug form of any value
//           ZEL_FIELD_DISPLAY(reason, error));            // display form (an error's message)
//   ZEL_LOG_DEBUG("zel_codegen::mid::planner", "retained planning beam", ZEL_FIELD(retained, n));
//   // also ZEL_LOG_ERROR, ZEL_LOG_INFO, ZEL_LOG_TRACE; ZEL_LOG_ENABLED(level, target) asks without logging
//
//   // A span: none (and its fields not evaluated) when its site is disabled.
//   auto span = ZEL_SPAN_INFO("zel_codegen::mid::planner", "zel_codegen.mid.lower",
//                             ZEL_FIELD(tile_count, tiles), ZEL_FIELD(operations, count));
//   const auto entered = span.enter();   // RAII: the current span of this thread until the scope ends
//   // Carrying the span into parallel work, explicitly (pool::join carries it into its callables):
//   pool::map(items, pool::in_caller_span([&](const Item& item) { … }));
//
// Field names may be written bare (`ZEL_FIELD(tile, …)`) or quoted (`ZEL_FIELD("tile", …)`).
// Each call site caches whether its level and target are enabled; the cache is re-evaluated when the
// subscriber changes. Field expressions are evaluated only when the site is enabled, so an expensive field
// costs nothing when nobody listens. With no subscriber every event and span is a no-op after one cached
// check. A map never carries the current span into its items: an item that should log under its caller's
// span is wrapped in `pool::in_caller_span`, which captures `Span::current()` and enters it in the item.
//
// Subscribers: `set_subscriber` / `ScopedSubscriber` install one process-wide; `CaptureSubscriber` records
// events in memory for tests; `TextSink` writes one line per event: `INFO target: message field=value …`.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zel_platform/record.hpp"
#include "zel_platform/text.hpp"

namespace zel_platform::log {

// Ordered by verbosity: a subscriber that enables `Debug` also enables `Info` and `Error`.
ZEL_ENUM(Level, std::uint8_t, Error, Info, Debug, Trace)

// "ERROR", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view level_label(Level level) noexcept;

// What a call site declares about itself, fixed for the life of the process: subscribers enable by these.
struct Metadata {
  Level level;
  std::string_view target;
};

// The value of one field. Text borrows the caller's characters for the duration of the event; rendered forms
// (display, debug, moved-in strings) own theirs.
struct FieldValue {
  struct Signed {
    __int128 value;
  };
  struct Unsigned {
    unsigned __int128 value;
  };
  struct Bool {
    bool value;
  };
  struct Text {
    std::string_view value;
  };
  struct Rendered {
    std::string value;
  };
  std::variant<Signed, Unsigned, Bool, Text, Rendered> value;

  // Integers in decimal, booleans as true/false, text and rendered forms as they are (unquoted).
  void write_text(std::string& out) const;
  [[nodiscard]] std::string text() const;
};

struct Field {
  std::string_view name;
  FieldValue value;
};

namespace detail {
template <class T>
concept LogInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;
template <class T>
concept LogText = std::is_convertible_v<const T&, std::string_view>;
}  // namespace detail

// A field whose form follows its type: integers, booleans and text as themselves, anything else in debug
// form.
template <class T>
[[nodiscard]] Field field(std::string_view name, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return Field{name, FieldValue{FieldValue::Bool{value}}};
  } else if constexpr (detail::LogInteger<T> && std::is_signed_v<T>) {
    return Field{name, FieldValue{FieldValue::Signed{static_cast<__int128>(value)}}};
  } else if constexpr (detail::LogInteger<T>) {
    return Field{name, FieldValue{FieldValue::Unsigned{static_cast<unsigned __int128>(value)}}};
  } else if constexpr (detail::LogText<T>) {
    return Field{name, FieldValue{FieldValue::Text{std::string_view(value)}}};
  } else {
    return Field{name, FieldValue{FieldValue::Rendered{debug_string(value)}}};
  }
}
// A temporary string is kept by the field, so `ZEL_FIELD(name, fmt::format(…))` is safe anywhere.
[[nodiscard]] inline Field field(std::string_view name, std::string&& value) {
  return Field{name, FieldValue{FieldValue::Rendered{std::move(value)}}};
}
template <class T>
[[nodiscard]] Field debug_field(std::string_view name, const T& value) {
  return Field{name, FieldValue{FieldValue::Rendered{debug_string(value)}}};
}
template <class T>
[[nodiscard]] Field display_field(std::string_view name, const T& value) {
  return Field{name, FieldValue{FieldValue::Rendered{display_string(value)}}};
}

// A field of a span, rendered when the span is created.
struct SpanField {
  std::string name;
  std::string text;
};

// An open span: shared by every handle and by the spans and thread stacks that sit under it.
struct SpanRecord {
  Metadata metadata;
  std::string name;
  std::vector<SpanField> fields;
  std::shared_ptr<const SpanRecord> parent;  // the span that was current where this one was created
};

struct Event {
  const Metadata& metadata;
  std::string_view message;
  std::span<const Field> fields;
  const SpanRecord* span;  // the current span of the emitting thread, or null
};

// Receives events. Called from any thread, concurrently; `enabled` must give the same answer for the same
// metadata for as long as the subscriber is installed (call sites cache it).
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  [[nodiscard]] virtual bool enabled(const Metadata& metadata) const noexcept = 0;
  virtual void on_event(const Event& event) = 0;
};

// Installs `subscriber` process-wide (null removes it) and invalidates every call site's cached check.
void set_subscriber(std::shared_ptr<Subscriber> subscriber);
[[nodiscard]] std::shared_ptr<Subscriber> current_subscriber();

// Installs a subscriber for the lifetime of the guard and then puts the previous one back.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<Subscriber> previous_;
};

namespace detail {
// Bumped on every subscriber change; call sites compare it with the generation of their cached answer.
extern std::atomic<std::uint64_t> subscriber_generation;
}  // namespace detail

// One per macro expansion, constant-initialised: the cached enabled check of that site.
class CallSite {
 public:
  constexpr CallSite(Level level, std::string_view target) noexcept : metadata_{level, target} {}
  CallSite(const CallSite&) = delete;
  CallSite& operator=(const CallSite&) = delete;

  [[nodiscard]] bool enabled() noexcept {
    const std::uint64_t state = state_.load(std::memory_order_acquire);
    if ((state >> 1) == detail::subscriber_generation.load(std::memory_order_acquire)) [[likely]] {
      return (state & 1) != 0;
    }
    return refresh();
  }
  [[nodiscard]] const Metadata& metadata() const noexcept { return metadata_; }

 private:
  bool refresh() noexcept;

  Metadata metadata_;
  // (generation << 1) | enabled; generation 0 never matches, so a fresh site asks the subscriber once.
  std::atomic<std::uint64_t> state_{0};
};

namespace detail {
void dispatch(const Metadata& metadata, std::string_view message, std::span<const Field> fields) noexcept;
std::shared_ptr<const SpanRecord> make_span(const Metadata& metadata, std::string_view name,
                                            std::span<const Field> fields);
}  // namespace detail

namespace detail {
template <class... Fields>
void emit(const CallSite& site, std::string_view message, Fields&&... fields) {
  const Field all[sizeof...(Fields) + 1] = {std::forward<Fields>(fields)..., Field{}};
  dispatch(site.metadata(), message, std::span<const Field>(all, sizeof...(Fields)));
}
}  // namespace detail

class SpanGuard;

// A handle to a span, or to none (when the span's site was disabled). Cheap to copy.
class Span {
 public:
  Span() = default;
  explicit Span(std::shared_ptr<const SpanRecord> record) : record_(std::move(record)) {}

  template <class... Fields>
  [[nodiscard]] static Span create(const CallSite& site, std::string_view name, Fields&&... fields) {
    const Field all[sizeof...(Fields) + 1] = {std::forward<Fields>(fields)..., Field{}};
    return Span(detail::make_span(site.metadata(), name, std::span<const Field>(all, sizeof...(Fields))));
  }

  // The span the calling thread is in (none outside every span).
  [[nodiscard]] static Span current();

  [[nodiscard]] bool is_none() const noexcept { return record_ == nullptr; }
  [[nodiscard]] const SpanRecord* record() const noexcept { return record_.get(); }

  // Makes this span the current one of the calling thread until the guard ends. Entering none also counts: a
  // task that enters its caller's "no span" does not log under whatever span its worker thread was in.
  [[nodiscard]] SpanGuard enter() const;

 private:
  std::shared_ptr<const SpanRecord> record_;
};

class SpanGuard {
 public:
  explicit SpanGuard(std::shared_ptr<const SpanRecord> record);
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  std::shared_ptr<const SpanRecord> previous_;
};

inline SpanGuard Span::enter() const {
  return SpanGuard(record_);
}

// Names of the span and its parents, outermost first.
[[nodiscard]] std::vector<std::string> span_chain(const SpanRecord* span);

// One captured event, every value rendered as text.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // in call order
  std::vector<std::string> spans;                           // outermost first
  ZEL_RECORD(CapturedEvent, level, target, message, fields, spans)

  // The text of the first field called `name`, if any.
  [[nodiscard]] std::optional<std::string> field(std::string_view name) const;
};

// Records every enabled event in memory, thread-safely. Enables events up to `max_level` whose target starts
// with `target_prefix`.
class CaptureSubscriber final : public Subscriber {
 public:
  explicit CaptureSubscriber(Level max_level = Level::Trace, std::string target_prefix = {});

  [[nodiscard]] bool enabled(const Metadata& metadata) const noexcept override;
  void on_event(const Event& event) override;

  [[nodiscard]] std::vector<CapturedEvent> events() const;
  // The captured events whose message is `message`, in order.
  [[nodiscard]] std::vector<CapturedEvent> events_with_message(std::string_view message) const;
  void clear();

 private:
  Level max_level_;
  std::string target_prefix_;
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// Writes one line per event (`INFO target: message field=value …`, no trailing newline) to `write`, which is
// called under the sink's lock so lines never interleave.
class TextSink final : public Subscriber {
 public:
  TextSink(std::function<void(std::string_view line)> write, Level max_level);
  // A sink writing to standard error, one line per event.
  [[nodiscard]] static std::shared_ptr<TextSink> standard_error(Level max_level);

  [[nodiscard]] static std::string format_line(const Event& event);

  [[nodiscard]] bool enabled(const Metadata& metadata) const noexcept override;
  void on_event(const Event& event) override;

 private:
  std::function<void(std::string_view)> write_;
  Level max_level_;
  std::mutex mutex_;
};

namespace detail {
// Accepts a field name written bare (stringised to itself) or as a string literal (stringised with quotes).
consteval std::string_view field_name(std::string_view spelled) {
  if (spelled.size() >= 2 && spelled.front() == '"' && spelled.back() == '"') {
    return spelled.substr(1, spelled.size() - 2);
  }
  return spelled;
}
}  // namespace detail

}  // namespace zel_platform::log

#define ZEL_FIELD(name, ...) \
  ::zel_platform::log::field(::zel_platform::log::detail::field_name(#name), __VA_ARGS__)
#define ZEL_FIELD_DEBUG(name, ...) \
  ::zel_platform::log::debug_field(::zel_platform::log::detail::field_name(#name), __VA_ARGS__)
#define ZEL_FIELD_DISPLAY(name, ...) \
  ::zel_platform::log::display_field(::zel_platform::log::detail::field_name(#name), __VA_ARGS__)

// The level and target must be constants: they are fixed at the call site and decide whether it is enabled.
// The message should be a fixed text too, but may be computed (it is then only computed when enabled).
#define ZEL_LOG(level, target, message, ...)                                                \
  do {                                                                                      \
    static constinit ::zel_platform::log::CallSite zel_log_site{(level), (target)};         \
    if (zel_log_site.enabled()) [[unlikely]] {                                              \
      ::zel_platform::log::detail::emit(zel_log_site, (message)__VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                       \
  } while (false)

#define ZEL_LOG_ERROR(target, message, ...) \
  ZEL_LOG(::zel_platform::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZEL_LOG_INFO(target, message, ...) \
  ZEL_LOG(::zel_platform::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZEL_LOG_DEBUG(target, message, ...) \
  ZEL_LOG(::zel_platform::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZEL_LOG_TRACE(target, message, ...) \
  ZEL_LOG(::zel_platform::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)

// True when events of this level and target are enabled (a cached check of its own call site).
#define ZEL_LOG_ENABLED(level, target)                                              \
  ([]() noexcept {                                                                  \
    static constinit ::zel_platform::log::CallSite zel_log_site{(level), (target)}; \
    return zel_log_site.enabled();                                                  \
  }())

// An expression giving a `Span` (none when the site is disabled; the fields are then not evaluated).
#define ZEL_SPAN(level, target, name, ...)                                                     \
  ([&]() -> ::zel_platform::log::Span {                                                        \
    static constinit ::zel_platform::log::CallSite zel_span_site{(level), (target)};           \
    if (!zel_span_site.enabled()) [[likely]]                                                   \
      return ::zel_platform::log::Span{};                                                      \
    return ::zel_platform::log::Span::create(zel_span_site, (name)__VA_OPT__(, ) __VA_ARGS__); \
  }())

#define ZEL_SPAN_ERROR(target, name, ...) \
  ZEL_SPAN(::zel_platform::log::Level::Error, target, name __VA_OPT__(, ) __VA_ARGS__)
#define ZEL_SPAN_INFO(target, name, ...) \
  ZEL_SPAN(::zel_platform::log::Level::Info, target, name __VA_OPT__(, ) __VA_ARGS__)
#define ZEL_SPAN_DEBUG(target, name, ...) \
  ZEL_SPAN(::zel_platform::log::Level::Debug, target, name __VA_OPT__(, ) __VA_ARGS__)
#define ZEL_SPAN_TRACE(target, name, ...) \
  ZEL_SPAN(::zel_platform::log::Level::Trace, target, name __VA_OPT__(, ) __VA_ARGS__)
