#include "zel_platform/boxed.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zel_platform/record.hpp"

namespace zel_platform {
namespace {

struct Plan {
  std::string name;
  std::vector<std::uint32_t> steps;
  ZEL_RECORD_EQ(Plan, name, steps)
};
struct Holder {
  Boxed<Plan> plan;
  ZEL_RECORD_EQ(Holder, plan)
};

// Boxing a field must not change the record's equality, hash or text.
TEST(Boxed, HashesPrintsAndComparesAsItsValue) {
  const Plan plan{"gemm", {1, 2, 3}};
  const Holder boxed{plan};
  EXPECT_EQ(FastHash<Boxed<Plan>>{}(boxed.plan), FastHash<Plan>{}(plan));
  EXPECT_EQ(debug_string(boxed.plan), debug_string(plan));
  EXPECT_EQ(debug_string(boxed), "Holder { plan: " + debug_string(plan) + " }");
  EXPECT_EQ(boxed, (Holder{Plan{"gemm", {1, 2, 3}}}));
  EXPECT_NE(boxed, (Holder{Plan{"gemm", {1, 2}}}));
}

TEST(Boxed, CopiesAreDeepAndMovedFromBoxesStayUsable) {
  Holder original{Plan{"gelu", {7}}};
  Holder copy = original;
  copy.plan->steps.push_back(8);
  EXPECT_EQ(original.plan->steps, (std::vector<std::uint32_t>{7}));
  EXPECT_NE(copy, original);

  Holder moved = std::move(original);
  EXPECT_EQ(moved.plan->name, "gelu");
  const Holder empty_copy = original;  // NOLINT: a moved-from box may be copied
  EXPECT_EQ(empty_copy, original);
  EXPECT_NE(empty_copy, moved);
  original = moved;
  EXPECT_EQ(original, moved);
}

}  // namespace
}  // namespace zel_platform
