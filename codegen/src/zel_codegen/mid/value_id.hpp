// The id of a mid-level value, on its own so that the operator vocabulary can name values without the
// program model (which in turn holds operator plans).
#pragma once

#include "zel_platform/id.hpp"

namespace zel_codegen::mid {

// The position of a value in its program's (or implementation's) value table.
ZEL_ID(MidValueId);

}  // namespace zel_codegen::mid
