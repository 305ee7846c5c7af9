/*
 * Runs a driver's cases one after another, each with a generator seeded for that case alone, and
 * makes sure the seed is reported however the case ends. Before a case starts, `run` stores its
 * replay line for the crash handlers and hands the same hint to a watchdog thread; afterwards it
 * disarms both and compares GoogleTest's failure count. `configure` has to fill the shared
 * settings before the first `run`, because they are read without a lock.
 */
#include "zel_platform/fuzz.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Present only in sanitizer builds: called when a sanitizer ends the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace zel_platform::fuzz {
namespace {

// The settings of this process's runs, written once by `configure` before any test runs.
struct Settings {
  double seconds = 2.0;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> replay;
};
Settings settings;

// The line to print if the running case kills the process: written before each case, read by the signal
// handler and the sanitizer's death callback, which may only write it out.
std::array<char, 512> crash_line{};
volatile std::sig_atomic_t crash_line_armed = 0;

void write_crash_line() {
  if (crash_line_armed == 0) return;
  // Disarmed before writing, so the line is printed once even if a sanitizer's death callback is
  // followed by SIGABRT.
  crash_line_armed = 0;
  const std::size_t length = ::strnlen(crash_line.data(), crash_line.size());
  // `write` may be called from a signal handler, unlike the stdio functions.
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, crash_line.data(), length);
}

extern "C" void on_fatal_signal(int signal) {
  write_crash_line();
  // Restoring the default action first lets the raised signal end the process with its original
  // status instead of entering this handler again.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void install_crash_reporting() {
  static std::once_flag once;
  std::call_once(once, [] {
    // abort() is how a broken contract ends; sanitizers handle the memory faults and report through the
    // death callback, so their signals are left to them.
    std::signal(SIGABRT, on_fatal_signal);
    // The weak symbol has a null address when no sanitizer runtime is linked in.
    if (__sanitizer_set_death_callback != nullptr) {
      __sanitizer_set_death_callback(write_crash_line);
    } else {
      for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(signal, on_fatal_signal);
    }
  });
}

// FNV-1a: the default base seed of a driver, so that a plain run is the same run every time.
std::uint64_t name_seed(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The cast stops characters above 0x7f from being sign-extended, which would make the hash
  // depend on whether `char` is signed.
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return hash;
}

std::uint64_t case_seed(std::uint64_t base, std::uint64_t index) {
  // Jumps straight to the state that `index` steps of splitmix64 would reach, so a case's seed
  // needs no walk through the earlier ones.
  std::uint64_t state = base + index * 0x9e3779b97f4a7c15ULL;
  return splitmix64_next(state);
}

std::string replay_hint(std::string_view driver, std::uint64_t seed) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      test == nullptr ? std::string("*Fuzz.*") : fmt::format("{}.{}", test->test_suite_name(), test->name());
  return fmt::format(
      "fuzz {}: case seed {:#x}; replay with zel_unit_tests --gtest_filter='{}' --fuzz_replay={:#x}", driver,
      seed, filter, seed);
}

// Aborts the process, naming the case, when a case runs past its limit.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit) : limit_(limit), thread_([this] { watch(); }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    // `stopping_` was set under the mutex, so the watcher either sees it or is already waiting for
    // this notification; `join` then cannot hang.
    changed_.notify_one();
    thread_.join();
  }

  void start(std::string message) {
    {
      const std::lock_guard lock(mutex_);
      message_ = std::move(message);
      running_ = true;
      // If one case finishes and the next starts before the watcher wakes, `running_` is true
      // again. Only the new generation shows that the old deadline no longer applies.
      ++generation_;
    }
    changed_.notify_one();
  }
  void finish() {
    {
      const std::lock_guard lock(mutex_);
      running_ = false;
    }
    changed_.notify_one();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!running_) {
        // No predicate is needed, since the loop tests both flags again after any wakeup.
        changed_.wait(lock);
        continue;
      }
      const std::uint64_t generation = generation_;
      const bool ended = changed_.wait_for(
          lock, limit_, [&] { return stopping_ || generation_ != generation || !running_; });
      if (!ended) {
        // Keeps the SIGABRT handler from adding a "crashed" line to the timeout message.
        crash_line_armed = 0;
        fmt::print(stderr, "{} exceeded its time limit of {} ms\n", message_, limit_.count());
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string message_;
  bool running_ = false;
  bool stopping_ = false;
  std::uint64_t generation_ = 0;
  // Declared last so that the mutex, condition variable and flags exist before the thread starts
  // using them.
  std::thread thread_;
};

// Failed assertions of the running test so far.
int failure_count() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return 0;
  const ::testing::TestResult& result = *test->result();
  int failures = 0;
  for (int i = 0; i < result.total_part_count(); ++i)
    failures += result.GetTestPartResult(i).failed() ? 1 : 0;
  return failures;
}

std::optional<std::uint64_t> parse_u64(const char* text) {
  // `strtoull` accepts a minus sign and wraps the value, so "-1" would otherwise become 2^64 - 1.
  if (*text == '\0' || *text == '-') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  // Base 0 reads the prefix: 0x10 is 16, and a leading zero means octal, so 010 is 8.
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

}  // namespace

Report run(std::string_view driver, const std::function<void(CheckRng&)>& one_case, Options options) {
  install_crash_reporting();
  const std::uint64_t base = settings.seed.value_or(name_seed(driver));
  const auto budget = std::chrono::duration<double>(settings.seconds);
  const auto started = std::chrono::steady_clock::now();
  Report report;
  Watchdog watchdog(options.case_limit);
  // Failures recorded earlier in the same test must not be blamed on the first case.
  const int failures_before = failure_count();
  for (std::uint64_t index = 0; index < options.max_cases; ++index) {
    const std::uint64_t seed = settings.replay.value_or(case_seed(base, index));
    const std::string hint = replay_hint(driver, seed);
    const std::string line = hint + " crashed\n";
    // Copies the terminator if it fits. A 600-character line is cut to 511 characters, and the
    // next statement ends it with a zero.
    std::memcpy(crash_line.data(), line.data(), std::min(line.size() + 1, crash_line.size() - 1));
    crash_line.back() = '\0';
    // Armed only after the text is complete, so a handler does not print a half-written line.
    crash_line_armed = 1;
    watchdog.start(hint);
    CheckRng rng(seed);
    one_case(rng);
    watchdog.finish();
    crash_line_armed = 0;
    ++report.cases;
    if (failure_count() != failures_before) {
      report.failed = true;
      ADD_FAILURE() << hint << " failed";
      break;
    }
    // The budget is checked after a case, so even a tiny one allows a first case, and a slow case
    // can overrun it. A replay stops after its single seed.
    if (settings.replay || std::chrono::steady_clock::now() - started >= budget) break;
  }
  report.elapsed = std::chrono::steady_clock::now() - started;
  fmt::print("fuzz {}: {} cases in {:.1f} s (base seed {:#x})\n", driver, report.cases,
             report.elapsed.count(), base);
  return report;
}

bool configure(int& argc, char** argv) {
  // Slot 0, the program name, stays. `kept` never passes `i`, so moving arguments down does not
  // overwrite unread ones.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    const auto value_of = [&](std::string_view flag) -> const char* {
      // Points into the original argument, which keeps the null terminator that the parsers rely
      // on.
      return argument.starts_with(flag) ? argv[i] + flag.size() : nullptr;
    };
    if (const char* text = value_of("--fuzz_seconds=")) {
      char* end = nullptr;
      const double seconds = std::strtod(text, &end);
      // Written as a negated comparison so that NaN is refused as well.
      if (*text == '\0' || *end != '\0' || !(seconds > 0)) {
        fmt::print(stderr, "invalid --fuzz_seconds value '{}': expected a positive number of seconds\n",
                   text);
        return false;
      }
      settings.seconds = seconds;
    } else if (const char* seed_text = value_of("--fuzz_seed=")) {
      settings.seed = parse_u64(seed_text);
      if (!settings.seed) {
        fmt::print(stderr, "invalid --fuzz_seed value '{}': expected an unsigned 64-bit integer\n",
                   seed_text);
        return false;
      }
    } else if (const char* replay_text = value_of("--fuzz_replay=")) {
      settings.replay = parse_u64(replay_text);
      if (!settings.replay) {
        fmt::print(stderr, "invalid --fuzz_replay value '{}': expected an unsigned 64-bit integer\n",
                   replay_text);
        return false;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  // Keeps the convention that the argument array ends with a null pointer.
  argv[argc] = nullptr;
  return true;
}

}  // namespace zel_platform::fuzz
