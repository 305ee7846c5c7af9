// The tile byte address of every placed shard, as a table indexed by shard id. Shard ids are dense positions
// in the shard table, so a flat table holds a model-sized placement in a few bytes per shard where an ordered
// tree spent a node on each, and every lookup is an index. It reads, compares, hashes and prints as the
// ordered map of the placed (shard, address) pairs it stands for.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zel_codegen/low/graph/shards.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/hash.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::low::graph {

class ShardAddresses {
 public:
  using value_type = std::pair<BlockValueId, std::uint32_t>;

  // The placed pairs in ascending shard id.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ShardAddresses::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    [[nodiscard]] value_type operator*() const {
      return {BlockValueId(static_cast<std::uint32_t>(index_)), table_->addresses_[index_]};
    }
    const_iterator& operator++() {
      index_ = table_->next_placed(index_ + 1);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& l, const const_iterator& r) { return l.index_ == r.index_; }

   private:
    friend class ShardAddresses;
    const_iterator(const ShardAddresses* table, std::size_t index) : table_(table), index_(index) {}
    const ShardAddresses* table_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;

  ShardAddresses() = default;
  // A table with room for `shard_count` shards, none placed yet.
  explicit ShardAddresses(std::size_t shard_count)
      : addresses_(shard_count, 0), placed_(shard_count, false) {}
  ShardAddresses(std::initializer_list<value_type> pairs) {
    for (const auto& [shard, address] : pairs) assign(shard, address);
  }

  // The address of `shard`, or none when it is not placed.
  [[nodiscard]] std::optional<std::uint32_t> find(BlockValueId shard) const {
    if (!contains(shard)) return std::nullopt;
    return addresses_[shard.index()];
  }
  [[nodiscard]] bool contains(BlockValueId shard) const {
    return shard.index() < placed_.size() && placed_[shard.index()];
  }
  // The address of a placed shard; asking for an unplaced one is a broken contract.
  [[nodiscard]] std::uint32_t at(BlockValueId shard) const {
    if (!contains(shard)) zel_platform::unreachable("shard has no placed address");
    return addresses_[shard.index()];
  }

  // Places `shard` at `address` (again), growing the table when the id lies beyond it.
  void assign(BlockValueId shard, std::uint32_t address) {
    if (shard.index() >= placed_.size()) {
      addresses_.resize(shard.index() + 1, 0);
      placed_.resize(shard.index() + 1, false);
    }
    if (!placed_[shard.index()]) ++count_;
    placed_[shard.index()] = true;
    addresses_[shard.index()] = address;
  }
  // The address slot of `shard`, placing it (at 0) when it was not.
  std::uint32_t& operator[](BlockValueId shard) {
    if (!contains(shard)) assign(shard, 0);
    return addresses_[shard.index()];
  }
  // Unplaces `shard`; returns how many shards that removed (0 or 1).
  std::size_t erase(BlockValueId shard) {
    if (!contains(shard)) return 0;
    placed_[shard.index()] = false;
    addresses_[shard.index()] = 0;
    --count_;
    return 1;
  }

  // The number of placed shards.
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] bool empty() const noexcept { return count_ == 0; }

  [[nodiscard]] const_iterator begin() const { return {this, next_placed(0)}; }
  [[nodiscard]] const_iterator end() const { return {this, placed_.size()}; }

  friend bool operator==(const ShardAddresses& l, const ShardAddresses& r) {
    return l.count_ == r.count_ && std::equal(l.begin(), l.end(), r.begin(), r.end());
  }
  friend std::strong_ordering operator<=>(const ShardAddresses& l, const ShardAddresses& r) {
    return std::lexicographical_compare_three_way(l.begin(), l.end(), r.begin(), r.end());
  }

  // As the map's: the count, then each pair.
  template <class Hasher>
  void zel_hash(Hasher& hasher) const {
    hasher.write_u64(count_);
    for (const auto& [shard, address] : *this) {
      zel_platform::hash_append(hasher, shard);
      zel_platform::hash_append(hasher, address);
    }
  }
  // As the map's: `{BlockValueId(3): 4096, …}`.
  void write_debug(std::string& out) const {
    out += '{';
    bool first = true;
    for (const auto& [shard, address] : *this) {
      if (!first) out += ", ";
      first = false;
      zel_platform::write_debug(out, shard);
      out += ": ";
      zel_platform::write_debug(out, address);
    }
    out += '}';
  }

 private:
  [[nodiscard]] std::size_t next_placed(std::size_t index) const {
    while (index < placed_.size() && !placed_[index]) ++index;
    return index;
  }

  std::vector<std::uint32_t> addresses_;
  std::vector<bool> placed_;
  std::size_t count_ = 0;
};

}  // namespace zel_codegen::low::graph
