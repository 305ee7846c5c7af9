// Library root: tile programs and code emission. It holds the finished program of one tile (`TileProgram`),
// the tile code words and their buffer (`TileCode`), the runtime helper names that emitted code calls, and
// `emit`, which turns one tile program into code words and the data rows the code expects at fixed addresses
// (sources in lib/).
//
// Emission is a pure function of its arguments: it logs nothing and keeps no state, so callers may emit
// many tiles at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zel_exchange/error.hpp"
#include "zel_platform/record.hpp"

namespace zel_codegen::low::graph {
struct BlockValue;
}
namespace zel_codegen::storage {
struct StorageError;
}

namespace zel_codegen {

// The storage size of a shard in bytes: the product of its physical extent sizes times its element size. A
// physical end below its start, or a size of 2^32 bytes or more, is `StorageError::Overflow`.
[[nodiscard]] std::expected<std::uint32_t, storage::StorageError> shard_storage_bytes(
    const low::graph::BlockValue& shard);

// ---------------------------------------------------------------------------------------------------------
// Tile program records

// An operand address in tile memory.
struct TileAddress {
  struct Absolute {
    std::uint32_t address;
    ZEL_TUPLE(Absolute, address)
  };
  // Per-iteration pointer `index` of the innermost enclosing repeat, plus `offset` bytes.
  struct RepeatPointer {
    std::uint16_t index;
    std::uint32_t offset;
    ZEL_RECORD(RepeatPointer, index, offset)
  };
  std::variant<Absolute, RepeatPointer> value;
  ZEL_UNION(TileAddress, value)
};

// One per-iteration pointer of a repeat: `base` in the first iteration, advanced by `stride_bytes` after
// each.
struct RepeatPointer {
  std::uint32_t base = 0;
  std::uint32_t stride_bytes = 0;
  ZEL_RECORD(RepeatPointer, base, stride_bytes)
};

// Per-iteration rewrite of one row word inside a repeat: `values[k]` goes to row word `word_offset` in
// iteration k; the table lies at `address`.
struct ExchangePatch {
  std::vector<std::uint32_t> values;
  std::uint32_t address = 0;
  std::uint32_t word_offset = 0;
  ZEL_RECORD(ExchangePatch, values, address, word_offset)
};

// Address words of a shared row, written at the byte `offsets` of the row before the row runs.
struct ExchangeSetupPatch {
  std::vector<std::uint32_t> offsets;
  std::uint32_t offsets_address = 0;
  std::vector<std::uint32_t> values;
  std::uint32_t values_address = 0;
  ZEL_RECORD(ExchangeSetupPatch, offsets, offsets_address, values, values_address)
};

// One exchange phase as seen by one tile: its row of exchange instruction words, run as a subroutine.
struct ExchangeStep {
  std::vector<std::uint32_t> row;
  std::uint32_t row_address = 0;
  std::vector<ExchangePatch> patches;
  std::optional<ExchangeSetupPatch> setup_patch;
  std::optional<std::uint32_t> control_a6;
  std::optional<std::uint32_t> start_sample;
  std::optional<std::uint32_t> end_sample;
  std::optional<std::uint16_t> control_a0;
  std::optional<std::uint16_t> control_a1;
  std::uint32_t incoming_base = 0;
  bool active = false;
  bool skip_incoming_setup = false;
  bool row_has_entry_sync = false;
  bool control_a3 = false;
  ZEL_RECORD(ExchangeStep, row, row_address, patches, setup_patch, control_a6, start_sample, end_sample,
             control_a0, control_a1, incoming_base, active, skip_incoming_setup, row_has_entry_sync,
             control_a3)
};

// One call of a codelet or kernel: output in register 2, inputs from register 3, then the arguments.
struct ComputeStep {
  std::string symbol;
  std::vector<TileAddress> inputs;
  std::vector<std::uint32_t> arguments;
  TileAddress output;
  std::optional<std::uint32_t> start_sample;
  std::optional<std::uint32_t> end_sample;
  ZEL_RECORD(ComputeStep, symbol, inputs, arguments, output, start_sample, end_sample)
};

// One step of a tile program. Every variant carries the optional cycle-sample slots `start_sample` and
// `end_sample` (those of `Exchange` and `Compute` live in their step records).
struct TileStep {
  struct Exchange {
    ExchangeStep step;
    ZEL_TUPLE(Exchange, step)
  };
  struct Compute {
    ComputeStep step;
    ZEL_TUPLE(Compute, step)
  };
  // A structured loop: `body` runs `count` times; it holds no repeat.
  struct Repeat {
    std::vector<RepeatPointer> pointers;
    std::vector<TileStep> body;
    std::optional<std::uint32_t> start_sample;
    std::optional<std::uint32_t> end_sample;
    std::uint32_t count = 1;
    ZEL_RECORD_EQ(Repeat, pointers, body, start_sample, end_sample, count)
  };
  // A diagnostic checkpoint; `breakpoint` is 0 or 1.
  struct Checkpoint {
    std::optional<std::uint32_t> start_sample;
    std::optional<std::uint32_t> end_sample;
    std::uint32_t id = 0;
    std::uint8_t breakpoint = 0;
    ZEL_RECORD(Checkpoint, start_sample, end_sample, id, breakpoint)
  };
  std::variant<Exchange, Compute, Repeat, Checkpoint> value;
  ZEL_UNION_EQ(TileStep, value)

  // The step's cycle-sample slots, whatever its variant.
  [[nodiscard]] const std::optional<std::uint32_t>& start_sample() const noexcept;
  [[nodiscard]] std::optional<std::uint32_t>& start_sample() noexcept;
  [[nodiscard]] const std::optional<std::uint32_t>& end_sample() const noexcept;
  [[nodiscard]] std::optional<std::uint32_t>& end_sample() noexcept;
};

// The finished program of one tile; `tile` only names it in messages.
struct TileProgram {
  std::vector<TileStep> steps;
  std::uint16_t tile = 0;
  ZEL_RECORD_EQ(TileProgram, steps, tile)
};

// Data words that the code expects at `address`.
struct PlacedExchangeRow {
  std::vector<std::uint32_t> words;
  std::uint32_t address = 0;
  ZEL_RECORD(PlacedExchangeRow, words, address)
};

// Result of emission: the code words little-endian (word i at `code_base` + 4 i) and the placed rows, one
// per distinct address in increasing address order.
struct GeneratedProgram {
  std::vector<std::uint8_t> bytes;
  std::vector<PlacedExchangeRow> rows;
  ZEL_RECORD(GeneratedProgram, bytes, rows)
};

// One host phase around the tile's steps.
struct HostPhase {
  std::optional<std::uint32_t> run_table;
  std::uint32_t value = 0;
  bool active = false;
  ZEL_RECORD(HostPhase, run_table, value, active)
};

// Host phases before the invocation loop, at the head of every invocation and after its steps.
struct HostProgram {
  std::vector<HostPhase> before_loop;
  std::vector<HostPhase> before_steps;
  std::vector<HostPhase> after_steps;
  ZEL_RECORD(HostProgram, before_loop, before_steps, after_steps)
};

inline constexpr std::uint32_t DEFAULT_CODE_BASE = 0x52000;

struct CodegenOptions {
  std::optional<std::uint32_t> start_sample;
  std::optional<std::uint32_t> end_sample;
  std::uint32_t code_base = DEFAULT_CODE_BASE;
  std::uint32_t invocations = 1;
  ZEL_RECORD(CodegenOptions, start_sample, end_sample, code_base, invocations)
};

// The error of code emission.
struct CodegenError {
  // An operand did not fit an instruction word or a call target.
  struct Exchange {
    zel_exchange::ExchangeError error;
    ZEL_TUPLE_EQ(Exchange, error)
  };
  // The tile program is malformed or a symbol is missing.
  struct Invalid {
    std::string message;
    ZEL_TUPLE(Invalid, message)
  };
  // The tile's code, from `start`, would end at `end`, past executable memory, which ends at `limit`.
  struct CodeMemory {
    std::uint16_t tile = 0;
    std::uint32_t start = 0;
    std::uint64_t end = 0;
    std::uint32_t limit = 0;
    ZEL_RECORD(CodeMemory, tile, start, end, limit)
  };
  std::variant<Exchange, Invalid, CodeMemory> value;
  ZEL_UNION_EQ(CodegenError, value)

  void write_display(std::string& out) const;
};

// Symbol name to tile-memory address, as handed to `emit` by the caller.
using SymbolTable = std::map<std::string, std::uint32_t, std::less<>>;

// True for an active exchange step and for a repeat whose body holds one.
[[nodiscard]] bool active_exchange(const TileStep& step) noexcept;

// Turns one tile program into code words and placed rows; nothing is returned on failure.
[[nodiscard]] std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program,
                                                                 const SymbolTable& symbols,
                                                                 const HostProgram& host,
                                                                 const CodegenOptions& options);

// ---------------------------------------------------------------------------------------------------------
// Runtime helpers and the codelet that emission calls by name

namespace runtime_symbols {
inline constexpr std::string_view COMPLETE = "zel_stack_static_complete";
inline constexpr std::string_view WORKER_BARRIER = "zel_stack_static_worker_barrier";
inline constexpr std::string_view HOST_RUN = "zel_stack_static_host_run";
inline constexpr std::string_view REPEAT_CALL = "zel_stack_static_repeat_call";
inline constexpr std::string_view SAMPLE_CYCLE = "zel_stack_static_sample_cycle";
inline constexpr std::string_view PATCH_WORD = "zel_stack_static_patch_word";
inline constexpr std::string_view PATCH_ROW = "zel_stack_static_patch_row";
// Called with an inline table of (source, destination) halfword pairs after the call word.
inline constexpr std::string_view STATIC_COPY_U16 = "static_copy_u16";
}  // namespace runtime_symbols

// ---------------------------------------------------------------------------------------------------------
// Tile code words. Registers are 4-bit fields; call and branch targets are byte addresses, multiples of 4
// below 0x200000, stored as target >> 2.

namespace words {

inline constexpr std::uint32_t MAX_REGISTER = 15;
inline constexpr std::uint32_t SETZI_SHORT_LIMIT = 0xFFFFF;
inline constexpr std::uint32_t FRAME_WORD_LIMIT = 0xFFF;
inline constexpr std::uint32_t ADD_IMMEDIATE_STEP = 0x7FFF;
inline constexpr std::uint32_t TARGET_LIMIT = 0x200000;

// Registers with a fixed role.
inline constexpr std::uint32_t SCRATCH_REGISTER = 0;
inline constexpr std::uint32_t FIRST_ARGUMENT_REGISTER = 2;
inline constexpr std::uint32_t PAIR_COUNT_REGISTER = 4;
inline constexpr std::uint32_t CONTROL_VALUE_REGISTER = 8;
inline constexpr std::uint32_t STACK_REGISTER = 11;
inline constexpr std::uint32_t CODELET_LINK = 10;
inline constexpr std::uint32_t HELPER_LINK = 9;
inline constexpr std::uint32_t BARRIER_LINK = 7;
inline constexpr std::uint32_t MAX_CALL_REGISTERS = 7;

// Fixed words. The return word that ends every row (a jump through register 10) is the exchange
// encoding's `zel_exchange::RETURN_INSTRUCTION`, and the phase-entry sync word its
// `zel_exchange::SYNC_SUPERVISOR_INSTRUCTION`.
inline constexpr std::uint32_t JUMP_R0 = 0x43000000;
inline constexpr std::uint32_t INACTIVE_BARRIER = 0x40C00000;
inline constexpr std::uint32_t INACTIVE_SYNC = 0x41800001;
inline constexpr std::uint32_t CHECKPOINT = 0x41801000;
inline constexpr std::uint32_t INVOCATION_FRAME_ENTER = 0x22BBFFF8;
inline constexpr std::uint32_t INVOCATION_FRAME_LEAVE = 0x22BB0008;
inline constexpr std::uint32_t FRAME_ADJUST = 0x22BB0000;
inline constexpr std::uint32_t DECREMENT_R0 = 0x2200FFFF;
inline constexpr std::uint32_t LOAD_COUNTER_R0 = 0x01B0F000;
inline constexpr std::uint32_t LOAD_COUNTER_R4 = 0x01B4F000;
inline constexpr std::uint32_t LOAD_FRAME_R2 = 0x01B2F000;
inline constexpr std::uint32_t STORE_R0 = 0x4FB0F000;
inline constexpr std::uint32_t SET_R0_ZERO = 0x19000000;
inline constexpr std::uint32_t SET_R0_ONE = 0x19000001;
inline constexpr std::uint32_t CONTROL_A0 = 0x438080A0;
inline constexpr std::uint32_t CONTROL_A1 = 0x438080A1;
inline constexpr std::uint32_t CONTROL_A3 = 0x438080A3;
inline constexpr std::uint32_t CONTROL_A4 = 0x438080A4;
inline constexpr std::uint32_t CONTROL_A6 = 0x438080A6;
inline constexpr std::uint32_t CONTROL_A7 = 0x43F080A7;

// setzi d, v for v <= 0xFFFFF.
[[nodiscard]] constexpr std::uint32_t setzi_short(std::uint32_t d, std::uint32_t value) noexcept {
  return 0x19000000u | d << 20 | value;
}
// setzi d, v for any v: the upper 20 bits, a shift left by 12, then the low 12 bits added.
[[nodiscard]] constexpr std::array<std::uint32_t, 3> setzi_long(std::uint32_t d,
                                                                std::uint32_t value) noexcept {
  return {0x19000000u | d << 20 | value >> 12, 0x4200A00Cu | d * 0x110000u,
          0x22000000u | d * 0x110000u | (value & 0xFFF)};
}
// d := s + immediate, the immediate a 16-bit two's-complement value.
[[nodiscard]] constexpr std::uint32_t add_immediate(std::uint32_t d, std::uint32_t s,
                                                    std::uint16_t immediate) noexcept {
  return 0x22000000u | d << 20 | s << 16 | immediate;
}
// d := frame word k.
[[nodiscard]] constexpr std::uint32_t ld32(std::uint32_t d, std::uint32_t k) noexcept {
  return 0x01B0F000u | d << 16 | k;
}
// frame word k := register 0.
[[nodiscard]] constexpr std::uint32_t st32(std::uint32_t k) noexcept {
  return 0x4FB0F000u | k;
}
[[nodiscard]] constexpr bool valid_target(std::uint32_t target) noexcept {
  return (target & 0xFFE00003u) == 0;
}
// Branch to `target` when register r is zero; no value for an unencodable target.
[[nodiscard]] constexpr std::optional<std::uint32_t> brz(std::uint32_t r, std::uint32_t target) noexcept {
  if (!valid_target(target)) return std::nullopt;
  return 0x13000000u | r << 20 | target >> 2;
}
// Call `target`, linking through register `link`; no value for an unencodable target.
[[nodiscard]] constexpr std::optional<std::uint32_t> call(std::uint32_t link, std::uint32_t target) noexcept {
  if (!valid_target(target)) return std::nullopt;
  return 0x18000000u | link << 20 | target >> 2;
}
[[nodiscard]] constexpr std::uint32_t jump_register(std::uint32_t r) noexcept {
  return 0x43000000u | r << 20;
}
// Hand register s to exchange control register c (0xA0 to 0xA7).
[[nodiscard]] constexpr std::uint32_t control_put(std::uint32_t s, std::uint32_t c) noexcept {
  return 0x43000000u | s << 20 | 0x8000u | c;
}
[[nodiscard]] constexpr std::uint32_t checkpoint(std::uint32_t breakpoint) noexcept {
  return CHECKPOINT | breakpoint;
}

}  // namespace words

// The growing code of one program. Words are only appended, except forward branches, which are appended
// with a zero target and rewritten once the target is known.
class TileCode {
 public:
  [[nodiscard]] const std::vector<std::uint32_t>& words() const noexcept { return words_; }
  [[nodiscard]] std::size_t size() const noexcept { return words_.size(); }
  void push(std::uint32_t word) { words_.push_back(word); }

  // Loads any 32-bit value into `reg`: one word up to 0xFFFFF, else three.
  [[nodiscard]] std::expected<void, zel_exchange::ExchangeError> setzi(std::uint32_t reg,
                                                                       std::uint32_t value);
  // Adds `amount` to `reg` in steps of at most 0x7FFF (nothing for 0).
  [[nodiscard]] std::expected<void, CodegenError> add(std::uint32_t reg, std::uint32_t amount);
  [[nodiscard]] std::expected<void, CodegenError> ld32(std::uint32_t reg, std::uint64_t frame_word);
  [[nodiscard]] std::expected<void, CodegenError> st32(std::uint64_t frame_word);
  [[nodiscard]] std::expected<void, CodegenError> call(std::uint32_t link, std::uint32_t target);
  // Jumps to `target` through register 0.
  void jump(std::uint32_t target);

  // Appends a branch on `reg` whose target is filled in by `resolve_branch`; returns its word index.
  [[nodiscard]] std::size_t branch_placeholder(std::uint32_t reg);
  // Points the placeholder at `index` to the word that comes next.
  [[nodiscard]] std::expected<void, CodegenError> resolve_branch(std::size_t index, std::uint32_t code_base);

  // Byte address of word `index` of code starting at `code_base`.
  [[nodiscard]] static std::expected<std::uint32_t, CodegenError> address(std::uint64_t index,
                                                                          std::uint32_t code_base);

  // The words stored little-endian.
  [[nodiscard]] std::vector<std::uint8_t> bytes() const;

 private:
  std::vector<std::uint32_t> words_;
};

}  // namespace zel_codegen
