// The shard records of the tile graph (`BlockValue`, `ShardDefinition`, `ShardView`), the ids of its tables
// and the provenance of work: the leaf of `low/graph.hpp` that storage and exchange code can use without the
// rest of the tile graph.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/value_id.hpp"
#include "zel_platform/id.hpp"
#include "zel_platform/record.hpp"
#include "zel_platform/shared_value.hpp"
#include "zel_platform/small_vector.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::low::graph {

// Positions of records in the tile graph's tables.
ZEL_ID(BlockValueId);
ZEL_ID(ExchangePhaseId);
ZEL_ID(KernelRunId);
ZEL_ID(LocalCopyId);

// Where a shard's content and storage come from.
struct ShardDefinition {
  // Holds part of a mid-level value; filed under that value.
  struct Value {
    mid::MidValueId value;
    ZEL_TUPLE(Value, value)
  };
  // Packed buffer into which exchange phases deliver data (the partials of a reduction).
  struct ExchangeStaging {
    ZEL_UNIT(ExchangeStaging)
  };
  // Storage of its own holding an on-tile copy of the named shard.
  struct LocalCopy {
    BlockValueId shard;
    ZEL_TUPLE(LocalCopy, shard)
  };
  // Packed buffer used only on its own tile.
  struct Staging {
    ZEL_UNIT(Staging)
  };
  // Occupies the storage of the named shard (same tile); not written through.
  struct Alias {
    BlockValueId shard;
    ZEL_TUPLE(Alias, shard)
  };
  // Occupies the storage of the named shard (same tile) and is written through.
  struct WritableAlias {
    BlockValueId shard;
    ZEL_TUPLE(WritableAlias, shard)
  };
  // Never stored: a recorded view of another shard stands for it.
  struct Unmaterialized {
    ZEL_UNIT(Unmaterialized)
  };
  std::variant<Value, ExchangeStaging, LocalCopy, Staging, Alias, WritableAlias, Unmaterialized> value;
  ZEL_UNION(ShardDefinition, value)
};

// The extents of a shard or view, one per axis. The expansion records millions of views, and a heap block for
// each was most of a tile graph's memory; three kept inline cover all but a few views of a model-sized layer
// (under 1 % are of rank 4), while each inline slot costs 16 bytes in every view and shard.
using ShardExtents = zel_platform::SmallVector<mid::layout::ShardExtent, 3>;
static_assert(sizeof(ShardExtents) <= 56);

// The extents of a shard, shared: the shards of a model-sized graph repeat few distinct sets of extents
// (the values of a layer are split alike, layer after layer), and an inline copy in each record was most of
// the shard table. Expansion keeps each set once per graph (`TileGraphBuilder::share_extents`); any other
// set built here holds a block of its own. Immutable; reads, compares, hashes and prints as the extents.
class SharedExtents {
 public:
  SharedExtents() noexcept = default;
  // A set of its own; implicit like the extents it stands for, so that records built in place convert.
  SharedExtents(ShardExtents extents)  // NOLINT(google-explicit-constructor)
      : set_(std::move(extents)) {}
  SharedExtents(std::initializer_list<mid::layout::ShardExtent> extents)
      : SharedExtents(ShardExtents(extents)) {}
  SharedExtents(const std::vector<mid::layout::ShardExtent>& extents)  // NOLINT(google-explicit-constructor)
      : SharedExtents(ShardExtents(extents)) {}

  [[nodiscard]] const ShardExtents& get() const noexcept { return set_ ? *set_ : no_axes(); }
  operator const ShardExtents&() const noexcept { return get(); }  // NOLINT(google-explicit-constructor)
  [[nodiscard]] const ShardExtents& operator*() const noexcept { return get(); }
  [[nodiscard]] const ShardExtents* operator->() const noexcept { return &get(); }
  // Whether the two handles share one set (equal sets need not).
  [[nodiscard]] bool shares(const SharedExtents& other) const noexcept {
    return set_.get() == other.set_.get();
  }

  [[nodiscard]] std::size_t size() const noexcept { return get().size(); }
  [[nodiscard]] bool empty() const noexcept { return get().empty(); }
  [[nodiscard]] const mid::layout::ShardExtent* data() const noexcept { return get().data(); }
  [[nodiscard]] const mid::layout::ShardExtent* begin() const noexcept { return get().begin(); }
  [[nodiscard]] const mid::layout::ShardExtent* end() const noexcept { return get().end(); }
  [[nodiscard]] const mid::layout::ShardExtent& operator[](std::size_t axis) const { return get()[axis]; }
  [[nodiscard]] const mid::layout::ShardExtent& front() const { return get().front(); }
  [[nodiscard]] const mid::layout::ShardExtent& back() const { return get().back(); }

  friend bool operator==(const SharedExtents& left, const SharedExtents& right) {
    return left.shares(right) || left.get() == right.get();
  }
  friend bool operator==(const SharedExtents& left, const ShardExtents& right) { return left.get() == right; }
  friend bool operator==(const SharedExtents& left, const std::vector<mid::layout::ShardExtent>& right) {
    return std::equal(left.begin(), left.end(), right.begin(), right.end());
  }
  friend auto operator<=>(const SharedExtents& left, const SharedExtents& right) {
    return left.get() <=> right.get();
  }
  template <class H>
  void zel_hash(H& hasher) const {
    zel_platform::hash_append(hasher, get());
  }
  void write_debug(std::string& out) const { zel_platform::write_debug(out, get()); }

 private:
  static const ShardExtents& no_axes() noexcept {
    static const ShardExtents none;
    return none;
  }

  zel_platform::SharedValue<ShardExtents> set_;  // null: no axes
};

// The tensor type of shards, shared: every shard of a value carries its value's type, and a copy in each
// record was two thirds of the shard table. Compares, hashes and prints as the type.
using SharedTensorType = zel_platform::SharedValue<mid::layout::TensorType>;

// One shard: a block of one tensor stored on one tile.
struct BlockValue {
  BlockValueId id;               // its position in the shard table
  std::uint16_t tile = 0;        // the tile that stores it
  SharedTensorType tensor_type;  // the whole tensor the shard belongs to; never null
  SharedExtents extents;         // one per axis, with padding
  ShardDefinition definition;
  ZEL_RECORD_EQ(BlockValue, id, tile, tensor_type, extents, definition)
};
// Both shared fields are handles of one pointer: a graph in flight holds a record per shard (over half a
// million for five unrolled layers), and a shared pointer's second word made the record half as large again.
static_assert(sizeof(BlockValue) <= 32);

// The part of a shard that an operand, copy or exchange uses (extents in the tensor's coordinates).
struct ShardView {
  BlockValueId shard;
  ShardExtents extents;
  ZEL_RECORD(ShardView, shard, extents)
};

// The views of a kernel operand: almost always exactly one, so the first is kept inline rather than in a heap
// block of its own (hundreds of thousands of them in a model-sized graph). Compares, hashes and prints as a
// vector of views.
using ShardViews = zel_platform::SmallVector<ShardView, 1>;

// A view read where its parts are stored: a list that keeps one copy of extents for many views hands these
// out, and every `ShardView` converts to one. It refers to the extents, so it lives no longer than the list
// or view it came from.
struct ShardViewRef {
  BlockValueId shard;
  const ShardExtents& extents;

  ShardViewRef(BlockValueId shard, const ShardExtents& extents) noexcept : shard(shard), extents(extents) {}
  ShardViewRef(const ShardView& view) noexcept : shard(view.shard), extents(view.extents) {}  // NOLINT
  // A copy of the view; explicit, since it copies the extents.
  [[nodiscard]] explicit operator ShardView() const { return ShardView{shard, extents}; }

  friend bool operator==(ShardViewRef left, ShardViewRef right) {
    return left.shard == right.shard && left.extents == right.extents;
  }
  // The order of the views, as `ShardView` orders them.
  friend auto operator<=>(ShardViewRef left, ShardViewRef right) {
    return std::tie(left.shard, left.extents) <=> std::tie(right.shard, right.extents);
  }
  // Prints as the view.
  void write_debug(std::string& out) const { zel_platform::write_debug(out, static_cast<ShardView>(*this)); }
};

// Why a piece of work exists.
ZEL_ENUM(WorkReason, std::uint8_t, OperatorKernel, OperatorInputs, PrecisionCast, LayoutRearrangement, Repeat)

// Which planned operation caused a piece of work.
struct WorkProvenance {
  std::optional<zel_codegen::graph::OperationId> operation;  // the source graph operation
  std::optional<mid::MidValueId> value;                      // the first result of the mid-level operation
  WorkReason reason = WorkReason::OperatorKernel;
  ZEL_RECORD(WorkProvenance, operation, value, reason)
};

}  // namespace zel_codegen::low::graph
