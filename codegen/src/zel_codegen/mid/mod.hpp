// The mid-level program: values, operations and regions of a planned graph, its configuration and its
// errors. The model itself is declared in mid/program.hpp and the value id in mid/value_id.hpp.
#pragma once

#include "zel_codegen/mid/program.hpp"
#include "zel_codegen/mid/value_id.hpp"
