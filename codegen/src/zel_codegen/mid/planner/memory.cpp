// Memory peaks of branches, the memory test and filter, and the final pass of a region.
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "zel_codegen/estimate/mid_region.hpp"
#include "zel_codegen/mid/planner.hpp"
#include "zel_codegen/mid/planner/detail.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_codegen::mid::planner {

MemoryPeaks no_estimate_peaks() noexcept {
  return MemoryPeaks{UINT64_MAX, UINT64_MAX, UINT64_MAX, 0, 0};
}

estimate::mid::StorageMultipliers resident_copies(const RegionPlanningConstraints& constraints,
                                                  const GraphValueMap& values) {
  estimate::mid::StorageMultipliers copies;
  for (const auto& [origin, count] : constraints.allocation_copies) {
    if (const auto found = values.find(origin); found != values.end()) copies.emplace(found->second, count);
  }
  return copies;
}

LastReads last_reads(std::span<const graph::Operation> operations, const graph::ComputeGraph& graph) {
  LastReads reads;
  for (std::size_t index = 0; index < operations.size(); ++index) {
    for (const graph::ValueId v : operation_graph_inputs(operations[index], graph))
      reads.emplace_back(v, index);
  }
  // By graph value, the last reader first among equal ones.
  std::sort(reads.begin(), reads.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (a.first == b.first && a.second > b.second);
  });
  reads.erase(std::unique(reads.begin(), reads.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              reads.end());
  return reads;
}

namespace {

// The estimate of the branch's program after operation `index` of the region: the values that later
// operations read or the region yields are kept, and parameters not yet read count as foreseen.
std::optional<std::pair<estimate::program::ProgramCycles, MemoryPeaks>> branch_region_estimate(
    const BeamBranch& branch, const RegionView& region, std::size_t index, std::uint64_t* interleaved_demand,
    std::vector<PeakValue>* largest_values, BranchEstimate* planned = nullptr) {
  if (index >= region.operations.size()) zel_platform::unreachable("operation index outside the region");
  LastReads made;
  if (region.last_reads == nullptr) made = last_reads(region.operations, *region.graph);
  const LastReads& reads = region.last_reads != nullptr ? *region.last_reads : made;
  // The graph values read after `index` and those the region yields, ascending.
  std::vector<graph::ValueId> live(region.outputs.begin(), region.outputs.end());
  for (const auto& [v, last] : reads) {
    if (last > index) live.push_back(v);
  }
  std::sort(live.begin(), live.end());
  live.erase(std::unique(live.begin(), live.end()), live.end());
  std::vector<MidValueId> outputs;
  std::vector<MidValueId> read_later;
  for (const graph::ValueId v : live) {
    const auto found = branch.values.find(v);
    if (found == branch.values.end()) continue;
    outputs.push_back(found->second);
    const auto read =
        std::lower_bound(reads.begin(), reads.end(), v,
                         [](const auto& entry, graph::ValueId key) { return entry.first < key; });
    if (read != reads.end() && read->first == v && read->second > index) read_later.push_back(found->second);
  }
  std::sort(read_later.begin(), read_later.end());
  const estimate::mid::StorageMultipliers once;
  const estimate::mid::StorageMultipliers& copies =
      region.resident_copies != nullptr ? *region.resident_copies : once;
  // The estimate takes a table of its own, with room for the internal values that resolution adds: a table
  // made to measure would be moved whole when resolution grows it. It lies in a program that an earlier
  // estimate of the thread left when there is one, whose tables the estimate writes over.
  std::size_t room = branch.state.values.size();
  for (const MidOperation& operation : branch.operations) {
    const auto* op = operation.kind.get_if<MidOperationKind::Operator>();
    if (op != nullptr && op->implementation != nullptr) room += op->implementation->values.size();
  }
  std::unique_ptr<MidProgram> program =
      region.facts_memos != nullptr ? region.facts_memos->spare_program() : nullptr;
  if (program == nullptr) program = std::make_unique<MidProgram>();
  std::vector<MidValue>& values = program->values;
  values.clear();
  values.reserve(room);
  const std::span<const MidValue> foreseen = values_as_foreseen(branch, read_later, values);
  // The copy made for the foreseen values when there is one, else a copy of the branch's table in its room.
  if (foreseen.data() != values.data()) values.assign(foreseen.begin(), foreseen.end());
  // At a repeat step, whose repeat holds its iterated parameters once per iteration, each parameter counts on
  // the tiles that ownership gives it rather than all on the same ones.
  if (region.tile_count != 0 && region.graph != nullptr &&
      std::holds_alternative<graph::OperationKind::Repeat>(region.operations[index].kind.kind)) {
    std::vector<MidValue> taken = std::move(values);
    if (region.facts_memos != nullptr) region.facts_memos->keep(std::move(program));
    std::vector<MidOperation> scratch;
    const std::span<const MidOperation> operations = branch.operations.view(scratch);
    if (planned != nullptr) {
      const auto as_planned = estimate::mid::region_estimate(region.entry_values, operations, outputs, taken,
                                                             copies, &planned->planned_demand, nullptr,
                                                             region.facts_memos, region.resolutions);
      if (as_planned.has_value()) planned->planned_peaks = as_planned->second;
    }
    return parameters_resident_estimate(region.entry_values, operations, outputs, std::move(taken), copies,
                                        *region.graph, region.tile_count, interleaved_demand, largest_values,
                                        region.facts_memos, region.resolutions);
  }
  // Resolved where the branch's operations lie: every step estimates every kept branch, whose operations
  // are mostly those of the branches it was made from.
  std::vector<const MidOperation*> addresses;
  return estimate::mid::region_estimate(region.entry_values, branch.operations.addresses(addresses), outputs,
                                        std::move(program), copies, interleaved_demand, largest_values,
                                        region.facts_memos, region.resolutions);
}

}  // namespace

MemoryPeaks beam_memory_peak(const PlanningCost& cost, const BeamBranch& branch, const RegionView& region,
                             std::size_t index) {
  if (index >= region.operations.size()) zel_platform::unreachable("operation index outside the region");
  const std::optional<BranchEstimate>& stored =
      branch.estimate.get_or_init([&]() -> std::optional<BranchEstimate> {
        std::uint64_t interleaved_demand = 0;
        BranchEstimate planned;
        const auto estimate =
            branch_region_estimate(branch, region, index, &interleaved_demand, nullptr, &planned);
        if (!estimate.has_value()) return std::nullopt;
        return BranchEstimate{estimate->first,    estimate->second,      cost.prices_like_program_estimate(),
                              interleaved_demand, planned.planned_peaks, planned.planned_demand};
      });
  return stored.has_value() ? stored->peaks : no_estimate_peaks();
}

std::vector<PeakValue> peak_breakdown(const BeamBranch& branch, const RegionView& region, std::size_t index) {
  std::uint64_t interleaved_demand = 0;
  std::vector<PeakValue> largest_values;
  if (!branch_region_estimate(branch, region, index, &interleaved_demand, &largest_values).has_value())
    return {};
  return largest_values;
}

namespace {

// The bytes tested against the budget: the total less exchange tables, plus the reservation.
std::uint64_t budgeted_bytes(const MemoryPeaks& peaks, const PipelineConfig& config) noexcept {
  using zel_platform::saturating::add;
  using zel_platform::saturating::sub;
  return add(sub(peaks.total, peaks.exchange_rows), config.standard_reservation);
}

std::uint64_t tile_budget(const PipelineConfig& config) noexcept {
  return std::min(config.tile_memory, TILE_BUDGET_CAP);
}

}  // namespace

bool branch_fits_memory(const MemoryPeaks& peaks, const PipelineConfig& config) noexcept {
  return peaks.interleaved <= zel_platform::ZEL21_INTERLEAVED_CAPACITY &&
         budgeted_bytes(peaks, config) <= tile_budget(config) &&
         peaks.maximum_standard_allocation <= zel_platform::ZEL21_INTERLEAVED_CAPACITY;
}

std::uint64_t spare_tile_memory(const MemoryPeaks& peaks, const PipelineConfig& config) noexcept {
  return zel_platform::saturating::sub(tile_budget(config), budgeted_bytes(peaks, config));
}

bool fits_tile_memory(const MemoryPeaks& peaks, std::uint64_t interleaved_demand,
                      const PipelineConfig& config) noexcept {
  return branch_fits_memory(peaks, config) && interleaved_demand <= zel_platform::ZEL21_INTERLEAVED_CAPACITY;
}

bool holds_pinned_gemm(const BeamBranch& branch, const PipelineConfig& config) noexcept {
  if (config.gemm_plan_constraints.empty()) return false;
  return std::any_of(branch.operations.begin(), branch.operations.end(), [&](const MidOperation& operation) {
    return operation.source.has_value() &&
           std::any_of(config.gemm_plan_constraints.begin(), config.gemm_plan_constraints.end(),
                       [&](const GemmPlanConstraint& pin) {
                         return pin.source_operation == operation.source->value;
                       });
  });
}

LoweringError insufficient_memory(graph::OperationId operation, std::span<const RejectedPeak> rejected,
                                  const PipelineConfig& config, const PeakBreakdown& breakdown) {
  if (rejected.empty()) zel_platform::unreachable("no rejected peak to report");
  const auto key = [](const RejectedPeak& r) {
    return std::tuple(r.peaks.total, r.peaks.interleaved, r.peaks.standard);
  };
  const RejectedPeak* smallest = &rejected.front();
  for (const RejectedPeak& peak : rejected) {
    if (key(peak) < key(*smallest)) smallest = &peak;
  }
  const MemoryPeaks& peaks = smallest->peaks;
  return LoweringError{LoweringError::InsufficientMemory{
      operation, peaks.standard, config.standard_reservation, peaks.exchange_rows, peaks.interleaved,
      peaks.total, peaks.standard_contiguous_overflow(), breakdown(smallest->branch)}};
}

namespace {

// The interleaved demand of the branch's estimate (0 while it has none: its peaks decide then).
std::uint64_t interleaved_demand(const BeamBranch& branch) noexcept {
  const BranchEstimate* estimate = branch.cached_estimate();
  return estimate == nullptr ? 0 : estimate->interleaved_demand;
}

}  // namespace

std::vector<BeamBranch> memory_filter(std::vector<std::pair<BeamBranch, MemoryPeaks>> peaks,
                                      const PipelineConfig& config, std::vector<RejectedPeak>& rejected) {
  std::vector<BeamBranch> survivors;
  survivors.reserve(peaks.size());
  for (auto& [branch, peak] : peaks) {
    const std::uint64_t demand = interleaved_demand(branch);
    if (fits_tile_memory(peak, demand, config) || holds_pinned_gemm(branch, config)) {
      survivors.push_back(std::move(branch));
    } else {
      // Interleaved memory as placement fills it: with the standard storage it must take.
      MemoryPeaks shown = peak;
      shown.interleaved = std::max(shown.interleaved, demand);
      rejected.push_back(RejectedPeak{shown, std::move(branch)});
    }
  }
  return survivors;
}

std::vector<BeamBranch> final_memory_pass(std::vector<BeamBranch> beam, const RegionView& region,
                                          const PipelineConfig& config, const PlanningCost& cost) {
  std::vector<BeamBranch> survivors;
  survivors.reserve(beam.size());
  for (BeamBranch& branch : beam) {
    if (restore_unclaimed_deferred_costs(branch.operations.unshared())) branch.estimate = EstimateCell{};
    branch.operations.freeze();
    branch.memory = beam_memory_peak(cost, branch, region, region.operations.size() - 1);
    if (fits_tile_memory(branch.memory, interleaved_demand(branch), config) ||
        holds_pinned_gemm(branch, config)) {
      survivors.push_back(std::move(branch));
    }
  }
  return survivors;
}

}  // namespace zel_codegen::mid::planner
