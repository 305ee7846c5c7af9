/*
 * Turns an expansion error into readable text by visiting its variant and appending the message of
 * the alternative it holds. Alternatives that carry a value, a position, an operation or a nested
 * error put it into the message; the others append fixed text. Output goes to the end of the
 * caller's string, so what it already holds stays in front.
 */
#include "zel_codegen/low/expand/error.hpp"

#include <fmt/format.h>

namespace zel_codegen::low::expand {

void ExpansionError::write_display(std::string& out) const {
  std::visit(
      [&out](const auto& error) {
        using E = std::decay_t<decltype(error)>;
        // The branch is picked at compile time because fields such as error.index exist only in
        // some alternatives; a plain if would not compile for the others.
        if constexpr (std::is_same_v<E, EmptyTileGroup>) {
          out += "tile expansion requires a nonzero tile count";
        } else if constexpr (std::is_same_v<E, UnknownValue>) {
          out += fmt::format("value {} does not exist", zel_platform::debug_string(error.value));
        } else if constexpr (std::is_same_v<E, ResultArity>) {
          out += "operation must have exactly one result";
        } else if constexpr (std::is_same_v<E, InvalidOperatorPlan>) {
          out += "operator plan is incompatible with its values or block dimensions";
        } else if constexpr (std::is_same_v<E, InvalidConversionPlan>) {
          out += "conversion plan is incompatible with its input or output";
        } else if constexpr (std::is_same_v<E, InvalidRepeat>) {
          out += "repeat structure is inconsistent with its inputs, arguments, yields, or results";
        } else if constexpr (std::is_same_v<E, RepeatRequiresInPlace>) {
          out += fmt::format("repeat carried value {} cannot alias its body argument", error.index);
        } else if constexpr (std::is_same_v<E, InvalidIteratedBlocks>) {
          out += fmt::format("repeat iterated input {} cannot be represented as equal contiguous blocks",
                             error.index);
        } else if constexpr (std::is_same_v<E, IdOverflow>) {
          out += "too many logical shards or exchange phases";
        } else if constexpr (std::is_same_v<E, OddByteMove>) {
          // The operation is optional, so the id is printed only when there is one to dereference.
          if (error.operation) {
            out += fmt::format("operation {} moves 8-bit data from or to an odd byte, which no copy moves",
                               zel_platform::debug_string(*error.operation));
          } else {
            out += "8-bit data is moved from or to an odd byte, which no copy moves";
          }
        } else if constexpr (std::is_same_v<E, Layout>) {
          out += fmt::format("invalid tensor layout: {}", error.error);
        } else {
          // The last branch has no test of its own. The assertion makes a new alternative without
          // a branch fail to compile instead of being printed as a storage error.
          static_assert(std::is_same_v<E, Storage>);
          out += fmt::format("invalid tensor storage view: {}", error.error);
        }
      },
      value);
}

}  // namespace zel_codegen::low::expand
