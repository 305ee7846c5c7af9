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

struct Step {
  std::uint32_t order = 0;
  std::string name;
  ZEL_RECORD(Step, order, name)
};
struct OrderedHolder {
  Boxed<Step> step;
  ZEL_RECORD(OrderedHolder, step)
};

// An ordered record keeps its order when a field is boxed; an empty (moved-from) box sorts first.
TEST(Boxed, OrdersAsItsValue) {
  const Step cases[][2] = {{{1, "a"}, {2, "a"}}, {{1, "a"}, {1, "b"}}, {{3, "z"}, {3, "z"}}};
  for (const auto& [left, right] : cases) {
    EXPECT_EQ(Boxed<Step>(left) <=> Boxed<Step>(right), left <=> right) << debug_string(left);
    EXPECT_EQ(Boxed<Step>(right) <=> Boxed<Step>(left), right <=> left) << debug_string(left);
    EXPECT_EQ(OrderedHolder{left} <=> OrderedHolder{right}, left <=> right) << debug_string(left);
  }
  Boxed<Step> moved{Step{0, ""}};
  const Boxed<Step> taken = std::move(moved);
  EXPECT_LT(moved, taken);  // NOLINT: a moved-from box may be compared
  EXPECT_EQ(moved <=> moved, std::strong_ordering::equal);
}

// Copies share the value, but a write to one is never seen by another, whichever of them is written.
TEST(Boxed, WritesAreNotSeenByCopiesAndMovedFromBoxesStayUsable) {
  Holder original{Plan{"gelu", {7}}};
  Holder copy = original;
  copy.plan.mutate().steps.push_back(8);
  EXPECT_EQ(original.plan->steps, (std::vector<std::uint32_t>{7}));
  EXPECT_NE(copy, original);
  const Holder before = copy;
  copy.plan.mutate().name = "relu";
  copy.plan.mutate().steps.push_back(9);
  EXPECT_EQ(before.plan->name, "gelu");
  EXPECT_EQ(before.plan->steps, (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(copy.plan->steps, (std::vector<std::uint32_t>{7, 8, 9}));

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
