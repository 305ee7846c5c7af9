// The estimate of a partial plan of the beam search: its operations are resolved into primitives first, so
// operators are priced by their implementations. Part of module `estimate::mid`.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/mid.hpp"

namespace zel_codegen::mid::implementation {
class ResolutionMemo;
}  // namespace zel_codegen::mid::implementation

namespace zel_codegen::estimate::mid {

// Builds a temporary program from the region (one `Host` input per input value, the given value table and
// operations, the tile count of the widest value), keeps the inputs of deferred output views observable,
// resolves it (with `resolutions`, see `resolve_region`) and analyses it with `multipliers` (and
// `interleaved_demand`, `largest_values` and `memos`, see `analyze`). None when it cannot be resolved or
// priced.
[[nodiscard]] std::optional<std::pair<program::ProgramCycles, memory::MemoryPeaks>> region_estimate(
    std::span<const ::zel_codegen::mid::MidValueId> inputs, ::zel_codegen::mid::OperationsView operations,
    std::span<const ::zel_codegen::mid::MidValueId> outputs,
    std::span<const ::zel_codegen::mid::MidValue> values, const StorageMultipliers& multipliers,
    std::uint64_t* interleaved_demand = nullptr,
    std::vector<::zel_codegen::mid::PeakValue>* largest_values = nullptr, FactsMemos* memos = nullptr,
    ::zel_codegen::mid::implementation::ResolutionMemo* resolutions = nullptr);
// The same over a value table the estimate may take over (resolution appends to it).
[[nodiscard]] std::optional<std::pair<program::ProgramCycles, memory::MemoryPeaks>> region_estimate(
    std::span<const ::zel_codegen::mid::MidValueId> inputs, ::zel_codegen::mid::OperationsView operations,
    std::span<const ::zel_codegen::mid::MidValueId> outputs, std::vector<::zel_codegen::mid::MidValue> values,
    const StorageMultipliers& multipliers, std::uint64_t* interleaved_demand = nullptr,
    std::vector<::zel_codegen::mid::PeakValue>* largest_values = nullptr, FactsMemos* memos = nullptr,
    ::zel_codegen::mid::implementation::ResolutionMemo* resolutions = nullptr);
// The same over the value table of `program`, whose other tables the estimate writes over; with `memos`, it
// hands the program to them when done, for the thread's next estimate (`FactsMemos::spare_program`).
[[nodiscard]] std::optional<std::pair<program::ProgramCycles, memory::MemoryPeaks>> region_estimate(
    std::span<const ::zel_codegen::mid::MidValueId> inputs, ::zel_codegen::mid::OperationsView operations,
    std::span<const ::zel_codegen::mid::MidValueId> outputs,
    std::unique_ptr<::zel_codegen::mid::MidProgram> program, const StorageMultipliers& multipliers,
    std::uint64_t* interleaved_demand = nullptr,
    std::vector<::zel_codegen::mid::PeakValue>* largest_values = nullptr, FactsMemos* memos = nullptr,
    ::zel_codegen::mid::implementation::ResolutionMemo* resolutions = nullptr);

}  // namespace zel_codegen::estimate::mid
