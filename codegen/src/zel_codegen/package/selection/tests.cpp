// Named checks of finalist selection with a packaging step of the check's own.
#include "zel_platform/check.hpp"

namespace zel_codegen::package::selection {

ZEL_CHECK_IGNORED(package::selection::tests, package_rejection_does_not_consume_finalist_budget,
                  "needs mid::lower_finalists and exchange lowering of placed programs, not built yet") {}

ZEL_CHECK_IGNORED(package::selection::tests, infeasible_extra_finalist_does_not_discard_a_valid_program,
                  "needs mid::lower_finalists and exchange lowering of placed programs, not built yet") {}

}  // namespace zel_codegen::package::selection
