// Shared helpers of the placement checks, unit tests and benchmark: the arena request builder, a builder of
// hand-made per-tile programs, and the placement validator.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/exchange/types.hpp"
#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/low/mod.hpp"
#include "zel_codegen/low/test_support.hpp"
#include "zel_codegen/place/mod.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::place::test_support {

inline constexpr MemoryClass kStandard = MemoryClass::Zel21Standard;
inline constexpr MemoryClass kInterleaved = MemoryClass::Zel21Interleaved;

// A request with no blocks and no interleaved stride, for steps first..last.
inline AllocationRequest request(MemoryClass memory_class, std::uint32_t bytes, std::uint32_t alignment,
                                 std::uint32_t first, std::uint32_t last, bool separated = false) {
  return {.blocks = {},
          .interleaved_stride = std::nullopt,
          .first = first,
          .last = last,
          .bytes = bytes,
          .alignment = alignment,
          .memory_class = memory_class,
          .separated = separated};
}

// Builds a per-tile program by hand: shards of one-byte elements, kernel runs, local copies, exchange phases
// and repeat runs; work items are appended to the tiles' lists (or to a repeat body) by the caller.
class ProgramBuilder {
 public:
  using ShardDefinition = low::graph::ShardDefinition;
  using TileWork = low::TileWork;

  explicit ProgramBuilder(std::uint16_t tile_count) {
    graph_.tile_count = tile_count;
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) tiles_.push_back({tile, {}});
  }

  // A shard of `bytes` one-byte elements on `tile`.
  BlockValueId shard(std::uint16_t tile, std::uint32_t bytes,
                     MemoryClass memory_class = MemoryClass::Zel21Standard,
                     ShardDefinition definition = ShardDefinition{
                         ShardDefinition::Value{mid::MidValueId{0}}}) {
    namespace ts = low::test_support;
    auto type = ts::tensor(ts::kF8, ts::row_major(), {bytes});
    type.format.layout.memory_class = memory_class;
    const auto id = BlockValueId(static_cast<std::uint32_t>(graph_.shards.size()));
    graph_.shards.push_back(
        ts::shard(id.value, tile, std::move(type), ts::whole({bytes}), std::move(definition)));
    return id;
  }
  BlockValueId alias(BlockValueId target, bool writable = false) {
    const auto& of = graph_.shards[target.index()];
    const std::uint32_t bytes = of.extents.front().physical_end;
    return shard(of.tile, bytes, of.tensor_type.format.layout.memory_class,
                 writable ? ShardDefinition{ShardDefinition::WritableAlias{target}}
                          : ShardDefinition{ShardDefinition::Alias{target}});
  }

  // A kernel run whose operands need no alignment or tail; `distinct` lists its element-separation groups.
  TileWork kernel(std::vector<BlockValueId> inputs, BlockValueId output,
                  std::vector<std::vector<mid::operator_::MemoryOperand>> distinct = {}) {
    const low::call::KernelAccess access{
        low::test_support::format(low::test_support::kF8, low::test_support::row_major()), 0, 0};
    low::call::KernelRequirements requirements({}, access, std::move(distinct));
    std::vector<low::graph::KernelOperand> operands;
    for (const BlockValueId input : inputs) operands.push_back({{view(input)}});
    graph_.kernel_runs.emplace_back(low::graph::WorkProvenance{},
                                    mid::operator_::TileKernelSpec{mid::operator_::TileKernelSpec::Gelu{}},
                                    std::move(operands), view(output), std::move(requirements));
    return TileWork{
        TileWork::Kernel{low::graph::KernelRunId(static_cast<std::uint32_t>(graph_.kernel_runs.size() - 1))}};
  }
  TileWork copy(BlockValueId source, BlockValueId destination) {
    low::graph::LocalCopy copy;
    copy.source = source;
    copy.destination = destination;
    copy.bytes = 4;
    graph_.local_copies.push_back(copy);
    return TileWork{TileWork::LocalCopy{
        low::graph::LocalCopyId(static_cast<std::uint32_t>(graph_.local_copies.size() - 1))}};
  }
  // A phase of its own holding one multicast per (source, destinations) entry; every tile's list takes part.
  void exchange(const std::vector<std::pair<BlockValueId, std::vector<BlockValueId>>>& multicasts) {
    const auto id = low::graph::ExchangePhaseId(static_cast<std::uint32_t>(graph_.exchange_phases.size()));
    low::graph::ExchangePhase phase{id, {}, {}};
    for (const auto& [source, destinations] : multicasts) {
      low::graph::LogicalExchange exchange{view(source), {}, low::copy::CopyOrder::Physical};
      for (const BlockValueId destination : destinations) exchange.destinations.push_back(view(destination));
      phase.transfers.push_back(std::move(exchange));
    }
    graph_.exchange_phases.push_back(std::move(phase));
    for (auto& list : tiles_) list.work.push_back(TileWork{TileWork::Exchange{id}});
  }
  void exchange(BlockValueId source, std::vector<BlockValueId> destinations) {
    exchange({{source, std::move(destinations)}});
  }
  TileWork repeat(low::RepeatRun run) {
    runs_.push_back(std::move(run));
    return TileWork{TileWork::Repeat{low::RepeatRunId(static_cast<std::uint32_t>(runs_.size() - 1))}};
  }
  void on(std::uint16_t tile, TileWork work) { tiles_[tile].work.push_back(std::move(work)); }
  void input(std::vector<BlockValueId> shards) {
    graph_.inputs.push_back(
        {"input", zel_codegen::graph::GraphInputKind::Host, mid::MidValueId{0}, std::move(shards)});
  }
  void output(std::vector<BlockValueId> shards) {
    graph_.outputs.push_back({mid::MidValueId{0}, std::move(shards)});
  }

  [[nodiscard]] low::graph::TileGraph& graph() { return graph_; }
  [[nodiscard]] std::vector<low::TileWorkList>& tiles() { return tiles_; }
  [[nodiscard]] LowProgram build() const {
    return LowProgram(std::make_shared<const low::graph::TileGraph>(graph_), tiles_, runs_);
  }

 private:
  [[nodiscard]] low::graph::ShardView view(BlockValueId shard) const {
    return {shard, graph_.shards[shard.index()].extents};
  }

  low::graph::TileGraph graph_;
  std::vector<low::TileWorkList> tiles_;
  std::vector<low::RepeatRun> runs_;
};

// Checks a placement against the analyses; returns the first violation, or none. A group's extent is its
// allocation bytes from its address.
//   - every materialized shard is placed; the members of a group share its address (iterated blocks aside);
//   - every touched group is aligned to its requirement and lies inside its class's region;
//   - groups whose lifetimes intersect on one tile do not overlap;
//   - a separated group starts on an element boundary and shares no element with a group live with it;
//   - the blocks of an iterated group sit at one stride;
//   - no auxiliary range overlaps a placed group.
inline std::optional<std::string> validate_placement(const LowProgram& program, const Placement& placement,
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
    const auto found = placement.shard_addresses.find(BlockValueId(representative));
    if (found == placement.shard_addresses.end()) continue;
    const std::uint32_t address = found->second;
    for (const std::uint32_t member : members) {
      if (placement.shard_addresses.at(BlockValueId(member)) != address) {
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
    const bool interleaved = first.tensor_type.format.layout.memory_class == MemoryClass::Zel21Interleaved;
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

}  // namespace zel_codegen::place::test_support
