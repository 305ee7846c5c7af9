// The beam-search planner. For now this module holds only the measures by which alternatives doing the same
// job are compared (`mid/planner/metrics.hpp`).
#pragma once

#include "zel_codegen/mid/planner/metrics.hpp"
