// The containers of a branch held to plain models: lists whose prefixes are shared and frozen read as one
// vector, the facts kept for a frozen prefix answer as a walk over every operation, and the flat map and set
// behave as std::map and std::set.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/tensor.hpp"
#include "zel_codegen/mid/implementation/test_support.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/arith.hpp"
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

// Branches made from one another, each kept while its own are made, as a beam keeps them: freezing one
// moves only what it added or changed, and every value it shares is read where the list it was made from
// reads it, so that no step copies the values of the steps before it.
TEST(ValueListTest, FreezingABranchReadsSharedValuesInPlace) {
  std::vector<ValueList> chain(1);
  for (std::uint32_t id = 0; id < 6; ++id) chain[0].push_back(value_of(id, 4));
  chain[0].freeze();
  for (std::uint32_t step = 0; step < 6; ++step) {
    SCOPED_TRACE(step);
    const ValueList& parent = chain.back();
    ValueList branch = parent;
    // A sibling keeps a hold on the parent's values too, as the other plans of a step do.
    const ValueList sibling = parent;
    branch.push_back(value_of(static_cast<std::uint32_t>(parent.size()), 4));
    branch.mutable_at(step).storage_group = MidValueId(100 + step);
    branch.freeze();
    ASSERT_EQ(branch.size(), parent.size() + 1);
    for (std::size_t index = 0; index < parent.size(); ++index) {
      if (index == step) {
        EXPECT_EQ(branch[index].storage_group, MidValueId(100 + step));
        EXPECT_NE(parent[index].storage_group, MidValueId(100 + step));
      } else {
        EXPECT_EQ(&branch[index], &parent[index]) << index;
      }
    }
    EXPECT_EQ(sibling, parent);
    chain.push_back(std::move(branch));
  }
  // Released from the first: the later blocks keep the earlier ones alive.
  std::vector<MidValue> last = ValueList(chain.back()).take();
  chain.erase(chain.begin(), chain.end() - 1);
  EXPECT_EQ(std::move(chain.back()).take(), last);
}

// An operation for the facts: first result `result` (none when 0), an operator with or without an
// implementation, deferring its output view or claiming another's.
MidOperation fact_operation(zel_platform::CheckRng& rng, std::uint32_t result) {
  const OperandRequirement out{tensor({64, 128}, 4, {cut(end(2), 4)}).format, 8, 0};
  std::vector<MidValueId> results;
  if (result != 0) results.push_back(MidValueId(result));
  const std::uint64_t cycles = rng.below(8) == 0 ? UINT64_MAX - rng.below(4) : rng.below(1000);
  if (rng.below(3) == 0) {
    return MidOperation{std::nullopt,
                        {MidValueId(static_cast<std::uint32_t>(rng.below(8)))},
                        std::move(results),
                        MidOperationKind{MidOperationKind::Primitive{primitive::Primitive{
                            primitive::Primitive::Copy{primitive::CoordinateMapping{}, false}}}},
                        cycles,
                        0};
  }
  OperatorPlan view = plan(operator_::MidOperator{operator_::MidOperator::Gelu{}},
                           OperatorDispatch{OperatorDispatch::View{}}, {out}, out);
  if (rng.below(3) == 0) {
    view.deferred_output =
        operator_::DeferredOutputPlan{0, graph::view::AxisFactorView{2, 0, 2, false}, rng.below(50), 0};
  }
  std::vector<std::optional<operator_::DeferredInputPlan>> claims{std::nullopt};
  if (rng.below(3) == 0) {
    claims.front() = operator_::DeferredInputPlan{MidValueId(static_cast<std::uint32_t>(rng.below(12))),
                                                  MidValueId(0), graph::view::AxisFactorView{2, 0, 2, false}};
  }
  std::shared_ptr<const MidProgram> implementation;
  if (rng.below(4) != 0) implementation = std::make_shared<const MidProgram>();
  return MidOperation{std::nullopt,
                      {MidValueId(static_cast<std::uint32_t>(rng.below(8)))},
                      std::move(results),
                      MidOperationKind{MidOperationKind::Operator{std::move(view), std::move(claims),
                                                                  std::move(implementation)}},
                      cycles,
                      0};
}

// The questions of `OperationList`, answered by walking every operation of the model.
void expect_facts_of(const OperationList& list, const std::vector<MidOperation>& model) {
  std::uint64_t cycles = 0;
  std::vector<const MidOperation*> deferring;
  std::set<MidValueId> claimed;
  bool complete = true;
  for (const MidOperation& operation : model) {
    cycles = zel_platform::saturating::add(cycles, operation.estimated_cycles);
    const auto* kind = operation.kind.get_if<MidOperationKind::Operator>();
    if (kind == nullptr) continue;
    if (kind->plan->deferred_output.has_value() && !operation.results.empty())
      deferring.push_back(&operation);
    for (const auto& input : kind->deferred_inputs) {
      if (input.has_value()) claimed.insert(input->producer);
    }
    complete = complete && !(kind->implementation == nullptr && !operation.results.empty());
  }
  EXPECT_EQ(list.summed_cycles(), cycles);
  EXPECT_EQ(list.complete(), complete);
  std::erase_if(deferring,
                [&](const MidOperation* operation) { return claimed.contains(operation->results.front()); });
  std::vector<const MidOperation*> visited;
  list.for_each_unclaimed_deferring([&](const MidOperation& operation) { visited.push_back(&operation); });
  ASSERT_EQ(visited.size(), deferring.size());
  for (std::size_t i = 0; i < visited.size(); ++i) EXPECT_EQ(*visited[i], *deferring[i]);
  const auto copies = [](const MidOperation& operation) {
    return operation.kind.is<MidOperationKind::Primitive>();
  };
  for (std::uint32_t id = 0; id < 14; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(list.claims(MidValueId(id)), claimed.contains(MidValueId(id)));
    std::optional<std::size_t> first;
    std::optional<std::size_t> last;
    std::optional<std::size_t> first_copy;
    for (std::size_t position = 0; position < model.size(); ++position) {
      const MidOperation& operation = model[position];
      if (operation.results.empty() || operation.results.front() != MidValueId(id)) continue;
      if (!first) first = position;
      last = position;
      if (!first_copy && copies(operation)) first_copy = position;
    }
    const auto any = [](const MidOperation&) { return true; };
    EXPECT_EQ(list.first_maker(MidValueId(id), any), first);
    EXPECT_EQ(list.last_maker(MidValueId(id), any), last);
    EXPECT_EQ(list.first_maker(MidValueId(id), copies), first_copy);
  }
}

// Lists made from one another, appended to, frozen and written (which unshares them); results repeat, so
// that an id has several makers.
TEST(OperationListTest, PrefixFactsAnswerAsAWalkOverEveryOperation) {
  zel_platform::CheckRng rng(0xfac75);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::vector<OperationList> lists(1);
    std::vector<std::vector<MidOperation>> models(1);
    for (int step = 0; step < 40; ++step) {
      const std::size_t which = rng.below(lists.size());
      switch (rng.below(6)) {
        case 0:
          if (lists.size() < 5) {
            OperationList copy = lists[which];
            std::vector<MidOperation> model = models[which];
            lists.push_back(std::move(copy));
            models.push_back(std::move(model));
          }
          break;
        case 1:
        case 2: {
          MidOperation operation = fact_operation(rng, static_cast<std::uint32_t>(rng.below(14)));
          lists[which].push_back(operation);
          models[which].push_back(std::move(operation));
          break;
        }
        case 3:
          if (!models[which].empty() && rng.below(3) == 0) {
            const std::size_t index = rng.below(models[which].size());
            lists[which].mutable_at(index).estimated_cycles = 7;
            models[which][index].estimated_cycles = 7;
          }
          break;
        default:
          lists[which].freeze();
          break;
      }
      for (std::size_t l = 0; l < lists.size(); ++l) {
        SCOPED_TRACE(l);
        ASSERT_EQ(lists[l].size(), models[l].size());
        EXPECT_TRUE(std::equal(lists[l].begin(), lists[l].end(), models[l].begin()));
        // The list read in one piece and by address, as the estimates read it.
        std::vector<MidOperation> scratch;
        const std::span<const MidOperation> viewed = lists[l].view(scratch);
        EXPECT_TRUE(std::equal(viewed.begin(), viewed.end(), models[l].begin(), models[l].end()));
        std::vector<const MidOperation*> addresses;
        const std::span<const MidOperation* const> addressed = lists[l].addresses(addresses);
        ASSERT_EQ(addressed.size(), models[l].size());
        for (std::size_t i = 0; i < addressed.size(); ++i) EXPECT_EQ(addressed[i], &lists[l][i]);
        expect_facts_of(lists[l], models[l]);
      }
    }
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
    // Now and then the map goes on as a copy made with room for more entries, as a new branch's map does.
    if (rng.below(16) == 0) {
      GraphValueMap copy(map, rng.below(3));
      EXPECT_EQ(copy, map);
      map = std::move(copy);
    }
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
    // Now and then the set goes on as a copy, and the one it was copied from must keep what it held.
    std::optional<std::pair<ValueIdSet, std::vector<MidValueId>>> before;
    if (rng.below(8) == 0) before.emplace(set, std::vector<MidValueId>(set.begin(), set.end()));
    if (rng.below(2) == 0) {
      EXPECT_EQ(set.insert(id), set_model.insert(id).second);
    } else {
      EXPECT_EQ(set.erase(id), set_model.erase(id));
    }
    EXPECT_EQ(set.contains(id), set_model.contains(id));
    if (before.has_value()) {
      EXPECT_TRUE(std::ranges::equal(before->first, before->second));
      EXPECT_EQ(before->first == set, std::ranges::equal(before->second, set_model));
    }
  }
  EXPECT_TRUE(
      std::equal(map.begin(), map.end(), model.begin(), model.end(),
                 [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
  EXPECT_TRUE(std::equal(set.begin(), set.end(), set_model.begin(), set_model.end()));
}

// Sets copied from one another as branches copy them, over ids that span several words of bits: each must
// read as its own std::set (iteration in order, size, membership), a copy never sees another's writes, and
// sets of the same ids are equal whatever their history (one that grew long and lost its high ids again).
TEST(ValueIdSetTest, CopiesBehaveAsTheirOwnOrderedSets) {
  zel_platform::CheckRng rng(0x5e7);
  std::vector<ValueIdSet> sets(1);
  std::vector<std::set<MidValueId>> models(1);
  for (int step = 0; step < 3000; ++step) {
    const std::size_t which = rng.below(sets.size());
    // Most ids are low, as inputs are; some lie far past them, as derived values do.
    const MidValueId id(static_cast<std::uint32_t>(rng.below(4) == 0 ? rng.below(400) : rng.below(70)));
    switch (rng.below(6)) {
      case 0:
        if (sets.size() < 5) {
          sets.push_back(sets[which]);
          models.push_back(models[which]);
        }
        break;
      case 1:
      case 2:
        EXPECT_EQ(sets[which].insert(id), models[which].insert(id).second);
        break;
      case 3:
      case 4:
        EXPECT_EQ(sets[which].erase(id), models[which].erase(id));
        break;
      default:
        if (rng.below(40) == 0) {
          sets[which].clear();
          models[which].clear();
        }
        break;
    }
    for (std::size_t s = 0; s < sets.size(); ++s) {
      ASSERT_EQ(sets[s].size(), models[s].size());
      EXPECT_EQ(sets[s].empty(), models[s].empty());
      EXPECT_TRUE(std::ranges::equal(sets[s], models[s]));
      EXPECT_EQ(sets[s].contains(id), models[s].contains(id));
      for (std::size_t t = 0; t < sets.size(); ++t) EXPECT_EQ(sets[s] == sets[t], models[s] == models[t]);
    }
  }
  ValueIdSet grown{MidValueId(3), MidValueId(300)};
  grown.erase(MidValueId(300));
  EXPECT_EQ(grown, ValueIdSet{MidValueId(3)});
  EXPECT_EQ(std::vector<MidValueId>(grown.begin(), grown.end()), std::vector<MidValueId>{MidValueId(3)});
}

// A compact layout holds one copy of a matrix on as many tiles as its 16 × 16 blocks allow: every element on
// exactly one tile, no tile without one, pieces of whole blocks; none where no such layout exists.
TEST(CompactLayoutTest, OneCopyInWholeBlocksOverTheTiles) {
  struct Case {
    const char* name;
    graph::TensorShape shape;
    std::uint16_t tiles;
    std::optional<std::uint16_t> tile_count;  // none: no compact layout
    std::uint64_t largest_shard_bytes;
  };
  const std::vector<Case> cases{
      {"a 768 x 768 weight on the machine", {768, 768}, 1472, 1440, 32 * 16 * 2},
      {"a 768 x 3072 weight on the machine", {768, 3072}, 1472, 1344, 112 * 16 * 2},
      {"as many strips as tiles", {64, 128}, 8, 8, 64 * 16 * 2},
      {"rows fewer than the tiles allow", {32, 64}, 16, 8, 16 * 16 * 2},
      {"more strips than tiles", {64, 128}, 4, std::nullopt, 0},
      {"rows that are not whole blocks", {40, 64}, 16, std::nullopt, 0},
      {"columns that are not whole blocks", {64, 24}, 16, std::nullopt, 0},
      {"a vector", {768}, 1472, std::nullopt, 0},
      {"a batch of matrices", {2, 64, 64}, 16, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const layout::TensorType type = tensor(c.shape, c.tiles, {});
    const std::optional<layout::Layout> compact = compact_layout(type, c.tiles);
    ASSERT_EQ(compact.has_value(), c.tile_count.has_value());
    if (!compact) continue;
    EXPECT_EQ(compact->tiling.tile_count, *c.tile_count);
    EXPECT_EQ(compact->tiling.replicas, 1);
    const layout::TensorType stored{c.shape, layout::TensorFormat{kF16, *compact}};
    EXPECT_EQ(estimate::tensor::maximum_shard_bytes(stored), c.largest_shard_bytes);
    const auto resolved = compact->resolve(c.shape);
    ASSERT_TRUE(resolved.has_value());
    const auto shards = resolved->shard_extents();
    ASSERT_TRUE(shards.has_value());
    std::set<std::uint16_t> tiles;
    std::uint64_t elements = 0;
    for (const auto& [tile, extents] : *shards) {
      EXPECT_TRUE(tiles.insert(tile).second);
      std::uint64_t piece = 1;
      for (const layout::ShardExtent& extent : extents) {
        EXPECT_EQ(extent.start % 16, 0u);
        EXPECT_EQ(extent.logical_size() % 16, 0u);
        EXPECT_GT(extent.logical_size(), 0u);
        piece *= extent.logical_size();
      }
      elements += piece;
    }
    EXPECT_EQ(tiles.size(), *c.tile_count);
    EXPECT_EQ(elements, std::uint64_t{c.shape[0]} * c.shape[1]);
  }
}

}  // namespace
}  // namespace zel_codegen::mid::planner
