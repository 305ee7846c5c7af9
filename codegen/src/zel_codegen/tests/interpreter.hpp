// Test-only decoder and interpreter of emitted tile code. It runs a `GeneratedProgram` word by word and
// records what the tile would observably do: helper, codelet and kernel calls with their argument registers,
// cycle samples, exchange control puts, synchronisation and checkpoint words, and every exchange row call
// with the row's words as they stand in memory at that moment.
//
// Model: registers 0 to 15 (register 15 reads as zero and must not be written; register 11 is the stack
// register over a frame memory that may only be read where written); a row memory that holds the placed
// rows; helpers that return through their link register and clobber registers 0 to 10. `patch_word`
// writes `values[count - counter]`, `patch_row` writes its setup tables, `static_copy_u16` reads and skips
// its inline table, and the jump to `zel_stack_static_complete` ends the run. Any other word, call target
// or memory access is a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zel_codegen/lib.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::tests {

struct TraceEvent {
  // A call of a runtime helper, codelet or kernel with its argument registers (from register 2 on). A
  // halfword copy table is recorded as one call per pair: (destination, source, 1).
  struct Call {
    std::string symbol;
    std::vector<std::uint32_t> arguments;
    ZEL_TUPLE(Call, symbol, arguments)
  };
  struct Sample {
    std::uint32_t slot;
    ZEL_TUPLE(Sample, slot)
  };
  struct Control {
    std::uint32_t control;
    std::uint32_t value;
    ZEL_TUPLE(Control, control, value)
  };
  // Entry synchronisation, the inactive pair and checkpoints.
  struct Word {
    std::uint32_t word;
    ZEL_TUPLE(Word, word)
  };
  struct Row {
    std::uint32_t address;
    std::vector<std::uint32_t> words;
    ZEL_TUPLE(Row, address, words)
  };
  std::variant<Sample, Control, Word, Call, Row> value;
  ZEL_UNION(TraceEvent, value)
};

// Appends one event, built in place: moving a whole event trips a false uninitialised-use warning of g++ 12
// at -O2.
template <class Event>
void append(std::vector<TraceEvent>& trace, Event event) {
  trace.emplace_back().value.template emplace<Event>(std::move(event));
}

// Number of argument registers (output included) that each kernel symbol reads.
using KernelArity = std::map<std::string, std::size_t, std::less<>>;

// Runs the program from its first word; the failure text names the fault and its code address.
[[nodiscard]] std::expected<std::vector<TraceEvent>, std::string> run_tile_code(
    const GeneratedProgram& program, const SymbolTable& symbols, const KernelArity& kernels,
    std::uint32_t code_base);

// The words of `bytes` read little-endian (a trailing partial word is dropped).
[[nodiscard]] inline std::vector<std::uint32_t> code_words(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
               std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
  }
  return words;
}

}  // namespace zel_codegen::tests
