// Shared helpers of the placement checks and unit tests.
#pragma once

#include <cstdint>
#include <optional>

#include "zel_codegen/place/mod.hpp"

namespace zel_codegen::place::test_support {

// A request with no blocks and no interleaved stride, for steps first..last.
inline AllocationRequest request(MemoryClass memory_class, std::uint32_t bytes, std::uint32_t alignment,
                                 std::uint32_t first, std::uint32_t last, bool separated = false) {
  return {.blocks = {},
          .interleaved_stride = std::nullopt,
          .first = first,
          .last = last,
          .bytes = bytes,
          .alignment = alignment,
          .memory_class = memory_class,
          .separated = separated};
}

}  // namespace zel_codegen::place::test_support
