// The template step of plan enumeration (internal to mid/candidates).
#pragma once

#include <vector>

#include "zel_codegen/mid/candidates.hpp"

namespace zel_codegen::mid::candidates::detail {

// Appends the template plans of attention, slice and factor-view operations to `result` (other kinds add
// nothing). False when the enumeration must stop at once: attention with query blocks but no key rows.
[[nodiscard]] bool append_template_plans(const PlanRequest& request,
                                         std::vector<operator_::OperatorPlan>& result);

}  // namespace zel_codegen::mid::candidates::detail
