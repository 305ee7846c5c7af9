#include "zel_platform/shared_value.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zel_platform/hash.hpp"
#include "zel_platform/text.hpp"

namespace zel_platform {
namespace {

// A value that counts the live copies of itself, so that a block freed early, twice or never shows as a count
// off what the holders keep.
struct Tracked {
  int number = 0;
  explicit Tracked(int value) : number(value) { ++live; }
  Tracked(const Tracked& other) : number(other.number) { ++live; }
  Tracked(Tracked&& other) noexcept : number(other.number) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) = default;
  ~Tracked() { --live; }
  friend bool operator==(const Tracked& left, const Tracked& right) { return left.number == right.number; }

  static inline int live = 0;
};

TEST(SharedValueTest, TheLastHolderFreesTheBlock) {
  Tracked::live = 0;
  {
    SharedValue<Tracked> first(Tracked(7));
    EXPECT_EQ(Tracked::live, 1);
    std::vector<SharedValue<Tracked>> holders(3, first);  // copies share the block
    SharedValue<Tracked> moved = std::move(holders.back());
    holders.pop_back();
    SharedValue<Tracked> assigned(Tracked(8));
    assigned = first;  // drops its own block
    EXPECT_EQ(Tracked::live, 1);
    assigned = std::move(moved);
    assigned = assigned;  // NOLINT: self-assignment keeps the block
    first = nullptr;
    holders.clear();
    EXPECT_EQ(Tracked::live, 1);
    ASSERT_TRUE(assigned);
    EXPECT_EQ(assigned->number, 7);
  }
  EXPECT_EQ(Tracked::live, 0);
}

// Equal as the values (identity first), and hashed and printed as a shared pointer to the value.
TEST(SharedValueTest, ComparesHashesAndPrintsAsASharedPointer) {
  const SharedValue<std::vector<int>> one(std::vector<int>{1, 2});
  const SharedValue<std::vector<int>> equal(std::vector<int>{1, 2});
  const SharedValue<std::vector<int>> other(std::vector<int>{3});
  const SharedValue<std::vector<int>> none;
  EXPECT_NE(one.get(), equal.get());
  EXPECT_EQ(one, equal);
  EXPECT_NE(one, other);
  EXPECT_NE(one, none);
  EXPECT_EQ(none, SharedValue<std::vector<int>>());
  EXPECT_TRUE(none == nullptr);
  const SharedValue<std::vector<int>> adopted(
      std::make_shared<const std::vector<int>>(std::vector<int>{1, 2}));
  EXPECT_EQ(adopted, one);
  for (const auto& [value, pointer] :
       {std::pair{one, std::make_shared<std::vector<int>>(std::vector<int>{1, 2})},
        std::pair{none, std::shared_ptr<std::vector<int>>()}}) {
    EXPECT_EQ(FastHash<SharedValue<std::vector<int>>>{}(value),
              FastHash<std::shared_ptr<std::vector<int>>>{}(pointer));
    EXPECT_EQ(debug_string(value), debug_string(pointer));
  }
}

}  // namespace
}  // namespace zel_platform
