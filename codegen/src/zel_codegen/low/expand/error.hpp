// The error of tile expansion, on its own so that the copy helpers and the program estimate can return it
// without the tile-graph builder.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zel_codegen/graph.hpp"
#include "zel_codegen/mid/layout.hpp"
#include "zel_codegen/mid/value_id.hpp"
#include "zel_codegen/storage.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::low::expand {

struct ExpansionError {
  struct EmptyTileGroup {
    ZEL_UNIT(EmptyTileGroup)
  };
  struct UnknownValue {
    mid::MidValueId value;
    ZEL_TUPLE(UnknownValue, value)
  };
  struct ResultArity {
    ZEL_UNIT(ResultArity)
  };
  struct InvalidOperatorPlan {
    ZEL_UNIT(InvalidOperatorPlan)
  };
  struct InvalidConversionPlan {
    ZEL_UNIT(InvalidConversionPlan)
  };
  struct InvalidRepeat {
    ZEL_UNIT(InvalidRepeat)
  };
  // The position of the carried value.
  struct RepeatRequiresInPlace {
    std::size_t index = 0;
    ZEL_TUPLE(RepeatRequiresInPlace, index)
  };
  // The position of the iterated input.
  struct InvalidIteratedBlocks {
    std::size_t index = 0;
    ZEL_TUPLE(InvalidIteratedBlocks, index)
  };
  // A tile-graph table outgrew its 32-bit ids, or a shard size left 32 bits.
  struct IdOverflow {
    ZEL_UNIT(IdOverflow)
  };
  // 8-bit data that the operation would move from or to an odd byte: local copies and the exchange move
  // 16-bit units at least, so single bytes cannot travel.
  struct OddByteMove {
    std::optional<zel_codegen::graph::OperationId> operation;
    ZEL_TUPLE(OddByteMove, operation)
  };
  struct Layout {
    mid::layout::LayoutError error;
    ZEL_TUPLE(Layout, error)
  };
  struct Storage {
    storage::StorageError error;
    ZEL_TUPLE(Storage, error)
  };
  std::variant<EmptyTileGroup, UnknownValue, ResultArity, InvalidOperatorPlan, InvalidConversionPlan,
               InvalidRepeat, RepeatRequiresInPlace, InvalidIteratedBlocks, IdOverflow, OddByteMove, Layout,
               Storage>
      value;
  ZEL_UNION(ExpansionError, value)

  // Wraps a storage error (the usual way span failures leave expansion).
  [[nodiscard]] static ExpansionError storage(storage::StorageError error) {
    return ExpansionError{Storage{std::move(error)}};
  }

  void write_display(std::string& out) const;
};

// The `InvalidOperatorPlan` failure, the most common one of the builder's steps.
[[nodiscard]] inline std::unexpected<ExpansionError> invalid_plan() {
  return std::unexpected(ExpansionError{ExpansionError::InvalidOperatorPlan{}});
}

}  // namespace zel_codegen::low::expand
