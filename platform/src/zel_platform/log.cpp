/*
 * Carries log events from call sites to one process-wide subscriber, and tracks the span each
 * thread is in. A call site whose cached generation is stale asks the subscriber through
 * `refresh`. An enabled site hands its event to `dispatch`, which adds the thread's current span
 * and calls `on_event`. Installing a subscriber bumps the generation, which makes the cached
 * answers stale. The two subscribers here either keep events as owned text or format each one into
 * a line for a callback.
 */
#include "zel_platform/log.hpp"

#include <algorithm>
#include <cstdio>

namespace zel_platform::log {

namespace detail {
// Starts at 1 because a fresh call site holds state 0; a start at 0 would make that state pass for
// a cached "disabled".
std::atomic<std::uint64_t> subscriber_generation{1};
}  // namespace detail

namespace {

// The logging dispatcher: the one piece of process-wide state of this module. Setters are serialised so that
// generations are published in the order the subscribers were installed.
std::atomic<std::shared_ptr<Subscriber>> installed_subscriber;
// Taken by setters alone; readers load the atomic pointer without it.
std::mutex subscriber_setter;

// Null on a new thread, so a span reaches other threads only by being entered there.
thread_local std::shared_ptr<const SpanRecord> current_span;

}  // namespace

std::string_view level_label(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "?";
}

// Appends to `out` without clearing it, which lets `format_line` build a whole line in one string.
void FieldValue::write_text(std::string& out) const {
  std::visit(
      [&out](const auto& alternative) {
        using A = std::decay_t<decltype(alternative)>;
        if constexpr (std::is_same_v<A, Signed>) {
          ::zel_platform::detail::write_signed(out, alternative.value);
        } else if constexpr (std::is_same_v<A, Unsigned>) {
          ::zel_platform::detail::write_unsigned(out, alternative.value);
        } else if constexpr (std::is_same_v<A, Bool>) {
          out += alternative.value ? "true" : "false";
        } else {
          // Takes both `Text` and `Rendered`; an alternative added to the variant lands here too
          // unless it gets its own branch.
          out += alternative.value;
        }
      },
      value);
}

std::string FieldValue::text() const {
  std::string out;
  write_text(out);
  return out;
}

void set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  const std::lock_guard lock(subscriber_setter);
  installed_subscriber.store(std::move(subscriber), std::memory_order_release);
  // After the store: a site that sees the new generation also sees the new subscriber.
  detail::subscriber_generation.fetch_add(1, std::memory_order_acq_rel);
}

// The returned pointer shares ownership, so the subscriber outlives its replacement by another
// thread while the caller holds it.
std::shared_ptr<Subscriber> current_subscriber() {
  return installed_subscriber.load(std::memory_order_acquire);
}

// `previous_` is read before the body installs the new subscriber. Nested guards must end in
// reverse order, or an inner subscriber is put back after its scope.
ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber) : previous_(current_subscriber()) {
  set_subscriber(std::move(subscriber));
}

ScopedSubscriber::~ScopedSubscriber() {
  set_subscriber(std::move(previous_));
}

bool CallSite::refresh() noexcept {
  // Read the generation first: if the subscriber changes meanwhile, the answer is stamped with the old
  // generation and asked again next time.
  const std::uint64_t generation = detail::subscriber_generation.load(std::memory_order_acquire);
  const std::shared_ptr<Subscriber> subscriber = installed_subscriber.load(std::memory_order_acquire);
  const bool on = subscriber != nullptr && subscriber->enabled(metadata_);
  // Generation 3 with an enabled answer stores 7; `enabled()` gets back 7 >> 1 = 3 and 7 & 1 = 1.
  // With no subscriber the answer is cached as disabled, so later checks stay cheap.
  state_.store((generation << 1) | (on ? 1U : 0U), std::memory_order_release);
  return on;
}

void detail::dispatch(const Metadata& metadata, std::string_view message,
                      std::span<const Field> fields) noexcept {
  // Loaded afresh, since the subscriber may have been replaced or removed after the site's check;
  // the local pointer keeps it alive during `on_event`.
  const std::shared_ptr<Subscriber> subscriber = installed_subscriber.load(std::memory_order_acquire);
  if (subscriber == nullptr) return;
  try {
    // The event only borrows its message, fields and span, so a subscriber that keeps any of them
    // must copy.
    subscriber->on_event(Event{metadata, message, fields, current_span.get()});
  } catch (...) {
    // A failing subscriber loses its event; it must never unwind into the code that logged.
  }
}

std::shared_ptr<const SpanRecord> detail::make_span(const Metadata& metadata, std::string_view name,
                                                    std::span<const Field> fields) {
  auto record = std::make_shared<SpanRecord>();
  record->metadata = metadata;
  record->name = name;
  record->fields.reserve(fields.size());
  for (const Field& field : fields) {
    // Rendered to owned strings because a field may borrow the caller's characters, while the span
    // can outlive the call.
    record->fields.push_back(SpanField{std::string(field.name), field.value.text()});
  }
  // Shared ownership keeps the ancestors alive after their own handles and guards are gone.
  record->parent = current_span;
  return record;
}

Span Span::current() {
  return Span(current_span);
}

SpanGuard::SpanGuard(std::shared_ptr<const SpanRecord> record) : previous_(std::move(record)) {
  // After the swap the thread is in the new span and `previous_` holds the old one.
  current_span.swap(previous_);
}

SpanGuard::~SpanGuard() {
  // The same swap undoes the entry, so guards must end on the thread that made them, innermost
  // first.
  current_span.swap(previous_);
}

std::vector<std::string> span_chain(const SpanRecord* span) {
  std::vector<std::string> chain;
  // Walks from the innermost span outwards, hence the reversal below; a null span gives an empty
  // chain.
  for (const SpanRecord* at = span; at != nullptr; at = at->parent.get()) {
    chain.push_back(at->name);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const auto& [field_name, text] : fields) {
    if (field_name == name) return text;
  }
  return std::nullopt;
}

CaptureSubscriber::CaptureSubscriber(Level max_level, std::string target_prefix)
    : max_level_(max_level), target_prefix_(std::move(target_prefix)) {}

bool CaptureSubscriber::enabled(const Metadata& metadata) const noexcept {
  // The prefix is compared as plain characters, so "zel_codegen::low" also admits
  // "zel_codegen::lower".
  return metadata.level <= max_level_ && metadata.target.starts_with(target_prefix_);
}

void CaptureSubscriber::on_event(const Event& event) {
  // Everything is copied before the lock is taken, so threads contend only for the append.
  CapturedEvent captured{event.metadata.level,
                         std::string(event.metadata.target),
                         std::string(event.message),
                         {},
                         span_chain(event.span)};
  captured.fields.reserve(event.fields.size());
  for (const Field& field : event.fields) {
    captured.fields.emplace_back(std::string(field.name), field.value.text());
  }
  const std::lock_guard lock(mutex_);
  events_.push_back(std::move(captured));
}

std::vector<CapturedEvent> CaptureSubscriber::events() const {
  const std::lock_guard lock(mutex_);
  return events_;
}

std::vector<CapturedEvent> CaptureSubscriber::events_with_message(std::string_view message) const {
  const std::lock_guard lock(mutex_);
  std::vector<CapturedEvent> matching;
  for (const CapturedEvent& event : events_) {
    if (event.message == message) matching.push_back(event);
  }
  return matching;
}

void CaptureSubscriber::clear() {
  const std::lock_guard lock(mutex_);
  events_.clear();
}

TextSink::TextSink(std::function<void(std::string_view line)> write, Level max_level)
    : write_(std::move(write)), max_level_(max_level) {}

std::shared_ptr<TextSink> TextSink::standard_error(Level max_level) {
  return std::make_shared<TextSink>(
      [](std::string_view line) {
        // A view need not end in a null character, so its length is passed as the precision, which
        // `printf` takes as an `int`.
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      },
      max_level);
}

std::string TextSink::format_line(const Event& event) {
  std::string line;
  line += level_label(event.metadata.level);
  line += ' ';
  line += event.metadata.target;
  line += ": ";
  line += event.message;
  for (const Field& field : event.fields) {
    line += ' ';
    line += field.name;
    line += '=';
    field.value.write_text(line);
  }
  return line;
}

bool TextSink::enabled(const Metadata& metadata) const noexcept {
  return metadata.level <= max_level_;
}

void TextSink::on_event(const Event& event) {
  const std::string line = format_line(event);
  const std::lock_guard lock(mutex_);
  // The callback must not log an event this sink enables: that would lock the same mutex again on
  // this thread.
  write_(line);
}

}  // namespace zel_platform::log
