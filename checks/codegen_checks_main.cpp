// The code generator's self-check executable: runs the table of named checks.
#include "zel_platform/check.hpp"

int main(int argc, char** argv) {
  return zel_platform::check::run_checks_main(argc, argv);
}
