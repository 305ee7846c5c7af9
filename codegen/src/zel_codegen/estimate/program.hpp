// Cycle estimates of whole programs: `ProgramCycles`, the modelled cost of a program, which the mid-level
// estimate reports. The per-tile timeline that prices a tile graph is part of this module but belongs to the
// expansion stage, which defines the tile graph: estimate/program/timeline.hpp.
#pragma once

#include <cstdint>

#include "zel_platform/record.hpp"

namespace zel_codegen::estimate::program {

// The modelled cycles of a program and the part of them spent in exchange.
struct ProgramCycles {
  std::uint64_t total = 0;
  std::uint64_t exchange = 0;
  ZEL_RECORD(ProgramCycles, total, exchange)
};

}  // namespace zel_codegen::estimate::program
