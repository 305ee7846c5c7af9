/*
 * Gathers checks into one process-wide table and runs the selected ones, either through GoogleTest
 * or on a pool of threads that imitates its report. Registration fills the table during static
 * initialisation; the first read after that sorts it. run_checks_main then takes the runner's own
 * options out of argv, lets the framework parse the rest, rewrites the filter, registers the
 * checks and picks a listing, RUN_ALL_TESTS or the pool. Both ways of running go through
 * run_check_function, so a failed assertion ends only its own check. That order matters, since
 * each stage reads flags or names the previous one prepared.
 */
#include "zel_platform/check.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace zel_platform::check {
namespace {

// RUN_ALL_TESTS has its own nonzero status, which run_checks_main maps to this one so that both
// ways of running exit alike.
constexpr int kFailureStatus = 101;

// Thrown by a failed assertion and caught by the check's wrapper; private to this file.
struct CheckStop {};

// A function-local static is built on first use, so static initialisers in other translation units
// can register checks in whatever order they run.
std::vector<CheckEntry>& table() {
  static std::vector<CheckEntry> entries;
  return entries;
}

// Cleared by each registration and set by registered_checks, so the table is sorted only when it
// has changed.
bool& table_sorted() {
  static bool sorted = false;
  return sorted;
}

// Runs a check, turning the stop of a failed assertion into a normal return (the failure is already
// recorded) and any other exception into a failure.
void run_check_function(CheckFunction function) {
  // CheckStop does not derive from std::exception, so without its own handler it would reach the
  // last one and add a second failure. Nothing may escape from here: on a pool thread an uncaught
  // exception would terminate the process.
  try {
    function();
  } catch (const CheckStop&) {
  } catch (const std::exception& error) {
    ADD_FAILURE() << "uncaught exception: " << error.what();
  } catch (...) {
    ADD_FAILURE() << "uncaught exception of unknown type";
  }
}

// Adapts a plain function to the framework's test class; the body uses the same wrapper as the
// pool, so exceptions are treated alike.
class RegisteredCheck final : public testing::Test {
 public:
  explicit RegisteredCheck(CheckFunction function) : function_(function) {}
  void TestBody() override { run_check_function(function_); }

 private:
  CheckFunction function_;
};

// Shares the filter's translation, so a filter written with `::` still matches the suite:
// "graph::tests" is "graph.tests" on both sides.
std::string suite_name(std::string_view module_path) {
  return framework_filter(module_path);
}

bool is_help_argument(std::string_view argument) {
  return argument == "--help" || argument == "-h" || argument == "-?" || argument == "/?";
}

bool write_failed() {
  // Flushing comes first because buffered text may fail only when it is written out; ferror also
  // catches an earlier write that failed.
  return std::fflush(stdout) != 0 || std::ferror(stdout);
}

// A glob of '*' and '?' against the whole of `text`.
bool pattern_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  // Position of the last '*' seen, with `resume` as the text position where its match currently
  // ends; npos means there is nothing to go back to.
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last '*' swallows one more character and the rest is retried. With "*ab"
      // on "aab", 'b' fails against the second 'a', so matching restarts at text position 1 and
      // succeeds.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so only trailing stars may remain: "ab*" matches "ab", but "ab?" does
  // not.
  return p == pattern.size();
}

bool any_pattern_matches(std::string_view patterns, std::string_view name) {
  while (true) {
    const std::size_t colon = patterns.find(':');
    // Without a colon, substr(0, npos) is the whole remainder, so the last pattern is tried before
    // the loop gives up.
    if (pattern_matches(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

struct Options {
  unsigned threads = 0;  // 0: the hardware threads
  bool help = false;
};

// Parses a thread count of at least 1.
std::optional<unsigned> parse_threads(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or leading space for an unsigned value and reports overflow as an
  // error; the end check rejects trailing text such as "4x".
  if (error != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// Takes the runner's own options out of `argv` (the framework reads the rest); nullopt after reporting an
// invalid one on standard error.
std::optional<Options> take_runner_options(int& argc, char** argv) {
  Options options;
  // Next slot for an argument left to the framework. It never passes the read index, so argv can
  // be compacted in place; argv[0] stays.
  int kept = 1;
  bool valid = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    std::optional<std::string_view> threads;
    // The exact spellings are tested before the prefix "-j", which would otherwise take a bare
    // "-j" as an empty count.
    if (argument == "--threads" || argument == "-j") {
      if (i + 1 < argc) {
        threads = argv[++i];
      } else {
        std::fprintf(stderr, "error: %s needs a thread count\n", argv[i]);
        valid = false;
        // Skips the parsing below, which dereferences `threads` and needs it set.
        continue;
      }
    } else if (argument.starts_with("--threads=")) {
      // Ten is the length of "--threads=", so "--threads=8" leaves "8".
      threads = argument.substr(10);
    } else if (argument.starts_with("-j")) {
      threads = argument.substr(2);
    } else if (is_help_argument(argument)) {
      options.help = true;
      continue;
    } else {
      argv[kept++] = argv[i];
      continue;
    }
    if (const auto count = parse_threads(*threads)) {
      // A repeated option overwrites the earlier count, so the last valid one wins.
      options.threads = *count;
    } else {
      std::fprintf(stderr, "error: the thread count must be a whole number of at least 1, not '%.*s'\n",
                   static_cast<int>(threads->size()), threads->data());
      // Scanning goes on after an error, so one run reports every bad thread count.
      valid = false;
    }
  }
  argc = kept;
  // Keeps argv null-terminated at its new, possibly shorter length.
  argv[argc] = nullptr;
  if (!valid) return std::nullopt;
  return options;
}

unsigned hardware_threads() {
  // hardware_concurrency may return 0 when the number is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

void print_help() {
  std::printf(
      "The self-check of the Zel21 code generator: it runs the named checks of every stage of the code\n"
      "generator (a check is named by its module path and name, graph::tests::slices_validate_bounds_...).\n"
      "\n"
      "Options of the check runner and the flags they map to:\n"
      "  filter by name      --gtest_filter=PATTERNS  a check's own name (graph::tests::NAME) or its test\n"
      "                      name (graph.tests.NAME); '*' and '?' are wildcards, a pattern without them\n"
      "                      matches exactly, ':' separates patterns and '-' starts the excluded ones\n"
      "  list the checks     --gtest_list_tests\n"
      "  run ignored checks  --gtest_also_run_disabled_tests  (the manual timing runs)\n"
      "  thread count        --threads=N, --threads N, -j N  (default: the hardware threads, %u here);\n"
      "                      the report comes in table order; 1 runs the checks one after another\n"
      "  output format       --gtest_output=json:FILE or xml:FILE  (the checks then run one after another)\n"
      "  help                --help, -h, -?\n"
      "Exit status: 0 when every selected check passed (also when no check matched; a line on standard\n"
      "error says so) or only a listing or help was asked for; 101 when a check failed, an option is\n"
      "invalid or writing the output failed.\n"
      "\n"
      "The test framework's own flags, all accepted:\n",
      hardware_threads());
}

// One test handed to the framework, in table order.
struct RegisteredName {
  // Points into the registration table, so it holds only while no further check is registered.
  const CheckEntry* entry;
  std::string full_name;  // "suite.test", with DISABLED_ when ignored
};

// Each call registers the whole table again; run_checks_main calls it once, after InitGoogleTest
// and before RUN_ALL_TESTS.
std::vector<RegisteredName> register_with_framework() {
  // The framework keeps the name pointers; they live as long as the process.
  static std::deque<std::string> names;
  std::vector<RegisteredName> registered;
  for (const CheckEntry& entry : registered_checks()) {
    // Appending to a deque leaves its existing elements in place, so this reference and the
    // earlier c_str pointers survive later additions.
    const std::string& suite = names.emplace_back(suite_name(entry.module_path));
    const std::string& test =
        names.emplace_back(std::string(entry.ignored ? "DISABLED_" : "") + std::string(entry.name));
    const CheckFunction function = entry.function;
    // The factory makes a fresh object per run, which the framework deletes. Its declared return
    // type is the fixture type, which must be the same for all tests of one suite.
    testing::RegisterTest(suite.c_str(), test.c_str(), nullptr, nullptr, entry.file, entry.line,
                          [function]() -> testing::Test* { return new RegisteredCheck(function); });
    registered.push_back({&entry, suite + '.' + test});
  }
  return registered;
}

// The framework's listing format (ctest discovery reads it), with the ignore message as a comment.
void list_checks(const std::vector<RegisteredName>& registered, std::string_view filter) {
  // Starts empty so that the first selected check prints its suite heading. One heading per suite
  // relies on the table being sorted by module path.
  std::optional<std::string_view> current_path;
  std::string suite;
  for (const RegisteredName& name : registered) {
    // Tested before the heading is printed, so a suite with no selected check does not appear.
    if (!filter_selects(filter, name.full_name)) continue;
    suite = suite_name(name.entry->module_path);
    if (name.entry->module_path != current_path) {
      std::printf("%s.\n", suite.c_str());
      current_path = name.entry->module_path;
    }
    // Cuts off the suite and its dot: for "graph.tests.DISABLED_x" the suite has 11 characters, so
    // the name starts at 12.
    const std::string_view test = std::string_view(name.full_name).substr(suite.size() + 1);
    if (name.entry->ignored) {
      std::printf("  %.*s  # ignored: %.*s\n", static_cast<int>(test.size()), test.data(),
                  static_cast<int>(name.entry->ignore_message.size()), name.entry->ignore_message.data());
    } else {
      std::printf("  %.*s\n", static_cast<int>(test.size()), test.data());
    }
  }
}

const char* checks_word(std::size_t count) {
  return count == 1 ? "check" : "checks";
}

// One line on standard error: an empty selection passes, so a misspelt filter must not go unnoticed.
void report_empty_selection(std::string_view filter, std::size_t ignored_matching) {
  std::string line = fmt::format("no check matched the filter '{}'", filter);
  if (ignored_matching > 0) {
    line += fmt::format(" ({} ignored {} did; --gtest_also_run_disabled_tests runs them)", ignored_matching,
                        checks_word(ignored_matching));
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Whether the pool may run the selection: the framework keeps its report files and run modes to itself.
bool pool_can_run(unsigned threads) {
  // One thread also goes to the framework. For the shard variables mere presence counts, whatever
  // their value.
  return threads > 1 && GTEST_FLAG_GET(output).empty() && GTEST_FLAG_GET(repeat) == 1 &&
         !GTEST_FLAG_GET(shuffle) && !GTEST_FLAG_GET(fail_fast) && !GTEST_FLAG_GET(break_on_failure) &&
         !GTEST_FLAG_GET(throw_on_failure) && std::getenv("GTEST_TOTAL_SHARDS") == nullptr &&
         std::getenv("GTEST_SHARD_INDEX") == nullptr;
}

struct Outcome {
  std::string failures;  // "file:line: Failure\nmessage\n" per recorded failure
  bool failed = false;
  std::chrono::milliseconds elapsed{};
};

// Runs on a pool worker without a framework test object, so failures are collected here and turned
// into text for the reporting thread.
Outcome run_one(CheckFunction function) {
  Outcome outcome;
  testing::TestPartResultArray parts;
  const auto started = std::chrono::steady_clock::now();
  {
    // The framework's failures of this thread land in `parts` rather than in a running test.
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &parts);
    // The reporter lives only for this block; its destructor restores the thread's previous one
    // before the next check.
    run_check_function(function);
  }
  outcome.elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  for (int i = 0; i < parts.size(); ++i) {
    const testing::TestPartResult& part = parts.GetTestPartResult(i);
    // The array can also hold results that are not failures, such as skips; these do not affect
    // the outcome.
    if (!part.failed()) continue;
    outcome.failed = true;
    outcome.failures +=
        fmt::format("{}:{}: Failure\n{}\n", part.file_name() ? part.file_name() : "unknown file",
                    part.line_number(), part.message());
  }
  return outcome;
}

// Runs `selected` on `threads` threads and prints one report in table order as the results come in.
int run_on_pool(const std::vector<const RegisteredName*>& selected, unsigned threads,
                std::size_t ignored_not_run) {
  const bool brief = GTEST_FLAG_GET(brief);
  // No more workers than checks; an empty selection starts none, and the heading then says 1
  // thread.
  const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(threads, selected.size()));
  std::printf("[==========] Running %zu %s on %u %s.\n", selected.size(), checks_word(selected.size()),
              std::max(workers, 1u), workers > 1 ? "threads" : "thread");
  std::fflush(stdout);

  // Sized up front, one slot per check; `mutex` guards the slots.
  std::vector<std::optional<Outcome>> outcomes(selected.size());
  std::mutex mutex;
  std::condition_variable done;
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // Each fetch_add yields a different index, so no check runs twice. With two workers and three
    // checks, whichever finishes first takes index 2, and both stop on an index past the end.
    for (std::size_t i = next.fetch_add(1); i < selected.size(); i = next.fetch_add(1)) {
      Outcome outcome = run_one(selected[i]->entry->function);
      // Locked only after the check has run, so checks overlap freely. One notification is enough
      // because only the reporting thread waits.
      const std::lock_guard lock(mutex);
      outcomes[i] = std::move(outcome);
      done.notify_one();
    }
  };
  // Declared after everything the workers use, so it is destroyed first: jthread joins in its
  // destructor, even when an exception leaves this function.
  std::vector<std::jthread> pool;
  pool.reserve(workers);
  for (unsigned w = 0; w < workers; ++w) pool.emplace_back(work);

  const auto started = std::chrono::steady_clock::now();
  std::vector<const RegisteredName*> failed;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    Outcome outcome;
    {
      std::unique_lock lock(mutex);
      // Waits for the slots in table order, so a slow check holds back the lines after it. If
      // check 1 finishes before check 0, its result stays stored and is taken without waiting once
      // its turn comes.
      done.wait(lock, [&] { return outcomes[i].has_value(); });
      outcome = std::move(*outcomes[i]);
    }
    const char* name = selected[i]->full_name.c_str();
    const auto ms = static_cast<long long>(outcome.elapsed.count());
    if (outcome.failed) {
      failed.push_back(selected[i]);
      // Failures are printed even in brief mode, with the message above the status line.
      std::printf("%s[  FAILED  ] %s (%lld ms)\n", outcome.failures.c_str(), name, ms);
    } else if (!brief) {
      std::printf("[       OK ] %s (%lld ms)\n", name, ms);
    }
    std::fflush(stdout);
  }
  // Joins the workers, so the total time covers their exit.
  pool.clear();
  const auto total =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  const std::size_t passed = selected.size() - failed.size();
  std::printf("[==========] %zu %s ran. (%lld ms total)\n", selected.size(), checks_word(selected.size()),
              static_cast<long long>(total.count()));
  std::printf("[  PASSED  ] %zu %s.\n", passed, checks_word(passed));
  if (!failed.empty()) {
    std::printf("[  FAILED  ] %zu %s, listed below:\n", failed.size(), checks_word(failed.size()));
    for (const RegisteredName* name : failed) std::printf("[  FAILED  ] %s\n", name->full_name.c_str());
    std::printf("\n%zu FAILED %s\n", failed.size(), failed.size() == 1 ? "CHECK" : "CHECKS");
  }
  if (ignored_not_run > 0 && !brief) {
    std::printf("  %zu ignored %s not run (--gtest_also_run_disabled_tests runs them)\n", ignored_not_run,
                checks_word(ignored_not_run));
  }
  // Comes after the last print, so its flush covers the whole report.
  if (write_failed()) return kFailureStatus;
  return failed.empty() ? 0 : kFailureStatus;
}

}  // namespace

bool register_check(const CheckEntry& entry) {
  // May reallocate, so spans returned earlier by registered_checks become invalid. The entry holds
  // views, so its strings must outlive the table; the macros pass literals.
  table().push_back(entry);
  table_sorted() = false;
  return true;
}

std::span<const CheckEntry> registered_checks() {
  auto& entries = table();
  if (!table_sorted()) {
    // Orders by path, then name; the stable sort keeps registration order for checks that share
    // both.
    std::stable_sort(entries.begin(), entries.end(), [](const CheckEntry& a, const CheckEntry& b) {
      return std::pair(a.module_path, a.name) < std::pair(b.module_path, b.name);
    });
    table_sorted() = true;
  }
  return entries;
}

void fail(const char* file, int line, std::string_view message) {
  // This records a failure without returning, so the throw is reached and unwinds through helper
  // functions up to run_check_function. The failure goes to the current thread's reporter: the
  // array in run_one, or the running framework test.
  ADD_FAILURE_AT(file, line) << message;
  throw CheckStop{};
}

std::string framework_filter(std::string_view filter) {
  std::string translated;
  translated.reserve(filter.size());
  for (std::size_t i = 0; i < filter.size(); ++i) {
    if (filter[i] == ':' && i + 1 < filter.size() && filter[i + 1] == ':') {
      translated += '.';
      // Skips the second colon so that it cannot pair with a third: "a:::b" becomes "a.:b".
      ++i;
    } else {
      translated += filter[i];
    }
  }
  return translated;
}

bool filter_selects(std::string_view filter, std::string_view full_name) {
  // Only the first '-' splits the filter; later ones are ordinary characters of the excluded
  // patterns.
  const std::size_t dash = filter.find('-');
  if (dash == std::string_view::npos) return any_pattern_matches(filter, full_name);
  std::string_view positive = filter.substr(0, dash);
  // A filter that starts with '-' selects everything except its exclusions: "-a.slow*" means "*"
  // without "a.slow*".
  if (positive.empty()) positive = "*";
  return any_pattern_matches(positive, full_name) && !any_pattern_matches(filter.substr(dash + 1), full_name);
}

int run_checks_main(int argc, char** argv) {
  // An empty result does not end the run yet; the remaining arguments are still examined, so their
  // errors are reported too.
  const std::optional<Options> options = take_runner_options(argc, argv);
  if (options && options->help) print_help();
  // The framework prints its own help for --help; the runner's other help spellings ask for it too.
  std::vector<char*> arguments(argv, argv + argc);
  // A writable array, since argv entries are char*; its address also identifies this argument
  // below.
  char help_flag[] = "--help";
  if (options && options->help) arguments.push_back(help_flag);
  arguments.push_back(nullptr);
  int count = static_cast<int>(arguments.size()) - 1;
  testing::InitGoogleTest(&count, arguments.data());

  // The framework removes the flags it understands; whatever remains is an invalid option, and nothing runs.
  bool invalid = !options;
  for (int i = 1; i < count; ++i) {
    // Compares pointers, not text, so only the --help added above is skipped.
    if (options && options->help && arguments[static_cast<std::size_t>(i)] == help_flag) continue;
    std::fprintf(stderr, "error: unrecognised argument: %s\n", arguments[static_cast<std::size_t>(i)]);
    invalid = true;
  }
  // Tested before help: an unknown argument gives the failure status even when help was printed.
  // Past this point `options` holds a value.
  if (invalid) {
    std::fprintf(stderr, "run with --help for the accepted options\n");
    return kFailureStatus;
  }
  if (options->help) return write_failed() ? kFailureStatus : 0;

  // GoogleTest splits patterns at ':', so "::" must be translated before the framework applies the
  // filter.
  const std::string filter = framework_filter(GTEST_FLAG_GET(filter));
  GTEST_FLAG_SET(filter, filter);

  if (registered_checks().empty()) std::printf("no checks registered\n");
  const std::vector<RegisteredName> registered = register_with_framework();

  // A listing that also names an output file is left to RUN_ALL_TESTS, which writes that file.
  if (GTEST_FLAG_GET(list_tests) && GTEST_FLAG_GET(output).empty()) {
    list_checks(registered, filter);
    return write_failed() ? kFailureStatus : 0;
  }

  const unsigned threads = options->threads == 0 ? hardware_threads() : options->threads;
  if (GTEST_FLAG_GET(list_tests) || !pool_can_run(threads)) {
    const int status = RUN_ALL_TESTS();
    if (!GTEST_FLAG_GET(list_tests) && testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
      report_empty_selection(filter, 0);
    }
    if (write_failed()) return kFailureStatus;
    return status == 0 ? 0 : kFailureStatus;
  }

  const bool run_ignored = GTEST_FLAG_GET(also_run_disabled_tests);
  std::vector<const RegisteredName*> selected;
  std::size_t ignored_not_run = 0;
  for (const RegisteredName& name : registered) {
    if (!filter_selects(filter, name.full_name)) continue;
    if (name.entry->ignored && !run_ignored) {
      ++ignored_not_run;
    } else {
      // Points into `registered`, which is not modified again and outlives the pool run.
      selected.push_back(&name);
    }
  }
  if (selected.empty()) report_empty_selection(filter, ignored_not_run);
  // Also called with nothing selected: it prints a summary of zero checks and returns 0 unless
  // writing fails.
  return run_on_pool(selected, threads, ignored_not_run);
}

}  // namespace zel_platform::check
