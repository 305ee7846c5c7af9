// The measures by which planning compares alternatives that do the same job: `PlanMetrics` with its Pareto
// test `dominates`, shared by the candidate shortlist and the beam retention, the single-plan tile-memory
// test `plan_fits_operator_memory` used by plan enumeration, and the planner's memory limits. Part of module
// `mid::planner`; a leaf below both the candidate search and the planner, which include it.
#pragma once

#include <cstdint>
#include <span>

#include "zel_codegen/estimate/memory.hpp"
#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/operator.hpp"
#include "zel_codegen/mid/program.hpp"
#include "zel_platform/record.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen::mid::planner {

// The largest per-tile budget planning accepts (0x8F4D0).
inline constexpr std::uint64_t TILE_BUDGET_CAP = zel_platform::ZEL21_TILE_MEMORY_BUDGET;

// The cycles of a plan or operation that has no price (no implementation, or an estimate that fails): the
// 64-bit maximum, so that it ranks behind everything priced and any sum with it saturates there. Not
// `zel_platform::UNPRICEABLE_CYCLES`, which prices a rearrangement that cannot be carried out and stays below
// the maximum so that sums over a plan still order.
inline constexpr std::uint64_t UNPRICED_CYCLES = UINT64_MAX;

// Six measures of one alternative; smaller is better in each, none is weighed against another.
struct PlanMetrics {
  std::uint64_t estimated_cycles = 0;
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;
  std::uint64_t exchange_rows = 0;
  std::uint64_t maximum_standard_allocation = 0;
  ZEL_RECORD(PlanMetrics, estimated_cycles, standard, interleaved, total, exchange_rows,
             maximum_standard_allocation)

  // The measures of an alternative priced at `cycles` with these memory peaks.
  [[nodiscard]] static constexpr PlanMetrics from_peaks(std::uint64_t cycles,
                                                        const estimate::memory::MemoryPeaks& peaks) noexcept {
    return PlanMetrics{cycles,      peaks.standard,      peaks.interleaved,
                       peaks.total, peaks.exchange_rows, peaks.maximum_standard_allocation};
  }
  // The measures of a plan that cannot be implemented: it ranks last by cycles and claims no memory.
  [[nodiscard]] static constexpr PlanMetrics unimplemented() noexcept {
    return PlanMetrics{UNPRICED_CYCLES, 0, 0, 0, 0, 0};
  }

  // How far the largest standard allocation exceeds the interleaved capacity (0 when it fits).
  [[nodiscard]] constexpr std::uint64_t standard_contiguous_overflow() const noexcept {
    return estimate::memory::standard_contiguous_overflow(maximum_standard_allocation);
  }

  // Pareto dominance: no measure larger than `other`'s and not all equal. Irreflexive and asymmetric, so
  // equal vectors survive a Pareto filter side by side.
  [[nodiscard]] constexpr bool dominates(const PlanMetrics& other) const noexcept {
    if (estimated_cycles > other.estimated_cycles || standard > other.standard ||
        interleaved > other.interleaved || total > other.total || exchange_rows > other.exchange_rows ||
        maximum_standard_allocation > other.maximum_standard_allocation) {
      return false;
    }
    return *this != other;
  }
};

// Whether one operator plan fits a tile on its own: with I the largest interleaved operand shard and S the
// largest standard one (operands in the plan's formats over the given shapes; a layout that does not resolve
// counts as all memory), I ≤ the interleaved capacity and I + S + the reserved standard bytes ≤ the budget.
// A coarse bound (no lifetimes); the planner tests the branch's full peak later.
[[nodiscard]] bool plan_fits_operator_memory(const operator_::OperatorPlan& plan,
                                             std::span<const layout::TensorType> input_types,
                                             const graph::TensorShape& output_shape,
                                             const PipelineConfig& config);

}  // namespace zel_codegen::mid::planner
