#include "zel_platform/check.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

namespace zel_platform::check {
namespace {

// Thrown by a failed assertion and caught by the check's wrapper; private to this file.
struct CheckStop {};

std::vector<CheckEntry>& table() {
  static std::vector<CheckEntry> entries;
  return entries;
}

bool& table_sorted() {
  static bool sorted = false;
  return sorted;
}

class RegisteredCheck final : public testing::Test {
 public:
  explicit RegisteredCheck(CheckFunction function) : function_(function) {}
  void TestBody() override {
    try {
      function_();
    } catch (const CheckStop&) {
      // The failure is already recorded.
    }
  }

 private:
  CheckFunction function_;
};

std::string suite_name(std::string_view module_path) {
  std::string suite;
  for (std::size_t i = 0; i < module_path.size(); ++i) {
    if (module_path[i] == ':' && i + 1 < module_path.size() && module_path[i + 1] == ':') {
      suite += '.';
      ++i;
    } else {
      suite += module_path[i];
    }
  }
  return suite;
}

bool is_help_argument(std::string_view argument) {
  return argument == "--help" || argument == "-h" || argument == "-?" || argument == "/?";
}

}  // namespace

bool register_check(const CheckEntry& entry) {
  table().push_back(entry);
  table_sorted() = false;
  return true;
}

std::span<const CheckEntry> registered_checks() {
  auto& entries = table();
  if (!table_sorted()) {
    std::stable_sort(entries.begin(), entries.end(), [](const CheckEntry& a, const CheckEntry& b) {
      return std::pair(a.module_path, a.name) < std::pair(b.module_path, b.name);
    });
    table_sorted() = true;
  }
  return entries;
}

void fail(const char* file, int line, std::string_view message) {
  ADD_FAILURE_AT(file, line) << message;
  throw CheckStop{};
}

int run_checks_main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);

  // GoogleTest removes the flags it understands; whatever remains (other than help, which it has already
  // printed) is an invalid option, and nothing runs.
  bool help = false;
  bool invalid = false;
  for (int i = 1; i < argc; ++i) {
    if (is_help_argument(argv[i])) {
      help = true;
    } else {
      std::fprintf(stderr, "error: unrecognised argument: %s\n", argv[i]);
      invalid = true;
    }
  }
  if (invalid) {
    std::fprintf(stderr, "run with --help for the accepted options\n");
    return 101;
  }
  if (help) return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 101;

  const auto checks = registered_checks();
  if (checks.empty()) std::printf("no checks registered\n");

  // GoogleTest keeps the name pointers; they live as long as the process.
  static std::deque<std::string> names;
  for (const CheckEntry& entry : checks) {
    const std::string& suite = names.emplace_back(suite_name(entry.module_path));
    const std::string& test = names.emplace_back(std::string(entry.ignored ? "DISABLED_" : "") + std::string(entry.name));
    const char* ignore_note = nullptr;
    if (entry.ignored) ignore_note = names.emplace_back(entry.ignore_message).c_str();
    const CheckFunction function = entry.function;
    testing::RegisterTest(suite.c_str(), test.c_str(), nullptr, ignore_note, entry.file, entry.line,
                          [function]() -> testing::Test* { return new RegisteredCheck(function); });
  }

  const int status = RUN_ALL_TESTS();
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return 101;
  return status == 0 ? 0 : 101;
}

}  // namespace zel_platform::check
