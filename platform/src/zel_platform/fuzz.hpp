// Seeded, bounded fuzz drivers for zel_unit_tests. A driver is an ordinary GoogleTest test (suite name ending
// in `Fuzz`, file `<module>_fuzz.cpp` beside the code it drives) that hands one case function to `run`:
//
//   TEST(StorageFuzz, ByteSpans) {
//     zel_platform::fuzz::run("storage.byte_spans", [](zel_platform::CheckRng& rng) {
//       ...  // build one case from rng, call the interface, check its properties with EXPECT_* / ADD_FAILURE
//     });
//   }
//
// Every case draws from a generator of its own, seeded from the run's base seed and the case index, so a case
// is replayed from its seed alone. `run` stops at the first case with a GoogleTest failure and names its
// seed; a case that crashes (a signal or a sanitizer report) or outlives its time limit has its seed printed
// before the process dies. The time budget of a run is short by default, so that CI runs every driver briefly
// under the sanitizers; the command line of zel_unit_tests sets it for longer runs:
//
//   --fuzz_seconds=S   time budget of each driver (default 2)
//   --fuzz_seed=N      base seed of every driver (default: a fixed seed per driver, from its name)
//   --fuzz_replay=N    run only the case with seed N (decimal or 0x-prefixed hex), in every selected driver
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "zel_platform/check_rng.hpp"

namespace zel_platform::fuzz {

struct Options {
  // A case that runs longer than this is a hang: its seed is printed and the process aborts.
  std::chrono::milliseconds case_limit{std::chrono::seconds(30)};
  // At most this many cases, whatever the time budget.
  std::uint64_t max_cases = UINT64_MAX;
};

struct Report {
  std::uint64_t cases = 0;
  std::chrono::duration<double> elapsed{};
  bool failed = false;  // a case failed; its seed was printed
};

// Runs cases of `one_case` until the time budget or `options.max_cases` is spent, or a case fails.
Report run(std::string_view driver, const std::function<void(CheckRng&)>& one_case, Options options = {});

// Reads and removes the `--fuzz_*` flags from the command line; called by the unit-test entry before
// GoogleTest sees the arguments. Returns false, having printed why, on a malformed flag.
[[nodiscard]] bool configure(int& argc, char** argv);

}  // namespace zel_platform::fuzz
