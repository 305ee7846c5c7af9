// A cost model for checks: every price is 0 except one cycle for a GEMM whose multiply precision does not
// match the parity of its output's column count (F16 for an even count, F32 for an odd one), so the planner's
// choice of GEMM precision is easy to predict. Implementations are the real ones, so memory figures stay
// real.
#pragma once

#include <cstdint>

#include "zel_codegen/estimate/cycles/cost_model.hpp"

namespace zel_codegen::mid::tests {

struct ColumnParityCost final : estimate::cycles::CostModelDefaults {
  // Reads the output shape from the implementation's (single) output value.
  [[nodiscard]] std::uint64_t plan_cycles(const operator_::OperatorPlan& plan,
                                          const MidProgram& implementation) const;
  [[nodiscard]] estimate::cycles::RearrangementCost rearrangement_cost(const graph::TensorShape& shape,
                                                                       const layout::Precision& precision,
                                                                       operator_::ConversionStrategy strategy,
                                                                       const layout::Layout& from,
                                                                       const layout::Layout& to) const;
  [[nodiscard]] std::uint64_t cast_cycles(const layout::TensorType& tensor_type,
                                          const layout::Precision& target) const;
};

static_assert(estimate::cycles::CostModel<ColumnParityCost>);

// The parity price of a GEMM with multiply precision `multiply` and an output of `columns` columns.
[[nodiscard]] std::uint64_t column_parity_cycles(const operator_::OperatorPlan& plan, std::uint32_t columns);

}  // namespace zel_codegen::mid::tests
