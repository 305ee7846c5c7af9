/*
 * Exercises logging end to end: tests log through the macros and compare what a capturing,
 * counting or line-writing subscriber received. They cover field rendering, cached call-site
 * checks, subscriber replacement, filtering, spans within and across threads, and concurrent
 * capture. The subscriber is process-wide, so each test installs its own through a scoped guard
 * that puts the earlier one back. Each macro expansion owns a static call site, so tests that need
 * several calls to share one cache wrap the macro in a function or lambda.
 */
#include "zel_platform/log.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "zel_platform/testing.hpp"

namespace zel_platform::log {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Has a debug form from the record macro and a different display form, so the test can tell which
// of the two a field macro used.
struct ShardError {
  std::uint32_t tile;
  void write_display(std::string& out) const { out += "shard does not fit on tile " + std::to_string(tile); }
  ZEL_RECORD(ShardError, tile)
};

// Neither an integer, a boolean nor text to the field overloads, so it takes the debug-form
// fallback and renders as its enumerator name.
ZEL_ENUM(Side, std::uint8_t, Left, Right)

// A subscriber that counts how often call sites ask it whether they are enabled.
class CountingSubscriber final : public Subscriber {
 public:
  explicit CountingSubscriber(Level max_level) : max_level_(max_level) {}
  bool enabled(const Metadata& metadata) const noexcept override {
    asked.fetch_add(1);
    return metadata.level <= max_level_;
  }
  void on_event(const Event&) override { events.fetch_add(1); }
  // Mutable because `enabled` is const, and atomic because subscribers may be called from several
  // threads.
  mutable std::atomic<int> asked{0};
  std::atomic<int> events{0};

 private:
  Level max_level_;
};

TEST(Log, FieldsRenderByTypeAndForm) {
  auto capture = std::make_shared<CaptureSubscriber>();
  const ScopedSubscriber installed(capture);
  const std::string owned = "owned text";
  const unsigned __int128 u128_max = ~static_cast<unsigned __int128>(0);
  // `u128_max >> 1` is 2^127 - 1, the largest signed value; negating it and then subtracting 1
  // reaches -2^127 without overflow.
  const __int128 i128_min = -static_cast<__int128>(u128_max >> 1) - 1;
  // `std::int8_t` is a character type on common platforms, yet must print as -7: the integer
  // branch leaves out plain `char` but not `signed char`.
  ZEL_LOG_INFO("zel_platform::log_test", "fields", ZEL_FIELD(i8, std::int8_t{-7}),
               ZEL_FIELD(u64, std::numeric_limits<std::uint64_t>::max()), ZEL_FIELD(u128, u128_max),
               ZEL_FIELD(i128, i128_min), ZEL_FIELD(flag, false), ZEL_FIELD(literal, "plain"),
               ZEL_FIELD(string, owned), ZEL_FIELD(view, std::string_view("view")),
               ZEL_FIELD(temporary, std::string("moved in")), ZEL_FIELD(side, Side::Right),
               ZEL_FIELD(ratio, 0.125), ZEL_FIELD(list, std::vector<int>{1, 2}),
               ZEL_FIELD_DEBUG(quoted, owned), ZEL_FIELD_DEBUG(error, ShardError{3}),
               ZEL_FIELD_DISPLAY(reason, ShardError{3}), ZEL_FIELD("quoted_name", 1));
  const auto events = capture->events();
  // Asserted rather than expected, because the checks below index `events[0]`.
  ASSERT_EQ(events.size(), 1U);
  // `ElementsAre` also checks the order, so fields must arrive as written at the call. The same
  // string appears bare as `string` and with quotes as `quoted`, which separates the text form
  // from the debug form.
  EXPECT_THAT(events[0].fields,
              ElementsAre(Pair("i8", "-7"), Pair("u64", "18446744073709551615"),
                          Pair("u128", "340282366920938463463374607431768211455"),
                          Pair("i128", "-170141183460469231731687303715884105728"), Pair("flag", "false"),
                          Pair("literal", "plain"), Pair("string", "owned text"), Pair("view", "view"),
                          Pair("temporary", "moved in"), Pair("side", "Right"), Pair("ratio", "0.125"),
                          Pair("list", "[1, 2]"), Pair("quoted", "\"owned text\""),
                          Pair("error", "ShardError { tile: 3 }"),
                          Pair("reason", "shard does not fit on tile 3"), Pair("quoted_name", "1")));
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].target, "zel_platform::log_test");
  EXPECT_EQ(events[0].message, "fields");
  EXPECT_EQ(events[0].field("flag"), std::optional<std::string>("false"));
  EXPECT_EQ(events[0].field("missing"), std::nullopt);
}

// Each site evaluates `count()` once if enabled, so the total equals the number of enabled levels:
// a maximum of `Info` admits `Error` and `Info`, giving 2.
TEST(Log, FieldExpressionsRunOnlyWhenTheSiteIsEnabled) {
  int evaluated = 0;
  const auto count = [&evaluated] { return ++evaluated; };
  // One lambda means the same four call sites serve every case, so answers cached in one case must
  // be dropped in the next.
  const auto log_all_levels = [&] {
    ZEL_LOG_ERROR("zel_platform::log_test", "error", ZEL_FIELD(n, count()));
    ZEL_LOG_INFO("zel_platform::log_test", "info", ZEL_FIELD_DEBUG(n, count()));
    ZEL_LOG_DEBUG("zel_platform::log_test", "debug", ZEL_FIELD_DISPLAY(n, count()));
    ZEL_LOG_TRACE("zel_platform::log_test", "trace", ZEL_FIELD(n, count()));
  };
  struct Case {
    const char* name;
    std::optional<Level> max_level;  // none: no subscriber
    int evaluations;
  };
  const Case cases[] = {
      {"no subscriber", std::nullopt, 0},
      {"errors only", Level::Error, 1},
      {"up to info", Level::Info, 2},
      {"everything", Level::Trace, 4},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    evaluated = 0;
    // Stays null in the first case; installing null then removes whatever subscriber was there.
    std::shared_ptr<CaptureSubscriber> capture;
    if (test.max_level) capture = std::make_shared<CaptureSubscriber>(*test.max_level);
    const ScopedSubscriber installed(capture);
    log_all_levels();
    EXPECT_EQ(evaluated, test.evaluations);
    if (capture) {
      // Each evaluated field must also belong to a delivered event, one per enabled site.
      EXPECT_EQ(capture->events().size(), static_cast<std::size_t>(test.evaluations));
    }
  }
}

// Holds a single macro expansion, so its callers share one call site and one cached answer.
void log_from_one_site() {
  ZEL_LOG_INFO("zel_platform::log_test", "one site");
}

TEST(Log, CallSitesCacheTheirCheckUntilTheSubscriberChanges) {
  // Also covers the direct `set_subscriber` calls below: at the end of the test this guard
  // restores the subscriber that was installed before it.
  const ScopedSubscriber nobody(nullptr);
  log_from_one_site();  // cached as disabled

  auto first = std::make_shared<CountingSubscriber>(Level::Info);
  set_subscriber(first);
  // The first call finds a stale generation and asks; the other four use the cached answer, giving
  // one question and five events.
  for (int i = 0; i < 5; ++i) log_from_one_site();
  EXPECT_EQ(first->asked.load(), 1) << "the site asks once per subscriber";
  EXPECT_EQ(first->events.load(), 5) << "the disabled answer cached before must not stick";

  auto errors_only = std::make_shared<CountingSubscriber>(Level::Error);
  set_subscriber(errors_only);
  for (int i = 0; i < 3; ++i) log_from_one_site();
  // A negative answer is cached as well: three calls, one question.
  EXPECT_EQ(errors_only->asked.load(), 1);
  EXPECT_EQ(errors_only->events.load(), 0);

  // Putting back a subscriber seen earlier still bumps the generation, so the site asks it again:
  // `asked` goes from 1 to 2 and `events` from 5 to 6.
  set_subscriber(first);
  log_from_one_site();
  EXPECT_EQ(first->asked.load(), 2);
  EXPECT_EQ(first->events.load(), 6);

  set_subscriber(nullptr);
  log_from_one_site();
  EXPECT_EQ(first->events.load(), 6);
}

// The message may vary from call to call, because only the level and target go into the
// constant-initialised call site.
void log_variant_failure(std::string_view message, int phase) {
  ZEL_LOG_DEBUG("zel_platform::log_test", message, ZEL_FIELD(phase, phase));
}

TEST(Log, OneCallSiteMayLogSeveralMessages) {
  auto capture = std::make_shared<CaptureSubscriber>();
  const ScopedSubscriber installed(capture);
  log_variant_failure("ordinary variant failed", 1);
  log_variant_failure("paired variant failed", 2);
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].message, "ordinary variant failed");
  EXPECT_EQ(events[1].message, "paired variant failed");
  EXPECT_EQ(events[1].field("phase"), std::optional<std::string>("2"));
}

TEST(Log, ScopedSubscriberRestoresThePreviousOne) {
  auto outer = std::make_shared<CaptureSubscriber>();
  const ScopedSubscriber installed_outer(outer);
  {
    auto inner = std::make_shared<CaptureSubscriber>();
    // Declared after `inner` in this block, so it ends at the closing brace and puts `outer` back
    // before the next log call.
    const ScopedSubscriber installed_inner(inner);
    log_from_one_site();
    EXPECT_EQ(inner->events().size(), 1U);
  }
  log_from_one_site();
  // A count of 1 shows two things: the event logged inside the block went to `inner` alone, and
  // the shared site asked again after the restore.
  EXPECT_EQ(outer->events().size(), 1U);
  EXPECT_EQ(current_subscriber(), outer);
}

TEST(Log, CaptureFiltersByLevelAndTargetPrefix) {
  auto capture = std::make_shared<CaptureSubscriber>(Level::Debug, "zel_codegen::low");
  const ScopedSubscriber installed(capture);
  // Of the three events, this one passes both filters. The next fails on level alone and the last
  // on target alone, so each filter is tested separately.
  ZEL_LOG_DEBUG("zel_codegen::low::expand", "kept");
  ZEL_LOG_TRACE("zel_codegen::low::expand", "too verbose");
  ZEL_LOG_INFO("zel_codegen::mid::planner", "other target");
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].message, "kept");
  EXPECT_THAT(capture->events_with_message("kept"), ::testing::SizeIs(1));
  capture->clear();
  EXPECT_THAT(capture->events(), IsEmpty());
}

TEST(Log, SpansNestAndRestoreOnScopeExit) {
  // Capped at `Debug` so that the trace span below is disabled while the info and debug spans are
  // live.
  auto capture = std::make_shared<CaptureSubscriber>(Level::Debug);
  const ScopedSubscriber installed(capture);
  int evaluated = 0;
  {
    auto outer = ZEL_SPAN_INFO("zel_platform::log_test", "outer", ZEL_FIELD(tile_count, 1472));
    // The guard needs a name: an unnamed temporary would leave the span at the end of this
    // statement.
    const auto in_outer = outer.enter();
    {
      // The increment sits in a field of a disabled span, so `evaluated` must still be 0 at the
      // end.
      const auto trace_span = ZEL_SPAN_TRACE("zel_platform::log_test", "disabled", ZEL_FIELD(n, ++evaluated));
      EXPECT_TRUE(trace_span.is_none());
      auto inner = ZEL_SPAN_DEBUG("zel_platform::log_test", "inner");
      const auto in_inner = inner.enter();
      ZEL_LOG_INFO("zel_platform::log_test", "deep");
    }
    // Logged after the inner guard has ended, so the chain is back to `outer` alone.
    ZEL_LOG_INFO("zel_platform::log_test", "shallow");
    // `record()` is null for a disabled span, so this must hold before the lines below dereference
    // it.
    ASSERT_FALSE(outer.is_none());
    ASSERT_EQ(outer.record()->fields.size(), 1U);
    EXPECT_EQ(outer.record()->fields[0].name, "tile_count");
    EXPECT_EQ(outer.record()->fields[0].text, "1472");
  }
  ZEL_LOG_INFO("zel_platform::log_test", "outside");
  EXPECT_EQ(evaluated, 0);
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_THAT(events[0].spans, ElementsAre("outer", "inner"));
  EXPECT_THAT(events[1].spans, ElementsAre("outer"));
  EXPECT_THAT(events[2].spans, IsEmpty());
  // Each guard has swapped its predecessor back, so the thread ends up in no span, as it began.
  EXPECT_TRUE(Span::current().is_none());
}

TEST(Log, CapturedSpanIsEnteredOnAnotherThread) {
  auto capture = std::make_shared<CaptureSubscriber>();
  const ScopedSubscriber installed(capture);
  auto span = ZEL_SPAN_INFO("zel_platform::log_test", "caller");
  const auto in_span = span.enter();
  const Span caller = Span::current();
  // Captures `caller` by reference, which holds because the thread is joined before `caller` goes
  // out of scope.
  std::thread entering([&caller] {
    const auto in_caller = caller.enter();
    ZEL_LOG_INFO("zel_platform::log_test", "entered");
  });
  entering.join();
  // The current span is thread-local, so this thread starts with none although the test's own
  // thread is inside "caller".
  std::thread plain([] { ZEL_LOG_INFO("zel_platform::log_test", "not entered"); });
  plain.join();
  // A worker inside some span that enters its caller's "no span" must not log under its own span.
  std::thread masked([] {
    const auto in_none = Span().enter();
    ZEL_LOG_INFO("zel_platform::log_test", "masked");
  });
  {
    // The same on the calling thread, where a span is current.
    const auto in_none = Span().enter();
    // Without the empty span entered above, this event would report "caller".
    ZEL_LOG_INFO("zel_platform::log_test", "masked here");
  }
  masked.join();
  // The guard for the empty span has ended, so "caller" is current again.
  ZEL_LOG_INFO("zel_platform::log_test", "restored");
  const auto message_spans = [&](std::string_view message) {
    const auto events = capture->events_with_message(message);
    // Anything other than exactly one match gives a marker, so a lost event cannot pass for one
    // with an empty span chain.
    return events.size() == 1 ? events[0].spans : std::vector<std::string>{"<missing>"};
  };
  EXPECT_THAT(message_spans("entered"), ElementsAre("caller"));
  EXPECT_THAT(message_spans("not entered"), IsEmpty());
  EXPECT_THAT(message_spans("masked"), IsEmpty());
  EXPECT_THAT(message_spans("masked here"), IsEmpty());
  EXPECT_THAT(message_spans("restored"), ElementsAre("caller"));
}

TEST(Log, SpanParentIsTheSpanCurrentAtCreation) {
  auto capture = std::make_shared<CaptureSubscriber>();
  const ScopedSubscriber installed(capture);
  auto root = ZEL_SPAN_INFO("zel_platform::log_test", "root");
  // Declared outside the block so that the handle outlives the guard on `root`.
  Span child;
  {
    const auto in_root = root.enter();
    // The parent is recorded here, while `root` is current; entering the child later does not
    // change it.
    child = ZEL_SPAN_INFO("zel_platform::log_test", "child");
  }
  // Entered later, outside its parent, the child still reports its chain.
  const auto in_child = child.enter();
  ZEL_LOG_INFO("zel_platform::log_test", "event");
  ASSERT_EQ(capture->events().size(), 1U);
  // `root` is no longer entered at this point, so its name can only come from the child's parent
  // pointer.
  EXPECT_THAT(capture->events()[0].spans, ElementsAre("root", "child"));
}

TEST(Log, CaptureIsThreadSafe) {
  auto capture = std::make_shared<CaptureSubscriber>();
  const ScopedSubscriber installed(capture);
  constexpr int kThreads = 8;
  constexpr int kEvents = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([t] {
      for (int i = 0; i < kEvents; ++i)
        ZEL_LOG_INFO("zel_platform::log_test", "parallel", ZEL_FIELD(thread, t));
    });
  }
  // All threads must finish before the events are read, or the count could fall short of 8 * 200 =
  // 1600.
  for (auto& thread : threads) thread.join();
  const auto events = capture->events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEvents));
  std::vector<int> per_thread(kThreads, 0);
  // Counting by thread catches what the total would hide, such as one thread's event lost and
  // another's stored twice.
  for (const auto& event : events) ++per_thread[std::stoi(*event.field("thread"))];
  EXPECT_THAT(per_thread, ::testing::Each(kEvents));
}

TEST(Log, TextSinkWritesOneLinePerEvent) {
  // Declared before the guard, so it is destroyed after it: the sink's callback holds a reference
  // to this vector.
  std::vector<std::string> lines;
  const ScopedSubscriber installed(std::make_shared<TextSink>(
      [&lines](std::string_view line) { lines.emplace_back(line); }, Level::Debug));
  ZEL_LOG_ERROR("zel_codegen::low::lower_to_tiles", "tensor view falls outside its storage shard",
                ZEL_FIELD(tile, 5U));
  // The debug form puts quotes around "a b", while `note` is written bare.
  ZEL_LOG_INFO("zel_codegen::package::selection", "selected finalist", ZEL_FIELD(index, 0),
               ZEL_FIELD(mapped, true), ZEL_FIELD_DEBUG(name, "a b"), ZEL_FIELD(note, "plain"));
  ZEL_LOG_DEBUG("zel_codegen::mid::planner", "no fields");
  // More verbose than the sink's `Debug` maximum, so the expected list has three lines for four
  // calls.
  ZEL_LOG_TRACE("zel_codegen::mid::planner", "filtered out");
  EXPECT_THAT(lines,
              ElementsAre("ERROR zel_codegen::low::lower_to_tiles: tensor view falls outside its storage "
                          "shard tile=5",
                          "INFO zel_codegen::package::selection: selected finalist index=0 mapped=true "
                          "name=\"a b\" note=plain",
                          "DEBUG zel_codegen::mid::planner: no fields"));
}

TEST(Log, EnabledMacroFollowsTheSubscriber) {
  // The macro sits in one lambda, so the three checks share a call site and each must see past the
  // answer cached by the one before.
  const auto info_enabled = [] { return ZEL_LOG_ENABLED(Level::Info, "zel_codegen::mid::planner"); };
  {
    const ScopedSubscriber nobody(nullptr);
    EXPECT_FALSE(info_enabled());
  }
  {
    const ScopedSubscriber installed(std::make_shared<CaptureSubscriber>(Level::Info));
    EXPECT_TRUE(info_enabled());
  }
  {
    // `Info` is more verbose than `Error`, so the answer must turn from true back to false.
    const ScopedSubscriber installed(std::make_shared<CaptureSubscriber>(Level::Error));
    EXPECT_FALSE(info_enabled());
  }
}

}  // namespace
}  // namespace zel_platform::log
