// Fixtures of the emission checks, shared with the emission unit tests.
#pragma once

#include "zel_codegen/lib.hpp"

namespace zel_codegen::tests {

// The runtime symbol table of the emission checks: six runtime helpers and the kernel "gemm", built afresh.
[[nodiscard]] inline SymbolTable symbols() {
  return SymbolTable{
      {"zel_stack_static_worker_barrier", 0x50000},
      {"zel_stack_static_complete", 0x50004},
      {"zel_stack_static_host_run", 0x50008},
      {"zel_stack_static_repeat_call", 0x5000C},
      {"zel_stack_static_sample_cycle", 0x50010},
      {"zel_stack_static_patch_word", 0x50014},
      {"gemm", 0x51000},
  };
}

}  // namespace zel_codegen::tests
