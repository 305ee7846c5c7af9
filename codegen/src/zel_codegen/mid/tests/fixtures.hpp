// Assertions that hold a lowered program to its contracts, shared by the named checks and the planner's unit
// tests (check code, not part of the product).
#pragma once

#include <span>

#include "zel_codegen/mid/program.hpp"

namespace zel_codegen::mid::tests {

// Every `Convert` of the list (repeat bodies not entered) changes exactly one visible thing: the precision,
// in place with the local kernel, or the layout. Stops the check at the first violation.
void assert_conversions_are_explicit(std::span<const MidValue> values,
                                     std::span<const MidOperation> operations);

// The operation reads exactly `inputs` (formats, in order) and writes `output`. Stops the check otherwise.
void assert_operator_signature(std::span<const MidValue> values, const MidOperation& operation,
                               std::span<const layout::TensorFormat> inputs,
                               const layout::TensorFormat& output);

}  // namespace zel_codegen::mid::tests
