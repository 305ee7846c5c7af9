#include "zel_platform/radix_sort.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zel_platform/check_rng.hpp"

namespace zel_platform {
namespace {

struct Record {
  std::uint32_t key;
  std::uint32_t position;  // input position, to see stability
  friend bool operator==(const Record&, const Record&) = default;
};

// Against std::stable_sort on key distributions that exercise every digit, skipped digits and ties.
TEST(RadixSort, MatchesStableSortOnRandomKeys) {
  struct Case {
    std::string name;
    std::size_t count;
    std::uint32_t key_mask;  // random bits kept
    std::uint32_t key_or;    // bits forced on
  };
  const std::vector<Case> cases = {
      {"empty", 0, 0xFFFFFFFF, 0},
      {"one", 1, 0xFFFFFFFF, 0},
      {"full keys", 5000, 0xFFFFFFFF, 0},
      {"many ties", 5000, 0x7, 0},
      {"all equal", 300, 0, 0x12345678},
      {"high digit only", 3000, 0xFF000000, 0},
      {"middle digits, constant low", 3000, 0x00FFFF00, 0xAB},
      {"sparse bits", 4000, 0x80010200, 0x00400001},
  };
  CheckRng rng(0x7261646978);
  std::vector<Record> scratch;  // reused across cases, also with stale contents
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> items(c.count);
    for (std::uint32_t i = 0; i < c.count; ++i)
      items[i] = Record{(rng.next_u32() & c.key_mask) | c.key_or, i};
    std::vector<Record> expected = items;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Record& a, const Record& b) { return a.key < b.key; });
    std::vector<Record> with_scratch = items;
    radix_sort_by_key(std::span(items), [](const Record& r) { return r.key; });
    radix_sort_by_key(std::span(with_scratch), scratch, [](const Record& r) { return r.key; });
    EXPECT_EQ(items, expected);
    EXPECT_EQ(with_scratch, expected);
  }
}

// Records that own memory move between the buffers without loss.
TEST(RadixSort, MovesOwningRecords) {
  std::vector<std::string> words = {"pear", "fig", "apple", "kiwi", "date", "plum", "lime"};
  radix_sort_by_key(std::span(words),
                    [](const std::string& w) { return static_cast<std::uint32_t>(w.size()); });
  EXPECT_EQ(words, (std::vector<std::string>{"fig", "pear", "kiwi", "date", "plum", "lime", "apple"}));
}

}  // namespace
}  // namespace zel_platform
