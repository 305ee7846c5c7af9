// The mid-level program: values, operations and regions of a planned graph. This header holds only the value
// id, which the operator vocabulary needs; the program model, `PipelineConfig` and `LoweringError` are declared
// in mid/program.hpp, which includes the operator vocabulary.
#pragma once

#include "zel_platform/id.hpp"

namespace zel_codegen::mid {

// The position of a value in its program's (or implementation's) value table.
ZEL_ID(MidValueId);

}  // namespace zel_codegen::mid
