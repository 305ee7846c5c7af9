// Emission of one tile program, built in one pass over the steps into one `TileCode`:
// - `validate_steps` rejects malformed programs before any word is written;
// - `Emitter` writes host-phase runs, cycle samples, compute steps (with halfword copy tables), exchange
//   steps (patches, control words, the row call), repeat frames and the invocation loop;
// - `Emitter::placed_rows` deduplicates the rows the code expects at fixed addresses.
// Register and frame conventions are those of the `words` namespace in lib.hpp.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zel_codegen/lib.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/arith.hpp"
#include "zel_platform/expected.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/target.hpp"

namespace zel_codegen {

namespace {

using Status = std::expected<void, CodegenError>;
using zel_exchange::ExchangeError;

CodegenError invalid(std::string message) {
  return CodegenError{CodegenError::Invalid{std::move(message)}};
}

// Passed to ZEL_TRY_VOID_WITH as the converter that turns an instruction-encoding failure into the
// error type the emitter returns.
CodegenError wrap_exchange(ExchangeError error) {
  return CodegenError{CodegenError::Exchange{std::move(error)}};
}

// Serves both as the largest count that fits a 32-bit register load and as the highest address a
// halfword copy may reach.
constexpr std::uint64_t U32_COUNT_LIMIT = std::numeric_limits<std::uint32_t>::max();
// Tile code runs from standard memory, which ends where interleaved memory starts.
constexpr std::uint32_t CODE_MEMORY_LIMIT = zel_platform::ZEL21_INTERLEAVED_MEMORY_BASE;
// Why a symbol's address cannot be called: call words hold the target >> 2 in 19 bits.
constexpr std::string_view NOT_A_CALL_TARGET = "which is not a multiple of 4 below 0x200000";

// ---------------------------------------------------------------------------------------------------------
// Validation

std::unexpected<CodegenError> reject(std::string message) {
  return std::unexpected(invalid(std::move(message)));
}

// What a repeat body may rely on: the number of pointers kept in its frame and the iteration count
// that each patch table must match. An empty optional of this type means the steps sit outside a
// repeat.
struct RepeatScope {
  std::size_t pointer_count = 0;
  std::uint32_t count = 0;
};

// Absolute addresses pass in any scope. A repeat pointer needs an enclosing repeat with enough
// pointers: with pointer_count 2, indices 0 and 1 pass and 2 is refused.
bool pointer_available(const TileAddress& address, const std::optional<RepeatScope>& scope) {
  const auto* pointer = address.get_if<TileAddress::RepeatPointer>();
  return pointer == nullptr || (scope && pointer->index < scope->pointer_count);
}

Status validate_exchange(const ExchangeStep& step, const std::optional<RepeatScope>& scope) {
  const auto& row = step.row;
  // Index of the first word that belongs to the timed program proper, after the entry sync if the
  // row carries one.
  const std::size_t first_plain = step.row_has_entry_sync ? 1 : 0;
  // The emptiness test has to come first because back() and front() are undefined on an empty row.
  // The flag must agree with the first word in both directions, since exchange() decides from the
  // flag alone whether to emit a sync itself; a second sync or a barrier further into the row is
  // refused.
  const bool boundary_ok =
      !row.empty() && step.row_address % 4 == 0 && row.back() == zel_exchange::RETURN_INSTRUCTION &&
      (row.front() == zel_exchange::SYNC_SUPERVISOR_INSTRUCTION) == step.row_has_entry_sync &&
      std::none_of(row.begin() + static_cast<std::ptrdiff_t>(std::min(first_plain, row.size())), row.end(),
                   [](std::uint32_t word) {
                     return word == words::INACTIVE_BARRIER ||
                            word == zel_exchange::SYNC_SUPERVISOR_INSTRUCTION;
                   });
  if (!boundary_ok) return reject("exchange phase has an invalid boundary or timed program");

  // A row is active when at least one word lies between the optional entry sync and the final
  // return. With an entry sync, a row of 2 words is inactive and one of 3 is active; without it,
  // the sizes are 1 and 2.
  if (step.active != (row.size() > first_plain + 1)) {
    return reject("exchange participation does not match timed program");
  }
  // The helper writes each value at the row address plus its offset: an offset outside the row, or one that
  // is not a word offset, would overwrite whatever lies next to the row.
  if (const auto& setup = step.setup_patch) {
    // Setup offsets are in bytes. For a row of 3 words, offsets 0, 4 and 8 pass, while 12 fails
    // because 12 / 4 = 3 is not below 3. A step with nothing to set up leaves the optional unset,
    // as an empty patch is rejected.
    const bool shape_ok =
        !setup->offsets.empty() && setup->offsets.size() == setup->values.size() &&
        setup->offsets_address % 4 == 0 && setup->values_address % 4 == 0 &&
        std::all_of(setup->offsets.begin(), setup->offsets.end(),
                    [&](std::uint32_t offset) { return offset % 4 == 0 && offset / 4 < row.size(); });
    if (!shape_ok) return reject("exchange setup patch has an invalid shape");
  }
  // Inside a repeat, a patch carries one value per iteration, so its table length must equal the
  // repeat count. Outside a repeat there is no frame counter to select a value with, so patches
  // must be absent. Here word_offset counts words, unlike the byte offsets of the setup patch.
  const bool patches_ok = scope
                              ? std::all_of(step.patches.begin(), step.patches.end(),
                                            [&](const ExchangePatch& patch) {
                                              return patch.values.size() == scope->count &&
                                                     patch.word_offset < row.size() && patch.address % 4 == 0;
                                            })
                              : step.patches.empty();
  if (!patches_ok) return reject("exchange patch has invalid shape or address");
  return {};
}

Status validate_compute(const ComputeStep& step, const std::optional<RepeatScope>& scope) {
  if (step.symbol.empty()) return reject("compute symbol is empty");
  // The output address is not counted: emit_compute() loads it into a register of its own ahead of
  // these. A kernel with neither inputs nor arguments is rejected.
  const std::size_t registers = step.inputs.size() + step.arguments.size();
  if (registers < 1 || registers > words::MAX_CALL_REGISTERS) {
    return reject(fmt::format("kernel {} needs {} input/argument registers; 1..={} are supported",
                              step.symbol, registers, words::MAX_CALL_REGISTERS));
  }
  const bool pointers_ok = pointer_available(step.output, scope) &&
                           std::all_of(step.inputs.begin(), step.inputs.end(), [&](const TileAddress& input) {
                             return pointer_available(input, scope);
                           });
  if (!pointers_ok) return reject("compute address refers to an unavailable repeat pointer");
  return {};
}

// Checks every step in order and stops at the first failure; `scope` is set inside a repeat body.
Status validate_steps(std::span<const TileStep> steps, const std::optional<RepeatScope>& scope) {
  for (const TileStep& step : steps) {
    if (const auto* exchange = step.get_if<TileStep::Exchange>()) {
      ZEL_TRY_VOID(validate_exchange(exchange->step, scope));
    } else if (const auto* compute = step.get_if<TileStep::Compute>()) {
      ZEL_TRY_VOID(validate_compute(compute->step, scope));
    } else if (const auto* repeat = step.get_if<TileStep::Repeat>()) {
      // The scope is set only while a repeat body is being checked, so its presence here means a
      // repeat within a repeat. repeat() relies on this: it looks for samples in the direct body
      // steps only.
      if (scope) return reject("nested finalized repeats are not yet supported");
      // The loop decrements its counter before testing it, so a count of zero would run the body
      // once and then wrap instead of stopping.
      if (repeat->count == 0) return reject("repeat count must be nonzero");
      ZEL_TRY_VOID(validate_steps(repeat->body, RepeatScope{repeat->pointers.size(), repeat->count}));
    } else if (const auto* checkpoint = step.get_if<TileStep::Checkpoint>()) {
      if (checkpoint->breakpoint > 1) return reject("checkpoint breakpoint must be zero or one");
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Emission

// Where the steps being emitted sit.
struct StepContext {
  // The worker barrier, present when the program has an active exchange.
  std::optional<std::uint32_t> barrier;
  // Set inside a repeat body.
  std::optional<RepeatScope> repeat;
  // Samples are taken in the first iteration only, when frame word `flag_word` is set.
  bool guarded = false;
  // Index of a frame word, not a byte offset; it is read only when `guarded` is set.
  std::uint64_t flag_word = 0;
};

// A data row the code expects at a fixed address; the words belong to the program being emitted.
struct RowRef {
  std::uint32_t address;
  std::span<const std::uint32_t> words;
};

// "static_copy_u16" reads (source, destination) pairs of one halfword each from a table that follows its
// call word, with the pair count in register 4. A copy of k halfwords between absolute addresses therefore
// becomes k table pairs: passed in registers, its count would be read as a pair count and the code after
// the call as its table.
bool is_halfword_copy(const ComputeStep& step) {
  // Both addresses must be absolute because the table is written out as constants at emission
  // time. The single argument is the number of halfwords to copy.
  return step.symbol == runtime_symbols::STATIC_COPY_U16 && step.inputs.size() == 1 &&
         step.inputs.front().is<TileAddress::Absolute>() && step.output.is<TileAddress::Absolute>() &&
         step.arguments.size() == 1;
}

// Returns null for any other step, so callers use it both as the test and as the access. The
// pointer refers into the given step and lives no longer than it does.
const ComputeStep* halfword_copy(const TileStep& step) {
  const auto* compute = step.get_if<TileStep::Compute>();
  return compute != nullptr && is_halfword_copy(compute->step) ? &compute->step : nullptr;
}

// The address must hold an Absolute, since the result of get_if is dereferenced unchecked. Callers
// pass only operands of steps that is_halfword_copy() has accepted.
std::uint32_t absolute(const TileAddress& address) {
  return address.get_if<TileAddress::Absolute>()->address;
}

// Holds the state of a single emission: words are appended to `code_` and the rows they depend on
// to `rows_`. Call program() once, and read code() and placed_rows() only after it has succeeded,
// because a failure leaves both partly filled. The program and symbol table are held by reference
// and must outlive the emitter.
class Emitter {
 public:
  Emitter(const TileProgram& program, const SymbolTable& symbols, std::uint32_t code_base)
      : program_(program), symbols_(symbols), code_base_(code_base) {}

  // Symbols are looked up at the point of need, so a program that makes no use of a helper can be
  // emitted without that helper in the table.
  [[nodiscard]] std::expected<std::uint32_t, CodegenError> runtime_symbol(std::string_view name) const {
    const auto found = symbols_.find(name);
    if (found == symbols_.end()) return reject(fmt::format("missing runtime symbol {}", name));
    return found->second;
  }

  // Same lookup as runtime_symbol(), but the error also names the tile whose program asked for the
  // kernel.
  [[nodiscard]] std::expected<std::uint32_t, CodegenError> kernel_symbol(std::string_view name) const {
    const auto found = symbols_.find(name);
    if (found == symbols_.end()) {
      return reject(fmt::format("tile {} references missing kernel symbol {}", program_.tile, name));
    }
    return found->second;
  }

  // Calls a runtime helper whose address came from the caller's symbol table.
  Status call_runtime(std::uint32_t link, std::string_view name, std::uint32_t target) {
    // Checked here, before the call word is encoded, so that the error can give the helper's name
    // along with its address.
    if (!words::valid_target(target)) {
      return reject(fmt::format("runtime symbol {} at 0x{:x}, {}", name, target, NOT_A_CALL_TARGET));
    }
    return code_.call(link, target);
  }

  // Whether code of `words` words from the code base stays in executable memory.
  [[nodiscard]] Status code_fits(std::uint64_t words) const {
    // The sum is done in 64 bits so that a large word count cannot wrap and appear to fit. `end`
    // is exclusive, so code ending exactly at the limit is accepted: 3 words from 0x1000 end at
    // 0x100C.
    const std::uint64_t end = std::uint64_t{code_base_} + 4 * words;
    if (end <= CODE_MEMORY_LIMIT) return {};
    return std::unexpected(CodegenError{CodegenError::CodeMemory{
        .tile = program_.tile, .start = code_base_, .end = end, .limit = CODE_MEMORY_LIMIT}});
  }

  Status setzi(std::uint32_t reg, std::uint32_t value) {
    ZEL_TRY_VOID_WITH(code_.setzi(reg, value), wrap_exchange);
    return {};
  }

  // Address of the next word to be pushed. Taken before a loop body is emitted, it becomes the
  // target of the jump back.
  [[nodiscard]] std::expected<std::uint32_t, CodegenError> current_address() const {
    return TileCode::address(code_.size(), code_base_);
  }

  // Folds neighbouring phases into one helper call with the run length in register 2. Active
  // phases merge while their value stays the same: values 5, 5, 5, 6 give two calls, with lengths
  // 3 and 1. An empty list emits nothing.
  Status emit_host_phases(std::span<const HostPhase> phases) {
    if (phases.empty()) return {};
    std::optional<std::uint32_t> repeat_call;
    std::optional<std::uint32_t> host_run;
    const auto has = [&](bool active) {
      return std::any_of(phases.begin(), phases.end(),
                         [&](const HostPhase& phase) { return phase.active == active; });
    };
    // Each helper is looked up only if a phase of its kind exists. This is also what makes the
    // unchecked dereferences of `repeat_call` and `host_run` below valid.
    if (has(/*active=*/false)) {
      ZEL_TRY(repeat_call, runtime_symbol(runtime_symbols::REPEAT_CALL));
    }
    if (has(/*active=*/true)) {
      ZEL_TRY(host_run, runtime_symbol(runtime_symbols::HOST_RUN));
    }
    std::size_t start = 0;
    while (start < phases.size()) {
      const HostPhase& first = phases[start];
      std::size_t end = start + 1;
      while (end < phases.size() && phases[end].active == first.active &&
             (!first.active || phases[end].value == first.value)) {
        ++end;
      }
      const std::size_t length = end - start;
      if (length > U32_COUNT_LIMIT) return reject("host run overflow");
      ZEL_TRY_VOID(setzi(2, static_cast<std::uint32_t>(length)));
      if (first.active) {
        if (!first.run_table) return reject("active host phase has no run table");
        ZEL_TRY_VOID(setzi(3, *first.run_table));
        ZEL_TRY_VOID(setzi(4, first.value));
        ZEL_TRY_VOID(call_runtime(words::HELPER_LINK, runtime_symbols::HOST_RUN, *host_run));
      } else {
        ZEL_TRY_VOID(setzi(3, first.value));
        ZEL_TRY_VOID(call_runtime(words::HELPER_LINK, runtime_symbols::REPEAT_CALL, *repeat_call));
      }
      start = end;
    }
    return {};
  }

  // Stores the cycle counter into `slot`; a guarded sample is skipped unless the first-iteration flag is set.
  Status emit_cycle_sample_at(std::optional<std::uint32_t> slot, const StepContext& context) {
    if (!slot) return {};
    std::optional<std::size_t> guard;
    // The flag is loaded into register 2 and a branch on it is left open until the length of the
    // sample code is known.
    if (context.guarded) {
      // The index is ORed straight into the load word, so it must stay within the operand field of
      // that instruction.
      if (context.flag_word > words::FRAME_WORD_LIMIT) return std::unexpected(ld32_error());
      code_.push(words::LOAD_FRAME_R2 | static_cast<std::uint32_t>(context.flag_word));
      guard = code_.branch_placeholder(2);
    }
    ZEL_TRY_VOID(setzi(2, *slot));
    ZEL_TRY(const std::uint32_t target, runtime_symbol(runtime_symbols::SAMPLE_CYCLE));
    ZEL_TRY_VOID(call_runtime(words::CODELET_LINK, runtime_symbols::SAMPLE_CYCLE, target));
    if (guard) {
      // Points the branch at the word after the sample call, so a pass with a cleared flag skips
      // both the slot load and the call.
      ZEL_TRY_VOID(code_.resolve_branch(*guard, code_base_));
    }
    return {};
  }

  Status emit_address(std::uint32_t reg, const TileAddress& operand, const StepContext& context) {
    if (const auto* fixed = operand.get_if<TileAddress::Absolute>()) return setzi(reg, fixed->address);
    const auto& pointer = *operand.get_if<TileAddress::RepeatPointer>();
    if (!context.repeat) return reject("repeat pointer used outside repeat body");
    if (pointer.index >= context.repeat->pointer_count) return reject("repeat pointer index is out of range");
    // Frame word 0 is the loop counter, so pointer i lives in word i + 1. Pointer index 1 with
    // offset 16 loads frame word 2 and then adds 16; the frame copy is left unchanged.
    ZEL_TRY_VOID(code_.ld32(reg, std::uint64_t{pointer.index} + 1));
    return code_.add(reg, pointer.offset);
  }

  // Emits the halfword copy run starting at steps[start]; returns the index after the run.
  std::expected<std::size_t, CodegenError> halfword_copies(std::span<const TileStep> steps, std::size_t start,
                                                           const StepContext& context) {
    // Merged copies share one call, so there is no place to sample between them. Only the first
    // copy's start sample and the last copy's end sample can be honoured, and the loop below cuts
    // the run accordingly.
    ZEL_TRY_VOID(emit_cycle_sample_at(halfword_copy(steps[start])->start_sample, context));
    std::size_t end = start + 1;
    // The run stops after a copy that has an end sample and before one that has a start sample.
    // For copies A, B and C where B has an end sample, A and B form one run and C begins the next.
    while (end < steps.size() && !halfword_copy(steps[end - 1])->end_sample) {
      const ComputeStep* next = halfword_copy(steps[end]);
      if (next == nullptr || next->start_sample) break;
      ++end;
    }
    // Summed in 64 bits so the limit check sees the true total. Copies of 3 and 5 halfwords give 8
    // pairs, which take 16 table words.
    std::uint64_t pairs = 0;
    for (std::size_t index = start; index < end; ++index)
      pairs += halfword_copy(steps[index])->arguments.front();
    if (pairs > U32_COUNT_LIMIT) return reject("halfword copy table is too large");
    ZEL_TRY_VOID(setzi(words::PAIR_COUNT_REGISTER, static_cast<std::uint32_t>(pairs)));
    ZEL_TRY(const std::uint32_t target, runtime_symbol(runtime_symbols::STATIC_COPY_U16));
    // The helper finds its table right behind this call word, so nothing may be emitted between
    // the call and the first pair.
    ZEL_TRY_VOID(call_runtime(words::CODELET_LINK, runtime_symbols::STATIC_COPY_U16, target));
    // The table must stay addressable, and fit the tile, before it is written.
    ZEL_TRY_VOID(TileCode::address(code_.size() + 2 * pairs, code_base_));
    ZEL_TRY_VOID(code_fits(code_.size() + 2 * pairs));
    for (std::size_t index = start; index < end; ++index) {
      const ComputeStep& member = *halfword_copy(steps[index]);
      const std::uint32_t halfwords = member.arguments.front();
      const std::uint32_t source = absolute(member.inputs.front());
      const std::uint32_t destination = absolute(member.output);
      // Tests the address of the last halfword, at start + 2 * (n - 1). One halfword at 0xFFFFFFFE
      // is accepted, while two would reach 0x100000000 and are refused. A zero count is excluded
      // first because n - 1 would wrap; such a copy adds no pairs.
      if (halfwords != 0 &&
          (std::uint64_t{source} + 2 * std::uint64_t{halfwords - 1} > U32_COUNT_LIMIT ||
           std::uint64_t{destination} + 2 * std::uint64_t{halfwords - 1} > U32_COUNT_LIMIT)) {
        return reject("halfword copy address overflow");
      }
      // Two halfwords from 0x100 to 0x200 become the words 0x100, 0x200, 0x102, 0x202.
      for (std::uint32_t halfword = 0; halfword < halfwords; ++halfword) {
        code_.push(source + 2 * halfword);
        code_.push(destination + 2 * halfword);
      }
    }
    // Emitted after the table, where execution resumes once the helper has consumed the pairs.
    ZEL_TRY_VOID(emit_cycle_sample_at(halfword_copy(steps[end - 1])->end_sample, context));
    return end;
  }

  Status emit_compute(const ComputeStep& step, const StepContext& context) {
    ZEL_TRY_VOID(emit_cycle_sample_at(step.start_sample, context));
    // Validation keeps the register count within 1..7; the input count is guarded for the register
    // arithmetic.
    if (step.inputs.size() > 0xFF) return reject("kernel input count exceeds u8");
    ZEL_ENSURE(step.inputs.size() + step.arguments.size() <= words::MAX_CALL_REGISTERS,
               "compute step with more call registers than validation allows");
    // Registers are filled in a fixed order: output, inputs, arguments. With two inputs and one
    // argument, the output takes the first register, the inputs the next two and the argument the
    // fourth.
    std::uint32_t reg = words::FIRST_ARGUMENT_REGISTER;
    ZEL_TRY_VOID(emit_address(reg++, step.output, context));
    for (const TileAddress& input : step.inputs) {
      ZEL_TRY_VOID(emit_address(reg++, input, context));
    }
    for (const std::uint32_t argument : step.arguments) {
      ZEL_TRY_VOID(setzi(reg++, argument));
    }
    ZEL_TRY(const std::uint32_t target, kernel_symbol(step.symbol));
    // Checked before encoding so that the message can name the tile and the kernel, which the call
    // encoder does not know.
    if (!words::valid_target(target)) {
      return reject(fmt::format("tile {} calls kernel symbol {} at 0x{:x}, {}", program_.tile, step.symbol,
                                target, NOT_A_CALL_TARGET));
    }
    ZEL_TRY_VOID(code_.call(words::CODELET_LINK, target));
    return emit_cycle_sample_at(step.end_sample, context);
  }

  // Emits one helper call per patch, run on every pass of the loop before the row is called.
  // Register 2 holds the row word to change, 3 the value table, 4 the current loop counter and 5
  // the repeat count. The counter runs downwards: with a count of 4 it reads 4 on the first pass
  // and 1 on the last.
  Status emit_exchange_patches(const ExchangeStep& step, const StepContext& context) {
    if (step.patches.empty()) return {};
    if (!context.repeat) return reject("exchange patches outside repeat");
    ZEL_TRY(const std::uint32_t patch_word, runtime_symbol(runtime_symbols::PATCH_WORD));
    for (const ExchangePatch& patch : step.patches) {
      // The bound comes before the multiplication by 4, which is done in 32 bits; checked_add sees
      // only the product and could not notice that it had wrapped.
      if (patch.word_offset > zel_platform::ZEL21_MAX_ADDRESS_WORDS)
        return reject("exchange patch offset overflow");
      const auto target = zel_platform::checked_add<std::uint32_t>(step.row_address, patch.word_offset * 4u);
      if (!target) return reject("exchange patch address overflow");
      ZEL_TRY_VOID(setzi(2, *target));
      ZEL_TRY_VOID(setzi(3, patch.address));
      code_.push(words::LOAD_COUNTER_R4);
      ZEL_TRY_VOID(setzi(5, context.repeat->count));
      ZEL_TRY_VOID(call_runtime(words::HELPER_LINK, runtime_symbols::PATCH_WORD, patch_word));
    }
    return {};
  }

  // Both kinds of patch come before the row call, so the row is complete when it runs. Setup
  // values are written first, so where a per-iteration patch targets the same word, the patch's
  // value is the one that remains. Inside a repeat the setup call is part of the body and runs
  // again on each pass.
  Status exchange(const ExchangeStep& step, const StepContext& context) {
    ZEL_TRY_VOID(emit_cycle_sample_at(step.start_sample, context));
    if (const auto& setup = step.setup_patch) {
      ZEL_TRY_VOID(setzi(2, step.row_address));
      ZEL_TRY_VOID(setzi(3, setup->offsets_address));
      ZEL_TRY_VOID(setzi(4, setup->values_address));
      if (setup->offsets.size() > U32_COUNT_LIMIT) return reject("exchange setup patch is too large");
      ZEL_TRY_VOID(setzi(5, static_cast<std::uint32_t>(setup->offsets.size())));
      ZEL_TRY(const std::uint32_t patch_row, runtime_symbol(runtime_symbols::PATCH_ROW));
      ZEL_TRY_VOID(call_runtime(words::HELPER_LINK, runtime_symbols::PATCH_ROW, patch_row));
    }
    ZEL_TRY_VOID(emit_exchange_patches(step, context));

    // One register feeds all the control words that take a value, so each load must stay directly
    // ahead of the control word that uses it.
    constexpr std::uint32_t control = words::CONTROL_VALUE_REGISTER;
    if (!step.skip_incoming_setup) {
      ZEL_TRY_VOID(setzi(control, step.incoming_base));
      code_.push(words::CONTROL_A4);
    }
    if (step.control_a0) {
      ZEL_TRY_VOID(setzi(control, *step.control_a0));
      code_.push(words::CONTROL_A0);
    }
    if (step.control_a3) {
      ZEL_TRY_VOID(setzi(control, 1));
      code_.push(words::CONTROL_A3);
    }
    if (step.control_a1) {
      ZEL_TRY_VOID(setzi(control, *step.control_a1));
      code_.push(words::CONTROL_A1);
    }
    if (!step.skip_incoming_setup) code_.push(words::CONTROL_A7);

    if (step.active) {
      // program() looks the barrier up when it finds an active exchange among the steps, so a
      // missing one here is an internal error rather than bad input.
      ZEL_ENSURE(context.barrier.has_value(), "active exchange step without the worker barrier");
      ZEL_TRY_VOID(call_runtime(words::BARRIER_LINK, runtime_symbols::WORKER_BARRIER, *context.barrier));
      // A row without its own entry sync gets the sync from here, and CONTROL_A6 must then be
      // written too, with 1 as the default value. A row that starts with a sync needs CONTROL_A6
      // only if the step gives a value, and no sync is added, since that would make two.
      if (step.control_a6 || !step.row_has_entry_sync) {
        ZEL_TRY_VOID(setzi(control, step.control_a6.value_or(1)));
        code_.push(words::CONTROL_A6);
        if (!step.row_has_entry_sync) code_.push(zel_exchange::SYNC_SUPERVISOR_INSTRUCTION);
      }
    } else {
      // An inactive step does not call the worker barrier helper; these two words take its place
      // and that of the sync.
      code_.push(words::INACTIVE_BARRIER);
      code_.push(words::INACTIVE_SYNC);
    }
    // The row is called for inactive steps as well. Validation has made sure that it ends in a
    // return instruction, which brings control back here.
    ZEL_TRY_VOID(code_.call(words::CODELET_LINK, step.row_address));
    ZEL_TRY_VOID(emit_cycle_sample_at(step.end_sample, context));

    // Records every table this step's code refers to, so that the caller can place them in tile
    // memory. A row used by several steps is recorded several times and reduced to one entry in
    // placed_rows().
    rows_.push_back(RowRef{step.row_address, step.row});
    if (const auto& setup = step.setup_patch) {
      rows_.push_back(RowRef{setup->offsets_address, setup->offsets});
      rows_.push_back(RowRef{setup->values_address, setup->values});
    }
    for (const ExchangePatch& patch : step.patches) rows_.push_back(RowRef{patch.address, patch.values});
    return {};
  }

  Status repeat(const TileStep::Repeat& step, const StepContext& outer) {
    // The repeat's own samples use the outer context and lie outside the frame: this one comes
    // before the frame is opened and the end sample after it is closed, so they are taken once per
    // repeat, not once per pass.
    ZEL_TRY_VOID(emit_cycle_sample_at(step.start_sample, outer));
    const bool samples = std::any_of(step.body.begin(), step.body.end(), [](const TileStep& inner) {
      return inner.start_sample().has_value() || inner.end_sample().has_value();
    });
    const std::size_t pointer_count = step.pointers.size();
    if (pointer_count > 0xFFFE) return reject("too many repeat pointers");
    // Frame layout: word 0 is the counter, words 1 to n the pointers, and word n + 1 the
    // first-iteration flag if a body step is sampled.
    const std::uint64_t frame_words = 1 + pointer_count + (samples ? 1 : 0);
    // Rounds up to a multiple of 8 bytes. Two pointers without samples need 3 words, or 12 bytes,
    // and get 16; adding the flag makes 4 words and still 16 bytes.
    const std::uint64_t frame_bytes = (frame_words * 4 + 7) / 8 * 8;
    // The size goes into a signed 16-bit immediate, and 0x7FF8 is the largest multiple of 8 that
    // stays positive there.
    if (frame_bytes > 0x7FF8) return std::unexpected(wrap_exchange(schedule("add immediate operand")));
    const auto bytes = static_cast<std::uint32_t>(frame_bytes);
    const std::uint64_t flag_word = pointer_count + 1;

    // Opens the frame by adding the negated size, cut to the low 16 bits: for 16 bytes the field
    // is 0xFFF0, which is -16.
    code_.push(words::FRAME_ADJUST | ((0u - bytes) & 0xFFFC));
    ZEL_TRY_VOID(setzi(0, step.count));
    code_.push(words::STORE_R0);
    for (std::size_t index = 0; index < pointer_count; ++index) {
      ZEL_TRY_VOID(setzi(0, step.pointers[index].base));
      ZEL_TRY_VOID(code_.st32(index + 1));
    }
    if (samples) {
      code_.push(words::SET_R0_ONE);
      ZEL_TRY_VOID(code_.st32(flag_word));
    }
    // Taken after the counter, pointers and flag are stored. Jumping back any earlier would reset
    // them on each pass and the loop would not end.
    ZEL_TRY(const std::uint32_t loop_start, current_address());

    // The body inherits the barrier address but gets its own scope. Its samples are guarded by the
    // flag word just initialised.
    const StepContext inner{outer.barrier, RepeatScope{pointer_count, step.count}, samples, flag_word};
    ZEL_TRY_VOID(emit_steps(step.body, inner));

    // Advances the pointers in the frame after the body, so body steps see the value for their own
    // pass. Base 0x1000 with stride 0x40 gives 0x1000, 0x1040, 0x1080. The final advance goes
    // unused because the frame is closed right after.
    for (std::size_t index = 0; index < pointer_count; ++index) {
      ZEL_TRY_VOID(code_.ld32(0, index + 1));
      ZEL_TRY_VOID(code_.add(0, step.pointers[index].stride_bytes));
      ZEL_TRY_VOID(code_.st32(index + 1));
    }
    // Cleared at the end of each pass, so from the second pass on the guarded samples are skipped.
    if (samples) {
      code_.push(words::SET_R0_ZERO);
      ZEL_TRY_VOID(code_.st32(flag_word));
    }
    ZEL_TRY_VOID(count_down(loop_start));
    // Must release exactly the bytes opened above. The exit branch of count_down() lands on this
    // word, so it runs once, after the last pass.
    code_.push(words::FRAME_ADJUST | bytes);
    return emit_cycle_sample_at(step.end_sample, outer);
  }

  // Decrements the counter in frame word 0 and jumps back to `loop_start` until it reaches zero.
  Status count_down(std::uint32_t loop_start) {
    code_.push(words::LOAD_COUNTER_R0);
    code_.push(words::DECREMENT_R0);
    // The counter is written back before the test because it lives in the frame, not in a
    // register, while the body runs. A start value of 3 gives three passes, as the stored values
    // go 2, 1, 0.
    code_.push(words::STORE_R0);
    // The exit target lies behind the jump that has yet to be written, so the branch is reserved
    // here and resolved once the jump is in place.
    const std::size_t exit_branch = code_.branch_placeholder(0);
    code_.jump(loop_start);
    return code_.resolve_branch(exit_branch, code_base_);
  }

  Status emit_steps(std::span<const TileStep> list, const StepContext& context) {
    std::size_t index = 0;
    while (index < list.size()) {
      const TileStep& step = list[index];
      // Must be tested before the general compute case, because a halfword copy is a compute step
      // too. The helper returns the index after the whole run, which is why the loop continues
      // without its usual increment.
      if (halfword_copy(step) != nullptr) {
        ZEL_TRY(index, halfword_copies(list, index, context));
        continue;
      }
      if (const auto* compute = step.get_if<TileStep::Compute>()) {
        ZEL_TRY_VOID(emit_compute(compute->step, context));
      } else if (const auto* exchange = step.get_if<TileStep::Exchange>()) {
        // The local variable hides the method of the same name, so the call has to go through
        // `this`; the repeat case below is alike.
        ZEL_TRY_VOID(this->exchange(exchange->step, context));
      } else if (const auto* repeat = step.get_if<TileStep::Repeat>()) {
        ZEL_TRY_VOID(this->repeat(*repeat, context));
      } else if (const auto* checkpoint = step.get_if<TileStep::Checkpoint>()) {
        // Profiling gives checkpoints slots of their own, so they are sampled like any other step.
        ZEL_TRY_VOID(emit_cycle_sample_at(checkpoint->start_sample, context));
        code_.push(words::checkpoint(checkpoint->breakpoint));
        ZEL_TRY_VOID(emit_cycle_sample_at(checkpoint->end_sample, context));
      }
      ++index;
    }
    return {};
  }

  Status program(const HostProgram& host, const CodegenOptions& options) {
    // Looked up before anything is emitted, as the program ends with a jump to this symbol
    // whatever its steps are.
    ZEL_TRY(const std::uint32_t complete, runtime_symbol(runtime_symbols::COMPLETE));
    ZEL_TRY_VOID(emit_host_phases(host.before_loop));
    // A single invocation needs neither a counter nor a frame, so the loop code is left out
    // altogether.
    const bool looped = options.invocations != 1;
    if (looped) {
      code_.push(words::INVOCATION_FRAME_ENTER);
      ZEL_TRY_VOID(setzi(0, options.invocations));
      code_.push(words::STORE_R0);
    }
    // The loop starts after the `before_loop` phases and the counter setup, which therefore run
    // once. The `before_steps` and `after_steps` phases lie inside and run with each invocation.
    ZEL_TRY(const std::uint32_t loop_start, current_address());
    ZEL_TRY_VOID(emit_host_phases(host.before_steps));
    // An empty context, so the two whole-program samples are unguarded and taken in every
    // invocation.
    const StepContext top{};
    ZEL_TRY_VOID(emit_cycle_sample_at(options.start_sample, top));
    StepContext context{};
    // The barrier symbol is required only of programs that have an active exchange.
    if (std::any_of(program_.steps.begin(), program_.steps.end(), active_exchange)) {
      ZEL_TRY(context.barrier, runtime_symbol(runtime_symbols::WORKER_BARRIER));
    }
    ZEL_TRY_VOID(emit_steps(program_.steps, context));
    ZEL_TRY_VOID(emit_cycle_sample_at(options.end_sample, top));
    ZEL_TRY_VOID(emit_host_phases(host.after_steps));
    if (looped) {
      // Repeat frames have been closed by now, so frame word 0 is again the invocation counter.
      ZEL_TRY_VOID(count_down(loop_start));
      code_.push(words::INVOCATION_FRAME_LEAVE);
    }
    code_.jump(complete);
    // Final size check over all emitted words; the earlier check in halfword_copies() only keeps
    // an oversized table from being written out.
    return code_fits(code_.size());
  }

  // The collected rows keyed by address. Rows that overlap one another must agree on every shared word:
  // otherwise one of them would be lost when the rows are written to tile memory.
  std::expected<std::vector<PlacedExchangeRow>, CodegenError> placed_rows() const {
    std::map<std::uint32_t, std::span<const std::uint32_t>> by_address;
    for (const RowRef& row : rows_) {
      // The first row at an address stays in the map. A repeat of it is dropped if length and
      // words are equal; a row with the same start but another length is refused, even if one is a
      // prefix of the other.
      const auto [slot, inserted] = by_address.emplace(row.address, row.words);
      if (!inserted &&
          !std::equal(slot->second.begin(), slot->second.end(), row.words.begin(), row.words.end())) {
        return reject("different exchange rows share an address");
      }
    }
    for (auto it = by_address.begin(); it != by_address.end(); ++it) {
      const auto next = std::next(it);
      if (next == by_address.end()) break;
      const std::uint64_t end = std::uint64_t{it->first} + 4 * std::uint64_t{it->second.size()};
      // The map is sorted by address, so if the nearest row starts at or after this one's end, no
      // later row can overlap it either.
      if (end <= next->first) continue;
      // Later rows overlapping this one are compared pairwise as the walk reaches them.
      for (auto later = next; later != by_address.end() && later->first < end; ++later) {
        // For 4 words at 0x100 and 3 words at 0x108, skip is 2 and shared is min(4 - 2, 3) = 2, so
        // words 2 and 3 of the first are compared with words 0 and 1 of the second. `skip` stays
        // below the row's size because the later row starts before `end`, so the subtraction
        // cannot wrap.
        const std::size_t skip = (later->first - it->first) / 4;
        const std::size_t shared = std::min(it->second.size() - skip, later->second.size());
        // Rows whose starts differ by a part of a word have no whole words in common to compare,
        // so such an overlap is refused.
        const bool aligned = (later->first - it->first) % 4 == 0;
        if (!aligned ||
            !std::equal(later->second.begin(), later->second.begin() + shared, it->second.begin() + skip)) {
          return reject("different exchange rows share an address");
        }
      }
    }
    // The words are copied, so the result does not depend on the program staying alive.
    // Overlapping rows that agree are kept as separate entries, in ascending address order.
    std::vector<PlacedExchangeRow> rows;
    rows.reserve(by_address.size());
    for (const auto& [address, words] : by_address) {
      rows.push_back(PlacedExchangeRow{std::vector<std::uint32_t>(words.begin(), words.end()), address});
    }
    return rows;
  }

  [[nodiscard]] const TileCode& code() const noexcept { return code_; }

 private:
  static ExchangeError schedule(std::string_view operand) { return ExchangeError::schedule(operand); }
  // The guard load in emit_cycle_sample_at() is pushed as a ready-made word, so its operand error
  // has to be built by hand.
  static CodegenError ld32_error() { return wrap_exchange(schedule("ld32 operand")); }

  const TileProgram& program_;
  const SymbolTable& symbols_;
  std::uint32_t code_base_;
  TileCode code_;
  // The spans point into the step data of `program_`, which must not change until placed_rows()
  // has copied them.
  std::vector<RowRef> rows_;
};

}  // namespace

std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program, const SymbolTable& symbols,
                                                   const HostProgram& host, const CodegenOptions& options) {
  // The invocation loop also decrements before it tests, so zero would wrap. Validation follows
  // before the emitter is built, because emission relies on what it establishes, such as register
  // counts and the absence of nested repeats. Any failure returns the error alone, without partial
  // code.
  if (options.invocations == 0) return reject("invocation count must be nonzero");
  ZEL_TRY_VOID(validate_steps(program.steps, std::nullopt));
  Emitter emitter(program, symbols, options.code_base);
  ZEL_TRY_VOID(emitter.program(host, options));
  ZEL_TRY(auto rows, emitter.placed_rows());
  return GeneratedProgram{emitter.code().bytes(), std::move(rows)};
}

}  // namespace zel_codegen
