/*
 * Builds the readable message for a tile lowering failure. One visitor has a branch for each
 * alternative of the error's variant: wrapped kernel and exchange errors write their own text, and
 * the others append a sentence with the values they carry.
 */
#include "zel_codegen/tile/error.hpp"

#include <fmt/format.h>

#include "zel_platform/overloaded.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::tile {

// The visitor has no catch-all branch, so a new alternative in the variant does not compile until
// it gets a message here.
void TileLoweringError::write_display(std::string& out) const {
  std::visit(
      zel_platform::Overloaded{
          [&out](const Kernel& error) { zel_platform::write_display(out, error.error); },
          [&out](const ExchangeDiagnostic& error) { zel_platform::write_display(out, error.error); },
          [&out](const UnknownExchange&) { out += "tile schedule refers to an unknown exchange phase"; },
          [&out](const MissingExchangeRow& error) {
            out += fmt::format("exchange phase has no row for tile {}", error.tile);
          },
          [&out](const NestedRepeat&) { out += "nested finalized repeats are not yet supported"; },
          [&out](const Overflow&) { out += "tile-program address arithmetic overflowed"; },
          [&out](const InvalidRepeat&) { out += "repeat iterated input has no placed first block"; },
          [&out](const MissingExecutionTiles& error) {
            // The arguments run opposite to the field order: 8 scheduled and 6 execution tiles
            // read "execution has 6 tiles, fewer than the 8 scheduled tiles".
            out += fmt::format("execution has {} tiles, fewer than the {} scheduled tiles", error.execution,
                               error.scheduled);
          },
          [&out](const ExchangeCodeMemory& error) {
            // Addresses are printed in hexadecimal, while tile numbers and byte counts elsewhere
            // stay decimal.
            out += fmt::format("exchange rows occupy 0x{:x}..0x{:x}, beyond executable tile SRAM at 0x{:x}",
                               error.start, error.end, error.limit);
          },
          [&out](const ExchangeRowDataConflict& error) {
            out += fmt::format(
                "tile {} phase {} exchange row at 0x{:x} shares an SRAM element with transfer {} {} data at "
                "0x{:x}",
                error.tile, zel_platform::debug_string(error.phase), error.row_address, error.transfer,
                zel_platform::debug_string(error.kind), error.data_address);
          },
          [&out](const InvalidLocalCopy& error) {
            // Each offset follows its shard in decimal, so an offset of 8 appears as "+8".
            out += fmt::format("tile {} local copy {}+{} -> {}+{} has invalid addresses or byte count {}",
                               error.tile, zel_platform::debug_string(error.source_shard),
                               error.source_offset, zel_platform::debug_string(error.destination_shard),
                               error.destination_offset, error.bytes);
          },
      },
      value);
}

}  // namespace zel_codegen::tile
