// Named check of profile instrumentation: a one-tile repeat compiled from the graph to a finalized tile
// program and profiled.
#include "zel_platform/check.hpp"

namespace zel_codegen::package::profile {

ZEL_CHECK_IGNORED(package::profile::tests, repeat_profiles_first_iteration_and_aggregates_remainder,
                  "needs expansion, exchange lowering and tile-program lowering, which are not built yet") {}

}  // namespace zel_codegen::package::profile
