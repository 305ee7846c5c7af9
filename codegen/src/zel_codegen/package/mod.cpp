/*
 * Renders packaging errors as text, builds the topology for a number of tiles, collects one
 * precision per graph value, and takes linked code out of a tile's memory map. The functions are
 * independent of each other and keep no state; what they share is the error type, into which
 * failures of the topology and of the memory map are converted. The memory reservation is the one
 * that changes its argument, and it works in two passes whose order matters.
 */
#include "zel_codegen/package/mod.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "zel_codegen/low/graph.hpp"
#include "zel_platform/overloaded.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::package {

// Appends to `out` without clearing it. The visitor has one lambda per alternative and no
// catch-all, so an alternative added to the variant needs its own text here before this compiles.
void PackageBuildError::write_display(std::string& out) const {
  std::visit(
      zel_platform::Overloaded{
          [&out](const Codegen& e) { out += fmt::format("code generation failed: {}", e.error); },
          [&out](const Elf& e) { out += fmt::format("ELF processing failed: {}", e.error); },
          [&out](const Exchange& e) { out += fmt::format("exchange encoding failed: {}", e.error); },
          [&out](const Package& e) { out += fmt::format("package construction failed: {}", e.error); },
          [&out](const Io& e) { out += fmt::format("I/O error: {}", e.error); },
          [&out](const Integer& e) { out += fmt::format("integer conversion failed: {}", e.error); },
          [&out](const Invalid& e) { out += fmt::format("invalid package build: {}", e.message); },
          [&out](const OutgrownWindow& e) {
            // The window's size is derived from its bounds: 0x4D000..0x52000 gives 0x5000 = 20480
            // bytes. The byte counts print in decimal, the bounds in hexadecimal.
            out += fmt::format(
                "invalid package build: the {} of tile {}: {} bytes, more than the {} bytes of the window "
                "0x{:x}..0x{:x}",
                e.window == TileWindow::ExchangeRows ? "exchange rows" : "code", e.tile, e.bytes,
                e.end - e.start, e.start, e.end);
          },
          [&out](const Mid& e) { out += fmt::format("mid-level lowering failed: {}", e.error); },
          [&out](const Low& e) { out += fmt::format("tile scheduling failed: {}", e.error); },
          [&out](const Kernel& e) { out += fmt::format("kernel planning failed: {}", e.error); },
          [&out](const Placement& e) { out += fmt::format("placement failed: {}", e.error); },
          [&out](const ExchangeLowering& e) { out += fmt::format("exchange lowering failed: {}", e.error); },
          [&out](const TileLowering& e) { out += fmt::format("tile-program lowering failed: {}", e.error); },
          [&out](const Storage& e) { out += fmt::format("storage layout failed: {}", e.error); },
      },
      value);
}

std::expected<zel_exchange::Topology, PackageBuildError> active_topology(std::uint16_t tile_count) {
  // The Q500 order has exactly ZEL21_TILE_COUNT tiles; continuing its formula past them repeats ids (tile
  // 1472 would take tile 2's), which the topology rejects as a receiver set just like an empty list.
  if (tile_count > zel_platform::ZEL21_TILE_COUNT) {
    // Checked before the ids are built, so the loop below stays within the order and its 16-bit
    // counter cannot wrap.
    return std::unexpected(
        PackageBuildError{PackageBuildError::Exchange{zel_exchange::ExchangeError::receiver_set()}});
  }
  std::vector<std::uint16_t> physical;
  physical.reserve(tile_count);
  for (std::uint16_t logical = 0; logical < tile_count; ++logical)
    physical.push_back(zel_platform::q500_physical_tile(logical));
  // A count of zero arrives here as an empty list, and the refusal comes from `create`.
  auto topology = zel_exchange::Topology::create(std::move(physical));
  if (!topology) return std::unexpected(PackageBuildError{PackageBuildError::Exchange{topology.error()}});
  return std::move(*topology);
}

ValuePrecisions package_precisions(std::span<const mid::MidValue> values) {
  ValuePrecisions precisions;
  // `try_emplace` leaves an existing entry alone, so the order of `values` decides: a later value
  // of the same origin never replaces the first one's precision.
  for (const mid::MidValue& value : values)
    precisions.try_emplace(value.origin, value.tensor_type.format.precision);
  return precisions;
}

ValuePrecisions package_precisions(const mid::MidProgram& program) {
  return package_precisions(std::span<const mid::MidValue>(program.values));
}

ValuePrecisions package_precisions(const low::graph::TileGraph& graph) {
  return package_precisions(std::span<const mid::MidValue>(graph.logical_values));
}

namespace {

using zel_platform::TILE_MEMORY_ELEMENT_SIZE;

// The packaging stage's error vocabulary is fixed and has no variant for the tile-memory map: its error
// travels as its display text in `Invalid`, which callers and tests match exactly.
PackageBuildError memory_error(const memory::MemoryLayoutError& error) {
  return PackageBuildError::invalid(zel_platform::display_string(error));
}

}  // namespace

// The first pass reserves the exact range of every segment, the second the rest of the elements
// they touch. Merging the passes would break images with two segments in one element: the
// remainder taken around the first would cover the second, whose own reservation would then fail
// as an overlap.
std::expected<void, PackageBuildError> reserve_linked_image(memory::TileMemoryMap& map,
                                                            const zel_elf::LinkedImage& image,
                                                            std::string_view label) {
  for (const zel_elf::LinkedSegment& segment : image.segments) {
    // Segment sizes are 64-bit while map addresses are 32-bit, so the size and then the end are
    // checked before the map is touched for this segment.
    const auto size = zel_platform::checked_narrow<std::uint32_t>(segment.size);
    if (!size) return std::unexpected(PackageBuildError::integer());
    const auto end = zel_platform::checked_add<std::uint32_t>(segment.address, *size);
    if (!end) return std::unexpected(PackageBuildError::invalid(std::string(SEGMENT_RANGE_OVERFLOW)));
    // The map itself refuses empty ranges and overlaps, which also catches segments that overlap
    // each other.
    if (auto reserved = map.reserve(std::string(label), segment.address, *end); !reserved)
      return std::unexpected(memory_error(reserved.error()));
  }
  // Every range fits in 32 bits now; the element bounds are computed in 64 bits, so that an end rounded up
  // past 0xFFFFFFFF is clipped to the address space instead of wrapping.
  constexpr std::uint64_t element = TILE_MEMORY_ELEMENT_SIZE;
  for (const zel_elf::LinkedSegment& segment : image.segments) {
    // Rounds down to the element's first byte, then raises the result to the floor. A segment at
    // 0x5C100 of 0x80 bytes gives the window 0x5C000..0x60000.
    const std::uint64_t start = std::max<std::uint64_t>(segment.address / element * element,
                                                        zel_platform::ZEL21_LINKED_CODE_ELEMENT_FLOOR);
    const std::uint64_t end =
        (std::uint64_t{segment.address} + segment.size + element - 1) / element * element;
    // A segment that ends at or below the floor has no window left once its start is raised.
    if (end <= start) continue;
    const auto window_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, 0xFFFFFFFFu));
    // Only the free pieces are reserved, since the window also contains the segment itself and
    // perhaps others. When two segments share an element, the first takes all its gaps and the
    // second finds none.
    for (const auto& [piece_start, piece_end] :
         map.free_ranges(static_cast<std::uint32_t>(start), window_end)) {
      if (auto reserved = map.reserve(std::string(LINKED_ELEMENTS_LABEL), piece_start, piece_end); !reserved)
        return std::unexpected(memory_error(reserved.error()));
    }
  }
  return {};
}

}  // namespace zel_codegen::package
