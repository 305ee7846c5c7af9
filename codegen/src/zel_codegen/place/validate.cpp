#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/exchange/types.hpp"
#include "zel_codegen/place/mod.hpp"
#include "zel_platform/target.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::place {

std::optional<std::string> validate_placement(const low::LowProgram& program, const Placement& placement,
                                              std::optional<AddressPair> data_range,
                                              std::uint32_t interleaved_offset) {
  using zel_platform::ZEL21_APPLICATION_MEMORY_LIMIT;
  using zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE;
  const auto& graph = program.graph();
  const auto analysis = PlacementAnalysis::create(program);
  if (!analysis) return "analysis failed: " + zel_platform::display_string(analysis.error());

  for (const auto& shard : graph.shards) {
    if (shard.definition.is<low::graph::ShardDefinition::Unmaterialized>()) continue;
    if (!placement.shard_addresses.contains(shard.id))
      return fmt::format("shard {} has no address", shard.id.value);
  }
  struct Placed {
    std::uint32_t representative;
    std::uint16_t tile;
    std::uint32_t start;
    std::uint64_t end;
    Lifetime lifetime;
    bool separated;
  };
  std::vector<Placed> placed;
  for (std::uint32_t representative = 0; representative < graph.shards.size(); ++representative) {
    const auto members = analysis->members(representative);
    if (members.empty()) continue;
    const auto found = placement.shard_addresses.find(low::graph::BlockValueId(representative));
    if (!found) continue;
    const std::uint32_t address = *found;
    for (const std::uint32_t member : members) {
      if (placement.shard_addresses.at(low::graph::BlockValueId(member)) != address) {
        return fmt::format("shard {} is not at its group's address", member);
      }
    }
    const Requirement& requirement = analysis->requirements[representative];
    const auto bytes = allocation_bytes(program, members, requirement);
    if (!bytes) return "allocation bytes failed";
    const auto& first = graph.shards[members.front()];
    const std::uint64_t end = std::uint64_t{address} + *bytes;
    if (address % std::max<std::uint32_t>(requirement.alignment, 1) != 0) {
      return fmt::format("group {} at {:#x} is not aligned to {}", representative, address,
                         requirement.alignment);
    }
    const bool interleaved =
        first.tensor_type->format.layout.memory_class == mid::layout::MemoryClass::Zel21Interleaved;
    const std::uint64_t interleaved_floor =
        std::uint64_t{ZEL21_INTERLEAVED_MEMORY_BASE} + (interleaved ? interleaved_offset : 0);
    const bool in_interleaved = address >= interleaved_floor && end <= ZEL21_APPLICATION_MEMORY_LIMIT;
    const bool in_data =
        !interleaved && data_range && address >= data_range->first && end <= data_range->second;
    if (!in_interleaved && !in_data)
      return fmt::format("group {} at {:#x} lies outside its region", representative, address);
    if (requirement.separated) {
      const std::uint32_t element = address < ZEL21_INTERLEAVED_MEMORY_BASE
                                        ? zel_platform::TILE_MEMORY_ELEMENT_SIZE
                                        : zel_platform::ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE;
      if (address % element != 0)
        return fmt::format("separated group {} at {:#x} is not on an element boundary", representative,
                           address);
    }
    placed.push_back({representative, first.tile, address, end, analysis->lifetimes[representative],
                      requirement.separated});
  }
  for (std::size_t a = 0; a < placed.size(); ++a) {
    for (std::size_t b = a + 1; b < placed.size(); ++b) {
      const Placed& x = placed[a];
      const Placed& y = placed[b];
      if (x.tile != y.tile || !x.lifetime.touched || !y.lifetime.touched) continue;
      if (x.lifetime.last < y.lifetime.first || y.lifetime.last < x.lifetime.first) continue;
      if (x.start < y.end && y.start < x.end && x.end > x.start && y.end > y.start) {
        return fmt::format("live groups {} and {} overlap", x.representative, y.representative);
      }
      if (x.separated || y.separated) {
        const auto x_elements = zel_codegen::exchange::byte_range_memory_elements(x.start, x.end - x.start);
        const auto y_elements = zel_codegen::exchange::byte_range_memory_elements(y.start, y.end - y.start);
        for (const auto& element : x_elements) {
          if (std::find(y_elements.begin(), y_elements.end(), element) != y_elements.end()) {
            return fmt::format("separated group {} shares an element with group {}", x.representative,
                               y.representative);
          }
        }
      }
    }
  }
  for (const IteratedGroup& group : analysis->iterated) {
    std::optional<std::uint32_t> stride;
    for (std::size_t index = 1; index < group.inputs.size(); ++index) {
      const std::uint32_t step = placement.shard_addresses.at(group.inputs[index]) -
                                 placement.shard_addresses.at(group.inputs[index - 1]);
      if (stride && *stride != step) return "iterated blocks are not at one stride";
      stride = step;
    }
  }
  for (std::size_t tile = 0; tile < placement.tile_auxiliary_ranges.size(); ++tile) {
    for (const auto& [start, end] : placement.tile_auxiliary_ranges[tile]) {
      for (const Placed& group : placed) {
        if (group.tile == tile && start < group.end && group.start < end) {
          return fmt::format("auxiliary range {:#x}..{:#x} overlaps group {}", start, end,
                             group.representative);
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace zel_codegen::place
