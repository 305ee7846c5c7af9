// The choice of finalists from the final beam and their programs.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/mid_region.hpp"
#include "zel_codegen/mid/ownership.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/log.hpp"

namespace zel_codegen::mid::planner {

// Picks up to `limit` branches of the beam: the first one, then the one with the smallest exchange
// rows, then the one with the smallest total memory, then the rest in beam order. With 5 branches,
// a limit of 3 and branch 3 smallest in both measures, the choice is 0 and 3, and the fill adds 1,
// giving 0, 1, 3. An empty beam gives an empty set.
std::set<std::size_t> finalist_indices(std::span<const MemoryPeaks> peaks, std::size_t limit) {
  std::set<std::size_t> chosen;
  const std::size_t n = peaks.size();
  if (n == 0) return chosen;
  // At least one and at most all branches: a limit of 0 counts as 1, and a limit of 8 on 3
  // branches becomes 3.
  const std::size_t target = std::min(n, std::max<std::size_t>(limit, 1));
  const auto smallest = [&](auto measure) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
      // The strict comparison lets the earlier branch win a tie, which keeps the choice
      // deterministic and in favour of the beam's own order.
      if (measure(peaks[i]) < measure(peaks[best])) best = i;
    }
    return best;
  };
  chosen.insert(0);
  // Inserting an index that is already chosen does not grow the set, so its place stays free for
  // the next measure or for the fill below.
  if (chosen.size() < target) chosen.insert(smallest([](const MemoryPeaks& p) { return p.exchange_rows; }));
  if (chosen.size() < target) chosen.insert(smallest([](const MemoryPeaks& p) { return p.total; }));
  // The target is no larger than n, so this loop always reaches it: at worst every index is
  // inserted.
  for (std::size_t i = 0; i < n && chosen.size() < target; ++i) chosen.insert(i);
  return chosen;
}

// Takes the estimate the search left on the branch, or works one out afresh: cycles are summed
// from the operations, and memory peaks come from an estimate of the whole region.
BranchEstimate finalist_estimate(const BeamBranch& branch, std::span<const MidValueId> inputs,
                                 std::span<const MidValueId> outputs) {
  if (const BranchEstimate* cached = branch.cached_estimate()) return *cached;
  // Summed like every other cycle sum: a wrapped sum would make an unpriceable program look cheap.
  BranchEstimate estimate;
  for (const MidOperation& operation : branch.operations) {
    estimate.cycles.total = zel_platform::saturating::add(estimate.cycles.total, operation.estimated_cycles);
    estimate.cycles.exchange =
        zel_platform::saturating::add(estimate.cycles.exchange, operation.estimated_exchange_cycles);
  }
  std::vector<MidOperation> scratch;
  std::vector<MidValue> value_scratch;
  const auto region = estimate::mid::region_estimate(inputs, branch.operations.view(scratch), outputs,
                                                     branch.state.values.view(value_scratch), {});
  // A region that cannot be estimated does not fail the finalist. It keeps its cycle sum and gets
  // the peaks that stand for a missing estimate.
  estimate.peaks = region.has_value() ? region->second : no_estimate_peaks();
  return estimate;
}

namespace {

// Whether a matrix product of `implementation` reads `operand` as it is (not through a copy of it).
bool multiplies_in_place(const MidProgram& implementation, MidValueId operand) {
  // Looks for a compute primitive that has a product and lists the operand itself among its
  // inputs. An operand that is first copied reaches the product under another value id and so does
  // not match.
  return std::ranges::any_of(implementation.operations, [&](const MidOperation& operation) {
    const auto* primitive = operation.kind.get_if<MidOperationKind::Primitive>();
    const auto* compute =
        primitive == nullptr ? nullptr : primitive->primitive.get_if<primitive::Primitive::Compute>();
    return compute != nullptr && compute->product.has_value() &&
           std::ranges::find(operation.inputs, operand) != operation.inputs.end();
  });
}

// Adds to `groups` the storage groups of replicated values that a repeat's body multiplies in
// place. Operators outside a repeat are passed over, and the function calls itself for repeats
// nested in a body. `values` must be the table of the whole program, as ids from any depth index
// it.
void collect_replicated_factors(std::span<const MidOperation> operations, std::span<const MidValue> values,
                                std::set<MidValueId>& groups) {
  for (const MidOperation& operation : operations) {
    const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>();
    if (repeat == nullptr) continue;
    const MidRegion& body = repeat->repeat->body;
    // The carried arguments come first in the list and are left out; with 2 carried of 5
    // arguments, the last 3 remain. The minimum keeps the iterator below within the list when the
    // count is larger than the list.
    const std::size_t carried = static_cast<std::size_t>(
        std::min<std::uint64_t>(repeat->repeat->carried_inputs, body.arguments.size()));
    const std::set<MidValueId> arguments(body.arguments.begin() + static_cast<std::ptrdiff_t>(carried),
                                         body.arguments.end());
    for (const MidOperation& reader : body.operations) {
      const auto* operator_ = reader.kind.get_if<MidOperationKind::Operator>();
      // Without an implementation there is no way to tell how the operand is read, so such an
      // operator adds nothing.
      if (operator_ == nullptr || operator_->implementation == nullptr) continue;
      const MidProgram& implementation = *operator_->implementation;
      // Inputs of the operator and of its implementation correspond by position, and a position
      // the implementation does not have is skipped. The caller's id selects the value in the
      // program's table, while the implementation's own id at that position is what its products
      // are searched for.
      for (std::size_t position = 0; position < reader.inputs.size(); ++position) {
        if (!arguments.contains(reader.inputs[position]) || position >= implementation.inputs.size())
          continue;
        const MidValue& argument = values[reader.inputs[position].index()];
        if (argument.tensor_type.format.layout.tiling.replicas > 1 &&
            multiplies_in_place(implementation, implementation.inputs[position].value))
          groups.insert(argument.storage_group);
      }
    }
    // Runs for every repeat, including one whose own readers added nothing, so a factor used only
    // in an inner loop is still found.
    collect_replicated_factors(body.operations, values, groups);
  }
}

}  // namespace

std::set<MidValueId> replicated_factors_of_every_iteration(std::span<const MidOperation> operations,
                                                           std::span<const MidValue> values) {
  std::set<MidValueId> groups;
  collect_replicated_factors(operations, values, groups);
  return groups;
}

// Rewrites tile offsets in place in three steps: remember the planned ones, spread the parameter
// groups over the tiles, then put back the groups that a repeat multiplies in place. An error from
// the spreading is returned at once, before anything is put back, so the caller should not go on
// using the values then.
std::expected<void, LoweringError> resident_tile_offsets(std::span<MidValue> values,
                                                         std::span<const MidOperation> operations,
                                                         const std::set<graph::ValueId>& parameter_origins,
                                                         std::uint16_t tiles) {
  std::vector<std::uint16_t> planned_offsets;
  planned_offsets.reserve(values.size());
  // Must be read before the spreading overwrites the offsets, since the table itself holds no
  // other copy of them.
  for (const MidValue& value : values) planned_offsets.push_back(value.tile_offset);
  ZEL_TRY_VOID(ownership::spread_parameter_groups(values, parameter_origins, tiles));
  // A replicated factor that a product of a repeat's body reads as it is stays on the tiles it was planned
  // on: moved off them, every replica would be copied back onto them in every iteration, which no estimate
  // of the plan priced.
  for (const MidValueId group : replicated_factors_of_every_iteration(operations, values)) {
    // Every member of the group is restored, not just the value the product reads, so that all
    // views of one storage agree on where it lies.
    for (std::size_t index = 0; index < values.size(); ++index) {
      if (values[index].storage_group == group) values[index].tile_offset = planned_offsets[index];
    }
  }
  return {};
}

// These are graph value ids, not planned ones: they are matched against the origin of planned
// values, so conversions or views of a parameter can be traced back to it.
std::set<graph::ValueId> parameter_origins(const graph::ComputeGraph& graph) {
  std::set<graph::ValueId> origins;
  for (const graph::GraphInput& input : graph.inputs()) {
    if (input.kind == graph::GraphInputKind::Parameter) origins.insert(input.value);
  }
  return origins;
}

namespace {

// The storage groups of `spread` present on each run of tiles, the runs that share one set merged, and no set
// that another one holds: a tile holding fewer of them needs no more memory than one holding more.
std::vector<std::vector<MidValueId>> tile_group_sets(std::span<const MidValue> values,
                                                     const std::set<MidValueId>& spread,
                                                     std::uint16_t tiles) {
  // Half-open tile intervals of every group, a wrapping one split in two.
  std::map<MidValueId, std::set<std::pair<std::uint32_t, std::uint32_t>>> intervals;
  // The set of groups present can change only where an interval starts or ends, so testing one
  // tile at each bound covers all tiles. Tile 0 is there from the start, which gives at least one
  // set even if no value belongs to a spread group.
  std::set<std::uint32_t> bounds{0, tiles};
  for (const MidValue& value : values) {
    if (!spread.contains(value.storage_group)) continue;
    // An interval running past the last tile continues at tile 0. On 8 tiles, an offset of 6 with
    // 4 tiles gives start 6 and end 10, which is stored as [6, 8) and [0, 2). Capping the length
    // at the tile count keeps the wrapped part from reaching its own start.
    const std::uint32_t start = value.tile_offset % tiles;
    const std::uint32_t end =
        start + std::min<std::uint32_t>(value.tensor_type.format.layout.tiling.tile_count, tiles);
    auto& group = intervals[value.storage_group];
    group.emplace(start, std::min<std::uint32_t>(end, tiles));
    if (end > tiles) group.emplace(0, end - tiles);
    // Without a wrap the third bound is 0, which is already in the set.
    bounds.insert({start, std::min<std::uint32_t>(end, tiles), end > tiles ? end - tiles : 0});
  }
  std::set<std::vector<MidValueId>> sets;
  for (const std::uint32_t tile : bounds) {
    // The bound equal to the tile count closes the last interval and is not a tile itself.
    if (tile >= tiles) continue;
    std::vector<MidValueId> present;
    // The map yields groups in ascending order, so each list comes out sorted. The subset test
    // below and the binary search in the per-tile estimate both depend on that.
    for (const auto& [group, runs] : intervals) {
      if (std::ranges::any_of(runs, [&](const auto& run) { return run.first <= tile && tile < run.second; }))
        present.push_back(group);
    }
    sets.insert(std::move(present));
  }
  std::vector<std::vector<MidValueId>> largest;
  for (const std::vector<MidValueId>& set : sets) {
    // Drops a set that a larger one contains: of {a}, {a, b} and {b, c}, the last two stay. Asking
    // for a strictly larger size keeps a set from being dropped on account of itself.
    const bool held = std::ranges::any_of(sets, [&](const std::vector<MidValueId>& other) {
      return other.size() > set.size() && std::ranges::includes(other, set);
    });
    if (!held) largest.push_back(set);
  }
  return largest;
}

}  // namespace

// Estimates the region once for each distinct set of parameter groups that can share a tile, and
// returns the worst peaks. Counting all spread groups on one tile would overstate the need, as
// after spreading they may lie on different tiles. The cycles returned are those of the first set.
std::optional<std::pair<estimate::program::ProgramCycles, MemoryPeaks>> tile_resident_estimate(
    std::span<const MidValueId> inputs, std::span<const MidOperation> operations,
    std::span<const MidValueId> outputs, std::span<const MidValue> values,
    const estimate::mid::StorageMultipliers& copies, const std::set<MidValueId>& spread, std::uint16_t tiles,
    std::uint64_t* interleaved_demand, std::vector<PeakValue>* largest_values,
    estimate::mid::FactsMemos* memos, implementation::ResolutionMemo* resolutions) {
  // A single estimate is enough when nothing is spread. The zero check also protects the modulo by
  // the tile count in the interval computation.
  if (tiles == 0 || spread.empty())
    return estimate::mid::region_estimate(inputs, operations, outputs, values, copies, interleaved_demand,
                                          largest_values, memos, resolutions);
  std::optional<std::pair<estimate::program::ProgramCycles, MemoryPeaks>> worst;
  std::uint64_t worst_demand = 0;
  std::vector<PeakValue> tile_values;
  for (const std::vector<MidValueId>& present : tile_group_sets(values, spread, tiles)) {
    // A group absent from these tiles counts nothing there.
    estimate::mid::StorageMultipliers on_tile = copies;
    for (const MidValue& value : values) {
      // The binary search relies on `present` being sorted. The zero replaces any multiplier the
      // caller gave for that value.
      if (spread.contains(value.storage_group) && !std::ranges::binary_search(present, value.storage_group))
        on_tile.insert_or_assign(value.id, 0);
    }
    std::uint64_t demand = 0;
    auto estimate = estimate::mid::region_estimate(inputs, operations, outputs, values, on_tile, &demand,
                                                   largest_values != nullptr ? &tile_values : nullptr, memos,
                                                   resolutions);
    // One set without an estimate makes the whole answer unknown, since that set might have been
    // the worst. The demand output is not written in this case, though the list of largest values
    // may already have been.
    if (!estimate.has_value()) return std::nullopt;
    worst_demand = std::max(worst_demand, demand);
    if (!worst.has_value()) {
      worst = std::move(estimate);
      if (largest_values != nullptr) *largest_values = std::move(tile_values);
      continue;
    }
    MemoryPeaks& peaks = worst->second;
    const MemoryPeaks& tile = estimate->second;
    // Has to come before the total is raised below, because it compares against the old maximum.
    // The list kept therefore belongs to the set with the largest total, and the earlier set wins
    // a tie.
    if (largest_values != nullptr && tile.total > peaks.total) *largest_values = std::move(tile_values);
    // Each peak is maximised on its own, so the result may combine different tiles: standard 400
    // with total 500 on one set and standard 300 with total 700 on another give 400 and 700. That
    // is an upper bound for each figure, not the state of one tile.
    peaks.standard = std::max(peaks.standard, tile.standard);
    peaks.interleaved = std::max(peaks.interleaved, tile.interleaved);
    peaks.total = std::max(peaks.total, tile.total);
    peaks.exchange_rows = std::max(peaks.exchange_rows, tile.exchange_rows);
    peaks.maximum_standard_allocation =
        std::max(peaks.maximum_standard_allocation, tile.maximum_standard_allocation);
  }
  // The largest demand of any set, to go with the peaks when the caller tests them against the
  // tile memory.
  if (interleaved_demand != nullptr) *interleaved_demand = worst_demand;
  return worst;
}

// Estimates a region as if its parameters had already been spread over the tiles. The values are
// taken by value because the spreading rewrites their offsets, so the caller's table keeps the
// planned ones.
std::optional<std::pair<estimate::program::ProgramCycles, MemoryPeaks>> parameters_resident_estimate(
    std::span<const MidValueId> inputs, std::span<const MidOperation> operations,
    std::span<const MidValueId> outputs, std::vector<MidValue> values,
    const estimate::mid::StorageMultipliers& copies, const graph::ComputeGraph& graph, std::uint16_t tiles,
    std::uint64_t* interleaved_demand, std::vector<PeakValue>* largest_values,
    estimate::mid::FactsMemos* memos, implementation::ResolutionMemo* resolutions) {
  const std::set<graph::ValueId> origins = parameter_origins(graph);
  // The reason for a failed spreading is dropped here: the caller just learns that there is no
  // estimate.
  if (!resident_tile_offsets(values, operations, origins, tiles).has_value()) return std::nullopt;
  return tile_resident_estimate(inputs, operations, outputs, values, copies,
                                ownership::parameter_groups(values, origins), tiles, interleaved_demand,
                                largest_values, memos, resolutions);
}

namespace {

// A parameter moved to other tiles is copied back to the tiles of every computation that reads it, and those
// copies were not in the memory the beam admitted. When they do not fit, every value gets back the tile
// offset it was planned with. Each parameter counts on the tiles it now lies on.
void keep_rotation_within_memory(MidProgram& program, std::span<const std::uint16_t> planned_offsets,
                                 std::span<const MidValueId> input_ids,
                                 const std::set<graph::ValueId>& parameter_origins,
                                 const PipelineConfig& config) {
  // The two lists are matched by index, so the values must not have been added to or reordered
  // since the offsets were recorded.
  bool moved = false;
  for (std::size_t index = 0; index < program.values.size(); ++index)
    moved = moved || program.values[index].tile_offset != planned_offsets[index];
  // When every value kept its tiles, the plan is still the one the beam admitted and needs no
  // second check.
  if (!moved) return;
  std::uint64_t interleaved_demand = 0;
  auto estimate = estimate::mid::region_estimate(input_ids, program.operations, program.outputs,
                                                 program.values, {}, &interleaved_demand);
  // This first test counts every parameter on every tile, which is the stricter view and takes one
  // estimate. Passing it settles the matter without estimating each set of groups.
  if (estimate.has_value() && fits_tile_memory(estimate->second, interleaved_demand, config)) return;
  // Counted on every tile it does not fit; counted where each parameter lies it may.
  estimate = tile_resident_estimate(input_ids, program.operations, program.outputs, program.values, {},
                                    ownership::parameter_groups(program.values, parameter_origins),
                                    program.tile_count, &interleaved_demand);
  // A missing estimate counts as not fitting, so the parameters then go back to their planned
  // tiles.
  if (estimate.has_value() && fits_tile_memory(estimate->second, interleaved_demand, config)) return;
  ZEL_LOG_INFO("zel_codegen::mid::planner", "kept parameters on their planned tiles",
               ZEL_FIELD(interleaved_demand, interleaved_demand),
               ZEL_FIELD_DEBUG(rotated_peaks, estimate.has_value() ? estimate->second : no_estimate_peaks()));
  // All values are put back and not just some parameters, so the offsets are again exactly the
  // combination that the beam planned.
  for (std::size_t index = 0; index < program.values.size(); ++index)
    program.values[index].tile_offset = planned_offsets[index];
}

// The tile counts of the branch's operation results.
std::set<std::uint16_t> active_tile_counts(const BeamBranch& branch) {
  std::set<std::uint16_t> counts;
  for (const MidOperation& operation : branch.operations) {
    // Takes the first result as representative of the operation. Operations without results have
    // no tile count to report and must be skipped before front() is called.
    if (!operation.results.empty()) {
      counts.insert(branch.state.get(operation.results.front()).tensor_type.format.layout.tiling.tile_count);
    }
  }
  return counts;
}

// The padding group counts above one of the branch's operation results.
std::set<std::uint16_t> padding_group_counts(const BeamBranch& branch) {
  std::set<std::uint16_t> counts;
  for (const MidOperation& operation : branch.operations) {
    for (const MidValueId result : operation.results) {
      for (const auto& axis : branch.state.get(result).tensor_type.format.layout.tiling.axes) {
        // A count of 1 is left out, so an empty set means that no result is padded in more than
        // one group.
        if (axis.padding_groups > 1) counts.insert(axis.padding_groups);
      }
    }
  }
  return counts;
}

std::vector<std::optional<graph::OperationId>> conversion_sources(const BeamBranch& branch) {
  std::vector<std::optional<graph::OperationId>> sources;
  for (const MidOperation& operation : branch.operations) {
    // One entry per conversion, in program order and with repeats kept, so an operation that
    // needed two conversions shows up twice. A conversion without a source operation appears as an
    // empty entry.
    if (operation.conversion_plan() != nullptr) sources.push_back(operation.source);
  }
  return sources;
}

// Per operator: source, dispatch, input layouts, output layout, cycles and exchange cycles.
std::vector<std::tuple<std::optional<graph::OperationId>, operator_::OperatorDispatch,
                       std::vector<layout::Layout>, layout::Layout, std::uint64_t, std::uint64_t>>
plan_details(const BeamBranch& branch) {
  std::vector<std::tuple<std::optional<graph::OperationId>, operator_::OperatorDispatch,
                         std::vector<layout::Layout>, layout::Layout, std::uint64_t, std::uint64_t>>
      plans;
  for (const MidOperation& operation : branch.operations) {
    const operator_::OperatorPlan* plan = operation.operator_plan();
    // Operations of other kinds, such as conversions, carry no operator plan and are left to the
    // other listing.
    if (plan == nullptr) continue;
    std::vector<layout::Layout> layouts;
    for (const auto& requirement : plan->requirements.inputs) layouts.push_back(requirement.format.layout);
    plans.emplace_back(operation.source, plan->dispatch, std::move(layouts),
                       plan->requirements.output.format.layout, operation.estimated_cycles,
                       operation.estimated_exchange_cycles);
  }
  return plans;
}

// Per conversion: source, input layout, output layout, cycles and exchange cycles.
std::vector<std::tuple<std::optional<graph::OperationId>, layout::Layout, layout::Layout, std::uint64_t,
                       std::uint64_t>>
conversion_details(const BeamBranch& branch) {
  std::vector<std::tuple<std::optional<graph::OperationId>, layout::Layout, layout::Layout, std::uint64_t,
                         std::uint64_t>>
      conversions;
  for (const MidOperation& operation : branch.operations) {
    const operator_::ConversionPlan* plan = operation.conversion_plan();
    if (plan == nullptr) continue;
    conversions.emplace_back(operation.source, plan->input.format.layout, plan->output.format.layout,
                             operation.estimated_cycles, operation.estimated_exchange_cycles);
  }
  return conversions;
}

// Writes two events with the same finalist number: a summary at info level and the full list of
// plans and conversions at debug level. It reads the branch's values and operations, so it has to
// run before they are moved into the program.
void log_finalist(const BeamBranch& branch, std::size_t finalist, const BranchEstimate& estimate) {
  ZEL_LOG_INFO("zel_codegen::mid::planner", "retained operator-plan finalist", ZEL_FIELD(finalist, finalist),
               ZEL_FIELD(values, branch.state.values.size()), ZEL_FIELD(operations, branch.operations.size()),
               ZEL_FIELD(estimated_cycles, estimate.cycles.total),
               ZEL_FIELD(estimated_exchange_cycles, estimate.cycles.exchange),
               ZEL_FIELD(exchange_row_bytes, estimate.peaks.exchange_rows),
               ZEL_FIELD(peak_standard_bytes, estimate.peaks.standard),
               ZEL_FIELD(peak_interleaved_bytes, estimate.peaks.interleaved),
               ZEL_FIELD(peak_total_bytes, estimate.peaks.total),
               ZEL_FIELD(maximum_standard_allocation_bytes, estimate.peaks.maximum_standard_allocation),
               ZEL_FIELD_DEBUG(active_tile_counts, active_tile_counts(branch)),
               ZEL_FIELD_DEBUG(padding_group_counts, padding_group_counts(branch)),
               ZEL_FIELD_DEBUG(conversion_sources, conversion_sources(branch)));
  ZEL_LOG_DEBUG("zel_codegen::mid::planner", "retained operator-plan details", ZEL_FIELD(finalist, finalist),
                ZEL_FIELD_DEBUG(plans, plan_details(branch)),
                ZEL_FIELD_DEBUG(conversions, conversion_details(branch)));
}

}  // namespace

// Turns one beam branch into a finished program. The branch is taken by value because its value
// and operation tables are moved out. Everything that has to be read from the branch comes first,
// then the program is filled, and last the parameters are spread and, if memory demands it, put
// back.
std::expected<MidProgram, LoweringError> finalist_program(BeamBranch branch, std::size_t finalist,
                                                          const graph::ComputeGraph& graph,
                                                          const PipelineConfig& config,
                                                          std::span<const MidInput> inputs,
                                                          std::span<const MidValueId> input_ids) {
  std::vector<MidValueId> outputs;
  outputs.reserve(graph.outputs().size());
  for (const graph::ValueId output : graph.outputs()) {
    // Outputs follow the order of the graph's outputs, each mapped to the planned value that now
    // stands for it. An output the branch has no value for fails the finalist, and through the
    // driver the whole run.
    const auto found = branch.values.find(output);
    if (found == branch.values.end())
      return std::unexpected(LoweringError{LoweringError::UnknownValue{output}});
    outputs.push_back(found->second);
  }
  const BranchEstimate estimate = finalist_estimate(branch, input_ids, outputs);
  // Asked here and kept in a flag, because the branch has lost its operations by the time the
  // answer is used.
  const bool pinned = holds_pinned_gemm(branch, config);
  log_finalist(branch, finalist, estimate);

  MidProgram program;
  program.tile_count = config.tile_count;
  program.inputs.assign(inputs.begin(), inputs.end());
  program.values = std::move(branch.state.values).take();
  program.operations = std::move(branch.operations).take();
  program.outputs = std::move(outputs);
  // Cycles and peaks are those of the branch as planned; the spreading of parameters below does
  // not update them.
  program.estimated_cycles = estimate.cycles.total;
  program.estimated_exchange_cycles = estimate.cycles.exchange;
  program.peak_memory = estimate.peaks;
  // The events above report the program as the beam left it, before parameters are spread over the tiles.
  std::vector<std::uint16_t> planned_offsets;
  planned_offsets.reserve(program.values.size());
  // Recorded before the spreading, as these offsets are what the memory check compares with and
  // falls back to.
  for (const MidValue& value : program.values) planned_offsets.push_back(value.tile_offset);
  const std::set<graph::ValueId> origins = parameter_origins(graph);
  // Changes the program's values directly. The tile count must already be set on the program, and
  // the operations must be in place for the search of repeats.
  ZEL_TRY_VOID(resident_tile_offsets(program.values, program.operations, origins, program.tile_count));
  // A caller-pinned GEMM keeps its branch whatever its memory, and so its rotation.
  if (!pinned) keep_rotation_within_memory(program, planned_offsets, input_ids, origins, config);
  return program;
}

}  // namespace zel_codegen::mid::planner
