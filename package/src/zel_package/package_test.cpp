/*
 * Pins the exact text of package errors and profile records, in the display form used by fmt and
 * the debug form from `debug_string`. Errors run through one table, while the profile test
 * compares a whole step, so renaming or reordering a recorded field breaks it.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_package/error.hpp"
#include "zel_package/profile.hpp"
#include "zel_platform/text.hpp"

namespace zel_package {
namespace {

TEST(PackageError, EveryVariantHasItsMessageAndDebugForm) {
  struct Case {
    PackageError error;
    std::string display;
    std::string debug;
  };
  // Nothing checks this table for completeness: a new alternative needs its row added by hand.
  const std::vector<Case> cases = {
      {{PackageError::Capnp{"truncated segment"}},
       "Cap'n Proto error: truncated segment",
       "Capnp(\"truncated segment\")"},
      {{PackageError::Io{zel_platform::IoError{"disk full"}}},
       "I/O error: disk full",
       "Io(IoError { message: \"disk full\" })"},
      {{PackageError::Utf8{"byte 0xff at 3"}},
       "invalid UTF-8 text: byte 0xff at 3",
       "Utf8(\"byte 0xff at 3\")"},
      {{PackageError::SchemaEnum{7}}, "unknown schema enum value: 7", "SchemaEnum(7)"},
      {{PackageError::Invalid{"missing tile"}}, "invalid package: missing tile", "Invalid(\"missing tile\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(zel_platform::debug_string(c.error), c.debug);
  }
  // On its own the I/O error shows the bare message; the "I/O error: " prefix comes from
  // PackageError.
  EXPECT_EQ(fmt::format("{}", zel_platform::IoError{"no such file"}), "no such file");
}

TEST(ProfileRecords, RenderWithTheirFieldNames) {
  // `repeat_group` and `kind` stay unset, so the expected text also pins their zero defaults.
  ProfileStep step;
  step.name = "operation.7";
  step.label = "exchange";
  step.metadata = {ProfileMetadata{"reason", "OperatorKernel"}};
  step.exchange_activities = {ProfileExchangeActivity{10, 42, 3, ProfileActivityKind::PartnerBusy, true}};
  step.index = 2;
  // The top bit marks an exchange phase, here id 5; the debug form prints the field in decimal,
  // 2147483648 + 5.
  step.source = 0x80000005;
  step.exchange_cycles = 50;
  EXPECT_EQ(zel_platform::debug_string(step),
            "ProfileStep { name: \"operation.7\", label: \"exchange\", "
            "metadata: [ProfileMetadata { name: \"reason\", value: \"OperatorKernel\" }], "
            "exchange_activities: [ProfileExchangeActivity { start_cycle: 10, end_cycle: 42, fanout: 3, "
            "kind: PartnerBusy, paired: true }], "
            "index: 2, source: 2147483653, repeat_group: 0, exchange_cycles: 50, kind: 0 }");
}

}  // namespace
}  // namespace zel_package
