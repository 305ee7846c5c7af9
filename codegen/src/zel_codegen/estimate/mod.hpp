// Cost estimates of tiles, tensors and programs. The submodules hold the pieces; the program estimate of a
// resolved mid-level program is also offered here as `analyze_mid`.
#pragma once

#include "zel_codegen/estimate/mid.hpp"

namespace zel_codegen::estimate {

// The estimate of a resolved mid-level program (see `estimate::mid::analyze`).
[[nodiscard]] inline std::optional<std::pair<program::ProgramCycles, memory::MemoryPeaks>> analyze_mid(
    const ::zel_codegen::mid::MidProgram& program, const mid::StorageMultipliers& multipliers) {
  return mid::analyze(program, multipliers);
}

}  // namespace zel_codegen::estimate
