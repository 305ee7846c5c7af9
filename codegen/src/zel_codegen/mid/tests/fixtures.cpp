/*
 * Checks lowered operations against the types of the values they read and write. Both assertions
 * resolve value ids through `type_of`, which treats an id as a position in the value list, so the
 * list passed in must be the one the operations were built with.
 */
#include "zel_codegen/mid/tests/fixtures.hpp"

#include "zel_platform/check.hpp"

namespace zel_codegen::mid::tests {

namespace {

// The bounds are tested before indexing; the returned reference points into the caller's list.
const layout::TensorType& type_of(std::span<const MidValue> values, MidValueId id) {
  ZEL_ASSERT(id.index() < values.size(), "value id {} outside the value list", id.value);
  return values[id.index()].tensor_type;
}

}  // namespace

void assert_conversions_are_explicit(std::span<const MidValue> values,
                                     std::span<const MidOperation> operations) {
  for (const MidOperation& operation : operations) {
    // Operations with several inputs or results, and those without a conversion plan, are passed
    // over without complaint.
    if (operation.inputs.size() != 1 || operation.results.size() != 1) continue;
    const operator_::ConversionPlan* plan = operation.conversion_plan();
    if (plan == nullptr) continue;
    const layout::TensorType& source = type_of(values, operation.inputs.front());
    const layout::TensorType& target = type_of(values, operation.results.front());
    ZEL_ASSERT_EQ(plan->input.format, source.format);
    ZEL_ASSERT_EQ(plan->output.format, target.format);
    ZEL_ASSERT_EQ(source.shape, target.shape);
    // With equal precisions the layout has to differ, so a conversion that changes nothing fails;
    // with different precisions the layout has to stay, so one that changes both fails.
    if (source.format.precision == target.format.precision) {
      ZEL_ASSERT_NE(source.format.layout, target.format.layout);
    } else {
      // A cast into the 8-bit cast layout (a raised shard padding) would fail here; no planned graph takes
      // that path with a layout change, and the rule stays strict.
      ZEL_ASSERT_EQ(source.format.layout, target.format.layout);
      ZEL_ASSERT_EQ(plan->strategy, operator_::ConversionStrategy::LocalKernel);
    }
  }
}

void assert_operator_signature(std::span<const MidValue> values, const MidOperation& operation,
                               std::span<const layout::TensorFormat> inputs,
                               const layout::TensorFormat& output) {
  // Comparing the counts first keeps the indexing below in range.
  ZEL_ASSERT_EQ(operation.inputs.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i)
    ZEL_ASSERT_EQ(type_of(values, operation.inputs[i]).format, inputs[i]);
  ZEL_ASSERT(!operation.results.empty(), "operation without result");
  ZEL_ASSERT_EQ(type_of(values, operation.results.front()).format, output);
}

}  // namespace zel_codegen::mid::tests
