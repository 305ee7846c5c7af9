// Shared helpers of the placement checks, unit tests and benchmark: the arena request builder and a builder
// of hand-made per-tile programs. The placement validator is production code (`place::validate_placement`).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

// Standard storage may lie on either side of 0x80000, while interleaved storage must lie at or
// above it.
inline constexpr mid::layout::MemoryClass kStandard = mid::layout::MemoryClass::Zel21Standard;
inline constexpr mid::layout::MemoryClass kInterleaved = mid::layout::MemoryClass::Zel21Interleaved;

// A request with no blocks and no interleaved stride, for steps first..last.
inline AllocationRequest request(mid::layout::MemoryClass memory_class, std::uint32_t bytes,
                                 std::uint32_t alignment, std::uint32_t first, std::uint32_t last,
                                 bool separated = false) {
  // Designated initialisers must follow the order in which AllocationRequest declares its fields,
  // so reordering them there means reordering them here.
  return {.blocks = {},
          .interleaved_stride = std::nullopt,
          .first = first,
          .last = last,
          .bytes = bytes,
          .alignment = alignment,
          .memory_class = memory_class,
          .separated = separated};
}

// Why `placed`, a placement of `requests` by `place_by_lifetimes` over `regions`, is wrong, or none: every
// request lies inside one region, standard-class requests below 0x80000 or anywhere from 0x80000 and
// interleaved-class ones from 0x80000 + `interleaved_offset`, at its alignment, whole elements when
// separated; no two requests live at one step overlap; no unused range overlaps a request.
inline std::optional<std::string> lifetime_placement_violation(std::span<const AddressPair> regions,
                                                               std::uint32_t interleaved_offset,
                                                               std::span<const AllocationRequest> requests,
                                                               const LifetimePlacement& placed) {
  using zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE;
  // The order of these two checks matters to the rest: every later step reads a start for each
  // request, so there must be one per request.
  if (placed.unplaced) return fmt::format("request {} is unplaced", *placed.unplaced);
  if (placed.starts.size() != requests.size()) return "one start per request";
  // Rounds up to a multiple of `unit`, which must not be zero but need not be a power of two. With
  // a unit of 0x4000, 100 becomes 0x4000 and 0x4000 stays as it is. Working in 64 bits keeps
  // addresses near the top of 32 bits from wrapping.
  const auto align_up = [](std::uint64_t value, std::uint64_t unit) {
    return (value + unit - 1) / unit * unit;
  };
  // Half-open [start, end) extents, appended in request order, so extents[other] exists for every
  // earlier request when pairs are compared.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
  for (std::size_t index = 0; index < requests.size(); ++index) {
    const AllocationRequest& request = requests[index];
    const std::uint64_t start = placed.starts[index];
    // Decided by the address and not by the class, because a standard request may also land at
    // 0x80000 or above and then has to obey the larger element size there.
    const bool interleaved = start >= ZEL21_INTERLEAVED_MEMORY_BASE;
    const std::uint64_t element = interleaved ? zel_platform::ZEL21_INTERLEAVED_MEMORY_ELEMENT_SIZE
                                              : zel_platform::TILE_MEMORY_ELEMENT_SIZE;
    std::uint64_t bytes = request.separated ? align_up(request.bytes, element) : request.bytes;
    // The stride replaces the byte count, even a rounded one, and applies only to placements in
    // interleaved memory. Three blocks with a stride of 0x8000 take 0x18000 bytes.
    if (interleaved && request.interleaved_stride)
      bytes = std::uint64_t{*request.interleaved_stride} * request.blocks.size();
    const std::uint64_t end = start + bytes;
    extents.emplace_back(start, end);
    // The 1 stands in for an alignment of zero, which would otherwise divide by zero in the next
    // check.
    const std::uint64_t alignment =
        std::max<std::uint64_t>({request.alignment, 1, request.separated ? element : 1});
    if (start % alignment != 0) return fmt::format("request {} at {:#x} is not aligned", index, start);
    // Standard requests get 0 here, as their lower bound comes from the region check below.
    const std::uint64_t floor = request.memory_class == mid::layout::MemoryClass::Zel21Interleaved
                                    ? ZEL21_INTERLEAVED_MEMORY_BASE + interleaved_offset
                                    : 0;
    if (start < floor) return fmt::format("request {} at {:#x} is below its class's window", index, start);
    const bool inside = std::any_of(regions.begin(), regions.end(), [&](const AddressPair& region) {
      // A request that starts below 0x80000 must also end by then, even if its region runs on past
      // that address. Without the cap a placement straddling the two kinds of memory would pass.
      const std::uint64_t window_end =
          interleaved ? region.second : std::min(region.second, ZEL21_INTERLEAVED_MEMORY_BASE);
      return region.first <= start && end <= window_end;
    });
    if (!inside) return fmt::format("request {} at {:#x}..{:#x} leaves its window", index, start, end);
    // Looking only at earlier requests compares each pair once, at a point where both extents are
    // known.
    for (std::size_t other = 0; other < index; ++other) {
      // Both ends of a lifetime count. Requests live over 1..3 and 3..5 meet at step 3 and must
      // not share bytes, while 1..2 and 3..4 may.
      const bool live_together =
          requests[other].first <= request.last && request.first <= requests[other].last;
      if (live_together && extents[other].first < end && start < extents[other].second)
        return fmt::format("requests {} and {} overlap while both are live", other, index);
    }
  }
  // Lifetimes play no part here: an unused range has to be free at all steps, so it is held
  // against every request.
  for (const auto& [unused_start, unused_end] : placed.unused) {
    for (const auto& [start, end] : extents) {
      // Empty extents are skipped first. One lying strictly inside an unused range would otherwise
      // pass the two comparisons and be reported, though it takes no bytes.
      if (start < end && start < unused_end && unused_start < end)
        return fmt::format("unused range {:#x}..{:#x} overlaps a request", unused_start, unused_end);
    }
  }
  return std::nullopt;
}

// Builds a per-tile program by hand: shards of one-byte elements, kernel runs, local copies, exchange phases
// and repeat runs; work items are appended to the tiles' lists (or to a repeat body) by the caller.
class ProgramBuilder {
 public:
  using ShardDefinition = low::graph::ShardDefinition;
  using TileWork = low::TileWork;

  explicit ProgramBuilder(std::uint16_t tile_count) {
    graph_.tile_count = tile_count;
    // Lists are created in tile order, so the list at index t belongs to tile t. on() relies on
    // that.
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) tiles_.push_back({tile, {}});
  }

  // A shard of `bytes` one-byte elements on `tile`.
  low::graph::BlockValueId shard(
      std::uint16_t tile, std::uint32_t bytes,
      mid::layout::MemoryClass memory_class = mid::layout::MemoryClass::Zel21Standard,
      ShardDefinition definition = ShardDefinition{ShardDefinition::Value{mid::MidValueId{0}}}) {
    namespace ts = low::test_support;
    auto type = ts::tensor(ts::kF8, ts::row_major(), {bytes});
    type.format.layout.memory_class = memory_class;
    // The id is the index the shard is about to get, so it must be taken before the push. view()
    // and alias() look shards up by it.
    const auto id = low::graph::BlockValueId(static_cast<std::uint32_t>(graph_.shards.size()));
    graph_.shards.push_back(
        ts::shard(id.value, tile, std::move(type), ts::whole({bytes}), std::move(definition)));
    return id;
  }
  low::graph::BlockValueId alias(low::graph::BlockValueId target, bool writable = false) {
    // `of` refers into the table that shard() grows. What is needed from it is passed by value,
    // and so read before the push can move the table.
    const auto& of = graph_.shards[target.index()];
    // Shards made here have a single dimension of one-byte elements, so the end of the first
    // extent is the size in bytes.
    const std::uint32_t bytes = of.extents.front().physical_end;
    return shard(of.tile, bytes, of.tensor_type->format.layout.memory_class,
                 writable ? ShardDefinition{ShardDefinition::WritableAlias{target}}
                          : ShardDefinition{ShardDefinition::Alias{target}});
  }

  // A kernel run whose operands need no alignment or tail; `distinct` lists its element-separation groups.
  TileWork kernel(std::vector<low::graph::BlockValueId> inputs, low::graph::BlockValueId output,
                  std::vector<std::vector<mid::operator_::MemoryOperand>> distinct = {}) {
    // One access description with both numbers at 0 serves the output. The only demand a caller
    // can add is `distinct`.
    const low::call::KernelAccess access{
        low::test_support::format(low::test_support::kF8, low::test_support::row_major()), 0, 0};
    low::call::KernelRequirements requirements({}, access, std::move(distinct));
    // Operands keep the order of `inputs`, so Input{0} in a `distinct` group means the first
    // input.
    std::vector<low::graph::KernelOperand> operands;
    for (const low::graph::BlockValueId input : inputs) operands.push_back({{view(input)}});
    graph_.kernel_runs.emplace_back(low::graph::WorkProvenance{},
                                    mid::operator_::TileKernelSpec{mid::operator_::TileKernelSpec::Gelu{}},
                                    std::move(operands), view(output), std::move(requirements));
    // Only the run table grows here. The returned item takes effect once the caller puts it in a
    // tile's list or a repeat body, and it may be put there several times.
    return TileWork{
        TileWork::Kernel{low::graph::KernelRunId(static_cast<std::uint32_t>(graph_.kernel_runs.size() - 1))}};
  }
  TileWork copy(low::graph::BlockValueId source, low::graph::BlockValueId destination) {
    low::graph::LocalCopy copy;
    copy.source = source;
    copy.destination = destination;
    // The length is 4 bytes whatever the sizes of the two shards, so a test that depends on the
    // amount copied has to change it through graph().
    copy.bytes = 4;
    graph_.local_copies.push_back(copy);
    return TileWork{TileWork::LocalCopy{
        low::graph::LocalCopyId(static_cast<std::uint32_t>(graph_.local_copies.size() - 1))}};
  }
  // A phase of its own holding one multicast per (source, destinations) entry; every tile's list takes part.
  void exchange(const std::vector<std::pair<low::graph::BlockValueId, std::vector<low::graph::BlockValueId>>>&
                    multicasts) {
    // As with shards, the id is the phase's index and has to be computed before the phase is
    // appended.
    const auto id = low::graph::ExchangePhaseId(static_cast<std::uint32_t>(graph_.exchange_phases.size()));
    low::graph::ExchangePhase phase{id, {}, {}};
    for (const auto& [source, destinations] : multicasts) {
      low::graph::LogicalExchange exchange{view(source), {}, low::copy::CopyOrder::Physical};
      for (const low::graph::BlockValueId destination : destinations)
        exchange.destinations.push_back(view(destination));
      phase.transfers.push_back(std::move(exchange));
    }
    graph_.exchange_phases.push_back(std::move(phase));
    // Unlike kernel() and copy(), this appends the item itself, to every tile. A tile with no part
    // in the transfers still gains a step, which shifts the numbers of its later work.
    for (auto& list : tiles_) list.work.push_back(TileWork{TileWork::Exchange{id}});
  }
  void exchange(low::graph::BlockValueId source, std::vector<low::graph::BlockValueId> destinations) {
    exchange({{source, std::move(destinations)}});
  }
  // The run is moved into the table, so its bindings and body must be complete before the call.
  TileWork repeat(low::RepeatRun run) {
    runs_.push_back(std::move(run));
    return TileWork{TileWork::Repeat{low::RepeatRunId(static_cast<std::uint32_t>(runs_.size() - 1))}};
  }
  // The index is not checked: `tile` must be below the count given to the constructor.
  void on(std::uint16_t tile, TileWork work) { tiles_[tile].work.push_back(std::move(work)); }
  // Shards listed here are live from step 0, those given to output() until the end step of their
  // tile.
  void input(std::vector<low::graph::BlockValueId> shards) {
    graph_.inputs.push_back(
        {"input", zel_codegen::graph::GraphInputKind::Host, mid::MidValueId{0}, std::move(shards)});
  }
  void output(std::vector<low::graph::BlockValueId> shards) {
    graph_.outputs.push_back({mid::MidValueId{0}, std::move(shards)});
  }

  // Gives tests direct access to the tables for shapes the helpers cannot make, such as an alias
  // to a later shard. Edits count only if made before build().
  [[nodiscard]] low::graph::TileGraph& graph() { return graph_; }
  [[nodiscard]] std::vector<low::TileWorkList>& tiles() { return tiles_; }
  // The graph is copied, so later changes to the builder's graph do not reach a program already
  // built, and build() can be called again.
  [[nodiscard]] low::LowProgram build() const {
    return low::LowProgram(std::make_shared<low::graph::TileGraph>(graph_), tiles_, runs_);
  }

 private:
  // Covers the whole shard. The shard must already be in the table, so create shards before the
  // work that uses them.
  [[nodiscard]] low::graph::ShardView view(low::graph::BlockValueId shard) const {
    return {shard, graph_.shards[shard.index()].extents};
  }

  // Ids handed out by the builder are positions in these tables. Entries are only ever appended by
  // its methods, and removing or reordering them through graph() would make earlier ids point at
  // something else.
  low::graph::TileGraph graph_;
  std::vector<low::TileWorkList> tiles_;
  std::vector<low::RepeatRun> runs_;
};

}  // namespace zel_codegen::place::test_support
