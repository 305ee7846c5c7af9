// The rules of structured repeats in the tile graph: when a carried value can be updated in place by the
// body, and the storage layout the blocks of an iterated input must have. The repeat step itself is
// `TileGraphBuilder::append_repeat` (repeat.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "zel_codegen/mid/program.hpp"

namespace zel_codegen::low::expand::repeat {

// Whether `yielded` occupies the storage of `argument`: it is the argument, or it is produced in place (a
// primitive reusing an input, an operator whose output may alias its inputs) from a value that does. Follows
// at most one producer per body operation, so a malformed body with a producer cycle answers false.
[[nodiscard]] bool value_can_alias(mid::MidValueId yielded, mid::MidValueId argument,
                                   std::span<const mid::MidOperation> body);

// The (alignment, access tail bytes) that the body's readers of `value` demand of its storage; (8, 0) when no
// body operation reads it.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> body_storage_requirement(
    mid::MidValueId value, std::span<const mid::MidOperation> body);

}  // namespace zel_codegen::low::expand::repeat
