// Test-only: the trace that a tile program specifies, to compare with the trace of its emitted code run on
// the interpreter (`run_tile_code`). It follows the program's steps as emission documents them: host phases
// merged as emitted, samples of repeat bodies in the first iteration only, setup and repeat patches written
// into a row memory before each row runs, and every row recorded with the words it then holds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zel_codegen/lib.hpp"
#include "zel_codegen/tests/interpreter.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::tests {

// Construction loads every row and patch table into a word memory, then build walks the steps,
// applying patches to that memory and appending events. Use one object for one build of the same
// program: the events are moved out at the end, and patched words stay in memory.
class ExpectedTrace {
 public:
  explicit ExpectedTrace(const TileProgram& program) { place(program.steps); }

  std::vector<TraceEvent> build(const TileProgram& program, const HostProgram& host,
                                const CodegenOptions& options) {
    // These phases run once, ahead of all invocations, while the other two lists run in each. Row
    // memory is not reset between invocations, so a later one starts from the words the earlier
    // one left.
    phases(host.before_loop);
    for (std::uint32_t invocation = 0; invocation < options.invocations; ++invocation) {
      phases(host.before_steps);
      sample(options.start_sample, std::nullopt);
      steps(program.steps, std::nullopt);
      sample(options.end_sample, std::nullopt);
      phases(host.after_steps);
    }
    return std::move(events_);
  }

  // The distinct rows by address.
  std::vector<PlacedExchangeRow> rows() const {
    // Map order makes the result ascend by address. The words are those first placed, since
    // patches change only memory_.
    std::vector<PlacedExchangeRow> result;
    for (const auto& [address, words] : rows_) result.push_back(PlacedExchangeRow{words, address});
    return result;
  }

 private:
  // The pointers are borrowed from the repeat step, so the program must outlive the walk.
  struct Iteration {
    std::uint32_t index;
    std::uint32_t count;
    const std::vector<RepeatPointer>* pointers;
  };

  void place_row(std::uint32_t address, const std::vector<std::uint32_t>& words) {
    // Steps that share a row address yield one entry, because emplace leaves an existing one
    // alone.
    rows_.emplace(address, words);
    // Memory is keyed by byte address: word 2 of a row at 0x60000 lies at 0x60008.
    for (std::size_t i = 0; i < words.size(); ++i)
      memory_[address + 4 * static_cast<std::uint32_t>(i)] = words[i];
  }

  void place(const std::vector<TileStep>& steps) {
    for (const TileStep& step : steps) {
      if (const auto* exchange = step.get_if<TileStep::Exchange>()) {
        const ExchangeStep& e = exchange->step;
        place_row(e.row_address, e.row);
        if (e.setup_patch) {
          place_row(e.setup_patch->offsets_address, e.setup_patch->offsets);
          place_row(e.setup_patch->values_address, e.setup_patch->values);
        }
        for (const ExchangePatch& patch : e.patches) place_row(patch.address, patch.values);
      } else if (const auto* repeat = step.get_if<TileStep::Repeat>()) {
        // A body is placed once whatever its count, as iterations share the same rows.
        place(repeat->body);
      }
    }
  }

  void call(std::string_view symbol, std::vector<std::uint32_t> arguments) {
    append(events_, TraceEvent::Call{std::string(symbol), std::move(arguments)});
  }

  void phases(const std::vector<HostPhase>& list) {
    for (std::size_t start = 0; start < list.size();) {
      std::size_t end = start + 1;
      // Active phases merge only while their values are equal, inactive ones regardless of value,
      // and the first phase supplies the arguments. Active values 5, 5, 6 give two calls, of
      // lengths 2 and 1. An active phase must have a run table.
      while (end < list.size() && list[end].active == list[start].active &&
             (!list[start].active || list[end].value == list[start].value)) {
        ++end;
      }
      const auto length = static_cast<std::uint32_t>(end - start);
      if (list[start].active) {
        call(runtime_symbols::HOST_RUN, {length, *list[start].run_table, list[start].value});
      } else {
        call(runtime_symbols::REPEAT_CALL, {length, list[start].value});
      }
      start = end;
    }
  }

  // Inside a repeat body samples are taken in the first iteration only.
  void sample(std::optional<std::uint32_t> slot, std::optional<Iteration> iteration) {
    if (slot && (!iteration || iteration->index == 0)) append(events_, TraceEvent::Sample{*slot});
  }

  static std::uint32_t resolve(const TileAddress& address, std::optional<Iteration> iteration) {
    if (const auto* fixed = address.get_if<TileAddress::Absolute>()) return fixed->address;
    const auto& pointer = *address.get_if<TileAddress::RepeatPointer>();
    const RepeatPointer& base = iteration->pointers->at(pointer.index);
    // With base 0x70000, stride 64 and offset 4, iteration 2 resolves to 0x70084. Pointer
    // addresses are valid only inside a repeat, where iteration is set.
    return base.base + iteration->index * base.stride_bytes + pointer.offset;
  }

  void control(std::uint32_t control, std::uint32_t value) {
    append(events_, TraceEvent::Control{control, value});
  }
  void word(std::uint32_t word) { append(events_, TraceEvent::Word{word}); }

  void exchange(const ExchangeStep& step, std::optional<Iteration> iteration) {
    sample(step.start_sample, iteration);
    if (const auto& setup = step.setup_patch) {
      call(runtime_symbols::PATCH_ROW, {step.row_address, setup->offsets_address, setup->values_address,
                                        static_cast<std::uint32_t>(setup->offsets.size())});
      for (std::size_t i = 0; i < setup->offsets.size(); ++i) {
        // Setup offsets are byte offsets, added as they stand, whereas a repeat patch counts in
        // words and is scaled by four.
        memory_[step.row_address + setup->offsets[i]] = setup->values[i];
      }
    }
    for (const ExchangePatch& patch : step.patches) {
      const std::uint32_t target = step.row_address + 4 * patch.word_offset;
      // The third argument counts down the iterations left, this one included: for a count of 5 it
      // runs 5, 4, 3, 2, 1.
      call(runtime_symbols::PATCH_WORD,
           {target, patch.address, iteration->count - iteration->index, iteration->count});
      // The table needs at least as many values as the repeat has iterations.
      memory_[target] = patch.values[iteration->index];
    }
    if (!step.skip_incoming_setup) control(0xA4, step.incoming_base);
    if (step.control_a0) control(0xA0, *step.control_a0);
    if (step.control_a3) control(0xA3, 1);
    if (step.control_a1) control(0xA1, *step.control_a1);
    if (!step.skip_incoming_setup) control(0xA7, 0);
    if (step.active) {
      call(runtime_symbols::WORKER_BARRIER, {});
      // A row with its own entry sync gets this write only if a value is set explicitly; otherwise
      // the write is always made, with 1 as the default.
      if (step.control_a6 || !step.row_has_entry_sync) control(0xA6, step.control_a6.value_or(1));
      if (!step.row_has_entry_sync) word(zel_exchange::SYNC_SUPERVISOR_INSTRUCTION);
    } else {
      word(words::INACTIVE_BARRIER);
      word(words::INACTIVE_SYNC);
    }
    // The row is read back from memory, not from the step, so that the patches above show in the
    // event. A word that was never placed makes at() throw.
    std::vector<std::uint32_t> row(step.row.size());
    for (std::size_t i = 0; i < row.size(); ++i)
      row[i] = memory_.at(step.row_address + 4 * static_cast<std::uint32_t>(i));
    append(events_, TraceEvent::Row{step.row_address, std::move(row)});
    sample(step.end_sample, iteration);
  }

  void steps(const std::vector<TileStep>& list, std::optional<Iteration> iteration) {
    for (const TileStep& step : list) {
      if (const auto* exchange = step.get_if<TileStep::Exchange>()) {
        this->exchange(exchange->step, iteration);
      } else if (const auto* compute = step.get_if<TileStep::Compute>()) {
        const ComputeStep& c = compute->step;
        sample(c.start_sample, iteration);
        if (c.symbol == runtime_symbols::STATIC_COPY_U16) {
          // A copy of k halfwords is k copies of one halfword.
          const std::uint32_t source = resolve(c.inputs.front(), iteration);
          const std::uint32_t destination = resolve(c.output, iteration);
          // For k = 3 the calls use byte offsets 0, 2 and 4 on both addresses. This makes the
          // trace independent of how a copy is split up.
          for (std::uint32_t i = 0; i < c.arguments.front(); ++i)
            call(c.symbol, {destination + 2 * i, source + 2 * i, 1});
          sample(c.end_sample, iteration);
          continue;
        }
        // Call arguments go in the order output, inputs, plain arguments, so an output 0x70000
        // with inputs 0x71000 and 0x72000 and argument 64 is recorded in just that sequence.
        std::vector<std::uint32_t> arguments{resolve(c.output, iteration)};
        for (const TileAddress& input : c.inputs) arguments.push_back(resolve(input, iteration));
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        call(c.symbol, std::move(arguments));
        sample(c.end_sample, iteration);
      } else if (const auto* repeat = step.get_if<TileStep::Repeat>()) {
        sample(repeat->start_sample, iteration);
        // The new Iteration replaces any outer one, so a nested body resolves pointers and picks
        // samples by its innermost repeat alone. The repeat's own samples still follow the outer
        // iteration, and a count of zero leaves only those.
        for (std::uint32_t index = 0; index < repeat->count; ++index) {
          steps(repeat->body, Iteration{index, repeat->count, &repeat->pointers});
        }
        sample(repeat->end_sample, iteration);
      } else if (const auto* checkpoint = step.get_if<TileStep::Checkpoint>()) {
        sample(checkpoint->start_sample, iteration);
        word(words::checkpoint(checkpoint->breakpoint));
        sample(checkpoint->end_sample, iteration);
      }
    }
  }

  std::vector<TraceEvent> events_;
  // Current contents by byte address, changed by patches as the walk proceeds.
  std::map<std::uint32_t, std::uint32_t> memory_;
  std::map<std::uint32_t, std::vector<std::uint32_t>> rows_;
};

// One event per line, so that two traces can be compared line by line.
inline std::string trace_text(const std::vector<TraceEvent>& trace) {
  std::string text;
  for (const TraceEvent& event : trace) text += zel_platform::debug_string(event) + "\n";
  return text;
}

}  // namespace zel_codegen::tests
