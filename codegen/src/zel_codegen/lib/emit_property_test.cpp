// Emitted code runs as the tile program says: random hand-built programs are emitted, run on the test
// interpreter, and the recorded trace is compared with the trace the program itself specifies.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_codegen/lib.hpp"
#include "zel_codegen/tests/expected_trace.hpp"
#include "zel_codegen/tests/fixtures.hpp"
#include "zel_codegen/tests/interpreter.hpp"
#include "zel_exchange/words.hpp"
#include "zel_platform/check_rng.hpp"
#include "zel_platform/text.hpp"

namespace zel_codegen::tests {
namespace {

namespace rs = runtime_symbols;

constexpr std::uint32_t KERNEL_BASE = 0x51000;
constexpr std::uint32_t ROW_AREA = 0x60000;
constexpr std::uint32_t SAMPLE_AREA = 0x58000;
// Upper limit on inputs plus arguments of a kernel. The output address needs one more register on
// top.
constexpr std::size_t MAX_KERNEL_REGISTERS = 7;

std::string kernel_name(std::size_t registers) {
  return fmt::format("kernel_r{}", registers);
}

SymbolTable full_symbols() {
  SymbolTable symbols = tests::symbols();
  // kernel_arity has no entry for gemm, so keeping it here would leave a callable symbol whose
  // register count the interpreter is not told.
  symbols.erase("gemm");
  symbols.emplace(rs::PATCH_ROW, 0x50018);
  symbols.emplace(rs::STATIC_COPY_U16, 0x5001C);
  for (std::size_t registers = 1; registers <= MAX_KERNEL_REGISTERS; ++registers) {
    // Kernels sit 0x10 bytes apart, from 0x51010 for kernel_r1 to 0x51070 for kernel_r7, so a call
    // target identifies exactly one kernel.
    symbols.emplace(kernel_name(registers), KERNEL_BASE + 0x10 * static_cast<std::uint32_t>(registers));
  }
  return symbols;
}

KernelArity kernel_arity() {
  KernelArity arity;
  // The output register comes on top of the inputs and arguments.
  for (std::size_t registers = 1; registers <= MAX_KERNEL_REGISTERS; ++registers) {
    arity.emplace(kernel_name(registers), registers + 1);
  }
  return arity;
}

TileAddress absolute(std::uint32_t address) {
  return TileAddress{TileAddress::Absolute{address}};
}

// ---------------------------------------------------------------------------------------------------------
// Random programs

class Generator {
 public:
  // The whole sequence of cases follows from the seed. Reproducing case N means generating the
  // cases before it from the same seed, since next() does not reseed.
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  struct Case {
    TileProgram program;
    HostProgram host;
    CodegenOptions options;
  };

  // Resets the placement cursor, the sample slots and the list of shareable rows, so nothing in
  // one case refers to addresses from another. Only the random stream carries on between calls.
  Case next() {
    cursor_ = ROW_AREA;
    next_slot_ = 0;
    rows_.clear();
    Case result;
    result.program.tile = static_cast<std::uint16_t>(uniform(0, 1471));
    const std::size_t steps = uniform(0, 7);
    // No scope is passed at the top level, which permits repeats and rules out repeat pointers and
    // per-iteration patches.
    for (std::size_t i = 0; i < steps; ++i) result.program.steps.push_back(step(std::nullopt));
    // Braces evaluate their elements left to right, so the three phase lists draw from the random
    // stream in a fixed order. Function-call parentheses would not guarantee that.
    result.host = HostProgram{phases(), phases(), phases()};
    result.options.invocations = static_cast<std::uint32_t>(uniform(1, 3));
    result.options.code_base = 0x40000 + 4 * static_cast<std::uint32_t>(uniform(0, 0x4800));
    if (chance(30)) result.options.start_sample = slot();
    if (chance(30)) result.options.end_sample = slot();
    return result;
  }

 private:
  // What a step inside a repeat body has to know about its repeat: how many pointers it may index,
  // and how many iterations its patch tables must cover.
  struct Scope {
    std::size_t pointers;
    std::uint32_t count;
  };

  std::size_t uniform(std::size_t low, std::size_t high) { return rng_.uniform_inclusive(low, high); }
  // The upper bound of this draw is exclusive, unlike that of uniform() above: chance(30) succeeds
  // for the values 0 to 29 out of 0 to 99.
  bool chance(int percent) { return rng_.uniform(0, 100) < percent; }
  // Values that exercise both setzi forms.
  std::uint32_t value() {
    return chance(50) ? static_cast<std::uint32_t>(uniform(0, 0xFFFFF))
                      : static_cast<std::uint32_t>(rng_.next_u32());
  }
  // Each call hands out a new word address, so within a case no two steps share a sample slot, and
  // a sample written to the wrong slot shows up in the trace.
  std::uint32_t slot() { return SAMPLE_AREA + 4 * next_slot_++; }
  std::optional<std::uint32_t> maybe_slot(int percent) {
    return chance(percent) ? std::optional<std::uint32_t>(slot()) : std::nullopt;
  }
  // Reserves consecutive words and never gives space back, which keeps rows, setup tables and
  // patch tables of one case from overlapping. A 3-word row placed at 0x60000 puts the next item
  // at 0x6000C.
  std::uint32_t place(std::size_t words) {
    const std::uint32_t address = cursor_;
    cursor_ += 4 * static_cast<std::uint32_t>(words);
    return address;
  }
  std::uint32_t row_word() {
    std::uint32_t word = static_cast<std::uint32_t>(rng_.next_u32());
    // Row bodies must not contain the words that have a structural meaning in a row, such as the
    // return that ends it. Flipping bit 0 offers just two candidates, so the loop ends only if no
    // two of these reserved words differ in that bit alone.
    while (word == zel_exchange::RETURN_INSTRUCTION || word == words::ENTRY_SYNC ||
           word == words::INACTIVE_BARRIER)
      word ^= 1;
    return word;
  }
  std::vector<std::uint32_t> values(std::size_t count) {
    std::vector<std::uint32_t> result(count);
    for (auto& word : result) word = value();
    return result;
  }

  // Chooses the step kind by weight: 3 exchange, 2 halfword copy, 4 kernel and 1 checkpoint. Only
  // without a scope can kind be 10, the repeat, so repeats are never nested.
  TileStep step(std::optional<Scope> scope) {
    const std::size_t kind = uniform(0, scope ? 9 : 10);
    if (kind < 3) return TileStep{TileStep::Exchange{exchange(scope)}};
    if (kind < 5) return TileStep{TileStep::Compute{halfword_copy()}};
    if (kind < 9) return TileStep{TileStep::Compute{kernel(scope)}};
    if (kind < 10) {
      return TileStep{TileStep::Checkpoint{maybe_slot(30), maybe_slot(30),
                                           static_cast<std::uint32_t>(rng_.next_u32()),
                                           static_cast<std::uint8_t>(uniform(0, 1))}};
    }
    return repeat();
  }

  ExchangeStep exchange(std::optional<Scope> scope) {
    ExchangeStep step;
    if (!rows_.empty() && chance(20)) {
      // A row shared with an earlier step: same words at the same address.
      const ExchangeStep& shared = rows_[uniform(0, rows_.size() - 1)];
      // Entry sync and activity describe the content of the row, so they are copied along with it.
      // Everything set further down is drawn afresh, and steps sharing a row can still differ in
      // patches, control words and samples.
      step.row = shared.row;
      step.row_address = shared.row_address;
      step.row_has_entry_sync = shared.row_has_entry_sync;
      step.active = shared.active;
    } else {
      step.row_has_entry_sync = chance(25);
      step.active = chance(60);
      if (step.row_has_entry_sync) step.row.push_back(words::ENTRY_SYNC);
      if (step.active) {
        const std::size_t body = uniform(1, 4);
        for (std::size_t i = 0; i < body; ++i) step.row.push_back(row_word());
      }
      // The return always comes last. An inactive row is therefore just the return, or the entry
      // sync followed by the return.
      step.row.push_back(zel_exchange::RETURN_INSTRUCTION);
      step.row_address = place(step.row.size());
      // Recorded before patches and samples are filled in, so the stored copy carries only the
      // row, its address and its two flags.
      rows_.push_back(step);
    }
    if (chance(25)) {
      const std::size_t entries = uniform(1, 3);
      ExchangeSetupPatch setup;
      for (std::size_t i = 0; i < entries; ++i) {
        // Setup offsets count bytes from the start of the row, hence the factor 4: word 2 is
        // offset 8. The patches further down use plain word indices instead. Offsets may repeat.
        setup.offsets.push_back(4 * static_cast<std::uint32_t>(uniform(0, step.row.size() - 1)));
      }
      setup.values = values(entries);
      setup.offsets_address = place(entries);
      setup.values_address = place(entries);
      step.setup_patch = std::move(setup);
    }
    if (scope) {
      const std::size_t patches = uniform(0, 2);
      for (std::size_t i = 0; i < patches; ++i) {
        ExchangePatch patch;
        // One value per iteration of the enclosing repeat, which is why patches are generated only
        // when there is a scope.
        patch.values = values(scope->count);
        patch.address = place(scope->count);
        patch.word_offset = static_cast<std::uint32_t>(uniform(0, step.row.size() - 1));
        step.patches.push_back(std::move(patch));
      }
    }
    if (chance(30)) step.control_a6 = value();
    if (chance(30)) step.control_a0 = static_cast<std::uint16_t>(rng_.next_u32());
    if (chance(30)) step.control_a1 = static_cast<std::uint16_t>(rng_.next_u32());
    step.control_a3 = chance(30);
    step.skip_incoming_setup = chance(20);
    step.incoming_base = value();
    step.start_sample = maybe_slot(25);
    step.end_sample = maybe_slot(25);
    return step;
  }

  ComputeStep halfword_copy() {
    ComputeStep step;
    step.symbol = std::string(rs::STATIC_COPY_U16);
    // Clearing bit 0 makes the address even, as a 16-bit copy needs. The remaining bits stay
    // random, so addresses that are not word aligned also occur.
    step.inputs = {absolute(value() & ~1u)};
    step.output = absolute(value() & ~1u);
    step.arguments = {chance(70) ? 1u : static_cast<std::uint32_t>(uniform(2, 4))};
    step.start_sample = maybe_slot(15);
    step.end_sample = maybe_slot(15);
    return step;
  }

  TileAddress operand(std::optional<Scope> scope) {
    // The test for zero pointers has to come before the draw, because pointers - 1 would wrap
    // around to a huge index.
    if (scope && scope->pointers > 0 && chance(60)) {
      const std::uint32_t offset = chance(30) ? 0 : static_cast<std::uint32_t>(uniform(1, 0x20000));
      return TileAddress{
          TileAddress::RepeatPointer{static_cast<std::uint16_t>(uniform(0, scope->pointers - 1)), offset}};
    }
    return absolute(value());
  }

  // Splits the register count between inputs and arguments: with registers = 5 and 2 inputs there
  // are 3 arguments, and kernel_r5 receives 6 registers including the output. This must agree with
  // kernel_arity, or the interpreter would read the wrong number of registers.
  ComputeStep kernel(std::optional<Scope> scope) {
    ComputeStep step;
    const std::size_t registers = uniform(1, MAX_KERNEL_REGISTERS);
    step.symbol = kernel_name(registers);
    const std::size_t inputs = uniform(0, registers);
    step.output = operand(scope);
    for (std::size_t i = 0; i < inputs; ++i) step.inputs.push_back(operand(scope));
    step.arguments = values(registers - inputs);
    step.start_sample = maybe_slot(25);
    step.end_sample = maybe_slot(25);
    return step;
  }

  TileStep repeat() {
    TileStep::Repeat step;
    step.count = static_cast<std::uint32_t>(uniform(1, 4));
    const std::size_t pointers = uniform(0, 3);
    for (std::size_t i = 0; i < pointers; ++i) {
      // A zero stride is drawn on purpose in a fifth of the cases, giving a pointer that stays
      // put. Other strides are multiples of 4 up to 0x30000 bytes.
      const std::uint32_t stride = chance(20) ? 0 : 4 * static_cast<std::uint32_t>(uniform(1, 0xC000));
      step.pointers.push_back(RepeatPointer{value(), stride});
    }
    const std::size_t body = uniform(1, 4);
    // The body receives the final pointer count and iteration count, so its pointer indices and
    // patch tables fit this repeat. The this-> is required because the local variable hides the
    // member function.
    for (std::size_t i = 0; i < body; ++i) step.body.push_back(this->step(Scope{pointers, step.count}));
    step.start_sample = maybe_slot(25);
    step.end_sample = maybe_slot(25);
    return TileStep{std::move(step)};
  }

  std::vector<HostPhase> phases() {
    std::vector<HostPhase> result(uniform(0, 4));
    for (HostPhase& phase : result) {
      phase.active = chance(50);
      phase.value = static_cast<std::uint32_t>(uniform(1, 3));
      // Only active phases get a run table; in inactive ones the field keeps its default.
      if (phase.active) phase.run_table = value();
    }
    return result;
  }

  zel_platform::CheckRng rng_;
  std::uint32_t cursor_ = ROW_AREA;
  std::uint32_t next_slot_ = 0;
  std::vector<ExchangeStep> rows_;
};

TEST(EmitProperty, RandomProgramsRunAsSpecified) {
  const SymbolTable symbols = full_symbols();
  const KernelArity arity = kernel_arity();
  // A fixed seed gives the same 400 cases on each run, so the case index in a failure message is
  // enough to find the program again.
  Generator generator(0x656D69745F747261);
  for (int case_index = 0; case_index < 400; ++case_index) {
    SCOPED_TRACE(fmt::format("random case {}", case_index));
    const Generator::Case random = generator.next();
    const auto generated = emit(random.program, symbols, random.host, random.options);
    ASSERT_TRUE(generated.has_value()) << zel_platform::display_string(generated.error());

    ExpectedTrace expected(random.program);
    EXPECT_EQ(generated->rows, expected.rows());
    // Emitted branches and jumps hold absolute addresses, so the interpreter must be given the
    // same code base and symbols that emission used.
    const auto trace = run_tile_code(*generated, symbols, arity, random.options.code_base);
    ASSERT_TRUE(trace.has_value()) << trace.error();
    const std::vector<TraceEvent> wanted = expected.build(random.program, random.host, random.options);
    // Comparing the text form makes a mismatch readable event by event. The assertion stops the
    // test at the first differing case and prints its program.
    ASSERT_EQ(trace_text(*trace), trace_text(wanted)) << zel_platform::debug_string(random.program);
  }
}

// Profiling gives checkpoints profile steps of their own; their slots must be written like any other.
TEST(EmitProperty, CheckpointSlotsAreWritten) {
  const SymbolTable symbols = full_symbols();
  const KernelArity arity = kernel_arity();
  ComputeStep kernel;
  kernel.symbol = kernel_name(1);
  kernel.output = absolute(0x70000);
  kernel.arguments = {5};
  kernel.start_sample = SAMPLE_AREA + 4;
  TileStep::Repeat repeat;
  repeat.count = 3;
  // Together the checkpoints cover a start slot alone, an end slot alone and both, inside and
  // outside a repeat.
  repeat.body = {TileStep{TileStep::Checkpoint{SAMPLE_AREA + 8, std::nullopt, 11, 0}},
                 TileStep{TileStep::Checkpoint{std::nullopt, SAMPLE_AREA + 12, 12, 1}}};
  const TileProgram program{{TileStep{TileStep::Checkpoint{SAMPLE_AREA, std::nullopt, 10, 0}},
                             TileStep{TileStep::Compute{kernel}}, TileStep{std::move(repeat)},
                             TileStep{TileStep::Checkpoint{SAMPLE_AREA + 16, SAMPLE_AREA + 20, 13, 0}}},
                            0};
  const auto generated = emit(program, symbols, HostProgram{}, CodegenOptions{});
  ASSERT_TRUE(generated.has_value()) << zel_platform::display_string(generated.error());
  // Emission above ran with default options, so this relies on their code base being
  // DEFAULT_CODE_BASE.
  const auto trace = run_tile_code(*generated, symbols, arity, DEFAULT_CODE_BASE);
  ASSERT_TRUE(trace.has_value()) << trace.error();

  std::vector<std::uint32_t> slots;
  for (const TraceEvent& event : *trace) {
    if (const auto* sample = event.get_if<TraceEvent::Sample>()) slots.push_back(sample->slot);
  }
  // Slots are expected in program order and once each, even though the repeat around the third and
  // fourth has a count of 3.
  const std::vector<std::uint32_t> every_slot{SAMPLE_AREA,      SAMPLE_AREA + 4,  SAMPLE_AREA + 8,
                                              SAMPLE_AREA + 12, SAMPLE_AREA + 16, SAMPLE_AREA + 20};
  EXPECT_EQ(slots, every_slot);
}

}  // namespace
}  // namespace zel_codegen::tests
