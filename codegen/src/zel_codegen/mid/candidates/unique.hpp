// A duplicate-free plan list (internal to mid/candidates).
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "zel_codegen/mid/operator.hpp"
#include "zel_platform/hash.hpp"

namespace zel_codegen::mid::candidates::detail {

// A plan list without duplicates; equal plans are found through hash buckets (membership only, so the list's
// order stays the order of first appearance).
class UniquePlans {
 public:
  explicit UniquePlans(std::vector<operator_::OperatorPlan>& plans) : plans_(plans) {
    for (std::size_t index = 0; index < plans_.size(); ++index) seen_.emplace(hash(plans_[index]), index);
  }
  // Room for `count` plans in all, so that a long merge neither moves the list nor rehashes.
  void reserve(std::size_t count) {
    plans_.reserve(count);
    seen_.reserve(count);
  }
  [[nodiscard]] bool contains(const operator_::OperatorPlan& plan) const { return find(plan, hash(plan)); }
  // Appends the plan unless an equal one is listed; true when appended.
  bool add(operator_::OperatorPlan&& plan) {
    const std::uint64_t key = hash(plan);
    return add(std::move(plan), key);
  }
  // As above, with the plan's `hash` computed beforehand (on another thread, say).
  bool add(operator_::OperatorPlan&& plan, std::uint64_t key) {
    if (find(plan, key)) return false;
    seen_.emplace(key, plans_.size());
    plans_.push_back(std::move(plan));
    return true;
  }

  static std::uint64_t hash(const operator_::OperatorPlan& plan) {
    zel_platform::FastHasher hasher;
    zel_platform::hash_append(hasher, plan);
    return hasher.finish();
  }

 private:
  [[nodiscard]] bool find(const operator_::OperatorPlan& plan, std::uint64_t key) const {
    const auto [first, last] = seen_.equal_range(key);
    return std::any_of(first, last, [&](const auto& entry) { return plans_[entry.second] == plan; });
  }

  std::vector<operator_::OperatorPlan>& plans_;
  std::unordered_multimap<std::uint64_t, std::size_t> seen_;
};

}  // namespace zel_codegen::mid::candidates::detail
