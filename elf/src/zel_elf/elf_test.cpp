/*
 * Pins the exact text that errors and linked images render to. One error of each variant goes
 * through both the display and the debug form, and a small image through the debug form. Whole
 * strings are compared, so a changed prefix, field order or quoting fails.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_elf/error.hpp"
#include "zel_elf/linked_image.hpp"
#include "zel_platform/text.hpp"

namespace zel_elf {
namespace {

TEST(ElfError, EveryVariantHasItsMessageAndDebugForm) {
  struct Case {
    ElfError error;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {{ElfError::Io{zel_platform::IoError{"permission denied"}}},
       "I/O error: permission denied",
       "Io(IoError { message: \"permission denied\" })"},
      {{ElfError::Object{"no symbol table"}}, "object error: no symbol table", "Object(\"no symbol table\")"},
      {{ElfError::Json{"expected ','"}}, "JSON error: expected ','", "Json(\"expected ','\")"},
      {{ElfError::Tool{"linker exited with 1"}},
       "tool failed: linker exited with 1",
       "Tool(\"linker exited with 1\")"},
      {{ElfError::Link{"undefined symbol gemm"}},
       "link error: undefined symbol gemm",
       "Link(\"undefined symbol gemm\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(zel_platform::debug_string(c.error), c.debug);
  }
}

TEST(LinkedImage, RendersSegmentsAndSymbols) {
  // Debug output prints numbers in decimal, so 0xAA appears as 170, 0x80 as 128 and 0x5C000 as
  // 376832.
  const LinkedImage image{{0xAA}, {LinkedSegment{0, 0x80, 0x5C000}}, {{"main", 0x5C000}}, 0x5C000, 0x5C000};
  EXPECT_EQ(
      zel_platform::debug_string(image),
      "LinkedImage { bytes: [170], segments: [LinkedSegment { offset: 0, size: 128, address: 376832 }], "
      "symbols: {\"main\": 376832}, entry_address: 376832, load_address: 376832 }");
}

}  // namespace
}  // namespace zel_elf
