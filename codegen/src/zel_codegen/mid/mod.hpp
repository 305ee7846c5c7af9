// The mid-level program: values, operations and regions of a planned graph.
#pragma once

#include "zel_platform/id.hpp"

namespace zel_codegen::mid {

// The position of a value in its program's (or implementation's) value table.
ZEL_ID(MidValueId);

}  // namespace zel_codegen::mid
