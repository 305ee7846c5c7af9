// Small helpers shared by the placement sources.
#pragma once

#include <expected>
#include <utility>

#include "zel_codegen/low/graph.hpp"
#include "zel_codegen/place/mod.hpp"

namespace zel_codegen::place::detail {

// `error` as the failure of a placement step.
[[nodiscard]] std::unexpected<PlacementError> fail(auto error) {
  return std::unexpected(PlacementError{std::move(error)});
}

// The memory class that `shard`'s layout asks for.
[[nodiscard]] inline mid::layout::MemoryClass memory_class_of(const low::graph::BlockValue& shard) {
  return shard.tensor_type->format.layout.memory_class;
}

}  // namespace zel_codegen::place::detail
