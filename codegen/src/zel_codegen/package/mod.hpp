// The packaging stage: the one error type of finalist selection, tile mapping, linked-code reservation,
// profiling and the caller's packaging step (`PackageBuildError`, wrapping whichever stage failed), the
// exchange topology of a configuration's tiles (`active_topology`), the precision of every graph value of a
// planned or expanded program (`package_precisions`), and the reservation of a linked tile image in a tile's
// free memory (`reserve_linked_image`).
//
// `package_precisions` and `reserve_linked_image` serve the caller's packaging step, which lies outside the
// code generator (it writes the package and links the tile images); inside it only tests call them.
//
// Inner modules: selection (finalist selection), placement (tile mapping), profile and profile_work
// (profile instrumentation and work estimates).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "zel_codegen/exchange/types.hpp"
#include "zel_codegen/lib.hpp"
#include "zel_codegen/low/call.hpp"
#include "zel_codegen/low/expand/error.hpp"
#include "zel_codegen/memory.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_codegen/place/error.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_codegen/tile/error.hpp"
#include "zel_elf/error.hpp"
#include "zel_elf/linked_image.hpp"
#include "zel_exchange/error.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_package/error.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/io_error.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::low::graph {
struct TileGraph;
}

namespace zel_codegen::package {

// The windows of a tile's memory that the caller's packaging step lays the tile's exchange rows and its code
// in.
ZEL_ENUM(TileWindow, std::uint8_t, ExchangeRows, Code)

struct PackageBuildError {
  struct Codegen {
    CodegenError error;
    ZEL_TUPLE_EQ(Codegen, error)
  };
  struct Elf {
    zel_elf::ElfError error;
    ZEL_TUPLE(Elf, error)
  };
  struct Exchange {
    zel_exchange::ExchangeError error;
    ZEL_TUPLE_EQ(Exchange, error)
  };
  struct Package {
    zel_package::PackageError error;
    ZEL_TUPLE(Package, error)
  };
  struct Io {
    zel_platform::IoError error;
    ZEL_TUPLE(Io, error)
  };
  // A value did not fit a narrower integer type.
  struct Integer {
    zel_platform::IntegerConversionError error;
    ZEL_TUPLE_EQ(Integer, error)
  };
  // The packaging stage's own fixed texts.
  struct Invalid {
    std::string message;
    ZEL_TUPLE(Invalid, message)
  };
  // The packaging step refused the exchange rows or the code of `tile`, `bytes` long, which outgrow the
  // window `start`..`end` it lays them in.
  struct OutgrownWindow {
    TileWindow window = TileWindow::Code;
    std::uint16_t tile = 0;
    std::uint64_t bytes = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    ZEL_RECORD(OutgrownWindow, window, tile, bytes, start, end)
  };
  struct Mid {
    mid::LoweringError error;
    ZEL_TUPLE_EQ(Mid, error)
  };
  struct Low {
    low::expand::ExpansionError error;
    ZEL_TUPLE(Low, error)
  };
  struct Kernel {
    low::call::KernelAbiError error;
    ZEL_TUPLE_EQ(Kernel, error)
  };
  struct Placement {
    place::PlacementError error;
    ZEL_TUPLE(Placement, error)
  };
  struct ExchangeLowering {
    exchange::ExchangeLoweringError error;
    ZEL_TUPLE_EQ(ExchangeLowering, error)
  };
  struct TileLowering {
    tile::TileLoweringError error;
    ZEL_TUPLE_EQ(TileLowering, error)
  };
  struct Storage {
    storage::StorageError error;
    ZEL_TUPLE_EQ(Storage, error)
  };
  std::variant<Codegen, Elf, Exchange, Package, Io, Integer, Invalid, OutgrownWindow, Mid, Low, Kernel,
               Placement, ExchangeLowering, TileLowering, Storage>
      value;
  ZEL_UNION_EQ(PackageBuildError, value)

  [[nodiscard]] static PackageBuildError invalid(std::string message) {
    return PackageBuildError{Invalid{std::move(message)}};
  }
  [[nodiscard]] static PackageBuildError integer() {
    return PackageBuildError{Integer{zel_platform::IntegerConversionError{}}};
  }

  void write_display(std::string& out) const;
};

// Fixed texts of the packaging stage.
inline constexpr std::string_view NO_FINALISTS = "no operator-plan finalists";
inline constexpr std::string_view MAPPING_NOT_BIJECTION =
    "tile mapping must be a bijection over active tiles";
inline constexpr std::string_view SEGMENT_RANGE_OVERFLOW = "linked runtime segment range overflow";

// The topology of logical tiles 0 to `tile_count` - 1 in the Q500 order. No tiles, or more than the Q500
// order has, is `Exchange` wrapping `ReceiverSet`.
[[nodiscard]] std::expected<zel_exchange::Topology, PackageBuildError> active_topology(
    std::uint16_t tile_count);

// The precision of every graph value: the first value record of each origin decides.
using ValuePrecisions = std::map<graph::ValueId, mid::layout::Precision>;
[[nodiscard]] ValuePrecisions package_precisions(std::span<const mid::MidValue> values);
[[nodiscard]] ValuePrecisions package_precisions(const mid::MidProgram& program);
// Over the expanded graph's logical values, so that scratch values recorded under a result's origin after the
// result itself do not override its precision.
[[nodiscard]] ValuePrecisions package_precisions(const low::graph::TileGraph& graph);

// Label of the element remainders that `reserve_linked_image` takes around linked code.
inline constexpr std::string_view LINKED_ELEMENTS_LABEL = "linked executable memory elements";

// Takes every segment range of `image` out of `map` under `label`, then the free rest of every 16 KiB memory
// element those ranges touch (never below the element floor) under `LINKED_ELEMENTS_LABEL`, so that no data
// shares a memory element with code. Reservations made before a failure stay in the map.
[[nodiscard]] std::expected<void, PackageBuildError> reserve_linked_image(memory::TileMemoryMap& map,
                                                                          const zel_elf::LinkedImage& image,
                                                                          std::string_view label);

}  // namespace zel_codegen::package
