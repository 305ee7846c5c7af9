/*
 * Checks a finished placement against the program it was made for and returns the first broken
 * rule as an error. The placement analysis is computed afresh from the program, and shards that
 * share storage are collapsed into one record per group with its byte range and lifetime. Those
 * records are sorted by tile, and groups are compared only with others on their tile. The later
 * steps rely on the earlier ones, since addresses must be known to exist before pairs, iterated
 * strides and auxiliary ranges can be tested.
 */
#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/exchange/types.hpp"
#include "zel_codegen/place/mod.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::place {

namespace {

template <class... Args>
std::unexpected<PlacementError> broken(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(
      PlacementError{PlacementError::Invariant{fmt::format(format, std::forward<Args>(args)...)}});
}

// One storage group as placed, covering the half-open byte range from start to end. The end is
// 64-bit so that an address plus a size near the top of the 32-bit range does not wrap and slip
// past the limit tests.
struct Placed {
  std::uint32_t representative;
  std::uint16_t tile;
  std::uint32_t start;
  std::uint64_t end;
  Lifetime lifetime;
  bool separated;
};

// The touched groups in representative order, after checking that every materialised shard is placed and
// that each group sits at one address, aligned, inside its class's region and, when separated, on an element
// boundary.
std::expected<std::vector<Placed>, PlacementError> placed_groups(const low::LowProgram& program,
                                                                 const Placement& placement,
                                                                 const PlacementAnalysis& analysis,
                                                                 std::optional<AddressPair> data_range,
                                                                 std::uint32_t interleaved_offset) {
  using zel_platform::ZEL21_APPLICATION_MEMORY_LIMIT;
  using zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE;
  const auto& graph = program.graph();
  for (const auto& shard : graph.shards) {
    if (shard.definition.is<low::graph::ShardDefinition::Unmaterialized>()) continue;
    if (!placement.shard_addresses.contains(shard.id))
      return broken("shard {} has no address", shard.id.value);
  }
  std::vector<Placed> placed;
  for (std::uint32_t representative = 0; representative < graph.shards.size(); ++representative) {
    const auto members = analysis.members(representative);
    // An index that represents no group has no members; each group is handled once, at its
    // representative's index.
    if (members.empty()) continue;
    const auto found = placement.shard_addresses.find(low::graph::BlockValueId(representative));
    // The loop above has already required an address for every materialised shard, so a
    // representative without one is unmaterialised and takes no storage.
    if (!found) continue;
    const std::uint32_t address = *found;
    for (const std::uint32_t member : members) {
      if (placement.shard_addresses.at(low::graph::BlockValueId(member)) != address) {
        return broken("shard {} is not at its group's address", member);
      }
    }
    const Requirement& requirement = analysis.requirements[representative];
    ZEL_TRY(const std::uint32_t bytes, allocation_bytes(program, members, requirement));
    const auto& first = graph.shards[members.front()];
    const std::uint64_t end = std::uint64_t{address} + bytes;
    // An alignment of 0 is treated as 1, which also keeps the remainder from dividing by zero.
    if (address % std::max<std::uint32_t>(requirement.alignment, 1) != 0) {
      return broken("group {} at {:#x} is not aligned to {}", representative, address, requirement.alignment);
    }
    const bool interleaved =
        first.tensor_type->format.layout.memory_class == mid::layout::MemoryClass::Zel21Interleaved;
    // The offset raises the floor for interleaved groups only; with an offset of 0x1000 a standard
    // group may still start at the base itself.
    const std::uint64_t interleaved_floor =
        std::uint64_t{ZEL21_INTERLEAVED_MEMORY_BASE} + (interleaved ? interleaved_offset : 0);
    const bool in_interleaved = address >= interleaved_floor && end <= ZEL21_APPLICATION_MEMORY_LIMIT;
    // Only standard groups may use the data range, and without a range they too must be in
    // interleaved memory. A group that begins in the data range and runs past its end satisfies
    // neither test.
    const bool in_data =
        !interleaved && data_range && address >= data_range->first && end <= data_range->second;
    if (!in_interleaved && !in_data)
      return broken("group {} at {:#x} lies outside its region", representative, address);
    if (requirement.separated) {
      // The element size depends on where the group landed, not on its class, so a standard group
      // above the interleaved base needs the interleaved element boundary.
      const std::uint32_t element = address < ZEL21_INTERLEAVED_MEMORY_BASE
                                        ? zel_platform::TILE_MEMORY_ELEMENT_SIZE
                                        : zel_platform::ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE;
      if (address % element != 0)
        return broken("separated group {} at {:#x} is not on an element boundary", representative, address);
    }
    placed.push_back({representative, first.tile, address, end, analysis.lifetimes[representative],
                      requirement.separated});
  }
  return placed;
}

// Per tile, the positions of its groups in `placed`, ascending.
std::vector<std::vector<std::size_t>> groups_by_tile(std::span<const Placed> placed,
                                                     std::uint16_t tile_count) {
  std::vector<std::vector<std::size_t>> tiles(tile_count);
  for (std::size_t index = 0; index < placed.size(); ++index) {
    // This has to hold before the tile number is used as an index on the next line.
    ZEL_ENSURE(placed[index].tile < tile_count, "a placed group lies on a tile of the graph");
    tiles[placed[index].tile].push_back(index);
  }
  return tiles;
}

// No two groups of one tile that are live at once share a byte, nor a memory element when either is
// separated. Of several such pairs, the first in (first group, second group) order is reported.
std::expected<void, PlacementError> check_live_groups(std::span<const Placed> placed,
                                                      std::span<const std::vector<std::size_t>> tiles) {
  for (std::size_t a = 0; a < placed.size(); ++a) {
    const Placed& x = placed[a];
    const std::vector<std::size_t>& neighbours = tiles[x.tile];
    // Each list is ascending, so the search starts just after group a and every pair is seen once,
    // with the lower index first.
    for (auto b = std::upper_bound(neighbours.begin(), neighbours.end(), a); b != neighbours.end(); ++b) {
      const Placed& y = placed[*b];
      if (!x.lifetime.touched || !y.lifetime.touched) continue;
      // Lifetimes include both ends: groups live over 0..4 and 4..6 conflict, while 0..4 and 5..6
      // may share storage.
      if (x.lifetime.last < y.lifetime.first || y.lifetime.last < x.lifetime.first) continue;
      // The last two conditions exclude empty ranges; a zero-byte group at 50 would otherwise
      // count as overlapping 0..100.
      if (x.start < y.end && y.start < x.end && x.end > x.start && y.end > y.start) {
        return broken("live groups {} and {} overlap", x.representative, y.representative);
      }
      // One separated group is enough to forbid sharing, even if its partner has no such
      // requirement and their bytes do not touch.
      if (x.separated || y.separated) {
        const auto x_elements = zel_codegen::exchange::byte_range_memory_elements(x.start, x.end - x.start);
        const auto y_elements = zel_codegen::exchange::byte_range_memory_elements(y.start, y.end - y.start);
        for (const auto& element : x_elements) {
          if (std::find(y_elements.begin(), y_elements.end(), element) != y_elements.end()) {
            return broken("separated group {} shares an element with group {}", x.representative,
                          y.representative);
          }
        }
      }
    }
  }
  return {};
}

}  // namespace

std::expected<void, PlacementError> validate_placement(const low::LowProgram& program,
                                                       const Placement& placement,
                                                       std::optional<AddressPair> data_range,
                                                       std::uint32_t interleaved_offset) {
  ZEL_TRY(const PlacementAnalysis analysis, PlacementAnalysis::create(program));
  ZEL_TRY(const std::vector<Placed> placed,
          placed_groups(program, placement, analysis, data_range, interleaved_offset));
  const std::vector<std::vector<std::size_t>> tiles = groups_by_tile(placed, program.graph().tile_count);
  ZEL_TRY_VOID(check_live_groups(placed, tiles));
  for (const IteratedGroup& group : analysis.iterated) {
    // The stride is set by the first pair of each group and does not carry over to the next. With
    // fewer than two inputs there is nothing to compare. Steps are unsigned, so evenly descending
    // addresses wrap to the same value and count as one stride.
    std::optional<std::uint32_t> stride;
    for (std::size_t index = 1; index < group.inputs.size(); ++index) {
      const std::uint32_t step = placement.shard_addresses.at(group.inputs[index]) -
                                 placement.shard_addresses.at(group.inputs[index - 1]);
      if (stride && *stride != step) return broken("iterated blocks are not at one stride");
      stride = step;
    }
  }
  for (std::size_t tile = 0; tile < placement.tile_auxiliary_ranges.size(); ++tile) {
    if (tile >= tiles.size()) break;
    for (const auto& [start, end] : placement.tile_auxiliary_ranges[tile]) {
      // Lifetimes are not consulted here: an auxiliary range must stay clear of every group on its
      // tile, whenever that group is live.
      for (const std::size_t index : tiles[tile]) {
        const Placed& group = placed[index];
        if (start < group.end && group.start < end) {
          return broken("auxiliary range {:#x}..{:#x} overlaps group {}", start, end, group.representative);
        }
      }
    }
  }
  return {};
}

}  // namespace zel_codegen::place
