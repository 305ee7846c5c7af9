/*
 * Replays emitted tile code on a small software model and returns the ordered trace of its
 * effects, or the first failure. `run_tile_code` builds a `Machine` from the code words, the
 * symbol addresses and the placed rows, then steps it from the code base. `step` decodes one word
 * and updates registers or the frame, logs an event, or passes a call on to `call`, which
 * snapshots an exchange row or hands a named routine to `helper`. The patch helpers rewrite row
 * memory, so a row called later is traced with its patched words.
 */
#include "zel_codegen/tests/interpreter.hpp"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "zel_exchange/words.hpp"

namespace zel_codegen::tests {

namespace {

constexpr std::uint32_t STACK_TOP = 0x7F000;
// Fills registers the program has not set, so a missing load shows up in the trace as a
// recognisable value instead of a plausible zero.
constexpr std::uint32_t GARBAGE = 0xBAD0BAD0;
// Bounds a loop whose counter never reaches zero, so the run ends in a failure instead of hanging.
constexpr std::size_t STEP_LIMIT = 4'000'000;

using Failure = std::unexpected<std::string>;

class Machine {
 public:
  // Loads each row word under its byte address, 4 apart, and inverts the symbol table so that a
  // call target can be turned back into a name.
  Machine(const GeneratedProgram& program, const SymbolTable& symbols, const KernelArity& kernels,
          std::uint32_t code_base)
      : code_(code_words(program.bytes)), kernels_(kernels), code_base_(code_base) {
    registers_.fill(GARBAGE);
    registers_[11] = STACK_TOP;
    registers_[15] = 0;
    for (const auto& [name, address] : symbols) by_address_.emplace(address, name);
    for (const PlacedExchangeRow& row : program.rows) {
      row_lengths_[row.address] = row.words.size();
      for (std::size_t i = 0; i < row.words.size(); ++i)
        memory_[row.address + 4 * static_cast<std::uint32_t>(i)] = row.words[i];
    }
    // Dereferenced without a check: `run_tile_code` has already refused a table that lacks this
    // symbol.
    complete_ = symbols.find(runtime_symbols::COMPLETE)->second;
  }

  std::expected<std::vector<TraceEvent>, std::string> run() {
    pc_ = code_base_;
    for (std::size_t steps = 0; steps < STEP_LIMIT; ++steps) {
      auto finished = step();
      // `step` moves `pc_` only when it succeeds, so this is still the address of the failing
      // instruction.
      if (!finished) return Failure(fmt::format("at 0x{:x}: {}", pc_, finished.error()));
      // The trace is moved out, so a machine serves for one run.
      if (*finished) return std::move(trace_);
    }
    return Failure("step limit reached");
  }

 private:
  std::expected<std::uint32_t, std::string> fetch(std::uint32_t address) const {
    // The lower bound is tested first because the unsigned subtractions after it would wrap for an
    // address below the base.
    if (address < code_base_ || (address - code_base_) % 4 != 0 ||
        (address - code_base_) / 4 >= code_.size()) {
      return Failure(fmt::format("code address 0x{:x} outside the code", address));
    }
    return code_[(address - code_base_) / 4];
  }

  // Instruction results and link addresses pass through here, which keeps register 15 at the zero
  // set by the constructor.
  std::expected<void, std::string> write(std::uint32_t reg, std::uint32_t value) {
    if (reg == 15) return Failure("write to register 15");
    registers_[reg] = value;
    return {};
  }

  std::expected<std::uint32_t, std::string> load_row_word(std::uint32_t address) const {
    const auto found = memory_.find(address);
    if (found == memory_.end()) return Failure(fmt::format("read of unplaced row word 0x{:x}", address));
    return found->second;
  }

  // Only words that a placed row already owns can be overwritten; a patch never creates memory or
  // lengthens a row.
  std::expected<void, std::string> store_row_word(std::uint32_t address, std::uint32_t value) {
    const auto found = memory_.find(address);
    if (found == memory_.end()) return Failure(fmt::format("write to unplaced row word 0x{:x}", address));
    found->second = value;
    return {};
  }

  // Reads upwards from register 2, so a count of 3 gives registers 2, 3 and 4. The count may be at
  // most 14, where the sixteen registers end.
  std::vector<std::uint32_t> arguments(std::size_t count) const {
    return std::vector<std::uint32_t>(registers_.begin() + 2,
                                      registers_.begin() + 2 + static_cast<std::ptrdiff_t>(count));
  }

  // Returns true when the program has finished.
  std::expected<bool, std::string> step() {
    auto fetched = fetch(pc_);
    if (!fetched) return Failure(fetched.error());
    const std::uint32_t word = *fetched;
    const std::uint32_t top = word >> 24;
    const std::uint32_t d = (word >> 20) & 0xF;
    const std::uint32_t s = (word >> 16) & 0xF;
    std::uint32_t next = pc_ + 4;

    if (top == 0x19) {
      if (auto ok = write(d, word & 0xFFFFF); !ok) return Failure(ok.error());
    } else if ((word & 0xFF00FFFF) == 0x4200A00C && d == s) {
      // Shifts a register in place; a 20-bit load followed by this reaches address bits that the
      // load alone cannot hold.
      if (auto ok = write(d, registers_[d] << 12); !ok) return Failure(ok.error());
    } else if (top == 0x22) {
      // The 16-bit immediate is sign-extended before the wrapping addition, so 0x2222FFFC
      // subtracts 4 from register 2.
      const auto immediate =
          static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(word & 0xFFFF)));
      if (auto ok = write(d, registers_[s] + immediate); !ok) return Failure(ok.error());
    } else if ((word & 0xFFF0F000) == 0x01B0F000) {
      // The destination sits in the `s` field here and the offset counts words: 0x01B2F003 loads
      // register 2 from register 11 plus 12 bytes.
      const std::uint32_t address = registers_[11] + 4 * (word & 0xFFF);
      const auto found = frame_.find(address);
      if (found == frame_.end()) return Failure(fmt::format("load of unwritten frame word 0x{:x}", address));
      if (auto ok = write(s, found->second); !ok) return Failure(ok.error());
    } else if ((word & 0xFFFFF000) == 0x4FB0F000) {
      const std::uint32_t address = registers_[11] + 4 * (word & 0xFFF);
      // Register 11 starts at `STACK_TOP`, so the code must lower it before a store at offset 0 is
      // accepted.
      if (address >= STACK_TOP) return Failure(fmt::format("store above the stack 0x{:x}", address));
      frame_[address] = registers_[0];
    } else if (top == 0x13 && (word & 0x80000) == 0) {
      // The low 19 bits are a word index, shifted into a byte address: 0x13214000 jumps to 0x50000
      // when register 2 is zero.
      if (registers_[d] == 0) next = (word & 0x7FFFF) << 2;
    } else if (top == 0x18 && (word & 0x80000) == 0) {
      auto returned = call(d, (word & 0x7FFFF) << 2);
      if (!returned) return Failure(returned.error());
      next = *returned;
    } else if ((word & 0xFF0FFFFF) == 0x43000000) {
      const std::uint32_t target = registers_[d];
      // Compared before the jump is taken, since the completion address need not lie inside the
      // code and `fetch` would reject it.
      if (target == complete_) return true;
      next = target;
    } else if ((word & 0xFF0FFF00) == 0x43008000 && (word & 0xFF) >= 0xA0 && (word & 0xFF) <= 0xA7) {
      append(trace_, TraceEvent::Control{word & 0xFF, registers_[d]});
    } else if (word == zel_exchange::SYNC_SUPERVISOR_INSTRUCTION || word == words::INACTIVE_BARRIER ||
               word == words::INACTIVE_SYNC || word == words::checkpoint(0) || word == words::checkpoint(1)) {
      append(trace_, TraceEvent::Word{word});
    } else {
      return Failure(fmt::format("undecodable word 0x{:08x}", word));
    }
    pc_ = next;
    return false;
  }

  std::expected<void, std::string> expect_link(std::uint32_t link, std::uint32_t expected,
                                               std::string_view name) {
    if (link != expected) return Failure(fmt::format("{} called through register {}", name, link));
    return {};
  }

  // Performs the call and returns the address execution continues at.
  std::expected<std::uint32_t, std::string> call(std::uint32_t link, std::uint32_t target) {
    // `helper` takes this by reference and may advance it past data that follows the call, whereas
    // the link register keeps the plain return address.
    std::uint32_t resume = pc_ + 4;
    if (auto ok = write(link, resume); !ok) return Failure(ok.error());
    // When a symbol and a row share an address, the symbol wins.
    if (const auto row = row_lengths_.find(target);
        row != row_lengths_.end() && !by_address_.contains(target)) {
      if (auto ok = expect_link(link, words::CODELET_LINK, "row"); !ok) return Failure(ok.error());
      std::vector<std::uint32_t> words(row->second);
      for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = memory_.at(target + 4 * static_cast<std::uint32_t>(i));
      append(trace_, TraceEvent::Row{target, std::move(words)});
    } else if (const auto symbol = by_address_.find(target); symbol != by_address_.end()) {
      auto ok = helper(link, symbol->second, resume);
      if (!ok) return Failure(ok.error());
    } else {
      return Failure(fmt::format("call of unknown address 0x{:x}", target));
    }
    // Clobbering comes after the helper has read its arguments. Each register gets its own value,
    // 0xBAD0BAD3 for register 3, so a stale argument in the trace reveals which register it came
    // from.
    for (std::uint32_t reg = 0; reg <= 10; ++reg) registers_[reg] = GARBAGE ^ reg;
    return resume;
  }

  std::expected<void, std::string> helper(std::uint32_t link, const std::string& name,
                                          std::uint32_t& resume) {
    namespace rs = runtime_symbols;
    const auto& r = registers_;
    if (name == rs::COMPLETE) return Failure("completion routine called instead of jumped to");
    if (name == rs::WORKER_BARRIER) {
      if (auto ok = expect_link(link, words::BARRIER_LINK, name); !ok) return ok;
      append(trace_, TraceEvent::Call{name, {}});
      return {};
    }
    if (name == rs::HOST_RUN || name == rs::REPEAT_CALL || name == rs::PATCH_WORD || name == rs::PATCH_ROW) {
      if (auto ok = expect_link(link, words::HELPER_LINK, name); !ok) return ok;
      // Both patch helpers take four arguments, registers 2 to 5, which the code below reads
      // directly through `r`.
      const std::size_t count = name == rs::HOST_RUN ? 3 : name == rs::REPEAT_CALL ? 2 : 4;
      append(trace_, TraceEvent::Call{name, arguments(count)});
      if (name == rs::PATCH_WORD) {
        const std::uint32_t counter = r[4];
        const std::uint32_t total = r[5];
        // The counter runs down from the total to 1: with a total of 3, counter 3 selects value 0
        // and counter 1 selects value 2. The check also keeps `total - counter` from wrapping.
        if (counter == 0 || counter > total)
          return Failure(fmt::format("patch counter {} of {}", counter, total));
        auto value = load_row_word(r[3] + 4 * (total - counter));
        if (!value) return Failure(value.error());
        return store_row_word(r[2], *value);
      }
      if (name == rs::PATCH_ROW) {
        // Register 3 points to byte offsets, register 4 to the values and register 5 holds their
        // number. Both tables must lie in placed row memory; a count of zero writes nothing.
        for (std::uint32_t i = 0; i < r[5]; ++i) {
          auto offset = load_row_word(r[3] + 4 * i);
          if (!offset) return Failure(offset.error());
          auto value = load_row_word(r[4] + 4 * i);
          if (!value) return Failure(value.error());
          if (auto ok = store_row_word(r[2] + *offset, *value); !ok) return ok;
        }
      }
      return {};
    }
    if (auto ok = expect_link(link, words::CODELET_LINK, name); !ok) return ok;
    if (name == rs::SAMPLE_CYCLE) {
      append(trace_, TraceEvent::Sample{r[2]});
      return {};
    }
    if (name == rs::STATIC_COPY_U16) {
      // Each pair is two code words, source first, although the trace lists the destination first.
      for (std::uint32_t pair = 0; pair < r[4]; ++pair) {
        auto source = fetch(resume + 8 * pair);
        if (!source) return Failure(source.error());
        auto destination = fetch(resume + 8 * pair + 4);
        if (!destination) return Failure(destination.error());
        append(trace_, TraceEvent::Call{name, {*destination, *source, 1}});
      }
      // Skips the table so that it is not decoded as instructions: two pairs move the return point
      // by 16 bytes.
      resume += 8 * r[4];
      return {};
    }
    // Names not handled above are treated as kernels. Only their arguments are recorded; their
    // computation is not modelled.
    const auto arity = kernels_.find(name);
    if (arity == kernels_.end()) return Failure(fmt::format("call of {} with unknown arity", name));
    append(trace_, TraceEvent::Call{name, arguments(arity->second)});
    return {};
  }

  std::vector<std::uint32_t> code_;
  // Held by reference, so the caller's map must outlive the machine.
  const KernelArity& kernels_;
  std::uint32_t code_base_;
  std::uint32_t complete_ = 0;
  std::uint32_t pc_ = 0;
  std::array<std::uint32_t, 16> registers_{};
  // Keyed by byte address; an absent key means never written, which a stored zero could not
  // express.
  std::map<std::uint32_t, std::uint32_t> frame_;
  std::map<std::uint32_t, std::uint32_t> memory_;
  std::map<std::uint32_t, std::size_t> row_lengths_;
  std::map<std::uint32_t, std::string> by_address_;
  std::vector<TraceEvent> trace_;
};

}  // namespace

std::expected<std::vector<TraceEvent>, std::string> run_tile_code(const GeneratedProgram& program,
                                                                  const SymbolTable& symbols,
                                                                  const KernelArity& kernels,
                                                                  std::uint32_t code_base) {
  if (!symbols.contains(runtime_symbols::COMPLETE)) return Failure("no completion routine");
  return Machine(program, symbols, kernels, code_base).run();
}

}  // namespace zel_codegen::tests
