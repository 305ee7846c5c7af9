/*
 * Prices a plan by comparing its multiply precision with the parity of a column count.
 * `plan_cycles` finds that count as the last extent of the implementation's first output and
 * passes it to `column_parity_cycles`, which also works alone when the count is already known.
 * Nothing is stored between calls, so their order does not matter.
 */
#include "zel_codegen/mid/tests/cost.hpp"

namespace zel_codegen::mid::tests {

std::uint64_t column_parity_cycles(const operator_::OperatorPlan& plan, std::uint32_t columns) {
  const auto* gemm = plan.operator_.get_if<operator_::MidOperator::Gemm>();
  if (gemm == nullptr) return 0;
  // Both branches build a full `Precision`, because the conditional operator needs a common type.
  const layout::Precision parity = columns % 2 == 0 ? layout::Precision{layout::Precision::F16{}}
                                                    : layout::Precision{layout::Precision::F32{}};
  return gemm->multiply == parity ? 0 : 1;
}

std::uint64_t ColumnParityCost::plan_cycles(const operator_::OperatorPlan& plan,
                                            const MidProgram& implementation) const {
  // A missing output, an index past the value list and a shape without axes all cost 0, which
  // keeps the lookups below in range.
  if (implementation.outputs.empty()) return 0;
  const std::size_t output = implementation.outputs.front().index();
  if (output >= implementation.values.size()) return 0;
  const graph::TensorShape& shape = implementation.values[output].tensor_type.shape;
  if (shape.rank() == 0) return 0;
  return column_parity_cycles(plan, shape[shape.rank() - 1]);
}

estimate::cycles::RearrangementCost ColumnParityCost::rearrangement_cost(const graph::TensorShape&,
                                                                         const layout::Precision&,
                                                                         operator_::ConversionStrategy,
                                                                         const layout::Layout&,
                                                                         const layout::Layout&) const {
  return {};
}

std::uint64_t ColumnParityCost::cast_cycles(const layout::TensorType&, const layout::Precision&) const {
  return 0;
}

}  // namespace zel_codegen::mid::tests
