// Tile ownership rewrites of a planned program.
#include "zel_codegen/mid/ownership.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <vector>

#include "zel_codegen/mid/resolved.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::mid::ownership {

using layout::LayoutError;
using zel_platform::checked_add;
using zel_platform::checked_mul;
using zel_platform::saturating_add;

std::uint16_t best_rotation(std::span<const std::uint64_t> base, std::span<const std::uint64_t> items) {
  const std::size_t tiles = base.size();
  if (tiles == 0 || items.empty()) return 0;
  ZEL_ENSURE(tiles <= std::size_t{UINT16_MAX} + 1, "rotation over more than 65536 tiles");
  const std::uint64_t floor = *std::ranges::max_element(base);
  std::uint64_t best_score = UINT64_MAX;
  std::size_t best = 0;
  for (std::size_t rotation = 0; rotation < tiles; ++rotation) {
    std::uint64_t score = floor;
    // Item j lands on tile (j + rotation) mod W; walk the tile index instead of dividing per item.
    std::size_t tile = rotation;
    for (const std::uint64_t item : items) {
      score = std::max(score, saturating_add(base[tile], item));
      if (++tile == tiles) tile = 0;
    }
    if (score < best_score) {
      best_score = score;
      best = rotation;
    }
  }
  return static_cast<std::uint16_t>(best);
}

namespace {

std::unexpected<LoweringError> layout_failure(LayoutError error) {
  return std::unexpected(LoweringError{LoweringError::Layout{std::move(error)}});
}
std::unexpected<LoweringError> storage_overflow() {
  return std::unexpected(
      LoweringError{LoweringError::Storage{storage::StorageError{storage::StorageError::Overflow{}}}});
}

// Bytes of one shard, padding included; a size that overflows or reaches 2^32 bytes is a storage overflow.
std::expected<std::uint64_t, LoweringError> shard_bytes(std::span<const layout::ShardExtent> extents,
                                                        std::uint64_t element_size) {
  std::uint64_t bytes = element_size;
  for (const layout::ShardExtent& extent : extents) {
    const std::optional<std::uint64_t> product = checked_mul<std::uint64_t>(bytes, extent.physical_size());
    if (!product) return storage_overflow();
    bytes = *product;
  }
  if (bytes > UINT32_MAX) return storage_overflow();
  return bytes;
}

}  // namespace

std::expected<void, LoweringError> assign_parameter_tiles(MidProgram& program) {
  const std::uint16_t tiles = program.tile_count;

  std::set<graph::ValueId> parameter_origins;
  for (const MidInput& input : program.inputs) {
    if (input.kind == graph::GraphInputKind::Parameter) {
      ZEL_ENSURE(input.value.index() < program.values.size(),
                 "a program input refers to a value outside the value table");
      parameter_origins.insert(program.values[input.value.index()].origin);
    }
  }
  std::set<MidValueId> parameter_groups;
  for (const MidValue& value : program.values) {
    if (parameter_origins.contains(value.origin)) parameter_groups.insert(value.storage_group);
  }

  std::vector<std::uint64_t> loads(tiles, 0);
  std::vector<std::uint64_t> shard_loads;
  std::map<MidValueId, std::uint16_t> group_offsets;
  for (MidValue& value : program.values) {
    const layout::Layout& layout = value.tensor_type.format.layout;
    const std::uint16_t declared = layout.tiling.tile_count;
    if (declared == 0) return layout_failure(LayoutError{LayoutError::EmptyTileGroup{}});
    if (declared > tiles) return layout_failure(LayoutError{LayoutError::TileCapacity{declared, tiles}});
    if (!parameter_groups.contains(value.storage_group)) continue;

    auto shards = layout.shard_extents(value.tensor_type.shape);
    if (!shards) return layout_failure(std::move(shards).error());
    const std::uint64_t element_size = value.tensor_type.format.precision.element_size();
    shard_loads.clear();
    for (const auto& [tile, extents] : *shards) {
      auto bytes = shard_bytes(extents, element_size);
      if (!bytes) return std::unexpected(std::move(bytes).error());
      shard_loads.push_back(*bytes);
    }

    auto [group, inserted] = group_offsets.try_emplace(value.storage_group, std::uint16_t{0});
    if (inserted) group->second = best_rotation(loads, shard_loads);
    const std::uint16_t rotation = group->second;
    value.tile_offset = rotation;

    // Tiles is nonzero here: a layout of at least one tile fits.
    for (std::size_t k = 0; k < shard_loads.size(); ++k) {
      const std::size_t tile = (std::size_t{(*shards)[k].first} + rotation) % tiles;
      const std::optional<std::uint64_t> sum = checked_add(loads[tile], shard_loads[k]);
      if (!sum) return storage_overflow();
      loads[tile] = *sum;
    }
  }
  return {};
}

}  // namespace zel_codegen::mid::ownership
