/*
 * Drives `run` with small cases to check that seeds repeat, that a failing case stops the run, and
 * that hanging or crashing cases print their seed. Cases that fail or die run in child processes.
 */
#include "zel_platform/fuzz.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace zel_platform::fuzz {
namespace {

// Records one draw per case, which stands in for the case's seed. The time budget may end the run
// before `cases` is reached.
std::vector<std::uint64_t> first_draws(std::string_view driver, std::uint64_t cases) {
  std::vector<std::uint64_t> draws;
  (void)run(driver, [&](CheckRng& rng) { draws.push_back(rng.next_u64()); }, {.max_cases = cases});
  return draws;
}

TEST(FuzzHarness, CasesAreSeededFromTheDriverAndIndex) {
  const auto draws = first_draws("harness.a", 5);
  ASSERT_GE(draws.size(), 1U);
  EXPECT_EQ(first_draws("harness.a", 5), draws);  // the same run every time
  EXPECT_NE(first_draws("harness.b", 1).front(), draws.front());
}

// A failing case fails the test, so the run happens in a child process that exits with what it saw.
TEST(FuzzHarnessDeathTest, StopsAtTheFirstFailingCase) {
  // This style starts the child by running the test binary anew, which suits code that creates
  // threads, as the watchdog does.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::uint64_t cases = 0;
        const Report report = run("harness.fails", [&](CheckRng&) {
          // The child exits with 7 only if the report and the case's own counter both stop at
          // three.
          if (++cases == 3) ADD_FAILURE() << "third case";
        });
        std::exit(report.failed && report.cases == 3 && cases == 3 ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(FuzzHarnessDeathTest, AHangingCaseAbortsWithItsSeed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      (void)run("harness.hangs", [](CheckRng&) { std::this_thread::sleep_for(std::chrono::seconds(5)); },
                {.case_limit = std::chrono::milliseconds(50)}),
      "fuzz harness.hangs: case seed 0x[0-9a-f]+.* exceeded its time limit of 50 ms");
}

TEST(FuzzHarnessDeathTest, ACrashingCaseNamesItsSeed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The abort reaches the SIGABRT handler, which writes the stored line; `.*` skips the replay
  // instructions between seed and ending.
  EXPECT_DEATH((void)run("harness.crashes", [](CheckRng&) { std::abort(); }),
               "fuzz harness.crashes: case seed 0x[0-9a-f]+.* crashed");
}

}  // namespace
}  // namespace zel_platform::fuzz
