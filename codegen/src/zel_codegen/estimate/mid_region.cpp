/*
 * Prices a run of operations by wrapping it in a program of its own, resolving its operators and
 * handing it to `analyze`. The overloads form a chain: the first copies the caller's values, the
 * second finds a program to build over, and the third fills, resolves and analyses it. With memo
 * tables, that program comes from the calling thread's spare and goes back there after the
 * analysis, so consecutive estimates can share its storage. An absent result means that resolution
 * or pricing failed.
 */
#include "zel_codegen/estimate/mid_region.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::estimate::mid {

using zel_codegen::estimate::memory::MemoryPeaks;
using zel_codegen::estimate::program::ProgramCycles;
using zel_codegen::mid::MidOperation;
using zel_codegen::mid::MidProgram;
using zel_codegen::mid::MidValue;
using zel_codegen::mid::MidValueId;
using zel_codegen::mid::OperationsView;
using zel_codegen::mid::PeakValue;

// The program must own its value table, so the span is copied here; a caller that can give up its
// vector avoids the copy through the next overload.
std::optional<std::pair<ProgramCycles, MemoryPeaks>> region_estimate(
    std::span<const MidValueId> inputs, OperationsView operations, std::span<const MidValueId> outputs,
    std::span<const MidValue> values, const StorageMultipliers& multipliers,
    std::uint64_t* interleaved_demand, std::vector<PeakValue>* largest_values, FactsMemos* memos,
    ::zel_codegen::mid::implementation::ResolutionMemo* resolutions) {
  return region_estimate(inputs, operations, outputs, std::vector<MidValue>(values.begin(), values.end()),
                         multipliers, interleaved_demand, largest_values, memos, resolutions);
}

std::optional<std::pair<ProgramCycles, MemoryPeaks>> region_estimate(
    std::span<const MidValueId> inputs, OperationsView operations, std::span<const MidValueId> outputs,
    std::vector<MidValue> values, const StorageMultipliers& multipliers, std::uint64_t* interleaved_demand,
    std::vector<PeakValue>* largest_values, FactsMemos* memos,
    ::zel_codegen::mid::implementation::ResolutionMemo* resolutions) {
  // Built over a program an earlier estimate of the thread left, when there is one: an estimate resolves
  // every operation of its branch, and writing over the last one's operations spares allocating their tables
  // again.
  std::unique_ptr<MidProgram> program = memos != nullptr ? memos->spare_program() : nullptr;
  if (program == nullptr) program = std::make_unique<MidProgram>();
  // Only the values are set here. The inputs, outputs, totals and operations that a spare still
  // holds are replaced by the overload called next.
  program->values = std::move(values);
  return region_estimate(inputs, operations, outputs, std::move(program), multipliers, interleaved_demand,
                         largest_values, memos, resolutions);
}

// Takes ownership of `spare`, whose values must already be those of this region.
std::optional<std::pair<ProgramCycles, MemoryPeaks>> region_estimate(
    std::span<const MidValueId> inputs, OperationsView operations, std::span<const MidValueId> outputs,
    std::unique_ptr<MidProgram> spare, const StorageMultipliers& multipliers,
    std::uint64_t* interleaved_demand, std::vector<PeakValue>* largest_values, FactsMemos* memos,
    ::zel_codegen::mid::implementation::ResolutionMemo* resolutions) {
  namespace model = ::zel_codegen::mid;
  std::vector<MidValueId> observable(outputs.begin(), outputs.end());
  // A deferred output view is carried out later by its consumer, which then reads the operator's input.
  for (std::size_t position = operations.size(); position-- > 0;) {
    // Going backwards lets one deferred view expose another. If the last operation defers its view
    // of value 3, and an earlier one made 3 as a deferred view of value 1, an observable last
    // result adds 3 and then 1; a forward walk would pass the earlier operation before 3 was
    // listed.
    const MidOperation& operation = operations[position];
    const model::operator_::OperatorPlan* plan = operation.operator_plan();
    if (plan == nullptr || !plan->deferred_output) continue;
    const bool read_later =
        std::any_of(operation.results.begin(), operation.results.end(), [&](MidValueId id) {
          return std::find(observable.begin(), observable.end(), id) != observable.end();
        });
    if (!read_later) continue;
    const std::uint64_t source = plan->deferred_output->source_input;
    ZEL_ENSURE(source < operation.inputs.size(), "a deferred output view reads a missing input");
    // The result stays listed beside its source. A source that is already there is added again,
    // which the search above tolerates.
    observable.push_back(operation.inputs[source]);
  }

  model::MidProgram& program = *spare;
  // A reused program still carries the figures of its last estimate, so they are cleared before
  // anything reads them.
  program.estimated_cycles = 0;
  program.estimated_exchange_cycles = 0;
  program.peak_memory = {};
  // The program spans as many tiles as its widest value: values over 16 and 64 tiles give 64. An
  // empty table leaves the count at 1.
  program.tile_count = 1;
  if (!program.values.empty()) {
    program.tile_count = 0;
    for (const MidValue& value : program.values) {
      program.tile_count = std::max(program.tile_count, value.tensor_type.format.layout.tiling.tile_count);
    }
  }
  program.inputs.clear();
  program.inputs.reserve(inputs.size());
  for (MidValueId input : inputs) {
    program.inputs.push_back(model::MidInput{std::string{}, graph::GraphInputKind::Host, input});
  }
  // Includes the sources of deferred views, so resolution sees them as outputs too. `observable`
  // must not be read after this move.
  program.outputs = std::move(observable);

  // Resolved straight from the caller's operations: the program takes only their resolution, so the
  // operations are not copied first.
  auto resolved =
      model::implementation::resolve_region(operations, program.values, program.outputs, program.inputs,
                                            resolutions, std::move(program.operations));
  // Returning here destroys the spare instead of keeping it, so the next estimate may have to
  // allocate a new program.
  if (!resolved) return std::nullopt;
  program.operations = std::move(*resolved);
  auto estimate = analyze(program, multipliers, interleaved_demand, largest_values, memos);
  // Must follow the analysis, since `program` refers to the object that `spare` gives away. It is
  // handed back even when the estimate is absent.
  if (memos != nullptr) memos->keep(std::move(spare));
  return estimate;
}

}  // namespace zel_codegen::estimate::mid
