// The error of tile memory placement, on its own so that the stages wrapping it need not include the
// placement itself.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::place {

struct PlacementError {
  struct Storage {
    storage::StorageError error;
    ZEL_TUPLE(Storage, error)
  };
  struct InvalidAlias {
    std::uint32_t shard = 0;
    ZEL_TUPLE(InvalidAlias, shard)
  };
  struct IncompatibleAlias {
    ZEL_UNIT(IncompatibleAlias)
  };
  struct IteratedOverlap {
    ZEL_UNIT(IteratedOverlap)
  };
  struct IteratedStride {
    ZEL_UNIT(IteratedStride)
  };
  struct OutOfMemory {
    std::uint16_t tile = 0;
    mid::layout::MemoryClass memory_class = mid::layout::MemoryClass::Zel21Standard;  // shown as `class`
    std::uint32_t bytes = 0;
    ZEL_RECORD(OutOfMemory, tile, memory_class, bytes)
    void write_debug(std::string& out) const;
  };
  struct Overflow {
    ZEL_UNIT(Overflow)
  };
  // A placement that breaks a rule of the analyses, as `validate_placement` finds it.
  struct Invariant {
    std::string message;
    ZEL_TUPLE(Invariant, message)
  };
  std::variant<Storage, InvalidAlias, IncompatibleAlias, IteratedOverlap, IteratedStride, OutOfMemory,
               Overflow, Invariant>
      value;
  ZEL_UNION(PlacementError, value)

  void write_display(std::string& out) const;
};

}  // namespace zel_codegen::place
