// The distinct sets of view extents of one table of the tile graph, each kept once. Views of a model-sized
// layer repeat few sets (an exchange phase about one for every six views, the kernel runs fewer still), so
// a table keeps per view its shard and the position of its set here, where a view of its own held 56 bytes of
// extents. The exchange phases of one graph share one such table: the layers of a model repeat the same sets
// phase after phase (over five unrolled layers, the sets summed over the phases are six times the distinct
// ones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zel_codegen/low/graph/shards.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/mapped_allocator.hpp"

namespace zel_codegen::low::graph {

class ExtentSets {
 public:
  // The position of `extents`, added when no equal set is kept yet; `what` names the table in the message
  // when the positions outgrow 32 bits.
  std::uint32_t intern(const ShardExtents& extents, std::string_view what);

  [[nodiscard]] const ShardExtents& operator[](std::uint32_t position) const {
    ZEL_ENSURE(position < sets_.size(), "extent set position past the end of the table");
    return sets_[position];
  }
  [[nodiscard]] const ShardExtents* data() const noexcept { return sets_.data(); }
  [[nodiscard]] std::size_t size() const noexcept { return sets_.size(); }

  // Gives back the room beyond the sets, with the index that finds equal sets (rebuilt should the table
  // grow again).
  void shrink_to_fit() {
    zel_platform::shrink_unmapped(sets_);
    index_ = {};
  }

  // Gives back the room and marks the table finished: lists that share a sealed table only read it (from any
  // thread), and a list that adds a set to it adds to a copy of its own (`unsealed_copy`).
  void seal() {
    if (sealed_) return;
    shrink_to_fit();
    sealed_ = true;
  }
  [[nodiscard]] bool sealed() const noexcept { return sealed_; }
  // The same sets, open to additions.
  [[nodiscard]] ExtentSets unsealed_copy() const {
    ExtentSets copy;
    copy.sets_ = sets_;
    return copy;
  }

  // The bytes of the heap blocks the table holds, each block counted as `block_bytes(requested bytes)`.
  template <class F>
  [[nodiscard]] std::size_t heap_bytes(F&& block_bytes) const {
    std::size_t total =
        zel_platform::table_bytes(sets_, block_bytes) + zel_platform::table_bytes(index_, block_bytes);
    for (const ShardExtents& extents : sets_) {
      if (extents.spilled()) total += block_bytes(extents.capacity() * sizeof(mid::layout::ShardExtent));
    }
    return total;
  }

 private:
  void rebuild_index();

  // Mapped on their own once large, as the kernel-run tables are (`zel_platform::make_room`).
  zel_platform::MappedVector<ShardExtents> sets_;
  // Open addressing over `sets_`: each slot 0 or a position + 1; a power of two, at most half full.
  zel_platform::MappedVector<std::uint32_t> index_;
  bool sealed_ = false;
};

}  // namespace zel_codegen::low::graph
