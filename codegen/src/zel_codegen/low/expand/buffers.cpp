// Shard-table operations of the builder: appending shards and packed buffers, and repeat-input strides.
#include <limits>

#include "zel_codegen/low/expand/mod.hpp"
#include "zel_platform/arith.hpp"

namespace zel_codegen::low::expand {

using graph::BlockValue;
using graph::BlockValueId;

namespace {

// Appends `record`, whose extents are already the graph's shared set, and gives it its id.
std::expected<BlockValueId, ExpansionError> append_shard(BuilderTable<BlockValue>& shards,
                                                         BlockValue record) {
  // The new id is the table size before the append, which is the index the record will occupy. A
  // size that doesn't convert to an id returns here, before the table is touched.
  const auto id = BlockValueId::from_index(shards.size());
  if (!id) return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
  record.id = *id;
  zel_platform::make_room(shards);
  shards.push_back(std::move(record));
  return *id;
}

}  // namespace

// Any id already in `record` is overwritten by append_shard, so callers need not set one.
std::expected<BlockValueId, ExpansionError> TileGraphBuilder::push_shard(BlockValue record) {
  record.extents = share_extents(*record.extents);
  return append_shard(shards, std::move(record));
}

// Builds the record with a default id as a placeholder, which append_shard replaces with the real
// one.
std::expected<BlockValueId, ExpansionError> TileGraphBuilder::push_shard(std::uint16_t tile,
                                                                         graph::SharedTensorType type,
                                                                         const graph::ShardExtents& extents,
                                                                         graph::ShardDefinition definition) {
  return append_shard(shards, BlockValue{BlockValueId{}, tile, std::move(type), share_extents(extents),
                                         std::move(definition)});
}

// Equal extents get copies of one stored handle: the first request creates and records it, later
// ones find it by value.
graph::SharedExtents TileGraphBuilder::share_extents(const graph::ShardExtents& extents) {
  const auto found = shared_extents_.find(extents);
  if (found != shared_extents_.end()) return found->second;
  graph::SharedExtents shared(extents);
  shared_extents_.emplace(extents, shared);
  return shared;
}

graph::SharedTensorType TileGraphBuilder::share_type(mid::layout::TensorType type) {
  const auto found = shared_types_.find(type);
  if (found != shared_types_.end()) return found->second;
  // The handle is built from a copy of `type` first, because the next line moves `type` into the
  // map key.
  graph::SharedTensorType shared(type);
  shared_types_.emplace(std::move(type), shared);
  return shared;
}

// The buffer is a one-dimensional F16 shard whose logical and physical ends coincide, so it has no
// padding. The type doesn't depend on `tile`, so buffers of equal length share one type handle.
std::expected<BlockValueId, ExpansionError> TileGraphBuilder::push_packed_buffer(
    std::uint16_t tile, std::uint32_t elements, graph::ShardDefinition definition) {
  using namespace mid::layout;
  TensorType type{
      zel_codegen::graph::TensorShape{elements},
      TensorFormat{Precision{Precision::F16{}}, Layout{ElementOrder{ElementOrder::RowMajor{}},
                                                       TensorTiling{1, 1, {}}, MemoryClass::Zel21Standard}}};
  return push_shard(tile, share_type(std::move(type)), {ShardExtent{0, 0, elements, elements}},
                    std::move(definition));
}

// Computes physical elements times element size, plus the tail, rounded up to the alignment. For
// example, 3 × 5 F16 elements take 30 bytes; a tail of 4 makes 34, and alignment 8 gives 40.
std::expected<std::uint32_t, ExpansionError> TileGraphBuilder::shard_stride(BlockValueId id,
                                                                            std::uint32_t alignment,
                                                                            std::uint32_t tail_bytes) const {
  using zel_platform::checked_add;
  using zel_platform::checked_mul;
  const BlockValue& record = shard(id);
  const auto overflow = [] { return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}}); };
  // Starting from one makes a shard without extents count as a single element, while a zero-length
  // extent brings the product to 0 and leaves only the tail.
  std::optional<std::uint64_t> elements = 1;
  for (const auto& extent : record.extents) {
    // The physical length of a resolved extent is never negative; a broken record counts as overflow.
    if (extent.physical_end < extent.start) return overflow();
    elements = checked_mul<std::uint64_t>(*elements, extent.physical_end - extent.start);
    if (!elements) return overflow();
  }
  auto bytes = checked_mul<std::uint64_t>(*elements, record.tensor_type->format.precision.element_size());
  // The tail is added before rounding, so it lies inside the aligned stride.
  if (bytes) bytes = checked_add<std::uint64_t>(*bytes, tail_bytes);
  if (!bytes) return overflow();
  // An alignment of 0 is treated as 1, which leaves the size unrounded.
  if (bytes) bytes = zel_platform::checked_align_up<std::uint64_t>(*bytes, alignment == 0 ? 1 : alignment);
  // The sums run in 64 bits and are checked against the 32-bit limit only after rounding, so the
  // cast below loses nothing.
  if (!bytes || *bytes > std::numeric_limits<std::uint32_t>::max()) return overflow();
  return static_cast<std::uint32_t>(*bytes);
}

}  // namespace zel_codegen::low::expand
