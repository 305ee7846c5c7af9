// Pieces shared by the sources of the planner and not part of its interface.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zel_codegen/mid/planner.hpp"

namespace zel_codegen::mid::planner::detail {

// The graph values read by `operations[from..]`, with the region's outputs, format pairs and copy keys.
[[nodiscard]] std::set<graph::ValueId> live_values(std::span<const graph::Operation> operations,
                                                   std::size_t from, std::span<const graph::ValueId> outputs,
                                                   const RegionPlanningConstraints& constraints,
                                                   const graph::ComputeGraph& graph);

// The memory filter of one beam step, in beam order: branches that fit or hold a pinned GEMM survive; the
// peaks of the others are appended to `rejected`.
[[nodiscard]] std::vector<BeamBranch> memory_filter(std::vector<std::pair<BeamBranch, MemoryPeaks>> peaks,
                                                    const PipelineConfig& config,
                                                    std::vector<MemoryPeaks>& rejected);

// The final pass over a region's beam: unclaimed deferred prices restored, peaks recomputed after the last
// operation, branches that no longer fit dropped (pinned GEMMs exempt).
[[nodiscard]] std::vector<BeamBranch> final_memory_pass(std::vector<BeamBranch> beam,
                                                        const RegionView& region,
                                                        const PipelineConfig& config,
                                                        const PlanningCost& cost);

// The program estimate a finished region's branch reports: the cached one, else its summed prices with the
// peaks of its region estimate.
[[nodiscard]] BranchEstimate finalist_estimate(const BeamBranch& branch, std::span<const MidValueId> inputs,
                                               std::span<const MidValueId> outputs);

}  // namespace zel_codegen::mid::planner::detail

namespace zel_codegen::mid::planner::detail {

// The program of one chosen branch (finalist number `finalist`), with its estimate and log events.
[[nodiscard]] std::expected<MidProgram, LoweringError> finalist_program(
    BeamBranch branch, std::size_t finalist, const graph::ComputeGraph& graph, const PipelineConfig& config,
    std::span<const MidInput> inputs, std::span<const MidValueId> input_ids);

}  // namespace zel_codegen::mid::planner::detail
