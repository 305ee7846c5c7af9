// The containers of a branch held to plain models: lists whose prefixes are shared and frozen read as one
// vector, and the flat map and set behave as std::map and std::set.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "zel_codegen/mid/implementation/test_support.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::mid::planner {
namespace {

using namespace implementation::test_support;  // NOLINT: builders of types and plans

MidValue value_of(std::uint32_t id, std::uint16_t tiles) {
  return MidValue{MidValueId(id), 0, tensor({64, 128}, tiles, {cut(end(2), tiles)}), graph::ValueId(id),
                  MidValueId(id)};
}

// A few lists made from one another as a beam makes branches: each step copies a list, appends to one,
// changes a value of one or freezes one; every list must read as its model after every step, and a copy
// never sees another list's changes.
TEST(ValueListTest, SharedPrefixesReadAsTheirOwnVectors) {
  zel_platform::CheckRng rng(0x7a1e5);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<ValueList> lists(1);
    std::vector<std::vector<MidValue>> models(1);
    for (int step = 0; step < 60; ++step) {
      const std::size_t which = rng.below(lists.size());
      switch (rng.below(5)) {
        case 0:
          if (lists.size() < 6) {
            ValueList copy = lists[which];
            std::vector<MidValue> model = models[which];
            lists.push_back(std::move(copy));
            models.push_back(std::move(model));
          }
          break;
        case 1: {
          const auto id = static_cast<std::uint32_t>(models[which].size());
          lists[which].push_back(value_of(id, 4));
          models[which].push_back(value_of(id, 4));
          break;
        }
        case 2:
          if (!models[which].empty()) {
            const std::size_t index = rng.below(models[which].size());
            const auto group = MidValueId(static_cast<std::uint32_t>(rng.below(100)));
            lists[which].mutable_at(index).storage_group = group;
            models[which][index].storage_group = group;
          }
          break;
        default:
          lists[which].freeze();
          break;
      }
      for (std::size_t l = 0; l < lists.size(); ++l) {
        ASSERT_EQ(lists[l].size(), models[l].size());
        EXPECT_TRUE(std::equal(lists[l].begin(), lists[l].end(), models[l].begin()));
        std::vector<MidValue> scratch;
        const std::span<const MidValue> view = lists[l].view(scratch);
        EXPECT_TRUE(std::equal(view.begin(), view.end(), models[l].begin(), models[l].end()));
      }
    }
    for (std::size_t l = 0; l < lists.size(); ++l) EXPECT_EQ(std::move(lists[l]).take(), models[l]);
  }
}

TEST(GraphValueMapTest, BehavesAsAnOrderedMap) {
  zel_platform::CheckRng rng(0x3a9);
  GraphValueMap map;
  std::map<graph::ValueId, MidValueId> model;
  ValueIdSet set;
  std::set<MidValueId> set_model;
  for (int step = 0; step < 2000; ++step) {
    const graph::ValueId key(static_cast<std::uint32_t>(rng.below(64)));
    const MidValueId value(static_cast<std::uint32_t>(rng.below(1000)));
    switch (rng.below(3)) {
      case 0: {
        const auto [entry, added] = map.emplace(key, value);
        const auto [expected, expected_added] = model.emplace(key, value);
        EXPECT_EQ(added, expected_added);
        EXPECT_EQ(entry->second, expected->second);
        break;
      }
      case 1: {
        const auto [entry, added] = map.insert_or_assign(key, value);
        EXPECT_EQ(added, model.insert_or_assign(key, value).second);
        EXPECT_EQ(entry->second, value);
        break;
      }
      default: {
        const auto found = map.find(key);
        const auto expected = model.find(key);
        ASSERT_EQ(found == map.end(), expected == model.end());
        if (expected != model.end()) {
          EXPECT_EQ(map.at(key), expected->second);
        }
        break;
      }
    }
    const MidValueId id(static_cast<std::uint32_t>(rng.below(64)));
    if (rng.below(2) == 0) {
      EXPECT_EQ(set.insert(id), set_model.insert(id).second);
    } else {
      EXPECT_EQ(set.erase(id), set_model.erase(id));
    }
    EXPECT_EQ(set.contains(id), set_model.contains(id));
  }
  EXPECT_TRUE(
      std::equal(map.begin(), map.end(), model.begin(), model.end(),
                 [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
  EXPECT_TRUE(std::equal(set.begin(), set.end(), set_model.begin(), set_model.end()));
}

}  // namespace
}  // namespace zel_codegen::mid::planner
