/*
 * Turns placement errors into text. The display form visits the variant and appends one sentence
 * for the alternative it holds, while a storage error writes its own display text instead. The
 * debug form is spelled out here for the out-of-memory case alone. Both append to the caller's
 * string and leave what it already holds.
 */
#include "zel_codegen/place/error.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "zel_platform/text.hpp"

namespace zel_codegen::place {

// Written by hand because the output labels the `memory_class` field `class`, a C++ keyword that
// cannot name a member. Doubled braces print as single ones.
void PlacementError::OutOfMemory::write_debug(std::string& out) const {
  out += fmt::format("OutOfMemory {{ tile: {}, class: {}, bytes: {} }}", tile,
                     zel_platform::debug_string(memory_class), bytes);
}

void PlacementError::write_display(std::string& out) const {
  std::visit(
      [&out](const auto& error) {
        using E = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<E, Storage>) {
          zel_platform::write_display(out, error.error);
        } else if constexpr (std::is_same_v<E, InvalidAlias>) {
          out += fmt::format("shard {} refers to an invalid alias", error.shard);
        } else if constexpr (std::is_same_v<E, IncompatibleAlias>) {
          out += "alias group crosses tile or memory-class boundaries";
        } else if constexpr (std::is_same_v<E, IteratedOverlap>) {
          out += "repeat iterated placement constraints overlap incompatibly";
        } else if constexpr (std::is_same_v<E, IteratedStride>) {
          out += "repeat iterated block is smaller than its required allocation";
        } else if constexpr (std::is_same_v<E, OutOfMemory>) {
          out += fmt::format("tile {} has insufficient {} SRAM for {} bytes", error.tile,
                             zel_platform::debug_string(error.memory_class), error.bytes);
        } else if constexpr (std::is_same_v<E, Overflow>) {
          out += "placement arithmetic overflowed";
        } else {
          // A new alternative without its own branch lands here and stops the build.
          static_assert(std::is_same_v<E, Invariant>);
          out += "placement invariant failed: ";
          out += error.message;
        }
      },
      value);
}

}  // namespace zel_codegen::place
