// Self-check of the cost model: an element-wise operator spread over tiles never costs more than on one tile.
#include <cstdint>
#include <limits>

#include "zel_codegen/mid/implementation/mod.hpp"
#include "zel_platform/check.hpp"
#include "zel_platform/check_rng.hpp"

namespace zel_codegen::estimate::cycles::tests {

namespace {

using mid::layout::AxisTiling;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Padding;
using mid::layout::Precision;
using mid::layout::TensorAxis;
using mid::layout::TensorFormat;
using mid::layout::TensorTiling;
using mid::layout::TensorType;
using mid::operator_::MidOperator;
using mid::operator_::OperandRequirement;
using mid::operator_::OperatorDispatch;
using mid::operator_::OperatorPlan;
using mid::operator_::OutputAliasing;
using mid::operator_::StorageRequirements;
using mid::operator_::TileKernelSpec;

// Half-precision rows split over `tiles` tiles.
TensorType rows_over(std::uint16_t tiles, std::uint32_t rows, std::uint32_t columns) {
  // The split axis is the second from the end, the row axis of this two-axis shape. Callers pass a
  // row count that is a multiple of the tile count, so the tiles get equal runs of whole rows;
  // keep that when changing the draws.
  const AxisTiling split{TensorAxis::from_end(2), tiles, 1, 1, 1, 1, Padding::Reject, std::nullopt};
  return TensorType{graph::TensorShape{rows, columns},
                    TensorFormat{Precision{Precision::F16{}},
                                 Layout{ElementOrder{ElementOrder::RowMajor{}},
                                        TensorTiling{tiles, 1, {split}}, MemoryClass::Zel21Standard}}};
}

// The kernel is Gelu whichever operator is passed, with a single operand whose format also serves
// the output, so the two sides of a comparison differ only in their tiling.
OperatorPlan gelu_kernel_plan(const MidOperator& operator_, const TensorType& type) {
  const OperandRequirement operand{type.format, 8, 0};
  return OperatorPlan{
      operator_, OperatorDispatch{OperatorDispatch::Pointwise{TileKernelSpec{TileKernelSpec::Gelu{}}}},
      StorageRequirements{{operand}, operand, OutputAliasing{OutputAliasing::Fresh{}}, {}}, std::nullopt};
}

}  // namespace

ZEL_CHECK(estimate::cycles::tests, randomized_pointwise_costs_track_spatial_work_per_tile) {
  zel_platform::CheckRng rng(0x706F696E74776973);
  for (int number = 0; number < 32; ++number) {
    // The shift gives a power of two from 2 to 64, so the spread layout never falls back to the
    // one-tile case it is compared with.
    const auto tiles = static_cast<std::uint16_t>(1U << rng.uniform_inclusive(1U, 6U));
    // Each tile holds 1 to 8 whole rows: 8 tiles with a draw of 3 give 24 rows.
    const std::uint32_t rows = tiles * rng.uniform_inclusive(1U, 8U);
    // The added one keeps a draw of zero from making an empty tensor; the narrowest is 16 columns.
    const std::uint32_t columns = 16 * (rng.uniform(0U, 16U) + 1);
    const TensorType spread = rows_over(tiles, rows, columns);
    const TensorType single = rows_over(1, rows, columns);
    for (const MidOperator& operator_ : {MidOperator{MidOperator::Gelu{}}, MidOperator{MidOperator::Add{}}}) {
      const auto spread_program =
          mid::implementation::implement(gelu_kernel_plan(operator_, spread), std::span(&spread, 1), spread);
      // A spread plan that cannot be implemented counts as the largest possible cost, so it fails
      // the comparison below instead of being skipped.
      const std::uint64_t spread_cycles =
          spread_program ? spread_program->estimated_cycles : std::numeric_limits<std::uint64_t>::max();
      const auto single_program =
          mid::implementation::implement(gelu_kernel_plan(operator_, single), std::span(&single, 1), single);
      // Without a one-tile program there is no cost to compare with, and the case passes.
      if (single_program) ZEL_ASSERT(spread_cycles <= single_program->estimated_cycles, "case {}", number);
    }
  }
}

}  // namespace zel_codegen::estimate::cycles::tests
